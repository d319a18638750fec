// The network monitor on the platform fakes: the stored file, identities, rules and the services
// network tuning calls, usage and the daily history, the status, the connection list and the
// commands through the fake shell.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "netmon/netmon_commands.h"
#include "netmon/netmon_state.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/process_identity_fake.h"
#include "platform/fake/socket_tables_fake.h"
#include "platform/file_fixture.h"

namespace od::netmon {
namespace {

using platform::file_fixture::read_file;
using platform::file_fixture::TempDir;

constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::uint64_t kSecond = 10'000'000ULL;

// FILETIME of a UTC calendar time.
std::uint64_t filetime(int y, unsigned m, unsigned d, int hh, int mm) {
    using namespace std::chrono;
    const sys_seconds t = sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm};
    return (static_cast<std::uint64_t>(t.time_since_epoch().count()) + platform::kFiletimeUnixOffsetSeconds) * kSecond;
}

std::chrono::system_clock::time_point wall(int y, unsigned m, unsigned d, int hh, int mm) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm};
}

// One day's bucket of an application in the state, (0, 0) when there is none.
UsagePair bucket(NetmonState& state, const std::string& key, std::string_view day) {
    std::lock_guard lock(state.usage.mutex);
    auto app = state.usage.value.find(key);
    if (app == state.usage.value.end()) return {0, 0};
    const UsagePair* found = find_day(app->second, day);
    return found ? *found : UsagePair{0, 0};
}

struct Rig {
    Rig() {
        app.set_app_data_dir(dir.path());
        // Five hours behind UTC all year, so dates in the tests do not depend on the host.
        ::setenv("TZ", "EST5", 1);
        ::tzset();
    }
    std::filesystem::path file() const { return dir.path() / "smart_connection.json"; }
    void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }

    TempDir dir;
    std::shared_ptr<platform::FakeProcessIdentity> ids = std::make_shared<platform::FakeProcessIdentity>();
    std::shared_ptr<platform::FakeSocketTables> sockets = std::make_shared<platform::FakeSocketTables>();
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>(wall(2025, 3, 8, 5, 10));
    NetmonState state{MonitorDeps{ids, sockets, clock}};
    commands::fake::FakeApp app;
};

constexpr const char* kDefaultFile =
    R"({"policies":{},"device":{"recv_limit":0,"send_limit":0},"exclude_lan":true,"usage":{},"paused":false})";

// ---- The stored file -------------------------------------------------------------------------

struct FileCase {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    // What the next save writes, or the text the load's error must contain.
    std::string saved_or_error;
    bool loads = true;
};

