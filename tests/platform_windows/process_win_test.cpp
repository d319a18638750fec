// The Win32 process runner, end to end through CreateProcessW.
//
// The test program doubles as its own child: started with one of the --od-* switches below it
// does that one small job and exits before any test runs, so the tests need no other helper
// program and can check exactly what a child received.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/child_environment.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/powershell.h"
#include "platform/process.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string narrow(const std::wstring& w) { return od::text::utf16_to_utf8_lossy(std::u16string(w.begin(), w.end())); }

void write_out(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) return;
        bytes.remove_prefix(n);
    }
}

std::wstring own_path() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::wstring(buffer, n);
}

// ---- The child side -----------------------------------------------------------------------

int child_main(const std::vector<std::wstring>& argv) {
    const std::wstring& mode = argv[1];
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (mode == L"--od-print-argv") {
        // Hex, so that no code page or console conversion can change what is compared.
        for (std::size_t i = 2; i < argv.size(); ++i) {
            write_out(out, od::text::hex_lower(narrow(argv[i])) + "\n");
        }
        return 0;
    }
    if (mode == L"--od-echo-stdin") {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[65536];
        DWORD n = 0;
        while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) write_out(out, {buffer, n});
        return 0;
    }
    if (mode == L"--od-noisy") {
        const std::string line(99, 'x');
        for (int i = 0; i < 2000; ++i) {
            write_out(out, line + "\n");
            write_out(err, line + "\n");
        }
        return 7;
    }
    if (mode == L"--od-sleep") {
        Sleep(600000);
        return 0;
    }
    if (mode == L"--od-spawn-sleeper" && argv.size() > 2) {
        // The grandchild inherits our output handles, as a real tool's helper would.
        std::wstring line = L"\"" + own_path() + L"\" --od-sleep";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(own_path().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &si, &pi)) {
            return 2;
        }
        std::ofstream(fs::path(argv[2])) << pi.dwProcessId;
        Sleep(600000);
        return 0;
    }
    if (mode == L"--od-orphan" && argv.size() > 3) {
        // Starts the program asleep and ends at once, so that it runs on without its parent.
        std::wstring line = L"\"" + argv[2] + L"\" --od-sleep";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(argv[2].c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &si, &pi)) {
            return 2;
        }
        std::ofstream(fs::path(argv[3])) << pi.dwProcessId;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return 0;
    }
    if (mode == L"--od-lines") {
        write_out(out, "{\"a\":1}\r\n\r\n{\"a\":2}\n");
        Sleep(600000);
        return 0;
    }
    if (mode == L"--od-where" && argv.size() > 2) {
        wchar_t value[4096];
        const DWORD n = GetEnvironmentVariableW(argv[2].c_str(), value, 4096);
        wchar_t cwd[4096];
        const DWORD c = GetCurrentDirectoryW(4096, cwd);
        write_out(out, narrow(std::wstring(cwd, c)) + "\n" + narrow(std::wstring(value, n)) + "\n");
        return 0;
    }
    if (mode == L"--od-script" && argv.size() > 5 && argv[2] == L"-File" && argv[4] == L"-ResultsFile") {
        // As PowerShell opens a script: reading, sharing reading only. Then the folder's rules
        // from the inside: the script cannot be written, the result file can.
        HANDLE script = CreateFileW(argv[3].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (script == INVALID_HANDLE_VALUE) return 3;
        char buffer[4096];
        DWORD n = 0;
        const BOOL read = ReadFile(script, buffer, sizeof buffer, &n, nullptr);
        CloseHandle(script);
        if (!read) return 4;
        HANDLE writer = CreateFileW(argv[3].c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        const bool script_writable = writer != INVALID_HANDLE_VALUE;
        if (script_writable) CloseHandle(writer);
        std::ofstream(fs::path(argv[5]), std::ios::binary)
            << "ran " << std::string(buffer, n) << (script_writable ? " (script writable)" : "");
        return 0;
    }
    if (mode == L"--od-env") {
        // The whole block as the child got it, one NAME=value line each.
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
            write_out(out, narrow(entry) + "\n");
        }
        FreeEnvironmentStringsW(block);
        return 0;
    }
    if (mode == L"--od-touch" && argv.size() > 2) {
        std::ofstream(fs::path(argv[2])) << "started";
        return 0;
    }
    return 99;
}

