// Every child the tweaks wait for has a time limit, and one that hangs ends as a failed step at
// that limit instead of holding its caller (and any lock the caller holds) until restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "platform/fake/clock_fake.h"
#include "platform/fake/process_fake.h"
#include "tweak_harness.h"
#include "tweaks/boost.h"
#include "tweaks/child_limits.h"
#include "tweaks/gaming_mode.h"
#include "tweaks/optimization_status.h"
#include "tweaks/power.h"
#include "tweaks/power_query.h"
#include "tweaks/services.h"
#include "tweaks/smart_mode.h"
#include "tweaks/system_actions.h"
#include "tweaks/system_drive.h"

#ifndef _WIN32
#include "platform/fake/registry_fake.h"
#include "platform/file_fixture.h"
#endif

namespace od::tweaks {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TweakHarness;
using testing::wrongly_bounded;

TEST(ChildLimits, EveryChildTheTweaksWaitForHasItsKindsLimit) {
    TweakHarness h;
    h.processes.on(platform::any_arg_contains("--query-gpu"), platform::FakeAnswer::exit(0, "250.00\n"));
    const TweakContext ctx = h.ctx();
    using Rows = std::span<const Tweak> (*)();
    const std::pair<const char*, Rows> categories[] = {{"gaming", gaming_tweaks},
                                                       {"system", system_tweaks},
                                                       {"network", network_tweaks},
                                                       {"privacy", privacy_tweaks},
                                                       {"storage", storage_tweaks}};
    for (const auto& [category, rows] : categories)
        for (const Tweak& tweak : rows())
            for (bool active : {true, false}) (void)apply_optimization(ctx, category, tweak.id, active);
    (void)set_pagefile_size(ctx, 1024, 2048);
    for (const SmartTweak& tweak : smart_tweaks()) (void)apply_smart_tweak(ctx, tweak.id);
    (void)set_smart_tweak_state(ctx, "p5", false);
    (void)manage_service(h.registry, h.processes, "CDPUserSvc", "enable", std::nullopt);
    (void)set_adapter_dns_servers(h.processes, "1.1.1.1", "1.0.0.1");
    (void)flush_dns(h.processes);

    PoisonMutex<> lock;
    // A clock that stands still: the operation's time never cuts a child's own limit here.
    const GamingModeContext gaming{ctx, nullptr, &lock, std::make_shared<platform::FakeClock>()};
    (void)set_gaming_mode(gaming, true);
    (void)reset_all_optimizations(gaming);
    (void)realtime_boost_enable(h.processes);
    (void)realtime_boost_disable(h.processes);
    (void)clear_ram(h.processes);
    (void)reset_network_stack(h.processes);

    (void)get_optimizations_status(StatusContext{h.registry, h.processes, h.environment, {}});
    (void)get_trim_status(h.processes, nullptr);
    (void)restart_to_bios(h.processes);
    (void)probe_system_drive_is_ssd(h.processes);

    PoisonMutex<> plan_lock;
    PowerContext power{h.processes, h.registry, plan_lock};
    (void)get_power_plans(h.processes);
    (void)create_orvane_pro_plan(power);
    (void)get_advanced_power_settings(h.processes);
    (void)get_startup_settings(power);
    (void)set_hibernate(h.processes, true);

    std::set<std::string> programs;
    for (const platform::Invocation& invocation : h.processes.invocations())
        if (invocation.kind == platform::Invocation::Kind::run)
            programs.insert(platform::program_short_name(invocation.request.program));
    EXPECT_THAT(programs,
                ElementsAre("bcdedit", "cmd", "fsutil", "nvidia-smi", "powercfg", "powershell", "reg", "shutdown"));
    EXPECT_THAT(wrongly_bounded(h.processes.invocations()), IsEmpty());
}

// Every tool hangs until the runner kills it at its limit (the fake clock moves on by that
// limit). One switch of gaming mode, or one reset, as a whole ends when its time is up, skips what
// is left, names it, and lets the lock go: the sum of the children's limits is over an hour.
TEST(GamingModeTime, WithEveryToolHungTheOperationEndsAtItsLimit) {
    using namespace std::chrono_literals;
    // sys7's reg.exe is killed at its own limit, a failure the switch drops as any member's; the
    // time runs out inside sys4.
    struct Case {
        const char* name;
        std::function<Outcome(const GamingModeContext&)> run;
        std::string error;
    };
    const Case cases[] = {
        {"on", [](const GamingModeContext& c) { return set_gaming_mode(c, true); },
         "Switching gaming mode on stopped when its 5 minutes were up; not done: sys4 on, sys3 on, n0 or n11 on, n8 "
         "on, s9 off, s11 on, g1 on, g3 on, g4 off, g5 on, g7 on, pr1 on, recording gaming mode as on"},
        {"off", [](const GamingModeContext& c) { return set_gaming_mode(c, false); },
         "Switching gaming mode off stopped when its 5 minutes were up; not done: sys4 off, sys3 off, n0 off, n11 "
         "off, n8 off, s9 off, s11 off, g1 off, g3 off, g4 off, g5 off, g7 off, pr1 off, recording gaming mode as "
         "off"},
        {"reset", [](const GamingModeContext& c) { return reset_all_optimizations(c); },
         "The reset stopped when its 5 minutes were up; not done: sys4 off, sys3 off, n0 off, n11 off, n8 off, s9 "
         "off, s11 off, g1 off, g3 off, g4 off, g5 off, g7 off, pr1 off, recording gaming mode as off, the Balanced "
         "power plan, forgetting the recorded optimisations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TweakHarness h;
        ASSERT_TRUE(set_hkcu_dword(h.registry, kOptimizerStatePath, "g1", 1));
        auto clock = std::make_shared<platform::FakeClock>();
        platform::FakeAnswer hung =
            platform::FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "killed at its limit");
        hung.effect = [&](const platform::ProcessRequest& r) { clock->advance(r.time_limit.value_or(24h)); };
        h.processes.otherwise(hung);
        PoisonMutex<> lock;
        const GamingModeContext gaming{h.ctx(), nullptr, &lock, clock};

        const auto start = clock->now();
        const Outcome outcome = c.run(gaming);
        EXPECT_EQ(clock->now() - start, kGamingModeTimeLimit);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_TRUE(lock.try_lock());
        // Nothing is recorded that was not done: no mode flag, and the member's record stays.
        EXPECT_EQ(h.state("global_gaming_mode"), std::nullopt);
        EXPECT_EQ(h.state("g1"), 1u);
        // Nothing started once the time was up.
        for (const auto& invocation : h.processes.invocations()) EXPECT_GT(invocation.request.time_limit, 0ms);
    }

    // Time to spare: the switch and the reset run to their end as before.
    TweakHarness h;
    auto clock = std::make_shared<platform::FakeClock>();
    PoisonMutex<> lock;
    const GamingModeContext gaming{h.ctx(), nullptr, &lock, clock};
    EXPECT_TRUE(set_gaming_mode(gaming, true));
    EXPECT_EQ(h.state("global_gaming_mode"), 1u);
    EXPECT_TRUE(reset_all_optimizations(gaming));
    EXPECT_EQ(h.state("global_gaming_mode"), std::nullopt);
}

// The time runs out inside one member, whichever it is (the last one too), and whether that member
// then fails or, its cut steps being best effort, reports success: the reply names that member and
// every one after it, in order, and the mode is not recorded.
TEST(GamingModeTime, TheTimeRunningOutInsideAMemberNamesItAndEveryOneAfter) {
    using namespace std::chrono_literals;
    struct Operation {
        const char* name;
        std::function<Outcome(const GamingModeContext&)> run;
        std::string begins;
        std::vector<std::string> after_members;
    };
    const Operation operations[] = {
        {"on",
         [](const GamingModeContext& c) { return set_gaming_mode(c, true); },
         "Switching gaming mode on stopped when its 5 minutes were up; not done: ",
         {"recording gaming mode as on"}},
        {"off",
         [](const GamingModeContext& c) { return set_gaming_mode(c, false); },
         "Switching gaming mode off stopped when its 5 minutes were up; not done: ",
         {"recording gaming mode as off"}},
        {"reset",
         [](const GamingModeContext& c) { return reset_all_optimizations(c); },
         "The reset stopped when its 5 minutes were up; not done: ",
         {"recording gaming mode as off", "the Balanced power plan", "forgetting the recorded optimisations"}},
    };
    for (const Operation& op : operations) {
        // The members in order, from a run with time to spare.
        std::vector<std::string> members;
        {
            TweakHarness h;
            GamingModeContext ctx{h.ctx(), nullptr, nullptr, std::make_shared<platform::FakeClock>()};
            PoisonMutex<> lock;
            ctx.lock = &lock;
            ctx.run_member = [&](std::string_view, std::string_view id, bool active) -> Outcome {
                members.push_back(std::string(id) + (active ? " on" : " off"));
                return {};
            };
            ASSERT_TRUE(op.run(ctx)) << op.name;
            ASSERT_EQ(members.size(), std::string(op.name) == "on" ? 13u : 14u) << op.name;
        }
        for (std::size_t cut = 0; cut < members.size(); ++cut) {
            for (const bool member_fails : {false, true}) {
                SCOPED_TRACE(std::string(op.name) + ", time up inside " + members[cut] +
                             (member_fails ? ", which fails" : ", which reports success"));
                TweakHarness h;
                auto clock = std::make_shared<platform::FakeClock>();
                PoisonMutex<> lock;
                GamingModeContext ctx{h.ctx(), nullptr, &lock, clock};
                std::size_t ran = 0;
                ctx.run_member = [&](std::string_view, std::string_view, bool) -> Outcome {
                    if (ran++ != cut) return {};
                    clock->advance(kGamingModeTimeLimit);
                    if (member_fails) return std::unexpected("Command failed: killed at the limit");
                    return {};
                };
                const Outcome outcome = op.run(ctx);
                EXPECT_EQ(ran, cut + 1) << "nothing starts once the time is up";
                std::string expected = op.begins;
                std::vector<std::string> not_done(members.begin() + static_cast<std::ptrdiff_t>(cut), members.end());
                // Switching on picks the adapters' member (the fourth) by a probe, which does not
                // run once the time is up.
                constexpr std::size_t kAdapters = 3;
                if (std::string(op.name) == "on" && cut < kAdapters) not_done[kAdapters - cut] = "n0 or n11 on";
                not_done.insert(not_done.end(), op.after_members.begin(), op.after_members.end());
                for (std::size_t i = 0; i < not_done.size(); ++i) expected += (i > 0 ? ", " : "") + not_done[i];
                ASSERT_FALSE(outcome);
                EXPECT_EQ(outcome.error(), expected);
                EXPECT_EQ(h.state("global_gaming_mode"), std::nullopt);
                EXPECT_TRUE(lock.try_lock());
            }
        }
    }

    // The time runs out inside the probe that picks the adapters: which member would have run
    // is not known, so the reply names both.
    TweakHarness h;
    auto clock = std::make_shared<platform::FakeClock>();
    platform::FakeAnswer hung = platform::FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "killed");
    hung.effect = [&](const platform::ProcessRequest& r) { clock->advance(r.time_limit.value_or(24h)); };
    h.processes.on(platform::program_is("powershell"), hung);
    PoisonMutex<> lock;
    GamingModeContext ctx{h.ctx(), nullptr, &lock, clock};
    ctx.time_limit = 10s;
    ctx.run_member = [](std::string_view, std::string_view, bool) -> Outcome { return {}; };
    const Outcome outcome = set_gaming_mode(ctx, true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "Switching gaming mode on stopped when its 10 seconds were up; not done: n0 or n11 on, n8 on, s9 off, "
              "s11 on, g1 on, g3 on, g4 off, g5 on, g7 on, pr1 on, recording gaming mode as on");
}

