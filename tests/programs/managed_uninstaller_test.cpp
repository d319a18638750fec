// Identity, the inventory flags, the command-line safe form, the registration checks and the
// guarded uninstall with its wait, on the platform fakes.

#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/file_system_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "programs/leftover_identity.h"
#include "programs/leftovers.h"
#include "programs/managed_uninstaller.h"
#include "programs/programs_commands.h"
#include "programs/software_updates.h"

namespace od::programs {
namespace {

using namespace std::chrono_literals;
using platform::FakeAnswer;
using platform::Hive;

// Checks program inventory, identity extraction, the guarded uninstall and software updates
// against scripted fakes of the registry, processes, files, environment and clock. A harness owns
// the fakes and hands them to the code under test as one context; a scripted process answers
// through the file named in its arguments, and the test then reads back the result, the recorded
// invocations and the registry ledger. The table-driven cases mostly build a fresh harness when
// state such as the registration or the ledger would carry over. Answers must be scripted before
// the call that starts the process. Time moves through the fake clock, except where a background
// reaper thread has to be waited for.
constexpr const char* kRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Gives the value that follows the first occurrence of a flag. The bound i + 1 < size keeps args[i
// + 1] in range, so a flag standing last gives an empty string, as an absent one does, and so does
// an empty list.
std::string arg_after(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return {};
}

// Every facility scripted: the inventory script answers with the given list, the file system
// holds the programs' files.
struct Harness {
    platform::FakeRegistry registry;
    platform::FakeProcessRunner processes;
    platform::FakeFileSystem files;
    platform::FakeEnvironment environment{{{"ProgramFiles", "C:\\Program Files"},
                                           {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                           {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
                                           {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
                                           {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                                           {"USERPROFILE", "C:\\Users\\u"},
                                           {"TEMP", "C:\\Users\\u\\AppData\\Local\\Temp"},
                                           {"SystemRoot", "C:\\Windows"}}};
    platform::FakeClock clock;
    std::expected<std::string, std::string> boot = std::string("20261217080000.000000+000");
    // Declared after clock because its initialiser passes clock in, and members are built in
    // declaration order. It is shared rather than owned outright, since run_uninstaller takes the
    // pointer itself and a test keeps reading its flags after the call has returned.
    std::shared_ptr<UninstallState> state = std::make_shared<UninstallState>(clock);

    // The callback reads boot when it is called, so a test may replace boot after building the
    // harness. It captures this, so the harness has to stay alive and in place as long as the
    // context is used.
    ProgramsContext context() {
        return ProgramsContext{registry, processes, files, environment, clock, [this] { return boot; }};
    }

    // Scripts PowerShell to answer through the file after -ResultsFile, not through standard
    // output. The text is captured by value because the effect runs long after this function has
    // returned. The stream is a temporary, closed at the end of its statement, so the file is
    // complete before the effect ends.
    void inventory(std::string json, std::size_t times = 0) {
        FakeAnswer answer = FakeAnswer::exit(0);
        answer.effect = [json](const platform::ProcessRequest& r) {
            std::ofstream(arg_after(r.args, "-ResultsFile"), std::ios::binary) << json;
        };
        processes.on(platform::program_is("powershell"), answer, times);
    }
};

// ---- Names and identity ------------------------------------------------------------------------

TEST(IdentityNames, CompactFoldAndMatch) {
    // The compact form keeps letters and digits, lowers them, maps accented letters to their base
    // letter where the table has one, and drops the rest. "Visual Studio Code 2.1" therefore loses
    // its blanks and its dot but keeps 21, and a blank name becomes empty.
    const std::pair<const char*, const char*> compact[] = {
        {"Visual Studio Code 2.1", "visualstudiocode21"},
        {"Café-Pro", "cafepro"},
        {"ÀÉÎÕÜ ñ", "aeiun"},  // õ has no base letter in the table: dropped
        {"  ", ""},
        {"Ünïcödé_Tool (x64)", "unicodetoolx64"}};
    for (const auto& [in, out] : compact) EXPECT_EQ(compact_identity_name(in), out) << in;
    // Folding puts a blank where the compact form drops a character. The dash becomes one blank,
    // and the two bytes of the letter after b, which has no base letter, together become a single
    // blank, not two.
    EXPECT_EQ(fold_identity_name("a-b\xC3\xB8"), "a b ");

    const std::vector<std::string> aliases{"tool", "photoeditor"};
    struct Case {
        const char* name;
        const char* reason;  // nullptr: no match
    };
    // An alias may match as the whole name or inside a longer one, but containment needs a longer
    // alias: "photoeditorcache" contains the eleven letters of "photoeditor" and matches, while
    // the four letters of "tool" match just the exact name.
    const Case cases[] = {
        {"tool", "name matches captured app identity; ownership requires verification"},
        {"photoeditorcache", "name contains captured app identity; ownership requires verification"},
        {"toolbox", nullptr},  // "tool" is too short to be contained
        {"cache", nullptr},
        {"temp", nullptr},
    };
    for (const auto& c : cases) {
        auto m = match_identity_name(c.name, aliases);
        if (c.reason == nullptr) {
            EXPECT_FALSE(m) << c.name;
        } else {
            ASSERT_TRUE(m) << c.name;
            // Even an exact name match stays weak, because a shared name does not prove that the
            // folder or key belongs to the program. The reason text tells the two kinds of match
            // apart.
            EXPECT_EQ(m->confidence, "weak");
            EXPECT_EQ(m->reason, c.reason);
        }
    }
    // "temp" is refused even when it is itself an alias. Its length is not the cause, since "tool"
    // with the same four letters matches exactly, so such general names are excluded as names.
    EXPECT_FALSE(match_identity_name("temp", {"temp"}));
    EXPECT_FALSE(match_identity_name("anything", {}));
}

TEST(IdentityNames, ExecutablePathsInCommandLinesAndIcons) {
    struct Case {
        const char* text;
        std::vector<std::string> paths;
    };
    // A path needs a drive or server root, and its extension must be followed by the end, a quote,
    // white space, a comma or a semicolon. So "tool.exe.bak" gives nothing, and bare
    // "rundll32.exe" and "MsiExec.exe" have no root. Blanks are allowed inside a path, but a colon
    // ends the attempt, which is how the text file before "C:\b\tool.exe" is left behind. A server
    // name with a blank is refused, while an empty file stem as in "C:\a\.exe" is accepted.
    const Case cases[] = {
        {R"("C:\Program Files\App\unins000.exe" /SILENT)", {R"(C:\Program Files\App\unins000.exe)"}},
        {R"(C:\Program Files\My App\uninstall.exe --mode=x)", {R"(C:\Program Files\My App\uninstall.exe)"}},
        {R"(C:\Apps\x\app.exe,0)", {R"(C:\Apps\x\app.exe)"}},
        {R"(MsiExec.exe /X{11111111-2222-3333-4444-555555555555})", {}},
        {R"(\\server\share\setup.exe /u "D:\Data\icon.ico")", {R"(\\server\share\setup.exe)", R"(D:\Data\icon.ico)"}},
        {R"(rundll32.exe "C:\Windows\x.dll",Uninstall)", {R"(C:\Windows\x.dll)"}},
        {R"(C:\a\readme.txt C:\b\tool.exe)", {R"(C:\b\tool.exe)"}},
        {R"(C:\Apps\tool.exe.bak C:\Apps\real.exe)", {R"(C:\Apps\real.exe)"}},
        {R"(xC:\a\b.exe D:\c.DLL;E:/d.Ico)", {R"(D:\c.DLL)", R"(E:/d.Ico)"}},
        {R"(\\server no\x.exe \\\\x.exe C:\a\b:c.exe C:\a\.exe)", {R"(C:\a\.exe)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_executable_paths(c.text), c.paths) << c.text;
}

// The hand-written scanner answers as the expression it replaced, on short generated texts made
// of the characters that matter to it.
TEST(IdentityNames, ExecutablePathsAgreeWithTheExpressionOnShortTexts) {
    // The reference has three parts: a drive or server root, the shortest run without forbidden
    // characters, and an extension with a look-ahead for what may follow it. The look-ahead does
    // not consume the separator, so the next search can start right there.
    const std::regex path(R"(([A-Za-z]:[\\/]|\\\\[^\\/\s"]+[\\/])[^"*?<>|:\r\n]*?\.(exe|dll|ico)(?=$|["\s,;]))",
                          std::regex::icase);
    const auto reference = [&](const std::string& s) {
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(s.begin(), s.end(), path); it != std::sregex_iterator(); ++it) {
            const auto at = static_cast<std::size_t>(it->position());
            // This grammar has no look-behind, so the character before a drive letter is tested by
            // hand. The test for ':' limits the rule to drive paths and leaves server paths alone.
            // A dropped match still uses up its text: in "xC:\a\b.exe" nothing inside is tried
            // again. The cast matters because isalnum is undefined for negative char values.
            if (at > 0 && s[at + 1] == ':' && std::isalnum(static_cast<unsigned char>(s[at - 1]))) continue;
            found.push_back(it->str());
        }
        return found;
    };
    // The characters can spell exe, dll and ico and both kinds of root, and they add separators,
    // white space, a forbidden bar and plain letters and digits. Random texts over a wider set
    // would seldom form a path at all.
    static constexpr std::string_view kAlphabet = "Cc:\\/.eExdlio\" ,;|\n\ta1";
    // The seed is fixed and the standard defines this generator's sequence, so a text on which the
    // two disagree turns up again on the next run.
    std::mt19937 random(49);
    for (int round = 0; round < 20'000; ++round) {
        // Lengths run from 0 to 23, so the empty text is tried as well. Keeping them short also
        // keeps the expression from going deep, which is what the huge texts in the next test
        // would make it do.
        std::string text(random() % 24, ' ');
        for (char& c : text) c = kAlphabet[random() % kAlphabet.size()];
        ASSERT_EQ(extract_executable_paths(text), reference(text)) << text;
    }
}

// Any program can write an uninstall string of any length under HKCU: a scanner that recursed
// per character ended the whole program on a long one.
TEST(IdentityNames, ExecutablePathsInHugeText) {
    const std::string run(200'000, 'a');
    EXPECT_EQ(extract_executable_paths("C:\\" + run + ".exe"), (std::vector<std::string>{"C:\\" + run + ".exe"}));
    // The same run without an extension has to be read to its end and then yield nothing, the case
    // in which a scanner is most tempted to go back and try again.
    EXPECT_TRUE(extract_executable_paths("C:\\" + run).empty());
    std::string many;
    // Each of the 20,000 roots is a possible start, and the colon of the following one ends the
    // attempt after a single letter, so the work stays proportional to the length of the text.
    for (int i = 0; i < 20'000; ++i) many += "C:\\";
    EXPECT_TRUE(extract_executable_paths(many).empty());
    // The program key is a huge pair of braces that merely resembles a GUID, so the GUID search
    // gets a long input too. Of the two long paths just the one ending in .exe counts as an
    // executable, hence the expected size of 1.
    LeftoverScanRequest request{"Tool", "{" + run + "}", "", "", "C:\\" + run + ".exe", "C:\\" + run, "safe"};
    EXPECT_EQ(scan_leftover_files(request).executables.size(), 1u);
}

// Follows one program through both steps: build_scan_request copies the registered fields, and
// scan_leftover_files turns them into lower-case tokens. The uninstall string carries a product
// GUID and a quoted helper path together, so that both searches have to work on the same text.
TEST(IdentityBuilder, AliasesGuidsExecutablesAndFragment) {
    InstalledProgram p;
    p.key = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{AAAAAAAA-1111-2222-3333-BBBBBBBBBBBB}";
    p.displayName = "Photo Editor 2.4.1 (x64)";
    p.publisher = "Acme";
    p.installLocation = "\"C:\\Program Files\\Acme\\PhotoEd\\\"";
    p.uninstallString =
        "MsiExec.exe /X{CCCCCCCC-1111-2222-3333-DDDDDDDDDDDD} && \"C:\\Program Files\\Acme\\PhotoEd\\Helper.EXE\"";
    // A well-formed executable path that must not become a token. It names a shared Windows
    // program, and leftovers matched by it would belong to the system rather than to this program.
    p.displayIcon = "C:\\Windows\\System32\\rundll32.exe,0";
    const auto request = build_scan_request(p);
    EXPECT_EQ(request.mode, "safe");
    EXPECT_EQ(request.installLocation, p.installLocation);  // copied unchanged
    const auto tokens = scan_leftover_files(request);
    // The aliases come in a fixed order: the whole display name in compact form, the name without
    // version and architecture, then the last folder of the install location. The publisher adds
    // none, since other products may share it.
    EXPECT_EQ(tokens.nameAliases, (std::vector<std::string>{"photoeditor241x64", "photoeditor", "photoed"}));
    // The GUID from the registry key comes before the one from the uninstall string, and both are
    // lowered so that later comparisons need not care about case.
    EXPECT_EQ(tokens.guids, (std::vector<std::string>{"{aaaaaaaa-1111-2222-3333-bbbbbbbbbbbb}",
                                                      "{cccccccc-1111-2222-3333-dddddddddddd}"}));
    EXPECT_EQ(tokens.executables, (std::vector<std::string>{"helper.exe"}));
    // The surrounding quotes and the closing backslash are gone and the text is lowered. The
    // request still holds the raw value, because the identity store compares requests, not tokens.
    EXPECT_EQ(tokens.installLocation, "c:\\program files\\acme\\photoed");
    EXPECT_EQ(tokens.pathFragments, (std::vector<std::string>{"c:\\program files\\acme\\photoed"}));

    // A drive root must not become a path fragment, since each path on that drive would contain
    // it. One folder below the root, as in the next request, is already specific enough.
    LeftoverScanRequest at_root{"Tool", "", "", "D:\\", "", "", "safe"};
    EXPECT_TRUE(scan_leftover_files(at_root).pathFragments.empty());
    LeftoverScanRequest one_below{"Tool", "", "", "D:\\Tool", "", "", "safe"};
    EXPECT_EQ(scan_leftover_files(one_below).pathFragments, (std::vector<std::string>{"d:\\tool"}));
}

// ---- Install folder inference ------------------------------------------------------------------

TEST(ProgramFolders, InferredFromTheRegisteredExecutables) {
    struct Case {
        const char* what;
        const char* name;
        const char* publisher;
        const char* uninstall;
        std::optional<std::string> folder;
    };
    // The folder is found by walking up from the registered executable to one whose name matches
    // the program. "bin" is passed over as a general name. In the second case the publisher has
    // the same name as the folder, so that folder counts as the vendor's and is skipped, and
    // "Acme" above it does not match. The later rows name places where a matching folder is still
    // refused, such as the temporary folder, a package cache or the system root.
    const Case cases[] = {
        {"generic bin one level up", "Photo Editor", "Acme", R"(C:\Program Files\Acme\Photo Editor\bin\unins000.exe)",
         R"(C:\Program Files\Acme\Photo Editor)"},
        {"vendor folder skipped, nothing above", "Photo Editor", "Photo Editor",
         R"(C:\Program Files\Acme\Photo Editor\bin\unins000.exe)", std::nullopt},
        {"msiexec only", "Photo Editor", "", R"(MsiExec.exe /X{11111111-2222-3333-4444-555555555555})", std::nullopt},
        {"executable gone", "Photo Editor", "", R"(C:\Program Files\Gone Editor\unins000.exe)", std::nullopt},
        {"directly inside", "Grapher", "", R"("C:\Program Files\Grapher\uninstall.exe" /S)",
         R"(C:\Program Files\Grapher)"},
        {"alias of four never matches", "Zed", "", R"(C:\Program Files\Zedd\Zed\u.exe)", std::nullopt},
        {"under the temporary folder", "Grapher", "", R"(C:\Users\u\AppData\Local\Temp\Grapher\u.exe)", std::nullopt},
        {"package cache component", "Grapher", "", R"(C:\Users\u\AppData\Local\Package Cache\Grapher\u.exe)",
         std::nullopt},
        {"installer component", "Grapher", "", R"(C:\Users\u\AppData\Roaming\Installer\Grapher\u.exe)", std::nullopt},
        {"through a junction", "Linked App", "", R"(C:\Junction\Linked App\u.exe)", std::nullopt},
        {"the profile itself", "u u u u u", "", R"(C:\Users\u\u.exe)", std::nullopt},
        {"below the system root", "Grapher", "", R"(C:\Windows\Grapher\u.exe)", std::nullopt},
    };
    Harness h;
    // Of the executables named in the table just the one under "Gone Editor" is absent here. The
    // other refusals therefore come from the rules on names and places, not from a missing file.
    // The junction makes the path below it exist while one of its parents is a link.
    h.files.add_file(R"(C:\Program Files\Acme\Photo Editor\bin\unins000.exe)")
        .add_file(R"(C:\Program Files\Grapher\uninstall.exe)")
        .add_file(R"(C:\Program Files\Zedd\Zed\u.exe)")
        .add_file(R"(C:\Users\u\AppData\Local\Temp\Grapher\u.exe)")
        .add_file(R"(C:\Users\u\AppData\Local\Package Cache\Grapher\u.exe)")
        .add_file(R"(C:\Users\u\AppData\Roaming\Installer\Grapher\u.exe)")
        .add_file(R"(C:\Junction\Linked App\u.exe)")
        .add_link(R"(C:\Junction)", std::string("C:\\Elsewhere"))
        .add_file(R"(C:\Users\u\u.exe)")
        .add_file(R"(C:\Windows\Grapher\u.exe)");
    for (const auto& c : cases) {
        InstalledProgram p;
        p.key = "HKLM\\x";
        p.displayName = c.name;
        p.publisher = c.publisher;
        p.uninstallString = c.uninstall;
        // The install location stays empty, so the answer can come from nothing but the uninstall
        // string, the name and the publisher.
        EXPECT_EQ(scan_program_folders(p, h.files, h.environment), c.folder) << c.what;
    }
}

// ---- The captured-identity store ---------------------------------------------------------------

TEST(IdentityStore, KeepsAnHourAndEmptiesAtItsLimit) {
    platform::FakeClock clock;
    IdentityStore store(clock);
    auto request = [](int n) {
        return LeftoverScanRequest{"App", "HKLM\\K" + std::to_string(n), "", "", "", "", "safe"};
    };
    // The 32 requests differ in their program key, so none replaces another and the store is
    // exactly full afterwards.
    for (int n = 0; n < 32; ++n) ASSERT_TRUE(store.check_program_identity(request(n), LeftoverTokens{}));
    EXPECT_EQ(store.size(), 32u);
    // A new key arriving at the full store clears it first and is then stored alone, so the size
    // falls from 32 to 1 instead of the oldest entry making room.
    ASSERT_TRUE(store.check_program_identity(request(32), LeftoverTokens{}));
    EXPECT_EQ(store.size(), 1u);

    // The same program again within the hour replaces its entry and starts its hour afresh.
    clock.advance(3000s);
    ASSERT_TRUE(store.check_program_identity(request(32), LeftoverTokens{{"app"}, {}, {}, "", {}}));
    clock.advance(3000s);
    auto younger = store.lookup(request(32));
    // The result has two levels: the outer one reports a failure, the inner one whether an
    // identity is held. The entry is 3,000 seconds old here. Without the fresh start it would be
    // 6,000 seconds old and past the hour.
    ASSERT_TRUE(younger && younger->has_value());
    EXPECT_EQ((*younger)->nameAliases, std::vector<std::string>{"app"});
    // The same key with a different install location is an error and not a plain miss, so a caller
    // can tell a program that changed since its capture from one that was not captured.
    auto changed = request(32);
    changed.installLocation = "C:\\Other";
    EXPECT_EQ(store.lookup(changed).error(), kIdentityChanged);
    // Registry keys ignore case, so a differently written key must find the same entry.
    auto other_case = request(32);
    other_case.programKey = "hklm\\k32";
    EXPECT_TRUE(store.lookup(other_case).value().has_value());
    // This brings the age to exactly 3,600 seconds, and the entry is already gone: the hour's end
    // is excluded. Expiry gives an empty value, not an error.
    clock.advance(600s);
    EXPECT_FALSE(store.lookup(request(32)).value().has_value());

    // A holder that failed while holding the lock leaves it unusable.
    try {
        // The exception leaves the scope while the guard is held, so the guard is destroyed during
        // unwinding. That is how the store learns that its entries may be half changed.
        auto guard = store.entries().lock();
        throw std::runtime_error("failing holder");
    } catch (const std::runtime_error&) {}
    // The failure is reported to the caller on the next use instead of working on entries in an
    // unknown state.
    EXPECT_EQ(store.check_program_identity(request(1), {}).error(), kIdentityStateUnavailable);
}

// ---- The command-line safe form ----------------------------------------------------------------

TEST(UninstallCommandLine, OnlyAnExistingAbsoluteExecutableOrMsiexec) {
    platform::FakeFileSystem files;
    files.add_file(R"(C:\Program Files\App\unins000.exe)").add_file(R"(C:\Program Files\My App\uninstall.exe)");
    using platform::ProgramPath;
    using platform::SystemTool;
    struct Case {
        const char* line;
        std::expected<UninstallCommand, std::string> command;
    };
    const std::string unavailable(kUninstallerUnavailable);
    // An accepted line is split into a program and one untouched argument string, and the path is
    // given with forward slashes. An unquoted path is cut after .exe even when it contains blanks.
    // msiexec, with or without its extension, becomes the system tool. Refused are relative names,
    // folders, missing files, an unclosed quote, a path without its drive, and cmd, even when an
    // existing executable follows it. A blank line has its own answer, since nothing was
    // registered at all.
    const Case cases[] = {
        {R"("C:\Program Files\App\unins000.exe" /SILENT)",
         UninstallCommand{ProgramPath{"C:/Program Files/App/unins000.exe"}, "/SILENT"}},
        {R"(C:\Program Files\My App\uninstall.exe --remove "a b")",
         UninstallCommand{ProgramPath{"C:/Program Files/My App/uninstall.exe"}, R"(--remove "a b")"}},
        {R"(C:\Program Files\App\unins000.exe)",
         UninstallCommand{ProgramPath{"C:/Program Files/App/unins000.exe"}, {}}},
        {R"(MsiExec.exe /X{11111111-2222-3333-4444-555555555555})",
         UninstallCommand{SystemTool{"msiexec.exe"}, "/X{11111111-2222-3333-4444-555555555555}"}},
        {R"(msiexec /x {11111111-2222-3333-4444-555555555555} /qn)",
         UninstallCommand{SystemTool{"msiexec.exe"}, "/x {11111111-2222-3333-4444-555555555555} /qn"}},
        {R"(uninstall.exe /S)", std::unexpected(unavailable)},
        {R"("C:\Program Files\Gone\unins000.exe" /S)", std::unexpected(unavailable)},
        {R"(cmd /c del /q C:\Program Files\App)", std::unexpected(unavailable)},
        {R"(cmd.exe /c "C:\Program Files\App\unins000.exe")", std::unexpected(unavailable)},
        {R"("C:\Program Files\App" /S)", std::unexpected(unavailable)},
        {R"("C:\Program Files\App\unins000.exe /S)", std::unexpected(unavailable)},
        {R"(\Program Files\App\unins000.exe)", std::unexpected(unavailable)},
        {R"(C:\Program Files\App\unins000.exe.bak)", std::unexpected(unavailable)},
        {" \t", std::unexpected(std::string(kNoUninstaller))},
        {"", std::unexpected(std::string(kNoUninstaller))},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_uninstall_command(c.line, files), c.command) << c.line;
}

// ---- The registration check --------------------------------------------------------------------

TEST(UninstallKey, HiveAndRemovalChecks) {
    platform::FakeRegistry registry;
    ASSERT_TRUE(registry.create(Hive::local_machine, std::string(kRoot) + "Kept", platform::key_access::all));
    ASSERT_TRUE(registry.create(Hive::current_user, std::string(kRoot) + "Mine", platform::key_access::all));
    ASSERT_TRUE(registry.create(Hive::local_machine, std::string(kRoot) + "Locked", platform::key_access::all));
    // The key exists but cannot be opened. This must come back as an error, because reading it as
    // absent would report an uninstall that did not happen.
    registry.fail(platform::RegistryOp::open, Hive::local_machine, std::string(kRoot) + "Locked");
    struct Case {
        std::string key;
        std::expected<bool, std::string> removed;
    };
    // True means the key is gone. The short hive names work in either case, while the long form is
    // refused. "HKLM" has no separator and fails as a key, whereas "\SOFTWARE\X" has an empty name
    // before its separator and fails as a hive. "HKLM\" names the hive root, which exists, so the
    // answer is false.
    const Case cases[] = {
        {std::string("HKLM\\") + kRoot + "Kept", false},
        {std::string("hkcu\\") + kRoot + "Mine", false},
        {std::string("HKLM\\") + kRoot + "Gone", true},
        {std::string("HKEY_LOCAL_MACHINE\\") + kRoot + "Kept", std::unexpected("Invalid uninstall registry hive")},
        {"HKLM", std::unexpected("Invalid uninstall registry key")},
        {"\\SOFTWARE\\X", std::unexpected("Invalid uninstall registry hive")},
        {"HKLM\\", false},
        {std::string("HKLM\\") + kRoot + "Locked",
         std::unexpected("Cannot verify uninstall registry entry: Access is denied. (os error 5)")},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_uninstall_key(registry, c.key), c.removed) << c.key;
}

// ---- The inventory -----------------------------------------------------------------------------

TEST(Inventory, FlagsAndOrder) {
    Harness h;
    // Just the folder of the second entry exists, so its quoted location also shows that quotes
    // are removed before the check.
    h.files.add_file(R"(C:\Apps\Here\unins.exe)").add_folder(R"(C:\Apps\Here)");
    h.inventory(R"([
        {"key":"HKLM\\X\\b","displayName":"beta","installLocation":"C:\\Apps\\Gone","uninstallString":"x"},
        {"key":"HKLM\\X\\a","displayName":"Beta","installLocation":"\"C:\\Apps\\Here\"","uninstallString":"\"C:\\Apps\\Here\\unins.exe\" /S"},
        {"key":"HKLM\\X\\c","displayName":"alpha","uninstallString":"C:\\Apps\\Missing\\unins.exe /S"},
        {"key":"HKLM\\X\\d","displayName":"Ärger","uninstallString":"MsiExec.exe /X{11111111-2222-3333-4444-555555555555}"},
        {"key":"HKLM\\X\\e","displayName":"zed","installLocation":"C:","quietUninstallString":"  "}
    ])");
    auto list = run_program_inventory_script(h.context());
    ASSERT_TRUE(list) << list.error();
    std::vector<std::tuple<std::string, bool, bool>> seen;
    for (const auto& p : *list) seen.emplace_back(p.key, p.isOrphaned, p.noUninstaller);
    // Orphaned means that a registered folder or uninstaller path no longer exists. "b" lost its
    // folder and "c", which has no folder, lost its uninstaller. "d" names no path that could be
    // checked, so it is not orphaned. "e" has only a blank quiet command and counts as having no
    // uninstaller. Names sort without regard to case: "Beta" and "beta" tie, and "a" comes first
    // although the input lists "b" before it. The accented name lands after "zed".
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, bool, bool>>{{"HKLM\\X\\c", true, false},
                                                                      {"HKLM\\X\\a", false, false},
                                                                      {"HKLM\\X\\b", true, false},
                                                                      {"HKLM\\X\\e", false, true},
                                                                      {"HKLM\\X\\d", false, false}}));
    const auto calls = h.processes.invocations();
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0].request.args;
    // Seven arguments are needed for the range of five and the two indexed reads below. Stopping
    // here avoids reading past the end when the command line changes.
    ASSERT_GE(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
    EXPECT_TRUE(args[5].find("orvane_programs_scan") != std::string::npos) << args[5];
    EXPECT_EQ(args[6], "-ResultsFile");
}

TEST(Inventory, FailureTexts) {
    {
        Harness h;
        h.processes.otherwise(FakeAnswer::failure(platform::ProcessErrorKind::not_available, "powershell.exe is gone"));
        EXPECT_EQ(run_program_inventory_script(h.context()).error(),
                  "program scan failed to run: powershell.exe is gone");
    }
    {
        Harness h;
        h.processes.otherwise(FakeAnswer::exit(1, "", "boom"));
        EXPECT_EQ(run_program_inventory_script(h.context()).error(),
                  "program scan failed to run: the script exited with code 1: boom");
    }
    {
        Harness h;
        // An exit code of zero is not enough: the script wrote no results, so the empty answer
        // fails as a parse error instead of passing for a machine without programs.
        h.processes.otherwise(FakeAnswer::exit(0));
        EXPECT_TRUE(run_program_inventory_script(h.context()).error().starts_with("could not parse program list: "));
    }
    {
        Harness h;
        h.inventory(R"([{"key":"k"}])");
        // Column 12 is the closing brace of the object, the point at which the reader knows that
        // the required field will not come.
        EXPECT_EQ(run_program_inventory_script(h.context()).error(),
                  "could not parse program list: missing field `displayName` at line 1 column 12");
    }
    {
        Harness h;
        // An empty list is a valid answer and must stay distinct from the missing results above.
        h.inventory("[]");
        EXPECT_TRUE(run_program_inventory_script(h.context()).value().empty());
    }
}

// ---- The guarded uninstall ---------------------------------------------------------------------

constexpr const char* kAppKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App";
// Must equal the uninstallString in the harness's inventory once its JSON escapes are removed,
// since the registration check compares the command exactly.
constexpr const char* kUninstall = R"("C:\Program Files\App\unins000.exe" /SILENT)";

// Sets up one installed program in three places that have to agree: the uninstaller on disk, the
// registration key and the inventory entry. The first is needed to accept the command, the second
// to see whether the uninstall removed it, the third to confirm what the caller sent.
struct UninstallHarness : Harness {
    UninstallHarness() {
        files.add_file(R"(C:\Program Files\App\unins000.exe)");
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(registry.create(Hive::local_machine, std::string(kRoot) + "App", platform::key_access::all));
        inventory(
            R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App","displayName":"App",)"
            R"("installLocation":"C:\\Program Files\\App","uninstallString":"\"C:\\Program Files\\App\\unins000.exe\" /SILENT"}])");
    }
    // The uninstaller: removes the registration (or not) and ends after a few polls.
    void uninstaller(int exit_code, bool removes = true, std::size_t running_polls = 2) {
        // The exit code and the removal of the key are set separately, so a test can script a
        // success that leaves the program registered or a failure that removes it. The effect
        // captures this and deletes from this harness's registry, so the harness must not move
        // after the call.
        FakeAnswer answer = FakeAnswer::exit(exit_code);
        answer.running_polls = running_polls;
        if (removes) {
            answer.effect = [this](const platform::ProcessRequest&) {
                (void)registry.delete_tree(Hive::local_machine, std::string(kRoot) + "App");
            };
        }
        processes.on(platform::program_is("unins000.exe"), answer);
    }
    // The defaults repeat the inventory entry, so a test can change one value and know what caused
    // the refusal. The key comes first here for convenience and is passed to run_uninstaller after
    // the location.
    std::expected<ManagedUninstallOutcome, std::string> run(std::string_view key = kAppKey,
                                                            std::string_view uninstall = kUninstall,
                                                            std::string_view quiet = "",
                                                            std::string_view location = "C:\\Program Files\\App",
                                                            WaitTiming timing = {}) {
        return run_uninstaller(context(), state, uninstall, quiet, location, key, timing);
    }
};

TEST(GuardedUninstall, RunsTheRegisteredUninstallerAndReportsTheOutcome) {
    UninstallHarness h;
    h.uninstaller(0);
    // The key may differ in case from the inventory's and still names the same program. The
    // command and the location do not get this freedom, as the registration checks further down
    // show.
    auto outcome = h.run("hklm\\software\\microsoft\\windows\\currentversion\\uninstall\\APP");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, outcome_of(0, true));
    EXPECT_TRUE(outcome->canScanLeftovers);
    const auto calls = h.processes.invocations();
    ASSERT_EQ(calls.size(), 2u);
    // The uninstaller is started as a process tree, so children that it leaves to do the work
    // belong to what is waited for.
    EXPECT_EQ(calls[1].kind, platform::Invocation::Kind::tree);
    EXPECT_EQ(calls[1].argv(), (std::vector<std::string>{"C:/Program Files/App/unins000.exe", "/SILENT"}));
    // The two polls that find it running each lead to one sleep of the default 500 milliseconds,
    // and the third finds it ended, so no sleep follows.
    EXPECT_EQ(h.clock.sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms}));
    EXPECT_FALSE(h.state->running.load());
    // The identity was kept for the leftover scan; nothing went into the ledger.
    auto kept = h.state->identities.lookup(build_scan_request(
        InstalledProgram{kAppKey, "App", "", "C:\\Program Files\\App", kUninstall, "", "", "", "", 0, false, false}));
    // The lookup repeats the values of the registration. A different install location would give
    // an error instead of the stored tokens.
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ((*kept)->installLocation, "c:\\program files\\app");
    EXPECT_TRUE(load_ledger(h.registry, *h.boot).value().empty());
}

