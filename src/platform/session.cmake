# Which display system the client runs under (X11, Wayland without XWayland, none, Windows).
list(APPEND WRENFOLD_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/session_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${WRENFOLD_PLATFORM_IMPL}/${WRENFOLD_PLATFORM_IMPL}_session.cpp)
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/session_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32/win32_session.cpp)
