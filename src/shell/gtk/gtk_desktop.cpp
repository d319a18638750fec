/*
 * Runs the program's windows on GTK, with one WebKit view in each, and turns what happens to them
 * into calls on a DesktopEvents object. The run method opens the display, creates the windows,
 * stays in the GTK loop until exit, then takes everything down in a fixed order. Pages are served
 * from the built-in assets under the program's own scheme; each document gets a token, and
 * on_message passes a call on only when it carries the current one. Answers travel back through a
 * ScriptReply. Window state has no lock, so other threads hand their work to the loop with post.
 */
#include "shell/gtk/gtk_desktop.h"

#include "base/log.h"
#include "base/panic.h"
#include "config/asset_store.h"
#include "config/builtin_config.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "shell/gtk/gtk_support.h"
#include "shell/page_token.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/tray.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace od::shell {

extern const std::string_view bridge_script;  // bridge.js, embedded at build time

namespace {

constexpr std::string_view trace = "orvanesuite::shell";
// The signal connected in create_window carries this same name after its two colons; if one
// changes without the other, page calls no longer reach on_message.
constexpr const char* message_handler = "orvane";

// Gives the text as a quoted and escaped JSON string, so that tokens, event names and error texts
// can be placed inside a script or an envelope without ending it early.
std::string json_string(std::string_view s) { return json::to_text(json::Value(std::string(s))); }

// The reply channel of one page call: WebKit's reply object, settled on the window thread.
class ScriptReply final : public commands::Responder {
public:
    // Takes its own reference on both objects, because the answer may come long after WebKit's
    // message handler has returned. The references pass to the queued callback that settles the
    // call, and that callback releases them.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // A call that nobody answered would leave the page's promise open for ever, so dropping the
    // last responder queues an error for it. The callback gets both pointers by value, since this
    // object is gone by the time it runs.
    ~ScriptReply() override {
        if (!reply_) return;
        auto* reply = reply_;
        auto* context = context_;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
                webkit_script_message_reply_return_error_message(pair->first, "the call was dropped");
                webkit_script_message_reply_unref(pair->first);
                g_object_unref(pair->second);
                delete pair;
                return G_SOURCE_REMOVE;
            },
            new std::pair(reply, context), nullptr);
    }

    // The first answer wins: emptying reply_ under the lock makes a later call, and the
    // destructor, do nothing. A successful reply goes in unquoted, so it must already be JSON:
    // [1,2] gives {"ok":[1,2]}, while the error text no such file is quoted and gives {"err":"no
    // such file"}.
    void respond(commands::Reply reply) override {
        std::lock_guard lock(mutex_);
        if (!reply_) return;
        // The page's promise resolves with {"ok": json} or {"err": text}; the bridge unpacks it.
        std::string envelope = reply ? "{\"ok\":" + *reply + "}" : "{\"err\":" + json_string(reply.error()) + "}";
        struct Pending {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
            std::string envelope;
        };
        // Pending takes over both references and the text, so the callback needs nothing from this
        // object, which may be destroyed before the loop gets to it.
        auto* pending =
            new Pending{std::exchange(reply_, nullptr), std::exchange(context_, nullptr), std::move(envelope)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                // The envelope crosses as one JavaScript string, not as an object, so the
                // receiving side has to parse it.
                JSCValue* value = jsc_value_new_string(p->context, p->envelope.c_str());
                webkit_script_message_reply_return_value(p->reply, value);
                g_object_unref(value);
                webkit_script_message_reply_unref(p->reply);
                g_object_unref(p->context);
                delete p;
                return G_SOURCE_REMOVE;
            },
            pending, nullptr);
    }

private:
    std::mutex mutex_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

class GtkDesktop;

// The state that the GTK and WebKit callbacks of one window share. Its address is the user data of
// those signals, so it lives on the heap and must not move while the window exists.
struct NativeWindow {
    GtkDesktop* owner = nullptr;
    std::string label;
    // Each load of the top-level document gets a token of its own, handed only to that document:
    // next_token from the start of a load until its document is in place, then token. A call
    // carrying any other text (an earlier document's token, one that leaked) is refused.
    std::string token;
    std::string next_token;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Records what window_action last asked for, because the window manager carries the request
    // out later; window_state combines it with what GDK reports.
    bool fullscreen = false;
    // Counts per window, not per document: a page loaded later in the same window does not report
    // a first paint again.
    bool first_paint_reported = false;
};

