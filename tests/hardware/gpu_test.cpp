// The graphics statistics: NVML against a scripted library and a real loaded one, the usage
// smoothing, the vendor classes, the adapter name, the sidecar fallback and check_gpu_available
// as a page calls it.

#include "hardware/gpu.h"
#include "hardware/hardware_commands.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/nvml_fake.h"

#ifndef OD_NVML_STUB_PATH
#error "OD_NVML_STUB_PATH must name the stand-in library"
#endif

namespace od::hardware {
namespace {

using platform::FakeNvml;

// The ull suffix makes the products 64 bits wide; 12 GiB does not fit in 32.
constexpr std::uint64_t kGiB = 1ull << 30;

FakeNvml::Device rtx_4070() {
    FakeNvml::Device d;
    d.name = "NVIDIA GeForce RTX 4070";
    d.utilization = 80;
    d.temperature = 64;
    // Total, free and used, in that order: 3 of 12 GiB in use gives the expected 25 percent.
    d.memory = {12 * kGiB, 9 * kGiB, 3 * kGiB};
    d.graphics_clock = 2475;
    d.memory_clock = 10501;
    // In milliwatts, one short of 188 W, so that truncation (187) and rounding (188) give
    // different results.
    d.power_mw = 187999;
    d.power_limit_mw = 200000;
    d.fan_percent = 41;
    return d;
}

// Sources that hold nothing: no sensor record and no query for the adapter name. Any reading in a
// test that uses them must therefore come from NVML.
GpuSources no_sidecar() {
    return {[] { return std::optional<SensorReadings>(); }, std::make_shared<AdapterNameCache>(nullptr)};
}

// Keeps the order of logging and drops other levels and targets, so a test can compare the whole
// list exactly.
std::vector<std::string> warnings(const log::CaptureSink& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::warn && r.target == "orvanesuite::gpu") out.push_back(r.message);
    }
    return out;
}

// ---- Vendor classes -----------------------------------------------------------------------

TEST(GpuVendor, ClassesByUpperCasedSubstring) {
    // A name without any known word is "Unknown", and so is the empty one. "RX7600" belongs there
    // because the word "RX " needs its space.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"NVIDIA GeForce RTX 4070", "NVIDIA"},
        {"Quadro P2000", "NVIDIA"},
        {"geforce gtx 1060", "NVIDIA"},
        {"AMD Radeon RX 7800 XT", "AMD"},
        {"Radeon RX7600", "AMD"},  // through "RADEON", not "RX "
        {"Some rx 580", "AMD"},    // "rx " upper-cased
        {"RX7600", "Unknown"},
        {"Intel(R) UHD Graphics 770", "Intel"},
        {"Intel Arc A770", "Intel"},
        {"Iris Xe Graphics", "Intel"},
        {"\xC4\xB1ntel graphics", "Intel"},  // dotless ı upper-cases to I
        {"Microsoft Basic Display Adapter", "Unknown"},
        {"AMD Radeon with an RTX in its name", "NVIDIA"},  // NVIDIA's group is tried first
        {"Unknown GPU", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& [name, vendor] : cases) EXPECT_EQ(classify_gpu_vendor(name), vendor) << name;
}

// ---- Smoothing ------------------------------------------------------------------------------

