// The environment every child is given: composed from the system's answers, a short list of
// facts taken over and the request's own entries, never from what the parent passed down.

#include "platform/child_environment.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace od::platform {
namespace {

// Names are matched without regard to case, and a kept entry retains the parent's spelling: an
// inherited username passes through as username, not USERNAME.
constexpr std::array<std::string_view, 2> kKept = {"COMPUTERNAME", "USERNAME"};

TEST(ChildEnvironment, TakesTheSystemsAnswersAndOnlyTheListedNamesFromTheParent) {
    struct Row {
        const char* what;
        EnvironmentEntries inherited;
        EnvironmentEntries system;
        EnvironmentEntries requested;
        // Order counts as well as content: system entries first, then the kept inherited ones,
        // then the request's. A replaced entry gives up its old place, so in the row where the
        // request sets PSModulePath, the system's copy disappears and the new value stands at the
        // end, after username.
        EnvironmentEntries expected;
    };
    const EnvironmentEntries system = {{"SystemRoot", "C:\\Windows"}, {"PSModulePath", "C:\\Windows\\Modules"}};
    const Row rows[] = {
        {"steering variables are dropped whatever their names",
         {{"COR_ENABLE_PROFILING", "1"},
          {"COR_PROFILER_PATH", "C:\\Users\\ana\\p.dll"},
          {"DOTNET_STARTUP_HOOKS", "C:\\Users\\ana\\hook.dll"},
          {"COMPlus_EnableDiagnostics", "1"},
          {"CORECLR_PROFILER", "{x}"},
          {"__PSLockdownPolicy", "0"},
          {"PSExecutionPolicyPreference", "Bypass"},
          {"ASAN_OPTIONS", "log_path=/tmp/x"},
          {"COMPUTERNAME", "DESK"}},
         system,
         {},
         {{"SystemRoot", "C:\\Windows"}, {"PSModulePath", "C:\\Windows\\Modules"}, {"COMPUTERNAME", "DESK"}}},
        {"the system's answer wins over an inherited value of any case",
         {{"systemroot", "C:\\Users\\ana\\fake"}, {"PSMODULEPATH", "C:\\Users\\ana\\Modules"}, {"username", "ana"}},
         system,
         {},
         {{"SystemRoot", "C:\\Windows"}, {"PSModulePath", "C:\\Windows\\Modules"}, {"username", "ana"}}},
        {"a name given twice is taken once, the first",
         {{"USERNAME", "ana"}, {"UserName", "eve"}},
         {},
         {},
         {{"USERNAME", "ana"}}},
        {"the request's entries come last and replace what came before",
         {{"USERNAME", "ana"}, {"ORVANE_REQUEST", "inherited"}},
         system,
         {{"ORVANE_REQUEST", "{}"}, {"username", "svc"}, {"PSModulePath", "C:\\Windows\\System32\\Modules"}},
         {{"SystemRoot", "C:\\Windows"},
          {"ORVANE_REQUEST", "{}"},
          {"username", "svc"},
          {"PSModulePath", "C:\\Windows\\System32\\Modules"}}},
        {"nothing inherited, nothing requested", {}, {}, {}, {}},
    };
    // The ASSERT ends the whole test at the first row that fails to compose, since there is no
    // result to dereference; a mere mismatch is reported and the remaining rows still run.
    for (const Row& row : rows) {
        auto built = compose_child_environment(row.inherited, kKept, row.system, row.requested);
        ASSERT_TRUE(built) << row.what << ": " << built.error();
        EXPECT_EQ(*built, row.expected) << row.what;
    }
}

TEST(ChildEnvironment, RefusesARequestEntryThatIsNoVariable) {
    // Each list breaks one rule: an empty name, an equals sign in the name, a NUL in the name, a
    // NUL in the value. The explicit length 3 matters, because a string built from the bare
    // literal would stop at the NUL and leave a valid A or x.
    for (const EnvironmentEntries& requested :
         {EnvironmentEntries{{"", "x"}}, EnvironmentEntries{{"A=B", "x"}},
          EnvironmentEntries{{std::string("A\0B", 3), "x"}}, EnvironmentEntries{{"A", std::string("x\0y", 3)}}}) {
        auto built = compose_child_environment({}, kKept, {}, requested);
        ASSERT_FALSE(built) << requested[0].first;
        // Only the start of the message is pinned, so the rest of its wording can change freely.
        EXPECT_TRUE(built.error().starts_with("Invalid environment entry")) << built.error();
    }
}

}  // namespace
}  // namespace od::platform
