/*
 * Puts the program's icon and menu in the desktop's tray, as an indicator when a status-notifier
 * watcher owns its name on the session bus and as a GTK status icon otherwise. make_tray asks the
 * bus, builds a GtkTray with its menu and then calls one of the two show methods, so at most one
 * of indicator_ and status_ is set. GTK signals carry the raw GtkTray pointer back to static
 * handlers, which pass menu and button events on to the callbacks in the settings.
 * settle_session_bus_address has to run before GLib first looks for the bus.
 */
#include "shell/gtk/tray.h"

#include "shell/gtk/gtk_support.h"
#include "shell/gtk/single_instance.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

// GtkStatusIcon is deprecated in GTK 3 but is still the way to an XEmbed tray.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace od::shell {
namespace {

// Asks the bus daemon whether the watcher's name has an owner, which does not start that service.
// A missing bus, an error or no reply within 1000 ms counts as no host, which leads make_tray to
// the status icon.
bool indicator_host_running() {
    if (!session_bus_available()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    // The error pointer is still null here, as GLib requires, because the connection succeeded.
    // The call takes over the floating argument variant, so only the reply is released below.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    bool owned = false;
    if (reply) {
        // The "b" format writes a gboolean, which is as wide as an int; a C++ bool here would be
        // overrun.
        gboolean b = FALSE;
        g_variant_get(reply, "(b)", &b);
        owned = b;
        g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    // The session connection is shared within the process; this gives back only the reference
    // taken above.
    g_object_unref(bus);
    return owned;
}

// One tray icon with its menu. The object must stay at one address, because its signal handlers
// and its timer hold a plain pointer to it.
class GtkTray final : public Tray {
public:
    explicit GtkTray(TraySettings tray_settings) : tray_(std::move(tray_settings)) {
        menu_ = gtk_menu_new();
        // A new widget has a floating reference; sinking it makes this object an owner, whichever
        // kind of icon shows the menu later.
        g_object_ref_sink(menu_);
        for (const MenuItem& item : tray_.menu) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(w, item.enabled);
            // The item keeps its own copy of the id and frees it with itself, so on_item does not
            // depend on the settings' strings.
            g_object_set_data_full(G_OBJECT(w), "od-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(&GtkTray::on_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        }
        gtk_widget_show_all(menu_);
    }
    // Cuts every way back into this object before its members go: first the timer, then the signal
    // handlers, which must go before the release because GTK may still hold the icon. An answer
    // still awaited is dropped uncalled.
    ~GtkTray() override {
        if (answer_timer_) g_source_remove(answer_timer_);
        for (gpointer object : {static_cast<gpointer>(indicator_), static_cast<gpointer>(status_)}) {
            if (!object) continue;
            g_signal_handlers_disconnect_by_data(object, this);
            g_object_unref(object);
        }
        // Destroying the menu takes its items along, and with them the handlers that point here;
        // the reference held since the constructor keeps the pointer valid until the next line.
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        if (!icon_file_.empty()) std::filesystem::remove(icon_file_);
    }

    const char* kind() const override { return indicator_ ? "indicator" : "status icon"; }

    // For an indicator this repeats the last connection report; for a status icon it asks GTK each
    // time. The reason is written only when the result is false.
    bool visible(std::string& why_not) const override {
        if (indicator_) {
            if (indicator_connected_) return true;
            why_not = "the status-notifier host let go of the indicator";
            return false;
        }
        if (!status_) {
            why_not = "no tray icon was made";
            return false;
        }
        if (!gtk_status_icon_is_embedded(status_)) {
            why_not = "no status-notifier host and no system tray took the status icon";
            return false;
        }
        if (!gtk_status_icon_get_visible(status_)) {
            why_not = "the status icon is hidden";
            return false;
        }
        return true;
    }

    void when_answered(std::chrono::milliseconds bound, std::function<void()> answered) override {
        if (!status_ || gtk_status_icon_is_embedded(status_) || answered_) {
            answered();
            return;
        }
        // The tray sends its embedding message once the main loop runs; it moves "embedded".
        answered_ = std::move(answered);
        // Two things can end the wait, the embedding signal and the timer, and both lead to
        // settle().
        embedded_handler_ = g_signal_connect(status_, "notify::embedded", G_CALLBACK(&GtkTray::on_embedded), this);
        answer_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(bound.count()),
                                           &GtkTray::on_answer_time, this, nullptr);
    }

    // Writes the image first and makes the indicator last, so a failure on the way leaves
    // indicator_ null.
    std::expected<void, std::string> show_indicator(const std::string& app_identifier) {
        // The indicator takes its image from a file, written where no other user can place a link.
        auto dir = private_runtime_folder(app_identifier);
        if (!dir) return std::unexpected(dir.error());
        GdkPixbuf* pb = pixbuf_from(tray_.icon);
        if (!pb) return std::unexpected("invalid tray icon image");
        // Set before the save, so the destructor also removes a partial file that a failed save
        // left behind.
        icon_file_ = *dir / "tray-icon.png";
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(pb, icon_file_.c_str(), "png", &error, nullptr);
        g_object_unref(pb);
        if (!saved) {
            // The message belongs to the error object, so it is copied before that is freed.
            std::string text = error ? error->message : "cannot write the tray icon";
            if (error) g_error_free(error);
            return std::unexpected(text);
        }
        indicator_ =
            app_indicator_new(app_identifier.c_str(), icon_file_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, tray_.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // A host ran when the indicator was made; it reports when it goes away or comes back.
        indicator_connected_ = true;
        g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&GtkTray::on_connection), this);
        return {};
    }

    std::expected<void, std::string> show_status_icon() {
        GdkPixbuf* pb = pixbuf_from(tray_.icon);
        if (!pb) return std::unexpected("invalid tray icon image");
        // The status icon takes its own reference to the image, so the local one can go at once.
        status_ = gtk_status_icon_new_from_pixbuf(pb);
        g_object_unref(pb);
        gtk_status_icon_set_tooltip_text(status_, tray_.tooltip.c_str());
        gtk_status_icon_set_title(status_, tray_.tooltip.c_str());
        gtk_status_icon_set_visible(status_, TRUE);
        g_signal_connect(status_, "button-press-event", G_CALLBACK(&GtkTray::on_button), this);
        g_signal_connect(status_, "button-release-event", G_CALLBACK(&GtkTray::on_button), this);
        g_signal_connect(status_, "popup-menu", G_CALLBACK(&GtkTray::on_popup), this);
        return {};
    }

private:
    static void on_item(GtkMenuItem* item, gpointer data) {
        guarded([&] {
            auto* self = static_cast<GtkTray*>(data);
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "od-id"));
            if (id && self->tray_.on_menu) self->tray_.on_menu(id);
        });
    }

