/*
 * Runs the optimizer against fake processes, a fake registry and a fake environment, and compares
 * the exact command lines, registry writes and error texts that come out. The tests go up in
 * layers: the runners for PowerShell and cmd.exe, the registry helpers, then apply_optimization,
 * which picks a category handler, runs its steps and records the id under kOptimizerStatePath.
 * set_pagefile_size is a separate entry that records sys5. TweakHarness gives a test its own
 * fakes, so no state carries over, and its journal puts commands and registry writes in one
 * sequence. Two tests outside Windows use a real process runner instead, with shell scripts or no
 * tools.
 */
#include "tweaks/optimizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "platform/file_fixture.h"
#include "tweak_harness.h"
#include "tweaks/child_limits.h"

namespace od::tweaks {
namespace {

using platform::FakeAnswer;
using platform::Hive;
using platform::ProcessErrorKind;
using platform::RegistryOp;
using platform::RegValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TweakHarness;

// Built from error code 5 rather than spelled out, so the expected texts follow whatever wording
// the platform layer gives that code.
const std::string kDenied = platform::os_error(5).text();

// ---- Runners ----------------------------------------------------------------------------------

TEST(Runners, PowerShellRunsHiddenNonInteractiveWithTheScriptAsLastArgument) {
    platform::FakeProcessRunner processes;
    // The default answer for any command. Its standard output must not matter: exit code 0 alone
    // makes the runner succeed.
    processes.otherwise(FakeAnswer::exit(0, "ignored output"));
    log::CaptureSink logs;
    ASSERT_TRUE(run_hidden_powershell(processes, "Get-Date | Out-Null"));

    const auto runs = processes.invocations();
    ASSERT_EQ(runs.size(), 1u);
    // The pipe stays inside one argument, so the whole script reaches PowerShell as a single piece
    // and no shell in between can split it at the bar.
    EXPECT_THAT(runs[0].argv(), ElementsAre("powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                            "-Command", "Get-Date | Out-Null"));
    // No input at all, which is a different request from an empty input string.
    EXPECT_EQ(runs[0].request.stdin_bytes, std::nullopt);
    EXPECT_EQ(runs[0].request.time_limit, kScriptTimeLimit);
    const auto records = logs.records();
    // One call writes one record. The script is logged as given, without the PowerShell switches
    // around it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].target, "orvanesuite::optimizer");
    EXPECT_EQ(records[0].message, "Executing PowerShell: Get-Date | Out-Null");
}

TEST(Runners, CmdRunsTheLineExactlyAsWritten) {
    platform::FakeProcessRunner processes;
    processes.otherwise(FakeAnswer::exit(0));
    log::CaptureSink logs;
    // Holds quotes, blanks and a backslash path on purpose: escaping or requoting any of them
    // would change what reg.exe receives.
    const std::string line = R"(reg add "HKCU\Control Panel\Desktop" /v "X" /t REG_SZ /d "a b" /f)";
    ASSERT_TRUE(run_hidden_cmd(processes, line));

    const auto runs = processes.invocations();
    ASSERT_EQ(runs.size(), 1u);
    // cmd.exe /S /C strips exactly the outer pair of quotes and runs the rest verbatim.
    EXPECT_THAT(runs[0].argv(), ElementsAre("cmd.exe", "/S", "/C", "\"" + line + "\""));
    EXPECT_EQ(runs[0].request.stdin_bytes, std::nullopt);
    EXPECT_EQ(runs[0].request.time_limit, kCommandLineTimeLimit);
    // With this variable set, cmd.exe does not look for a bare program name in the current
    // directory, so a file lying there cannot take the place of a tool.
    EXPECT_THAT(runs[0].request.env,
                ::testing::Contains(std::pair<std::string, std::string>("NoDefaultCurrentDirectoryInExePath", "1")));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "orvanesuite::optimizer");
    EXPECT_EQ(logs.records()[0].message, "Executing CMD: " + line);
}

TEST(Runners, ToolLinesNameTheToolByItsQuotedPathInTheSystemFolder) {
    platform::FakeProcessRunner processes;
    processes.otherwise(FakeAnswer::exit(0));
    // A Windows folder with a blank in its name works only if the tool path is quoted. The
    // argument after /C then starts with two quotes: cmd.exe strips the outer one and the inner
    // pair still holds the path together.
    processes.windows_folder(R"(D:\Windows Server)");
    log::CaptureSink logs;
    ASSERT_TRUE(run_hidden_tool_line(processes, kBcdedit, "/set useplatformclock false"));

    const std::string line = R"("D:\Windows Server\System32\bcdedit.exe" /set useplatformclock false)";
    const auto runs = processes.invocations();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0].argv(), ElementsAre("cmd.exe", "/S", "/C", "\"" + line + "\""));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "Executing CMD: " + line);

    // A system folder that cmd.exe would expand inside the quotes runs nothing.
    processes.clear_invocations();
    // Quotes do not stop cmd.exe from expanding %NAME%, so quoting cannot rescue this path. The
    // refusal has to come before a process starts, and it carries the same prefix as a failure to
    // start cmd.
    processes.windows_folder(R"(C:\%TEMP%)");
    EXPECT_EQ(run_hidden_tool_line(processes, kReg, "query HKLM").error(),
              R"(Failed to execute cmd: The path of reg.exe (C:\%TEMP%\System32\reg.exe) cannot be named safely in a )"
              "command line");
    EXPECT_THAT(processes.invocations(), IsEmpty());
}

