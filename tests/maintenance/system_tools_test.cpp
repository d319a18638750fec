// The maintenance tools on the scripted process runner: the script texts against the golden file,
// the readers and the refusals as tables, and the nine commands through the fake shell.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "maintenance/collector_task.h"
#include "maintenance/maintenance_commands.h"
#include "maintenance/system_tools.h"
#include "platform/fake/process_fake.h"
#include "platform/ps_literal.h"
#include "records/record.h"

namespace od::maintenance {
namespace {

using platform::FakeAnswer;
using platform::FakeProcessRunner;

// The exact argument vector a PowerShell run is expected to have. The script travels as one last
// argument, however many lines, quotes or semicolons it holds, so tests can compare the whole
// vector with a recorded invocation instead of searching a command line.
std::vector<std::string> powershell_argv(std::string_view script) {
    return {"powershell.exe", "-NoProfile", "-NonInteractive",  "-WindowStyle",
            "Hidden",         "-Command",   std::string(script)};
}

// ---- Golden script texts -----------------------------------------------------------------------

std::string all_scripts() {
    // Gathers the script texts under "== name ==" headings in a fixed order. The golden comparison
    // is byte for byte, so adding, moving or renaming a section changes the golden file too.
    std::ostringstream out;
    auto section = [&](std::string_view name, std::string_view script) {
        out << "== " << name << " ==\n" << script << "\n";
    };
    section("cleanup sizes", kCleanupSizesScript);
    // Each option is rendered alone, so a changed step shows up in the golden file under the id
    // that owns it.
    for (const auto& option : cleanup_options()) {
        std::vector<std::string> one{std::string(option.id)};
        section("cleanup " + std::string(option.id), join_cleanup_script(cleanup_steps_for(one)));
    }
    // A repeated id is not merged: the steps of temp appear twice, and the golden text records
    // that.
    section("cleanup temp twice", join_cleanup_script(cleanup_steps_for(std::vector<std::string>{"temp", "temp"})));
    // The request names recycle_bin before temp, the reverse of the option table, so the golden
    // text shows which of the two orders the joined script follows.
    section("cleanup recycle_bin then temp",
            join_cleanup_script(cleanup_steps_for(std::vector<std::string>{"recycle_bin", "temp"})));
    section("dism", kDismScript);
    section("sfc", kSfcScript);
    section("chkdsk", kChkdskScript);
    section("defrag analysis C:", defrag_analysis_script("C:"));
    section("optimize D ssd", optimize_drive_command("D", true));
    // This is no drive letter. The command checks the letter before building a script, so this
    // section exists to record how the builder itself treats a single quote.
    section("optimize it's hdd", optimize_drive_command("it's", false));
    section("registry scan", kRegistryScanScript);
    // The name carries a quote, square brackets and a trailing space, the characters most easily
    // lost or reinterpreted between a registry name and a script. The fifth member is false for a
    // subkey and true for a value, which selects the kind of deletion.
    section("fix key",
            registry_fix_script({"software", "HKLM", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)",
                                 "Tool's [1] ", false, true}));
    section("fix value", registry_fix_script({"startup", "HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Run)",
                                              "it's*", true, true}));
    section("task list", kTaskListScript);
    return out.str();
}

// OD_TEST_SOURCE_DIR must be set, because the path is built straight from the result of getenv. A
// golden file that cannot be opened reads as empty text and fails the comparison, since the actual
// text has at least its headings.
TEST(SystemToolsScripts, MatchTheGoldenFile) {
    const std::string golden =
        std::string(std::getenv("OD_TEST_SOURCE_DIR")) + "/tests/maintenance/system_tools.golden";
    const std::string actual = all_scripts();
    // With OD_UPDATE_GOLDEN set, the file is rewritten first and then read back, so that run
    // passes and the change is to be judged in the diff. The temporary stream is closed at the end
    // of this statement, which puts the text on disk before the read below. Binary mode on both
    // sides keeps line endings untouched.
    if (std::getenv("OD_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << actual;
    std::ifstream in(golden, std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str());
}

// The streamed lines are passed on only when they are UTF-8: a script that left the console in the
// OEM code page would lose every accented line of a localised Windows, and sfc's Spanish progress
// lines with them.
TEST(SystemToolsScripts, StreamingScriptsWriteUtf8BeforeAnything) {
    // These are the two scripts whose output is streamed line by line while they run.
    for (std::string_view script : {kDismScript, kSfcScript}) {
        // The setting must be the very first text, because anything written before it would still
        // use the old code page. The $false argument asks for UTF-8 without a byte-order mark,
        // which would otherwise stick to the first line.
        EXPECT_TRUE(script.starts_with("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false;"))
            << script;
    }
    // Once the console is UTF-8, DISM's own OEM bytes must still be decoded as OEM.
    EXPECT_NE(kDismScript.find("$psi.StandardOutputEncoding = [System.Text.Encoding]::GetEncoding("
                               "[System.Globalization.CultureInfo]::CurrentCulture.TextInfo.OEMCodePage)"),
              std::string_view::npos);
}

// Any step that builds a path from a folder variable runs only when that variable is set, so an
// empty variable never turns "$env:TEMP\*" into the root of a drive.
TEST(SystemToolsScripts, EveryFolderVariableIsGuardedInItsStep) {
    // Matches both spellings of an environment variable. Group 1 is the braced form, needed for a
    // name such as ProgramFiles(x86) whose parentheses end a bare name; group 2 is the bare form,
    // as in $env:TEMP.
    const std::regex use(R"(\$\{env:([^}]+)\}|\$env:([A-Za-z0-9_]+))");
    // Pins the table's size, so the loops below cannot pass on an empty table and a new option has
    // to be counted here on purpose.
    ASSERT_EQ(cleanup_options().size(), 20u);
    for (const auto& option : cleanup_options()) {
        for (const auto& step : option.steps) {
            // The regex iterator keeps iterators into this string, so it must be a named copy that
            // outlives the inner loop.
            std::string script(step.script);
            for (auto it = std::sregex_iterator(script.begin(), script.end(), use); it != std::sregex_iterator();
                 ++it) {
                // Exactly one of the two groups takes part in a match, so the other one is never
                // the name.
                const std::string var = (*it)[1].matched ? (*it)[1] : (*it)[2];
                // The guard has to use the spelling its variable needs: a name with a parenthesis
                // is tested in braces, any other name bare.
                const std::string guard =
                    var.find('(') != std::string::npos ? "if (${env:" + var + "}) {" : "if ($env:" + var + ") {";
                // Searches backwards from the use for a guard that starts at or before it. The
                // mention inside the guard also passes: in "if ($env:SystemRoot) {" the use is at
                // offset 4 and the guard at offset 0. A use placed ahead of its guard finds
                // nothing and fails.
                const std::size_t guarded = script.rfind(guard, static_cast<std::size_t>(it->position()));
                EXPECT_NE(guarded, std::string::npos) << option.id << ": " << var << " in " << script;
            }
        }
    }
    // Inside double quotes PowerShell would expand $PatchCache as a variable and lose the folder's
    // literal name, so the path must not be written as one double-quoted string.
    EXPECT_EQ(find_cleanup_option("old_installers")->steps[0].script.find("\"$env:WINDIR\\Installer\\$PatchCache$"),
              std::string_view::npos);
}

// Pins three rules of the option table: its order, the exact matching of ids, and the "; " that
// joins steps.
TEST(SystemToolsScripts, OptionOrderAndJoining) {
    std::vector<std::string> ids;
    for (const auto& option : cleanup_options()) ids.emplace_back(option.id);
    EXPECT_EQ(
        ids, (std::vector<std::string>{"temp",          "browser",        "prefetch",        "inettemp",
                                       "log_files",     "dns_cache",      "thumbnails",      "event_logs",
                                       "font_cache",    "recycle_bin",    "crash_dumps",     "steam_cache",
                                       "update_cache",  "shader_cache",   "recent_files",    "empty_folders",
                                       "directx_cache", "old_installers", "error_reporting", "delivery_optimization"}));
    // The expectation below indexes two steps, so it relies on temp having at least that many.
    const auto& temp = find_cleanup_option("temp")->steps;
    // Ids are case-sensitive, and unknown ones are skipped without an error. Of the four requested
    // here, "TEMP" and "cache" add nothing and the two "temp" entries add two steps each, giving
    // four steps in request order.
    const std::string twice =
        join_cleanup_script(cleanup_steps_for(std::vector<std::string>{"temp", "TEMP", "cache", "temp"}));
    EXPECT_EQ(twice, std::string(temp[0].script) + "; " + std::string(temp[1].script) + "; " +
                         std::string(temp[0].script) + "; " + std::string(temp[1].script));
    // A request in which no id is known yields no steps at all, the state the cleanup command
    // answers with "No options selected."
    EXPECT_TRUE(cleanup_steps_for(std::vector<std::string>{"TEMP", "cache"}).empty());
    // A single step is returned as it stands, with no separator before or after it.
    EXPECT_EQ(join_cleanup_script(cleanup_steps_for(std::vector<std::string>{"dns_cache"})),
              "if ($env:SystemRoot) { & (Join-Path $env:SystemRoot 'System32\\ipconfig.exe') /flushdns }");
}

// The Scheduled tasks tab marks the observer's task by this name.
TEST(SystemToolsScripts, ThePageKnowsTheObserverTaskName) {
    // Reads the page's source text, because the prefix is written once in C++ and once in
    // TypeScript and no compiler compares the two. A moved or renamed page file reads as empty
    // text and fails here as well.
    std::ifstream in(std::string(std::getenv("OD_TEST_SOURCE_DIR")) + "/frontend/src/pages/maintenance/maintenance.ts");
    std::stringstream page;
    page << in.rdbuf();
    EXPECT_NE(page.str().find("OBSERVER_TASK_PREFIX = '" + std::string(kCollectorTaskNamePrefix) + "'"),
              std::string::npos);
}

// ---- Readers and rules -------------------------------------------------------------------------

TEST(SystemToolsRules, ParseProgressPercent) {
    struct Case {
        std::string line;
        std::optional<double> want;
    };
    // The number is the one just before the first percent sign, so "x 7% y 8%" gives 7. Spaces may
    // stand between number and sign, but a tab may not. A comma is a decimal mark and never a
    // thousands mark: "1,234%" is 1.234. Two marks inside a number, as in "1.2.3%", or a value
    // above 100 give no result, while a leading mark is dropped, so ".5%" is 5.
    const Case cases[] = {
        {"[==========================100.0%==========================]", 100},
        {"Verification 45% complete.", 45},
        {"12,5 %", 12.5},
        {".5%", 5},
        {"45  %", 45},
        {"45\t%", std::nullopt},
        {"150%", std::nullopt},
        {"abc%", std::nullopt},
        {"1.2.3%", std::nullopt},
        {"1,5%", 1.5},
        {"1,234%", 1.234},
        {"no percent here", std::nullopt},
        {"%", std::nullopt},
        {"0%", 0},
        {"x 7% y 8%", 7},
        {"..,%", std::nullopt},
    };
    // The values are compared exactly, without a tolerance, and an absent result is distinct from
    // 0, which "0%" must give.
    for (const auto& c : cases) EXPECT_EQ(parse_progress_percent(c.line), c.want) << c.line;
}

TEST(SystemToolsRules, CleanupSizesOutput) {
    using Map = std::map<std::string, std::string>;
    // Only members with string values are kept. Numbers, booleans, nulls, arrays and objects are
    // left out one by one and do not spoil the rest of the report.
    EXPECT_EQ(read_cleanup_sizes(R"({"temp":"1.50 KB","empty_folders":"2","n":3,"b":true,"z":null,"a":[],"o":{}})"),
              (Map{{"temp", "1.50 KB"}, {"empty_folders", "2"}}));
    // Valid JSON that is not an object counts as a report without sizes, not as an error. White
    // space and a line end around it are accepted.
    EXPECT_EQ(read_cleanup_sizes(" [1,2] \r\n"), Map{});
    EXPECT_EQ(read_cleanup_sizes("\"text\""), Map{});
    // No output at all is a parse error, unlike the empty map above. The message still has its " |
    // raw: " part, with nothing after it.
    auto empty = read_cleanup_sizes("");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("JSON parse error: ")) << empty.error();
    EXPECT_TRUE(empty.error().ends_with(" | raw: ")) << empty.error();
    // 199 ASCII bytes and a two-byte character: the cut falls back before the character.
    std::string long_text = "Get-WinEvent : x" + std::string(183, 'y') + "\xC3\xA9" + std::string(50, 'z');
    // The text before the accented character is 16 + 183 = 199 bytes, and its two bytes would
    // bring the excerpt to 201. Keeping only one of them would make the error message invalid
    // UTF-8.
    auto cut = read_cleanup_sizes(long_text);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().ends_with(" | raw: " + long_text.substr(0, 199))) << cut.error();
    // A complete value followed by more text is refused, so a script that prints something after
    // its JSON is not half read.
    auto trailing = read_cleanup_sizes("{} x");
    ASSERT_FALSE(trailing);
    EXPECT_NE(trailing.error().find("trailing characters"), std::string::npos) << trailing.error();
}

TEST(SystemToolsRules, SizeTexts) {
    // A unit is used only once the size exceeds it, so exactly 1024 bytes do not reach KB and give
    // "0 B", while 1025 give "1.00 KB".
    EXPECT_EQ(format_size_full(1024), "0 B");
    EXPECT_EQ(format_size_full(1025), "1.00 KB");
    EXPECT_EQ(format_size_full(1536), "1.50 KB");
    // The same strict comparison at the next unit: 1048576 bytes are exactly one MB, so the text
    // stays in KB as 1,024.00.
    EXPECT_EQ(format_size_full(1048576), "1,024.00 KB");
    EXPECT_EQ(format_size_full(2147483648ull), "2.00 GB");
    // The short form stops at MB. The 2147483648 bytes that the full form shows as 2.00 GB become
    // 2048 MB, with a thousands separator.
    EXPECT_EQ(format_size_short(2147483648ull), "2,048.00 MB");
    // Two decimals with commas between groups of three digits: .891 rounds to .89.
    EXPECT_EQ(format_n2(1234567.891), "1,234,567.89");
}

TEST(SystemToolsRules, DriveLetters) {
    struct Case {
        std::string text;
        std::optional<char> letter;
    };
    // Accepts one ASCII letter with at most one colon after it, and returns the letter in the case
    // it was given. A path, a second letter or a second colon is refused, and so is an accented
    // capital, which is two bytes in UTF-8.
    const Case cases[] = {{"C", 'C'},
                          {"c:", 'c'},
                          {"D:", 'D'},
                          {"", std::nullopt},
                          {":", std::nullopt},
                          {"C:\\", std::nullopt},
                          {"CD", std::nullopt},
                          {"1", std::nullopt},
                          {"C' ; Remove-Item x", std::nullopt},
                          {"\xC3\x89", std::nullopt},
                          {"C::", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(drive_letter_of(c.text), c.letter) << c.text;
    EXPECT_EQ(read_fragmentation(" 3\r\n"), 3.0);
    // Text that is not a number reads as 0.0 and not as an error, so a caller cannot tell a failed
    // analysis from an unfragmented drive by this value.
    EXPECT_EQ(read_fragmentation("Access denied"), 0.0);
    EXPECT_EQ(read_fragmentation(""), 0.0);
}

// The scan's lines as the reader takes them: one finding a line whatever its name holds, and only
// findings of the places the scan examines.
TEST(SystemToolsRules, RegistryFindingsRead) {
    const std::string uninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
    const std::string run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
    const std::string mui = R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\MuiCache)";
    // Builds a line through the JSON serialiser, which escapes quotes, backslashes and line
    // breaks. A name such as "a\nb" therefore stays on one physical line of output.
    auto line = [](std::string category, std::string hive, std::string place, std::string name, bool value) {
        return json::to_json(RegistryFinding{category, hive, place, name, value, true});
    };
    struct Case {
        std::string line;
        std::optional<std::string> page_line;  // none: left out
    };
    // The accepted cases show how a finding is written for the page: category|hive|place, then a
    // backslash before a subkey name or "::" before a value name. That text is for display and
    // lookup and is not parsed back, so separators inside a name do no harm.
    const Case cases[] = {
        {line("software", "HKCU", uninstall, "Tool", false), "software|HKCU|" + uninstall + "\\Tool"},
        // White space at the ends of a name is part of it.
        {line("software", "HKCU", uninstall, "Tool ", false), "software|HKCU|" + uninstall + "\\Tool "},
        {line("software", "HKLM", uninstall, " Lead", false), "software|HKLM|" + uninstall + "\\ Lead"},
        // A name holding the old separators, or a line break, is one finding.
        {line("startup", "HKCU", run, R"(x|||startup|HKLM|)" + run + "::SecurityHealth", true),
         "startup|HKCU|" + run + "::x|||startup|HKLM|" + run + "::SecurityHealth"},
        {line("startup", "HKCU", run, "a\nb", true), "startup|HKCU|" + run + "::a\nb"},
        {line("system", "HKCU", mui, "C:\\a::b.exe.FriendlyAppName", true),
         "system|HKCU|" + mui + "::C:\\a::b.exe.FriendlyAppName"},
        {line("software", "HKCU", uninstall, "..", false), "software|HKCU|" + uninstall + "\\.."},
        // Not a finding of a scanned place: another place, category, hive or kind; a key name with
        // a backslash; an empty name.
        {line("startup", "HKCU", uninstall, "Tool", false), std::nullopt},
        {line("software", "HKCU", "Software", "Tool", false), std::nullopt},
        {line("software", "HKLM", R"(Software\Classes\CLSID)", "{1}", false), std::nullopt},
        {line("com", "HKLM", R"(Software\Classes\CLSID)", "{1}", false), std::nullopt},
        {line("software", "hkcu", uninstall, "Tool", false), std::nullopt},
        {line("software", "HKCU", uninstall, "Tool", true), std::nullopt},
        {line("startup", "HKCU", run, "Tool", false), std::nullopt},
        {line("software", "HKCU", uninstall, R"(A\B)", false), std::nullopt},
        {line("software", "HKCU", uninstall, "", false), std::nullopt},
        {line("startup", "HKCU", run, "", true), std::nullopt},
        // Not a finding at all.
        {"software|HKCU|" + uninstall + "\\Tool", std::nullopt},
        {R"({"category":"software","hive":"HKCU","place":"Software","name":"Tool"})", std::nullopt},
        {line("software", "HKCU", uninstall, "Tool", false).substr(1), std::nullopt},
    };
    // Starts the combined output with a UTF-8 byte-order mark, which must not cost the first
    // finding.
    std::string output = "\xEF\xBB\xBF";
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // Each line is read alone first, so a failure names the case at fault before the combined
        // read.
        const auto findings = read_registry_findings(c.line);
        if (c.page_line) {
            ASSERT_EQ(findings.size(), 1u) << c.line;
            EXPECT_EQ(finding_line(findings[0]), *c.page_line) << c.line;
            expected.push_back(*c.page_line);
        } else {
            EXPECT_TRUE(findings.empty()) << c.line;
        }
        // Adds a carriage return and an empty line after each case, so the combined read also has
        // to strip the one and skip the other.
        output += c.line + "\r\n\n";
    }
    // The whole output at once, after a byte-order mark, in order.
    std::vector<std::string> lines;
    for (const auto& f : read_registry_findings(output)) lines.push_back(finding_line(f));
    EXPECT_EQ(lines, expected);
    // Output made of white space alone means a scan without findings.
    EXPECT_TRUE(read_registry_findings("  \r\n").empty());
}

// A fix takes only lines of the last scan, whole: a forged line, a trimmed one or one from an
// earlier scan is refused before anything runs.
TEST(SystemToolsRules, FixTakesOnlyTheLastScansLines) {
    const std::string uninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
    const std::string run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
    const RegistryFinding spaced{"software", "HKCU", uninstall, "Tool ", false};
    const RegistryFinding forged{"startup", "HKCU", run, "x|||startup|HKLM|" + run + "::SecurityHealth", true};
    RegistryScanMemory memory;
    // The memory holds the findings themselves and is asked by their page line. The lookup returns
    // the remembered finding, so a fix works from the scan's own fields and not from text that
    // came back from the page.
    memory.remember({spaced, forged});
    EXPECT_EQ(memory.find(finding_line(spaced)), spaced);
    EXPECT_EQ(memory.find(finding_line(forged)), forged);
    // In turn: the entry the forged name tries to imitate, a name without its trailing space, a
    // line with a space put in front, and an empty line. Each is close to a remembered line, but
    // only an exact match counts.
    for (const std::string& refused :
         {"startup|HKLM|" + run + "::SecurityHealth", "software|HKCU|" + uninstall + "\\Tool",
          " software|HKCU|" + uninstall + "\\Tool ", std::string()}) {
        EXPECT_EQ(memory.find(refused), std::nullopt) << refused;
        FakeProcessRunner runner;
        // Any process would succeed here, so the refusal can come only from the lookup.
        runner.otherwise(FakeAnswer::exit(0, "OK"));
        // The remembered entry stands first on purpose. The whole request is refused and the
        // runner stays unused, so every entry has to be looked up before the first deletion
        // starts.
        const std::vector<std::string> entries = {finding_line(spaced), refused};
        EXPECT_EQ(fix_registry_issues(runner, memory, entries), std::unexpected(std::string(kNotFromLastScan)));
        EXPECT_TRUE(runner.invocations().empty());
    }
    // A key "A::B" and a value "B" of a key "A" would share a line; neither is taken for the other.
    const RegistryFinding key{"software", "HKCU", uninstall, "A::B", false};
    memory.remember({key});
    EXPECT_EQ(memory.find(finding_line(key)), key);
    // A new scan replaces the last one.
    memory.remember({});
    EXPECT_EQ(memory.find(finding_line(key)), std::nullopt);
}

// The fix script names the entry by a literal that nothing in it can change, and looks it up by
// the registry's own exact calls.
TEST(SystemToolsRules, FixScriptNamesTheEntryExactly) {
    const std::string uninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
    // The quote would end a careless literal, the semicolon would start a second command, and the
    // hash would comment out the rest. The brackets are wildcard characters to many PowerShell
    // cmdlets, and the trailing space must survive.
    const std::string name = "Tool' ; Remove-Item C: -Recurse # [x64] ";
    const std::string key_fix = registry_fix_script({"software", "HKCU", uninstall, name, false});
    // The shared checks come first, because PowerShell runs a script from top to bottom and the
    // lines after them call those checks.
    EXPECT_TRUE(key_fix.starts_with(std::string(kRegistryChecks)));
    // The name enters the script once, as a quoted literal that fills its line. The later lines
    // refer to $name, so its characters are not read as code a second time.
    EXPECT_NE(key_fix.find("$name = " + platform::ps_quote(name) + "\n"), std::string::npos);
    // The entry is tested again when the fix runs, since it may have been repaired or replaced
    // after the scan. The check follows the place: uninstall keys and fonts have different ones.
    EXPECT_NE(key_fix.find("(Test-Uninstall $key $name)"), std::string::npos);
    // This registry call takes the name literally, without wildcards. The $true makes it throw
    // when the subkey is missing, so a deletion that removed nothing is not reported as done.
    // DeleteValue below has the same second argument.
    EXPECT_NE(key_fix.find("$writable.DeleteSubKeyTree($name, $true)"), std::string::npos);
    const std::string value_fix =
        registry_fix_script({"system", "HKLM", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts)", name, true});
    EXPECT_NE(value_fix.find("(Test-Font $key $name)"), std::string::npos);
    EXPECT_NE(value_fix.find("$writable.DeleteValue($name, $true)"), std::string::npos);
    EXPECT_NE(value_fix.find("[Microsoft.Win32.Registry]::LocalMachine"), std::string::npos);
    // A subkey name with a backslash, or an empty one, is no finding of a place: nothing is deleted.
    for (const RegistryFinding& odd : {RegistryFinding{"software", "HKCU", uninstall, "Tool\\..\\..", false, true},
                                       RegistryFinding{"software", "HKCU", uninstall, "", false, true},
                                       RegistryFinding{"software", "HKCU", "Software", "Tool", false, true}}) {
        // The whole text is compared, which leaves no room for a deletion beside the SKIP. A
        // backslash in the name would address a key deeper down or elsewhere than the one listed.
        EXPECT_EQ(registry_fix_script(odd), "Write-Output 'SKIP'\n") << odd.name;
    }
}

TEST(SystemToolsRules, TaskSwitchRefusals) {
    const std::string essential = "Essential Windows tasks cannot be changed here";
    const std::string invalid = "Invalid task name or path";
    struct Case {
        std::string name, path;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"Updater", "\\", std::nullopt},
        {"Updater", "", std::nullopt},
        {"Updater", "\\Microsoft\\", std::nullopt},
        {"Updater", "\\Microsoft\\WindowsApps\\", std::nullopt},
        {"Defrag", "\\Microsoft\\Windows\\", essential},
        {"X", "\\MICROSOFT\\WINDOWS\\Defrag\\", essential},
        {"a|b", "\\Microsoft\\Windows\\", essential},
        {"a|b", "\\", invalid},
        {"a&b", "\\", invalid},
        {"Updater", "\\x$y\\", invalid},
        {"..\\Microsoft\\Windows\\Defrag", "\\", invalid},
        {"Windows\\Defrag", "\\Microsoft\\", invalid},
        {"a/b", "\\", invalid},
        {"Defrag", "\\\\Microsoft\\\\Windows\\", essential},
        {"Windows", "\\Microsoft", std::nullopt},
        // Separators and steps the scheduler reads as a way into its own folder.
        {"Defrag", "/Microsoft/Windows/", invalid},
        {"Scan", "\\Vendor\\..\\Microsoft\\Windows\\Defender\\", invalid},
        {"Scan", "\\Vendor\\.\\", invalid},
        {"..", "\\", invalid},
        {".", "\\Vendor\\", invalid},
        {"Scan", "\\Microsoft\\Windows.\\Defender\\", invalid},
        {"Scan ", "\\Vendor\\", invalid},
        {"v1.0 Tool", "\\Vendor 2\\", std::nullopt},
        // A path must begin with a backslash, so the system folder cannot be named without one.
        {"Defrag", "Microsoft\\Windows\\", invalid},
        {"X", "microsoft\\windows\\Defrag\\", invalid},
        {"Updater", "Vendor\\", invalid},
        {"Updater", " \\Vendor\\", invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(task_switch_refusal(c.name, c.path), c.refusal) << c.name << " in " << c.path;
    // The root may be given as a backslash or as nothing, and both give "\T". Extra backslashes at
    // the end of a path shrink to the one that separates folder and name.
    EXPECT_EQ(full_task_name("\\", "T"), "\\T");
    EXPECT_EQ(full_task_name("", "T"), "\\T");
    EXPECT_EQ(full_task_name("\\Folder\\\\", "T"), "\\Folder\\T");
}

TEST(SystemToolsRules, TaskListReading) {
    // An entry may be an object or an array in the order name, path, state. Unknown members such
    // as "extra" are ignored.
    auto tasks = read_task_list(R"([{"name":"A","path":"\\","state":"Ready","extra":1},["B","\\F\\","Disabled"]])");
    ASSERT_TRUE(tasks) << tasks.error();
    EXPECT_EQ(*tasks, (std::vector<Task>{{"A", "\\", "Ready"}, {"B", "\\F\\", "Disabled"}}));
    EXPECT_EQ(read_task_list(" [] ").value(), std::vector<Task>{});
    // A null field, an object in place of the list, text after the list and empty output each fail
    // the read. The page then gets an error and not a list that silently lacks tasks.
    for (std::string_view bad : {"", R"([{"name":"A","path":null,"state":"Ready"}])", "{}", "[] x"}) {
        auto failed = read_task_list(bad);
        ASSERT_FALSE(failed) << bad;
        EXPECT_TRUE(failed.error().starts_with("Unable to read scheduled tasks: ")) << failed.error();
    }
}

// ---- The workers on the scripted runner ---------------------------------------------------------

TEST(SystemToolsRunner, FixCountsOnlyConfirmedDeletions) {
    const std::string uninstall = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";
    const std::string run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
    const RegistryFinding tool{"software", "HKCU", uninstall, "Tool", false};
    const RegistryFinding gone{"software", "HKCU", uninstall, "Gone", false};
    const RegistryFinding mended{"startup", "HKCU", run, "Mended", true};
    const RegistryFinding locked{"software", "HKLM", uninstall, "Locked", false};
    RegistryScanMemory memory;
    memory.remember({tool, gone, mended, locked});
    FakeProcessRunner runner;
    // The rules tell the entries apart by the line of the fix script that sets $name. Each rule
    // gives one of the words a fix can print: SKIP, HEALTHY, FAILED or OK.
    runner.on(platform::any_arg_contains("$name = 'Gone'"), FakeAnswer::exit(0, "SKIP\r\n"));
    runner.on(platform::any_arg_contains("$name = 'Mended'"), FakeAnswer::exit(0, "HEALTHY\r\n"));
    runner.on(platform::any_arg_contains("$name = 'Locked'"), FakeAnswer::exit(1, "FAILED\r\n"));
    runner.on(platform::any_arg_contains("$name = 'Tool'"), FakeAnswer::exit(0, " OK \r\n"));
    // The sink has to exist before the fixes run, or their log lines would not be captured.
    log::CaptureSink logs;
    const std::vector<std::string> entries = {finding_line(tool), finding_line(gone), finding_line(mended),
                                              finding_line(locked)};
    // Only OK adds to the count, after the spaces and line end around it are trimmed. Of the four
    // entries just Tool does, so the result is 1, and a failed deletion lowers the count without
    // turning the whole reply into an error.
    EXPECT_EQ(fix_registry_issues(runner, memory, entries), 1u);
    // Each entry has its own process, so one that is skipped does not keep the ones after it from
    // being tried.
    ASSERT_EQ(runner.invocations().size(), 4u);
    EXPECT_EQ(runner.invocations()[0].argv(), powershell_argv(registry_fix_script(tool)));
    std::vector<std::string> messages;
    for (const auto& r : logs.records()) messages.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    // A deletion and a kept healthy entry are logged, in the order of the request. The skipped
    // entry and the failed one leave no line here.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "INFO Fixed registry issue: software|HKCU|" + uninstall + "\\Tool",
                            "INFO Registry entry no longer broken, kept: startup|HKCU|" + run + "::Mended",
                        }));
    EXPECT_EQ(fix_registry_issues(runner, memory, {}), 0u);
}

