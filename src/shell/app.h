#pragma once
// The application: what start-up assembles (shared state, services, handlers, the command
// dispatcher), built with the configuration and run on a Desktop. It is the application handle
// that commands and handlers use: events to the pages, windows by label, folders.

#include "commands/app_handle.h"
#include "config/builtin_config.h"
#include "shell/desktop.h"
#include "shell/subsystems.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

namespace od::shell {

// The shell's services, in the order start-up registers them.
enum class Service { single_instance, opener, logger, updater, process, notification, store, deep_link };
std::string_view service_name(Service service);

class KeyValueStores;

class App final : public commands::AppHandle, public DesktopEvents, public std::enable_shared_from_this<App> {
public:
    explicit App(Desktop& desktop);
    ~App() override;

    // ---- Assembly (start-up, before build) -------------------------------------------------------

    // Shared state, one object per type for the life of the process. Managing a type twice is a
    // programming error: it raises a fatal error.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        manage_erased(std::type_index(typeid(T)), std::move(object), typeid(T).name());
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }

    void add_service(Service service);
    const std::vector<Service>& services() const { return services_; }
    bool has_service(Service service) const;

    using SecondLaunchHandler = std::function<void(App&, const SecondLaunch&)>;
    using SetupStep = std::function<std::expected<void, std::string>(App&)>;
    using WindowEventHandler = std::function<void(App&, std::string_view label, WindowEvent&)>;
    using RunEventHandler = std::function<void(App&, RunEvent)>;

    void set_second_launch_handler(SecondLaunchHandler handler) { on_second_launch_ = std::move(handler); }
    void set_setup(SetupStep setup);
    void set_window_event_handler(WindowEventHandler handler);
    void set_invoke_handler(commands::InvokeHandler handler);

    // What was handed to the application, in order: "state <type>", "service <name>", "setup step",
    // "window-event handler", "command dispatcher", "run-event handler". Shared state and services
    // have to be in place before anything that may use them.
    const std::vector<std::string>& registrations() const { return registrations_; }

    SubsystemHooks& hooks() { return hooks_; }

    // ---- Build and run -------------------------------------------------------------------------

    // Takes the configuration and this launch's command line; with the single-instance service,
    // hands the launch to a running instance instead (handed_over: the caller ends quietly; stopped:
    // the desktop has told the user why the start ends).
    std::expected<Desktop::Instance, std::string> build(config::BuiltInConfig config, SecondLaunch launch);

    // Runs the event loop with the run-event handler; returns the exit code.
    int run(RunEventHandler on_run_event);

    // ---- For handlers and commands -------------------------------------------------------------

    Desktop& desktop() { return desktop_; }
    const config::BuiltInConfig& config() const { return config_; }
    const std::vector<std::string>& launch_args() const { return launch_.args; }

    // The deep-link service: the links of the program's scheme present at launch (normalised
    // texts), and listeners of its new-URL event (payload: JSON array of URL texts).
    std::vector<std::string> current_deep_links() const;
    void listen_deep_links(std::function<void(std::string_view payload)> listener);
    void announce_deep_links(const std::vector<std::string>& urls);

    // A window request from any thread, carried to the window thread; failures are dropped.
    void request_window(std::string label, WindowAction action);

    // Event listeners registered by the pages (window thread).
    void add_listener(const std::string& label, const std::string& event, std::uint64_t id);
    void remove_listener(const std::string& label, const std::string& event, std::uint64_t id);
    std::size_t listener_count(std::string_view label, std::string_view event) const;
    void deliver_to(std::string_view label, std::string_view event, std::string_view payload_json);

    KeyValueStores& stores() { return *stores_; }

    // ---- commands::AppHandle -------------------------------------------------------------------
    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload_json) override;
    std::expected<std::shared_ptr<commands::Window>, std::string> window(std::string_view label) override;
    std::expected<std::filesystem::path, std::string> resource_dir() override;
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    std::expected<std::filesystem::path, std::string> app_local_data_dir() override;

    // ---- DesktopEvents -------------------------------------------------------------------------
    std::expected<void, std::string> on_ready() override;
    void on_window_event(std::string_view label, WindowEvent& event) override;
    void on_page_call(PageCall call) override;
    void on_run_event(RunEvent event) override;
    void on_second_launch(SecondLaunch launch) override;

private:
    void manage_erased(std::type_index type, std::shared_ptr<void> object, const char* name);
    std::shared_ptr<void> state_erased(std::type_index type) const;
    void refresh_windows();
    std::expected<void, std::string> run_setup();

    Desktop& desktop_;
    config::BuiltInConfig config_;
    SecondLaunch launch_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<Service> services_;
    SecondLaunchHandler on_second_launch_;
    SetupStep setup_;
    bool setup_waits_for_paint_ = false;  // window thread only
    WindowEventHandler on_window_event_;
    RunEventHandler on_run_event_;
    commands::InvokeHandler invoke_handler_;
    SubsystemHooks hooks_;
    std::unique_ptr<KeyValueStores> stores_;
    std::vector<std::string> registrations_;

    mutable std::mutex mutex_;  // guards the members below, read from any thread
    std::set<std::string, std::less<>> open_windows_;
    std::vector<std::function<void(std::string_view)>> deep_link_listeners_;

    // label -> event -> listener ids (window thread only)
    std::map<std::string, std::multimap<std::string, std::uint64_t>, std::less<>> listeners_;
};

// The shell operations that pages call (after the permission check), in shell_ops.cpp.
commands::Reply run_shell_operation(App& app, std::string_view window_label, std::string_view operation,
                                    std::string_view args_json);

// The updater's operations and the closing of its resources (after the permission check), in
// updater_ops.cpp: they reply later, from a worker. Without an Updater in the shared state they
// answer as unavailable.
void run_updater_operation(App& app, PageCall call);
inline bool is_updater_operation(std::string_view operation) {
    return operation.starts_with("updater:") || operation == "resources:close";
}

}  // namespace od::shell