// One process outcome with the text each runner must make of it. A program that ran and failed
// gives the same text from both runners; one that never started gives a text naming the runner.
struct RunnerFailure {
    const char* name;
    FakeAnswer answer;
    const char* powershell_text;
    const char* cmd_text;
};

class RunnerFailures : public ::testing::TestWithParam<RunnerFailure> {};

TEST_P(RunnerFailures, BecomeTheirTexts) {
    platform::FakeProcessRunner processes;
    // Set as the default answer, so both calls below meet the same outcome although their command
    // lines differ.
    processes.otherwise(GetParam().answer);
    EXPECT_EQ(run_hidden_powershell(processes, "Get-Date").error(), GetParam().powershell_text);
    EXPECT_EQ(run_hidden_cmd(processes, "x").error(), GetParam().cmd_text);
}

// After a nonzero exit the text is "Command failed: " plus standard error. Standard output is left
// out, so exit_1_silent ends right after the colon and its blank. Line ends are kept, and a
// negative code counts as failure like a positive one. A byte that is not UTF-8 is replaced, not
// dropped: FF becomes EF BF BD, the encoding of U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunnerFailures,
    ::testing::Values(
        RunnerFailure{"exit_1_silent", FakeAnswer::exit(1, "out"), "Command failed: ", "Command failed: "},
        RunnerFailure{"exit_5_with_error", FakeAnswer::exit(5, "", "Access is denied.\r\n"),
                      "Command failed: Access is denied.\r\n", "Command failed: Access is denied.\r\n"},
        RunnerFailure{"negative_exit", FakeAnswer::exit(-1073741819, "", "crash"), "Command failed: crash",
                      "Command failed: crash"},
        RunnerFailure{"invalid_utf8", FakeAnswer::exit(1, "", "bad \xff byte"), "Command failed: bad \xEF\xBF\xBD byte",
                      "Command failed: bad \xEF\xBF\xBD byte"},
        RunnerFailure{"cannot_start",
                      FakeAnswer::failure(ProcessErrorKind::start_failed,
                                          "The system cannot find the file specified. (os error 2)", 2),
                      "Failed to execute powershell: The system cannot find the file specified. (os error 2)",
                      "Failed to execute cmd: The system cannot find the file specified. (os error 2)"},
        RunnerFailure{"not_on_this_system",
                      FakeAnswer::failure(ProcessErrorKind::not_available, "tool is not available on this system", 2),
                      "Failed to execute powershell: tool is not available on this system",
                      "Failed to execute cmd: tool is not available on this system"}),
    [](const ::testing::TestParamInfo<RunnerFailure>& info) { return info.param.name; });

// ---- Registry operations ----------------------------------------------------------------------

TEST(RegistryOperations, RegExeLinesQuoteKeyNameAndText) {
    // The builders return only what follows the tool name; the quoted path of reg.exe is put in
    // front when the line is run. The largest DWORD must print as unsigned decimal, since a signed
    // conversion would give -1.
    EXPECT_EQ(
        reg_add_dword_arguments(
            R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile)",
            "NetworkThrottlingIndex", 4294967295u),
        R"(add "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile" /v "NetworkThrottlingIndex" /t REG_DWORD /d 4294967295 /f)");
    EXPECT_EQ(
        reg_add_string_arguments(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Dfrg\BootOptimizeFunction)", "Enable", "N"),
        R"(add "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Dfrg\BootOptimizeFunction" /v "Enable" /t REG_SZ /d "N" /f)");
    // /f matters here as in the add lines: without it reg.exe asks for confirmation, and the
    // hidden process has no input to answer with.
    EXPECT_EQ(
        reg_delete_arguments(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\PriorityControl)", "IRQ8Priority"),
        R"(delete "HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\PriorityControl" /v "IRQ8Priority" /f)");
}

TEST(RegistryOperations, RegExeOperationsGoThroughCmd) {
    TweakHarness h;
    ASSERT_TRUE(reg_add_dword(h.processes, "HKEY_LOCAL_MACHINE\\K", "N", 0));
    ASSERT_TRUE(reg_add_string(h.processes, "HKEY_LOCAL_MACHINE\\K", "N", "v"));
    ASSERT_TRUE(reg_delete_value(h.processes, "HKEY_LOCAL_MACHINE\\K", "N"));
    // Set up after the first delete has succeeded, so the same line works once and then fails. The
    // journal still ends with two delete lines, because a command is noted whether or not it
    // succeeds.
    h.fail_process(R"("C:\Windows\System32\reg.exe" delete "HKEY_LOCAL_MACHINE\K" /v "N" /f)",
                   "ERROR: The system was unable to find the specified registry key or value.");
    EXPECT_EQ(reg_delete_value(h.processes, "HKEY_LOCAL_MACHINE\\K", "N").error(),
              "Command failed: ERROR: The system was unable to find the specified registry key or value.");
    EXPECT_THAT(
        h.journal(),
        ElementsAre(R"(cmd: "C:\Windows\System32\reg.exe" add "HKEY_LOCAL_MACHINE\K" /v "N" /t REG_DWORD /d 0 /f)",
                    R"(cmd: "C:\Windows\System32\reg.exe" add "HKEY_LOCAL_MACHINE\K" /v "N" /t REG_SZ /d "v" /f)",
                    R"(cmd: "C:\Windows\System32\reg.exe" delete "HKEY_LOCAL_MACHINE\K" /v "N" /f)",
                    R"(cmd: "C:\Windows\System32\reg.exe" delete "HKEY_LOCAL_MACHINE\K" /v "N" /f)"));
}