#ifndef _WIN32
// The system's runner over a tools folder of stand-ins, with every limit it is asked for cut to
// a fraction of a second so that a hung stand-in is killed quickly; the limits asked for are
// kept for the test to check.
class TightRunner final : public platform::ProcessRunner {
public:
    static constexpr std::chrono::milliseconds kTight{300};

    explicit TightRunner(const std::filesystem::path& tools) : inner_(platform::make_process_runner({tools, {}})) {}

    std::vector<std::optional<std::chrono::milliseconds>> asked() const {
        std::lock_guard hold(mutex_);
        return asked_;
    }

    std::expected<platform::ProcessOutput, platform::ProcessError> run(
        const platform::ProcessRequest& request) override {
        {
            std::lock_guard hold(mutex_);
            asked_.push_back(request.time_limit);
        }
        // Without a limit of its own the run is cut all the same, so that a missing bound fails
        // the test rather than hanging it.
        platform::ProcessRequest tight = request;
        tight.time_limit = kTight;
        return inner_->run(tight);
    }
    std::expected<std::uint32_t, platform::ProcessError> start_detached(
        const platform::ProcessRequest& request) override {
        return inner_->start_detached(request);
    }
    std::expected<std::unique_ptr<platform::ChildProcess>, platform::ProcessError> spawn_piped(
        const platform::ProcessRequest& request) override {
        return inner_->spawn_piped(request);
    }
    std::expected<std::filesystem::path, platform::ProcessError> system_tool_path(
        const platform::SystemTool& tool) const override {
        return inner_->system_tool_path(tool);
    }

private:
    std::unique_ptr<platform::ProcessRunner> inner_;
    mutable std::mutex mutex_;
    std::vector<std::optional<std::chrono::milliseconds>> asked_;
};

