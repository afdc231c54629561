# lorvex_module(<name> [DEPS <module>...] [LIBS <target>...] [TEST_LIBS <target>...])
#
# One folder is one module: every .cpp in the folder except *_test.cpp, *_fuzz.cpp and
# *_bench.cpp goes into the static library lorvex_<name>; every *_test.cpp goes into the
# test program <name>_test, registered with CTest. DEPS names other modules (without the
# lorvex_ prefix), LIBS any further link targets. A header-only folder gets an INTERFACE
# library instead.
function(lorvex_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_(test|fuzz|bench)|/main)\\.cpp$")
  set(target lorvex_${name})
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps lorvex_${d})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${deps} ${M_LIBS} lorvex_base_libs)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${deps} ${M_LIBS} lorvex_base_libs)
  endif()
  set_property(GLOBAL APPEND PROPERTY LORVEX_MODULES ${target})
  if(LORVEX_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${target} ${M_TEST_LIBS} lorvex_testing GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "LORVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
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