TEST(RegistryOperations, WritesCreateTheKeyWithFullAccessAndStoreTheType) {
    platform::FakeRegistry registry;
    // All 32 bits set, to show that the value is stored and printed as unsigned.
    ASSERT_TRUE(set_hkcu_dword(registry, R"(Software\A\B)", "D", 0xFFFFFFFFu));
    ASSERT_TRUE(set_hklm_dword(registry, R"(SYSTEM\C)", "D", 7));
    ASSERT_TRUE(set_hkcu_string(registry, R"(Software\A\B)", "S", "2000"));
    // The third write goes to a key the first one made, so the list holds a single create entry
    // for it. Creating is part of opening and shows up only when the key was not there.
    EXPECT_EQ(registry.writes(), (std::vector<std::string>{
                                     R"(create HKCU\Software\A\B)", R"(set HKCU\Software\A\B "D" REG_DWORD 4294967295)",
                                     R"(create HKLM\SYSTEM\C)", R"(set HKLM\SYSTEM\C "D" REG_DWORD 7)",
                                     R"(set HKCU\Software\A\B "S" REG_SZ "2000")"}));
    // The 64-bit view keeps a 32-bit process from being redirected to WOW6432Node, where the
    // settings would have no effect on 64-bit Windows components.
    for (const auto& open : registry.opens()) {
        EXPECT_EQ(open.access, platform::key_access::all);
        EXPECT_EQ(open.view, platform::RegistryView::view64);
    }
}

TEST(RegistryOperations, FailuresNameTheKeyOrValue) {
    platform::FakeRegistry registry;
    registry.fail(RegistryOp::open, Hive::current_user, R"(Software\Locked)");
    registry.fail(RegistryOp::open, Hive::local_machine, R"(SYSTEM\Locked)");
    // These failures hit the named value while the key still opens, which separates the write
    // error from the open error of the Locked keys.
    registry.fail(RegistryOp::write, Hive::current_user, R"(Software\Open)", 5, "V");
    registry.fail(RegistryOp::write, Hive::local_machine, R"(SYSTEM\Open)", 5, "V");
    // The DWORD writers put two blanks after the colon of an open failure, the string writer one.
    EXPECT_EQ(set_hkcu_dword(registry, R"(Software\Locked)", "V", 1).error(),
              R"(Failed to open/create HKCU\Software\Locked:  )" + kDenied);
    EXPECT_EQ(set_hklm_dword(registry, R"(SYSTEM\Locked)", "V", 1).error(),
              R"(Failed to open/create HKLM\SYSTEM\Locked:  )" + kDenied);
    EXPECT_EQ(set_hkcu_string(registry, R"(Software\Locked)", "V", "x").error(),
              R"(Failed to open/create HKCU\Software\Locked: )" + kDenied);
    // A write failure names the key path and the value but not the hive, unlike the open failures
    // above.
    EXPECT_EQ(set_hkcu_dword(registry, R"(Software\Open)", "V", 1).error(),
              R"(Failed to write Software\Open\V: )" + kDenied);
    EXPECT_EQ(set_hklm_dword(registry, R"(SYSTEM\Open)", "V", 1).error(),
              R"(Failed to write SYSTEM\Open\V: )" + kDenied);
    EXPECT_EQ(set_hkcu_string(registry, R"(Software\Open)", "V", "x").error(),
              R"(Failed to write Software\Open\V: )" + kDenied);
}

TEST(RegistryReads, TakeOnlyTheirOwnTypes) {
    platform::FakeRegistry registry;
    const std::string path = R"(SOFTWARE\T)";
    // ASSERT_TRUE returns from the lambda only, so a failed seed is reported but the test goes on
    // with that value missing.
    auto put = [&](const char* name, const RegValue& value) {
        ASSERT_TRUE(platform::write_value(registry, Hive::local_machine, path, name, value));
    };
    put("dword", RegValue::dword(38));
    put("big", RegValue::dword_big_endian(0x01020304));
    // Typed as a DWORD but two bytes long. A reader that trusted the type alone would read past
    // the data, so the length must be checked too.
    put("short", RegValue::raw(platform::RegType::dword, {1, 0}));
    put("sz", RegValue::sz("2000"));
    put("expand", RegValue::expand_sz("%SystemRoot%"));
    put("multi", RegValue::multi_sz({"a", "b", "c"}));
    // Four bytes, the size of a DWORD, so only the type can tell the reader to refuse it.
    put("binary", RegValue::binary({1, 2, 3, 4}));
    put("qword", RegValue::qword(1));
    // Counted after the seeding, whose opens and writes must not be mistaken for those of the
    // readers.
    const auto opens_before = registry.opens().size();
    const auto writes_before = registry.writes().size();

    auto dword = [&](const char* name) { return read_dword_in_hive(registry, Hive::local_machine, path, name); };
    auto text = [&](const char* name) { return read_string_in_hive(registry, Hive::local_machine, path, name); };
    EXPECT_EQ(dword("dword"), 38u);
    // Big-endian values come back as the number they stand for, not with their bytes reversed.
    EXPECT_EQ(dword("big"), 0x01020304u);
    EXPECT_EQ(dword("short"), std::nullopt);
    EXPECT_EQ(dword("sz"), std::nullopt);
    EXPECT_EQ(dword("binary"), std::nullopt);
    EXPECT_EQ(dword("qword"), std::nullopt);
    EXPECT_EQ(dword("missing"), std::nullopt);
    // A missing key reads the same as a missing value; callers cannot tell the two apart.
    EXPECT_EQ(read_dword_in_hive(registry, Hive::local_machine, R"(SOFTWARE\Nope)", "dword"), std::nullopt);

    EXPECT_EQ(text("sz"), "2000");
    // Variables are returned unexpanded, so the caller sees the text as it is stored.
    EXPECT_EQ(text("expand"), "%SystemRoot%");
    // Entries are joined by line feeds, with none after the last.
    EXPECT_EQ(text("multi"), "a\nb\nc");
    EXPECT_EQ(text("dword"), std::nullopt);
    EXPECT_EQ(text("binary"), std::nullopt);
    EXPECT_EQ(text("missing"), std::nullopt);

    const auto opens = registry.opens();
    // Without this check the loop below would pass by inspecting nothing.
    ASSERT_GT(opens.size(), opens_before);
    for (std::size_t i = opens_before; i < opens.size(); ++i) {
        EXPECT_EQ(opens[i].access, platform::key_access::read);
        // Asking for SOFTWARE\Nope above must not leave an empty key behind.
        EXPECT_FALSE(opens[i].created);
    }
    EXPECT_EQ(registry.writes().size(), writes_before);
}

