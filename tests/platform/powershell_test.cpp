// The PowerShell and console-tool runners, driven through the scripted process runner, and the
// PowerShell literal quoting.

#include "platform/powershell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/fake/process_fake.h"
#include "platform/ps_literal.h"

#include "file_fixture.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using file_fixture::read_file;
using file_fixture::TempDir;

// The value that follows `name` in an argument list.
std::string arg_after(const std::vector<std::string>& args, std::string_view name) {
    // Comparing i + 1 with the size keeps an empty list out of the loop; size() - 1 would wrap
    // round to a huge unsigned number. It also leaves out a name that stands last, as it has no
    // value after it.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    // A missing name and an empty value look the same to the caller. Assigned to a path this gives
    // an empty path, so a test that needs the argument must check for that.
    return {};
}

// Run with default options, so the argument list checked here is also the default switch set. The
// script stays one argument, pipe character and blanks included.
TEST(PowerShellTest, InlineFormHasTheUsualSwitchesAndTheScriptLast) {
    FakeProcessRunner fake;
    fake.on(program_is("powershell.exe"), FakeAnswer::exit(0, "ok\r\n"));
    auto out = run_powershell_inline(fake, "Get-Date | Out-String");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "ok\r\n");

    auto calls = fake.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request.program, Program(SystemTool{"powershell.exe"}));
    EXPECT_EQ(calls[0].request.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle",
                                                               "Hidden", "-Command", "Get-Date | Out-String"}));
    // With default options the child gets no input bytes and no deadline; a caller that wants a
    // limit has to set time_limit, as the encoded test does.
    EXPECT_FALSE(calls[0].request.stdin_bytes.has_value());
    EXPECT_FALSE(calls[0].request.time_limit.has_value());
}

// The flags in the options replace the default set as a whole: with no_profile() neither
// -NonInteractive nor -WindowStyle appears. What the runner adds itself is -Command and the
// script, after the caller's switches.
TEST(PowerShellTest, SwitchSetsAreTheCallersChoice) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {ps_flags::hidden(), {"-NoProfile", "-WindowStyle", "Hidden", "-Command", "Get-Date"}},
        {ps_flags::no_profile(), {"-NoProfile", "-Command", "Get-Date"}},
        {{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-OutputEncoding", "UTF8"},
         {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-OutputEncoding", "UTF8", "-Command",
          "Get-Date"}},
    };
    // A new fake for each case, so that at(0) is that case's request and not the first one of the
    // whole table.
    for (const auto& c : cases) {
        FakeProcessRunner fake;
        fake.otherwise(FakeAnswer::exit(0));
        PowerShellOptions options;
        options.flags = c.flags;
        ASSERT_TRUE(run_powershell_inline(fake, "Get-Date", options).has_value());
        EXPECT_EQ(fake.invocations().at(0).request.args, c.expected);
    }
}

// The encoder turns UTF-8 into UTF-16LE bytes and those into base64. "Get-Date" is 8 characters,
// so 16 bytes and 24 base64 characters with two of padding. U+00E9 becomes E9 00, and U+1F600
// becomes the pair D83D DE00, stored as 3D D8 00 DE. No mark is put in front, so an empty script
// gives empty text.
TEST(PowerShellTest, EncodedFormCarriesTheScriptAsBase64OfUtf16Le) {
    struct Case {
        std::string script;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"Get-Date", "RwBlAHQALQBEAGEAdABlAA=="},
        {"\xC3\xA9", "6QA="},              // U+00E9
        {"\xF0\x9F\x98\x80", "PdgA3g=="},  // U+1F600, a surrogate pair
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_powershell_command(c.script), c.encoded) << c.script;
    }

    FakeProcessRunner fake;
    // Two byte order marks in a row: the text handed to a JSON reader has to begin at the brace,
    // however many marks came before it.
    fake.otherwise(FakeAnswer::exit(0, "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}\n"));
    PowerShellOptions options;
    options.time_limit = std::chrono::seconds(45);
    auto out = run_powershell_encoded(fake, "Get-Date", options);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(strip_byte_order_marks(out->out), "{\"a\":1}\n");
    const auto call = fake.invocations().at(0).request;
    // This form's default switches differ from the inline ones: -ExecutionPolicy Bypass is there
    // and the hidden window is not. The script travels only as base64, so nothing in it needs
    // quoting on the command line.
    EXPECT_EQ(call.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                   "-EncodedCommand", "RwBlAHQALQBEAGEAdABlAA=="}));
    EXPECT_EQ(call.time_limit, std::chrono::milliseconds(45000));
}

