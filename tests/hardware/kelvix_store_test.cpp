// The latest record with its arrival instant: freshness, the readings view and the status.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "hardware/kelvix.h"
#include "platform/fake/clock_fake.h"
#include "records/record.h"

namespace od::hardware {
namespace {

using namespace std::chrono_literals;

// Parses a line the test expects to be valid. A failure is reported with the parser's text, and an
// empty snapshot is returned so the caller can go on without reading a missing value.
SensorSnapshot record_from(const char* line) {
    auto r = parse_sensor_snapshot(line);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SensorSnapshot{};
}

// The store reads time from the same fake clock the tests advance, so ages are exact. The clock
// must be declared first because the store is built from it.
class Store : public ::testing::Test {
protected:
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    SensorStore store{clock};
};

TEST_F(Store, NothingStored) {
    // Restarts are counted in the store without any record, since a sidecar may fail before it
    // ever writes.
    store.count_respawn();
    store.count_respawn();
    EXPECT_FALSE(store.latest());
    EXPECT_FALSE(store.age());
    EXPECT_EQ(store.status(), (SensorServiceStatus{"", false, false, false, false, std::nullopt, 2, ""}));
}

TEST_F(Store, StatusOfAFreshProgramAsThePageGetsIt) {
    // Compares the whole text, so field names, their order and null for a missing update time are
    // all fixed. Renaming or moving a field breaks this test.
    EXPECT_EQ(json::to_json(store.status()),
              R"({"ring0":"","ring0_active":false,"nvml_active":false,"elevated":false,"streaming":false,)"
              R"("last_update_ms":null,"respawns":0,"not_started":""})");
}

struct AgeCase {
    std::chrono::nanoseconds age;
    bool fresh;
    std::uint64_t last_update_ms;
};

// Store is already a test fixture, so the parameter comes in through the interface class;
// TestWithParam would bring in a second Test base.
class Freshness : public Store, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(Freshness, RecordAge) {
    // nvml_active is left out on purpose: a missing flag must read as false further down.
    store.store(record_from(R"({"backends":{"ring0":"PawnIO","ring0_active":true,"elevated":true}})"));
    clock->advance(GetParam().age);
    EXPECT_EQ(store.age(), GetParam().age);
    // Age limits what latest() gives out, while age() and the status go on describing the stored
    // record.
    EXPECT_EQ(store.latest().has_value(), GetParam().fresh);
    const SensorServiceStatus s = store.status();
    EXPECT_EQ(s.streaming, GetParam().fresh);
    EXPECT_EQ(s.last_update_ms, GetParam().last_update_ms);
    // The back ends are reported whatever the age.
    EXPECT_EQ(s.ring0, "PawnIO");
    EXPECT_TRUE(s.ring0_active);
    EXPECT_FALSE(s.nvml_active);
    EXPECT_TRUE(s.elevated);
}

// Milliseconds are cut off, not rounded: 999,999 ns gives 0. At 8 s plus 1 ns the status still
// says 8000 ms but the record is no longer fresh, so freshness must be judged in nanoseconds and
// not from last_update_ms.
INSTANTIATE_TEST_SUITE_P(SensorStore, Freshness,
                         ::testing::Values(AgeCase{0ns, true, 0}, AgeCase{999'999ns, true, 0},
                                           AgeCase{2500ms, true, 2500}, AgeCase{8s, true, 8000},
                                           AgeCase{8s + 1ns, false, 8000}, AgeCase{8001ms, false, 8001},
                                           AgeCase{3600s + 7'654'321ns, false, 3'600'007}));

TEST_F(Store, StatusJsonOfARecordTwoAndAHalfSecondsOld) {
    store.store(record_from(R"({"backends":{"ring0":"no driver","nvml_active":true}})"));
    store.count_respawn();
    clock->advance(2500ms);
    EXPECT_EQ(json::to_json(store.status()),
              R"({"ring0":"no driver","ring0_active":false,"nvml_active":true,"elevated":false,"streaming":true,)"
              R"("last_update_ms":2500,"respawns":1,"not_started":""})");
}

TEST_F(Store, ANewRecordReplacesTheOldOneAndClearEmptiesTheStore) {
    store.store(record_from(R"({"cpu":{"package_temp_c":40}})"));
    clock->advance(7s);
    store.store(record_from(R"({"cpu":{"package_temp_c":41}})"));
    clock->advance(7s);
    // Fourteen seconds have passed since the first record and seven since the second. latest() has
    // a value only if the arrival instant was replaced together with the record.
    ASSERT_TRUE(store.latest());
    EXPECT_EQ(store.latest()->package_temp_c, 41.0f);
    EXPECT_EQ(store.status().last_update_ms, 7000u);

    // Clearing drops the arrival instant too, so the update time becomes empty rather than going
    // on from the old record.
    store.clear();
    EXPECT_FALSE(store.latest());
    EXPECT_FALSE(store.status().last_update_ms);
}

TEST_F(Store, AStaleRecordStaysStoredAndKeepsAgeing) {
    store.store(SensorSnapshot{});
    clock->advance(30s);
    // Past 8 s the record is withheld, not deleted; the status below can still tell how long ago
    // it came.
    EXPECT_FALSE(store.latest());
    EXPECT_EQ(store.status().last_update_ms, 30000u);
    clock->advance(30s);
    EXPECT_EQ(store.status().last_update_ms, 60000u);
}

TEST(SensorReadings, ViewOfAFullRecord) {
    // Every section is filled, with a second adapter and a second disk that carry little, to show
    // what is taken from the first entry and what from all of them.
    const SensorSnapshot s = record_from(
        R"({"cpu":{"package_temp_c":61.25,"per_core_temp_c":[60.5,62.1],"ccd_temp_c":[58],"vcore_v":1.1875,)"
        R"("vsoc_v":0.95,"package_power_w":88.5,"core_power_w":70},)"
        R"("gpus":[{"vendor":"NVIDIA","temp_c":64,"hotspot_c":71.5,"vram_temp_c":80,"usage_percent":37,)"
        R"("power_w":120.25,"fan_rpm":1450},{"vendor":"Intel","temp_c":1}],)"
        R"("disks":[{"model":"Disk One","temperature_c":38,"health_percent":97.5,"health_status":"Healthy",)"
        R"("power_on_hours":12345,"volumes":["C:"]},{"model":"Disk Two"}],)"
        R"("motherboard":{"system_temp_c":33,"chipset_temp_c":50,"vrm_temp_c":45.5,"fans_rpm":{"CPU":900},)"
        R"("temps_c":{"AUX":31.5},"voltages_v":{"+12V":12.096}},)"
        R"("backends":{"ring0":"PawnIO","ring0_active":true,"nvml_active":true}})");
    const SensorReadings r = readings_of(s);
    // The per-core values win although the record also has a die temperature of 58.
    EXPECT_EQ(r.core_temps_c, (std::vector<float>{60.5f, 62.1f}));
    // Stops the test here if a disk is missing, as the lines below index both.
    ASSERT_EQ(r.disks.size(), 2u);
    EXPECT_EQ(r.disks[0].model, "Disk One");
    EXPECT_EQ(r.disks[0].volumes, (std::vector<std::string>{"C:"}));
    EXPECT_EQ(r.disks[0].health_status, "Healthy");
    EXPECT_EQ(r.disks[0].temperature_c, 38.0f);
    EXPECT_EQ(r.disks[0].health_percent, 97.5f);
    EXPECT_EQ(r.disks[0].power_on_hours, 12345u);
    // The second disk sent a model alone. Its other values must stay empty, since a 0 would look
    // like a real reading.
    EXPECT_FALSE(r.disks[1].temperature_c || r.disks[1].health_percent || r.disks[1].power_on_hours);
    EXPECT_EQ(r.package_temp_c, 61.25f);
    EXPECT_EQ(r.vcore_v, 1.1875f);
    EXPECT_EQ(r.vsoc_v, 0.95f);
    EXPECT_EQ(r.package_power_w, 88.5f);
    EXPECT_EQ(r.core_power_w, 70.0f);
    EXPECT_EQ(r.vrm_temp_c, 45.5f);
    EXPECT_EQ(r.system_temp_c, 33.0f);
    EXPECT_EQ(r.chipset_temp_c, 50.0f);
    // Only the first adapter.
    EXPECT_EQ(r.gpu_temp_c, 64.0f);
    EXPECT_EQ(r.gpu_hotspot_c, 71.5f);
    EXPECT_EQ(r.gpu_usage_percent, 37.0f);
    EXPECT_EQ(r.gpu_vram_temp_c, 80.0f);
    EXPECT_EQ(r.gpu_fan_rpm, 1450u);
    EXPECT_EQ(r.gpu_power_w, 120.25f);
    // Board sensors keep the names the sidecar sent as keys; the comparison does not depend on
    // their order.
    EXPECT_EQ(r.board_temps_c, (std::unordered_map<std::string, float>{{"AUX", 31.5f}}));
    EXPECT_EQ(r.board_voltages_v, (std::unordered_map<std::string, float>{{"+12V", 12.096f}}));
    EXPECT_EQ(r.board_fans_rpm, (std::unordered_map<std::string, std::uint32_t>{{"CPU", 900}}));
    EXPECT_TRUE(r.ring0_active);
    EXPECT_TRUE(r.nvml_active);
}

TEST(SensorReadings, CoreTemperaturesFallBackToTheDies) {
    // An empty per-core list counts as no list, so the die temperatures take its place. With
    // neither, the result is empty.
    EXPECT_EQ(readings_of(record_from(R"({"cpu":{"per_core_temp_c":[],"ccd_temp_c":[55.5,57]}})")).core_temps_c,
              (std::vector<float>{55.5f, 57.0f}));
    EXPECT_TRUE(readings_of(record_from(R"({"cpu":{}})")).core_temps_c.empty());
}

TEST(SensorReadings, NoAdapterNoGraphicsReadings) {
    // An empty adapter list must not be indexed. One value set by mistake is enough to make the
    // condition below true and fail the test.
    const SensorReadings r = readings_of(record_from(R"({"gpus":[]})"));
    EXPECT_FALSE(r.gpu_temp_c || r.gpu_hotspot_c || r.gpu_usage_percent || r.gpu_vram_temp_c || r.gpu_fan_rpm ||
                 r.gpu_power_w);
}

}  // namespace
}  // namespace od::hardware