TEST(RegistryReads, MultiStringsReadToTheirFinalDoubleNulInEveryReader) {
    struct Case {
        std::string data;  // UTF-16 units, '|' standing for NUL
        // A lone NUL is the list's own end and gives no entries, while two give one empty entry.
        // Joined by line feeds both become the empty string, so only this field shows the
        // difference.
        std::vector<std::string> entries;
        std::optional<std::string> registry_string;  // read_registry_string: first real address
        // Holds a string in each row, even for empty data, because the value exists. Three empty
        // entries need two separators, hence the two line feeds for four NULs.
        std::optional<std::string> in_hive;          // read_string_in_hive: joined by line feeds
    };
    const std::vector<Case> cases = {
        {"|192.168.1.20||", {"", "192.168.1.20"}, "192.168.1.20", "\n192.168.1.20"},
        {"0.0.0.0||10.0.0.2||", {"0.0.0.0", "", "10.0.0.2"}, "10.0.0.2", "0.0.0.0\n\n10.0.0.2"},
        {"a|b||", {"a", "b"}, "a", "a\nb"},
        {"0.0.0.0||", {"0.0.0.0"}, std::nullopt, "0.0.0.0"},
        {"", {}, std::nullopt, ""},
        {"|", {}, std::nullopt, ""},
        {"||", {""}, std::nullopt, ""},
        {"||||", {"", "", ""}, std::nullopt, "\n\n"},
        {"a|||", {"a", ""}, "a", "a\n"},
        {"a|", {"a"}, "a", "a"},                  // the list's own NUL missing
        {"a", {"a"}, "a", "a"},                   // no NUL at all
        {"a||b", {"a", "", "b"}, "a", "a\n\nb"},  // cut before its end
    };
    for (const Case& c : cases) {
        // Builds UTF-16LE by hand: 'a' becomes 61 00 and the bar 00 00. The zero high byte is
        // right for ASCII only, so the case data must stay within it.
        std::vector<std::uint8_t> bytes;
        for (char ch : c.data) {
            bytes.push_back(ch == '|' ? 0 : static_cast<std::uint8_t>(ch));
            bytes.push_back(0);
        }
        // Stored as raw bytes, because building it from a list of strings would add the proper
        // ending and hide the malformed cases.
        const RegValue value = RegValue::raw(platform::RegType::multi_sz, bytes);
        EXPECT_EQ(value.as_multi_sz(), c.entries) << c.data;

        platform::FakeRegistry registry;
        ASSERT_TRUE(platform::write_value(registry, Hive::local_machine, R"(SOFTWARE\T)", "m", value));
        EXPECT_EQ(platform::read_registry_string(registry, R"(HKLM\SOFTWARE\T)", "m"), c.registry_string) << c.data;
        EXPECT_EQ(read_string_in_hive(registry, Hive::local_machine, R"(SOFTWARE\T)", "m"), c.in_hive) << c.data;
    }
}

TEST(RegistryReads, AnUnreadableKeyGivesNothing) {
    platform::FakeRegistry registry;
    ASSERT_TRUE(platform::write_value(registry, Hive::current_user, "Software\\T", "V", RegValue::dword(1)));
    // The value was written before the failure is switched on, so it does exist. A read error is
    // nonetheless reported as nothing, just like an absent value.
    registry.fail(RegistryOp::read, Hive::current_user, "Software\\T");
    EXPECT_EQ(read_dword_in_hive(registry, Hive::current_user, "Software\\T", "V"), std::nullopt);
    EXPECT_EQ(read_string_in_hive(registry, Hive::current_user, "Software\\T", "V"), std::nullopt);
}

// ---- Dispatch and the recorded state ------------------------------------------------------------

struct DispatchError {
    const char* name;
    const char* category;
    const char* id;
    // The full error. The id comes first in brackets even when the category is the part that is
    // unknown, and an empty id leaves an empty pair.
    const char* text;
};

class DispatchErrors : public ::testing::TestWithParam<DispatchError> {};

TEST_P(DispatchErrors, RunAndRecordNothing) {
    TweakHarness h;
    // A bad name must be refused the same way for turning on and off, and the two attempts
    // together must leave no trace.
    for (bool active : {true, false}) {
        auto reply = apply_optimization(h.ctx(), GetParam().category, GetParam().id, active);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), GetParam().text);
    }
    EXPECT_THAT(h.journal(), IsEmpty());
    EXPECT_THAT(h.registry.writes(), IsEmpty());
}

