// Network tuning against real children and real folders: netsh, ipconfig and PowerShell stand-ins
// in a temporary tools folder that log their arguments and answer from files, the backup file in a
// temporary folder, and the scan's Linux stand-in on a fixture tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "network/netopt.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/file_fixture.h"

namespace od::network {
namespace {

namespace fs = std::filesystem;
using platform::file_fixture::read_file;
using platform::file_fixture::TempDir;

// Makes the parent folders first, so a test can name a deep path in an empty temporary folder;
// folders that already exist are no error. Binary mode keeps "\r\n" and stray bytes as given, and
// trunc drops what an earlier call left. The stream is a temporary that closes at the end of the
// statement, so the bytes can be read back on the next line.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A tool that writes its arguments, one per line after a "--" line, to <tools>/<name>.log, then
// runs the body.
void tool(const TempDir& tools, const std::string& name, const std::string& body) {
    const fs::path path = tools.path() / name;
    // The braces join the "--" line and the argument loop under one append, so a second run adds a
    // second record instead of replacing the first. The redirect covers just that group, which
    // leaves the body's own output streams free for the runner to capture. Quoted "$@" keeps an
    // argument with spaces on one line.
    write(path, "#!/bin/sh\n{ echo --; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> \"" +
                    (tools.path() / (name + ".log")).string() + "\"\n" + body + "\n");
    // A file made by ofstream has no execute permission, so without this the shell script could
    // not be started as a tool.
    fs::permissions(path, fs::perms::owner_all);
}

// Member order matters here: runner is built from the path of tools, and system keeps using
// *runner and registry, so those must be constructed before it and destroyed after it.
struct Tools {
    TempDir tools;
    std::unique_ptr<platform::ProcessRunner> runner = platform::make_process_runner({tools.path(), {}});
    platform::FakeRegistry registry;
    // Ample for the stand-ins on a busy machine; the hung tool gets a system of its own.
    NetoptSystem system{*runner, registry, std::chrono::seconds(60)};
    std::string log(const std::string& name) { return read_file(tools.path() / (name + ".log")); }
};

TEST(NetoptRunners, ConsoleOutputRules) {
    Tools t;
    tool(t.tools, "netsh", "printf 'Ok.\\r\\n'");
    tool(t.tools, "ipconfig", "echo 'only the error stream' >&2");
    // Writes to both streams and fails with code 5. The expected text is "denied\n" alone, so the
    // error stream is left out once standard output has content, even for a failed run.
    tool(t.tools, "ping", "echo 'denied'; printf 'bad\\377' >&2; exit 5");
    // The shell's printf turns the octal escapes into bytes: 303 251 is a valid two-byte UTF-8
    // character and must survive, while 377 (0xFF) can't occur in UTF-8 and comes back as the
    // replacement character EF BF BD.
    tool(t.tools, "route", "printf 'caf\\303\\251 \\377'");
    // Sleeps well past the 400 ms limit used at the end, so the result can only come from the
    // limit and not from the tool finishing by itself.
    tool(t.tools, "arp", "sleep 120");
    EXPECT_EQ(
        t.system.run_console({"netsh", "int", "tcp", "set", "supplemental", "Internet", "congestionprovider=cubic"}),
        (ConsoleOutput{true, "Ok.\r\n"}));
    // The program name is not among the logged arguments: the first element of the list picks the
    // tool and the other six arrive unchanged and in order.
    EXPECT_EQ(t.log("netsh"), "--\nint\ntcp\nset\nsupplemental\nInternet\ncongestionprovider=cubic\n");
    EXPECT_EQ(t.system.run_console({"ipconfig", "/flushdns"}), (ConsoleOutput{true, "only the error stream\n"}));
    EXPECT_EQ(t.system.run_console({"ping"}), (ConsoleOutput{false, "denied\n"}));
    EXPECT_EQ(t.system.run_console({"route"}), (ConsoleOutput{true, "caf\xC3\xA9 \xEF\xBF\xBD"}));
    const ConsoleOutput missing = t.system.run_console({"netstat", "-a"});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("not available"), std::string::npos) << missing.text;
    // A hung tool is killed at the limit and is a failed step.
    NetoptSystem short_limit{*t.runner, t.registry, std::chrono::milliseconds(400)};
    // The expected text is built by the platform's own message function with the same tool and
    // limit, so this checks which message is used and not its wording.
    EXPECT_EQ(short_limit.run_console({"arp", "-a"}),
              (ConsoleOutput{
                  false, platform::timed_out_message(platform::SystemTool{"arp"}, std::chrono::milliseconds(400))}));
}

TEST(NetoptRunners, PowerShellGivesOneJsonValueOrNothing) {
    Tools t;
    // The script finds its own folder through $0 and prints the file "answer" from there, then
    // exits with the number in "code". One tool can so give a different reply on each run without
    // being rewritten.
    tool(t.tools, "powershell", "cat \"$(dirname \"$0\")/answer\"; exit $(cat \"$(dirname \"$0\")/code\")");
    // Rewrites both files before the run, so the exit code of an earlier call can't leak into the
    // next one; code falls back to 0 when not given.
    auto answer = [&](std::string_view text, int code = 0) {
        write(t.tools.path() / "answer", text);
        write(t.tools.path() / "code", std::to_string(code));
        return t.system.run_powershell("Get-Thing");
    };
    // The output starts with E2 80 83, the em space U+2003, which JSON does not accept as white
    // space. It parses because the text is trimmed of Unicode white space and line ends first.
    EXPECT_EQ(answer("\xE2\x80\x83 {\"a\":[1,true]}\r\n\r\n"), json::parse(R"({"a":[1,true]})").value());
    // A valid value followed by more text counts as no answer, since the whole output has to be
    // one JSON value.
    EXPECT_EQ(answer("{} trailing"), std::nullopt);
    EXPECT_EQ(answer(""), std::nullopt);
    // Well-formed JSON is dropped when the exit code is not 0, so a script that printed something
    // before failing is not believed.
    EXPECT_EQ(answer("{}", 1), std::nullopt);
    // The JSON value null is an answer of its own and must stay distinct from nullopt, which
    // stands for no usable answer.
    EXPECT_EQ(answer("null"), json::Value(nullptr));
    // Five runs were appended to the log. The search for a line break followed by "--" starts at
    // position 1 and stops at the second record, as "-NoProfile" has a single dash. The cut also
    // drops the first record's last line break, which is why the expected text ends without one.
    const std::string log = t.log("powershell");
    EXPECT_EQ(log.substr(0, log.find("\n--", 1)),
              "--\n-NoProfile\n-NonInteractive\n-Command\n" + std::string(kPowerShellPrefix) + "Get-Thing");
}

// The whole scan through a PowerShell stand-in, and an apply and a repair on a machine without
// the Windows tools: refused before anything changes.
TEST(NetoptRunners, ScanThroughTheStateScriptAndNothingChangesWithoutTheTools) {
    Tools t;
    // The JSON sits in single quotes for the shell, so its double quotes reach standard output
    // untouched.
    tool(
        t.tools, "powershell",
        R"(echo '{"autotuning":"Normal","ecn":"Enabled","congestion":"CUBIC","rsc":[{"Name":"Ethernet","IPv4Enabled":false}],"mtu":1500}')");
    NetoptDeps deps;
    deps.processes = std::move(t.runner);
    // An empty registry, so the scan shows its fallbacks: "0xa" for the throttle, "20" for
    // responsiveness, "n/a" for nagle without interfaces and "5" for the negative cache time.
    deps.registry = std::make_shared<platform::FakeRegistry>();
    deps.environment = std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string>{}, true);
    deps.clock = std::make_shared<platform::FakeClock>();
    auto tuning = NetworkTuning::create(deps);
    const NetoptScan scan = tuning->read_tcp_state();
    // The score is the met weight over the total weight of 95. Met are autotuning 30, congestion
    // 10, mtu 5 and dnsnegcache 5, with ecn adding 0: 50 / 95 is 52.6 percent, rounded to 53. The
    // literal is split after \xA4 because a hex escape would otherwise take the following digit 5
    // into itself.
    EXPECT_EQ(json::to_json(scan),
              R"x({"items":[{"id":"autotuning","ok":true,"current":"Normal","optimal":"Normal","weight":30},)x"
              R"x({"id":"throttle","ok":false,"current":"0xa","optimal":"0xffffffff","weight":15},)x"
              R"x({"id":"responsiveness","ok":false,"current":"20","optimal":"0-10","weight":10},)x"
              R"x({"id":"nagle","ok":false,"current":"n/a","optimal":"off (1/1)","weight":15},)x"
              R"x({"id":"congestion","ok":true,"current":"cubic","optimal":"cubic","weight":10},)x"
              R"x({"id":"ecn","ok":true,"current":"Enabled","optimal":"optional","weight":0},)x"
              R"x({"id":"rsc","ok":false,"current":"disabled","optimal":"enabled (throughput)","weight":5},)x"
              R"x({"id":"mtu","ok":true,"current":"1500","optimal":"1500 (probe)","weight":5},)x"
              "{\"id\":\"dnsnegcache\",\"ok\":true,\"current\":\"5\",\"optimal\":\"\xE2\x89\xA4"
              "5\",\"weight\":5}],"
              R"x("score":53,"active_profile":"custom(unverified)","auto_game":false,"can_apply":true})x");

