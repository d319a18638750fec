// The status scan over a fixture machine: fake registry, scripted tool outputs, a scripted
// NVIDIA answer and a hosts text.

#include "tweaks/optimization_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/fake/environment_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {
namespace {

using platform::FakeAnswer;
using platform::Hive;
using platform::RegistryOp;
using platform::RegValue;
using ::testing::ElementsAre;

// Every fixed id, in no particular order: what the map must hold besides services and templates.
const std::vector<std::string> kFixedIds = {
    "sm_p1",
    "sm_p2",
    "sm_p4",
    "sm_p5",
    "sm_sys1",
    "sm_sys2",
    "sm_sys3",
    "sm_sys4",
    "sm_sys5",
    "sm_sys6",
    "sm_sys7",
    "sm_sys8",
    "sm_sys9",
    "sm_sys10",
    "sm_sys11",
    "sm_p3",
    "sm_g6",
    "sm_g7",
    "sm_d1",
    "sm_n1",
    "sm_n2",
    "sm_n4",
    "sm_n5",
    "sm_n6",
    "sm_n7",
    "sm_n8",
    "sm_l1",
    "sm_l2",
    "sm_l5",
    "sm_pr1",
    "sm_pr2",
    "sm_pr3",
    "sm_pr4",
    "sm_st1",
    "sm_st2",
    "sm_st3",
    "sm_st4",
    "sm_st5",
    "sm_st6",
    "g1",
    "g3",
    "g4",
    "g5",
    "g6",
    "g7",
    "g8",
    "g_ram_reserve",
    "g_nvidia_refresh_available",
    "sm_nvidia_panel",
    "g_nvidia_refresh",
    "global_gaming_mode",
    "n0",
    "n5",
    "n8",
    "n9",
    "n11",
    "n12",
    "pr1",
    "pr2",
    "pr3",
    "pr4",
    "pr5",
    "s6_ssd",
    "s6",
    "st5",
    "s9",
    "s10",
    "s11",
    "st1",
    "st2",
    "st3",
    "st4",
    "st6",
    "sys1",
    "sys3",
    "sys4",
    "sys5",
    "sys6",
    "sys7",
    "sys8",
    "sys9",
    "sys10",
    "sys_bgapps",
    "p4",
    "sys2",
    "dns_google",
    "dns_cloudflare",
    "dns_opendns",
    "dns_nextdns",
    "dns_custom",
};

// Each service has its own subkey here, holding its Start value. The key itself is opened to find
// template instances, whose names carry a suffix unknown in advance, so failing this one path
// takes away the templates but not the plain services.
constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services";
constexpr std::string_view kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr std::string_view kStubification =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\InstallService\\Stubification";
constexpr std::string_view kContentDelivery = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager";

// Matches on a fragment of the PowerShell script, since the whole script is a single long
// argument. The exact command line is compared once, in the whole-map test.
platform::RequestMatcher hpet_probe() { return platform::any_arg_contains("PNP0103"); }
// The matcher names the program without its extension, although the recorded invocation reads
// bcdedit.exe.
platform::RequestMatcher boot_listing() { return platform::command_is("bcdedit", {"/enum"}); }
platform::RequestMatcher trim_listing() {
    return platform::command_is("fsutil", {"behavior", "query", "DisableDeleteNotify"});
}
// Both fsutil queries share the program and the first two arguments, so the last argument must be
// part of the match; otherwise one scripted answer would serve both questions.
platform::RequestMatcher last_access_listing() {
    return platform::command_is("fsutil", {"behavior", "query", "disablelastaccess"});
}

// One fake PC per test case: a test plants registry values, tool outputs and answers, then calls
// scan(). A fresh Machine has no flags, no services, no scripted programs, no SSD, no NVIDIA
// driver and no readable hosts file, so whatever turns true in a scan comes from what the test
// planted.
class Machine {
public:
    // The sources capture this and read the members when the scan asks, not when a test sets them.
    // A test can therefore change a member or a registry value and scan the same machine again, as
    // the hosts and profile tests do.
    StatusMap scan() {
        StatusSources sources;
        sources.nvidia_refresh = [this] { return nvidia; };
        // Counts its calls because two ids, s6_ssd and s6, depend on the answer, and the whole-map
        // test requires that they share one probe.
        sources.drive_is_ssd = [this] {
            ++ssd_probes;
            return ssd;
        };
        sources.windowed_games_on = [this] { return windowed_games; };
        sources.hosts_file = [this] { return hosts; };
        return get_optimizations_status(StatusContext{registry, processes, environment, std::move(sources)});
    }

