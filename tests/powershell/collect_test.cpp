// Scripts for the script check (check_scripts.ps1) that the other tests do not hand to a fake
// runner, and outside text through every builder that puts it into a PowerShell script.
//
// Each probe row hands a probe (hostile text between two markers) to a builder the way a page's value
// reaches it, through the fake runner, which leaves the script in the capture folder
// (platform/fake/powershell_capture.h). The script check (check_scripts.ps1) then proves with
// PowerShell's own parser that each probe is held by one single-quoted string constant, whole.
// This test makes sure every probe did reach a script, so that the check has something to hold.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assistant/voice_input.h"
#include "games/obs_install.h"
#include "maintenance/cleanup_backend.h"
#include "maintenance/startup_apps.h"
#include "maintenance/system_tools.h"
#include "platform/fake/powershell_capture.h"
#include "platform/fake/process_fake.h"
#include "platform/powershell.h"
#include "network/connections.h"
#include "network/mtu.h"
#include "network/net_checks.h"
#include "network/netopt.h"
#include "network/netopt_system.h"
#include "network/physical_adapters.h"
#include "network/wifi.h"
#include "network/adapter_runner.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/file_system_fake.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/registry_fake.h"
#include "polling/polling_script.h"
#include "maintenance/startup_collector.h"
#include "programs/bloatware.h"
#include "programs/leftover_removal.h"
#include "protection/security.h"
#include "settings/region_language.h"
#include "tweaks/services.h"

