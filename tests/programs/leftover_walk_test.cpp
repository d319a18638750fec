// Leftovers on the platform fakes: the protected-location rule, the content tests, the file walk,
// the selection memory, folder sizes, the record forms and the preinstalled-application list.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/file_system_fake.h"
#include "programs/bloatware.h"
#include "programs/leftover_removal.h"
#include "programs/leftover_walk.h"

namespace od::programs {
namespace {

using namespace std::chrono_literals;

// One machine for the tests that need variables: system drive C:, profile C:\Users\ana. Some
// folders are named twice (ProgramFiles and ProgramW6432, TEMP and TMP), so code that gathers them
// meets duplicates. The literal paths in the tables below depend on these values, so change both
// together.
platform::FakeEnvironment windows_environment() {
    return platform::FakeEnvironment({{"SystemDrive", "C:"},
                                      {"SystemRoot", "C:\\Windows"},
                                      {"ProgramFiles", "C:\\Program Files"},
                                      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                                      {"ProgramW6432", "C:\\Program Files"},
                                      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
                                      {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
                                      {"ProgramData", "C:\\ProgramData"},
                                      {"USERPROFILE", "C:\\Users\\ana"},
                                      {"PUBLIC", "C:\\Users\\Public"},
                                      {"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"},
                                      {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"},
                                      {"TEMP", "C:\\Users\\ana\\AppData\\Local\\Temp"},
                                      {"TMP", "C:\\Users\\ana\\AppData\\Local\\Temp"}});
}

// The identity searched for throughout. Its strings are already lower case and the folder has no
// trailing separator, while the tests spell paths and file names in mixed case, so the matching
// has to fold the case of what it finds.
LeftoverTokens tool_tokens() {
    LeftoverTokens t;
    t.nameAliases = {"phototool"};
    t.guids = {"{0a1b2c3d-0000-1111-2222-333344445555}"};
    t.installLocation = "c:\\apps\\phototool";
    t.pathFragments = {"c:\\apps\\phototool"};
    return t;
}

// ---- Protected locations ---------------------------------------------------------------------

TEST(LeftoverProtection, TableOfPaths) {
    auto env = windows_environment();
    platform::FakeFileSystem files;
    files.add_folder("C:\\Users\\ana\\AppData\\Local\\PhotoTool");
    // The file below the link has a harmless name at every other level. The same PhotoTool folder
    // directly under Local comes out unprotected, so it is the link on the way that turns the
    // answer to protected.
    files.add_link("C:\\Users\\ana\\AppData\\Local\\Linked", "D:\\elsewhere");
    files.add_file("C:\\Users\\ana\\AppData\\Local\\Linked\\PhotoTool\\x.json");
    // Other spellings of protected folders, as Windows resolves them.
    files.add_folder("C:\\Program Files\\Other App").add_folder("C:\\Windows\\System32");
    // Each pair maps another spelling to the folder it opens. Comparing text alone would let
    // C:\PROGRA~1 through as an unknown folder, although removing it would remove C:\Program
    // Files.
    files.add_spelling("C:\\PROGRA~1", "C:\\Program Files").add_spelling("C:\\Windows.", "C:\\Windows");
    files.add_spelling("C:\\Windows..", "C:\\Windows").add_spelling("C:\\Windows::$INDEX_ALLOCATION", "C:\\Windows");
    files.add_spelling("C:\\USERS\\ANA\\DOWNLO~1", "C:\\Users\\ana\\Downloads").add_folder("C:\\Users\\ana\\Downloads");
    ProtectionInput input;
    // A known folder is protected itself, but what lies in it is not: D:\Docs is refused and
    // D:\Docs\PhotoTool is allowed. Program folders and own folders below are stricter and cover
    // their contents too.
    input.known_folders = {"D:\\Docs"};
    files.add_folder("D:\\Docs");
    // Roots of the walk protect themselves and their parents. The last one ends in Start
    // Menu\Programs, which is why the table expects Start Menu to be protected as well.
    input.walk_roots = {"C:\\Users\\ana\\Desktop", "C:\\Users\\ana\\Documents",
                        "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"};
    // The blank entry has to be ignored. Treated as a prefix it would match every path, and the
    // plain leftovers at the end of the table would turn protected.
    input.program_folders = {"C:\\Program Files\\Other App", "  "};
    input.own_folders = {"C:\\Program Files\\Orvane"};
    const LeftoverProtection protection(env, files, input);

    // True means the path must not be removed. Paths that cannot be judged, such as relative,
    // drive-relative, network or dotted ones, count as protected too, so doubt ends in refusal.
    struct Case {
        const char* path;
        bool is_protected;
    };
    // Many rows work as pairs that fix where a rule ends. C:\Windows\Temp is protected but its
    // child PhotoTool is not, and "Other App" is protected while "Other App Extra" is not, so a
    // prefix counts only when it ends at a separator. The row c:\progra~1\OTHER APP has no
    // spelling registered for itself: its parent has to be resolved first and the rest compared
    // without case.
    const Case cases[] = {
        {"relative\\PhotoTool", true},
        {"\\\\server\\share\\PhotoTool", true},
        {"\\\\?\\C:\\Users\\ana\\AppData\\Local\\PhotoTool", true},
        {"C:\\Users\\ana\\AppData\\Local\\..\\PhotoTool", true},
        {"C:\\Users\\ana\\.\\PhotoTool", true},
        {"C:PhotoTool", true},
        {"C:\\", true},
        {"D:\\", true},
        // Each variable's folder and everything above it.
        {"C:\\Windows", true},
        {"C:\\Program Files", true},
        {"c:/program files (x86)/", true},
        {"C:\\Program Files\\Common Files", true},
        {"C:\\ProgramData", true},
        {"C:\\Users", true},
        {"C:\\Users\\ANA", true},
        {"C:\\Users\\Public", true},
        {"C:\\Users\\ana\\AppData", true},
        {"C:\\Users\\ana\\AppData\\Roaming", true},
        {"C:\\Users\\ana\\AppData\\Local", true},
        {"C:\\Users\\ana\\AppData\\Local\\Temp", true},
        // Walk roots.
        {"C:\\Users\\ana\\Desktop", true},
        {"C:\\Users\\ana\\Documents", true},
        {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu", true},
        // The Windows folder, but for its Temp and Prefetch contents.
        {"C:\\Windows\\System32\\PhotoTool", true},
        {"C:\\Windows\\Temp", true},
        {"C:\\Windows\\Temp\\PhotoTool", false},
        {"C:\\Windows\\Prefetch\\PHOTOTOOL.EXE-1234.pf", false},
        {"C:\\Program Files\\WindowsApps\\PhotoTool_1.0", true},
        // Another program's folder: equal, inside, above; and this program's own.
        {"C:\\Program Files\\Other App", true},
        {"C:\\Program Files\\Other App\\PhotoTool", true},
        {"C:\\Program Files\\Other App Extra", false},
        {"C:\\Program Files\\Orvane\\data", true},
        // Junctions and links on the path.
        {"C:\\Users\\ana\\AppData\\Local\\Linked", true},
        {"C:\\Users\\ana\\AppData\\Local\\Linked\\PhotoTool\\x.json", true},
        // Decided on the folder, not its spelling: a short name, trailing dots, a stream suffix.
        {"C:\\PROGRA~1", true},
        {"c:\\progra~1\\OTHER APP", true},
        {"C:\\Windows.", true},
        {"C:\\Windows..", true},
        {"C:\\Windows::$INDEX_ALLOCATION", true},
        {"C:\\Windows.\\System32", true},
        {"C:\\Users\\ana\\DOWNLO~1", true},
        {"C:\\PROGRA~1\\PhotoTool", false},
        // Profiles, the user's own folders and the system drive's Windows-owned folders.
        {"C:\\Users\\bob", true},
        {"C:\\Users\\Default", true},
        {"C:\\Users\\ana\\Downloads", true},
        {"C:\\Users\\ana\\Music", true},
        {"C:\\Users\\ana\\Saved Games", true},
        {"C:\\Users\\ana\\AppData\\Local\\Programs", true},
        {"C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs", true},
        {"D:\\Docs", true},
        {"C:\\Recovery", true},
        {"C:\\$Recycle.Bin\\S-1-5-21-1\\PhotoTool", true},
        {"C:\\System Volume Information", true},
        {"C:\\Users\\ana\\Downloads\\PhotoTool", false},
        {"C:\\Users\\ana\\AppData\\Local\\Programs\\PhotoTool", false},
        {"C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\PhotoTool", false},
        {"D:\\Docs\\PhotoTool", false},
        {"C:\\Users\\bob\\AppData\\Local\\PhotoTool", false},
        // Plain leftovers.
        {"C:\\Users\\ana\\AppData\\Local\\PhotoTool", false},
        {"C:\\Program Files\\PhotoTool", false},
        {"C:\\Users\\ana\\Desktop\\PhotoTool.lnk", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protection.is_protected(c.path), c.is_protected) << c.path;
    }
    // The sense is reversed here: true means the path may be removed. Blanks around the path are
    // tolerated, since a registered or hand-passed path may carry them.
    EXPECT_TRUE(is_safe_leftover_path(protection, " C:\\Program Files\\PhotoTool "));
    EXPECT_FALSE(is_safe_leftover_path(protection, "C:\\"));
    // Followed literally, this path leaves PhotoTool and lands in another program's folder. It is
    // refused for its ".." segment, even though the text begins with a folder that would be
    // allowed.
    EXPECT_FALSE(is_safe_leftover_path(protection, "C:\\Program Files\\PhotoTool\\..\\Other App"));
}

TEST(LeftoverProtection, RegistryTasksAndServices) {
    auto env = windows_environment();
    platform::FakeFileSystem files;
    // With an empty input, no folders are supplied beyond those the environment yields. The
    // registry answers below need nothing more than the key, the value flag and the program's own
    // key.
    const LeftoverProtection protection(env, files, {});
    // This key is handed in as the program's own uninstall entry. It is the exception below
    // Microsoft\Windows\CurrentVersion\Uninstall: the sibling key "Other" in the last row stays
    // refused.
    const std::string own = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PhotoTool";
    // The flag tells whether a single value or the whole key would be removed. It decides the Run
    // rows: a value under HKCU's Run may go, but the Run key itself, shared by other programs, may
    // not.
    struct Case {
        const char* key;
        bool value;
        bool allowed;
    };
    // The rows also settle the spelling of keys: the long hive name is accepted like the short
    // one, and WOW6432Node is looked through, so Acme below it is allowed and Microsoft below it
    // is not. A ".." segment or an empty segment is refused even below an allowed vendor key.
    const Case cases[] = {
        {"HKCU\\Software\\Acme\\PhotoTool", false, true},
        {"HKLM\\SOFTWARE\\WOW6432Node\\Acme", false, true},
        {"HKEY_CURRENT_USER\\Software\\Acme", false, true},
        {"HKCU\\Software", false, false},
        {"HKCU\\Software\\Microsoft\\PhotoTool", false, false},
        {"HKLM\\SOFTWARE\\Classes\\PhotoTool.Document", false, false},
        {"HKLM\\SOFTWARE\\Policies\\Acme", false, false},
        {"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Acme", false, false},
        {"HKLM\\SOFTWARE\\RegisteredApplications", false, false},
        {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\PhotoTool", false, false},
        {"HKU\\S-1-5-18\\Software\\Acme", false, false},
        {"HKCU\\Software\\Acme\\..\\Microsoft", false, false},
        {"HKCU\\Software\\Acme\\\\x", false, false},
        {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", true, true},
        {"HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce", true, true},
        {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", false, false},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PhotoTool", false, true},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protection.registry_allowed(c.key, c.value, own), c.allowed) << c.key;
    }
    // A task path has to start with a backslash and stay outside \Microsoft. The dotted path is
    // refused because "\a\..\Microsoft\x" would otherwise pass a check of its first segment and
    // still end in the Microsoft folder.
    EXPECT_TRUE(LeftoverProtection::task_allowed("\\PhotoTool Update"));
    EXPECT_TRUE(LeftoverProtection::task_allowed("\\Acme\\PhotoTool"));
    EXPECT_FALSE(LeftoverProtection::task_allowed("\\Microsoft\\Windows\\PhotoTool"));
    EXPECT_FALSE(LeftoverProtection::task_allowed("PhotoTool"));
    EXPECT_FALSE(LeftoverProtection::task_allowed("\\a\\..\\Microsoft\\x"));
    // A service is given by its bare name. A separator or dots could make it name a different
    // registry key, and an empty name could stand for the parent of all services, so both are
    // invalid.
    EXPECT_TRUE(LeftoverProtection::service_name_valid("PhotoToolSvc"));
    EXPECT_FALSE(LeftoverProtection::service_name_valid("..\\Tcpip"));
    EXPECT_FALSE(LeftoverProtection::service_name_valid(""));
}

// ---- Content tests ---------------------------------------------------------------------------

TEST(LeftoverContent, FragmentsGuidsAndEncodings) {
    const auto tokens = tool_tokens();
    // A path fragment counts only when it stands alone. Here "=" comes before it and a separator
    // after it; further down, "phototoolbox" fails at the end of the fragment and "xc:" fails at
    // its start.
    EXPECT_TRUE(text_references_identity("path=c:\\apps\\phototool\\bin", tokens));
    // The raw string holds two backslashes at each separator, as JSON writes them. The fragment
    // has single ones, so the match has to see through the escaping as well as the case.
    EXPECT_TRUE(text_references_identity(R"({"dir":"C:\\Apps\\PhotoTool"})", tokens));
    EXPECT_TRUE(text_references_identity("C:\\APPS\\PHOTOTOOL", tokens));
    EXPECT_FALSE(text_references_identity("c:\\apps\\phototoolbox", tokens));
    EXPECT_FALSE(text_references_identity("xc:\\apps\\phototool\\", tokens));
    EXPECT_TRUE(text_references_identity("id {0A1B2C3D-0000-1111-2222-333344445555}", tokens));
    // A long text is searched by hand, not by an expression that recurses per character.
    std::string big(256 * 1024, 'a');
    // These 262,144 characters without a match must give a plain false. The fragment is then
    // appended at the very end, so the search has to reach the last character and accept the end
    // of the text as a boundary.
    EXPECT_FALSE(text_references_identity(big, tokens));
    big += " c:\\apps\\phototool";
    EXPECT_TRUE(text_references_identity(big, tokens));

    platform::FakeFileSystem files;
    std::string utf16;
    // A zero byte after each ASCII character gives little-endian UTF-16 without a byte order mark,
    // so the encoding has to be recognised from the bytes themselves.
    for (const char c : std::string("x={0a1b2c3d-0000-1111-2222-333344445555}")) {
        utf16 += c;
        utf16 += '\0';
    }
    files.add_file("C:\\a\\even.txt", utf16);
    // The text has 40 characters and thus 80 bytes. One more byte makes 81, which cannot be whole
    // UTF-16 units, and the file then counts as having no reference.
    files.add_file("C:\\a\\odd.txt", utf16 + "x");
    // The path is really in this file, but the file is longer than the limit, so the answer is
    // false. A large file can therefore still be matched by name, just not confirmed by content.
    files.add_file("C:\\a\\large.txt", std::string(kContentLimit + 1, ' ') + "c:\\apps\\phototool");
    // A file that cannot be read gives no evidence. The result is false rather than an error, so
    // one locked file cannot break a scan or raise an item's confidence.
    files.add_file("C:\\a\\unread.txt", "c:\\apps\\phototool").fail_read("C:\\a\\unread.txt");
    EXPECT_TRUE(file_references_identity(files, "C:\\a\\even.txt", tokens));
    EXPECT_FALSE(file_references_identity(files, "C:\\a\\odd.txt", tokens));
    EXPECT_FALSE(file_references_identity(files, "C:\\a\\large.txt", tokens));
    EXPECT_FALSE(file_references_identity(files, "C:\\a\\unread.txt", tokens));
}

// ---- The walk --------------------------------------------------------------------------------

struct Walk {
    platform::FakeEnvironment env = windows_environment();
    platform::FakeFileSystem files;
    platform::FakeClock clock;
    std::atomic<bool> cancel{false};
    std::vector<LeftoverItem> items;
    // Keys are full paths in lower case, as the test that fills this set by hand shows. A path
    // already in it is not reported again.
    std::unordered_set<std::string> seen;
    FileScanBudget budget;

    // The protection is built anew for each run, after the test has filled the fake file system.
    // The install folder is passed separately from the tokens because the walk treats that folder
    // in its own way.
    void run(std::string_view root, unsigned depth, LeftoverTokens tokens = tool_tokens()) {
        const LeftoverProtection protection(env, files, {});
        const WalkContext context{files, clock, cancel, protection, std::string("c:\\windows")};
        // Only the start time is renewed; the visited count and the stopped flag carry over. A
        // test that needs time to have passed before the walk must therefore set the start itself
        // instead of calling this method.
        budget.started = clock.now();
        collect_leftover_candidates(context, root, depth, tokens, tokens.installLocation, items, seen, budget);
    }

    // Compares the path exactly, including case, so it also checks that items keep the spelling on
    // disk. The pointer leads into the vector and must not be used after another run that may add
    // items.
    const LeftoverItem* find(std::string_view path) const {
        for (const auto& item : items) {
            if (item.path == path) return &item;
        }
        return nullptr;
    }
};

TEST(LeftoverWalk, StrongWeakAndWhatIsNeverEntered) {
    Walk w;
    const std::string local = "C:\\Users\\ana\\AppData\\Local";
    // The file names the install folder in its content. That evidence lifts the folder around it
    // to strong, where its matching name alone would give weak.
    w.files.add_file(local + "\\PhotoTool\\settings.json", R"({"home":"C:\\Apps\\PhotoTool"})");
    w.files.add_file(local + "\\PhotoTool\\Sub\\PhotoTool.log", "nothing");
    // The folder name matches, but the file directly in it gives no evidence, so the folder stays
    // weak. The proof one level deeper makes that file strong without lifting the folder above.
    w.files.add_file(local + "\\Acme\\PhotoTool Cache\\big.bin", std::string(kContentLimit + 1, 'c'));
    w.files.add_file(local + "\\Acme\\PhotoTool Cache\\Deeper\\phototool.ini", "c:\\apps\\phototool");
    w.files.add_file(local + "\\PhotoTool.lnk", "c:\\apps\\phototool");
    w.files.add_file(local + "\\Unrelated\\readme.txt", "c:\\apps\\phototool");
    // This entry cannot be listed. It has to be counted and passed over: the budget below shows
    // one unreadable entry and a walk that was not stopped.
    w.files.add_folder(local + "\\Broken").unreadable_entry(local + "\\Broken");
    w.files.add_link(local + "\\PhotoTool Link", local + "\\PhotoTool");
    // Depth counts levels below the root. Acme is 1, PhotoTool Cache 2, Deeper 3 and phototool.ini
    // 4, so with a depth of 3 the deepest file would not be found.
    w.run(local, 4);

    const auto* strong = w.find(local + "\\PhotoTool");
    ASSERT_TRUE(strong);
    EXPECT_EQ(strong->confidence, "strong");
    EXPECT_EQ(strong->detail, kStrongFolderReason);
    // Removing a strong folder takes its contents along, so a separate item for a file inside
    // would be redundant and would no longer exist by the time its turn came.
    EXPECT_FALSE(w.find(local + "\\PhotoTool\\Sub\\PhotoTool.log")) << "a strong folder is offered whole";

    const auto* weak = w.find(local + "\\Acme\\PhotoTool Cache");
    ASSERT_TRUE(weak);
    EXPECT_EQ(weak->confidence, "weak");
    const auto* deeper = w.find(local + "\\Acme\\PhotoTool Cache\\Deeper\\phototool.ini");
    ASSERT_TRUE(deeper) << "a weak folder is walked";
    EXPECT_EQ(deeper->confidence, "strong");
    EXPECT_EQ(deeper->detail, kStrongFileReason);

    const auto* shortcut = w.find(local + "\\PhotoTool.lnk");
    ASSERT_TRUE(shortcut);
    // The shortcut's bytes contain the install path, yet it stays weak: a matching name is enough
    // to list it, but its raw content is not used as proof.
    EXPECT_EQ(shortcut->confidence, "weak");
    // The link's name matches too, but links are neither reported nor followed. Following this one
    // would lead back into the PhotoTool folder already listed.
    EXPECT_FALSE(w.find(local + "\\PhotoTool Link"));
    EXPECT_EQ(w.budget.unreadable, 1u);
    EXPECT_FALSE(w.budget.stopped);
}

TEST(LeftoverWalk, DepthSystemFoldersInstallFolderSeenAndCancel) {
    {
        Walk w;
        w.files.add_file("C:\\Root\\Deep\\PhotoTool.txt");
        w.files.add_file("C:\\Root\\PhotoTool.txt");
        // A depth of 1 covers the root's direct entries. The file in Deep lies at level 2 and is
        // left out.
        w.run("C:\\Root", 1);
        EXPECT_TRUE(w.find("C:\\Root\\PhotoTool.txt"));
        EXPECT_FALSE(w.find("C:\\Root\\Deep\\PhotoTool.txt"));
    }
    {
        Walk w;
        w.files.add_file("C:\\Windows\\Installer\\PhotoTool.msi");
        w.files.add_file("C:\\Users\\ana\\AppData\\Roaming\\Installer\\PhotoTool.msi");
        // Both runs share one result list. The same folder name, Installer, gives opposite
        // results: skipped below the Windows folder, searched in the user's profile.
        w.run("C:\\Windows", 3);
        w.run("C:\\Users\\ana\\AppData\\Roaming", 3);
        EXPECT_FALSE(w.find("C:\\Windows\\Installer\\PhotoTool.msi"));
        EXPECT_TRUE(w.find("C:\\Users\\ana\\AppData\\Roaming\\Installer\\PhotoTool.msi"));
    }
    {
        Walk w;
        w.files.add_file("C:\\Apps\\PhotoTool\\PhotoTool\\PhotoTool.dat");
        // The install folder itself is a valid candidate. The folder of the same name inside it is
        // not, because the outer item already covers it.
        w.run("C:\\Apps", 4);
        ASSERT_TRUE(w.find("C:\\Apps\\PhotoTool"));
        EXPECT_FALSE(w.find("C:\\Apps\\PhotoTool\\PhotoTool")) << "inside the install folder";
    }
    {
        Walk w;
        w.files.add_folder("C:\\One\\PhotoTool");
        // Entered in lower case while the folder on disk is in mixed case, so the walk has to fold
        // the path before it looks for it here.
        w.seen.insert("c:\\one\\phototool");
        w.run("C:\\One", 2);
        EXPECT_TRUE(w.items.empty()) << "reported once";
        LeftoverTokens none = tool_tokens();
        // Names are what make an entry a candidate. With no alias left, the install location and
        // the GUID still in the tokens must not produce an item by themselves.
        none.nameAliases.clear();
        w.run("C:\\One", 2, none);
        EXPECT_TRUE(w.items.empty());
    }
    {
        Walk w;
        w.files.add_file("C:\\Stop\\PhotoTool.txt");
        // Set before the walk begins, so the flag has to be looked at before the first entry is
        // reported. The stop shows in the budget, which lets a caller tell a partial scan from an
        // empty one.
        w.cancel = true;
        w.run("C:\\Stop", 2);
        EXPECT_TRUE(w.budget.stopped);
        EXPECT_TRUE(w.items.empty());
    }
    {
        Walk w;
        w.files.add_file("C:\\Late\\PhotoTool.txt");
        // The budget starts used up. The walk must stop without handling the one file, and the
        // count must stay at the limit rather than go one past it.
        w.budget.visited = kWalkEntryLimit;
        const LeftoverProtection protection(w.env, w.files, {});
        const WalkContext context{w.files, w.clock, w.cancel, protection, std::nullopt};
        w.budget.started = w.clock.now();
        collect_leftover_candidates(context, "C:\\Late", 2, tool_tokens(), "", w.items, w.seen, w.budget);
        EXPECT_TRUE(w.budget.stopped);
        EXPECT_EQ(w.budget.visited, kWalkEntryLimit);
        Walk timed;
        timed.files.add_file("C:\\Late\\PhotoTool.txt");
        timed.budget.started = timed.clock.now();
        // The start is taken before the clock moves, so 35 seconds seem to have passed when the
        // walk begins. That exceeds its time allowance and stops it at once; no real waiting is
        // involved.
        timed.clock.advance(35s);
        const LeftoverProtection p2(timed.env, timed.files, {});
        const WalkContext c2{timed.files, timed.clock, timed.cancel, p2, std::nullopt};
        collect_leftover_candidates(c2, "C:\\Late", 2, tool_tokens(), "", timed.items, timed.seen, timed.budget);
        EXPECT_TRUE(timed.budget.stopped);
    }
}

TEST(LeftoverWalk, KnownRootsSkipTheWindowsFolderAndLinkedRoots) {
    auto env = windows_environment();
    platform::FakeFileSystem files;
    // A root that is itself a link would take the walk to another place, here D:\Docs, so it has
    // to be missing from the list.
    files.add_link("C:\\Users\\ana\\Documents", "D:\\Docs");
    const auto roots = resolve_known_roots(env, files);
    std::vector<std::string> paths;
    for (const auto& r : roots) paths.push_back(r.path);
    // The Windows folder as a whole is not a root, while Prefetch inside it is listed exactly
    // once. The counts also catch a root entered twice through variables that name the same
    // folder.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "C:\\Windows"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "C:\\Users\\ana\\Documents"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "C:\\Windows\\Prefetch"), 1);
    // The order matters as well: the first root is the Program Files folder, searched two levels
    // deep.
    EXPECT_EQ(roots.front().path, "C:\\Program Files");
    EXPECT_EQ(roots.front().depth, 2u);
}

// ---- Selection memory ------------------------------------------------------------------------

TEST(LeftoverSelection, RemembersScansAndPicksTheRememberedCopies) {
    platform::FakeClock clock;
    LeftoverSelection selection(clock);
    // The fields are kind, path, detail, confidence and value. For a registry value, the path
    // holds the key and the last field the value's name.
    const LeftoverItem file{"file", "C:\\Users\\ana\\AppData\\Local\\PhotoTool\\a.json", "why", "weak", ""};
    const LeftoverItem value{"registry-value", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "why",
                             "strong", "PhotoTool"};
    LeftoverScanRequest first{"PhotoTool", "HKLM\\X\\PhotoTool", "", "C:\\Apps\\PhotoTool", "", "", ""};
    ASSERT_TRUE(selection.remember(first, {file, value}));

    LeftoverItem changed = file;
    // Detail and confidence are not part of an item's identity, and the path differs only in case,
    // so the lookup still succeeds. What comes back is the stored item, so altered text from the
    // caller cannot reach the removal.
    changed.detail = "page text";
    changed.confidence = "strong";
    changed.path = "c:\\users\\ANA\\appdata\\local\\phototool\\A.JSON";
    auto picked = selection.pick({changed, value}, "c:\\apps\\PHOTOTOOL");
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->items[0], file) << "the remembered copy, not the page's";
    EXPECT_EQ(picked->programKey, "HKLM\\X\\PhotoTool");

    // The install location is part of the identity. The same file asked for under another folder
    // was never remembered there, and the answer is the same as for an expired scan.
    EXPECT_EQ(selection.pick({file}, "C:\\Apps\\Other").error(), kSelectionExpired);
    LeftoverItem other_kind = file;
    // Kind is the one part compared with its case, so "File" does not find the remembered "file".
    other_kind.kind = "File";
    EXPECT_EQ(selection.pick({other_kind}, "C:\\Apps\\PhotoTool").error(), kSelectionExpired);

    // Two programs under the same folder.
    LeftoverScanRequest second = first;
    // Same install folder, different program key. The file belongs to the first program and the
    // folder to the second, and one removal must not mix items of two programs.
    second.programKey = "HKLM\\X\\Other";
    const LeftoverItem folder{"folder", "C:\\ProgramData\\PhotoTool", "why", "weak", ""};
    ASSERT_TRUE(selection.remember(second, {folder}));
    EXPECT_EQ(selection.pick({file, folder}, "C:\\Apps\\PhotoTool").error(), kSelectionMixed);
    LeftoverScanRequest same_key_other_case = first;
    // Program keys are compared without case. Remembering the folder again also replaces its
    // earlier owner, so file and folder now agree and the pick succeeds.
    same_key_other_case.programKey = "hklm\\x\\phototool";
    ASSERT_TRUE(selection.remember(same_key_other_case, {folder}));
    EXPECT_TRUE(selection.pick({file, folder}, "C:\\Apps\\PhotoTool"));

    // The clock has not moved since the first scan, so the age is now exactly 1800 seconds. That
    // already counts as expired; the bound belongs to the expired side.
    clock.advance(1800s);
    EXPECT_EQ(selection.pick({file}, "C:\\Apps\\PhotoTool").error(), kSelectionExpired);
    // Even an empty scan clears out what has expired, which brings the size to zero without a
    // separate cleanup call.
    ASSERT_TRUE(selection.remember(first, {}));
    EXPECT_EQ(selection.size(), 0u) << "expired entries go before new ones are entered";
}

TEST(LeftoverSelection, IdentityLowerCasesAllButTheKind) {
    // The expected key joins install location, kind, path and value with "|". The detail "ignored"
    // and the confidence "High" must not appear in it, and empty parts keep their separators, as
    // "|Folder||" shows.
    struct Case {
        LeftoverItem item;
        const char* install_location;
        const char* key;
    };
    const std::vector<Case> cases = {
        {{"Registry", "HKLM\\SOFTWARE\\Foo", "ignored", "High", "Bar"}, "ABC", "abc|Registry|hklm\\software\\foo|bar"},
        // Full lower-casing: a capital sigma ending a word becomes the final sigma.
        {{"File", "C:\\\xCE\x9F\xCE\xA3", "", "", "\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"},
         "Scope",
         "scope|File|c:\\\xCE\xBF\xCF\x82|\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1"},
        {{"Folder", "", "", "", ""}, "", "|Folder||"},
    };
    // Lower-casing depends on the position in the word. In the Greek row the sigma ending the
    // first word becomes CF 82 and the one starting the next word CF 83; mapping each character
    // alone would give CF 83 twice and a different key.
    for (const auto& c : cases) EXPECT_EQ(selection_identity(c.install_location, c.item), c.key) << c.key;
}

TEST(LeftoverSelection, EmptiesWhenTheLimitWouldBePassed) {
    platform::FakeClock clock;
    LeftoverSelection selection(clock);
    std::vector<LeftoverItem> items;
    for (int i = 0; i < 15000; ++i) items.push_back({"file", "C:\\a\\" + std::to_string(i), "", "weak", ""});
    LeftoverScanRequest request{"A", "k", "", "C:\\a", "", "", ""};
    ASSERT_TRUE(selection.remember(request, items));
    items.resize(6000);
    // A new location makes these 6,000 identities distinct from the first 15,000. Under the old
    // one they would overwrite existing entries and the total would not grow.
    request.installLocation = "C:\\b";
    ASSERT_TRUE(selection.remember(request, items));
    // Together the scans would hold 21,000 entries, which passes the limit. The older ones are
    // dropped as a whole, not trimmed, so exactly the new 6,000 remain.
    EXPECT_EQ(selection.size(), 6000u);
}

// ---- Folder sizes ----------------------------------------------------------------------------

TEST(FolderSize, RefusalsAndTheWalk) {
    platform::FakeFileSystem files;
    files.add_file("C:\\Program Files\\PhotoTool\\a.bin", std::string(100, 'a'));
    files.add_file("C:\\Program Files\\PhotoTool\\sub\\b.bin", std::string(23, 'b'));
    // The link points to a folder of 1,000 bytes. The expected total is 100 + 23 = 123, so the
    // size is counted through subfolders but not through links.
    files.add_link("C:\\Program Files\\PhotoTool\\link", "C:\\Program Files\\Big");
    files.add_file("C:\\Program Files\\Big\\c.bin", std::string(1000, 'c'));
    files.add_file("C:\\Windows\\Temp\\x.bin", std::string(10, 'x'));
    files.add_file("C:\\Program Files\\WindowsApps\\App\\x.bin", std::string(7, 'x'));
    EXPECT_EQ(compute_folder_size(files, "C:\\Program Files\\PhotoTool"), 123u);
    EXPECT_EQ(compute_folder_size(files, "c:/program files/phototool/"), 123u);
    EXPECT_EQ(compute_folder_size(files, "C:\\Program Files\\WindowsApps\\App"), 7u);
    // A refusal and a missing folder both give 0, so a caller cannot tell them apart from the
    // number. The dotted path would reach the 1,000-byte folder if its ".." were resolved, and it
    // has to give 0 as well.
    for (const char* refused :
         {"", "C:\\", "C:\\Windows\\Temp", "C:\\Program Files\\Common Files", "C:\\Data\\PhotoTool",
          "C:\\Program Files\\PhotoTool\\..\\Big", "C:\\Program Files\\.\\PhotoTool", "C:\\Program Files\\Missing"}) {
        EXPECT_EQ(compute_folder_size(files, refused), 0u) << refused;
    }

    auto env = windows_environment();
    struct Case {
        const char* path;
        bool allowed;
    };
    // This is a separate rule from the one above: C:\Windows\Temp is allowed here although
    // compute_folder_size gives 0 for it. Forward slashes and lower-case drive letters are
    // accepted.
    for (const Case c :
         {Case{"C:/Windows/Temp", true}, Case{"d:\\games\\cache", true}, Case{"c:\\work\\templates", true},
          Case{"C:\\Windows\\SoftwareDistribution\\Download", true}, Case{"C:\\Windows\\System32", false},
          Case{"C:\\Users\\ana2\\Documents", true}, Case{"C:\\ProgramData\\Vendor", true}, Case{"D:\\Data", false}}) {
        EXPECT_EQ(folder_size_allowed(c.path, env), c.allowed) << c.path;
    }
    // With no variables set there is no profile to compare with, so a folder below C:\Users has to
    // be refused rather than matched against an empty prefix.
    platform::FakeEnvironment no_profile(std::map<std::string, std::string>{});
    EXPECT_FALSE(folder_size_allowed("C:\\Users\\ana\\Documents", no_profile));
}

// Identity and removal read the same registered location; both must reach the same folder.
TEST(LeftoverWalk, InstallLocationLosesBlanksAndQuotesInAnyLayering) {
    // Blanks and quotes are stripped in turn until neither is left at the ends, so a quote inside
    // a blank inside a quote still comes off, and a text made of nothing else becomes empty. The
    // no-break space is a separate literal because the C of the path is a hex digit and would be
    // read into the escape.
    for (const auto& [raw, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"C:\\Apps\\X", "C:\\Apps\\X"},
             {"  \"C:\\Program Files\\X\"\t", "C:\\Program Files\\X"},
             {"\" \"C:\\X\" \"", "C:\\X"},
             {"\xC2\xA0"
              "C:\\X\r\n",
              "C:\\X"},
             {" \"\" ", ""}}) {
        EXPECT_EQ(trim_blanks_and_quotes(raw), want) << raw;
    }
}

// ---- Records ---------------------------------------------------------------------------------

TEST(LeftoverRecords, FormsAndManifest) {
    // Empty results still write every field, so a reader of the JSON finds arrays and numbers
    // rather than missing names.
    EXPECT_EQ(leftover_scan_result_json({}), R"({"items":[],"scanMs":0,"warnings":[],"partial":false})");
    EXPECT_EQ(leftover_delete_result_json({{"x"}, {}, "C:\\B"}),
              R"({"deleted":["x"],"failed":[],"backupDir":"C:\\B"})");
    EXPECT_EQ(force_remove_result_json({}),
              R"({"killedProcesses":0,"deleted":[],"failed":[],"backupDir":"","remaining":[]})");
    // An item may come as an array in field order or as an object with names. The value may be
    // left out and becomes empty, and an unknown field such as "extra" is ignored; a missing
    // confidence, tested below, fails the whole payload.
    auto items = read_registry_scan_payload(R"({"items":[["task","\\T","d","weak"],{"kind":"service","path":"S",)"
                                            R"("detail":"d","confidence":"strong","extra":1}]})");
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)[0], (LeftoverItem{"task", "\\T", "d", "weak", ""}));
    EXPECT_EQ((*items)[1].value, "");
    EXPECT_FALSE(read_registry_scan_payload(R"({"items":[{"kind":"x","path":"p","detail":"d"}]})"));

    const std::string manifest = leftover_manifest_json("2026-12-17T19:00:00Z", "C:\\Apps\\PhotoTool", "HKLM\\X",
                                                        {LeftoverItem{"file", "C:\\a", "why", "weak", ""}});
    // Compared as full text, so names in alphabetical order, the indent of two spaces and the
    // doubled backslashes are all part of the form. Of the request, only the install location and
    // program key are written.
    EXPECT_EQ(manifest,
              "{\n"
              "  \"created\": \"2026-12-17T19:00:00Z\",\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"confidence\": \"weak\",\n"
              "      \"detail\": \"why\",\n"
              "      \"kind\": \"file\",\n"
              "      \"path\": \"C:\\\\a\",\n"
              "      \"value\": \"\"\n"
              "    }\n"
              "  ],\n"
              "  \"request\": {\n"
              "    \"installLocation\": \"C:\\\\Apps\\\\PhotoTool\",\n"
              "    \"programKey\": \"HKLM\\\\X\"\n"
              "  }\n"
              "}");
}

// ---- Preinstalled applications ---------------------------------------------------------------

TEST(Bloatware, EmbeddedListReadsAndNeverOffersSystemParts) {
    auto db = read_bloat_db(bloatware_db_text());
    ASSERT_TRUE(db) << db.error();
    EXPECT_GE(db->apps.size(), 30u);
    for (const auto& app : db->apps) {
        EXPECT_FALSE(app.descriptionEn.empty()) << app.displayName;
        EXPECT_FALSE(app.descriptionEs.empty()) << app.displayName;
        for (const auto& pattern : app.patterns) {
            // The words below are lower case and unbroken, so the pattern is squashed before the
            // search. Otherwise a pattern with other case or separators could slip past the check.
            const std::string p = squashed(pattern);
            for (const char* never : {"windowsstore", "desktopappinstaller", "webview", "vclibs", "microsoftedge"}) {
                EXPECT_EQ(p.find(never), std::string::npos) << pattern;
            }
        }
        // Reads as "preselected implies safe to remove". An entry may be safe without being
        // preselected, but not the other way round.
        EXPECT_TRUE(!app.preSelected || app.safeToRemove) << app.displayName;
    }
}

TEST(Bloatware, RowsFromTheScriptAndTheRegisteredPrograms) {
    auto db = read_bloat_db(bloatware_db_text());
    ASSERT_TRUE(db);
    // Six packages go in and three rows come out: the store, the WebView runtime and the Edge
    // package are dropped. The other three show the three origins: a match in the list, a package
    // not in it, and one whose name is also under "provisioned".
    const std::string out =
        R"({"packages":[{"Name":"Microsoft.BingWeather","PackageFullName":"Microsoft.BingWeather_4.0_x64","InstallLocation":"C:\\P\\W"},)"
        R"({"Name":"Microsoft.WindowsStore","PackageFullName":"S"},{"Name":"Microsoft.WebView2Runtime","PackageFullName":"W"},)"
        R"({"Name":"Microsoft.MicrosoftEdge.Stable","PackageFullName":"E"},)"
        R"({"Name":"Vendor.Tool","PackageFullName":"Vendor.Tool_1"},{"Name":"Oem.Helper","PackageFullName":"Oem.Helper_1"}],)"
        R"("provisioned":["Oem.Helper"]})";
    const auto rows = describe_packages(*db, out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].origin, "curated");
    EXPECT_EQ(rows[0].display_name, "Weather");
    EXPECT_EQ(rows[0].install_location, "C:\\P\\W");
    EXPECT_TRUE(rows[0].pre_selected);
    EXPECT_EQ(rows[1].origin, "user");
    EXPECT_EQ(rows[1].impact, "unknown");
    EXPECT_EQ(rows[2].origin, "preinstalled");
    EXPECT_EQ(rows[2].impact, "low");
    // Packages outside the list are shown but carry no promise: they are neither marked safe nor
    // preselected, and their category falls back to "other".
    for (const auto& row : {rows[1], rows[2]}) {
        EXPECT_FALSE(row.safe_to_remove);
        EXPECT_FALSE(row.pre_selected);
        EXPECT_EQ(row.category, "other");
    }
    EXPECT_TRUE(describe_packages(*db, "not json").empty()) << "a bad answer is logged and the scan goes on";