TEST(NetmonStoredFile, ReadsEveryFormAndRefusesDamage) {
    const std::vector<FileCase> cases = {
        {"missing", std::nullopt, kDefaultFile},
        {"empty object", "{}", kDefaultFile},
        {"zero bytes", "", "Cannot read network history: ", false},
        {"legacy blocked list", R"({"blocked":["C:\\Games\\Game.EXE"]})",
         R"({"policies":{"c:\\games\\game.exe":{"priority":0,"recv_limit":0,"send_limit":0,"recv_delay":0,)"
         R"("send_delay":0,"blocked":true,"skipped":false,"pinned":false}},"device":{"recv_limit":0,"send_limit":0},)"
         R"("exclude_lan":true,"usage":{},"paused":false})"},
        {"legacy list over a stored policy",
         R"({"policies":{"a.exe":[3,1,2,0,0,false,false,true]},"blocked":["A.EXE"]})",
         R"({"policies":{"a.exe":{"priority":3,"recv_limit":1,"send_limit":2,"recv_delay":0,"send_delay":0,)"
         R"("blocked":true,"skipped":false,"pinned":true}},"device":{"recv_limit":0,"send_limit":0},)"
         R"("exclude_lan":true,"usage":{},"paused":false})"},
        {"policy without pinned",
         R"({"policies":{"a":{"priority":0,"recv_limit":0,"send_limit":0,"recv_delay":0,"send_delay":0,)"
         R"("blocked":true,"skipped":false}}})",
         "Cannot read network history: missing field `pinned`", false},
        {"policy of seven elements", R"({"policies":{"a":[0,0,0,0,0,true,false]}})",
         "invalid length 7, expected struct Policy with 8 elements", false},
        {"usage keys that differ in case add up, saturating",
         R"({"usage":{"C:\\X.exe":{"2025-01-31":[10,18446744073709551615]},)"
         R"("c:\\x.EXE":{"2025-01-31":[5,2]}},"exclude_lan":false,"paused":true})",
         R"({"policies":{},"device":{"recv_limit":0,"send_limit":0},"exclude_lan":false,)"
         R"("usage":{"c:\\x.exe":{"2025-01-31":[15,18446744073709551615]}},"paused":true})"},
        {"usage pair of one", R"({"usage":{"a":{"d":[1]}}})", "a tuple of size 2", false},
        {"usage pair of three", R"({"usage":{"a":{"d":[1,2,3]}}})", "Cannot read network history: ", false},
        {"neither object nor array", R"("x")", "struct Persisted", false},
        {"array form with defaults at the end", R"([{},[1,2],false])",
         R"({"policies":{},"device":{"recv_limit":1,"send_limit":2},"exclude_lan":false,"usage":{},"paused":false})"},
        {"array form of six elements", R"([{},[0,0],true,{},false,[]])", "Cannot read network history: ", false},
        {"device of one element", R"({"device":[5]})", "struct DevicePolicy with 2 elements", false},
        {"repeated key", R"({"paused":true,"paused":false})", "duplicate field `paused`", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", "Cannot read network history: ", false},
        {"text after the value", "{} x", "Cannot read network history: ", false},
        {"negative limit", R"({"device":{"recv_limit":-1,"send_limit":0}})", "Cannot read network history: ", false},
        // Each number in its field's range and no further.
        {"delay past the largest 64-bit value",
         R"({"policies":{"a":[0,0,0,18446744073709551616,0,false,false,false]}})",
         "Cannot read network history: ", false},
        {"fraction of a limit", R"({"policies":{"a":[0,1.5,0,0,0,false,false,false]}})",
         "Cannot read network history: ", false},
        {"priority past 127", R"({"policies":{"a":[128,0,0,0,0,false,false,false]}})",
         "Cannot read network history: ", false},
        {"device limit past the largest 64-bit value", R"({"device":[0,18446744073709551616]})",
         "Cannot read network history: ", false},
        {"the largest values kept", R"({"policies":{"a":[-128,0,0,18446744073709551615,0,false,false,false]}})",
         R"({"policies":{"a":{"priority":-128,"recv_limit":0,"send_limit":0,"recv_delay":18446744073709551615,)"
         R"("send_delay":0,"blocked":false,"skipped":false,"pinned":false}},"device":{"recv_limit":0,"send_limit":0},)"
         R"("exclude_lan":true,"usage":{},"paused":false})"},
        {"unknown keys skipped", R"({"future":1,"device":{"recv_limit":7,"send_limit":8,"x":0}})",
         R"({"policies":{},"device":{"recv_limit":7,"send_limit":8},"exclude_lan":true,"usage":{},"paused":false})"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        if (c.bytes) r.write(*c.bytes);
        auto loaded = r.state.load(r.app);
        if (!c.loads) {
            ASSERT_FALSE(loaded);
            EXPECT_NE(loaded.error().find(c.saved_or_error), std::string::npos) << loaded.error();
            EXPECT_TRUE(loaded.error().starts_with("Cannot read network history: ")) << loaded.error();
            EXPECT_EQ(r.state.persistence_error(), loaded.error());
            // Unloaded: a save leaves the damaged file as it was.
            r.state.save();
            EXPECT_EQ(read_file(r.file()), *c.bytes);
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error();
        r.state.save();
        EXPECT_EQ(read_file(r.file()), c.saved_or_error);
        EXPECT_EQ(r.state.persistence_error(), std::nullopt);
    }
}

TEST(NetmonStoredFile, ALinkAPipeOrAHugeFileIsRefusedNeverFollowedOrWaitedOn) {
    struct Case {
        const char* name;
        std::function<void(const Rig&)> plant;
        std::string error;
    };
    const std::string not_plain = " is not a plain file (a link, folder, pipe or device)";
    const Case cases[] = {
        // Followed, /dev/zero would grow the read until the allocation fails.
        {"a link to /dev/zero", [](const Rig& r) { std::filesystem::create_symlink("/dev/zero", r.file()); },
         not_plain},
        // Opened for reading, a pipe with no writer would hold the load, and its lock, for ever.
        {"a pipe", [](const Rig& r) { ASSERT_EQ(::mkfifo(r.file().c_str(), 0600), 0); }, not_plain},
        {"a link to another file",
         [](const Rig& r) {
             std::ofstream(r.dir.path() / "other.json") << "{}";
             std::filesystem::create_symlink(r.dir.path() / "other.json", r.file());
         },
         not_plain},
        {"a file over the limit",
         [](const Rig& r) {
             r.write("{}");
             std::filesystem::resize_file(r.file(), (64u << 20) + 1);
         },
         " is larger than 64 MiB, more than this file can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.plant(r);
        auto loaded = r.state.load(r.app);
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find(r.file().string() + c.error), std::string::npos) << loaded.error();
        EXPECT_FALSE(r.state.state_file());
    }
}

TEST(NetmonStoredFile, AGoodLoadSweepsWhatKilledSavesLeft) {
    Rig r;
    r.write("{}");
    const auto dir = r.dir.path();
    std::ofstream(dir / ".smart_connection.json_12_34_0.tmp") << "{\"usa";
    std::ofstream(dir / ".smart_connection.json_56_78_9.tmp") << "";
    std::ofstream(dir / ".other.json_1_2_3.tmp") << "";
    std::filesystem::create_symlink(dir / "smart_connection.json", dir / ".smart_connection.json_1_1_1.tmp");
    ASSERT_TRUE(r.state.load(r.app));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".other.json_1_2_3.tmp", ".smart_connection.json_1_1_1.tmp",
                                               "smart_connection.json"}));
}

