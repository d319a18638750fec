/*
 * Pins the JSON text of a sensor record, byte for byte where it matters. Three cases compare whole
 * outputs with literals: the compact form of a filled snapshot, the indented form of an empty one,
 * and the indented form of a trimmed one. The others set a few fields of a default snapshot, write
 * it in compact form and search the text for fragments, printing the whole text when a fragment is
 * absent. Key order, spacing and number format are part of what is compared, so a new or moved
 * field means editing the literals too.
 */
#include "sidecar/src/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "snapshot_fixture.h"

namespace od::kelvix {
namespace {

// Adjacent raw literals join into one string without line breaks, so the expected text is a single
// line although it is spread over many here. Members keep a fixed order, while map entries come
// out in byte order of their names, which is why "cpu2" follows "VRM" in temps_c. The second GPU
// and the second disk show how absent readings look: null for optional numbers, 0 or "" for plain
// fields.
constexpr const char* kFullCompact =
    R"json({"ts_unix_ms":1718000000123,)json"
    R"json("cpu":{"name":"AMD Ryzen 9 5900X 12-Core Processor","vendor":"AuthenticAMD","physical_cores":12,)json"
    R"json("logical_cores":4,"usage_percent":36.5,"per_core_usage":[0.0,50.0,100.0,0.1],"frequency_mhz":4950,)json"
    R"json("per_core_mhz":[3700,4950,4200,3600],"package_temp_c":71.25,"per_core_temp_c":[],)json"
    R"json("ccd_temp_c":[65.5,68.0],"vcore_v":1.3875,"vsoc_v":1.1,"package_power_w":95.2,"core_power_w":80.0,)json"
    R"json("temp_source":"Tctl (SMN/ring0)"},)json"
    R"json("ram":{"total_bytes":34359738368,"used_bytes":12884901888,"available_bytes":21474836480,)json"
    R"json("used_percent":37.5,"frequency_mhz":3600,"mem_type":"DDR4","modules":[)json"
    R"json({"slot":"DIMM_A2","capacity_bytes":17179869184,"speed_mhz":3600,"manufacturer":"G Skill Intl",)json"
    R"json("part_number":"F4-3600C16-16GTZNC","rank":"Dual","mem_type_str":"DDR4"},)json"
    R"json({"slot":"DIMM_B2","capacity_bytes":17179869184,"speed_mhz":3600,"manufacturer":"G Skill Intl",)json"
    R"json("part_number":"F4-3600C16-16GTZNC","rank":"Dual","mem_type_str":"DDR4"}]},)json"
    R"json("gpus":[{"name":"NVIDIA GeForce RTX 3080","vendor":"NVIDIA","temp_c":64.0,"hotspot_c":74.5,)json"
    R"json("vram_temp_c":80.0,"usage_percent":97.0,"mem_used_bytes":8589934592,"mem_total_bytes":10737418240,)json"
    R"json("core_clock_mhz":1905,"mem_clock_mhz":9501,"power_w":310.4,"power_limit_w":320.0,"fan_percent":65,)json"
    R"json("fan_rpm":1850,"source":"NVML+PDH"},)json"
    R"json({"name":"Microsoft Basic Render Driver","vendor":"Unknown","temp_c":null,"hotspot_c":null,)json"
    R"json("vram_temp_c":null,"usage_percent":null,"mem_used_bytes":null,"mem_total_bytes":null,)json"
    R"json("core_clock_mhz":null,"mem_clock_mhz":null,"power_w":null,"power_limit_w":null,"fan_percent":null,)json"
    R"json("fan_rpm":null,"source":"DXGI"}],)json"
    R"json("disks":[{"index":0,"model":"Samsung SSD 980 PRO 2TB","serial":"S6B0NL0T123456","kind":"NVMe",)json"
    R"json("bus":"NVMe","size_bytes":2000398934016,"temperature_c":41.0,"health_percent":98.0,)json"
    R"json("health_status":"Good","wear_percent":2.0,"power_on_hours":1234,"read_bytes_per_sec":1500000,)json"
    R"json("write_bytes_per_sec":999,"total_read_bytes":123456789012,"total_written_bytes":98765432109,)json"
    R"json("volumes":["C:","D:"],"smart_source":"NVMe log 0x02","smart_notes":["Available spare 100%"]},)json"
    R"json({"index":2,"model":"ST4000DM004-2CV104 Barracuda X","serial":"","kind":"HDD","bus":"SATA",)json"
    R"json("size_bytes":0,"temperature_c":null,"health_percent":null,"health_status":"Unknown",)json"
    R"json("wear_percent":null,"power_on_hours":null,"read_bytes_per_sec":0,"write_bytes_per_sec":0,)json"
    R"json("total_read_bytes":0,"total_written_bytes":0,"volumes":[],"smart_source":"","smart_notes":[]}],)json"
    R"json("volumes":[{"letter":"C:","label":"Données","fs":"NTFS","kind":"Fixed","total_bytes":1000000000000,)json"
    R"json("used_bytes":400000000000,"free_bytes":600000000000,"used_percent":40.0,"disk_index":0},)json"
    R"json({"letter":"E:","label":"","fs":"","kind":"CDROM","total_bytes":0,"used_bytes":0,"free_bytes":0,)json"
    R"json("used_percent":0.0,"disk_index":null}],)json"
    R"json("motherboard":{"manufacturer":"ASUSTeK COMPUTER INC.","product":"ROG STRIX X570-E GAMING",)json"
    R"json("bios_version":"4021","bios_date":"08/09/2021","superio_chip":"Nuvoton NCT6798","system_temp_c":36.0,)json"
    R"json("chipset_temp_c":55.5,"vrm_temp_c":48.0,"fans_rpm":{"CPU Fan":1200,"Chassis 1":800},)json"
    R"json("temps_c":{"CPU":62.0,"Chipset":55.5,"VRM":48.0,"cpu2":61.0},"voltages_v":{"+12V":12.096,"Vcore":1.392}},)json"
    R"json("backends":{"ring0":"PawnIO [AMD-SMN(MMIO), SIO Nuvoton NCT6798]","ring0_active":true,)json"
    R"json("nvml_active":true,"elevated":true}})json";

TEST(RecordJson, CompactFormOfAFullRecord) { EXPECT_EQ(write_record_json(testing::full_snapshot()), kFullCompact); }

// A default snapshot shows what is written when nothing was measured. No key is left out: plain
// numbers become 0 or 0.0, texts "", optional readings null. Empty lists and maps stay closed on
// their own line as [] and {} instead of opening an indented block.
TEST(RecordJson, PrettyFormOfAnEmptyRecord) {
    // The raw literal carries the real line breaks and the two-space indentation, so reformatting
    // these lines changes the expected value. There is no line break after the last brace.
    const std::string expected = R"json({
  "ts_unix_ms": 0,
  "cpu": {
    "name": "",
    "vendor": "",
    "physical_cores": 0,
    "logical_cores": 0,
    "usage_percent": 0.0,
    "per_core_usage": [],
    "frequency_mhz": 0,
    "per_core_mhz": [],
    "package_temp_c": null,
    "per_core_temp_c": [],
    "ccd_temp_c": [],
    "vcore_v": null,
    "vsoc_v": null,
    "package_power_w": null,
    "core_power_w": null,
    "temp_source": ""
  },
  "ram": {
    "total_bytes": 0,
    "used_bytes": 0,
    "available_bytes": 0,
    "used_percent": 0.0,
    "frequency_mhz": 0,
    "mem_type": "",
    "modules": []
  },
  "gpus": [],
  "disks": [],
  "volumes": [],
  "motherboard": {
    "manufacturer": "",
    "product": "",
    "bios_version": "",
    "bios_date": "",
    "superio_chip": "",
    "system_temp_c": null,
    "chipset_temp_c": null,
    "vrm_temp_c": null,
    "fans_rpm": {},
    "temps_c": {},
    "voltages_v": {}
  },
  "backends": {
    "ring0": "",
    "ring0_active": false,
    "nvml_active": false,
    "elevated": false
  }
})json";
    EXPECT_EQ(write_record_json_pretty(SensorSnapshot{}), expected);
}

