/*
 * Keeps what start-up registers and carries traffic between the pages, the commands and the
 * desktop. After assembly, build stores the configuration and launch, and run enters the desktop's
 * loop, which calls back through the on_ functions. Page calls split into shell operations, which
 * pass a permission check, and program commands, which must come from a local page and go to the
 * invoke handler. Events travel the other way, posted to the window thread. The mutex covers the
 * open window labels and deep-link listeners; the pages' listener table has no lock and belongs to
 * the window thread. The object must be owned by a shared_ptr, because it hands out references to
 * itself.
 */
#include "shell/app.h"

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "shell/flags.h"
#include "shell/key_value_store.h"
#include "base/url.h"

#include <algorithm>

namespace od::shell {
namespace {

// A window as commands see it: requests carried to the window thread.
class WindowRef final : public commands::Window {
public:
    WindowRef(std::weak_ptr<App> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
    std::string label() const override { return label_; }
    std::expected<void, std::string> show() override { return request(WindowAction::show); }
    std::expected<void, std::string> hide() override { return request(WindowAction::hide); }
    std::expected<void, std::string> set_focus() override { return request(WindowAction::focus); }

private:
    // Success means only that the request was passed on: request_window drops the outcome, so a
    // window closed in the meantime goes unnoticed here.
    std::expected<void, std::string> request(WindowAction action) {
        auto app = app_.lock();
        if (!app) return std::unexpected("the application has ended");
        app->request_window(label_, action);
        return {};
    }
    // Weak, so a command that keeps a window handle does not keep the application alive.
    std::weak_ptr<App> app_;
    std::string label_;
};

// A page call's name is whatever the page sent: the log keeps at most 256 bytes of it, so that a
// page cannot fill the log through it, and marks a cut one with "…".
std::string page_call_name_for_log(std::string_view name) {
    std::string shown(od::text::utf8_prefix(name, 256));
    // A shorter result is the sign of a cut. A name of exactly 256 bytes is logged whole and
    // unmarked; one of 300 keeps at most 256 bytes and then gets the mark.
    if (shown.size() < name.size()) shown += "…";
    return shown;
}

}  // namespace

std::string_view service_name(Service service) {
    switch (service) {
        case Service::single_instance: return "single-instance";
        case Service::opener: return "opener";
        case Service::logger: return "logger";
        case Service::updater: return "updater";
        case Service::process: return "process";
        case Service::notification: return "notification";
        case Service::store: return "store";
        case Service::deep_link: return "deep-link";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new service lacks its name.
    return "?";
}

App::App(Desktop& desktop) : desktop_(desktop), stores_(std::make_unique<KeyValueStores>()) {}
// Defined here because the header only declares KeyValueStores, and the unique_ptr needs the
// complete type to delete it.
App::~App() = default;

void App::manage_erased(std::type_index type, std::shared_ptr<void> object, const char* name) {
    // emplace does not overwrite: for a type that is already present the first object stays and
    // the fatal error follows.
    if (!states_.emplace(type, std::move(object)).second) {
        od::panic_message(std::string("state is already managed: ") + name);
    }
    registrations_.push_back(std::string("state ") + name);
}

// Gives null for a type that was never managed, and so does state<T>(). The map has no lock, so
// managing has to be finished before other threads look things up.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
    const auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

void App::add_service(Service service) {
    services_.push_back(service);
    registrations_.push_back("service " + std::string(service_name(service)));
}

void App::set_setup(SetupStep setup) {
    setup_ = std::move(setup);
    registrations_.emplace_back("setup step");
}

void App::set_window_event_handler(WindowEventHandler handler) {
    on_window_event_ = std::move(handler);
    registrations_.emplace_back("window-event handler");
}

// Until this is set, each program command from a local page is answered as not found.
void App::set_invoke_handler(commands::InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    registrations_.emplace_back("command dispatcher");
}

bool App::has_service(Service service) const { return std::ranges::find(services_, service) != services_.end(); }

std::expected<Desktop::Instance, std::string> App::build(config::BuiltInConfig config, SecondLaunch launch) {
    config_ = std::move(config);
    launch_ = std::move(launch);
    if (has_service(Service::store)) {
        // A missing data folder does not fail the build; the stores are then simply not given one.
        if (auto dir = desktop_.app_data_dir()) stores_->set_folder(*dir);
    }
    // Without the single-instance service nothing is claimed and each launch counts as primary.
    auto instance =
        has_service(Service::single_instance) ? desktop_.claim_single_instance(launch_) : Desktop::Instance::primary;
    // The updater hook runs only in the instance that goes on. A launch that was handed over,
    // stopped or failed returns its result untouched, and the caller must look at it before
    // calling run.
    if (instance && *instance == Desktop::Instance::primary && has_service(Service::updater) &&
        hooks_.configure_updater) {
        hooks_.configure_updater(*this);
    }
    return instance;
}

// The handler is stored before the loop is entered, since run events arrive from inside
// desktop_.run.
int App::run(RunEventHandler on_run_event) {
    on_run_event_ = std::move(on_run_event);
    registrations_.emplace_back("run-event handler");
    return desktop_.run(*this, config_);
}

std::vector<std::string> App::current_deep_links() const {
    std::vector<std::string> out;
    if (!has_service(Service::deep_link)) return out;
    // Starts at 1 because the first argument is by convention the program itself. Arguments that
    // do not parse as a URL or have another scheme are skipped without an error.
    for (std::size_t i = 1; i < launch_.args.size(); ++i) {
        const auto url = parse_url(launch_.args[i]);
        if (url && url->scheme == config::deep_link_scheme) out.push_back(url->serialize());
    }
    return out;
}

void App::listen_deep_links(std::function<void(std::string_view payload)> listener) {
    std::lock_guard lock(mutex_);
    deep_link_listeners_.push_back(std::move(listener));
}

void App::announce_deep_links(const std::vector<std::string>& urls) {
    json::Array array;
    for (const auto& u : urls) array.emplace_back(u);
    const std::string payload = json::to_text(json::Value(std::move(array)));
    std::vector<std::function<void(std::string_view)>> listeners;
    {
        std::lock_guard lock(mutex_);
        // The list is copied under the lock and called without it, so a listener may itself call
        // listen_deep_links without a deadlock; one added that way first hears the next
        // announcement.
        listeners = deep_link_listeners_;
    }
    for (auto& l : listeners) l(payload);
}

void App::request_window(std::string label, WindowAction action) {
    auto run = [this, label = std::move(label), action] { (void)desktop_.window_action(label, action); };
    // On the window thread the action is done before this returns; from any other thread it is
    // only queued, so the caller cannot count on its effect yet.
    if (desktop_.on_window_thread()) {
        run();
    } else {
        desktop_.post(std::move(run));
    }
}

void App::add_listener(const std::string& label, const std::string& event, std::uint64_t id) {
    // Duplicates are kept: the same id added twice counts as two listeners and takes two removals.
    listeners_[label].emplace(event, id);
}

void App::remove_listener(const std::string& label, const std::string& event, std::uint64_t id) {
    const auto it = listeners_.find(label);
    if (it == listeners_.end()) return;
    auto [first, last] = it->second.equal_range(event);
    for (auto i = first; i != last; ++i) {
        if (i->second == id) {
            // The erase invalidates the iterator, so the loop must end here; one entry goes per
            // call. An unknown label, event or id changes nothing.
            it->second.erase(i);
            break;
        }
    }
}

std::size_t App::listener_count(std::string_view label, std::string_view event) const {
    const auto it = listeners_.find(label);
    if (it == listeners_.end()) return 0;
    // The inner map has no transparent comparison, unlike the outer one, so the event name has to
    // be made a string first.
    return it->second.count(std::string(event));
}

// One delivery is made per window however many listeners it has: three listeners for an event
// still mean a single deliver_event call, and none means no call at all.
void App::deliver_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    const std::size_t n = listener_count(label, event);
    if (n == 0) return;
    desktop_.deliver_event(label, event, payload_json);
    od::log::debug("orvanesuite::shell", "event " + std::string(event) + " delivered to " + std::to_string(n) +
                                             " listener(s) in " + std::string(label));
}

std::expected<void, std::string> App::emit(std::string_view event, std::string_view payload_json) {
    // The payload becomes part of a script run in the pages: only a complete JSON text may pass.
    if (!json::parse(payload_json)) return std::unexpected("event payload is not valid JSON");
    // Carried to the window thread in every case, so events keep the order in which they were sent.
    desktop_.post([self = weak_from_this(), event = std::string(event), payload = std::string(payload_json)] {
        // A queued event holds only a weak reference, so it does not prolong the application's
        // life and is dropped if the application is gone.
        auto app = self.lock();
        if (!app) return;
        std::vector<std::string> labels;
        // The labels are copied first so that the loop does not walk the listener map during
        // delivery. Who listens is decided now, on the window thread, not when the event was sent.
        for (const auto& [label, _] : app->listeners_) labels.push_back(label);
        for (const auto& label : labels) app->deliver_to(label, event, payload);
    });
    return {};
}

// Success means the payload was valid and the event was queued. An unknown label is no error:
// deliver_to finds no listeners for it and sends nothing.
std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              std::string_view payload_json) {
    if (!json::parse(payload_json)) return std::unexpected("event payload is not valid JSON");
    desktop_.post([self = weak_from_this(), label = std::string(label), event = std::string(event),
                   payload = std::string(payload_json)] {
        if (auto app = self.lock()) app->deliver_to(label, event, payload);
    });
    return {};
}

std::expected<std::shared_ptr<commands::Window>, std::string> App::window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Checks the recorded labels rather than asking the desktop, which lets any thread call this.
    // The window may still close after the handle is returned.
    if (!open_windows_.contains(label)) return std::unexpected("window not found");
    return std::make_shared<WindowRef>(weak_from_this(), std::string(label));
}

