// The supervisor's rules on their own: where the sidecar is looked for, when a running sidecar
// counts as silent, and what follows a run (back-off, the count of short runs, giving up).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "hardware/kelvix.h"

namespace od::hardware {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// One row of the silence rule. An empty record_age means no record has arrived in this run, and
// since_launch decides the outcome only in that case.
struct SilenceCase {
    const char* name;
    std::optional<nanoseconds> record_age;
    nanoseconds since_launch;
    bool silent;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, Rule) {
    // The limits come from a default SidecarTiming, so a change to its defaults shows up here as
    // failing rows.
    EXPECT_EQ(sidecar_is_silent(GetParam().record_age, GetParam().since_launch, SidecarTiming{}), GetParam().silent);
}

// The rows sit on both sides of each limit: exactly 20 s and exactly 45 s are still tolerated, one
// nanosecond more is silence. The comparison must therefore be strict and made in nanoseconds, not
// rounded seconds. The lambda turns the name field into the test name, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(Supervisor, Silence,
                         ::testing::Values(SilenceCase{"FreshRecord", 1s, 600s, false},
                                           SilenceCase{"RecordExactlyTwentySecondsOld", 20s, 600s, false},
                                           SilenceCase{"RecordJustOverTwentySeconds", 20s + 1ns, 600s, true},
                                           // A record, however recent the launch, is judged by its age alone.
                                           SilenceCase{"OldRecordEarlyInTheRun", 21s, 2s, true},
                                           SilenceCase{"NoRecordYet", std::nullopt, 44s, false},
                                           SilenceCase{"NoRecordExactlyFortyFiveSeconds", std::nullopt, 45s, false},
                                           SilenceCase{"NoRecordJustOverFortyFiveSeconds", std::nullopt, 45s + 1ns,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Supervisor, EveryShortRunWaitsLongerUpToSixteenSecondsThenGivesUpAfterTheEleventh) {
    const SidecarTiming timing;
    // The count lives with the caller: next_restart takes the old value and hands back the new
    // one, which has to be fed into the following call.
    std::uint32_t failures = 0;
    std::vector<std::uint32_t> waits;
    std::vector<std::uint32_t> attempts;
    for (int run = 1; run <= 10; ++run) {
        const RestartStep step = next_restart(1s, failures, timing);
        ASSERT_FALSE(step.give_up) << "run " << run;
        failures = step.failures;
        waits.push_back(step.wait_seconds);
        attempts.push_back(failures);
    }
    // The wait doubles with the count and is capped: 2, 4, 8, 16, then 16 for the counts 5 to 10.
    EXPECT_EQ(waits, (std::vector<std::uint32_t>{2, 4, 8, 16, 16, 16, 16, 16, 16, 16}));
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // failures is 10 at this point, so this call is the eleventh short run in a row.
    EXPECT_TRUE(next_restart(1s, failures, timing).give_up);
}

// The braces in expected are read in the order give_up, failures, wait_seconds.
struct RunCase {
    const char* name;
    nanoseconds run_length;
    std::uint32_t failures_before;
    RestartStep expected;
};

class AfterARun : public ::testing::TestWithParam<RunCase> {};

TEST_P(AfterARun, Step) {
    const RestartStep step = next_restart(GetParam().run_length, GetParam().failures_before, SidecarTiming{});
    EXPECT_EQ(step.give_up, GetParam().expected.give_up);
    EXPECT_EQ(step.failures, GetParam().expected.failures);
    // There is no wait to speak of after giving up, so the 0 in the last row is never compared.
    if (!step.give_up) {
        EXPECT_EQ(step.wait_seconds, GetParam().expected.wait_seconds);
    }
}

// A run of 60 s or more drops the earlier count but still counts itself: 7 failures before a 60 s
// run become 1, with a wait of 2 s. At 59.9 s the count goes on, 3 to 4, and the wait is 16 s.
INSTANTIATE_TEST_SUITE_P(Supervisor, AfterARun,
                         ::testing::Values(RunCase{"JustUnderAMinuteIsShort", 59'900ms, 3, {false, 4, 16}},
                                           RunCase{"AMinuteCountsAsOneFailure", 60s, 7, {false, 1, 2}},
                                           RunCase{"LongRunAfterManyFailures", 3600s, 10, {false, 1, 2}},
                                           RunCase{"FirstShortRun", 0s, 0, {false, 1, 2}},
                                           RunCase{"TenthShortRun", 5s, 9, {false, 10, 16}},
                                           RunCase{"EleventhShortRun", 5s, 10, {true, 11, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

class Locate : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random suffix keeps test processes running at the same time out of each other's
        // folders.
        root = std::filesystem::temp_directory_path() / ("od-kelvix-locate-" + std::to_string(rd()));
        std::filesystem::create_directories(root);
    }
    void TearDown() override {
        // The error_code overload reports failure without throwing, so a failed clean-up does not
        // fail the test.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path file(const std::filesystem::path& relative) {
        const auto p = root / relative;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is on disk before
        // the path is returned.
        std::ofstream(p) << "x";
        return p;
    }
    std::filesystem::path root;
    const std::string name{sidecar_file_name()};
};

TEST_F(Locate, NowhereToBeFound) { EXPECT_FALSE(locate_sidecar(root)); }

TEST_F(Locate, EachPlaceAlone) {
    const auto beside = file(name);
    EXPECT_EQ(locate_sidecar(root), beside);
    // The first file has to go, or the second lookup could find it again and prove nothing about
    // the kelvix folder.
    std::filesystem::remove(beside);
    const auto own_folder = file(std::filesystem::path("kelvix") / name);
    EXPECT_EQ(locate_sidecar(root), own_folder);
}

TEST_F(Locate, TheResourcesFolderComesFirst) {
    file(std::filesystem::path("kelvix") / name);
    const auto resources = file(std::filesystem::path("resources") / "kelvix" / name);
    EXPECT_EQ(locate_sidecar(root), resources);
}

// The lookup asks whether the path exists, not whether it is a regular file, so a directory is
// returned like a program.
TEST_F(Locate, AFolderOfThatNameCounts) {
    std::filesystem::create_directories(root / "resources" / "kelvix" / name);
    EXPECT_EQ(locate_sidecar(root), root / "resources" / "kelvix" / name);
}

}  // namespace
}  // namespace od::hardware
