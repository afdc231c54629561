# Read by CTest (through a program's TEST_INCLUDE_FILES entry, see lorvex_module): registers one
# CTest test per GoogleTest suite of a test program, named "<program>:<suite>", which runs the
# suite's cases in one process. Starting a sanitized test program costs far more than most of
# its cases, so a process per case spent most of a test run starting processes.
#
# Expects: lorvex_program (the executable), lorvex_prefix (the name in front of the suite),
# lorvex_workdir, lorvex_env (the ENVIRONMENT property), lorvex_slow (a regex over
# "<suite>.<case>" naming the cases that run alone, labelled "slow"), lorvex_cache (a file
# that keeps the listing until the program is rebuilt).
cmake_policy(VERSION 3.25)
if(NOT EXISTS "${lorvex_program}")
  add_test("${lorvex_prefix}:NOT_BUILT" "${lorvex_program}")
  return()
endif()
if(NOT EXISTS "${lorvex_cache}" OR "${lorvex_program}" IS_NEWER_THAN "${lorvex_cache}")
  execute_process(COMMAND "${lorvex_program}" --gtest_list_tests
    WORKING_DIRECTORY "${lorvex_workdir}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    # The program cannot even list its cases: one failing test shows why.
    add_test("${lorvex_prefix}:LIST_FAILED" "${lorvex_program}" --gtest_list_tests)
    return()
  endif()
  file(WRITE "${lorvex_cache}.part" "${listing}")
  file(RENAME "${lorvex_cache}.part" "${lorvex_cache}")
endif()
file(STRINGS "${lorvex_cache}" lines)
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  # "Suite.  # TypeParam = ..." starts a suite; "  Case  # GetParam() = ..." is one of its cases.
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND suite)
    set(case "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_" OR case MATCHES "^DISABLED_")
      continue()
    endif()
    if(NOT suite IN_LIST suites)
      list(APPEND suites "${suite}")
      set(slow_${suite} "")
      set(quick_${suite} FALSE)
    endif()
    if(lorvex_slow AND "${suite}.${case}" MATCHES "${lorvex_slow}")
      list(APPEND slow_${suite} "${suite}.${case}")
    else()
      set(quick_${suite} TRUE)
    endif()
  endif()
endforeach()
# A case that takes seconds gains nothing from sharing a process and would hold up the rest of
# its suite, so each slow case (labelled "slow") runs alone, first; the others share one process.
foreach(s IN LISTS suites)
  foreach(c IN LISTS slow_${s})
    set(name "${lorvex_prefix}:${c}")
    add_test("${name}" "${lorvex_program}" "--gtest_filter=${c}")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${lorvex_workdir}"
      ENVIRONMENT "${lorvex_env}" LABELS slow COST 1000
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test")
  endforeach()
  if(quick_${s})
    set(name "${lorvex_prefix}:${s}")
    set(filter "${s}.*")
    if(slow_${s})
      list(JOIN slow_${s} ":" excluded)
      set(filter "${filter}-${excluded}")
    endif()
    add_test("${name}" "${lorvex_program}" "--gtest_filter=${filter}")
    # No skip pattern here: a suite can mix skipped and failed cases, and a pattern would hide
    # the failure. Skipped cases are named in the suite's output.
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${lorvex_workdir}"
      ENVIRONMENT "${lorvex_env}")
  endif()
endforeach()