TEST(PowerShellTest, OutputIsReadAsUtf8WithInvalidBytesReplacedUnlessTheCallerTakesTheBytes) {
    FakeProcessRunner fake;
    // C3 A9 is a valid sequence and must survive, while FF and C0 cannot occur in UTF-8 at all.
    // Each of these becomes one U+FFFD (EF BF BD), in the error text just as in the output.
    fake.otherwise(FakeAnswer::exit(0, "caf\xC3\xA9 \xFF!", "\xC0"));
    auto out = run_powershell_inline(fake, "Get-Date");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "caf\xC3\xA9 \xEF\xBF\xBD!");
    EXPECT_EQ(out->err, "\xEF\xBF\xBD");

    PowerShellOptions options;
    // Without decoding the bytes come back as the program wrote them, for callers that decode them
    // on their own.
    options.decoding = Decoding::none;
    auto bytes = run_powershell_inline(fake, "Get-Date", options);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->out, "caf\xC3\xA9 \xFF!");
}

// The effect plays the part of PowerShell: it runs while the request is being answered, the one
// moment at which both the script and its folder can be looked at. What it sees is kept in locals,
// because the runner has deleted everything by the time it returns.
TEST(PowerShellTest, ScriptFileRoundTripsTheResultFileAndCleansUp) {
    FakeProcessRunner fake;
    fs::path script_path, result_path;
    std::string script_seen;
    unsigned folder_mode = 0;
    FakeAnswer answer = FakeAnswer::exit(0, "ignored");
    answer.effect = [&](const ProcessRequest& r) {
        script_path = arg_after(r.args, "-File");
        result_path = arg_after(r.args, "-ResultsFile");
        script_seen = read_file(script_path);
        // lstat looks at the entry itself and does not follow a link. If it fails, ASSERT_EQ
        // leaves only this lambda; folder_mode then stays 0 and the 0700 check further down fails
        // too.
        struct stat folder{};
        ASSERT_EQ(::lstat(script_path.parent_path().c_str(), &folder), 0);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so a stray special bit would show as well.
        folder_mode = folder.st_mode & 07777;
        std::ofstream(result_path, std::ios::binary) << "[{\"id\":\"HKCU|App\"}]";
    };
    fake.on(program_is("powershell"), answer);

    ScriptFile file;
    file.script = "param($ResultsFile)\n'\xE2\x82\xAC' | Out-Null\n";
    file.stem = "orvane_autoruns";
    file.result_stem = "orvane_autoruns_results";
    auto out = run_powershell_file(fake, file);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_TRUE(out->result.has_value()) << out->result.error();
    EXPECT_EQ(*out->result, "[{\"id\":\"HKCU|App\"}]");
    // By default the script file starts with a UTF-8 byte order mark. Windows PowerShell reads a
    // script without one in the system's ANSI code page, which would garble the euro sign in this
    // script.
    EXPECT_EQ(script_seen, "\xEF\xBB\xBF" + file.script);

    const auto args = fake.invocations().at(0).request.args;
    // When the caller gives no arguments, the runner itself adds -ResultsFile and the path, which
    // is how the script's param block learns where to write.
    EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                              script_path.string(), "-ResultsFile", result_path.string()}));
    EXPECT_EQ(script_path.extension(), ".ps1");
    EXPECT_TRUE(script_path.filename().string().starts_with("orvane_autoruns_"));
    EXPECT_TRUE(result_path.filename().string().starts_with("orvane_autoruns_results_"));
    EXPECT_EQ(result_path.extension(), ".json");
    // Both in one folder of the program's own, gone afterwards.
    EXPECT_EQ(script_path.parent_path(), result_path.parent_path());
    EXPECT_TRUE(script_path.parent_path().filename().string().starts_with("orvane_autoruns_"));
    EXPECT_EQ(folder_mode, 0700u);
    // The folder is gone although the result was returned, so the runner reads the result file
    // before it cleans up.
    EXPECT_FALSE(fs::exists(script_path.parent_path()));
}

