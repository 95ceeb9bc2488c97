# Credential store: one secret under a service name and a user name.
# Linux: the Secret Service through libsecret. Windows: the Credential Manager.
# The in-memory store under testing/ stands in for either in tests.
list(APPEND WRENFOLD_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp)
if(WIN32)
  list(APPEND WRENFOLD_PLATFORM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/win32/credential_manager_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/machine_info_win32.cpp)
  list(APPEND WRENFOLD_PLATFORM_LIBS advapi32)
else()
  list(APPEND WRENFOLD_PLATFORM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/posix/secret_service_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/machine_info_posix.cpp)
  list(APPEND WRENFOLD_PLATFORM_LIBS PkgConfig::LIBSECRET)
endif()

set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32/credential_manager_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32/machine_info_win32.cpp)
set_property(GLOBAL APPEND PROPERTY WRENFOLD_WIN32_LIBS advapi32)

# The in-memory store, for tests only (kept out of the product library).
add_library(wrenfold_credential_store_memory STATIC
  ${CMAKE_CURRENT_LIST_DIR}/testing/memory_credential_store.cpp)
target_include_directories(wrenfold_credential_store_memory PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(wrenfold_credential_store_memory PUBLIC wrenfold_platform)
wrenfold_warnings(wrenfold_credential_store_memory)