// Apart from post, the methods touch GTK or plain members without a lock and belong on the window
// thread.
class GtkDesktop final : public Desktop {
public:
    // The constructing thread is remembered as the window thread, so the object has to be built on
    // the thread that later calls run.
    explicit GtkDesktop(GtkDesktopOptions options)
        : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

    ~GtkDesktop() override = default;

    std::string_view toolkit_name() const override { return "GTK"; }
    bool reports_first_paint() const override { return true; }

    // A failed claim is not returned as an error: it is logged, explained on stderr and answered
    // with Instance::stopped. The error result is left for the case where no socket path could be
    // found.
    std::expected<Instance, std::string> claim_single_instance(const SecondLaunch& launch) override {
        auto path = instance_socket_path(options_.app_identifier);
        if (!path) return std::unexpected(path.error());
        auto claim = claim_instance(*path, launch, [this](SecondLaunch l) {
            // The launch is moved into a posted task so that it is handled on the window thread.
            // One that arrives before the loop runs waits in the queue, and by then run has set
            // events_.
            post([this, l = std::move(l)]() mutable {
                if (events_) events_->on_second_launch(std::move(l));
            });
        });
        if (!claim) {
            // Neither the instance nor a hand-over: the user reads why on the terminal, rather than
            // finding a crash (the sign-in link of this launch, if any, did not arrive).
            od::log::error(trace, "Single-instance: " + claim.error());
            const std::string product(config::product_name);
            std::fprintf(stderr,
                         "%s could not start: %s.\nIf %s is already running, use its window or its tray icon; "
                         "otherwise end it and start it again.\n",
                         product.c_str(), claim.error().c_str(), product.c_str());
            return Instance::stopped;
        }
        // Kept as a member so that the listener lives as long as the loop; run releases it on the
        // way out.
        instance_listener_ = std::move(claim->listener);
        return claim->instance;
    }

    // Blocks until exit is called and returns the first exit code given, or 0. Both arguments are
    // held by address while it runs, so they must outlive the call.
    int run(DesktopEvents& events, const config::BuiltInConfig& config) override {
        od::log::debug(trace, "opening the display");
        if (!gtk_init_check(nullptr, nullptr)) od::panic("cannot open the display");
        od::log::debug(trace, "display open");
        // Set before any window is made, because callbacks that find events_ null skip their
        // report.
        events_ = &events;
        config_ = &config;
        notify_init(config.product_name.c_str());

        WebKitWebContext* context = webkit_web_context_get_default();
        // The pages are the program's own and few: no page cache.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Registers the program's scheme as secure and open to cross-origin requests, which WebKit
        // does not assume for a custom scheme. This comes before the first window starts to load.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_scheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page_scheme).c_str());
        // WebKit takes a scheme's handler once per process: it serves the pages of whichever
        // desktop runs.
        serving() = this;
        // The static makes the registration happen on the first run only. The handler gets no user
        // data, since a pointer to this object would be stale in a later run; it asks serving()
        // instead.
        static const bool registered = [context] {
            webkit_web_context_register_uri_scheme(context, std::string(page_scheme).c_str(), &GtkDesktop::serve_page,
                                                   nullptr, nullptr);
            return true;
        }();
        (void)registered;

        for (const auto& w : config.windows) {
            // Windows without create_at_start are left for a later create_window call. One that
            // should exist from the start but cannot be made ends the program.
            if (w.create_at_start) {
                if (auto made = create_window(w); !made)
                    od::panic_message("cannot create window " + w.label + ": " + made.error());
            }
        }
        (void)events.on_ready();
        // A page that never reports its paint (a web process that failed to start) must not hold
        // back what waits for it for ever.
        first_paint_timer_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(options_.first_paint_wait.count()),
            +[](gpointer data) -> gboolean {
                guarded([&] {
                    auto* self = static_cast<GtkDesktop*>(data);
                    // Cleared first because this source ends itself by returning G_SOURCE_REMOVE;
                    // run would otherwise try to remove an id that no longer exists.
                    self->first_paint_timer_ = 0;
                    // The labels are copied before anything is reported, because a report calls
                    // out to events_, which may create or destroy windows and so change the map
                    // during the loop.
                    std::vector<std::string> labels;
                    for (const auto& [label, w] : self->windows_) labels.push_back(label);
                    for (const auto& label : labels) self->report_first_paint(label, "no paint reported in time");
                });
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        // A session that ends (or an interrupt) quits like the tray's quit: the exit sequence runs.
        std::vector<guint> signal_sources;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            // GLib calls this from the main loop and not from inside the signal handler, so it may
            // use GTK.
            signal_sources.push_back(g_unix_signal_add(
                sig,
                +[](gpointer data) -> gboolean {
                    static_cast<GtkDesktop*>(data)->exit(0);
                    // Staying installed lets a repeated signal be taken the same way, and keeps
                    // the id valid for the removal after the loop.
                    return G_SOURCE_CONTINUE;
                },
                this));
        }
        // Setup may already have asked to exit. At that point there was no loop for gtk_main_quit
        // to end, so entering one now would ignore the request and wait on.
        if (!exit_code_) gtk_main();
        for (guint source : signal_sources) g_source_remove(source);
        if (first_paint_timer_) g_source_remove(std::exchange(first_paint_timer_, 0));
        // Told while the windows, the tray and events_ still exist, so the receiver can still use
        // them.
        events.on_run_event(RunEvent::exit);
        for (auto& [label, w] : windows_) {
            if (w->window) {
                // Disconnecting comes first: on_destroy would otherwise erase the entry from
                // windows_ while this loop walks over it, and would report each window as
                // destroyed.
                g_signal_handlers_disconnect_by_data(w->window, w.get());
                gtk_widget_destroy(w->window);
            }
        }
        windows_.clear();
        tray_.reset();
        // Released before restart_program, so that this process gives up its listener before the
        // new one makes its own claim.
        instance_listener_.reset();
        if (restart_) restart_program();
        events_ = nullptr;
        if (serving() == this) serving() = nullptr;
        return exit_code_.value_or(0);
    }

