// The gaming and system rows, step by step: what "on" and "off" write and run, in order, which
// steps are required (their failure ends the tweak, nothing is recorded) and which are best effort
// (their failure changes nothing about the reply).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tweak_harness.h"

namespace od::tweaks {
namespace {

using platform::Hive;
using platform::RegistryOp;
using testing::TweakHarness;

// Built from the same code 5 that write() injects, so the expected error text follows whatever
// wording the platform layer gives that code.
const std::string kDenied = platform::os_error(5).text();

// One expected step: its journal line, how to make it fail, and the text it then fails with.
struct G {
    // Selects the branch in the failure test: a required step must end the tweak with an error, a
    // best effort step must leave the reply a success.
    Need need;
    // Compared as a whole string with the harness's journal, so spacing and quoting count.
    std::string line;
    // Called on a harness that has already been prepared, just before the tweak runs.
    std::function<void(TweakHarness&)> inject;
    // Held without the "[id] " prefix, which the failure test puts in front. It is read only for
    // required steps, so best effort steps may leave it empty.
    std::string error;
    bool journaled_when_failing;  // a started program is in the journal even when it fails
};

// R is the default argument of most helpers below, so a table entry that names neither is
// required; the exception is hkcu_delete, which is fixed as best effort.
constexpr Need R = Need::required;
constexpr Need B = Need::best_effort;

// Common form of the direct registry writes. The hive appears in the journal line but not in the
// error text. The lambda captures by value because it runs long after the caller's temporary
// strings are gone. It passes the value name as well as the path, since one row may write several
// values under one key: g5 writes three under the mouse key, and failing the second must still let
// the first through.
G write(Hive hive, const std::string& path, const std::string& name, const std::string& shown, Need need) {
    return G{
        need,
        std::string("set ") + (hive == Hive::current_user ? "HKCU\\" : "HKLM\\") + path + " \"" + name + "\" " + shown,
        [=](TweakHarness& h) { h.registry.fail(RegistryOp::write, hive, path, 5, name); },
        "Failed to write " + path + "\\" + name + ": " + kDenied, false};
}
// With the path P, name N and value 2 this expects the journal line: set HKCU\P "N" REG_DWORD 2,
// with the number in decimal.
G hkcu(const std::string& path, const std::string& name, std::uint32_t value, Need need = R) {
    return write(Hive::current_user, path, name, "REG_DWORD " + std::to_string(value), need);
}
G hklm(const std::string& path, const std::string& name, std::uint32_t value, Need need = R) {
    return write(Hive::local_machine, path, name, "REG_DWORD " + std::to_string(value), need);
}
// String values are quoted in the journal, so the text "0" here and the number 0 from hkcu give
// different lines and a changed value type fails the test.
G hkcu_sz(const std::string& path, const std::string& name, const std::string& value, Need need = R) {
    return write(Hive::current_user, path, name, "REG_SZ \"" + value + "\"", need);
}
// The error text is empty because a best effort failure is never reported. A failed deletion
// leaves no journal line, unlike a failed program start.
G hkcu_delete(const std::string& path, const std::string& name) {
    return G{B, "delete_value HKCU\\" + path + " \"" + name + "\"",
             [=](TweakHarness& h) { h.registry.fail(RegistryOp::delete_value, Hive::current_user, path, 5, name); }, "",
             false};
}
// The same text serves as the journal line after its prefix and as the key for choosing which
// process fails, so the two can't drift apart. Both cmd.exe and PowerShell steps fail with the
// same message, and both stay in the journal when they do.
G process(const std::string& prefix, const std::string& text, Need need) {
    return G{need, prefix + text, [=](TweakHarness& h) { h.fail_process(text); }, "Command failed: injected failure",
             true};
}
G cmd(const std::string& line, Need need = R) { return process("cmd: ", line, need); }
G ps(const std::string& script, Need need = R) { return process("ps: ", script, need); }

// The tools of the cmd.exe lines, named by their place in the (fake runner's) system folder.
const std::string kReg = R"("C:\Windows\System32\reg.exe")";

// The key carries its root inside the string, because it goes straight into the command line and
// no Hive is passed. The /f switch keeps reg.exe from asking before it overwrites. For the name
// "Priority" and value 6 the line ends in: /v "Priority" /t REG_DWORD /d 6 /f.
G reg_dword(const std::string& key, const std::string& name, std::uint32_t value, Need need = R) {
    return cmd(kReg + " add \"" + key + "\" /v \"" + name + "\" /t REG_DWORD /d " + std::to_string(value) + " /f",
               need);
}
G reg_sz(const std::string& key, const std::string& name, const std::string& value, Need need = R) {
    return cmd(kReg + " add \"" + key + "\" /v \"" + name + "\" /t REG_SZ /d \"" + value + "\" /f", need);
}
G reg_delete(const std::string& key, const std::string& name, Need need = R) {
    return cmd(kReg + " delete \"" + key + "\" /v \"" + name + "\" /f", need);
}
// This step is neither a registry write nor a process, so its failure is set as a text on the
// harness. The tweak must pass that text on unchanged, and the call is in the journal even when it
// fails.
G nvidia(bool on) {
    return G{R, on ? "nvidia: on" : "nvidia: off",
             [](TweakHarness& h) { h.nvidia_failure = "NVIDIA driver settings are unavailable on this PC."; },
             "NVIDIA driver settings are unavailable on this PC.", true};
}

// The order inside each vector is part of the expectation. The two lists are independent: off need
// not mirror on in values, in length or in which steps are required.
struct Row {
    std::string category;
    std::string id;
    std::vector<G> on;
    std::vector<G> off;
};

// ---- Expected scripts -------------------------------------------------------------------------

const std::string kPagefileManualOff =
    "$cs = Get-CimInstance -ClassName Win32_ComputerSystem; if ($cs.AutomaticManagedPagefile) { "
    "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $false} }";

// Stop turns cmdlet errors into terminating ones, so a failed change ends the script before the
// settings are removed. Only the lookup of page file settings is allowed to find nothing.
// Automatic management comes back first, and the manual settings are deleted after it.
const std::string kPagefileAutomatic =
    "$ErrorActionPreference = 'Stop'; $cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
    "if ($cs.AutomaticManagedPagefile -eq $false) { Set-CimInstance -InputObject $cs -Property "
    "@{AutomaticManagedPagefile = $true} }; Get-CimInstance -ClassName Win32_PageFileSetting -ErrorAction "
    "SilentlyContinue | Remove-CimInstance";

// The word lands between single quotes without escaping, so it must not contain an apostrophe; the
// rows pass Deny and Allow. A category whose key doesn't exist is skipped by Test-Path, and an
// error on one subkey doesn't stop the others. $category is expanded by PowerShell because the
// path is in double quotes.
std::string consent_script(const std::string& word) {
    return "foreach ($category in @('systemAIModels', 'generativeAI')) { $path = "
           "\"HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\$category\"; "
           "if (Test-Path -Path $path) { Get-ChildItem -Path $path -ErrorAction SilentlyContinue | ForEach-Object { "
           "Set-ItemProperty -Path $_.PSPath -Name 'Value' -Value '" +
           word + "' -ErrorAction SilentlyContinue } } }";
}

// ---- The rows ---------------------------------------------------------------------------------

std::vector<Row> rows() {
    // Paths without a root go to hkcu, hklm and their relatives, which take the hive separately.
    // Those that start with HKEY_LOCAL_MACHINE go to the reg.exe helpers. Mixing them up would
    // give a line with no root or with two.
    const std::string mm = R"(SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management)";
    const std::string sp = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile)";
    const std::string gd = R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)";
    const std::string dvr =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\PolicyManager\default\ApplicationManagement\AllowGameDVR)";
    const std::string adapter =
        R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}\0000)";
    const std::string games =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile\Tasks\Games)";
    const std::string mouse = R"(Control Panel\Mouse)";
    const std::string personalize = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
    const std::string advanced = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Advanced)";
    const std::string lighting = R"(Software\Microsoft\Lighting)";
    const std::string visual = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\VisualEffects)";
    const std::string copilot = R"(Software\Policies\Microsoft\Windows\WindowsCopilot)";
    const std::string ai = R"(Software\Policies\Microsoft\Windows\WindowsAI)";
    const std::string m_copilot = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\WindowsCopilot)";
    const std::string m_ai = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\WindowsAI)";
    // Ends in a backslash so that a capability name can be appended directly, as in consent +
    // "generativeAI".
    const std::string consent = R"(Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\)";
    const std::string m_consent =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\)";
    const std::string desktop = R"(Control Panel\Desktop)";

    // Builds both directions from one list, so the order of the twelve steps is the same for on
    // and off. The UserPreferencesMask line is written out in full because its root is abbreviated
    // and its value name unquoted, which the reg_ helpers would not produce.
    auto visual_effects = [&](bool on) {
        // Inverted: switching the tweak on writes 0 to these values. VisualFXSetting doesn't
        // follow this and has its own pair, 2 and 0.
        const std::uint32_t v = on ? 0 : 1;
        return std::vector<G>{
            hkcu(visual, "VisualFXSetting", on ? 2 : 0),
            hkcu(personalize, "AppsUseLightTheme", v),
            hkcu(personalize, "SystemUsesLightTheme", v),
            hkcu(personalize, "EnableTransparency", v),
            hkcu(lighting, "AmbientLightingEnabled", v),
            hkcu(lighting, "EnableForegroundControl", v),
            cmd(on ? R"("C:\Windows\System32\reg.exe" add "HKCU\Control Panel\Desktop" /v UserPreferencesMask /t REG_BINARY /d 9012038012000000 /f)"
                   : R"("C:\Windows\System32\reg.exe" add "HKCU\Control Panel\Desktop" /v UserPreferencesMask /t REG_BINARY /d 9E3E078012000000 /f)"),
            hkcu_sz(R"(Control Panel\Desktop\WindowMetrics)", "MinAnimate", on ? "0" : "1"),
            hkcu_sz(desktop, "DragFullWindows", on ? "0" : "1"),
            hkcu(advanced, "TaskbarAnimations", v),
            hkcu(advanced, "ListviewAlphaSelect", v),
            hkcu(advanced, "ListviewShadow", v),
        };
    };

    // The need marks matter as much as the values. Turning g1 off has a single best effort step,
    // so even its failure expects success and a recorded state. In sys6, turning on requires most
    // of the per-user writes while the reg.exe ones are best effort; turning off requires only the
    // final script. The id p4 appears in both categories with the same steps, and sys7 writes that
    // same value through reg.exe, hence the root put in front of the path.
    return {
        {"gaming",
         "g1",
         {cmd(R"("C:\Windows\System32\bcdedit.exe" /set useplatformclock false)")},
         {cmd(R"("C:\Windows\System32\bcdedit.exe" /deletevalue useplatformclock)", B)}},
        {"gaming",
         "g3",
         {hkcu(R"(System\GameConfigStore)", "GameDVR_FSEBehaviorMode", 2), reg_dword(dvr, "value", 0)},
         {hkcu(R"(System\GameConfigStore)", "GameDVR_FSEBehaviorMode", 0), reg_dword(dvr, "value", 1)}},
        {"gaming",
         "g4",
         {hkcu(R"(SOFTWARE\Microsoft\Windows\CurrentVersion\GameDVR)", "AppCaptureEnabled", 0)},
         {hkcu(R"(SOFTWARE\Microsoft\Windows\CurrentVersion\GameDVR)", "AppCaptureEnabled", 1)}},
        {"gaming",
         "g5",
         {hkcu_sz(mouse, "MouseSpeed", "0"), hkcu_sz(mouse, "MouseThreshold1", "0"),
          hkcu_sz(mouse, "MouseThreshold2", "0")},
         {hkcu_sz(mouse, "MouseSpeed", "1"), hkcu_sz(mouse, "MouseThreshold1", "6"),
          hkcu_sz(mouse, "MouseThreshold2", "10")}},
        {"gaming", "g6", {reg_dword(adapter, "PowerMizerEnable", 0)}, {reg_dword(adapter, "PowerMizerEnable", 1)}},
        {"gaming",
         "g7",
         {reg_dword(games, "GPU Priority", 8), reg_dword(games, "Priority", 6),
          reg_sz(games, "Scheduling Category", "High")},
         {reg_dword(games, "GPU Priority", 2), reg_dword(games, "Priority", 2),
          reg_sz(games, "Scheduling Category", "Medium")}},
        {"gaming", "g8", {hklm(sp, "SystemResponsiveness", 0)}, {hklm(sp, "SystemResponsiveness", 20)}},
        {"gaming", "p4", {hklm(gd, "HwSchMode", 2)}, {hklm(gd, "HwSchMode", 1)}},
        {"gaming", "sys2", {hklm(mm, "LargeSystemCache", 1)}, {hklm(mm, "LargeSystemCache", 0)}},
        {"gaming", "g_ram_reserve", {hklm(mm, "DisablePagingExecutive", 1)}, {hklm(mm, "DisablePagingExecutive", 0)}},
        {"gaming", "g_nvidia_refresh", {nvidia(true)}, {nvidia(false)}},

        {"system", "p4", {hklm(gd, "HwSchMode", 2)}, {hklm(gd, "HwSchMode", 1)}},
        {"system", "sys1", visual_effects(true), visual_effects(false)},
        {"system",
         "sys3",
         {hkcu(R"(Software\Microsoft\GameBar)", "AutoGameModeEnabled", 1),
          hkcu(R"(Software\Microsoft\GameBar)", "AllowAutoGameMode", 1)},
         {hkcu(R"(Software\Microsoft\GameBar)", "AutoGameModeEnabled", 0),
          hkcu(R"(Software\Microsoft\GameBar)", "AllowAutoGameMode", 0)}},
        {"system", "sys4", {ps("Disable-MMAgent -MemoryCompression")}, {ps("Enable-MMAgent -MemoryCompression")}},
        {"system", "sys5", {ps(kPagefileManualOff)}, {ps(kPagefileAutomatic)}},
        {"system",
         "sys6",
         {
             hkcu(copilot, "TurnOffWindowsCopilot", 1),
             reg_dword(m_copilot, "TurnOffWindowsCopilot", 1, B),
             hkcu(advanced, "ShowCopilotButton", 0),
             hkcu(ai, "DisableAIDataAnalysis", 1),
             reg_dword(m_ai, "DisableAIDataAnalysis", 1, B),
             reg_dword(m_ai, "AllowRecallEnablement", 0, B),
             hkcu_sz(consent + "systemAIModels", "Value", "Deny"),
             reg_sz(m_consent + "systemAIModels", "Value", "Deny", B),
             hkcu_sz(consent + "generativeAI", "Value", "Deny", B),
             reg_sz(m_consent + "generativeAI", "Value", "Deny", B),
             ps(consent_script("Deny")),
         },
         {
             hkcu_delete(copilot, "TurnOffWindowsCopilot"),
             reg_delete(m_copilot, "TurnOffWindowsCopilot", B),
             hkcu_delete(advanced, "ShowCopilotButton"),
             hkcu_delete(ai, "DisableAIDataAnalysis"),
             reg_delete(m_ai, "DisableAIDataAnalysis", B),
             reg_delete(m_ai, "AllowRecallEnablement", B),
             hkcu_sz(consent + "systemAIModels", "Value", "Allow", B),
             reg_sz(m_consent + "systemAIModels", "Value", "Allow", B),
             hkcu_sz(consent + "generativeAI", "Value", "Allow", B),
             reg_sz(m_consent + "generativeAI", "Value", "Allow", B),
             ps(consent_script("Allow")),
         }},
        {"system",
         "sys7",
         {reg_dword("HKEY_LOCAL_MACHINE\\" + gd, "HwSchMode", 2)},
         {reg_dword("HKEY_LOCAL_MACHINE\\" + gd, "HwSchMode", 1)}},
        {"system", "sys9", {hklm(sp, "SystemResponsiveness", 0)}, {hklm(sp, "SystemResponsiveness", 20)}},
        {"system",
         "sys10",
         {hkcu_sz(desktop, "WaitToKillAppTimeout", "2000"), hkcu_sz(desktop, "HungAppTimeout", "1000"),
          reg_sz(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control)", "WaitToKillServiceTimeout", "2000")},
         {hkcu_sz(desktop, "WaitToKillAppTimeout", "5000"), hkcu_sz(desktop, "HungAppTimeout", "5000"),
          reg_sz(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control)", "WaitToKillServiceTimeout", "5000")}},
        {"system",
         "sys_bgapps",
         {hkcu(R"(Software\Microsoft\Windows\CurrentVersion\BackgroundAccessApplications)", "GlobalUserDisabled", 1)},
         {hkcu(R"(Software\Microsoft\Windows\CurrentVersion\BackgroundAccessApplications)", "GlobalUserDisabled", 0)}},
    };
}

struct Case {
    Row row;
    bool active;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.row.category << " " << c.row.id << (c.active ? " on" : " off");
}

// Each row gives an on case followed by an off case, so the 21 rows become 42 cases. They don't
// rely on that order, since every off case turns its tweak on for itself.
std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Row& row : rows()) {
        all.push_back({row, true});
        all.push_back({row, false});
    }
    return all;
}