// Cuts the full fixture down to one entry per list, so that the indentation of an object within a
// list, and of a list within that object (a disk's volumes), can be read in one literal.
TEST(RecordJson, PrettyFormNestsListsOfRecords) {
    SensorSnapshot s = testing::full_snapshot();
    s.ram.modules.resize(1);
    s.gpus.erase(s.gpus.begin());  // the adapter without readings
    s.disks.resize(1);
    s.volumes.resize(1);
    // An emptied map between two filled ones shows that {} stays closed and still takes its comma
    // when its neighbours are spread over several lines.
    s.motherboard.temps_c.clear();
    const std::string expected = R"json({
  "ts_unix_ms": 1718000000123,
  "cpu": {
    "name": "AMD Ryzen 9 5900X 12-Core Processor",
    "vendor": "AuthenticAMD",
    "physical_cores": 12,
    "logical_cores": 4,
    "usage_percent": 36.5,
    "per_core_usage": [
      0.0,
      50.0,
      100.0,
      0.1
    ],
    "frequency_mhz": 4950,
    "per_core_mhz": [
      3700,
      4950,
      4200,
      3600
    ],
    "package_temp_c": 71.25,
    "per_core_temp_c": [],
    "ccd_temp_c": [
      65.5,
      68.0
    ],
    "vcore_v": 1.3875,
    "vsoc_v": 1.1,
    "package_power_w": 95.2,
    "core_power_w": 80.0,
    "temp_source": "Tctl (SMN/ring0)"
  },
  "ram": {
    "total_bytes": 34359738368,
    "used_bytes": 12884901888,
    "available_bytes": 21474836480,
    "used_percent": 37.5,
    "frequency_mhz": 3600,
    "mem_type": "DDR4",
    "modules": [
      {
        "slot": "DIMM_A2",
        "capacity_bytes": 17179869184,
        "speed_mhz": 3600,
        "manufacturer": "G Skill Intl",
        "part_number": "F4-3600C16-16GTZNC",
        "rank": "Dual",
        "mem_type_str": "DDR4"
      }
    ]
  },
  "gpus": [
    {
      "name": "Microsoft Basic Render Driver",
      "vendor": "Unknown",
      "temp_c": null,
      "hotspot_c": null,
      "vram_temp_c": null,
      "usage_percent": null,
      "mem_used_bytes": null,
      "mem_total_bytes": null,
      "core_clock_mhz": null,
      "mem_clock_mhz": null,
      "power_w": null,
      "power_limit_w": null,
      "fan_percent": null,
      "fan_rpm": null,
      "source": "DXGI"
    }
  ],
  "disks": [
    {
      "index": 0,
      "model": "Samsung SSD 980 PRO 2TB",
      "serial": "S6B0NL0T123456",
      "kind": "NVMe",
      "bus": "NVMe",
      "size_bytes": 2000398934016,
      "temperature_c": 41.0,
      "health_percent": 98.0,
      "health_status": "Good",
      "wear_percent": 2.0,
      "power_on_hours": 1234,
      "read_bytes_per_sec": 1500000,
      "write_bytes_per_sec": 999,
      "total_read_bytes": 123456789012,
      "total_written_bytes": 98765432109,
      "volumes": [
        "C:",
        "D:"
      ],
      "smart_source": "NVMe log 0x02",
      "smart_notes": [
        "Available spare 100%"
      ]
    }
  ],
  "volumes": [
    {
      "letter": "C:",
      "label": "Données",
      "fs": "NTFS",
      "kind": "Fixed",
      "total_bytes": 1000000000000,
      "used_bytes": 400000000000,
      "free_bytes": 600000000000,
      "used_percent": 40.0,
      "disk_index": 0
    }
  ],
  "motherboard": {
    "manufacturer": "ASUSTeK COMPUTER INC.",
    "product": "ROG STRIX X570-E GAMING",
    "bios_version": "4021",
    "bios_date": "08/09/2021",
    "superio_chip": "Nuvoton NCT6798",
    "system_temp_c": 36.0,
    "chipset_temp_c": 55.5,
    "vrm_temp_c": 48.0,
    "fans_rpm": {
      "CPU Fan": 1200,
      "Chassis 1": 800
    },
    "temps_c": {},
    "voltages_v": {
      "+12V": 12.096,
      "Vcore": 1.392
    }
  },
  "backends": {
    "ring0": "PawnIO [AMD-SMN(MMIO), SIO Nuvoton NCT6798]",
    "ring0_active": true,
    "nvml_active": true,
    "elevated": true
  }
})json";
    EXPECT_EQ(write_record_json_pretty(s), expected);
}

