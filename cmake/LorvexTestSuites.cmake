# Read by CTest (through a program's TEST_INCLUDE_FILES entry, see lorvex_module): registers the
# CTest tests of a test program from its GoogleTest listing. Starting a sanitized test program
# costs more than half a second (the sanitizer registers every global of a large static
# program), far more than most cases, so cases share processes:
# - the quick cases run in shards of whole suites, "<program>:quick-<n>", of about
#   kCasesPerShard cases each;
# - the cases named by lorvex_slow (a regex over "<suite>.<case>") run one process per suite,
#   "<program>:<suite>", labelled "slow" and started first;
# - the cases named by lorvex_solo (same form) run alone, "<program>:<suite>.<case>", labelled
#   "slow": cases that need a process of their own (a display server started per process).
# `ctest -LE slow` runs the quick set.
#
# Expects: lorvex_program (the executable), lorvex_prefix (the name in front),
# lorvex_workdir, lorvex_env (the ENVIRONMENT property), lorvex_slow, lorvex_solo,
# lorvex_cache (a file that keeps the listing until the program is rebuilt).
cmake_policy(VERSION 3.25)
set(kCasesPerShard 150)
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
      set(solo_${suite} "")
      set(quick_${suite} 0)
    endif()
    if(lorvex_solo AND "${suite}.${case}" MATCHES "${lorvex_solo}")
      list(APPEND solo_${suite} "${suite}.${case}")
    elseif(lorvex_slow AND "${suite}.${case}" MATCHES "${lorvex_slow}")
      list(APPEND slow_${suite} "${suite}.${case}")
    else()
      math(EXPR quick_${suite} "${quick_${suite}} + 1")
    endif()
  endif()
endforeach()

function(lorvex_register name filter)
  add_test("${name}" "${lorvex_program}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${lorvex_workdir}"
    ENVIRONMENT "${lorvex_env}" ${ARGN})
endfunction()

# Registers the suites gathered in shard_positive (less the cases in shard_negative) as the next
# "<program>:quick-<n>" and starts an empty shard.
macro(lorvex_register_shard)
  math(EXPR shard "${shard} + 1")
  list(JOIN shard_positive ":" filter)
  if(shard_negative)
    list(JOIN shard_negative ":" excluded)
    set(filter "${filter}-${excluded}")
  endif()
  lorvex_register("${lorvex_prefix}:quick-${shard}" "${filter}")
  set(shard_cases 0)
  set(shard_positive "")
  set(shard_negative "")
endmacro()

# No skip pattern on a test of several cases: they can mix skipped and failed cases, and a
# pattern would hide the failure. Skipped cases are named in the output.
set(shard 0)
set(shard_cases 0)
set(shard_positive "")
set(shard_negative "")
foreach(s IN LISTS suites)
  foreach(c IN LISTS solo_${s})
    lorvex_register("${lorvex_prefix}:${c}" "${c}" LABELS slow COST 1000
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test")
  endforeach()
  if(slow_${s})
    list(JOIN slow_${s} ":" filter)
    list(LENGTH slow_${s} n)
    math(EXPR cost "1000 + ${n}")
    lorvex_register("${lorvex_prefix}:${s}" "${filter}" LABELS slow COST ${cost})
  endif()
  if(quick_${s} GREATER 0)
    list(APPEND shard_positive "${s}.*")
    list(APPEND shard_negative ${slow_${s}} ${solo_${s}})
    math(EXPR shard_cases "${shard_cases} + ${quick_${s}}")
  endif()
  if(shard_cases GREATER_EQUAL kCasesPerShard)
    lorvex_register_shard()
  endif()
endforeach()
if(shard_positive)
  lorvex_register_shard()
endif()