const int child_mode_exit = [] {
    int argc = 0;
    LPWSTR* raw = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (raw == nullptr) return 0;
    std::vector<std::wstring> argv(raw, raw + argc);
    LocalFree(raw);
    if (argv.size() >= 2 && argv[1].starts_with(L"--od-")) ExitProcess(static_cast<UINT>(child_main(argv)));
    return 0;
}();

// ---- The tests ------------------------------------------------------------------------------

class WinProcessTest : public ::testing::Test {
protected:
    static ProcessRequest of(Program program) {
        ProcessRequest r;
        r.program = std::move(program);
        return r;
    }

    ProcessRequest self(std::vector<std::string> args) {
        ProcessRequest r;
        r.program = ProgramPath{fs::path(own_path())};
        r.args = std::move(args);
        return r;
    }

    fs::path temp_file(const std::string& name) {
        return fs::temp_directory_path() / ("od_process_test_" + std::to_string(GetCurrentProcessId()) + "_" + name);
    }

    std::unique_ptr<ProcessRunner> runner_ = make_process_runner();
};

// A path given on as text must name the same file: a lone surrogate (which NTFS allows in a name)
// gives nothing, where the lossy form for messages replaces it.
TEST(WinPathText, TheExactFormRefusesALoneSurrogate) {
    struct Row {
        std::wstring native;
        std::optional<std::string> exact;
        std::string shown;
    };
    const Row rows[] = {
        {L"C:\\Daten\\Stra\u00DFe",
         "C:\\Daten\\Stra\xC3\x9F"
         "e",
         "C:\\Daten\\Stra\xC3\x9F"
         "e"},
        {L"C:\\\U0001F600", "C:\\\xF0\x9F\x98\x80", "C:\\\xF0\x9F\x98\x80"},
        {std::wstring(L"C:\\x") + wchar_t(0xD800) + L"y", std::nullopt, "C:\\x\xEF\xBF\xBDy"},
        {std::wstring(L"C:\\") + wchar_t(0xDC00), std::nullopt, "C:\\\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(path_to_utf8_exact(fs::path(row.native)), row.exact) << row.shown;
        EXPECT_EQ(path_to_utf8(fs::path(row.native)), row.shown);
    }
}

TEST_F(WinProcessTest, EveryArgumentArrivesAsItWasGiven) {
    const std::vector<std::vector<std::string>> lists = {
        {""},
        {"plain", "two words", "", "tab\there"},
        {"say \"hi\"", "\"", "\"\"", "\\\"", "a\\\\\"b"},
        {"C:\\Program Files\\", "trailing\\\\", "\\\\server\\share", "end\\"},
        {"-Command", "$x = 'a b'; Write-Output \"$x\" | % { $_ }"},
        {"caf\xC3\xA9", "\xE2\x80\x98quoted\xE2\x80\x99", "\xF0\x9F\x98\x80 emoji", "\xD0\x9F\xD1\x80\xD0\xB8"},
    };
    for (const auto& args : lists) {
        std::vector<std::string> with_mode{"--od-print-argv"};
        with_mode.insert(with_mode.end(), args.begin(), args.end());
        auto out = runner_->run(self(with_mode));
        ASSERT_TRUE(out.has_value()) << out.error().message;
        ASSERT_EQ(out->exit_code, 0);
        std::string expected;
        for (const auto& a : args) expected += od::text::hex_lower(a) + "\n";
        EXPECT_EQ(out->out, expected);
    }
}

TEST_F(WinProcessTest, CmdLineKeepsItsDoubleQuotes) {
    auto out = run_cmd_line(*runner_, "echo \"a b\"&echo second");
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->out, "\"a b\"\r\nsecond\r\n");

    auto failing = run_cmd_line(*runner_, "exit /b 3");
    ASSERT_TRUE(failing.has_value());
    EXPECT_EQ(failing->exit_code, 3);
}

TEST_F(WinProcessTest, CmdOutputIsDecodedInTheOemCodePage) {
    ConsoleOptions options;
    options.decoding = Decoding::oem;
    auto out = run_console_tool(*runner_, SystemTool{"cmd.exe"}, {"/c", "echo caf\xC3\xA9"}, options);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->out, "caf\xC3\xA9\r\n");
}

TEST_F(WinProcessTest, SystemToolsComeFromTheSystemFolderOnly) {
    auto missing = runner_->run(of(SystemTool{"no-such-tool-here.exe"}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ProcessErrorKind::not_available);
    EXPECT_EQ(missing.error().os_code, 2u);

    for (const char* name : {"..\\cmd.exe", "C:cmd.exe", "System32\\cmd.exe"}) {
        auto refused = runner_->run(of(SystemTool{name}));
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error().kind, ProcessErrorKind::refused) << name;
    }
    auto relative = runner_->run(of(ProgramPath{"cmd.exe"}));
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().kind, ProcessErrorKind::refused);
}

