// The leftover scan, deletion and forced removal on a real tree standing for drive C, with
// stand-ins for powershell, reg, schtasks and sc in a tools folder, the Linux trash, and real
// processes inside and beside a program's folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/file_fixture.h"
#include "platform/linux/file_system_linux.h"
#include "platform/linux/files_linux.h"
#include "programs/bloatware.h"
#include "programs/leftover_removal.h"

// Runs the leftover and bloatware code against a temporary directory mapped as drive C and checks
// three things afterwards: the returned result, the tree and the commands that were issued. Each
// test builds its own Machine, which writes shell scripts under the names of the Windows tools.
// Those scripts either append their arguments to one shared log or copy a prepared answer to the
// file the caller named. Answers therefore have to be set before the call under test, and order is
// checked by comparing positions in the log. The forced-removal tests that stop or spare processes
// start real ones from copies of sleep.
extern char** environ;

namespace od::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Single backslashes at run time. The inventories below need the same key inside JSON, where each
// backslash is doubled, so they spell it again with four backslashes in the source instead of
// using this constant.
constexpr const char* kKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PhotoTool";

// A file that is missing gives an empty string, not an error, so a log nobody wrote to simply
// contains none of the commands searched for.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces a file that is already there, which is what lets a test override the answers Machine's
// constructor wrote. The temporary stream is closed at the end of the statement, so the text is on
// disk before the next step reads it.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void tool(const fs::path& path, const std::string& body) {
    write(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// A whole computer for one test. The order of the members matters: the three temporary folders
// come first because later members are built from their paths, and the contexts come last because
// they are built from everything above them. The boot-time callback captures this, so a Machine
// must stay where it was constructed and not be copied or moved.
struct Machine {
    platform::file_fixture::TempDir drive;
    platform::file_fixture::TempDir tools;
    platform::file_fixture::TempDir data;
    platform::FakeRegistry registry;
    platform::FakeEnvironment environment{{{"SystemDrive", "C:"},
                                           {"SystemRoot", "C:\\Windows"},
                                           {"ProgramFiles", "C:\\Program Files"},
                                           {"ProgramData", "C:\\ProgramData"},
                                           {"USERPROFILE", "C:\\Users\\ana"},
                                           {"PUBLIC", "C:\\Users\\Public"},
                                           {"APPDATA", "C:\\Users\\ana\\AppData\\Roaming"},
                                           {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"},
                                           {"TEMP", "C:\\Users\\ana\\AppData\\Local\\Temp"}}};
    // This moment is 2027-01-15T08:00:00Z, the time the deletion test expects in its manifest. No
    // test moves the clock, so two deletions in one test fall in the same second.
    platform::FakeClock clock{std::chrono::system_clock::from_time_t(1'800'000'000)};
    // C:\Apps\PhotoTool becomes the folder Apps/PhotoTool below the temporary drive, so a test can
    // prepare files by their native path and name them to the program by their Windows path.
    std::unique_ptr<platform::FileSystem> files = platform::make_mapped_file_system({{'C', drive.path()}});
    std::unique_ptr<platform::ProcessRunner> processes = platform::make_process_runner({tools.path(), {}});
    platform::FakeFolders folders{data.path()};
    platform::FakeRecycleBin bin;
    platform::FakeProcessList process_list;
    UninstallState state{clock};
    // Read by the callback below at the time of each call, so assigning another value later acts
    // as a restart of the computer.
    std::string boot = "boot-1";
    ProgramsContext programs{registry,    *processes, *files,
                             environment, clock,      [this] {
                                 return std::expected<std::string, std::string>(boot); }};
    // Uses the fake bin and the fake process list. Tests that need the Linux trash or real
    // processes build a second context from the same parts.
    LeftoverContext context{programs, folders, bin, process_list, {}, {}};

    Machine() {
        for (const char* folder :
             {"Program Files", "ProgramData", "Users/ana/AppData/Local/Temp", "Users/ana/AppData/Roaming",
              "Users/ana/Desktop", "Users/Public/Desktop", "Windows"}) {
            fs::create_directories(drive.path() / folder);
        }
        // The install folder exists from the start but is empty; tests that need something in it
        // add it themselves.
        fs::create_directories(drive.path() / "Apps" / "PhotoTool");
        // By default no program is registered and the script finds nothing, so a test states just
        // the entries it is about.
        inventory("[]");
        scan_answer(R"({"items":[]})");
        // reg: exports write a file, one key refuses; everything is logged in order.
        tool(tools.path() / "reg.exe", "echo \"reg $*\" >> \"" + log_path().string() +
                                           "\"\n"
                                           "case \"$1\" in export) case \"$2\" in *FailExport*) exit 1;; esac; "
                                           "echo \"exported $2\" > \"$3\";; esac\nexit 0\n");
        // The query's answer goes to standard output, unlike reg's export, which writes the file
        // it is given. The deletion test finds this text again as the task's backup.
        tool(tools.path() / "schtasks.exe", "echo \"schtasks $*\" >> \"" + log_path().string() +
                                                "\"\ncase \"$1\" in /query) echo '<Task/>';; esac\nexit 0\n");
        tool(tools.path() / "sc.exe", "echo \"sc $*\" >> \"" + log_path().string() + "\"\nexit 0\n");
        // PowerShell: the leftover script (it gets a tokens file) or the program inventory.
        tool(tools.path() / "powershell.exe",
             "while [ $# -gt 0 ]; do case \"$1\" in -ResultsFile) out=\"$2\";; -TokensFile) tokens=\"$2\";; esac; "
             "shift; done\n"
             "if [ -n \"$tokens\" ]; then cp \"$tokens\" \"" +
                 (tools.path() / "last-tokens").string() + "\"; cp \"" + (tools.path() / "scan").string() +
                 "\" \"$out\"; else cp \"" + (tools.path() / "inventory").string() + "\" \"$out\"; fi\n");
    }

    fs::path log_path() const { return tools.path() / "log"; }
    std::string log() const { return slurp(log_path()); }
    void inventory(const std::string& json) { write(tools.path() / "inventory", json); }
    void scan_answer(const std::string& json) { write(tools.path() / "scan", json); }
    // Takes a relative path with forward slashes. A leading slash would make it absolute, and
    // joining would then drop the temporary drive and point at the real file system.
    fs::path c(const std::string& rest) const { return drive.path() / rest; }

    // The request for the registered program as it should be. Tests copy it and change a single
    // field to see that field refused.
    LeftoverScanRequest request() const {
        return LeftoverScanRequest{"PhotoTool", kKey, "Acme", "C:\\Apps\\PhotoTool", "", "", ""};
    }
};

// Compares kind and path exactly, including case, and returns the first match or null. The pointer
// leads into the caller's vector, so the vector has to outlive it and stay unchanged.
const LeftoverItem* find(const std::vector<LeftoverItem>& items, std::string_view kind, std::string_view path) {
    for (const auto& item : items) {
        if (item.kind == kind && item.path == path) return &item;
    }
    return nullptr;
}

TEST(LeftoverScan, FilesFromTheWalkAndScriptItemsWithinTheAllowedAreas) {
    Machine m;
    write(m.c("Users/ana/AppData/Local/PhotoTool/settings.json"), R"({"home":"C:\\Apps\\PhotoTool"})");
    write(m.c("Users/ana/AppData/Local/Temp/PhotoTool/tmp.bin"), "x");
    write(m.c("Users/ana/Desktop/PhotoTool.lnk"), "C:\\Apps\\PhotoTool\\phototool.exe");
    // The name starts with the program's own, but the inventory below gives this folder to another
    // installed program, so the scan must leave it out.
    write(m.c("Program Files/PhotoTool Shared/shared.dll"), "");
    m.inventory(
        R"([{"key":"HKLM\\X\\Shared","displayName":"Shared","installLocation":"C:\\Program Files\\PhotoTool Shared"}])");
    // The script's answer is not taken as it stands. It mixes items that belong to the program
    // with a key and a task under Microsoft's names, a system service and a file in System32, and
    // some of the latter are marked strong: confidence does not get an item past the checks.
    m.scan_answer(
        R"({"items":[)"
        R"({"kind":"registry","path":"HKCU\\Software\\Acme\\PhotoTool","detail":"d","confidence":"weak"},)"
        R"({"kind":"registry","path":"HKCU\\Software\\Microsoft\\PhotoTool","detail":"d","confidence":"weak"},)"
        R"({"kind":"task","path":"\\PhotoTool Update","detail":"d","confidence":"strong"},)"
        R"({"kind":"task","path":"\\Microsoft\\Windows\\PhotoTool","detail":"d","confidence":"strong"},)"
        R"({"kind":"service","path":"PhotoSvc","detail":"d","confidence":"strong"},)"
        R"({"kind":"service","path":"Tcpip","detail":"d","confidence":"weak"},)"
        R"({"kind":"file","path":"C:\\Windows\\System32\\x.dll","detail":"d","confidence":"strong"}]})");
    // The two services differ in their ImagePath. PhotoSvc runs from the install folder, written
    // with quotes as the registry often has it, while Tcpip points into System32; the script
    // reports both and just the first may be offered.
    auto services = m.registry.create(platform::Hive::local_machine, "SYSTEM\\CurrentControlSet\\Services\\PhotoSvc",
                                      platform::key_access::all);
    ASSERT_TRUE(services);
    ASSERT_TRUE((*services)->set_value("ImagePath", platform::RegValue::expand_sz("\"C:\\Apps\\PhotoTool\\svc.exe\"")));
    auto tcpip = m.registry.create(platform::Hive::local_machine, "SYSTEM\\CurrentControlSet\\Services\\Tcpip",
                                   platform::key_access::all);
    ASSERT_TRUE((*tcpip)->set_value("ImagePath", platform::RegValue::expand_sz("C:\\Windows\\System32\\svchost.exe")));

    auto result = scan_leftovers(m.context, m.state, m.request());
    ASSERT_TRUE(result) << result.error();
    const auto& items = result->items;
    // The script's answer does not mention this folder, so finding it shows that the scan adds
    // items of its own to those the script reports.
    const auto* install = find(items, "folder", "C:\\Apps\\PhotoTool");
    ASSERT_TRUE(install);
    EXPECT_EQ(install->confidence, "strong");
    EXPECT_TRUE(find(items, "registry", "HKCU\\Software\\Acme\\PhotoTool"));
    EXPECT_FALSE(find(items, "registry", "HKCU\\Software\\Microsoft\\PhotoTool"));
    EXPECT_TRUE(find(items, "task", "\\PhotoTool Update"));
    EXPECT_FALSE(find(items, "task", "\\Microsoft\\Windows\\PhotoTool"));
    EXPECT_TRUE(find(items, "service", "PhotoSvc"));
    EXPECT_FALSE(find(items, "service", "Tcpip"));
    EXPECT_FALSE(find(items, "file", "C:\\Windows\\System32\\x.dll"));
    const auto* folder = find(items, "folder", "C:\\Users\\ana\\AppData\\Local\\PhotoTool");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->confidence, "strong");
    EXPECT_TRUE(find(items, "folder", "C:\\Users\\ana\\AppData\\Local\\Temp\\PhotoTool"));
    const auto* shortcut = find(items, "file", "C:\\Users\\ana\\Desktop\\PhotoTool.lnk");
    ASSERT_TRUE(shortcut);
    EXPECT_EQ(shortcut->confidence, "weak");
    EXPECT_FALSE(find(items, "folder", "C:\\Program Files\\PhotoTool Shared")) << "another program's folder";
    EXPECT_FALSE(result->partial);

    // The tokens reach the script only as data in its input file.
    const std::string tokens = slurp(m.tools.path() / "last-tokens");
    // The name and the folder arrive in lower case. The doubled backslashes are JSON escapes in
    // the file, so the second search text stands for c:\apps\phototool.
    EXPECT_NE(tokens.find("\"aliases\":[\"phototool\""), std::string::npos) << tokens;
    EXPECT_NE(tokens.find("c:\\\\apps\\\\phototool"), std::string::npos) << tokens;
}

// Each block has its own Machine, so the running flag, the pending record or the broken answer of
// one case cannot cause the refusal expected in the next.
TEST(LeftoverScan, RefusalsAndFailures) {
    {
        Machine m;
        auto blank = m.request();
        // Spaces alone count as no name.
        blank.name = "   ";
        EXPECT_EQ(scan_leftovers(m.context, m.state, blank).error(), kNameRequired);
        // The same Machine now gets a valid request, so the refusal can come from the running
        // uninstall alone.
        m.state.running = true;
        EXPECT_EQ(scan_leftovers(m.context, m.state, m.request()).error(), kScanWhileUninstalling);
    }
    {
        Machine m;
        // The record is in lower case and ends in a backslash, while the request says
        // C:\Apps\PhotoTool. Both must be taken for the same folder, and both the scan and the
        // deletion must then refuse.
        ASSERT_TRUE(record_pending(m.registry, m.boot, Pending{"c:\\apps\\phototool\\", outcome_of(3010, true)}));
        EXPECT_EQ(scan_leftovers(m.context, m.state, m.request()).error(), kPendingRemoval);
        EXPECT_EQ(delete_leftovers(m.context, m.state, {{"file", "C:\\Apps\\PhotoTool\\a", "d", "weak", ""}},
                                   DeleteScope{"C:\\Apps\\PhotoTool", kKey, kKey})
                      .error(),
                  kPendingRemoval);
        m.boot = "boot-2";  // after a restart the ledger no longer holds it
        EXPECT_TRUE(scan_leftovers(m.context, m.state, m.request()));
    }
    {
        Machine m;
        // Valid JSON of the wrong shape: kind is a number where text is expected. It must be
        // reported as a failure of the script, with the detail after it, and not as a scan that
        // found nothing.
        m.scan_answer("{\"items\":[{\"kind\":1}]}");
        const auto error = scan_leftovers(m.context, m.state, m.request()).error();
        EXPECT_TRUE(error.starts_with(std::string(kScriptFailed))) << error;
        EXPECT_NE(error.find("Invalid leftover scan response: "), std::string::npos) << error;
    }
    {
        // Without a tools folder nothing can be asked: the page shows this text.
        Machine m;
        auto bare = platform::make_process_runner({});
        // Everything but the process runner is taken from the Machine, so the failure comes from
        // the runner having no tools to start.
        ProgramsContext programs{m.registry, *bare, *m.files, m.environment, m.clock, m.programs.boot_time};
        LeftoverContext context{programs, m.folders, m.bin, m.process_list, {}, {}};
        EXPECT_TRUE(scan_leftovers(context, m.state, m.request()).error().starts_with("program scan failed to run: "));
    }
}

TEST(LeftoverDelete, BacksUpFirstAndKeepsWhatCouldNotBeSaved) {
    Machine m;
    write(m.c("Users/ana/AppData/Local/PhotoTool/a.json"), "{}");
    // Gives the service an ImagePath inside the install folder, the link that sets PhotoSvc apart
    // from Tcpip in the scan test.
    auto services = m.registry.create(platform::Hive::local_machine, "SYSTEM\\CurrentControlSet\\Services\\PhotoSvc",
                                      platform::key_access::all);
    ASSERT_TRUE((*services)->set_value("ImagePath", platform::RegValue::sz("C:\\Apps\\PhotoTool\\svc.exe")));
    // Nine entries: five that go and four that stay. Of those four, one has an export that fails,
    // two lie outside the allowed areas, of which AppData\Local is the parent of a folder that may
    // go, and one has a kind the deletion does not know.
    const std::vector<LeftoverItem> items = {
        {"registry", "HKCU\\Software\\Acme\\PhotoTool", "d", "weak", ""},
        {"registry", "HKCU\\Software\\FailExport\\PhotoTool", "d", "weak", ""},
        {"registry-value", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "d", "strong", "PhotoTool"},
        {"task", "\\PhotoTool Update", "d", "strong", ""},
        {"service", "PhotoSvc", "d", "strong", ""},
        {"folder", "C:\\Users\\ana\\AppData\\Local\\PhotoTool", "d", "strong", ""},
        {"folder", "C:\\Users\\ana\\AppData\\Local", "d", "strong", ""},
        {"registry", "HKLM\\SOFTWARE\\Classes\\PhotoTool", "d", "weak", ""},
        {"shortcut", "C:\\x", "d", "weak", ""},
    };
    auto result = delete_leftovers(m.context, m.state, items, DeleteScope{"C:\\Apps\\PhotoTool", kKey, kKey});
    ASSERT_TRUE(result) << result.error();

    const fs::path folder = result->backupDir;
    EXPECT_EQ(folder.parent_path(), m.data.path() / "ProgramData" / "OrvaneZuzud" / "leftover-backups");
    // Exact equality within the permission bits: the owner has full access, the group and others
    // none.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // The expected manifest is built from the full list, so it also records the entries that were
    // refused or could not be backed up.
    EXPECT_EQ(slurp(folder / "manifest.json"),
              leftover_manifest_json("2027-01-15T08:00:00Z", "C:\\Apps\\PhotoTool", kKey, items));
    EXPECT_EQ(slurp(folder / "reg-000.reg"), "exported HKCU\\Software\\Acme\\PhotoTool\n");
    EXPECT_EQ(slurp(folder / "task-000.xml"), "<Task/>\n");

    const std::string log = m.log();
    const auto export_at = log.find("reg export HKCU\\Software\\Acme\\PhotoTool");
    const auto delete_at = log.find("reg delete HKCU\\Software\\Acme\\PhotoTool /f");
    ASSERT_NE(export_at, std::string::npos) << log;
    ASSERT_NE(delete_at, std::string::npos) << log;
    EXPECT_LT(export_at, delete_at);
    EXPECT_EQ(log.find("reg delete HKCU\\Software\\FailExport"), std::string::npos) << "not deleted without a backup";
    // A registry value is removed by name with /v. Without it the command would remove the whole
    // Run key, with the startup entries of other programs.
    EXPECT_NE(log.find("reg delete HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v PhotoTool /f"),
              std::string::npos);
    EXPECT_LT(log.find("schtasks /query /tn \\PhotoTool Update /xml"),
              log.find("schtasks /delete /tn \\PhotoTool Update /f"));
    // A service is backed up by exporting its key under Services, which has to happen before sc
    // removes the service.
    EXPECT_LT(log.find("reg export HKLM\\SYSTEM\\CurrentControlSet\\Services\\PhotoSvc"),
              log.find("sc delete PhotoSvc"));

    // The bin receives the native path, not the C: spelling, and holds just the one folder that
    // was allowed.
    ASSERT_EQ(m.bin.recycled().size(), 1u);
    EXPECT_EQ(m.bin.recycled()[0], m.c("Users/ana/AppData/Local/PhotoTool"));
    EXPECT_EQ(result->deleted.size(), 5u);
    // Failures keep the order of the request, and each text names the kind, the path and the
    // reason.
    const std::vector<std::string> failed = {
        "registry HKCU\\Software\\FailExport\\PhotoTool \u2014 backup failed; not deleted",
        "folder C:\\Users\\ana\\AppData\\Local \u2014 refused: outside the allowed roots",
        "registry HKLM\\SOFTWARE\\Classes\\PhotoTool \u2014 refused: outside the allowed roots",
        "shortcut C:\\x \u2014 refused: invalid entry",
    };
    EXPECT_EQ(result->failed, failed);

    // A second deletion in the same second gets its own folder.
    auto again = delete_leftovers(m.context, m.state, {items[0]}, DeleteScope{"C:\\Apps\\PhotoTool", kKey, kKey});
    ASSERT_TRUE(again);
    // The clock has not moved, so the folder name would be the same again; the suffix keeps the
    // first backup from being overwritten.
    EXPECT_EQ(again->backupDir, result->backupDir + "-1");
}

TEST(LeftoverDelete, RefusesARegisteredProgramAndWhileUninstalling) {
    Machine m;
    // The key ends in PHOTOTOOL here and in PhotoTool in the scope. Registry keys ignore case, so
    // the program still counts as registered and its leftovers may not go.
    m.inventory(std::string(R"([{"key":")") +
                "HKLM\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\PHOTOTOOL" +
                R"(","displayName":"PhotoTool","installLocation":"C:\\Apps\\PhotoTool"}])");
    const std::vector<LeftoverItem> items = {{"registry", "HKCU\\Software\\Acme\\PhotoTool", "d", "weak", ""}};
    EXPECT_EQ(delete_leftovers(m.context, m.state, items, DeleteScope{"C:\\Apps\\PhotoTool", kKey, kKey}).error(),
              kStillRegistered);
    // The program is still registered as well, so the different error shows that a running
    // uninstall is checked before the registration.
    m.state.running = true;
    EXPECT_EQ(delete_leftovers(m.context, m.state, items, DeleteScope{"C:\\Apps\\PhotoTool", kKey, kKey}).error(),
              kDeleteWhileUninstalling);
    // Both refusals come before anything is written: not even the backup folder has been made.
    EXPECT_FALSE(fs::exists(m.data.path() / "ProgramData" / "OrvaneZuzud" / "leftover-backups"));
}

TEST(LeftoverDelete, FilesGoToTheLinuxTrash) {
    Machine m;
    platform::file_fixture::TempDir trash_home;
    // The real trash takes the place of the fake bin, so this test sees the folder leave the drive
    // and arrive with its contents under the trash's files directory.
    auto trash = platform::make_xdg_trash(trash_home.path() / "Trash");
    write(m.c("ProgramData/PhotoTool/state.dat"), "state");
    LeftoverContext context{m.programs, m.folders, *trash, m.process_list, {}, {}};
    auto result = delete_leftovers(context, m.state, {{"folder", "C:\\ProgramData\\PhotoTool", "d", "strong", ""}},
                                   DeleteScope{"C:\\Apps\\PhotoTool", kKey, kKey});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->deleted, std::vector<std::string>{"folder C:\\ProgramData\\PhotoTool"});
    EXPECT_FALSE(fs::exists(m.c("ProgramData/PhotoTool")));
    EXPECT_EQ(slurp(trash_home.path() / "Trash" / "files" / "PhotoTool" / "state.dat"), "state");
}

