// The host stand-in of the process runner. The "tools" are small shell scripts that the tests
// write into a temporary tools folder.

#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/files.h"

#include "file_fixture.h"
#include "scoped_variables.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using file_fixture::read_file;
using file_fixture::TempDir;
using namespace std::chrono_literals;

// The stream is a temporary, so the file is closed when the first statement ends, before the mode
// changes and before a test can start the script; Linux refuses to execute a file that is still
// open for writing. owner_all replaces the whole mode with 0700, which supplies the execute bit
// that a newly created file lacks. An existing script of the same name is overwritten.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Gone means no such process, or a zombie nobody has collected yet (it runs nothing any more).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The entry under /proc disappears once the process has been collected, so a failed open is
    // the plain sign that it is gone.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The second field of the line is the command name in parentheses, and that name may itself
    // hold blanks or parentheses, so only the last ")" marks its end. In "42 (a) b) Z 1" the state
    // letter Z stands two characters after it.
    const auto close = line.rfind(')');
    // The size test keeps the index inside a short line. If the process vanishes between the open
    // and the read, the line stays empty and the answer is false; a caller that polls through
    // eventually gets true on its next look.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits for a condition that a child brings about on its own schedule.
template <class F>
bool eventually(F condition) {
    // A thousand rounds of 10 ms give the child about ten seconds, plus whatever the condition
    // itself takes, while a condition that already holds returns without sleeping.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so that a change during that sleep still counts.
    return condition();
}

// Gives each test a fresh set of folders and a runner that knows two of them: tools_ is where
// named tools are looked up, own_ is the one folder from which absolute paths may start. The
// runner is not told of elsewhere_, so tests put programs there that must not run, and the marker
// files that would betray it if they did.
class ProcessTest : public ::testing::Test {
protected:
    ProcessTest() : runner_(make_process_runner({tools_.path(), {own_.path()}})) {}

    // Sets only the program and its arguments; tests change limits, input or environment on the
    // returned request. The name is passed on unchecked, so that malformed names reach the
    // runner's own check.
    ProcessRequest tool(std::string name, std::vector<std::string> args = {}) {
        ProcessRequest r;
        r.program = SystemTool{std::move(name)};
        r.args = std::move(args);
        return r;
    }

    // The folders must stay declared above runner_. Members are initialised in declaration order
    // and the constructor hands the paths of tools_ and own_ to the runner; in the reverse order
    // of destruction the runner also goes before the folders.
    TempDir tools_;
    TempDir own_;
    TempDir elsewhere_;
    std::unique_ptr<ProcessRunner> runner_;
};

