# The process's standard streams and its identity in the Windows shell.
if(WIN32)
  list(APPEND WRENFOLD_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/win32/win32_process.cpp)
else()
  list(APPEND WRENFOLD_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/posix/posix_process.cpp)
endif()
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/win32/win32_process.cpp)