// ResultFilePath{} is a placeholder that the runner replaces by the real path, wherever it stands
// in the list. An exit code other than 0 is no error at this level: the call succeeds, the code is
// in out->process, and the result alone is an error because the fake wrote no file.
TEST(PowerShellTest, ScriptFileArgumentsMayPlaceTheResultPathAnywhere) {
    FakeProcessRunner fake;
    fake.otherwise(FakeAnswer::exit(1));
    ScriptFile file;
    file.script = "exit 1";
    file.stem = "orvane_startup_setup";
    file.result_stem = "orvane_startup_setup";
    file.args = {std::string("-Root"), std::string("C:\\Collector"), std::string("-ResultsFile"),
                 ResultFilePath{},     std::string("-Enabled"),      std::string("1")};
    file.byte_order_mark = false;
    auto out = run_powershell_file(fake, file);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->process.exit_code, 1);
    ASSERT_FALSE(out->result.has_value());
    EXPECT_NE(out->result.error().find("missing"), std::string::npos);

    const auto args = fake.invocations().at(0).request.args;
    // Four switches, -File and the script path make six; the six arguments of the caller follow
    // from index 6. No second -ResultsFile is added.
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(args[6], "-Root");
    EXPECT_EQ(args[7], "C:\\Collector");
    EXPECT_EQ(args[8], "-ResultsFile");
    EXPECT_EQ(fs::path(args[9]).extension(), ".json");
    EXPECT_EQ(args[10], "-Enabled");
    EXPECT_EQ(args[11], "1");
}

TEST(PowerShellTest, ScriptFileIsDeletedWhenPowerShellCannotStart) {
    FakeProcessRunner fake;
    fs::path script_path;
    FakeAnswer answer = FakeAnswer::failure(ProcessErrorKind::start_failed, "Access is denied. (os error 5)", 5);
    // The effect runs even though the answer is a failure, so the path of the script can be caught
    // although nothing starts.
    answer.effect = [&](const ProcessRequest& r) { script_path = arg_after(r.args, "-File"); };
    fake.otherwise(answer);
    auto out = run_powershell_file(fake, ScriptFile{});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().stage, ScriptFileStage::run);
    EXPECT_EQ(out.error().kind, ProcessErrorKind::start_failed);
    EXPECT_EQ(out.error().message, "Access is denied. (os error 5)");
    // Needed before the next two checks: an empty path does not exist either, so they would pass
    // without having looked at anything.
    ASSERT_FALSE(script_path.empty());
    EXPECT_FALSE(fs::exists(script_path));
    EXPECT_FALSE(fs::exists(script_path.parent_path()));
}

