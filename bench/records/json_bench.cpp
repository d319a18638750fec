// Reading and writing realistic payloads with our JSON layer and, for comparison, with
// nlohmann-json on the same texts and structures. At the end the program prints, per payload and
// direction, how many times faster ours is (nlohmann time / our time).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "records/json_value.h"
#include "records/record.h"

namespace payload {

using od::json::field;
using od::json::tag;

// Builds three payloads (a long list of program rows, one nested sensor reading and one small
// object) and times two JSON libraries on them. Each struct is described twice, once through
// describe() and once through nlohmann conversions, and both descriptions must use the same keys.
// Accessor functions build each payload and its text once and share them between benchmarks, and
// the texts come from our writer. main() first checks that both libraries read the program list
// alike, then runs the benchmarks through a reporter that collects times. That reporter pairs
// results by function name, so the _Ours and _Nlohmann endings are part of the logic.
struct InstalledProgram {
    std::string key;
    std::string displayName;
    std::string publisher;
    std::string installLocation;
    std::string uninstallString;
    std::string quietUninstallString;
    std::string displayIcon;
    std::string installDate;
    std::string displayVersion;
    std::uint64_t estimatedSizeKb = 0;
    bool isOrphaned = false;
    bool noUninstaller = false;
};
// The tag parameter only carries the type. Because InstalledProgram is its template argument,
// argument-dependent lookup reaches this overload in namespace payload, so it has to stay in the
// struct's namespace.
constexpr auto describe(tag<InstalledProgram>) {
    using P = InstalledProgram;
    // The key strings repeat the member names on purpose: the nlohmann macro below uses the member
    // names as keys, and both sides read the same text.
    return od::json::record<P>(
        "InstalledProgram", field("key", &P::key), field("displayName", &P::displayName),
        field("publisher", &P::publisher).with_default(), field("installLocation", &P::installLocation).with_default(),
        field("uninstallString", &P::uninstallString).with_default(),
        field("quietUninstallString", &P::quietUninstallString).with_default(),
        field("displayIcon", &P::displayIcon).with_default(), field("installDate", &P::installDate).with_default(),
        field("displayVersion", &P::displayVersion).with_default(),
        field("estimatedSizeKb", &P::estimatedSizeKb).with_default(),
        field("isOrphaned", &P::isOrphaned).with_default(), field("noUninstaller", &P::noUninstaller).with_default());
}
// Generates to_json and from_json from this list. Its from_json uses at(), so a missing key
// throws, and a new member has to be added here as well as in describe().
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InstalledProgram, key, displayName, publisher, installLocation, uninstallString,
                                   quietUninstallString, displayIcon, installDate, displayVersion, estimatedSizeKb,
                                   isOrphaned, noUninstaller)

struct Gpu {
    std::string vendor;
    // An empty optional means no reading, which is distinct from a reading of 0. In the nlohmann
    // conversions below it is written as null, and both null and a missing key read back as empty.
    std::optional<double> temp_c, hotspot_c, vram_temp_c, usage_percent, power_w;
    std::optional<std::uint32_t> fan_rpm;
};
// These keys must stay equal to the ones in the hand-written nlohmann conversions for Gpu. The
// comparison in main() covers only the program list, so it does not check them.
constexpr auto describe(tag<Gpu>) {
    return od::json::record<Gpu>("TGpu", field("vendor", &Gpu::vendor).with_default(), field("temp_c", &Gpu::temp_c),
                                 field("hotspot_c", &Gpu::hotspot_c), field("vram_temp_c", &Gpu::vram_temp_c),
                                 field("usage_percent", &Gpu::usage_percent), field("power_w", &Gpu::power_w),
                                 field("fan_rpm", &Gpu::fan_rpm));
}

struct Disk {
    std::string model;
    std::optional<double> temperature_c, health_percent;
    std::string health_status;
    std::optional<std::uint64_t> power_on_hours;
    std::vector<std::string> volumes;
};
constexpr auto describe(tag<Disk>) {
    return od::json::record<Disk>(
        "TDisk", field("model", &Disk::model).with_default(), field("temperature_c", &Disk::temperature_c),
        field("health_percent", &Disk::health_percent), field("health_status", &Disk::health_status).with_default(),
        field("power_on_hours", &Disk::power_on_hours), field("volumes", &Disk::volumes).with_default());
}