TEST(SystemToolsRunner, ChkdskRepliesFromTheReadBack) {
    struct Case {
        FakeAnswer answer;
        std::expected<std::string, std::string> reply;
    };
    // Success depends on the word the script prints and not on the exit code alone: exit 0 with no
    // output is still an error. Error output is trimmed and put after a colon, and without any the
    // sentence ends there. When the process could not start or was stopped, the runner's own text
    // is the reply, without that sentence in front.
    const Case cases[] = {
        {FakeAnswer::exit(0, "Scheduled\r\n"), std::string("CHKDSK_SCHEDULED")},
        {FakeAnswer::exit(1, "", "Set-ItemProperty : Requested registry access is not allowed.\r\n"),
         std::unexpected(std::string(
             "Could not schedule the disk check: Set-ItemProperty : Requested registry access is not allowed."))},
        {FakeAnswer::exit(0, "", ""), std::unexpected(std::string("Could not schedule the disk check"))},
        {FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                             "powershell.exe is not available on this system"),
         std::unexpected(std::string("powershell.exe is not available on this system"))},
        // Killed at its limit: the runner's text.
        {FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "powershell.exe did not finish within 300 seconds"),
         std::unexpected(std::string("powershell.exe did not finish within 300 seconds"))},
    };
    for (const auto& c : cases) {
        FakeProcessRunner runner;
        runner.on(platform::program_is("powershell"), c.answer);
        // The event callback does nothing, because only the reply matters for this tool.
        EXPECT_EQ(run_maintenance(runner, "chkdsk", [](std::string_view, const std::string&) {}), c.reply);
        ASSERT_EQ(runner.invocations().size(), 1u);
        EXPECT_EQ(runner.invocations()[0].argv(), powershell_argv(kChkdskScript));
        // The scheduling is bounded, so a hung PowerShell cannot hold a worker of the pool for good.
        EXPECT_EQ(runner.invocations()[0].request.time_limit, kDiskCheckScheduleTimeLimit);
    }
}

