// Gaming mode, realtime boost, the quick repairs and the reset, on the platform fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/process_fake.h"
#include "tweak_harness.h"
#include "tweaks/boost.h"
#include "tweaks/gaming_mode.h"

namespace od::tweaks {
namespace {

using platform::FakeAnswer;
using platform::ProcessErrorKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::TweakHarness;

// ---- Gaming mode ------------------------------------------------------------------------------

// Records members and the probe in one list, in the order they happen.
class GamingMachine {
public:
    // Swaps the member runner for one that only writes to the journal, so no member tweak runs.
    // The lambda captures this, so the object has to stay where it was built; its std::mutex
    // member already rules out copies and moves.
    GamingMachine() {
        ctx.run_member = [this](std::string_view category, std::string_view id, bool active) -> Outcome {
            std::lock_guard hold(mutex);
            journal.push_back(std::string(category) + " " + std::string(id) + (active ? " on" : " off"));
            // The journal entry is made before this return, so a member that fails still shows in
            // the list at its place.
            if (id == failing) return std::unexpected("Command failed: injected");
            return {};
        };
        ctx.lock = &lock;
    }
    // Takes the answer by value and sets its effect, replacing one the caller may have put there.
    // The entry "probe" therefore lands in the journal at the moment the fake runner answers
    // PowerShell, between the members that ran before and after it.
    void probe_answers(FakeAnswer answer) {
        answer.effect = [this](const platform::ProcessRequest&) {
            std::lock_guard hold(mutex);
            journal.push_back("probe");
        };
        h.processes.on(platform::program_is("powershell"), std::move(answer));
    }