// Stand-ins that never end on their own: each notes that it started, then waits in a child of
// its own, so that only killing the whole tree ends the run.
class HungTools : public ::testing::Test {
protected:
    HungTools() {
        for (const char* tool : {"reg.exe", "cmd.exe", "powershell.exe", "powercfg.exe", "netsh.exe"}) {
            const std::filesystem::path path = tools_.path() / tool;
            std::ofstream(path) << "#!/bin/sh\ntouch '" << started().string() << "'\nsleep 600\n";
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }
    std::filesystem::path started() const { return tools_.path() / "started"; }
    TweakContext ctx() { return TweakContext{registry, runner, environment, nullptr, nullptr}; }
    std::string timed_out(const std::string& program) const {
        return program + " did not finish within " + platform::describe_duration(TightRunner::kTight);
    }

    platform::file_fixture::TempDir tools_;
    TightRunner runner{tools_.path()};
    platform::FakeRegistry registry;
    platform::FakeEnvironment environment;
};

TEST_F(HungTools, EachRunnerFailsItsStepAtItsLimit) {
    struct Case {
        const char* runner;
        std::function<std::expected<void, std::string>()> run;
        std::string error;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"catalogue cmd.exe step", [&] { return run_step(ctx(), step::Cmd{kReg, "add \"HKEY_CURRENT_USER\\X\" /f"}); },
         "Failed to execute cmd: " + timed_out("cmd.exe"), kCommandLineTimeLimit},
        {"catalogue PowerShell step", [&] { return run_step(ctx(), step::PowerShell{"Get-Date"}); },
         "Failed to execute powershell: " + timed_out("powershell.exe"), kScriptTimeLimit},
        {"powercfg",
         [&]() -> Outcome {
             if (auto listed = run_powercfg(runner, {"/list"}); !listed) return std::unexpected(listed.error());
             return {};
         },
         "Unable to run powercfg: " + timed_out("powercfg.exe"), kToolTimeLimit},
        {"smart mode reg.exe", [&] { return reg_add_dword_logged(runner, "HKEY_CURRENT_USER\\X", "Y", 1); },
         timed_out("reg.exe"), kToolTimeLimit},
        {"smart mode PowerShell", [&] { return run_logged_powershell(runner, "Get-Date"); },
         timed_out("powershell.exe"), kScriptTimeLimit},
        {"smart mode cmd.exe",
         [&] { return run_logged_cmd(runner, platform::SystemTool{"netsh.exe"}, "int ip reset"); },
         timed_out("cmd.exe"), kCommandLineTimeLimit},
        {"realtime boost reg.exe", [&] { return reg_add_dword_direct(runner, "HKEY_CURRENT_USER\\X", "Y", 1); },
         timed_out("reg.exe"), kToolTimeLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runner);
        const std::size_t before = runner.asked().size();
        const auto outcome = c.run();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        const auto asked = runner.asked();
        ASSERT_EQ(asked.size(), before + 1);
        EXPECT_EQ(asked.back(), c.limit);
    }
}

