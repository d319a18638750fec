# Builds the pages (frontend/, Vite) and packs them into od_config_pages.
# npm ci runs only when node_modules is missing or package-lock.json changed since the last install;
# any change under frontend/ rebuilds the pages and the packed store.
find_program(OD_NPM npm)
find_program(OD_NODE node)
if(NOT OD_NPM OR NOT OD_NODE)
  message(WARNING "node/npm not found: the pages and the orvanesuite program are not built")
  return()
endif()

set(OD_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(OD_PAGES_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
set(OD_PAGES_CPP ${CMAKE_BINARY_DIR}/generated/packed_pages.cpp)
set(OD_BRIDGE_SCRIPT ${CMAKE_SOURCE_DIR}/src/shell/bridge.js)

if(OD_WINDOWS)
  # The cross build runs the packer on the build machine: compiled with its own compiler.
  find_program(OD_HOST_CXX NAMES g++ c++ REQUIRED)
  set(od_pack_assets ${CMAKE_BINARY_DIR}/host/pack_assets)
  set(od_host_warnings -Wall -Wextra -Wpedantic)
  if(OD_WERROR)
    list(APPEND od_host_warnings -Werror)
  endif()
  add_custom_command(OUTPUT ${od_pack_assets}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${OD_HOST_CXX} -std=c++23 -O1 ${od_host_warnings} -I${OD_SRC_DIR} -I${CMAKE_BINARY_DIR}/src/base/generated
            ${CMAKE_SOURCE_DIR}/tools/pack_assets.cpp ${OD_SRC_DIR}/config/sha256.cpp ${OD_SRC_DIR}/base/text.cpp
            -lbrotlienc -o ${od_pack_assets}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/pack_assets.cpp ${OD_SRC_DIR}/config/sha256.cpp ${OD_SRC_DIR}/config/sha256.h
            ${OD_SRC_DIR}/base/text.cpp ${OD_SRC_DIR}/base/text.h ${CMAKE_BINARY_DIR}/src/base/generated/base/unicode_tables.inc
    COMMENT "Building the page packer for the build machine"
    VERBATIM)
else()
  add_executable(pack_assets ${CMAKE_SOURCE_DIR}/tools/pack_assets.cpp)
  target_link_libraries(pack_assets PRIVATE od_config PkgConfig::OD_BROTLI)
  set(od_pack_assets pack_assets)
endif()

file(GLOB_RECURSE od_frontend_sources CONFIGURE_DEPENDS
  ${OD_FRONTEND_DIR}/src/*
  ${OD_FRONTEND_DIR}/public/*)
set(od_frontend_config
  ${OD_FRONTEND_DIR}/index.html
  ${OD_FRONTEND_DIR}/package.json
  ${OD_FRONTEND_DIR}/vite.config.ts
  ${OD_FRONTEND_DIR}/tsconfig.json
  ${OD_FRONTEND_DIR}/scripts/command-names.mjs
  # The page build checks its list of command names against the catalogue.
  ${CMAKE_SOURCE_DIR}/src/commands/catalogue.cpp)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/frontend-npm.stamp
  COMMAND ${CMAKE_COMMAND} -DNPM=${OD_NPM} -DFRONTEND=${OD_FRONTEND_DIR}
          -P ${CMAKE_SOURCE_DIR}/tools/pack_assets_npm.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/frontend-npm.stamp
  DEPENDS ${OD_FRONTEND_DIR}/package-lock.json
  COMMENT "Checking the page build's node_modules"
  VERBATIM)

add_custom_command(
  OUTPUT ${OD_PAGES_DIST}/index.html
  COMMAND ${OD_NPM} run --silent build -- --outDir ${OD_PAGES_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${OD_FRONTEND_DIR}
  DEPENDS ${CMAKE_BINARY_DIR}/frontend-npm.stamp ${od_frontend_sources} ${od_frontend_config}
  COMMENT "Building the pages (Vite)"
  VERBATIM)

add_custom_command(
  OUTPUT ${OD_PAGES_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${od_pack_assets} ${OD_PAGES_DIST} ${OD_PAGES_CPP} --global-script ${OD_BRIDGE_SCRIPT}
  DEPENDS ${od_pack_assets} ${OD_PAGES_DIST}/index.html ${OD_BRIDGE_SCRIPT}
  COMMENT "Packing the pages"
  VERBATIM)

od_library(od_config_pages SOURCES ${OD_PAGES_CPP} DEPS od_config)