TEST(GuardedUninstall, ExitCodesAndTheLedger) {
    struct Case {
        int code;
        bool removes;
        std::expected<ManagedUninstallOutcome, std::string> result;
        std::size_t ledger;
    };
    // The exit code is judged before the registration. 3010 and 1641 are the Windows Installer
    // codes for success with a restart, and they enter the ledger even though the key is gone.
    // Zero enters it when the key is still there. A cancel or a failure writes nothing, even
    // though the scripted uninstaller removed the key in those rows.
    const Case cases[] = {
        {3010, true, outcome_of(3010, true), 1},
        {1641, true, outcome_of(1641, true), 1},
        {0, false, outcome_of(0, false), 1},
        {1602, true, std::unexpected(std::string(kUninstallCancelled)), 0},
        {1603, true, std::unexpected("Uninstaller failed (exit Some(1603)); no leftovers were deleted"), 0},
        {-1073741819, true, std::unexpected("Uninstaller failed (exit Some(-1073741819)); no leftovers were deleted"),
         0},
    };
    for (const auto& c : cases) {
        UninstallHarness h;
        h.uninstaller(c.code, c.removes);
        EXPECT_EQ(h.run(), c.result) << c.code;
        // The ledger is read back with the same boot time that the run used, since entries are
        // kept in relation to a boot.
        auto ledger = load_ledger(h.registry, *h.boot);
        ASSERT_TRUE(ledger);
        ASSERT_EQ(ledger->size(), c.ledger) << c.code;
        if (c.ledger == 1) {
            EXPECT_EQ((*ledger)[0].install_location, "C:\\Program Files\\App");
        }
    }
    // A restart code needs a ledger entry, and an entry needs the boot time. When that cannot be
    // read the caller gets an error, although the uninstaller itself reported success, because the
    // pending restart could not be recorded.
    UninstallHarness without_boot;
    without_boot.uninstaller(3010);
    without_boot.boot = std::unexpected(std::string("HRESULT Call failed with: 0x80041010"));
    EXPECT_EQ(without_boot.run().error(), kLedgerUnavailable);
}

