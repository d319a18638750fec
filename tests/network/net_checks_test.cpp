// The network tests on fakes: MTU probe and change on a scripted machine (ping passing up to a
// payload, the route script serving route states, netsh changing them), the bufferbloat and
// speed-test arithmetic, the interface listing and the residue audit, the server settings and
// the transfer workers on a scripted HTTP client.

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "network/ethernet.h"
#include "network/mtu.h"
#include "network/net_checks.h"
#include "network/network_commands.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/http_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/file_fixture.h"

namespace od::network {
namespace {

using namespace std::chrono_literals;
using platform::FakeAnswer;
using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::ProcessOutput;
using platform::ProcessRequest;

// This route is the baseline for the MTU tests. Its 1500 matches the machine's default path,
// because a 1472-byte echo payload plus 28 bytes of IPv4 and ICMP headers makes 1500, so an
// unmodified machine is judged "fine".
const MtuRoute kRoute{7, "Ethernet", "{aaaa-bbbb}", "192.168.1.20", "192.168.1.1", "0.0.0.0/0", 1500};

// ping, netsh and PowerShell of a machine whose path carries echoes up to `max_payload`.
class MtuMachine final : public platform::ProcessRunner {
public:
    std::uint32_t max_payload = 1472;
    // Overrides the path for one echo: (payload, echo number from 1) -> passes.
    std::function<std::optional<bool>(std::uint32_t, int)> echo_override;
    // This is live state rather than a canned answer. Netsh writes the new MTU here by default,
    // and later route scripts serialize whatever it then holds, so a change made by one command is
    // visible to the next lookup.
    MtuRoute route = kRoute;
    // Route script outputs used first, in order, before the live route.
    std::vector<std::string> route_outputs;
    // This is tested before the queued outputs, so setting it makes a lookup fail even when
    // `route_outputs` still holds entries.
    bool route_fails = false;
    std::string guid_output;  // empty: the live route's GUID as JSON
    // Left unset, the check script still exits with 0 but prints nothing. The text is canned and
    // doesn't follow `route`, so a test can have the check contradict what netsh has just done.
    std::optional<std::string> check_output;
    int netsh_exit = 0;
    std::string netsh_err;
    std::function<void(std::uint32_t mtu)> on_netsh;  // empty: the route takes the MTU
    // The list records the echoes in order, and its length also serves as the echo number handed
    // to `echo_override`.
    std::vector<std::uint32_t> payloads;
    std::vector<std::string> netsh_calls;
    std::vector<std::string> scripts;

    // Requests are told apart by the program's short name and, for PowerShell, by a fragment of
    // the script text. A program or script that matches nothing reaches the `not_available` error
    // at the end, so rewording one of those scripts in the service means updating the fragment
    // here too.
    std::expected<ProcessOutput, ProcessError> run(const ProcessRequest& request) override {
        const std::string tool = platform::program_short_name(request.program);
        const auto& args = request.args;
        if (tool == "ping") {
            const auto at = std::find(args.begin(), args.end(), "-l");
            // The payload is the argument right after `-l`, so each ping request must carry that
            // flag followed by a number.
            const auto payload = static_cast<std::uint32_t>(std::stoul(*(at + 1)));
            // The payload is recorded before the override runs, which makes the first echo number
            // 1 instead of 0.
            payloads.push_back(payload);
            bool passes = payload <= max_payload;
            if (echo_override) {
                // An override can force the result either way. When it returns nullopt, the
                // comparison with `max_payload` stands.
                if (auto forced = echo_override(payload, static_cast<int>(payloads.size()))) passes = *forced;
            }
            // The verdict travels in the exit code alone, since the output stays empty. Code that
            // tried to read ping's text would find nothing here.
            return ProcessOutput{passes ? 0 : 1, "", "", false, false};
        }
        if (tool == "netsh") {
            std::string line;
            for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
            netsh_calls.push_back(line);
            // A refused call is already in `netsh_calls`, but it leaves the route untouched,
            // because this return comes before the MTU is read and applied.
            if (netsh_exit != 0) return ProcessOutput{netsh_exit, "", netsh_err, false, false};
            // Argument 5 is the MTU word: in "interface ipv4 set subinterface 7 mtu=1492
            // store=persistent", counted from 0, it is "mtu=1492", and dropping four characters
            // leaves "1492". Reordering the netsh arguments would break this lookup.
            const auto mtu = static_cast<std::uint32_t>(std::stoul(args.at(5).substr(4)));
            if (on_netsh) {
                on_netsh(mtu);
            } else {
                route.mtu = mtu;
            }
            return ProcessOutput{0, "Ok.", "", false, false};
        }
        if (tool == "powershell") {
            const std::string& script = args.back();
            scripts.push_back(script);
            if (script.find("Find-NetRoute") != std::string::npos) {
                if (route_fails) return ProcessOutput{1, "", "boom", false, false};
                if (!route_outputs.empty()) {
                    // The front entry is copied out before it is erased, because erasing destroys
                    // it. Once the queue runs dry, lookups fall through to the live route, so
                    // queuing one entry scripts the opening lookup alone.
                    std::string out = route_outputs.front();
                    route_outputs.erase(route_outputs.begin());
                    return ProcessOutput{0, out, "", false, false};
                }
                return ProcessOutput{0, json::to_json(route), "", false, false};
            }
            if (script.find("[pscustomobject]@{guid=") != std::string::npos) {
                return ProcessOutput{0, check_output.value_or(""), "", false, false};
            }
            if (script.find("InterfaceGuid | ConvertTo-Json") != std::string::npos) {
                // The quotes make the GUID a JSON string, which is what ConvertTo-Json prints for
                // a plain string value.
                return ProcessOutput{0, guid_output.empty() ? "\"" + route.guid + "\"" : guid_output, "", false, false};
            }
        }
        return std::unexpected(ProcessError{ProcessErrorKind::not_available, "not here", 0});
    }
    std::expected<std::uint32_t, ProcessError> start_detached(const ProcessRequest&) override {
        return std::unexpected(ProcessError{ProcessErrorKind::not_available, "not here", 0});
    }
    std::expected<std::unique_ptr<platform::ChildProcess>, ProcessError> spawn_piped(const ProcessRequest&) override {
        return std::unexpected(ProcessError{ProcessErrorKind::not_available, "not here", 0});
    }
    std::expected<std::filesystem::path, ProcessError> system_tool_path(const platform::SystemTool&) const override {
        return std::unexpected(ProcessError{ProcessErrorKind::not_available, "not here", 0});
    }
};

// The rig wires a real NetworkTuning and MtuService to fakes. It keeps its own handles to the
// machine, the clock and the environment so that a test can alter them after the probe and before
// the change.
struct MtuRig {
    std::shared_ptr<MtuMachine> machine = std::make_shared<MtuMachine>();
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeEnvironment> environment =
        std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string>{}, true);
    std::shared_ptr<NetworkTuning> tuning;
    std::shared_ptr<MtuService> mtu;