TEST(NetmonStoredFile, LoadsOnceAndRetriesAfterAFailure) {
    Rig r;
    r.write("{");
    ASSERT_FALSE(r.state.load(r.app));
    EXPECT_FALSE(r.state.state_file());
    // A rule set while unloaded acts but is not written; a later good load replaces it.
    r.state.set_policy("B.exe", Policy{.blocked = true});
    EXPECT_TRUE(r.state.policy_for_app("b.exe").blocked);
    EXPECT_EQ(read_file(r.file()), "{");

    r.write(R"({"paused":true})");
    ASSERT_TRUE(r.state.load(r.app));
    EXPECT_TRUE(r.state.paused.load());
    EXPECT_FALSE(r.state.policy_for_app("b.exe").blocked);
    EXPECT_EQ(r.state.persistence_error(), std::nullopt);

    r.write("damaged");  // a loaded state never reads the file again
    EXPECT_TRUE(r.state.load(r.app));
}

TEST(NetmonStoredFile, FolderAndFileFailuresAreTexts) {
    {
        Rig r;
        r.app.set_app_data_dir(std::nullopt);
        auto loaded = r.state.load(r.app);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "unknown path");
    }
    {
        Rig r;  // a folder where the file should be: unreadable, not missing
        std::filesystem::create_directory(r.file());
        auto loaded = r.state.load(r.app);
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find("(os error"), std::string::npos) << loaded.error();
        EXPECT_FALSE(loaded.error().starts_with("Cannot read"));
    }
    {
        Rig r;  // the folder is made with its parents
        r.app.set_app_data_dir(r.dir.path() / "a" / "b");
        ASSERT_TRUE(r.state.load(r.app));
        r.state.save();
        EXPECT_EQ(read_file(r.dir.path() / "a" / "b" / "smart_connection.json"), kDefaultFile);
    }
    {
        Rig r;  // a save that cannot replace the file keeps the change in memory and reports it
        ASSERT_TRUE(r.state.load(r.app));
        std::filesystem::create_directory(r.file());
        r.state.set_exclude_lan(false);
        auto error = r.state.persistence_error();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with("Cannot save network history: ")) << *error;
        EXPECT_EQ(r.state.status_snapshot().error, error);
        // An observe-only capture's note does not hide it; a real capture failure still comes first.
        r.state.set_netmon_error(std::string(platform::kObserveOnlyNote));
        EXPECT_EQ(r.state.status_snapshot().error, std::string(platform::kObserveOnlyNote) + "; " + *error);
        r.state.set_netmon_error("receive failed");
        EXPECT_EQ(r.state.status_snapshot().error, "receive failed");
        r.state.set_netmon_error(std::nullopt);
        std::filesystem::remove(r.file());
        r.state.save();
        EXPECT_EQ(r.state.persistence_error(), std::nullopt);
        EXPECT_NE(read_file(r.file()).find(R"("exclude_lan":false)"), std::string::npos);
    }
}

// ---- Identities ------------------------------------------------------------------------------

TEST(NetmonIdentity, HeldRunsReusedIdsAndTheCacheBound) {
    Rig r;
    r.ids->start(10, R"(C:\Games\Game.EXE)", 1000);
    auto first = r.state.process_identity(10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, R"(c:\games\game.exe)");
    EXPECT_EQ(instance_identity(10, first->created), "10:1000");
    EXPECT_EQ(r.state.process_identity(0), std::nullopt);

    // Ended but cached: gone now, still known for a time inside its life.
    r.ids->end(10, 5000);
    EXPECT_EQ(r.state.process_identity(10), std::nullopt);
    EXPECT_EQ(r.state.process_identity(10, 3000), (ProcessIdentity{1000, R"(c:\games\game.exe)"}));
    EXPECT_EQ(r.state.process_identity(10, 6000), std::nullopt);

    // The id goes to another program: the new run now, none before it was created.
    r.ids->start(10, R"(C:\Other.exe)", 7000);
    EXPECT_EQ(r.state.process_identity(10), (ProcessIdentity{7000, R"(c:\other.exe)"}));
    EXPECT_EQ(r.state.process_identity(10, 6500), std::nullopt);

    r.ids->refuse_open(11, platform::os_error(platform::kErrorAccessDenied));
    r.ids->start(11, "x", 1);
    EXPECT_EQ(r.state.process_identity(11), std::nullopt);

    // 4,096 live entries: the next process is answered but not kept.
    Rig full;
    for (std::uint32_t pid = 1; pid <= 4096; ++pid) {
        full.ids->start(pid, "p", pid);
        ASSERT_TRUE(full.state.process_identity(pid));
    }
    full.ids->start(5000, "late", 1);
    const int opens = full.ids->opens();
    EXPECT_TRUE(full.state.process_identity(5000));
    EXPECT_TRUE(full.state.process_identity(5000));
    EXPECT_EQ(full.ids->opens(), opens + 2);
    EXPECT_EQ(full.ids->open_handles(), 4096);
    // Once one has ended, the prune makes room.
    full.ids->end(1, 10);
    EXPECT_TRUE(full.state.process_identity(5000));
    EXPECT_TRUE(full.state.process_identity(5000));
    EXPECT_EQ(full.ids->opens(), opens + 3);
    full.state.clear_identity_cache();
    EXPECT_EQ(full.ids->open_handles(), 0);
}

