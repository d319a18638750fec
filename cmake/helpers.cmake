# od_library(NAME SOURCES ... [DEPS ...] [LINUX ...] [WINDOWS ...])
# A static library of one subsystem. LINUX/WINDOWS list the sources that only build on that target.
function(od_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LINUX;WINDOWS;LINUX_DEPS;WINDOWS_DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(OD_WINDOWS)
    list(APPEND srcs ${A_WINDOWS})
  else()
    list(APPEND srcs ${A_LINUX})
  endif()
  if(srcs)
    set(scope PUBLIC)
    add_library(${name} STATIC ${srcs})
  else()
    # Headers only (or nothing written yet): still a target others can link.
    set(scope INTERFACE)
    add_library(${name} INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${OD_SRC_DIR})
  target_link_libraries(${name} ${scope} ${A_DEPS})
  if(OD_WINDOWS)
    target_link_libraries(${name} ${scope} ${A_WINDOWS_DEPS})
  else()
    target_link_libraries(${name} ${scope} ${A_LINUX_DEPS})
  endif()
endfunction()

# od_test_module(VAR): the folder under tests/ that the calling CMakeLists belongs to ("base",
# "sidecar", ...). Its tests carry it as their CTest label, and the target tests_<module> builds
# them, so that a tree can build and run one module's tests alone (scripts/test --sanitize).
function(od_test_module var)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" module "${rel}")
  set(${var} ${module} PARENT_SCOPE)
endfunction()

# od_test_belongs(TARGET MODULE): counts the target among that module's test programs.
function(od_test_belongs target module)
  set_property(GLOBAL APPEND PROPERTY OD_TEST_MODULES ${module})
  set_property(GLOBAL APPEND PROPERTY OD_TEST_TARGETS_${module} ${target})
endfunction()

# od_test(NAME [MODULE name] SOURCES ... [DEPS ...])
# A GoogleTest executable for the Linux build; each TEST becomes its own CTest entry. MODULE puts
# it under another label than its folder's.
function(od_test name)
  cmake_parse_arguments(A "" "MODULE" "SOURCES;DEPS" ${ARGN})
  if(OD_WINDOWS)
    return()
  endif()
  if(A_MODULE)
    set(module ${A_MODULE})
  else()
    od_test_module(module)
  endif()
  od_test_belongs(${name} ${module})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${OD_SANITIZE_TEST_OPTIONS})
  # Every test leaves the PowerShell scripts it hands to a fake runner in the capture folder
  # (platform/fake/powershell_capture.h); the script check (tests/powershell) reads them after all.
  # gtest_discover_tests splits a property's list into separate arguments, so each property holds
  # one variable (tests that want the build folder fall back to the one they were built in).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "OD_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "OD_POWERSHELL_CAPTURE_DIR=set:${OD_POWERSHELL_CAPTURE_DIR}"
               FIXTURES_REQUIRED powershell_capture
               LABELS ${module})
  od_script_capturing(${name})
endfunction()

# od_script_capturing(TARGET): the GoogleTest program TARGET (given to gtest_discover_tests, which
# requires the fixture powershell_capture) leaves scripts in the capture folder, so the script
# check runs after its tests.
function(od_script_capturing target)
  get_property(check GLOBAL PROPERTY OD_SCRIPT_CHECK)
  if(check)
    message(FATAL_ERROR "${target} is declared after the script check ${check}, which would not wait for it")
  endif()
  set_property(GLOBAL APPEND PROPERTY OD_SCRIPT_CAPTURING ${target}_TESTS)
endfunction()

# od_script_check(NAME COMMAND ... [PROPERTIES ...]), once, after every od_test of the tree: the
# test powershell_capture_reset, which empties the capture folder before any capturing test runs
# (fixture powershell_capture), and the test NAME, which reads the folder after every capturing
# test and the reset have finished, whether they passed or not. That is an order (DEPENDS), not a
# fixture: a failing setup test of a fixture leaves the tests that require it "Not Run", and the
# check only has to fail on what it finds itself. The order needs the test names, which PRE_TEST
# discovery only knows when CTest reads the tree, so NAME is added by an include file that CTest
# reads after every other directory's (tests/ adds this directory last) and that collects the
# <target>_TESTS lists the discoveries leave. Selected alone (ctest -R NAME) it checks the folder
# as the last run left it.
function(od_script_check name)
  cmake_parse_arguments(A "" "" "COMMAND;PROPERTIES" ${ARGN})
  add_test(NAME powershell_capture_reset COMMAND ${CMAKE_COMMAND} -E rm -rf ${OD_POWERSHELL_CAPTURE_DIR})
  set_tests_properties(powershell_capture_reset PROPERTIES FIXTURES_SETUP powershell_capture)
  get_property(lists GLOBAL PROPERTY OD_SCRIPT_CAPTURING)
  set_property(GLOBAL PROPERTY OD_SCRIPT_CHECK ${name})
  set(command "")
  foreach(arg IN LISTS A_COMMAND)
    string(APPEND command " [==[${arg}]==]")
  endforeach()
  set(properties "")
  foreach(arg IN LISTS A_PROPERTIES)
    string(APPEND properties " [==[${arg}]==]")
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_after_all.cmake)
  file(WRITE ${script}
    "add_test([==[${name}]==]${command})\n"
    "set(od_after powershell_capture_reset)\n"
    "foreach(od_list IN ITEMS ${lists})\n"
    "  list(APPEND od_after \${\${od_list}})\n"
    "endforeach()\n"
    "set_tests_properties([==[${name}]==] PROPERTIES DEPENDS \"\${od_after}\"${properties})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# od_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark executable, never run by CTest.
function(od_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