// A path given on as text must name the same file: bytes that are not UTF-8 give nothing, where
// the lossy form for messages replaces them.
TEST(PathText, TheExactFormRefusesBytesThatAreNotUtf8) {
    // One path in raw bytes, with the exact text expected for it (nullopt when there is none) and
    // the lossy text meant for messages.
    struct Row {
        std::string native;
        std::optional<std::string> exact;
        std::string shown;
    };
    // The literals are split before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9Fe" would be read as one oversized escape. The byte 0xFF cannot occur in UTF-8
    // and 0xC3 starts a two-byte character that is never finished, so both have no exact form and
    // are shown as U+FFFD (EF BF BD). An empty path is valid and gives an empty string, not
    // nullopt.
    const Row rows[] = {
        {"/data/Stra\xC3\x9F"
         "e",
         "/data/Stra\xC3\x9F"
         "e",
         "/data/Stra\xC3\x9F"
         "e"},
        {"", "", ""},
        {"/data/\xFF", std::nullopt, "/data/\xEF\xBF\xBD"},
        {"/data/\xC3", std::nullopt, "/data/\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(path_to_utf8_exact(fs::path(row.native)), row.exact) << row.shown;
        EXPECT_EQ(path_to_utf8(fs::path(row.native)), row.shown);
    }
}

// Both lookups must fail with the same message, whether the tools folder lacks the tool or no
// tools folder is set at all.
TEST_F(ProcessTest, NeverRunsAToolFoundOnPath) {
    const fs::path marker = elsewhere_.path() / "ran";
    write_script(elsewhere_.path() / "reg.exe", "touch '" + marker.string() + "'\n");
    write_script(elsewhere_.path() / "reg", "touch '" + marker.string() + "'\n");
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the variable.
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // The folder goes to the front of PATH, so any lookup through PATH would meet the marker
    // scripts first, under either spelling of the name.
    setenv("PATH", (elsewhere_.path().string() + ":" + old_path).c_str(), 1);

    auto with_tools = runner_->run(tool("reg.exe", {"query", "HKLM"}));
    auto without_tools = make_process_runner({})->run(tool("reg.exe"));

    // PATH is put back before the first ASSERT. A failed ASSERT returns from the test at once, and
    // later tests in this process would otherwise run with the changed value.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(with_tools.has_value());
    EXPECT_EQ(with_tools.error().kind, ProcessErrorKind::not_available);
    EXPECT_EQ(with_tools.error().message, "reg.exe is not available on this system");
    ASSERT_FALSE(without_tools.has_value());
    EXPECT_EQ(without_tools.error().message, "reg.exe is not available on this system");
    // An error result alone would not prove that nothing ran; the missing marker does.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, ToolsComeOnlyFromAnAbsoluteToolsFolder) {
    // The working folder holds a "tools" folder with a reg.exe that must never run.
    const fs::path marker = elsewhere_.path() / "ran";
    fs::create_directory(elsewhere_.path() / "tools");
    write_script(elsewhere_.path() / "tools" / "reg.exe", "touch '" + marker.string() + "'\n");
    write_script(elsewhere_.path() / "reg.exe", "touch '" + marker.string() + "'\n");
    write_script(tools_.path() / "reg.exe", "echo real\n");
    // The working folder belongs to the whole process, so the old one is kept and set again after
    // the loop. Inside this folder both relative settings below, "tools" and ".", would lead to a
    // reg.exe that writes the marker.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(elsewhere_.path());

    const std::string missing = (elsewhere_.path() / "missing").string();
    struct Case {
        std::optional<fs::path> tools_dir;
        std::string outcome;  // the output, or the error message
        std::string warning;  // logged when the runner is made
    };
    // Only the first case may run anything. With no setting at all the tool is simply unavailable
    // and nothing is logged; a setting that cannot be used adds its reason to the refusal and also
    // logs a warning. As the same bad setting is warned about once per process, a folder used here
    // must not be used by an earlier test, or the expected record would not appear.
    const Case cases[] = {
        {tools_.path(), "real\n", ""},
        {std::nullopt, "reg.exe is not available on this system", ""},
        {fs::path("tools"),
         "reg.exe is not available on this system: the tools folder \"tools\" (ORVANE_TOOLS_DIR) is not an absolute "
         "path",
         "No Windows tools: the tools folder \"tools\" (ORVANE_TOOLS_DIR) is not an absolute path"},
        {fs::path("."),
         "reg.exe is not available on this system: the tools folder \".\" (ORVANE_TOOLS_DIR) is not an absolute path",
         "No Windows tools: the tools folder \".\" (ORVANE_TOOLS_DIR) is not an absolute path"},
        {fs::path(missing),
         "reg.exe is not available on this system: the tools folder \"" + missing +
             "\" (ORVANE_TOOLS_DIR) cannot be used: The system cannot find the file specified. (os error 2)",
         "No Windows tools: the tools folder \"" + missing +
             "\" (ORVANE_TOOLS_DIR) cannot be used: The system cannot find the file specified. (os error 2)"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.tools_dir ? c.tools_dir->string() : "(none)";
        // The sink has to exist before the runner is made, because the warning is logged during
        // construction and not by run.
        od::log::CaptureSink capture;
        ProcessRunnerConfig config;
        config.tools_dir = c.tools_dir;
        auto out = make_process_runner(config)->run(tool("reg.exe"));
        if (out) {
            EXPECT_EQ(out->out, c.outcome) << shown;
        } else {
            EXPECT_EQ(out.error().kind, ProcessErrorKind::not_available) << shown;
            EXPECT_EQ(out.error().message, c.outcome) << shown;
        }
        const auto records = capture.records();
        // An empty warning means no record at all is allowed, not merely no warning.
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty()) << shown;
        } else {
            ASSERT_EQ(records.size(), 1u) << shown;
            EXPECT_EQ(records[0].level, od::log::Level::warn);
            EXPECT_EQ(records[0].message, c.warning);
        }
    }
    fs::current_path(old_cwd);
    EXPECT_FALSE(fs::exists(marker));
}

