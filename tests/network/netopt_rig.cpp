/*
 * Simulates the Windows side of network tuning in memory and records what the service does to it.
 * StackRunner turns a process request into a journal line, hands that line to on_run, then answers
 * from an override or from its table of TCP globals, which netsh "set" calls change and the
 * globals script reads back. Rig seeds the registry, connects the runner and the monitor to one
 * journal and builds the service over them. Registry writes are merged in just before the next
 * tool or monitor line, so take() returns them in the order they happened.
 */
#include "netopt_rig.h"

#include <gtest/gtest.h>

namespace od::network::testing {

using platform::ProcessError;
using platform::ProcessErrorKind;

namespace {

// The netsh setting names differ from the keys in the script's JSON, so a set must be stored under
// the name that is read back later. Names such as rsc and timestamps are the same on both sides
// and pass through.
std::string globals_key(std::string_view setting) {
    if (setting == "autotuninglevel") return "autotuning";
    if (setting == "congestionprovider") return "congestion";
    if (setting == "ecncapability") return "ecn";
    return std::string(setting);
}

}  // namespace

// Scripts are recognised by a cmdlet in the last argument and shortened to a fixed label. The
// globals test comes first, so a script that names both cmdlets counts as "ps: globals". Overrides
// are looked up by the same text, so a change here changes their keys too.
std::string StackRunner::describe(const platform::ProcessRequest& request) {
    const std::string program = platform::program_short_name(request.program);
    if (program == "powershell" && !request.args.empty()) {
        const std::string& script = request.args.back();
        if (script.find("Get-NetOffloadGlobalSetting") != std::string::npos) return "ps: globals";
        if (script.find("Get-NetAdapterRsc") != std::string::npos) return "ps: state";
        return "ps: " + script;
    }
    std::string line = program;
    for (const auto& arg : request.args) line += " " + arg;
    return line;
}

std::string StackRunner::globals_json() const {
    json::Object object;
    for (const auto& [key, value] : globals) object.insert_or_assign(key, json::Value(value));
    return json::to_json(json::Value(std::move(object)));
}

std::expected<platform::ProcessOutput, ProcessError> StackRunner::run(const platform::ProcessRequest& request) {
    // The line goes out before an answer is chosen, so failed and overridden runs are journalled
    // too, and a hook can change the registry before the caller sees the result.
    const std::string line = describe(request);
    if (on_run) on_run(line);
    if (auto found = overrides.find(line); found != overrides.end()) {
        // An error, if set, wins over the exit code and output. An overridden "set" returns here
        // and leaves the globals table as it was.
        const platform::FakeAnswer& answer = found->second;
        if (answer.error) return std::unexpected(*answer.error);
        return platform::ProcessOutput{answer.exit_code, answer.out, answer.err};
    }
    const std::string program = platform::program_short_name(request.program);
    const auto& args = request.args;
    if (program == "netsh") {
        if (args.size() >= 5 && args[0] == "int" && args[1] == "tcp" && args[2] == "set") {
            // The last argument holds the assignment for both the global and the supplemental
            // form. From "congestionprovider=cubic" the part before the equals sign maps to the
            // key "congestion" and "cubic" becomes its value.
            const std::string& assignment = args.back();
            const auto equals = assignment.find('=');
            const std::string setting = assignment.substr(0, equals);
            // An ignored setting still gets the "Ok." answer and keeps its old value, which is how
            // a test makes the later confirmation fail.
            bool ignored = false;
            for (const auto& name : ignored_settings) ignored = ignored || name == setting;
            if (!ignored) globals[globals_key(setting)] = assignment.substr(equals + 1);
            return platform::ProcessOutput{0, "Ok.\r\n\r\n", ""};
        }
        return platform::ProcessOutput{0, "Ok.\r\n", ""};
    }
    if (program == "ipconfig")
        return platform::ProcessOutput{0, "Successfully flushed the DNS Resolver Cache.\r\n", ""};
    if (program == "powershell") {
        if (line == "ps: globals") return platform::ProcessOutput{0, globals_json() + "\r\n", ""};
        if (line == "ps: state") return platform::ProcessOutput{0, state_output, ""};
    }
    // Reached by unknown programs and also by PowerShell scripts that match neither label.
    return std::unexpected(ProcessError{ProcessErrorKind::not_available, program + " is not scripted"});
}

std::expected<std::uint32_t, ProcessError> StackRunner::start_detached(const platform::ProcessRequest&) {
    return std::unexpected(ProcessError{ProcessErrorKind::refused, "not scripted"});
}

std::expected<std::unique_ptr<platform::ChildProcess>, ProcessError> StackRunner::spawn_piped(
    const platform::ProcessRequest&) {
    return std::unexpected(ProcessError{ProcessErrorKind::refused, "not scripted"});
}

std::expected<std::filesystem::path, ProcessError> StackRunner::system_tool_path(const platform::SystemTool&) const {
    return std::unexpected(ProcessError{ProcessErrorKind::refused, "not scripted"});
}

Rig::Rig() {
    backup = dir.path() / "netopt_backup_v2.json";
    app->set_app_data_dir(dir.path());
    add_interface(kIf1, "DhcpIPAddress", platform::RegValue::sz("192.168.1.20"));
    add_interface(kIf2, "IPAddress", platform::RegValue::multi_sz({"10.0.0.5"}));
    add_interface(kIf3, "DhcpIPAddress", platform::RegValue::sz("0.0.0.0"));
    registry->clear_writes();
    // Flushing first puts registry writes made since the last call ahead of this line. A test that
    // installs its own on_run loses the runner's lines from the journal.
    auto record = [this](const std::string& line) {
        flush_registry();
        journal_.push_back(line);
    };
    stack->on_run = record;
    monitor->on_call = record;
    deps.processes = stack;
    deps.registry = registry;
    deps.environment = environment;
    deps.clock = clock;
    deps.monitor = monitor;
    rebuild();
}

Rig::~Rig() {
    // Stops the watcher while the fakes and the temporary folder still exist, because its thread
    // uses them.
    if (tuning) tuning->stop_auto_game_watcher();
}

void Rig::rebuild() {
    // The old service's watcher has to end before a second service works on the same fakes.
    if (tuning) tuning->stop_auto_game_watcher();
    tuning = NetworkTuning::create(deps);
}

void Rig::flush_registry() {
    const auto writes = registry->writes();
    for (std::size_t i = seen_writes_; i < writes.size(); ++i) {
        // Key creations are skipped but still counted in seen_writes_, so they are not looked at
        // again.
        if (!writes[i].starts_with("create ")) journal_.push_back(writes[i]);
    }
    seen_writes_ = writes.size();
}

std::vector<std::string> Rig::take() {
    flush_registry();
    return std::exchange(journal_, {});
}

void Rig::add_interface(const std::string& id, const char* value_name, platform::RegValue address) {
    // Drops the five characters "HKLM\", as the hive is passed separately, and puts the id in
    // braces.
    const std::string path = std::string(kInterfacesKey).substr(5) + "\\{" + id + "}";
    ASSERT_TRUE(platform::write_value(*registry, platform::Hive::local_machine, path, value_name, address));
}

void Rig::set_dword(std::string_view key, std::string_view name, std::uint32_t value) {
    ASSERT_TRUE(platform::write_value(*registry, platform::Hive::local_machine, key.substr(5), name,
                                      platform::RegValue::dword(value)));
    // Empties the whole journal, not just this write, so call it before the steps under test.
    take();
}

std::optional<std::uint32_t> Rig::dword(std::string_view key, std::string_view name) {
    return platform::read_dword(*registry, platform::Hive::local_machine, key.substr(5), name);
}

void Rig::write_backup(const Snapshot& snapshot) {
    auto written = write_netopt_backup(backup, snapshot);
    ASSERT_TRUE(written) << written.error();
}

// The nagle entry mixes absent values with a number, so a restore from it has to delete as well as
// write.
Snapshot sample_snapshot(std::string status) {
    Snapshot s;
    s.version = 2;
    s.status = std::move(status);
    s.timestamp = "2026-01-02T03:04:05+00:00";
    s.autotuning = "normal";
    s.throttle = 10;
    s.responsiveness = 20;
    s.nagle[kIf1] = {{"TcpAckFrequency", std::nullopt}, {"TCPNoDelay", 1u}, {"TcpDelAckTicks", std::nullopt}};
    s.congestion = "cubic";
    s.ecn = "disabled";
    s.rsc = true;
    s.timestamps = "allowed";
    return s;
}

}  // namespace od::network::testing