    // Has to be declared before ctx, which is initialised from h.ctx(); members are built in order
    // of declaration.
    TweakHarness h;
    PoisonMutex<> lock;
    GamingModeContext ctx{h.ctx(), {}, nullptr};
    // Guards the journal while switches run. The tests read the journal without it, which is right
    // only once the switch has returned or its threads are joined.
    std::mutex mutex;
    std::vector<std::string> journal;
    // The id whose call reports an error. While it is empty it equals none of the ids in the
    // expected lists, so each call succeeds.
    std::string failing;
};

// The journal expected when gaming mode goes on: 14 entries, which are 13 members and the probe.
// The probe comes after the three system members and decides the entry right behind it. Note that
// s9 and g4 are switched off here, although the mode goes on.
std::vector<std::string> switched_on(const char* adapter) {
    return {"system sys7 on", "system sys4 on", "system sys3 on", "probe",         adapter,
            "network n8 on",  "storage s9 off", "storage s11 on", "gaming g1 on",  "gaming g3 on",
            "gaming g4 off",  "gaming g5 on",   "gaming g7 on",   "privacy pr1 on"};
}

// The journal expected when gaming mode goes off: 14 members and no probe. With nothing to tell
// which adapter was tuned, both n0 and n11 are reverted. That is one member more than switching
// on, which picks just one of the two.
std::vector<std::string> switched_off() {
    return {"system sys7 off", "system sys4 off", "system sys3 off", "network n0 off", "network n11 off",
            "network n8 off",  "storage s9 off",  "storage s11 off", "gaming g1 off",  "gaming g3 off",
            "gaming g4 off",   "gaming g5 off",   "gaming g7 off",   "privacy pr1 off"};
}

// Each row gives a probe answer and the one adapter member it has to lead to. Only the printed
// text counts, trimmed and without regard to case: exit code 1 with "true" still gives n0. Empty
// output counts as not wired and gives n11, while a probe that cannot start falls back to n0.
TEST(GamingMode, SwitchingOnTunesTheAdaptersTheProbeFinds) {
    struct Case {
        const char* name;
        std::optional<FakeAnswer> probe;  // nullopt: PowerShell cannot start
        const char* adapter;
    };
    const std::vector<Case> cases = {
        {"wired up", FakeAnswer::exit(0, "true\r\n"), "network n0 on"},
        {"Wi-Fi only", FakeAnswer::exit(0, "false\r\n"), "network n11 on"},
        // The script matches names without regard to case, so an adapter named WLAN prints true.
        {"WLAN adapter up", FakeAnswer::exit(0, "true"), "network n0 on"},
        {"True with a line break", FakeAnswer::exit(0, "  True\r\n"), "network n0 on"},
        {"exit code ignored", FakeAnswer::exit(1, "true", "warning"), "network n0 on"},
        {"printed nothing", FakeAnswer::exit(0, ""), "network n11 on"},
        {"no PowerShell", std::nullopt, "network n0 on"},
    };
    for (const auto& c : cases) {
        GamingMachine m;
        if (c.probe) {
            m.probe_answers(*c.probe);
        } else {
            // The failed start goes through probe_answers too, so the attempt is journalled and
            // the same expected list serves for all rows.
            FakeAnswer missing = FakeAnswer::failure(ProcessErrorKind::not_available, "powershell is not available");
            m.probe_answers(missing);
        }
        EXPECT_TRUE(set_gaming_mode(m.ctx, true));
        // Compares the whole list, so a member that is missing, added, repeated or out of order
        // fails the case.
        EXPECT_EQ(m.journal, switched_on(c.adapter)) << c.name;
        EXPECT_EQ(m.h.state("global_gaming_mode"), 1u) << c.name;
    }
}

TEST(GamingMode, TheProbeRunsHiddenNonInteractiveAndMatchesWiredNames) {
    GamingMachine m;
    m.probe_answers(FakeAnswer::exit(0, "false"));
    ASSERT_TRUE(set_gaming_mode(m.ctx, true));
    const auto runs = m.h.processes.invocations();
    // The fixture's member runner starts no process, so the probe is the only run that can appear
    // here.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0].argv(), ElementsAre("powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                            "-Command", std::string(wired_probe_script())));
    for (const char* part : {"'802.3'", "-like '*Ethernet*'", "-like '*LAN*'", "Status -eq 'Up'"}) {
        EXPECT_THAT(std::string(wired_probe_script()), HasSubstr(part));
    }
}

// A probe answer is registered although none is expected: were the probe to run, "probe" would
// enter the journal and the comparison would fail.
TEST(GamingMode, SwitchingOffRevertsEveryMemberWithoutAProbe) {
    GamingMachine m;
    m.probe_answers(FakeAnswer::exit(0, "true"));
    EXPECT_TRUE(set_gaming_mode(m.ctx, false));
    EXPECT_EQ(m.journal, switched_off());
    EXPECT_EQ(m.h.state("global_gaming_mode"), 0u);
}

TEST(GamingMode, AFailingMemberIsDroppedAndTheRestStillRun) {
    GamingMachine m;
    // sys7 is the first member in the list, so its error comes before all other work. The full
    // journal, the true result and the recorded 1 show that the error neither stops the switch nor
    // reaches the caller.
    m.failing = "sys7";
    m.probe_answers(FakeAnswer::exit(0, "true"));
    EXPECT_TRUE(set_gaming_mode(m.ctx, true));
    EXPECT_EQ(m.journal, switched_on("network n0 on"));
    EXPECT_EQ(m.h.state("global_gaming_mode"), 1u);
}

TEST(GamingMode, TheCatalogueHandlersRecordTheirOwnStates) {
    TweakHarness h;
    h.processes.on(platform::any_arg_contains("Get-NetAdapter"), FakeAnswer::exit(0, "true"));
    // g1's command line fails: its state stays as it was while the others record theirs.
    h.processes.on(platform::any_arg_contains("useplatformclock"), FakeAnswer::exit(1, "", "refused"));
    // No member runner and no lock are given here, so the switch goes through the catalogue's own
    // handlers, and their records can be read back from the harness.
    GamingModeContext ctx{h.ctx(), {}, nullptr};
    EXPECT_TRUE(set_gaming_mode(ctx, true));
    EXPECT_EQ(h.state("sys7"), 1u);
    EXPECT_EQ(h.state("g3"), 1u);
    // g4 is switched off as part of switching the mode on, so its record is 0 and not 1.
    EXPECT_EQ(h.state("g4"), 0u);
    // nullopt means that no record exists at all. A failed command must not leave a 0 or a 1
    // behind.
    EXPECT_EQ(h.state("g1"), std::nullopt);
    EXPECT_EQ(h.state("global_gaming_mode"), 1u);
}

// Runs an "on" and an "off" switch on two threads over one context and holds the first inside its
// first member while the second is asked for. If the shared lock spans a whole switch, the journal
// is the complete "on" list followed by the complete "off" list.
TEST(GamingMode, TwoSwitchesNeverInterleave) {
    GamingMachine m;
    m.probe_answers(FakeAnswer::exit(0, "true"));
    // Guards the three flags below and is separate from the fixture's own mutex and from the lock
    // under test. Waiting on the condition variable releases it, so the other threads can set
    // their flags while the first switch is held.
    std::mutex gate;
    std::condition_variable changed;
    bool first_inside = false;
    bool second_started = false;
    bool second_member_ran = false;
    // Keeps a copy of the recording runner before it is replaced, so that the wrapper can still
    // journal through it.
    auto members = m.ctx.run_member;
    m.ctx.run_member = [&](std::string_view category, std::string_view id, bool active) {
        {
            std::unique_lock hold(gate);
            // sys7 is the first member of both lists, so "sys7 off" is the earliest sign that the
            // second switch got in.
            if (!active && id == "sys7") {
                second_member_ran = true;
                changed.notify_all();
            }
            // Holds the first switch here until the second thread has started, then up to 200 ms
            // more. When the lock works, that last wait runs to its full length, because the flag
            // cannot be set. Its result is not used: the order of the journal is what gets
            // checked.
            if (active && id == "sys7") {
                first_inside = true;
                changed.notify_all();
                changed.wait(hold, [&] { return second_started; });
                // Were the switches not serialised, the second one's first member would run now.
                changed.wait_for(hold, std::chrono::milliseconds(200), [&] { return second_member_ran; });
            }
        }
        // The entry is written only after the waiting is over, so a second switch that slipped in
        // would have put "sys7 off" ahead of "sys7 on".
        return members(category, id, active);
    };
    std::thread first([&] { (void)set_gaming_mode(m.ctx, true); });
    {
        // The second thread starts only when the first is known to be inside its switch; otherwise
        // "off" could win the lock and turn the expected order round. This wait has no time limit,
        // so it relies on sys7 being a member of the "on" list.
        std::unique_lock hold(gate);
        changed.wait(hold, [&] { return first_inside; });
    }
    std::thread second([&] {
        {
            // The flag is set under the gate so that the waiting first switch cannot miss the
            // change between testing it and going to sleep.
            std::lock_guard hold(gate);
            second_started = true;
        }
        changed.notify_all();
        (void)set_gaming_mode(m.ctx, false);
    });
    // Both threads must be joined before the journal and the state are read.
    first.join();
    second.join();
    std::vector<std::string> expected = switched_on("network n0 on");
    const auto off = switched_off();
    expected.insert(expected.end(), off.begin(), off.end());
    EXPECT_EQ(m.journal, expected);
    // The "off" switch ran last, so its record is the one that stands.
    EXPECT_EQ(m.h.state("global_gaming_mode"), 0u);
}

// ---- Realtime boost ---------------------------------------------------------------------------

platform::RequestMatcher power_query(const char* field) {
    // The matcher names the queried field, so the query for the maximum limit and the one for the
    // default limit can be answered apart from each other and from the -pl runs.
    return platform::command_is("nvidia-smi", {std::string("--query-gpu=") + field, "--format=csv,noheader,nounits"});
}

// The labels in the order in which the reply lists them when each group works. A power limit that
// was accepted goes in front of them, which makes eight.
const std::vector<std::string> kSevenLabels = {
    "GPU Preemption disabled",           "VRAM forced to P0 state",
    "TDR tolerance extended to 10s",     "PowerMizer forced to max performance",
    "GPU scheduling priority maximized", "PCIe power saving disabled",
    "Timer resolution set to 0.5ms",
};

// Builds the expected reply text, with the separator only between labels: {"a", "b"} gives "a |
// b", one label stands alone and no labels give an empty string.
std::string joined(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels) out += (out.empty() ? "" : " | ") + label;
    return out;
}

TEST(RealtimeBoost, PowerLimitTakesOnlyOneFiniteNumber) {
    struct Case {
        const char* output;
        std::optional<std::string> limit;
    };
    // A value is accepted when the trimmed output is a single finite number, and it comes back
    // with two decimals: " 300.5 \r\n" gives "300.50" and "1e3" gives "1000.00". Two lines, one
    // for each GPU, give nothing even when the numbers are equal, and so does a trailing unit.
    const std::vector<Case> cases = {
        {"350", "350.00"},
        {"450.00", "450.00"},
        {" 300.5 \r\n", "300.50"},
        {"350.00\r\n350.00\r\n", {}},
        {"[N/A]", {}},
        {"inf", {}},
        {"nan", {}},
        {"-inf", {}},
        {"", {}},
        {"350 W", {}},
        {"1e3", "1000.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(power_limit_text(c.output), c.limit) << c.output;
}

TEST(RealtimeBoost, EnableListsThePowerLimitOnlyWhenNvidiaSmiTookIt) {
    struct Case {
        const char* name;
        std::optional<FakeAnswer> query;  // nullopt: nvidia-smi cannot start
        std::optional<FakeAnswer> set;
        // The value that -pl is expected to be run with, or nullopt when it must not be run. It is
        // present in the refused case too, because the command is tried there and only its label
        // is left out.
        std::optional<std::string> pl_argument;
    };
    const std::vector<Case> cases = {
        {"no nvidia-smi", std::nullopt, std::nullopt, std::nullopt},
        {"350", FakeAnswer::exit(0, "350\r\n"), FakeAnswer::exit(0), "350.00"},
        {"450.00", FakeAnswer::exit(0, "450.00"), FakeAnswer::exit(0), "450.00"},
        {"two GPUs", FakeAnswer::exit(0, "350\r\n450\r\n"), std::nullopt, std::nullopt},
        {"[N/A]", FakeAnswer::exit(0, "[N/A]"), std::nullopt, std::nullopt},
        {"inf", FakeAnswer::exit(0, "inf"), std::nullopt, std::nullopt},
        {"-pl refused", FakeAnswer::exit(0, "350"), FakeAnswer::exit(4, "Insufficient Permissions"), "350.00"},
    };
    for (const auto& c : cases) {
        platform::FakeProcessRunner p;
        if (c.query) p.on(power_query("power.max_limit"), *c.query);
        if (c.set) p.on(platform::both(platform::program_is("nvidia-smi"), platform::any_arg_contains("-pl")), *c.set);
        p.on(platform::program_is("reg"), FakeAnswer::exit(0));
        p.on(platform::program_is("powershell"), FakeAnswer::exit(0));
        // Has to exist before the call below, so that the record written during the call is
        // captured.
        log::CaptureSink logs;
        const auto reply = realtime_boost_enable(p);

        std::vector<std::string> labels = kSevenLabels;
        // Exit code 4 in the refused row makes this false: the limit was asked for but not taken,
        // so only the seven other labels remain, and the reply is still a success.
        const bool listed = c.set && c.set->exit_code == 0;
        // Reads pl_argument without a test, so each row with a successful set answer must also
        // name the argument.
        if (listed) labels.insert(labels.begin(), "Power limit set to " + *c.pl_argument + " W");
        EXPECT_TRUE(reply.success) << c.name;
        EXPECT_EQ(reply.message, joined(labels)) << c.name;

        std::vector<std::vector<std::string>> pl_runs;
        for (const auto& run : p.invocations()) {
            // The limit query has three entries in its argv as well, so the second entry is what
            // tells a -pl run from it.
            if (run.argv().size() == 3 && run.argv()[1] == "-pl") pl_runs.push_back(run.argv());
        }
        if (c.pl_argument) {
            EXPECT_THAT(pl_runs, ElementsAre(ElementsAre("nvidia-smi.exe", "-pl", *c.pl_argument))) << c.name;
        } else {
            EXPECT_TRUE(pl_runs.empty()) << c.name;
        }
        const auto records = logs.records();
        // One call writes one log record, and that record repeats the reply text after its
        // heading.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].target, "orvanesuite::commands");
        EXPECT_EQ(records[0].message, "Realtime Boost ENABLED: " + reply.message);
    }
}

TEST(RealtimeBoost, EnableWritesEveryValueWithRegAsSeparateArguments) {
    platform::FakeProcessRunner p;
    // Each tool exits with 0 and prints nothing. The limit query thus yields no number and no -pl
    // run follows, while all the registry writes and scripts go ahead.
    p.otherwise(FakeAnswer::exit(0));
    (void)realtime_boost_enable(p);
    std::vector<std::string> texts;
    for (const auto& run : p.invocations()) {
        if (platform::program_display_name(run.request.program) == "reg.exe") texts.push_back(run.command_text());
    }
    const std::string adapter =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
    const std::string drivers = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
    const std::string profile =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
    // Builds the text in the form command_text gives, where parts are joined by spaces without
    // quotes: the name "GPU Priority" appears as "/v GPU Priority /t". How the arguments are split
    // is checked through argv in RegDirectGivesTheSystemTextOrTheToolsErrorOutput.
    auto add = [](const std::string& key, const std::string& name, const std::string& value) {
        return "reg.exe add " + key + " /v " + name + " /t REG_DWORD /d " + value + " /f";
    };
    // Compares in order as well as in content, so moving a write in the boost code means moving it
    // here too.
    EXPECT_THAT(texts,
                ElementsAre(add(adapter, "DisablePreemption", "1"), add(adapter, "SubmitOnEven", "1"),
                            add(drivers, "DisableCudaP2", "1"), add(drivers, "TdrDelay", "10"),
                            add(drivers, "TdrDdiDelay", "10"), add(adapter, "PowerMizerEnable", "0"),
                            add(adapter, "PowerMizerLevel", "1"), add(adapter, "PerfLevelSrc", "8738"),
                            add(profile + "\\Tasks\\Games", "GPU Priority", "8"),
                            add(profile + "\\Tasks\\Games", "Priority", "6"), add(profile, "SystemResponsiveness", "0"),
                            add("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel",
                                "GlobalTimerResolutionRequests", "1")));
    // The two boost scripts run without -NonInteractive.
    std::vector<std::vector<std::string>> scripts;
    for (const auto& run : p.invocations()) {
        if (platform::program_display_name(run.request.program) == "powershell.exe") scripts.push_back(run.argv());
    }
    // The power script comes first and the timer script second; the checks below depend on that
    // order.
    ASSERT_EQ(scripts.size(), 2u);
    // Leaves off the last argument, which is the script itself and is checked separately.
    EXPECT_THAT(std::vector<std::string>(scripts[0].begin(), scripts[0].end() - 1),
                ElementsAre("powershell.exe", "-NoProfile", "-WindowStyle", "Hidden", "-Command"));
    EXPECT_EQ(scripts[0].back(),
              "$powercfg = Join-Path $env:SystemRoot 'System32\\powercfg.exe'; "
              "& $powercfg /setacvalueindex SCHEME_CURRENT 501a4d13-42af-4429-9fd1-a8218c268e20 "
              "ee12f906-d277-404b-b6da-e5fa1a576df5 0; & $powercfg /setactive SCHEME_CURRENT");
    EXPECT_THAT(scripts[1].back(), HasSubstr("public class TimerRes"));
    // The call counts in units of 100 ns, so 5000 is the 0.5 ms that the label promises.
    EXPECT_THAT(scripts[1].back(), HasSubstr("NtSetTimerResolution(5000, true, out current)"));
    EXPECT_THAT(scripts[1].back(), HasSubstr("[TimerRes]::Set()"));
}

TEST(RealtimeBoost, AGroupIsListedOnlyWhenAllItsWritesWorked) {
    platform::FakeProcessRunner p;
    // Fails one of the two writes in the preemption group. The other one, DisablePreemption, falls
    // through to the general answer and works, yet the group's label must be missing from the
    // reply.
    p.on(platform::both(platform::program_is("reg"), platform::any_arg_contains("SubmitOnEven")),
         FakeAnswer::exit(1, "", "ERROR: Access is denied.\r\n"));
    // The last argument limits this answer to one use. The first PowerShell run, which is the PCIe
    // script, fails, and the timer script then gets the general answer.
    p.on(platform::program_is("powershell"), FakeAnswer::exit(1, "", "timer failed"), 1);
    // The limit query also gets this empty output, so no power limit label is expected.
    p.otherwise(FakeAnswer::exit(0));
    const auto reply = realtime_boost_enable(p);
    EXPECT_TRUE(reply.success);
    // Preemption lost its second write, PCIe its script; the rest still ran.
    EXPECT_EQ(reply.message, joined({"VRAM forced to P0 state", "TDR tolerance extended to 10s",
                                     "PowerMizer forced to max performance", "GPU scheduling priority maximized",
                                     "Timer resolution set to 0.5ms"}));
}

TEST(RealtimeBoost, NothingAppliedIsAFailureWithTheFirstReason) {
    platform::FakeProcessRunner p;
    p.on(platform::program_is("reg"),
         FakeAnswer::failure(ProcessErrorKind::not_available, "reg.exe is not available on this system"));
    p.on(platform::program_is("powershell"), FakeAnswer::exit(1, "", "blocked by policy"));
    // This rule stands before the general one for nvidia-smi, which would match the query as well.
    // The 350.00 in the expected message shows that the earlier rule answers.
    p.on(power_query("power.max_limit"), FakeAnswer::exit(0, "350"));
    p.on(platform::program_is("nvidia-smi"), FakeAnswer::exit(6, "", "not supported"));
    log::CaptureSink logs;
    const auto reply = realtime_boost_enable(p);
    EXPECT_FALSE(reply.success);
    // All the steps fail, each tool with its own reason. The reply quotes the -pl error because
    // that step comes before the registry writes and the scripts.
    EXPECT_EQ(reply.message, "Realtime Boost could not apply any setting: nvidia-smi -pl 350.00: not supported");
    // Every step still ran: one query, one -pl, twelve reg writes and two scripts.
    EXPECT_EQ(p.invocations().size(), 16u);
    ASSERT_EQ(logs.records().size(), 1u);
    // The level is warn when nothing could be applied.
    EXPECT_EQ(logs.records()[0].level, log::Level::warn);
}

TEST(RealtimeBoost, RegDirectGivesTheSystemTextOrTheToolsErrorOutput) {
    platform::FakeProcessRunner p;
    // The rules match a capital letter anywhere in any argument. A, B and C work as value names
    // because neither "HKLM\X" nor "REG_DWORD" contains them; a name such as "R" would match each
    // reg call here.
    p.on(
        platform::any_arg_contains("A"),
        FakeAnswer::failure(ProcessErrorKind::start_failed, "The system cannot find the file specified. (os error 2)"));
    p.on(platform::any_arg_contains("B"), FakeAnswer::exit(1, "ignored", "ERROR: Invalid key name.\r\n"));
    p.otherwise(FakeAnswer::exit(0));
    EXPECT_EQ(reg_add_dword_direct(p, "HKLM\\X", "A", 1),
              Outcome(std::unexpected("The system cannot find the file specified. (os error 2)")));
    // The tool's error output comes back as it was written, line break included, and its standard
    // output is left out.
    EXPECT_EQ(reg_add_dword_direct(p, "HKLM\\X", "B", 1), Outcome(std::unexpected("ERROR: Invalid key name.\r\n")));
    // 4294967295 is the largest DWORD, 2^32 - 1. It has to reach reg as an unsigned decimal, not
    // as -1.
    EXPECT_TRUE(reg_add_dword_direct(p, "HKLM\\X", "C", 4294967295u));
    EXPECT_THAT(p.invocations().back().argv(),
                ElementsAre("reg.exe", "add", "HKLM\\X", "/v", "C", "/t", "REG_DWORD", "/d", "4294967295", "/f"));
}

TEST(RealtimeBoost, DisableRevertsEverythingAndAlwaysSaysSo) {
    struct Case {
        const char* name;
        std::optional<FakeAnswer> query;
        // Disabling passes the trimmed number on as nvidia-smi printed it: " 250\r\n" becomes
        // "250", not the "250.00" that enabling would make of it.
        std::optional<std::string> pl_argument;
    };
    const std::vector<Case> cases = {
        {"default 250", FakeAnswer::exit(0, " 250\r\n"), "250"},
        {"inf", FakeAnswer::exit(0, "inf"), std::nullopt},
        {"no nvidia-smi", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        platform::FakeProcessRunner p;
        if (c.query) p.on(power_query("power.default_limit"), *c.query);
        // Takes the -pl runs. In a row without a query answer it also takes the query, whose empty
        // output holds no number, so no -pl run is expected there.
        p.on(platform::program_is("nvidia-smi"), FakeAnswer::exit(0));
        // Registry calls and scripts all fail here, and the reply must still be a success with its
        // fixed text.
        p.otherwise(FakeAnswer::exit(1, "", "everything fails"));
        log::CaptureSink logs;
        const auto reply = realtime_boost_disable(p);
        EXPECT_TRUE(reply.success);
        // The three escaped bytes are the UTF-8 form of a dash. The space after them matters: a
        // hex escape runs on for as long as hex digits follow.
        EXPECT_EQ(reply.message, "Realtime Boost disabled \xE2\x80\x94 all settings reverted");
        // Collects the -pl and reg runs in one list, so their order relative to each other is
        // checked too. Other runs are not compared.
        std::vector<std::string> texts;
        for (const auto& run : p.invocations()) {
            if (run.argv().size() > 1 && run.argv()[1] == "-pl") texts.push_back(run.command_text());
            if (platform::program_display_name(run.request.program) == "reg.exe") texts.push_back(run.command_text());
        }
        const std::string adapter =
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}"
            "\\0000";
        const std::string drivers = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
        const std::string profile =
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
        std::vector<std::string> expected;
        if (c.pl_argument) expected.push_back("nvidia-smi.exe -pl " + *c.pl_argument);
        auto del = [](const std::string& key, const std::string& name) {
            return "reg.exe delete " + key + " /v " + name + " /f";
        };
        auto add = [](const std::string& key, const std::string& name, const std::string& value) {
            return "reg.exe add " + key + " /v " + name + " /t REG_DWORD /d " + value + " /f";
        };
        // Most values are deleted, but five are written back as numbers: the two Tdr delays as 2,
        // the two Games priorities as 2 and SystemResponsiveness as 20. The calls follow the same
        // order as the writes made when enabling.
        for (auto line :
             {del(adapter, "DisablePreemption"), del(adapter, "SubmitOnEven"), del(drivers, "DisableCudaP2"),
              add(drivers, "TdrDelay", "2"), add(drivers, "TdrDdiDelay", "2"), del(adapter, "PowerMizerEnable"),
              del(adapter, "PowerMizerLevel"), del(adapter, "PerfLevelSrc"),
              add(profile + "\\Tasks\\Games", "GPU Priority", "2"), add(profile + "\\Tasks\\Games", "Priority", "2"),
              add(profile, "SystemResponsiveness", "20"),
              del("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel",
                  "GlobalTimerResolutionRequests")}) {
            expected.push_back(line);
        }
        EXPECT_EQ(texts, expected) << c.name;
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "Realtime Boost DISABLED: all tweaks reverted");
    }
}

// ---- Quick repairs and reset ------------------------------------------------------------------

TEST(QuickRepairs, NetworkResetRunsAllFiveLinesWhateverTheyGive) {
    TweakHarness h;
    // Makes the first three of the five lines fail, so the two netsh lines are reached only if a
    // failure does not end the reset.
    h.processes.on(platform::any_arg_contains("ipconfig"), FakeAnswer::exit(1, "", "no adapter"));
    h.processes.otherwise(FakeAnswer::exit(0));
    (void)reset_network_stack(h.processes);
    const auto texts = h.processes.invocations();
    ASSERT_EQ(texts.size(), 5u);
    const std::vector<std::string> lines = {
        "\"C:\\Windows\\System32\\ipconfig.exe\" /release", "\"C:\\Windows\\System32\\ipconfig.exe\" /renew",
        "\"C:\\Windows\\System32\\ipconfig.exe\" /flushdns", "\"C:\\Windows\\System32\\netsh.exe\" winsock reset",
        "\"C:\\Windows\\System32\\netsh.exe\" int ip reset"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each line is handed over as one command text, with the full path of the tool in quotes.
        EXPECT_EQ(testing::describe_request(texts[i].request), "cmd: " + lines[i]);
    }
}

// The reset is a success only when all five lines ran; otherwise each line that failed, hung or
// was never started is named. A hung line is killed at its own limit (the fake clock moves on by
// it), and the whole reset stops at its one deadline instead of taking five lines' limits.
TEST(QuickRepairs, NetworkResetNamesEveryLineThatDidNotRun) {
    using namespace std::chrono_literals;
    // One clock serves all the cases and is not set back between them, which is why each case
    // takes its own start time.
    platform::FakeClock clock;
    FakeAnswer hung = FakeAnswer::failure(ProcessErrorKind::timed_out, "killed at its limit");
    // Moves the clock by the limit the request carries. A request without a limit would move it by
    // 24 hours and so break the time check at the end of the case.
    hung.effect = [&](const platform::ProcessRequest& r) { clock.advance(r.time_limit.value_or(24h)); };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, FakeAnswer>> answers;  // by argument text, else exit 0
        bool success;
        std::string message;
    };
    // The reason for a failed line is its trimmed error output, then its standard output, then the
    // exit code. When every line hangs, the first two use 120 seconds each, 240 together. The
    // third is cut to the 60 that remain and its message names the reset's 300 seconds. The last
    // two are not started.
    const Case cases[] = {
        {"all ran", {}, true, "Network stack reset successfully"},
        {"access denied everywhere",
         {{"ipconfig", FakeAnswer::exit(1, "\r\nAccess is denied.\r\n")},
          {"netsh", FakeAnswer::exit(1, "", "Access is denied.\r\n")}},
         false,
         "The network stack was not fully reset: ipconfig /release failed: Access is denied.; ipconfig /renew failed: "
         "Access is denied.; ipconfig /flushdns failed: Access is denied.; netsh winsock reset failed: Access is "
         "denied.; netsh int ip reset failed: Access is denied."},
        {"one line fails without a word",
         {{"winsock", FakeAnswer::exit(5)}},
         false,
         "The network stack was not fully reset: netsh winsock reset failed: exit code 5"},
        {"cmd cannot start",
         {{"int ip",
           FakeAnswer::failure(ProcessErrorKind::start_failed, "The system cannot find the file (os error 2)")}},
         false,
         "The network stack was not fully reset: netsh int ip reset failed: The system cannot find the file (os error "
         "2)"},
        {"one line hangs",
         {{"winsock", hung}},
         false,
         "The network stack was not fully reset: netsh winsock reset did not finish within 120 seconds"},
        {"every line hangs",
         {{"ipconfig", hung}, {"netsh", hung}},
         false,
         "The network stack was not fully reset: ipconfig /release did not finish within 120 seconds; ipconfig /renew "
         "did not finish within 120 seconds; ipconfig /flushdns did not finish within the reset's 300 seconds; netsh "
         "winsock reset was not started: the reset's 300 seconds had passed; netsh int ip reset was not started: the "
         "reset's 300 seconds had passed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeProcessRunner p;
        // The rules search the command line, so "ipconfig" covers three lines and "netsh" two,
        // while "winsock" and "int ip" pick out one line each.
        for (const auto& [text, answer] : c.answers) p.on(platform::any_arg_contains(text), answer);
        p.otherwise(FakeAnswer::exit(0));
        const auto start = clock.now();
        const records::StatusMessage reply = reset_network_stack(p, clock);
        EXPECT_EQ(reply.success, c.success);
        EXPECT_EQ(reply.message, c.message);
        // The bound includes the limit itself, because the case in which every line hangs uses all
        // 300 seconds.
        EXPECT_LE(clock.now() - start, kNetworkResetTimeLimit);
    }
}

TEST(QuickRepairs, FreeingMemoryAnswersWithTheRunnersText) {
    struct Case {
        FakeAnswer answer;
        bool success;
        std::string message;
    };
    const std::vector<Case> cases = {
        {FakeAnswer::exit(0), true, "RAM optimized successfully"},
        {FakeAnswer::exit(1, "", "Add-Type failed"), false, "Command failed: Add-Type failed"},
        {FakeAnswer::failure(ProcessErrorKind::not_available, "powershell.exe is not available on this system"), false,
         "Failed to execute powershell: powershell.exe is not available on this system"},
    };
    for (const auto& c : cases) {
        platform::FakeProcessRunner p;
        p.otherwise(c.answer);
        const auto reply = clear_ram(p);
        EXPECT_EQ(reply.success, c.success);
        EXPECT_EQ(reply.message, c.message);
        ASSERT_EQ(p.invocations().size(), 1u);
        // Unlike the two boost scripts, this one runs with -NonInteractive.
        EXPECT_EQ(p.invocations()[0].argv()[2], "-NonInteractive");
        const std::string script = p.invocations()[0].argv().back();
        EXPECT_EQ(script, ram_trim_script());
    }
    const std::string script = ram_trim_script();
    for (const char* part :
         {"public class RamTrimmer", "EmptyWorkingSet(p.Handle)", "Marshal.WriteInt32(buffer, 4)",
          "NtSetSystemInformation(80, buffer, 4)", "[RamTrimmer]::OptimizeRAM()", "Clear-DnsClientCache"}) {
        EXPECT_THAT(script, HasSubstr(part));
    }
    // The line break in the search text picks the place where the call ends its line. A missing
    // second text would give npos and pass this comparison, so the loop above has to check for
    // Clear-DnsClientCache first.
    EXPECT_LT(script.find("OptimizeRAM()\n"), script.find("Clear-DnsClientCache"));
}

TEST(ResetAll, GamingModeOffThenBalancedThenTheRecordsGo) {
    TweakHarness h;
    // A record that has nothing to do with gaming mode. Its absence at the end shows that the
    // whole key went and not just the members' records.
    ASSERT_TRUE(set_hkcu_dword(h.registry, kOptimizerStatePath, "sm_p1", 1));
    std::vector<std::string> members;
    GamingModeContext ctx{h.ctx(), [&](std::string_view, std::string_view id, bool active) -> Outcome {
                              members.push_back(std::string(id) + (active ? " on" : " off"));
                              return {};
                          }};
    PoisonMutex<> lock;
    ctx.lock = &lock;
    // Drops the seeding write above from the harness journal, so that only the reset's own steps
    // are compared.
    h.clear();
    ASSERT_TRUE(reset_all_optimizations(ctx));
    // These are the 14 members of the "off" list. They go to the recorder, so the journal below
    // holds only the mode's own record, the power plan and the deletion.
    EXPECT_EQ(members.size(), 14u);
    EXPECT_THAT(h.journal(),
                ElementsAre("set HKCU\\SOFTWARE\\OrvaneZuzud\\OptimizerState \"global_gaming_mode\" REG_DWORD 0",
                            "cmd: \"C:\\Windows\\System32\\powercfg.exe\" -setactive "
                            "381b4222-f694-41f0-9685-ff5bb260df2e",
                            "delete_tree HKCU\\SOFTWARE\\OrvaneZuzud\\OptimizerState"));
    EXPECT_EQ(h.state("sm_p1"), std::nullopt);
    // Nothing left to delete is no failure.
    EXPECT_TRUE(reset_all_optimizations(ctx));
}

// Holds a reset in its power plan step while another thread asks for gaming mode. The lock must
// cover the whole reset: if it covered only the "off" part, the switch could write its record and
// then have the final deletion remove it.
TEST(ResetAll, ASwitchWaitsForTheWholeReset) {
    TweakHarness h;
    h.processes.on(platform::any_arg_contains("Get-NetAdapter"), FakeAnswer::exit(0, "true"));
    PoisonMutex<> lock;
    std::mutex gate;
    std::condition_variable changed;
    bool in_power_plan = false;
    bool switch_started = false;
    bool switched_on_member = false;
    std::vector<std::string> order;
    GamingModeContext ctx{h.ctx(),
                          [&](std::string_view, std::string_view id, bool active) -> Outcome {
                              // Members run on both threads, so the list and the flags are touched
                              // only under the gate.
                              std::lock_guard hold(gate);
                              order.push_back(std::string(id) + (active ? " on" : " off"));
                              if (active) switched_on_member = true;
                              changed.notify_all();
                              return {};
                          },
                          &lock};
    // The reset's slow step: powercfg waits until a switch has been asked for, then gives that
    // switch time to run a member, which it must not do before the reset is over.
    FakeAnswer slow_plan = FakeAnswer::exit(0);
    slow_plan.effect = [&](const platform::ProcessRequest&) {
        // Both waits release the gate, so a member that got in early could run and would be listed
        // before "powercfg". When the lock works, the second wait lasts its full 300 ms.
        std::unique_lock hold(gate);
        in_power_plan = true;
        changed.notify_all();
        changed.wait(hold, [&] { return switch_started; });
        changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return switched_on_member; });
        order.push_back("powercfg");
    };
    h.processes.on(platform::any_arg_contains("powercfg"), slow_plan);

