// The reference for the start-up benchmark: a bare WebKitGTK window of the program's main window
// size and drawing settings showing a one-line page, with nothing else of the program. It runs the
// same first-paint report as the program's pages (on standard error, in the program's words), so
// that small script runs on both sides of the comparison.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* paint_script = R"(
(() => {
  let reported = false;
  const report = (ms) => {
    if (reported) return;
    reported = true;
    window.webkit.messageHandlers.paint.postMessage(String(ms));
  };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        if (e.name === 'first-contentful-paint') report(performance.timeOrigin + e.startTime);
    }).observe({ type: 'paint', buffered: true });
  } catch (_) {}
  window.addEventListener('load', () =>
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => report(Date.now()), 0))));
})();
)";

void on_paint(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    std::fprintf(stderr, "first paint of bare at %s ms\n", text);
    std::fflush(stderr);
    g_free(text);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
}

}  // namespace

// Arguments: the window's width and height.
int main(int argc, char** argv) {
    const int width = argc > 2 ? std::atoi(argv[1]) : 0;
    const int height = argc > 2 ? std::atoi(argv[2]) : 0;
    // As the program does without a running bus: GLib would otherwise start one.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !bus || !*bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    gtk_init(nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(paint_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "paint", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::paint", G_CALLBACK(on_paint), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    // The same drawing path as the program's windows.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), width > 0 ? width : 1400, height > 0 ? height : 900);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><meta charset=utf-8><p>Bare window</p>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
