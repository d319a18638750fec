// The shell operations that pages call, run after the permission check of the calling window.
// Each takes its arguments from one JSON object and replies with one JSON text.

#include "base/log.h"
#include "base/text.h"
#include "config/permissions.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "shell/app.h"
#include "shell/key_value_store.h"
#include "shell/path_ops.h"
#include "platform/files.h"
#include "platform/process.h"

#include <cmath>

namespace od::shell {
namespace {

using json::Value;

std::string text(const Value& v) { return json::to_text(v); }

const Value* arg(const json::Object& args, std::string_view key) { return args.find(key); }

// A missing key and a value of another type give the same error. An empty string passes, so a
// caller that needs text checks for that itself, as event_op does. The op argument is used only in
// the error text.
std::expected<std::string, std::string> string_arg(const json::Object& args, std::string_view op,
                                                   std::string_view key) {
    const Value* v = arg(args, key);
    if (!v || !v->is_string()) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(op) +
                               "`: expected a string");
    }
    return v->as_string();
}

// Accepts any JSON number as a double and checks no range; set_size adds its own limits.
std::expected<double, std::string> number_arg(const json::Object& args, std::string_view op, std::string_view key) {
    const Value* v = arg(args, key);
    if (!v || !v->is_number()) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(op) +
                               "`: expected a number");
    }
    return v->number_as_f64();
}

// Turns a result into the JSON text of a reply. Operations with nothing to report call it without
// an argument, which sends a default Value.
commands::Reply ok(const Value& v = Value()) { return text(v); }

// Settles the target window first, then tries the operations that act, and last the queries that
// are answered from one reading of the window's state.
commands::Reply window_op(App& app, std::string_view caller, std::string_view name, const json::Object& args) {
    // The target is the calling window unless the page names another of the program's windows.
    std::string label(caller);
    // A label that is not a string is ignored rather than refused, so the operation then applies
    // to the calling window.
    if (const Value* l = arg(args, "label"); l && l->is_string()) label = l->as_string();
    Desktop& d = app.desktop();
    // Checked ahead of the name, so each operation, even get_all, needs an existing target window.
    if (!d.has_window(label)) return std::unexpected("window not found");

    auto action = [&](WindowAction a) -> commands::Reply {
        if (auto r = d.window_action(label, a); !r) return std::unexpected(r.error());
        return ok();
    };
    if (name == "minimize") return action(WindowAction::minimize);
    if (name == "maximize") return action(WindowAction::maximize);
    if (name == "close") return action(WindowAction::close);
    if (name == "center") return action(WindowAction::center);
    if (name == "start_dragging") return action(WindowAction::start_dragging);
    if (name == "internal_toggle_maximize") {
        auto s = d.window_state(label);
        if (!s) return std::unexpected(s.error());
        // The direction comes from the state read just above: a maximized window is restored, any
        // other is maximized.
        return action(s->maximized ? WindowAction::unmaximize : WindowAction::maximize);
    }
    if (name == "set_fullscreen") {
        const Value* v = arg(args, "value");
        if (!v || !v->is_bool())
            return std::unexpected("invalid args `value` for command `window:set_fullscreen`: expected a boolean");
        return action(v->as_bool() ? WindowAction::enter_fullscreen : WindowAction::leave_fullscreen);
    }
    if (name == "set_size") {
        auto w = number_arg(args, "window:set_size", "width");
        if (!w) return std::unexpected(w.error());
        auto h = number_arg(args, "window:set_size", "height");
        if (!h) return std::unexpected(h.error());
        // The finite test is needed beside the comparisons because NaN <= 0 is false and would get
        // past them. So 800 by 600 goes through, while 0 by 600 is refused.
        if (!std::isfinite(*w) || !std::isfinite(*h) || *w <= 0 || *h <= 0)
            return std::unexpected("invalid window size");
        if (auto r = d.set_window_size(label, *w, *h); !r) return std::unexpected(r.error());
        return ok();
    }
    if (name == "get_all") {
        json::Array labels;
        for (const auto& l : d.window_labels()) labels.emplace_back(l);
        return ok(Value(std::move(labels)));
    }
    // Names not handled above are taken as queries. An unknown name also reads the state first, so
    // a failed reading is reported in place of the refusal at the end.
    auto s = d.window_state(label);
    if (!s) return std::unexpected(s.error());
    if (name == "is_visible") return ok(s->visible);
    if (name == "is_minimized") return ok(s->minimized);
    if (name == "is_maximized") return ok(s->maximized);
    if (name == "is_fullscreen") return ok(s->fullscreen);
    if (name == "is_focused") return ok(s->focused);
    if (name == "title") return ok(Value(s->title));
    if (name == "inner_size" || name == "outer_size") {
        return ok(Value(json::Object{{"width", Value(s->width)}, {"height", Value(s->height)}}));
    }
    return std::unexpected("Shell operation window:" + std::string(name) + " is not available on this platform");
}

