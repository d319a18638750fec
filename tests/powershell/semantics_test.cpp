// What the scripts rely on where Windows PowerShell 5.1 and PowerShell 7 could differ, pinned
// under PowerShell 7 through the program's own calls: the -EncodedCommand form, the console
// output encoding, ConvertTo-Json on one, none and nested results, error records and exit
// codes, and how -LiteralPath treats a ".." component.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/text.h"
#include "maintenance/system_tools.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"
#include "powershell/pwsh_runner.h"

namespace od {
namespace {

using platform::DecodedOutput;
using platform::PowerShellOptions;
using platform::ProcessError;
using testing::PwshRunner;

using Ran = std::expected<DecodedOutput, ProcessError>;

// The runs of one test side by side, each in its own pwsh process.
std::vector<Ran> run_all(const std::filesystem::path& pwsh,
                         const std::vector<std::function<Ran(platform::ProcessRunner&)>>& runs) {
    std::vector<std::future<Ran>> started;
    for (const auto& run : runs) {
        started.push_back(std::async(std::launch::async, [&pwsh, &run] {
            PwshRunner runner(pwsh, "");
            return run(runner);
        }));
    }
    std::vector<Ran> results;
    for (auto& s : started) results.push_back(s.get());
    return results;
}

PowerShellOptions raw_bytes() {
    PowerShellOptions options;
    options.decoding = platform::Decoding::none;
    return options;
}

TEST(PowerShellSemantics, EncodingOfCommandAndOutput) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string text = "Ñandú – € ü";
    const auto ran = run_all(
        pwsh, {
                  // The program's -EncodedCommand (UTF-16LE in Base64) carries any text, and a
                  // script that sets a UTF-8 encoding without a byte-order mark writes UTF-8.
                  [&](platform::ProcessRunner& r) {
                      return platform::run_powershell_encoded(
                          r,
                          "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\nWrite-Output " +
                              platform::ps_quote(text),
                          raw_bytes());
                  },
                  // A script that leaves the encoding alone writes in the console's OEM code
                  // page: "Ñ" is the byte A5, which the UTF-8 readers refuse.
                  [&](platform::ProcessRunner& r) {
                      return platform::run_powershell_inline(r, "Write-Output 'Ñ'", raw_bytes());
                  },
              });
    ASSERT_TRUE(ran[0].has_value()) << ran[0].error().message;
    EXPECT_EQ(text::trim(ran[0]->out), text) << ran[0]->err;
    ASSERT_TRUE(ran[1].has_value()) << ran[1].error().message;
    EXPECT_EQ(text::trim(ran[1]->out), "\xA5") << ran[1]->err;
}

// The system file check reads sfc's UTF-16 output and writes each line again: with the console
// output set to UTF-8 first, a line outside ASCII arrives as UTF-8. (sfc is a stand-in here that
// writes UTF-16LE, as sfc does when its output is redirected, in the System32 folder of a Windows
// folder that SystemRoot names; one on PATH is never started.)
TEST(PowerShellSemantics, SystemFileCheckLinesArriveAsUtf8OnceTheOutputIsUtf8) {
    OD_REQUIRE_PWSH(pwsh);
    char folder_name[] = "/tmp/od-sfc-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_name), nullptr);
    const std::filesystem::path folder(folder_name);
    std::filesystem::create_directory(folder / "System32");
    {
        std::ofstream sfc(folder / "System32" / "sfc.exe", std::ios::binary);
        // "Verificación 100 %" and a blank line, UTF-16LE.
        sfc << "#!/bin/sh\nprintf 'V\\000e\\000r\\000i\\000f\\000i\\000c\\000a\\000c\\000i\\000\\363\\000n\\000 "
               "\\0001\\0000\\0000\\000 \\000%%\\000\\r\\000\\n\\000\\r\\000\\n\\000'\n";
    }
    std::filesystem::permissions(folder / "System32" / "sfc.exe", std::filesystem::perms::owner_all);
    {
        std::ofstream planted(folder / "sfc", std::ios::binary);
        planted << "#!/bin/sh\necho planted\n";
    }
    std::filesystem::permissions(folder / "sfc", std::filesystem::perms::owner_all);
    PwshRunner runner(pwsh, "");
    PowerShellOptions options = raw_bytes();
    options.env = {{"PATH", folder.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
                   {"SystemRoot", folder.string()}};
    const auto ran =
        platform::run_powershell_inline(runner,
                                        "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n" +
                                            std::string(maintenance::kSfcScript),
                                        options);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(text::trim(ran->out), "Verificación 100 %") << ran->err;
}

TEST(PowerShellSemantics, ConvertToJsonFormsAndLiteralPaths) {
    OD_REQUIRE_PWSH(pwsh);
    char folder_name[] = "/tmp/od-dots-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_name), nullptr);
    const std::string folder(folder_name);
    std::filesystem::create_directories(folder + "/a/b");
    std::ofstream(folder + "/a/x.txt") << "x";
    const std::string script =
        "$one = @([pscustomobject]@{ a = 1 })\n"
        // A pipeline unrolls one element: an object, not an array; -InputObject keeps the array.
        "$one | ConvertTo-Json -Compress\n"
        "ConvertTo-Json -InputObject $one -Compress\n"
        // No element: the pipeline writes nothing, -InputObject an empty array.
        "'<' + (@() | ConvertTo-Json -Compress) + '>'\n"
        "ConvertTo-Json -InputObject @() -Compress\n"
        // Deeper than -Depth: the type's name as a string (5.1 says nothing, 7 warns).
        "ConvertTo-Json -InputObject @{ a = @{ b = @{ c = 1 } } } -Depth 1 -Compress -WarningAction SilentlyContinue\n"
        // An array that went through the pipeline whole carries 5.1's Count member.
        "ConvertTo-Json -InputObject @{ x = (Write-Output -NoEnumerate @(1, 2)) } -Compress\n"
        "ConvertTo-Json -InputObject @{ x = @(1, 2) } -Compress\n"
        // An enumeration is its number.
        "ConvertTo-Json -InputObject @{ d = [System.DayOfWeek]::Monday } -Compress\n"
        // '..' in -LiteralPath is resolved by the text, before the file system is asked: through
        // a folder that exists and through one that does not.
        "(Get-Item -LiteralPath " +
        platform::ps_quote(folder + "/a/b/../x.txt") +
        ").FullName\n"
        "Test-Path -LiteralPath " +
        platform::ps_quote(folder + "/a/missing/../x.txt") + "\n";
    PwshRunner runner(pwsh, "");
    const auto ran = platform::run_powershell_inline(runner, script, raw_bytes());
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    std::vector<std::string> lines;
    for (const auto& line : text::lines(ran->out)) {
        if (!line.empty()) lines.emplace_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"a":1})",
                         R"([{"a":1}])",
                         "<>",
                         "[]",
                         R"({"a":{"b":"System.Collections.Hashtable"}})",
                         R"({"x":{"value":[1,2],"Count":2}})",
                         R"({"x":[1,2]})",
                         R"({"d":1})",
                         folder + "/a/x.txt",
                         "True",
                     }))
        << ran->err;
}

