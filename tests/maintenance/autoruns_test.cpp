// The autoruns scan, the actions and the start-up apps list through the scripted runner: the
// argument lists, the private folders of the script runs, every error text, the safe-form
// refusals and the commands' wiring.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "maintenance/startup_apps.h"
#include "maintenance/maintenance_commands.h"
#include "platform/ps_literal.h"
#include "backups/backup_services.h"
#include "startup_fixture.h"

namespace od::maintenance {
namespace {

using platform::FakeAnswer;
using testing::arg_after;
using testing::Fixture;
using testing::folder_entry;
using testing::hkcu_run;
using testing::names_in;
using testing::slurp;
using testing::spit;

// One entry in the JSON form the scan script writes. It stays an array of exactly one object with
// no space around the brackets, because the command test cuts off the first and last character to
// get a bare entry. The measurement fields that the command's reply adds as null are left out
// here, so the text also shows that a list without them is accepted.
constexpr const char* kOneEntry =
    R"([{"id":"HKCU\\Run|A","origin":"HKCU\\Run","kind":"registry","originPath":"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",)"
    R"("hive":"HKCU","name":"A","command":"a.exe","exePath":"","publisher":"","startupDurationMs":null,"startupDelayMs":null,)"
    R"("startupMeasuredAt":null,"startupCpuMs":null,"startupCpuWindowMs":null,"startupCpuMeasuredAt":null,)"
    R"("startupDiskBytes":null,"exists":false,"status":"enabled"}])";

// Plays the scan script: while the runner handles the call, the effect writes the text to the path
// given after -ResultsFile. A non-zero exit code also puts a byte on stderr that is not UTF-8, so
// those cases check the replacement character as well.
FakeAnswer writes_results(std::string text, int exit_code = 0) {
    FakeAnswer a = FakeAnswer::exit(exit_code, "", exit_code ? "boom \xff" : "");
    // The text is captured by value because the effect runs long after this function has returned.
    a.effect = [text](const platform::ProcessRequest& r) { spit(arg_after(r.args, "-ResultsFile"), text); };
    return a;
}

// Picks records by their target alone, in the order logged. Callers compare the whole list or its
// size, so one extra record under the autoruns target fails them.
std::vector<std::string> warnings(const log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.target == kAutorunsLogTarget) out.push_back(r.message);
    }
    return out;
}

// Follows one good scan from the script file on disk to the parsed entry, then checks the argument
// list position by position and that nothing stays in the temp folder.
TEST(AutorunsScan, RunsTheScriptAndReadsItsList) {
    Fixture f;
    std::string script_seen;
    FakeAnswer answer = writes_results(kOneEntry);
    // Copies the effect before it is replaced below; the new effect calls the copy after its own
    // work.
    auto write = answer.effect;
    answer.effect = [&, write](const platform::ProcessRequest& r) {
        // The script has to be read while the run is going on, since its folder is already removed
        // when scan_autoruns returns.
        script_seen = slurp(arg_after(r.args, "-File"));
        write(r);
    };
    f.runner.on(platform::program_is("powershell.exe"), answer);
    auto list = scan_autoruns(f.context());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "HKCU\\Run|A");
    // A good scan refreshes the collector exactly once; the failure cases below expect a count of
    // 0.
    EXPECT_EQ(f.refreshes, 1);
    EXPECT_EQ(script_seen, autoruns_scan_script());

    const auto calls = f.runner.invocations();
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0].request.args;
    // Five fixed switches, the script path, -ResultsFile and the results path make 8. The check
    // has to stop the test here, as the lines below index up to args[7].
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
    EXPECT_EQ(args[6], "-ResultsFile");
    const std::filesystem::path script(args[5]);
    const std::filesystem::path results(args[7]);
    EXPECT_EQ(script.filename(), "orvane_autoruns.ps1");
    EXPECT_EQ(results.filename(), "orvane_autoruns_results.json");
    // Both in the run's own folder, which is gone after a good read.
    EXPECT_EQ(script.parent_path(), results.parent_path());
    EXPECT_EQ(script.parent_path().parent_path(), f.temp);
    // Only the start of the folder name is fixed; what follows the stem is left to the private
    // folder's maker.
    EXPECT_TRUE(script.parent_path().filename().string().starts_with("orvane_autoruns_"));
    EXPECT_TRUE(names_in(f.temp).empty());
}

