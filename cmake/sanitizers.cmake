# OD_SANITIZE=address|thread makes the tree a sanitizer tree (scripts/test --sanitize):
#   address: AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer;
#   thread:  ThreadSanitizer.
# Every finding ends the process that made it. The runtime options and the suppressions are
# compiled into every program of the tree (tests/sanitizer/sanitizer_defaults.cpp), so they hold
# in the programs the tests start too, whatever environment those are given.
set(OD_SANITIZE "" CACHE STRING "Build a sanitizer tree: address or thread")
set_property(CACHE OD_SANITIZE PROPERTY STRINGS "" address thread)

if(OD_SANITIZE STREQUAL "")
  return()
elseif(OD_WINDOWS)
  message(FATAL_ERROR "OD_SANITIZE: the sanitizer trees are Linux builds")
elseif(OD_SANITIZE STREQUAL "address")
  set(od_sanitize_flags -fsanitize=address,undefined)
elseif(OD_SANITIZE STREQUAL "thread")
  set(od_sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "OD_SANITIZE: '${OD_SANITIZE}' is neither address nor thread")
endif()

add_compile_options(${od_sanitize_flags} -fno-sanitize-recover=all -fno-omit-frame-pointer)
# GCC 12 takes std::regex's own states for read before they are set over the instrumentation, in
# the standard library's headers (see CMakeLists.txt); the trees without sanitizers check every use.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
add_link_options(${od_sanitize_flags})
# Line tables only, so every report still names its files and lines. The program's code at -Og,
# quicker to build than -O1 and about as quick to run; the test programs' own code, which GoogleTest
# makes large and which runs little, at -O0, the quickest to build (od_test).
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-Og -g1 -DNDEBUG")
endforeach()
set(OD_SANITIZE_TEST_OPTIONS -O0)

add_library(od_sanitizer_defaults OBJECT ${CMAKE_SOURCE_DIR}/tests/sanitizer/sanitizer_defaults.cpp)
target_compile_definitions(od_sanitizer_defaults PRIVATE OD_SANITIZE_$<UPPER_CASE:${OD_SANITIZE}>)
# Into every program, never into the libraries: the runtimes look the hooks up in the program.
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:od_sanitizer_defaults>")