TEST(GuardedUninstall, RegistrationChecksBeforeAnythingStarts) {
    struct Case {
        const char* what;
        std::string key, uninstall, quiet, location;
        std::string error;
    };
    const std::string changed(kRegistrationChanged);
    // The values sent by the caller must equal the registered ones to the character. A drive
    // letter in the other case or one trailing blank is enough to refuse, even though Windows
    // would open the same file. An unknown key gets its own message, since the program may simply
    // be gone.
    const Case cases[] = {
        {"other key", std::string(kAppKey) + "2", kUninstall, "", "C:\\Program Files\\App",
         std::string(kNoLongerRegistered)},
        {"case of the command", kAppKey, R"("c:\Program Files\App\unins000.exe" /SILENT)", "", "C:\\Program Files\\App",
         changed},
        {"trailing blank", kAppKey, std::string(kUninstall) + " ", "", "C:\\Program Files\\App", changed},
        {"quiet command added", kAppKey, kUninstall, "x", "C:\\Program Files\\App", changed},
        {"empty location", kAppKey, kUninstall, "", "", changed},
    };
    for (const auto& c : cases) {
        UninstallHarness h;
        // The uninstaller is scripted so that it could run. A count of one invocation then proves
        // that the check stopped it and not a missing answer.
        h.uninstaller(0);
        EXPECT_EQ(h.run(c.key, c.uninstall, c.quiet, c.location).error(), c.error) << c.what;
        EXPECT_EQ(h.processes.invocations().size(), 1u) << c.what;  // the inventory only
    }
    UninstallHarness busy;
    // Stands in for another uninstall in progress. The call has to answer at once rather than
    // wait, as this thread holds the lock itself. Being declared after the harness, the lock is
    // released before the state behind it goes away.
    std::unique_lock held(busy.state->guard);
    EXPECT_EQ(busy.run().error(), kAlreadyRunning);
    EXPECT_TRUE(busy.processes.invocations().empty());
}