TEST(GpuUsageSmoothing, SixtyFivePercentOfThePreviousValue) {
    // One reading and what must follow from it: the input and the stored value in hundredths of a
    // percent, and the reported value in whole percent.
    struct Step {
        std::uint32_t hundredths;
        std::uint32_t smoothed;
        std::uint32_t reported;
    };
    // The stored value is truncated, the reported one rounded. With 5049 stored, a reading of 5100
    // gives 3281.85 + 1785 = 5066.85, stored as 5066 and reported as 51. A stored 0 means no
    // previous value, so the 4000 that follows it is taken whole.
    const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
        {"first reading unchanged, then 0.65 x 8000 + 0.35 x 2000", {{8000, 8000, 80}, {2000, 5900, 59}}},
        {"rounded to whole percent", {{5049, 5049, 50}, {5050, 5049, 50}, {5100, 5066, 51}}},
        {"decayed to exactly 0 starts afresh", {{1, 1, 0}, {0, 0, 0}, {4000, 4000, 40}}},
        {"truncated, not rounded", {{3, 3, 0}, {0, 1, 0}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        // One sampler serves all steps of a case, since each step builds on the value the last one
        // stored.
        GpuSampler sampler;
        for (const Step& step : steps) {
            // This call also updates the sampler, so it has to come before the check of the stored
            // value.
            EXPECT_EQ(smooth_usage(sampler, step.hundredths), step.reported);
            EXPECT_EQ(sampler.smoothed_usage, step.smoothed);
        }
    }
}

// An RTX 4070 with 3 of its 12 GiB in use, as both the fake and the stub library describe it.
GpuStats rtx_4070_stats(std::uint32_t usage, std::uint32_t temperature, std::uint32_t fan_speed) {
    // Fields not set below, such as hotspot_temperature and error, keep their defaults. The three
    // parameters are the values in which the fake and the stub library differ.
    GpuStats expected;
    expected.name = "NVIDIA GeForce RTX 4070";
    expected.usage = usage;
    expected.temperature = temperature;
    expected.memory_used = 3 * kGiB;
    expected.memory_total = 12 * kGiB;
    expected.memory_percentage = 25.0f;
    expected.core_clock = 2475;
    expected.memory_clock = 10501;
    expected.power_usage = 187;
    expected.power_limit = 200;
    expected.fan_speed = fan_speed;
    expected.available = true;
    expected.vendor = "NVIDIA";
    return expected;
}

// ---- NVML -----------------------------------------------------------------------------------

TEST(GpuWithNvml, ReadsDeviceZero) {
    FakeNvml nvml;
    // The second device has only default values; a record mixed with its readings would not match.
    nvml.devices = {rtx_4070(), FakeNvml::Device{}};
    GpuSampler sampler = init_nvml(nvml);
    ASSERT_TRUE(sampler.nvml);
    EXPECT_EQ(collect_gpu_stats(sampler, no_sidecar()), rtx_4070_stats(80, 64, 41));

    nvml.devices[0].utilization = 20;
    // 0.65 x 80 + 0.35 x 20 = 59: the sampler carries the 80 of the first call over.
    EXPECT_EQ(collect_gpu_stats(sampler, no_sidecar()).usage, 59u);
    nvml.devices[0].utilization = 150;
    // Shares the open session but has no smoothed value yet. With the old sampler the result would
    // be a mix with the stored 59 percent, and the cap at 100 would not show by itself.
    GpuSampler fresh{sampler.nvml, 0};
    EXPECT_EQ(collect_gpu_stats(fresh, no_sidecar()).usage, 100u);
}

TEST(GpuWithNvml, FailingQueriesLeaveTheirFieldsZero) {
    // One fault in the library and the change it makes to the record of a healthy card. Fields
    // that expect does not touch must stay as they were.
    struct Case {
        std::string name;
        std::function<void(FakeNvml&)> machine;
        std::function<void(GpuStats&)> expect;
    };
    // A query can fail by its return code or because the library lacks the export; both leave
    // zeros, and neither stops the session from opening. A failed name gets a fallback text
    // instead, and a memory total of 0 must give 0 percent rather than a division by zero.
    const std::vector<Case> cases = {
        {"memory total 0", [](FakeNvml& n) { n.devices[0].memory = {0, 0, 0}; },
         [](GpuStats& s) { s.memory_used = 0, s.memory_total = 0, s.memory_percentage = 0; }},
        {"name", [](FakeNvml& n) { n.failing["nvmlDeviceGetName"] = platform::nvml::kNotSupported; },
         [](GpuStats& s) { s.name = "Unknown NVIDIA GPU"; }},
        {"utilisation", [](FakeNvml& n) { n.failing["nvmlDeviceGetUtilizationRates"] = platform::nvml::kGpuIsLost; },
         [](GpuStats& s) { s.usage = 0; }},
        {"memory", [](FakeNvml& n) { n.failing["nvmlDeviceGetMemoryInfo"] = platform::nvml::kNotSupported; },
         [](GpuStats& s) { s.memory_used = 0, s.memory_total = 0, s.memory_percentage = 0; }},
        {"clocks", [](FakeNvml& n) { n.missing_exports = {"nvmlDeviceGetClockInfo"}; },
         [](GpuStats& s) { s.core_clock = 0, s.memory_clock = 0; }},
        {"power and limit",
         [](FakeNvml& n) {
             n.failing["nvmlDeviceGetPowerUsage"] = platform::nvml::kNotSupported;
             n.missing_exports = {"nvmlDeviceGetEnforcedPowerLimit"};
         },
         [](GpuStats& s) { s.power_usage = 0, s.power_limit = 0; }},
        {"temperature and fan",
         [](FakeNvml& n) {
             n.failing["nvmlDeviceGetTemperature"] = platform::nvml::kNotSupported;
             n.failing["nvmlDeviceGetFanSpeed_v2"] = platform::nvml::kNotSupported;
         },
         [](GpuStats& s) { s.temperature = 0, s.fan_speed = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuStats expected;
        {
            // The healthy record comes from a separate, intact fake. Within the block the sampler
            // is declared after the fake and so is destroyed first, while the library it releases
            // still exists.
            FakeNvml nvml;
            nvml.devices = {rtx_4070()};
            GpuSampler sampler = init_nvml(nvml);
            expected = collect_gpu_stats(sampler, no_sidecar());
        }
        FakeNvml nvml;
        nvml.devices = {rtx_4070()};
        c.machine(nvml);
        GpuSampler sampler = init_nvml(nvml);
        // Turns the healthy record into the expected one, so it must run after the block above has
        // filled it.
        c.expect(expected);
        EXPECT_EQ(collect_gpu_stats(sampler, no_sidecar()), expected);
    }
}

TEST(GpuWithNvml, NoDeviceZeroOrAPoisonedLockGiveTheErrorRecord) {
    FakeNvml nvml;
    // The session opens even though the library lists no device; the failure appears only when a
    // sample is taken. The record then still names NVIDIA as vendor and leaves available false.
    GpuSampler sampler = init_nvml(nvml);
    GpuStats expected;
    expected.name = "Unknown";
    expected.vendor = "NVIDIA";
    expected.error = "Failed to get GPU device: an argument was invalid (NVML error 2)";
    EXPECT_EQ(collect_gpu_stats(sampler, no_sidecar()), expected);

    // With a device present, the next error can only come from the lock.
    nvml.devices = {rtx_4070()};
    try {
        // The guard is released while the exception unwinds, and that is what marks the lock as
        // poisoned. Later samples then report an error record and do not throw.
        auto guard = sampler.nvml->lock();
        throw std::runtime_error("a sampler failed while holding the library");
    } catch (const std::runtime_error&) {}
    expected.error = "Lock error: poisoned lock: another task failed inside";
    EXPECT_EQ(collect_gpu_stats(sampler, no_sidecar()), expected);
}

TEST(GpuWithNvml, InitialisationFailuresAreLoggedEveryTime) {
    struct Case {
        std::string name;
        std::function<void(FakeNvml&)> machine;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"no library", [](FakeNvml& n) { n.library_present = false; },
         "Failed to initialize NVML: nvml.dll was not found in the system folder"},
        {"no init export", [](FakeNvml& n) { n.missing_exports = {"nvmlInit_v2"}; },
         "Failed to initialize NVML: the NVML library has no nvmlInit_v2"},
        {"init refused", [](FakeNvml& n) { n.failing["nvmlInit_v2"] = platform::nvml::kDriverNotLoaded; },
         "Failed to initialize NVML: nvmlInit_v2 failed: the NVIDIA driver is not running (NVML error 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNvml nvml;
        c.machine(nvml);
        log::CaptureSink capture;
        // Called twice on purpose: the first failure is not remembered, so the second call tries
        // again and logs the same warning again.
        EXPECT_FALSE(init_nvml(nvml).nvml);
        EXPECT_FALSE(init_nvml(nvml).nvml);
        EXPECT_EQ(warnings(capture), (std::vector<std::string>{c.warning, c.warning}));
        // What was loaded is unloaded again, and nothing that was not initialised is shut down.
        EXPECT_EQ(nvml.libraries_released(), nvml.libraries_loaded());
        const auto calls = nvml.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlShutdown"), 0);
    }
}

TEST(GpuWithNvml, TheLastReleaseShutsDownAndUnloads) {
    FakeNvml nvml;
    nvml.devices = {rtx_4070()};
    {
        GpuSampler sampler = init_nvml(nvml);
        GpuSampler overlay = sampler;  // a second holder of the same session
        // Gives up the first of two holders. The library must stay loaded and usable for the other
        // one, which the sample and the count of releases below check.
        sampler = GpuSampler{};
        collect_gpu_stats(overlay, no_sidecar());
        EXPECT_EQ(nvml.libraries_released(), 0);
    }
    // Both holders are gone once the block has ended. Initialisation is the first call and
    // shutdown the last, so nothing reaches the library outside the session.
    EXPECT_EQ(nvml.calls().front(), "nvmlInit_v2");
    EXPECT_EQ(nvml.calls().back(), "nvmlShutdown");
    EXPECT_EQ(nvml.libraries_loaded(), 1);
    EXPECT_EQ(nvml.libraries_released(), 1);
}

// ---- Without NVML: the adapter name and the sidecar ---------------------------------------

TEST(GpuAdapterName, FirstNameThatIsNotTheBasicDisplayDriver) {
    using Names = std::expected<std::vector<std::string>, std::string>;
    // Names of the basic drivers are passed over whatever their case, and the first one left wins
    // even if more follow. If none is left, the list is empty or the query failed, the result is
    // "Unknown GPU".
    const std::vector<std::pair<Names, std::string>> cases = {
        {Names{{"Microsoft Basic Display Adapter", "AMD Radeon RX 7800 XT", "Intel Arc"}}, "AMD Radeon RX 7800 XT"},
        {Names{{"MICROSOFT BASIC RENDER DRIVER", "NVIDIA GeForce RTX 4070"}}, "NVIDIA GeForce RTX 4070"},
        {Names{{"Microsoft Basic Display Adapter"}}, "Unknown GPU"},
        {Names{std::vector<std::string>{}}, "Unknown GPU"},
        {Names{std::unexpected("HRESULT Call failed with: 0x80041010")}, "Unknown GPU"},
    };
    for (const auto& [names, expected] : cases) EXPECT_EQ(pick_video_controller_name(names), expected);
}

TEST(GpuAdapterName, ComputedOnceByTheFirstCallerEvenWhenItFailed) {
    // Atomic because the query runs on whichever caller comes first, and a faulty cache could run
    // it on several threads at once.
    std::atomic<int> queries{0};
    AdapterNameCache cache([&]() -> std::expected<std::vector<std::string>, std::string> {
        ++queries;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others arrive meanwhile
        return std::unexpected("WMI is not answering");
    });
    std::vector<std::thread> callers;
    // Sized before the threads start, so each one writes to its own element and the vector never
    // reallocates under them.
    std::vector<std::string> names(4);
    for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { names[i] = cache.get(); });
    for (auto& t : callers) t.join();
    // One query for four callers, although it failed: the failure is kept as "Unknown GPU" and not
    // tried again.
    EXPECT_EQ(queries.load(), 1);
    EXPECT_EQ(names, std::vector<std::string>(4, "Unknown GPU"));
}

// An empty optional means the sensor gave no value, which differs from a reading of 0. The other
// readings stay as SensorReadings sets them.
SensorReadings gpu_readings(std::optional<float> temp, std::optional<float> usage) {
    SensorReadings r;
    r.gpu_temp_c = temp;
    r.gpu_usage_percent = usage;
    return r;
}

TEST(GpuFromSidecar, TakesTheFirstAdaptersReadingsUnderTheSystemsName) {
    struct Case {
        std::string name;
        std::optional<SensorReadings> readings;
        std::function<void(GpuStats&)> expect;
    };
    // The fractions lie close to the next whole number where possible, so the expected 71, 80 and
    // 212 show that values are cut off, not rounded.
    SensorReadings full = gpu_readings(71.9f, 80.7f);
    full.gpu_hotspot_c = 88.2f;
    full.gpu_power_w = 212.99f;
    full.gpu_fan_rpm = 1450;
    full.gpu_vram_temp_c = 70;  // not part of the record
    // Values that a plain conversion to an unsigned number could not represent: not a number and
    // negatives become 0, usage stops at 100, and a huge power becomes the largest 32-bit value.
    SensorReadings odd = gpu_readings(std::nanf(""), 250.0f);
    odd.gpu_hotspot_c = -3.0f;
    odd.gpu_power_w = 1e12f;
    const auto live = [](GpuStats& s) { s.available = true; };
    // A temperature or a usage alone is enough to make the card available. With neither, the
    // record carries the same error text as with no sensor record at all.
    const std::vector<Case> cases = {
        {"all readings", full,
         [&](GpuStats& s) {
             live(s);
             s.usage = 80, s.temperature = 71, s.hotspot_temperature = 88, s.power_usage = 212, s.fan_speed = 1450;
         }},
        {"a temperature but no usage", gpu_readings(55.5f, std::nullopt),
         [&](GpuStats& s) { live(s), s.temperature = 55; }},
        {"a usage but no temperature", gpu_readings(std::nullopt, 12.0f), [&](GpuStats& s) { live(s), s.usage = 12; }},
        {"values out of range", odd,
         [&](GpuStats& s) { live(s), s.usage = 100, s.power_usage = std::numeric_limits<std::uint32_t>::max(); }},
        {"readings without temperature or usage", gpu_readings(std::nullopt, std::nullopt),
         [](GpuStats& s) { s.error = std::string(kNoGpuReadings); }},
        {"no fresh record", std::nullopt, [](GpuStats& s) { s.error = std::string(kNoGpuReadings); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name and the vendor derived from it come from the cache and not from the sensor
        // record, so they are filled in even when the readings are missing.
        GpuSources sources{[&] { return c.readings; }, std::make_shared<AdapterNameCache>([] {
                               return std::expected<std::vector<std::string>, std::string>(
                                   std::vector<std::string>{"AMD Radeon RX 7800 XT"});
                           })};
        GpuStats expected;
        expected.name = "AMD Radeon RX 7800 XT";
        expected.vendor = "AMD";
        c.expect(expected);
        // A sampler without an NVML session makes collect_gpu_stats use the sources. A new one for
        // each case keeps the smoothing of one case out of the next.
        GpuSampler sampler;
        EXPECT_EQ(collect_gpu_stats(sampler, sources), expected);
    }
}

TEST(GpuFromSidecar, SmoothsAcrossSamplesAndNamesAnUnknownAdapter) {
    std::optional<SensorReadings> readings = gpu_readings(60, 80);
    // The lambda refers to the local variable, so assigning to readings below changes what the
    // next sample sees.
    GpuSources sources{[&] { return readings; }, std::make_shared<AdapterNameCache>(nullptr)};
    GpuSampler sampler;
    EXPECT_EQ(collect_gpu_stats(sampler, sources).usage, 80u);
    readings = gpu_readings(60, 20);
    const GpuStats second = collect_gpu_stats(sampler, sources);
    // Smoothed just as with NVML: 0.65 x 80 + 0.35 x 20 = 59.
    EXPECT_EQ(second.usage, 59u);
    EXPECT_EQ(second.name, "Unknown GPU");
    EXPECT_EQ(second.vendor, "Unknown");
}

TEST(GpuStatsForm, KeysInOrderAndTheEmDash) {
    GpuStats s;
    s.name = "Unknown GPU";
    s.vendor = "Unknown";
    s.error = std::string(kNoGpuReadings);
    // The dash is written as its UTF-8 bytes in an ordinary literal, since a raw string would keep
    // the escapes as plain text.
    EXPECT_EQ(gpu_stats_json(s),
              R"({"name":"Unknown GPU","usage":0,"temperature":0,"hotspot_temperature":0,"memory_used":0,)"
              R"("memory_total":0,"memory_percentage":0.0,"core_clock":0,"memory_clock":0,"power_usage":0,)"
              R"("power_limit":0,"fan_speed":0,"available":false,"vendor":"Unknown","error":"NVML not available )"
              "\xE2\x80\x94"
              R"( NVIDIA drivers not installed, and kelvix has no AMD/Intel GPU data on this machine."})");
    // Without an error the key stays in the record with the value null, so a page finds the same
    // keys in both cases.
    s.error.reset();
    // 33.5 is exact in binary, so the text has no stray digits from the conversion of a float.
    s.memory_percentage = 33.5f;
    EXPECT_NE(gpu_stats_json(s).find(R"("memory_percentage":33.5,)"), std::string::npos);
    EXPECT_NE(gpu_stats_json(s).find(R"("error":null})"), std::string::npos);
}

// ---- check_gpu_available ----------------------------------------------------------------------

TEST(CheckGpuAvailable, InitialisesAndReleasesOnEveryCall) {
    auto nvml = std::make_shared<FakeNvml>();
    commands::CommandTable table;
    ASSERT_TRUE(register_gpu_commands(table, nvml));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    EXPECT_EQ(shell.call_and_wait("check_gpu_available"), commands::Reply("true"));
    EXPECT_EQ(shell.call_and_wait("check_gpu_available"), commands::Reply("true"));
    // Each call opens and closes a session of its own, so the two calls leave two complete pairs
    // and nothing open between them.
    EXPECT_EQ(nvml->calls(), (std::vector<std::string>{"nvmlInit_v2", "nvmlShutdown", "nvmlInit_v2", "nvmlShutdown"}));
    EXPECT_EQ(nvml->libraries_released(), 2);
    // A missing library is an ordinary answer of false to the page, not a failed command.
    nvml->library_present = false;
    EXPECT_EQ(shell.call_and_wait("check_gpu_available"), commands::Reply("false"));
    dispatcher.shutdown();
}

// ---- The loaders ------------------------------------------------------------------------------

TEST(NvmlLoaders, ARealLibraryLoadedByItsFullPath) {
    // The test's own reference keeps the module (and its counters) mapped across the session.
    void* own = dlopen(OD_NVML_STUB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(own, nullptr);
    using CountsFn = void (*)(int*, int*);
    // dlsym returns an untyped pointer, so nothing checks that CountsFn matches the function in
    // the stub; a change of its parameters must be made in both places.
    auto counts = reinterpret_cast<CountsFn>(dlsym(own, "nvml_stub_counts"));
    ASSERT_NE(counts, nullptr);

    // The first two entries cannot load, one being relative and the other absent, so the stub is
    // reached only if the loader moves on to the next path.
    auto loader =
        platform::nvml_loader_at({"relative/libnvidia-ml.so.1", "/nonexistent/libnvidia-ml.so.1", OD_NVML_STUB_PATH});
    {
        GpuSampler sampler = init_nvml(*loader);
        ASSERT_TRUE(sampler.nvml);
        EXPECT_EQ(collect_gpu_stats(sampler, no_sidecar()), rtx_4070_stats(37, 61, 45));
        // Opens a second session while the sampler still holds the first, which accounts for the
        // two initialisations counted below.
        EXPECT_TRUE(check_gpu_available(*loader));
    }
    int inits = 0, shutdowns = 0;
    // Read after the block has ended, when the sampler has released its session; inside it the
    // last shutdown would still be outstanding.
    counts(&inits, &shutdowns);
    EXPECT_EQ(inits, 2);
    EXPECT_EQ(shutdowns, 2);
    // Unmaps the stub for good, so the counts pointer must not be called after this.
    dlclose(own);
}

TEST(NvmlLoaders, OnlyAbsolutePathsAndTheirTexts) {
    log::CaptureSink capture;
    // A relative path is not searched for, so the warning has no place to name. The absolute paths
    // of the next call are listed in it, joined by "or".
    EXPECT_FALSE(init_nvml(*platform::nvml_loader_at({"libnvidia-ml.so.1"})).nvml);
    EXPECT_FALSE(init_nvml(*platform::nvml_loader_at({"/nonexistent/a.so", "/nonexistent/b.so"})).nvml);
    EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                     "Failed to initialize NVML: the NVML library was not found at any place",
                                     "Failed to initialize NVML: the NVML library was not found at "
                                     "/nonexistent/a.so or /nonexistent/b.so",
                                 }));
    // Only builds a text, so the Windows path can be checked on any system.
    EXPECT_EQ(platform::nvsmi_library_path("C:\\Program Files"),
              "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll");
    // A code without a known text gives just its number.
    EXPECT_EQ(platform::nvml::error_text(999), "NVML error 999");
}