namespace od {
namespace {

using platform::FakeAnswer;
using platform::FakeProcessRunner;
using platform::ProcessRunner;

// The markers check_scripts.ps1 looks for (letters only, so that no cleaning of the text drops
// them). Between them: every character that ends or escapes a PowerShell literal, and code.
constexpr std::string_view kStart = "XPROBEBEGINX";
constexpr std::string_view kEnd = "XPROBEENDX";
const std::vector<std::string> kHostile = {
    "'; Stop-Computer; '",
    "\xE2\x80\x99; Stop-Computer; \xE2\x80\x98",  // typographic quotes end a literal too
    "\xE2\x80\x9A$(Stop-Computer)\xE2\x80\x9B",
    "\" + $(Stop-Computer) + \"",
    "`'; #",
    "a\nStop-Computer\n#",
};

void run_script(ProcessRunner& runner, const std::string& script) {
    (void)platform::run_powershell_inline(runner, script);
}

struct Row {
    std::string name;
    std::function<void(ProcessRunner&, const std::string&)> build;
};

std::vector<Row> rows() {
    using tweaks::ServiceAction;
    return {
        {"service start mode",
         [](ProcessRunner& r, const std::string& p) {
             (void)tweaks::set_service_start_mode(r, p, "disable", std::nullopt);
             for (auto action : {ServiceAction::stop, ServiceAction::enable, ServiceAction::disable}) {
                 const auto mode = tweaks::start_mode_for(action, std::nullopt);
                 run_script(r, tweaks::regular_service_script(p, action, mode));
                 run_script(r, tweaks::template_service_script(p, action, mode));
                 run_script(r, tweaks::template_verify_script(p, mode));
             }
         }},
        {"DNS servers",
         [](ProcessRunner& r, const std::string& p) {
             (void)tweaks::set_adapter_dns_servers(r, p, p);
             run_script(r, tweaks::dns_servers_script(p, p));
         }},
        {"region and language",
         [](ProcessRunner& r, const std::string& p) {
             (void)settings::set_system_region(r, p, 244);
             (void)settings::set_system_language(r, p);
             run_script(r, settings::region_script(p, 244));
             run_script(r, settings::language_script(p));
         }},
        {"start-up app switch",
         [](ProcessRunner& r, const std::string& p) {
             for (std::string_view place : {"HKCU", "HKLM", "HKCU-Synth", "Startup Folder"}) {
                 (void)maintenance::set_startup_app_status(r, p, true, place);
                 (void)maintenance::set_startup_app_status(r, p, false, place);
             }
         }},
        {"drive tools",
         [](ProcessRunner& r, const std::string& p) {
             (void)maintenance::analyze_drive_fragmentation(r, p);
             (void)maintenance::optimize_drive(r, p, true);
             run_script(r, maintenance::defrag_analysis_script(p));
             run_script(r, maintenance::optimize_drive_command(p, false));
         }},
        {"registry cleaner fix",
         [](ProcessRunner& r, const std::string& p) {
             maintenance::RegistryScanMemory memory;
             const std::vector<maintenance::RegistryFinding> findings = {
                 {"software", "HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", p, false},
                 {"startup", "HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Run", p, true},
             };
             memory.remember(findings);
             std::vector<std::string> entries;
             for (const auto& finding : findings) entries.push_back(maintenance::finding_line(finding));
             (void)maintenance::fix_registry_issues(r, memory, entries);
             for (const auto& finding : findings) run_script(r, maintenance::registry_fix_script(finding));
         }},
        {"restore point description",
         [](ProcessRunner& r, const std::string& p) { run_script(r, protection::creation_script(p)); }},
        {"listening phrases",
         [](ProcessRunner& r, const std::string& p) {
             (void)platform::run_powershell_encoded(
                 r, assistant::build_listen_script("es-ES", {p, "abrir " + p}, assistant::listen_timing(std::nullopt)));
         }},
        {"installer download folder",
         [](ProcessRunner& r, const std::string& p) {
             for (std::string_view id : {"obs", "streamlabs", "streamelements", "aitum"}) {
                 if (const auto* row = games::installer_row(id)) run_script(r, games::installer_script(*row, p));
             }
         }},
    };
}

TEST(PowerShellProbes, EveryBuilderPutsTheProbeIntoAScript) {
    for (const auto& row : rows()) {
        for (const auto& hostile : kHostile) {
            FakeProcessRunner runner;
            runner.otherwise(FakeAnswer::exit(0, "OK\n"));
            const std::string probe = std::string(kStart) + hostile + std::string(kEnd);
            row.build(runner, probe);
            std::size_t carried = 0;
            for (const auto& invocation : runner.invocations()) {
                const auto script = platform::powershell_script_of(invocation.request);
                if (script && script->find(kStart) != std::string::npos) ++carried;
            }
            EXPECT_GT(carried, 0u) << row.name << ": no script carried the probe " << hostile;
        }
    }
}

// Scripts whose own tests run them on stand-ins or real children: the four connection probes, the
// system file check, every cleanup step and the size report, and the leftover scan.
TEST(PowerShellCollection, ScriptsTheOtherTestsRunElsewhereGoThroughAFake) {
    auto runner = std::make_shared<FakeProcessRunner>();
    runner->otherwise(FakeAnswer::exit(0));
    const auto sources = network::script_probe_sources(runner);
    (void)sources.network();
    (void)sources.usb();
    (void)sources.pcie();
    (void)sources.displays();
    (void)maintenance::run_maintenance(*runner, "sfc", [](std::string_view, const std::string&) {});
    auto cleanup = maintenance::make_powershell_cleanup(runner);
    (void)cleanup->size_report();
    std::vector<const maintenance::CleanupStep*> steps;
    for (const auto& option : maintenance::cleanup_options()) {
        for (const auto& step : option.steps) steps.push_back(&step);
    }
    (void)cleanup->clean(steps);
    platform::ScriptFile file;
    file.script = std::string(programs::leftover_scan_script());
    (void)platform::run_powershell_file(*runner, file);
    platform::FakeRegistry registry;
    network::NetoptSystem system(*runner, registry);
    for (const std::string& script : {std::string(network::kStateScript), std::string(network::kTcpGlobalsScript),
                                      std::string(network::kInterfacesScript), std::string(network::kMtuRouteScript),
                                      network::mtu_guid_script(3), network::mtu_check_script(3)}) {
        (void)system.run_powershell(script);
    }
    (void)network::make_script_adapter_source(runner)->listing();
    // The adapter switch and the Wi-Fi stability pings, which their own tests answer through
    // stand-in sources.
    for (bool enable : {true, false}) {
        (void)network::run_encoded_powershell(*runner, network::adapter_change_script(7, enable),
                                              network::kAdapterChangeLimit);
    }
    (void)network::run_encoded_powershell(*runner, network::stability_ping_script({192, 168, 1, 1}),
                                          network::kStabilityScriptLimit);
    (void)platform::run_powershell_inline(*runner, polling::polling_adapter_script());
    // The start-up CPU observer, which a scheduled task runs.
    (void)platform::run_powershell_inline(*runner, maintenance::collector_script());
    {
        platform::FakeFileSystem files;
        platform::FakeEnvironment environment;
        platform::FakeClock clock;
        platform::FakeFolders folders(std::filesystem::temp_directory_path() / "od-collect-folders");
        programs::ProgramsContext context{
            registry, *runner, files, environment, clock, [] { return std::expected<std::string, std::string>("x"); }};
        const auto db = programs::read_bloat_db(programs::bloatware_db_text());
        ASSERT_TRUE(db.has_value());
        (void)programs::remove_bloatware(programs::BloatwareContext{context, folders, *db, nullptr}, {"Vendor.App"});
    }

    // The leftover scan's file is gone with its folder by now; the capture read it during the run.
    EXPECT_GE(runner->invocations().size(), 21u);
}

}  // namespace
}  // namespace od