// The raw string ends with the quote that opens the id, and the next piece closes it: for g1
// turned on the line ends in "g1" REG_DWORD 1. The path is spelled out here, so moving the record
// elsewhere shows up as a journal mismatch.
std::string state_line(const std::string& id, bool active) {
    return R"(set HKCU\SOFTWARE\OrvaneZuzud\OptimizerState ")" + id + "\" REG_DWORD " + (active ? "1" : "0");
}

class CatalogueRow : public ::testing::TestWithParam<Case> {
protected:
    const Row& row() const { return GetParam().row; }
    bool active() const { return GetParam().active; }
    // Returns a reference into the test parameter, which outlives the test body, so steps may be
    // held by reference.
    const std::vector<G>& steps() const { return active() ? row().on : row().off; }

    // Turning a tweak off is tested from the state that turning it on leaves.
    void prepare(TweakHarness& h) {
        // The journal is cleared afterwards because the tests compare it with the off lines alone.
        // The function returns void because ASSERT_TRUE can only be used in such a function.
        if (!active()) {
            ASSERT_TRUE(apply_optimization(h.ctx(), row().category, row().id, true));
            h.clear();
        }
    }
};

TEST_P(CatalogueRow, RunsItsStepsInOrderThenRecordsTheState) {
    TweakHarness h;
    prepare(h);
    auto reply = apply_optimization(h.ctx(), row().category, row().id, active());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->message, "Applied " + row().id + " successfully");

    // The whole journal is compared, so an extra, absent or swapped step fails just as a wrong
    // value does. The state line comes last: the tweak is recorded only after its steps have run.
    std::vector<std::string> expected;
    for (const G& g : steps()) expected.push_back(g.line);
    expected.push_back(state_line(row().id, active()));
    EXPECT_EQ(h.journal(), expected);
    // Turning off records 0 rather than removing the value.
    EXPECT_EQ(h.state(row().id), active() ? 1u : 0u);
}