std::expected<std::filesystem::path, std::string> App::resource_dir() { return desktop_.resource_dir(); }
std::expected<std::filesystem::path, std::string> App::app_data_dir() { return desktop_.app_data_dir(); }
std::expected<std::filesystem::path, std::string> App::app_local_data_dir() { return desktop_.app_local_data_dir(); }

void App::refresh_windows() {
    // The desktop is asked before the lock is taken, so the mutex is never held during that call.
    const auto labels = desktop_.window_labels();
    std::lock_guard lock(mutex_);
    open_windows_ = {labels.begin(), labels.end()};
}

std::expected<void, std::string> App::on_ready() {
    refresh_windows();
    if (!setup_) return {};
    // Setup (the tray, the sensor sidecar, the saved state, the start-up checks) can wait until the
    // main window shows its first picture: done earlier it holds the window thread while the web
    // view starts, and its processes compete with the page's. A start with no window to see runs
    // it at once.
    const bool main_shown = desktop_.has_window(config::main_window_label) && !flags().start_hidden.load();
    // Both conditions are needed: with a desktop that reports no first paint, or with the main
    // window hidden or absent, the wait might never end and setup would not run.
    if (desktop_.reports_first_paint() && main_shown) {
        setup_waits_for_paint_ = true;
        od::log::debug("orvanesuite::shell", "setup waits for the main window's first paint");
        return {};
    }
    return run_setup();
}