    TempDir data;
    const fs::path backup = data.path() / "netopt_backup_v2.json";
    // From here on the service has no PowerShell, and the folder never held ipconfig or netsh, so
    // both calls below fail at their first tool.
    fs::remove(t.tools.path() / "powershell");
    // The apply takes the guard from lock_tuning, so a caller has to hold the tuning lock before
    // it can call. The refusal comes before the backup is made, as the missing file below shows.
    EXPECT_EQ(tuning->apply_tcp_profile(*tuning->lock_tuning(), backup, "gaming").error(),
              "Could not read the complete TCP configuration; no changes were started.");
    EXPECT_FALSE(fs::exists(backup));
    // Flushing the DNS cache is the first repair step, so its failure leaves "none" in the list of
    // completed steps although both resets were asked for.
    auto repair = tuning->netopt_repair(true, true);
    EXPECT_TRUE(
        repair.error().starts_with("Network repair stopped at flushdns. Completed: none. A reboot may be required. "))
        << repair.error();
}

// ---- Backup file ------------------------------------------------------------------------------

Snapshot full_snapshot() {
    // Values picked so that a lost or swapped field shows up in a comparison: an absent throttle
    // beside a present responsiveness, rsc set to false, and a time stamp with an offset other
    // than zero.
    Snapshot s;
    s.version = 2;
    s.status = "active";
    s.timestamp = "2026-12-17T19:04:05+01:00";
    s.autotuning = "normal";
    s.throttle = std::nullopt;
    s.responsiveness = 20;
    // Covers the three states a saved interface value can have: a number, absent, and zero. Zero
    // and absent must stay apart, because a restore writes the first and deletes the second.
    s.nagle["AAAAAAAA-1111-2222-3333-444444444444"] = {
        {"TcpAckFrequency", 2u}, {"TCPNoDelay", std::nullopt}, {"TcpDelAckTicks", 0u}};
    s.congestion = "cubic";
    s.ecn = "default";
    s.rsc = false;
    s.timestamps = "allowed";
    s.dynamic_policies = {{"c:\\p\\dropbox.exe", Policy{0, 9, 0, 0, 3, false, true, false}}};
    return s;
}