    // Written by the reset thread and read only after that thread has been joined.
    Outcome reset_result;
    std::thread reset([&] { reset_result = reset_all_optimizations(ctx); });
    {
        std::unique_lock hold(gate);
        // The switch is not started before the reset has reached its power plan step, so it cannot
        // take the lock first.
        changed.wait(hold, [&] { return in_power_plan; });
    }
    std::thread on([&] {
        {
            std::lock_guard hold(gate);
            switch_started = true;
        }
        changed.notify_all();
        (void)set_gaming_mode(ctx, true);
    });
    reset.join();
    on.join();
    EXPECT_TRUE(reset_result);
    // The reset gives 14 members, then comes the power plan, then the switch gives 13. The probe
    // leaves no entry in this list. Indexes 13, 14 and 15 are the places where the three parts
    // meet.
    ASSERT_EQ(order.size(), 14u + 1u + 13u);
    EXPECT_EQ(order[13], "pr1 off");
    EXPECT_EQ(order[14], "powercfg");
    EXPECT_EQ(order[15], "sys7 on");
    // The switch came after the records were cleared, so its own record stands.
    EXPECT_EQ(h.state("global_gaming_mode"), 1u);
}

// The reset turns gaming mode off before it sets the power plan and deletes the records last. When
// powercfg fails, the mode is therefore already recorded as 0, while other records such as sm_p1
// are left as they were.
TEST(ResetAll, AFailingPowerPlanIsTheErrorAndTheRecordsStay) {
    TweakHarness h;
    ASSERT_TRUE(set_hkcu_dword(h.registry, kOptimizerStatePath, "sm_p1", 1));
    h.processes.on(platform::any_arg_contains("powercfg"), FakeAnswer::exit(1, "", "Invalid Parameters"));
    PoisonMutex<> lock;
    GamingModeContext ctx{h.ctx(), [](std::string_view, std::string_view, bool) -> Outcome { return {}; }, &lock};
    EXPECT_EQ(reset_all_optimizations(ctx), Outcome(std::unexpected("Command failed: Invalid Parameters")));
    EXPECT_EQ(h.state("global_gaming_mode"), 0u);
    EXPECT_EQ(h.state("sm_p1"), 1u);
}

}  // namespace
}  // namespace od::tweaks
