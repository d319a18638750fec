/* What the test WebView2Loader.dll gives the test beside the loader's own entry point: the
 * outcome of the next environment, the browser views the desktop made (by the order it made them),
 * a journal of what the desktop asked of each, and the page's side (navigations, resource
 * requests, web messages from the top-level document or from a frame, new-window requests). Every
 * call runs on the window thread, as the browser view's own events do. */
#ifndef OD_TESTS_SHELL_WIN_STAND_IN_API_H
#define OD_TESTS_SHELL_WIN_STAND_IN_API_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every view; the next environment creation answers with the given outcome. */
typedef void(__cdecl* StandInReset)(HRESULT environment_result);
typedef int(__cdecl* StandInViewCount)(void);
typedef HWND(__cdecl* StandInParent)(int view);
typedef BOOL(__cdecl* StandInBounds)(int view, RECT* bounds);
/* The user data folder the environment was made with (UTF-8, NUL-terminated). */
typedef int(__cdecl* StandInUserDataFolder)(char* out, int size);
/* Lines in order: "setting <name> <0|1>", "filter <uri>", "script <length>", "navigate <uri>",
 * "cancelled <uri>", "served <status> <uri>", "document <uri>", "posted <json>",
 * "new-window <uri> handled=<0|1>", "frame-message dropped". */
typedef int(__cdecl* StandInJournal)(int view, char* out, int size);
/* The text of the script the desktop placed into documents, the n-th of them. */
typedef int(__cdecl* StandInScript)(int view, int index, char* out, int size);
/* The page navigates its top-level document (as location.href = uri would): NavigationStarting,
 * then, unless cancelled, the request when it falls under a filter, and ContentLoading. Answers
 * 1 when the desktop cancelled it. */
typedef int(__cdecl* StandInNavigate)(int view, const wchar_t* uri);
/* A request of the page; the answer's status, headers (CRLF-separated) and body. Answers 0 when
 * nobody answered it. */
typedef int(__cdecl* StandInRequest)(int view, const wchar_t* uri, int* status, char* headers, int headers_size,
                                     char* body, int* body_size);
/* A web message as the top-level document with the given address posts it, or as a frame does. */
typedef void(__cdecl* StandInPostFromPage)(int view, const wchar_t* source, const wchar_t* text, BOOL frame);
/* The oldest message the desktop posted to the page that the test has not taken (UTF-8); -1 when
 * there is none. */
typedef int(__cdecl* StandInTakePosted)(int view, char* out, int size);
/* window.open from the page: answers 1 when the desktop handled it without a new window. */
typedef int(__cdecl* StandInNewWindow)(int view, const wchar_t* uri);
/* The document's address changes without a navigation the desktop is asked about (as a server's
 * redirect of the document's own request would). */
typedef void(__cdecl* StandInSetSource)(int view, const wchar_t* uri);
/* A process of the browser view fails (COREWEBVIEW2_PROCESS_FAILED_KIND): the browser process's
 * end is reported to every view not closed yet, as all of them go with it; any other kind to the
 * given view. Views journal "closed" when their controller is closed and "reload" when reloaded. */
typedef void(__cdecl* StandInProcessFailed)(int view, int kind);
/* How many environments were asked for since the reset; the next one's outcome (the reset sets it
 * too). */
typedef int(__cdecl* StandInEnvironmentCount)(void);
typedef void(__cdecl* StandInNextEnvironment)(HRESULT environment_result);
/* What the last environment creation saw (UTF-8 lines): "browser-folder <argument or none>",
 * "options <none|given>", and "variable <name>=<value>" for every variable of the process whose
 * name begins with WEBVIEW2_ or COREWEBVIEW2_ in any case. */
typedef int(__cdecl* StandInSeen)(char* out, int size);

#ifdef __cplusplus
}
#endif

#endif
