# The fuzz checks of a reader of outside input, two ways:
#  - a replay (any compiler) of the seed corpus, every prefix of every file;
#  - with OD_FUZZ and a clang that has libFuzzer, a short fuzzing run from CTest. That clang builds
#    the fuzz binary from the named sources directly, apart from the project's own toolchain.
option(OD_FUZZ "Build and briefly run the libFuzzer targets when clang is installed" ON)

# Sets OD_FUZZ_CLANG_OK in the caller when a clang takes C++23 with this standard library and
# links libFuzzer; the probe runs once a configure and its answer is shared by every reader.
function(od_fuzz_probe_clang)
  get_property(probed GLOBAL PROPERTY OD_FUZZ_CLANG_PROBED SET)
  if(NOT probed)
    set(ok FALSE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(OD_FUZZ_CLANG ${CMAKE_CXX_COMPILER} CACHE FILEPATH "The clang that builds the fuzz targets")
    else()
      find_program(OD_FUZZ_CLANG NAMES clang++-19 clang++-18 clang++-17 clang++-16 clang++)
    endif()
    if(OD_FUZZ_CLANG)
      set(probe_dir ${CMAKE_BINARY_DIR}/fuzz_probe)
      file(MAKE_DIRECTORY ${probe_dir})
      file(WRITE ${probe_dir}/probe.cpp
        "#include <expected>\n#include <variant>\n#include <string>\n"
        "std::variant<int, std::string> v;\n"
        "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {\n"
        "  std::expected<int, int> e = 1; return *e - 1; }\n")
      execute_process(
        COMMAND ${OD_FUZZ_CLANG} -std=c++23 -fsanitize=fuzzer probe.cpp -o probe
        WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
      if(probe_result EQUAL 0)
        set(ok TRUE)
      else()
        message(STATUS "OD_FUZZ: ${OD_FUZZ_CLANG} cannot build a C++23 libFuzzer target; only the corpus replays run")
      endif()
    else()
      message(STATUS "OD_FUZZ: no clang found; only the corpus replays run")
    endif()
    set_property(GLOBAL PROPERTY OD_FUZZ_CLANG_PROBED ${ok})
  endif()
  get_property(ok GLOBAL PROPERTY OD_FUZZ_CLANG_PROBED)
  set(OD_FUZZ_CLANG_OK ${ok} PARENT_SCOPE)
endfunction()

# od_fuzz_checks(REPLAY <exe> REPLAY_SOURCE <cpp> REPLAY_LINK <libs...> REPLAY_TEST <test>
#                FUZZ <target> FUZZ_BINARY <file> FUZZ_TEST <test> WHAT <text>
#                SOURCES <fuzz sources...> DEPENDS <headers...> [ARGS <libFuzzer options...>])
# The corpus is the folder `corpus` beside the calling CMakeLists; new inputs go to a scratch
# folder in the build tree, so the seed corpus is only read.
function(od_fuzz_checks)
  cmake_parse_arguments(F ""
    "REPLAY;REPLAY_SOURCE;REPLAY_TEST;FUZZ;FUZZ_BINARY;FUZZ_TEST;WHAT"
    "REPLAY_LINK;SOURCES;DEPENDS;ARGS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)

  add_executable(${F_REPLAY} ${F_REPLAY_SOURCE})
  target_include_directories(${F_REPLAY} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${F_REPLAY} PRIVATE ${F_REPLAY_LINK})
  add_test(NAME ${F_REPLAY_TEST} COMMAND ${F_REPLAY} ${corpus})
  od_test_module(module)
  od_test_belongs(${F_REPLAY} ${module})
  set_tests_properties(${F_REPLAY_TEST} PROPERTIES LABELS ${module})

  if(NOT OD_FUZZ)
    return()
  endif()
  od_fuzz_probe_clang()
  if(NOT OD_FUZZ_CLANG_OK)
    return()
  endif()
  set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/${F_FUZZ_BINARY})
  # The project's warnings, from clang's side as well.
  set(warnings -Wall -Wextra -Wpedantic -Wno-deprecated-declarations)
  if(OD_WERROR)
    list(APPEND warnings -Werror)
  endif()
  # text.cpp takes its Unicode tables from od_base's build.
  add_custom_command(
    OUTPUT ${fuzz_bin}
    COMMAND ${OD_FUZZ_CLANG} -std=c++23 -O1 -g ${warnings}
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${OD_SRC_DIR} -I${CMAKE_CURRENT_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/src/base/generated
            ${F_SOURCES} -o ${fuzz_bin}
    DEPENDS ${F_SOURCES} od_base ${F_DEPENDS}
    COMMENT "Building the ${F_WHAT}'s fuzz target with ${OD_FUZZ_CLANG}")
  add_custom_target(${F_FUZZ} ALL DEPENDS ${fuzz_bin})
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz_scratch)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME ${F_FUZZ_TEST}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${fuzz_bin} -runs=200000 -max_total_time=60 -seed=1 ${F_ARGS} ${scratch} ${corpus})
  set_tests_properties(${F_FUZZ_TEST} PROPERTIES TIMEOUT 300)
endfunction()
