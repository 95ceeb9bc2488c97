# The release check and the mandatory update against a loopback stand-in of the maker's site.
find_package(Qt6 REQUIRED COMPONENTS Test)
wrenfold_add_gtest(app_version_checker_tests
  SOURCES version_checker_test.cpp
  LIBRARIES wrenfold_app PkgConfig::HTTPLIB)
wrenfold_add_gtest(app_mandatory_update_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/overlay/qt_test_main.cpp mandatory_update_test.cpp
  LIBRARIES wrenfold_app PkgConfig::HTTPLIB Qt6::Test
  ENV_OPTIONS --offscreen)
wrenfold_add_gtest(app_release_redirect_tests
  SOURCES release_redirect_test.cpp
  LIBRARIES wrenfold_app PkgConfig::HTTPLIB
  ENV_OPTIONS --sandbox)
# The main window's construction runs the release check.
wrenfold_add_gtest(app_window_update_tests
  SOURCES ${PROJECT_SOURCE_DIR}/tests/overlay/qt_test_main.cpp wrenfold_client_update_test.cpp
  LIBRARIES wrenfold_app wrenfold_platform_fake wrenfold_credential_store_memory
    wrenfold_test_supabase_stub PkgConfig::HTTPLIB
  ENV_OPTIONS --offscreen)
