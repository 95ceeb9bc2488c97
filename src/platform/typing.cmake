# Typing text into the focused window: XTEST on X11, SendInput on Windows. The recording double
# for tests is header-only (testing/recording_keyboard.h).
list(APPEND WRENFOLD_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/typing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${WRENFOLD_PLATFORM_IMPL}/${WRENFOLD_PLATFORM_IMPL}_typing.cpp)
if(WRENFOLD_PLATFORM_IMPL STREQUAL "x11")
  # xkbcommon only for its keysym-to-Unicode table: the layouts' legacy keysyms (Cyrillic_a,
  # Greek_alpha, ...) must be matched with the characters of the text.
  list(APPEND WRENFOLD_PLATFORM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_keymap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_keyboard_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_spare_keys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_typing_guard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/spare_key_plan.cpp)
  list(APPEND WRENFOLD_PLATFORM_LIBS X11::X11 X11::Xtst X11::xkbcommon)
endif()
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/typing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32/win32_typing.cpp)
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_LIBS user32)
