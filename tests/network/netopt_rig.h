#pragma once
// Network tuning on fakes: a registry, a Windows TCP stack as netsh, ipconfig and the cmdlets show
// it, a network monitor and a clock, with one journal of what tuning did in the order it did it:
//
//   set HKLM\SOFTWARE\...\SystemProfile "NetworkThrottlingIndex" REG_DWORD 4294967295
//   delete_value HKLM\SYSTEM\...\{1111...} "TcpAckFrequency"
//   netsh int tcp set supplemental Internet congestionprovider=cubic
//   ps: globals            (the TCP globals / confirmation script)
//   ps: state              (the scan's state script)
//   apply_background_priority onedrive.exe,... -1
//
// Key creations are left out, as in the tweak journals.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/fake/fake_shell.h"
#include "network/fake/monitor_fake.h"
#include "network/netopt.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/file_fixture.h"

namespace od::network::testing {

inline const std::string kIf1 = "11111111-1111-1111-1111-111111111111";
inline const std::string kIf2 = "22222222-2222-2222-2222-222222222222";
inline const std::string kIf3 = "33333333-3333-3333-3333-333333333333";

// netsh, ipconfig and PowerShell of a Windows machine, over a table of TCP globals.
class StackRunner final : public platform::ProcessRunner {
public:
    std::map<std::string, std::string> globals{{"autotuning", "Normal"},
                                               {"congestion", "CUBIC"},
                                               {"ecn", "Disabled"},
                                               {"timestamps", "Allowed"},
                                               {"rsc", "Enabled"}};
    // What the scan's state script prints.
    std::string state_output;
    // Journal line -> the answer instead of the simulated one (kept until erased).
    std::map<std::string, platform::FakeAnswer> overrides;
    // Settings that netsh accepts but that do not stay (read back unchanged).
    std::vector<std::string> ignored_settings;
    std::function<void(const std::string&)> on_run;

    std::expected<platform::ProcessOutput, platform::ProcessError> run(
        const platform::ProcessRequest& request) override;
    std::expected<std::uint32_t, platform::ProcessError> start_detached(const platform::ProcessRequest&) override;
    std::expected<std::unique_ptr<platform::ChildProcess>, platform::ProcessError> spawn_piped(
        const platform::ProcessRequest&) override;
    std::expected<std::filesystem::path, platform::ProcessError> system_tool_path(
        const platform::SystemTool&) const override;

    static std::string describe(const platform::ProcessRequest& request);
    std::string globals_json() const;
};

struct Rig {
    Rig();
    ~Rig();

    std::vector<std::string> take();  // the journal since the last take
    void add_interface(const std::string& id, const char* value_name, platform::RegValue address);
    void set_dword(std::string_view key, std::string_view name, std::uint32_t value);
    std::optional<std::uint32_t> dword(std::string_view key, std::string_view name);
    NetworkTuning::Guard lock() { return *tuning->lock_tuning(); }
    std::expected<Snapshot, std::string> backup_file() { return load_netopt_backup(backup); }
    void write_backup(const Snapshot& snapshot);
    // Builds the service again from `deps` (after a test changed them).
    void rebuild();

    platform::file_fixture::TempDir dir;
    std::filesystem::path backup;
    std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
    std::shared_ptr<StackRunner> stack = std::make_shared<StackRunner>();
    std::shared_ptr<platform::FakeEnvironment> environment =
        std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string>{}, true);
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<fake::FakeMonitor> monitor = std::make_shared<fake::FakeMonitor>();
    std::shared_ptr<commands::fake::FakeApp> app = std::make_shared<commands::fake::FakeApp>();
    NetoptDeps deps;
    std::shared_ptr<NetworkTuning> tuning;

private:
    void flush_registry();
    std::vector<std::string> journal_;
    std::size_t seen_writes_ = 0;
};

// A backup as a gaming apply over kIf1 would have written it.
Snapshot sample_snapshot(std::string status = "active");

}  // namespace od::network::testing
