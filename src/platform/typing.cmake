# Typing text into the focused window: XTEST on X11, SendInput on Windows. The recording double
# for tests is header-only (testing/recording_keyboard.h).
list(APPEND WRENFOLD_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/typing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${WRENFOLD_PLATFORM_IMPL}/${WRENFOLD_PLATFORM_IMPL}_typing.cpp)
if(WRENFOLD_PLATFORM_IMPL STREQUAL "x11")
  list(APPEND WRENFOLD_PLATFORM_LIBS X11::X11 X11::Xtst)
endif()
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/typing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32/win32_typing.cpp)
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_LIBS user32)
