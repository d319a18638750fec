#include "hardware/benchmark.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "base/text.h"
#include "platform/error.h"

namespace od::hardware {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Toward zero into 0..u32 max; NaN gives 0.
std::uint32_t trunc_u32(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::uint32_t laptop_scaled(std::uint32_t score) { return trunc_u32(score * 0.68); }

struct ModelScore {
    std::uint32_t model = 0;
    std::uint32_t score = 0;
};

template <class Classify, class Model>
std::vector<ModelScore> same_group(const ScoreTable& table, std::string_view group, Classify classify, Model model) {
    std::vector<ModelScore> list;
    for (const auto& [name, score] : table) {
        if (classify(name) != group) continue;
        if (auto number = model(name)) list.push_back({*number, score});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const ModelScore& a, const ModelScore& b) { return a.model < b.model; });
    return list;
}

// Lower and upper neighbours of `model` in the sorted list.
struct Neighbours {
    const ModelScore* lower = nullptr;
    const ModelScore* upper = nullptr;
};

Neighbours neighbours(const std::vector<ModelScore>& list, std::uint32_t model) {
    Neighbours n;
    for (const ModelScore& entry : list) {
        if (entry.model <= model) n.lower = &entry;
        if (entry.model >= model && n.upper == nullptr) n.upper = &entry;
    }
    return n;
}

double between(const ModelScore& lower, const ModelScore& upper, std::uint32_t model) {
    const double lower_score = lower.score;
    const double upper_score = upper.score;
    return lower_score + (upper_score - lower_score) * (static_cast<double>(model) - lower.model) /
                             (static_cast<double>(upper.model) - lower.model);
}

std::uint32_t mean(const ModelScore& a, const ModelScore& b) {
    return static_cast<std::uint32_t>((std::uint64_t{a.score} + b.score) / 2);
}

std::string estimate_name(std::string_view text, std::string_view mark) {
    std::string name = "~";
    name.append(text);
    name.append(mark);
    return name;
}

std::uint32_t gpu_family_score(std::string_view family, bool laptop, std::string_view upper_text) {
    if (family == "RTX") return laptop ? 15000 : 20000;
    if (family == "GTX") return laptop ? 6000 : 9000;
    if (family == "RX") return laptop ? 10000 : 14000;
    if (family == "ARC") return 10000;
    if (family == "MX") return 3500;
    if (family == "GT") return 3000;
    if (family == "INTEL_INTEGRATED") return 1200;
    if (family == "AMD_INTEGRATED") {
        if (contains(upper_text, "780M")) return 5800;
        if (contains(upper_text, "760M")) return 4800;
        if (contains(upper_text, "680M")) return 4500;
        return 2400;
    }
    return 5000;
}

std::uint32_t cpu_tier_score(std::string_view tier) {
    static constexpr std::pair<std::string_view, std::uint32_t> scores[] = {
        {"I9", 50000},      {"I7", 25000},      {"I5", 18000},      {"I3", 12000},
        {"XEON", 20000},    {"RYZEN_9", 45000}, {"RYZEN_7", 28000}, {"RYZEN_5", 20000},
        {"RYZEN_3", 11000}, {"PENTIUM", 5000},  {"CELERON", 3000},
    };
    for (const auto& [name, score] : scores) {
        if (name == tier) return score;
    }
    return 10000;
}

// Whether a decimal text whose value lies outside the double range is too large (rather than too
// small): the position of its first significant digit against the decimal point, exponent added.
bool too_large(std::string_view digits_and_exponent) {
    std::string_view mantissa = digits_and_exponent;
    long long exponent = 0;
    if (auto e = mantissa.find_first_of("eE"); e != std::string_view::npos) {
        std::string_view exp_text = mantissa.substr(e + 1);
        mantissa = mantissa.substr(0, e);
        bool negative = false;
        if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
            negative = exp_text.front() == '-';
            exp_text.remove_prefix(1);
        }
        for (char c : exp_text) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;
    const long long position =
        first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
    return position + exponent > 0;
}

}  // namespace

