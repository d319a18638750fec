// The launcher status and the cache repair and restore, on a real folder as drive C.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "games/launcher_cache.h"
#include "games/launchers.h"
#include "folder_racer.h"
#include "games_rig.h"
#include "platform/fake/failing_file_system.h"

namespace od::games {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegValue;
using testing::GamesRig;
using testing::kLocal;

const std::string kSaved = std::string(kLocal) + "\\EpicGamesLauncher\\Saved";
const std::string kWeb = kSaved + "\\webcache";
const std::string kWeb4147 = kSaved + "\\webcache_4147";
const std::string kWeb4430 = kSaved + "\\webcache_4430";
const std::string kEpicExe = "C:\\Program Files\\Epic Games\\Launcher\\Portal\\Binaries\\Win64\\EpicGamesLauncher.exe";
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

void uninstall_entry(platform::FakeRegistry& registry, Hive hive, std::string_view key, std::string_view name,
                     std::string_view location) {
    const std::string path = std::string(kUninstall) + std::string(key);
    ASSERT_TRUE(platform::write_value(registry, hive, path, "DisplayName", RegValue::sz(name)));
    ASSERT_TRUE(platform::write_value(registry, hive, path, "InstallLocation", RegValue::sz(location)));
}

const LauncherStatus& row(const std::vector<LauncherStatus>& rows, std::string_view id) {
    for (const auto& r : rows) {
        if (r.id == id) return r;
    }
    throw std::runtime_error("no row " + std::string(id));
}

TEST(LauncherStatus, TableOfInstallsCachesAndRunningProcesses) {
    struct Case {
        const char* what;
        bool local_app_data = true;
        std::function<void(GamesRig&)> setup;
        std::function<void(const std::vector<LauncherStatus>&)> check;
    };
    const Case cases[] = {
        {"nothing installed", true, [](GamesRig&) {},
         [](const std::vector<LauncherStatus>& rows) {
             ASSERT_EQ(rows.size(), 7u);
             const char* ids[] = {"steam", "epic", "rockstar", "gog", "battlenet", "ubisoft", "ea"};
             for (std::size_t i = 0; i < 7; ++i) {
                 EXPECT_EQ(rows[i].id, ids[i]);
                 EXPECT_EQ(rows[i].install_path, std::nullopt) << ids[i];
                 EXPECT_FALSE(rows[i].running) << ids[i];
                 EXPECT_EQ(rows[i].cache_supported, rows[i].id == "epic" || rows[i].id == "ubisoft") << ids[i];
             }
             EXPECT_EQ(row(rows, "epic").caches,
                       (std::vector<LauncherCache>{
                           {kWeb, false, false}, {kWeb4147, false, false}, {kWeb4430, false, false}}));
             EXPECT_TRUE(row(rows, "ubisoft").caches.empty());
         }},
        {"a process name in another case", true, [](GamesRig& rig) { rig.processes.add_names({"STEAMWebHelper.EXE"}); },
         [](const std::vector<LauncherStatus>& rows) {
             EXPECT_TRUE(row(rows, "steam").running);
             EXPECT_FALSE(row(rows, "epic").running);
         }},
        {"a quoted install location", true,
         [](GamesRig& rig) {
             rig.file("C:\\Games\\Valve\\steam.exe");
             uninstall_entry(rig.registry, Hive::local_machine, "Steam", "Steam", "\"C:\\Games\\Valve\"");
         },
         [](const std::vector<LauncherStatus>& rows) {
             EXPECT_EQ(row(rows, "steam").install_path, "C:\\Games\\Valve");
         }},
        {"a relative install location is ignored", true,
         [](GamesRig& rig) {
             rig.file("C:\\Games\\Valve\\steam.exe");
             uninstall_entry(rig.registry, Hive::current_user, "Steam", "Steam", "Games\\Valve");
         },
         [](const std::vector<LauncherStatus>& rows) { EXPECT_EQ(row(rows, "steam").install_path, std::nullopt); }},
        {"a name that merely contains the match, then the default folder", true,
         [](GamesRig& rig) {
             rig.folder("C:\\Redist");
             uninstall_entry(rig.registry, Hive::local_machine, "Redist", "Steamworks Common Redistributables",
                             "C:\\Redist");
             rig.file("C:\\Program Files (x86)\\Steam\\steam.exe");
         },
         [](const std::vector<LauncherStatus>& rows) {
             EXPECT_EQ(row(rows, "steam").install_path, "C:\\Program Files (x86)\\Steam");
         }},
        {"an executable name that is a folder does not count", true,
         [](GamesRig& rig) { rig.folder("C:\\Program Files\\Steam\\steam.exe"); },
         [](const std::vector<LauncherStatus>& rows) { EXPECT_EQ(row(rows, "steam").install_path, std::nullopt); }},
        {"a registry hint in the 32-bit view, unchanged", true,
         [](GamesRig& rig) {
             rig.file("C:\\Ubi\\upc.exe");
             rig.folder("C:\\Ubi\\cache");
             rig.folder("C:\\Ubi\\cache.orvane-launcher-backup");
             auto key = rig.registry.create(Hive::local_machine, "Software\\Ubisoft\\Launcher",
                                            platform::key_access::all, platform::RegistryView::view32);
             ASSERT_TRUE(key);
             ASSERT_TRUE((*key)->set_value("InstallDir", RegValue::sz("C:/Ubi")));
         },
         [](const std::vector<LauncherStatus>& rows) {
             const auto& ubisoft = row(rows, "ubisoft");
             EXPECT_EQ(ubisoft.install_path, "C:/Ubi");
             EXPECT_EQ(ubisoft.caches, (std::vector<LauncherCache>{{"C:\\Ubi\\cache", true, true}}));
         }},
        {"GOG and Battle.net from their default folders", true,
         [](GamesRig& rig) {
             rig.file("C:\\Program Files (x86)\\GOG Galaxy\\GalaxyClient.exe");
             rig.file(std::string(kLocal) + "\\Battle.net\\Battle.net Launcher.exe");
         },
         [](const std::vector<LauncherStatus>& rows) {
             EXPECT_EQ(row(rows, "gog").install_path, "C:\\Program Files (x86)\\GOG Galaxy");
             EXPECT_EQ(row(rows, "battlenet").install_path, std::string(kLocal) + "\\Battle.net");
         }},
        {"Epic caches present, one with its backup", true,
         [](GamesRig& rig) {
             rig.folder(kWeb4147);
             rig.folder(kWeb4147 + ".orvane-launcher-backup");
             rig.file(kWeb4430);
         },
         [](const std::vector<LauncherStatus>& rows) {
             EXPECT_EQ(
                 row(rows, "epic").caches,
                 (std::vector<LauncherCache>{{kWeb, false, false}, {kWeb4147, true, true}, {kWeb4430, false, false}}));
         }},
        {"no LOCALAPPDATA: no Epic caches and no local default folder", false,
         [](GamesRig& rig) { rig.file("C:\\Users\\ann\\AppData\\Local\\GOG Galaxy\\GalaxyClient.exe"); },
         [](const std::vector<LauncherStatus>& rows) {
             EXPECT_TRUE(row(rows, "epic").caches.empty());
             EXPECT_TRUE(row(rows, "epic").cache_supported);
             EXPECT_EQ(row(rows, "gog").install_path, std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GamesRig rig(c.local_app_data);
        const std::string root(kUninstall.substr(0, kUninstall.size() - 1));
        ASSERT_TRUE(rig.registry.create(Hive::current_user, root, platform::key_access::all));
        c.setup(rig);
        const auto rows = launchers_status(rig.context());
        c.check(rows);
        // One inventory (both views of the user's key) and one snapshot for all seven launchers.
        EXPECT_EQ(rig.processes.snapshots, 1);
        int inventories = 0;
        for (const auto& open : rig.registry.opens()) {
            inventories += open.hive == Hive::current_user && open.path == root && !open.created;
        }
        EXPECT_EQ(inventories, 2);
    }
}

TEST(LauncherStatus, UninstallInventoryDropsRepeatsAndOtherTypes) {
    GamesRig rig;
    uninstall_entry(rig.registry, Hive::current_user, "A", "Epic Games Launcher", "C:\\Epic");
    uninstall_entry(rig.registry, Hive::local_machine, "A", "Epic Games Launcher", "C:\\Epic\\");
    uninstall_entry(rig.registry, Hive::local_machine, "B", "epic games launcher", "C:\\Epic");
    ASSERT_TRUE(platform::write_value(rig.registry, Hive::local_machine, std::string(kUninstall) + "C", "DisplayName",
                                      RegValue::dword(1)));
    ASSERT_TRUE(platform::write_value(rig.registry, Hive::local_machine, std::string(kUninstall) + "C",
                                      "InstallLocation", RegValue::sz("C:\\X")));
    EXPECT_EQ(find_uninstall_install_location(rig.registry),
              (std::vector<UninstallEntry>{{"Epic Games Launcher", "C:\\Epic"}, {"epic games launcher", "C:\\Epic"}}));
}

// ---- Cache repair and restore on real folders ------------------------------------------------

struct CacheRig : GamesRig {
    explicit CacheRig(const fs::path& base = {}) : GamesRig(true, base) { file(kEpicExe); }
    std::expected<LauncherCacheResult, std::string> run(bool restore, std::string_view id = "epic") {
        return run_launcher_cache_operation(context(), lock, id, restore);
    }
    bool there(std::string_view path) const { return fs::exists(host(path)); }
    CacheOperationLock lock;
    std::optional<CacheOperationLock::Guard> held;  // another operation's hold
};

constexpr std::string_view kBackupSuffix = ".orvane-launcher-backup";
// The fake clock's wall time, 2024-01-01 00:00:00 UTC, in nanoseconds.
const std::string kRecoverySuffix = ".orvane-after-repair-1704067200000000000";

TEST(LauncherCache, RepairAndRestoreOverEveryStateOfOneFolder) {
    struct Case {
        const char* what;
        bool cache, backup, restore;
        std::expected<LauncherCacheResult, std::string> expected;
    };
    const std::string b = kWeb4147 + std::string(kBackupSuffix);
    const Case cases[] = {
        {"repair, cache only", true, false, false, LauncherCacheResult{{kWeb4147}, {b}, {}}},
        {"repair, backup only", false, true, false, std::unexpected("No supported cache was found; nothing changed")},
        {"repair, both", true, true, false,
         LauncherCacheResult{{}, {}, {kWeb4147 + ": A backup already exists; restore it first"}}},
        {"repair, neither", false, false, false, std::unexpected("No supported cache was found; nothing changed")},
        {"restore, cache only", true, false, true, std::unexpected("No cache backup was found")},
        {"restore, backup only", false, true, true, LauncherCacheResult{{kWeb4147}, {}, {}}},
        {"restore, both", true, true, true, LauncherCacheResult{{kWeb4147}, {kWeb4147 + kRecoverySuffix}, {}}},
        {"restore, neither", false, false, true, std::unexpected("No cache backup was found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CacheRig rig;
        if (c.cache) rig.file(kWeb4147 + "\\cache.bin", "current");
        if (c.backup) rig.file(b + "\\cache.bin", "saved");
        EXPECT_EQ(rig.run(c.restore), c.expected);
        // What the folders hold afterwards: nothing is ever lost.
        const auto content = [&](std::string_view folder) {
            std::ifstream in(rig.host(std::string(folder) + "\\cache.bin"));
            std::string text;
            std::getline(in, text);
            return text;
        };
        if (c.cache && !c.backup && !c.restore) {
            EXPECT_EQ(content(b), "current");
        }
        if (c.backup && c.restore) {
            EXPECT_EQ(content(kWeb4147), "saved");
        }
        if (c.cache && c.backup && c.restore) {
            EXPECT_EQ(content(kWeb4147 + kRecoverySuffix), "current");
        }
        if (c.cache && c.backup && !c.restore) {
            EXPECT_EQ(content(kWeb4147), "current");
            EXPECT_EQ(content(b), "saved");
        }
    }
}

// Another program of the user swaps the launcher's Saved folder with a link to the system folder
// (which holds a folder of a cache's name) while repairs run, blindly and the moment a folder is
// renamed in it: each repair renames inside the folder it held, never in the system folder.
TEST(LauncherCache, ASavedFolderSwappedForALinkDuringRepairsIsNeverChangedThrough) {
    CacheRig rig(testing::racing_folder());
    rig.folder(kWeb);
    rig.folder(kWeb4147);
    testing::FolderRacer racer(rig.host(kSaved), rig.host("C:\\Windows\\System32"), "webcache_4147", true);
    const fs::path saved = rig.host(kSaved);
    const auto reset = [&] {
        for (const auto& entry : fs::directory_iterator(saved)) fs::remove_all(entry.path());
        fs::create_directories(saved / "webcache");
        fs::create_directories(saved / "webcache_4147");
    };
    const auto repair = [&] { return rig.run(false).has_value(); };
    const auto blind = racer.blind(1000, reset, repair);
    EXPECT_EQ(blind.outside, 0) << blind.swapped << " rounds swapped, " << blind.succeeded << " succeeded";
    const auto watched = racer.watcher(100, reset, repair);
    EXPECT_EQ(watched.outside, 0) << watched.swapped << " rounds swapped, " << watched.succeeded << " succeeded";
}

TEST(LauncherCache, WholeCallRefusalsMoveNothing) {
    struct Case {
        const char* what;
        std::function<void(CacheRig&)> setup;
        std::string id;
        bool restore;
        std::string error;
    };
    const Case cases[] = {
        {"another letter case", {}, "Epic", false, "Unknown launcher"},
        {"empty id", {}, "", false, "Unknown launcher"},
        {"a launcher without caches", {}, "steam", false, "This launcher supports official manual settings only"},
        {"a tray process runs", [](CacheRig& rig) { rig.processes.add_names({"epicwebhelper.exe"}); }, "epic", false,
         "Exit the launcher and its tray processes before changing its cache"},
        {"not installed", [](CacheRig& rig) { fs::remove(rig.host(kEpicExe)); }, "epic", false,
         "Launcher executable not found; refresh after installation"},
        {"Ubisoft not installed, restore", {}, "ubisoft", true, "No cache backup was found"},
        {"the lock held elsewhere", [](CacheRig& rig) { rig.held = rig.lock.try_lock_ignoring_poison(); }, "epic",
         false, "Another cache operation is in progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CacheRig rig;
        rig.folder(kWeb);
        if (c.setup) c.setup(rig);
        EXPECT_EQ(rig.run(c.restore, c.id), std::unexpected(c.error));
        EXPECT_TRUE(rig.there(kWeb));
        EXPECT_FALSE(rig.there(kWeb + std::string(kBackupSuffix)));
    }
}

TEST(LauncherCache, FolderErrorsLeaveTheFolderAndGoOnWithTheOthers) {
    {
        SCOPED_TRACE("a linked ancestor");
        CacheRig rig;
        rig.folder("C:\\Elsewhere\\webcache");
        fs::create_directories(rig.host(std::string(kLocal) + "\\EpicGamesLauncher"));
        fs::create_directory_symlink(rig.host("C:\\Elsewhere"), rig.host(kSaved));
        EXPECT_EQ(rig.run(false),
                  (LauncherCacheResult{{}, {}, {kWeb + ": Linked paths are not supported: " + kSaved}}));
        EXPECT_TRUE(rig.there("C:\\Elsewhere\\webcache"));
        EXPECT_FALSE(rig.there("C:\\Elsewhere\\webcache" + std::string(kBackupSuffix)));
    }
    {
        SCOPED_TRACE("a linked ancestor leading out of the drive");
        CacheRig rig;
        testing::TempFolder outside;
        fs::create_directories(outside.path() / "webcache");
        fs::create_directories(rig.host(std::string(kLocal) + "\\EpicGamesLauncher"));
        fs::create_directory_symlink(outside.path(), rig.host(kSaved));
        EXPECT_EQ(rig.run(false),
                  (LauncherCacheResult{{}, {}, {kWeb + ": Linked paths are not supported: " + kSaved}}));
        EXPECT_TRUE(fs::exists(outside.path() / "webcache"));
    }
    {
        SCOPED_TRACE("a file as cache, another folder still moved");
        CacheRig rig;
        rig.file(kWeb);
        rig.folder(kWeb4430);
        EXPECT_EQ(rig.run(false), (LauncherCacheResult{{kWeb4430},
                                                       {kWeb4430 + std::string(kBackupSuffix)},
                                                       {kWeb + ": Cache path is not a directory"}}));
        EXPECT_TRUE(fs::is_regular_file(rig.host(kWeb)));
    }
    {
        SCOPED_TRACE("a clock before 1970");
        CacheRig rig;
        rig.folder(kWeb);
        rig.folder(kWeb + std::string(kBackupSuffix));
        rig.clock.set_wall(platform::Clock::Wall{} - std::chrono::seconds(1));
        EXPECT_EQ(rig.run(true), (LauncherCacheResult{{}, {}, {kWeb + ": second time provided was later than self"}}));
        EXPECT_TRUE(rig.there(kWeb));
        EXPECT_TRUE(rig.there(kWeb + std::string(kBackupSuffix)));
    }
    {
        SCOPED_TRACE("the recovery name is taken");
        CacheRig rig;
        rig.folder(kWeb);
        rig.folder(kWeb + std::string(kBackupSuffix));
        rig.folder(kWeb + kRecoverySuffix);
        EXPECT_EQ(rig.run(true), (LauncherCacheResult{{}, {}, {kWeb + ": Recovery destination already exists"}}));
    }
}

TEST(LauncherCache, EachRollbackOutcomeIsReportedAndNothingIsLost) {
    const std::string backup = kWeb + std::string(kBackupSuffix);
    const std::string recovery = kWeb + kRecoverySuffix;
    const std::string denied = platform::os_error(platform::kErrorAccessDenied).text();
    struct Case {
        const char* what;
        bool cache_present;
        bool rollback_fails;
        std::string outcome;
    };
    const Case cases[] = {
        {"not attempted", false, false, "not attempted"},
        {"succeeded", true, false, "succeeded; the newer cache is back in place"},
        {"failed", true, true, "failed: " + denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CacheRig rig;
        if (c.cache_present) rig.file(kWeb + "\\newer.bin");
        rig.file(backup + "\\older.bin");
        platform::FailingFileSystem failing(*rig.mapped);
        failing.deny(platform::FsCall::rename_no_replace, backup);
        if (c.rollback_fails) failing.deny(platform::FsCall::rename_no_replace, recovery);
        rig.files = &failing;
        EXPECT_EQ(rig.run(true), (LauncherCacheResult{{},
                                                      {},
                                                      {kWeb + ": Restore failed: " + denied + ". Rollback: " +
                                                       c.outcome + ". Original remains at " + backup}}));
        EXPECT_TRUE(rig.there(backup + "\\older.bin"));
        if (c.rollback_fails) {
            EXPECT_TRUE(rig.there(recovery + "\\newer.bin"));
            EXPECT_FALSE(rig.there(kWeb));
        } else if (c.cache_present) {
            EXPECT_TRUE(rig.there(kWeb + "\\newer.bin"));
            EXPECT_FALSE(rig.there(recovery));
        }
    }
}

// A real process of that name, found by the real process list of this system.
TEST(LauncherCache, ARealTrayProcessMakesARepairRefuse) {
    CacheRig rig;
    rig.folder(kWeb);
    const fs::path helper = rig.drive.path() / "EpicWebHelper.exe";
    fs::copy_file("/bin/sleep", helper);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(helper.c_str(), "EpicWebHelper.exe", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto list = platform::default_process_list();
    GamesContext context = rig.context();
    GamesContext real{context.registry,    context.processes, *list,         context.files,
                      context.environment, context.documents, context.clock, context.logger};
    // The child runs the copy once it has called exec; until then it carries the test's name.
    bool seen = false;
    for (int tries = 0; tries < 250 && !seen; ++tries) {
        auto names = platform::running_process_names(*list);
        seen = names && names->any_of({"EpicWebHelper.exe"});
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!seen) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the copy never ran";
    }
    const auto result = run_launcher_cache_operation(real, rig.lock, "epic", false);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(result,
              std::unexpected(std::string("Exit the launcher and its tray processes before changing its cache")));
    EXPECT_TRUE(rig.there(kWeb));
    EXPECT_FALSE(rig.there(kWeb + std::string(kBackupSuffix)));
}

TEST(LauncherCache, CheckLocalDirectoryRefusesRemoteAndRelativePaths) {
    GamesRig rig;
    rig.folder("C:\\Data");
    struct Case {
        const char* path;
        std::expected<void, std::string> expected;
    };
    const Case cases[] = {
        {"Data\\cache", std::unexpected("An absolute local path is required")},
        {"\\\\server\\share\\cache", std::unexpected("Network and device paths are not supported")},
        {"\\\\?\\C:\\Data\\cache", std::unexpected("Network and device paths are not supported")},
        {"//server/share/cache", std::unexpected("Network and device paths are not supported")},
        {"C:\\Data\\missing\\deeper", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_local_directory(*rig.files, c.path), c.expected) << c.path;
    platform::FailingFileSystem failing(*rig.mapped);
    failing.fail(platform::FsCall::info, 32, "C:\\Data");
    EXPECT_EQ(check_local_directory(failing, "C:\\Data\\cache"),
              std::unexpected("Cannot inspect C:\\Data: " + platform::os_error(32).text()));
}

}  // namespace
}  // namespace od::games