TEST_F(WinProcessTest, NamesTheSystemFolderFileItStartsAToolFrom) {
    wchar_t system_dir[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH + 1);
    ASSERT_GT(n, 0u);
    const fs::path system_folder(std::wstring(system_dir, n));
    for (const char* name : {"reg.exe", "bcdedit", "CMD.EXE"}) {
        auto path = runner_->system_tool_path(SystemTool{name});
        ASSERT_TRUE(path.has_value()) << name << ": " << path.error().message;
        EXPECT_EQ(lstrcmpiW(path->parent_path().c_str(), system_folder.c_str()), 0) << narrow(path->wstring());
        EXPECT_TRUE(path->is_absolute());
    }
    auto cmd = runner_->system_tool_path(SystemTool{"cmd.exe"});
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(fs::exists(*cmd));
    auto refused = runner_->system_tool_path(SystemTool{"..\\cmd.exe"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ProcessErrorKind::refused);
}

TEST_F(WinProcessTest, RefusesAnArgumentHoldingNul) {
    auto out = runner_->run(self({"--od-print-argv", std::string("a\0b", 3)}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ProcessErrorKind::refused);
    EXPECT_EQ(out.error().message, "Argument 2 holds a NUL character");
}

TEST_F(WinProcessTest, FeedsStandardInputWhileReadingTheOutput) {
    std::string input;
    for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";
    auto r = self({"--od-echo-stdin"});
    r.stdin_bytes = input;
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->out.size(), input.size());
    EXPECT_TRUE(out->out == input);
}

TEST_F(WinProcessTest, KeepsOutputUpToTheCapWithoutStallingTheChild) {
    auto r = self({"--od-noisy"});
    r.output_cap = 1000;
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->exit_code, 7);
    EXPECT_EQ(out->out.size(), 1000u);
    EXPECT_EQ(out->err.size(), 1000u);
    EXPECT_TRUE(out->out_truncated);
    EXPECT_TRUE(out->err_truncated);
}

TEST_F(WinProcessTest, TimeLimitKillsTheWholeTree) {
    const fs::path pid_file = temp_file("grandchild.pid");
    auto r = self({"--od-spawn-sleeper", narrow(pid_file.wstring())});
    r.time_limit = 3s;
    auto out = runner_->run(r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ProcessErrorKind::timed_out);

    DWORD grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    fs::remove(pid_file);
    ASSERT_NE(grandchild, 0u);
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    if (h != nullptr) {
        EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
}

TEST_F(WinProcessTest, SetsTheWorkingFolderAndEnvironment) {
    const fs::path folder = fs::temp_directory_path();
    auto r = self({"--od-where", "ORVANE_POLLING_REQUEST"});
    r.working_dir = folder;
    r.env = {{"ORVANE_POLLING_REQUEST", "{\"action\":\"inspect\"}"}};
    auto out = runner_->run(r);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    const auto nl = out->out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    auto folded = [](std::string text) {
        while (text.ends_with("\\")) text.pop_back();
        return od::text::to_lower(text);
    };
    EXPECT_EQ(folded(out->out.substr(0, nl)), folded(narrow(folder.wstring())));
    EXPECT_EQ(out->out.substr(nl + 1), "{\"action\":\"inspect\"}\n");
}

TEST_F(WinProcessTest, ReadsALongLivedChildLineByLineAndKillsIt) {
    auto r = self({"--od-lines"});
    r.err = Output::discard;
    auto child = runner_->spawn_piped(r);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto lines = (*child)->take_stdout();
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->read_line(), std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(lines->read_line(), std::optional<std::string>(""));
    EXPECT_EQ(lines->read_line(), std::optional<std::string>("{\"a\":2}"));
    auto running = (*child)->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE((*child)->kill().has_value());
    EXPECT_EQ((*child)->wait().value(), 1);
    EXPECT_EQ(lines->read_line(), std::nullopt);
    EXPECT_TRUE((*child)->kill().has_value());
}

TEST_F(WinProcessTest, AScriptFileIsReadableButNotWritableWhileItRuns) {
    ScriptFile file;
    file.script = "Get-Date";
    file.byte_order_mark = false;
    PowerShellOptions options;
    options.program = ProgramPath{fs::path(own_path())};
    options.flags = std::vector<std::string>{"--od-script"};
    fs::path folder;
    {
        auto out = run_powershell_file(*runner_, file, options);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->process.exit_code, 0) << out->process.err;
        ASSERT_TRUE(out->result) << out->result.error();
        EXPECT_EQ(*out->result, "ran Get-Date");
    }
    // The per-run folder lay under the program-data folder and is gone.
    const fs::path base = *program_data_dir(*default_folders());
    for (const auto& entry : fs::directory_iterator(base)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("orvane_script_")) << entry.path().string();
    }
}

