/* A test-only WebView2Loader.dll: CreateCoreWebView2EnvironmentWithOptions hands out scripted
 * environment, controller and web-view objects over the SDK's interfaces, so the Windows desktop
 * runs under Wine, where no WebView2 Runtime exists. Completions arrive later through the message
 * loop, as the runtime's do; events are raised when the test plays the page (stand_in_api.h).
 * Methods the desktop does not call answer E_NOTIMPL. Objects live until the process ends. */
#define COBJMACROS
#include <windows.h>

#include <WebView2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stand_in_api.h"

#define EXPORT __declspec(dllexport)
#define MAX_VIEWS 8
#define MAX_POSTED 256
#define MAX_SCRIPTS 8

/* ---- objects ------------------------------------------------------------------------------- */

/* Every object starts with its vtable and the interfaces it answers for. */
typedef struct Base {
    void* vtbl;
    LONG refs;
    const IID* iids[4];
} Base;

static HRESULT STDMETHODCALLTYPE not_implemented(void* self) {
    (void)self;
    return E_NOTIMPL;
}

static HRESULT STDMETHODCALLTYPE base_query(Base* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = NULL;
    int match = IsEqualIID(riid, &IID_IUnknown);
    for (int i = 0; i < 4 && !match; ++i) match = self->iids[i] && IsEqualIID(riid, self->iids[i]);
    if (!match) return E_NOINTERFACE;
    InterlockedIncrement(&self->refs);
    *out = self;
    return S_OK;
}
static ULONG STDMETHODCALLTYPE base_add_ref(Base* self) { return (ULONG)InterlockedIncrement(&self->refs); }
static ULONG STDMETHODCALLTYPE base_release(Base* self) { return (ULONG)InterlockedDecrement(&self->refs); }

/* A vtable whose every slot answers E_NOTIMPL but the IUnknown three. Every slot takes its
 * arguments in registers and on a stack the caller cleans (x64), so one function answers them all. */
typedef void (*Slot)(void);
static void fill_vtable(void* vtbl, size_t size) {
    Slot* slots = (Slot*)vtbl;
    for (size_t i = 0; i < size / sizeof(Slot); ++i) slots[i] = (Slot)not_implemented;
    slots[0] = (Slot)base_query;
    slots[1] = (Slot)base_add_ref;
    slots[2] = (Slot)base_release;
}
#define SET(vt, member, fn) ((vt).member = (__typeof__((vt).member))(fn))

static void* new_object(size_t size, void* vtbl, const IID* a, const IID* b, const IID* c) {
    Base* o = (Base*)calloc(1, size);
    o->vtbl = vtbl;
    o->refs = 1;
    o->iids[0] = a;
    o->iids[1] = b;
    o->iids[2] = c;
    return o;
}

static wchar_t* dup_wide(const wchar_t* s) {
    size_t n = wcslen(s) + 1;
    wchar_t* out = (wchar_t*)CoTaskMemAlloc(n * sizeof(wchar_t));
    memcpy(out, s, n * sizeof(wchar_t));
    return out;
}

static void to_utf8(const wchar_t* s, char* out, int size) {
    if (size <= 0) return;
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, out, size, NULL, NULL);
    if (n <= 0) out[0] = 0;
    out[size - 1] = 0;
}

/* ---- state ----------------------------------------------------------------------------------- */

typedef struct Text {
    char* data;
    size_t size, capacity;
} Text;

static void text_add(Text* t, const char* s) {
    size_t n = strlen(s);
    if (t->size + n + 1 > t->capacity) {
        t->capacity = (t->size + n + 1) * 2;
        t->data = (char*)realloc(t->data, t->capacity);
    }
    memcpy(t->data + t->size, s, n + 1);
    t->size += n;
}

static int copy_out(const char* s, char* out, int size) {
    int n = (int)strlen(s);
    if (out && size > 0) {
        int c = n < size - 1 ? n : size - 1;
        memcpy(out, s, (size_t)c);
        out[c] = 0;
    }
    return n;
}

