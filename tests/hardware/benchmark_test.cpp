// Scores for games: name matching, the frame-rate model, the database readers and
// get_hardware_scores through the command interface, with the shipped database once.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "hardware/benchmark.h"
#include "hardware/hardware_commands.h"
#include "platform/file_fixture.h"

namespace od::hardware {
namespace {

using platform::file_fixture::TempDir;

// One row for match_gpu or match_cpu. The table in the row is the whole score source for that
// call, so a row can offer or withhold a neighbour to steer the matcher into one particular path.
struct MatchCase {
    const char* text;
    ScoreTable table;
    // Compared as a whole, score and matched name together. An empty name marks a score that came
    // from the family fallback instead of from a table entry; a leading "~" marks an estimate.
    ScoreMatch expected;
};

// Covers the paths of match_gpu in falling order of trust: a table name contained in the text,
// generation scaling, interpolation, then the family score.
TEST(HardwareMatch, Graphics) {
    // The figures can be traced by hand. Laptop scaling takes 68%: 20000 gives 13600. One
    // generation is a factor of 1.15: 12000 up two gives 15869, just under the exact 15870, and
    // 20000 down one gives 17391, then 11825 after the laptop factor, so fractions are dropped at
    // each step. RX 7700 lies halfway between 10000 and 14000, hence 12000, and 8160 for the M
    // part. Past the highest neighbour the score is 14000 * 1.1 = 15400, below the lowest 10000 *
    // 0.7 = 7000, and equal model numbers average to 10500.
    const MatchCase cases[] = {
        // The longer name wins, and a laptop name scores a laptop text unchanged.
        {"NVIDIA GeForce RTX 4070 Laptop GPU",
         {{"RTX 4070", 20000}, {"RTX 4070 Laptop", 14500}},
         {14500, "RTX 4070 Laptop"}},
        {"NVIDIA GeForce RTX 4070 Laptop GPU", {{"RTX 4070", 20000}}, {13600, "RTX 4070 (laptop ~68%)"}},
        {"nvidia geforce rtx 4070", {{"RTX 4070", 20000}}, {20000, "RTX 4070"}},
        // Generation scaling: up two generations, and down one for a laptop part.
        {"RTX 5070", {{"RTX 3070", 12000}, {"RTX 4090", 30000}}, {15869, "~RTX 5070 (gen scaled)"}},
        {"RTX 2080 Max-Q", {{"RTX 3080", 20000}}, {11825, "~RTX 2080 Max-Q (gen scaled)"}},
        // Interpolation between, above, below and on equal model numbers; laptop scaling after it.
        {"RX 7700", {{"RX 7600", 10000}, {"RX 7800", 14000}}, {12000, "~RX 7700 (interpolated)"}},
        {"RX 7900", {{"RX 7600", 10000}, {"RX 7800", 14000}}, {15400, "~RX 7900 (interpolated)"}},
        {"RX 7500", {{"RX 7600", 10000}, {"RX 7800", 14000}}, {7000, "~RX 7500 (interpolated)"}},
        {"RX-7600", {{"RX 7600", 10000}, {"RX 7600 XT", 11000}}, {10500, "~RX-7600 (interpolated)"}},
        {"RX 7700M", {{"RX 7600", 10000}, {"RX 7800", 14000}}, {8160, "~RX 7700M (interpolated)"}},
        // Entries of another family are not neighbours.
        {"Intel(R) UHD Graphics 620", {{"RTX 3060", 11500}}, {1200, std::nullopt}},
        {"AMD Radeon 780M Graphics", {{"RX 7600", 10000}}, {5800, std::nullopt}},
        {"Quadro P2000", {{"RTX 3060", 11500}}, {5000, std::nullopt}},
        // An estimate of 0 falls through to the family score.
        {"RX 7500", {{"RX 7600", 0}}, {14000, std::nullopt}},
    };
    // EXPECT keeps the loop going after a mismatch, and the streamed text tells which row failed.
    for (const MatchCase& c : cases) EXPECT_EQ(match_gpu(c.text, c.table), c.expected) << c.text;
}

TEST(HardwareMatch, FamilyScoresWithoutModelNumbers) {
    // Laptop families have scores of their own and are not 68% of the desktop one: RTX drops from
    // 20000 to 15000, GTX from 9000 to 6000. A name that fits no family gets 5000.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"NVIDIA GeForce RTX", 20000},
        {"NVIDIA GeForce RTX Laptop", 15000},
        {"GeForce GTX", 9000},
        {"GeForce GTX Mobile", 6000},
        {"Radeon RX", 14000},
        {"Radeon RX Laptop", 10000},
        {"Intel Arc", 10000},
        {"NVIDIA GeForce MX", 3500},
        {"NVIDIA GeForce GT graphics", 3000},
        {"Intel Iris Xe", 1200},
        {"AMD Radeon 760M", 4800},
        {"AMD Radeon 680M", 4500},
        {"AMD Radeon(TM) Graphics", 2400},
        {"Virtual display", 5000},
    };
    // The empty table rules out a name match and any estimate, so the score must come from the
    // family and the matched name must stay empty.
    for (const auto& [text, score] : cases) EXPECT_EQ(match_gpu(text, {}), (ScoreMatch{score, std::nullopt})) << text;
}

// Both names occur in the text and both are six characters long, so the longer-name rule can't
// separate them. The test accepts either winner but insists that name and score belong to the same
// entry.
TEST(HardwareMatch, EqualLengthNamesGiveOneOfThemWithItsOwnScore) {
    const ScoreTable table = {{"RX 580", 5800}, {"RX 590", 6300}};
    const ScoreMatch m = match_gpu("RX 580 / RX 590 pair", table);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(m.matched);
    EXPECT_EQ(m.score, table.at(*m.matched));
}

TEST(HardwareMatch, Processors) {
    // Midway between 12400 and 14400 the score is (15000 + 19000) / 2 = 17000. With a single
    // neighbour, a higher model gets 15000 * 1.1 = 16500 and a lower one 15000 * 0.8 = 12000, a
    // milder cut than the 0.7 for graphics. A suffix such as the F in i5-12400F doesn't prevent a
    // plain name match.
    const MatchCase cases[] = {
        {"12th Gen Intel(R) Core(TM) i5-12400F", {{"i5-12400", 19000}}, {19000, "i5-12400"}},
        {"i5-13400F", {{"i5-12400", 15000}, {"i5-14400", 19000}}, {17000, "~i5-13400F (interpolated)"}},
        {"i5-13400F", {{"i5-12400", 15000}}, {16500, "~i5-13400F (interpolated)"}},
        {"i5-11400F", {{"i5-12400", 15000}}, {12000, "~i5-11400F (interpolated)"}},
        // No generation scaling for processors; other tiers are not neighbours.
        {"i7-13700", {{"i5-12700", 15000}}, {25000, std::nullopt}},
        {"Loongson 3A6000", {{"i5-12400", 15000}}, {10000, std::nullopt}},
        {"AMD Ryzen 9 PRO", {}, {45000, std::nullopt}},
        {"AMD Ryzen 7", {}, {28000, std::nullopt}},
        {"AMD Ryzen 5", {}, {20000, std::nullopt}},
        {"AMD Ryzen 3", {}, {11000, std::nullopt}},
        {"Core i9 ", {}, {50000, std::nullopt}},
        {"Core i3-N", {}, {12000, std::nullopt}},
        {"Intel Xeon", {}, {20000, std::nullopt}},
        {"Intel Pentium Gold", {}, {5000, std::nullopt}},
        {"Intel Celeron N4020", {}, {3000, std::nullopt}},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(match_cpu(c.text, c.table), c.expected) << c.text;
}

TEST(HardwareMatch, ModelNumbersFamiliesAndLaptops) {
    EXPECT_EQ(gpu_model_number("RTX 4070 Ti"), 4070u);
    EXPECT_EQ(gpu_model_number("RX 580"), 580u);
    EXPECT_EQ(gpu_model_number("Radeon 780M"), 780u);
    // Digit runs of the wrong length are passed over whole, not cut down: 10603 is too long and 12
    // too short for a graphics model, so the search goes on to 345.
    EXPECT_EQ(gpu_model_number("GTX 10603 12 345"), 345u);
    EXPECT_EQ(gpu_model_number("Arc A7"), std::nullopt);
    EXPECT_EQ(cpu_model_number("i7-12700K"), 12700u);
    EXPECT_EQ(cpu_model_number("Ryzen 7 5800X3D"), 5800u);
    // The digits of E8400 follow a letter directly and don't count, while letters after the
    // number, as in 5800X3D, do no harm.
    EXPECT_EQ(cpu_model_number("Core 2 Duo E8400"), std::nullopt);
    // Six digits are too many for a processor model, and a tab separates words as a space does.
    EXPECT_EQ(cpu_model_number("123456\t7890"), 7890u);

    // Several texts fit more than one family, so the order of the checks matters: "AMD Radeon RX
    // 6600" must come out as RX and not as AMD_INTEGRATED, and "gtx 1660" as GTX and not as GT.
    // Letter case is ignored.
    const std::pair<const char*, std::string_view> families[] = {
        {"NVIDIA GeForce RTX 4070", "RTX"},
        {"gtx 1660", "GTX"},
        {"AMD Radeon RX 6600", "RX"},
        {"Intel Arc A770", "ARC"},
        {"Intel(R) Iris(R) Xe Graphics", "INTEL_INTEGRATED"},
        {"Intel HD Graphics 620", "INTEL_INTEGRATED"},
        {"AMD Radeon Graphics", "AMD_INTEGRATED"},
        {"AMD Radeon(TM) Vega 8", "AMD_INTEGRATED"},
        {"NVIDIA GeForce MX550", "MX"},
        {"NVIDIA GeForce GT 730", "GT"},
        {"Matrox G200", "UNKNOWN"},
    };
    for (const auto& [text, family] : families) EXPECT_EQ(classify_gpu_family(text), family) << text;

    // MX parts and Radeon numbers ending in M count as laptop parts without the word Laptop or
    // Mobile in the name; the S of RX 6800S does not.
    const std::pair<const char*, bool> laptops[] = {
        {"RTX 4060 Laptop GPU", true},  {"GTX 1650 Max-Q", true}, {"GeForce MX450", true}, {"Radeon 780M", true},
        {"Radeon 680M Graphics", true}, {"RX 6600 Mobile", true}, {"RTX 4070", false},     {"RX 6800S", false},
    };
    for (const auto& [text, laptop] : laptops) EXPECT_EQ(is_laptop_gpu(text), laptop) << text;
}

// One row for estimate_fps at 1080p with the benchmark weight. The expected value lists the
// bottleneck, the low, medium, high and ultra frame rates, and whether the game can run.
struct FpsCase {
    std::uint32_t gpu, cpu;
    double ram;
    FpsEstimate expected;
    // The preset that recommend_preset should derive from the four frame rates of the same row.
    const char* preset;
};

TEST(GameEstimate, BenchmarkProfile) {
    // Rows come in pairs around a limit. A processor score of 0 sets no processor limit: it gives
    // the same result as 20000, whereas 2000 pulls 150 down to 99. 3899 and 3900 straddle the
    // lowest graphics score that can run, with equal frame rates. At 5.99 GB the 34 fps are halved
    // to 17. Rates stay between 1 and the caps 500, 400, 300 and 240. Memory that is NaN leaves
    // the rates as they are at 16 GB but fails the can-run test, since an ordered comparison with
    // NaN is false.
    const FpsCase cases[] = {
        {17170, 20000, 16, {"GPU", 150, 92, 60, 41, true}, "High"},
        {17170, 2000, 16, {"CPU", 99, 64, 45, 34, true}, "Medium"},
        {17170, 5000, 16, {"Balanced", 113, 78, 59, 41, true}, "Medium"},
        {17170, 0, 16, {"GPU", 150, 92, 60, 41, true}, "High"},
        {8000, 20000, 8, {"GPU", 57, 35, 22, 15, true}, "Low (30+ fps)"},
        {3000, 20000, 6, {"RAM", 13, 8, 5, 3, false}, "Not Playable"},
        {34340, 20000, 32, {"GPU", 273, 184, 120, 82, true}, "Ultra"},
        {0, 0, 16, {"GPU", 1, 1, 1, 1, false}, "Not Playable"},
        {3899, 0, 16, {"GPU", 34, 20, 13, 9, false}, "Low (30+ fps)"},
        {3900, 0, 16, {"GPU", 34, 20, 13, 9, true}, "Low (30+ fps)"},
        {3900, 0, 5.99, {"RAM", 17, 10, 6, 4, false}, "Not Playable"},
        {4'000'000'000u, 0, 16, {"GPU", 500, 400, 300, 240, true}, "Ultra"},
        {17170, 20000, std::nan(""), {"GPU", 150, 92, 60, 41, false}, "High"},
    };
    for (const FpsCase& c : cases) {
        // The 0 for video memory switches that limit off, so these rows depend on the two scores
        // and the main memory alone.
        const FpsEstimate got = estimate_fps(c.gpu, c.cpu, c.ram, 0, "1080p", benchmark_weight());
        EXPECT_EQ(got, c.expected) << c.gpu << " " << c.cpu << " " << c.ram;
        // Uses the computed rates, not the expected ones, so the two functions are checked as a
        // chain.
        EXPECT_EQ(recommend_preset(got.low_fps, got.med_fps, got.high_fps, got.ultra_fps), c.preset) << c.gpu;
    }
}

TEST(GameEstimate, ResolutionCalibrationAndVideoMemory) {
    const GameWeight bench = benchmark_weight();
    GameWeight calibrated = bench;
    // A point holds a graphics score and then the low, medium, high and ultra rates. The points
    // are listed from high to low on purpose of the lookup: 15000 must still land halfway between
    // them at 150, 120, 90 and 60.
    calibrated.calibration = std::vector<CalibrationPoint>{{20000, 200, 160, 120, 80}, {10000, 100, 80, 60, 40}};
    struct Case {
        std::uint32_t gpu, vram;
        const char* resolution;
        // A pointer, so that the rows share the two weights above without copying them; both
        // outlive the table.
        const GameWeight* weight;
        FpsEstimate expected;
    };
    // Below the lowest calibration point the rates shrink in proportion: 5000 gives half of the
    // 10000 row. Above the highest they grow with the square root: 40000 is twice 20000, so 200
    // becomes 282. An unrecognised resolution such as "4k " with its trailing space gets the 1080p
    // rates. Short video memory cuts the upper presets first: 4096 lowers high and ultra but still
    // names the GPU, 3072 names VRAM, and 1024 lowers medium too.
    const Case cases[] = {
        {17170, 0, "4K", &bench, {"GPU", 66, 36, 21, 14, true}},
        {17170, 0, "2160p", &bench, {"GPU", 66, 36, 21, 14, true}},
        {17170, 0, "720p", &bench, {"GPU", 216, 147, 107, 70, true}},
        {17170, 0, "1440", &bench, {"GPU", 108, 62, 38, 25, true}},
        {17170, 0, "1080", &bench, {"GPU", 150, 92, 60, 41, true}},
        {17170, 0, "4k ", &bench, {"GPU", 150, 92, 60, 41, true}},
        {15000, 0, "1080p", &calibrated, {"GPU", 150, 120, 90, 60, true}},
        {5000, 0, "1080p", &calibrated, {"GPU", 50, 40, 30, 20, true}},
        {40000, 0, "1080p", &calibrated, {"GPU", 282, 226, 169, 113, true}},
        {17170, 3072, "1080p", &bench, {"VRAM", 150, 92, 51, 28, true}},
        {17170, 1024, "1080p", &bench, {"VRAM", 150, 76, 45, 20, true}},
        {17170, 4096, "1080p", &bench, {"GPU", 150, 92, 53, 33, true}},
        {17170, 6144, "1080p", &bench, {"GPU", 150, 92, 60, 41, true}},
    };
    for (const Case& c : cases) {
        // Processor score 0 and 16 GB keep those two from limiting the result, which leaves
        // resolution, calibration and video memory to explain any difference.
        EXPECT_EQ(estimate_fps(c.gpu, 0, 16, c.vram, c.resolution, *c.weight), c.expected)
            << c.gpu << " " << c.vram << " " << c.resolution;
    }
}

TEST(GameEstimate, PresetsAndConfidence) {
    // The highest preset that reaches 60 fps wins, with 60 itself included. The following lines
    // each put the next preset up at 59 to pin that edge.
    EXPECT_EQ(recommend_preset(60, 60, 60, 60), "Ultra");
    EXPECT_EQ(recommend_preset(200, 100, 60, 59), "High");
    EXPECT_EQ(recommend_preset(100, 60, 59, 0), "Medium");
    EXPECT_EQ(recommend_preset(60, 59, 0, 0), "Low");
    // Under 60 fps on low, 30 is still enough for the qualified preset, and 29 is not.
    EXPECT_EQ(recommend_preset(30, 0, 0, 0), "Low (30+ fps)");
    EXPECT_EQ(recommend_preset(29, 0, 0, 0), "Not Playable");

    const std::optional<std::string> none;
    // The rating reads the matched names: two plain names give high, an estimate or laptop-scaled
    // name on either side gives medium, and a missing name gives low even if the other one is
    // exact.
    EXPECT_EQ(rate_confidence("RTX 3060", "i5-12400"), "high");
    EXPECT_EQ(rate_confidence("RTX 4070 (laptop ~68%)", "i5-12400"), "medium");
    EXPECT_EQ(rate_confidence("RTX 3060", "~i5-13400F (interpolated)"), "medium");
    EXPECT_EQ(rate_confidence("~RTX 5070 (gen scaled)", "i5-12400"), "medium");
    EXPECT_EQ(rate_confidence("RTX 3060", none), "low");
    EXPECT_EQ(rate_confidence(none, none), "low");
}

TEST(GameEstimate, MemoryText) {
    const double inf = std::numeric_limits<double>::infinity();
    // The whole text must be a number, with no spaces around it; otherwise the result is 0, the
    // same value as for a real zero. Overflow gives infinity and underflow gives 0. Hexadecimal, a
    // decimal comma and an exponent without digits are refused.
    const std::pair<const char*, double> cases[] = {
        {"16", 16},    {"16.5", 16.5}, {"+16", 16},  {"-2", -2},        {"1e1", 10},    {"1E1", 10},
        {".5", 0.5},   {"5.", 5},      {"inf", inf}, {"Infinity", inf}, {"-INF", -inf}, {"1e400", inf},
        {"1e-400", 0}, {" 16", 0},     {"16 ", 0},   {"sixteen", 0},    {"", 0},        {"+-1", 0},
        {"nan(1)", 0}, {"0x10", 0},    {"15,9", 0},  {"1e", 0},         {"+", 0},
    };
    // The quotes in the message make empty texts and stray spaces visible.
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_ram_gb(text), value) << '"' << text << '"';
    // NaN is unequal to itself, so these two can't go into the table above with its EXPECT_EQ.
    EXPECT_TRUE(std::isnan(parse_ram_gb("NaN")));
    EXPECT_TRUE(std::isnan(parse_ram_gb("-nan")));
}

// ---- The database ---------------------------------------------------------------------------------

TEST(HardwareDatabaseReader, Forms) {
    // Unknown fields are skipped at the top level and inside a weight. A repeated name within a
    // score map is allowed and the last one wins, so RTX 3060 ends at 11500. Weight B is given by
    // position instead of by key, with null for an absent optional value. Trailing blanks and a
    // newline are accepted.
    auto db = parse_hardware_database(
        R"({"note":[1,{"x":null}],"gpus":{"RTX 3060":1,"RTX 3060":11500},"cpus":{"i5-12400":19000},)"
        R"("game_weights":{"A":{"min_gpu":5000,"rec_gpu":9000,"min_ram":8,"rec_ram":16,"extra":"x"},)"
        R"("B":[1,2,3,4,null,0.5,[[1,2,3,4,5]]]}} )"
        "\n");
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->gpus, (ScoreTable{{"RTX 3060", 11500}}));
    EXPECT_EQ(db->game_weights.at("A"), (GameWeight{5000, 9000, 8, 16, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(db->game_weights.at("B"),
              (GameWeight{1, 2, 3, 4, std::nullopt, 0.5, std::vector<CalibrationPoint>{{1, 2, 3, 4, 5}}}));

    // The top level may be an array as well, read by position as graphics scores, processor scores
    // and game weights.
    auto array_form = parse_hardware_database(R"([{"RX 580":5800},{},{}])");
    ASSERT_TRUE(array_form) << array_form.error();
    EXPECT_EQ(array_form->gpus, (ScoreTable{{"RX 580", 5800}}));
    EXPECT_TRUE(array_form->cpus.empty());
}

TEST(HardwareDatabaseReader, Errors) {
    // The four required fields without their braces, so that a case can append a duplicate or a
    // faulty optional field to an otherwise complete weight.
    const std::string weight_keys = R"("min_gpu":1,"rec_gpu":2,"min_ram":3,"rec_ram":4)";
    // Wraps one weight in a database that is valid elsewhere, so the reported fault must come from
    // that weight.
    auto with_weight = [](std::string weight) {
        return R"({"gpus":{},"cpus":{},"game_weights":{"G":)" + weight + "}}";
    };
    // Each pair is a text and a piece of the expected message. 4294967296 is one more than a u32
    // can hold. Unlike names in a score map, a repeated struct field is an error, and with several
    // fields absent the first one is named: `cpus`, although `game_weights` is missing too.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"cpus":{},"game_weights":{}})", "missing field `gpus`"},
        {R"({"gpus":{}})", "missing field `cpus`"},
        {R"({"gpus":[],"cpus":{},"game_weights":{}})", "invalid type: sequence, expected a map"},
        {R"({"gpus":{"A":-1},"cpus":{},"game_weights":{}})", "invalid value: integer `-1`, expected u32"},
        {R"({"gpus":{"A":4294967296},"cpus":{},"game_weights":{}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"gpus":{"A":1.5},"cpus":{},"game_weights":{}})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"gpus":{},"gpus":{},"cpus":{},"game_weights":{}})", "duplicate field `gpus`"},
        {R"({"gpus":{},"cpus":{},"game_weights":{}} x)", "trailing characters"},
        {with_weight(R"({"rec_gpu":9000,"min_ram":8,"rec_ram":16})"), "missing field `min_gpu`"},
        {with_weight("{" + weight_keys + R"(,"min_gpu":1})"), "duplicate field `min_gpu`"},
        {with_weight("[1,2,3,4,null,null]"), "invalid length 6, expected struct GameWeight with 7 elements"},
        {with_weight("{" + weight_keys + R"(,"calibration":[[1,2,3,4]]})"),
         "invalid length 4, expected an array of length 5"},
        {with_weight(R"("fast")"), "expected struct GameWeight"},
    };
    for (const auto& [text, fault] : cases) {
        auto db = parse_hardware_database(text);
        ASSERT_FALSE(db) << text;
        EXPECT_TRUE(db.error().starts_with("Invalid hardware DB: ")) << db.error();
        // Searched for, not compared in full, because the message can also carry the line and
        // column of the fault.
        EXPECT_NE(db.error().find(fault), std::string::npos) << db.error();
    }
}

// ---- The command ----------------------------------------------------------------------------------

void write(const std::filesystem::path& file, const std::string& bytes) {
    // Truncation lets a test replace the file between two calls. Binary mode keeps the bytes
    // exactly as given, without newline translation. The stream closes when the function returns,
    // so the content is complete before the next command reads it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs get_hardware_scores through a dispatcher and a fake shell, with a temporary folder that a
// test can install as the resource folder.
class ScoresCommand : public ::testing::Test {
protected:
    ScoresCommand() : dispatcher_(make_table()), shell_(dispatcher_.handler()) {}
    // Shuts the dispatcher down while the shell and the folder still exist, since members are
    // destroyed after this body has run.
    ~ScoresCommand() override { dispatcher_.shutdown(); }

    // Static because it runs in the initialiser list, before any member of the fixture is built.
    static commands::CommandTable make_table() {
        commands::CommandTable table;
        // An ASSERT would not compile here: it returns without a value, and this function returns
        // a table.
        EXPECT_TRUE(register_benchmark_commands(table));
        return table;
    }

    commands::Reply check(std::string args) { return shell_.call_and_wait("get_hardware_scores", std::move(args)); }

    TempDir dir_;
    // Must stay declared before shell_, which takes its handler; members are initialised in
    // declaration order, whatever the initialiser list says.
    commands::Dispatcher dispatcher_;
    commands::fake::FakeShell shell_;
};

TEST_F(ScoresCommand, AnswersFromTheResourceFolderReadAfreshEachCall) {
    shell_.app().set_resource_dir(dir_.path());
    const std::string args = R"({"gpuName":"GeForce RTX 3060","cpuName":"i5-12400F","ramGb":"16"})";
    write(dir_.path() / "hardware_scores.json", R"({"gpus":{"RTX 3060":17170},"cpus":{},"game_weights":{}})");
    // With no processor entries, 18000 is the family score, so matched_cpu is null and the
    // confidence low. The memory text is echoed as it was sent.
    EXPECT_EQ(check(args), commands::Reply(R"({"can_run":true,"low_fps":150,"med_fps":92,"high_fps":60,"ultra_fps":41,)"
                                           R"("user_gpu":"GeForce RTX 3060","user_cpu":"i5-12400F","user_ram_gb":"16",)"
                                           R"("user_gpu_score":17170,"user_cpu_score":18000,"matched_gpu":"RTX 3060",)"
                                           R"("matched_cpu":null,"game_name":"General Benchmark","is_laptop":false,)"
                                           R"("resolution":"1080p","bottleneck":"GPU","recommended_preset":"High",)"
                                           R"("confidence":"low"})"));

    // Same path, new content: the second reply must show 3000 and 20000, which a database kept
    // from the first call could not give.
    write(dir_.path() / "hardware_scores.json",
          R"({"gpus":{"RTX 3060":3000},"cpus":{"i5-12400":20000},"game_weights":{}})");
    // The leading space makes the memory parse as 0, hence the RAM bottleneck and can_run false.
    // The confidence is high all the same, as it rates the two name matches and not the memory.
    EXPECT_EQ(check(R"({"gpuName":"GeForce RTX 3060","cpuName":"i5-12400F","ramGb":" 16"})"),
              commands::Reply(R"({"can_run":false,"low_fps":13,"med_fps":8,"high_fps":5,"ultra_fps":3,)"
                              R"("user_gpu":"GeForce RTX 3060","user_cpu":"i5-12400F","user_ram_gb":" 16",)"
                              R"("user_gpu_score":3000,"user_cpu_score":20000,"matched_gpu":"RTX 3060",)"
                              R"("matched_cpu":"i5-12400","game_name":"General Benchmark","is_laptop":false,)"
                              R"("resolution":"1080p","bottleneck":"RAM","recommended_preset":"Not Playable",)"
                              R"("confidence":"high"})"));
}

TEST_F(ScoresCommand, LoaderAndArgumentErrors) {
    const std::string args = R"({"gpuName":"RTX 3060","cpuName":"i5-12400","ramGb":"16"})";
    // Without a resource folder the command fails before there is a file to open. Just the start
    // of the message is pinned.
    shell_.app().set_resource_dir(std::nullopt);
    auto unresolved = check(args);
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().starts_with("Failed to resolve resource path: ")) << unresolved.error();

    shell_.app().set_resource_dir(dir_.path());
    // This check has to come before the first write, while the folder is still empty.
    EXPECT_EQ(check(args), commands::Reply(std::unexpected(
                               "Failed to read hardware_scores.json: The system cannot find the file specified. "
                               "(os error 2)")));
    // The byte 0xFF can't occur in UTF-8. A raw string would keep the escape as plain characters,
    // so this one is an ordinary literal.
    write(dir_.path() / "hardware_scores.json", "{\"gpus\":{\"\xff\":1},\"cpus\":{},\"game_weights\":{}}");
    EXPECT_EQ(
        check(args),
        commands::Reply(std::unexpected("Failed to read hardware_scores.json: stream did not contain valid UTF-8")));
    // Column 21 in the expected message is the closing brace, the point where the object ends
    // without game_weights. This faulty file stays in place for the argument checks below.
    write(dir_.path() / "hardware_scores.json", R"({"gpus":{},"cpus":{}})");
    EXPECT_EQ(
        check(args),
        commands::Reply(std::unexpected("Invalid hardware DB: missing field `game_weights` at line 1 column 21")));

    // Arguments are taken before the file is read: a number is refused like a missing text.
    const std::string prefix = "invalid args `ramGb` for command `get_hardware_scores`: ";
    // The file on disk still lacks game_weights, so an answer about `ramGb` proves the order: had
    // the file been read first, its error would have come back.
    auto number = check(R"({"gpuName":"RTX 3060","cpuName":"i5-12400","ramGb":16})");
    ASSERT_FALSE(number);
    EXPECT_TRUE(number.error().starts_with(prefix)) << number.error();
    auto missing = check(R"({"gpuName":"RTX 3060","cpuName":"i5-12400"})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();
}

// The database the build puts beside the program.
TEST_F(ScoresCommand, ShippedDatabaseKnowsCommonParts) {
    // OD_RESOURCE_DIR comes from the build and must name the folder with the shipped
    // hardware_scores.json.
    shell_.app().set_resource_dir(std::filesystem::path(OD_RESOURCE_DIR));
    // Full device names with vendor words and suffixes, so a match has to find the table name
    // inside a longer text.
    const std::pair<const char*, const char*> machines[] = {
        {"NVIDIA GeForce RTX 3060", "12th Gen Intel(R) Core(TM) i5-12400F"},
        {"NVIDIA GeForce RTX 4070 Laptop GPU", "13th Gen Intel(R) Core(TM) i7-13700H"},
        {"AMD Radeon RX 7800 XT", "AMD Ryzen 7 7800X3D 8-Core Processor"},
    };
    for (const auto& [gpu, cpu] : machines) {
        // The names are pasted into the JSON without escaping, so a new row must not contain a
        // quote or a backslash.
        const std::string args = std::string(R"({"gpuName":")") + gpu + R"(","cpuName":")" + cpu + R"(","ramGb":"16"})";
        auto reply = check(args);
        ASSERT_TRUE(reply) << reply.error();
        // High confidence needs a plain match for both parts. For the laptop row that means an
        // entry with Laptop in its name, because scaling the desktop RTX 4070 would give medium.
        // Scores and frame rates are left open, so they can be retuned without touching this test.
        EXPECT_NE(reply->find(R"("confidence":"high")"), std::string::npos) << *reply;
        EXPECT_NE(reply->find(R"("can_run":true)"), std::string::npos) << *reply;
    }
}

}  // namespace
}  // namespace od::hardware