// Starts a process whose executable really lies in the given folder, which a link to /bin/sleep
// would not give. It ends by itself after 30 seconds should a test stop early. The process is a
// child of the test, which has to wait for it once it has ended.
pid_t start_copy_of_sleep(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    const std::string program = exe.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

// Polls up to 100 times, 20 ms apart, so about two seconds. Waiting is needed because a killed
// child still answers to its pid until it is reaped. Success reaps it, so a second call for the
// same pid would return false.
bool ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ForcedRemoval, StopsOnlyWhatRunsInsideTheRegisteredFolder) {
    Machine m;
    auto list = platform::default_process_list();
    LeftoverContext context{m.programs, m.folders, m.bin, *list, {}, {}};
    // The install location is recorded with quotes around it and a backslash at the end, as some
    // installers write it. It must still match the plain C:\Apps\PhotoTool of the request.
    m.inventory(std::string(R"([{"key":")") +
                "HKLM\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\PhotoTool" +
                R"(","displayName":"PhotoTool","installLocation":"\"C:\\Apps\\PhotoTool\\\""}])");
    // The program's own uninstall key is strong and the vendor key weak. The forced removal is
    // expected to delete the first and hand the second back as remaining.
    m.scan_answer(R"({"items":[{"kind":"registry","path":")" +
                  std::string("HKLM\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\PhotoTool") +
                  R"(","detail":"own","confidence":"strong"},)"
                  R"({"kind":"registry","path":"HKCU\\Software\\Acme\\PhotoTool","detail":"d","confidence":"weak"}]})");
    const pid_t inside = start_copy_of_sleep(m.c("Apps/PhotoTool/bin/phototool.exe"));
    // The folder's name begins with the registered one, so comparing paths as plain text prefixes
    // would stop this process too.
    const pid_t beside = start_copy_of_sleep(m.c("Apps/PhotoTool2/phototool.exe"));

    // A folder that is not the registered one: nothing stops, nothing goes.
    auto other = m.request();
    // The folder exists and has a process in it, but it is not what the inventory holds for this
    // key, and the inventory decides.
    other.installLocation = "C:\\Apps\\PhotoTool2";
    EXPECT_EQ(kill_processes_in_folder(context, m.state, other).error(), kForceRegistrationChanged);
    auto unknown = m.request();
    unknown.programKey = "HKLM\\X\\Nothing";
    EXPECT_EQ(kill_processes_in_folder(context, m.state, unknown).error(), kForceRegistrationChanged);
    // Signal 0 delivers nothing; it asks whether the process exists.
    EXPECT_EQ(kill(inside, 0), 0);

    auto result = kill_processes_in_folder(context, m.state, m.request());
    ASSERT_TRUE(result) << result.error();
    // Two copies are running, and the count covers just the one inside the folder.
    EXPECT_EQ(result->killedProcesses, 1u);
    EXPECT_TRUE(ended(inside));
    EXPECT_EQ(kill(beside, 0), 0) << "a process beside the folder keeps running";
    // The process beside the folder is the test's to end and reap; nothing else would stop it
    // before its 30 seconds are over.
    kill(beside, SIGKILL);
    waitpid(beside, nullptr, 0);

    // The key of a registered program goes here, where a plain deletion would have refused with
    // kStillRegistered.
    EXPECT_NE(std::find(result->deleted.begin(), result->deleted.end(), std::string("registry ") + kKey),
              result->deleted.end());
    EXPECT_NE(std::find(result->deleted.begin(), result->deleted.end(), "folder C:\\Apps\\PhotoTool"),
              result->deleted.end());
    // What is weak is left for the user to decide on.
    ASSERT_EQ(result->remaining.size(), 1u);
    EXPECT_EQ(result->remaining[0].path, "HKCU\\Software\\Acme\\PhotoTool");
    EXPECT_FALSE(result->backupDir.empty());
}

