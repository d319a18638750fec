/*
 * Checks reading, writing, listing and sweeping environment variables, on the real process
 * environment and on an in-memory fake. The real tests change variables the whole test program
 * shares, so each calls remember for a name before touching it, and TearDown puts the saved values
 * back. Folder names known from Windows get special treatment on the real side: when unset, they
 * are answered from the Linux folder variables.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fake/environment_fake.h"

namespace od::platform {
namespace {

// Puts the variables a test touches back as they were.
class EnvironmentTest : public ::testing::Test {
protected:
    // Call this before the first change to the variable. The value is copied because a later
    // setenv or unsetenv may invalidate the pointer from getenv, and nullopt keeps "unset" apart
    // from "set but empty".
    void remember(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Runs even when an ASSERT ended the test body early. Restoring goes in the order of saving,
    // so a name remembered twice would end with its second saved value.
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvironmentTest, SetGetAndUnsetRoundTrip) {
    remember("OD_PLATFORM_TEST_VAR");
    auto env = default_environment();
    ASSERT_TRUE(env->set("OD_PLATFORM_TEST_VAR", "Wert mit Ümlaut ✓"));
    EXPECT_EQ(env->get("OD_PLATFORM_TEST_VAR"), "Wert mit Ümlaut ✓");
    ASSERT_TRUE(env->set("OD_PLATFORM_TEST_VAR", ""));
    EXPECT_EQ(env->get("OD_PLATFORM_TEST_VAR"), "");  // set but empty is not unset
    ASSERT_TRUE(env->unset("OD_PLATFORM_TEST_VAR"));
    EXPECT_EQ(env->get("OD_PLATFORM_TEST_VAR"), std::nullopt);
    EXPECT_TRUE(env->unset("OD_PLATFORM_TEST_VAR"));  // unsetting twice is fine
}

TEST_F(EnvironmentTest, RefusesNamesTheEnvironmentCannotHold) {
    auto env = default_environment();
    // An environment entry is stored as NAME=value, so a name can be neither empty nor contain
    // "=". Setting such a name is an error, while reading one just finds nothing.
    EXPECT_EQ(env->set("", "x").error().code, kErrorInvalidParameter);
    EXPECT_EQ(env->set("A=B", "x").error().code, kErrorInvalidParameter);
    EXPECT_EQ(env->get("A=B"), std::nullopt);
}

TEST_F(EnvironmentTest, WindowsFolderVariablesFallBackToTheKnownFolders) {
    // All the inputs of the fallbacks are cleared first, or the settings of whoever runs the test
    // would show through in the expected paths.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR", "LOCALAPPDATA", "APPDATA",
                             "ProgramData", "TEMP", "USERPROFILE"}) {
        remember(name);
        ::unsetenv(name);
    }
    ::setenv("HOME", "/home/ana", 1);
    ::setenv("XDG_DATA_HOME", "/data", 1);
    auto env = default_environment();
    EXPECT_EQ(env->get("LOCALAPPDATA"), "/data");
    EXPECT_EQ(env->get("localappdata"), "/data");
    // XDG_CONFIG_HOME is unset, so this is built from HOME, and TEMP below falls to /tmp because
    // TMPDIR is unset.
    EXPECT_EQ(env->get("APPDATA"), "/home/ana/.config");
    EXPECT_EQ(env->get("ProgramData"), "/data/ProgramData");
    EXPECT_EQ(env->get("TEMP"), "/tmp");
    EXPECT_EQ(env->get("USERPROFILE"), "/home/ana");
    // This name has no fallback and stays unset.
    EXPECT_EQ(env->get("WINDIR"), std::nullopt);

    // A variable that is set wins.
    ::setenv("LOCALAPPDATA", "/explicit", 1);
    EXPECT_EQ(env->get("LOCALAPPDATA"), "/explicit");
}

TEST_F(EnvironmentTest, NamesListTheProcessVariablesAndThePrefixSweepRemovesOnlyItsOwn) {
    for (const char* name : {"OD_SWEEP_ONE", "od_sweep_two", "OD_SWEEPX", "OD_KEEP"}) {
        remember(name);
        ::setenv(name, "v=w", 1);
    }
    auto env = default_environment();
    const auto names = env->names();
    EXPECT_NE(std::ranges::find(names, "OD_SWEEP_ONE"), names.end());
    EXPECT_NE(std::ranges::find(names, "od_sweep_two"), names.end());
    // Prefixes match without regard to case, so OD_SWEEP_ also takes od_sweep_two. The final
    // underscore spares OD_SWEEPX, and a prefix that matches nothing is no error.
    const std::string_view prefixes[] = {"OD_SWEEP_", "nothing_"};
    auto removed = unset_with_prefixes(*env, prefixes);
    ASSERT_TRUE(removed);
    // Sorting frees the check from the order of removal; capitals come before small letters.
    std::ranges::sort(*removed);
    EXPECT_EQ(*removed, (std::vector<std::string>{"OD_SWEEP_ONE", "od_sweep_two"}));
    EXPECT_EQ(env->get("OD_SWEEP_ONE"), std::nullopt);
    EXPECT_EQ(env->get("od_sweep_two"), std::nullopt);
    EXPECT_EQ(env->get("OD_SWEEPX"), "v=w");
    EXPECT_EQ(env->get("OD_KEEP"), "v=w");
}

TEST_F(EnvironmentTest, AdministratorIsTheEffectiveRootUser) {
    EXPECT_EQ(default_environment()->is_elevated(), ::geteuid() == 0);
}

TEST(FakeEnvironmentTest, NamesCompareWithoutRegardToCase) {
    FakeEnvironment env({{"ProgramData", "C:\\ProgramData"}}, false);
    EXPECT_EQ(env.get("PROGRAMDATA"), "C:\\ProgramData");
    // Setting under another spelling replaces the entry instead of adding a second one.
    ASSERT_TRUE(env.set("programdata", "D:\\PD"));
    EXPECT_EQ(env.get("ProgramData"), "D:\\PD");
    ASSERT_TRUE(env.unset("PROGRAMDATA"));
    EXPECT_EQ(env.get("ProgramData"), std::nullopt);
    EXPECT_FALSE(env.is_elevated());
    ASSERT_TRUE(env.set("Path", "C:\\Windows"));
    // A single name shows that no other spelling of the removed variable stayed behind.
    EXPECT_EQ(env.names(), std::vector<std::string>{"Path"});
    env.set_elevated(true);
    EXPECT_TRUE(env.is_elevated());
}

}  // namespace
}  // namespace od::platform