    InstalledProgram spotify;
    spotify.displayName = "Spotify";
    spotify.uninstallString = "C:\\S\\Spotify.exe /uninstall";
    InstalledProgram other;
    other.displayName = "Notepad Plus";
    // Only programs that match the list give a row, so "Notepad Plus" disappears. The row's name
    // is built from a fixed prefix and the entry's name, while the uninstall command is passed on
    // unchanged.
    const auto win32 = curated_win32_rows(*db, {other, spotify});
    ASSERT_EQ(win32.size(), 1u);
    EXPECT_EQ(win32[0].name, "win32::db::Spotify");
    EXPECT_EQ(win32[0].origin, "win32");
    EXPECT_EQ(win32[0].uninstall_string, spotify.uninstallString);

    // Characters with a meaning to a command shell make a name unsafe. The dot has to stay
    // allowed, since ordinary package names contain it.
    EXPECT_TRUE(unsafe_app_name("a;b"));
    EXPECT_TRUE(unsafe_app_name("$(x)"));
    EXPECT_FALSE(unsafe_app_name("Microsoft.BingWeather"));

    auto read = read_appx_packages(
        R"([{"Name":"Vendor.App","PackageFullName":"Vendor.App_1.0_x64","InstallLocation":"C:\\Apps\\V"}])");
    ASSERT_TRUE(read);
    // Input names such as PackageFullName are accepted, but the output uses the snake_case form.
    // Fields that were not given are written with empty or false defaults.
    EXPECT_EQ(appx_packages_json(*read),
              R"([{"name":"Vendor.App","package_full_name":"Vendor.App_1.0_x64","install_location":"C:\\Apps\\V",)"
              R"("origin":"","display_name":"","publisher":"","category":"","impact":"","description_en":"",)"
              R"("description_es":"","safe_to_remove":false,"pre_selected":false,"related_services":[],)"
              R"("uninstall_string":"","quiet_uninstall_string":""}])");
    // "name" and "Name" fill the same field, so the second is a duplicate. Column 19 is the
    // closing quote of the second key, the point at which the reader knows its name.
    EXPECT_EQ(read_appx_packages(R"([{"name":"a","Name":"b","package_full_name":"c"}])").error(),
              "duplicate field `name` at line 1 column 19");
    EXPECT_FALSE(read_appx_packages(R"([{"Name":"a"}])"));
}

}  // namespace
}  // namespace od::programs