// Reads through another file system and runs `swap` once, right before the step named: another
// program replacing the registered folder between two steps of the forced removal.
class SwappingFileSystem final : public platform::FileSystem {
public:
    // The two moments between judging the folder and acting on it: just before its native path is
    // looked up, and at the first request for its final path after that lookup.
    enum class At { native_path, final_path_after_native };
    // Keeps a reference to the inner file system, which must outlive this one. The folder is
    // compared as exact text, so it has to be spelt as the removal asks for it.
    SwappingFileSystem(const platform::FileSystem& inner, std::string folder, At at, std::function<void()> swap)
        : inner_(inner), folder_(std::move(folder)), at_(at), swap_(std::move(swap)) {}

    std::expected<std::vector<platform::DirEntry>, platform::OsError> list(std::string_view f) const override {
        return inner_.list(f);
    }
    std::expected<platform::FileInfo, platform::OsError> info(std::string_view p) const override {
        return inner_.info(p);
    }
    bool exists(std::string_view p) const override { return inner_.exists(p); }
    std::expected<std::string, platform::OsError> read_head(std::string_view p, std::size_t n) const override {
        return inner_.read_head(p, n);
    }
    std::optional<fs::path> native_path(std::string_view p) const override {
        if (p == folder_) {
            // Runs before the inner lookup, so that lookup already meets the link.
            if (at_ == At::native_path) fire();
            native_seen_ = true;
        }
        return inner_.native_path(p);
    }
    std::expected<std::string, platform::OsError> final_path(std::string_view p) const override {
        // Requests for the final path before the native lookup pass through untouched, so the
        // folder is still judged as the real one; the swap comes after that judgement.
        if (p == folder_ && native_seen_ && at_ == At::final_path_after_native) fire();
        return inner_.final_path(p);
    }

private:
    // Clears the callback after running it, so later lookups do not try the rename a second time.
    void fire() const {
        if (!swap_) return;
        swap_();
        swap_ = nullptr;
    }
    const platform::FileSystem& inner_;
    std::string folder_;
    At at_;
    // Mutable because the lookups that trigger the swap are const in the interface.
    mutable std::function<void()> swap_;
    mutable bool native_seen_ = false;
};