// Each facility makes its own runner from ORVANE_TOOLS_DIR: a setting that cannot be used is
// warned about once in the process, while every runner still gives the reason with its refusal.
TEST_F(ProcessTest, AnUnusableToolsFolderIsWarnedAboutOncePerProcess) {
    od::log::CaptureSink capture;
    ProcessRunnerConfig config;
    // This name must be unique among the tests: had another one already used it, the single
    // warning would be spent and the sink would stay empty.
    config.tools_dir = fs::path("relative-tools-warned-once");
    // Each turn makes a new runner, so the memory of having warned cannot live in the runner
    // object. All 22 refusals must still carry the reason, while one record is logged.
    for (int i = 0; i < 22; ++i) {
        auto out = make_process_runner(config)->run(tool("reg.exe"));
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().message.find("\"relative-tools-warned-once\" (ORVANE_TOOLS_DIR) is not an absolute path"),
                  std::string::npos)
            << out.error().message;
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "No Windows tools: the tools folder \"relative-tools-warned-once\" (ORVANE_TOOLS_DIR) is not an absolute "
              "path");
}

TEST_F(ProcessTest, RunsAToolFromTheToolsFolderWithItsArgumentsIntact) {
    // The script prints each argument in brackets on its own line, so an empty argument shows as
    // [] and one with a blank stays inside a single pair. Splitting, joining or dropping arguments
    // would change the lines.
    write_script(tools_.path() / "reg.exe",
                 "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
                 "echo 'to stderr' >&2\n"
                 "exit 3\n");
    // The last two would change if a shell stood between the runner and the tool: "*" would turn
    // into file names and "$HOME" into a folder.
    const std::vector<std::string> args{"add", "HKCU\\Software\\X Y", "", "say \"hi\"", "*", "$HOME"};
    auto out = runner_->run(tool("reg.exe", args));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // A nonzero exit code is a result and not an error: run returns a value, and success() is what
    // tells the two outcomes apart.
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->out, "[add]\n[HKCU\\Software\\X Y]\n[]\n[say \"hi\"]\n[*]\n[$HOME]\n");
    EXPECT_EQ(out->err, "to stderr\n");
    EXPECT_FALSE(out->success());
}

TEST_F(ProcessTest, FindsToolsWithOrWithoutTheExeEnding) {
    // Each file exists under one spelling only and is asked for by the other, so the ending must
    // be both dropped and added during the search.
    write_script(tools_.path() / "schtasks", "echo plain\n");
    write_script(tools_.path() / "powershell.exe", "echo with-exe\n");
    auto a = runner_->run(tool("schtasks.exe"));
    auto b = runner_->run(tool("powershell"));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->out, "plain\n");
    EXPECT_EQ(b->out, "with-exe\n");
}

