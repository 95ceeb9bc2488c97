# The socket shim on this system's own sockets (the Win32 one runs under Wine, see win32/).
wrenfold_add_gtest(platform_sockets_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sockets_posix_test.cpp
  LIBRARIES wrenfold_platform)