// The registered folder is swapped for a link to the system folder after it was judged: the stop
// acts only on the folder opened once as itself, so what runs in the system folder keeps running.
TEST(ForcedRemoval, AFolderSwappedForALinkAfterItsCheckStopsNothingElsewhere) {
    for (const auto at : {SwappingFileSystem::At::native_path, SwappingFileSystem::At::final_path_after_native}) {
        SCOPED_TRACE(static_cast<int>(at));
        Machine m;
        // Moves the real folder aside and puts a link to Windows under its name, so the path that
        // was judged now leads somewhere else.
        SwappingFileSystem files(*m.files, "C:\\Apps\\PhotoTool", at, [&] {
            fs::rename(m.c("Apps/PhotoTool"), m.c("Apps/PhotoTool.old"));
            fs::create_directory_symlink(m.c("Windows"), m.c("Apps/PhotoTool"));
        });
        // A new context is needed because the Machine's own one reads through the file system that
        // does not swap.
        ProgramsContext programs{m.registry, *m.processes,
                                 files,      m.environment,
                                 m.clock,    [] {
                                     return std::expected<std::string, std::string>("boot-1"); }};
        auto list = platform::default_process_list();
        LeftoverContext context{programs, m.folders, m.bin, *list, {}, {}};
        m.inventory(std::string(R"([{"key":")") +
                    "HKLM\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\PhotoTool" +
                    R"(","displayName":"PhotoTool","installLocation":"C:\\Apps\\PhotoTool"}])");
        // Through the link this process can also be reached as
        // C:\Apps\PhotoTool\System32\svchost.exe, so a stop that followed the path again would end
        // it.
        const pid_t system = start_copy_of_sleep(m.c("Windows/System32/svchost.exe"));

        auto forced = kill_processes_in_folder(context, m.state, m.request());
        // Still running, not a stopped child waiting to be reaped.
        EXPECT_EQ(waitpid(system, nullptr, WNOHANG), 0) << "a process in the system folder was stopped";
        // Besides sparing the process, the call must report the change instead of claiming a
        // removal.
        EXPECT_EQ(forced, std::unexpected(std::string(kForceRegistrationChanged)));
        kill(system, SIGKILL);
        waitpid(system, nullptr, 0);
    }
}

