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

# od_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest executable for the Linux build; each TEST becomes its own CTest entry.
function(od_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(OD_WINDOWS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test leaves the PowerShell scripts it hands to a fake runner in the capture folder
  # (platform/fake/powershell_capture.h); the script check (tests/powershell) reads them after all.
  # gtest_discover_tests splits a property's list into separate arguments, so each property holds
  # one variable (tests that want the build folder fall back to the one they were built in).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "OD_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "OD_POWERSHELL_CAPTURE_DIR=set:${OD_POWERSHELL_CAPTURE_DIR}"
               FIXTURES_SETUP powershell_scripts FIXTURES_REQUIRED powershell_capture)
endfunction()

# od_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark executable, never run by CTest.
function(od_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
