# wrenfold_add_gtest(<name> SOURCES ... [LIBRARIES ...] [ENV_OPTIONS ...] [RUN_SERIAL] [TIMEOUT s])
#
# Builds one GoogleTest program and registers its tests with CTest. Every test runs through
# tests/support/test-env, which gives it its own HOME and XDG folders and no D-Bus session.
# ENV_OPTIONS are passed to test-env: --x11 (own Xvfb display), --wm fluxbox|openbox,
# --tray (trayer on that display), --keyring (private D-Bus session with an unlocked
# gnome-keyring), --offscreen (QT_QPA_PLATFORM=offscreen).
# --sandbox (private network and mount namespace; see test-env) is expanded to serve the hosts
# of this build's compiled-in addresses.
# RUN_SERIAL runs each of its tests alone: for tests whose receiver must keep pace with us
# (typing through remapped keys), a machine loaded by parallel tests would make them flaky.

# The hosts a sandboxed run serves itself: the compiled-in web site (release manifest) and the
# default environment's transcription backend, so the real program, built with its real
# settings, reaches stand-ins over verified TLS.
string(TOUPPER "${WRENFOLD_DEFAULT_ENVIRONMENT}" _wrenfold_env)
set(WRENFOLD_SANDBOX_OPTIONS
  --sandbox --serve "${WRENFOLD_WEBSITE_URL}" --serve "${WRENFOLD_BACKEND_URL_${_wrenfold_env}}")
# The same options for scripts outside CTest (bench/run), one per line.
list(JOIN WRENFOLD_SANDBOX_OPTIONS "\n" _wrenfold_sandbox_lines)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tests/sandbox-options CONTENT "${_wrenfold_sandbox_lines}\n")

# test-env options with --sandbox expanded.
function(wrenfold_env_options out)
  set(options)
  foreach(option IN LISTS ARGN)
    if(option STREQUAL "--sandbox")
      list(APPEND options ${WRENFOLD_SANDBOX_OPTIONS})
    else()
      list(APPEND options ${option})
    endif()
  endforeach()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

function(wrenfold_add_gtest name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBRARIES;ENV_OPTIONS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  wrenfold_env_options(ARG_ENV_OPTIONS ${ARG_ENV_OPTIONS})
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
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial})
endfunction()

# cpp-httplib, for the loopback stand-ins of the hosted services (tests only).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