// Each row gives the start of the text the caller sees and the start of the one warning logged,
// which differ in wording. Every failure has to leave the collector untouched.
TEST(AutorunsScan, FailuresAndTheirTexts) {
    struct Case {
        const char* what;
        FakeAnswer answer;
        // Compared as a prefix, because in several rows the JSON parser's own wording follows and
        // is not pinned.
        std::string error;
        std::string warning;
    };
    // The exit code counts before the results: "exit 1" writes a valid empty list and still fails.
    // With nothing on stderr the error text falls back to stdout, while the log line keeps its
    // stderr part empty. In "[] x" the stray character is the fourth one, hence column 4. A
    // missing results file is reported as a parse failure, not as a failed run.
    const Case cases[] = {
        {"no PowerShell",
         FakeAnswer::failure(platform::ProcessErrorKind::not_available, "powershell.exe is not available"),
         "autorun scan failed to run: powershell.exe is not available",
         "autoruns scan could not start: powershell.exe is not available"},
        {"exit 1", writes_results("[]", 1),
         "autorun scan failed to run: the script exited with code 1: boom \xEF\xBF\xBD",
         "autoruns scan exit=Some(1) stderr=boom \xEF\xBF\xBD"},
        {"exit 2, only output", FakeAnswer::exit(2, "no scan \xff", ""),
         "autorun scan failed to run: the script exited with code 2: no scan \xEF\xBF\xBD",
         "autoruns scan exit=Some(2) stderr="},
        {"no results", FakeAnswer::exit(0), "could not parse autorun list: ", "autoruns scan: bad JSON: "},
        {"trailing comma", writes_results("[{},]"), "could not parse autorun list: ", "autoruns scan: bad JSON: "},
        {"text after", writes_results("[] x"), "could not parse autorun list: trailing characters at line 1 column 4",
         "autoruns scan: bad JSON: trailing characters at line 1 column 4"},
        {"not UTF-8", writes_results("[\"\xff\"]"), "could not parse autorun list: ", "autoruns scan: bad JSON: "},
    };
    for (const auto& c : cases) {
        // A new fixture for each row keeps the refresh count, the runner's rules and the temp
        // folder from carrying over.
        Fixture f;
        f.runner.on(platform::program_is("powershell.exe"), c.answer);
        // The sink has to exist before the scan, or the warning would be logged with nobody
        // listening.
        log::CaptureSink sink;
        auto list = scan_autoruns(f.context());
        ASSERT_FALSE(list) << c.what;
        EXPECT_TRUE(list.error().starts_with(c.error)) << c.what << ": " << list.error();
        auto logged = warnings(sink);
        ASSERT_EQ(logged.size(), 1u) << c.what;
        EXPECT_TRUE(logged[0].starts_with(c.warning)) << c.what << ": " << logged[0];
        EXPECT_EQ(f.refreshes, 0) << c.what;
        // The run's folder goes with its results whatever happened.
        EXPECT_TRUE(names_in(f.temp).empty()) << c.what;
    }
}

// White space around the list is accepted, unlike the stray text in the table above, and an empty
// list is a success. The collector's error is logged but does not cost the caller the list.
TEST(AutorunsScan, EmptyListAndACollectorFailureThatOnlyWarns) {
    Fixture f;
    f.runner.on(platform::program_is("powershell.exe"), writes_results(" [] \n"));
    auto context = f.context();
    // Replaces the fixture's counting refresh in this local context only.
    context.refresh_collector = [](const std::vector<AutorunEntry>&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Local application data is unavailable"));
    };
    log::CaptureSink sink;
    auto list = scan_autoruns(context);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(warnings(sink), std::vector<std::string>{"Startup CPU observer: Local application data is unavailable"});
}

// Windows PowerShell reads a script without a byte order mark in the system's ANSI code page, so a
// character beyond ASCII could change on the way. Plain ASCII with bare line feeds reads the same
// everywhere.
TEST(AutorunScripts, TextsAreAsciiAndJoinedAtTheMarker) {
    const std::string scan = autoruns_scan_script();
    // A marker still in the text would mean the diagnostics functions were never put in.
    EXPECT_EQ(scan.find(kDiagnosticsMarker), std::string::npos);
    for (const char* name : {"function ConvertTo-StartupExecutable", "function Set-OrvaneStartupTimings",
                             "function Set-OrvaneCollectedCpu", "function Read-StartupDiagnostic"}) {
        EXPECT_NE(scan.find(name), std::string::npos) << name;
    }
    // The functions stand before their first use.
    EXPECT_LT(scan.find("function Get-OrvaneStartupMeasurements"),
              scan.find("$diagnostics = Get-OrvaneStartupMeasurements"));
    for (std::string_view text : {std::string_view(scan), autorun_action_script(), startup_apps_list_script()}) {
        // The cast matters where char is signed: a byte such as 0xE2 would be negative there, and
        // so pass a plain "less than 0x80" test.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        EXPECT_EQ(text.find('\r'), std::string_view::npos);
    }
}

// ---- set_autorun_state -------------------------------------------------------------------------

FakeAnswer action_answer(std::string result, std::string* request = nullptr) {
    // Plays the action script: it exits with 0 and writes the given text to the path after
    // -OutFile. Tests that need another exit code change it on the returned answer.
    FakeAnswer a = FakeAnswer::exit(0);
    // The result is copied, but only the pointer of the request is, so the caller's string has to
    // outlive the run.
    a.effect = [result, request](const platform::ProcessRequest& r) {
        // The request file can only be read during the run, as it goes with the run's folder
        // afterwards.
        if (request) *request = slurp(arg_after(r.args, "-InFile"));
        spit(arg_after(r.args, "-OutFile"), result);
    };
    return a;
}

