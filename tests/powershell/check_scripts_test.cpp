// The script check itself (check_scripts.ps1) over a folder of collected scripts and a folder of
// sources made for each case: what it must refuse, and what it must let through, so that a check
// that quietly accepts everything fails here rather than passing every script of the program.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/file_fixture.h"
#include "platform/process.h"
#include "powershell/pwsh_runner.h"

namespace od {
namespace {

struct Checked {
    int exit_code = -1;
    std::string output;
};

struct File {
    std::string name;
    std::string text;
};

// Runs the check over `scripts` (the capture folder) and, when any are given, `sources` (the
// source tree it looks for uncollected scripts in).
Checked run_check(const std::filesystem::path& pwsh, const std::vector<File>& scripts,
                  const std::vector<File>& sources = {}, bool any_literal = false) {
    platform::file_fixture::TempDir dir;
    const auto captured = dir.path() / "captured";
    const auto tree = dir.path() / "src";
    std::filesystem::create_directories(captured);
    std::filesystem::create_directories(tree);
    for (const auto& f : scripts) std::ofstream(captured / f.name, std::ios::binary) << f.text;
    for (const auto& f : sources) {
        std::filesystem::create_directories((tree / f.name).parent_path());
        std::ofstream(tree / f.name, std::ios::binary) << f.text;
    }
    platform::ProcessRequest request;
    request.program = platform::ProgramPath{pwsh};
    request.args = {"-NoProfile", "-NonInteractive",
                    "-File",      (std::filesystem::path(OD_POWERSHELL_TEST_DIR) / "check_scripts.ps1").string(),
                    "-Folder",    captured.string(),
                    "-Minimum",   "1"};
    if (!sources.empty()) request.args.insert(request.args.end(), {"-Sources", tree.string()});
    if (any_literal) request.args.push_back("-AnyLiteral");
    request.env = {{"POWERSHELL_TELEMETRY_OPTOUT", "1"}, {"POWERSHELL_UPDATECHECK", "Off"}};
    request.time_limit = std::chrono::minutes(3);
    auto runner = platform::make_process_runner({.tools_dir = std::nullopt, .allowed_folders = {pwsh.parent_path()}});
    auto ran = runner->run(request);
    if (!ran) return Checked{-1, ran.error().message};
    return Checked{ran->exit_code, ran->out + ran->err};
}

// Variables that only PowerShell 6 and later set: under Windows PowerShell 5.1 they are unset, and
// strict mode stops the script that reads one.
TEST(ScriptCheck, VariablesWindowsPowerShellLacksAreRefused) {
    OD_REQUIRE_PWSH(pwsh);
    const std::pair<std::string, std::string> rows[] = {
        {"if ($IsWindows) { 'w' }\n", "$IsWindows does not exist in Windows PowerShell 5.1"},
        {"if ($IsLinux -or $IsMacOS) { exit 1 }\n", "$IsLinux does not exist in Windows PowerShell 5.1"},
        {"[string]$IsCoreCLR\n", "$IsCoreCLR does not exist in Windows PowerShell 5.1"},
        {"$PSStyle.OutputRendering = 'PlainText'\n", "$PSStyle does not exist in Windows PowerShell 5.1"},
    };
    for (const auto& [script, fault] : rows) {
        const Checked checked = run_check(pwsh, {{"a.ps1", script}});
        EXPECT_EQ(checked.exit_code, 1) << script << checked.output;
        EXPECT_NE(checked.output.find(fault), std::string::npos) << script << checked.output;
    }
    // What 5.1 has passes.
    const Checked fine = run_check(pwsh, {{"a.ps1", "if ($PSEdition -eq 'Desktop') { $PSVersionTable.PSVersion }\n"}});
    EXPECT_EQ(fine.exit_code, 0) << fine.output;
}

// The fault lines the check printed for one collected script, or nothing when it printed none.
std::string faults_of(const std::string& output, const std::string& name) {
    const auto begin = output.find("FAULT " + name + " (");
    if (begin == std::string::npos) return {};
    const auto end = output.find("\nFAULT ", begin + 1);
    return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Every way a script can start a program, by the name it is written with or by a name that
// reaches it through a variable, a join, a parameter default or a foreach: a bare name is
// refused in each, and a full path (or a value the script builds, like Join-Path's) passes.
TEST(ScriptCheck, EveryWayToStartAProgramByBareNameIsRefused) {
    OD_REQUIRE_PWSH(pwsh);
    struct Row {
        const char* name;
        const char* script;
        const char* fault;  // nullptr: accepted
    };
    const Row rows[] = {
        {"variable.ps1", "$exe = 'sfc.exe'\n& $exe /scannow\n", "line 2: the program sfc.exe is run by bare name"},
        {"dot.ps1", ". \"netsh.exe\" wlan show interfaces\n", "line 1: the program netsh.exe is run by bare name"},
        {"joined.ps1", "$name = 'sfc'\n& ($name + '.exe') /scannow\n",
         "line 2: the program sfc.exe is run by bare name"},
        {"foreach.ps1", "foreach ($t in @('ipconfig', 'netsh')) { & $t }\n", "the program netsh is run by bare name"},
        {"start_process_variable.ps1", "$exe = \"DISM.exe\"\nStart-Process $exe -ArgumentList '/Online' -Wait\n",
         "line 2: the program DISM.exe is started by Start-Process by bare name"},
        {"start_alias.ps1", "start 'sfc.exe' '/scannow'\n", "the program sfc.exe is started by Start-Process"},
        {"process_start_default.ps1",
         "param([string]$tool = 'sfc')\n[System.Diagnostics.Process]::Start($tool, '/x')\n",
         "line 2: the program sfc is started by Process.Start by bare name"},
        {"start_info_new_object.ps1", "$psi = New-Object System.Diagnostics.ProcessStartInfo 'sfc.exe', '/scannow'\n",
         "the program sfc.exe is given to a ProcessStartInfo by bare name"},
        {"start_info_argument_list.ps1",
         "$psi = New-Object -TypeName Diagnostics.ProcessStartInfo -ArgumentList @('sfc.exe', '/scannow')\n",
         "the program sfc.exe is given to a ProcessStartInfo by bare name"},
        {"start_info_new.ps1", "$psi = [System.Diagnostics.ProcessStartInfo]::new('netsh', 'wlan show')\n",
         "the program netsh is given to a ProcessStartInfo by bare name"},
        {"start_info_hashtable.ps1", "$psi = [Diagnostics.ProcessStartInfo]@{ FileName = 'sfc.exe' }\n",
         "the program sfc.exe is given as a FileName by bare name"},
        {"start_info_property.ps1",
         "$psi = New-Object System.Diagnostics.ProcessStartInfo -Property @{ FileName = 'sfc.exe' }\n",
         "the program sfc.exe is given as a FileName by bare name"},
        {"file_name_variable.ps1",
         "$tool = 'DISM.exe'\n$psi = New-Object System.Diagnostics.ProcessStartInfo\n$psi.FileName = $tool\n",
         "line 3: the program DISM.exe is given as a FileName by bare name"},
        {"invoke_expression.ps1", "Invoke-Expression 'netsh wlan show interfaces'\n",
         "line 1: the program netsh is run by bare name"},
        {"invoke_expression_built.ps1", "$line = Get-Content -LiteralPath 'C:\\x.txt'\niex $line\n",
         "line 2: text built as the script runs is run by Invoke-Expression"},
        {"script_block_create.ps1", "& ([scriptblock]::Create('sfc /scannow'))\n",
         "the program sfc is run by bare name"},
        {"invoke_script.ps1", "$ExecutionContext.InvokeCommand.InvokeScript('ipconfig /all')\n",
         "the program ipconfig is run by bare name"},
        {"invoke_item.ps1", "Invoke-Item 'sfc.exe'\n", "the program sfc.exe is opened by Invoke-Item by bare name"},
        {"win32_process.ps1",
         "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{ CommandLine = 'sfc.exe /x' }\n",
         "the program sfc.exe is started by Win32_Process.Create by bare name"},
        {"accepted.ps1",
         "$sfc = Join-Path $env:SystemRoot 'System32\\sfc.exe'\n"
         "$name = 'sfc.exe'\n"
         "$full = Join-Path $env:SystemRoot ('System32\\' + $name)\n"
         "& $full /scannow\n"
         "Start-Process $sfc -Wait\n"
         "$psi = New-Object System.Diagnostics.ProcessStartInfo $sfc, '/scannow'\n"
         "$psi2 = [System.Diagnostics.ProcessStartInfo]::new($sfc)\n"
         "$psi3 = [System.Diagnostics.ProcessStartInfo]@{ FileName = $sfc }\n"
         "iex '& ''C:\\Windows\\System32\\sfc.exe'' /scannow'\n"
         "$cmd = 'Get-Process'\n"
         "& $cmd | Out-Null\n"
         "foreach ($t in @($sfc)) { & $t }\n"
         "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{ CommandLine = "
         "'\"C:\\Windows\\System32\\sfc.exe\" /scannow' }\n"
         "& ([scriptblock]::Create('Get-Date'))\n",
         nullptr},
    };
    std::vector<File> scripts;
    for (const Row& row : rows) scripts.push_back({row.name, row.script});
    const Checked checked = run_check(pwsh, scripts);
    EXPECT_EQ(checked.exit_code, 1) << checked.output;
    for (const Row& row : rows) {
        const std::string faults = faults_of(checked.output, row.name);
        if (row.fault == nullptr) {
            EXPECT_EQ(faults, "") << row.name;
        } else {
            EXPECT_NE(faults.find(row.fault), std::string::npos) << row.name << "\n" << checked.output;
        }
    }
}

// Every literal of the sources that holds PowerShell must have reached a fake runner in some test,
// however it is written: a raw literal of any delimiter, ordinary literals joined across lines
// with their escapes, or pieces around outside text. What is not PowerShell (a message, a comment,
// a character literal) is left alone.
TEST(ScriptCheck, ScriptLiteralsNoTestRanAreNamedWithTheirFile) {
    OD_REQUIRE_PWSH(pwsh);
    const std::vector<File> collected = {
        {"1.ps1", "Get-ChildItem -LiteralPath 'C:\\Windows' | ForEach-Object { $_.Name }\n"},
        {"2.ps1", "Get-Process | Select-Object -First 1 -ExpandProperty Name\n"},
        {"3.ps1", "$rows = @(Get-NetRoute -AddressFamily IPv4 | Sort-Object RouteMetric)\n"},
    };
    const std::vector<File> sources = {
        // Collected, in three spellings.
        {"ran.cpp",
         "constexpr auto a = \"Get-ChildItem -LiteralPath 'C:\\\\Windows' | ForEach-Object { $_.Name }\";\n"
         "constexpr auto b = \"Get-Process | \"  // joined\n"
         "    \"Select-Object -First 1 -ExpandProperty Name\";\n"
         "constexpr auto c = R\"x($rows = @(Get-NetRoute -AddressFamily IPv4 | Sort-Object RouteMetric))x\";\n"},
        // Not PowerShell, or not a literal.
        {"quiet.cpp",
         "char q = '\"'; int n = 60'000; // \"Get-NetAdapter -Physical | Where-Object { $_.Up }\"\n"
         "/* Disable-NetAdapter -Name 'Wi-Fi' -Confirm:$false in a comment */\n"
         "constexpr auto m = \"The adapter could not be switched on or off here\";\n"},
        // Never run: an ordinary literal, and pieces around a number.
        {"net/plain.cpp", "constexpr auto s = \"Get-NetAdapter -Physical | Where-Object { $_.Status -eq 'Up' }\";\n"},
        {"sidecar/pieces.cpp",
         "std::string f(int i) {\n"
         "    return \"try { $a = @(Get-NetAdapter -Physical -ErrorAction Stop | Where-Object { $_.ifIndex -eq \" +\n"
         "           std::to_string(i) + \" }); 'OK' } catch { 'ERR|' + $_.Exception.Message }\";\n"
         "}\n"},
    };
    const Checked checked = run_check(pwsh, collected, sources, true);
    EXPECT_EQ(checked.exit_code, 1) << checked.output;
    EXPECT_NE(checked.output.find("/net/plain.cpp:1: no test ran the script with the line: Get-NetAdapter -Physical"),
              std::string::npos)
        << checked.output;
    EXPECT_NE(checked.output.find("/sidecar/pieces.cpp:2: no test ran the script"), std::string::npos)
        << checked.output;
    EXPECT_NE(checked.output.find("/sidecar/pieces.cpp:3: no test ran the script"), std::string::npos)
        << checked.output;
    EXPECT_EQ(checked.output.find("ran.cpp"), std::string::npos) << checked.output;
    EXPECT_EQ(checked.output.find("quiet.cpp"), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find(", 3 script literals not collected"), std::string::npos) << checked.output;

    // Without -AnyLiteral only R"PS(...)PS" literals count, as the suite's check runs today.
    const Checked raw_only =
        run_check(pwsh, collected,
                  {{"a.cpp", "constexpr auto s = R\"PS(Get-NetAdapter -Physical | Where-Object { $_.Up })PS\";\n"}});
    EXPECT_NE(raw_only.output.find("/a.cpp:1: no test ran the script"), std::string::npos) << raw_only.output;
    const Checked plain_only = run_check(pwsh, collected, {sources[2]});
    EXPECT_EQ(plain_only.exit_code, 0) << plain_only.output;
}

}  // namespace
}  // namespace od