    // Records a tweak's state the way the optimizer does, but with a free value type, so that
    // tests can plant text or a QWORD where a DWORD is expected. A failed ASSERT here leaves only
    // this helper; the calling test goes on with the failure noted.
    void flag(std::string_view id, RegValue value) {
        ASSERT_TRUE(platform::write_value(registry, Hive::current_user, kOptimizerStatePath, id, value));
    }
    void flag(std::string_view id, std::uint32_t value) { flag(id, RegValue::dword(value)); }
    void set(Hive hive, std::string_view path, std::string_view name, RegValue value) {
        ASSERT_TRUE(platform::write_value(registry, hive, path, name, value));
    }
    void set(Hive hive, std::string_view path, std::string_view name, std::uint32_t value) {
        set(hive, path, name, RegValue::dword(value));
    }
    // With a number, plants the service's Start value. With nullopt, the service is installed but
    // has no Start value, which plain services and template instances read differently: false for
    // the first, true for the second.
    void service(std::string_view name, std::optional<std::uint32_t> start) {
        const std::string path = std::string(kServices) + "\\" + std::string(name);
        if (start) {
            set(Hive::local_machine, path, "Start", *start);
        } else {
            // Only the empty key is made. Skipping it would turn "installed without Start" into
            // "not installed", and the template test could not tell the two apart.
            ASSERT_TRUE(registry.create(Hive::local_machine, path, platform::key_access::all));
        }
    }
    // Stored as an expandable string, so the path may hold a variable such as %SystemDrive% that
    // is still unexpanded when the scan reads it.
    void profile(std::string_view sid, std::string_view image_path) {
        set(Hive::local_machine, std::string(kProfileList) + "\\" + std::string(sid), "ProfileImagePath",
            RegValue::expand_sz(image_path));
    }
    // The archiving switch lives in the machine hive under the user's SID, which is why the scan
    // must first find out which profile belongs to the user.
    void offloading(std::string_view sid, std::uint32_t value) {
        set(Hive::local_machine, std::string(kStubification) + "\\" + std::string(sid), "EnableAppOffloading", value);
    }
    // Counts the times this exact path was opened, leaving out opens that created the key.
    // Planting values can open keys too, so callers take the count before the scan and compare the
    // difference.
    std::size_t opens_of(std::string_view path) const {
        const auto opens = registry.opens();
        return static_cast<std::size_t>(std::count_if(
            opens.begin(), opens.end(), [&](const auto& open) { return open.path == path && !open.created; }));
    }