// Variables any program of the user can set for the elevated program (HKCU\Environment reaches
// everything Explorer starts), each of which would steer what a child loads or runs.
const std::vector<std::pair<std::wstring, std::wstring>> kSteering = {
    {L"COR_ENABLE_PROFILING", L"1"},
    {L"COR_PROFILER", L"{11111111-1111-1111-1111-111111111111}"},
    {L"COR_PROFILER_PATH", L"C:\\Users\\eve\\profiler.dll"},
    {L"CORECLR_ENABLE_PROFILING", L"1"},
    {L"DOTNET_STARTUP_HOOKS", L"C:\\Users\\eve\\hook.dll"},
    {L"COMPlus_EnableDiagnostics", L"1"},
    {L"PSExecutionPolicyPreference", L"Bypass"},
    {L"__PSLockdownPolicy", L"0"},
    {L"PSModulePath", L"C:\\Users\\eve\\Modules"},
    {L"SystemRoot", L"C:\\Users\\eve\\Windows"},
    {L"windir", L"C:\\Users\\eve\\Windows"},
    {L"ComSpec", L"C:\\Users\\eve\\cmd.exe"},
    {L"PATH", L"C:\\Users\\eve\\bin"},
    {L"USERPROFILE", L"C:\\Users\\eve"},
    {L"LOCALAPPDATA", L"C:\\Users\\eve\\Local"},
    {L"APPDATA", L"C:\\Users\\eve\\Roaming"},
    {L"TEMP", L"C:\\Users\\eve\\Temp"},
    {L"ProgramFiles", L"C:\\Users\\eve\\Files"},
    {L"ORVANE_SOMETHING", L"inherited"},
};

class ScopedVariables {
public:
    explicit ScopedVariables(const std::vector<std::pair<std::wstring, std::wstring>>& values) {
        for (const auto& [name, value] : values) {
            wchar_t old[32768];
            const DWORD n = GetEnvironmentVariableW(name.c_str(), old, 32768);
            saved_.emplace_back(name, n > 0 ? std::optional<std::wstring>(std::wstring(old, n)) : std::nullopt);
            SetEnvironmentVariableW(name.c_str(), value.c_str());
        }
    }
    ~ScopedVariables() {
        for (const auto& [name, old] : saved_) SetEnvironmentVariableW(name.c_str(), old ? old->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// NAME=value lines by upper-case name.
std::map<std::string, std::string> environment_lines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) line.pop_back();
        const auto eq = line.find('=', 1);
        if (eq != std::string::npos) out[od::text::to_upper(line.substr(0, eq))] = line.substr(eq + 1);
    }
    return out;
}

std::string system_answer(UINT (*query)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = query(buffer, MAX_PATH + 1);
    return narrow(std::wstring(buffer, n));
}

TEST_F(WinProcessTest, EveryChildGetsABuiltEnvironmentNotTheInheritedOne) {
    ScopedVariables parent(kSteering);
    auto own = self({"--od-env"});
    own.env = {{"ORVANE_POLLING_REQUEST", "{}"}};
    auto direct = runner_->run(own);
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
    // The same through the system's command interpreter, as the console tools are run.
    auto through_cmd = run_cmd_line(*runner_, "set");
    ASSERT_TRUE(through_cmd.has_value()) << through_cmd.error().message;

    const std::string windows = system_answer(GetSystemWindowsDirectoryW);
    const std::string system = system_answer(GetSystemDirectoryW);
    for (const std::string& out : {direct->out, through_cmd->out}) {
        const auto child = environment_lines(out);
        for (const auto& [name, value] : kSteering) {
            const auto found = child.find(od::text::to_upper(narrow(name)));
            if (found != child.end()) {
                EXPECT_NE(found->second, narrow(value)) << narrow(name) << " reached the child";
            }
        }
        EXPECT_EQ(od::text::to_lower(child.at("SYSTEMROOT")), od::text::to_lower(windows));
        EXPECT_EQ(od::text::to_lower(child.at("WINDIR")), od::text::to_lower(windows));
        EXPECT_EQ(od::text::to_lower(child.at("COMSPEC")), od::text::to_lower(system + "\\cmd.exe"));
        EXPECT_TRUE(od::text::to_lower(child.at("PATH")).starts_with(od::text::to_lower(system + ";" + windows)))
            << child.at("PATH");
        EXPECT_TRUE(od::text::to_lower(child.at("PSMODULEPATH"))
                        .starts_with(od::text::to_lower(system + "\\WindowsPowerShell\\v1.0\\Modules;")))
            << child.at("PSMODULEPATH");
        EXPECT_EQ(child.count("USERPROFILE"), 1u);
        EXPECT_EQ(child.count("LOCALAPPDATA"), 1u);
    }
    EXPECT_EQ(environment_lines(direct->out).at("ORVANE_POLLING_REQUEST"), "{}");
}

