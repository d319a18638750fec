# Runs src/shell/win/program.cmake on its own (script mode) with a search path that holds neither
# npm nor node, once as CI runs it and once as a developer does: under CI the configure must fail
# and say why; elsewhere it goes on without the program and says so in one line.
# Takes -DSOURCE_DIR=<repository> -DWORK=<an empty folder of this test>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty-path)
set(probe ${WORK}/probe.cmake)
file(WRITE ${probe} "set(OD_WEBVIEW2_FOUND ON)\nset(CMAKE_CURRENT_SOURCE_DIR ${SOURCE_DIR}/src/shell)\ninclude(${SOURCE_DIR}/src/shell/win/program.cmake)\n")

foreach(ci true "")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CI PATH=${WORK}/empty-path CI=${ci} ${CMAKE_COMMAND} -P ${probe}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(ci STREQUAL "true")
    if(code EQUAL 0)
      message(FATAL_ERROR "under CI the build went on without node/npm:\n${out}${err}")
    endif()
    if(NOT err MATCHES "node/npm missing")
      message(FATAL_ERROR "under CI the failure does not say why:\n${err}")
    endif()
  else()
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "without CI a missing node/npm failed the configure:\n${out}${err}")
    endif()
    if(NOT err MATCHES "node/npm missing\\): orvanesuite.exe is not built")
      message(FATAL_ERROR "without CI the notice is missing:\n${err}")
    endif()
  endif()
endforeach()