TEST_P(CatalogueRow, ARequiredStepEndsTheTweakABestEffortStepDoesNot) {
    // Fails one step per pass, with a new harness each time, so that neither the injected failure
    // nor the writes of one pass reach the next.
    for (std::size_t failing = 0; failing < steps().size(); ++failing) {
        const G& step = steps()[failing];
        SCOPED_TRACE("failing step " + std::to_string(failing) + ": " + step.line);
        TweakHarness h;
        // Must come before the injection. On and off often touch the same value, as in g8, so an
        // earlier injection would already break the turning on that an off case starts from.
        prepare(h);
        // For an off case this is the 1 left by turning on, so a failed off must leave the tweak
        // recorded as on.
        const auto state_before = h.state(row().id);
        step.inject(h);

        auto reply = apply_optimization(h.ctx(), row().category, row().id, active());
        std::vector<std::string> expected;
        if (step.need == R) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), "[" + row().id + "] " + step.error);
            // Nothing after the failing step may run, and no state line may follow. If the second
            // step of g7 fails, the journal holds two lines, as the started reg.exe is listed too;
            // if the second step of g5 fails, it holds only the first, since a refused registry
            // write leaves no line.
            for (std::size_t i = 0; i < failing; ++i) expected.push_back(steps()[i].line);
            if (step.journaled_when_failing) expected.push_back(step.line);
            EXPECT_EQ(h.journal(), expected);
            EXPECT_EQ(h.state(row().id), state_before);
        } else {
            ASSERT_TRUE(reply) << reply.error();
            // Every other step must still run. Turning sys6 off with its first deletion failing
            // leaves ten step lines plus the state line; with its second step, a reg.exe call,
            // failing, all eleven stay and the state line makes twelve.
            for (std::size_t i = 0; i < steps().size(); ++i)
                if (i != failing || step.journaled_when_failing) expected.push_back(steps()[i].line);
            expected.push_back(state_line(row().id, active()));
            EXPECT_EQ(h.journal(), expected);
            EXPECT_EQ(h.state(row().id), active() ? 1u : 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(GamingAndSystem, CatalogueRow, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. The category keeps the two p4 rows apart, as
                             // gaming_p4_on and system_p4_on, and new ids must keep to those
                             // characters.
                             return info.param.row.category + "_" + info.param.row.id +
                                    (info.param.active ? "_on" : "_off");
                         });

// The tests above cover just the rows listed in this file. This one fails when a tweak is added to
// or removed from the real tables, which is the signal to update rows() as well.
TEST(CatalogueTables, HoldExactlyTheListedIds) {
    std::vector<std::string> gaming, system;
    for (const Tweak& t : gaming_tweaks()) gaming.push_back(t.id);
    for (const Tweak& t : system_tweaks()) system.push_back(t.id);
    // ElementsAre also checks the order, so rearranging the table fails here even when the ids are
    // the same.
    EXPECT_THAT(gaming, ::testing::ElementsAre("g1", "g3", "g4", "g5", "g6", "g7", "g8", "p4", "sys2", "g_ram_reserve",
                                               "g_nvidia_refresh"));
    EXPECT_THAT(system, ::testing::ElementsAre("p4", "sys1", "sys3", "sys4", "sys5", "sys6", "sys7", "sys9", "sys10",
                                               "sys_bgapps"));
}

}  // namespace
}  // namespace od::tweaks
