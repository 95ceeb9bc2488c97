# Global hotkey observation and the pointer position: XInput2 raw key events on X11 (observe
# only, nothing is grabbed), a WH_KEYBOARD_LL hook on Windows.
list(APPEND WRENFOLD_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_chord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${WRENFOLD_PLATFORM_IMPL}/${WRENFOLD_PLATFORM_IMPL}_hotkey.cpp)
if(WRENFOLD_PLATFORM_IMPL STREQUAL "x11")
  list(APPEND WRENFOLD_PLATFORM_LIBS X11::X11 X11::Xi)
else()
  list(APPEND WRENFOLD_PLATFORM_LIBS user32)
endif()
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_chord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32/win32_hotkey.cpp)
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_LIBS user32)

# A facility that fires activations on demand, for tests of the overlay and of the workflow.
add_library(wrenfold_platform_fake INTERFACE)
target_include_directories(wrenfold_platform_fake INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(wrenfold_platform_fake INTERFACE wrenfold_platform Threads::Threads)