TEST(GuardedUninstall, StoppingTheWaitLeavesTheUninstallerToTheReaper) {
    UninstallHarness h;
    FakeAnswer slow = FakeAnswer::exit(0);
    // Five polls outlast the cancel, which comes at the second sleep, so the uninstaller is
    // certainly still running when the wait is given up.
    slow.running_polls = 5;
    h.processes.on(platform::program_is("unins000.exe"), slow);
    int sleeps = 0;
    // The hook runs inside the waiting code's own sleep and sets the flag on the second one. This
    // cancels at an exact point without a second thread or any real delay.
    h.clock.on_sleep([&](auto) {
        if (++sleeps == 2) h.state->cancel.store(true);
    });
    WaitTiming quick{1ms, 1200s};
    EXPECT_EQ(h.run(kAppKey, kUninstall, "", "C:\\Program Files\\App", quick).error(), kWaitingStopped);
    EXPECT_EQ(sleeps, 2);  // seen at the next poll
    // The reaper clears the flag once the tree has ended.
    for (int i = 0; i < 10000 && h.state->running.load(); ++i) std::this_thread::sleep_for(1ms);
    // The reaper works on its own thread, so the loop above sleeps in real time and not on the
    // fake clock. Its limit of 10,000 rounds of at least one millisecond lets a flag that is not
    // cleared fail the test instead of hanging it.
    EXPECT_FALSE(h.state->running.load());

    // A cancel sent while nothing waits does not stop the next wait.
    UninstallHarness next;
    next.state->cancel.store(true);
    next.uninstaller(0);
    // The run must clear the old flag before it starts to wait. Otherwise a cancel sent too late
    // would end the following uninstall's wait at its first poll.
    EXPECT_TRUE(next.run());
}

