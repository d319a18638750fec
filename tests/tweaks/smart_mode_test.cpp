// Smart mode, the windowed-games preference, the services and DNS operations and the system
// drive probe, on the tweak harness: what each runs, in order, what it records and logs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "platform/file_fixture.h"
#include "tweak_harness.h"
#include "tweaks/services.h"
#include "tweaks/smart_mode.h"
#include "tweaks/system_drive.h"
#include "tweaks/windowed_games.h"

namespace od::tweaks {
namespace {

using platform::Hive;
using platform::RegistryOp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TweakHarness;

// Built through the platform layer from code 5, the same code inject_failure plants, so the
// expected text follows whatever wording the platform gives that error.
const std::string kDenied = platform::os_error(5).text();
// Long hive name, as it appears in lines sent to reg.exe. Values written straight through the
// registry layer show up in the journal with the short HKLM or HKCU form instead.
const std::string kHklm = "HKEY_LOCAL_MACHINE\\";

// Filters the captured records by exact level and target and keeps their order. A test can
// therefore compare whole lists without being disturbed by lines logged under another target.
std::vector<std::string> messages(const log::CaptureSink& sink, log::Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
        if (r.level == level && r.target == target) out.push_back(r.message);
    return out;
}

// Seeds a registry value before the code under test runs. The assertions return from this helper
// alone, so a failed seed marks the test as failed but the calling test still carries on.
void put(platform::Registry& registry, Hive hive, const std::string& path, const std::string& name,
         const platform::RegValue& value) {
    auto key = registry.create(hive, path, platform::key_access::all);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->set_value(name, value));
}

// ---- Expected steps ----------------------------------------------------------------------------

std::string reg_dword(const std::string& key, const std::string& name, std::uint32_t value) {
    // Journal form of a reg.exe call that adds a DWORD. Nothing is quoted, even for names with
    // spaces: "/v GPU Priority /t REG_DWORD /d 8 /f". Data is printed in decimal, which is why row
    // n8, whose data is hexadecimal, spells its line out.
    return "reg: add " + key + " /v " + name + " /t REG_DWORD /d " + std::to_string(value) + " /f";
}
std::string reg_sz(const std::string& key, const std::string& name, const std::string& value) {
    return "reg: add " + key + " /v " + name + " /t REG_SZ /d " + value + " /f";
}
// Journal form of a direct registry write with no child process. The leading "set " and the quoted
// value name matter beyond comparison, because inject_failure parses the line to find out which
// write to fail.
std::string hkcu(const std::string& path, const std::string& name, std::uint32_t value) {
    return "set HKCU\\" + path + " \"" + name + "\" REG_DWORD " + std::to_string(value);
}
std::string hklm(const std::string& path, const std::string& name, std::uint32_t value) {
    return "set HKLM\\" + path + " \"" + name + "\" REG_DWORD " + std::to_string(value);
}
// String data is put in quotes here, unlike the DWORD form and unlike the reg.exe form for
// strings.
std::string hkcu_sz(const std::string& path, const std::string& name, const std::string& value) {
    return "set HKCU\\" + path + " \"" + name + "\" REG_SZ \"" + value + "\"";
}
// The tool appears with its full System32 path in quotes and the arguments follow untouched. The
// log shows the bare tool name instead, as in "Executing CMD: ipconfig /flushdns".
std::string cmd(const std::string& tool, const std::string& arguments) {
    return "cmd: \"C:\\Windows\\System32\\" + tool + ".exe\" " + arguments;
}
std::string psh(const std::string& script) { return "psh: " + script; }

// PowerShell drive form of the key. It must stay above the two scripts that append it, since
// strings at namespace scope in one file are initialised from top to bottom.
const std::string kInterfaces = R"(HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)";

// The scripts below are compared character by character with what the tweak sends, so a change of
// wording or spacing in the tweak must be repeated here. This one compiles a small class with
// Add-Type, then calls its Set method, which asks ntdll for a timer resolution.
const std::string kTimerScript =
    "Add-Type -TypeDefinition 'using System; using System.Runtime.InteropServices; public static class TimerRes { "
    "[DllImport(\"ntdll.dll\")] private static extern int NtSetTimerResolution(uint DesiredResolution, bool "
    "SetResolution, out uint CurrentResolution); public static void Set() { uint current; NtSetTimerResolution(5000, "
    "true, out current); } }' -ErrorAction SilentlyContinue; [TimerRes]::Set()";
// The trailing wildcard matches each instance of the device, and a PC with none passes an empty
// pipeline and changes nothing. Confirmation is switched off so that no prompt waits for an
// answer. The p5 revert sends the same line with Enable-PnpDevice.
const std::string kHpetScript =
    "Get-PnpDevice -InstanceId 'ACPI\\PNP0103*' -ErrorAction SilentlyContinue | Disable-PnpDevice -Confirm:$false "
    "-ErrorAction SilentlyContinue";
// Walks the subkeys of the interfaces key and sets the value on each. With -Force an existing
// value is overwritten instead of raising an error, so the tweak can be applied twice.
const std::string kNoDelayScript = "Get-ChildItem -Path '" + kInterfaces +
                                   "' | ForEach-Object { New-ItemProperty -Path $_.PSPath -Name 'TcpNoDelay' -Value 1 "
                                   "-PropertyType DWord -Force -ErrorAction SilentlyContinue | Out-Null }";
// Same walk as the script above but with two values for each interface, and without the
// SilentlyContinue that the other script puts on New-ItemProperty.
const std::string kDelayedAckScript =
    "Get-ChildItem -Path '" + kInterfaces +
    "' | ForEach-Object { New-ItemProperty -Path $_.PSPath -Name 'TcpAckFrequency' -Value 1 -PropertyType DWord "
    "-Force | Out-Null; New-ItemProperty -Path $_.PSPath -Name 'TcpDelAckTicks' -Value 0 -PropertyType DWord -Force "
    "| Out-Null }";
// Skips instances whose setting is absent, not a DWORD, or neither 0 nor 1. A 1 is changed to 0
// and read back, and a value already 0 is counted too, so a second run still succeeds. The script
// throws when the count ends at 0, so a PC without the setting gets an error and not a false
// success.
const std::string kUsbScript =
    "$ErrorActionPreference = 'Stop'; $count = 0; $name = 'EnhancedPowerManagementEnabled'; foreach ($device in "
    "Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Enum\\USB') { foreach ($instance in Get-ChildItem -Path "
    "$device.PSPath) { $params = Join-Path $instance.PSPath 'Device Parameters'; if (-not (Test-Path -LiteralPath "
    "$params)) { continue }; $key = Get-Item -LiteralPath $params; if ($key.GetValueNames() -notcontains $name) { "
    "continue }; if ($key.GetValueKind($name) -ne [Microsoft.Win32.RegistryValueKind]::DWord) { continue }; $value = "
    "$key.GetValue($name); if ($value -ne 0 -and $value -ne 1) { continue }; if ($value -eq 1) { Set-ItemProperty "
    "-LiteralPath $params -Name $name -Value 0 -Type DWord; if ((Get-ItemProperty -LiteralPath $params -Name "
    "$name).$name -ne 0) { throw 'USB power management setting could not be verified.' } }; $count++ } }; if "
    "($count -eq 0) { throw 'No USB devices expose a supported enhanced power management setting.' }";
// Each removal has its own try block and turns a missing value into a catchable error with
// -ErrorAction Stop. If the X curve is already gone, the Y curve is still removed.
const std::string kSmoothingScript =
    "try { Remove-ItemProperty -Path 'HKCU:\\Control Panel\\Mouse' -Name 'SmoothMouseXCurve' -ErrorAction Stop } "
    "catch {}; try { Remove-ItemProperty -Path 'HKCU:\\Control Panel\\Mouse' -Name 'SmoothMouseYCurve' -ErrorAction "
    "Stop } catch {}";
// The catch inside the loop lets the trim go on past a process whose handle can't be opened. The
// unmanaged buffer is released in a finally block, so it is freed even if the second call throws.
const std::string kMemoryTrimScript =
    "Add-Type -TypeDefinition 'using System; using System.Diagnostics; using System.Runtime.InteropServices; public "
    "static class RamTrimmer { [DllImport(\"psapi.dll\")] static extern bool EmptyWorkingSet(IntPtr hProcess); "
    "[DllImport(\"ntdll.dll\")] static extern int NtSetSystemInformation(int InfoClass, IntPtr Info, int Length); "
    "public static void OptimizeRAM() { foreach (Process p in Process.GetProcesses()) { try { "
    "EmptyWorkingSet(p.Handle); } catch { } } IntPtr buffer = Marshal.AllocHGlobal(4); try { "
    "Marshal.WriteInt32(buffer, "
    "4); NtSetSystemInformation(80, buffer, 4); } finally { Marshal.FreeHGlobal(buffer); } } }'; "
    "[RamTrimmer]::OptimizeRAM()";
// Takes the first adapter that is up and finds its driver key by comparing DriverDesc with the
// adapter's description. With no adapter up nothing is written. The closing "exit 0" means that a
// failure inside the script does not reach the tweak as an error.
const std::string kInterruptScript =
    "$ErrorActionPreference = 'SilentlyContinue'; try { $adapter = Get-NetAdapter | Where-Object { $_.Status -eq "
    "'Up' } | Select-Object -First 1; if ($adapter) { Get-ChildItem -Path "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}' | ForEach-Object { "
    "$props = Get-ItemProperty -Path $_.PSPath; if ($props.DriverDesc -eq $adapter.InterfaceDescription) { "
    "Set-ItemProperty -Path $_.PSPath -Name '*RssOrInterruptAffinity' -Value 2 -Type DWord -Force; Set-ItemProperty "
    "-Path $_.PSPath -Name 'DevicePolicy' -Value 4 -Type DWord -Force; Set-ItemProperty -Path $_.PSPath -Name "
    "'AssignmentSetOverride' -Value 2 -Type DWord -Force } } } } catch {}; exit 0";