// ---- Commands through the fake shell -----------------------------------------------------------

class RecordingCleanup final : public CleanupBackend {
public:
    // Stands in for the cleanup backend: it returns what the test has set and runs nothing.
    std::expected<std::string, std::string> size_report() override { return report; }
    std::expected<Outcome, std::string> clean(std::span<const CleanupStep* const> steps) override {
        // Recorded before the outcome is returned, so a call that is set to fail leaves its script
        // in the list too.
        scripts.push_back(join_cleanup_script(steps));
        return outcome;
    }
    // The defaults describe a quiet success: a report without sizes and a default outcome, which
    // the command reports as completed. A value set by a test stays in force until it is set
    // again.
    std::expected<std::string, std::string> report = std::string("{}");
    std::expected<Outcome, std::string> outcome = Outcome{};
    std::vector<std::string> scripts;
};

// Wires the commands as the application does, but on fakes. The fakes are shared with the
// registered commands, so a test may add answers or change outcomes after construction. The shell
// is declared after the dispatcher whose handler it uses, and is therefore destroyed before it.
struct Harness {
    std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
    std::shared_ptr<RecordingCleanup> cleanup = std::make_shared<RecordingCleanup>();
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;

    Harness() {
        commands::CommandTable table;
        // These are EXPECT and not ASSERT, because a fatal assertion returns from its function,
        // which a constructor does not allow.
        EXPECT_TRUE(register_system_tools_commands(table, {runner, cleanup}));
        // Compares the registered table with the command catalogue; an empty result means they
        // agree. It has to happen here, because the next statement moves the table away.
        EXPECT_TRUE(commands::check_against_catalogue(table).empty());
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
    }
    commands::Reply call(std::string_view name, std::string payload = "{}") {
        return shell->call_and_wait(name, std::move(payload));
    }
};

