# sockets: the loopback listener of the sign-in callback server.
if(WIN32)
  list(APPEND WRENFOLD_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/win32/sockets_win32.cpp)
  list(APPEND WRENFOLD_PLATFORM_LIBS ws2_32)
else()
  list(APPEND WRENFOLD_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/posix/sockets_posix.cpp)
endif()
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/win32/sockets_win32.cpp)
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_LIBS ws2_32)
