# The hosted services at this build's compiled-in addresses, for the program tests and the
# benchmarks (run under test-env --sandbox).
add_executable(wrenfold_stand_ins stand_ins_main.cpp)
target_include_directories(wrenfold_stand_ins PRIVATE ${PROJECT_SOURCE_DIR}/tests/dictation)
target_link_libraries(wrenfold_stand_ins PRIVATE
  wrenfold_test_supabase_stub wrenfold_foundation PkgConfig::HTTPLIB Threads::Threads)
wrenfold_warnings(wrenfold_stand_ins)

# A text field in a process of its own, which the program types into.
add_executable(wrenfold_test_receiver receiver_main.cpp)
target_link_libraries(wrenfold_test_receiver PRIVATE Qt6::Widgets)
wrenfold_warnings(wrenfold_test_receiver)

# Driving the real program on a test display: processes, stand-ins, receiver, speech, tray,
# keys, and what its windows show (read through AT-SPI, so no screenshots).
find_package(Qt6 REQUIRED COMPONENTS DBus)
add_library(wrenfold_program_harness STATIC
  harness/process.cpp harness/desktop.cpp harness/speech.cpp harness/client.cpp harness/scenario.cpp)
target_include_directories(wrenfold_program_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(wrenfold_program_harness PRIVATE
  WRENFOLD_PROGRAM="$<TARGET_FILE:wrenfold>"
  WRENFOLD_STAND_INS="$<TARGET_FILE:wrenfold_stand_ins>"
  WRENFOLD_RECEIVER="$<TARGET_FILE:wrenfold_test_receiver>")
target_link_libraries(wrenfold_program_harness PUBLIC
  wrenfold_foundation nlohmann_json::nlohmann_json GTest::gtest Qt6::DBus X11::X11
  PkgConfig::HTTPLIB Threads::Threads)
add_dependencies(wrenfold_program_harness wrenfold wrenfold_stand_ins wrenfold_test_receiver)
wrenfold_warnings(wrenfold_program_harness)

# The program tests: each test starts its own display, window manager, keyring, PulseAudio,
# browser and sandbox. Alone on the machine: the receivers and the tray lag under load.
set(program_env --sandbox --wm fluxbox --keyring --audio --browser)
wrenfold_add_gtest(app_end_to_end_tests
  SOURCES program_test_main.cpp end_to_end_test.cpp
  LIBRARIES wrenfold_program_harness
  ENV_OPTIONS ${program_env}
  RUN_SERIAL TIMEOUT 600)

# Start-up and shutdown of the real program.
add_executable(wrenfold_unconfigured_client unconfigured_client_main.cpp)
target_link_libraries(wrenfold_unconfigured_client PRIVATE wrenfold_app)
wrenfold_warnings(wrenfold_unconfigured_client)
wrenfold_add_gtest(app_program_tests
  SOURCES program_test_main.cpp program_test.cpp
  LIBRARIES wrenfold_program_harness
  ENV_OPTIONS ${program_env}
  RUN_SERIAL TIMEOUT 600)
target_compile_definitions(app_program_tests PRIVATE
  WRENFOLD_UNCONFIGURED_CLIENT="$<TARGET_FILE:wrenfold_unconfigured_client>")
add_dependencies(app_program_tests wrenfold_unconfigured_client)