// The category is looked up first and the id only within its handler, which is why the second half
// of the texts names the category's own kind of tweak. Names are compared byte for byte: case
// counts and blanks are not trimmed. An id valid in one category is still unknown in another
// unless that one lists it too, as the rows with sys1 show.
INSTANTIATE_TEST_SUITE_P(
    Replies, DispatchErrors,
    ::testing::Values(DispatchError{"capitalised_category", "Gaming", "g1", "[g1] Unknown category: Gaming"},
                      DispatchError{"blank_before_category", " gaming", "g1", "[g1] Unknown category:  gaming"},
                      DispatchError{"empty_category", "", "g1", "[g1] Unknown category: "},
                      DispatchError{"category_not_in_the_table", "display", "n5", "[n5] Unknown category: display"},
                      DispatchError{"n1_is_smart_mode_only", "network", "n1", "[n1] Unknown network tweak: n1"},
                      DispatchError{"sys1_is_not_privacy", "privacy", "sys1", "[sys1] Unknown privacy tweak: sys1"},
                      DispatchError{"trim_is_storage_only", "system", "trim", "[trim] Unknown system tweak: trim"},
                      DispatchError{"no_s7", "storage", "s7", "[s7] Unknown storage tweak: s7"},
                      DispatchError{"no_g2", "gaming", "g2", "[g2] Unknown gaming tweak: g2"},
                      DispatchError{"no_sys8", "system", "sys8", "[sys8] Unknown system tweak: sys8"},
                      DispatchError{"sys2_is_gaming_only", "system", "sys2", "[sys2] Unknown system tweak: sys2"},
                      DispatchError{"sys1_is_system_only", "gaming", "sys1", "[sys1] Unknown gaming tweak: sys1"},
                      DispatchError{"ids_are_case_sensitive", "gaming", "G1", "[G1] Unknown gaming tweak: G1"},
                      DispatchError{"empty_id", "system", "", "[] Unknown system tweak: "}),
    [](const ::testing::TestParamInfo<DispatchError>& info) { return info.param.name; });

TEST(Dispatch, HandlersAreFoundByExactName) {
    // Compares function addresses, so two categories wired to each other's handler would be
    // caught. An unknown name gives a null pointer, which a caller has to check before calling
    // through it.
    EXPECT_EQ(find_category_handler("gaming"), &apply_gaming_tweak);
    EXPECT_EQ(find_category_handler("system"), &apply_system_tweak);
    EXPECT_EQ(find_category_handler("GAMING"), nullptr);
    EXPECT_EQ(find_category_handler("network"), &apply_network_tweak);
    EXPECT_EQ(find_category_handler("privacy"), &apply_privacy_tweak);
    EXPECT_EQ(find_category_handler("storage"), &apply_storage_tweak);
    EXPECT_EQ(find_category_handler("Storage"), nullptr);
    EXPECT_EQ(find_category_handler("display"), nullptr);
}

TEST(Dispatch, RevertingRepliesLikeApplying) {
    TweakHarness h;
    for (bool active : {true, false}) {
        auto reply = apply_optimization(h.ctx(), "gaming", "g4", active);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->success);
        // The reply says "Applied" for turning off as well; callers that show a message must tell
        // the direction from their own request.
        EXPECT_EQ(reply->message, "Applied g4 successfully");
    }
}

TEST(State, EachCategoryRecordsTheIdItWasGiven) {
    TweakHarness h;
    ASSERT_TRUE(apply_optimization(h.ctx(), "gaming", "p4", true));
    // The record is a DWORD under the id: 1 for on, 0 for off, and no value at all until the tweak
    // has first succeeded.
    EXPECT_EQ(h.state("p4"), 1u);
    EXPECT_EQ(h.state("sys7"), std::nullopt);
    ASSERT_TRUE(apply_optimization(h.ctx(), "system", "sys7", false));
    EXPECT_EQ(h.state("sys7"), 0u);
    EXPECT_EQ(h.state("p4"), 1u);
    // p4 is accepted by both gaming and system, and the two share one record because the category
    // is not part of the name. Turning it off here replaces the 1 that gaming wrote.
    ASSERT_TRUE(apply_optimization(h.ctx(), "system", "p4", false));
    EXPECT_EQ(h.state("p4"), 0u);
}

TEST(State, AnUnwritableStoreDoesNotFailTheTweak) {
    TweakHarness h;
    // Only the key that holds the records is blocked. The tweak's own keys stay writable, so its
    // effect can be checked separately from the bookkeeping.
    h.registry.fail(RegistryOp::open, Hive::current_user, std::string(kOptimizerStatePath));
    EXPECT_EQ(apply_optimization(h.ctx(), "gaming", "g4", true)->message, "Applied g4 successfully");
    EXPECT_EQ(read_dword_in_hive(h.registry, Hive::current_user, R"(SOFTWARE\Microsoft\Windows\CurrentVersion\GameDVR)",
                                 "AppCaptureEnabled"),
              0u);
    // Must come before the state is read: the same failure would block that read and make a
    // missing record look proven.
    h.registry.clear_failures();
    EXPECT_EQ(h.state("g4"), std::nullopt);
}

