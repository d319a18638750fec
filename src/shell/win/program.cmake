# orvanesuite.exe, the Windows program, in build/windows/bin with everything it needs beside it:
# kelvix.exe (src/hardware), WebView2Loader.dll from the SDK, hardware_scores.json and the game
# configurations (copied there by their subsystems). Its resources: the icon group drawn at build
# time by tools/make_icon (compiled for the build machine), the manifest and the version block.
if(NOT OD_WEBVIEW2_FOUND)
  return()  # cmake/webview2.cmake said why
endif()
find_program(OD_NPM npm)
find_program(OD_NODE node)
if(NOT OD_NPM OR NOT OD_NODE)
  # As for a missing SDK: under CI the program must not quietly drop out of the build.
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "no pages (node/npm missing): orvanesuite.exe cannot be built")
  endif()
  message(NOTICE "no pages (node/npm missing): orvanesuite.exe is not built")
  return()
endif()
if(NOT TARGET od_shell_win)
  message(NOTICE "no WebView2 desktop (od_shell_win) yet: orvanesuite.exe is not built")
  return()
endif()

find_program(OD_HOST_CXX NAMES g++ c++ REQUIRED)
set(od_win_dir ${CMAKE_CURRENT_SOURCE_DIR}/win)
set(od_generated ${CMAKE_BINARY_DIR}/generated)
set(OD_PROGRAM_ICON ${od_generated}/orvanesuite.ico)
set(OD_PROGRAM_MANIFEST ${od_generated}/orvanesuite.manifest)
set(od_make_icon ${CMAKE_BINARY_DIR}/host/make_icon)
add_custom_command(OUTPUT ${od_make_icon}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${OD_HOST_CXX} -std=c++23 -O1 -I${OD_SRC_DIR} ${CMAKE_SOURCE_DIR}/tools/make_icon.cpp
          ${OD_SRC_DIR}/config/logo.cpp -o ${od_make_icon}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_icon.cpp ${OD_SRC_DIR}/config/logo.cpp ${OD_SRC_DIR}/config/logo.h
  COMMENT "Building the icon maker for the build machine"
  VERBATIM)
add_custom_command(OUTPUT ${OD_PROGRAM_ICON}
  COMMAND ${od_make_icon} ${OD_PROGRAM_ICON}
  DEPENDS ${od_make_icon}
  COMMENT "Drawing the program icon"
  VERBATIM)
configure_file(${od_win_dir}/orvanesuite.manifest.in ${OD_PROGRAM_MANIFEST} @ONLY)
configure_file(${od_win_dir}/orvanesuite.rc.in ${od_generated}/orvanesuite.rc @ONLY)
set_source_files_properties(${od_generated}/orvanesuite.rc PROPERTIES
  OBJECT_DEPENDS "${OD_PROGRAM_ICON};${OD_PROGRAM_MANIFEST};${od_win_dir}/program_resources.h")

enable_language(RC)
add_executable(orvanesuite WIN32 main.cpp ${od_generated}/orvanesuite.rc)
target_include_directories(orvanesuite PRIVATE ${OD_SRC_DIR})
target_link_libraries(orvanesuite PRIVATE od_shell_win od_config_pages od_wiring)
set_target_properties(orvanesuite PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The folder is what a user copies: the program goes without its debug information (some 270 MB of
# the build's DWARF that no Windows tool reads).
target_link_options(orvanesuite PRIVATE -s)
set(od_loader_beside_program ${CMAKE_BINARY_DIR}/bin/WebView2Loader.dll)
add_custom_command(OUTPUT ${od_loader_beside_program}
  COMMAND ${CMAKE_COMMAND} -E copy ${OD_WEBVIEW2_LOADER_DLL} ${od_loader_beside_program}
  DEPENDS ${OD_WEBVIEW2_LOADER_DLL}
  COMMENT "WebView2Loader.dll beside the program"
  VERBATIM)
add_custom_target(webview2_loader_beside_program ALL DEPENDS ${od_loader_beside_program})
add_dependencies(orvanesuite webview2_loader_beside_program)
# The program loads only the loader it ships: its size and digest in a header of the entry's.
set(od_loader_digest ${CMAKE_BINARY_DIR}/generated/digests/webview2_loader_digest.h)
add_custom_command(OUTPUT ${od_loader_digest}
  COMMAND ${CMAKE_COMMAND} -DFILE=${OD_WEBVIEW2_LOADER_DLL} -DOUT=${od_loader_digest} -DPREFIX=OD_WEBVIEW2_LOADER
          -P ${CMAKE_SOURCE_DIR}/cmake/record_digest.cmake
  DEPENDS ${OD_WEBVIEW2_LOADER_DLL} ${CMAKE_SOURCE_DIR}/cmake/record_digest.cmake
  COMMENT "Recording the digest of WebView2Loader.dll"
  VERBATIM)
add_custom_target(webview2_loader_digest DEPENDS ${od_loader_digest})
add_dependencies(orvanesuite webview2_loader_digest)
target_include_directories(orvanesuite PRIVATE ${CMAKE_BINARY_DIR}/generated/digests)