// Handles listening and sending. The caller matters only to listen and unlisten, which file the
// listener under the calling window's label; emit and emit_to do not pass the sender on.
commands::Reply event_op(App& app, std::string_view caller, std::string_view name, const json::Object& args) {
    auto event = string_arg(args, "event:" + std::string(name), "event");
    if (!event) return std::unexpected(event.error());
    if (event->empty()) return std::unexpected("event name must not be empty");
    if (name == "listen" || name == "unlisten") {
        const Value* id = arg(args, "id");
        // The kind is tested rather than is_number because the id is read as a u64 below: a
        // fraction, a negative number or the string "7" is refused.
        if (!id || id->kind() != json::Kind::unsigned_integer) {
            return std::unexpected("invalid args `id` for command `event:" + std::string(name) +
                                   "`: expected an integer");
        }
        if (name == "listen") {
            app.add_listener(std::string(caller), *event, id->as_u64());
        } else {
            app.remove_listener(std::string(caller), *event, id->as_u64());
        }
        // The page gets back the id it sent; none is generated here.
        return ok(Value(id->as_u64()));
    }
    const Value* payload = arg(args, "payload");
    // The payload travels as JSON text, so a missing one becomes the text null and receivers still
    // get valid JSON.
    const std::string payload_text = payload ? text(*payload) : "null";
    if (name == "emit") {
        (void)app.emit(*event, payload_text);
        return ok();
    }
    if (name == "emit_to") {
        auto target = string_arg(args, "event:emit_to", "target");
        if (!target) return std::unexpected(target.error());
        app.deliver_to(*target, *event, payload_text);
        return ok();
    }
    return std::unexpected("Shell operation event:" + std::string(name) + " is not available on this platform");
}