TEST_F(HungTools, AResetStuckInPowercfgLetsTheWaitingSwitchRunAtItsLimit) {
    PoisonMutex<> lock;
    std::mutex gate;
    std::vector<std::string> order;
    const GamingModeContext gaming{ctx(),
                                   [&](std::string_view, std::string_view id, bool active) -> Outcome {
                                       std::lock_guard hold(gate);
                                       order.push_back(std::string(id) + (active ? " on" : " off"));
                                       return {};
                                   },
                                   &lock, nullptr};
    Outcome reset_result;
    std::thread reset([&] { reset_result = reset_all_optimizations(gaming); });
    // The switch is asked for only once the reset holds the lock and its powercfg line hangs.
    for (int i = 0; i < 3000 && !std::filesystem::exists(started()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Outcome switch_result;
    std::thread on([&] { switch_result = set_gaming_mode(gaming, true); });
    reset.join();
    on.join();

    ASSERT_FALSE(reset_result);
    EXPECT_EQ(reset_result.error(), "Failed to execute cmd: " + timed_out("cmd.exe"));
    EXPECT_TRUE(switch_result);
    ASSERT_EQ(order.size(), 14u + 13u);
    EXPECT_EQ(order[13], "pr1 off");
    EXPECT_EQ(order[14], "sys7 on");
    EXPECT_EQ(runner.asked().front(), kCommandLineTimeLimit);
}
#endif

}  // namespace
}  // namespace od::tweaks