// Puts the temporary folder in a test folder for one test, so that the script folder is the only
// thing in it.
class TempFolderHere {
public:
    // dir_ is already made when this body runs, so its path can be put in TMPDIR. The old value is
    // copied first, as setenv may invalidate the pointer that getenv returned.
    TempFolderHere() {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // The body runs before the members are destroyed, so TMPDIR points elsewhere again before the
    // folder goes. A variable that was not set is removed, not left empty.
    ~TempFolderHere() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    const fs::path& path() const { return dir_.path(); }
    // The one script folder and the script in it.
    std::pair<fs::path, fs::path> script() const {
        // This finds something only between the writing of the script and the cleanup. With no
        // script there it returns two empty paths.
        for (const auto& folder : fs::directory_iterator(dir_.path())) {
            for (const auto& file : fs::directory_iterator(folder.path())) {
                if (file.path().extension() == ".ps1") return {folder.path(), file.path()};
            }
        }
        return {};
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

// Runs `action` when the runner logs the script, which it does after writing the script file and
// before starting PowerShell.
class WhenLogged {
public:
    explicit WhenLogged(std::function<void()> action) {
        // The sink runs the action for every record it gets, whatever the record says. It owns the
        // function, but what the function captured by reference belongs to the test.
        od::log::set_sink([action = std::move(action)](const od::log::Record&) { action(); });
    }
    // Takes the sink away before those captured locals end. In a test this object must therefore
    // be declared after everything its action uses, since locals are destroyed in reverse order.
    ~WhenLogged() { od::log::set_sink({}); }
};

TEST(PowerShellTest, AScriptSwappedBeforeTheStartNeverRuns) {
    const std::string good = "Get-Service | Out-Null";
    const std::string bad = "Remove-Item -Recurse C:\\Users";
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& script)> swap;
    };
    const Case cases[] = {
        {"the file replaced",
         [&](const fs::path& folder, const fs::path& script) {
             // Written beside the script and then renamed over it, so the path leads to another
             // file while the first one is left unmodified.
             std::ofstream(folder / "x", std::ios::binary) << bad;
             fs::rename(folder / "x", script);
         }},
        {"the file rewritten in place",
         [&](const fs::path&, const fs::path& script) { std::ofstream(script, std::ios::binary) << bad; }},
        {"the folder replaced",
         [&](const fs::path& folder, const fs::path& script) {
             // The replacement gets the same path and the same 0700 mode as the folder the runner
             // made, so neither of these tells the two apart.
             fs::rename(folder, folder.string() + ".old");
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             std::ofstream(script, std::ios::binary) << bad;
         }},
    };
    for (const auto& c : cases) {
        TempFolderHere temp;
        FakeProcessRunner fake;
        std::string ran;
        FakeAnswer answer = FakeAnswer::exit(0);
        answer.effect = [&](const ProcessRequest& r) { ran = read_file(arg_after(r.args, "-File")); };
        fake.otherwise(answer);
        // Built before the run and called in the middle of it, from the log call; the runner then
        // goes on with the script already exchanged.
        WhenLogged swap([&] {
            auto [folder, script] = temp.script();
            c.swap(folder, script);
        });
        ScriptFile file;
        file.script = good;
        file.byte_order_mark = false;
        PowerShellOptions options;
        // Without a log target the runner logs nothing, the sink would not be called and no swap
        // would take place.
        options.log_target = "orvanesuite::test";
        auto out = run_powershell_file(fake, file, options);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().stage, ScriptFileStage::write_script) << c.what;
        EXPECT_TRUE(out.error().message.ends_with(" was changed by another program before it could run"))
            << out.error().message;
        // An empty list shows that the request did not even reach the process runner; the error
        // came before the start, which is also why its stage is write_script.
        EXPECT_TRUE(fake.invocations().empty()) << c.what;
        EXPECT_EQ(ran, "") << c.what;
    }
}

// The exit code is 0 and the result file is well formed, so the changed script is the only reason
// for the error. The whole call fails, not just the result, and the stage is run because the
// process had been started.
TEST(PowerShellTest, AScriptChangedWhileItRunsLeavesNoResultToTrust) {
    FakeProcessRunner fake;
    FakeAnswer answer = FakeAnswer::exit(0);
    answer.effect = [&](const ProcessRequest& r) {
        // Appending keeps the text the runner wrote and adds to it; a script that merely starts
        // with the right text does not pass.
        std::ofstream(arg_after(r.args, "-File"), std::ios::app) << "\n'tampered'";
        std::ofstream(arg_after(r.args, "-ResultsFile"), std::ios::binary) << "{\"ok\":true}";
    };
    fake.otherwise(answer);
    ScriptFile file;
    file.script = "exit 0";
    auto out = run_powershell_file(fake, file);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, ScriptFileStage::run);
    EXPECT_TRUE(out.error().message.ends_with(" was changed by another program while it ran")) << out.error().message;
}

