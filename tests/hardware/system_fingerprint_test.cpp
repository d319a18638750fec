// The system fingerprint on the scripted process runner and environment, and its command.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "hardware/system_fingerprint.h"
#include "hardware/hardware_commands.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/file_fixture.h"

namespace od::hardware {
namespace {

using platform::FakeAnswer;
using platform::FakeClock;
using platform::FakeEnvironment;
using platform::FakeProcessRunner;
using namespace std::chrono_literals;

// The deadline test derives its numbers from this limit: after 45 s of it, 15 s are left.
constexpr std::chrono::milliseconds kLimit = 60s;

// Builds the full argument list, so an answer is tied to the query's whole text and not to the
// program name alone.
platform::RequestMatcher query(std::string_view script) {
    return platform::command_is("powershell.exe", {"-NoProfile", "-Command", std::string(script)});
}

// Flattens the recorded runs to program plus arguments, which lets a test compare their order and
// wording in one step.
std::vector<std::vector<std::string>> argvs(const FakeProcessRunner& runner) {
    std::vector<std::vector<std::string>> out;
    for (const auto& invocation : runner.invocations()) out.push_back(invocation.argv());
    return out;
}

TEST(SystemFingerprint, EachQueryInOrderWithItsTrimmedOutput) {
    FakeProcessRunner runner;
    // Position i answers kFingerprintQueries[i]. The blanks and line ends around the texts must be
    // gone in the result, while the empty first answer stays an empty hwid.
    const char* outputs[] = {"",
                             "Microsoft Windows 11 Pro 10.0.22631\r\n",
                             "  AMD Ryzen 7 7800X3D 8-Core Processor \n",
                             "31,9\r\n",
                             "NVIDIA GeForce RTX 4070\r\n",
                             "2560x1440\r\n",
                             "de-DE\r\n"};
    // The processor query, index 2, exits with 1 and its text is still expected under cpu: the
    // exit code does not throw the output away.
    for (std::size_t i = 0; i < 7; ++i)
        runner.on(query(kFingerprintQueries[i]), FakeAnswer::exit(i == 2 ? 1 : 0, outputs[i]));
    // The combined answer carries a key named extra, which must not turn up in the result, since
    // the whole map is compared.
    runner.on(query(kFingerprintScript),
              FakeAnswer::exit(
                  0, R"({"windows_edition":"Windows 11 Pro","gaming_apps":"Steam,Discord","monitor_count":"2",)"
                     R"("disk_free_gb":"120.5","disk_total_gb":"476.3","antivirus":"Windows Defender","extra":"x"})"
                     "\r\n"));
    FakeEnvironment env(std::map<std::string, std::string>{{"COMPUTERNAME", "GAMING-PC"}});

    // The memory figure keeps the decimal comma it came with: "31,9" is passed on as text, not
    // parsed.
    const SystemFingerprint expected = {
        {"hwid", ""},
        {"machine_name", "GAMING-PC"},
        {"os_version", "Microsoft Windows 11 Pro 10.0.22631"},
        {"cpu", "AMD Ryzen 7 7800X3D 8-Core Processor"},
        {"ram_gb", "31,9"},
        {"gpu", "NVIDIA GeForce RTX 4070"},
        {"app_version", "1.5.3"},
        {"screen_resolution", "2560x1440"},
        {"system_language", "de-DE"},
        {"windows_edition", "Windows 11 Pro"},
        {"gaming_apps", "Steam,Discord"},
        {"monitor_count", "2"},
        {"disk_free_gb", "120.5"},
        {"disk_total_gb", "476.3"},
        {"antivirus", "Windows Defender"},
    };
    // Nothing moves this clock, so no time is used up between the runs and the limits checked
    // below are all the full one.
    EXPECT_EQ(read_system_fingerprint(runner, env, FakeClock{}, kLimit), expected);

    // Eight runs are wanted: the seven queries in array order, then the combined script. A swapped
    // or additional run fails the comparison.
    std::vector<std::vector<std::string>> want;
    for (std::string_view q : kFingerprintQueries)
        want.push_back({"powershell.exe", "-NoProfile", "-Command", std::string(q)});
    want.push_back({"powershell.exe", "-NoProfile", "-Command", std::string(kFingerprintScript)});
    EXPECT_EQ(argvs(runner), want);
    for (const auto& invocation : runner.invocations()) EXPECT_EQ(invocation.request.time_limit, kLimit);

    // The combined script looks for the gaming programs in this order.
    std::size_t at = 0;
    for (std::string_view label :
         {"'Steam'", "'EpicGames'", "'Discord'", "'OBS'", "'Streamlabs'", "'GOG'", "'Ubisoft'", "'Origin'", "'EA'",
          "'BattleNet'", "'Overwolf'", "'GeForceExp'", "'AMDAdrenalin'", "'RiotGames'"}) {
        // Each search starts at the previous hit, so a label that stands only before its
        // predecessor is not found and the test stops there.
        const std::size_t found = kFingerprintScript.find(std::string("$apps += ") + std::string(label), at);
        ASSERT_NE(found, std::string_view::npos) << label;
        at = found;
    }
}

TEST(SystemFingerprint, FallbacksWithoutPowerShellAndShortAnswers) {
    // Every run fails here, which leaves the environment, also empty, and the built-in fallbacks
    // to fill the map.
    FakeProcessRunner missing;
    missing.otherwise(FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available on this system"));
    const SystemFingerprint fallbacks = {
        {"hwid", ""},
        {"machine_name", "Unknown"},
        {"os_version", "Unknown"},
        {"cpu", "Unknown"},
        {"ram_gb", "0"},
        {"gpu", "Unknown"},
        {"app_version", "1.5.3"},
        {"screen_resolution", "Unknown"},
        {"system_language", "en-US"},
        {"windows_edition", "Unknown"},
        {"gaming_apps", ""},
        {"monitor_count", ""},
        {"disk_free_gb", ""},
        {"disk_total_gb", ""},
        {"antivirus", "Unknown"},
    };
    // When the combined script cannot run, the monitor count and disk sizes are empty; when it
    // runs but lacks them, the cases below expect 1, 0 and 0.
    EXPECT_EQ(read_system_fingerprint(missing, FakeEnvironment{}, FakeClock{}, kLimit), fallbacks);
    // One failed run does not stop the next: seven queries and the combined script are all
    // attempted.
    EXPECT_EQ(missing.invocations().size(), 8u);

    // Fields the combined answer lacks take their own fallbacks.
    // A name the antivirus product gives itself is one field, whatever it holds.
    const std::pair<const char*, std::vector<std::string>> answers[] = {
        {R"({"windows_edition":"Windows 10 Home","gaming_apps":"Steam"})",
         {"Windows 10 Home", "Steam", "1", "0", "0", "Unknown"}},
        {"", {"Unknown", "", "1", "0", "0", "Unknown"}},
        {"Windows 10 Home|Steam|2|1|2|Defender", {"Unknown", "", "1", "0", "0", "Unknown"}},
        {R"({"windows_edition":"","gaming_apps":"","monitor_count":"","disk_free_gb":"","disk_total_gb":"","antivirus":""})",
         {"", "", "", "", "", ""}},
        {R"({"windows_edition":"Pro","monitor_count":2,"antivirus":"Guard|x|9|1.0|2.0|Evil\nline"})",
         {"Pro", "", "1", "0", "0", "Guard|x|9|1.0|2.0|Evil\nline"}},
    };
    // A key that is present but empty stays empty, while a missing key takes the fallback. The
    // number 2 for monitor_count is not a text, so it counts as missing and gives "1".
    for (const auto& [answer, fields] : answers) {
        FakeProcessRunner runner;
        runner.on(query(kFingerprintScript), FakeAnswer::exit(0, answer));
        // The seven single queries answer with nothing, so the six fields checked here depend on
        // the combined answer alone.
        runner.otherwise(FakeAnswer::exit(0, ""));
        const SystemFingerprint got = read_system_fingerprint(runner, FakeEnvironment{}, FakeClock{}, kLimit);
        const std::vector<std::string> seen = {got.at("windows_edition"), got.at("gaming_apps"),
                                               got.at("monitor_count"),   got.at("disk_free_gb"),
                                               got.at("disk_total_gb"),   got.at("antivirus")};
        EXPECT_EQ(seen, fields) << answer;
        // The map has its full set of keys even when the answer was empty or not JSON.
        EXPECT_EQ(got.size(), 15u);
    }
}

// One deadline holds the whole command: a run gets what is left of it, a run that is still going
// when it passes is killed and takes its fallback, and nothing starts after it. Eight runs that
// each took their own full limit would keep the page waiting eight times as long.
TEST(SystemFingerprint, OneDeadlineForTheWholeCommand) {
    FakeClock clock;
    FakeProcessRunner runner;
    // The processor query answers after 45 s; the memory query hangs until it is killed.
    FakeAnswer slow = FakeAnswer::exit(0, "Slow CPU\r\n");
    // The effect moves the fake clock while the run is in progress, so 45 s pass in the test
    // without real waiting.
    slow.effect = [&](const platform::ProcessRequest&) { clock.advance(45s); };
    FakeAnswer hung = FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "powershell.exe did not finish");
    // The hung run uses up exactly the limit it was given. A run without a limit would add 24 h
    // and fail the elapsed-time check.
    hung.effect = [&](const platform::ProcessRequest& r) { clock.advance(r.time_limit.value_or(24h)); };
    runner.on(query(kFingerprintQueries[2]), slow);
    runner.on(query(kFingerprintQueries[3]), hung);
    runner.otherwise(FakeAnswer::exit(0, "answer\r\n"));

    const auto start = clock.now();
    const SystemFingerprint got = read_system_fingerprint(runner, FakeEnvironment{}, clock, kLimit);
    // 45 s for the processor query plus the remaining 15 s for the memory query make the 60 s.
    EXPECT_EQ(clock.now() - start, kLimit);
    const auto runs = runner.invocations();
    // Indexes 0 to 3 ran; the three later queries and the combined script found no time left.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].request.time_limit, kLimit);
    // The processor query still gets 60 s, because the two runs before it took no time on this
    // clock.
    EXPECT_EQ(runs[2].request.time_limit, kLimit);
    EXPECT_EQ(runs[3].request.time_limit, 15s);
    EXPECT_EQ(got.at("os_version"), "answer");
    EXPECT_EQ(got.at("cpu"), "Slow CPU");
    EXPECT_EQ(got.at("ram_gb"), "0");
    // These keys belong to runs that were not started. The catch-all "answer" would show here if
    // one had been.
    for (const char* key : {"gpu", "screen_resolution", "windows_edition", "antivirus"})
        EXPECT_EQ(got.at(key), "Unknown");
    EXPECT_EQ(got.at("system_language"), "en-US");
    EXPECT_EQ(got.size(), 15u);
}

// A PowerShell stand-in in the tools folder that hangs on the processor query after printing a
// line: the run is killed when the command's time is up and takes its fallback, not the half
// answer, and the queries after it are never started.
TEST(SystemFingerprint, AHungQueryIsKilledAndNothingStartsAfterTheDeadline) {
    platform::file_fixture::TempDir tools;
    const std::filesystem::path shell = tools.path() / "powershell.exe";
    const std::filesystem::path starts = tools.path() / "starts.log";
    // The third argument is the query text, which picks the branch. With exec, the sleep takes
    // over the shell's process, so the hang is in the process the runner started. The stream is a
    // temporary and closes at the end of the statement, before the script is run.
    std::ofstream(shell)
        << "#!/bin/sh\n"
           "echo started >> '"
        << starts.string()
        << "'\n"
           "case \"$3\" in\n"
           "  *Win32_Processor*) echo 'Half an answer'; exec sleep 30 ;;\n"
           "  *Get-Culture*) echo 'fr-FR' ;;\n"
           "  *) echo '{\"windows_edition\":\"Windows 11 Pro\",\"antivirus\":\"WindowsDefender\"}' ;;\n"
           "esac\n";
    // The stream creates a plain file; it needs the execute right before the runner can start it.
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    auto runner = platform::make_process_runner({tools.path(), {}});
    auto clock = platform::default_clock();
    // Wide enough for two quick answers on a loaded machine, well short of the hung one's 30 s.
    const SystemFingerprint got = read_system_fingerprint(*runner, FakeEnvironment{}, *clock, 5s);
    // The system query matches neither special pattern and falls to the last branch, so its raw
    // JSON line becomes the version text.
    EXPECT_EQ(got.at("os_version"), R"({"windows_edition":"Windows 11 Pro","antivirus":"WindowsDefender"})");
    EXPECT_EQ(got.at("cpu"), "Unknown");
    EXPECT_EQ(got.at("system_language"), "en-US");
    EXPECT_EQ(got.at("windows_edition"), "Unknown");
    // Three starts: hwid, system and processor. A fourth line would mean that a query began after
    // the deadline.
    EXPECT_EQ(platform::file_fixture::read_file(starts), "started\nstarted\nstarted\n");
}

TEST(SystemFingerprint, CommandAnswersOneObjectOfTexts) {
    auto runner = std::make_shared<FakeProcessRunner>();
    // No tool runs, so the reply consists of fallbacks except for the machine name, which comes
    // from the environment.
    runner->otherwise(FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available on this system"));
    auto env = std::make_shared<FakeEnvironment>(std::map<std::string, std::string>{{"COMPUTERNAME", "PC"}});
    commands::CommandTable table;
    // The commands are registered before the table is moved into the dispatcher; afterwards this
    // table is no longer the one in use.
    ASSERT_TRUE(register_fingerprint_commands(table, runner, env, std::make_shared<FakeClock>(), kLimit));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    // The keys come in alphabetical order and the values are quoted, including the memory figure
    // "0".
    EXPECT_EQ(shell.call_and_wait("get_system_fingerprint"),
              commands::Reply(R"({"antivirus":"Unknown","app_version":"1.5.3","cpu":"Unknown","disk_free_gb":"",)"
                              R"("disk_total_gb":"","gaming_apps":"","gpu":"Unknown","hwid":"","machine_name":"PC",)"
                              R"("monitor_count":"","os_version":"Unknown","ram_gb":"0","screen_resolution":"Unknown",)"
                              R"("system_language":"en-US","windows_edition":"Unknown"})"));
    dispatcher.shutdown();
}

}  // namespace
}  // namespace od::hardware