TEST_F(ProcessTest, NamesTheFileItStartsAToolFrom) {
    write_script(tools_.path() / "schtasks", "echo plain\n");
    write_script(tools_.path() / "powershell.exe", "echo with-exe\n");
    // The runner answers with the resolved path, so the expected one is resolved too; the
    // temporary folder may itself be reached through a symbolic link.
    const fs::path dir = fs::canonical(tools_.path());
    EXPECT_EQ(runner_->system_tool_path(SystemTool{"schtasks.exe"}).value(), dir / "schtasks");
    EXPECT_EQ(runner_->system_tool_path(SystemTool{"powershell"}).value(), dir / "powershell.exe");

    auto missing = runner_->system_tool_path(SystemTool{"reg.exe"});
    auto without_tools = make_process_runner({})->system_tool_path(SystemTool{"schtasks.exe"});
    // This name leads out of the tools folder. It must be refused as malformed, which is a
    // different kind from a well-formed name that is not found.
    auto not_plain = runner_->system_tool_path(SystemTool{"../schtasks"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ProcessErrorKind::not_available);
    EXPECT_EQ(missing.error().message, "reg.exe is not available on this system");
    ASSERT_FALSE(without_tools.has_value());
    EXPECT_EQ(without_tools.error().message, "schtasks.exe is not available on this system");
    ASSERT_FALSE(not_plain.has_value());
    EXPECT_EQ(not_plain.error().kind, ProcessErrorKind::refused);
}

TEST_F(ProcessTest, RefusesToolNamesThatAreNotPlainFileNames) {
    write_script(tools_.path() / "x.exe", "exit 0\n");
    // x.exe really exists, so a runner that cleaned up these names instead of refusing them would
    // start it. "C:x.exe" and "x.exe\" are legal file names on Linux but hold a drive prefix and a
    // separator on Windows, and are refused here as well.
    for (const char* name : {"", "..", "../x.exe", "sub/x.exe", "C:x.exe", "x.exe\\"}) {
        auto out = runner_->run(tool(name));
        ASSERT_FALSE(out.has_value()) << name;
        EXPECT_EQ(out.error().kind, ProcessErrorKind::refused) << name;
    }
}

TEST_F(ProcessTest, StartsAbsolutePathsOnlyInsideTheAllowedFolders) {
    const fs::path marker = elsewhere_.path() / "ran";
    write_script(own_.path() / "kelvix", "echo sidecar\n");
    write_script(elsewhere_.path() / "other", "touch '" + marker.string() + "'\n");
    // The link itself lies in the allowed folder while its target does not, so the check has to
    // follow links before it compares folders.
    fs::create_symlink(elsewhere_.path() / "other", own_.path() / "link");

    ProcessRequest inside;
    inside.program = ProgramPath{own_.path() / "kelvix"};
    auto ok = runner_->run(inside);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->out, "sidecar\n");

    // The third path begins with the allowed folder as text and climbs out of it through "..", so
    // comparing prefixes of the unresolved path would accept it.
    for (const fs::path& p : {elsewhere_.path() / "other", own_.path() / "link",
                              own_.path() / ".." / elsewhere_.path().filename() / "other"}) {
        ProcessRequest outside;
        outside.program = ProgramPath{p};
        auto refused = runner_->run(outside);
        ASSERT_FALSE(refused.has_value()) << p;
        EXPECT_EQ(refused.error().kind, ProcessErrorKind::refused) << p;
    }
    // A relative path is refused even though a program of that name exists in the allowed folder.
    ProcessRequest relative;
    relative.program = ProgramPath{"kelvix"};
    EXPECT_FALSE(runner_->run(relative).has_value());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, RefusesAnArgumentHoldingNul) {
    write_script(tools_.path() / "x.exe", "exit 0\n");
    // The length 3 is given because a string built from the bare literal would end at the NUL. A
    // program receives its arguments as NUL-terminated strings and would see only "a". The message
    // counts from one, so index 1 is reported as argument 2.
    auto out = runner_->run(tool("x.exe", {"fine", std::string("a\0b", 3)}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ProcessErrorKind::refused);
    EXPECT_EQ(out.error().message, "Argument 2 holds a NUL character");
}

TEST_F(ProcessTest, KeepsOutputUpToTheCapWithoutStallingTheChild) {
    // 200000 bytes: more than a pipe holds, so a reader that stopped at the cap would hang here.
    write_script(tools_.path() / "noisy.exe",
                 "i=0; while [ $i -lt 2000 ]; do "
                 "printf '%099d\\n' $i; printf '%099d\\n' $i >&2; i=$((i+1)); done\n"
                 "exit 7\n");
    // Each of the 2000 rounds writes 99 digits and a newline to both streams, which makes 2000 *
    // 100 = 200000 bytes per stream.
    auto r = tool("noisy.exe");
    // The cap counts for each stream on its own: both results hold 1000 bytes, not 1000 between
    // them.
    r.output_cap = 1000;
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // The script reaches exit 7 only after its last write, so this code shows that the rest of the
    // output was read and dropped.
    EXPECT_EQ(out->exit_code, 7);
    EXPECT_EQ(out->out.size(), 1000u);
    EXPECT_EQ(out->err.size(), 1000u);
    EXPECT_TRUE(out->out_truncated);
    EXPECT_TRUE(out->err_truncated);
}

TEST_F(ProcessTest, FeedsStandardInputWhileReadingTheOutput) {
    write_script(tools_.path() / "echo.exe", "exec cat\n");
    std::string input;
    // This adds up to about 1.09 million bytes, far more than a pipe holds. If the runner wrote
    // all of it before reading, cat would block on its full output, stop reading, and both sides
    // would wait for each other.
    for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
    auto r = tool("echo.exe");
    r.stdin_bytes = input;
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->out, input);
}