TEST(PowerShellTest, AResultFileOverTheOutputCapIsAnError) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    // The cap is the largest size still accepted: with a cap of 4096, a file of 4096 bytes is
    // returned whole and one of 4097 is refused, not cut short.
    for (const Case c : {Case{4096, true}, Case{4097, false}}) {
        FakeProcessRunner fake;
        fs::path result_path;
        FakeAnswer answer = FakeAnswer::exit(0);
        answer.effect = [&](const ProcessRequest& r) {
            result_path = arg_after(r.args, "-ResultsFile");
            std::ofstream(result_path, std::ios::binary) << std::string(c.size, '7');
        };
        fake.otherwise(answer);
        PowerShellOptions options;
        options.output_cap = 4096;
        ScriptFile file;
        file.script = "Get-Date";
        auto out = run_powershell_file(fake, file, options);
        // The call itself succeeds in both cases, since the process ran; a result that is too
        // large is reported in out->result alone.
        ASSERT_TRUE(out) << out.error().message;
        if (c.kept) {
            ASSERT_TRUE(out->result) << out->result.error();
            EXPECT_EQ(out->result->size(), c.size);
        } else {
            ASSERT_FALSE(out->result);
            EXPECT_EQ(out->result.error(), "The result file " + result_path.string() + " is larger than 4096 bytes");
        }
    }
}

// The sentence takes the trimmed text of the stream that printed something: "  Access denied\r\n"
// from the error text, or "  partial result \n" from the output. Blanks alone count as nothing
// printed. A program that is not available gets a lead-in, while the time-out message is already a
// sentence and is passed on as it is.
TEST(PowerShellTest, FailureTextsAreWholeSentences) {
    struct Case {
        std::expected<DecodedOutput, ProcessError> outcome;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {DecodedOutput{1, "", "  Access denied\r\n"}, "PowerShell exited with code 1: Access denied"},
        {DecodedOutput{2, "  partial result \n", ""}, "PowerShell exited with code 2: partial result"},
        {DecodedOutput{-1073741819, "", " \n"}, "PowerShell exited with code -1073741819 and printed nothing"},
        {std::unexpected(ProcessError{ProcessErrorKind::not_available,
                                      "The system cannot find the file specified. (os error 2)", 2}),
         "PowerShell could not be started: The system cannot find the file specified. (os error 2)"},
        {std::unexpected(ProcessError{ProcessErrorKind::timed_out, "powershell.exe did not finish within 45 seconds"}),
         "powershell.exe did not finish within 45 seconds"},
    };
    for (const auto& c : cases) {
        auto r = require_success(c.outcome, "PowerShell");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    // With code 0 the output comes back unchanged, so callers can go on with the same object.
    auto ok = require_success(DecodedOutput{0, "fine", ""}, "PowerShell");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->out, "fine");
}

TEST(PowerShellTest, LogsTheScriptUnderTheCallersTarget) {
    FakeProcessRunner fake;
    fake.otherwise(FakeAnswer::exit(0));
    od::log::CaptureSink capture;
    PowerShellOptions logged;
    logged.log_target = "orvanesuite::optimizer";
    ASSERT_TRUE(run_powershell_inline(fake, "Stop-Service 'x'", logged).has_value());
    PowerShellOptions labelled;
    labelled.log_target = "orvanesuite::system_tools";
    labelled.log_prefix = "Executing PowerShell (Smart Cleanup): ";
    ASSERT_TRUE(run_powershell_encoded(fake, "Clear-Temp", labelled).has_value());
    // This run has no log target and leaves no record, hence two records from three runs.
    ASSERT_TRUE(run_powershell_inline(fake, "Get-Date").has_value());

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, od::log::Level::info);
    EXPECT_EQ(records[0].target, "orvanesuite::optimizer");
    EXPECT_EQ(records[0].message, "Executing PowerShell: Stop-Service 'x'");
    EXPECT_EQ(records[1].target, "orvanesuite::system_tools");
    // The encoded form logs the script as readable text, not as base64, and the caller's prefix
    // takes the place of the usual one.
    EXPECT_EQ(records[1].message, "Executing PowerShell (Smart Cleanup): Clear-Temp");
}

