# The hotkey layer for real on an Xvfb display (XInput2 raw events, XTest injection), plus the
# chord grammar and key-state machine shared with the Win32 listener.
if(NOT (UNIX AND NOT APPLE))
  return()  # the Win32 listener runs under tests/platform/win32
endif()
wrenfold_add_gtest(platform_hotkey_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotkey_x11_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chord_test.cpp
  LIBRARIES wrenfold_platform X11::X11 X11::Xtst
  ENV_OPTIONS --x11)