// Runs one operation on the store named by path. The service and the path are checked before the
// name, so an unknown operation without a path reports the missing path.
commands::Reply store_op(App& app, std::string_view name, const json::Object& args) {
    if (!app.has_service(Service::store)) return std::unexpected("the key-value store is not available");
    const std::string op = "store:" + std::string(name);
    auto path = string_arg(args, op, "path");
    if (!path) return std::unexpected(path.error());
    KeyValueStores& stores = app.stores();
    auto need_key = [&]() { return string_arg(args, op, "key"); };
    // Adapts store calls that return only success or an error: the error text passes through
    // unchanged and success becomes an empty reply.
    auto done = [](std::expected<void, std::string> r) -> commands::Reply {
        if (!r) return std::unexpected(r.error());
        return ok();
    };
    if (name == "load" || name == "get_store") {
        if (auto r = stores.load(*path); !r) return std::unexpected(r.error());
        // The path is echoed as the reply to both names; it is also what the other store
        // operations take to find their store.
        return ok(Value(*path));
    }
    if (name == "set") {
        auto key = need_key();
        if (!key) return std::unexpected(key.error());
        const Value* v = arg(args, "value");
        // A missing value is not an error: the key is stored with a default Value.
        return done(stores.set(*path, *key, v ? *v : Value()));
    }
    if (name == "get" || name == "has") {
        auto key = need_key();
        if (!key) return std::unexpected(key.error());
        auto all = stores.entries(*path);
        if (!all) return std::unexpected(all.error());
        const Value* v = all->find(*key);
        // The two differ for a key that was set without a value: has answers true, while get
        // answers the same default Value as for an absent key.
        if (name == "has") return ok(v != nullptr);
        return ok(v ? *v : Value());
    }
    if (name == "delete") {
        auto key = need_key();
        if (!key) return std::unexpected(key.error());
        auto r = stores.erase(*path, *key);
        if (!r) return std::unexpected(r.error());
        // Unlike the operations that go through done, delete replies with the result of erase.
        return ok(*r);
    }
    if (name == "clear" || name == "reset") return done(stores.clear(*path));
    if (name == "reload") return done(stores.reload(*path));
    if (name == "save") return done(stores.save(*path));
    // What remains are the listing operations, which share one reading of the entries. An unknown
    // name gets this far too and is refused only after the loop.
    auto all = stores.entries(*path);
    if (!all) return std::unexpected(all.error());
    if (name == "length") return ok(Value(all->size()));
    json::Array out;
    // For a store holding {"a": 1}, keys gives ["a"], values gives [1] and entries gives [["a",
    // 1]]. The last branch also runs for unknown names, whose list is then dropped.
    for (const auto& [k, v] : *all) {
        if (name == "keys")
            out.emplace_back(k);
        else if (name == "values")
            out.push_back(v);
        else
            out.emplace_back(json::Array{Value(k), v});
    }
    if (name == "keys" || name == "values" || name == "entries") return ok(Value(std::move(out)));
    return std::unexpected("Shell operation " + op + " is not available on this platform");
}

// The folders the pages may name: the program's own, the user's, and the profile folder the logs
// are kept under.
std::optional<std::expected<std::string, std::string>> base_directory(App& app, std::string_view name) {
    using Found = std::expected<std::string, std::string>;
    // Two adapters are needed because the errors differ: the application's folders fail with a
    // string, the platform's with an object whose text() is taken. Both give the path as UTF-8.
    auto from = [](std::expected<std::filesystem::path, std::string> dir) -> Found {
        if (!dir) return std::unexpected(dir.error());
        return platform::path_to_utf8(*dir);
    };
    auto known = [](platform::KnownFolder folder) -> Found {
        auto dir = platform::default_folders()->known(folder);
        if (!dir) return std::unexpected(dir.error().text());
        return platform::path_to_utf8(*dir);
    };
    if (name == "appData") return from(app.app_data_dir());
    if (name == "appLocalData") return from(app.app_local_data_dir());
    if (name == "resource") return from(app.resource_dir());
    if (name == "document") return known(platform::KnownFolder::documents);
    if (name == "desktop") return known(platform::KnownFolder::desktop);
    if (name == "temp") return known(platform::KnownFolder::temp);
    if (name == "programData") {
        auto dir = platform::program_data_dir(*platform::default_folders());
        if (!dir) return Found(std::unexpected(dir.error().text()));
        return Found(platform::path_to_utf8(*dir));
    }
    if (name == "home") {
        auto dir = od::log::log_profile_folder();
        if (!dir)
            return Found(std::unexpected(std::string("The profile folder is not known (USERPROFILE is not set)")));
        return Found(platform::path_to_utf8(*dir));
    }
    // An empty optional means the name is not one of these folders. A known folder that could not
    // be found is instead a filled optional holding an error, so the caller can tell the two
    // apart.
    return std::nullopt;
}

}  // namespace