// With /S, cmd.exe removes the first and the last quote of what follows /C and keeps the rest as
// it stands. The line is therefore wrapped in one more pair and passed as raw_tail; ordinary
// argument quoting would escape the quotes inside it. Exit code 1 gives a value whose success() is
// false, not an error.
TEST(ConsoleTest, CmdLineRunsThroughCmdExeVerbatim) {
    FakeProcessRunner fake;
    fake.otherwise(FakeAnswer::exit(1));
    od::log::CaptureSink capture;
    ConsoleOptions options;
    options.log_target = "orvanesuite::optimizer";
    const std::string line = "reg add \"HKLM\\SYSTEM\\X\" /v \"Y\" /t REG_DWORD /d 4294967295 /f";
    auto out = run_cmd_line(fake, line, options);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->success());

    const auto call = fake.invocations().at(0).request;
    EXPECT_EQ(call.program, Program(SystemTool{"cmd.exe"}));
    EXPECT_EQ(call.args, (std::vector<std::string>{"/S", "/C"}));
    EXPECT_EQ(call.raw_tail, "\"" + line + "\"");
    // This variable stops cmd.exe from looking for a program in the current folder before it
    // searches PATH.
    EXPECT_EQ(call.env,
              (std::vector<std::pair<std::string, std::string>>{{"NoDefaultCurrentDirectoryInExePath", "1"}}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Executing CMD: " + line);
}

TEST(ConsoleTest, CmdLinesNameAToolByItsQuotedPathInTheSystemFolder) {
    struct Case {
        const char* windows_folder;
        const char* tool;
        std::optional<std::string> word;  // nullopt: refused
    };
    const Case cases[] = {
        {"C:\\Windows", "reg.exe", R"("C:\Windows\System32\reg.exe")"},
        {"C:\\Windows", "bcdedit", R"("C:\Windows\System32\bcdedit.exe")"},
        {"C:\\Windows", "powershell.exe", R"("C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe")"},
        {"D:\\My Windows", "reg.exe", R"("D:\My Windows\System32\reg.exe")"},
        {"D:\\Win & dows", "sc.exe", R"("D:\Win & dows\System32\sc.exe")"},
        // cmd.exe would still expand or end the quoting inside the quotes.
        {"C:\\%SystemRoot%", "reg.exe", std::nullopt},
        {"C:\\Win!x!", "reg.exe", std::nullopt},
        {"C:\\Win\"dows", "reg.exe", std::nullopt},
        {"C:\\Win\ndows", "reg.exe", std::nullopt},
        {"C:\\Windows", "..\\reg.exe", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.windows_folder) + " " + c.tool);
        FakeProcessRunner fake;
        // The fake supplies the Windows folder, so the table gives the same answers on any host.
        fake.windows_folder(c.windows_folder);
        auto word = cmd_tool_path(fake, SystemTool{c.tool});
        if (c.word) {
            ASSERT_TRUE(word.has_value()) << word.error().message;
            EXPECT_EQ(*word, *c.word);
        } else {
            ASSERT_FALSE(word.has_value());
            EXPECT_EQ(word.error().kind, ProcessErrorKind::refused);
        }
    }
}