    platform::FakeRegistry registry;
    platform::FakeProcessRunner processes;
    // The profile lookup starts from USERNAME. "bob" is also the ending of "jimbob", the name used
    // to check that whole folder names are compared.
    platform::FakeEnvironment environment{{{"USERNAME", "bob"}}};
    // An error means there is no driver to ask. False means the driver is there with the settings
    // not applied, and true means they are applied.
    std::expected<bool, std::string> nvidia = std::unexpected("NVIDIA driver settings are unavailable on this PC.");
    bool ssd = false;
    int ssd_probes = 0;
    bool windowed_games = false;
    // Nullopt stands for a hosts file that cannot be read, which leaves enhanced_privacy out of
    // the map. An empty text is a readable file without the entry, which gives false.
    std::optional<std::string> hosts;
};

// Copies the result into the same type as the hand-built expectation, so the two compare directly
// and a failure prints in key order.
std::map<std::string, bool> sorted(const StatusMap& map) { return {map.begin(), map.end()}; }

// ---- The whole map ----------------------------------------------------------------------------

TEST(StatusScan, AFixtureMachineGivesTheWholeExpectedMap) {
    // One machine that mixes every kind of input. Several inputs contradict each other on purpose,
    // so the expected map shows which of them wins.
    Machine m;
    // Recorded flags: only the DWORD 1 counts.
    m.flag("sm_p1", 1);
    m.flag("sm_sys1", 1);
    // A DWORD other than 1 is no flag, so sm_n2 stays false.
    m.flag("sm_n2", 2);
    // The flag loses: the HPET probe below answers OK, so sm_p5 is false in the expected map.
    m.flag("sm_p5", 1);
    m.flag("global_gaming_mode", 1);
    m.flag("n0", 1);
    // pr1 needs this flag and a disabled DiagTrack as well; both hold here.
    m.flag("pr1", 1);
    m.flag("st2", 1);
    // The text "1" is not the number 1, so sys4 stays false.
    m.flag("sys4", RegValue::sz("1"));
    m.flag("dns_google", 0);
    m.flag("dns_cloudflare", 1);
    m.flag("g3", 1);  // a live-only id ignores its flag
    // Live readings.
    m.set(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", "HwSchMode", 2);
    m.set(Hive::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
          "SystemResponsiveness", 0);
    // MouseSpeed alone decides g5. The two threshold values that the tweak also writes are not
    // planted here, and g5 still reads true.
    m.set(Hive::current_user, "Control Panel\\Mouse", "MouseSpeed", RegValue::sz("0"));
    m.set(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout", RegValue::sz("2000"));
    // The same value gives two opposite results: pr1 becomes true because telemetry is off, and
    // the DiagTrack key becomes false because the service is disabled.
    m.service("DiagTrack", 4);
    // WSearch is not in the scanned service list and gets no key of its own. Its disabled state
    // shows as s10.
    m.service("WSearch", 4);
    m.service("WinRM", 3);
    m.service("Spooler", 2);
    m.service("Fax", 4);
    // The template is disabled but its instance below is at 3, and one instance that is not
    // disabled is enough for true.
    m.service("CDPUserSvc", 4);
    m.service("CDPUserSvc_1a2b3", 3);
    m.service("BluetoothUserService_77", 4);
    // An instance without a Start value counts as not disabled, so OneSyncSvc is true.
    m.service("OneSyncSvc_x", std::nullopt);
    m.profile("S-1-5-21-1001", "C:\\Users\\jimbob");
    // Matches USERNAME "bob" despite the capital letter and the unexpanded variable, since only
    // the last folder name is compared and letter case is ignored.
    m.profile("S-1-5-21-1002", "%SystemDrive%\\Users\\Bob");
    m.offloading("S-1-5-21-1002", 1);
    m.processes.on(hpet_probe(), FakeAnswer::exit(0, "  OK \r\n"));
    // One listing answers two ids. A forced platform clock makes g1 false, and the disabled
    // dynamic tick makes sys8 true.
    m.processes.on(boot_listing(),
                   FakeAnswer::exit(0,
                                    "identifier              {current}\r\nuseplatformclock        Yes\r\n"
                                    "disabledynamictick      Yes\r\n"));
    // The exit code is 1, yet the output still counts. Only the NTFS line matters: its 0 gives s6
    // true, although the ReFS line says 1.
    m.processes.on(trim_listing(), FakeAnswer::exit(1,
                                                    "NTFS DisableDeleteNotify = 0  (Allowed)\r\n"
                                                    "ReFS DisableDeleteNotify = 1  (Disallowed)\r\n"));
    m.processes.on(last_access_listing(), FakeAnswer::exit(0, "DisableLastAccess = 1  (User Managed, Enabled)\r\n"));
    m.nvidia = true;
    m.ssd = true;
    // Accounts for sm_d1, which has no flag recorded on this machine.
    m.windowed_games = true;
    // The entry is commented out but enhanced_privacy is still true, because the scan looks for
    // the host name anywhere in the text.
    m.hosts = "127.0.0.1 localhost\n# 0.0.0.0 telemetry.microsoft.com\n";

    // Every key starts false and the true ones are laid over it. As whole maps are compared, a key
    // that the scan drops or invents fails the test just as a wrong value does.
    std::map<std::string, bool> expected;
    for (const auto& id : kFixedIds) expected[id] = false;
    for (auto name : status_service_names()) expected[std::string(name)] = false;
    for (auto name : status_service_templates()) expected[std::string(name)] = false;
    for (const char* id : {"sm_p1",
                           "sm_sys1",
                           "global_gaming_mode",
                           "n0",
                           "pr1",
                           "st2",
                           "dns_cloudflare",
                           "sm_p4",
                           "sys7",
                           "p4",
                           "sm_sys9",
                           "g8",
                           "sys9",
                           "g5",
                           "sys10",
                           "s10",
                           "sys8",
                           "g_nvidia_refresh_available",
                           "sm_nvidia_panel",
                           "g_nvidia_refresh",
                           "s6_ssd",
                           "s6",
                           "st5",
                           "s9",
                           "sm_d1",
                           "enhanced_privacy",
                           "WinRM",
                           "Spooler",
                           "CDPUserSvc",
                           "OneSyncSvc"}) {
        expected[id] = true;
    }
    EXPECT_EQ(sorted(m.scan()), expected);
    EXPECT_EQ(m.ssd_probes, 1);

    // The programs, in scan order, with their switches.
    const auto runs = m.processes.invocations();
    // An ASSERT, because the lines below index up to runs[3]. The count also proves that ids
    // sharing a tool, such as g1 and sys8, do not run it twice.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_THAT(runs[0].argv(), ElementsAre("powershell.exe", "-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                            "(Get-PnpDevice -InstanceId 'ACPI\\PNP0103*' -ErrorAction "
                                            "SilentlyContinue | Select-Object -First 1).Status"));
    EXPECT_THAT(runs[1].argv(), ElementsAre("bcdedit.exe", "/enum"));
    EXPECT_THAT(runs[2].argv(), ElementsAre("fsutil.exe", "behavior", "query", "DisableDeleteNotify"));
    EXPECT_THAT(runs[3].argv(), ElementsAre("fsutil.exe", "behavior", "query", "disablelastaccess"));
}

// Separates "false" from "could not be read". Unreadable hosts and an unopenable services key
// leave their keys out of the map, while the fixed ids and the services stay in it whatever
// happens.
TEST(StatusScan, KeyCountsFollowWhatCouldBeRead) {
    Machine m;
    auto keys = m.scan();
    // No hosts file, but the services key is there (the templates are read) only if it opens.
    EXPECT_EQ(keys.size(), 90u + 61u);
    EXPECT_FALSE(keys.contains("enhanced_privacy"));

    m.service("WinRM", 3);  // now the services key exists
    m.hosts = "";
    keys = m.scan();
    // 90 fixed ids, 61 services, 13 templates and enhanced_privacy make 165 keys. The first scan
    // had 151, without the last two groups.
    EXPECT_EQ(keys.size(), 90u + 61u + 13u + 1u);
    EXPECT_FALSE(keys.at("enhanced_privacy"));
    for (const char* never : {"trim", "sm_sys20", "sm_sys21"}) EXPECT_FALSE(keys.contains(never)) << never;

    // Only the parent key refuses to open. The services are opened by their own full paths and
    // keep their 61 keys, while the templates need the parent's list of subkeys and vanish, which
    // leaves 152.
    m.registry.fail(RegistryOp::open, Hive::local_machine, kServices);
    keys = m.scan();
    EXPECT_EQ(keys.size(), 90u + 61u + 1u);
    for (auto name : status_service_templates()) EXPECT_FALSE(keys.contains(std::string(name))) << name;
}

TEST(StatusScan, WithoutAnyRecordStoredIdsAreFalseAndLiveOnesFollowTheMachine) {
    Machine m;
    // The value 2 is what turning g3 on writes. No flag is recorded, so g3 can only be true from
    // the live reading.
    m.set(Hive::current_user, "System\\GameConfigStore", "GameDVR_FSEBehaviorMode", 2);
    // Planting the value above was itself a write, so the log is emptied before the scan is
    // checked for writing nothing.
    m.registry.clear_writes();
    const auto keys = m.scan();
    EXPECT_TRUE(keys.at("g3"));
    for (const char* id : {"sm_p1", "sm_p5", "global_gaming_mode", "n0", "pr1", "g1", "dns_custom", "sys4"}) {
        EXPECT_FALSE(keys.at(id)) << id;
    }
    // Every program that could not start printed nothing; the scan changed nothing.
    EXPECT_TRUE(m.registry.writes().empty());
}

// ---- Rule kinds -------------------------------------------------------------------------------

TEST(StatusScan, AStoredFlagCountsOnlyAsTheNumberOne) {
    // A nullopt value plants no flag at all, which must read the same as a flag of the wrong type
    // or number.
    struct Case {
        const char* name;
        std::optional<RegValue> value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"DWORD 1", RegValue::dword(1), true},  {"big-endian DWORD 1", RegValue::dword_big_endian(1), true},
        {"DWORD 2", RegValue::dword(2), false}, {"DWORD 0", RegValue::dword(0), false},
        {"text 1", RegValue::sz("1"), false},   {"QWORD 1", RegValue::qword(1), false},
        {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        Machine m;
        // Four ids from different parts of the map that rest on the flag alone, to show that the
        // parts share one rule.
        for (const char* id : {"sm_p1", "sys5", "n9", "dns_nextdns"}) {
            if (c.value) m.flag(id, *c.value);
        }
        const auto keys = m.scan();
        for (const char* id : {"sm_p1", "sys5", "n9", "dns_nextdns"})
            EXPECT_EQ(keys.at(id), c.expected) << c.name << " " << id;
    }
}

TEST(StatusScan, LiveAndOrRowsCombineFlagAndMachine) {
    struct Case {
        const char* id;
        bool live;
        bool flag;
        bool expected;
    };
    // sm_sys2 combines with "or"; sys2 reads the same value alone and ignores its flag.
    const std::vector<Case> cases = {
        {"sm_sys2", true, false, true}, {"sm_sys2", false, true, true}, {"sm_sys2", false, false, false},
        {"sys2", true, false, true},    {"sys2", false, true, false},
    };
    for (const auto& c : cases) {
        Machine m;
        // Both ids read this one value. For sm_sys2 either the value or the flag is enough; for
        // sys2 a flag with LargeSystemCache at 0 still gives false.
        m.set(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
              "LargeSystemCache", c.live ? 1 : 0);
        if (c.flag) m.flag(c.id, 1);
        EXPECT_EQ(m.scan().at(c.id), c.expected) << c.id << " live " << c.live << " flag " << c.flag;
    }
    // A second machine for text values: a small "n" where the tweak writes "N", and a DWORD 0
    // where it writes the text "0". Neither counts as applied.
    Machine text;
    text.set(Hive::local_machine, "SOFTWARE\\Microsoft\\Dfrg\\BootOptimizeFunction", "Enable", RegValue::sz("n"));
    text.set(Hive::current_user, "Control Panel\\Mouse", "MouseSpeed", RegValue::dword(0));
    const auto keys = text.scan();
    EXPECT_FALSE(keys.at("st2")) << "text tests compare exactly";
    EXPECT_FALSE(keys.at("g5")) << "a number is no text";
}

TEST(StatusScan, TelemetryReadsItsServiceOnlyWhenTheFlagIsSet) {
    struct Case {
        bool flag;
        std::optional<std::uint32_t> start;
        bool expected;
    };
    // The flag comes first, so a disabled service without it gives false. With the flag, Start
    // must be exactly 4: at 3 the service can still run, and an absent value proves nothing.
    const std::vector<Case> cases = {
        {false, 4, false},
        {true, 4, true},
        {true, 3, false},
        {true, std::nullopt, false},
    };
    const std::string diagtrack = std::string(kServices) + "\\DiagTrack";
    for (const auto& c : cases) {
        Machine m;
        if (c.flag) m.flag("pr1", 1);
        m.service("DiagTrack", c.start);
        const std::size_t before = m.opens_of(diagtrack);
        const auto keys = m.scan();
        EXPECT_EQ(keys.at("pr1"), c.expected) << c.flag;
        // The service's own key follows the general rule and ignores the flag. It is false both at
        // 4 and without a Start value.
        EXPECT_EQ(keys.at("DiagTrack"), c.start.has_value() && *c.start != 4);
        // The service list reads it once in any case; pr1 only with its flag.
        EXPECT_EQ(m.opens_of(diagtrack) - before, c.flag ? 2u : 1u);
    }
}

TEST(StatusScan, AdvertisingStopsAtTheFirstFailingValue) {
    struct Case {
        std::optional<std::uint32_t> enabled, suggestions, soft_landing;
        bool expected;
        std::size_t content_opens;
    };
    // The three values are read in turn and must all be 0. With suggestions at 1 the content key
    // is opened once and the third value is not read; with everything at 0, or only the last one
    // absent, it is opened twice. An absent Enabled ends the check before any content read.
    const std::vector<Case> cases = {
        {0, 0, 0, true, 2},  {std::nullopt, 0, 0, false, 0}, {1, 0, 0, false, 0},
        {0, 1, 0, false, 1}, {0, 0, std::nullopt, false, 2},
    };
    for (const auto& c : cases) {
        Machine m;
        auto put = [&](std::string_view path, std::string_view name, std::optional<std::uint32_t> v) {
            if (v) m.set(Hive::current_user, path, name, *v);
        };
        put("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AdvertisingInfo", "Enabled", c.enabled);
        put(kContentDelivery, "SystemPaneSuggestionsEnabled", c.suggestions);
        put(kContentDelivery, "SoftLandingEnabled", c.soft_landing);
        const std::size_t before = m.opens_of(kContentDelivery);
        EXPECT_EQ(m.scan().at("pr4"), c.expected);
        EXPECT_EQ(m.opens_of(kContentDelivery) - before, c.content_opens);
    }
}

TEST(StatusScan, HpetStatusOverrulesTheFlagUnlessItIsEmpty) {
    struct Case {
        const char* name;
        std::optional<FakeAnswer> answer;  // nullopt: PowerShell cannot start
        bool flag;
        bool expected;
    };
    // The output is trimmed first. "OK" means the device works, so the tweak is not applied; other
    // text means it is. Only when nothing is left after trimming does the flag decide, and the
    // exit code of 1 in one case changes nothing.
    const std::vector<Case> cases = {
        {"OK padded", FakeAnswer::exit(0, " OK \r\n"), true, false},
        {"Error", FakeAnswer::exit(0, "Error\r\n"), false, true},
        {"Unknown", FakeAnswer::exit(1, "Unknown"), false, true},
        {"no output, flag set", FakeAnswer::exit(0, ""), true, true},
        {"no output, flag clear", FakeAnswer::exit(0, "\r\n"), false, false},
        {"no PowerShell", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        Machine m;
        // Without a scripted answer the fake runner cannot start the program, which reads like
        // empty output.
        if (c.answer) m.processes.on(hpet_probe(), *c.answer);
        if (c.flag) m.flag("sm_p5", 1);
        EXPECT_EQ(m.scan().at("sm_p5"), c.expected) << c.name;
    }
}

TEST(StatusScan, BootListingIsReadWithItsColumnPaddingCollapsed) {
    struct Case {
        const char* name;
        const char* listing;
        bool g1_flag;
        bool g1, sys8;
    };
    // g1 has three outcomes: "useplatformclock yes" gives false, the element with another value
    // gives true, and without the element the flag decides. sys8 is true only for
    // "disabledynamictick yes" and has no flag to fall back on in these cases.
    const std::vector<Case> cases = {
        {"padded yes: the platform clock is forced", "useplatformclock        Yes\r\n", false, false, false},
        {"tab padded", "useplatformclock\t\tyes\r\ndisabledynamictick\t Yes\r\n", false, false, true},
        {"padded no", "useplatformclock        No\r\n", false, true, false},
        {"single blank other value", "useplatformclock off\r\n", false, true, false},
        {"no element: the flag", "identifier {current}\r\n", true, true, false},
        {"no element, no flag", "identifier {current}\r\n", false, false, false},
        {"padded dynamic tick", "disabledynamictick      Yes\r\n", false, false, true},
        {"dynamic tick no", "disabledynamictick      No\r\n", false, false, false},
    };
    for (const auto& c : cases) {
        Machine m;
        m.processes.on(boot_listing(), FakeAnswer::exit(0, c.listing));
        if (c.g1_flag) m.flag("g1", 1);
        const auto keys = m.scan();
        EXPECT_EQ(keys.at("g1"), c.g1) << c.name;
        EXPECT_EQ(keys.at("sys8"), c.sys8) << c.name;
    }
    // Runs of blanks, tabs and line ends become one blank and letters become small. That is why a
    // single search text finds a value whatever column padding the tool prints.
    EXPECT_EQ(normalise_boot_listing("A  \t B\r\n\r\nC"), "a b c");
}

TEST(StatusScan, TrimNeedsASolidStateDriveButItsListingStillRuns) {
    struct Case {
        bool ssd;
        const char* listing;
        bool s6;
    };
    // s6 needs both a solid-state drive and the NTFS line with 0. The last case has the 0 but not
    // the word NTFS before it, and does not count.
    const std::vector<Case> cases = {
        {true, "NTFS DisableDeleteNotify = 0  (Allowed)\r\n", true},
        {false, "NTFS DisableDeleteNotify = 0  (Allowed)\r\n", false},
        {true, "NTFS DisableDeleteNotify = 1  (Disallowed)\r\n", false},
        {true, "DisableDeleteNotify = 0\r\n", false},
    };
    for (const auto& c : cases) {
        Machine m;
        m.ssd = c.ssd;
        m.processes.on(trim_listing(), FakeAnswer::exit(0, c.listing));
        const auto keys = m.scan();
        EXPECT_EQ(keys.at("s6_ssd"), c.ssd);
        EXPECT_EQ(keys.at("s6"), c.s6) << c.listing;
        const auto texts = m.processes.command_texts();
        // Exactly one run even when the drive is no SSD: the listing is not skipped, and it is not
        // asked for again.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "fsutil.exe behavior query DisableDeleteNotify"), 1);
    }
}

TEST(StatusScan, LastAccessNeedsABlankBeforeTheOne) {
    struct Case {
        const char* listing;
        bool st5;
    };
    // The digit 1 counts only straight after a blank. "=1" lacks it, 0x80000001 ends in a 1 that
    // follows a 0, and the 1 after a tab is refused because a tab is no blank.
    const std::vector<Case> cases = {
        {"DisableLastAccess = 1  (User Managed, Enabled)\r\n", true},
        {"DisableLastAccess =1\r\n", false},
        {"DisableLastAccess = 0x80000001  (System Managed, Enabled)\r\n", false},
        {"DisableLastAccess = 0  (User Managed, Disabled)\r\n", false},
        {"DisableLastAccess = 3 (System Managed,\t1)\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Machine m;
        m.processes.on(last_access_listing(), FakeAnswer::exit(0, c.listing));
        EXPECT_EQ(m.scan().at("st5"), c.st5) << c.listing;
    }
}

// The three ids stay in the map in each state. Without a driver all are false; with one, the first
// tells that the settings can be applied and the other two whether they are.
TEST(StatusScan, NvidiaIdsAreFalseAndPresentWithoutTheDriver) {
    struct Case {
        std::expected<bool, std::string> answer;
        bool available, applied;
    };
    const std::vector<Case> cases = {
        {std::unexpected("NVIDIA driver settings are unavailable on this PC."), false, false},
        {false, true, false},
        {true, true, true},
    };
    for (const auto& c : cases) {
        Machine m;
        m.nvidia = c.answer;
        const auto keys = m.scan();
        EXPECT_EQ(keys.at("g_nvidia_refresh_available"), c.available);
        EXPECT_EQ(keys.at("g_nvidia_refresh"), c.applied);
        EXPECT_EQ(keys.at("sm_nvidia_panel"), c.applied);
    }
}

// ---- App archiving: the user's own profile ---------------------------------------------------

TEST(StatusScan, TheProfileIsTheFolderNamedExactlyAsTheUser) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> profiles;  // sid, ProfileImagePath
        const char* user;
        std::optional<std::string> sid;
    };
    // Only the last folder of the path is compared, as a whole and without regard to case, also
    // beyond ASCII: the path holds a capital accented letter and the user name the small one. A
    // closing backslash is ignored, and "D:\bob\profile" ends in another name.
    const std::vector<Case> cases = {
        {"jimbob sorts first", {{"S-1", "C:\\Users\\jimbob"}, {"S-2", "C:\\Users\\bob"}}, "bob", "S-2"},
        {"only jimbob", {{"S-1", "C:\\Users\\jimbob"}}, "bob", std::nullopt},
        {"letter case", {{"S-1", "C:\\Users\\BOB"}}, "Bob", "S-1"},
        {"trailing separator", {{"S-1", "C:\\Users\\bob\\"}}, "bob", "S-1"},
        {"non-ASCII name", {{"S-1", "C:\\Users\\\xC3\x89lodie"}}, "\xC3\xA9lodie", "S-1"},
        {"deeper folder", {{"S-1", "D:\\bob\\profile"}}, "bob", std::nullopt},
    };
    for (const auto& c : cases) {
        Machine m;
        for (const auto& [sid, path] : c.profiles) m.profile(sid, path);
        EXPECT_EQ(find_profile_sid(m.registry, c.user), c.sid) << c.name;
    }

    Machine m;
    m.profile("S-1-5-21-1", "C:\\Users\\jimbob");
    m.profile("S-1-5-21-2", "C:\\Users\\bob");
    m.offloading("S-1-5-21-1", 1);
    m.offloading("S-1-5-21-2", 0);
    EXPECT_FALSE(m.scan().at("s9")) << "jimbob's setting is not bob's";
    m.offloading("S-1-5-21-2", 1);
    EXPECT_TRUE(m.scan().at("s9"));
    // Without a user name no profile can be chosen, so s9 is false although the value planted for
    // the second profile is still 1.
    ASSERT_TRUE(m.environment.unset("USERNAME"));
    EXPECT_FALSE(m.scan().at("s9"));
}

// ---- Services and templates -------------------------------------------------------------------

TEST(StatusScan, ServicesReadAsNotDisabled) {
    struct Case {
        std::optional<std::uint32_t> start;
        bool installed;
        bool expected;
    };
    // Only 4 means disabled, so even 0 reads as true. A service without a Start value and one that
    // is not installed both read as false.
    const std::vector<Case> cases = {
        {2, true, true},
        {3, true, true},
        {0, true, true},
        {4, true, false},
        {std::nullopt, true, false},
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.installed) m.service("Spooler", c.start);
        EXPECT_EQ(m.scan().at("Spooler"), c.expected);
    }
}

