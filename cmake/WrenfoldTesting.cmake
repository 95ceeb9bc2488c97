# wrenfold_add_gtest(<name> SOURCES ... [LIBRARIES ...] [ENV_OPTIONS ...])
#
# Builds one GoogleTest program and registers its tests with CTest. Every test runs through
# tests/support/test-env, which gives it its own HOME and XDG folders and no D-Bus session.
# ENV_OPTIONS are passed to test-env: --x11 (own Xvfb display), --wm fluxbox|openbox,
# --tray (trayer on that display), --keyring (private D-Bus session with an unlocked
# gnome-keyring), --offscreen (QT_QPA_PLATFORM=offscreen).
# RUN_SERIAL runs each of its tests alone: for tests whose receiver must keep pace with us
# (typing through remapped keys), a machine loaded by parallel tests would make them flaky.
function(wrenfold_add_gtest name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "SOURCES;LIBRARIES;ENV_OPTIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Helpers shared by the test folders: #include "support/log_capture.h".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  wrenfold_warnings(${name})
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/test-env;${ARG_ENV_OPTIONS};--")
  set(serial FALSE)
  if(ARG_RUN_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial})
endfunction()

# cpp-httplib, for the loopback stand-ins of the hosted services (tests only).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