TEST(ConsoleTest, ToolsRunByNameWithSeparateArgumentsAndTheChosenDecoding) {
    // The code page is set through a free function and not through the fake, so it outlasts this
    // test. Each test that depends on it sets it for itself.
    od::text::set_oem_code_page(437);
    FakeProcessRunner fake;
    // "é" in code page 437 is 0x82.
    fake.on(program_is("reg"), FakeAnswer::exit(0, "caf\x82", "\x82"));
    od::log::CaptureSink capture;
    ConsoleOptions options;
    options.log_target = "orvanesuite::settings";
    auto oem = run_console_tool(fake, SystemTool{"reg.exe"}, {"query", "HKCU\\X Y"}, options);
    ASSERT_TRUE(oem.has_value());
    EXPECT_EQ(oem->out, "caf\xC3\xA9");
    EXPECT_EQ(oem->err, "\xC3\xA9");
    // The same bytes again: read as UTF-8, 82 is a continuation byte with no lead byte before it
    // and becomes U+FFFD.
    options.decoding = Decoding::utf8_lossy;
    options.log_text = "reg query (settings)";
    auto utf8 = run_console_tool(fake, SystemTool{"reg.exe"}, {"query"}, options);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->out, "caf\xEF\xBF\xBD");

    EXPECT_EQ(fake.invocations().at(0).request.args, (std::vector<std::string>{"query", "HKCU\\X Y"}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    // By default the logged text is the tool's name without .exe and the arguments joined by
    // blanks. It is not quoted, so "HKCU\X Y" looks like two arguments here although it was passed
    // as one. log_text replaces all of it after the prefix.
    EXPECT_EQ(records[0].message, "Executing CMD: reg query HKCU\\X Y");
    EXPECT_EQ(records[1].message, "Executing CMD: reg query (settings)");
}

TEST(ConsoleTest, Utf8OrOemKeepsValidUtf8AndDecodesTheRest) {
    od::text::set_oem_code_page(437);
    // C3 B1 is valid UTF-8 and is kept; in code page 437 it would come out as two box-drawing
    // characters. The literals are split because the "a" after \xB1 would be read as another hex
    // digit.
    EXPECT_EQ(decode_output("Se\xC3\xB1"
                            "al",
                            Decoding::utf8_or_oem),
              "Se\xC3\xB1"
              "al");
    EXPECT_EQ(decode_output("Se\xA4"
                            "al",
                            Decoding::utf8_or_oem),
              "Se\xC3\xB1"
              "al");  // 0xA4 = ñ
    EXPECT_EQ(decode_output("Se\xA4"
                            "al",
                            Decoding::utf8_lossy),
              "Se\xEF\xBF\xBD"
              "al");
}

// PowerShell lets U+2018 to U+201B open and close a single-quoted string just like the plain
// quote. Each one is doubled with itself: in the Remove-Item case a lone U+2019 would end the
// literal and the rest would run as a command. Dollar signs, backticks and double quotes mean
// nothing inside single quotes and stay as they are.
TEST(PsQuoteTest, DoublesEveryQuoteCharacterPowerShellAccepts) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"", "''"},
        {"Spooler", "'Spooler'"},
        {"it's", "'it''s'"},
        {"''", "''''''"},
        {"a\xE2\x80\x98"
         "b",
         "'a\xE2\x80\x98\xE2\x80\x98"
         "b'"},  // U+2018
        {"a\xE2\x80\x99"
         "b",
         "'a\xE2\x80\x99\xE2\x80\x99"
         "b'"},  // U+2019
        {"a\xE2\x80\x9A"
         "b",
         "'a\xE2\x80\x9A\xE2\x80\x9A"
         "b'"},  // U+201A
        {"a\xE2\x80\x9B"
         "b",
         "'a\xE2\x80\x9B\xE2\x80\x9B"
         "b'"},  // U+201B
        {"x\xE2\x80\x99; Remove-Item C:\\ -Recurse; '", "'x\xE2\x80\x99\xE2\x80\x99; Remove-Item C:\\ -Recurse; '''"},
        {"$env:TEMP `n \"double\" \xE2\x80\x9C", "'$env:TEMP `n \"double\" \xE2\x80\x9C'"},  // U+201C is not one
        {"1.1.1.1", "'1.1.1.1'"},
        {"\xE2\x80", "'\xE2\x80'"},  // a cut-off sequence passes through
    };
    for (const auto& c : cases) EXPECT_EQ(ps_quote(c.text), c.quoted) << c.text;
}