TEST(NetoptBackupFile, RoundTripReplacesTheFileWhole) {
    TempDir dir;
    // The folder "sub" does not exist yet, so the write has to create it.
    const fs::path path = dir.path() / "sub" / "netopt_backup_v2.json";
    ASSERT_TRUE(write_netopt_backup(path, full_snapshot()));
    EXPECT_EQ(load_netopt_backup(path), full_snapshot());
    // The text itself is checked too, not just the round trip: fixed key order, two spaces of
    // indent, an absent number written as null instead of left out, and no line break at the end.
    const std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"status\": \"active\",\n")) << text;
    EXPECT_NE(text.find("\"throttle\": null"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    // The second record is shorter than the first. If the old file were overwritten in place
    // without being cut, the tail of the longer text would remain and the load would fail.
    Snapshot smaller = full_snapshot();
    smaller.nagle.clear();
    smaller.dynamic_policies.clear();
    ASSERT_TRUE(write_netopt_backup(path, smaller));
    EXPECT_EQ(load_netopt_backup(path), smaller);
    // The pending file sits next to the backup under the same name plus ".pending", and a
    // successful write leaves none behind because it was moved onto the target.
    EXPECT_EQ(pending_backup_path(path).filename(), "netopt_backup_v2.json.pending");
    EXPECT_FALSE(fs::exists(pending_backup_path(path)));
}

TEST(NetoptBackupFile, AFailedWriteKeepsTheOldFileAndLeavesNoPendingFile) {
    TempDir dir;
    const fs::path path = dir.path() / "netopt_backup_v2.json";
    ASSERT_TRUE(write_netopt_backup(path, full_snapshot()));
    const std::string before = read_file(path);
    const std::string prefix =
        "Could not save network backup. The operation cannot be confirmed; keep the previous backup and review "
        "network settings: ";
    // The move fails: a folder with content holds the target's name.
    const fs::path blocked = dir.path() / "blocked" / "netopt_backup_v2.json";
    // Putting a file inside makes the target name a folder with content, which a file can't be
    // moved onto. The pending file is written by then, so this reaches the last step of the write.
    write(blocked / "kept", "x");
    auto moved = write_netopt_backup(blocked, full_snapshot());
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with(prefix)) << moved.error();
    EXPECT_EQ(read_file(blocked / "kept"), "x");
    // The failed move must also clean up the pending file it could not place.
    EXPECT_FALSE(fs::exists(pending_backup_path(blocked)));
    // The pending file cannot be made: the old backup stays as it was.
    write(pending_backup_path(path) / "kept", "x");
    // A status other than the saved one makes the two records differ, so the byte comparison below
    // would notice a partial or complete overwrite.
    Snapshot other = full_snapshot();
    other.status = "applying";
    auto created = write_netopt_backup(path, other);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with(prefix)) << created.error();
    EXPECT_EQ(read_file(path), before);
    // A pending file left by a crash is replaced, and a link there is removed, never followed.
    fs::remove_all(pending_backup_path(path));
    // The link points at a file with known content. Opening the pending path without removing the
    // link first would write the backup into "elsewhere", and the check for "untouched" would
    // fail.
    write(dir.path() / "elsewhere", "untouched");
    fs::create_symlink(dir.path() / "elsewhere", pending_backup_path(path));
    ASSERT_TRUE(write_netopt_backup(path, full_snapshot()));
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "untouched");
    EXPECT_FALSE(fs::exists(pending_backup_path(path)));

    // A bare file name has no parent folder in which to put the backup and its pending file, so it
    // is refused before anything is written.
    EXPECT_EQ(write_netopt_backup("netopt_backup_v2.json", full_snapshot()).error(), "Invalid backup path");
    // A plain file stands where the parent folder should be, so the folder can't be created.
    write(dir.path() / "file", "x");
    EXPECT_TRUE(write_netopt_backup(dir.path() / "file" / "netopt_backup_v2.json", full_snapshot())
                    .error()
                    .starts_with("Could not create backup folder: "));
}

