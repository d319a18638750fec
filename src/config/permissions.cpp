#include "config/permissions.h"

#include <algorithm>

namespace od::config {
namespace {

// Which windows' default permissions include an operation.
enum class Default { none, main };

struct CatalogueEntry {
    ShellOperation op;
    bool in_default_set;  // member of its service's default set
};

// The catalogue. An operation outside its service's default set can still be granted singly.
constexpr CatalogueEntry catalogue[] = {
    // application information
    {{"app", "version"}, true},
    {{"app", "name"}, true},
    {{"app", "shell_version"}, true},
    {{"app", "identifier"}, true},
    {{"app", "bundle_type"}, true},
    {{"app", "register_listener"}, true},
    {{"app", "remove_listener"}, true},
    {{"app", "hide"}, false},
    {{"app", "show"}, false},
    {{"app", "default_window_icon"}, false},
    {{"app", "list_data_stores"}, false},
    {{"app", "remove_data_store"}, false},
    {{"app", "set_theme"}, false},
    {{"app", "set_dock_visibility"}, false},
    // events
    {{"event", "emit"}, true},
    {{"event", "emit_to"}, true},
    {{"event", "listen"}, true},
    {{"event", "unlisten"}, true},
    // images
    {{"image", "new"}, true},
    {{"image", "from_bytes"}, true},
    {{"image", "from_path"}, true},
    {{"image", "rgba"}, true},
    {{"image", "size"}, true},
    // menus
    {{"menu", "new"}, true},
    {{"menu", "append"}, true},
    {{"menu", "prepend"}, true},
    {{"menu", "insert"}, true},
    {{"menu", "remove"}, true},
    {{"menu", "remove_at"}, true},
    {{"menu", "items"}, true},
    {{"menu", "get"}, true},
    {{"menu", "popup"}, true},
    {{"menu", "create_default"}, true},
    {{"menu", "set_as_app_menu"}, true},
    {{"menu", "set_as_window_menu"}, true},
    {{"menu", "text"}, true},
    {{"menu", "set_text"}, true},
    {{"menu", "is_enabled"}, true},
    {{"menu", "set_enabled"}, true},
    {{"menu", "is_checked"}, true},
    {{"menu", "set_checked"}, true},
    {{"menu", "set_accelerator"}, true},
    {{"menu", "set_icon"}, true},
    {{"menu", "set_as_windows_menu"}, true},
    {{"menu", "set_as_help_menu"}, true},
    // paths
    {{"path", "resolve_directory"}, true},
    {{"path", "resolve"}, true},
    {{"path", "normalize"}, true},
    {{"path", "join"}, true},
    {{"path", "dirname"}, true},
    {{"path", "extname"}, true},
    {{"path", "basename"}, true},
    {{"path", "is_absolute"}, true},
    // resources
    {{"resources", "close"}, true},
    // tray
    {{"tray", "new"}, true},
    {{"tray", "get_by_id"}, true},
    {{"tray", "remove_by_id"}, true},
    {{"tray", "set_icon"}, true},
    {{"tray", "set_menu"}, true},
    {{"tray", "set_tooltip"}, true},
    {{"tray", "set_title"}, true},
    {{"tray", "set_visible"}, true},
    {{"tray", "set_temp_dir_path"}, true},
    {{"tray", "set_icon_as_template"}, true},
    {{"tray", "set_show_menu_on_left_click"}, true},
    // web views
    {{"webview", "get_all"}, true},
    {{"webview", "position"}, true},
    {{"webview", "size"}, true},
    {{"webview", "internal_toggle_devtools"}, true},
    {{"webview", "clear_all_browsing_data"}, false},
    {{"webview", "create"}, false},
    {{"webview", "create_window"}, false},
    {{"webview", "print"}, false},
    {{"webview", "reparent"}, false},
    {{"webview", "set_auto_resize"}, false},
    {{"webview", "set_background_color"}, false},
    {{"webview", "set_focus"}, false},
    {{"webview", "set_position"}, false},
    {{"webview", "set_size"}, false},
    {{"webview", "set_zoom"}, false},
    {{"webview", "close"}, false},
    {{"webview", "hide"}, false},
    {{"webview", "show"}, false},
    // windows: 25 queries and the internal maximize toggle form the default set
    {{"window", "get_all"}, true},
    {{"window", "scale_factor"}, true},
    {{"window", "inner_position"}, true},
    {{"window", "outer_position"}, true},
    {{"window", "inner_size"}, true},
    {{"window", "outer_size"}, true},
    {{"window", "is_fullscreen"}, true},
    {{"window", "is_minimized"}, true},
    {{"window", "is_maximized"}, true},
    {{"window", "is_focused"}, true},
    {{"window", "is_decorated"}, true},
    {{"window", "is_resizable"}, true},
    {{"window", "is_maximizable"}, true},
    {{"window", "is_minimizable"}, true},
    {{"window", "is_closable"}, true},
    {{"window", "is_visible"}, true},
    {{"window", "is_enabled"}, true},
    {{"window", "is_always_on_top"}, true},
    {{"window", "title"}, true},
    {{"window", "theme"}, true},
    {{"window", "current_monitor"}, true},
    {{"window", "primary_monitor"}, true},
    {{"window", "monitor_from_point"}, true},
    {{"window", "available_monitors"}, true},
    {{"window", "cursor_position"}, true},
    {{"window", "internal_toggle_maximize"}, true},
    {{"window", "start_dragging"}, false},
    {{"window", "minimize"}, false},
    {{"window", "maximize"}, false},
    {{"window", "close"}, false},
    {{"window", "center"}, false},
    {{"window", "set_size"}, false},
    {{"window", "set_fullscreen"}, false},
    {{"window", "create"}, false},
    {{"window", "destroy"}, false},
    {{"window", "hide"}, false},
    {{"window", "show"}, false},
    {{"window", "unminimize"}, false},
    {{"window", "unmaximize"}, false},
    {{"window", "toggle_maximize"}, false},
    {{"window", "request_user_attention"}, false},
    {{"window", "start_resize_dragging"}, false},
    {{"window", "set_title"}, false},
    {{"window", "set_position"}, false},
    {{"window", "set_min_size"}, false},
    {{"window", "set_max_size"}, false},
    {{"window", "set_size_constraints"}, false},
    {{"window", "set_resizable"}, false},
    {{"window", "set_maximizable"}, false},
    {{"window", "set_minimizable"}, false},
    {{"window", "set_closable"}, false},
    {{"window", "set_decorations"}, false},
    {{"window", "set_shadow"}, false},
    {{"window", "set_effects"}, false},
    {{"window", "set_always_on_top"}, false},
    {{"window", "set_always_on_bottom"}, false},
    {{"window", "set_visible_on_all_workspaces"}, false},
    {{"window", "set_skip_taskbar"}, false},
    {{"window", "set_content_protected"}, false},
    {{"window", "set_focus"}, false},
    {{"window", "set_focusable"}, false},
    {{"window", "set_enabled"}, false},
    {{"window", "set_icon"}, false},
    {{"window", "set_overlay_icon"}, false},
    {{"window", "set_badge_count"}, false},
    {{"window", "set_badge_label"}, false},
    {{"window", "set_progress_bar"}, false},
    {{"window", "set_background_color"}, false},
    {{"window", "set_theme"}, false},
    {{"window", "set_title_bar_style"}, false},
    {{"window", "set_simple_fullscreen"}, false},
    {{"window", "set_cursor_grab"}, false},
    {{"window", "set_cursor_icon"}, false},
    {{"window", "set_cursor_position"}, false},
    {{"window", "set_cursor_visible"}, false},
    {{"window", "set_ignore_cursor_events"}, false},
    // deep links
    {{"deep-link", "get_current"}, true},
    {{"deep-link", "is_registered"}, false},
    {{"deep-link", "register"}, false},
    {{"deep-link", "unregister"}, false},
    // logger
    {{"log", "log"}, false},
    // notifications
    {{"notification", "notify"}, true},
    {{"notification", "show"}, true},
    {{"notification", "batch"}, true},
    {{"notification", "cancel"}, true},
    {{"notification", "get_pending"}, true},
    {{"notification", "get_active"}, true},
    {{"notification", "remove_active"}, true},
    {{"notification", "register_action_types"}, true},
    {{"notification", "register_listener"}, true},
    {{"notification", "create_channel"}, true},
    {{"notification", "delete_channel"}, true},
    {{"notification", "list_channels"}, true},
    {{"notification", "check_permissions"}, true},
    {{"notification", "permission_state"}, true},
    {{"notification", "request_permission"}, true},
    {{"notification", "is_permission_granted"}, true},
    // process
    {{"process", "exit"}, true},
    {{"process", "restart"}, true},
    // launching and link opening
    {{"opener", "open"}, false},
    {{"opener", "execute"}, false},
    {{"opener", "spawn"}, false},
    {{"opener", "kill"}, false},
    {{"opener", "stdin_write"}, false},
    // key-value store
    {{"store", "load"}, true},
    {{"store", "get_store"}, true},
    {{"store", "set"}, true},
    {{"store", "get"}, true},
    {{"store", "has"}, true},
    {{"store", "delete"}, true},
    {{"store", "clear"}, true},
    {{"store", "reset"}, true},
    {{"store", "keys"}, true},
    {{"store", "values"}, true},
    {{"store", "entries"}, true},
    {{"store", "length"}, true},
    {{"store", "reload"}, true},
    {{"store", "save"}, true},
    // updater
    {{"updater", "check"}, true},
    {{"updater", "download"}, true},
    {{"updater", "install"}, true},
    {{"updater", "download_and_install"}, true},
};

// The services whose default sets "core:default" stands for, in order.
constexpr std::string_view core_services[] = {"app",       "event", "image",   "menu",  "path",
                                              "resources", "tray",  "webview", "window"};

std::vector<ShellOperation> operations_list() {
    std::vector<ShellOperation> out;
    for (const auto& e : catalogue) out.push_back(e.op);
    return out;
}

std::string full_name(const ShellOperation& op) { return std::string(op.service) + ":" + std::string(op.name); }

}  // namespace

std::span<const ShellOperation> shell_operations() {
    static const std::vector<ShellOperation> ops = operations_list();
    return ops;
}

std::vector<std::string> permission_members(std::string_view permission) {
    std::vector<std::string> out;
    if (permission == "core:default") {
        for (std::string_view service : core_services) {
            for (const auto& e : catalogue) {
                if (e.op.service == service && e.in_default_set) out.push_back(full_name(e.op));
            }
        }
        return out;
    }
    const auto colon = permission.find(':');
    if (colon == std::string_view::npos) return out;
    const std::string_view service = permission.substr(0, colon);
    const std::string_view name = permission.substr(colon + 1);
    for (const auto& e : catalogue) {
        if (e.op.service != service) continue;
        if (name == "default" ? e.in_default_set : e.op.name == name) out.push_back(full_name(e.op));
    }
    return out;
}

std::vector<Capability> builtin_capabilities() {
    Capability main_window;
    main_window.identifier = "default";
    main_window.window_patterns = {"main"};
    main_window.permissions = {
        "core:default",
        "window:default",
        "window:start_dragging",
        "window:minimize",
        "window:maximize",
        "window:close",
        "window:center",
        "window:set_size",
        "window:set_fullscreen",
        "opener:open",
        "updater:default",
        "updater:check",
        "updater:download_and_install",
        "process:default",
        "process:restart",
        "notification:default",
        "notification:notify",
        "notification:request_permission",
        "notification:is_permission_granted",
        "store:default",
        "deep-link:default",
    };
    Capability overlay;
    overlay.identifier = "performance-overlay";
    overlay.window_patterns = {"performance-overlay"};
    overlay.permissions = {"event:listen", "event:unlisten"};
    return {main_window, overlay};
}

std::expected<PermissionAuthority, std::string> PermissionAuthority::resolve(std::span<const Capability> capabilities) {
    std::vector<const Capability*> ordered;
    for (const Capability& c : capabilities) ordered.push_back(&c);
    std::ranges::stable_sort(ordered, {}, &Capability::identifier);

    PermissionAuthority authority;
    for (const Capability* c : ordered) {
        for (const std::string& permission : c->permissions) {
            const std::vector<std::string> members = permission_members(permission);
            if (members.empty())
                return std::unexpected("unknown permission " + permission + " in capability " + c->identifier);
            for (const std::string& op : members) {
                auto& list = authority.grants_[op];
                if (c->local) list.push_back(Grant{true, {}, c->window_patterns, c->webview_patterns});
                for (const std::string& remote : c->remote_patterns) {
                    list.push_back(Grant{false, remote, c->window_patterns, c->webview_patterns});
                }
            }
        }
    }
    return authority;
}

std::expected<void, std::string> PermissionAuthority::check(std::string_view operation, std::string_view window_label,
                                                            bool local_page) const {
    if (const auto it = grants_.find(operation); it != grants_.end()) {
        for (const Grant& g : it->second) {
            // Remote grants would need the page's address; the program defines none.
            if (!g.local_page || !local_page) continue;
            for (const std::string& pattern : g.window_patterns) {
                if (label_matches(pattern, window_label)) return {};
            }
        }
    }
    return std::unexpected("Command " + std::string(operation) + " not allowed by ACL");
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob match with one backtrack point for the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace od::config
