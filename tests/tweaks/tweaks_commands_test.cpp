// The commands as the pages call them: argument taking, where the body runs, and the replies.

#include "tweaks/tweaks_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "tweaks/fake/fake_nvapi.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {
namespace {

using commands::Reply;
using ::testing::IsEmpty;

// Registers both command groups over one set of fakes and calls them by name with a JSON payload,
// so a test covers argument parsing, the tweak and the reply text together. The fakes stay
// reachable for checking what ran and what was stored.
class OptimizerCommands : public ::testing::Test {
protected:
    OptimizerCommands() {
        // Unscripted processes succeed, so a test only has to script the failures it wants.
        processes->otherwise(platform::FakeAnswer::exit(0));
        // The nvapi fake goes in as a plain pointer to a member. It is declared before the
        // dispatcher and therefore destroyed after it.
        OptimizerServices services{registry, processes, environment, &nvapi};
        commands::CommandTable table;
        EXPECT_TRUE(register_optimizer_commands(table, services));
        // The last use of services, so it can be moved; the registration above still had to leave
        // it intact.
        EXPECT_TRUE(register_smart_mode_commands(table, std::move(services)));
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
    }
    // The shell was built on the dispatcher's handler, so it goes first. The dispatcher is then
    // shut down while the fakes its jobs use are still alive.
    ~OptimizerCommands() override {
        shell.reset();
        dispatcher->shutdown();
    }

    Reply call(std::string_view name, std::string payload) { return shell->call_and_wait(name, std::move(payload)); }

    // Reads the fake registry directly, so the check does not depend on the commands under test.
    std::optional<std::uint32_t> state(std::string_view id) {
        return read_dword_in_hive(*registry, platform::Hive::current_user, kOptimizerStatePath, id);
    }