std::expected<void, std::string> App::run_setup() {
    // Cleared before the step runs, so a further first paint, even one arriving during setup, does
    // not start it again. The step itself is known to be set, because on_ready returns early
    // without one.
    setup_waits_for_paint_ = false;
    // A setup that fails leaves a program without its tray or workers: that is fatal.
    if (auto done = setup_(*this); !done) od::panic_message("setup failed: " + done.error());
    return {};
}

void App::on_window_event(std::string_view label, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::first_paint) {
        // Paints of other windows, and later paints of the main one, are ignored, and first paints
        // are never passed to the window-event handler.
        if (setup_waits_for_paint_ && label == config::main_window_label) (void)run_setup();
        return;
    }
    if (event.kind == WindowEvent::Kind::page_loaded) {
        // A newly loaded page knows nothing of the previous page's listeners; keeping their ids
        // would let listener_count report listeners that no longer exist.
        listeners_.erase(std::string(label));
        return;
    }
    // Unlike the two cases above, this one goes on to the handler. By then the label is gone, so
    // window() already fails for it, and the lock has been released, so the handler may call
    // window().
    if (event.kind == WindowEvent::Kind::destroyed) {
        listeners_.erase(std::string(label));
        std::lock_guard lock(mutex_);
        open_windows_.erase(std::string(label));
    }
    if (on_window_event_) on_window_event_(*this, label, event);
    // Skipped after a destroy: if the desktop still listed the closing window, a refresh would
    // bring back the label just erased.
    if (event.kind != WindowEvent::Kind::destroyed) refresh_windows();
}

void App::on_page_call(PageCall call) {
    // With no responder there is no one to answer, so the call is dropped before anything is
    // logged or run.
    if (!call.responder) return;
    od::log::debug("orvanesuite::shell", std::string("page call ") +
                                             (call.kind == PageCall::Kind::shell ? "shell " : "command ") +
                                             page_call_name_for_log(call.name) + " from " + call.window_label);
    if (call.kind == PageCall::Kind::shell) {
        if (auto allowed = config_.permissions.check(call.name, call.window_label, call.local_page); !allowed) {
            call.responder->respond(std::unexpected(allowed.error()));
            return;
        }
        // Updater operations reply later through the responder inside the call, so the whole call
        // is moved to them and nothing is answered here. The test follows the permission check,
        // which therefore covers them too.
        if (is_updater_operation(call.name)) return run_updater_operation(*this, std::move(call));
        call.responder->respond(run_shell_operation(*this, call.window_label, call.name, call.args_json));
        return;
    }
    // The program's commands answer only its own pages: a page from anywhere else (a navigation
    // that got past the platform layer's guard, for instance) is refused before the dispatcher.
    if (!call.local_page) {
        call.responder->respond(
            std::unexpected("Command " + call.name + " refused: the call did not come from the program's own pages"));
        return;
    }
    commands::Invocation invocation;
    invocation.command = call.name;
    invocation.payload = commands::Payload{commands::Payload::Kind::json, call.args_json};
    invocation.view = commands::CallingView{call.window_label, true};
    // A strong reference, so the application lives at least as long as the invocation holds it.
    invocation.app = shared_from_this();
    // Copied rather than moved, because the responder is needed again below if the handler does
    // not take the command.
    invocation.responder = call.responder;
    if (!invoke_handler_ || !invoke_handler_(std::move(invocation))) {
        // A handler that returns false leaves the reply to this line, so it must not have answered
        // itself.
        call.responder->respond(std::unexpected(commands::command_not_found_text(call.name)));
    }
}

void App::on_run_event(RunEvent event) {
    if (on_run_event_) on_run_event_(*this, event);
}

void App::on_second_launch(SecondLaunch launch) {
    // Both the service and a handler are needed; otherwise the second launch is ignored.
    if (has_service(Service::single_instance) && on_second_launch_) on_second_launch_(*this, launch);
}

}  // namespace od::shell