TEST(GuardedUninstall, RefusedWhileAnEarlierUninstallerRuns) {
    UninstallHarness h;
    h.uninstaller(0);
    // Sets the state that a given-up wait leaves behind: no call holds the lock, but the process
    // is still alive. That is why the answer differs from the one for a held lock.
    h.state->running.store(true);
    EXPECT_EQ(h.run().error(), kStillRunning);
    EXPECT_EQ(h.processes.invocations().size(), 1u);  // the inventory only
    h.state->running.store(false);
    // The refused call changed nothing, so the same harness still has its file, its key and its
    // registration for this second attempt.
    EXPECT_TRUE(h.run());
}

TEST(GuardedUninstall, TheTimeLimitStopsTheWait) {
    UninstallHarness h;
    FakeAnswer forever = FakeAnswer::exit(0);
    // The process does not end by itself, so just the time limit can finish the wait. It gives the
    // same answer as a cancel, because in both cases the uninstaller goes on without being watched
    // by the caller.
    forever.keeps_running = true;
    h.processes.on(platform::program_is("unins000.exe"), forever);
    EXPECT_EQ(h.run().error(), kWaitingStopped);
    // With the default timing this is 2,400 sleeps of 500 milliseconds, which cost almost no real
    // time on the fake clock.
    EXPECT_EQ(h.clock.total_slept(), 1200s);
    EXPECT_TRUE(h.state->running.load());  // the reaper still watches it
}