TEST(FakeProcessRunnerTest, AnswersByRuleOrderAndCountsUses) {
    FakeProcessRunner fake;
    // Rules are tried in the order they were added. The last argument limits the first rule to one
    // use, so the second identical request falls through to the next rule. Both "sc" and "sc.exe"
    // match "SC.EXE": neither case nor the extension counts.
    fake.on(command_is("sc", {"query", "x"}), FakeAnswer::exit(1060), 1)
        .on(program_is("sc.exe"), FakeAnswer::exit(0, "RUNNING"));
    ProcessRequest r;
    r.program = SystemTool{"SC.EXE"};
    r.args = {"query", "x"};
    EXPECT_EQ(fake.run(r)->exit_code, 1060);
    EXPECT_EQ(fake.run(r)->exit_code, 0);
    r.program = SystemTool{"net.exe"};
    // With no rule left and no otherwise(), the fake returns an error that names the command. The
    // request is still recorded, in the spelling the caller used.
    auto unmatched = fake.run(r);
    ASSERT_FALSE(unmatched.has_value());
    EXPECT_EQ(unmatched.error().message, "no scripted answer for: net.exe query x");
    EXPECT_EQ(fake.command_texts(), (std::vector<std::string>{"SC.EXE query x", "SC.EXE query x", "net.exe query x"}));
}

// A test keeps one request from the list while the code under test goes on asking, and after the
// list is cleared.
TEST(FakeProcessRunnerTest, ARequestTakenFromTheListStaysReadable) {
    FakeProcessRunner fake;
    fake.otherwise(FakeAnswer::exit(0));
    ProcessRequest r;
    r.program = SystemTool{"reg.exe"};
    r.args = {"query", "HKCU\\Software\\First"};
    (void)fake.run(r);
    // A reference obtained through at() does not prolong the life of what it points into, so this
    // holds only if the fake keeps the storage behind it.
    const ProcessRequest& first = fake.invocations().at(0).request;
    const std::vector<Invocation>& taken = fake.invocations();
    // Enough further requests to make a growing vector move its elements several times, which
    // would leave a plain reference into it dangling.
    for (int i = 0; i < 64; ++i) {
        r.args = {"add", "HKCU\\Software\\Later" + std::to_string(i), "/f"};
        (void)fake.run(r);
    }
    EXPECT_EQ(fake.invocations().size(), 65u);
    fake.clear_invocations();
    EXPECT_TRUE(fake.invocations().empty());
    EXPECT_EQ(taken.size(), 1u);  // what had been asked when it was taken
    EXPECT_EQ(first.args, (std::vector<std::string>{"query", "HKCU\\Software\\First"}));
}

TEST(FakeProcessRunnerTest, PipedChildGivesItsLinesAndRunsUntilKilled) {
    FakeProcessRunner fake;
    FakeAnswer answer = FakeAnswer::exit(0, "{\"a\":1}\r\n{\"a\":2}\n");
    answer.keeps_running = true;
    // A program given by its full path is matched by its file name, again without the extension.
    fake.on(program_is("kelvix"), answer);
    ProcessRequest r;
    r.program = ProgramPath{"/opt/orvane/kelvix.exe"};
    auto child = fake.spawn_piped(r);
    ASSERT_TRUE(child.has_value());
    auto lines = (*child)->take_stdout();
    EXPECT_EQ(lines->read_line(), std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(lines->read_line(), std::optional<std::string>("{\"a\":2}"));
    // Both \r\n and \n end a line and are removed. nullopt means the end of the output, not the
    // end of the process.
    EXPECT_EQ(lines->read_line(), std::nullopt);
    // The outer value says that asking worked, the inner nullopt that the child still runs;
    // keeps_running holds it there after its output has ended.
    EXPECT_EQ((*child)->try_wait().value(), std::nullopt);
    ASSERT_TRUE((*child)->kill().has_value());
    // After kill() the exit code is 1, not the 0 of the scripted answer.
    EXPECT_EQ((*child)->wait().value(), 1);
}

}  // namespace
}  // namespace od::platform