std::string compact_of(const SensorSnapshot& s) { return write_record_json(s); }

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The switch from fixed to scientific notation depends on the width of the field, not just on the
// value. 1e13 is scientific as a float but fixed as a double, which switches by 1e16. At the small
// end 1e-6 is fixed as a float but scientific as a double, while 1e-5 is still fixed as a double.
TEST(RecordJson, FloatsArePrintedAtTheirOwnWidth) {
    SensorSnapshot s;
    s.cpu.usage_percent = 1e13f;  // f32: beyond fixed notation
    s.cpu.package_temp_c = 1e13;  // f64: still fixed
    s.cpu.vcore_v = 1e-6;         // f64: scientific
    s.ram.used_percent = 1e-6f;   // f32: still fixed
    s.cpu.vsoc_v = 1e16;
    s.cpu.core_power_w = 1e-5;
    // Negative zero keeps both its sign and its fraction, giving -0.0.
    s.cpu.package_power_w = -0.0;
    // The values cover a short decimal, 2^24 (written 16777216.0, with the ".0" that marks a
    // float), the largest finite float, and one small enough for scientific notation.
    s.cpu.per_core_usage = {0.1f, 16777216.0f, 3.4028235e38f, 1.5e-7f};
    // The new volume leaves disk_index unset. Its null directly after used_percent tells this
    // fragment from the used_percent of the RAM, which is set to another value above.
    s.volumes.push_back(TVolume{});
    s.volumes[0].used_percent = 0.1f;
    const std::string text = compact_of(s);
    EXPECT_TRUE(has(text, R"("usage_percent":1e+13,)")) << text;
    EXPECT_TRUE(has(text, R"("package_temp_c":10000000000000.0,)")) << text;
    EXPECT_TRUE(has(text, R"("vcore_v":1e-6,)")) << text;
    EXPECT_TRUE(has(text, R"("used_percent":0.000001,)")) << text;
    EXPECT_TRUE(has(text, R"("vsoc_v":1e+16,)")) << text;
    EXPECT_TRUE(has(text, R"("core_power_w":0.00001,)")) << text;
    EXPECT_TRUE(has(text, R"("package_power_w":-0.0,)")) << text;
    // An f32 field prints its own value, not the widened double (0.10000000149011612).
    EXPECT_TRUE(has(text, R"("per_core_usage":[0.1,16777216.0,3.4028235e+38,1.5e-7],)")) << text;
    EXPECT_TRUE(has(text, R"("used_percent":0.1,"disk_index":null})")) << text;
}