TEST(NetoptBackupFile, TheReaderRefusesWhatItCannotTrust) {
    // The required fields apart from version, status and timestamps, which the cases add to build
    // their variants. Throttle, responsiveness and dynamic_policies are missing here and the first
    // case still loads, so those may be left out.
    const std::string valid =
        R"("timestamp":"t","autotuning":"normal","nagle":{},"congestion":"cubic","ecn":"enabled","rsc":true)";
    const std::string guid = "aaaaaaaa-1111-2222-3333-444444444444";
    const std::string values = R"({"TcpAckFrequency":1,"TCPNoDelay":null,"TcpDelAckTicks":0})";
    const std::string older =
        "This older or incomplete network backup cannot restore every setting. No changes were made.";
    const std::string per_interface =
        "The per-interface network backup is incomplete or invalid. No changes were made.";
    struct Case {
        std::string text;
        std::string error;  // a prefix; empty: read
    };
    // The table also fixes which problem is named first. The "Normal" case has a bad autotuning,
    // congestion and ecn and reports autotuning; with that one valid, congestion is reported, then
    // ecn. Settings are compared with case, an interface id in braces is refused, and so is a
    // fourth value name under an interface. The text with a lone 0xFF byte is a read error, not a
    // JSON error, because it is not UTF-8.
    const std::vector<Case> cases = {
        {"{" + valid + R"(,"version":2,"status":"active","timestamps":"enabled"})", ""},
        {"{" + valid + R"(,"status":"active","timestamps":"enabled"})", older},
        {"{" + valid + R"(,"version":2,"status":"active","timestamps":null})", older},
        {"{" + valid + R"(,"version":2,"status":"ACTIVE","timestamps":"enabled"})", older},
        {"{" + valid + R"(,"version":2,"status":"","timestamps":"enabled"})", older},
        {"{" + valid + R"(,"version":1,"status":"restored","timestamps":"enabled"})", older},
        {R"({"version":2,"status":"applying","timestamp":"t","autotuning":"normal","nagle":{"{)" + guid + R"(}":)" +
             values + R"(},"congestion":"cubic","ecn":"enabled","rsc":true,"timestamps":"enabled"})",
         per_interface},
        {R"({"version":2,"status":"applying","timestamp":"t","autotuning":"normal","nagle":{")" + guid +
             R"(":{"TcpAckFrequency":1,"TCPNoDelay":null,"TcpDelAckTicks":0,"Other":1}},"congestion":"cubic",)"
             R"("ecn":"enabled","rsc":true,"timestamps":"enabled"})",
         per_interface},
        {R"({"version":2,"status":"applying","timestamp":"t","autotuning":"normal","nagle":{")" + guid + R"(":)" +
             values + R"(},"congestion":"cubic","ecn":"enabled","rsc":true,"timestamps":"enabled"})",
         ""},
        {R"({"version":2,"status":"active","timestamp":"t","autotuning":"Normal","nagle":{},"congestion":"CUBIC","ecn":"x","rsc":true,"timestamps":"enabled"})",
         "Invalid backup setting: autotuning"},
        {R"({"version":2,"status":"active","timestamp":"t","autotuning":"normal","nagle":{},"congestion":"CUBIC","ecn":"x","rsc":true,"timestamps":"enabled"})",
         "Invalid backup setting: congestion"},
        {R"({"version":2,"status":"active","timestamp":"t","autotuning":"normal","nagle":{},"congestion":"cubic","ecn":"x","rsc":true,"timestamps":"enabled"})",
         "Invalid backup setting: ecn"},
        {R"({"version":2,"status":"active","timestamp":"t","autotuning":"normal","nagle":{},"congestion":"cubic","ecn":"enabled","rsc":true,"timestamps":"sometimes"})",
         "Invalid backup setting: timestamps"},
        {R"({"version":2,"status":"active","timestamp":"t","autotuning":"normal","nagle":{},"congestion":"cubic","ecn":"enabled","timestamps":"enabled"})",
         "Invalid network backup: missing field `rsc`"},
        {"{" + valid + R"(,"version":2,"version":2,"status":"active","timestamps":"enabled"})",
         "Invalid network backup: duplicate field `version`"},
        {"{" + valid + R"(,"version":2,"status":"active","timestamps":"enabled","throttle":-1})",
         "Invalid network backup: invalid value"},
        {R"([2,"active","t","normal",null,20,{},"cubic","enabled",true,"allowed"])", ""},
        {R"([2,"active","t","normal",null,20,{},"cubic","enabled"])",
         "Invalid network backup: invalid length 9, expected struct Snapshot with 12 elements"},
        {"{\"timestamp\":\"\xff\"}", "Could not read network backup: "},
    };
    TempDir dir;
    const fs::path path = dir.path() / "netopt_backup_v2.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write(path, c.text);
        auto read = load_netopt_backup(path);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            // Stops the test when a bad text was accepted, since asking a successful result for
            // its error is not allowed.
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
        }
    }
    // The array form gives fields by position. It has 11 of the 12 elements, and the missing last
    // one, dynamic_policies, becomes an empty list; the 9-element case above is too short and
    // fails.
    write(path, R"([2,"active","t","normal",null,20,{},"cubic","enabled",true,"allowed"])");
    EXPECT_TRUE(load_netopt_backup(path)->dynamic_policies.empty());
    // The message carries the Windows wording for a missing file although this test runs on Linux.
    EXPECT_TRUE(load_netopt_backup(dir.path() / "missing.json")
                    .error()
                    .starts_with("Could not read network backup: The system cannot find the file specified."));
}

