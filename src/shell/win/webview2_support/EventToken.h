#pragma once
// WebView2.h includes "EventToken.h" by the name the Windows SDK gives it; MinGW-w64 ships the
// same declaration as <eventtoken.h>, which a case-sensitive file system does not find under the
// other spelling. Toolchains without it get the one type the SDK uses from it.

#if __has_include(<eventtoken.h>)
#include <eventtoken.h>
#else
#include <stdint.h>
typedef struct EventRegistrationToken {
    int64_t value;
} EventRegistrationToken;
#endif