TEST(NetmonIdentity, NamesAndFolderKeys) {
    EXPECT_EQ(file_name_of(R"(c:\games\x.exe)"), "x.exe");
    EXPECT_EQ(file_name_of("/usr/bin/curl"), "curl");
    EXPECT_EQ(file_name_of("unattributed"), "unattributed");
    EXPECT_TRUE(is_folder_key(R"(c:\games\)"));
    EXPECT_TRUE(is_folder_key("/opt/games/"));
    EXPECT_FALSE(is_folder_key(R"(c:\games)"));
    EXPECT_FALSE(is_folder_key(""));
    EXPECT_EQ(application_key("C:\\SPIEL\\ÜBER.EXE"), "c:\\spiel\\über.exe");
}

// ---- Rules and the services of network tuning ----------------------------------------------

TEST(NetmonPolicies, FolderPrecedenceRemovalAndBlocking) {
    Rig r;
    ASSERT_TRUE(r.state.load(r.app));
    r.state.set_policy(R"(C:\Games\)", Policy{.recv_limit = 100});
    r.state.set_policy(R"(c:\games\steam\)", Policy{.recv_limit = 200});
    r.state.set_policy(R"(c:\tools)", Policy{.recv_limit = 300});  // no backslash: not a folder
    EXPECT_EQ(r.state.policy_for_app(R"(c:\games\steam\x.exe)").recv_limit, 200u);
    EXPECT_EQ(r.state.policy_for_app(R"(c:\games\y.exe)").recv_limit, 100u);
    EXPECT_EQ(r.state.policy_for_app(R"(c:\tools\z.exe)"), Policy{});
    EXPECT_EQ(r.state.policy_for_app(R"(c:\games\)").recv_limit, 100u);
    EXPECT_EQ(r.state.policy_for_app(R"(c:\game)"), Policy{});

    // Blocking one program under a folder rule gives it a rule of its own with only the flag.
    r.state.set_blocked(R"(C:\Games\Y.exe)", true);
    EXPECT_EQ(r.state.policy_for_app(R"(c:\games\y.exe)"), Policy{.blocked = true});
    r.state.set_blocked(R"(c:\games\y.exe)", false);
    EXPECT_EQ(r.state.policy_for_app(R"(c:\games\y.exe)").recv_limit, 100u);  // entry removed
    r.state.set_policy(R"(c:\games\)", Policy{});
    r.state.set_policy(R"(c:\games\steam\)", Policy{});
    r.state.set_policy(R"(c:\tools)", Policy{});
    EXPECT_EQ(read_file(r.file()), kDefaultFile);
}

TEST(NetmonPolicies, SettingsEmptyTheCachesAndReleaseTheQueue) {
    Rig r;
    ASSERT_TRUE(r.state.load(r.app));
    r.state.process_table.value[5] = ProcessEntry{"a.exe", "a", "a", 0, {}};
    r.state.pacing_table.value[{5, 0}] = 99;
    r.state.shaper_queue.value = {{500, 1, 10}, {400, 2, 10}};
    r.clock->advance(std::chrono::milliseconds(40));
    r.state.set_device_limits(1000, 2000);
    EXPECT_TRUE(r.state.pacing_table.value.empty());
    EXPECT_EQ(r.state.process_table.value.size(), 1u);  // limits do not change who is who
    for (const QueuedPacket& p : r.state.shaper_queue.value) EXPECT_EQ(p.due_ms, 40u);
    EXPECT_EQ(r.state.shaper_queue.value.front().sequence, 1u);  // arrival order kept
    r.state.set_policy("x", Policy{.priority = 1});
    EXPECT_TRUE(r.state.process_table.value.empty());
    EXPECT_NE(read_file(r.file()).find(R"("device":{"recv_limit":1000,"send_limit":2000})"), std::string::npos);
}