// One expected tweak: its id, the journal lines it must produce in running order, and the reboot
// answer. The line that records the state is left out, because the tests append it themselves.
struct SmartRow {
    std::string id;
    std::vector<std::string> steps;
    bool needs_reboot = false;
    // Indexes of best-effort steps.
    std::vector<std::size_t> best_effort = {};
};

// Serves three tests: the order of the rows is compared with smart_tweaks(), the steps with the
// journal, and each step is then made to fail in turn. A new tweak needs a row at the matching
// position and a new count in the table test.
std::vector<SmartRow> smart_rows() {
    // Paths that start with kHklm are meant for the reg.exe helpers, which take the hive as part
    // of the key. The plain ones go to hkcu_sz and hkcu, which add the hive themselves. This one
    // comes first because the prefetch path extends it.
    const std::string mm = kHklm + R"(SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management)";
    const std::string gd = kHklm + R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)";
    const std::string games =
        kHklm + R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile\Tasks\Games)";
    const std::string keyboard = R"(Control Panel\Accessibility\Keyboard Response)";
    const std::string mouse = R"(Control Panel\Mouse)";
    const std::string prefetch = mm + R"(\PrefetchParameters)";
    const std::string dvr = R"(Software\Microsoft\Windows\CurrentVersion\GameDVR)";
    const std::string desktop = R"(Control Panel\Desktop)";
    // The helper chosen in a row fixes the route a value must take, not just the value. p4 and
    // sys9 write to the machine hive directly while g6 goes through reg.exe, and sys21 uses
    // reg.exe even for the current user. Swapping one route for the other breaks the journal
    // comparison and the expected error text.
    return {
        {"p1", {hkcu(R"(Software\Microsoft\GameBar)", "AutoGameModeEnabled", 1)}},
        {"p2", {hkcu(R"(System\GameConfigStore)", "GameDVR_FSEBehaviorMode", 2)}},
        {"p3",
         {reg_dword(kHklm + R"(SYSTEM\CurrentControlSet\Control\Session Manager\kernel)",
                    "GlobalTimerResolutionRequests", 1),
          psh(kTimerScript)}},
        {"p4", {hklm(R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)", "HwSchMode", 2)}, true},
        {"p5",
         {psh(kHpetScript), cmd("bcdedit", "/set useplatformclock false"),
          cmd("bcdedit", "/set disabledynamictick yes"), cmd("bcdedit", "/set tscsyncpolicy enhanced")},
         true},
        {"g6",
         {reg_dword(kHklm + R"(SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}\0000)",
                    "PowerMizerEnable", 0)}},
        {"g7",
         {reg_dword(games, "GPU Priority", 8), reg_dword(games, "Priority", 6),
          reg_sz(games, "Scheduling Category", "High")}},
        {"n1", {psh(kNoDelayScript)}, true},
        {"n2", {cmd("netsh", "int tcp set global autotuninglevel=restricted")}},
        {"n4", {cmd("netsh", "interface ipv4 set subinterface \"Ethernet\" mtu=1500 store=persistent")}, true},
        {"n5", {reg_dword(kHklm + R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)", "EnablePMTUBHDetect", 1)}},
        {"n6",
         {cmd("netsh", "int tcp set global dca=enabled"), cmd("netsh", "int tcp set global netdma=enabled"),
          cmd("netsh", "int tcp set global chimney=disabled")}},
        {"n7", {psh(kDelayedAckScript)}},
        {"n8",
         {"reg: add HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile /v "
          "NetworkThrottlingIndex /t REG_DWORD /d 0xFFFFFFFF /f"}},
        {"l1",
         {hkcu_sz(keyboard, "Flags", "122"), hkcu_sz(keyboard, "DelayBeforeAcceptance", "0"),
          hkcu_sz(keyboard, "AutoRepeatRate", "0"), hkcu_sz(keyboard, "AutoRepeatDelay", "0")}},
        {"l2", {psh(kUsbScript)}, true},
        {"l5",
         {hkcu_sz(mouse, "MouseSpeed", "0"), hkcu_sz(mouse, "MouseThreshold1", "0"),
          hkcu_sz(mouse, "MouseThreshold2", "0"), psh(kSmoothingScript)},
         false,
         {3}},
        {"pr1",
         {psh("Stop-Service -Name DiagTrack -ErrorAction SilentlyContinue; Set-Service -Name DiagTrack -StartupType "
              "Disabled"),
          reg_dword(kHklm + R"(SOFTWARE\Policies\Microsoft\Windows\DataCollection)", "AllowTelemetry", 0)}},
        {"pr2", {reg_dword(kHklm + R"(SOFTWARE\Policies\Microsoft\Windows\WindowsSearch)", "AllowCortana", 0)}},
        {"pr3",
         {hkcu(R"(Software\Microsoft\Windows\CurrentVersion\BackgroundAccessApplications)", "GlobalUserDisabled", 1)}},
        {"pr4", {hkcu(dvr, "AppCaptureEnabled", 0), hkcu(dvr, "ShowGameBarShortcut", 0)}},
        {"st1", {reg_dword(prefetch, "EnablePrefetcher", 0)}},
        {"st2", {reg_sz(prefetch, "EnableBootDefrag", "Yes")}},
        {"st3", {cmd("fsutil", "behavior set disable8dot3 1")}},
        {"st4", {reg_dword(kHklm + R"(SYSTEM\CurrentControlSet\Services\storahci)", "Start", 0)}, true},
        {"st5", {cmd("fsutil", "behavior set disablelastaccess 1")}},
        {"st6", {cmd("powercfg", "/h /type reduced")}},
        {"sys1", {psh(kMemoryTrimScript)}},
        {"sys2", {reg_dword(mm, "LargeSystemCache", 1)}, true},
        {"sys3",
         {cmd("powercfg",
              "/setacvalueindex SCHEME_CURRENT 501a4d13-42af-4429-9fd1-a8218c268e20 "
              "ee12f906-d277-404b-b6da-e5fa1a576df5 0"),
          cmd("powercfg", "/setactive SCHEME_CURRENT")},
         true},
        {"sys4", {reg_dword(gd, "TdrDelay", 10), reg_dword(gd, "TdrLevel", 3)}},
        {"sys5", {reg_dword(mm, "DisablePagingExecutive", 1)}},
        {"sys6",
         {reg_dword(kHklm + R"(System\CurrentControlSet\Control\PriorityControl)", "Win32PrioritySeparation", 38)}},
        {"sys7", {psh("Disable-MMAgent -MemoryCompression")}, true},
        {"sys8", {cmd("bcdedit", "/set disabledynamictick yes")}},
        {"sys9",
         {hklm(R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile)", "SystemResponsiveness", 0)}},
        {"sys10",
         {hkcu_sz(desktop, "WaitToKillAppTimeout", "2000"), hkcu_sz(desktop, "HungAppTimeout", "1000"),
          reg_sz(kHklm + R"(SYSTEM\CurrentControlSet\Control)", "WaitToKillServiceTimeout", "2000")}},
        {"sys11", {psh(kInterruptScript)}},
        {"sys20", {cmd("sc", "config SysMain start= disabled"), cmd("sc", "stop SysMain")}, false, {0, 1}},
        {"sys21", {reg_sz(R"(HKEY_CURRENT_USER\Control Panel\Desktop)", "MenuShowDelay", "0")}},
        {"d1",
         {hkcu_sz(R"(Software\Microsoft\DirectX\UserGpuPreferences)", "DirectXUserGlobalSettings",
                  "SwapEffectUpgradeEnable=1;VRROptimizeEnable=1;")}},
        {"nvidia_panel", {"nvidia: on"}},
    };
}

// The record is itself a registry write, so it lands in the same journal as the steps. Smart tweak
// ids get the "sm_" prefix, so sys2 is stored as "sm_sys2".
std::string state_line(const std::string& id, std::uint32_t value) {
    return "set HKCU\\SOFTWARE\\OrvaneZuzud\\OptimizerState \"sm_" + id + "\" REG_DWORD " + std::to_string(value);
}

// How to make one step of a row fail, and the error text the tweak then gives.
std::string inject_failure(TweakHarness& h, const std::string& line) {
    // The prefix of the journal line decides the route: a direct registry write, the driver call,
    // or a child process. Finding the prefix at position 0 means that the line starts with it.
    if (line.rfind("set ", 0) == 0) {
        // "set HKCU\<path> "<name>" ..."
        const Hive hive = line.rfind("set HKCU\\", 0) == 0 ? Hive::current_user : Hive::local_machine;
        // Looks for a space followed by a quote, not for the first space, because paths such as
        // "Control Panel\Mouse" contain spaces of their own.
        const std::size_t quote = line.find(" \"");
        // Both "set HKCU\" and "set HKLM\" are 9 characters long, so one offset serves either
        // hive. For p1 the path "Software\Microsoft\GameBar" has 26 characters, which puts the
        // separator found above at 35, and 35 - 9 gives the length back.
        const std::string path = line.substr(9, quote - 9);
        // The name starts two characters after the separator, past the space and the opening
        // quote. For p1 that is 37, the closing quote is at 56, and 56 - 35 - 2 leaves the 19
        // characters of AutoGameModeEnabled.
        const std::string name = line.substr(quote + 2, line.find('"', quote + 2) - quote - 2);
        // The failure is tied to the value name as well as the key. Row l1 writes four values to
        // one key, and failing its third step must let the first two through.
        h.registry.fail(RegistryOp::write, hive, path, 5, name);
        return "Failed to write " + path + "\\" + name + ": " + kDenied;
    }
    // The driver call is neither a registry write nor a child process, so it fails through its own
    // field in the harness, and its text is expected back with nothing added.
    if (line == "nvidia: on") {
        h.nvidia_failure = "NVIDIA driver settings are unavailable on this PC.";
        return h.nvidia_failure;
    }
    // The line end is part of the expected error: a tool's output must come back as it was
    // written, not trimmed.
    h.fail_line(line, "step error\r\n");
    return "step error\r\n";
}

// Compares ids in order, so moving a tweak in the table fails here even if the set of ids stays
// the same.
TEST(SmartMode, TableHoldsExactlyTheFortyTwoIdsInOrder) {
    std::vector<std::string> ids;
    for (const SmartTweak& t : smart_tweaks()) ids.push_back(t.id);
    std::vector<std::string> expected;
    for (const SmartRow& row : smart_rows()) expected.push_back(row.id);
    // The number is written out apart from the rows, so dropping a tweak from both the table and
    // the expected rows is still noticed.
    EXPECT_EQ(ids.size(), 42u);
    EXPECT_EQ(ids, expected);
}

TEST(SmartMode, EveryTweakRunsItsStepsRecordsAndAnswers) {
    for (const SmartRow& row : smart_rows()) {
        SCOPED_TRACE(row.id);
        // A new harness and sink for each row keep the journal, the recorded state and the log
        // free of what earlier rows did. The sink has to exist before the tweak runs in order to
        // capture its lines.
        TweakHarness h;
        log::CaptureSink sink;
        auto reply = apply_smart_tweak(h.ctx(), row.id);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->success);
        EXPECT_EQ(reply->message, "Applied tweak " + row.id);
        EXPECT_EQ(reply->needs_reboot, row.needs_reboot);
        std::vector<std::string> expected = row.steps;
        // The record must be the last line, after the steps. Writing it earlier would leave a
        // tweak marked as applied when one of its steps then failed.
        expected.push_back(state_line(row.id, 1));
        EXPECT_EQ(h.journal(), expected);
        EXPECT_EQ(h.state("sm_" + row.id), 1u);
        // Rows that use a runner log lines of their own first, so the success message is checked
        // as the last entry and not as the sole one.
        auto info = messages(sink, log::Level::info, kSmartModeLogTarget);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.back(), "Successfully applied smart tweak and wrote state sm_" + row.id + " = true");
        EXPECT_THAT(messages(sink, log::Level::error, kSmartModeLogTarget), IsEmpty());
    }
}

// Runs each row once for every step it has, with just that step failing. This pins down which
// failures end a tweak, which are ignored, and which reach the log.
TEST(SmartMode, ARequiredStepEndsTheTweakAndOnlyALastOneIsLoggedAsFailed) {
    // Rows whose last failure is returned but not logged. They are the ones made up wholly of
    // direct DWORD writes. l1 and d1 also write directly, but strings, and their last failure is
    // logged.
    const std::vector<std::string> quiet = {"p1", "p2", "p4", "pr3", "pr4", "sys9"};
    for (const SmartRow& row : smart_rows()) {
        for (std::size_t failing = 0; failing < row.steps.size(); ++failing) {
            SCOPED_TRACE(row.id + " failing step " + std::to_string(failing));
            TweakHarness h;
            log::CaptureSink sink;
            // The failure has to be planted before the tweak is applied, and the call also gives
            // the exact error text to expect for that kind of step.
            const std::string error = inject_failure(h, row.steps[failing]);
            const bool best_effort =
                std::find(row.best_effort.begin(), row.best_effort.end(), failing) != row.best_effort.end();
            auto reply = apply_smart_tweak(h.ctx(), row.id);
            auto errors = messages(sink, log::Level::error, kSmartModeLogTarget);
            // A failed best-effort step leaves no trace: the tweak succeeds, its state is recorded
            // and no error is logged. The checks for required steps below don't apply, so the loop
            // moves on.
            if (best_effort) {
                ASSERT_TRUE(reply) << reply.error();
                EXPECT_EQ(h.state("sm_" + row.id), 1u);
                EXPECT_THAT(errors, IsEmpty());
                continue;
            }
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), error);
            // No value at all, which is different from a recorded 0: a failed tweak must not look
            // like one that was switched off.
            EXPECT_EQ(h.state("sm_" + row.id), std::nullopt);
            // p5 has four steps. A failure at index 3 gives 3 + 1 == 4 and is logged, while a
            // failure at 0, 1 or 2 is returned to the caller with no error line.
            const bool last = failing + 1 == row.steps.size();
            const bool is_quiet = std::find(quiet.begin(), quiet.end(), row.id) != quiet.end();
            // The reply carries the raw text, and the log carries it with control characters
            // escaped. An error ending in a line break therefore can't split a log record, and the
            // two strings differ for tool failures.
            if (last && !is_quiet)
                EXPECT_THAT(errors, ElementsAre("Failed to apply smart tweak sm_" + row.id + ": " +
                                                od::log::escape_controls(error)));
            else
                EXPECT_THAT(errors, IsEmpty());
            // Nothing after the failing step ran.
            auto journal = h.journal();
            // Looks for later steps by their text, which works because no row lists the same line
            // twice. The failing step itself is not checked, since it may or may not have reached
            // the journal.
            for (std::size_t later = failing + 1; later < row.steps.size(); ++later)
                EXPECT_THAT(journal, ::testing::Not(::testing::Contains(row.steps[later])));
        }
    }
}

// The steps decide the outcome and the record does not. With the write of sm_sys21 denied, the
// reply is still a success and the closing log line is the same as usual.
TEST(SmartMode, StateWriteFailureDoesNotFailTheTweak) {
    TweakHarness h;
    h.registry.fail(RegistryOp::write, Hive::current_user, "SOFTWARE\\OrvaneZuzud\\OptimizerState", 5, "sm_sys21");
    log::CaptureSink sink;
    auto reply = apply_smart_tweak(h.ctx(), "sys21");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->needs_reboot);
    EXPECT_EQ(messages(sink, log::Level::info, kSmartModeLogTarget).back(),
              "Successfully applied smart tweak and wrote state sm_sys21 = true");
}