// A folder is decided on itself: a protected folder, however it is spelt, and every folder of the
// protected set, recorded as a program's install folder, is neither offered by the scan nor
// emptied of its processes.
TEST(ForcedRemoval, NeverInAProtectedFolderHoweverItIsSpelt) {
    // The first three are other spellings of C:\Windows: Windows drops dots at the end of a name,
    // and ::$INDEX_ALLOCATION names a folder's own NTFS stream. The rest are protected folders
    // under their usual names.
    const std::string folders[] = {"C:\\Windows.",
                                   "C:\\Windows..",
                                   "C:\\Windows::$INDEX_ALLOCATION",
                                   "C:\\Users\\bob",
                                   "C:\\Users\\Default",
                                   "C:\\Users\\Public",
                                   "C:\\Users\\ana\\Downloads",
                                   "C:\\Users\\ana\\AppData\\Local\\Programs",
                                   "C:\\Recovery",
                                   "C:\\$Recycle.Bin",
                                   "C:\\System Volume Information"};
    for (const auto& folder : folders) {
        Machine m;
        // Makes the folders that the Machine does not already have, so a refusal cannot be put
        // down to the folder being absent.
        for (const char* made :
             {"Users/bob", "Users/Default", "Users/ana/Downloads", "Users/ana/AppData/Local/Programs", "Recovery",
              "$Recycle.Bin", "System Volume Information"}) {
            fs::create_directories(m.c(made));
        }
        // Doubles each backslash for JSON: C:\Users\bob becomes C:\\Users\\bob.
        std::string escaped;
        for (const char c : folder) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        m.inventory(std::string(R"([{"key":")") +
                    "HKLM\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\PhotoTool" +
                    R"(","displayName":"PhotoTool","installLocation":")" + escaped + R"("}])");
        auto request = m.request();
        // Request and inventory agree on the folder, so the refusal below can only come from the
        // folder itself.
        request.installLocation = folder;
        auto forced = kill_processes_in_folder(m.context, m.state, request);
        ASSERT_FALSE(forced) << folder;
        EXPECT_EQ(forced.error(), kForceRegistrationChanged) << folder;
        // The process list was not even asked about the folder, so the refusal came before any
        // attempt to stop something.
        EXPECT_TRUE(m.process_list.folder_requests().empty()) << folder;
        // The scan still succeeds, because other leftovers may be worth showing; it just must not
        // offer a folder.
        auto scanned = scan_leftovers(m.context, m.state, request);
        ASSERT_TRUE(scanned) << folder << ": " << scanned.error();
        for (const auto& item : scanned->items) EXPECT_NE(item.kind, "folder") << folder << " offers " << item.path;
    }
}