// The text is taken as finished JSON, so a string reply needs its own quotes inside the literal.
// The error helper below takes plain text without them.
commands::Reply ok(std::string json) { return commands::Reply(std::move(json)); }
commands::Reply err(std::string text) { return commands::Reply(std::unexpected(std::move(text))); }

TEST(SystemToolsCommands, Cleanup) {
    Harness h;
    h.cleanup->report = std::string(R"({"temp":"1.50 KB","dns_cache":"En RAM","empty_folders":"2","x":1})");
    // The numeric member is gone and the keys come back sorted, whatever order the script printed
    // them in.
    EXPECT_EQ(h.call("get_cleanup_sizes"), ok(R"({"dns_cache":"En RAM","empty_folders":"2","temp":"1.50 KB"})"));
    EXPECT_EQ(h.call("run_smart_cleanup", R"({"options":[]})"), ok("\"No options selected.\""));
    // Ids that match no option are treated like an empty selection, and the backend is not called
    // for either.
    EXPECT_EQ(h.call("run_smart_cleanup", R"({"options":["TEMP","cache"]})"), ok("\"No options selected.\""));
    EXPECT_TRUE(h.cleanup->scripts.empty());
    EXPECT_EQ(h.call("run_smart_cleanup", R"({"options":["dns_cache"]})"), ok("\"Cleanup completed successfully.\""));
    h.cleanup->outcome = CleanupBackend::Outcome{1, ""};
    // The outcome's text is empty, so the message ends with the space after its colon.
    EXPECT_EQ(h.call("run_smart_cleanup", R"({"options":["recycle_bin"]})"),
              ok("\"Cleanup ran with some warnings: \""));
    // Exactly two scripts, in call order: the two requests without a usable option have left
    // nothing here.
    EXPECT_EQ(h.cleanup->scripts,
              (std::vector<std::string>{
                  "if ($env:SystemRoot) { & (Join-Path $env:SystemRoot 'System32\\ipconfig.exe') /flushdns }",
                  "Clear-RecycleBin -Force -ErrorAction SilentlyContinue"}));
    // A single string is not taken as a list of one. The arguments are refused by name before any
    // cleanup starts.
    auto refused = h.call("run_smart_cleanup", R"({"options":"temp"})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `options` for command `run_smart_cleanup`: "))
        << refused.error();
    // When the backend cannot run at all, its error becomes the reply unchanged, unlike an outcome
    // with warnings, which is still a success.
    h.cleanup->outcome = std::unexpected(std::string("The system cannot find the file specified. (os error 2)"));
    EXPECT_EQ(h.call("run_smart_cleanup", R"({"options":["temp"]})"),
              err("The system cannot find the file specified. (os error 2)"));
}