    MtuRig() {
        NetoptDeps deps;
        // The same machine object stays reachable through `machine`, so what a test sets on it
        // later reaches the service.
        deps.processes = machine;
        deps.registry = std::make_shared<platform::FakeRegistry>();
        deps.environment = environment;
        deps.clock = clock;
        deps.monitor = absent_monitor();
        tuning = NetworkTuning::create(std::move(deps));
        // 4242 becomes the first half of the probe tokens: the first probe of this service hands
        // out "4242-0". The service gets the rig's own clock, so advancing that clock ages a
        // stored probe.
        mtu = std::make_shared<MtuService>(tuning, clock, 4242);
    }
};

// ---- MTU probe ------------------------------------------------------------------------------------

TEST(MtuProbe, SearchesTheLargestPayloadAndJudgesTheInterface) {
    struct Case {
        std::uint32_t path_max;
        std::uint32_t interface_mtu;
        std::uint32_t max_payload;
        std::uint32_t max_mtu;
        std::string suggestion;
    };
    // The MTU is the payload plus 28, and the suggestion is "lower" when that sum lies below the
    // interface's MTU. A path of 1464 gives 1492 against 1500, hence "lower". A path of 1472 gives
    // 1500, which is "fine" on a 1500 interface but "lower" on one set to 9000.
    const Case cases[] = {
        {1472, 1500, 1472, 1500, "fine"},  {1464, 1500, 1464, 1492, "lower"}, {1472, 9000, 1472, 1500, "lower"},
        {1200, 1500, 1200, 1228, "lower"}, {1471, 1500, 1471, 1499, "lower"},
    };
    for (const auto& c : cases) {
        MtuRig r;
        r.machine->max_payload = c.path_max;
        r.machine->route.mtu = c.interface_mtu;
        const auto probe = r.mtu->netopt_mtu_probe();
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ(*probe, (MtuProbe{c.max_payload, c.max_mtu, c.interface_mtu, c.suggestion, "Ethernet", "4242-0"}));
        // Thirteen leaves room for the two opening echoes at 1200 and 1472, up to nine halvings of
        // the 272 values between them, and the two closing checks.
        EXPECT_LE(r.machine->payloads.size(), 13u);
        // Every echo goes from the route's source, two of them, don't-fragment, 1.5 s each.
        EXPECT_EQ(r.machine->payloads.front(), 1200u);
        if (c.path_max == 1472) {
            // When the top value passes there is nothing to search. It is repeated once, and no
            // echo one byte larger follows, because 1472 is the ceiling of the search.
            EXPECT_EQ(r.machine->payloads, (std::vector<std::uint32_t>{1200, 1472, 1472}));
        } else {
            const auto& p = r.machine->payloads;
            // Below the ceiling the probe ends with two checks: the best payload must pass again
            // and the next byte must fail again. For a path of 1464 the last two echoes are 1464
            // and 1465.
            EXPECT_EQ(p[p.size() - 2], c.max_payload);
            EXPECT_EQ(p.back(), c.max_payload + 1);
        }
        EXPECT_TRUE(r.mtu->has_stored_probe());
    }
}

// The scripted machine reads nothing but the value after `-l`, so the full command line is checked
// here with the general process fake. Its ping succeeds at any size, which gives the short
// sequence 1200, 1472, 1472.
TEST(MtuProbe, EchoArgumentsAsWindowsPingTakesThem) {
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    // This one answer serves the route lookups before and after the echoes. Both return the same
    // route, so the probe sees no change in between.
    runner->on(platform::program_is("powershell"), FakeAnswer::exit(0, json::to_json(kRoute)));
    runner->on(platform::program_is("ping"), FakeAnswer::exit(0));
    NetoptDeps deps;
    deps.processes = runner;
    deps.registry = std::make_shared<platform::FakeRegistry>();
    deps.environment = std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string>{}, true);
    deps.clock = std::make_shared<platform::FakeClock>();
    deps.monitor = absent_monitor();
    auto tuning = NetworkTuning::create(std::move(deps));
    MtuService mtu(tuning, std::make_shared<platform::FakeClock>(), 1);
    ASSERT_TRUE(mtu.netopt_mtu_probe());
    const auto calls = runner->invocations();
    std::vector<std::string> pings;
    for (const auto& call : calls) {
        if (platform::program_short_name(call.request.program) == "ping") pings.push_back(call.command_text());
    }
    // The source address comes from the route, which ties the echoes to the interface being
    // judged. `-f` forbids fragmentation; without it an oversized echo would be split up and pass,
    // and the search would measure nothing.
    EXPECT_EQ(pings, (std::vector<std::string>{"ping -4 -S 192.168.1.20 -n 2 -w 1500 -f -l 1200 1.1.1.1",
                                               "ping -4 -S 192.168.1.20 -n 2 -w 1500 -f -l 1472 1.1.1.1",
                                               "ping -4 -S 192.168.1.20 -n 2 -w 1500 -f -l 1472 1.1.1.1"}));
}

// A failed probe must leave no result behind for a later change to use, and it must never have run
// netsh. The cases cover a blocked path, unstable measurements, a route that moves, and route
// answers that are refused.
TEST(MtuProbe, FailuresLeaveTheSlotEmpty) {
    struct Case {
        std::string name;
        std::function<void(MtuRig&)> setup;
        std::string error;
        // 0 means the echo count isn't checked for that case; it doesn't claim that no echo was
        // sent.
        std::size_t echoes;
    };
    const std::string good = json::to_json(kRoute);
    // In the first case the path carries 1100 bytes, so the opening echo of 1200 fails and the
    // probe stops after one. The route cases show what is refused: a missing GUID, index 0, an MTU
    // of 575 and a source elsewhere in the loopback range than 127.0.0.1. A quad with a leading
    // zero has its own error.
    const Case cases[] = {
        {"icmp blocked", [](MtuRig& r) { r.machine->max_payload = 1100; }, std::string(kIcmpBlocked), 1},
        {"repeat of the best fails",
         [](MtuRig& r) {
             r.machine->max_payload = 1464;
             r.machine->echo_override = [](std::uint32_t payload, int number) -> std::optional<bool> {
                 // Number 11 relies on ten echoes coming first. A halving search makes them as
                 // 1200, 1472, 1336, 1404, 1438, 1455, 1463, 1467, 1465 and 1464, so the next 1464
                 // is the repeat. A change to the search order would need a new number here.
                 if (payload == 1464 && number == 11) return false;  // the confirmation
                 return std::nullopt;
             };
         },
         std::string(kMtuInconsistent), 0},
        {"plus one passes at the end",
         [](MtuRig& r) {
             r.machine->max_payload = 1464;
             r.machine->echo_override = [](std::uint32_t payload, int number) -> std::optional<bool> {
                 // 1465 already occurs once inside the search, within the first ten echoes, and
                 // must fail there for 1464 to come out as the best. The override therefore forces
                 // a pass only from echo 11 on, where the closing check contradicts the search.
                 if (payload == 1465 && number > 10) return true;
                 return std::nullopt;
             };
         },
         std::string(kMtuInconsistent), 0},
        {"route changed",
         [good](MtuRig& r) {
             MtuRoute other = kRoute;
             other.next_hop = "192.168.1.254";
             // The first lookup takes the good route and the second takes the one with another
             // gateway. The expected three echoes show that the second lookup comes after the
             // measurement.
             r.machine->route_outputs = {good, json::to_json(other)};
         },
         std::string(kRouteChangedDuringProbe), 3},
        {"route script fails", [](MtuRig& r) { r.machine->route_fails = true; }, std::string(kRouteUnknown), 0},
        {"loopback source", [](MtuRig& r) { r.machine->route.source = "127.0.0.5"; }, std::string(kRouteUnsafe), 0},
        {"empty guid", [](MtuRig& r) { r.machine->route.guid = ""; }, std::string(kRouteUnsafe), 0},
        {"index 0", [](MtuRig& r) { r.machine->route.index = 0; }, std::string(kRouteUnsafe), 0},
        {"mtu 575", [](MtuRig& r) { r.machine->route.mtu = 575; }, std::string(kRouteUnsafe), 0},
        {"not a dotted quad", [](MtuRig& r) { r.machine->route.source = "192.168.01.2"; }, std::string(kInvalidSource),
         0},
        {"array of six",
         [](MtuRig& r) { r.machine->route_outputs = {R"([7,"E","{g}","10.0.0.2","10.0.0.1","0.0.0.0/0"])"}; },
         "invalid length 6, expected struct MtuRoute with 7 elements", 0},
        {"array of eight",
         [](MtuRig& r) { r.machine->route_outputs = {R"([7,"E","{g}","10.0.0.2","10.0.0.1","0.0.0.0/0",1500,1])"}; },
         "invalid length 8, expected fewer elements in array", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MtuRig r;
        c.setup(r);
        const auto probe = r.mtu->netopt_mtu_probe();
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error(), c.error);
        // The count is compared only where the case gives one.
        if (c.echoes > 0) {
            EXPECT_EQ(r.machine->payloads.size(), c.echoes);
        }
        EXPECT_FALSE(r.mtu->has_stored_probe());
        EXPECT_TRUE(r.machine->netsh_calls.empty());
    }
}

// The answer may be a plain array as long as it has exactly seven elements in field order. With
// one entry queued, the closing lookup gets the object form from the live route, so the two forms
// must also compare as the same route.
TEST(MtuProbe, ASevenElementArrayReadsLikeTheObject) {
    MtuRig r;
    r.machine->route_outputs = {R"([7,"Ethernet","{aaaa-bbbb}","192.168.1.20","192.168.1.1","0.0.0.0/0",1500])"};
    const auto probe = r.mtu->netopt_mtu_probe();
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->iface, "Ethernet");
}

TEST(MtuProbe, ASecondProbeEmptiesTheSlotAtOnce) {
    MtuRig r;
    r.machine->max_payload = 1464;
    const auto first = r.mtu->netopt_mtu_probe();
    ASSERT_TRUE(first);
    // The second probe fails at its first echo, since 1000 is below 1200. The first token is dead
    // all the same, so the slot is emptied when a probe starts and not when one succeeds.
    r.machine->max_payload = 1000;  // the second one fails
    EXPECT_FALSE(r.mtu->netopt_mtu_probe());
    EXPECT_EQ(r.mtu->netopt_set_mtu("Ethernet", 1492, first->probe_token).error(), kNoFreshProbe);
}