// JSON has no notation for NaN or infinity, so null takes their place in a plain field, an
// optional field, a list element and a map value alike. A list keeps its length: {40.5, inf, 41.0}
// becomes [40.5,null,41.0], so later elements do not move to another index.
TEST(RecordJson, NonFiniteFloatsAreNullWhereverTheyStand) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    SensorSnapshot s;
    s.cpu.usage_percent = std::numeric_limits<float>::quiet_NaN();
    s.cpu.per_core_usage = {1.0f, -std::numeric_limits<float>::infinity()};
    s.cpu.per_core_temp_c = {40.5, inf, 41.0};
    s.cpu.package_temp_c = nan;
    s.motherboard.temps_c = {{"CPU", nan}, {"SYS", 30.0}};
    s.motherboard.voltages_v = {{"+5V", -inf}};
    const std::string text = compact_of(s);
    EXPECT_TRUE(has(text, R"("usage_percent":null,"per_core_usage":[1.0,null],)")) << text;
    EXPECT_TRUE(has(text, R"("package_temp_c":null,"per_core_temp_c":[40.5,null,41.0],)")) << text;
    EXPECT_TRUE(has(text, R"("temps_c":{"CPU":null,"SYS":30.0},"voltages_v":{"+5V":null})")) << text;
}

TEST(RecordJson, TextsAreEscapedAndTheLineNeverBreaks) {
    SensorSnapshot s;
    TDisk disk;
    disk.model = "Disk\tA\nB\x01\x1F\r\b\f\"q\\/°\x7F";
    disk.smart_notes = {"line one\nline two"};
    s.disks.push_back(disk);
    const std::string text = compact_of(s);
    EXPECT_TRUE(has(text, "\"model\":\"Disk\\tA\\nB\\u0001\\u001f\\r\\b\\f\\\"q\\\\/°\x7F\"")) << text;
    // Within the raw literal \n is a backslash and an n, that is the escaped form, not a line
    // break.
    EXPECT_TRUE(has(text, R"("smart_notes":["line one\nline two"])")) << text;
    // The compact form must stay on one line even when a text holds line breaks; a raw one would
    // split the record for a reader that takes a line at a time.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The values are 2^64-1 and 2^32-1. Passing the first through a double would round it to 2^64, and
// passing the second through a signed 32-bit integer would turn it into -1.
TEST(RecordJson, LargestValuesKeepAllTheirDigits) {
    SensorSnapshot s;
    s.ts_unix_ms = 18446744073709551615ULL;
    s.ram.frequency_mhz = 4294967295u;
    const std::string text = compact_of(s);
    // Matching from the start of the text also fixes the timestamp as the first key.
    EXPECT_TRUE(text.starts_with(R"({"ts_unix_ms":18446744073709551615,"cpu":)")) << text;
    EXPECT_TRUE(has(text, R"("frequency_mhz":4294967295,)")) << text;
}

}  // namespace
}  // namespace od::kelvix
