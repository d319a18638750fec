#pragma once
// Scores for games: how well this machine runs a typical game at 1080p.
//
// The page sends the names of the graphics adapter and the processor as free text and the memory
// size as text. Each name is scored against the score database shipped beside the program
// ("hardware_scores.json"): the longest database name contained in the text wins; failing that,
// an estimate from the model number among entries of the same family (adapters) or tier
// (processors); failing that, a fixed score per family or tier. A frame-rate model turns the two
// scores and the memory into estimates for four presets.
//
//   get_hardware_scores {gpuName, cpuName, ramGb}   job; GameCheck, or the database's error text
//
// The database is read afresh on every call, so an edited file counts at once.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "records/record.h"

namespace od::hardware {

inline constexpr std::string_view kHardwareDatabaseFile = "hardware_scores.json";

// Graphics score -> low, medium, high and ultra frame rates measured at that score.
using CalibrationPoint = std::array<std::uint32_t, 5>;

// What one game asks of the machine.
struct GameWeight {
    std::uint32_t min_gpu = 0;
    std::uint32_t rec_gpu = 0;              // 60 fps at high before the processor and memory steps
    std::uint32_t min_ram = 0;              // GB
    std::uint32_t rec_ram = 0;              // GB
    std::optional<std::uint32_t> rec_vram;  // GB; 6 when absent
    std::optional<double> cpu_intensity;    // 0..1; 0.4 when absent
    std::optional<std::vector<CalibrationPoint>> calibration;
    friend bool operator==(const GameWeight&, const GameWeight&) = default;
};

constexpr auto describe(json::tag<GameWeight>) {
    using json::field;
    return json::record<GameWeight>("GameWeight", field("min_gpu", &GameWeight::min_gpu),
                                    field("rec_gpu", &GameWeight::rec_gpu), field("min_ram", &GameWeight::min_ram),
                                    field("rec_ram", &GameWeight::rec_ram), field("rec_vram", &GameWeight::rec_vram),
                                    field("cpu_intensity", &GameWeight::cpu_intensity),
                                    field("calibration", &GameWeight::calibration));
}

using ScoreTable = std::map<std::string, std::uint32_t>;

struct HardwareDatabase {
    ScoreTable gpus;
    ScoreTable cpus;
    std::map<std::string, GameWeight> game_weights;  // read and checked with the file; the check uses none
};

constexpr auto describe(json::tag<HardwareDatabase>) {
    using json::field;
    return json::record<HardwareDatabase>("HardwareDatabase", field("gpus", &HardwareDatabase::gpus),
                                          field("cpus", &HardwareDatabase::cpus),
                                          field("game_weights", &HardwareDatabase::game_weights));
}

// ---- Name matching --------------------------------------------------------------------------

struct ScoreMatch {
    std::uint32_t score = 0;
    // The database name, that name with " (laptop ~68%)", or "~<text> (gen scaled)" /
    // "~<text> (interpolated)" for an estimate; nothing for a fixed family or tier score.
    std::optional<std::string> matched;
    friend bool operator==(const ScoreMatch&, const ScoreMatch&) = default;
};

// The longest table name whose lower-cased form occurs in the lower-cased text. Of several
// equally long names, the first in byte order.
std::optional<std::string> find_longest_key(std::string_view text, const ScoreTable& table);
bool is_laptop_gpu(std::string_view text);
// "RTX", "GTX", "RX", "ARC", "INTEL_INTEGRATED", "AMD_INTEGRATED", "MX", "GT" or "UNKNOWN".
std::string_view classify_gpu_family(std::string_view text);
// "RYZEN_9".."RYZEN_3", "I9".."I3", "XEON", "PENTIUM", "CELERON" or "UNKNOWN".
std::string_view classify_cpu_tier(std::string_view text);
// The first run of exactly 3 or 4 ASCII digits: "RTX 4070 Ti" 4070, "Radeon 780M" 780.
std::optional<std::uint32_t> gpu_model_number(std::string_view text);
// The first blank- or dash-separated piece that starts with exactly 4 or 5 ASCII digits:
// "i7-12700K" 12700.
std::optional<std::uint32_t> cpu_model_number(std::string_view text);

ScoreMatch match_gpu(std::string_view text, const ScoreTable& gpus);
ScoreMatch match_cpu(std::string_view text, const ScoreTable& cpus);

// ---- The estimate -----------------------------------------------------------------------------

struct FpsEstimate {
    std::string bottleneck;  // "RAM", "VRAM", "CPU", "Balanced" or "GPU"
    std::uint32_t low_fps = 0;
    std::uint32_t med_fps = 0;
    std::uint32_t high_fps = 0;
    std::uint32_t ultra_fps = 0;
    bool can_run = false;
    friend bool operator==(const FpsEstimate&, const FpsEstimate&) = default;
};

// cpu_score 0: unknown (no processor limit); vram_mb 0: unknown.
FpsEstimate estimate_fps(std::uint32_t gpu_score, std::uint32_t cpu_score, double ram_gb, std::uint32_t vram_mb,
                         std::string_view resolution, const GameWeight& weight);
std::string recommend_preset(std::uint32_t low, std::uint32_t medium, std::uint32_t high, std::uint32_t ultra);
std::string rate_confidence(const std::optional<std::string>& matched_gpu,
                            const std::optional<std::string>& matched_cpu);

// The general profile every check uses.
inline constexpr std::string_view kBenchmarkGame = "General Benchmark";
inline constexpr std::string_view kBenchmarkResolution = "1080p";
GameWeight benchmark_weight();

// The memory text as a decimal floating-point number, sign, fraction, exponent, "inf",
// "infinity" and "nan" in any case; anything else, surrounding blanks included, is 0.
double parse_ram_gb(std::string_view text);

// ---- The database and the check ---------------------------------------------------------------

struct GameCheck {
    bool can_run = false;
    std::uint32_t low_fps = 0;
    std::uint32_t med_fps = 0;
    std::uint32_t high_fps = 0;
    std::uint32_t ultra_fps = 0;
    std::string user_gpu;
    std::string user_cpu;
    std::string user_ram_gb;  // as the page sent it
    std::uint32_t user_gpu_score = 0;
    std::uint32_t user_cpu_score = 0;
    std::optional<std::string> matched_gpu;
    std::optional<std::string> matched_cpu;
    std::string game_name;
    bool is_laptop = false;
    std::string resolution;
    std::string bottleneck;
    std::string recommended_preset;
    std::string confidence;
};

constexpr auto describe(json::tag<GameCheck>) {
    using json::field;
    return json::record<GameCheck>(
        "GameCheck", field("can_run", &GameCheck::can_run), field("low_fps", &GameCheck::low_fps),
        field("med_fps", &GameCheck::med_fps), field("high_fps", &GameCheck::high_fps),
        field("ultra_fps", &GameCheck::ultra_fps), field("user_gpu", &GameCheck::user_gpu),
        field("user_cpu", &GameCheck::user_cpu), field("user_ram_gb", &GameCheck::user_ram_gb),
        field("user_gpu_score", &GameCheck::user_gpu_score), field("user_cpu_score", &GameCheck::user_cpu_score),
        field("matched_gpu", &GameCheck::matched_gpu), field("matched_cpu", &GameCheck::matched_cpu),
        field("game_name", &GameCheck::game_name), field("is_laptop", &GameCheck::is_laptop),
        field("resolution", &GameCheck::resolution), field("bottleneck", &GameCheck::bottleneck),
        field("recommended_preset", &GameCheck::recommended_preset), field("confidence", &GameCheck::confidence));
}

// The database text read as a HardwareDatabase, or "Invalid hardware DB: <reader's text>".
std::expected<HardwareDatabase, std::string> parse_hardware_database(std::string_view text);
// Reads "hardware_scores.json" from the resource folder.
std::expected<HardwareDatabase, std::string> load_hardware_database(commands::AppHandle& app);

GameCheck check_hardware(const HardwareDatabase& db, std::string_view gpu_name, std::string_view cpu_name,
                         std::string_view ram_gb);
std::expected<GameCheck, std::string> run_hardware_check(commands::AppHandle& app, std::string_view gpu_name,
                                                         std::string_view cpu_name, std::string_view ram_gb);

}  // namespace od::hardware