TEST(NetmonPolicies, TheFiveServicesOfNetworkTuning) {
    Rig r;
    ASSERT_TRUE(r.state.load(r.app));
    auto port = make_monitor_port(r.state);
    r.ids->start(1, R"(c:\g\game.exe)", 1);
    r.ids->start(2, R"(c:\g\game.exe)", 2);
    r.ids->start(3, R"(c:\u\updater.exe)", 3);
    r.state.process_table.value[1] = ProcessEntry{"game.exe", "", R"(c:\g\game.exe)", 0, {}};
    r.state.process_table.value[2] = ProcessEntry{"game.exe", "", R"(c:\g\game.exe)", 0, {}};
    r.state.process_table.value[3] = ProcessEntry{"updater.exe", "", R"(c:\u\updater.exe)", 0, {}};
    r.state.process_table.value[4] = ProcessEntry{"gone.exe", "", R"(c:\gone.exe)", 0, {}};
    r.state.set_policy(R"(c:\g\game.exe)", Policy{.pinned = true});
    r.state.process_table.value[1] = ProcessEntry{"game.exe", "", R"(c:\g\game.exe)", 0, {}};
    r.state.process_table.value[2] = ProcessEntry{"game.exe", "", R"(c:\g\game.exe)", 0, {}};
    r.state.process_table.value[3] = ProcessEntry{"updater.exe", "", R"(c:\u\updater.exe)", 0, {}};

    auto running = port->running_app_paths();
    std::ranges::sort(running);
    EXPECT_EQ(running, (std::vector<std::string>{R"(c:\g\game.exe)", R"(c:\g\game.exe)", R"(c:\u\updater.exe)"}));

    // Two processes of the game: listed once, flags kept, the cached rules follow.
    const Policy favoured{.priority = 1};
    auto changed = port->apply_game_priority("game.exe", favoured);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (network::PolicyEntry{R"(c:\g\game.exe)", Policy{.pinned = true}}));
    EXPECT_EQ(r.state.policy_for_app(R"(c:\g\game.exe)"), (Policy{.priority = 1, .pinned = true}));
    EXPECT_EQ(r.state.process_table.value[1].policy.priority, 1);
    EXPECT_TRUE(port->apply_game_priority("game.exe", favoured).empty());
    EXPECT_TRUE(port->apply_game_priority("absent.exe", favoured).empty());

    // Background priority 0 for programs without rules changes nothing and saves nothing.
    std::filesystem::remove(r.file());
    EXPECT_TRUE(port->apply_background_priority({"updater.exe"}, 0).empty());
    port->restore_app_policies({});
    EXPECT_FALSE(std::filesystem::exists(r.file()));

    auto held = port->apply_background_priority({"updater.exe", "other.exe"}, -1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], (network::PolicyEntry{R"(c:\u\updater.exe)", Policy{}}));
    EXPECT_EQ(r.state.process_table.value[3].policy.priority, -1);
    EXPECT_TRUE(std::filesystem::exists(r.file()));

    port->restore_app_policies(held);
    port->restore_app_policies(changed);
    EXPECT_EQ(read_file(r.file()),
              R"({"policies":{"c:\\g\\game.exe":{"priority":0,"recv_limit":0,"send_limit":0,"recv_delay":0,)"
              R"("send_delay":0,"blocked":false,"skipped":false,"pinned":true}},)"
              R"("device":{"recv_limit":0,"send_limit":0},"exclude_lan":true,"usage":{},"paused":false})");

    r.state.record_daily_usage(1, 0, 5, std::nullopt);
    r.state.record_daily_usage(0, 1, kMax, std::nullopt);
    r.state.record_daily_usage(0, 1, 3, std::nullopt);
    EXPECT_EQ(port->total_monitored_bytes(), (std::pair<std::uint64_t, std::uint64_t>{5, kMax}));
}

// ---- Usage and the daily history ---------------------------------------------------------

TEST(NetmonUsage, DaysFollowTheLocalDateOfEachEvent) {
    Rig r;  // now: 2025-03-08 00:10 in UTC-5
    r.ids->start(7, R"(C:\A\App.exe)", filetime(2025, 3, 1, 0, 0));
    r.state.record_daily_usage(7, 0, 100, filetime(2025, 3, 8, 4, 50));  // 23:50 the day before
    r.state.record_daily_usage(7, 1, 20, std::nullopt);
    r.state.record_daily_usage(0, 0, 1, std::nullopt);
    r.state.record_daily_usage(7, 0, 5, filetime(2025, 2, 1, 12, 0));  // before the run: unattributed
    EXPECT_EQ(bucket(r.state, R"(c:\a\app.exe)", "2025-03-07"), (UsagePair{100, 0}));
    EXPECT_EQ(bucket(r.state, R"(c:\a\app.exe)", "2025-03-08"), (UsagePair{0, 20}));
    EXPECT_EQ(bucket(r.state, "unattributed", "2025-03-08"), (UsagePair{1, 0}));
    EXPECT_EQ(bucket(r.state, "unattributed", "2025-02-01"), (UsagePair{5, 0}));
    // Days stay in order whatever order they were counted in.
    std::vector<std::string> days;
    for (const auto& [day, pair] : r.state.usage.value.at("unattributed")) days.push_back(day);
    EXPECT_EQ(days, (std::vector<std::string>{"2025-02-01", "2025-03-08"}));
    // A skipped program is not counted at all.
    r.state.set_policy(R"(c:\a\)", Policy{.skipped = true});
    r.state.record_daily_usage(7, 0, 1000, std::nullopt);
    EXPECT_EQ(bucket(r.state, R"(c:\a\app.exe)", "2025-03-08"), (UsagePair{0, 20}));
    r.state.set_policy(R"(c:\a\)", Policy{});

    auto one = r.state.usage_range(0);
    EXPECT_EQ(one.dates, std::vector<std::string>{"2025-03-08"});
    ASSERT_EQ(one.apps.size(), 2u);
    EXPECT_EQ(json::to_json(one),
              R"({"dates":["2025-03-08"],"apps":[{"path":"c:\\a\\app.exe","name":"app.exe","days":[)"
              R"({"date":"2025-03-08","recv":0,"send":20}],"total":20},{"path":"unattributed","name":"unattributed",)"
              R"("days":[{"date":"2025-03-08","recv":1,"send":0}],"total":1}]})");

    auto most = r.state.usage_range(365);
    ASSERT_EQ(most.dates.size(), 90u);
    EXPECT_EQ(most.dates.front(), "2024-12-09");
    EXPECT_EQ(most.dates.back(), "2025-03-08");
    ASSERT_EQ(most.apps.size(), 2u);
    EXPECT_EQ(most.apps[0].total, 120u);
    EXPECT_EQ(most.apps[1].total, 6u);
    EXPECT_EQ(most.apps[0].days.size(), 90u);

    auto week = r.state.usage_range(7);
    EXPECT_EQ(week.dates.front(), "2025-03-02");  // the February bucket lies outside
    EXPECT_EQ(week.apps[1].total, 1u);

    r.state.reset_usage();
    EXPECT_TRUE(r.state.usage_range(7).apps.empty());
    EXPECT_EQ(r.state.total_monitored_bytes().first, 106u);  // the run totals stay
}