TEST(SystemToolsCommands, Drives) {
    Harness h;
    // The rules look for script fragments, so a wrong drive letter or the wrong switch for the
    // kind of disk would miss its rule and fail the test.
    h.runner->on(platform::any_arg_contains("defrag.exe"), FakeAnswer::exit(0, "3\r\n"));
    h.runner->on(platform::any_arg_contains("-DriveLetter 'D' -ReTrim"), FakeAnswer::exit(0, "VERBOSE: done"));
    h.runner->on(platform::any_arg_contains("-DriveLetter 'Q' -Defrag"),
                 FakeAnswer::exit(1, "", "No MSFT_Volume objects found"));
    // The reply is a JSON number with a decimal part, so a whole value of 3 is written "3.0".
    EXPECT_EQ(h.call("get_drive_fragmentation", R"({"driveLetter":"C:"})"), ok("3.0"));
    EXPECT_EQ(h.call("get_drive_fragmentation", R"({"driveLetter":"C"})"), ok("3.0"));
    // The letter given as "C:" reaches the script with its colon.
    EXPECT_EQ(h.runner->invocations().at(0).argv(), powershell_argv(defrag_analysis_script("C:")));
    EXPECT_EQ(h.call("get_drive_fragmentation", R"({"driveLetter":"C'; Remove-Item x"})"),
              err("Enter a drive letter such as C"));
    // Two processes for the two valid letters; the refused one has started none.
    EXPECT_EQ(h.runner->invocations().size(), 2u);
    EXPECT_EQ(h.call("optimize_drive", R"({"driveLetter":"D","isSsd":true})"),
              ok("\"Drive D optimization completed successfully.\""));
    // A failed cmdlet gives its error text as the reply, without a sentence in front.
    EXPECT_EQ(h.call("optimize_drive", R"({"driveLetter":"Q","isSsd":false})"), err("No MSFT_Volume objects found"));
    // The flag has no default, since it chooses between -ReTrim and -Defrag. Leaving it out is
    // refused before a process starts.
    auto missing = h.call("optimize_drive", R"({"driveLetter":"D"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `isSsd` for command `optimize_drive`: command optimize_drive missing required key isSsd");
    // Two analyses and two optimisations make four, and the call without the flag has added none.
    EXPECT_EQ(h.runner->invocations().size(), 4u);
    // The cmdlet takes a list of characters: anything but one bare letter is refused before a
    // process starts.
    for (std::string_view letter : {"CD", "", "1", "c:", "C:", ":", "C'", "\xC3\x89", " C"}) {
        EXPECT_EQ(
            h.call("optimize_drive", R"({"driveLetter":)" + json::to_json(std::string(letter)) + R"(,"isSsd":false})"),
            err("Enter a drive letter such as C"))
            << letter;
    }
    EXPECT_EQ(h.runner->invocations().size(), 4u);
}

TEST(SystemToolsCommands, MaintenanceEventsComeBeforeTheReply) {
    Harness h;
    // The lines cover each way a line can go: plain text, a blank line, a percentage, a value
    // above 100 and bytes that are not UTF-8.
    h.runner->on(platform::program_is("powershell"),
                 FakeAnswer::exit(0,
                                  "Deployment Image Servicing\n\n   \n[=====  10.0%   "
                                  "]\r\n[==========100.0%==========]\nDone 150%\n\xFF bad\n"));
    h.runner->on(platform::program_is("perfmon"), FakeAnswer::exit(0));
    EXPECT_EQ(h.call("run_maintenance", R"({"tool":"dism"})"), ok("\"DISM repair completed.\""));
    std::vector<std::string> events;
    for (const auto& e : h.shell->app().events()) events.push_back(e.name + " " + e.payload_json);
    // The six lines become four events. The blank one and the one with an invalid byte are
    // dropped. "Done 150%" is out of range as progress and so passes as ordinary output. Progress
    // payloads are bare numbers, while output payloads are JSON strings.
    EXPECT_EQ(events,
              (std::vector<std::string>{"maintenance-output \"Deployment Image Servicing\"", "dism-progress 10.0",
                                        "dism-progress 100.0", "maintenance-output \"Done 150%\""}));
    EXPECT_EQ(h.runner->invocations().at(0).kind, platform::Invocation::Kind::piped);
    EXPECT_EQ(h.runner->invocations().at(0).argv(), powershell_argv(kDismScript));
    // Tool names are matched exactly: a different case or a trailing space makes them unknown.
    EXPECT_EQ(h.call("run_maintenance", R"({"tool":"DISM"})"), err("Unknown tool"));
    EXPECT_EQ(h.call("run_maintenance", R"({"tool":"sfc "})"), err("Unknown tool"));
    EXPECT_EQ(h.call("run_maintenance", R"({"tool":"reliability"})"), ok("\"Reliability Monitor opened.\""));
    // The monitor is a window the user keeps open, so it is started detached and the reply does
    // not wait for it to close.
    EXPECT_EQ(h.runner->invocations().back().kind, platform::Invocation::Kind::detached);
    EXPECT_EQ(h.runner->invocations().back().argv(), (std::vector<std::string>{"perfmon.exe", "/rel"}));
}

TEST(SystemToolsCommands, RegistryAndTasks) {
    Harness h;
    // The scan's answer begins with a byte-order mark, so the whole path from process output to
    // reply has to cope with one.
    h.runner->on(
        platform::any_arg_contains("Write-Finding"),
        FakeAnswer::exit(
            0,
            "\xEF\xBB\xBF"
            R"({"category":"startup","hive":"HKCU","place":"Software\\Microsoft\\Windows\\CurrentVersion\\Run","name":"X","value":true})"
            "\r\n"));
    h.runner->on(platform::any_arg_contains("$name = 'X'"), FakeAnswer::exit(0, "OK\r\n"));
    h.runner->on(platform::any_arg_contains("Get-ScheduledTask"),
                 FakeAnswer::exit(0, R"([{"name":"Updater","path":"\\","state":"Ready"}])"));
    // The line is well formed and would be valid after a scan, but nothing is remembered yet. The
    // same request succeeds further down, once the scan has listed it.
    EXPECT_EQ(h.call("fix_registry_issues",
                     R"({"entries":["startup|HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Run::X"]})"),
              err(std::string(kNotFromLastScan)));
    EXPECT_TRUE(h.runner->invocations().empty());
    EXPECT_EQ(h.call("run_registry_cleaner"),
              ok(R"(["startup|HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Run::X"])"));
    EXPECT_EQ(h.runner->invocations().at(0).argv(), powershell_argv(kRegistryScanScript));
    // An empty request is a success with a count of zero, not a refusal.
    EXPECT_EQ(h.call("fix_registry_issues", R"({"entries":[]})"), ok("0"));
    EXPECT_EQ(h.call("fix_registry_issues",
                     R"({"entries":["startup|HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Run::X"]})"),
              ok("1"));
    // Drops the scan and the fix from the record, so the count at the end covers the task commands
    // alone.
    h.runner->clear_invocations();
    // The script's objects become arrays of name, path and state, the order the page receives them
    // in.
    EXPECT_EQ(h.call("get_scheduled_tasks"), ok(R"([["Updater","\\","Ready"]])"));
    EXPECT_EQ(h.call("set_scheduled_task_status", R"({"taskName":"a|b","taskPath":"\\","enabled":true})"),
              err("Invalid task name or path"));
    EXPECT_EQ(
        h.call("set_scheduled_task_status", R"({"taskName":"X","taskPath":"\\Microsoft\\Windows\\","enabled":true})"),
        err("Essential Windows tasks cannot be changed here"));
    // Only the listing has run: both refused switches were turned away before a process was
    // started.
    EXPECT_EQ(h.runner->invocations().size(), 1u);
}

}  // namespace
}  // namespace od::maintenance