    // Callable from any thread, since GLib may be given sources from anywhere. Default priority
    // puts the task ahead of GTK's redrawing, which runs at a lower one. The function is held on
    // the heap and freed by the destroy callback, which GLib also calls when a source is removed
    // without having run.
    void post(std::function<void()> task) override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    bool on_window_thread() const override { return std::this_thread::get_id() == main_thread_; }

    // The first code stays: exit(3) followed by exit(0) makes run return 3. Outside the loop only
    // the code is recorded, and run checks it before entering the loop.
    void exit(int code) override {
        if (!exit_code_) exit_code_ = code;
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // Only sets a mark; the new process is started at the end of run, so exit still has to be
    // called.
    void request_restart() override { restart_ = true; }

    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& [label, _] : windows_) out.push_back(label);
        return out;
    }

    // Builds the view first, then the window around it, and starts the load before the window is
    // shown. A label already in use is refused and the existing window stays as it is.
    std::expected<void, std::string> create_window(const config::WindowSettings& s) override {
        if (windows_.contains(s.label)) return std::unexpected("a window labelled " + s.label + " already exists");
        auto w = std::make_unique<NativeWindow>();
        w->owner = this;
        w->label = s.label;

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Done before the view exists, so the content manager already holds a token and the
        // bridge. The load's start replaces them: with T1 made here and T2 at the start, the
        // committed document holds T2 and T1 is never accepted.
        prepare_next_document(*w, content);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::orvane", G_CALLBACK(&GtkDesktop::on_message),
                         w.get());

        w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
        // The view holds its own reference to the content manager, so the one from its creation
        // can go.
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_enable_javascript(settings, s.scripts_enabled);
        // The variable only has to be present; even an empty value turns the developer tools on.
        webkit_settings_set_enable_developer_extras(settings, std::getenv("ORVANE_DEVTOOLS") != nullptr);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        // Plain pages of forms and lists: drawing without the GPU starts faster and holds less memory.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkDesktop::on_decide_policy), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkDesktop::on_load_changed), w.get());
        g_signal_connect(w->view, "notify::title", G_CALLBACK(&GtkDesktop::on_title), w.get());

        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, s.title.c_str());
        gtk_window_set_default_size(win, static_cast<int>(s.width), static_cast<int>(s.height));
        if (s.min_size) {
            // The other fields stay zero and are ignored, because GDK_HINT_MIN_SIZE names the
            // minimum as the one hint that is set.
            GdkGeometry g{};
            g.min_width = static_cast<int>(s.min_size->first);
            g.min_height = static_cast<int>(s.min_size->second);
            gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(win, s.resizable);
        gtk_window_set_decorated(win, s.decorations);
        gtk_window_set_deletable(win, s.closable);
        gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
        gtk_window_set_keep_above(win, s.always_on_top);
        gtk_window_set_accept_focus(win, s.focusable);
        // Both settings are needed: a window that cannot take focus must not ask for it when it
        // appears.
        gtk_window_set_focus_on_map(win, s.focus && s.focusable);
        if (s.transparent) {
            // An RGBA visual where the screen has a compositor; the web view draws no background.
            GdkScreen* screen = gtk_widget_get_screen(w->window);
            // GTK takes a visual only before the widget is realized, so this has to come before
            // the window is shown. Without an RGBA visual the window keeps its default one.
            if (GdkVisual* visual = screen ? gdk_screen_get_rgba_visual(screen) : nullptr)
                gtk_widget_set_visual(w->window, visual);
            // Stops GTK from painting the theme's background, which would cover the transparency.
            gtk_widget_set_app_paintable(w->window, TRUE);
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
        }
        if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkDesktop::on_delete), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkDesktop::on_destroy), w.get());

        const std::string url = std::string(page_origin) + "/" + s.start_page;
        webkit_web_view_load_uri(w->view, url.c_str());
        // GTK remembers both requests for a window that is not on screen yet and applies them when
        // it is mapped.
        if (s.maximized) gtk_window_maximize(win);
        if (s.fullscreen) gtk_window_fullscreen(win);
        if (s.visible) {
            gtk_widget_show_all(w->window);
        } else {
            // Marks the view as visible inside its hidden window; nothing appears on screen until
            // the window itself is shown.
            gtk_widget_show(GTK_WIDGET(w->view));
        }
        od::log::debug(trace, "window " + s.label + " created at " + std::to_string(static_cast<int>(s.width)) + "x" +
                                  std::to_string(static_cast<int>(s.height)) + " on " + url);
        // Moving the pointer into the map leaves the NativeWindow where it is, so the addresses
        // given to the signals above stay valid.
        windows_.emplace(s.label, std::move(w));
        return {};
    }

    bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }

    // An unknown label is an error. Most actions are requests that the window manager carries out
    // later, so success means that the request was made, not that the window has changed.
    std::expected<void, std::string> window_action(std::string_view label, WindowAction action) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        GtkWindow* win = GTK_WINDOW(w->window);
        switch (action) {
            case WindowAction::show: gtk_widget_show_all(w->window); break;
            case WindowAction::hide: gtk_widget_hide(w->window); break;
            case WindowAction::unminimize: gtk_window_deiconify(win); break;
            case WindowAction::focus: gtk_window_present(win); break;
            case WindowAction::minimize: gtk_window_iconify(win); break;
            case WindowAction::maximize: gtk_window_maximize(win); break;
            case WindowAction::unmaximize: gtk_window_unmaximize(win); break;
            // Takes the same path as the user's close button: on_delete runs and events_ may
            // refuse. destroy_window goes past that question.
            case WindowAction::close: gtk_window_close(win); break;
            case WindowAction::center: center_once(win); break;
            case WindowAction::enter_fullscreen:
                gtk_window_fullscreen(win);
                w->fullscreen = true;
                break;
            case WindowAction::leave_fullscreen:
                gtk_window_unfullscreen(win);
                w->fullscreen = false;
                break;
            case WindowAction::start_dragging: {
                GdkDisplay* display = gtk_widget_get_display(w->window);
                GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
                // Dragging starts from where the pointer is now, in screen coordinates, as button
                // 1; without a display, seat or pointer there is nothing to start from.
                GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                if (!pointer) return std::unexpected("no pointer to drag with");
                int x = 0, y = 0;
                gdk_device_get_position(pointer, nullptr, &x, &y);
                gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
                break;
            }
        }
        return {};
    }

    std::expected<WindowState, std::string> window_state(std::string_view label) const override {
        const NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        WindowState s;
        GtkWindow* win = GTK_WINDOW(w->window);
        s.visible = gtk_widget_get_visible(w->window);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        // A window that was never realized has no GDK window yet; the empty state then reads as
        // not minimized.
        const GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
        s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
        s.maximized = gtk_window_is_maximized(win);
        // Either source is enough. Right after enter_fullscreen GDK may not report the state yet,
        // and the flag covers that gap.
        s.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0 || w->fullscreen;
        s.focused = gtk_window_is_active(win);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        s.width = width;
        s.height = height;
        s.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
        return s;
    }

    std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        // Fractions are cut off, not rounded: 800.9 by 600.5 becomes 800 by 600.
        gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(width), static_cast<int>(height));
        return {};
    }

    std::expected<void, std::string> set_window_icon(std::string_view label, const config::Image& icon) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        GdkPixbuf* pb = pixbuf_from(icon);
        if (!pb) return std::unexpected("invalid icon image");
        gtk_window_set_icon(GTK_WINDOW(w->window), pb);
        // The window keeps its own reference to the icon, so this one is released.
        g_object_unref(pb);
        return {};
    }

    std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        if (ignore) {
            // An empty input shape: the pointer falls through to the windows below.
            cairo_region_t* none = cairo_region_create();
            gtk_widget_input_shape_combine_region(w->window, none);
            cairo_region_destroy(none);
        } else {
            // A null region removes the shape, and the whole window takes the pointer again.
            gtk_widget_input_shape_combine_region(w->window, nullptr);
        }
        return {};
    }

    // Answers in physical pixels, while GTK counts in logical ones: a frame of 800 by 600 at scale
    // 2 gives 1600 by 1200. The frame includes the window manager's borders; without a usable
    // frame, the window's own size is the nearest answer.
    std::expected<std::pair<int, int>, std::string> outer_size(std::string_view label) const override {
        const NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        const int scale = gtk_widget_get_scale_factor(w->window);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (gdk) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            if (frame.width > 0 && frame.height > 0)
                return std::pair<int, int>{frame.width * scale, frame.height * scale};
        }
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        return std::pair<int, int>{width * scale, height * scale};
    }

    std::expected<void, std::string> set_outer_position(std::string_view label, int x, int y) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        // The reverse of outer_size: physical pixels are divided by the scale, and whole-number
        // division drops the rest, so x = 1601 at scale 2 moves to 800.
        const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
        gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
        return {};
    }

    std::expected<void, std::string> destroy_window(std::string_view label) override {
        NativeWindow* w = find(label);
        if (!w) return std::unexpected("window not found");
        gtk_widget_destroy(w->window);  // on_destroy forgets it
        return {};
    }

    // An event for an unknown window is dropped without an error, and so is one that arrives
    // before the bridge has set up its dispatch function, which the && tests for.
    void deliver_event(std::string_view label, std::string_view event, std::string_view payload_json) override {
        NativeWindow* w = find(label);
        if (!w) return;
        // The event name is quoted here but the payload goes in as it stands, so it must be valid
        // JSON. Event sync with payload {"n":1} ends the script with ("sync",{"n":1});.
        const std::string script = "window.__ORVANE_DISPATCH__&&window.__ORVANE_DISPATCH__(" + json_string(event) +
                                   "," + std::string(payload_json) + ");";
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    std::expected<void, std::string> create_tray(TraySettings tray_settings) override {
        auto tray = make_tray(std::move(tray_settings), options_.app_identifier);
        // On failure tray_ is not touched, so a tray made earlier stays.
        if (!tray) return std::unexpected(tray.error());
        tray_ = std::move(*tray);
        od::log::debug(trace, std::string("tray icon built (") + tray_->kind() + ")");
        return {};
    }

    // Without a tray there is no answer to wait for, so decide runs before this returns, with
    // false. Otherwise the tray calls back, and visibility is read at that moment, not at the time
    // of the request.
    void when_tray_answers(std::chrono::milliseconds bound, std::function<void(bool shown)> decide) override {
        if (!tray_) {
            decide(tray_visible());
            return;
        }
        tray_->when_answered(bound, [this, decide = std::move(decide)] {
            const bool shown = tray_visible();
            od::log::debug(trace, std::string("tray answered: ") + (shown ? "the icon is shown" : "no icon is shown"));
            decide(shown);
        });
    }

    bool tray_visible() const override {
        // Stands as the reason when tray_ is null; a tray that is not visible gets the string by
        // reference and can put its own reason there.
        std::string why_not = "no tray icon was made";
        if (tray_ && tray_->visible(why_not)) return true;
        od::log::debug(trace, "tray icon not shown: " + why_not);
        return false;
    }

    std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
        if (!session_bus_available())
            return std::unexpected("notifications are not available: there is no session bus");
        // The views are copied into strings because the C interface needs text that ends in a zero
        // byte; the same is done for the address in open_external.
        NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (!shown) {
            // The message is copied before the GError that owns it is freed.
            std::string text = error ? error->message : "the notification could not be shown";
            if (error) g_error_free(error);
            return std::unexpected(text);
        }
        return {};
    }

    std::expected<void, std::string> open_external(std::string_view url) override {
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(nullptr, std::string(url).c_str(), GDK_CURRENT_TIME, &error)) {
            std::string text = error ? error->message : "the address could not be opened";
            if (error) g_error_free(error);
            return std::unexpected(text);
        }
        return {};
    }

    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        // A bare program name has no directory to look in. Otherwise resources are expected beside
        // the executable.
        if (!options_.executable.has_parent_path()) return std::unexpected("unknown path");
        return options_.executable.parent_path();
    }

    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        std::filesystem::path base;
        // Only absolute paths count; an empty or relative XDG_DATA_HOME falls through to HOME.
        // With HOME=/home/u the result is /home/u/.local/share followed by the app identifier. The
        // directory is not created here.
        if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') {
            base = d;
        } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
            base = std::filesystem::path(home) / ".local" / "share";
        } else {
            return std::unexpected("unknown path");
        }
        return base / options_.app_identifier;
    }

    std::expected<std::filesystem::path, std::string> app_local_data_dir() const override { return app_data_dir(); }

