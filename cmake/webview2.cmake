# The WebView2 SDK (NuGet package Microsoft.Web.WebView2) for the Windows build. scripts/setup
# restores cmake/webview2/webview2_sdk.csproj into a cache folder outside the source tree; this file
# finds the header and the loader there. It is never part of the repository.
#
# Gives, when the package is there:
#   OD_WEBVIEW2_FOUND        ON
#   OD_WEBVIEW2_INCLUDE_DIR  the folder of WebView2.h
#   OD_WEBVIEW2_LOADER_DLL   the x64 WebView2Loader.dll, shipped beside orvanesuite.exe
#   od_webview2_sdk          an interface target: the SDK's headers (as system headers, so their
#                            MSVC pragmas raise no warnings) and our EventToken.h for MinGW
# Without it (no dotnet, or setup not run) the Windows build leaves out orvanesuite.exe and says so
# in one line; under CI (CI=true) that is an error, so the program cannot silently disappear.

set(OD_WEBVIEW2_PROJECT ${CMAKE_SOURCE_DIR}/cmake/webview2/webview2_sdk.csproj)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OD_WEBVIEW2_PROJECT})
file(STRINGS ${OD_WEBVIEW2_PROJECT} od_webview2_reference REGEX "Include=\"Microsoft.Web.WebView2\"")
string(REGEX MATCH "Version=\"([0-9.]+)\"" od_webview2_match "${od_webview2_reference}")
set(OD_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
if(NOT OD_WEBVIEW2_VERSION)
  message(FATAL_ERROR "no Microsoft.Web.WebView2 version in ${OD_WEBVIEW2_PROJECT}")
endif()

# The same folder scripts/setup restores into.
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(od_webview2_cache_default $ENV{XDG_CACHE_HOME}/orvane-davov/webview2)
else()
  set(od_webview2_cache_default $ENV{HOME}/.cache/orvane-davov/webview2)
endif()
set(OD_WEBVIEW2_CACHE ${od_webview2_cache_default} CACHE PATH "Folder that scripts/setup restores the WebView2 SDK into")

set(od_webview2_native ${OD_WEBVIEW2_CACHE}/packages/microsoft.web.webview2/${OD_WEBVIEW2_VERSION}/build/native)
if(EXISTS ${od_webview2_native}/include/WebView2.h AND EXISTS ${od_webview2_native}/x64/WebView2Loader.dll)
  set(OD_WEBVIEW2_FOUND ON)
  set(OD_WEBVIEW2_INCLUDE_DIR ${od_webview2_native}/include)
  set(OD_WEBVIEW2_LOADER_DLL ${od_webview2_native}/x64/WebView2Loader.dll)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OD_WEBVIEW2_INCLUDE_DIR}/WebView2.h)
  add_library(od_webview2_sdk INTERFACE)
  target_include_directories(od_webview2_sdk SYSTEM INTERFACE
    ${OD_WEBVIEW2_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/src/shell/win/webview2_support)
  message(STATUS "WebView2 SDK ${OD_WEBVIEW2_VERSION}: ${od_webview2_native}")
else()
  set(OD_WEBVIEW2_FOUND OFF)
  set(od_webview2_missing "WebView2 SDK ${OD_WEBVIEW2_VERSION} not found under ${OD_WEBVIEW2_CACHE} (scripts/setup restores it with dotnet)")
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${od_webview2_missing}")
  endif()
  message(NOTICE "${od_webview2_missing}: orvanesuite.exe is not built")
endif()