// Written out here rather than taken from the scan's own lists, so that a name lost or misspelt
// there shows.
const std::vector<std::string> kScannedServices = {
    "WinRM",
    "SessionEnv",
    "RemoteRegistry",
    "TermService",
    "XblAuthManager",
    "MapsBroker",
    "SEMgrSvc",
    "XblGameSave",
    "InstallService",
    "XboxNetApiSvc",
    "spectrum",
    "MixedRealityOpenXRSvc",
    "WalletService",
    "WbioSrvc",
    "wlidsvc",
    "CertPropSvc",
    "WpcMonSvc",
    "diagsvc",
    "SCPolicySvc",
    "wctmsvc",
    "WdiSystemHost",
    "WdiServiceHost",
    "FrameServerMonitor",
    "DPS",
    "ScDeviceEnum",
    "RetailDemo",
    "wisvc",
    "SmsRouter",
    "VacSvc",
    "wercplsupport",
    "SCardSvr",
    "DiagTrack",
    "RpcLocator",
    "Spooler",
    "PrintNotify",
    "Fax",
    "PrintScanBrokerService",
    "RmSvc",
    "bthserv",
    "BTAGService",
    "icssvc",
    "PhoneSvc",
    "TapiSrv",
    "vmicguestinterface",
    "vmicshutdown",
    "HvHost",
    "vmickvpexchange",
    "vmicheartbeat",
    "vmictimesync",
    "vmicrdv",
    "vmicvmsession",
    "vmicvss",
    "MicrosoftEdgeElevationService",
    "edgeupdate",
    "edgeupdatem",
    "CDPSvc",
    "AppXSvc",
    "CldFlt",
    "OneDriveStandaloneUpdaterService",
    "WSAIFabricSvc",
    "McpManagementService",
};
// The names stand without the underscore and suffix that Windows adds for each user session.
const std::vector<std::string> kScannedTemplates = {
    "BluetoothUserService",  "PimIndexMaintenanceSvc",
    "BcastDVRUserService",   "OneSyncSvc",
    "PrintWorkflowUserSvc",  "CDPUserSvc",
    "DevicePickerUserSvc",   "DevicesFlowUserSvc",
    "MessagingService",      "UnistoreSvc",
    "UserDataSvc",           "WpnUserService",
    "CloudBackupRestoreSvc",
};