TEST(NetmonUsage, CountersStopAtTheLargestValue) {
    Rig r;
    r.state.record_daily_usage(0, 0, kMax - 1, std::nullopt);
    r.state.record_daily_usage(0, 0, 5, std::nullopt);
    EXPECT_EQ(bucket(r.state, "unattributed", "2025-03-08").first, kMax);
    EXPECT_EQ(r.state.instance_totals.value.at("unattributed").recv_total, kMax);
    EXPECT_EQ(add_days(CivilDate{2024, 3, 1}, -1), (CivilDate{2024, 2, 29}));
}

// ---- Status and connections ----------------------------------------------------------------

// The stored file is the signed-in user's to write, so its rules act on that user's processes:
// another account's process of a program with a rule is counted as if it had none, and its row
// shows the rule with the note that it is not applied there.
TEST(NetmonStatusSnapshot, ARuleIsNotAppliedToAnotherAccountsProcess) {
    Rig r;
    ASSERT_TRUE(r.state.load(r.app));
    Policy skipped;
    skipped.skipped = true;
    skipped.blocked = true;
    r.state.set_policy(R"(c:\tools\updater.exe)", skipped);
    r.ids->start(100, R"(C:\Tools\Updater.exe)", 11);                       // the user's own run
    r.ids->start(200, R"(C:\Tools\Updater.exe)", 12, /*this_user=*/false);  // a service's run
    r.state.record_daily_usage(100, 0, 10, std::nullopt);
    r.state.record_daily_usage(200, 0, 20, std::nullopt);
    EXPECT_EQ(r.state.process_identity(100)->this_user, true);
    EXPECT_EQ(r.state.process_identity(200)->this_user, false);
    EXPECT_EQ(r.state.policy_for_process(R"(c:\tools\updater.exe)", true), skipped);
    EXPECT_EQ(r.state.policy_for_process(R"(c:\tools\updater.exe)", false), Policy{});

    r.state.active = true;
    const auto status = r.state.status_snapshot();
    ASSERT_EQ(status.processes.size(), 1u);
    EXPECT_EQ(status.processes[0].recv_total, 20u);  // only the service's bytes were counted
    EXPECT_EQ(status.processes[0].policy, skipped);  // the rule is kept and shown
    EXPECT_TRUE(status.processes[0].other_account);
    EXPECT_EQ(status.policies.size(), 1u);
}