// ---- MTU change -----------------------------------------------------------------------------------

TEST(MtuChange, AppliesTheMeasuredValueOnceWithinTheWindow) {
    // Both ends of the window are tried: a change is still accepted at exactly 120 s, while the
    // refusal test that follows uses 121 s.
    for (const auto age : {0s, 120s}) {
        MtuRig r;
        r.machine->max_payload = 1464;
        const auto probe = r.mtu->netopt_mtu_probe();
        ASSERT_TRUE(probe);
        r.clock->advance(age);
        EXPECT_TRUE(r.mtu->netopt_set_mtu("Ethernet", 1492, probe->probe_token));
        // The interface is addressed by its index, 7, and not by its alias, and the value is
        // stored persistently.
        EXPECT_EQ(r.machine->netsh_calls,
                  (std::vector<std::string>{"interface ipv4 set subinterface 7 mtu=1492 store=persistent"}));
        // A successful change uses the probe up, so repeating the identical call is refused.
        EXPECT_EQ(r.mtu->netopt_set_mtu("Ethernet", 1492, probe->probe_token).error(), kNoFreshProbe);
    }
}

// A refused change also spends the probe. After any of these refusals even the correct arguments
// fail, and a new measurement is needed.
TEST(MtuChange, RefusalsConsumeTheProbeAndTouchNothing) {
    struct Case {
        std::string name;
        std::uint32_t path_max;
        std::uint32_t interface_mtu;
        std::function<void(MtuRig&)> before_change;
        std::string iface;
        // The type is signed so that a case can ask for less than the measured value: with -1 a
        // measured 1492 becomes a request for 1491.
        std::int64_t mtu_delta;  // added to the probe's max_mtu
        bool own_token;
        std::string error;
    };
    // The token, the alias and the MTU must match the probe exactly. The alias comparison is
    // case-sensitive, which is why "ethernet" fails. An expired probe and a mismatch share one
    // error text, while a value that is no reduction, a changed route and a failed lookup each
    // have their own.
    const Case cases[] = {
        {"121 s", 1464, 1500, [](MtuRig& r) { r.clock->advance(121s); }, "Ethernet", 0, true,
         std::string(kProbeExpired)},
        {"mtu one less", 1464, 1500, nullptr, "Ethernet", -1, true, std::string(kProbeExpired)},
        {"other token", 1464, 1500, nullptr, "Ethernet", 0, false, std::string(kProbeExpired)},
        {"other alias", 1464, 1500, nullptr, "ethernet", 0, true, std::string(kProbeExpired)},
        {"fine can never apply", 1472, 1500, nullptr, "Ethernet", 0, true, std::string(kNoReduction)},
        {"route changed", 1464, 1500, [](MtuRig& r) { r.machine->route.prefix = "10.0.0.0/8"; }, "Ethernet", 0, true,
         std::string(kRouteChangedBeforeApply)},
        {"route lookup fails", 1464, 1500, [](MtuRig& r) { r.machine->route_fails = true; }, "Ethernet", 0, true,
         std::string(kRouteUnknown)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MtuRig r;
        r.machine->max_payload = c.path_max;
        r.machine->route.mtu = c.interface_mtu;
        const auto probe = r.mtu->netopt_mtu_probe();
        ASSERT_TRUE(probe);
        if (c.before_change) c.before_change(r);
        // The unexpected token "4242-9" has the right prefix but a number this service hasn't
        // issued, so the part after the dash has to be compared too.
        const auto result = r.mtu->netopt_set_mtu(c.iface, static_cast<std::uint32_t>(probe->max_mtu + c.mtu_delta),
                                                  c.own_token ? probe->probe_token : "4242-9");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(r.machine->netsh_calls.empty());
        EXPECT_FALSE(r.mtu->has_stored_probe());
        // This call uses the probe's own MTU and token. Where the alias was right as well, the
        // error can only come from the emptied slot.
        EXPECT_EQ(r.mtu->netopt_set_mtu(c.iface, probe->max_mtu, probe->probe_token).error(), kNoFreshProbe);
    }
}

// The rights are tested before the probe is taken from its slot. The order matters: with the steps
// swapped, a call without administrator rights would destroy a measurement that an elevated call
// could still have used.
TEST(MtuChange, AdministratorTestComesFirstAndKeepsTheProbe) {
    MtuRig r;
    r.machine->max_payload = 1464;
    const auto probe = r.mtu->netopt_mtu_probe();
    ASSERT_TRUE(probe);
    r.environment->set_elevated(false);
    EXPECT_EQ(r.mtu->netopt_set_mtu("Ethernet", 1492, probe->probe_token).error(), kAdminRequired);
    EXPECT_TRUE(r.mtu->has_stored_probe());
}

TEST(MtuChange, AJumboInterfaceCanBeSetTo1500) {
    MtuRig r;
    // The path stays at its default of 1472, so the probe measures 1500. Against 9000 that is a
    // reduction, and setting 1500 is allowed although the same value is refused on an interface
    // already at 1500.
    r.machine->route.mtu = 9000;
    const auto probe = r.mtu->netopt_mtu_probe();
    ASSERT_TRUE(probe);
    EXPECT_TRUE(r.mtu->netopt_set_mtu("Ethernet", 1500, probe->probe_token));
    EXPECT_EQ(r.machine->route.mtu, 1500u);
}

TEST(MtuChange, NetshRefusalCarriesItsTrimmedErrorText) {
    MtuRig r;
    r.machine->max_payload = 1464;
    const auto probe = r.mtu->netopt_mtu_probe();
    ASSERT_TRUE(probe);
    r.machine->netsh_exit = 1;
    // There is white space at both ends, including netsh's line ending, to show that the message
    // is trimmed before it is put into the error.
    r.machine->netsh_err = "  The parameter is incorrect.\r\n";
    EXPECT_EQ(r.mtu->netopt_set_mtu("Ethernet", 1492, probe->probe_token).error(),
              "Windows rejected the MTU change: The parameter is incorrect.");
}

// After netsh succeeds, the service looks at the route again. When that no longer fits, it
// confirms the adapter by GUID, writes the old MTU back and reads the result. The cases make one
// of these steps fail at a time, and the error tells whether the old state was confirmed.
TEST(MtuChange, UnconfirmedChangeIsPutBackOrReported) {
    struct Case {
        std::string name;
        std::string guid_output;
        std::string check_output;
        std::string error;
        std::size_t netsh_runs;
    };
    // The restored case needs three things to agree: the GUID, the second netsh run, and a check
    // that reports 1500 as a number. The text "1500" doesn't count as confirmation. If the GUID
    // can't be matched, netsh isn't run again, because index 7 might now belong to another
    // adapter.
    const Case cases[] = {
        {"restored and confirmed", "", R"({"guid":"{aaaa-bbbb}","mtu":1500})", std::string(kMtuRestored), 2},
        {"check shows another mtu", "", R"({"guid":"{aaaa-bbbb}","mtu":1492})", std::string(kMtuUnrestored), 2},
        {"check as text", "", R"({"guid":"{aaaa-bbbb}","mtu":"1500"})", std::string(kMtuUnrestored), 2},
        {"adapter is another one", R"("{cccc}")", R"({"guid":"{aaaa-bbbb}","mtu":1500})", std::string(kMtuUnrestored),
         1},
        {"guid script failed", "nonsense", R"({"guid":"{aaaa-bbbb}","mtu":1500})", std::string(kMtuUnrestored), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MtuRig r;
        r.machine->max_payload = 1464;
        const auto probe = r.mtu->netopt_mtu_probe();
        ASSERT_TRUE(probe);
        // The change lands, but the route now runs through another gateway.
        r.machine->on_netsh = [&r](std::uint32_t mtu) {
            // This hook also runs for the write-back, so the machine's route really returns to
            // 1500. Whether the service believes it depends on the canned `check_output`.
            r.machine->route.mtu = mtu;
            r.machine->route.next_hop = "192.168.1.254";
        };
        r.machine->guid_output = c.guid_output;
        r.machine->check_output = c.check_output;
        EXPECT_EQ(r.mtu->netopt_set_mtu("Ethernet", 1492, probe->probe_token).error(), c.error);
        // The count is asserted before the second call is read, since the index below would be out
        // of range with one entry.
        ASSERT_EQ(r.machine->netsh_calls.size(), c.netsh_runs);
        if (c.netsh_runs == 2) {
            EXPECT_EQ(r.machine->netsh_calls[1], "interface ipv4 set subinterface 7 mtu=1500 store=persistent");
        }
    }
}

// ---- Bufferbloat ----------------------------------------------------------------------------------

TEST(Bufferbloat, Figures) {
    struct Case {
        float idle, loaded;
        std::uint64_t first, second;
        double elapsed;
        bool bloat;
        std::uint64_t rate;
        std::optional<std::uint32_t> cap;
    };
    // Bloat means a rise of more than 30 ms. The rate is the growth of the byte total divided by
    // the elapsed time, with at least 1 s as the divisor: 40,000,000 bytes over 20 s give
    // 2,000,000. A cap appears only with bloat and a rate above 300,000. The caps fit 92% of the
    // rate divided by 1024 and rounded: 1,840,000 / 1024 = 1796.9, so 1797.
    const Case cases[] = {
        {20.0f, 45.5f, 0, 2'000'000, 1.0, false, 2'000'000, std::nullopt},
        {20.0f, 80.0f, 0, 2'000'000, 1.0, true, 2'000'000, 1797},
        {20.0f, 50.0f, 0, 2'000'000, 1.0, false, 2'000'000, std::nullopt},  // exactly 30 is no bloat
        {20.0f, 80.0f, 0, 300'000, 1.0, true, 300'000, std::nullopt},       // exactly 300000 gives no cap
        {20.0f, 80.0f, 0, 250'000, 1.0, true, 250'000, std::nullopt},
        {20.0f, 80.0f, 500, 100, 10.0, true, 0, std::nullopt},    // the total went down
        {20.0f, 80.0f, 0, 1'000'000, 0.2, true, 1'000'000, 898},  // time base at least 1 s
        {20.0f, 80.0f, 1000, 40'001'000, 20.0, true, 2'000'000, 1797},
    };
    for (const auto& c : cases) {
        const auto result = bloat_figures(c.idle, c.loaded, c.first, c.second, c.elapsed);
        // Exact comparison of floats works because the expected value is the same single-precision
        // subtraction.
        EXPECT_EQ(result.delta_ms, c.loaded - c.idle);
        EXPECT_EQ(result.bloat, c.bloat);
        EXPECT_EQ(result.down_rate_bps, c.rate);
        EXPECT_EQ(result.suggested_cap_kbps, c.cap);
    }
    // The rise here is again exactly 30, so "bloat" is false. The missing cap must appear as null
    // instead of being left out, and the whole number 30 keeps its decimal as 30.0.
    EXPECT_EQ(
        json::to_json(bloat_figures(12.5f, 42.5f, 0, 0, 1.0)),
        R"({"idle_ms":12.5,"loaded_ms":42.5,"delta_ms":30.0,"bloat":false,"down_rate_bps":0,"suggested_cap_kbps":null})");
}

TEST(Bufferbloat, LatencyIsTheMeanOfTheSamplesThatCameBack) {
    platform::FakeProcessRunner runner;
    // "12", a fraction, a number as text, nothing, a word.
    runner.on(platform::program_is("powershell"), FakeAnswer::exit(0, "12"), 1);
    // The last argument limits each rule to one use, so the five answers are served in this order,
    // one per sample.
    runner.on(platform::program_is("powershell"), FakeAnswer::exit(0, "13.5"), 1);
    runner.on(platform::program_is("powershell"), FakeAnswer::exit(0, "\"14.5\""), 1);
    runner.on(platform::program_is("powershell"), FakeAnswer::exit(1, ""), 1);
    runner.on(platform::program_is("powershell"), FakeAnswer::exit(0, "\"fast\""), 1);
    platform::FakeRegistry registry;
    NetoptSystem system(runner, registry);
    platform::FakeClock clock;
    BloatDeps deps{.system = &system, .clock = &clock};
    // Three of the five samples count, and the number wrapped in quotes is one of them: (12 + 13.5
    // + 14.5) / 3 = 13.33. Failed samples are left out of the divisor and aren't counted as 0 ms.
    EXPECT_EQ(latency_ping(deps, 5), std::optional<float>(13.333333f));
    // Each sample is followed by a 250 ms pause, whether it succeeded or not and after the last
    // one too, so five samples sleep five times.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(5, 250ms));
    // The five rules are used up by now, so neither of these two samples gets an answer. The
    // result is then no value at all, not a mean of 0.
    EXPECT_EQ(latency_ping(deps, 2), std::nullopt);
}

// Without an idle latency there is nothing to compare a loaded one with, so the test must give up
// before it starts a download.
TEST(Bufferbloat, NoIdleSampleStartsNoLoad) {
    platform::FakeProcessRunner runner;
    runner.on(platform::program_is("powershell"), FakeAnswer::exit(1, ""));
    platform::FakeRegistry registry;
    NetoptSystem system(runner, registry);
    platform::FakeClock clock;
    BloatDeps deps{.system = &system, .processes = &runner, .monitor = absent_monitor().get(), .clock = &clock};
    EXPECT_EQ(run_bloat_test(deps, *parse_test_server("https://files.example")).error(), kPingUnavailable);
    // The server text is a valid origin, so the refusal comes from the failed pings. The recorded
    // programs then prove that the load was never launched.
    for (const auto& call : runner.invocations()) EXPECT_NE(platform::program_short_name(call.request.program), "curl");
}

// `-m 15` bounds each download in time and the body goes to the null device. `-g` stops curl from
// expanding braces and brackets in the address, and `--` keeps the address from being read as an
// option, so both must stand before it.
TEST(Bufferbloat, LoadArgumentsEndCurlsOptionsAndItsGlobbingBeforeTheAddress) {
    EXPECT_EQ(bloat_load_arguments(*parse_test_server("https://Files.Example:8443/")),
              (std::vector<std::string>{"-s", "-m", "15", "-o", std::string(platform::kNullDevice), "-g", "--",
                                        "https://files.example:8443/20mb.test"}));
    // A setting that curl would otherwise expand into three downloads per load stays one address.
    const auto globbing = parse_test_server("https://127.0.0.{1,1,1}:18080");
    ASSERT_TRUE(globbing);
    const auto arguments = bloat_load_arguments(*globbing);
    // The size is asserted first because the fixed indexes that follow depend on it.
    ASSERT_EQ(arguments.size(), 8u);
    EXPECT_EQ(arguments[5], "-g");
    EXPECT_EQ(arguments[6], "--");
    EXPECT_EQ(arguments[7], globbing->origin() + "/20mb.test");
}

// ---- Server settings --------------------------------------------------------------------------------

TEST(TestServers, OnlyAnHttpsOriginCounts) {
    struct Case {
        std::string text;
        std::optional<std::string> origin;
    };
    // An accepted text is normalized: scheme and host become lower case, a single trailing slash
    // is dropped and so is the default port 443, while another port is kept. User data, a path, a
    // query, a fragment, another scheme or text that begins like a command option is refused,
    // because the origin later goes into a curl command line and into request addresses.
    const Case cases[] = {
        {"https://speed.example", "https://speed.example"},
        {"https://speed.example/", "https://speed.example"},
        {"HTTPS://Speed.Example:8443", "https://speed.example:8443"},
        {"https://speed.example:443", "https://speed.example"},
        {"https://[::1]:9000", "https://[::1]:9000"},
        {"", std::nullopt},
        {"-o /tmp/x", std::nullopt},
        {"--config=/etc/passwd", std::nullopt},
        {"http://speed.example", std::nullopt},
        {"speed.example", std::nullopt},
        {"https://user:pw@speed.example", std::nullopt},
        {"https://speed.example/path", std::nullopt},
        {"https://speed.example/?q=1", std::nullopt},
        {"https://speed.example/#f", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto server = parse_test_server(c.text);
        EXPECT_EQ(server ? std::optional<std::string>(server->origin()) : std::nullopt, c.origin);
        if (server) {
            EXPECT_FALSE(server->plain_http());
        }
    }
    // Plain HTTP is available through this separate constructor alone; the parser refuses an http
    // address even for the loopback host.
    EXPECT_EQ(TestServer::loopback_http(8080).origin(), "http://127.0.0.1:8080");
}

// The stream is a temporary that is closed at the end of the statement, so the content is on disk
// before a command reads it. Opening it this way also replaces the settings of the previous round.
void write_settings(const std::filesystem::path& folder, const std::string& content) {
    std::ofstream(folder / "network.json") << content;
}

TEST(TestServers, RefusedSettingsStartNothing) {
    platform::file_fixture::TempDir dir;
    MtuRig r;
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    // Any process would succeed and print a usable number here. An empty invocation list is
    // therefore proof of a refusal, not a side effect of a runner that fails.
    runner->otherwise(FakeAnswer::exit(0, "5"));
    auto http_calls = std::make_shared<std::atomic<int>>(0);
    // The factory counts its calls instead of failing, so a speed test that got past the settings
    // check would show up in the final comparison.
    SpeedTestDeps speed_deps{.clock = r.clock, .make_client = [http_calls](const platform::HttpClientOptions&) {
                                 ++*http_calls;
                                 return std::make_unique<platform::FakeHttpClient>();
                             }};
    NetTestServices services{r.tuning, r.mtu, std::make_shared<SpeedTest>(speed_deps), runner, r.clock, nullptr};
    commands::CommandTable table;
    ASSERT_TRUE(register_net_test_commands(table, services));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    // The commands read network.json from this folder on each call, so the loop can change the
    // settings without building a new shell.
    shell.app().set_app_data_dir(dir.path());

    const std::string refused(kServerNotSet);
    // The rounds cover empty content, missing keys, empty strings, option-like text, plain HTTP on
    // the loopback host, wrong JSON types and text that isn't JSON. All of them must give the same
    // answer as a server that was never set, not a parse error.
    for (const std::string& settings :
         {std::string(), std::string("{}"), std::string(R"({"speedTestOrigin":"","bloatServer":""})"),
          std::string(R"({"speedTestOrigin":"-K /etc/passwd","bloatServer":"--output=/tmp/x"})"),
          std::string(R"({"speedTestOrigin":"http://127.0.0.1:1","bloatServer":"http://127.0.0.1:1"})"),
          std::string(R"({"speedTestOrigin":7,"bloatServer":null})"), std::string("not json")}) {
        SCOPED_TRACE(settings);
        write_settings(dir.path(), settings);
        EXPECT_EQ(shell.call_and_wait("run_speed_test"), commands::Reply(std::unexpected(refused)));
        EXPECT_EQ(shell.call_and_wait("netopt_bloat_test"), commands::Reply(std::unexpected(refused)));
    }
    // These checks stand after the loop, so they cover both commands under all of the settings.
    EXPECT_TRUE(runner->invocations().empty());
    EXPECT_EQ(*http_calls, 0);
}

// ---- Interfaces and residue audit ---------------------------------------------------------------------

TEST(Interfaces, ListingShapes) {
    struct Case {
        std::string output;  // empty: the script gave nothing
        std::optional<InterfaceList> list;
    };
    // A lone object counts as a list of one and may lack its alias, while an array element without
    // an alias is dropped. An MTU that is missing, fractional or text reads as 0. An integer is
    // cut to its low 32 bits: 4294968796 is 2^32 + 1500 and gives 1500, and -1 gives 4294967295.
    // The 64-bit maximum gives 0 instead of being cut.
    const Case cases[] = {
        {R"({"InterfaceAlias":"Ethernet","NlMtu":1500})", InterfaceList{{"Ethernet", 1500}}},
        {R"({"NlMtu":1500})", InterfaceList{{"", 1500}}},
        {R"([{"InterfaceAlias":"A","NlMtu":1500},{"NlMtu":9000},{"InterfaceAlias":"B"}])",
         InterfaceList{{"A", 1500}, {"B", 0}}},
        {R"([{"InterfaceAlias":"A","NlMtu":1500.5},{"InterfaceAlias":"B","NlMtu":"1500"}])",
         InterfaceList{{"A", 0}, {"B", 0}}},
        {R"([{"InterfaceAlias":"A","NlMtu":4294968796},{"InterfaceAlias":"B","NlMtu":-1}])",
         InterfaceList{{"A", 1500}, {"B", 4294967295u}}},
        {R"([{"InterfaceAlias":"A","NlMtu":18446744073709551615}])", InterfaceList{{"A", 0}}},
        {"[]", InterfaceList{}},
        {"", std::nullopt},
        {"\"Ethernet\"", std::nullopt},
        {"1500", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::optional<json::Value> output;
        // An empty case text leaves the optional unset, which stands for a script without output.
        // The other texts must be valid JSON, because the parse result is dereferenced directly.
        if (!c.output.empty()) output = *json::parse(c.output);
        const auto list = read_interface_listing(output);
        if (c.list) {
            ASSERT_TRUE(list);
            EXPECT_EQ(*list, *c.list);
        } else {
            EXPECT_EQ(list.error(), kInterfacesUnreadable);
        }
    }
    // Each entry is written as a two-element array of name and MTU, not as an object with named
    // fields.
    EXPECT_EQ(json::to_json(InterfaceList{{"Ethernet", 1500}, {"Wi-Fi", 1400}}),
              R"([["Ethernet",1500],["Wi-Fi",1400]])");
}

// The reader gets a temporary folder as its root, so the kernel's files can be imitated without
// touching the host. Its output goes through the same `read_interface_listing` as the PowerShell
// listing and has to have a shape that function accepts.
TEST(Interfaces, HostStandInListsUpInterfacesWithIpv4) {
    platform::file_fixture::TempDir root;
    auto write = [&](const std::string& path, const std::string& content) {
        // The parent folders are made first, since opening a file stream doesn't create them.
        std::filesystem::create_directories((root.path() / path).parent_path());
        std::ofstream(root.path() / path) << content;
    };
    write("proc/net/route",
          "Iface\tDestination\tGateway\n"
          "eth0\t00000000\t0101A8C0\n"
          "wlan0\t0001A8C0\t00000000\n"
          "docker0\t000011AC\t00000000\n");
    write("sys/class/net/eth0/operstate", "up\n");
    write("sys/class/net/eth0/mtu", "1500\n");
    write("sys/class/net/wlan0/operstate", "up\n");
    write("sys/class/net/wlan0/mtu", "1400\n");
    // docker0 has a route but is down, so it must be missing from the result.
    write("sys/class/net/docker0/operstate", "down\n");
    write("sys/class/net/docker0/mtu", "1500\n");
    // The loopback interface meets neither condition: it has no line in the route table and its
    // state is "unknown".
    write("sys/class/net/lo/operstate", "unknown\n");
    write("sys/class/net/lo/mtu", "65536\n");
    const auto list = read_interface_listing(read_host_interfaces(root.path()));
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (InterfaceList{{"eth0", 1500}, {"wlan0", 1400}}));
}

// The first function pulls the DLL paths out of the listing and the second removes those in the
// Windows folder. Paths are recognized by their shape, a drive, a share or %SystemRoot% up to
// ".dll", and not by the label, so a translated listing works too. Results are in lower case,
// without trailing punctuation or duplicates, in order of first appearance.
TEST(ResidueAudit, CatalogPaths) {
    struct Case {
        std::string name;
        std::string listing;
        std::vector<std::string> foreign;
    };
    const Case cases[] = {
        {"system provider dropped", "Provider Path:                      %SystemRoot%\\system32\\mswsock.dll\r\n", {}},
        {"a path with blanks stays whole",
         "Provider Path:                      C:\\Program Files\\Vendor\\lsp.dll,\r\n",
         {"c:\\program files\\vendor\\lsp.dll"}},
        {"named by several entries, listed once",
         "Provider Path: D:\\LSP\\X.DLL.\nProvider Path: d:\\lsp\\x.dll\nProvider Path: D:\\lsp\\X.dll,\n",
         {"d:\\lsp\\x.dll"}},
        {"a bare file name is no path", "Provider Path: mswsock.dll\n", {}},
        {"windows folder in any case", "Provider Path: C:\\WINDOWS\\system32\\nlansp_c.dll\n", {}},
        {"network share", "Provider Path: \\\\server\\share\\lsp.dll\n", {"\\\\server\\share\\lsp.dll"}},
        {"no dll on the line", "Provider Path: C:\\Program Files\\Vendor\\lsp.exe\n", {}},
        {"spanish labels",
         "Ruta de acceso del proveedor: E:\\Programas\\Filtro Red\\capa.dll\r\n",
         {"e:\\programas\\filtro red\\capa.dll"}},
        {"order of first appearance",
         "Provider Path: C:\\B\\b.dll\nProvider Path: %SystemRoot%\\system32\\mswsock.dll\nProvider Path: "
         "C:\\A\\a.dll\n",
         {"c:\\b\\b.dll", "c:\\a\\a.dll"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter_foreign_providers(catalog_provider_paths(c.listing)), c.foreign);
    }
}

TEST(ResidueAudit, ProxyValuesAndAMissingNetsh) {
    struct Case {
        std::optional<std::uint32_t> enable;
        std::optional<std::string> server;
        bool enabled;
        std::string shown;
    };
    // The value 1 means enabled, and 2 doesn't. The server text is reported even while the proxy
    // is off, and missing values read as disabled with an empty server.
    const Case cases[] = {
        {1, "proxy.local:8080", true, "proxy.local:8080"},
        {2, "proxy.local:8080", false, "proxy.local:8080"},
        {std::nullopt, std::nullopt, false, ""},
        {0, "", false, ""},
    };
    for (const auto& c : cases) {
        // The provider listing can't be fetched here. The audit then reports an empty provider
        // list and still reads the proxy values, so one failing source doesn't hide the other.
        platform::FakeProcessRunner runner;  // no netsh here
        platform::FakeRegistry registry;
        // The key is created in all cases and just its values vary, so the third case tests
        // missing values and not a missing key.
        auto key = registry.create(platform::Hive::current_user,
                                   "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                   platform::key_access::all);
        ASSERT_TRUE(key);
        if (c.enable) {
            ASSERT_TRUE((*key)->set_value("ProxyEnable", platform::RegValue::dword(*c.enable)));
        }
        if (c.server) {
            ASSERT_TRUE((*key)->set_value("ProxyServer", platform::RegValue::sz(*c.server)));
        }
        NetoptSystem system(runner, registry);
        EXPECT_EQ(audit_network_residue(system), (ResidueAudit{{}, c.enabled, c.shown}));
    }
    EXPECT_EQ(json::to_json(ResidueAudit{{"c:\\x\\l.dll"}, true, "p:1"}),
              R"({"lsp_outside_system":["c:\\x\\l.dll"],"proxy_enabled":true,"proxy_server":"p:1"})");
}

// ---- Speed test arithmetic ----------------------------------------------------------------------------

TEST(SpeedArithmetic, SamplesAndEvents) {
    PhaseMeter meter;
    // The meter takes the time since the phase began and the running byte total, not the bytes of
    // one interval.
    EXPECT_EQ(meter.sample(0.25, 1'000'000), std::nullopt);  // the first sample sends nothing
    auto warm = meter.sample(0.5, 2'000'000);
    ASSERT_TRUE(warm);
    // During the first 2 s the reading is the average since the start: 2,000,000 bytes × 8 / 0.5 s
    // = 32 Mbps. The progress stays at 0 until the warm-up is over.
    EXPECT_DOUBLE_EQ(warm->mbps, 32.0);  // the average since the start
    EXPECT_EQ(warm->progress, 0.0f);
    // Steps of 0.25 are exact in binary, so the loop does reach 2.0. That sample, with 8,000,000
    // bytes, becomes the base for the readings after the warm-up.
    for (double t = 0.75; t <= 2.0; t += 0.25) meter.sample(t, static_cast<std::uint64_t>(t * 4'000'000));
    // Just past the warm-up, the base (2.0) lies 0.25 s back: nothing sent.
    EXPECT_EQ(meter.sample(2.25, 9'000'000), std::nullopt);
    // The warm-up readings of 32 Mbps must not count as a peak, or a burst at the start could
    // decide the final result.
    EXPECT_EQ(meter.peak(), 0.0);
    auto past = meter.sample(2.75, 11'000'000);
    ASSERT_TRUE(past);
    // The base is still the sample at 2.0 s: 11,000,000 - 8,000,000 bytes over 0.75 s, which again
    // makes 32 Mbps.
    EXPECT_DOUBLE_EQ(past->mbps, 3'000'000 * 8 / 0.75 / 1'000'000);
    // Progress runs over the 10 s after the warm-up: (2.75 - 2) / 10 = 0.075.
    EXPECT_FLOAT_EQ(past->progress, 0.075f);
}

TEST(SpeedArithmetic, WindowOfThreeSecondsAndProgressCap) {
    PhaseMeter meter;
    meter.sample(2.0, 0);
    meter.sample(5.25, 10'000'000);
    meter.sample(6.0, 20'000'000);
    // The window reaches back to 5.26 s, and the base is the last sample at or before that, the
    // one at 5.25. This gives 30,000,000 bytes × 8 / 3.01 s = 79.73 Mbps. Taking the sample at 6.0
    // instead would give about 70.8.
    const auto reading = meter.sample(8.26, 40'000'000);
    ASSERT_TRUE(reading);
    EXPECT_NEAR(reading->mbps, 79.7342, 0.0001);
    EXPECT_EQ(round_tenth(reading->mbps), 79.7);
    const auto late = meter.sample(12.1, 50'000'000);
    ASSERT_TRUE(late);
    // At 12.1 s the formula gives 10.1 / 10 = 1.01, which is cut to 1.
    EXPECT_EQ(late->progress, 1.0f);
}

// The final figure is the larger of the best window and the average after the warm-up. The three
// blocks cover a peak that wins, a phase with no base sample for the average, and a span too short
// for one.
TEST(SpeedArithmetic, FinalValueIsTheBetterOfPeakAndAverage) {
    {
        // Best window 96.44, average after the warm-up lower.
        PhaseMeter meter;
        meter.sample(2.0, 0);
        meter.sample(5.0, 36'165'000);                        // 96.44 Mbps over 3 s
        const auto figures = meter.finish(90'200'000, 10.0);  // 90.2 Mbps over the 8 s after it
        EXPECT_NEAR(meter.peak(), 96.44, 1e-9);
        EXPECT_NEAR(figures.average_mbps, 90.2, 1e-9);
        EXPECT_NEAR(figures.final_mbps, 96.44, 1e-9);
        EXPECT_EQ(round_tenth(figures.final_mbps), 96.4);
    }
    {
        // No sample at or before 2.0: the whole phase and all its bytes.
        PhaseMeter meter;
        meter.sample(2.3, 1'000'000);
        // The only sample lies after 2.0 s, so there is no base to subtract. The average is taken
        // over everything: 12,000,000 bytes × 8 / 12 s = 8 Mbps.
        const auto figures = meter.finish(12'000'000, 12.0);
        EXPECT_DOUBLE_EQ(figures.average_mbps, 8.0);
        EXPECT_DOUBLE_EQ(figures.final_mbps, 8.0);
    }
    {
        // A span of 1 s or less: the peak stands in for the average.
        PhaseMeter meter;
        meter.sample(2.0, 0);
        // The span is 2.9 - 2.0 = 0.9 s. No window was measured, so the peak is 0 and the result
        // is 0 as well, even though 5,000,000 bytes arrived.
        const auto figures = meter.finish(5'000'000, 2.9);
        EXPECT_EQ(figures.average_mbps, 0.0);
        EXPECT_EQ(figures.final_mbps, 0.0);
    }
    // Halves round away from zero on both sides. 12.25 is exact in binary, so this really is a tie
    // and not a rounding error in the input.
    EXPECT_EQ(round_tenth(12.25), 12.3);
    EXPECT_EQ(round_tenth(-12.25), -12.3);
}

// A whole test runs on one thread: the workers return at once, and the fake clock's sleep hook
// plays the traffic. The phase sleeps 250 ms between samples, and each such sleep adds the bytes
// for that interval.
TEST(SpeedArithmetic, PhaseOnAnInjectedClockAndCounter) {
    // Workers that add 1,250,000 bytes per 250 ms of the fake clock: 40 Mbps throughout.
    auto clock = std::make_shared<platform::FakeClock>();
    std::mutex mutex;
    std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters;
    std::atomic<int> started{0};
    Worker worker = [&](const WorkerContext& context) {
        std::lock_guard lock(mutex);
        // The four workers of a phase share one counter, so worker 0 alone records it. The list
        // then has one entry per phase, and its last entry is the phase now running.
        if (context.index == 0) counters.push_back(context.counter);
        ++started;
    };
    clock->on_sleep([&](std::chrono::nanoseconds slept) {
        std::lock_guard lock(mutex);
        // Adding to the last counter sends the traffic to the current phase; using the first one
        // would leave the upload at 0. The rate is 1,250,000 × 8 / 0.25 s = 40 Mbps.
        if (slept == 250ms && !counters.empty()) counters.back()->fetch_add(1'250'000);
    });
    SpeedTestDeps deps{
        .clock = clock,
        .make_client = [](const platform::HttpClientOptions&) { return std::make_unique<platform::FakeHttpClient>(); },
        .download_worker = worker,
        .upload_worker = worker};
    // Workers run at once, so the counter is known before the phase samples it.
    deps.start_worker = [](std::function<void()> body) {
        body();
        return true;
    };
    SpeedTest test(deps);
    std::vector<SpeedProgress> events;
    const auto result = test.run(TestServer::loopback_http(1), [&](const SpeedProgress& p) { events.push_back(p); });
    EXPECT_EQ(result, (SpeedTestResult{40.0, 40.0, "success"}));
    // Four workers are started for the download and four for the upload.
    EXPECT_EQ(started.load(), 8);
    // A 12 s phase has 48 samples, one per 250 ms. Three of them send nothing, which leaves 45
    // events per phase and 90 in all.
    ASSERT_EQ(events.size(), 2u * (48 - 1 - 2));  // no event at 0.25 s and at 2.25 s and 2.5 s
    EXPECT_EQ(events.front(), (SpeedProgress{40.0, "download", 0.0f}));
    EXPECT_EQ(events.back(), (SpeedProgress{40.0, "upload", 1.0f}));
    std::size_t downloads = 0;
    for (const auto& e : events) downloads += e.stage == "download" ? 1 : 0;
    EXPECT_EQ(downloads, events.size() / 2);
    EXPECT_FALSE(test.running());
}

// The factory throws on every call, so the test leaves by an exception instead of a return. The
// running flag must be cleared on that path too, or the object would go on reporting a test in
// progress.
TEST(SpeedArithmetic, RunningFlagIsClearedWhenTheTestIsAbandoned) {
    auto clock = std::make_shared<platform::FakeClock>();
    SpeedTestDeps deps{.clock = clock,
                       .make_client = [](const platform::HttpClientOptions&) -> std::unique_ptr<platform::HttpClient> {
                           throw std::runtime_error("no client today");
                       }};
    deps.download_worker = [](const WorkerContext&) {};
    SpeedTest test(deps);
    // Both the speed-test client and the fallback fail: the exception leaves the test.
    EXPECT_THROW(test.run(TestServer::loopback_http(1), [](const SpeedProgress&) {}), std::runtime_error);
    EXPECT_FALSE(test.running());
}

// ---- Transfer workers on a scripted client ----------------------------------------------------------

struct WorkerRig {
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    // The context keeps its own pointer to the client. A test that swaps the client must set both
    // `http` and `context.client`, or the worker would go on using the first one.
    std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
    WorkerContext context;
    log::CaptureSink logs;

    explicit WorkerRig(int index = 0) {
        context.origin = TestServer::loopback_http(9);
        // A fixed start time makes the request addresses predictable, so a test can script the
        // answer to one particular request in advance.
        context.test_start_ms = 1700000000123;
        context.stop = std::make_shared<StopFlag>();
        context.client = http;
        context.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        context.index = index;
        context.upload = std::make_shared<const std::string>(kUploadBytes, static_cast<char>(0xAB));
        context.clock = clock;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> lines;
        for (const auto& record : logs.records()) {
            // Records of other log targets are dropped, so the tests compare just the messages of
            // the workers.
            if (record.target == kEthernetLog) lines.push_back(record.message);
        }
        return lines;
    }
};

TEST(SpeedWorkers, AddressesAndHeaders) {
    const auto origin = *parse_test_server("https://speed.example");
    // The last parameter joins the direction letter, the start time, the worker's index after "t"
    // and the request number after "n". It differs for each request of a test, and the numbering
    // starts at 1.
    EXPECT_EQ(download_address(origin, 1700000000123, 0, 1),
              "https://speed.example/__down?bytes=100000000&_=d1700000000123t0n1");
    EXPECT_EQ(upload_address(origin, 1700000000123, 3, 1), "https://speed.example/__up?_=u1700000000123t3n1");

    WorkerRig r(2);
    // Transport errors all along: each request is followed by a 1 s wait.
    speed_test_download_worker(r.context);
    const auto requests = r.http->requests();
    // Nothing is scripted, so each request fails at the transport. With a 1 s wait after each on
    // the fake clock, twelve requests fill the 12 s phase.
    ASSERT_EQ(requests.size(), 12u);
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/__down?bytes=100000000&_=d1700000000123t2n1");
    // The request number goes up after a failure too, so a retry never repeats an address.
    EXPECT_EQ(requests[1].url, "http://127.0.0.1:9/__down?bytes=100000000&_=d1700000000123t2n2");
    EXPECT_EQ(requests[0].headers, (std::vector<platform::HttpHeader>{{"Referer", "http://127.0.0.1:9/"},
                                                                      {"Origin", "http://127.0.0.1:9"},
                                                                      {"Accept", "*/*"},
                                                                      {"Accept-Language", "en-US,en;q=0.9"},
                                                                      {"Sec-Fetch-Dest", "empty"},
                                                                      {"Sec-Fetch-Mode", "cors"},
                                                                      {"Sec-Fetch-Site", "same-origin"}}));
    EXPECT_EQ(requests[0].connect_timeout, 10s);
    EXPECT_EQ(requests[0].total_timeout, 120s);
    EXPECT_EQ(r.warnings().front(), "DL task 2 error: Connection refused");

    WorkerRig u(3);
    speed_test_upload_worker(u.context);
    const auto uploads = u.http->requests();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads[0].method, "POST");
    EXPECT_EQ(uploads[0].url, "http://127.0.0.1:9/__up?_=u1700000000123t3n1");
    EXPECT_EQ(uploads[0].payload().size(), kUploadBytes);
    // This searches for the first byte that isn't 0xAB. Finding none proves the whole payload, not
    // just its start.
    EXPECT_EQ(uploads[0].payload().find_first_not_of('\xAB'), std::string_view::npos);
    EXPECT_EQ(uploads[0].headers, (std::vector<platform::HttpHeader>{{"Content-Type", "application/octet-stream"},
                                                                     {"Origin", "http://127.0.0.1:9"},
                                                                     {"Referer", "http://127.0.0.1:9/"},
                                                                     {"Sec-Fetch-Dest", "empty"},
                                                                     {"Sec-Fetch-Mode", "cors"},
                                                                     {"Sec-Fetch-Site", "same-origin"}}));
    EXPECT_EQ(u.context.counter->load(), 0u);  // nothing counted on transport errors
}

TEST(SpeedWorkers, WaitsAfterErrorStatuses) {
    struct Case {
        bool upload;
        int status;
        std::optional<std::string> retry_after;
        std::chrono::nanoseconds wait;
        std::string warning;
    };
    // A download waits 3 s and ignores Retry-After. An upload waits 2 s after a 503, while after a
    // 429 it follows the header if that is a whole number of seconds, with a leading plus allowed.
    // A fraction, a sign, a blank, a date, an empty value or an overflowing number falls back to 5
    // s.
    const Case cases[] = {
        {false, 503, std::nullopt, 3s, "DL task 0 got status 503 Service Unavailable"},
        {false, 429, "1", 3s, "DL task 0 got status 429 Too Many Requests"},
        {true, 503, std::nullopt, 2s, "UL task 0 got status 503 Service Unavailable"},
        {true, 429, "7", 7s, "UL task 0 got status 429 Too Many Requests"},
        {true, 429, "+7", 7s, ""},
        {true, 429, "0", 0s, ""},
        {true, 429, "7.5", 5s, ""},
        {true, 429, "-7", 5s, ""},
        {true, 429, " 7", 5s, ""},
        {true, 429, "Wed, 21 Oct 2015 07:28:00 GMT", 5s, ""},
        {true, 429, "", 5s, ""},
        {true, 429, std::nullopt, 5s, ""},
        {true, 429, "99999999999999999999999", 5s, ""},
        // The service's wait is cut at the phase's end: 12 s at most.
        {true, 429, "86400", 12s, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after.value_or("(none)"));
        WorkerRig r;
        std::vector<platform::HttpHeader> headers;
        if (c.retry_after) headers.push_back({"Retry-After", *c.retry_after});
        const std::string url = c.upload ? upload_address(r.context.origin, r.context.test_start_ms, 0, 1)
                                         : download_address(r.context.origin, r.context.test_start_ms, 0, 1);
        // Only request 1 has a scripted answer. The next address ends in "n2", so the worker meets
        // a transport error there and its 1 s waits follow.
        r.http->answer(url, {c.status, headers, "busy", std::nullopt});
        if (c.upload) {
            speed_test_upload_worker(r.context);
        } else {
            speed_test_download_worker(r.context);
        }
        // The first wait is the one after the status; later requests fail at the transport.
        std::chrono::nanoseconds first_wait{0};
        const auto sleeps = r.clock->sleeps();
        // A long wait is slept in short slices, so the sleeps are added up until they reach the
        // expected time. The sum must hit it exactly; a wait that is too short picks up the
        // following 1 s sleep and overshoots, unless the sums happen to meet.
        std::size_t at = 0;
        while (at < sleeps.size() && first_wait < c.wait && (c.wait > 0s)) first_wait += sleeps[at++];
        EXPECT_EQ(first_wait, c.wait);
        if (c.wait == 0s) {
            // With a wait of 0 the loop doesn't run, so the first recorded sleep has to be the one
            // after the failed second request.
            EXPECT_EQ(sleeps.front(), 1s);  // straight to request 2, which fails
        }
        if (!c.warning.empty()) {
            EXPECT_EQ(r.warnings().front(), c.warning);
        }
        // A refused upload's body still crossed the line before the answer came.
        EXPECT_EQ(r.context.counter->load(), c.upload ? kUploadBytes : 0u);
    }
}

TEST(SpeedWorkers, A429WaitWakesOnTheStopFlag) {
    WorkerRig r;
    // The header name is in lower case here, so the lookup must not depend on its spelling.
    r.http->answer(upload_address(r.context.origin, r.context.test_start_ms, 0, 1),
                   {429, {{"retry-after", "3600"}}, "", std::nullopt});
    int slept = 0;
    r.clock->on_sleep([&](std::chrono::nanoseconds) {
        // The flag goes up during the third slice. The worker checks it between slices and leaves
        // after 3 × 50 ms = 150 ms instead of sleeping through the hour it was asked to wait, and
        // it sends no further request.
        if (++slept == 3) r.context.stop->set();
    });
    speed_test_upload_worker(r.context);
    EXPECT_EQ(r.clock->total_slept(), 150ms);
    EXPECT_EQ(r.http->requests().size(), 1u);
}

// Sets the stop flag once a given address has delivered its first chunk.
class StoppingClient final : public platform::FakeHttpClient {
public:
    std::string stop_at;
    std::shared_ptr<StopFlag> stop;
    int chunks_read = 0;

protected:
    std::expected<platform::HttpExchange, platform::HttpError> exchange(
        const platform::HttpRequest& request, const std::string& url, platform::HttpHandler& handler,
        std::stop_token token, std::optional<std::chrono::steady_clock::time_point> deadline) override {
        // The copy keeps the worker's other callbacks in place and replaces just the one for
        // incoming data.
        platform::HttpHandler wrapped = handler;
        wrapped.on_data = [&](std::string_view chunk) {
            ++chunks_read;
            const bool go_on = handler.on_data(chunk);
            // The flag is set after the worker's handler has judged the chunk, so this chunk still
            // returns the earlier verdict. The worker sees the flag at the next chunk, which makes
            // exactly one more delivery.
            if (url == stop_at) stop->set();
            return go_on;
        };
        return FakeHttpClient::exchange(request, url, wrapped, token, deadline);
    }
};

TEST(SpeedWorkers, BodiesAreCountedAsTheyArriveAndLetGoOnStop) {
    WorkerRig r;
    auto client = std::make_shared<StoppingClient>();
    r.http = client;
    r.context.client = client;
    const std::string first = download_address(r.context.origin, r.context.test_start_ms, 0, 1);
    const std::string second = download_address(r.context.origin, r.context.test_start_ms, 0, 2);
    const std::string third = download_address(r.context.origin, r.context.test_start_ms, 0, 3);
    // A body that ends early, then one that breaks off after 8 KiB, then one the stop flag cuts.
    r.http->answer(first, {200, {}, std::string(10000, 'x'), std::nullopt});
    r.http->answer(
        second, {200, {}, std::string(8192, 'x'), platform::HttpError{platform::HttpErrorKind::interrupted, "reset"}});
    r.http->answer(third, {200, {}, std::string(1 << 20, 'x'), std::nullopt});
    client->stop_at = third;
    client->stop = r.context.stop;
    speed_test_download_worker(r.context);
    const auto requests = r.http->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].url, third);
    // The chunk in hand when the flag went up is counted too; the rest of the body is let go.
    EXPECT_EQ(r.context.counter->load(), 10000u + 8192u + 4096u + 4096u);
    EXPECT_TRUE(r.clock->sleeps().empty());  // no wait after a body ends or breaks
    EXPECT_TRUE(r.warnings().empty());
}

TEST(SpeedWorkers, AnAcceptedUploadsAnswerIsLetGoOnStop) {
    WorkerRig r;
    auto client = std::make_shared<StoppingClient>();
    r.http = client;
    r.context.client = client;
    const std::string first = upload_address(r.context.origin, r.context.test_start_ms, 0, 1);
    // The answer is made far larger than needed, 1 MiB, so that a worker reading it to the end
    // would show up clearly in the chunk count.
    r.http->answer(first, {200, {}, std::string(1 << 20, 'x'), std::nullopt});
    client->stop_at = first;
    client->stop = r.context.stop;
    speed_test_upload_worker(r.context);
    EXPECT_EQ(r.http->requests().size(), 1u);
    // The flag goes up after the first chunk: the next one is the last read, not the other 254.
    EXPECT_EQ(client->chunks_read, 2);
    // The upload was complete before its answer began. Letting go of the answer takes nothing from
    // the count, and the answer's own bytes aren't added.
    EXPECT_EQ(r.context.counter->load(), kUploadBytes);
}

// Lets the body of one address go out piece by piece, setting the stop flag after the third.
class SendingClient final : public platform::FakeHttpClient {
public:
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    std::vector<std::uint64_t> counted_after_each_piece;

protected:
    std::expected<platform::HttpExchange, platform::HttpError> exchange(
        const platform::HttpRequest& request, const std::string& url, platform::HttpHandler& handler,
        std::stop_token token, std::optional<std::chrono::steady_clock::time_point> deadline) override {
        platform::HttpHandler wrapped = handler;
        wrapped.on_sent = [&](std::uint64_t bytes) {
            const bool go_on = handler.on_sent(bytes);
            // The counter is read after the worker's handler has run, so each entry includes the
            // piece just sent. If the bytes were counted at the end of the request, these entries
            // would all be 0.
            counted_after_each_piece.push_back(counter->load());
            // `go_on` was decided before the flag is set, so the third piece still continues and
            // the fourth is the one that ends the transfer.
            if (counted_after_each_piece.size() == 3) stop->set();
            return go_on;
        };
        return FakeHttpClient::exchange(request, url, wrapped, token, deadline);
    }
};

TEST(SpeedWorkers, UploadBytesAreCountedAsTheyGoOutAndTheRestIsLetGoOnStop) {
    WorkerRig r;
    auto client = std::make_shared<SendingClient>();
    // Both pointers must be set before the worker runs, because the send callback uses them on
    // each piece.
    client->stop = r.context.stop;
    client->counter = r.context.counter;
    r.http = client;
    r.context.client = client;
    r.http->answer(upload_address(r.context.origin, r.context.test_start_ms, 0, 1), {200, {}, "ok", std::nullopt});
    speed_test_upload_worker(r.context);
    // Each 64 KiB piece is in the counter as soon as it has gone, long before the answer; the
    // fourth is the last one sent, and the worker ends without a warning or a wait.
    EXPECT_EQ(client->counted_after_each_piece, (std::vector<std::uint64_t>{65536, 2 * 65536, 3 * 65536, 4 * 65536}));
    EXPECT_EQ(r.context.counter->load(), 4u * 65536);
    EXPECT_EQ(r.http->requests().size(), 1u);
    EXPECT_TRUE(r.warnings().empty());
    EXPECT_TRUE(r.clock->sleeps().empty());
}

TEST(SpeedWorkers, ClientSettingsAndTheFallback) {
    const auto options = speed_test_client_options();
    EXPECT_EQ(options.user_agent, kBrowserUserAgent);
    EXPECT_TRUE(options.direct);
    EXPECT_TRUE(options.tcp_no_delay);
    // Four idle connections match the four workers that run at once in a phase.
    EXPECT_EQ(options.idle_per_host, 4u);
    EXPECT_EQ(options.idle_lifetime, 30s);

    auto clock = std::make_shared<platform::FakeClock>();
    std::vector<std::string> agents;
    std::mutex mutex;
    SpeedTestDeps deps{
        .clock = clock,
        .make_client = [&](const platform::HttpClientOptions& o) -> std::unique_ptr<platform::HttpClient> {
            // No start function is injected here, so the workers run the default way. The lock and
            // the atomic count keep the records correct even when the calls come from several
            // threads.
            std::lock_guard lock(mutex);
            agents.push_back(o.user_agent);
            // A null client counts as a failure just as an exception does: the test then asks
            // again with plain options. Only when that fails too is it abandoned.
            if (o.direct) return nullptr;  // the speed-test settings cannot be had
            return std::make_unique<platform::FakeHttpClient>();
        }};
    std::atomic<int> workers_with_client{0};
    deps.download_worker = deps.upload_worker = [&](const WorkerContext& c) {
        if (c.client) ++workers_with_client;
    };
    SpeedTest test(deps);
    EXPECT_EQ(test.run(TestServer::loopback_http(1), [](const SpeedProgress&) {}).value().status, "success");
    // All eight workers, four per phase, got the fallback client. The status is "success" although
    // no byte was moved, so it reports that the phases ran through and not that any speed was
    // reached.
    EXPECT_EQ(workers_with_client.load(), 8);
    // Each phase builds its own client and tries the speed-test settings first, so the pair of
    // user agents appears twice. A failure in the download phase isn't remembered for the upload.
    EXPECT_EQ(agents, (std::vector<std::string>{std::string(kBrowserUserAgent), "OrvaneSuite",
                                                std::string(kBrowserUserAgent), "OrvaneSuite"}));
}

}  // namespace
}  // namespace od::network