private:
    // Gives the document that loads next a fresh token: the scripts placed into it at its start
    // carry that token and the bridge.
    static void prepare_next_document(NativeWindow& w, WebKitUserContentManager* content) {
        w.next_token = new_page_token();
        // Scripts stay in the content manager from one load to the next, so the previous token's
        // script has to go before the new one is added; the bridge goes with it and is added
        // again.
        webkit_user_content_manager_remove_all_scripts(content);
        const std::string allow = std::string(page_origin) + "/*";
        const char* allow_list[] = {allow.c_str(), nullptr};
        const std::string init = "window.__ORVANE_INIT__={token:" + json_string(w.next_token) + "};";
        // The order counts: the script that sets the token is added first, so it has run when the
        // bridge starts.
        for (const std::string& source : {init, std::string(bridge_script)}) {
            // Limited to the top frame and to addresses under page_origin, so frames inside the
            // page and documents from elsewhere are not given the token.
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
    }

    // The token of the window's current document. The new document's token counts from its first
    // call, which may arrive just before the notice that it replaced the old one.
    static bool current_token(NativeWindow& w, std::string_view given) {
        // With token A and next_token B, a call that carries B makes B current and empties
        // next_token; a call with A is refused from then on.
        if (!w.next_token.empty() && given == w.next_token) w.token = std::exchange(w.next_token, {});
        // The test for an empty token matters before the first document is in place: a call with
        // empty text would otherwise match.
        return !w.token.empty() && given == w.token;
    }

    // Moves the window to the middle of its monitor's work area once; later size changes leave it
    // where it is (a window placed with GTK's "always centred" would jump back on every resize).
    static void center_once(GtkWindow* win) {
        GtkWidget* widget = GTK_WIDGET(win);
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // Falls back in steps: the monitor that holds the window, then the primary one, which a
        // display need not have, then the first. With no monitor at all the window stays where it
        // is.
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        // The work area's own offset is added, as it need not start at zero. An area at x 0, y 30
        // of 1920 by 1050 puts a window of 1200 by 800 at x = 360, y = 155.
        gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    }

    // The pointer is borrowed: it is valid until the window is destroyed, so code that runs later
    // should keep the label and look it up again.
    NativeWindow* find(std::string_view label) const {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // Returns a reference to the pointer, so run can both set and clear it. It is null when no
    // desktop runs, and serve_page then answers not found.
    static GtkDesktop*& serving() {
        static GtkDesktop* desktop = nullptr;
        return desktop;
    }

    // Each request is finished once, with a response or with an error; one left open would keep
    // the page waiting.
    static void serve_page(WebKitURISchemeRequest* request, gpointer) {
        guarded([&] {
            GtkDesktop* self = serving();
            const char* path = webkit_uri_scheme_request_get_path(request);
            const char* uri = webkit_uri_scheme_request_get_uri(request);
            const bool ours = uri && std::string_view(uri).starts_with(std::string(page_origin) + "/");
            std::optional<config::ServedAsset> served;
            if (ours && self && self->config_)
                served = self->config_->assets.serve(path ? path : "/", self->config_->security.page_policy);
            if (!served) {
                od::log::debug(trace, std::string("no page for ") + (uri ? uri : "?"));
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                return;
            }
            const gsize size = served->bytes.size();
            // g_bytes_new copies the data, so the asset may go out of scope while WebKit is still
            // reading the stream.
            GBytes* bytes = g_bytes_new(served->bytes.data(), size);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
            g_object_unref(stream);
            webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            if (served->security_policy) {
                soup_message_headers_append(headers, "Content-Security-Policy", served->security_policy->c_str());
                od::log::debug(trace,
                               "served " + served->path + " with Content-Security-Policy: " + *served->security_policy);
            } else {
                od::log::debug(trace, "served " + served->path + " (" + served->mime_type + ")");
            }
            // The response takes over the headers, so they are not released here, unlike the
            // stream and the response.
            webkit_uri_scheme_response_set_http_headers(response, headers);
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
        });
    }

    // A call passes three tests before anything acts on it: it has all its parts, its token is
    // current, and the view shows one of the program's own pages.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        guarded([&] {
            auto* w = static_cast<NativeWindow*>(data);
            GtkDesktop* self = w->owner;
            char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
            std::string text = raw ? raw : "";
            g_free(raw);
            // token \n kind \n name \n arguments
            const auto a = text.find('\n');
            const auto b = a == std::string::npos ? a : text.find('\n', a + 1);
            const auto c = b == std::string::npos ? b : text.find('\n', b + 1);
            const char* uri = webkit_web_view_get_uri(w->view);
            const bool top_level_page = uri && std::string_view(uri).starts_with(std::string(page_origin) + "/");
            if (c == std::string::npos || !current_token(*w, std::string_view(text).substr(0, a)) || !top_level_page) {
                // A frame inside the page or a page from elsewhere: refused before anything runs.
                webkit_script_message_reply_return_error_message(
                    reply, "refused: the call did not come from the program's own pages");
                od::log::warn(trace,
                              "refused a page call in window " + w->label + " that did not come from its own page");
                return;
            }
            const std::string kind = text.substr(a + 1, b - a - 1);
            // Paint notices are answered at once with null and do not become a page call; the name
            // field holds the time in milliseconds.
            if (kind == "paint") {
                od::log::debug(trace, "first paint of " + w->label + " at " + text.substr(b + 1, c - b - 1) + " ms");
                JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
                webkit_script_message_reply_return_value(reply, none);
                g_object_unref(none);
                // Told from the loop, not from inside WebKit's message handler.
                self->post([self, label = w->label] { self->report_first_paint(label, "painted"); });
                return;
            }
            PageCall call;
            // Any kind other than shell is treated as a command.
            call.kind = kind == "shell" ? PageCall::Kind::shell : PageCall::Kind::command;
            call.name = text.substr(b + 1, c - b - 1);
            call.args_json = text.substr(c + 1);
            // Taken from the window that received the message, not from its text, so a page cannot
            // name another window.
            call.window_label = w->label;
            call.local_page = true;
            call.responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
            // When events_ is null the call is dropped together with its responder, whose
            // destructor then sends the page an error.
            if (self->events_) self->events_->on_page_call(std::move(call));
        });
        // Tells WebKit that the message is handled; the reply itself may follow later.
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // New windows come only from the program; links meant for one are opened by the bridge.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(request);
            // Named frames are inside the page; when in doubt (an empty name) the navigation is treated
            // as the window's own, which is the stricter rule.
            const char* frame = webkit_navigation_action_get_frame_name(action);
            const bool main_frame = frame == nullptr || *frame == '\0';
            // The windows show the program's pages only; frames inside them may show what the page
            // security policy allows.
            if (main_frame && !(uri && std::string_view(uri).starts_with(std::string(page_origin) + "/"))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        // Leaves the decision to WebKit's default handling, which covers the program's own pages,
        // named frames and the other decision types.
        return FALSE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        guarded([&] {
            auto* w = static_cast<NativeWindow*>(data);
            if (event == WEBKIT_LOAD_STARTED) {
                // Until the new document is in place the old one goes on with its own token.
                prepare_next_document(*w, webkit_web_view_get_user_content_manager(view));
                return;
            }
            if (event != WEBKIT_LOAD_COMMITTED) return;
            // The old document is gone, and its token with it (unless the new one has already
            // called with its own).
            if (!w->next_token.empty()) w->token = std::exchange(w->next_token, {});
            if (!w->owner->events_) return;
            // Sent when the new document has replaced the old one, not when loading has finished,
            // so images and other parts may still be on their way.
            WindowEvent e{WindowEvent::Kind::page_loaded, {}};
            w->owner->events_->on_window_event(w->label, e);
        });
    }

    static void on_title(GObject*, GParamSpec*, gpointer data) {
        auto* w = static_cast<NativeWindow*>(data);
        const char* title = webkit_web_view_get_title(w->view);
        od::log::debug(trace, "page title of " + w->label + ": " + (title ? title : ""));
    }

    // The window's first picture, told once, whether it painted or the wait ran out.
    void report_first_paint(const std::string& label, std::string_view why) {
        NativeWindow* w = find(label);
        if (!w || w->first_paint_reported) return;
        // Set before events_ is called, so a report made from inside that call does nothing. A
        // page that painted early is likewise skipped when the timer runs out.
        w->first_paint_reported = true;
        od::log::debug(trace, "first paint of " + label + " reported: " + std::string(why));
        if (!events_) return;
        WindowEvent e{WindowEvent::Kind::first_paint, {}};
        events_->on_window_event(label, e);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        bool prevented = false;
        guarded([&] {
            auto* w = static_cast<NativeWindow*>(data);
            if (!w->owner->events_) return;
            // The callback writes to a local variable of this function, so it must be called
            // before on_window_event returns and must not be kept for later.
            WindowEvent e{WindowEvent::Kind::close_requested, [&prevented] { prevented = true; }};
            w->owner->events_->on_window_event(w->label, e);
        });
        // TRUE keeps the window open. FALSE lets GTK go on to destroy it, which leads to
        // on_destroy.
        return prevented ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        guarded([&] {
            auto* w = static_cast<NativeWindow*>(data);
            GtkDesktop* self = w->owner;
            const std::string label = w->label;
            auto it = self->windows_.find(label);
            if (it == self->windows_.end()) return;
            // Taken out of the map before the event is sent, so the receiver no longer finds the
            // window and may create another with the same label. The local pointer keeps the
            // NativeWindow alive until the handler is done.
            std::unique_ptr<NativeWindow> gone = std::move(it->second);
            self->windows_.erase(it);
            if (self->events_) {
                WindowEvent e{WindowEvent::Kind::destroyed, {}};
                self->events_->on_window_event(label, e);
            }
            // Checked after the event, so a window that the receiver creates in response keeps the
            // loop running. If exit was called earlier, its code stays.
            if (self->windows_.empty()) self->exit(0);  // the last window is gone: the loop ends
        });
    }

    void restart_program() {
        // The same program again, by its own path, with the arguments of this launch left out: a
        // restart is a fresh start.
        const std::string exe = options_.executable.string();
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        GError* error = nullptr;
        // Does not wait for the new process. The path is used as it is, without a search through
        // PATH, and a failure is only logged because this process is already ending.
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
            od::log::error("orvanesuite", std::string("restart failed: ") + (error ? error->message : "unknown error"));
            if (error) g_error_free(error);
        }
    }

    GtkDesktopOptions options_;
    std::thread::id main_thread_;
    // Null before run and again at its end; code that may run outside that span tests it first.
    DesktopEvents* events_ = nullptr;
    // Borrowed from run's caller; serve_page reads the assets and the page policy through it.
    const config::BuiltInConfig* config_ = nullptr;
    std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<InstanceListener> instance_listener_;
    // Empty until the first exit, which is how run tells a request made during setup from none at
    // all.
    std::optional<int> exit_code_;
    guint first_paint_timer_ = 0;  // the wait for windows that never report a paint
    bool restart_ = false;
};

}  // namespace

// Sets up the process environment before the desktop exists, and so before run can open a window
// and start a web process.
std::unique_ptr<Desktop> make_gtk_desktop(GtkDesktopOptions options) {
    settle_session_bus_address();
    // The pages are forms and lists whose scripts run in short bursts: the web process interprets
    // them rather than hold a compiler, its compiled code and its profiling, several MiB for no
    // speed anyone sees. WebKit's web process takes its script engine's options from the
    // environment it inherits, and only a value set before it starts counts.
    ::setenv("JSC_useJIT", "0", 1);
    // A missing session bus does not stop the start; notify tests for it again and returns an
    // error of its own.
    if (!session_bus_available())
        od::log::debug(trace, "no session bus: the tray indicator and notifications are not available");
    return std::make_unique<GtkDesktop>(std::move(options));
}

}  // namespace od::shell