TEST(State, AFailedTweakKeepsTheEarlierRecordAndTheEarlierSteps) {
    TweakHarness h;
    ASSERT_TRUE(apply_optimization(h.ctx(), "system", "sys10", true));
    // Blocks a step in the middle of turning sys10 off. The line must match the issued command
    // word for word, or the failure would not apply.
    h.fail_process(
        R"("C:\Windows\System32\reg.exe" add "HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control" /v "WaitToKillServiceTimeout" /t REG_SZ /d "5000" /f)",
        "ERROR: Access is denied.");
    EXPECT_EQ(apply_optimization(h.ctx(), "system", "sys10", false).error(),
              "[sys10] Command failed: ERROR: Access is denied.");
    // The record is written only after the last step, so it still says on although part of the
    // settings has already been turned back.
    EXPECT_EQ(h.state("sys10"), 1u);
    // There is no rollback: the step before the failing one keeps its effect. Repeating the
    // request is what completes the change.
    EXPECT_EQ(read_string_in_hive(h.registry, Hive::current_user, R"(Control Panel\Desktop)", "HungAppTimeout"),
              "5000");
}

TEST(State, TheNvidiaRowFailsWithoutAnNvidiaStep) {
    TweakHarness h;
    TweakContext ctx = h.ctx();
    // The context is a local copy, so one member can be cleared for this test. A null step must
    // give an error text rather than be called.
    ctx.nvidia_refresh = nullptr;
    EXPECT_EQ(apply_optimization(ctx, "gaming", "g_nvidia_refresh", true).error(),
              "[g_nvidia_refresh] NVIDIA driver settings are unavailable on this PC.");
    // The failure comes before the record, so the tweak does not appear as on or off.
    EXPECT_EQ(h.state("g_nvidia_refresh"), std::nullopt);
}

TEST(Sys6, TurningOffRemovesTheCopilotButtonValueInsteadOfWritingOne) {
    TweakHarness h;
    ASSERT_TRUE(apply_optimization(h.ctx(), "system", "sys6", true));
    // Turned on first so that there is a value to remove; without that step the missing value
    // below would prove nothing.
    ASSERT_TRUE(apply_optimization(h.ctx(), "system", "sys6", false));
    const std::string advanced = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Advanced)";
    EXPECT_EQ(read_dword_in_hive(h.registry, Hive::current_user, advanced, "ShowCopilotButton"), std::nullopt);
    // The policy values are deleted through keys opened for writing only.
    int policy_opens_for_writing = 0;
    // The list covers both calls above. Setting a DWORD asks for full access and reading asks for
    // read access, so opens with write access alone pick out the deletions.
    for (const auto& open : h.registry.opens()) {
        if (open.access == platform::key_access::write) {
            ++policy_opens_for_writing;
            EXPECT_THAT(open.path, ::testing::AnyOf(HasSubstr("Policies"), HasSubstr("Explorer\\Advanced")));
        }
    }
    // A fixed count catches a deletion that was dropped as well as one that began asking for more
    // access than it needs.
    EXPECT_EQ(policy_opens_for_writing, 3);
}

TEST(Sys6, TurningOffWithoutThePolicyKeysStillSucceeds) {
    TweakHarness h;
    // Values that are not there count as already removed. Were a missing key an error, this tweak
    // could not be turned off on a PC where it was never on.
    EXPECT_EQ(apply_optimization(h.ctx(), "system", "sys6", false)->message, "Applied sys6 successfully");
    EXPECT_EQ(h.state("sys6"), 0u);
}

// ---- On this system's stand-ins ------------------------------------------------------------------