TEST(SmartMode, UnknownIdsRunNothingAndAreLogged) {
    // Ids are matched exactly: case counts, a trailing space counts, and a prefix such as "nvidia"
    // does not find nvidia_panel. "sys12" falls in the gap between sys11 and sys20.
    for (std::string id : {"P1", "sys12", "", "p1 ", "nvidia"}) {
        SCOPED_TRACE(id);
        TweakHarness h;
        log::CaptureSink sink;
        auto reply = apply_smart_tweak(h.ctx(), id);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Tweak ID " + id + " not implemented yet");
        // Checks that the id is looked up before anything is run or recorded.
        EXPECT_THAT(h.journal(), IsEmpty());
        EXPECT_THAT(messages(sink, log::Level::error, kSmartModeLogTarget),
                    ElementsAre("Failed to apply smart tweak sm_" + id + ": Tweak ID " + id + " not implemented yet"));
    }
}

TEST(SmartMode, RunnersLogWhatTheyRun) {
    TweakHarness h;
    log::CaptureSink sink;
    // The four ids are chosen to cover each kind of runner: hexadecimal data, DWORD and string
    // data, a command line, and PowerShell. One sink collects them all, so the order of these
    // calls is the order expected below.
    ASSERT_TRUE(apply_smart_tweak(h.ctx(), "n8"));
    ASSERT_TRUE(apply_smart_tweak(h.ctx(), "g7"));
    ASSERT_TRUE(apply_smart_tweak(h.ctx(), "n4"));
    ASSERT_TRUE(apply_smart_tweak(h.ctx(), "sys7"));
    const std::string games =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile\Tasks\Games)";
    auto info = messages(sink, log::Level::info, kSmartModeLogTarget);
    // Drops the closing line of each tweak so that just the runners' own lines are left to
    // compare.
    std::erase_if(info, [](const std::string& m) { return m.starts_with("Successfully"); });
    // The log differs from what the child gets in two ways. Hexadecimal data is logged as FFFFFFFF
    // although reg.exe receives 0xFFFFFFFF, and the command shows "netsh" without the quoted full
    // path.
    EXPECT_THAT(info, ElementsAre("Registry Mod (HEX): Key: HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
                                  "NT\\CurrentVersion\\Multimedia\\SystemProfile, Value: NetworkThrottlingIndex, "
                                  "Data: FFFFFFFF",
                                  "Registry Mod (DWORD): Key: " + games + ", Value: GPU Priority, Data: 8",
                                  "Registry Mod (DWORD): Key: " + games + ", Value: Priority, Data: 6",
                                  "Registry Mod (STRING): Key: " + games + ", Value: Scheduling Category, Data: High",
                                  "Executing CMD: netsh interface ipv4 set subinterface \"Ethernet\" mtu=1500 "
                                  "store=persistent",
                                  "Executing PowerShell: Disable-MMAgent -MemoryCompression"));
}

