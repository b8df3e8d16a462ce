# Project-wide build settings and the helpers every component uses.

# Every target builds with these warnings; ORVANTA_WERROR (CI) makes them
# errors. Third-party headers come in through imported targets or SYSTEM
# include folders, so only our own code counts.
add_compile_options(-Wall -Wextra -Wshadow -Wconversion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang's -Wconversion also warns on every signed/unsigned mix (sizes,
  # indexes, byte arithmetic); GCC's does not in C++. Both compilers hold
  # the tree to the same set.
  add_compile_options(-Wno-sign-conversion)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's middle-end warnings misfire at -O2/-O3 inside libstdc++'s inlined
  # vector and string code (memcpy ranges "overlapping" by 2^63 bytes, a
  # moved-from string "maybe uninitialized"); the one site in our own code is
  # a parameter name cut to its buffer on purpose. Debug builds and clang keep
  # them.
  foreach(flag -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-maybe-uninitialized
               -Wno-format-truncation)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  endforeach()
endif()
if(ORVANTA_WERROR)
  add_compile_options(-Werror)
endif()

if(ORVANTA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORVANTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANTA_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  # Every library carries the fuzzer's coverage hooks; only the targets link
  # the fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORVANTA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# One include root per source tree; code includes "orvanta/<component>/<file>.h".
add_library(orvanta_includes INTERFACE)
target_include_directories(orvanta_includes INTERFACE
  ${PROJECT_SOURCE_DIR}/orvantaframework/src
  ${PROJECT_SOURCE_DIR}/orvantaframework/src/platforms/posix
  ${PROJECT_SOURCE_DIR}/src/platforms/posix
  ${PROJECT_BINARY_DIR}/generated)

# The build's software version, refreshed on every build but rewritten only when
# it changes, so a new commit does not rebuild the tree.
set(ORVANTA_BUILD_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated/orvanta_build_version.h)
add_custom_target(orvanta_build_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${ORVANTA_BUILD_VERSION_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildVersion.cmake
  BYPRODUCTS ${ORVANTA_BUILD_VERSION_HEADER}
  COMMENT "Reading the build's version")

# orvanta_version_record(<target> <program name>): gives a program its own
# version record (SYSTEM_CONFIG is the program's name).
function(orvanta_version_record target program)
  set(ORVANTA_PROGRAM_NAME ${program})
  set(out ${PROJECT_BINARY_DIR}/generated/version_${target}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} orvanta_build_version)
endfunction()

# orvanta_program(<name> SOURCES ... LIBS ...): one of the system's programs.
function(orvanta_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  orvanta_version_record(${name} ${name})
endfunction()

# Test executables list their tests right after they are linked, so that the
# listing runs in parallel with the rest of the build instead of one
# executable after another when CTest starts. ThreadSanitizer executables
# list theirs when CTest starts, since only there do they run with address
# randomisation off (scripts/test.sh).
if(ORVANTA_TSAN)
  set(ORVANTA_TEST_DISCOVERY_MODE PRE_TEST)
else()
  set(ORVANTA_TEST_DISCOVERY_MODE POST_BUILD)
endif()

# orvanta_test(<name> SOURCES ... LIBS ... [PROGRAM_NAME n]): a GoogleTest
# executable registered with CTest, test by test.
function(orvanta_test name)
  if(NOT ORVANTA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvanta_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  # A test executable's sources compile in batches of one translation unit
  # each: GoogleTest's, the standard library's and fmt's templates are then
  # instantiated once per batch instead of once per file, which takes about a
  # third off the tests' compile time. Batches of 8 keep one compiler's memory
  # and time modest. A source that must stay apart is marked
  # SKIP_UNITY_BUILD_INCLUSION beside its target.
  set_target_properties(${name} PROPERTIES ORVANTA_TEST_CODE ON PRECOMPILE_HEADERS_REUSE_FROM orvanta_test_pch
                                           UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE -pthread)
  target_compile_definitions(${name} PRIVATE ORVANTA_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
                                             ORVANTA_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  # The time-out only catches a test that hangs: under the sanitizers, eight
  # tests on two loaded processors, tests that pass in seconds alone took
  # up to two minutes.
  gtest_discover_tests(${name} DISCOVERY_MODE ${ORVANTA_TEST_DISCOVERY_MODE} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 ${T_PROPERTIES})
endfunction()

# orvanta_test_program(<name> SOURCES ... LIBS ...): a small program that only
# tests start as a child process.
function(orvanta_test_program name)
  if(NOT ORVANTA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} orvanta_test_support)
  set_target_properties(${name} PROPERTIES ORVANTA_TEST_CODE ON)
  orvanta_version_record(${name} ${name})
endfunction()

# orvanta_test_peer(<name> SOURCES ... LIBS ...): a peer or simulated device
# that tests and scripts/demo.sh start; built with the tests or with
# ORVANTA_BUILD_TEST_PEERS.
function(orvanta_test_peer name)
  if(NOT ORVANTA_BUILD_TESTS AND NOT ORVANTA_BUILD_TEST_PEERS)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} orvanta_test_support)
  set_target_properties(${name} PROPERTIES ORVANTA_TEST_CODE ON)
endfunction()

# orvanta_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program,
# listed with the fragment that adds it for orvanta_write_bench_inputs.
function(orvanta_bench name)
  if(NOT ORVANTA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES ORVANTA_BENCH_FRAGMENT ${CMAKE_CURRENT_LIST_FILE})
  set_property(GLOBAL APPEND PROPERTY ORVANTA_BENCHES ${name})
endfunction()

# orvanta_write_bench_inputs(): once every target is defined, writes
# <build>/bench_inputs.txt, what scripts/bench.sh --changed maps a change
# through: for every benchmark, one line "<benchmark> <path>" (relative to the
# source folder) per file or folder ("<path>/") whose change can move its
# times: its own sources and fragment, and the folders of every target it
# links or depends on, through every link (the link reader of
# OrvantaLayering.cmake), with the folders of their sources.
function(orvanta_write_bench_inputs)
  get_property(benches GLOBAL PROPERTY ORVANTA_BENCHES)
  set(text "")
  foreach(bench IN LISTS benches)
    get_target_property(sources ${bench} SOURCES)
    get_target_property(fragment ${bench} ORVANTA_BENCH_FRAGMENT)
    set(paths "")
    foreach(file IN LISTS sources fragment)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
      list(APPEND paths ${rel})
    endforeach()
    set(seen "")
    set(queue ${bench})
    while(queue)
      list(POP_FRONT queue target)
      if(target IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${target})
      _orvanta_direct_links(${target} links)
      get_target_property(added ${target} MANUALLY_ADDED_DEPENDENCIES)
      foreach(dependency IN LISTS links added)
        if(TARGET "${dependency}")
          list(APPEND queue ${dependency})
        endif()
      endforeach()
      get_target_property(imported ${target} IMPORTED)
      if(imported OR target STREQUAL bench)
        continue()
      endif()
      # A helper target of the bench folder itself (a benchmark's own
      # messages) stands for its files, not for the folder of every benchmark.
      get_target_property(dir ${target} SOURCE_DIR)
      set(in_bench_folder OFF)
      if(dir STREQUAL "${CMAKE_SOURCE_DIR}/bench")
        set(in_bench_folder ON)
      endif()
      set(folders "")
      if(NOT in_bench_folder)
        set(folders ${dir})
      endif()
      get_target_property(target_sources ${target} SOURCES)
      foreach(file IN LISTS target_sources)
        if(file MATCHES "^[$]<")
          continue()
        endif()
        if(NOT IS_ABSOLUTE "${file}")
          set(file ${dir}/${file})
        endif()
        if(in_bench_folder)
          file(RELATIVE_PATH in_build ${PROJECT_BINARY_DIR} ${file})
          if(in_build MATCHES "^[.][.]")
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
            list(APPEND paths ${rel})
          endif()
        else()
          get_filename_component(file_dir ${file} DIRECTORY)
          list(APPEND folders ${file_dir})
        endif()
      endforeach()
      foreach(folder IN LISTS folders)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
        file(RELATIVE_PATH in_build ${PROJECT_BINARY_DIR} ${folder})
        # Generated sources are not the tree's; their generators' folders are.
        # The top folder defines only the include target: the build files
        # there, which move every benchmark, scripts/bench.sh knows itself.
        if(NOT rel STREQUAL "" AND NOT rel MATCHES "^[.][.]" AND in_build MATCHES "^[.][.]")
          list(APPEND paths "${rel}/")
        endif()
      endforeach()
    endwhile()
    list(REMOVE_DUPLICATES paths)
    foreach(path IN LISTS paths)
      string(APPEND text "${bench} ${path}\n")
    endforeach()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/bench_inputs.txt "${text}")
endfunction()

# orvanta_numeric(<target>...): heavy numeric code (flight stack, simulation,
# image and vision code) is built at -O1 in the Debug test build, sanitizers
# still on, so that its tests and closed-loop flights run at a useful speed.
function(orvanta_numeric)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -O1)
      # A precompiled header holds the optimisation level it was made with.
      get_target_property(pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(pch STREQUAL "orvanta_test_pch")
        set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM orvanta_test_pch_o1)
      endif()
    endforeach()
  endif()