TEST(NetmonStatusSnapshot, GoldenRowsOrderAndErrors) {
    Rig r;
    ASSERT_TRUE(r.state.load(r.app));
    r.ids->start(100, R"(C:\Big\Big.exe)", 11);
    r.state.record_daily_usage(100, 0, 1000, std::nullopt);
    r.ids->end(100, 12);
    r.ids->start(200, R"(C:\Big\Big.exe)", 13);  // a second run of the same program
    r.state.record_daily_usage(200, 1, 500, std::nullopt);
    r.ids->start(300, R"(C:\Pin\Small.exe)", 14);
    r.state.record_daily_usage(300, 0, 1, std::nullopt);
    r.state.record_daily_usage(0, 0, 7, std::nullopt);
    r.state.set_policy(R"(c:\pin\small.exe)", Policy{.pinned = true});
    r.state.active = true;
    r.state.captured = 9;

    const std::string policy_zero = R"({"priority":0,"recv_limit":0,"send_limit":0,"recv_delay":0,"send_delay":0,)"
                                    R"("blocked":false,"skipped":false,"pinned":false})";
    const std::string policy_pin = R"({"priority":0,"recv_limit":0,"send_limit":0,"recv_delay":0,"send_delay":0,)"
                                   R"("blocked":false,"skipped":false,"pinned":true})";
    EXPECT_EQ(
        json::to_json(r.state.status_snapshot()),
        R"({"running":true,"paused":false,"error":null,"mode":"table","etw_active":false,)"
        R"("totals":[1008,500],"today":[1008,500],)"
        R"("stats":{"captured":9,"reinjected":0,"blocked_drops":0,"unknown_flow":0,"send_fail":0},)"
        R"("shaper":{"queued":0,"queued_bytes":0,"shaped_drops":0,"high_active":false},"processes":[)"
        R"({"identity":"c:\\pin\\small.exe","active":true,"pid":300,"name":"small.exe",)"
        R"("path":"c:\\pin\\small.exe","recv_total":1,"send_total":0,"recv_today":1,"send_today":0,"policy":)" +
            policy_pin +
            R"(,"other_account":false},{"identity":"c:\\big\\big.exe","active":true,"pid":200,"name":"big.exe",)"
            R"("path":"c:\\big\\big.exe","recv_total":1000,"send_total":500,"recv_today":1000,"send_today":500,)"
            R"("policy":)" +
            policy_zero +
            R"(,"other_account":false},{"identity":"unattributed","active":true,"pid":0,"name":"Unattributed traffic","path":"",)"
            R"("recv_total":7,"send_total":0,"recv_today":7,"send_today":0,"policy":)" +
            policy_zero + R"(,"other_account":false}],"policies":{"c:\\pin\\small.exe":)" + policy_pin +
            R"(},"device":{"recv_limit":0,"send_limit":0},"exclude_lan":true})");

    // Stopped: every row inactive; after a reset today is 0 and the totals stay.
    r.state.active = false;
    r.state.reset_usage();
    auto stopped = r.state.status_snapshot();
    EXPECT_FALSE(std::ranges::any_of(stopped.processes, [](const auto& p) { return p.active; }));
    EXPECT_EQ(stopped.today, (UsagePair{0, 0}));
    EXPECT_EQ(stopped.totals, (UsagePair{1008, 500}));

    // The capture's error comes before the save's.
    std::filesystem::remove(r.file());
    std::filesystem::create_directory(r.file());
    r.state.save();
    r.state.set_netmon_error("capture failed");
    EXPECT_EQ(r.state.status_snapshot().error, "capture failed");
    r.state.set_netmon_error(std::nullopt);
    EXPECT_TRUE(r.state.status_snapshot().error->starts_with("Cannot save network history: "));

    r.state.high_priority_mark = 1;
    r.clock->advance(std::chrono::milliseconds(2000));
    EXPECT_TRUE(r.state.status_snapshot().shaper.high_active);
    r.clock->advance(std::chrono::milliseconds(1001));
    EXPECT_FALSE(r.state.status_snapshot().shaper.high_active);
}

TEST(NetmonConnections, GoldenRows) {
    Rig r;
    Address loopback6{};
    loopback6[15] = 1;
    r.sockets->set(platform::SocketTable::tcp4,
                   {{platform::mapped_ipv4(127, 0, 0, 1), 80, platform::mapped_ipv4(10, 0, 0, 2), 5000, 13, 4},
                    {platform::mapped_ipv4(0, 0, 0, 0), 443, platform::mapped_ipv4(0, 0, 0, 0), 0, 2, 300}});
    r.sockets->set(platform::SocketTable::tcp6, {{loopback6, 80, {}, 0, 2, 1234}});
    r.sockets->set(platform::SocketTable::udp6, {{loopback6, 53, {}, 0, 0, 0}});
    // udp4 cannot be read: no rows from it, the others still come.
    r.ids->start(300, R"(C:\Apps\Tool.EXE)", 1);
    r.ids->refuse_open(1234, platform::os_error(platform::kErrorAccessDenied));
    r.ids->start(1234, "x", 1);
    EXPECT_EQ(json::to_json(r.state.list_connections()),
              R"([{"proto":"TCP","local":"127.0.0.1:80","remote":"10.0.0.2:5000","state":"UNKNOWN","pid":4,)"
              R"("name":"System"},{"proto":"TCP","local":"0.0.0.0:443","remote":"0.0.0.0:0","state":"LISTEN",)"
              R"("pid":300,"name":"tool.exe"},{"proto":"TCP",)"
              R"("local":"[0000:0000:0000:0000:0000:0000:0000:0001]:80",)"
              R"("remote":"[0000:0000:0000:0000:0000:0000:0000:0000]:0","state":"LISTEN","pid":1234,)"
              R"("name":"pid:1234"},{"proto":"UDP","local":"[0000:0000:0000:0000:0000:0000:0000:0001]:53",)"
              R"("remote":"*:*","state":"UDP","pid":0,"name":"System"}])");
}

// ---- Commands ------------------------------------------------------------------------------