TEST(SmartMode, RunnerErrorsAreTheChildsOwnWords) {
    {
        TweakHarness h;  // standard error as it came, even empty
        // A tool that fails without writing anything gives an empty error. No substitute message
        // is made up, so callers must test the result itself and not whether the text is empty.
        h.fail_line(cmd("netsh", "int tcp set global autotuninglevel=restricted"), "");
        auto reply = apply_smart_tweak(h.ctx(), "n2");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "");
    }
    {
        TweakHarness h;  // a tool that cannot start: the system's text alone
        // Matches by program name, so whichever key sys2 writes first is caught. The reply must be
        // the system's text with no tool name or other prefix in front.
        h.processes.on(
            [](const platform::ProcessRequest& r) { return platform::program_display_name(r.program) == "reg.exe"; },
            platform::FakeAnswer::failure(platform::ProcessErrorKind::start_failed, "Access is denied. (os error 5)"));
        auto reply = apply_smart_tweak(h.ctx(), "sys2");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Access is denied. (os error 5)");
    }
}

// ---- set_smart_tweak_state ---------------------------------------------------------------------

TEST(SmartModeState, RecordsAnyIdAndUndoesOnlyHpetAndNvidia) {
    // The expected runs leave out the state line. An empty list means that the call just records
    // the new state.
    struct Case {
        std::string id;
        bool active;
        std::vector<std::string> runs;
    };
    // Switching p5 on only records it, while switching it off sends the undo commands. The driver
    // panel acts in both directions. Other ids, even unknown ones, are stored without a check,
    // unlike in apply_smart_tweak, which refuses them.
    const std::vector<Case> cases = {
        {"p5", true, {}},
        {"p5",
         false,
         {psh("Get-PnpDevice -InstanceId 'ACPI\\PNP0103*' -ErrorAction SilentlyContinue | Enable-PnpDevice "
              "-Confirm:$false -ErrorAction SilentlyContinue"),
          cmd("bcdedit", "/deletevalue useplatformclock"), cmd("bcdedit", "/deletevalue disabledynamictick"),
          cmd("bcdedit", "/deletevalue tscsyncpolicy")}},
        {"nvidia_panel", true, {"nvidia: on"}},
        {"nvidia_panel", false, {"nvidia: off"}},
        {"sys2", false, {}},
        {"not-a-tweak", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + (c.active ? " on" : " off"));
        TweakHarness h;
        log::CaptureSink sink;
        ASSERT_TRUE(set_smart_tweak_state(h.ctx(), c.id, c.active));
        std::vector<std::string> expected = c.runs;
        // Here too the record comes last, and switching off stores a 0 instead of removing the
        // value.
        expected.push_back(state_line(c.id, c.active ? 1 : 0));
        EXPECT_EQ(h.journal(), expected);
        // The revert reports under the commands target, not the smart mode one. The check after
        // this shows that its bcdedit and PowerShell runs leave no "Executing" lines there either.
        auto info = messages(sink, log::Level::info, kCommandsLogTarget);
        if (c.id == "p5" && !c.active)
            EXPECT_THAT(info, ElementsAre("HPET Fine-Tuning (p5) reverted: device re-enabled, BCD flags removed"));
        else
            EXPECT_THAT(info, IsEmpty());
        EXPECT_THAT(messages(sink, log::Level::info, kSmartModeLogTarget), IsEmpty());
    }
}