TEST(Bloatware, RemovesByNameInARequestFileAfterTheBackup) {
    Machine m;
    // The removal script's stand-in keeps each request and fails the Xbox app.
    tool(m.tools.path() / "powershell.exe",
         "while [ $# -gt 0 ]; do case \"$1\" in -ResultsFile) out=\"$2\";; -RequestFile) req=\"$2\";; esac; "
         "shift; done\n"
         "cat \"$req\" >> \"" +
             (m.tools.path() / "requests").string() + "\"; echo >> \"" + (m.tools.path() / "requests").string() +
             "\"\n"
             "if grep -q GamingApp \"$req\"; then echo '{\"ok\":false}' > \"$out\"; else echo '{\"ok\":true}' > "
             "\"$out\"; fi\n");
    auto db = read_bloat_db(bloatware_db_text());
    ASSERT_TRUE(db);
    const BloatwareContext context{m.programs, m.folders, *db, nullptr};
    const auto failed = remove_bloatware(
        context, {"Microsoft.WindowsMaps", "Bad;Name", "Microsoft.GamingApp", "$(evil)", "Microsoft.BingNews"});
    EXPECT_EQ(failed, std::vector<std::string>{"Microsoft.GamingApp"});
    EXPECT_EQ(slurp(m.tools.path() / "requests"),
              "{\"name\":\"Microsoft.WindowsMaps\"}\n{\"name\":\"Microsoft.GamingApp\"}\n"
              "{\"name\":\"Microsoft.BingNews\"}\n");

    const fs::path backups = m.data.path() / "ProgramData" / "OrvaneZuzud" / "leftover-backups";
    ASSERT_TRUE(fs::exists(backups));
    const fs::path folder = fs::directory_iterator(backups)->path();
    const std::string manifest = slurp(folder / "manifest.json");
    EXPECT_NE(manifest.find("\"Microsoft.WindowsMaps\""), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("Bad;Name"), std::string::npos) << manifest;
    // This service is not among the names passed in; the removal itself adds it, so the manifest
    // has to record it too.
    EXPECT_NE(manifest.find("\"MapsBroker\""), std::string::npos) << manifest;
    const std::string log = m.log();
    ASSERT_NE(log.find("reg export HKLM\\SYSTEM\\CurrentControlSet\\Services\\MapsBroker"), std::string::npos) << log;
    // The service is disabled, not deleted, and its key is exported first so that its former start
    // type can be restored.
    EXPECT_LT(log.find("reg export HKLM\\SYSTEM\\CurrentControlSet\\Services\\MapsBroker"),
              log.find("sc config MapsBroker start= disabled"));
}

TEST(FolderSize, MatchesDuOverTheFiles) {
    Machine m;
    const fs::path root = m.c("ProgramData/Vendor/Cache");
    // Spreads 40 files over seven folders, with sizes from 1 to 39 * 37 + 1 = 1444 bytes, 28900
    // bytes in all. The uneven sizes would show a total rounded to disk blocks.
    for (int i = 0; i < 40; ++i) {
        write(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), std::string(i * 37 + 1, 'x'));
    }
    // The find command below neither follows this link nor counts it, so the computed size has to
    // leave it out as well.
    fs::create_symlink(m.c("Program Files"), root / "link");
    // With -b du counts the bytes of the contents and not the disk blocks, and -c adds a total as
    // the last line, from which tail and cut keep the number.
    const std::string command = "find '" + root.string() + "' -type f -exec du -cb {} + | tail -1 | cut -f1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[64] = {};
    ASSERT_TRUE(fgets(line, sizeof line, pipe));
    pclose(pipe);
    // stoull stops at the line break that fgets leaves at the end of the text.
    EXPECT_EQ(compute_folder_size(*m.files, "C:\\ProgramData\\Vendor\\Cache"), std::stoull(line));
}

}  // namespace
}  // namespace od::programs