TEST(GuardedUninstall, UninstallerThatCannotStart) {
    UninstallHarness h;
    h.processes.on(platform::program_is("unins000.exe"),
                   FakeAnswer::failure(platform::ProcessErrorKind::start_failed, "Access is denied. (os error 5)", 5));
    EXPECT_EQ(h.run().error(), "Could not start the uninstaller: Access is denied. (os error 5)");
    // The flag has to be cleared when nothing was started, because no reaper will do it. If it
    // stayed set, later runs would be refused as still running.
    EXPECT_FALSE(h.state->running.load());
}

// ---- The commands ------------------------------------------------------------------------------

TEST(UninstallCommands, AsThePagesCallThem) {
    // Goes through the dispatcher with JSON texts, so the argument names, the reply format and the
    // error replies are checked as well. The fakes are scripted before they are moved into the
    // services, since the local pointers are empty afterwards.
    auto services = std::make_shared<ProgramsServices>();
    auto registry = std::make_unique<platform::FakeRegistry>();
    auto processes = std::make_unique<platform::FakeProcessRunner>();
    auto files = std::make_unique<platform::FakeFileSystem>();
    files->add_file(R"(C:\Program Files\App\unins000.exe)");
    ASSERT_TRUE(registry->create(Hive::local_machine, std::string(kRoot) + "App", platform::key_access::all));
    FakeAnswer inventory = FakeAnswer::exit(0);
    inventory.effect = [](const platform::ProcessRequest& r) {
        std::ofstream(arg_after(r.args, "-ResultsFile"), std::ios::binary)
            << R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App","displayName":"App",)"
               R"("installLocation":"C:\\Program Files\\App","uninstallString":"\"C:\\Program Files\\App\\unins000.exe\" /SILENT"}])";
    };
    processes->on(platform::program_is("powershell"), inventory);
    // No effect is attached, so the registration stays in place while the exit code reports a
    // restart.
    processes->on(platform::program_is("unins000.exe"), FakeAnswer::exit(1641));
    services->registry = std::move(registry);
    services->processes = std::move(processes);
    services->files = std::move(files);
    services->environment = std::make_unique<platform::FakeEnvironment>();
    auto clock = std::make_unique<platform::FakeClock>();
    // The state is built from the clock before ownership moves. Moving a unique_ptr leaves the
    // clock object where it is, so a reference taken here remains valid.
    services->state = std::make_shared<UninstallState>(*clock);
    services->clock = std::move(clock);
    services->boot_time = [] { return std::expected<std::string, std::string>("boot"); };

    commands::CommandTable table;
    ASSERT_TRUE(register_uninstall_commands(table, services));
    // The table is moved into the dispatcher, so commands have to be registered before this point.
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());

    // preferQuiet is true while the quiet command is empty. The managed call still runs the
    // ordinary command, so the preference applies only where a quiet command exists.
    const std::string args =
        R"({"uninstallString":"\"C:\\Program Files\\App\\unins000.exe\" /SILENT","quietUninstallString":"",)"
        R"("preferQuiet":true,"installLocation":"C:\\Program Files\\App","verifyKey":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App"})";
    auto list = shell.call_and_wait("scan_installed_programs");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->starts_with(R"([{"key":"HKLM\\SOFTWARE)")) << *list;
    // This command answers with an error reply for the same arguments that the managed command
    // below accepts.
    EXPECT_EQ(shell.call_and_wait("run_program_uninstaller", args),
              commands::Reply(std::unexpected(std::string(kNativeFinished))));
    // registrationRemoved is false because the scripted uninstaller left the key, and with the
    // program still registered a leftover scan is not offered, although 1641 is a success code.
    EXPECT_EQ(
        shell.call_and_wait("run_managed_program_uninstaller", args),
        commands::Reply(
            R"({"exitCode":1641,"rebootRequired":true,"restartInitiated":true,"registrationRemoved":false,"canScanLeftovers":false})"));
    // A missing preferQuiet is an error that names the field. It is not taken as false, so a page
    // that forgets it finds out at once.
    auto no_prefer =
        shell.call_and_wait("run_managed_program_uninstaller",
                            R"({"uninstallString":"","quietUninstallString":"","installLocation":"","verifyKey":"k"})");
    ASSERT_FALSE(no_prefer);
    EXPECT_TRUE(no_prefer.error().find("preferQuiet") != std::string::npos) << no_prefer.error();
    // Cancelling succeeds and sets the flag even when nothing is waiting. The next run clears it,
    // so this does no harm.
    EXPECT_EQ(shell.call_and_wait("cancel_uninstaller_wait"), commands::Reply("null"));
    EXPECT_TRUE(services->state->cancel.load());
    dispatcher.shutdown();
}

}  // namespace
}  // namespace od::programs