// First holds the scan's lists against the ones written out here, order included, then plants each
// name once so that a key read from the wrong path would come out false.
TEST(StatusScan, EveryListedServiceAndTemplateIsReadUnderItsOwnName) {
    // Fixes the size of the lists in this file, so that a name deleted both here and in the scan
    // still fails.
    ASSERT_EQ(kScannedServices.size(), 61u);
    ASSERT_EQ(kScannedTemplates.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(status_service_names().begin(), status_service_names().end()), kScannedServices);
    EXPECT_EQ(std::vector<std::string>(status_service_templates().begin(), status_service_templates().end()),
              kScannedTemplates);

    Machine m;
    for (const auto& name : kScannedServices) m.service(name, 3);
    // Only a suffixed instance is planted and not the template itself, so each true must come from
    // the search through the subkeys.
    for (const auto& name : kScannedTemplates) m.service(name + "_5f1e2", 2);
    // Makes the hosts text readable, so enhanced_privacy is present and the full set of keys can
    // be compared.
    m.hosts = "";
    const auto keys = m.scan();
    for (const auto& name : kScannedServices) EXPECT_TRUE(keys.at(name)) << name;
    for (const auto& name : kScannedTemplates) EXPECT_TRUE(keys.at(name)) << name;
    std::set<std::string> expected(kFixedIds.begin(), kFixedIds.end());
    expected.insert(kScannedServices.begin(), kScannedServices.end());
    expected.insert(kScannedTemplates.begin(), kScannedTemplates.end());
    expected.insert("enhanced_privacy");
    std::set<std::string> got;
    for (const auto& [key, value] : keys) got.insert(key);
    EXPECT_EQ(got, expected);
}