typedef struct View View;

typedef struct Controller {
    Base base;
    View* view;
} Controller;

typedef struct WebView {
    Base base;
    View* view;
} WebView;

typedef struct Settings {
    Base base;
    View* view;
} Settings;

typedef struct Response {
    Base base;
    int status;
    char headers[8192];
    char* body;
    int body_size;
} Response;

struct View {
    Controller* controller;
    WebView* web;
    Settings* settings;
    HWND parent;
    RECT bounds;
    wchar_t source[2048];
    wchar_t filter[512];
    ICoreWebView2NavigationStartingEventHandler* on_navigation;
    ICoreWebView2ContentLoadingEventHandler* on_content;
    ICoreWebView2WebMessageReceivedEventHandler* on_message;
    ICoreWebView2NewWindowRequestedEventHandler* on_new_window;
    ICoreWebView2WebResourceRequestedEventHandler* on_request;
    ICoreWebView2ProcessFailedEventHandler* on_failed;
    int closed;
    Text journal;
    char* posted[MAX_POSTED];
    int posted_count, posted_taken;
    char* scripts[MAX_SCRIPTS];
    int script_count;
};

typedef struct Environment {
    Base base;
} Environment;

static View views[MAX_VIEWS];
static int view_count;
static HRESULT next_environment = S_OK;
static int environment_count;
static char user_data_folder[1024];
static Text seen;
static HWND pump;

static void note(View* v, const char* format, const wchar_t* wide) {
    char utf8[4096];
    char line[4200];
    to_utf8(wide ? wide : L"", utf8, sizeof utf8);
    snprintf(line, sizeof line, format, utf8);
    text_add(&v->journal, line);
    text_add(&v->journal, "\n");
}

/* ---- completions through the message loop ------------------------------------------------------ */

enum { JOB_ENVIRONMENT = 1, JOB_CONTROLLER, JOB_SCRIPT, JOB_NAVIGATE };
#define WM_JOB (WM_APP + 77)

typedef struct Job {
    int kind;
    IUnknown* handler;
    void* object;
    View* view;
    wchar_t* text;
} Job;

static int navigate(View* v, const wchar_t* uri);

static LRESULT CALLBACK pump_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_JOB) return DefWindowProcW(hwnd, msg, wp, lp);
    Job* job = (Job*)lp;
    switch (job->kind) {
        case JOB_ENVIRONMENT: {
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h =
                (ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)job->handler;
            HRESULT hr = next_environment;
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(
                h, hr, SUCCEEDED(hr) ? (ICoreWebView2Environment*)job->object : NULL);
            break;
        }
        case JOB_CONTROLLER:
            ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(
                (ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*)job->handler, S_OK,
                (ICoreWebView2Controller*)job->object);
            break;
        case JOB_SCRIPT:
            ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler_Invoke(
                (ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)job->handler, S_OK, L"script-1");
            break;
        case JOB_NAVIGATE: navigate(job->view, job->text); break;
    }
    if (job->handler) IUnknown_Release(job->handler);
    free(job->text);
    free(job);
    return 0;
}

static void later(int kind, IUnknown* handler, void* object, View* view, const wchar_t* text) {
    if (!pump) {
        WNDCLASSW wc;
        memset(&wc, 0, sizeof wc);
        wc.lpfnWndProc = pump_proc;
        wc.hInstance = GetModuleHandleW(NULL);
        wc.lpszClassName = L"OrvaneWebView2StandIn";
        RegisterClassW(&wc);
        pump = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    }
    Job* job = (Job*)calloc(1, sizeof(Job));
    job->kind = kind;
    job->handler = handler;
    if (handler) IUnknown_AddRef(handler);
    job->object = object;
    job->view = view;
    job->text = text ? _wcsdup(text) : NULL;
    PostMessageW(pump, WM_JOB, 0, (LPARAM)job);
}

/* ---- event arguments -------------------------------------------------------------------------- */