#ifndef _WIN32
TEST(StandIns, RegistryRowsTakeEffectAndToolRowsSayTheToolIsMissing) {
    platform::FakeRegistry registry;
    auto processes = platform::make_process_runner({});  // no tools folder: no Windows tool exists
    platform::FakeEnvironment environment{{{"SystemDrive", "C:"}}};
    TweakContext ctx{registry, *processes, environment, nullptr, nullptr};

    // This row only writes registry values, so it works without any Windows tool.
    ASSERT_TRUE(apply_optimization(ctx, "system", "sys_bgapps", true));
    EXPECT_EQ(read_dword_in_hive(registry, Hive::current_user,
                                 R"(Software\Microsoft\Windows\CurrentVersion\BackgroundAccessApplications)",
                                 "GlobalUserDisabled"),
              1u);
    // The prefix names the runner and the rest names the tool that was looked for, so a missing
    // tool can be told from a missing cmd.exe.
    EXPECT_EQ(apply_optimization(ctx, "gaming", "g1", true).error(),
              "[g1] Failed to execute cmd: bcdedit.exe is not available on this system");
    EXPECT_EQ(apply_optimization(ctx, "system", "sys7", true).error(),
              "[sys7] Failed to execute cmd: reg.exe is not available on this system");
    EXPECT_EQ(apply_optimization(ctx, "system", "sys4", true).error(),
              "[sys4] Failed to execute powershell: powershell.exe is not available on this system");
    // No id in brackets here: the prefix is added by apply_optimization, and this call does not
    // pass through it.
    EXPECT_EQ(set_pagefile_size(ctx, 1024, 2048).error(),
              "Failed to execute powershell: powershell.exe is not available on this system");
    EXPECT_EQ(read_dword_in_hive(registry, Hive::current_user, kOptimizerStatePath, "g1"), std::nullopt);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before it is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(StandIns, ToolLinesRunTheToolOfTheToolsFolderNotOneAheadOnPath) {
    platform::file_fixture::TempDir tools, planted;
    const auto reg_args = tools.path() / "reg-args.txt";
    const auto planted_ran = planted.path() / "planted-ran.txt";
    // cmd.exe /S /C "<line>" as cmd.exe runs it: a bare tool name is looked up along PATH, a path
    // runs as it is. Children get a PATH of the system's folders only, so the planted folder is put
    // first on it inside, as a machine whose PATH holds a folder the user can write would have it.
    write_script(tools.path() / "cmd", "[ \"$1\" = /S ] && [ \"$2\" = /C ] || exit 9\nPATH='" +
                                           planted.path().string() +
                                           "':$PATH\nline=${3#\\\"}\nline=${line%\\\"}\neval \"$line\"\n");
    // Writes one argument per line, so the check sees how the line was split, not just its text.
    write_script(tools.path() / "reg", "printf '%s\\n' \"$@\" > '" + reg_args.string() + "'\n");
    // Leaves only a marker file; whether that file exists tells which reg was run.
    write_script(planted.path() / "reg", "touch '" + planted_ran.string() + "'\n");
    auto processes = platform::make_process_runner({tools.path(), {}});
    platform::FakeRegistry registry;
    platform::FakeEnvironment environment;
    TweakContext ctx{registry, *processes, environment, nullptr, nullptr};

    // The planted tool is what a bare name finds.
    ASSERT_TRUE(run_hidden_cmd(*processes, "reg query HKLM"));
    // Shows that the trap works. If a bare name did not reach the planted tool, its absence after
    // the tweak would mean nothing.
    ASSERT_TRUE(std::filesystem::exists(planted_ran));
    // Cleared so that a marker found later can come only from the tweak.
    std::filesystem::remove(planted_ran);

    auto reply = apply_optimization(ctx, "system", "sys7", true);
    // The error text is evaluated only when the check fails, so it is not asked for on a
    // successful reply.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(std::filesystem::exists(planted_ran));
    // Nine arguments, with the quotes around key, name and data used up by the shell and the
    // single backslashes intact.
    EXPECT_EQ(platform::file_fixture::read_file(reg_args),
              "add\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\n/v\nHwSchMode\n/t\n"
              "REG_DWORD\n/d\n2\n/f\n");
    EXPECT_EQ(read_dword_in_hive(registry, Hive::current_user, kOptimizerStatePath, "sys7"), 1u);
}
#endif

// ---- Page file --------------------------------------------------------------------------------

TEST(PageFile, BothSizesSetACustomPageFileOnTheSystemDrive) {
    TweakHarness h;
    // A drive other than C: shows that the letter comes from the environment and is not built in.
    h.environment.set("SystemDrive", "D:");
    ASSERT_TRUE(set_pagefile_size(h.ctx(), 4096, 8192));
    const auto runs = h.processes.invocations();
    ASSERT_EQ(runs.size(), 1u);
    // Relies on the runner passing the script as the last argument.
    const std::string script = runs[0].request.args.back();
    EXPECT_EQ(script, custom_pagefile_script(4096, 8192, "D:"));
    EXPECT_EQ(h.state("sys5"), 1u);
}

// Both scripts word for word: each stops at its first error (only the lookup of existing
// settings may come back empty), so a change Windows refuses reaches the caller as an error.
TEST(PageFile, TheCustomScriptStopsAtTheFirstError) {
    // Automatic management is switched off first, because fixed sizes count only without it. The
    // lookup is wrapped in @( ) so that Count works for none, one or several settings. Existing
    // settings all get the new sizes, and the drive is used only when there are none and one has
    // to be created. The largest 32-bit size checks that numbers print unsigned.
    EXPECT_EQ(
        custom_pagefile_script(1024, 4294967295u, "E:"),
        "$ErrorActionPreference = 'Stop'; "
        "$cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
        "if ($cs.AutomaticManagedPagefile) { "
        "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $false} }; "
        "$pf = @(Get-CimInstance -ClassName Win32_PageFileSetting -ErrorAction SilentlyContinue); "
        "if ($pf.Count -gt 0) { $pf | Set-CimInstance -Property @{InitialSize = 1024; MaximumSize = 4294967295} } "
        "else { New-CimInstance -ClassName Win32_PageFileSetting -Property @{Name = 'E:\\pagefile.sys'; "
        "InitialSize = 1024; MaximumSize = 4294967295} | Out-Null }");
}

TEST(PageFile, TheAutomaticScriptGivesThePageFileBackToWindows) {
    // Undoes the custom script: management goes back to Windows first, and then the fixed settings
    // are removed. With no settings the last pipeline passes nothing on and so is not an error.
    EXPECT_EQ(automatic_pagefile_script(),
              "$ErrorActionPreference = 'Stop'; "
              "$cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
              "if ($cs.AutomaticManagedPagefile -eq $false) { "
              "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $true} }; "
              "Get-CimInstance -ClassName Win32_PageFileSetting -ErrorAction SilentlyContinue | Remove-CimInstance");
}

struct MissingSize {
    const char* name;
    // One missing size is enough to choose the automatic script; the other is then ignored, even
    // if it is 0.
    std::optional<std::uint32_t> min, max;
};

class PageFileAutomatic : public ::testing::TestWithParam<MissingSize> {};

TEST_P(PageFileAutomatic, RunsTheAutomaticScriptAndRecordsSys5) {
    TweakHarness h;
    ASSERT_TRUE(set_pagefile_size(h.ctx(), GetParam().min, GetParam().max));
    // The exact order: the script first, the record after it has succeeded. sys5 becomes 1 here
    // too, so the record says that a choice was made, not that the sizes are fixed.
    EXPECT_THAT(h.journal(), ElementsAre("ps: " + automatic_pagefile_script(),
                                         R"(set HKCU\SOFTWARE\OrvaneZuzud\OptimizerState "sys5" REG_DWORD 1)"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PageFileAutomatic,
                         ::testing::Values(MissingSize{"neither", std::nullopt, std::nullopt},
                                           MissingSize{"only_min", 2048, std::nullopt},
                                           MissingSize{"only_max", std::nullopt, 2048},
                                           MissingSize{"only_min_zero", 0, std::nullopt}),
                         [](const ::testing::TestParamInfo<MissingSize>& info) { return info.param.name; });

struct Refusal {
    const char* name;
    std::uint32_t min, max;
    const char* text;
};

class PageFileRefusals : public ::testing::TestWithParam<Refusal> {};

// Sizes that cannot work are turned down before any process starts, so Windows is not left with
// automatic management off and no new size set.
TEST_P(PageFileRefusals, ComeBeforeAnythingRuns) {
    TweakHarness h;
    auto outcome = set_pagefile_size(h.ctx(), GetParam().min, GetParam().max);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), GetParam().text);
    EXPECT_THAT(h.processes.invocations(), IsEmpty());
    EXPECT_EQ(h.state("sys5"), std::nullopt);
}

// One text for three rows: it does not say which of the two sizes was zero.
constexpr const char* kZero =
    "Page file sizes must be at least 1 MB. Enter both sizes, or leave them empty to let Windows manage the page file.";

// Zero is checked before order: 4096 and 0 also have the minimum above the maximum, yet the answer
// is the text about zero. 4097 against 4096 marks the boundary, with the equal pair accepted in
// the next test.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PageFileRefusals,
    ::testing::Values(Refusal{"both_zero", 0, 0, kZero}, Refusal{"zero_min", 0, 4096, kZero},
                      Refusal{"zero_max", 4096, 0, kZero},
                      Refusal{"min_above_max", 8192, 4096,
                              "The minimum page file size (8192 MB) is larger than the maximum (4096 MB). Lower the "
                              "minimum or raise the maximum."},
                      Refusal{"min_one_above_max", 4097, 4096,
                              "The minimum page file size (4097 MB) is larger than the maximum (4096 MB). Lower the "
                              "minimum or raise the maximum."}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(PageFile, EqualSizesAreAccepted) {
    TweakHarness h;
    // Equal sizes give a page file of fixed size, so the comparison must refuse only a minimum
    // that is strictly larger.
    EXPECT_TRUE(set_pagefile_size(h.ctx(), 4096, 4096));
    EXPECT_EQ(h.processes.invocations().size(), 1u);
}

TEST(PageFile, AnUnusableSystemDriveIsRefusedBeforeAnythingRuns) {
    // Only one letter and a colon will do. The drive is placed between single quotes in the
    // script, so the last entry would close that text and add a command of its own. The others
    // fail by being empty, lacking the colon, having too much before or after it, or using a
    // digit.
    for (const char* drive : {"", "C", "C:\\", "CC:", "1:", "C:'; Remove-Item x; '"}) {
        SCOPED_TRACE(drive);
        TweakHarness h;
        h.environment.set("SystemDrive", drive);
        EXPECT_EQ(set_pagefile_size(h.ctx(), 1024, 2048).error(),
                  "The system drive could not be determined, so the page file was not changed. Restart the program and "
                  "try again.");
        EXPECT_THAT(h.processes.invocations(), IsEmpty());
    }
    TweakHarness unset;
    // A variable that is not set at all must be refused like an empty one; there is no fallback to
    // C:.
    unset.environment.unset("SystemDrive");
    EXPECT_FALSE(set_pagefile_size(unset.ctx(), 1024, 2048));
    EXPECT_THAT(unset.processes.invocations(), IsEmpty());
}

TEST(PageFile, AScriptThatFailsIsAnErrorAndRecordsNothing) {
    TweakHarness h;
    // The harness starts with C: as its system drive. The script given here must equal the
    // generated one, or the failure would not be triggered.
    h.fail_process(custom_pagefile_script(1024, 2048, "C:"), "Set-CimInstance : Access denied");
    EXPECT_EQ(set_pagefile_size(h.ctx(), 1024, 2048).error(), "Command failed: Set-CimInstance : Access denied");
    EXPECT_EQ(h.state("sys5"), std::nullopt);

    // With one size missing the automatic script is the one that runs, so that is the script to
    // fail.
    h.fail_process(automatic_pagefile_script(), "Set-CimInstance : Access denied");
    EXPECT_EQ(set_pagefile_size(h.ctx(), std::nullopt, 2048).error(),
              "Command failed: Set-CimInstance : Access denied");
    EXPECT_EQ(h.state("sys5"), std::nullopt);

    // From here PowerShell does not start at all, so the text names the runner instead of passing
    // on what a script printed.
    h.processes.otherwise(
        FakeAnswer::failure(ProcessErrorKind::not_available, "powershell.exe is not available on this system"));
    EXPECT_EQ(set_pagefile_size(h.ctx(), std::nullopt, std::nullopt).error(),
              "Failed to execute powershell: powershell.exe is not available on this system");
    EXPECT_EQ(h.state("sys5"), std::nullopt);
}

TEST(PageFile, AnUnwritableStoreDoesNotFailTheChange) {
    TweakHarness h;
    // The key opens but the value cannot be written, the other way the record can fail besides the
    // blocked open in the State tests. The page file has been changed by then, so reporting an
    // error would mislead the caller.
    h.registry.fail(RegistryOp::write, Hive::current_user, std::string(kOptimizerStatePath));
    EXPECT_TRUE(set_pagefile_size(h.ctx(), 1024, 2048));
}

}  // namespace
}  // namespace od::tweaks