// The program takes the same values for its own folder variables at start, so what it reads
// itself is the system's answer and not the parent's.
// Puts the process's own block back as it was when a test that changed it ends.
struct RestoreEnvironment {
    const EnvironmentEntries& entries;
    Environment& environment;
    ~RestoreEnvironment() {
        for (const auto& name : environment.names()) (void)environment.unset(name);
        for (const auto& [name, value] : entries) (void)environment.set(name, value);
    }
};

TEST(WinChildEnvironment, TheProgramAdoptsTheSystemsFolderVariables) {
    const EnvironmentEntries before = inherited_variables();
    ScopedVariables parent(kSteering);
    auto environment = default_environment();
    const RestoreEnvironment restore{before, *environment};
    ASSERT_TRUE(adopt_system_variables(*environment));
    auto expected = system_child_variables();
    ASSERT_TRUE(expected) << expected.error();
    for (const auto& [name, value] : *expected) EXPECT_EQ(environment->get(name), value) << name;
    EXPECT_EQ(od::text::to_lower(*environment->get("SystemRoot")),
              od::text::to_lower(system_answer(GetSystemWindowsDirectoryW)));
    EXPECT_NE(environment->get("USERPROFILE"), std::optional<std::string>("C:\\Users\\eve"));
    EXPECT_NE(environment->get("TEMP"), std::optional<std::string>("C:\\Users\\eve\\Temp"));
    // Whatever the system has no answer for is gone from the program's own block too.
    EXPECT_EQ(environment->get("ORVANE_SOMETHING"), std::nullopt);
    EXPECT_EQ(environment->get("COR_PROFILER"), std::nullopt);
    EXPECT_EQ(environment->get("PSExecutionPolicyPreference"), std::nullopt);
}

// A name that is not valid UTF-16 has no UTF-8 form: it is removed as the block holds it.
TEST(WinChildEnvironment, ANameThatIsNotValidUtf16IsRemovedToo) {
    const EnvironmentEntries before = inherited_variables();
    auto environment = default_environment();
    const RestoreEnvironment restore{before, *environment};
    const std::wstring lone = std::wstring(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS") + wchar_t(0xD800);
    ASSERT_TRUE(SetEnvironmentVariableW(lone.c_str(), L"--remote-debugging-port=9222"));
    ASSERT_NE(GetEnvironmentVariableW(lone.c_str(), nullptr, 0), 0u);
    ASSERT_TRUE(adopt_system_variables(*environment));
    EXPECT_EQ(GetEnvironmentVariableW(lone.c_str(), nullptr, 0), 0u);
    bool seen = false;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            seen |= std::wstring_view(entry).find(L"WEBVIEW2_") != std::wstring_view::npos;
        }
        FreeEnvironmentStringsW(block);
    }
    EXPECT_FALSE(seen);
}

TEST_F(WinProcessTest, StartsDetachedWithoutWaiting) {
    const fs::path marker = temp_file("detached.txt");
    auto pid = runner_->start_detached(self({"--od-touch", narrow(marker.wstring())}));
    ASSERT_TRUE(pid.has_value()) << pid.error().message;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, *pid);
    if (h != nullptr) {
        WaitForSingleObject(h, 20000);
        CloseHandle(h);
    }
    std::string content;
    std::ifstream(marker) >> content;
    fs::remove(marker);
    EXPECT_EQ(content, "started");
}

}  // namespace
}  // namespace od::platform
