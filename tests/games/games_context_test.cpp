// The games context's own pieces: process-name matching and the simulated drive's folders.

#include <gtest/gtest.h>

#include "games/games_context.h"
#include "games/games_system.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/file_system_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"

namespace od::games {
namespace {

TEST(ProcessNames, MatchByLengthAndAsciiCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"steam.exe", "steam.exe", true},
        {"STEAM.EXE", "steam.exe", true},
        {"SteamWebHelper.exe", "steamwebhelper.exe", true},
        {"steam.exe ", "steam.exe", false},
        {"steam.ex", "steam.exe", false},
        {"", "", true},
        // Only A to Z fold: the same letters outside ASCII stay apart.
        {"\xC3\x89"
         "a.exe",
         "\xC3\xA9"
         "a.exe",
         false},
        {"I.exe", "\xC4\xB1.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::process_name_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(ProcessNames, OneSnapshotAnswersEveryQuestion) {
    platform::FakeProcessList list;
    list.add_names({"EPICWEBHELPER.EXE", "explorer.exe"});
    auto names = platform::running_process_names(list);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->any_of({"EpicGamesLauncher.exe", "EpicWebHelper.exe"}));
    EXPECT_FALSE(names->any_of({"steam.exe"}));
    EXPECT_FALSE(names->any_of({}));
    list.fail_with(platform::os_error(platform::kErrorAccessDenied));
    EXPECT_FALSE(platform::running_process_names(list));
}

TEST(SimulatedWindows, FolderVariablesNameTheSimulatedDriveOnly) {
    auto variables = simulated_windows_variables("ann");
    EXPECT_EQ(variables["LOCALAPPDATA"], "C:\\Users\\ann\\AppData\\Local");
    EXPECT_EQ(variables["APPDATA"], "C:\\Users\\ann\\AppData\\Roaming");
    EXPECT_EQ(variables["ProgramFiles(x86)"], "C:\\Program Files (x86)");
    EXPECT_EQ(variables.size(), 8u);
    for (const auto& [name, value] : variables) EXPECT_TRUE(value.starts_with("C:\\")) << name;
    // A login that would climb out of Users or name another place is kept to plain letters.
    EXPECT_EQ(simulated_documents("../root"), "C:\\Users\\root\\Documents");
    EXPECT_EQ(simulated_documents("..\\.."), "C:\\Users\\user\\Documents");

    FixedEnvironment environment(std::move(variables), false);
    EXPECT_EQ(environment.get("localappdata"), "C:\\Users\\ann\\AppData\\Local");
    EXPECT_EQ(environment.get("HOME"), std::nullopt);
    EXPECT_FALSE(environment.set("TEMP", "/tmp"));
    EXPECT_EQ(environment.get("TEMP"), "C:\\Users\\ann\\AppData\\Local\\Temp");
}

TEST(GamesContext, FolderVariablesAndLogging) {
    platform::FakeRegistry registry;
    platform::FakeProcessRunner runner;
    platform::FakeProcessList list;
    platform::FakeFileSystem files;
    FixedEnvironment environment({{"LOCALAPPDATA", "C:\\L"}, {"TEMP", ""}}, false);
    platform::FakeClock clock;
    std::vector<std::string> lines;
    GamesContext context{registry,    runner,
                         list,        files,
                         environment, [] { return std::string("C:\\Docs"); },
                         clock,       [&](log::Level, std::string_view m) { lines.emplace_back(m); }};
    EXPECT_EQ(folder_variable(context, "LOCALAPPDATA"), "C:\\L");
    EXPECT_EQ(folder_variable(context, "TEMP"), std::nullopt) << "empty counts as unset";
    EXPECT_EQ(folder_variable(context, "APPDATA"), std::nullopt);
    log_to(context, log::Level::info, "moved");
    EXPECT_EQ(lines, std::vector<std::string>{"moved"});
    EXPECT_EQ(path_text("C:\\caf\xC3\xA9"), "C:\\caf\xC3\xA9");
    EXPECT_EQ(path_text("C:\\bad\xFF"), "C:\\bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace od::games