TEST_F(ProcessTest, WithoutInputTheChildReadsEndOfFile) {
    write_script(tools_.path() / "echo.exe", "exec cat\n");
    // cat ends only at end of file, so a standard input left open would keep this run from
    // returning.
    auto out = runner_->run(tool("echo.exe"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "");
}

TEST_F(ProcessTest, AChildThatStopsReadingDoesNotEndTheRunner) {
    // The script closes its standard input before it prints. Writing to a pipe without a reader
    // raises SIGPIPE, which by default ends the writing process, here the test program itself.
    write_script(tools_.path() / "deaf.exe", "exec 0<&-\necho done\n");
    auto r = tool("deaf.exe");
    // One mebibyte does not fit into the pipe's buffer, so the write cannot finish before the
    // child closes its end.
    r.stdin_bytes = std::string(1 << 20, 'x');
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->out, "done\n");
}

// A hung child's whole tree goes at its limit: what stayed in its process group, and what left it
// for a session of its own (setsid) with what that started in turn. A process that is not below the
// child, though the same runner started it, keeps running.
TEST_F(ProcessTest, TimeLimitKillsTheWholeTree) {
    struct Case {
        const char* name;
        std::string script;  // writes the ids of the processes that must end to $ids, one a line
    };
    // "$!" is the id of the last background process. In the third case x becomes $0 of the inner
    // shell and the file name its $1; that shell records its sleep and itself, then waits so that
    // it is still alive at the limit.
    const Case cases[] = {
        {"in the group", "sleep 120 &\necho $! >> \"$ids\"\n"},
        {"own session", "setsid sleep 120 &\necho $! >> \"$ids\"\n"},
        {"below its own session",
         "setsid sh -c 'sleep 120 & echo $! >> \"$1\"; echo $$ >> \"$1\"; wait' x \"$ids\" &\n"},
    };
    // This one outlives the three runs of ten seconds each, and it shares the runner but not the
    // hung child as an ancestor. A kill that reached every process the runner had started would
    // take it as well.
    write_script(tools_.path() / "idle.exe", "exec sleep 600\n");
    auto bystander = runner_->start_detached(tool("idle.exe"));
    ASSERT_TRUE(bystander.has_value()) << bystander.error().message;
    const auto bystander_pid = static_cast<pid_t>(*bystander);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ids = elsewhere_.path() / "ids";
        // The scripts append to the file, so ids left by the previous case would be counted again.
        fs::remove(ids);
        // The shell records its own id first, then runs the case's lines, and finally hangs in a
        // sleep of 120 seconds, well past the limit. The id of that last sleep is not recorded.
        write_script(tools_.path() / "hang.exe",
                     "ids='" + ids.string() + "'\necho $$ >> \"$ids\"\n" + c.script + "sleep 120\n");
        auto r = tool("hang.exe");
        // Long enough for a heavily loaded machine to start the shells and write the ids first.
        r.time_limit = 10s;
        auto out = runner_->run(r);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, ProcessErrorKind::timed_out);
        EXPECT_EQ(out.error().message, "hang.exe did not finish within 10 seconds");

        std::istringstream in(read_file(ids));
        std::vector<pid_t> tree;
        for (pid_t pid = 0; in >> pid;) tree.push_back(pid);
        // The hung shell and its background process make two ids; the third case adds the inner
        // shell. Comparing with a string_view compares the text, where two plain character
        // pointers would compare addresses.
        EXPECT_GE(tree.size(), c.name == std::string_view("below its own session") ? 3u : 2u);
        // A killed process needs a moment to disappear, so each id is polled instead of being
        // checked once.
        for (const pid_t pid : tree) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
    }
    // Checked after all three kills. The test then ends the process itself, since it would
    // otherwise sleep on for the rest of its 600 seconds.
    EXPECT_FALSE(process_gone(bystander_pid));
    ::kill(bystander_pid, SIGKILL);
}

