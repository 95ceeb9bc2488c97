# Planning the spare keys of the X11 typing layer over a text (plain C++, no display). The real
# typing round trips are in tests/dictation.
if(NOT (UNIX AND NOT APPLE))
  return()
endif()
wrenfold_add_gtest(platform_spare_key_plan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spare_key_plan_test.cpp
  LIBRARIES wrenfold_platform)

# The hotkey listener against this process's own typing, on an Xvfb display.
wrenfold_add_gtest(platform_typing_guard_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/typing_guard_x11_test.cpp
  LIBRARIES wrenfold_platform X11::X11 X11::Xtst
  ENV_OPTIONS --x11)