struct Sensors {
    std::uint64_t ts_ms = 0;
    std::string ring0;
    bool ring0_active = false;
    bool nvml_active = false;
    bool elevated = false;
    std::optional<double> cpu_temp_c, cpu_package_power_w;
    // Clocks are double and loads are float, so the payload exercises number conversion in both
    // widths.
    std::vector<double> core_clocks_mhz;
    std::vector<float> core_loads;
    std::map<std::string, std::uint32_t> fans;
    std::map<std::string, float> voltages;
    std::vector<Gpu> gpus;
    std::vector<Disk> disks;
};
constexpr auto describe(tag<Sensors>) {
    using S = Sensors;
    return od::json::record<S>(
        "Snapshot", field("ts_ms", &S::ts_ms), field("ring0", &S::ring0), field("ring0_active", &S::ring0_active),
        field("nvml_active", &S::nvml_active), field("elevated", &S::elevated), field("cpu_temp_c", &S::cpu_temp_c),
        field("cpu_package_power_w", &S::cpu_package_power_w), field("core_clocks_mhz", &S::core_clocks_mhz),
        field("core_loads", &S::core_loads), field("fans", &S::fans), field("voltages", &S::voltages),
        field("gpus", &S::gpus), field("disks", &S::disks));
}

struct Optimization {
    std::string category;
    std::string id;
    bool active = false;
};
constexpr auto describe(tag<Optimization>) {
    // No field has with_default() here, and the nlohmann macro for this type likewise requires all
    // three keys.
    return od::json::record<Optimization>("Optimization", field("category", &Optimization::category),
                                          field("id", &Optimization::id), field("active", &Optimization::active));
}

// Adds rows until their encoded size reaches target_bytes, so the result passes the target by less
// than one row, and a target of 0 gives an empty list. The fixed seed repeats the same rows on
// every run of the program, which keeps runs comparable.
std::vector<InstalledProgram> make_programs(std::size_t target_bytes) {
    std::mt19937 rng(7);
    std::vector<InstalledProgram> out;
    std::size_t bytes = 0;
    const char* publishers[] = {
        "Contoso Ltd.", "Fabrikam, Inc.", "Northwind Traders", "Adventure Works", "Tailspin Toys \xE2\x84\xA2", ""};
    for (int i = 0; bytes < target_bytes; ++i) {
        InstalledProgram p;
        // Every seventh name (0, 7, 14 and so on) gets a two-byte UTF-8 letter. The literal is
        // split after \xA9 because a hex escape takes in every hex digit that follows, and the d
        // of "dition" would become part of it.
        std::string name = "Program " + std::to_string(i) +
                           (i % 7 == 0 ? " (x64) \xC3\xA9"
                                         "dition"
                                       : "");
        // The backslashes make the writers escape and the readers unescape. The row number at the
        // end keeps keys distinct even if the generator repeats a value.
        p.key = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" + std::to_string(rng()) + "-" +
                std::to_string(i) + "}";
        p.displayName = name;
        // The list has six entries, the last one empty: rows 5, 11, 17 and so on have no
        // publisher, and rows 4, 10, 16 carry a three-byte UTF-8 sign.
        p.publisher = publishers[i % 6];
        p.installLocation = "C:\\Program Files\\" + name + "\\";
        p.uninstallString = "\"C:\\Program Files\\" + name + "\\uninstall.exe\" /S";
        // Only the chosen branch runs, so every third row draws no random number here. Changing
        // this condition shifts all random values that follow.
        p.quietUninstallString = i % 3 == 0 ? "" : "MsiExec.exe /X{" + std::to_string(rng()) + "} /quiet";
        p.displayIcon = "C:\\Program Files\\" + name + "\\app.exe,0";
        // The added number lies between 1000 and 2199, so it has four digits and the text has
        // eight. Only the length resembles a date: 2199 gives 20242199.
        p.installDate = "2024" + std::to_string(1000 + rng() % 1200);
        p.displayVersion = std::to_string(rng() % 30) + "." + std::to_string(rng() % 100) + "." + std::to_string(i);
        p.estimatedSizeKb = rng() % 4000000;
        p.isOrphaned = i % 11 == 0;
        p.noUninstaller = i % 13 == 0;
        // Measures the row by encoding it, since lengths vary with the escapes. The extra 1 stands
        // for the comma between rows.
        bytes += od::json::to_json(p).size() + 1;
        // The move comes after the size is taken, because p's strings may be empty afterwards.
        out.push_back(std::move(p));
    }
    return out;
}

