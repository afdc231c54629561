# Run by the build (cmake -P, see cli/CMakeLists.txt): makes OUT/new.vault with the program's own
# `vault init` (PROGRAM) in a home of its own with the update check off, for the command-line
# tests to copy. When the init fails nothing is left there, and the tests run `vault init`
# themselves, where the failure shows as a failed case.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE "${OUT}")
file(WRITE "${OUT}/home/config.toml" "[server]\norigin = \"\"\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LORVEX_VAULT "LORVEX_HOME=${OUT}/home"
                        "HOME=${OUT}" "${PROGRAM}" vault init "${OUT}/made/new.vault"
                WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE why)
if(made EQUAL 0 AND EXISTS "${OUT}/made/new.vault")
  file(RENAME "${OUT}/made/new.vault" "${OUT}/new.vault")
else()
  message(WARNING "vault init for the command-line tests failed (${made}): ${why}")
endif()
file(REMOVE_RECURSE "${OUT}/made" "${OUT}/home")