endfunction()

# orvanta_add_components(<folder>...): adds the listed component folders
# (relative to the calling folder) in the order given. The root and every area
# folder list their components this way, so what is built is what is listed; a
# listed folder without a CMakeLists.txt is a configure error, not a folder
# silently left out. Targets refer to each other by name, so within a list the
# order does not matter. A macro, so that a component's variables land where
# add_subdirectory would put them.
macro(orvanta_add_components)
  foreach(_orvanta_component IN ITEMS ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_orvanta_component}/CMakeLists.txt)
      message(FATAL_ERROR "Component folder ${_orvanta_component} (listed in "
                          "${CMAKE_CURRENT_LIST_FILE}) has no CMakeLists.txt")
    endif()
    add_subdirectory(${_orvanta_component})
  endforeach()
endmacro()

# orvanta_fuzz_target(<name> SOURCES ... LIBS ... CORPUS <dir>): a fuzz target
# (a file defining LLVMFuzzerTestOneInput) and its seed corpus, a directory
# relative to the calling folder. With ORVANTA_FUZZ it becomes the libFuzzer
# program <name>_fuzz, listed in <build>/fuzz_targets.txt for scripts/fuzz.sh;
# in the test build it becomes <name>_fuzz_replay, which the test
# FuzzReplay.<name> runs once over the corpus.
set(ORVANTA_FUZZ_TARGET_LIST ${PROJECT_BINARY_DIR}/fuzz_targets.txt)
file(WRITE ${ORVANTA_FUZZ_TARGET_LIST} "")
function(orvanta_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  if(ORVANTA_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS} orvanta_fuzz_support)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    file(APPEND ${ORVANTA_FUZZ_TARGET_LIST} "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz ${corpus}\n")
  elseif(ORVANTA_BUILD_TESTS)
    add_executable(${name}_fuzz_replay ${F_SOURCES} $<TARGET_OBJECTS:orvanta_fuzz_replay_main>)
    target_link_libraries(${name}_fuzz_replay PRIVATE ${F_LIBS} orvanta_fuzz_support)
    add_test(NAME FuzzReplay.${name} COMMAND ${name}_fuzz_replay ${corpus})
    set_tests_properties(FuzzReplay.${name} PROPERTIES TIMEOUT 120)
  endif()
endfunction()