Sensors make_sensors() {
    Sensors s;
    s.ts_ms = 1717236000123;
    s.ring0 = "PawnIO";
    s.ring0_active = true;
    s.nvml_active = true;
    s.elevated = true;
    s.cpu_temp_c = 61.25;
    s.cpu_package_power_w = 88.4;
    for (int i = 0; i < 16; ++i) {
        s.core_clocks_mhz.push_back(4400.0 + i * 12.5);
        // Steps of 3.7f have no exact binary form, so the writers must produce real fractions. The
        // clocks above, such as 4412.5, are exact.
        s.core_loads.push_back(static_cast<float>(i) * 3.7f + 0.1f);
    }
    s.fans = {{"CPU Fan", 1180}, {"Chassis Fan #1", 820}, {"Pump", 2400}};
    s.voltages = {{"Vcore", 1.212f}, {"+12V", 12.096f}, {"+5V", 5.04f}, {"3VSB", 3.36f}};
    // Positional initialisation follows the order of declaration: 37.0 is usage_percent, 121.3 is
    // power_w and 1350 is fan_rpm. Reordering the members of Gpu would silently swap readings of
    // the same type.
    s.gpus.push_back(Gpu{"NVIDIA", 54.0, 66.5, 60.0, 37.0, 121.3, 1350});
    s.disks.push_back(Disk{"Samsung SSD 980 PRO 1TB", 41.0, 98.0, "Good", 5231, {"C:", "D:"}});
    // This disk leaves all three optionals empty, so the text also holds nulls and the readers
    // take that branch.
    s.disks.push_back(Disk{"WDC WD20EZAZ", std::nullopt, std::nullopt, "Unknown", std::nullopt, {"E:"}});
    return s;
}

}  // namespace payload

namespace nl = nlohmann;

namespace payload {
void to_json(nl::json& j, const Gpu& g) {
    // Both branches give an nl::json, which the conditional operator needs to have one type. An
    // empty optional becomes an explicit null, so the object always has the same keys.
    auto opt = [](const auto& o) { return o ? nl::json(*o) : nl::json(nullptr); };
    // A braced list whose elements are all pairs starting with a string becomes an object.
    // nl::json keeps its keys sorted, so dump() does not follow the order written here.
    j = nl::json{{"vendor", g.vendor},
                 {"temp_c", opt(g.temp_c)},
                 {"hotspot_c", opt(g.hotspot_c)},
                 {"vram_temp_c", opt(g.vram_temp_c)},
                 {"usage_percent", opt(g.usage_percent)},
                 {"power_w", opt(g.power_w)},
                 {"fan_rpm", opt(g.fan_rpm)}};
}
void to_json(nl::json& j, const Disk& d) {
    auto opt = [](const auto& o) { return o ? nl::json(*o) : nl::json(nullptr); };
    j = nl::json{{"model", d.model},
                 {"temperature_c", opt(d.temperature_c)},
                 {"health_percent", opt(d.health_percent)},
                 {"health_status", d.health_status},
                 {"power_on_hours", opt(d.power_on_hours)},
                 {"volumes", d.volumes}};
}
// The gpus and disks vectors are converted element by element through the overloads above, and the
// two maps become objects with the sensor names as keys.
void to_json(nl::json& j, const Sensors& s) {
    auto opt = [](const auto& o) { return o ? nl::json(*o) : nl::json(nullptr); };
    j = nl::json{{"ts_ms", s.ts_ms},
                 {"ring0", s.ring0},
                 {"ring0_active", s.ring0_active},
                 {"nvml_active", s.nvml_active},
                 {"elevated", s.elevated},
                 {"cpu_temp_c", opt(s.cpu_temp_c)},
                 {"cpu_package_power_w", opt(s.cpu_package_power_w)},
                 {"core_clocks_mhz", s.core_clocks_mhz},
                 {"core_loads", s.core_loads},
                 {"fans", s.fans},
                 {"voltages", s.voltages},
                 {"gpus", s.gpus},
                 {"disks", s.disks}};
}
// Treats a missing key and a null alike and clears out in both cases, so no earlier value
// survives. A value of the wrong type still throws from get().
template <class T>
void get_opt(const nl::json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
    } else {
        out = it->get<T>();
    }
}
void from_json(const nl::json& j, Gpu& g) {
    // value() supplies the empty string only when the key is missing; a null under that key
    // throws, unlike the optional readings below.
    g.vendor = j.value("vendor", std::string());
    get_opt(j, "temp_c", g.temp_c);
    get_opt(j, "hotspot_c", g.hotspot_c);
    get_opt(j, "vram_temp_c", g.vram_temp_c);
    get_opt(j, "usage_percent", g.usage_percent);
    get_opt(j, "power_w", g.power_w);
    get_opt(j, "fan_rpm", g.fan_rpm);
}
void from_json(const nl::json& j, Disk& d) {
    d.model = j.value("model", std::string());
    get_opt(j, "temperature_c", d.temperature_c);
    get_opt(j, "health_percent", d.health_percent);
    d.health_status = j.value("health_status", std::string());
    get_opt(j, "power_on_hours", d.power_on_hours);
    d.volumes = j.value("volumes", std::vector<std::string>());
}
void from_json(const nl::json& j, Sensors& s) {
    // at() throws when the key is missing, so apart from the two optional readings every field of
    // the snapshot is required.
    j.at("ts_ms").get_to(s.ts_ms);
    j.at("ring0").get_to(s.ring0);
    j.at("ring0_active").get_to(s.ring0_active);
    j.at("nvml_active").get_to(s.nvml_active);
    j.at("elevated").get_to(s.elevated);
    get_opt(j, "cpu_temp_c", s.cpu_temp_c);
    get_opt(j, "cpu_package_power_w", s.cpu_package_power_w);
    j.at("core_clocks_mhz").get_to(s.core_clocks_mhz);
    j.at("core_loads").get_to(s.core_loads);
    j.at("fans").get_to(s.fans);
    j.at("voltages").get_to(s.voltages);
    j.at("gpus").get_to(s.gpus);
    j.at("disks").get_to(s.disks);
}
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Optimization, category, id, active)
}  // namespace payload

