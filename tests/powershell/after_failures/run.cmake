# Builds the scratch tree of this folder and runs its tests as CTest runs the suite's: the failing
# test must leave the script check run (not "Not Run") and passing, and the check must start only
# after every test has finished. On its own (ctest -R) the check reads what that run left.
# Takes -DSOURCE_DIR=<repository> -DPWSH=<PowerShell 7> -DWORK=<an empty folder of this test>.
file(REMOVE_RECURSE ${WORK})
set(tree ${WORK}/build)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${tree} -G Ninja -DOD_SOURCE_DIR=${SOURCE_DIR} -DPWSH=${PWSH}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the scratch tree does not configure:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the scratch tree does not build:\n${out}${err}")
endif()

# Where PowerShell 7 is missing the check skips itself (a failure under CI, as in the suite).
if(EXISTS ${PWSH})
  set(checked "Passed")
else()
  set(checked "Skipped")
endif()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -j 4 WORKING_DIRECTORY ${tree}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(code EQUAL 0)
  message(FATAL_ERROR "the failing scratch test passed:\n${all}")
endif()
if(all MATCHES "Not Run")
  message(FATAL_ERROR "a failing test left a test not run:\n${all}")
endif()
if(NOT all MATCHES "Scratch\\.Fails [.]+[*]+Failed")
  message(FATAL_ERROR "the scratch test did not fail as written:\n${all}")
endif()
if(NOT all MATCHES "script_check [.]+ *[*]*${checked}")
  message(FATAL_ERROR "the script check is not ${checked}:\n${all}")
endif()
# CTest prints "Start" when it starts a test and "Test #" when that test ends: the check starts
# after both tests and the reset have ended.
string(REGEX MATCH "Start +[0-9]+: script_check" start "${all}")
string(FIND "${all}" "${start}" check_start)
foreach(test Scratch.Passes Scratch.Fails powershell_capture_reset)
  string(REGEX MATCH "Test +#[0-9]+: ${test} " ended "${all}")
  string(FIND "${all}" "${ended}" test_end)
  if(NOT ended OR check_start LESS test_end)
    message(FATAL_ERROR "the script check started before ${test} ended:\n${all}")
  endif()
endforeach()

# Alone, the check runs no other test and reads the two scripts that run left.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -R script_check WORKING_DIRECTORY ${tree}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(NOT code EQUAL 0 OR NOT all MATCHES "tests passed, 0 tests failed out of 1\n")
  message(FATAL_ERROR "on its own the script check did not run alone or did not pass:\n${all}")
endif()