// The p5 revert is best effort throughout: PowerShell can't start and the first bcdedit call
// fails, yet the other two flags are still removed and the state is set to 0. A flag that was
// never set must not block the rest.
TEST(SmartModeState, HpetRevertGoesOnWhateverItsProgramsDo) {
    TweakHarness h;
    h.fail_line(cmd("bcdedit", "/deletevalue useplatformclock"), "The element data type is not recognized.");
    // This answer means that PowerShell never starts, which is why the expected journal has no
    // "psh:" line and opens with bcdedit.
    h.processes.on(
        [](const platform::ProcessRequest& r) { return platform::program_display_name(r.program) == "powershell.exe"; },
        platform::FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available"));
    ASSERT_TRUE(set_smart_tweak_state(h.ctx(), "p5", false));
    EXPECT_THAT(h.journal(), ElementsAre(cmd("bcdedit", "/deletevalue useplatformclock"),
                                         cmd("bcdedit", "/deletevalue disabledynamictick"),
                                         cmd("bcdedit", "/deletevalue tscsyncpolicy"), state_line("p5", 0)));
}

// In contrast to the p5 revert, a driver failure stops the call before the state is written, so
// the stored state doesn't claim a change that the driver refused.
TEST(SmartModeState, NvidiaFailureIsReturnedAndNothingRecorded) {
    TweakHarness h;
    h.nvidia_failure = "NVIDIA driver not found";
    auto done = set_smart_tweak_state(h.ctx(), "nvidia_panel", false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "NVIDIA driver not found");
    EXPECT_EQ(h.state("sm_nvidia_panel"), std::nullopt);
}

// ---- Windowed games ----------------------------------------------------------------------------

TEST(WindowedGames, StateReaderCases) {
    struct Case {
        std::string text;
        bool on;
    };
    // Both settings must be 1 for the state to be on. Keys ignore case and blanks around a value
    // are dropped, but a blank inside a key makes it a different key, and "10" is not taken for
    // "1". An entry without "=" is passed over, and a later "=1" for the same key still counts.
    for (const Case& c : std::vector<Case>{
             {"SwapEffectUpgradeEnable=1;VRROptimizeEnable=0;VRROptimizeEnable=1;", true},
             {"SwapEffectUpgradeEnable=1;", false},
             {"SWAPEFFECTUPGRADEENABLE= 1 ;vrroptimizeenable=1", true},
             {"", false},
             {"SwapEffectUpgradeEnable=1;VRROptimizeEnable=10;", false},
             {"SwapEffectUpgradeEnable;VRROptimizeEnable=1;SwapEffectUpgradeEnable=1", true},
             {"Swap EffectUpgradeEnable=1;VRROptimizeEnable=1;", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_windowed_games_state(c.text), c.on);
    }
}

TEST(WindowedGames, WriterKeepsOrderAndSpelling) {
    struct Case {
        std::string before, after;
    };
    // Settings that exist are changed in place, in the user's own spelling and position, and
    // missing ones are added at the end. Unrelated entries such as AutoHDREnable survive. Empty
    // parts between semicolons vanish, blanks around keys go, and a bare "Foo" comes back as
    // "Foo=;".
    for (const Case& c : std::vector<Case>{
             {"", "SwapEffectUpgradeEnable=1;VRROptimizeEnable=1;"},
             {"VRROptimizeEnable=0; swapeffectupgradeenable = 0 ;Foo",
              "VRROptimizeEnable=1;swapeffectupgradeenable=1;Foo=;"},
             {";;AutoHDREnable=2097;", "AutoHDREnable=2097;SwapEffectUpgradeEnable=1;VRROptimizeEnable=1;"},
             {"VRROptimizeEnable=0;VRROptimizeEnable=0",
              "VRROptimizeEnable=1;VRROptimizeEnable=0;SwapEffectUpgradeEnable=1;"},
         }) {
        SCOPED_TRACE(c.before);
        EXPECT_EQ(enable_windowed_games(c.before), c.after);
    }
}

TEST(WindowedGames, RoutineReadsWritesAndChecks) {
    TweakHarness h;
    const std::string path = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
    // Starts from a value with another entry in it, to show that d1 merges into the user's string.
    // The smart_rows() case starts from nothing and so can't tell merging from replacing.
    put(h.registry, Hive::current_user, path, "DirectXUserGlobalSettings",
        platform::RegValue::sz("VRROptimizeEnable=0; swapeffectupgradeenable = 0 ;Foo"));
    ASSERT_TRUE(apply_smart_tweak(h.ctx(), "d1"));
    EXPECT_EQ(read_directx_global_settings(h.registry), "VRROptimizeEnable=1;swapeffectupgradeenable=1;Foo=;");
    // A value of another kind reads as empty.
    put(h.registry, Hive::current_user, path, "DirectXUserGlobalSettings", platform::RegValue::dword(1));
    EXPECT_EQ(read_directx_global_settings(h.registry), "");
}

// ---- Services ----------------------------------------------------------------------------------

TEST(Services, PerUserTemplatesIgnoreAsciiCaseOnly) {
    struct Case {
        std::string name;
        bool is_template;
    };
    // The whole name has to match, apart from case. "CDPUserSvc_1a2b3" is an instance made from a
    // template and not the template itself, and a trailing space is enough to miss.
    for (const Case& c : std::vector<Case>{{"CDPUSERSVC", true},
                                           {"cdpusersvc", true},
                                           {"CDPUserSvc_1a2b3", false},
                                           {"messagingservice", true},
                                           {"PimIndexMaintenanceSvc", true},
                                           {"OneSyncSvc", true},
                                           {"OneSyncSvc ", false},
                                           {"WSearch", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_per_user_template(c.name), c.is_template);
    }
}

TEST(Services, StartModeTriples) {
    struct Case {
        ServiceAction action;
        std::optional<std::string> start_type;
        std::string startup_type, sc_keyword;
        std::uint32_t start;
    };
    // One choice is expressed in three vocabularies: the word for Set-Service, the keyword for
    // sc.exe and the Start value in the registry. Just the exact word "Automatic" gives auto and
    // 2. Anything else, including "automatic" or no type, falls back to Manual and 3. Disabling
    // ignores the type.
    for (const Case& c : std::vector<Case>{
             {ServiceAction::enable, "Automatic", "Automatic", "auto", 2},
             {ServiceAction::start, "Automatic", "Automatic", "auto", 2},
             {ServiceAction::enable, "automatic", "Manual", "demand", 3},
             {ServiceAction::start, std::nullopt, "Manual", "demand", 3},
             {ServiceAction::enable, "Manual", "Manual", "demand", 3},
             {ServiceAction::disable, "Automatic", "Disabled", "disabled", 4},
             {ServiceAction::disable, std::nullopt, "Disabled", "disabled", 4},
         }) {
        SCOPED_TRACE(c.start_type.value_or("(none)"));
        const StartMode mode = start_mode_for(c.action, c.start_type);
        EXPECT_EQ(mode.startup_type, c.startup_type);
        EXPECT_EQ(mode.sc_keyword, c.sc_keyword);
        EXPECT_EQ(mode.start_value, c.start);
    }
}

TEST(Services, RefusedActionsAndNamesRunAndRecordNothing) {
    struct Case {
        std::string name, action, error;
    };
    // Actions are case sensitive. Names with wildcard characters are refused because the scripts
    // pass them to Get-Service -Name, where "*" would match every service. Slashes are refused
    // because the name becomes part of a registry path. The name with a null character is built
    // with an explicit length of 3, or it would end at "W".
    const std::vector<Case> cases = {
        {"WSearch", "Stop", "Invalid action"},
        {"WSearch", "", "Invalid action"},
        {"WSearch", "restart", "Invalid action"},
        {"", "disable", "Invalid service name"},
        {"*", "disable", "Invalid service name"},
        {"Win*", "stop", "Invalid service name"},
        {"W?Search", "disable", "Invalid service name"},
        {"[a-z]*", "disable", "Invalid service name"},
        {"[S]pooler", "disable", "Invalid service name"},  // a character class alone, no "*"
        {"a]", "stop", "Invalid service name"},
        {"..\\WSearch", "enable", "Invalid service name"},
        {"a/b", "enable", "Invalid service name"},
        {"WSearch\n", "disable", "Invalid service name"},
        {std::string("W\0S", 3), "disable", "Invalid service name"},
        {std::string(257, 'a'), "stop", "Invalid service name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.action);
        TweakHarness h;
        auto reply = manage_service(h.registry, h.processes, c.name, c.action, std::nullopt);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
        // Neither a process nor a registry write, so both the action and the name are judged
        // before any work starts.
        EXPECT_THAT(h.processes.invocations(), IsEmpty());
        EXPECT_THAT(h.registry.writes(), IsEmpty());
    }
    TweakHarness h;  // the longest name Windows allows is still taken
    // With the 257-character case above, this fixes the limit from both sides: 256 passes and 257
    // is refused.
    EXPECT_TRUE(set_service_start_mode(h.processes, std::string(256, 'a'), "stop", std::nullopt));
}

// Trusts the registry and not the exit of Set-Service: it reads Start back, tries sc.exe if the
// value isn't 4, and reads it again. Only a second mismatch is an error. A failed stop is ignored,
// since the new start type holds whether or not the service is still running.
const std::string kRegularDisable =
    "$name = 'WSearch'; $key = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\' + $name; $sc = Join-Path "
    "$env:SystemRoot 'System32\\sc.exe'; if (-not (Get-Service -Name $name -ErrorAction SilentlyContinue)) { "
    "[Console]::Error.WriteLine(\"Service '\" + $name + \"' not found on this system\"); exit 1 }; Stop-Service "
    "-Name $name -Force -ErrorAction SilentlyContinue; Set-Service -Name $name -StartupType Disabled -ErrorAction "
    "SilentlyContinue; $start = (Get-ItemProperty -LiteralPath $key -Name Start -ErrorAction SilentlyContinue).Start; "
    "if ($start -ne 4) { & $sc config $name start= disabled 2>&1 | Out-Null; $start = (Get-ItemProperty -LiteralPath "
    "$key -Name Start -ErrorAction SilentlyContinue).Start; }; if ($start -ne 4) { "
    "[Console]::Error.WriteLine(\"No se pudo deshabilitar '\" + $name + \"' (servicio protegido o driver)\"); exit 1 "
    "}; 'OK'";

// Same check with 2 and "auto" in place of 4 and "disabled". Starting comes after the check and
// its failure is ignored, so a service that is set to automatic but won't start now still counts
// as enabled.
const std::string kRegularEnableAutomatic =
    "$name = 'WSearch'; $key = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\' + $name; $sc = Join-Path "
    "$env:SystemRoot 'System32\\sc.exe'; if (-not (Get-Service -Name $name -ErrorAction SilentlyContinue)) { "
    "[Console]::Error.WriteLine(\"Service '\" + $name + \"' not found on this system\"); exit 1 }; Set-Service -Name "
    "$name -StartupType Automatic -ErrorAction SilentlyContinue; $start = (Get-ItemProperty -LiteralPath $key -Name "
    "Start -ErrorAction SilentlyContinue).Start; if ($start -ne 2) { & $sc config $name start= auto 2>&1 | Out-Null; "
    "$start = (Get-ItemProperty -LiteralPath $key -Name Start -ErrorAction SilentlyContinue).Start; }; if ($start -ne "
    "2) { [Console]::Error.WriteLine(\"No se pudo habilitar '\" + $name + \"' (servicio protegido o driver)\"); exit 1 "
    "}; Start-Service -Name $name -ErrorAction SilentlyContinue; 'OK'";

// Stops the service twice, through PowerShell and then sc.exe, and leaves the start type alone. A
// service that is not found is the one failure the script reports itself.
const std::string kRegularStop =
    "$name = 'WSearch'; $key = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\' + $name; $sc = Join-Path "
    "$env:SystemRoot 'System32\\sc.exe'; if (-not (Get-Service -Name $name -ErrorAction SilentlyContinue)) { "
    "[Console]::Error.WriteLine(\"Service '\" + $name + \"' not found on this system\"); exit 1 }; Stop-Service "
    "-Name $name -Force -ErrorAction SilentlyContinue; & $sc stop $name 2>&1 | Out-Null; 'OK'";

// The name followed by "*" covers the template and the instances made from it for signed-in users.
// The @( ) wrapper makes the result an array, so Count is right for no match or a single match.
// The start value is not checked here but in a separate script.
const std::string kTemplateDisable =
    "$name = 'OneSyncSvc'; $services = @(Get-Service -Name ($name + '*') -ErrorAction SilentlyContinue); if "
    "($services.Count -eq 0) { [Console]::Error.WriteLine(\"Service '\" + $name + \"' not found on this system\"); "
    "exit 1 }; foreach ($s in $services) { $s | Stop-Service -Force -ErrorAction SilentlyContinue; $s | Set-Service "
    "-StartupType Disabled -ErrorAction SilentlyContinue }";

// Leaves out the Set-Service part, so with no start type to confirm, stopping a template needs
// neither the reg.exe step nor the check that follows it.
const std::string kTemplateStop =
    "$name = 'OneSyncSvc'; $services = @(Get-Service -Name ($name + '*') -ErrorAction SilentlyContinue); if "
    "($services.Count -eq 0) { [Console]::Error.WriteLine(\"Service '\" + $name + \"' not found on this system\"); "
    "exit 1 }; foreach ($s in $services) { $s | Stop-Service -Force -ErrorAction SilentlyContinue }";

// Selects the template key itself and keys named after it with an underscore, which is narrower
// than the plain "*" used to stop them. The first key whose Start is not 4 ends the script with
// its own name in the message.
const std::string kTemplateVerify4 =
    "$name = 'OneSyncSvc'; Get-ChildItem -LiteralPath 'HKLM:\\SYSTEM\\CurrentControlSet\\Services' -ErrorAction "
    "SilentlyContinue | Where-Object { $_.PSChildName -eq $name -or $_.PSChildName -like ($name + '_*') } | "
    "ForEach-Object { $start = (Get-ItemProperty -LiteralPath $_.PSPath -Name Start -ErrorAction "
    "SilentlyContinue).Start; if ($start -ne 4) { [Console]::Error.WriteLine('No se pudo configurar ' + "
    "$_.PSChildName); exit 1 } }";

TEST(Services, WhatEachCaseRunsAndRecords) {
    struct Case {
        std::string name, action;
        std::optional<std::string> start_type;
        std::vector<std::string> runs;
        std::optional<std::uint32_t> recorded;
    };
    // For a template the Start value is also written straight into its own key by reg.exe. The
    // step runs between the script and the check, because the check reads this key too.
    const std::string onesync_start =
        "reg: add HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OneSyncSvc "
        "/v Start /t REG_DWORD /d 4 /f";
    // Disable and stop are both recorded as 0, and enable as 1. The script texts are built for
    // fixed names, so a new case needs its own script or one of these names.
    const std::vector<Case> cases = {
        {"WSearch", "disable", std::nullopt, {psh(kRegularDisable)}, 0},
        {"WSearch", "enable", "Automatic", {psh(kRegularEnableAutomatic)}, 1},
        {"WSearch", "stop", std::nullopt, {psh(kRegularStop)}, 0},
        {"OneSyncSvc", "disable", std::nullopt, {psh(kTemplateDisable), onesync_start, psh(kTemplateVerify4)}, 0},
        {"OneSyncSvc", "stop", std::nullopt, {psh(kTemplateStop)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.action);
        TweakHarness h;
        auto reply = manage_service(h.registry, h.processes, c.name, c.action, c.start_type);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->success);
        EXPECT_FALSE(reply->needs_reboot);
        EXPECT_EQ(reply->message, "Service " + c.name + " " + c.action);
        // The expected journal ends with the runs. The record is checked through h.state on the
        // next line, under the bare service name with no "sm_" prefix.
        EXPECT_EQ(h.journal(), c.runs);
        EXPECT_EQ(h.state(c.name), c.recorded);
    }
}

TEST(Services, StartAndEnableRecordOneTemplateStartGetsItsValue) {
    for (std::string action : {"start", "enable"}) {
        TweakHarness h;
        // The lower-case "automatic" is not recognised, so the Manual triple applies: "Manual" in
        // the script and 3 in the registry. The template is found whatever its case, but the key
        // path keeps the spelling the caller gave.
        ASSERT_TRUE(manage_service(h.registry, h.processes, "CDPUSERSVC", action, "automatic"));
        auto journal = h.journal();
        // Three lines for a template: the script, the reg.exe write and the check. The index used
        // below depends on this.
        ASSERT_EQ(journal.size(), 3u);
        EXPECT_EQ(journal[1],
                  "reg: add HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CDPUSERSVC /v Start /t REG_DWORD "
                  "/d 3 /f");
        EXPECT_THAT(journal[0], ::testing::HasSubstr("Set-Service -StartupType Manual"));
        EXPECT_EQ(h.state("CDPUSERSVC"), 1u);
    }
}

TEST(Services, FailuresAreTheScriptsOrRegsWordsAndRecordNothing) {
    {
        TweakHarness h;
        // The script's own sentence is passed on complete with its line end, and the service is
        // not recorded as disabled.
        h.fail_line(psh(kRegularDisable), "Service 'WSearch' not found on this system\r\n");
        auto reply = manage_service(h.registry, h.processes, "WSearch", "disable", std::nullopt);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Service 'WSearch' not found on this system\r\n");
        EXPECT_EQ(h.state("WSearch"), std::nullopt);
    }
    {
        TweakHarness h;  // the instances stay as the script left them; the check does not run
        h.fail_line(
            "reg: add HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OneSyncSvc /v Start /t "
            "REG_DWORD /d 4 /f",
            "ERROR: Access is denied.\r\n");
        auto reply = manage_service(h.registry, h.processes, "OneSyncSvc", "disable", std::nullopt);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "No se pudo guardar el inicio de OneSyncSvc: ERROR: Access is denied.\r\n");
        // The script and the failed reg.exe call, and nothing after them.
        EXPECT_EQ(h.journal().size(), 2u);
        EXPECT_EQ(h.state("OneSyncSvc"), std::nullopt);
    }
    {
        TweakHarness h;
        // A reg.exe that can't start gives the system's text by itself. The Spanish prefix in the
        // previous block is added when reg.exe ran and reported an error.
        h.processes.on(
            [](const platform::ProcessRequest& r) { return platform::program_display_name(r.program) == "reg.exe"; },
            platform::FakeAnswer::failure(platform::ProcessErrorKind::start_failed, "Access is denied. (os error 5)",
                                          5));
        auto reply = set_service_start_mode(h.processes, "OneSyncSvc", "disable", std::nullopt);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Access is denied. (os error 5)");
    }
    {
        TweakHarness h;
        // The script and the reg.exe write succeed here and just the check fails. The message
        // names the instance, not the template, so the caller can see which key kept its old
        // value.
        h.fail_line(psh(kTemplateVerify4), "No se pudo configurar OneSyncSvc_4f2a1\r\n");
        auto reply = set_service_start_mode(h.processes, "OneSyncSvc", "disable", std::nullopt);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "No se pudo configurar OneSyncSvc_4f2a1\r\n");
    }
}

TEST(Services, AQuoteInANameStaysData) {
    TweakHarness h;
    // Inside single quotes PowerShell expands nothing, and a doubled quote stands for one quote
    // character. The name becomes 'Bad''; Stop-Computer; ''', which is one string and not three
    // statements.
    ASSERT_TRUE(set_service_start_mode(h.processes, "Bad'; Stop-Computer; '", "stop", std::nullopt));
    auto journal = h.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_THAT(journal[0], ::testing::StartsWith("psh: $name = 'Bad''; Stop-Computer; '''; "));
    TweakHarness t;
    // The bytes are the curly quote U+2019. PowerShell accepts it as a single quote as well, so it
    // has to be doubled in the same way as the straight one.
    ASSERT_TRUE(set_service_start_mode(t.processes, "cdpusersvc\xE2\x80\x99x", "stop", std::nullopt));
    EXPECT_THAT(t.journal()[0], ::testing::StartsWith("psh: $name = 'cdpusersvc\xE2\x80\x99\xE2\x80\x99x'; "));
}

TEST(Dns, AdapterServersAndFlush) {
    TweakHarness h;
    log::CaptureSink sink;
    auto dns = set_adapter_dns_servers(h.processes, "1.1.1.1", "1.0.0.1'");
    ASSERT_TRUE(dns) << dns.error();
    EXPECT_EQ(dns->message, "DNS settings updated");
    EXPECT_FALSE(dns->needs_reboot);
    auto flushed = flush_dns(h.processes);
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(flushed->message, "DNS cache flushed successfully");
    // Both servers go into one array and one script, which applies them to each adapter that is
    // up. The flush is a separate command line.
    EXPECT_THAT(h.journal(),
                ElementsAre(psh("$servers = @('1.1.1.1', '1.0.0.1'''); Get-NetAdapter | Where-Object { $_.Status -eq "
                                "'Up' } | ForEach-Object { Set-DnsClientServerAddress -InterfaceIndex $_.ifIndex "
                                "-ServerAddresses $servers }"),
                            cmd("ipconfig", "/flushdns")));
    // The DNS commands share the smart mode runner, and so they log under its target as well.
    EXPECT_EQ(messages(sink, log::Level::info, kSmartModeLogTarget).back(), "Executing CMD: ipconfig /flushdns");

    TweakHarness failing;  // ipconfig failing silently: an empty error, never a result with success false
    failing.fail_line(cmd("ipconfig", "/flushdns"), "");
    auto reply = flush_dns(failing.processes);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "");
}

// ---- System drive ------------------------------------------------------------------------------

TEST(SystemDrive, AnswerIsSsdInAnyCaseTrimmed) {
    struct Case {
        std::string output;
        bool ssd;
    };
    // Blanks and line ends are trimmed at the ends only, and the whole remainder must then be
    // "SSD" in any case. Two lines of SSD or a blank in the middle therefore count as no, as does
    // an empty answer.
    for (const Case& c : std::vector<Case>{{" ssd\r\n", true},
                                           {"SSD", true},
                                           {"sSd", true},
                                           {"HDD\r\n", false},
                                           {"Unknown", false},
                                           {"", false},
                                           {"SSD\r\nSSD", false},
                                           {"S SD", false}}) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(is_ssd_answer(c.output), c.ssd);
    }
}

