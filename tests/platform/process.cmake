# The process's standard streams on this system (the Win32 side runs under Wine, see win32/).
if(NOT UNIX)
  return()
endif()
wrenfold_add_gtest(platform_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_posix_test.cpp
  LIBRARIES wrenfold_platform)