// Each row spoils an otherwise acceptable entry, and the refusal has to come before any process
// starts. Nothing may be left in the temp folder either.
TEST(AutorunActions, RefusedEntriesStartNothing) {
    // Changes a copy of a valid registry entry, so a row shows just what makes it unacceptable.
    auto with = [](auto change) {
        AutorunEntry e = hkcu_run("Tool");
        change(e);
        return e;
    };
    struct Case {
        AutorunEntry entry;
        std::string error;
    };
    // The hive is compared with its case, so "hkcu" is refused although paths are matched without
    // case. Names run from 1 to 500 characters: 501 is refused here and 500 passes in the next
    // test. Hive, origin and path have to belong together, so HKLM with a HKCU origin is an
    // unknown location. A folder entry has to lie directly in a Startup folder, after ".." is
    // taken into account, and needs a start-up extension; for "x.orvane-disabled" none is left
    // once the suffix is gone.
    const Case cases[] = {
        {with([](AutorunEntry& e) { e.hive = "hkcu"; }), "unsupported hive 'hkcu'"},
        {with([](AutorunEntry& e) { e.hive = "HKU"; }), "unsupported hive 'HKU'"},
        {with([](AutorunEntry& e) { e.name = ""; }), "invalid autorun value name"},
        {with([](AutorunEntry& e) { e.name = std::string(501, 'n'); }), "invalid autorun value name"},
        {with([](AutorunEntry& e) { e.origin = "HKCU\\Nowhere"; }), std::string(kUnknownLocationText)},
        {with([](AutorunEntry& e) { e.origin_path = "HKCU\\SOFTWARE\\Classes\\exefile\\shell\\open\\command"; }),
         std::string(kUnknownLocationText)},
        {with([](AutorunEntry& e) { e.hive = "HKLM"; }), std::string(kUnknownLocationText)},
        {with([](AutorunEntry& e) {
             e.kind = "other";
             e.origin = "Startup (user)";
         }),
         std::string(kUnknownLocationText)},
        {folder_entry("C:\\Users\\u\\Documents\\Tool.lnk"), std::string(kUnknownLocationText)},
        {folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\sub\\Tool.lnk"), std::string(kUnknownLocationText)},
        {folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\..\\..\\Tool.lnk"),
         std::string(kUnknownLocationText)},
        {folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\notes.txt"), std::string(kUnknownLocationText)},
        {folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\x.orvane-disabled"),
         std::string(kUnknownLocationText)},
        {folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\Folder.lnk"), std::string(kUnknownLocationText)},
    };
    for (const auto& c : cases) {
        Fixture f;
        // By its name Folder.lnk would pass like any other shortcut there; the metadata set here
        // is what gets it refused.
        f.files.set(platform::path_from_utf8("C:\\Users\\u\\Start Menu\\Programs\\Startup\\Folder.lnk"),
                    platform::FileMetadata{0, true});
        // The rows carry no label, so the entry's command is printed to tell them apart.
        EXPECT_EQ(set_autorun_state(f.context(), c.entry, false), std::unexpected(c.error)) << c.entry.command;
        EXPECT_TRUE(f.runner.invocations().empty());
        EXPECT_TRUE(names_in(f.temp).empty());
    }
}

// Compares the request file as exact text, so the order of its keys and the escaping of the
// backslashes are part of the check. Three fixtures cover a registry value, a parked file in the
// user's folder and a file in the all-users folder.
TEST(AutorunActions, RegistryMoveRequestAndCleanRun) {
    Fixture f;
    std::string request;
    f.runner.on(platform::program_is("powershell.exe"), action_answer(R"({"ok":true,"error":""})", &request));
    // The longest name that is still accepted.
    AutorunEntry entry = hkcu_run(std::string(500, 'n'));
    entry.origin_path = "hkcu\\software\\microsoft\\windows\\currentversion\\run";  // case is not looked at
    entry.status = "enabled";
    ASSERT_TRUE(set_autorun_state(f.context(), entry, true));
    // The path goes out spelled as the entry had it, in lower case. The store path is worked out
    // from the origin instead: HKCU\Run becomes the subkey HKCU_Run.
    EXPECT_EQ(request, R"({"enable":true,"hive":"HKCU","kind":"registry","name":")" + std::string(500, 'n') +
                           R"(","originPath":"hkcu\\software\\microsoft\\windows\\currentversion\\run",)"
                           R"("storePath":"HKCU\\SOFTWARE\\Orvane\\Autoruns\\HKCU_Run"})");
    const auto args = f.runner.invocations().at(0).request.args;
    // The same five switches as the scan, the script path, then -InFile and -OutFile with a path
    // each: 10 in all.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[6], "-InFile");
    EXPECT_EQ(args[8], "-OutFile");
    EXPECT_EQ(std::filesystem::path(args[5]).filename(), "orvane_autoruns.ps1");
    EXPECT_EQ(std::filesystem::path(args[7]).filename(), "orvane_autorun_action.json");
    EXPECT_EQ(std::filesystem::path(args[9]).filename(), "orvane_autorun_action_result.json");
    // The request at 7 and the result at 9 have to share the script's folder, so that removing one
    // folder clears all three.
    for (std::size_t i : {7u, 9u}) {
        EXPECT_EQ(std::filesystem::path(args[i]).parent_path(), std::filesystem::path(args[5]).parent_path());
    }
    EXPECT_TRUE(names_in(f.temp).empty());

    // A folder entry names only its path; a disabled one keeps its suffix.
    Fixture g;
    // The result may also be an array: [true] has ok as its first element and no error, and counts
    // as success.
    g.runner.on(platform::program_is("powershell.exe"), action_answer(R"([true])", &request));
    ASSERT_TRUE(set_autorun_state(
        g.context(), folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\Tool.LNK.Orvane-Disabled"), true));
    EXPECT_EQ(
        request,
        R"({"enable":true,"kind":"folder","path":"C:\\Users\\u\\Start Menu\\Programs\\Startup\\Tool.LNK.Orvane-Disabled"})");
    // The all-users folder is as good as the user's own, and .cmd is among the accepted
    // extensions.
    Fixture h;
    h.runner.on(platform::program_is("powershell.exe"), action_answer(R"([true])", &request));
    ASSERT_TRUE(set_autorun_state(
        h.context(), folder_entry("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\run.cmd"),
        false));
}

// Covers how exit code and result file combine into the outcome. The process details never reach
// the caller here: a bad exit and a failed start give the same short text.
TEST(AutorunActions, OutcomesOfTheScriptRun) {
    struct Case {
        const char* what;
        FakeAnswer answer;
        std::expected<void, std::string> outcome;
    };
    // The result claims success but the process does not, and the exit code has to win.
    FakeAnswer failed_with_result = action_answer(R"({"ok":true})");
    failed_with_result.exit_code = 1;
    // A result with ok false and no error is still a failure, with an empty text. An ok that is a
    // string instead of a boolean is treated just like a result file that was never written.
    const Case cases[] = {
        {"ok false without error", action_answer(R"({"ok":false})"), std::unexpected(std::string())},
        {"script error",
         action_answer(R"({"ok":false,"error":"source key not found: HKCU\\SOFTWARE\\Orvane\\Autoruns\\HKCU_Run"})"),
         std::unexpected(std::string("source key not found: HKCU\\SOFTWARE\\Orvane\\Autoruns\\HKCU_Run"))},
        {"exit 1", failed_with_result, std::unexpected(std::string("autorun action failed to run"))},
        {"no start", FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not here"),
         std::unexpected(std::string("autorun action failed to run"))},
        {"no result", FakeAnswer::exit(0), std::unexpected(std::string("autorun action produced no result"))},
        {"bad result", action_answer(R"({"ok":"yes"})"),
         std::unexpected(std::string("autorun action produced no result"))},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.runner.on(platform::program_is("powershell.exe"), c.answer);
        EXPECT_EQ(set_autorun_state(f.context(), hkcu_run("Tool"), false), c.outcome) << c.what;
        // Script, request and result go with the run's folder whatever happened.
        EXPECT_TRUE(names_in(f.temp).empty()) << c.what;
    }
}

// ---- The private folders of the script runs ---------------------------------------------------

// Another program of the user puts its own script where the elevated child would look for ours:
// under the script's name in the run's folder, or in a folder put in place of the run's folder.
// The child is never started, and the call fails the way a run that could not start fails.
TEST(StartupScripts, ASwappedScriptIsNeverRun) {
    using Swap = void (*)(const platform::PrivateDir&, std::string_view script);
    struct SwapCase {
        const char* what;
        Swap swap;
    };
    // The first swap leaves the run's folder alone and only occupies the script's name. The second
    // leaves the folder's name in place but puts another folder behind it.
    const SwapCase swaps[] = {
        {"planted under the name",
         [](const platform::PrivateDir& dir, std::string_view script) { spit(dir.file_path(script), "evil"); }},
        {"in a folder put in place of the run's",
         [](const platform::PrivateDir& dir, std::string_view script) {
             // The PrivateDir object keeps giving the old path after the rename, so the folder
             // made next sits exactly where the run will look.
             std::filesystem::rename(dir.path(), dir.path().string() + ".old");
             std::filesystem::create_directory(dir.path());
             // Gives the new folder owner-only permissions, so looking at its permissions alone
             // would not tell it from the real one.
             std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all,
                                          std::filesystem::perm_options::replace);
             spit(dir.file_path(script), "evil");
         }},
    };
    // One caller of a script run, with the file name it uses and the texts it gives when the run
    // cannot go on.
    struct RunCase {
        const char* what;
        std::string_view script;
        std::function<std::string(Fixture&, const AutorunsContext&)> run;  // the call's error text
        std::string error;    // empty: the system's reason, as the observer reports it
        std::string warning;  // the start of the one warning logged; empty: none
    };
    // The scan and the observer setup pass the system's reason on, while the action hides it
    // behind its fixed text and logs it. The setup logs nothing under the autoruns target, so both
    // of its expected texts are empty.
    const RunCase runs[] = {
        {"scan", "orvane_autoruns.ps1",
         [](Fixture&, const AutorunsContext& context) { return scan_autoruns(context).error(); }, "",
         "autoruns scan could not start: "},
        {"action", "orvane_autoruns.ps1",
         [](Fixture&, const AutorunsContext& context) {
             return set_autorun_state(context, hkcu_run("Tool"), false).error();
         },
         "autorun action failed to run", "autorun action could not start: "},
        {"observer setup", "orvane_startup_setup.ps1",
         [](Fixture& f, const AutorunsContext& context) {
             CollectorLock lock;
             // Takes the private folder maker from the context, not from the fixture, so the swap
             // reaches the observer's setup too.
             const CollectorContext collector{
                 f.runner, f.environment, f.files, context.private_dir,
                 [] { return std::expected<std::filesystem::path, platform::OsError>("C:\\App\\orvanesuite.exe"); }};
             return set_startup_collection_enabled(lock, collector, std::nullopt, true).error();
         },
         "", ""},
    };
    // Every swap is tried against every caller: 2 times 3 gives six runs, each with its own
    // fixture.
    for (const auto& swap : swaps) {
        for (const auto& run : runs) {
            Fixture f;
            // The observer keeps its settings below this folder, so its setup needs the variable
            // to get as far as the script.
            ASSERT_TRUE(f.environment.set("LOCALAPPDATA", platform::path_to_utf8(f.dir.path() / "local")));
            // Answers with success on purpose: a child started by mistake would show up as a
            // recorded call.
            f.runner.on(platform::program_is("powershell.exe"), FakeAnswer::exit(0));
            auto context = f.context();
            // The swap happens after the folder is made and before the caller gets it, so the
            // planted file is there before the caller writes its own script.
            context.private_dir = [&](std::string_view stem) {
                auto dir = platform::PrivateDir::create_in(f.temp, stem);
                if (dir) swap.swap(*dir, run.script);
                return dir;
            };
            log::CaptureSink sink;
            const std::string error = run.run(f, context);
            const std::string what = std::string(run.what) + ", " + swap.what;
            EXPECT_TRUE(f.runner.invocations().empty()) << what;
            if (run.error.empty()) {
                // The wording and number of a system error differ between platforms, so only the
                // part they share is looked for.
                EXPECT_NE(error.find("(os error "), std::string::npos) << what << ": " << error;
            } else {
                EXPECT_EQ(error, run.error) << what;
            }
            const auto logged = warnings(sink);
            if (run.warning.empty()) {
                EXPECT_TRUE(logged.empty()) << what;
            } else {
                ASSERT_EQ(logged.size(), 1u) << what;
                EXPECT_TRUE(logged[0].starts_with(run.warning)) << what << ": " << logged[0];
            }
        }
    }
}

// ---- delete_autoruns ---------------------------------------------------------------------------

struct DeleteFixture : Fixture {
    // The rules for reg.exe are tried in the order given here, from the narrowest to the
    // catch-all. Every test built on this fixture therefore sees its first export fail.
    DeleteFixture() {
        FakeAnswer exported = FakeAnswer::exit(0);
        exported.effect = [](const platform::ProcessRequest& r) {
            // In "export key file /y" the file stands at index 2. Writing it lets the tests see
            // which backups really exist on disk.
            spit(platform::path_from_utf8(r.args.at(2)), "Windows Registry Editor Version 5.00\r\n");
        };
        // The limit of 1 uses this rule up after one call; later exports fall through to the rule
        // below and succeed.
        runner.on(platform::both(platform::program_is("reg.exe"), platform::any_arg_contains("export")),
                  FakeAnswer::exit(1), 1);
        runner.on(platform::both(platform::program_is("reg.exe"), platform::any_arg_contains("export")), exported);
        // Matches the delete only. The export names the key and the file but not the value, so the
        // entry is backed up before its delete fails.
        runner.on(platform::both(platform::program_is("reg.exe"), platform::any_arg_contains("Locked")),
                  FakeAnswer::exit(1, "", "\r\nERROR: Access is denied.\r\n"));
        // A process that could not start at all, as opposed to one that ran and returned an error
        // code.
        runner.on(platform::both(platform::program_is("reg.exe"), platform::any_arg_contains("Vanished")),
                  FakeAnswer::failure(platform::ProcessErrorKind::start_failed, "Access is denied. (os error 5)"));
        // Has to come last, or it would answer the exports and the failing deletes as well.
        runner.on(platform::program_is("reg.exe"), FakeAnswer::exit(0));
    }
    std::filesystem::path root() { return dir.path() / "known" / "ProgramData" / "OrvaneZuzud" / "leftover-backups"; }
    // Built from the fixture's own clock value, so a test can name the backup folder before the
    // call makes it.
    std::string stamp() { return backups::local_backup_stamp(now); }
};

// With nothing to delete, no process runs and no backup folder may appear.
TEST(AutorunDelete, EmptyCallLeavesNoFolder) {
    DeleteFixture f;
    EXPECT_EQ(delete_autoruns(f.context(), {}), DeleteResult{});
    EXPECT_TRUE(f.runner.invocations().empty());
    EXPECT_FALSE(std::filesystem::exists(f.root() / f.stamp()));
}

// Twelve entries go in mixed order, and the test checks both result lists, the files left behind
// and the full sequence of commands. The main rule is that no registry value is deleted before its
// own export has succeeded.
TEST(AutorunDelete, NumbersSuccessfulExportsAndNeverDeletesWithoutOne) {
    DeleteFixture f;
    AutorunEntry first = hkcu_run("First");  // its export fails
    AutorunEntry parked = hkcu_run("Parked");
    // A disabled registry entry is parked in the store key, so both its export and its delete have
    // to address that key instead of Run.
    parked.status = "disabled";
    AutorunEntry live = hkcu_run("Live");
    AutorunEntry locked = hkcu_run("Locked");
    AutorunEntry vanished = hkcu_run("Vanished");
    // A name beginning with "-" or "/" could be read by reg.exe as a switch, so this one and the
    // next are refused before any command is built.
    AutorunEntry refused = hkcu_run("-v");
    AutorunEntry slash = hkcu_run("/f");
    AutorunEntry other = hkcu_run("Other");
    // A kind that is neither registry nor folder gets its own text, different from that of a
    // refused entry.
    other.kind = "service";
    AutorunEntry bad_hive = hkcu_run("Hive");
    bad_hive.hive = "HKU";
    AutorunEntry gone = folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\Gone.lnk");
    AutorunEntry stuck = folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\Stuck.bat.orvane-disabled");
    AutorunEntry outside = folder_entry("C:\\Windows\\System32\\cmd.exe");
    // This entry passes every check, so it is the recycle bin that turns it down.
    f.bin.fail(platform::path_from_utf8(stuck.command));

    const auto [deleted, failed] = delete_autoruns(
        f.context(), {first, gone, parked, refused, live, locked, vanished, slash, other, stuck, bad_hive, outside});
    const std::string dash = " \xE2\x80\x94 ";
    // Files go to the recycle bin after the registry entries are done: gone is second in the input
    // but last here, and stuck is likewise last among the failures.
    EXPECT_EQ(deleted, (std::vector<std::string>{"HKCU\\Run|Parked", "HKCU\\Run|Live", gone.command}));
    // Registry entries and refused ones are named by their id, a file the bin would not take by
    // its path. The text from reg.exe loses the line breaks around it.
    EXPECT_EQ(failed, (std::vector<std::string>{"HKCU\\Run|First" + dash + "backup failed; not deleted",
                                                "HKCU\\Run|-v" + dash + "refused: invalid entry",
                                                "HKCU\\Run|Locked" + dash + "ERROR: Access is denied.",
                                                "HKCU\\Run|Vanished" + dash + "Access is denied. (os error 5)",
                                                "HKCU\\Run|/f" + dash + "refused: invalid entry",
                                                "HKCU\\Run|Other" + dash + "unknown kind",
                                                "HKCU\\Run|Hive" + dash + "refused: invalid entry",
                                                "Startup (user)|cmd.exe" + dash + "refused: invalid entry",
                                                stuck.command + dash + "could not send to Recycle Bin"}));
    const auto folder = f.root() / f.stamp();
    // A number is used up only by a successful export. The first entry failed on 000, so the
    // parked one takes 000 again, then live, locked and vanished take 001 to 003. The last two
    // keep their backups although their deletes failed.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"reg-000.reg", "reg-001.reg", "reg-002.reg", "reg-003.reg"}));
    const std::string store = "HKCU\\SOFTWARE\\Orvane\\Autoruns\\HKCU_Run";
    const std::string run = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    auto file = [&](const char* name) { return platform::path_to_utf8(folder / name); };
    // Each delete comes straight after its own export, and the first export has no delete behind
    // it. Refused entries do not appear at all.
    EXPECT_EQ(f.runner.command_texts(), (std::vector<std::string>{
                                            "reg.exe export " + run + " " + file("reg-000.reg") + " /y",
                                            "reg.exe export " + store + " " + file("reg-000.reg") + " /y",
                                            "reg.exe delete " + store + " /v Parked /f",
                                            "reg.exe export " + run + " " + file("reg-001.reg") + " /y",
                                            "reg.exe delete " + run + " /v Live /f",
                                            "reg.exe export " + run + " " + file("reg-002.reg") + " /y",
                                            "reg.exe delete " + run + " /v Locked /f",
                                            "reg.exe export " + run + " " + file("reg-003.reg") + " /y",
                                            "reg.exe delete " + run + " /v Vanished /f",
                                        }));
}

// An earlier backup with the same time stamp must not be overwritten, so the call moves on to a
// folder with "-1" added. The first entry uses up the fixture's failing export, and the second
// gets reg-000 in the new folder.
TEST(AutorunDelete, SameSecondTakesANewFolderAndAFolderWithoutExportsGoes) {
    DeleteFixture f;
    std::filesystem::create_directories(f.root() / f.stamp());
    spit(f.root() / f.stamp() / "reg-000.reg", "earlier");
    auto result = delete_autoruns(f.context(), {hkcu_run("First"), hkcu_run("Second")});
    EXPECT_EQ(result.first, std::vector<std::string>{"HKCU\\Run|Second"});
    // The earlier file keeps its content although the new call also wrote a reg-000.
    EXPECT_EQ(slurp(f.root() / f.stamp() / "reg-000.reg"), "earlier");
    EXPECT_EQ(names_in(f.root() / (f.stamp() + "-1")), std::vector<std::string>{"reg-000.reg"});

    // Only files: no export, so the folder made for the call goes again.
    DeleteFixture g;
    auto files = delete_autoruns(g.context(), {folder_entry("C:\\Users\\u\\Start Menu\\Programs\\Startup\\a.exe")});
    EXPECT_EQ(files.first.size(), 1u);
    EXPECT_TRUE(names_in(g.root()).empty());
}

// ---- Start-up apps ------------------------------------------------------------------------------

// One object a line: a name holding "|" or white space at its ends is one entry, as it is.
TEST(StartupApps, ParsesTheListingOutput) {
    // The input mixes line endings, a leading byte order mark, a blank line and a last line
    // without a line feed. Three of its lines are dropped without spoiling the rest: the one that
    // is not JSON, the one with an empty name and the one whose enabled is the text "True". Five
    // entries remain, in the order read.
    const auto apps = parse_startup_apps(
        "\xEF\xBB\xBF"
        R"({"name":"OneDrive","enabled":true,"type":"HKCU"})"
        "\r\n"
        R"({"name":" Steam ","enabled":false,"type":"HKLM"})"
        "\n"
        R"({"name":"a|b|c","enabled":true,"type":"HKCU"})"
        "\n"
        R"({"name":"x|||y|True|HKLM","enabled":false,"type":"HKLM32"})"
        "\n"
        "OneDrive|True|HKCU\n"
        R"({"name":"","enabled":true,"type":"HKCU"})"
        "\n"
        R"({"name":"pkg!App","enabled":"True","type":"UWP"})"
        "\n\n"
        R"({"name":"Spotify","enabled":false,"type":"HKCU-Synth"})");
    EXPECT_EQ(apps, (std::vector<StartupApp>{{"OneDrive", true, "HKCU"},
                                             {" Steam ", false, "HKLM"},
                                             {"a|b|c", true, "HKCU"},
                                             {"x|||y|True|HKLM", false, "HKLM32"},
                                             {"Spotify", false, "HKCU-Synth"}}));
    // Output of white space only is an empty list, not an error.
    EXPECT_TRUE(parse_startup_apps(" \r\n").empty());
}

// Checks the switch script as text first, then how its runs are logged and how their failures come
// back.
TEST(StartupApps, SwitchScriptsLogsAndFailures) {
    // Would end a badly quoted literal and start a command of its own. The last three bytes are
    // the curly quote U+2019, which PowerShell also accepts as a closing single quote.
    const std::string name = "Evil' ; Remove-Item C:\\ -Recurse #\xE2\x80\x99";
    // The type is compared with its case: "hklm" is not HKLM, so it gets the HKCU key, the same as
    // UWP below.
    const std::string script = startup_app_switch_script(name, false, "hklm");
    EXPECT_NE(script.find("'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'"),
              std::string::npos);
    // The whole name has to stand in one quoted literal, with the line ending right behind it.
    EXPECT_NE(script.find("$name = " + platform::ps_quote(name) + "\n"), std::string::npos);
    // Only an entry the list holds under exactly that name and type is switched (the rows of
    // the script tests run it).
    EXPECT_NE(script.find("if (-not $rows.ContainsKey($entry) -or $rows[$entry].name -cne $name -or "
                          "$rows[$entry].type -cne $type)"),
              std::string::npos);
    // Disabling writes 03 as the first byte, enabling 02, as the check after the loop shows.
    EXPECT_NE(script.find("[byte[]](03,00,00,00,00,00,00,00,00,00,00,00)"), std::string::npos);
    // Without it many cmdlet errors do not end a PowerShell script, and a refused write could go
    // by as a success.
    EXPECT_NE(script.find("-ErrorAction Stop"), std::string::npos);
    struct Keyed {
        const char* type;
        const char* key;
    };
    // Each key text includes the closing quote of the literal, so that "Run" cannot be satisfied
    // by "Run32".
    for (const Keyed& k :
         {Keyed{"HKLM", "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'"},
          Keyed{"HKLM32", "StartupApproved\\Run32'"},
          Keyed{"UserStartup",
                "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder'"},
          Keyed{"CommonStartup",
                "HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder'"},
          Keyed{"UWP", "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'"}}) {
        EXPECT_NE(startup_app_switch_script("n", true, k.type).find(k.key), std::string::npos) << k.type;
    }
    EXPECT_NE(startup_app_switch_script("n", true, "HKLM").find("(02,00,00"), std::string::npos);

    platform::FakeProcessRunner runner;
    // Comes before the general rule, which would otherwise answer this call with success.
    runner.on(platform::any_arg_contains("Locked"),
              FakeAnswer::exit(1, "", "Requested registry access is not allowed.\r\n"));
    runner.on(platform::program_is("powershell.exe"), FakeAnswer::exit(0, "OK"));
    log::CaptureSink sink;
    EXPECT_TRUE(set_startup_app_status(runner, "App", true, "HKCU"));
    // The script's error is handed on untouched, line ending included, unlike the reg.exe errors
    // in the delete test.
    EXPECT_EQ(set_startup_app_status(runner, "Locked", false, "HKLM"),
              std::unexpected(std::string("Requested registry access is not allowed.\r\n")));
    // An entry of this type is switched like the others and starts PowerShell, but writes no log
    // line; hence three calls and only two records.
    EXPECT_TRUE(set_startup_app_status(runner, "Spotify", true, "HKCU-Synth"));
    const auto calls = runner.invocations();
    ASSERT_EQ(calls.size(), 3u);
    // Here the script travels as text after -Command, so no script file or private folder is
    // needed.
    EXPECT_EQ(std::vector<std::string>(calls[0].request.args.begin(), calls[0].request.args.begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"}));
    std::vector<std::string> logged;
    for (const auto& r : sink.records()) {
        if (r.target == kSystemToolsLogTarget) logged.push_back(r.message);
    }
    ASSERT_EQ(logged.size(), 2u);  // none for the Spotify entry
    // The script's line feeds reach the log escaped, like every record's.
    EXPECT_EQ(logged[0], od::log::escape_controls("Executing PowerShell (Set Startup App): " +
                                                  startup_app_switch_script("App", true, "HKCU")));

    platform::FakeProcessRunner none;
    // Every call fails to start, and the runner's text has to come through both functions with
    // nothing added.
    none.otherwise(FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                       "powershell.exe is not available on this system"));
    EXPECT_EQ(get_startup_apps(none), std::unexpected(std::string("powershell.exe is not available on this system")));
    EXPECT_EQ(set_startup_app_status(none, "a", true, "HKCU"),
              std::unexpected(std::string("powershell.exe is not available on this system")));
}

// ---- Commands -----------------------------------------------------------------------------------

TEST(StartupCommands, ArgumentsRepliesAndTheScanRefresh) {
    platform::file_fixture::TempDir dir;
    // Shared, because the services hold the runner while the test adds rules to it.
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    FakeAnswer scan = writes_results(kOneEntry);
    // Three kinds of PowerShell run go through one runner, told apart by a file name in their
    // arguments. The catch-all rule for the start-up apps has to be added last.
    runner->on(platform::any_arg_contains("orvane_autoruns_results"), scan);
    FakeAnswer setup = FakeAnswer::exit(0);
    setup.effect = [](const platform::ProcessRequest& r) {
        spit(arg_after(r.args, "-ResultsFile"), R"({"enabled":true,"ready":true,"error":null})");
    };
    runner->on(platform::any_arg_contains("orvane_startup_setup"), setup);
    runner->on(platform::program_is("powershell.exe"),
               FakeAnswer::exit(0, R"({"name":"A","enabled":true,"type":"HKCU"})"));
    // Everything the commands reach is given here, so the test touches only its own temporary
    // folder. The commands share these objects, including the one collector lock.
    auto services = std::make_shared<StartupServices>();
    services->runner = runner;
    services->environment = std::make_shared<platform::FakeEnvironment>(
        std::map<std::string, std::string>{{"LOCALAPPDATA", platform::path_to_utf8(dir.path() / "local")}});
    services->folders = std::make_shared<platform::FakeFolders>(dir.path() / "known");
    services->recycle_bin = std::make_shared<platform::FakeRecycleBin>();
    services->files = std::make_shared<platform::FakeFileMetadata>();
    const auto temp = dir.path() / "tmp";
    // The private folders are created inside this one, so it has to exist before the first scan.
    std::filesystem::create_directories(temp);
    // Captures the path by value, since the services keep the function for later calls.
    services->private_dir = [temp](std::string_view stem) { return platform::PrivateDir::create_in(temp, stem); };
    services->now = [] { return std::chrono::system_clock::now(); };
    services->exe_path = [] {
        return std::expected<std::filesystem::path, platform::OsError>("/opt/orvane/orvanesuite");
    };
    services->collector_lock = std::make_shared<CollectorLock>();

    commands::CommandTable table;
    // All commands have to be registered before the table is moved into the dispatcher on the next
    // line.
    ASSERT_TRUE(register_startup_commands(table, services));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());

    auto list = shell.call_and_wait("scan_autoruns");
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->starts_with(R"([{"id":"HKCU\\Run|A","origin":"HKCU\\Run")")) << *list;
    // Both fields are missing from what the script wrote and come back as null in the reply.
    EXPECT_NE(list->find(R"("startupMeasurement":null,"startupMeasurementError":null,"status":"enabled"}])"),
              std::string::npos);
    // The first scan switched the observer on and wrote its files.
    const auto root = dir.path() / "local" / "OrvaneZuzud" / "startup-cpu";
    EXPECT_EQ(slurp(root / "settings.json"), R"({"enabled":true,"hostExecutable":"/opt/orvane/orvanesuite"})");
    // The scanned entry is not listed here; it has an empty exePath and exists is false.
    EXPECT_EQ(slurp(root / "entries.json"), "[]");
    EXPECT_EQ(shell.call_and_wait("get_startup_collection_status"),
              commands::Reply(R"({"enabled":true,"ready":true,"error":null})"));

    // The reply is a pair of lists, first what was deleted and then what failed.
    EXPECT_EQ(shell.call_and_wait("delete_autoruns", R"({"entries":[]})"), commands::Reply("[[],[]]"));
    // A missing list, or one of the wrong type, is an error and is never taken for an empty list.
    for (const char* payload : {R"({})", R"({"entries":{}})", R"({"entries":"x"})", R"({"entries":null})"}) {
        auto reply = shell.call_and_wait("delete_autoruns", payload);
        ASSERT_FALSE(reply) << payload;
        EXPECT_TRUE(reply.error().starts_with("invalid args `entries` for command `delete_autoruns`")) << reply.error();
    }
    // With both arguments wrong, the one reported is entry.
    auto both_bad = shell.call_and_wait("set_autorun_state", R"({"entry":5,"enable":"true"})");
    ASSERT_FALSE(both_bad);
    EXPECT_TRUE(both_bad.error().starts_with("invalid args `entry` for command `set_autorun_state`"))
        << both_bad.error();
    // Takes the brackets off the one-entry array to get a valid entry object, so that only enable
    // is left to complain about. It stands first in the payload to show that its place does not
    // matter.
    auto bad_enable = shell.call_and_wait(
        "set_autorun_state", std::string(R"({"enable":"true","entry":)") +
                                 std::string(kOneEntry).substr(1, std::string(kOneEntry).size() - 2) + "}");
    ASSERT_FALSE(bad_enable);
    EXPECT_TRUE(bad_enable.error().starts_with("invalid args `enable` for command `set_autorun_state`"))
        << bad_enable.error();
    // Each app goes out as an array of name, enabled and type, not as an object.
    EXPECT_EQ(shell.call_and_wait("get_startup_apps"), commands::Reply(R"([["A",true,"HKCU"]])"));
    // The fake answers with a listing line instead of "OK" and the switch still succeeds: the exit
    // code of 0 is enough. A command without a result replies null.
    EXPECT_EQ(shell.call_and_wait("set_startup_app_status", R"({"name":"A","enabled":false,"locationType":"HKCU"})"),
              commands::Reply("null"));
    EXPECT_EQ(shell.call_and_wait("set_startup_collection_enabled", R"({"enabled":true})"),
              commands::Reply(R"({"enabled":true,"ready":true,"error":null})"));
}

}  // namespace
}  // namespace od::maintenance