// ---- Name matching ------------------------------------------------------------------------------

std::optional<std::string> find_longest_key(std::string_view text, const ScoreTable& table) {
    const std::string lowered = text::to_lower(text);
    const std::string* best = nullptr;
    for (const auto& [name, score] : table) {
        if (best != nullptr && name.size() <= best->size()) continue;
        if (contains(lowered, text::to_lower(name))) best = &name;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

bool is_laptop_gpu(std::string_view text) {
    const std::string upper = text::to_upper(text);
    return contains_any(upper, {"LAPTOP", "MOBILE", "MAX-Q", "MX1", "MX2", "MX3", "MX4", "MX5", "M "}) ||
           upper.ends_with('M') || contains_any(upper, {" M ", "-H ", " H "});
}

std::string_view classify_gpu_family(std::string_view text) {
    const std::string upper = text::to_upper(text);
    if (contains(upper, "RTX")) return "RTX";
    if (contains(upper, "GTX")) return "GTX";
    if (contains(upper, "RX")) return "RX";
    if (contains(upper, "ARC")) return "ARC";
    if (contains_any(upper, {"IRIS", "UHD", "HD GRAPHICS"})) return "INTEL_INTEGRATED";
    if (contains_any(upper, {"RADEON GRAPHICS", "RADEON(TM)", "VEGA", "780M", "760M", "680M"})) {
        return "AMD_INTEGRATED";
    }
    if (contains(upper, "MX") && contains_any(upper, {"GEFORCE", "NVIDIA"})) return "MX";
    if (contains(upper, "GT ") && contains(upper, "GEFORCE")) return "GT";
    return "UNKNOWN";
}

std::string_view classify_cpu_tier(std::string_view text) {
    const std::string upper = text::to_upper(text);
    if (contains(upper, "RYZEN 9")) return "RYZEN_9";
    if (contains(upper, "RYZEN 7")) return "RYZEN_7";
    if (contains(upper, "RYZEN 5")) return "RYZEN_5";
    if (contains(upper, "RYZEN 3")) return "RYZEN_3";
    if (contains_any(upper, {"I9-", "I9 "})) return "I9";
    if (contains_any(upper, {"I7-", "I7 "})) return "I7";
    if (contains_any(upper, {"I5-", "I5 "})) return "I5";
    if (contains_any(upper, {"I3-", "I3 "})) return "I3";
    if (contains(upper, "XEON")) return "XEON";
    if (contains(upper, "PENTIUM")) return "PENTIUM";
    if (contains(upper, "CELERON")) return "CELERON";
    return "UNKNOWN";
}

std::optional<std::uint32_t> gpu_model_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        const std::size_t length = i - start;
        if (length == 3 || length == 4) {
            std::uint32_t number = 0;
            std::from_chars(text.data() + start, text.data() + i, number);
            return number;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> cpu_model_number(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    // Pieces between Unicode white space.
    std::string_view rest = spaced;
    while (!rest.empty()) {
        rest = text::trim_start(rest);
        std::size_t end = 0;
        text::Utf8Decoder decoder(rest);
        while (!decoder.done() && !text::is_white_space(decoder.next())) end = decoder.position();
        const std::string_view piece = rest.substr(0, end);
        rest.remove_prefix(end);
        std::size_t digits = 0;
        while (digits < piece.size() && is_digit(piece[digits])) ++digits;
        if (digits == 4 || digits == 5) {
            std::uint32_t number = 0;
            std::from_chars(piece.data(), piece.data() + digits, number);
            return number;
        }
    }
    return std::nullopt;
}

ScoreMatch match_gpu(std::string_view text, const ScoreTable& gpus) {
    const bool laptop = is_laptop_gpu(text);
    if (auto key = find_longest_key(text, gpus)) {
        const std::uint32_t score = gpus.at(*key);
        if (laptop && !is_laptop_gpu(*key)) return {laptop_scaled(score), *key + " (laptop ~68%)"};
        return {score, std::move(*key)};
    }
    const std::string_view family = classify_gpu_family(text);
    if (auto model = gpu_model_number(text)) {
        const auto list = same_group(gpus, family, classify_gpu_family, gpu_model_number);
        for (const ModelScore& entry : list) {
            if (entry.model % 1000 != *model % 1000 || entry.model / 1000 == *model / 1000) continue;
            const int generations = static_cast<int>(*model / 1000) - static_cast<int>(entry.model / 1000);
            std::uint32_t estimate = trunc_u32(entry.score * std::pow(1.15, generations));
            if (laptop) estimate = laptop_scaled(estimate);
            return {estimate, estimate_name(text, " (gen scaled)")};
        }
        std::uint32_t estimate = 0;
        const Neighbours n = neighbours(list, *model);
        if (n.lower != nullptr && n.upper != nullptr) {
            estimate = n.lower->model == n.upper->model ? mean(*n.lower, *n.upper)
                                                        : trunc_u32(between(*n.lower, *n.upper, *model));
        } else if (n.lower != nullptr) {
            estimate = trunc_u32(n.lower->score * (1 + 0.001 * (static_cast<double>(*model) - n.lower->model)));
        } else if (n.upper != nullptr) {
            estimate = trunc_u32(n.upper->score * 0.7);
        }
        if (estimate != 0) {
            if (laptop) estimate = laptop_scaled(estimate);
            return {estimate, estimate_name(text, " (interpolated)")};
        }
    }
    return {gpu_family_score(family, laptop, text::to_upper(text)), std::nullopt};
}

ScoreMatch match_cpu(std::string_view text, const ScoreTable& cpus) {
    if (auto key = find_longest_key(text, cpus)) {
        const std::uint32_t score = cpus.at(*key);
        return {score, std::move(*key)};
    }
    const std::string_view tier = classify_cpu_tier(text);
    if (auto model = cpu_model_number(text)) {
        const auto list = same_group(cpus, tier, classify_cpu_tier, cpu_model_number);
        std::uint32_t estimate = 0;
        const Neighbours n = neighbours(list, *model);
        if (n.lower != nullptr && n.upper != nullptr) {
            estimate = n.lower->model == n.upper->model ? mean(*n.lower, *n.upper)
                                                        : trunc_u32(between(*n.lower, *n.upper, *model));
        } else if (n.lower != nullptr) {
            estimate = trunc_u32(n.lower->score * 1.1);
        } else if (n.upper != nullptr) {
            estimate = trunc_u32(n.upper->score * 0.8);
        }
        if (estimate != 0) return {estimate, estimate_name(text, " (interpolated)")};
    }
    return {cpu_tier_score(tier), std::nullopt};
}

// ---- The estimate -------------------------------------------------------------------------------

FpsEstimate estimate_fps(std::uint32_t gpu_score, std::uint32_t cpu_score, double ram_gb, std::uint32_t vram_mb,
                         std::string_view resolution, const GameWeight& weight) {
    const double g = gpu_score;
    double d = 1.0;
    if (resolution == "2k" || resolution == "2K" || resolution == "1440" || resolution == "1440p") d = 1.55;
    if (resolution == "4k" || resolution == "4K" || resolution == "2160" || resolution == "2160p") d = 2.8;
    if (resolution == "720" || resolution == "720p") d = 0.56;
    const double e = weight.cpu_intensity.value_or(0.4);
    const double f = weight.rec_vram.value_or(6);

    double low = 0, medium = 0, high = 0, ultra = 0;
    if (weight.calibration && !weight.calibration->empty()) {
        std::vector<CalibrationPoint> points = *weight.calibration;
        std::stable_sort(points.begin(), points.end(),
                         [](const CalibrationPoint& a, const CalibrationPoint& b) { return a[0] < b[0]; });
        const CalibrationPoint& first = points.front();
        const CalibrationPoint& last = points.back();
        auto scaled = [&](const CalibrationPoint& p, double factor) {
            low = p[1] * factor;
            medium = p[2] * factor;
            high = p[3] * factor;
            ultra = p[4] * factor;
        };
        if (g <= first[0]) {
            scaled(first, g / first[0]);
        } else if (g >= last[0]) {
            scaled(last, std::sqrt(g / last[0]));
        } else {
            low = 60, medium = 40, high = 30, ultra = 20;
            for (std::size_t i = 0; i + 1 < points.size(); ++i) {
                const CalibrationPoint& a = points[i];
                const CalibrationPoint& b = points[i + 1];
                if (!(a[0] <= g && g <= b[0])) continue;
                const double t = (g - a[0]) / (static_cast<double>(b[0]) - a[0]);
                auto lerp = [t](double x, double y) { return x + (y - x) * t; };
                low = lerp(a[1], b[1]);
                medium = lerp(a[2], b[2]);
                high = lerp(a[3], b[3]);
                ultra = lerp(a[4], b[4]);
                break;
            }
        }
    } else {
        const double r = weight.rec_gpu;
        low = 60 * g / (0.4 * r);
        medium = 60 * g / (0.65 * r);
        high = 60 * g / r;
        ultra = 60 * g / (1.45 * r);
    }
    const double base_high = high;

    if (std::abs(d - 1) > std::numeric_limits<double>::epsilon()) {
        medium /= 1 + 0.85 * (d - 1);
        high /= d;
        ultra /= 1.05 * d;
        low /= 1 + 0.7 * (d - 1);
    }

    const bool capped = cpu_score > 0;
    double cap = std::numeric_limits<double>::infinity();
    if (capped) {
        cap = std::max(15.0, (1 - 0.55 * e) * 300 * cpu_score / 20000);
        for (double* v : {&low, &medium, &high, &ultra}) *v = *v * (1 - e) + std::min(*v, cap) * e;
    }

    const double vram_gb = vram_mb / 1024.0;
    if (vram_mb > 0 && f > 0 && vram_gb < f) {
        const double a = vram_gb / f;
        high *= 0.3 * a + 0.7;
        ultra *= 0.6 * a + 0.4;
        if (a < 0.5) medium *= 0.2 * a + 0.8;
    }

    FpsEstimate out;
    if (ram_gb < weight.min_ram) {
        for (double* v : {&low, &medium, &high, &ultra}) *v *= 0.5;
        out.bottleneck = "RAM";
    } else if (ram_gb < weight.rec_ram) {
        for (double* v : {&low, &medium, &high, &ultra}) *v *= 0.82;
    }
    if (out.bottleneck.empty()) {
        if (vram_mb > 0 && vram_gb < 0.65 * f) {
            out.bottleneck = "VRAM";
        } else if (capped && e > 0.25 && cap < 0.85 * base_high) {
            out.bottleneck = "CPU";
        } else if (capped && cap <= 1.25 * base_high) {
            out.bottleneck = "Balanced";
        } else {
            out.bottleneck = "GPU";
        }
    }

    auto clamp = [](double v, std::uint32_t limit) {
        return std::min(std::max<std::uint32_t>(trunc_u32(v), 1), limit);
    };
    out.low_fps = clamp(low, 500);
    out.med_fps = clamp(medium, 400);
    out.high_fps = clamp(high, 300);
    out.ultra_fps = clamp(ultra, 240);
    out.can_run = gpu_score >= trunc_u32(0.6 * weight.min_gpu) && ram_gb >= 0.75 * weight.min_ram && out.low_fps >= 25;
    return out;
}

std::string recommend_preset(std::uint32_t low, std::uint32_t medium, std::uint32_t high, std::uint32_t ultra) {
    if (ultra >= 60) return "Ultra";
    if (high >= 60) return "High";
    if (medium >= 60) return "Medium";
    if (low >= 60) return "Low";
    if (low < 30) return "Not Playable";
    return "Low (30+ fps)";
}

std::string rate_confidence(const std::optional<std::string>& matched_gpu,
                            const std::optional<std::string>& matched_cpu) {
    if (!matched_gpu || !matched_cpu) return "low";
    auto marked = [](const std::string& name) {
        return contains_any(name, {"interpolated", "gen scaled", "laptop ~"});
    };
    return marked(*matched_gpu) || marked(*matched_cpu) ? "medium" : "high";
}

GameWeight benchmark_weight() {
    GameWeight w;
    w.min_gpu = 6500;
    w.rec_gpu = 17170;
    w.min_ram = 8;
    w.rec_ram = 16;
    w.rec_vram = 6;
    w.cpu_intensity = 0.4;
    return w;
}

double parse_ram_gb(std::string_view text) {
    // from_chars refuses a leading "+", which the accepted grammar allows, and takes "nan(...)",
    // which it does not.
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-' || contains(body, "(")) return 0;
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return 0;
    if (ec == std::errc::result_out_of_range) {
        value = too_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{}) {
        return 0;
    }
    return negative ? -value : value;
}

// ---- The database and the check -------------------------------------------------------------------

std::expected<HardwareDatabase, std::string> parse_hardware_database(std::string_view text) {
    auto db = json::from_text<HardwareDatabase>(text);
    if (!db) return std::unexpected("Invalid hardware DB: " + db.error());
    return std::move(*db);
}

std::expected<HardwareDatabase, std::string> load_hardware_database(commands::AppHandle& app) {
    auto dir = app.resource_dir();
    if (!dir) return std::unexpected("Failed to resolve resource path: " + dir.error());
    const std::filesystem::path file = *dir / kHardwareDatabaseFile;
    const std::string read_failed = "Failed to read hardware_scores.json: ";
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(read_failed + platform::os_error_from_errno(errno != 0 ? errno : ENOENT).text());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(read_failed + platform::os_error_from_errno(errno != 0 ? errno : EIO).text());
    if (!text::is_valid_utf8(bytes)) return std::unexpected(read_failed + "stream did not contain valid UTF-8");
    return parse_hardware_database(bytes);
}

GameCheck check_hardware(const HardwareDatabase& db, std::string_view gpu_name, std::string_view cpu_name,
                         std::string_view ram_gb) {
    ScoreMatch gpu = match_gpu(gpu_name, db.gpus);
    ScoreMatch cpu = match_cpu(cpu_name, db.cpus);
    const FpsEstimate fps =
        estimate_fps(gpu.score, cpu.score, parse_ram_gb(ram_gb), 0, kBenchmarkResolution, benchmark_weight());
    GameCheck check;
    check.can_run = fps.can_run;
    check.low_fps = fps.low_fps;
    check.med_fps = fps.med_fps;
    check.high_fps = fps.high_fps;
    check.ultra_fps = fps.ultra_fps;
    check.user_gpu = gpu_name;
    check.user_cpu = cpu_name;
    check.user_ram_gb = ram_gb;
    check.user_gpu_score = gpu.score;
    check.user_cpu_score = cpu.score;
    check.confidence = rate_confidence(gpu.matched, cpu.matched);
    check.matched_gpu = std::move(gpu.matched);
    check.matched_cpu = std::move(cpu.matched);
    check.game_name = kBenchmarkGame;
    check.is_laptop = false;
    check.resolution = kBenchmarkResolution;
    check.bottleneck = fps.bottleneck;
    check.recommended_preset = recommend_preset(fps.low_fps, fps.med_fps, fps.high_fps, fps.ultra_fps);
    return check;
}

std::expected<GameCheck, std::string> run_hardware_check(commands::AppHandle& app, std::string_view gpu_name,
                                                         std::string_view cpu_name, std::string_view ram_gb) {
    auto db = load_hardware_database(app);
    if (!db) return std::unexpected(std::move(db.error()));
    return check_hardware(*db, gpu_name, cpu_name, ram_gb);
}

}  // namespace od::hardware
