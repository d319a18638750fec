# cmake -DFILE=<file> -DOUT=<header> -DPREFIX=<macro prefix> -P record_digest.cmake
# Writes the file's size and SHA-256 as <PREFIX>_SIZE and <PREFIX>_SHA256 into the header, which
# is rewritten only when they change, so what includes it recompiles only then.
file(SIZE "${FILE}" size)
file(SHA256 "${FILE}" sha256)
set(text "// Generated from ${FILE}\n#pragma once\n#define ${PREFIX}_SIZE \"${size}\"\n#define ${PREFIX}_SHA256 \"${sha256}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