typedef struct NavigationArgs {
    Base base;
    const wchar_t* uri;
    BOOL cancel;
} NavigationArgs;
static HRESULT STDMETHODCALLTYPE nav_uri(NavigationArgs* a, LPWSTR* out) {
    *out = dup_wide(a->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nav_put_cancel(NavigationArgs* a, BOOL cancel) {
    a->cancel = cancel;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE nav_get_cancel(NavigationArgs* a, BOOL* cancel) {
    *cancel = a->cancel;
    return S_OK;
}

typedef struct ContentArgs {
    Base base;
} ContentArgs;
static HRESULT STDMETHODCALLTYPE content_error_page(ContentArgs* a, BOOL* out) {
    (void)a;
    *out = FALSE;
    return S_OK;
}

typedef struct MessageArgs {
    Base base;
    const wchar_t* source;
    const wchar_t* text;
} MessageArgs;
static HRESULT STDMETHODCALLTYPE message_source(MessageArgs* a, LPWSTR* out) {
    *out = dup_wide(a->source);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE message_string(MessageArgs* a, LPWSTR* out) {
    *out = dup_wide(a->text);
    return S_OK;
}

typedef struct NewWindowArgs {
    Base base;
    const wchar_t* uri;
    BOOL handled;
} NewWindowArgs;
static HRESULT STDMETHODCALLTYPE new_window_uri(NewWindowArgs* a, LPWSTR* out) {
    *out = dup_wide(a->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_handled(NewWindowArgs* a, BOOL handled) {
    a->handled = handled;
    return S_OK;
}

typedef struct Request {
    Base base;
    const wchar_t* uri;
} Request;
static HRESULT STDMETHODCALLTYPE request_uri(Request* r, LPWSTR* out) {
    *out = dup_wide(r->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE request_method(Request* r, LPWSTR* out) {
    (void)r;
    *out = dup_wide(L"GET");
    return S_OK;
}

typedef struct RequestArgs {
    Base base;
    Request* request;
    Response* response;
} RequestArgs;
static HRESULT STDMETHODCALLTYPE request_args_request(RequestArgs* a, ICoreWebView2WebResourceRequest** out) {
    IUnknown_AddRef((IUnknown*)a->request);
    *out = (ICoreWebView2WebResourceRequest*)a->request;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE request_args_put_response(RequestArgs* a, ICoreWebView2WebResourceResponse* r) {
    a->response = (Response*)r;
    if (r) ICoreWebView2WebResourceResponse_AddRef(r);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE request_args_context(RequestArgs* a, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
    (void)a;
    *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
}

static ICoreWebView2NavigationStartingEventArgsVtbl nav_vt;
static ICoreWebView2ContentLoadingEventArgsVtbl content_vt;
static ICoreWebView2WebMessageReceivedEventArgsVtbl message_vt;
static ICoreWebView2NewWindowRequestedEventArgsVtbl new_window_vt;
static ICoreWebView2WebResourceRequestVtbl request_vt;
static ICoreWebView2WebResourceRequestedEventArgsVtbl request_args_vt;
static ICoreWebView2WebResourceResponseVtbl response_vt;
static ICoreWebView2ControllerVtbl controller_vt;
static ICoreWebView2Vtbl web_vt;
static ICoreWebView2Settings3Vtbl settings_vt;
static ICoreWebView2EnvironmentVtbl environment_vt;
static ICoreWebView2ProcessFailedEventArgsVtbl failed_vt;

typedef struct FailedArgs {
    Base base;
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
} FailedArgs;
static HRESULT STDMETHODCALLTYPE failed_kind(FailedArgs* a, COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
    *out = a->kind;
    return S_OK;
}

/* ---- the page's side ------------------------------------------------------------------------- */

static int under_filter(View* v, const wchar_t* uri) {
    size_t n = wcslen(v->filter);
    if (n == 0) return 0;
    if (v->filter[n - 1] == L'*') --n;
    return wcsncmp(uri, v->filter, n) == 0;
}

static Response* request(View* v, const wchar_t* uri) {
    if (!v->on_request || !under_filter(v, uri)) return NULL;
    Request* r = (Request*)new_object(sizeof(Request), &request_vt, &IID_ICoreWebView2WebResourceRequest, NULL, NULL);
    r->uri = uri;
    RequestArgs* a = (RequestArgs*)new_object(sizeof(RequestArgs), &request_args_vt,
                                              &IID_ICoreWebView2WebResourceRequestedEventArgs, NULL, NULL);
    a->request = r;
    ICoreWebView2WebResourceRequestedEventHandler_Invoke(v->on_request, (ICoreWebView2*)v->web,
                                                         (ICoreWebView2WebResourceRequestedEventArgs*)a);
    if (a->response) {
        char line[64];
        snprintf(line, sizeof line, "served %d %%s", a->response->status);
        note(v, line, uri);
    }
    return a->response;
}

static int navigate(View* v, const wchar_t* uri) {
    NavigationArgs a;
    memset(&a, 0, sizeof a);
    a.base.vtbl = &nav_vt;
    a.base.refs = 1;
    a.base.iids[0] = &IID_ICoreWebView2NavigationStartingEventArgs;
    a.uri = uri;
    if (v->on_navigation)
        ICoreWebView2NavigationStartingEventHandler_Invoke(v->on_navigation, (ICoreWebView2*)v->web,
                                                           (ICoreWebView2NavigationStartingEventArgs*)&a);
    if (a.cancel) {
        note(v, "cancelled %s", uri);
        return 1;
    }
    (void)request(v, uri);
    wcsncpy(v->source, uri, 2047);
    note(v, "document %s", uri);
    ContentArgs c;
    memset(&c, 0, sizeof c);
    c.base.vtbl = &content_vt;
    c.base.refs = 1;
    if (v->on_content)
        ICoreWebView2ContentLoadingEventHandler_Invoke(v->on_content, (ICoreWebView2*)v->web,
                                                       (ICoreWebView2ContentLoadingEventArgs*)&c);
    return 0;
}

/* ---- the web view ----------------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE web_settings(WebView* w, ICoreWebView2Settings** out) {
    IUnknown_AddRef((IUnknown*)w->view->settings);
    *out = (ICoreWebView2Settings*)w->view->settings;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE web_source(WebView* w, LPWSTR* out) {
    *out = dup_wide(w->view->source);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE web_navigate(WebView* w, LPCWSTR uri) {
    note(w->view, "navigate %s", uri);
    later(JOB_NAVIGATE, NULL, NULL, w->view, uri);
    return S_OK;
}
#define KEEP(field, type)                                                          \
    static HRESULT STDMETHODCALLTYPE web_add_##field(WebView* w, type* h, EventRegistrationToken* token) { \
        if (w->view->field) IUnknown_Release((IUnknown*)w->view->field);           \
        IUnknown_AddRef((IUnknown*)h);                                             \
        w->view->field = h;                                                        \
        if (token) token->value = 1;                                               \
        return S_OK;                                                               \
    }
KEEP(on_navigation, ICoreWebView2NavigationStartingEventHandler)
KEEP(on_content, ICoreWebView2ContentLoadingEventHandler)
KEEP(on_message, ICoreWebView2WebMessageReceivedEventHandler)
KEEP(on_new_window, ICoreWebView2NewWindowRequestedEventHandler)
KEEP(on_request, ICoreWebView2WebResourceRequestedEventHandler)
KEEP(on_failed, ICoreWebView2ProcessFailedEventHandler)
#undef KEEP
static HRESULT STDMETHODCALLTYPE web_reload(WebView* w) {
    note(w->view, "reload%s", L"");
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE web_add_title(WebView* w, ICoreWebView2DocumentTitleChangedEventHandler* h,
                                               EventRegistrationToken* token) {
    (void)w;
    (void)h;
    if (token) token->value = 1;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE web_filter(WebView* w, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    (void)context;
    wcsncpy(w->view->filter, uri, 511);
    note(w->view, "filter %s", uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE web_add_script(WebView* w, LPCWSTR script,
                                                ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) {
    View* v = w->view;
    if (v->script_count < MAX_SCRIPTS) {
        int n = WideCharToMultiByte(CP_UTF8, 0, script, -1, NULL, 0, NULL, NULL);
        char* s = (char*)malloc((size_t)n + 1);
        WideCharToMultiByte(CP_UTF8, 0, script, -1, s, n, NULL, NULL);
        s[n] = 0;
        v->scripts[v->script_count++] = s;
    }
    char line[64];
    snprintf(line, sizeof line, "script %d", (int)wcslen(script));
    text_add(&v->journal, line);
    text_add(&v->journal, "\n");
    if (h) later(JOB_SCRIPT, (IUnknown*)h, NULL, v, NULL);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE web_post_json(WebView* w, LPCWSTR json) {
    View* v = w->view;
    note(v, "posted %s", json);
    if (v->posted_count < MAX_POSTED) {
        int n = WideCharToMultiByte(CP_UTF8, 0, json, -1, NULL, 0, NULL, NULL);
        char* s = (char*)malloc((size_t)n + 1);
        WideCharToMultiByte(CP_UTF8, 0, json, -1, s, n, NULL, NULL);
        s[n] = 0;
        v->posted[v->posted_count++] = s;
    }
    return S_OK;
}

/* ---- settings (journalled) --------------------------------------------------------------------- */

#define SETTING(name)                                                       \
    static HRESULT STDMETHODCALLTYPE put_##name(Settings* s, BOOL value) {  \
        note(s->view, value ? "setting " #name " 1%s" : "setting " #name " 0%s", L""); \
        return S_OK;                                                        \
    }
SETTING(IsScriptEnabled)
SETTING(IsWebMessageEnabled)
SETTING(AreDevToolsEnabled)
SETTING(AreDefaultContextMenusEnabled)
SETTING(IsStatusBarEnabled)
SETTING(AreHostObjectsAllowed)
SETTING(IsZoomControlEnabled)
SETTING(AreBrowserAcceleratorKeysEnabled)
#undef SETTING

/* ---- the controller ---------------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE controller_put_bounds(Controller* c, RECT bounds) {
    c->view->bounds = bounds;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_get_bounds(Controller* c, RECT* bounds) {
    *bounds = c->view->bounds;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_put_visible(Controller* c, BOOL visible) {
    note(c->view, visible ? "visible 1%s" : "visible 0%s", L"");
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_ok(Controller* c) {
    (void)c;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_close(Controller* c) {
    c->view->closed = 1;
    note(c->view, "closed%s", L"");
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_focus(Controller* c, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    (void)c;
    (void)reason;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_web(Controller* c, ICoreWebView2** out) {
    IUnknown_AddRef((IUnknown*)c->view->web);
    *out = (ICoreWebView2*)c->view->web;
    return S_OK;
}

/* ---- the environment --------------------------------------------------------------------------- */

static HRESULT STDMETHODCALLTYPE environment_controller(Environment* e, HWND parent,
                                                        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
    (void)e;
    if (view_count >= MAX_VIEWS) return E_OUTOFMEMORY;
    View* v = &views[view_count++];
    memset(v, 0, sizeof *v);
    v->parent = parent;
    v->controller = (Controller*)new_object(sizeof(Controller), &controller_vt, &IID_ICoreWebView2Controller, NULL, NULL);
    v->controller->view = v;
    v->web = (WebView*)new_object(sizeof(WebView), &web_vt, &IID_ICoreWebView2, NULL, NULL);
    v->web->view = v;
    v->settings = (Settings*)new_object(sizeof(Settings), &settings_vt, &IID_ICoreWebView2Settings,
                                        &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3);
    v->settings->view = v;
    later(JOB_CONTROLLER, (IUnknown*)h, v->controller, v, NULL);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE environment_response(Environment* e, IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
    (void)e;
    (void)reason;
    Response* r = (Response*)new_object(sizeof(Response), &response_vt, &IID_ICoreWebView2WebResourceResponse, NULL,
                                        NULL);
    r->status = status;
    to_utf8(headers ? headers : L"", r->headers, sizeof r->headers);
    if (content) {
        char chunk[4096];
        ULONG got = 0;
        while (SUCCEEDED(IStream_Read(content, chunk, sizeof chunk, &got)) && got > 0) {
            r->body = (char*)realloc(r->body, (size_t)r->body_size + got);
            memcpy(r->body + r->body_size, chunk, got);
            r->body_size += (int)got;
        }
    }
    *out = (ICoreWebView2WebResourceResponse*)r;
    return S_OK;
}

static void build_vtables(void) {
    static int built;
    if (built) return;
    built = 1;
    fill_vtable(&nav_vt, sizeof nav_vt);
    SET(nav_vt, get_Uri, nav_uri);
    SET(nav_vt, put_Cancel, nav_put_cancel);
    SET(nav_vt, get_Cancel, nav_get_cancel);
    fill_vtable(&content_vt, sizeof content_vt);
    SET(content_vt, get_IsErrorPage, content_error_page);
    fill_vtable(&message_vt, sizeof message_vt);
    SET(message_vt, get_Source, message_source);
    SET(message_vt, TryGetWebMessageAsString, message_string);
    fill_vtable(&new_window_vt, sizeof new_window_vt);
    SET(new_window_vt, get_Uri, new_window_uri);
    SET(new_window_vt, put_Handled, new_window_handled);
    fill_vtable(&request_vt, sizeof request_vt);
    SET(request_vt, get_Uri, request_uri);
    SET(request_vt, get_Method, request_method);
    fill_vtable(&request_args_vt, sizeof request_args_vt);
    SET(request_args_vt, get_Request, request_args_request);
    SET(request_args_vt, put_Response, request_args_put_response);
    SET(request_args_vt, get_ResourceContext, request_args_context);
    fill_vtable(&response_vt, sizeof response_vt);
    fill_vtable(&controller_vt, sizeof controller_vt);
    SET(controller_vt, put_Bounds, controller_put_bounds);
    SET(controller_vt, get_Bounds, controller_get_bounds);
    SET(controller_vt, put_IsVisible, controller_put_visible);
    SET(controller_vt, NotifyParentWindowPositionChanged, controller_ok);
    SET(controller_vt, Close, controller_close);
    SET(controller_vt, MoveFocus, controller_focus);
    SET(controller_vt, get_CoreWebView2, controller_web);
    fill_vtable(&web_vt, sizeof web_vt);
    SET(web_vt, get_Settings, web_settings);
    SET(web_vt, get_Source, web_source);
    SET(web_vt, Navigate, web_navigate);
    SET(web_vt, add_NavigationStarting, web_add_on_navigation);
    SET(web_vt, add_ContentLoading, web_add_on_content);
    SET(web_vt, add_WebMessageReceived, web_add_on_message);
    SET(web_vt, add_NewWindowRequested, web_add_on_new_window);
    SET(web_vt, add_WebResourceRequested, web_add_on_request);
    SET(web_vt, add_DocumentTitleChanged, web_add_title);
    SET(web_vt, add_ProcessFailed, web_add_on_failed);
    SET(web_vt, Reload, web_reload);
    fill_vtable(&failed_vt, sizeof failed_vt);
    SET(failed_vt, get_ProcessFailedKind, failed_kind);
    SET(web_vt, AddWebResourceRequestedFilter, web_filter);
    SET(web_vt, AddScriptToExecuteOnDocumentCreated, web_add_script);
    SET(web_vt, PostWebMessageAsJson, web_post_json);
    fill_vtable(&settings_vt, sizeof settings_vt);
    SET(settings_vt, put_IsScriptEnabled, put_IsScriptEnabled);
    SET(settings_vt, put_IsWebMessageEnabled, put_IsWebMessageEnabled);
    SET(settings_vt, put_AreDevToolsEnabled, put_AreDevToolsEnabled);
    SET(settings_vt, put_AreDefaultContextMenusEnabled, put_AreDefaultContextMenusEnabled);
    SET(settings_vt, put_IsStatusBarEnabled, put_IsStatusBarEnabled);
    SET(settings_vt, put_AreHostObjectsAllowed, put_AreHostObjectsAllowed);
    SET(settings_vt, put_IsZoomControlEnabled, put_IsZoomControlEnabled);
    SET(settings_vt, put_AreBrowserAcceleratorKeysEnabled, put_AreBrowserAcceleratorKeysEnabled);
    fill_vtable(&environment_vt, sizeof environment_vt);
    SET(environment_vt, CreateCoreWebView2Controller, environment_controller);
    SET(environment_vt, CreateWebResourceResponse, environment_response);
}

/* ---- exports ------------------------------------------------------------------------------------ */

static void note_seen(const char* format, const wchar_t* wide) {
    char utf8[4096];
    char line[4200];
    to_utf8(wide, utf8, sizeof utf8);
    snprintf(line, sizeof line, format, utf8);
    text_add(&seen, line);
    text_add(&seen, "\n");
}

EXPORT HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    build_vtables();
    ++environment_count;
    to_utf8(user_data ? user_data : L"", user_data_folder, sizeof user_data_folder);
    /* What a real loader would take its settings from: its arguments and the process environment. */
    free(seen.data);
    memset(&seen, 0, sizeof seen);
    text_add(&seen, "");
    note_seen("browser-folder %s", browser_folder ? browser_folder : L"none");
    note_seen("options %s", options ? L"given" : L"none");
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
        if (_wcsnicmp(entry, L"WEBVIEW2_", 9) == 0 || _wcsnicmp(entry, L"COREWEBVIEW2_", 13) == 0)
            note_seen("variable %s", entry);
    }
    if (block) FreeEnvironmentStringsW(block);
    if (!handler) return E_POINTER;
    Environment* e = (Environment*)new_object(sizeof(Environment), &environment_vt, &IID_ICoreWebView2Environment,
                                              NULL, NULL);
    later(JOB_ENVIRONMENT, (IUnknown*)handler, e, NULL, NULL);
    return S_OK;
}

static View* view_at(int index) { return index >= 0 && index < view_count ? &views[index] : NULL; }

EXPORT void __cdecl StandIn_Reset(HRESULT environment_result) {
    build_vtables();
    view_count = 0;
    environment_count = 0;
    next_environment = environment_result;
    user_data_folder[0] = 0;
}

EXPORT int __cdecl StandIn_EnvironmentCount(void) { return environment_count; }

EXPORT void __cdecl StandIn_NextEnvironment(HRESULT environment_result) { next_environment = environment_result; }

EXPORT int __cdecl StandIn_Seen(char* out, int size) { return copy_out(seen.data ? seen.data : "", out, size); }

EXPORT void __cdecl StandIn_SetSource(int index, const wchar_t* uri) {
    View* v = view_at(index);
    if (v) wcsncpy(v->source, uri, 2047);
}

static void raise_failed(View* v, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (!v->on_failed || v->closed) return;
    FailedArgs a;
    memset(&a, 0, sizeof a);
    a.base.vtbl = &failed_vt;
    a.base.refs = 1;
    a.base.iids[0] = &IID_ICoreWebView2ProcessFailedEventArgs;
    a.kind = kind;
    ICoreWebView2ProcessFailedEventHandler_Invoke(v->on_failed, (ICoreWebView2*)v->web,
                                                  (ICoreWebView2ProcessFailedEventArgs*)&a);
}

EXPORT void __cdecl StandIn_ProcessFailed(int index, int kind) {
    View* v = view_at(index);
    if (!v) return;
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        raise_failed(v, (COREWEBVIEW2_PROCESS_FAILED_KIND)kind);
        return;
    }
    for (int i = 0; i < view_count; ++i) raise_failed(&views[i], (COREWEBVIEW2_PROCESS_FAILED_KIND)kind);
}

EXPORT int __cdecl StandIn_ViewCount(void) { return view_count; }

EXPORT HWND __cdecl StandIn_Parent(int index) {
    View* v = view_at(index);
    return v ? v->parent : NULL;
}

EXPORT BOOL __cdecl StandIn_Bounds(int index, RECT* bounds) {
    View* v = view_at(index);
    if (!v) return FALSE;
    *bounds = v->bounds;
    return TRUE;
}

EXPORT int __cdecl StandIn_UserDataFolder(char* out, int size) { return copy_out(user_data_folder, out, size); }

EXPORT int __cdecl StandIn_Journal(int index, char* out, int size) {
    View* v = view_at(index);
    return v && v->journal.data ? copy_out(v->journal.data, out, size) : copy_out("", out, size);
}

EXPORT int __cdecl StandIn_Script(int index, int n, char* out, int size) {
    View* v = view_at(index);
    if (!v || n < 0 || n >= v->script_count) return -1;
    return copy_out(v->scripts[n], out, size);
}

EXPORT int __cdecl StandIn_Navigate(int index, const wchar_t* uri) {
    View* v = view_at(index);
    return v ? navigate(v, uri) : -1;
}

EXPORT int __cdecl StandIn_Request(int index, const wchar_t* uri, int* status, char* headers, int headers_size,
                                   char* body, int* body_size) {
    View* v = view_at(index);
    Response* r = v ? request(v, uri) : NULL;
    if (!r) return 0;
    *status = r->status;
    copy_out(r->headers, headers, headers_size);
    int n = r->body_size < *body_size ? r->body_size : *body_size;
    if (n > 0) memcpy(body, r->body, (size_t)n);
    *body_size = r->body_size;
    return 1;
}

EXPORT void __cdecl StandIn_PostFromPage(int index, const wchar_t* source, const wchar_t* text, BOOL frame) {
    View* v = view_at(index);
    if (!v) return;
    if (frame) {
        /* A frame's messages go to the frame's own event (ICoreWebView2Frame2), which only a
         * FrameCreated subscription reaches; this browser view offers none. */
        text_add(&v->journal, "frame-message dropped\n");
        return;
    }
    if (!v->on_message) return;
    MessageArgs a;
    memset(&a, 0, sizeof a);
    a.base.vtbl = &message_vt;
    a.base.refs = 1;
    a.source = source;
    a.text = text;
    ICoreWebView2WebMessageReceivedEventHandler_Invoke(v->on_message, (ICoreWebView2*)v->web,
                                                       (ICoreWebView2WebMessageReceivedEventArgs*)&a);
}

EXPORT int __cdecl StandIn_TakePosted(int index, char* out, int size) {
    View* v = view_at(index);
    if (!v || v->posted_taken >= v->posted_count) return -1;
    return copy_out(v->posted[v->posted_taken++], out, size);
}

EXPORT int __cdecl StandIn_NewWindow(int index, const wchar_t* uri) {
    View* v = view_at(index);
    if (!v || !v->on_new_window) return 0;
    NewWindowArgs a;
    memset(&a, 0, sizeof a);
    a.base.vtbl = &new_window_vt;
    a.base.refs = 1;
    a.uri = uri;
    ICoreWebView2NewWindowRequestedEventHandler_Invoke(v->on_new_window, (ICoreWebView2*)v->web,
                                                       (ICoreWebView2NewWindowRequestedEventArgs*)&a);
    char line[64];
    snprintf(line, sizeof line, "new-window %%s handled=%d", a.handled ? 1 : 0);
    note(v, line, uri);
    return a.handled ? 1 : 0;
}