namespace {

// The function-local static is built on the first call and then shared. main() makes that first
// call, which keeps building the list out of the timed loops.
const std::vector<payload::InstalledProgram>& programs() {
    static const auto list = payload::make_programs(5 * 1024 * 1024);
    return list;
}
const std::string& programs_text() {
    static const std::string text = od::json::to_json(programs());
    return text;
}
const payload::Sensors& sensors() {
    static const auto s = payload::make_sensors();
    return s;
}
const std::string& sensors_text() {
    static const std::string text = od::json::to_json(sensors());
    return text;
}
const payload::Optimization& argument() {
    static const payload::Optimization a{"gaming", "disable_fullscreen_optimizations", true};
    return a;
}
const std::string& argument_text() {
    static const std::string text = od::json::to_json(argument());
    return text;
}

// ---- installed programs (5 MB array)

void BM_Programs_Read_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto r = od::json::from_text<std::vector<payload::InstalledProgram>>(programs_text());
        // Makes the result count as used, so the optimiser cannot drop the work. The result is
        // also destroyed inside the loop, so freeing it is part of the measured time.
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * programs_text().size()));
}
void BM_Programs_Read_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        // Two stages are timed together: parse() builds a full tree, then get() copies it into
        // structs.
        auto r = nl::json::parse(programs_text()).get<std::vector<payload::InstalledProgram>>();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * programs_text().size()));
}
void BM_Programs_Write_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto s = od::json::to_json(programs());
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * programs_text().size()));
}
void BM_Programs_Write_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        // The time covers converting the structs to a tree as well as printing it.
        auto s = nl::json(programs()).dump();
        benchmark::DoNotOptimize(s);
    }
    // Uses the size of our text here too, so the bytes per second of both writers rest on the same
    // count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * programs_text().size()));
}
// Stops at the generic tree without filling structs. Set against the read benchmarks, this shows
// how much of the time goes into the conversion.
void BM_Programs_Tree_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto v = od::json::parse(programs_text());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * programs_text().size()));
}
void BM_Programs_Tree_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nl::json::parse(programs_text());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * programs_text().size()));
}

// ---- one sensor line