    // Serves both the press and the release signal and tells them apart by the event type. The
    // second press of a double click also comes as GDK_2BUTTON_PRESS, giving double_click with
    // down; the release after it is reported as a click with up.
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        guarded([&] {
            auto* self = static_cast<GtkTray*>(data);
            if (!self->tray_.on_icon) return;
            TrayIconEvent e;
            e.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::double_click : TrayIconEvent::Kind::click;
            e.state = event->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::up : TrayIconEvent::State::down;
            e.button = event->button == 1   ? TrayIconEvent::Button::left
                       : event->button == 2 ? TrayIconEvent::Button::middle
                                            : TrayIconEvent::Button::right;
            self->tray_.on_icon(e);
        });
        // FALSE lets GTK go on handling the event; TRUE would keep it from emitting "popup-menu"
        // on a right click.
        return FALSE;
    }

    static void on_embedded(GtkStatusIcon*, GParamSpec*, gpointer data) {
        guarded([&] { static_cast<GtkTray*>(data)->settle(); });
    }

    static gboolean on_answer_time(gpointer data) {
        guarded([&] {
            auto* self = static_cast<GtkTray*>(data);
            // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; otherwise
            // settle() would remove it as well.
            self->answer_timer_ = 0;
            self->settle();
        });
        return G_SOURCE_REMOVE;
    }

    // The first answer counts: the other way of hearing it is dropped.
    void settle() {
        // Each id is zeroed as it is used, so neither settle() nor the destructor can release the
        // same handler or timer twice.
        if (embedded_handler_) g_signal_handler_disconnect(status_, std::exchange(embedded_handler_, 0));
        if (answer_timer_) g_source_remove(std::exchange(answer_timer_, 0));
        // The callback is moved out and called last, when no member is needed any more, so it may
        // start a new wait or destroy the tray.
        if (auto answered = std::exchange(answered_, nullptr)) answered();
    }

    static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
        static_cast<GtkTray*>(data)->indicator_connected_ = connected != FALSE;
    }

    static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
        auto* self = static_cast<GtkTray*>(data);
        // With a null event GTK takes the one it is handling now to place the menu.
        gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
    }

    TraySettings tray_;
    GtkWidget* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_ = nullptr;
    bool indicator_connected_ = false;
    std::filesystem::path icon_file_;
    // Set only while an answer is awaited; the two ids below are 0 when there is nothing to
    // cancel.
    std::function<void()> answered_;
    gulong embedded_handler_ = 0;
    guint answer_timer_ = 0;
};

}  // namespace

namespace {

// settle_session_bus_address writes this text and session_bus_available compares against it whole,
// so both must use the same constant.
constexpr std::string_view no_bus_address = "disabled:";

// Finds the user's bus socket. An unset or relative folder gives nothing, and so does a failed
// file check, since the error_code form does not throw.
std::optional<std::filesystem::path> runtime_bus_socket() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return std::nullopt;
    const auto socket = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    if (!std::filesystem::is_socket(socket, ec)) return std::nullopt;
    return socket;
}

}  // namespace

// An address that is set decides alone, without a connection attempt; an empty one counts as unset
// and leaves the decision to the socket.
bool session_bus_available() {
    // Only a bus that already runs: without one, GIO would try to start one with a helper program.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string_view(address) != no_bus_address;
    return runtime_bus_socket().has_value();
}

void settle_session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return;
    if (auto socket = runtime_bus_socket()) {
        // Some characters have a meaning in a bus address, so the path is escaped:
        // "/run/user/1000/bus" stays as it is, while a space would become "%20".
        gchar* escaped = g_dbus_address_escape_value(socket->c_str());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + escaped).c_str(), 1);
        g_free(escaped);
        return;
    }
    // GLib reads no address as "start a bus": it would run dbus-launch found along PATH. An
    // address of a transport it does not know makes every connection fail at once instead.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(no_bus_address).c_str(), 1);
}

// The host is looked for once, here. An indicator that cannot be shown is returned as an error,
// without a try at the status icon, and the half-made tray is destroyed on return.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(TraySettings tray_settings,
                                                            const std::string& app_identifier) {
    auto tray = std::make_unique<GtkTray>(std::move(tray_settings));
    auto shown = indicator_host_running() ? tray->show_indicator(app_identifier) : tray->show_status_icon();
    if (!shown) return std::unexpected(shown.error());
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace od::shell
