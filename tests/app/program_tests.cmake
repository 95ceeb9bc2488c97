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