TEST(NetoptBackupFile, TimeStampsCarryTheLocalOffset) {
    const char* saved = std::getenv("TZ");
    // Copies the value before the loop, because setenv may change or free the memory that getenv's
    // pointer refers to.
    const std::string kept = saved ? saved : "";
    const platform::Clock::Wall when = platform::FakeClock().wall_now();  // 2024-01-01 00:00:00 UTC
    // POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed
    // offset. "UTC-2" gives +02:00, and "UTC+3:30" gives -03:30, which moves midnight of 1 January
    // back to 20:30 on 31 December of the year before.
    for (const auto& [zone, text] :
         std::vector<std::pair<const char*, const char*>>{{"UTC-2", "2024-01-01T02:00:00+02:00"},
                                                          {"UTC+3:30", "2023-12-31T20:30:00-03:30"},
                                                          {"UTC0", "2024-01-01T00:00:00+00:00"}}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(rfc3339_local(when), text) << zone;
    }
    // An unset TZ and an empty one are different settings, so a variable that was absent is
    // removed again. By now the pointer is just a yes or no; the text comes from the copy.
    if (saved) {
        ::setenv("TZ", kept.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// ---- The scan's Linux stand-in ---------------------------------------------------------------

TEST(NetoptHostState, ReadsTheHostTreeOnly) {
    TempDir root;
    const fs::path ipv4 = root.path() / "proc/sys/net/ipv4";
    write(ipv4 / "tcp_congestion_control", "cubic\n");
    write(ipv4 / "tcp_ecn", "2\n");
    write(ipv4 / "tcp_moderate_rcvbuf", "1\n");
    // Column layout of the kernel's route table, with addresses in hex. The destination 00000000
    // on eth0 is the default route; the three other lines are routes to single networks, and lo
    // and noroute0 have no line.
    write(root.path() / "proc/net/route",
          "Iface\tDestination\tGateway\tFlags\n"
          "eth0\t00000000\t0101A8C0\t0003\n"
          "wlan0\t0001A8C0\t00000000\t0001\n"
          "jumbo0\t0002A8C0\t00000000\t0001\n"
          "down0\t0003A8C0\t00000000\t0001\n");
    // Writes the two files that describe an interface, each with the line break the kernel adds,
    // so the reader has to strip it.
    auto iface = [&](const char* name, const char* state, const char* mtu) {
        write(root.path() / "sys/class/net" / name / "operstate", std::string(state) + "\n");
        write(root.path() / "sys/class/net" / name / "mtu", std::string(mtu) + "\n");
    };
    // The interfaces offer decoys on purpose: lo, jumbo0, down0 and noroute0 have larger MTUs than
    // eth0 and wlan0 a smaller one. The expected 1500 is thus neither the largest nor the smallest
    // value in the tree.
    iface("lo", "unknown", "65536");
    iface("eth0", "up", "1500");
    iface("wlan0", "up", "1492");
    iface("jumbo0", "up", "9216");
    iface("down0", "down", "8000");
    iface("noroute0", "up", "7000");
    EXPECT_EQ(read_host_tcp_state(root.path()),
              json::parse(R"({"autotuning":"Normal","congestion":"cubic","ecn":"Default","mtu":1500})").value());

    // Changes the two switches from the first half: tcp_ecn 2 read as "Default" and 0 reads as
    // "Disabled", and receive buffer tuning goes from "Normal" to "Disabled".
    write(ipv4 / "tcp_ecn", "0\n");
    write(ipv4 / "tcp_moderate_rcvbuf", "0\n");
    // With the interface folder gone the route table still names interfaces, but no MTU can be
    // found, and the key stays with the value null.
    fs::remove_all(root.path() / "sys");
    EXPECT_EQ(read_host_tcp_state(root.path()),
              json::parse(R"({"autotuning":"Disabled","congestion":"cubic","ecn":"Disabled","mtu":null})").value());
    // Files that are missing leave their keys out altogether, while mtu is still present as null.
    TempDir empty;
    EXPECT_EQ(read_host_tcp_state(empty.path()), json::parse(R"({"mtu":null})").value());
}

TEST(NetoptHostState, ThisMachineAnswersItsCongestionControl) {
    // Reads the real root, so the expected value is taken from the same kernel file up to its
    // first line break instead of being fixed in the test.
    auto state = read_host_tcp_state("/");
    ASSERT_TRUE(state);
    const json::Value* congestion = state->find("congestion");
    ASSERT_NE(congestion, nullptr);
    EXPECT_EQ(congestion->as_string(),
              read_file("/proc/sys/net/ipv4/tcp_congestion_control")
                  .substr(0, read_file("/proc/sys/net/ipv4/tcp_congestion_control").find('\n')));
}

}  // namespace
}  // namespace od::network