TEST(SystemDrive, ProbesOnceWithTheNonInteractiveForm) {
    platform::FakeProcessRunner processes;
    processes.otherwise(platform::FakeAnswer::exit(0, " ssd\r\n"));
    // One object shared by all the threads: it keeps the first result, so the probe runs once
    // however many callers ask at the same time.
    SsdAnswer answer;
    std::vector<std::thread> threads;
    std::atomic<int> yes{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (answer.get(processes)) ++yes;
        });
    // The threads use locals by reference, so they have to be joined before the counts are read
    // and before the test returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(yes.load(), 8);
    auto calls = processes.invocations();
    ASSERT_EQ(calls.size(), 1u);
    // This form has -NonInteractive and no -WindowStyle Hidden, unlike the form used for the
    // service scripts in the ToolsFolder tests.
    EXPECT_THAT(calls[0].request.args,
                ElementsAre("-NoProfile", "-NonInteractive", "-Command", system_drive_media_script()));
}

TEST(SystemDrive, APowerShellThatCannotStartGivesFalseForGood) {
    platform::FakeProcessRunner processes;
    // Only the first start fails, and any later one would answer "SSD". Getting false twice with a
    // single call made shows that a failed probe is kept and not tried again.
    processes.on([](const platform::ProcessRequest&) { return true; },
                 platform::FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available"), 1);
    processes.otherwise(platform::FakeAnswer::exit(0, "SSD"));
    SsdAnswer answer;
    EXPECT_FALSE(answer.get(processes));
    EXPECT_FALSE(answer.get(processes));
    EXPECT_EQ(processes.invocations().size(), 1u);
}

// ---- Real child processes -----------------------------------------------------------------------

#ifndef _WIN32
void write_tool(const std::filesystem::path& path, const std::string& body) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement. A
    // script still open for writing could be refused when it is started.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // A new file is not executable by default, and the runner has to start this one as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // Splits on line feeds alone, so an argument that contains one would show up as several
    // entries. Tests that expect a fixed count rely on their arguments having none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Stand-ins for reg, cmd, netsh and PowerShell in a tools folder, each writing the arguments it
// got, one a line, to <tool>.args; PowerShell also counts its starts and answers " ssd".
class ToolsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Each script overwrites its .args file, so the file shows the latest call only.
        // PowerShell appends to "starts" instead, so that every start is counted, and it sleeps
        // briefly so that calls from several threads overlap. netsh needs its .exe because its
        // path appears in the line given to cmd.
        for (const char* tool : {"reg", "cmd", "netsh.exe", "powershell"})
            write_tool(tools.path() / tool, "printf '%s\\n' \"$@\" > '" + args(tool).string() + "'\n" +
                                                (std::string(tool) == "powershell"
                                                     ? "echo started >> '" + (tools.path() / "starts").string() +
                                                           "'\nsleep 0.2\nprintf ' ssd\\r\\n'\n"
                                                     : std::string()));
        // Created after the tools are in place and pointed at their folder, so real child
        // processes are started but they are these scripts.
        processes = platform::make_process_runner({tools.path(), {}});
    }
    std::filesystem::path args(const std::string& tool) const { return tools.path() / (tool + ".args"); }
    // Only the processes are real. The registry and environment are fakes, so applying a tweak
    // here leaves the machine's settings alone. It needs SetUp to have run, since it dereferences
    // the runner.
    TweakContext ctx() { return TweakContext{registry, *processes, environment, nullptr, nullptr}; }

    // Declared before the runner and so destroyed after it: the folder outlives the object that
    // starts programs from it.
    platform::file_fixture::TempDir tools;
    std::unique_ptr<platform::ProcessRunner> processes;
    platform::FakeRegistry registry;
    platform::FakeEnvironment environment;
};

