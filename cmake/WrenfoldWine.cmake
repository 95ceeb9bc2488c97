# wrenfold_add_wine_test(<ctest name> EXE <file name> SOURCES ... [INCLUDE_DIRS ...] [LIBS ...])
#
# Cross-compiles plain C++ sources (no Qt, no GoogleTest) into one static Windows program with
# mingw-w64 and runs it under Wine as one CTest entry, on test-env's own Xvfb display. The
# program prints "N passed, M failed" (tests/platform/win32/win32_test_main.cpp).
#
# Each source becomes its own object, so Ninja compiles them in parallel and recompiles only
# what a change touches (dependencies from the compiler's depfiles). Relative source paths are
# taken from the calling folder; LIBS are plain names ("user32") or linker flags ("-luser32").
#
# Every such entry shares one Wine prefix in the build tree, made on first use (wineboot takes
# seconds and the prefix is several hundred MB); they never run at the same time, since each run
# ends by stopping the prefix's wine server.

find_program(WRENFOLD_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(WRENFOLD_WINE NAMES wine64 wine)
if(NOT WRENFOLD_MINGW_CXX OR NOT WRENFOLD_WINE)
  message(WARNING "mingw-w64 (g++-mingw-w64-x86-64-posix) or Wine is missing: the Win32 tests are not built. "
                  "Run scripts/install-deps.")
endif()

set(WRENFOLD_WINE_PREFIX ${PROJECT_BINARY_DIR}/tests/wineprefix)

function(wrenfold_add_wine_test test_name)
  cmake_parse_arguments(ARG "" "EXE" "SOURCES;INCLUDE_DIRS;LIBS" ${ARGN})
  if(NOT WRENFOLD_MINGW_CXX OR NOT WRENFOLD_WINE)
    return()
  endif()

  set(flags -std=c++20 -O1 -Wall -Wextra -Wpedantic
            -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    list(APPEND flags -I ${dir})
  endforeach()

  get_filename_component(exe_stem ${ARG_EXE} NAME_WE)
  set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${exe_stem}.objects)
  file(MAKE_DIRECTORY ${object_dir})
  set(objects "")
  set(index 0)
  foreach(src IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    get_filename_component(stem ${src} NAME_WE)
    # Numbered: two folders may hold sources of the same name.
    set(object ${object_dir}/${index}_${stem}.o)
    math(EXPR index "${index} + 1")
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${WRENFOLD_MINGW_CXX} ${flags} -MD -MF ${object}.d -c ${src} -o ${object}
      DEPENDS ${src}
      DEPFILE ${object}.d
      COMMENT "mingw-w64: ${stem}.cpp"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(libs "")
  foreach(lib IN LISTS ARG_LIBS)
    if(lib MATCHES "^-")
      list(APPEND libs ${lib})
    else()
      list(APPEND libs -l${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libs)

  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${ARG_EXE})
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${WRENFOLD_MINGW_CXX} -static ${objects} -o ${exe} ${libs}
    DEPENDS ${objects}
    COMMENT "Linking the Win32 test program ${ARG_EXE} with mingw-w64"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${exe_stem} ALL DEPENDS ${exe})

  add_test(NAME ${test_name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/test-env --x11 --
            ${PROJECT_SOURCE_DIR}/tests/platform/win32/run-under-wine ${WRENFOLD_WINE}
            ${WRENFOLD_WINE_PREFIX} ${exe})
  set_tests_properties(${test_name} PROPERTIES
    TIMEOUT 300
    RESOURCE_LOCK wineprefix
    FAIL_REGULAR_EXPRESSION "FAILED|[1-9][0-9]* failed"
    PASS_REGULAR_EXPRESSION "[1-9][0-9]* passed, 0 failed")
endfunction()
