# Warnings on, for every target of ours.
function(wrenfold_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wsuggest-override -Wpedantic)
  endif()
endfunction()