void BM_Sensor_Read_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto r = od::json::from_text<payload::Sensors>(sensors_text());
        benchmark::DoNotOptimize(r);
    }
}
void BM_Sensor_Read_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto r = nl::json::parse(sensors_text()).get<payload::Sensors>();
        benchmark::DoNotOptimize(r);
    }
}
void BM_Sensor_Write_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto s = od::json::to_json(sensors());
        benchmark::DoNotOptimize(s);
    }
}
void BM_Sensor_Write_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto s = nl::json(sensors()).dump();
        benchmark::DoNotOptimize(s);
    }
}

// ---- a command argument object: parsed once as a tree, then the argument read from it

void BM_Argument_Read_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto tree = od::json::parse(argument_text());
        auto r = od::json::from_value<payload::Optimization>(*tree);
        benchmark::DoNotOptimize(r);
    }
}
void BM_Argument_Read_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto r = nl::json::parse(argument_text()).get<payload::Optimization>();
        benchmark::DoNotOptimize(r);
    }
}
void BM_Argument_Write_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto s = od::json::to_reply(argument());
        benchmark::DoNotOptimize(s);
    }
}
void BM_Argument_Write_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto s = nl::json(argument()).dump();
        benchmark::DoNotOptimize(s);
    }
}

// Both benchmarks of a pair need the same unit, because the reporter stores times in each run's
// own unit. Milliseconds against nanoseconds would put the ratio off by a factor of a million.
BENCHMARK(BM_Programs_Read_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Programs_Read_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Programs_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Programs_Write_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Programs_Tree_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Programs_Tree_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sensor_Read_Ours);
BENCHMARK(BM_Sensor_Read_Nlohmann);
BENCHMARK(BM_Sensor_Write_Ours);
BENCHMARK(BM_Sensor_Write_Nlohmann);
BENCHMARK(BM_Argument_Read_Ours);
BENCHMARK(BM_Argument_Read_Nlohmann);
BENCHMARK(BM_Argument_Write_Ours);
BENCHMARK(BM_Argument_Write_Nlohmann);

// Remembers each run's time so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Single runs have an empty aggregate name. With repetitions the mean is kept too,
            // while median and spread figures are skipped, since a ratio of deviations says
            // nothing about speed.
            if (!r.aggregate_name.empty() && r.aggregate_name != "mean") {
                continue;
            }
            // Repetitions share one name, so the last one overwrites the others. The mean has its
            // own entry, because its name ends in _mean.
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        // The override replaces the normal output, so the runs are passed on to keep the usual
        // table.
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\nnlohmann-json time / our time (above 1.0: ours is faster)\n");
        for (const auto& [name, ours] : times_) {
            auto at = name.find("_Ours");
            if (at == std::string::npos) {
                continue;
            }
            // Swaps the ending and keeps whatever follows the five characters of _Ours:
            // BM_Programs_Read_Ours_mean looks for BM_Programs_Read_Nlohmann_mean.
            std::string other = name.substr(0, at) + "_Nlohmann" + name.substr(at + 5);
            auto it = times_.find(other);
            // The partner is absent when a filter ran only one side. The test for a positive time
            // avoids dividing by zero.
            if (it != times_.end() && ours > 0) {
                // Cuts off the leading BM_ and the ending: for BM_Programs_Read_Ours the ending
                // starts at 16, so 13 characters from position 3 give Programs_Read.
                std::printf("  %-28s %6.2fx\n", name.substr(3, at - 3).c_str(), it->second / ours);
            }
        }
    }

private:
    // Sorted by name, so the ratios print alphabetically and not in the order of registration.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so it has to run before the check for
    // unrecognized arguments.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Both libraries must agree on what they read before their speed is compared.
    auto ours = od::json::from_text<std::vector<payload::InstalledProgram>>(programs_text());
    auto theirs = nl::json::parse(programs_text()).get<std::vector<payload::InstalledProgram>>();
    // Tests ours before using it and compares the sizes before the costly encoding. Writing both
    // lists with the same writer turns a difference in any described field into a difference in
    // text.
    if (!ours || ours->size() != theirs.size() || od::json::to_json(*ours) != od::json::to_json(theirs)) {
        std::fprintf(stderr, "payload readings differ\n");
        return 1;
    }
    // Besides informing the reader, these calls build the sensor and argument texts, so their
    // first use does not fall inside a timed loop.
    std::printf("payloads: programs %zu bytes (%zu rows), sensor line %zu bytes, argument %zu bytes\n",
                programs_text().size(), programs().size(), sensors_text().size(), argument_text().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Has to follow the run, since the reporter's times are filled in only while the benchmarks
    // report.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