TEST(StatusScan, TemplatesLookForAnInstanceThatIsNotDisabled) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::optional<std::uint32_t>>> keys;
        bool expected;
    };
    // An instance is the exact name, alone or followed by an underscore and more. "CDPUserSvcX"
    // and the lower-case name are other services. One instance not at 4 outweighs a disabled
    // template, and a template whose only instance is disabled is false.
    const std::vector<Case> cases = {
        {"only instance disabled", {{"CDPUserSvc_1a2b3", 4}}, false},
        {"instance at 3", {{"CDPUserSvc_1a2b3", 3}}, true},
        {"disabled template, running instance", {{"CDPUserSvc", 4}, {"CDPUserSvc_9", 2}}, true},
        {"no Start value", {{"CDPUserSvc_1", std::nullopt}}, true},
        {"no instance", {{"Spooler", 2}}, false},
        {"other case is no instance", {{"cdpusersvc_1", 2}}, false},
        {"no underscore", {{"CDPUserSvcX", 2}}, false},
        {"template itself", {{"CDPUserSvc", 3}}, true},
    };
    for (const auto& c : cases) {
        Machine m;
        for (const auto& [key, start] : c.keys) m.service(key, start);
        EXPECT_EQ(m.scan().at("CDPUserSvc"), c.expected) << c.name;
    }
}

// ---- Hosts file ------------------------------------------------------------------------------

TEST(StatusScan, HostsFileDecidesEnhancedPrivacyOrIsLeftOut) {
    struct Case {
        std::optional<std::string> hosts;
        std::optional<bool> expected;  // nullopt: no key
    };
    // A plain, case-sensitive text search: a commented-out entry still counts, while the host name
    // in capitals does not.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"0.0.0.0 telemetry.microsoft.com\n", true},
        {"#0.0.0.0 telemetry.microsoft.com", true},
        {"0.0.0.0 TELEMETRY.MICROSOFT.COM\n", false},
        {"127.0.0.1 localhost\n", false},
    };
    for (const auto& c : cases) {
        Machine m;
        m.hosts = c.hosts;
        const auto keys = m.scan();
        if (c.expected) {
            EXPECT_EQ(keys.at("enhanced_privacy"), *c.expected) << *c.hosts;
        } else {
            EXPECT_FALSE(keys.contains("enhanced_privacy"));
        }
    }
    // Pins the searched name by its length: "telemetry.microsoft.com" is 9 + 1 + 9 + 1 + 3 = 23
    // characters.
    EXPECT_EQ(kTelemetryHost.size(), 23u);
}

}  // namespace
}  // namespace od::tweaks