// ---- Software updates on the fakes -------------------------------------------------------------

namespace od::programs {
namespace {

// Adds the snapshot store and a scripted update process to the harness. The store can be given
// clock in its initialiser because the base class, and with it the clock, is complete before the
// members here are built.
struct UpdatesHarness : Harness {
    UpdateSnapshots snapshots{clock};
    std::vector<std::string> requests;

    // The script stand-in: records each request file and answers with the next text.
    void answers(std::vector<std::string> texts) {
        // The queue is shared so that copies of the answer and its effect draw from the same list.
        // The lambda is not mutable and can still shorten the queue through the pointer.
        auto queue = std::make_shared<std::vector<std::string>>(std::move(texts));
        FakeAnswer answer = FakeAnswer::exit(0);
        answer.effect = [this, queue](const platform::ProcessRequest& r) {
            std::ifstream in(arg_after(r.args, "-RequestFile"));
            requests.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // The text is copied before the front element is erased. Once the list is used up the
            // script answers with an empty object, so an unexpected extra call shows up as a bad
            // answer and in the recorded requests.
            const std::string next = queue->empty() ? std::string("{}") : queue->front();
            if (!queue->empty()) queue->erase(queue->begin());
            std::ofstream(arg_after(r.args, "-ResultsFile"), std::ios::binary) << next;
        };
        processes.on(platform::program_is("powershell"), answer);
    }
};

// Two packages that can be updated surround one that cannot and whose available version is null.
// scanId is null in the script's answer, as the scan fills it in afterwards.
constexpr const char* kSnapshot =
    R"({"ready":true,"code":"OK","provider":"microsoft_winget_client","packages":[)"
    R"({"id":"A.One","name":"One","installedVersion":"1","availableVersion":"2","source":"winget","canUpdate":true},)"
    R"({"id":"B.Two","name":"Two","installedVersion":"5","availableVersion":null,"source":"winget","canUpdate":false},)"
    R"({"id":"C.Three","name":"Three","installedVersion":"1","availableVersion":"1.1","source":"winget","canUpdate":true}],)"
    R"("skipped":0,"warning":null,"scanId":null})";

TEST(SoftwareUpdates, ScanKeepsTheSnapshotForHalfAnHour) {
    UpdatesHarness h;
    h.answers({kSnapshot});
    auto snapshot = software_updates_scan(h.context(), h.snapshots);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The script left the id null, so the value present here was given by the scan. Later calls
    // must quote it to prove which list the user was looking at.
    ASSERT_TRUE(snapshot->scanId);
    EXPECT_EQ(h.requests, std::vector<std::string>{R"({"mode":"scan"})"});
    const std::string id = *snapshot->scanId;
    EXPECT_TRUE(h.snapshots.current(id));
    EXPECT_EQ(h.snapshots.current("other").error(), kUpdateListStale);
    h.clock.advance(std::chrono::minutes(29));
    EXPECT_TRUE(h.snapshots.current(id));
    // The age reaches exactly 30 minutes and the snapshot is already stale, so the limit itself is
    // excluded. An expired id and an unknown one give the same error, and both call for a new
    // scan.
    h.clock.advance(std::chrono::minutes(1));
    EXPECT_EQ(h.snapshots.current(id).error(), kUpdateListStale);
    EXPECT_NE(new_scan_id(), new_scan_id());
}

TEST(SoftwareUpdates, EligiblePackagesInTheGivenOrder) {
    auto snapshot = read_software_snapshot(kSnapshot);
    ASSERT_TRUE(snapshot);
    struct Case {
        std::vector<std::string> ids;
        std::expected<std::vector<std::string>, std::string> picked;
    };
    const std::string refused(kNoLongerEligible);
    // The result follows the order of the request, not that of the snapshot. A single id that does
    // not qualify refuses the whole request, so a user does not get half of what was chosen. An
    // empty request gives an empty list and no error.
    const Case cases[] = {
        {{"C.Three", "A.One"}, std::vector<std::string>{"C.Three", "A.One"}},
        {{}, std::vector<std::string>{}},
        {{"A.One", "B.Two"}, std::unexpected(refused)},  // no update offered
        {{"a.one"}, std::unexpected(refused)},           // ids compare exactly
        {{"Z.Gone"}, std::unexpected(refused)},
        {{"A.One", "C.Three", "A.One"}, std::vector<std::string>{"A.One", "C.Three"}},  // updated once
    };
    for (const auto& c : cases) {
        auto picked = pick_eligible_update(*snapshot, c.ids);
        // Starts with an empty vector instead of an error, so that push_back has a value to work
        // on. Comparing ids alone keeps the table short.
        std::expected<std::vector<std::string>, std::string> ids = std::vector<std::string>{};
        if (picked) {
            for (const auto& p : *picked) ids->push_back(p.id);
        } else {
            ids = std::unexpected(picked.error());
        }
        EXPECT_EQ(ids, c.picked);
    }
}

TEST(SoftwareUpdates, ScanKeepsOneRowPerIdAndVersion) {
    UpdatesHarness h;
    // Five rows become three. The first and third share id and version 1, and the third offers an
    // update, so it takes the first one's place. The fifth repeats the second and is dropped. The
    // same id with another installed version stays a row of its own, because both versions are
    // installed side by side.
    h.answers(
        {R"({"ready":true,"code":"OK","provider":"winget_cli","packages":[)"
         R"({"id":"Same","name":"Same","installedVersion":"1","availableVersion":null,"source":"winget","canUpdate":false},)"
         R"({"id":"Same","name":"Same","installedVersion":"2","availableVersion":"3","source":"winget","canUpdate":true},)"
         R"({"id":"Same","name":"Same","installedVersion":"1","availableVersion":"3","source":"winget","canUpdate":true},)"
         R"({"id":"Other","name":"Other","installedVersion":"1","availableVersion":null,"source":"winget","canUpdate":false},)"
         R"({"id":"Same","name":"Same","installedVersion":"2","availableVersion":"3","source":"winget","canUpdate":true}],)"
         R"("skipped":0,"warning":null,"scanId":null})"});
    auto snapshot = software_updates_scan(h.context(), h.snapshots);
    ASSERT_TRUE(snapshot) << snapshot.error();
    std::vector<std::string> rows;
    for (const auto& p : snapshot->packages) {
        rows.push_back(p.id + " " + p.installedVersion + (p.canUpdate ? " -> " + p.availableVersion.value_or("") : ""));
    }
    // A copy that offers the update wins over one that does not; the first place is kept.
    EXPECT_EQ(rows, (std::vector<std::string>{"Same 1 -> 3", "Same 2 -> 3", "Other 1"}));
    // The stored list must be the cleaned one. Otherwise an update could be picked from a row that
    // the user was not shown.
    EXPECT_EQ(h.snapshots.current(*snapshot->scanId)->packages, snapshot->packages);
}

TEST(SoftwareUpdates, ApplyRunsPackagesOneByOne) {
    UpdatesHarness h;
    // The first text answers the scan, the next two answer one package each. The second is a
    // proper result with an unusual status, the third cannot be read at all.
    h.answers({kSnapshot,
               R"({"id":"C.Three","name":"Three","status":"changed","beforeVersion":"1","afterVersion":"1.05",)"
               R"("targetVersion":"1.1","exitCode":null,"detail":"PACKAGE_CHANGED_RESCAN"})",
               "not json"});
    auto snapshot = software_updates_scan(h.context(), h.snapshots);
    ASSERT_TRUE(snapshot);
    // Both the id and the packages are checked before anything is started, and the request count
    // below still stands at the single scan.
    EXPECT_EQ(software_updates_apply(h.context(), h.snapshots, "stale", {"A.One"}).error(), kUpdateListStale);
    EXPECT_EQ(software_updates_apply(h.context(), h.snapshots, *snapshot->scanId, {"B.Two"}).error(),
              kNoLongerEligible);
    EXPECT_EQ(h.requests.size(), 1u);  // nothing ran for a refused request

    auto results = software_updates_apply(h.context(), h.snapshots, *snapshot->scanId, {"C.Three", "A.One"});
    ASSERT_TRUE(results) << results.error();
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0].status, "changed");
    EXPECT_EQ((*results)[0].detail, "PACKAGE_CHANGED_RESCAN");
    // An unreadable answer spoils the result of its own package and not the whole call, so the
    // result for the package before it is kept.
    EXPECT_EQ((*results)[1].status, "failed");
    EXPECT_TRUE((*results)[1].detail->starts_with("Invalid update response: ")) << *(*results)[1].detail;
    ASSERT_EQ(h.requests.size(), 3u);
    // The whole row from the snapshot is sent, with its versions, so the script can see that a
    // package has changed since the scan. The keys appear in alphabetical order, which this exact
    // text comparison relies on.
    EXPECT_EQ(h.requests[1], R"({"mode":"update","package":{"availableVersion":"1.1","canUpdate":true,"id":"C.Three",)"
                             R"("installedVersion":"1","name":"Three","source":"winget"}})");