TEST_F(ToolsFolder, CmdGetsTheLineWithItsInnerQuotes) {
    // Looks at the real argument list. With /S, cmd removes the first and last quote of the line
    // and leaves the rest, so the outer pair is needed for the quotes around the tool path and
    // "Ethernet" to survive.
    ASSERT_TRUE(apply_smart_tweak(ctx(), "n4"));
    const std::string netsh = "\"" + (tools.path() / "netsh.exe").string() + "\"";
    EXPECT_THAT(
        lines_of(args("cmd")),
        ElementsAre("/S", "/C",
                    "\"" + netsh + " interface ipv4 set subinterface \"Ethernet\" mtu=1500 store=persistent\""));
    // The record is written last here too, after the real child process has finished successfully.
    EXPECT_EQ(registry.writes().back(), "set HKCU\\SOFTWARE\\OrvaneZuzud\\OptimizerState \"sm_n4\" REG_DWORD 1");
}

TEST_F(ToolsFolder, RegGetsSeparateArgumentsAndTheHexData) {
    ASSERT_TRUE(apply_smart_tweak(ctx(), "n8"));
    EXPECT_THAT(
        lines_of(args("reg")),
        ElementsAre("add",
                    R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile)", "/v",
                    "NetworkThrottlingIndex", "/t", "REG_DWORD", "/d", "0xFFFFFFFF", "/f"));
    // g7 starts reg three times and the file keeps the last call, so the arguments of its third
    // step are expected. "Scheduling Category" arrives as one argument, without quotes, in spite
    // of its space.
    ASSERT_TRUE(apply_smart_tweak(ctx(), "g7"));
    EXPECT_THAT(
        lines_of(args("reg")),
        ElementsAre(
            "add",
            R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile\Tasks\Games)",
            "/v", "Scheduling Category", "/t", "REG_SZ", "/d", "High", "/f"));
}