TEST_F(ProcessTest, SetsTheWorkingFolderAndEnvironment) {
    write_script(tools_.path() / "where.exe", "pwd\necho \"$ORVANE_POLLING_REQUEST\"\n");
    auto r = tool("where.exe");
    r.working_dir = elsewhere_.path();
    r.env = {{"ORVANE_POLLING_REQUEST", "{\"action\":\"inspect\"}"}};
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value());
    // The folder is compared in resolved form, as the temporary folder may lie behind a symbolic
    // link. The quotes in the JSON value must arrive unchanged.
    EXPECT_EQ(out->out, fs::canonical(elsewhere_.path()).string() + "\n{\"action\":\"inspect\"}\n");
}

// Variables any program of the user can hand the elevated program, each of which would steer
// what a child loads or runs.
const std::vector<std::pair<std::string, std::string>> kSteering = {
    {"COR_ENABLE_PROFILING", "1"},
    {"COR_PROFILER", "{11111111-1111-1111-1111-111111111111}"},
    {"COR_PROFILER_PATH", "/home/eve/profiler.so"},
    {"CORECLR_ENABLE_PROFILING", "1"},
    {"DOTNET_STARTUP_HOOKS", "/home/eve/hook.dll"},
    {"DOTNET_ROOT", "/home/eve/dotnet"},
    {"COMPlus_EnableDiagnostics", "1"},
    {"PSExecutionPolicyPreference", "Bypass"},
    {"__PSLockdownPolicy", "0"},
    {"PSModulePath", "/home/eve/Modules"},
    {"XDG_DATA_HOME", "/home/eve/data"},
    {"XDG_CONFIG_HOME", "/home/eve/config"},
    {"SystemRoot", "/home/eve/Windows"},
    {"windir", "/home/eve/Windows"},
    {"LD_PRELOAD", "/home/eve/preload.so"},
    {"ORVANE_SOMETHING", "inherited"},
};

using od::platform::test::ScopedVariables;

// Splits the output of env at the first "=" of each line, so "A=b=c" gives A the value "b=c".
// Lines without "=" are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> environment_lines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