    UpdatesHarness broken;
    // Places a snapshot under a known id without running a scan, since the process fake of this
    // harness can do nothing but fail. value() throws if it could not be kept.
    broken.snapshots.keep(*read_software_snapshot(kSnapshot), "s1").value();
    broken.processes.otherwise(FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                                   "powershell.exe is not available on this system"));
    auto not_run = software_updates_apply(broken.context(), broken.snapshots, "s1", {"A.One"});
    ASSERT_TRUE(not_run);
    // The status is "not_attempted" and not "failed", because the script did not start and the
    // package is certainly untouched. The version before the update and the target are still
    // filled in from the snapshot, while the version after it and the exit code stay empty.
    EXPECT_EQ((*not_run)[0], (UpdateResult{"A.One", "One", "not_attempted", "1", std::nullopt, "2", std::nullopt,
                                           "The update could not be started: powershell.exe is not available on this "
                                           "system"}));
}

TEST(SoftwareUpdates, TheScriptTakesTheToolAndModuleOnlyFromMachineWidePlaces) {
    // These are checks on the script's text, so a change of quoting or spacing alone can fail
    // them. The id is passed as a separate argument with --exact, which keeps a partial name from
    // selecting another package.
    const std::string_view script = software_updates_script();
    EXPECT_NE(script.find("Join-Path $env:ProgramFiles 'WindowsApps'"), std::string_view::npos);
    EXPECT_NE(script.find("Join-Path $env:ProgramFiles 'WindowsPowerShell\\Modules\\Microsoft.WinGet.Client'"),
              std::string_view::npos);
    EXPECT_NE(script.find("Import-Module -Name $manifest.FullName"), std::string_view::npos);
    EXPECT_NE(script.find("'--id', [string]$pkg.id, '--exact'"), std::string_view::npos);
    // The lookups that must stay absent: Get-Command and a bare winget call resolve names through
    // the user's search path, and LOCALAPPDATA is a folder that the user can write to without
    // elevation.
    EXPECT_EQ(script.find("Get-Command"), std::string_view::npos);
    EXPECT_EQ(script.find("LOCALAPPDATA"), std::string_view::npos);
    EXPECT_EQ(script.find("& winget"), std::string_view::npos);
}

}  // namespace
}  // namespace od::programs