    std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
    std::shared_ptr<platform::FakeProcessRunner> processes = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<platform::FakeEnvironment> environment =
        std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string>{{"SystemDrive", "C:"}});
    FakeNvapi nvapi;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

// Switching off stores 0 instead of removing the value, and the message says "Applied" in both
// directions.
TEST_F(OptimizerCommands, ApplyRepliesWithAStatusMessage) {
    EXPECT_EQ(call("apply_optimization", R"({"category":"gaming","id":"g4","active":true})"),
              Reply(R"({"success":true,"message":"Applied g4 successfully"})"));
    EXPECT_EQ(state("g4"), 1u);
    // Key order does not matter and the unknown key "extra" is ignored.
    EXPECT_EQ(call("apply_optimization", R"({"active":false,"id":"g4","category":"gaming","extra":1})"),
              Reply(R"({"success":true,"message":"Applied g4 successfully"})"));
    EXPECT_EQ(state("g4"), 0u);
}

// Category names are case-sensitive: "Gaming" is refused where "gaming" is accepted. Both refusals
// must come before any process is started.
TEST_F(OptimizerCommands, FailuresAreRejectionsWithTheIdInFront) {
    EXPECT_EQ(call("apply_optimization", R"({"category":"Gaming","id":"g1","active":true})"),
              Reply(std::unexpected("[g1] Unknown category: Gaming")));
    EXPECT_EQ(call("apply_optimization", R"({"category":"system","id":"sys8","active":true})"),
              Reply(std::unexpected("[sys8] Unknown system tweak: sys8")));
    EXPECT_THAT(processes->invocations(), IsEmpty());
}

TEST_F(OptimizerCommands, TheNvidiaRowUsesTheLoaderItWasGiven) {
    EXPECT_EQ(call("apply_optimization", R"({"category":"gaming","id":"g_nvidia_refresh","active":true})"),
              Reply(R"({"success":true,"message":"Applied g_nvidia_refresh successfully"})"));
    EXPECT_EQ(nvapi.stored_value, 1u);
    // Taking the library away after a successful call makes the next one fail, which shows that
    // availability is not remembered from the first call.
    nvapi.library_present = false;
    EXPECT_EQ(call("apply_optimization", R"({"category":"gaming","id":"g_nvidia_refresh","active":false})"),
              Reply(std::unexpected("[g_nvidia_refresh] NVIDIA driver settings are unavailable on this PC.")));
}

// Each payload has at least one bad argument, and the reply must name the first bad one in
// parameter order.
TEST_F(OptimizerCommands, ArgumentsAreTakenInOrderBeforeAnythingRuns) {
    EXPECT_EQ(
        call("apply_optimization", R"({"category":"gaming","id":"g1","active":1})"),
        Reply(std::unexpected(
            "invalid args `active` for command `apply_optimization`: invalid type: integer `1`, expected a boolean")));
    // The category is unknown as well, but the missing argument is reported: parsing finishes
    // before the tweak looks at its category.
    EXPECT_EQ(call("apply_optimization", R"({"category":"nothing","id":"g1"})"),
              Reply(std::unexpected("invalid args `active` for command `apply_optimization`: command "
                                    "apply_optimization missing required key active")));
    // Three things are wrong here, a null category, a numeric id and no active; only the category
    // is named.
    EXPECT_EQ(call("apply_optimization", R"({"category":null,"id":5})"),
              Reply(std::unexpected(
                  "invalid args `category` for command `apply_optimization`: invalid type: null, expected a string")));
    // 4294967296 is 2^32, one more than a u32 can hold. It must be refused, not wrapped round to
    // 0.
    EXPECT_EQ(call("set_pagefile_size", R"({"minMb":4294967296,"maxMb":1})"),
              Reply(std::unexpected("invalid args `minMb` for command `set_pagefile_size`: invalid value: integer "
                                    "`4294967296`, expected u32")));
    // A fraction is refused, not cut down to 1, and the missing maxMb is not reached.
    EXPECT_EQ(
        call("set_pagefile_size", R"({"minMb":1.5})"),
        Reply(std::unexpected(
            "invalid args `minMb` for command `set_pagefile_size`: invalid type: floating point `1.5`, expected u32")));
    // minMb is valid, so the error moves on to maxMb. A number inside a string is not converted.
    EXPECT_EQ(
        call("set_pagefile_size", R"({"minMb":1024,"maxMb":"2048"})"),
        Reply(std::unexpected(
            "invalid args `maxMb` for command `set_pagefile_size`: invalid type: string \"2048\", expected u32")));
    // A cut-off payload is not a request for the automatic page file.
    EXPECT_EQ(call("set_pagefile_size", R"({"minMb":1024,"maxMb":40)"),
              Reply(std::unexpected("invalid args `minMb` for command `set_pagefile_size`: command set_pagefile_size "
                                    "expected a value for key minMb but the IPC payload is not JSON: EOF while parsing "
                                    "an object at line 1 column 24")));
    // Covers all the calls above: no rejected payload may have started a process or written to the
    // registry.
    EXPECT_THAT(processes->invocations(), IsEmpty());
    EXPECT_THAT(registry->writes(), IsEmpty());
}

TEST_F(OptimizerCommands, PageFileRepliesNullOrTheRefusal) {
    EXPECT_EQ(call("set_pagefile_size", R"({"minMb":1024,"maxMb":4096})"), Reply("null"));
    // The script is the last argument of the PowerShell call. C: comes from the SystemDrive
    // variable of the fake environment.
    EXPECT_EQ(processes->invocations().back().request.args.back(), custom_pagefile_script(1024, 4096, "C:"));
    // A custom size needs both bounds. With maxMb null the given minimum is not used and the
    // automatic script runs, just as when both keys are absent.
    EXPECT_EQ(call("set_pagefile_size", R"({"minMb":1024,"maxMb":null})"), Reply("null"));
    EXPECT_EQ(processes->invocations().back().request.args.back(), automatic_pagefile_script());
    EXPECT_EQ(call("set_pagefile_size", "{}"), Reply("null"));
    EXPECT_EQ(state("sys5"), 1u);

    // Earlier calls already ran processes, so the refusal is checked by an unchanged count instead
    // of an empty list.
    const auto runs = processes->invocations().size();
    EXPECT_EQ(
        call("set_pagefile_size", R"({"minMb":4096,"maxMb":1024})"),
        Reply(std::unexpected("The minimum page file size (4096 MB) is larger than the maximum (1024 MB). Lower the "
                              "minimum or raise the maximum.")));
    EXPECT_EQ(processes->invocations().size(), runs);
}

// An exception thrown inside the job must come back as a rejection with a fixed text; "runner
// broke" does not reach the caller.
TEST_F(OptimizerCommands, AJobThatFailsInItsOwnCodeIsTaskPanicked) {
    platform::FakeAnswer throwing = platform::FakeAnswer::exit(0);
    throwing.effect = [](const platform::ProcessRequest&) { throw std::runtime_error("runner broke"); };
    processes->on(platform::program_is("cmd"), throwing);
    EXPECT_EQ(call("apply_optimization", R"({"category":"gaming","id":"g1","active":true})"),
              Reply(std::unexpected("Task panicked")));
    // The state value is still absent, so a tweak that broke off halfway does not show as applied.
    EXPECT_EQ(state("g1"), std::nullopt);
}

// Smart mode keeps its state under the id with "sm_" in front, apart from the values
// apply_optimization writes. The reboot flag depends on the tweak: true for sys2, false for g6.
TEST_F(OptimizerCommands, SmartModeRepliesWithAnActionResult) {
    EXPECT_EQ(call("apply_smart_tweak", R"({"tweakId":"sys2"})"),
              Reply(R"({"success":true,"message":"Applied tweak sys2","needs_reboot":true})"));
    EXPECT_EQ(call("apply_smart_tweak", R"({"tweakId":"g6"})"),
              Reply(R"({"success":true,"message":"Applied tweak g6","needs_reboot":false})"));
    EXPECT_EQ(state("sm_sys2"), 1u);
    // An id without an implementation is a rejection, not a silent success, and leaves no state
    // value.
    EXPECT_EQ(call("apply_smart_tweak", R"({"tweakId":"P1"})"),
              Reply(std::unexpected("Tweak ID P1 not implemented yet")));
    EXPECT_EQ(state("sm_P1"), std::nullopt);
    EXPECT_EQ(call("set_smart_tweak_state", R"({"tweakId":"sys2","active":false})"), Reply("null"));
    EXPECT_EQ(state("sm_sys2"), 0u);
}

// The state value is named after the service itself: 0 after disable, 1 after start.
TEST_F(OptimizerCommands, ServicesAndDnsReplyWithAnActionResult) {
    EXPECT_EQ(call("manage_service", R"({"serviceId":"WSearch","action":"disable"})"),
              Reply(R"({"success":true,"message":"Service WSearch disable","needs_reboot":false})"));
    EXPECT_EQ(state("WSearch"), 0u);
    // A null startupType is accepted like a missing one.
    EXPECT_EQ(call("manage_service", R"({"serviceId":"WSearch","action":"start","startupType":null})"),
              Reply(R"({"success":true,"message":"Service WSearch start","needs_reboot":false})"));
    EXPECT_EQ(state("WSearch"), 1u);
    EXPECT_EQ(call("manage_service", R"({"serviceId":"WSearch","action":"Stop"})"),
              Reply(std::unexpected("Invalid action")));
    // The action is valid here, so the name alone causes the refusal. A star is a wildcard in
    // PowerShell service names and could stand for every service.
    EXPECT_EQ(call("manage_service", R"({"serviceId":"*","action":"disable"})"),
              Reply(std::unexpected("Invalid service name")));
    EXPECT_EQ(state("*"), std::nullopt);
    EXPECT_EQ(call("flush_dns", "{}"),
              Reply(R"({"success":true,"message":"DNS cache flushed successfully","needs_reboot":false})"));
}

TEST_F(OptimizerCommands, SmartModeAndServiceArgumentsAreCheckedFirst) {
    EXPECT_EQ(call("set_smart_tweak_state", R"({"tweakId":"p5"})"),
              Reply(std::unexpected("invalid args `active` for command `set_smart_tweak_state`: command "
                                    "set_smart_tweak_state missing required key active")));
    // Being optional does not exempt startupType from the type check: null passes, a number does
    // not. The required tweakId below refuses null too.
    EXPECT_EQ(call("manage_service", R"({"serviceId":"WSearch","action":"enable","startupType":2})"),
              Reply(std::unexpected("invalid args `startupType` for command `manage_service`: invalid type: integer "
                                    "`2`, expected a string")));
    EXPECT_EQ(call("apply_smart_tweak", R"({"tweakId":null})"),
              Reply(std::unexpected(
                  "invalid args `tweakId` for command `apply_smart_tweak`: invalid type: null, expected a string")));
    EXPECT_THAT(processes->invocations(), IsEmpty());
    EXPECT_THAT(registry->writes(), IsEmpty());
}

}  // namespace
}  // namespace od::tweaks