TEST(NvmlLoaders, ThisMachineHasNoNvmlSoTheSidecarAnswers) {
    // The expectations below hold only where no NVML library is installed, so a machine that has
    // one skips the test.
    for (const auto& path : platform::nvml_system_library_paths()) {
        if (std::filesystem::exists(path)) GTEST_SKIP() << "NVML is installed here: " << path;
    }
    log::CaptureSink capture;
    commands::CommandTable table;
    ASSERT_TRUE(register_gpu_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    EXPECT_EQ(shell.call_and_wait("check_gpu_available"), commands::Reply("false"));
    dispatcher.shutdown();
    // One command gives one warning. This check stands before the next init_nvml, which would log
    // the same failure again.
    EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                     "Failed to initialize NVML: libnvidia-ml.so.1 was not found in "
                                     "/usr/lib/x86_64-linux-gnu, /usr/lib64 or /usr/lib",
                                 }));
    // Failing to initialise still gives a usable sampler, one without a session, and the sample
    // below then takes its values from the sensor readings.
    GpuSampler sampler = init_nvml(*program_nvml_loader());
    GpuSources sources{[] { return std::optional<SensorReadings>(gpu_readings(48, 5)); },
                       std::make_shared<AdapterNameCache>(nullptr)};
    const GpuStats stats = collect_gpu_stats(sampler, sources);
    EXPECT_TRUE(stats.available);
    EXPECT_EQ(stats.temperature, 48u);
}

}  // namespace
}  // namespace od::hardware