TEST_F(ToolsFolder, PowerShellGetsTheScriptAsOneArgument) {
    ASSERT_TRUE(set_service_start_mode(*processes, "O'Neil Svc", "stop", std::nullopt));
    const auto got = lines_of(args("powershell"));
    // Four switches and the script. A count of exactly 5 also shows that the script is a single
    // line and was not split at its spaces or quotes.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 4),
                ElementsAre("-NoProfile", "-WindowStyle", "Hidden", "-Command"));
    // Compared with the text the script builder gives for the same inputs, so the quoted name has
    // passed through the real process start unchanged.
    EXPECT_EQ(got[4], regular_service_script("O'Neil Svc", ServiceAction::stop,
                                             start_mode_for(ServiceAction::stop, std::nullopt)));
    EXPECT_THAT(got[4], ::testing::StartsWith("$name = 'O''Neil Svc'; "));
}

TEST_F(ToolsFolder, TheSystemDriveIsProbedOnceForAllThreads) {
    SsdAnswer answer;
    std::atomic<int> ssd{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (answer.get(*processes)) ++ssd;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ssd.load(), 6);
    // The file is appended to, so a second start would add another line.
    EXPECT_THAT(lines_of(tools.path() / "starts"), ElementsAre("started"));
    const auto got = lines_of(args("powershell"));
    // At least 3, not an exact number, since the script after the switches may take up more than
    // one line. Stopping here also keeps the range below from running past the end.
    ASSERT_GE(got.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 3),
                ElementsAre("-NoProfile", "-NonInteractive", "-Command"));
}

TEST(StandIns, SmartRegistryStepsActAndToolStepsSayTheToolIsMissing) {
    platform::FakeRegistry registry;
    // No tools folder is given, so Windows programs can't be found. Direct registry writes still
    // work against the fake, which is the difference between p1 and the calls after it.
    auto processes = platform::make_process_runner({});
    platform::FakeEnvironment environment;
    TweakContext ctx{registry, *processes, environment, nullptr, nullptr};
    auto p1 = apply_smart_tweak(ctx, "p1");
    ASSERT_TRUE(p1) << p1.error();
    EXPECT_EQ(read_dword_in_hive(registry, Hive::current_user, "Software\\Microsoft\\GameBar", "AutoGameModeEnabled"),
              1u);
    // The error names the missing program. It comes from the runner, so a smart tweak, the DNS
    // flush and a service action all word it alike.
    EXPECT_EQ(apply_smart_tweak(ctx, "sys2").error(), "reg.exe is not available on this system");
    EXPECT_EQ(apply_smart_tweak(ctx, "sys8").error(), "bcdedit.exe is not available on this system");
    EXPECT_EQ(flush_dns(*processes).error(), "ipconfig.exe is not available on this system");
    EXPECT_EQ(manage_service(registry, *processes, "WSearch", "stop", std::nullopt).error(),
              "powershell.exe is not available on this system");
    // The probe has no way to report an error, so a missing PowerShell is answered as "not an
    // SSD".
    EXPECT_FALSE(probe_system_drive_is_ssd(*processes));
}
#endif

}  // namespace
}  // namespace od::tweaks