// Splits the operation into service and name, parses the arguments, then dispatches. The window,
// event, store and path branches always return; the later ones return only for names they know,
// and the rest falls through to the common refusal at the end.
commands::Reply run_shell_operation(App& app, std::string_view window_label, std::string_view operation,
                                    std::string_view args_json) {
    const auto colon = operation.find(':');
    const std::string_view service = operation.substr(0, colon);
    // "window:set_size" splits into "window" and "set_size". Only the first colon counts, and
    // without one the whole text is the service and the name is empty.
    const std::string_view name = colon == std::string_view::npos ? std::string_view{} : operation.substr(colon + 1);

    // Empty argument text counts as an empty object, so operations without arguments can be called
    // with nothing. Other JSON, such as an array or a bare number, is refused.
    auto parsed = json::parse(args_json.empty() ? std::string_view("{}") : args_json);
    if (!parsed || !parsed->is_object()) {
        return std::unexpected("invalid args for command `" + std::string(operation) + "`: expected a JSON object");
    }
    // A reference into parsed, which has to stay alive until the operation has returned.
    const json::Object& args = parsed->as_object();
    const config::BuiltInConfig& cfg = app.config();

    if (service == "window") return window_op(app, window_label, name, args);
    if (service == "event") return event_op(app, window_label, name, args);
    if (service == "store") return store_op(app, name, args);
    if (service == "path") {
        // The folder lookup is passed as a callback that captures app by reference, so folders are
        // resolved only when the path operation asks for one.
        return run_path_operation(name, args, platform::kSystemPathStyle,
                                  [&app](std::string_view dir) { return base_directory(app, dir); });
    }
    if (service == "app") {
        if (name == "version") return ok(Value(cfg.version));
        if (name == "name") return ok(Value(cfg.product_name));
        if (name == "identifier") return ok(Value(cfg.identifier));
        if (name == "shell_version") return ok(Value(std::string(app.desktop().toolkit_name()) + " 1"));
        if (name == "bundle_type") return ok();
    }
    // The service test is part of the condition, so without the opener this ends in the general
    // refusal, whereas the store has a message of its own.
    if (service == "opener" && name == "open" && app.has_service(Service::opener)) {
        auto path = string_arg(args, operation, "path");
        if (!path) return std::unexpected(path.error());
        // This has to come before open_external, which hands the address to the desktop; a refused
        // target is never passed on.
        if (!config::link_target_allowed(*path)) {
            return std::unexpected("Not allowed to open path " + *path +
                                   ": only http, https, mailto and tel addresses are opened");
        }
        if (auto r = app.desktop().open_external(*path); !r) return std::unexpected(r.error());
        return ok();
    }
    if (service == "process" && app.has_service(Service::process)) {
        if (name == "exit") {
            const Value* code = arg(args, "code");
            // A missing code or one that is not a number means 0; a fraction is cut off, so 2.7
            // exits with 2.
            const int exit_code = code && code->is_number() ? static_cast<int>(code->number_as_f64()) : 0;
            app.desktop().exit(exit_code);
            return ok();
        }
        if (name == "restart") {
            // The restart is requested before the exit, so the request is already in place when
            // the program starts to end.
            app.desktop().request_restart();
            app.desktop().exit(0);
            return ok();
        }
    }
    if (service == "notification" && app.has_service(Service::notification)) {
        // Permission questions get fixed answers without asking the desktop: true for
        // is_permission_granted, the text "granted" for the other three names.
        if (name == "is_permission_granted") return ok(true);
        if (name == "request_permission" || name == "permission_state" || name == "check_permissions") {
            return ok(Value("granted"));
        }
        if (name == "notify" || name == "show") {
            auto title = string_arg(args, operation, "title");
            if (!title) return std::unexpected(title.error());
            const Value* body = arg(args, "body");
            // Only the title is required. A body that is missing or not a string is sent as empty
            // text.
            auto r = app.desktop().notify(*title, body && body->is_string() ? body->as_string() : std::string());
            if (!r) return std::unexpected(r.error());
            return ok();
        }
    }
    if (service == "deep-link" && name == "get_current" && app.has_service(Service::deep_link)) {
        const auto links = app.current_deep_links();
        // No links gives the default empty reply, not an empty array, so a page has to handle both
        // shapes.
        if (links.empty()) return ok();
        json::Array out;
        for (const auto& l : links) out.emplace_back(l);
        return ok(Value(std::move(out)));
    }
    // Reached by unknown services, by unknown names of the services tested just above, and by
    // services the application was not given.
    return std::unexpected("Shell operation " + std::string(operation) + " is not available on this platform");
}

}  // namespace od::shell