TEST_F(ProcessTest, EveryChildGetsABuiltEnvironmentNotTheInheritedOne) {
    write_script(tools_.path() / "powershell.exe", "env\n");
    write_script(own_.path() / "kelvix", "env\n");
    auto path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
    auto steering = kSteering;
    // PATH is added separately because its value depends on this test's temporary folder; the loop
    // below compares it with a fixed value instead.
    steering.emplace_back("PATH", elsewhere_.path().string() + ":" + path);
    ScopedVariables parent(steering);

    auto r = tool("powershell.exe", {"-NoProfile", "-Command", "Get-NetAdapter"});
    r.env = {{"ORVANE_POLLING_REQUEST", "{}"}};
    auto ran = runner_->run(r);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    ProcessRequest own;
    own.program = ProgramPath{own_.path() / "kelvix"};
    // The piped start is a second way to launch a child, so its environment goes through the same
    // checks as that of run.
    auto piped = runner_->spawn_piped(own);
    ASSERT_TRUE(piped.has_value()) << piped.error().message;
    std::string piped_out;
    // The output is read to its end before the wait, so the child cannot block on a full pipe
    // while this side waits for its exit.
    auto reader = (*piped)->take_stdout();
    while (auto line = reader->read_line()) piped_out += *line + "\n";
    (void)(*piped)->wait();

    for (const std::string& out : {ran->out, piped_out}) {
        const auto child = environment_lines(out);
        for (const auto& [name, value] : kSteering) {
            const auto found = child.find(name);
            // Finding the name is not a failure by itself: XDG_DATA_HOME, for one, must be
            // present, but with the fixed value and not the planted one.
            if (found != child.end()) {
                EXPECT_NE(found->second, value) << name << " reached the child";
            }
        }
        // These three must be missing altogether, whatever their value.
        EXPECT_EQ(child.count("SystemRoot") + child.count("windir") + child.count("LD_PRELOAD"), 0u);
        EXPECT_EQ(child.at("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
        EXPECT_EQ(child.at("PSModulePath"), "/usr/local/share/powershell/Modules");
        EXPECT_EQ(child.at("XDG_DATA_HOME"), "/usr/local/share");
        EXPECT_EQ(child.at("XDG_CONFIG_HOME"), "/etc/xdg");
        // HOME is expected to be the parent of the documents folder, so it is worked out from the
        // known folders and not written down here.
        EXPECT_EQ(child.at("HOME"), default_folders()->known(KnownFolder::documents)->parent_path().string());
    }
    // A variable set on one request reaches that child and must not carry over to another request
    // of the same runner.
    EXPECT_EQ(environment_lines(ran->out).at("ORVANE_POLLING_REQUEST"), "{}");
    EXPECT_EQ(environment_lines(piped_out).count("ORVANE_POLLING_REQUEST"), 0u);
}

TEST_F(ProcessTest, DiscardedOutputIsNotCaptured) {
    write_script(tools_.path() / "talk.exe", "echo out\necho err >&2\n");
    auto r = tool("talk.exe");
    // Each stream has its own setting, so both are switched; the script writes to both and would
    // show up in either field.
    r.out = Output::discard;
    r.err = Output::discard;
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "");
    EXPECT_EQ(out->err, "");
}

TEST_F(ProcessTest, ReadsALongLivedChildLineByLineAndKillsIt) {
    // After the three lines exec replaces the shell by sleep under the same process id. The kill
    // then hits the process that holds the output pipe, and the reader can come to its end.
    write_script(own_.path() / "kelvix",
                 "printf '{\"a\":1}\\r\\n\\n{\"a\":2}\\n'\n"
                 "exec sleep 1000\n");
    ProcessRequest r;
    r.program = ProgramPath{own_.path() / "kelvix"};
    r.args = {"--json", "--interval", "1500"};
    r.err = Output::discard;
    auto child = runner_->spawn_piped(r);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto lines = (*child)->take_stdout();
    ASSERT_NE(lines, nullptr);
    // The output can be taken once; a second call answers null, which leaves a single owner of the
    // reader.
    EXPECT_EQ((*child)->take_stdout(), nullptr);

    // The first line ends in CR LF and loses both. The blank line after it is returned as an empty
    // string, distinct from nullopt, which means the end of the output.
    EXPECT_EQ(lines->read_line(), std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(lines->read_line(), std::optional<std::string>(""));
    EXPECT_EQ(lines->read_line(), std::optional<std::string>("{\"a\":2}"));
    auto running = (*child)->try_wait();
    // The outer value says that the call worked, the inner optional holds the exit code and is
    // empty while the child still runs.
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());

    ASSERT_TRUE((*child)->kill().has_value());
    auto code = (*child)->wait();
    ASSERT_TRUE(code.has_value());
    // A child ended by a signal reports 128 plus its number, as shells do: 128 + 9 = 137 for
    // SIGKILL.
    EXPECT_EQ(*code, 128 + SIGKILL);
    EXPECT_EQ(lines->read_line(), std::nullopt);
    // Killing a child that has already ended and been waited for must still count as success.
    EXPECT_TRUE((*child)->kill().has_value());
}

TEST_F(ProcessTest, StartsDetachedWithoutWaiting) {
    const fs::path marker = elsewhere_.path() / "opened";
    write_script(tools_.path() / "explorer.exe", "echo \"$1\" > '" + marker.string() + "'\n");
    auto pid = runner_->start_detached(tool("explorer.exe", {"ms-settings:privacy-location"}));
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    EXPECT_GT(*pid, 0u);
    // The content is polled, not the mere existence of the file: the shell creates the file before
    // echo writes to it, so an early look could find it empty.
    EXPECT_TRUE(eventually([&] { return read_file(marker) == "ms-settings:privacy-location\n"; }));
}

TEST_F(ProcessTest, AToolThatIsNotExecutableIsNotAvailable) {
    // A file made by a plain stream gets no execute permission. It is found by name, yet the
    // answer is the same as for a missing tool.
    std::ofstream(tools_.path() / "plain.exe") << "data";
    auto out = runner_->run(tool("plain.exe"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ProcessErrorKind::not_available);
}

TEST(SystemToolLocationTest, PlacesToolsUnderTheWindowsFolder) {
    struct Case {
        const char* name;
        const char* where;
    };
    // The expected paths are relative to the Windows folder. Names match in any case and a missing
    // ending is added. "SCHTASKS.EXE" keeps the caller's spelling, while powershell and wmic come
    // back with a fixed one because they live in folders of their own; explorer.exe lies directly
    // in the Windows folder.
    const Case cases[] = {
        {"reg.exe", "System32/reg.exe"},
        {"reg", "System32/reg.exe"},
        {"SCHTASKS.EXE", "System32/SCHTASKS.EXE"},
        {"powershell.exe", "System32/WindowsPowerShell/v1.0/powershell.exe"},
        {"PowerShell", "System32/WindowsPowerShell/v1.0/powershell.exe"},
        {"wmic.exe", "System32/wbem/WMIC.exe"},
        {"explorer.exe", "explorer.exe"},
    };
    for (const auto& c : cases) {
        auto where = system_tool_location(c.name);
        ASSERT_TRUE(where.has_value()) << c.name;
        EXPECT_EQ(*where, fs::path(c.where).make_preferred()) << c.name;
    }
    // Each of these is empty, a dot name, or holds a separator, a drive prefix, a wildcard or a
    // quote, so none can be one plain file name.
    for (const char* bad : {"", ".", "..", "..\\cmd.exe", "a/b.exe", "C:cmd.exe", "*.exe", "a\"b"}) {
        EXPECT_FALSE(system_tool_location(bad).has_value()) << bad;
    }
}

TEST(LineReaderTest, CutsOverlongLinesAndKeepsGoing) {
    class FromText final : public BufferedLineReader {
    public:
        FromText(std::string text, std::size_t max) : BufferedLineReader(max), text_(std::move(text)) {}

    protected:
        // Hands out the next piece of the text and moves on. Once pos_ reaches the end the minimum
        // is 0, which the reader takes as the end of input.
        long long read_some(char* buffer, std::size_t size) override {
            // Three bytes at a time, so that lines straddle reads.
            const std::size_t n = std::min<std::size_t>({size, 3, text_.size() - pos_});
            text_.copy(buffer, n, pos_);
            pos_ += n;
            return static_cast<long long>(n);
        }

    private:
        std::string text_;
        std::size_t pos_ = 0;
    };
    // With a limit of 10, the line of 50000 characters is cut to its first 10 and the rest is
    // dropped up to the newline, so "after" starts cleanly. The text also ends without a newline,
    // and "last" must be returned all the same.
    FromText reader("short\r\n" + std::string(50000, 'x') + "\nafter\n\nlast", 10);
    std::vector<std::string> got;
    while (auto line = reader.read_line()) got.push_back(*line);
    EXPECT_EQ(got, (std::vector<std::string>{"short", std::string(10, 'x'), "after", "", "last"}));
}

}  // namespace
}  // namespace od::platform