struct CommandRig : Rig {
    CommandRig() {
        commands::CommandTable table;
        EXPECT_TRUE(register_netmon_commands(table, state));
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
        shell->app().set_app_data_dir(dir.path());
    }
    commands::Reply call(std::string_view name, std::string payload = "{}") {
        return shell->call_and_wait(name, std::move(payload));
    }
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

TEST(NetmonCommands, ADamagedFileRejectsReadsWhileRulesWorkInMemory) {
    CommandRig r;
    r.write(R"({"policies":{"a":{"priority":0}}})");
    auto status = r.call("netmon_status");
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("Cannot read network history: missing field `recv_limit`"))
        << status.error();
    EXPECT_EQ(r.call("netmon_get_usage_range", R"({"days":7})"), status);
    EXPECT_EQ(r.call("netmon_set_policy", R"({"path":"C:\\X.exe","policy":[0,0,0,0,0,true,false,false]})"),
              commands::Reply("null"));
    EXPECT_TRUE(r.state.policy_for_app(R"(c:\x.exe)").blocked);
    EXPECT_EQ(read_file(r.file()), R"({"policies":{"a":{"priority":0}}})");
    auto connections = r.call("netmon_connections");
    EXPECT_EQ(connections, commands::Reply("[]"));
}

TEST(NetmonCommands, EveryCommandAndItsArgumentRefusals) {
    CommandRig r;
    auto status = r.call("netmon_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->starts_with(R"({"running":false,"paused":false,"error":null,"mode":"table")")) << *status;
    const std::string rule = R"({"path":"C:\\G\\","policy":{"priority":-1,"recv_limit":1024,"send_limit":0,)"
                             R"("recv_delay":5,"send_delay":0,"blocked":false,"skipped":false,"pinned":true}})";
    EXPECT_EQ(r.call("netmon_set_policy", rule), commands::Reply("null"));
    EXPECT_EQ(r.call("netmon_set_blocked", R"({"path":"C:\\G\\A.exe","blocked":true})"), commands::Reply("null"));
    EXPECT_EQ(r.call("netmon_set_exclude_lan", R"({"exclude":false})"), commands::Reply("null"));
    EXPECT_EQ(r.call("netmon_set_device_limits", R"({"recvLimit":1,"sendLimit":18446744073709551615})"),
              commands::Reply("null"));
    r.state.record_daily_usage(0, 0, 3, std::nullopt);
    EXPECT_EQ(r.call("netmon_get_usage_range", R"({"days":0})"),
              commands::Reply(R"({"dates":["2025-03-08"],"apps":[{"path":"unattributed","name":"unattributed",)"
                              R"("days":[{"date":"2025-03-08","recv":3,"send":0}],"total":3}]})"));
    EXPECT_EQ(r.call("netmon_reset_usage"), commands::Reply("null"));
    EXPECT_EQ(r.call("netmon_get_usage_range", R"({"days":1})"),
              commands::Reply(R"({"dates":["2025-03-08"],"apps":[]})"));
    const std::string stored = read_file(r.file());
    EXPECT_NE(stored.find(R"("c:\\g\\":{"priority":-1,"recv_limit":1024,"send_limit":0,"recv_delay":5)"),
              std::string::npos)
        << stored;
    EXPECT_NE(stored.find(R"("c:\\g\\a.exe":{"priority":0,"recv_limit":0,"send_limit":0,"recv_delay":0,)"
                          R"("send_delay":0,"blocked":true)"),
              std::string::npos);
    EXPECT_NE(stored.find(R"("device":{"recv_limit":1,"send_limit":18446744073709551615},"exclude_lan":false)"),
              std::string::npos);

    const std::string base = R"({"recv_limit":0,"send_limit":0,"recv_delay":0,"send_delay":0,)"
                             R"("blocked":false,"skipped":false,"pinned":false,)";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"netmon_set_policy", R"({"path":"a","policy":)" + base + R"("priority":128}})"},
        {"netmon_set_policy", R"({"path":"a","policy":)" + base + R"("priority":-129}})"},
        {"netmon_set_policy", R"({"path":"a","policy":[0,-1,0,0,0,false,false,false]})"},
        {"netmon_set_policy", R"({"path":"a","policy":[0,1.5,0,0,0,false,false,false]})"},
        {"netmon_set_policy", R"({"path":"a","policy":[0,0,0,0,0,false,false,false,1]})"},
        {"netmon_set_policy", R"({"path":"a","policy":"x"})"},
        {"netmon_get_usage_range", R"({"days":-1})"},
        {"netmon_get_usage_range", R"({"days":1.5})"},
        {"netmon_get_usage_range", R"({"days":4294967296})"},
        {"netmon_set_device_limits", R"({"recvLimit":-1,"sendLimit":0})"},
        {"netmon_set_exclude_lan", R"({"exclude":1})"},
    };
    for (const auto& [name, payload] : refused) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(r.call(name, payload));
    }
    EXPECT_EQ(r.state.policy_for_app("a"), Policy{});
}

}  // namespace
}  // namespace od::netmon
