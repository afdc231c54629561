# lorvex_module(<name> [DEPS <module>...] [LIBS <target>...] [TEST_LIBS <target>...]
#               [NO_UNITY <file>...] [SLOW_TESTS <regex>] [SOLO_TESTS <regex>])
#
# One folder is one module: every .cpp in the folder except *_test.cpp, *_fuzz.cpp and
# *_bench.cpp goes into the static library lorvex_<name>; every *_test.cpp goes into the
# test program <name>_test, registered with CTest. DEPS names other modules (without the
# lorvex_ prefix), LIBS any further link targets. A header-only folder gets an INTERFACE
# library instead.
# Unity batches: a module's sources are compiled a few at a time as one translation unit, so the
# heavy headers (GoogleTest, nlohmann::json, fmt, the standard library) are parsed and their
# templates instantiated once per batch instead of once per file. The batch files include the
# sources by their path from the project root, so they read the same in every clone and ccache
# hits across folders (precompiled headers cannot: GCC's .gch files differ from run to run).
option(LORVEX_UNITY "Compile each module's sources in batches" ON)
set(LORVEX_UNITY_BATCH 24 CACHE STRING "Most sources in one unity batch")

# lorvex_unity_sources(<out-var> <name> <file>...): the batch files standing for the files (or the
# files themselves when batching is off). C sources are never batched. A module with more C++
# sources than LORVEX_UNITY_BATCH is split into batches of equal size (38 files make two of 19,
# not one of 24 and one of 14).
function(lorvex_unity_sources out name)
  if(NOT LORVEX_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(cpp "")
  set(files ${ARGN})
  list(SORT files)
  foreach(f IN LISTS files)
    if(f MATCHES "\\.cpp$")
      list(APPEND cpp ${f})
    endif()
    list(APPEND result ${f})
  endforeach()
  list(LENGTH cpp total)
  if(total EQUAL 0)
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  math(EXPR batches "(${total} + ${LORVEX_UNITY_BATCH} - 1) / ${LORVEX_UNITY_BATCH}")
  math(EXPR per_batch "(${total} + ${batches} - 1) / ${batches}")
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(f IN LISTS cpp)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    string(APPEND batch "#include \"${rel}\"\n")
    set_source_files_properties(${f} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL per_batch)
      _lorvex_write_batch(result ${name} ${index} "${batch}")
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    _lorvex_write_batch(result ${name} ${index} "${batch}")
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_lorvex_write_batch list_var name index content)
  set(path ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
  # configure_file semantics: the file is only rewritten when its text changes.
  file(CONFIGURE OUTPUT ${path} CONTENT "// Generated: one compilation unit for several sources.\n${content}" @ONLY)
  set(l ${${list_var}})
  list(APPEND l ${path})
  set(${list_var} ${l} PARENT_SCOPE)
endfunction()

function(lorvex_module name)
  cmake_parse_arguments(M "" "SLOW_TESTS;SOLO_TESTS" "DEPS;LIBS;TEST_LIBS;NO_UNITY" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_(test|fuzz|bench)|/main)\\.cpp$")
  set(target lorvex_${name})
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps lorvex_${d})
  endforeach()
  # Files a module names in NO_UNITY are compiled on their own (they clash with a neighbour).
  set(solo "")
  foreach(f IN LISTS M_NO_UNITY)
    list(APPEND solo ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(srcs)
    set(batched ${srcs})
    list(REMOVE_ITEM batched ${solo})
    set(lib_solo ${srcs})
    list(REMOVE_ITEM lib_solo ${batched})
    lorvex_unity_sources(lib_srcs ${target} ${batched})
    add_library(${target} STATIC ${lib_srcs} ${lib_solo})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${deps} ${M_LIBS} lorvex_base_libs)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${deps} ${M_LIBS} lorvex_base_libs)
  endif()
  set_property(GLOBAL APPEND PROPERTY LORVEX_MODULES ${target})
  if(LORVEX_BUILD_TESTS AND tests)
    set(batched ${tests})
    list(REMOVE_ITEM batched ${solo})
    set(test_solo ${tests})
    list(REMOVE_ITEM test_solo ${batched})
    lorvex_unity_sources(test_srcs ${name}_test ${batched})
    add_executable(${name}_test ${test_srcs} ${test_solo})
    # Test code is compiled without optimisation and without the undefined-behaviour checks,
    # which cost a third of its compile time; AddressSanitizer stays, and the code under test (the
    # module libraries) keeps the build's own optimisation level and both sanitizers.
    target_compile_options(${name}_test PRIVATE $<$<CONFIG:Debug>:-O0>
                           $<$<BOOL:${LORVEX_SANITIZE}>:-fno-sanitize=undefined>)
    target_link_libraries(${name}_test PRIVATE ${target} ${M_TEST_LIBS} lorvex_testing GTest::gtest GTest::gmock GTest::gtest_main)
    if(TARGET lorvex_tiny_models)
      add_dependencies(${name}_test lorvex_tiny_models)
    endif()
    # CTest tests listed when CTest starts (see cmake/LorvexTestSuites.cmake): the quick cases in
    # shards of whole suites ("<module>:quick-<n>"), the cases whose "<suite>.<case>" names match
    # SLOW_TESTS one process per suite ("<module>:<suite>", label "slow"), those matching
    # SOLO_TESTS alone ("<module>:<suite>.<case>", label "slow"). `ctest -LE slow` runs the rest.
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_suites.cmake)
    file(GENERATE OUTPUT ${suites_file} CONTENT "set(lorvex_program [==[$<TARGET_FILE:${name}_test>]==])
set(lorvex_prefix [==[${name}]==])
set(lorvex_workdir [==[${PROJECT_SOURCE_DIR}]==])
set(lorvex_env [==[LORVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};LORVEX_TINY_MODELS_DIR=${PROJECT_BINARY_DIR}/testing/tiny-models]==])
set(lorvex_slow [==[${M_SLOW_TESTS}]==])
set(lorvex_solo [==[${M_SOLO_TESTS}]==])
set(lorvex_cache [==[$<TARGET_FILE:${name}_test>.suites]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/LorvexTestSuites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites_file})
  endif()
endfunction()

# lorvex_fuzz(<name> <source> DEPS <module>... CORPUS <dir>)
# Builds a libFuzzer target when LORVEX_BUILD_FUZZ is on; otherwise builds the same entry point
# with a small driver that replays the corpus, so the corpus runs as a regression test in ctest.
function(lorvex_fuzz name source)
  cmake_parse_arguments(F "" "CORPUS" "DEPS" ${ARGN})
  set(deps "")
  foreach(d IN LISTS F_DEPS)
    list(APPEND deps lorvex_${d})
  endforeach()
  if(LORVEX_BUILD_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE ${deps})
  elseif(LORVEX_BUILD_TESTS)
    add_executable(fuzz_${name}_replay ${source} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE ${deps})
    add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name}_replay ${F_CORPUS})
  endif()
endfunction()