TEST(PowerShellSemantics, ErrorsEndTheScriptWithExitCodeOne) {
    OD_REQUIRE_PWSH(pwsh);
    const auto ran = run_all(
        pwsh, {
                  // The scripts' own form: the message on standard error, exit 1.
                  [](platform::ProcessRunner& r) {
                      return platform::run_powershell_inline(
                          r,
                          "try { Get-Item -LiteralPath '/nonexistent/od' -ErrorAction Stop } catch { "
                          "[Console]::Error.WriteLine($_.Exception.Message); exit 1 }",
                          raw_bytes());
                  },
                  // An error nobody catches under $ErrorActionPreference = 'Stop' ends the run
                  // with 1 too, its record on standard error.
                  [](platform::ProcessRunner& r) {
                      return platform::run_powershell_inline(
                          r, "$ErrorActionPreference = 'Stop'\nGet-Item -LiteralPath '/nonexistent/od'\n'after'",
                          raw_bytes());
                  },
                  // A non-terminating error leaves the exit code at 0.
                  [](platform::ProcessRunner& r) {
                      return platform::run_powershell_inline(r, "Get-Item -LiteralPath '/nonexistent/od'\n'after'",
                                                             raw_bytes());
                  },
              });
    for (const auto& r : ran) ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(ran[0]->exit_code, 1);
    EXPECT_EQ(text::trim(ran[0]->err), "Cannot find path '/nonexistent/od' because it does not exist.");
    EXPECT_EQ(ran[1]->exit_code, 1);
    EXPECT_EQ(text::trim(ran[1]->out), "");
    EXPECT_NE(ran[1]->err.find("/nonexistent/od"), std::string::npos);
    EXPECT_EQ(ran[2]->exit_code, 0);
    EXPECT_EQ(text::trim(ran[2]->out), "after");
}

// The registry is a navigation provider, which PowerShell has only on Windows; this one, of the
// same kind, records what it is asked to remove. A ".." in -LiteralPath is resolved by the engine
// before the provider sees the path: a deletion of a key named ".." below Uninstall through it
// removes Uninstall's parent, CurrentVersion, with everything under it. This is why the registry
// cleaner hands a name only to the registry class (DeleteSubKeyTree), never inside a path.
constexpr std::string_view kNavigationProvider = R"PS(
Add-Type -TypeDefinition @'
using System.Collections.Generic;
using System.Management.Automation;
using System.Management.Automation.Provider;
[CmdletProvider("OdNavigation", ProviderCapabilities.None)]
public class OdNavigationProvider : NavigationCmdletProvider {
    public static List<string> Removed = new List<string>();
    protected override bool IsValidPath(string path) { return true; }
    protected override bool ItemExists(string path) { return true; }
    protected override bool IsItemContainer(string path) { return true; }
    protected override bool HasChildItems(string path) { return false; }
    protected override void GetItem(string path) { WriteItemObject(path, path, true); }
    protected override void RemoveItem(string path, bool recurse) { Removed.Add(path); }
}
'@
Import-Module -Assembly ([OdNavigationProvider].Assembly)
New-PSDrive -Name HKCU -PSProvider OdNavigation -Root 'HKCU:\' | Out-Null
)PS";

TEST(PowerShellSemantics, LiteralPathResolvesDotDotBeforeTheRegistryProviderSeesIt) {
    OD_REQUIRE_PWSH(pwsh);
    PwshRunner runner(pwsh, std::string(kNavigationProvider));
    const auto ran = platform::run_powershell_inline(
        runner,
        "$p = " + platform::ps_quote("HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\..") +
            "; if (Test-Path -LiteralPath $p) { Remove-Item -LiteralPath $p -Recurse -Force -ErrorAction Stop; "
            "Write-Output 'OK' }\n[OdNavigationProvider]::Removed",
        raw_bytes());
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    std::vector<std::string> lines;
    for (const auto& line : text::lines(ran->out)) {
        if (!line.empty()) lines.emplace_back(line);
    }
    // Windows writes the provider path with "\", PowerShell 7 here with "/".
    EXPECT_EQ(lines, (std::vector<std::string>{"OK", "HKCU:/Software/Microsoft/Windows/CurrentVersion"})) << ran->err;
}

}  // namespace
}  // namespace od
