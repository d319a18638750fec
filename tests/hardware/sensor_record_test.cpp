// Reading kelvix's record lines: what is left out takes its default, what is unknown is skipped,
// what is present must have the right type, and any fault makes the whole line unreadable.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hardware/sensor_record.h"

namespace od::hardware {
namespace {

// A record as kelvix writes it on Linux, with every key the main program does not read.
constexpr const char* kSidecarLine =
    R"({"ts_unix_ms":1797495013529,"cpu":{"name":"AMD EPYC","vendor":"AuthenticAMD","physical_cores":8,)"
    R"("logical_cores":8,"usage_percent":25.876003,"per_core_usage":[17.4,8.6],"frequency_mhz":2096,)"
    R"("per_core_mhz":[2096,2096],"package_temp_c":61.25,"per_core_temp_c":[60.5,62],"ccd_temp_c":[58],)"
    R"("vcore_v":1.1875,"vsoc_v":null,"package_power_w":88.5,"core_power_w":null,"temp_source":"k10temp"},)"
    R"("ram":{"total_bytes":25274449920,"used_bytes":1397592064,"modules":[]},)"
    R"("gpus":[{"name":"GPU A","vendor":"NVIDIA","temp_c":64,"hotspot_c":71.5,"vram_temp_c":null,)"
    R"("usage_percent":37,"power_w":120.25,"fan_rpm":1450,"core_clock_mhz":1800},{"vendor":"Intel"}],)"
    R"("disks":[{"model":"Disk One","serial":"S1","temperature_c":38,"health_percent":97.5,)"
    R"("health_status":"Healthy","power_on_hours":12345,"volumes":["C:","D:"],"read_bps":0}],)"
    R"("volumes":[{"letter":"C:","total":1}],)"
    R"("motherboard":{"manufacturer":"Board Co","product":"X","superio_chip":"NCT6798D","system_temp_c":33,)"
    R"("chipset_temp_c":null,"vrm_temp_c":45.5,"fans_rpm":{"CPU":900,"SYS1":0},"temps_c":{"AUXTIN0":31.5},)"
    R"("voltages_v":{"+12V":12.096}},)"
    R"("backends":{"ring0":"PawnIO","ring0_active":true,"nvml_active":true,"elevated":true,"extra":[1,{"a":null}]}})";

// Pins the value each field takes when its key is absent: optional numbers stay empty, lists and
// maps have no entries, text is empty and flags are false.
TEST(SensorRecord, EmptyObjectGivesEveryDefault) {
    auto r = parse_sensor_snapshot("{}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->cpu.package_temp_c);
    EXPECT_TRUE(r->cpu.per_core_temp_c.empty());
    EXPECT_TRUE(r->cpu.ccd_temp_c.empty());
    // The chain asks whether an optional holds a value, not whether the value is non-zero, so a
    // default of 0.0 would fail here too.
    EXPECT_FALSE(r->cpu.vcore_v || r->cpu.vsoc_v || r->cpu.package_power_w || r->cpu.core_power_w);
    EXPECT_TRUE(r->gpus.empty());
    EXPECT_TRUE(r->disks.empty());
    EXPECT_FALSE(r->motherboard.system_temp_c || r->motherboard.chipset_temp_c || r->motherboard.vrm_temp_c);
    EXPECT_TRUE(r->motherboard.fans_rpm.empty() && r->motherboard.temps_c.empty() && r->motherboard.voltages_v.empty());
    EXPECT_EQ(r->backends.ring0, "");
    EXPECT_FALSE(r->backends.ring0_active || r->backends.nvml_active || r->backends.elevated);
}

// Reads one full record and compares each field that has a place in the snapshot. Keys such as
// "physical_cores", "superio_chip" and "extra" sit between the fields that are read, so skipping
// them must leave the reader at the right place for the next key.
TEST(SensorRecord, SidecarLineReadsTheListedFieldsAndSkipsTheRest) {
    auto r = parse_sensor_snapshot(kSidecarLine);
    ASSERT_TRUE(r) << r.error();
    // An optional equals a plain number only if it holds one, so these comparisons also prove that
    // the field is present. They are exact, with no tolerance: the reader must arrive at the same
    // double as the compiler does for the literal.
    EXPECT_EQ(r->cpu.package_temp_c, 61.25);
    EXPECT_EQ(r->cpu.per_core_temp_c, (std::vector<double>{60.5, 62}));
    EXPECT_EQ(r->cpu.ccd_temp_c, (std::vector<double>{58}));
    EXPECT_EQ(r->cpu.vcore_v, 1.1875);
    // The line has this key with null, which reads the same as leaving the key out.
    EXPECT_FALSE(r->cpu.vsoc_v);
    EXPECT_EQ(r->cpu.package_power_w, 88.5);
    EXPECT_FALSE(r->cpu.core_power_w);

    ASSERT_EQ(r->gpus.size(), 2u);
    EXPECT_EQ(r->gpus[0].vendor, "NVIDIA");
    EXPECT_EQ(r->gpus[0].temp_c, 64.0);
    EXPECT_EQ(r->gpus[0].hotspot_c, 71.5);
    EXPECT_FALSE(r->gpus[0].vram_temp_c);
    EXPECT_EQ(r->gpus[0].usage_percent, 37.0);
    EXPECT_EQ(r->gpus[0].power_w, 120.25);
    EXPECT_EQ(r->gpus[0].fan_rpm, 1450u);
    // The second entry has only a vendor. Its empty temperature shows that nothing carries over
    // from the first entry, which has 64.
    EXPECT_EQ(r->gpus[1].vendor, "Intel");
    EXPECT_FALSE(r->gpus[1].temp_c);

    ASSERT_EQ(r->disks.size(), 1u);
    EXPECT_EQ(r->disks[0].model, "Disk One");
    EXPECT_EQ(r->disks[0].temperature_c, 38.0);
    EXPECT_EQ(r->disks[0].health_percent, 97.5);
    EXPECT_EQ(r->disks[0].health_status, "Healthy");
    EXPECT_EQ(r->disks[0].power_on_hours, 12345u);
    // These come from the "volumes" list inside the disk. The record also has a "volumes" key at
    // its top level, holding objects and not texts, and that one is skipped.
    EXPECT_EQ(r->disks[0].volumes, (std::vector<std::string>{"C:", "D:"}));

    EXPECT_EQ(r->motherboard.system_temp_c, 33.0);
    EXPECT_FALSE(r->motherboard.chipset_temp_c);
    EXPECT_EQ(r->motherboard.vrm_temp_c, 45.5);
    // SYS1 reports 0 and must stay in the map: a fan reading of zero is a reading, not a missing
    // sensor.
    EXPECT_EQ(r->motherboard.fans_rpm, (std::unordered_map<std::string, std::uint32_t>{{"CPU", 900}, {"SYS1", 0}}));
    EXPECT_EQ(r->motherboard.temps_c, (std::unordered_map<std::string, double>{{"AUXTIN0", 31.5}}));
    EXPECT_EQ(r->motherboard.voltages_v, (std::unordered_map<std::string, double>{{"+12V", 12.096}}));

    EXPECT_EQ(r->backends.ring0, "PawnIO");
    EXPECT_TRUE(r->backends.ring0_active);
    EXPECT_TRUE(r->backends.nvml_active);
    EXPECT_TRUE(r->backends.elevated);
}

// One line that must be read, with the check to run on its result. The name becomes the last part
// of the test's name, so it must be unique in the suite and hold only letters, digits and
// underscores.
struct ReadableCase {
    const char* name;
    // A bare pointer that owns nothing. The cases point it at string literals, which live as long
    // as the program; text built at run time would have to outlive the tests.
    const char* line;
    std::function<void(const SensorSnapshot&)> check;
};

class Readable : public ::testing::TestWithParam<ReadableCase> {};

// The check runs only after the line was read, so it can use the snapshot without testing for an
// error first. A failure prints the line along with the reader's error.
TEST_P(Readable, Reads) {
    auto r = parse_sensor_snapshot(GetParam().line);
    ASSERT_TRUE(r) << GetParam().line << ": " << r.error();
    GetParam().check(*r);
}

INSTANTIATE_TEST_SUITE_P(
    SensorRecord, Readable,
    ::testing::Values(
        ReadableCase{"NullOptionalNumberIsAbsent", R"({"cpu":{"package_temp_c":null,"vcore_v":1.2}})",
                     [](const SensorSnapshot& s) {
                         EXPECT_FALSE(s.cpu.package_temp_c);
                         EXPECT_EQ(s.cpu.vcore_v, 1.2);
                     }},
        ReadableCase{"OptionalNumbersInEveryForm", R"({"cpu":{"package_temp_c":-5,"vcore_v":12e-1,"vsoc_v":1}})",
                     [](const SensorSnapshot& s) {
                         // A whole number, a negative one and one with an exponent all become
                         // doubles: 12e-1 is 12 times 0.1, so 1.2, and 1 reads as 1.0.
                         EXPECT_EQ(s.cpu.package_temp_c, -5.0);
                         EXPECT_EQ(s.cpu.vcore_v, 1.2);
                         EXPECT_EQ(s.cpu.vsoc_v, 1.0);
                     }},
        ReadableCase{"FanRpmWholeNumber", R"({"gpus":[{"fan_rpm":1200}]})",
                     [](const SensorSnapshot& s) { EXPECT_EQ(s.gpus.at(0).fan_rpm, 1200u); }},
        ReadableCase{"FanRpmLargest", R"({"gpus":[{"fan_rpm":4294967295}]})",
                     [](const SensorSnapshot& s) { EXPECT_EQ(s.gpus.at(0).fan_rpm, 4294967295u); }},
        ReadableCase{"FanRpmNull", R"({"gpus":[{"fan_rpm":null}]})",
                     [](const SensorSnapshot& s) { EXPECT_FALSE(s.gpus.at(0).fan_rpm); }},
        ReadableCase{"PowerOnHoursLargest", R"({"disks":[{"power_on_hours":18446744073709551615}]})",
                     [](const SensorSnapshot& s) { EXPECT_EQ(s.disks.at(0).power_on_hours, 18446744073709551615u); }},
        ReadableCase{"BoardMapNamingASensorTwiceKeepsTheLater",
                     R"({"motherboard":{"fans_rpm":{"CPU":900,"CPU":950},"temps_c":{"A":1,"A":2.5}}})",
                     [](const SensorSnapshot& s) {
                         // Sensor names are map keys, so a repeated one overwrites the earlier
                         // value: 900, then 950, leaves 950. A repeated field name such as "cpu"
                         // is an error instead.
                         EXPECT_EQ(s.motherboard.fans_rpm.at("CPU"), 950u);
                         EXPECT_EQ(s.motherboard.temps_c.at("A"), 2.5);
                     }},
        ReadableCase{"KeysCompareWithCase", R"({"CPU":{"package_temp_c":"not read"},"Gpus":null})",
                     [](const SensorSnapshot& s) {
                         // Both values would make the line unreadable under the lower-case keys,
                         // since text is no temperature and null is no list. That the line is read
                         // at all shows these keys were treated as unknown.
                         EXPECT_FALSE(s.cpu.package_temp_c);
                         EXPECT_TRUE(s.gpus.empty());
                     }},
        ReadableCase{"EscapedKeyIsTheSameKey", R"({"cp\u0075":{"package_temp_c":50}})",
                     [](const SensorSnapshot& s) { EXPECT_EQ(s.cpu.package_temp_c, 50.0); }},
        ReadableCase{"EmptyGpuObject", R"({"gpus":[{}]})",
                     [](const SensorSnapshot& s) {
                         // ASSERT leaves the lambda when the size is wrong, so the lines below do
                         // not index an empty vector.
                         ASSERT_EQ(s.gpus.size(), 1u);
                         EXPECT_EQ(s.gpus[0].vendor, "");
                         EXPECT_FALSE(s.gpus[0].temp_c || s.gpus[0].hotspot_c || s.gpus[0].vram_temp_c ||
                                      s.gpus[0].usage_percent || s.gpus[0].power_w || s.gpus[0].fan_rpm);
                     }},
        ReadableCase{"UnknownKeysOfEveryKindAreSkipped",
                     R"({"x":{"y":[1,{"z":null}],"w":"t"},"cpu":{"q":[[[]]],"vcore_v":1},"n":null,"b":true})",
                     [](const SensorSnapshot& s) { EXPECT_EQ(s.cpu.vcore_v, 1.0); }},
        ReadableCase{"WhiteSpaceAround", " \t{\"backends\":{\"elevated\":true}}\r\n ",
                     [](const SensorSnapshot& s) { EXPECT_TRUE(s.backends.elevated); }},
        ReadableCase{"RecordAsShortArray", R"([{},[],[]])",
                     [](const SensorSnapshot& s) {
                         // A record may also be an array whose elements fill the fields by
                         // position. Three elements are enough here, and the fields after them
                         // keep their defaults, as ring0 shows.
                         EXPECT_FALSE(s.cpu.package_temp_c);
                         EXPECT_TRUE(s.gpus.empty());
                         EXPECT_TRUE(s.disks.empty());
                         EXPECT_EQ(s.backends.ring0, "");
                     }},
        ReadableCase{"CpuAsArrayOfItsFirstFields", R"({"cpu":[71.5,[60,61]]})",
                     [](const SensorSnapshot& s) {
                         // Position decides the field: 71.5 goes to package_temp_c and the list to
                         // per_core_temp_c. The third field, ccd_temp_c, has no element and stays
                         // empty.
                         EXPECT_EQ(s.cpu.package_temp_c, 71.5);
                         EXPECT_EQ(s.cpu.per_core_temp_c, (std::vector<double>{60, 61}));
                         EXPECT_TRUE(s.cpu.ccd_temp_c.empty());
                     }},
        ReadableCase{"BackendsAsFullArray", R"({"backends":["WinRing0",true,false,true]})",
                     [](const SensorSnapshot& s) {
                         // The lone false in third place ties the order down: swapping nvml_active
                         // with either of the other flags would fail one of these checks.
                         EXPECT_EQ(s.backends.ring0, "WinRing0");
                         EXPECT_TRUE(s.backends.ring0_active);
                         EXPECT_FALSE(s.backends.nvml_active);
                         EXPECT_TRUE(s.backends.elevated);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// One line that must be refused as a whole, with a piece of the error text that tells the intended
// fault from some other one.
struct UnreadableCase {
    const char* name;
    const char* line;
    const char* error_part;  // a piece of the reader's text that must be there ("" to skip)
};

class Unreadable : public ::testing::TestWithParam<UnreadableCase> {};

// Asks for an error and not for a partly filled snapshot, even where the fault comes late in the
// line. The piece may stand anywhere in the error text, so wording around it is free to change.
TEST_P(Unreadable, Fails) {
    auto r = parse_sensor_snapshot(GetParam().line);
    ASSERT_FALSE(r) << GetParam().line;
    EXPECT_NE(r.error().find(GetParam().error_part), std::string::npos) << r.error();
}

// Null is accepted for optional numbers only; as a struct, list, text, flag or an element of a
// list or map it is refused. Whole-number fields go by how the number is written, so 1200.0 and
// 1e3 fail although their values are whole. In the two-number cpu array, 60 stands where the list
// of core temperatures belongs. Messages name the reader's own types, such as TCpu, so renaming
// those types breaks these cases.
INSTANTIATE_TEST_SUITE_P(
    SensorRecord, Unreadable,
    ::testing::Values(
        UnreadableCase{"NullCpu", R"({"cpu":null})", "expected struct TCpu"},
        UnreadableCase{"NullGpus", R"({"gpus":null})", "expected a sequence"},
        UnreadableCase{"NullBackends", R"({"backends":null})", "expected struct TBackends"},
        UnreadableCase{"CpuIsANumber", R"({"cpu":5})", "expected struct TCpu"},
        UnreadableCase{"RecordIsAText", R"("cpu")", "expected struct Snapshot"},
        UnreadableCase{"GpuEntryIsText", R"({"gpus":["x"]})", "expected struct TGpu"},
        UnreadableCase{"DiskEntryIsNull", R"({"disks":[null]})", "expected struct TDisk"},
        UnreadableCase{"MotherboardIsABoolean", R"({"motherboard":true})", "expected struct TMobo"},
        UnreadableCase{"NullInPerCoreTemps", R"({"cpu":{"per_core_temp_c":[50,null]}})", ""},
        UnreadableCase{"NullInDieTemps", R"({"cpu":{"ccd_temp_c":[null]}})", ""},
        UnreadableCase{"NullInBoardTemps", R"({"motherboard":{"temps_c":{"A":null}}})", ""},
        UnreadableCase{"NullInBoardVoltages", R"({"motherboard":{"voltages_v":{"A":null}}})", ""},
        UnreadableCase{"NullInBoardFans", R"({"motherboard":{"fans_rpm":{"A":null}}})", ""},
        UnreadableCase{"NullInVolumes", R"({"disks":[{"volumes":["C:",null]}]})", ""},
        UnreadableCase{"NullText", R"({"disks":[{"model":null}]})", "expected a string"},
        UnreadableCase{"NullRing0", R"({"backends":{"ring0":null}})", "expected a string"},
        UnreadableCase{"NullFlag", R"({"backends":{"elevated":null}})", "expected a boolean"},
        UnreadableCase{"FlagAsNumber", R"({"backends":{"nvml_active":1}})", "expected a boolean"},
        UnreadableCase{"TextForANumber", R"({"cpu":{"vcore_v":"1.2"}})", ""},
        UnreadableCase{"NumberForAText", R"({"gpus":[{"vendor":10}]})", "expected a string"},
        UnreadableCase{"FanRpmWithFraction", R"({"gpus":[{"fan_rpm":1200.0}]})", ""},
        UnreadableCase{"FanRpmWithExponent", R"({"gpus":[{"fan_rpm":1e3}]})", ""},
        UnreadableCase{"FanRpmNegative", R"({"gpus":[{"fan_rpm":-1}]})", ""},
        UnreadableCase{"FanRpmTooLarge", R"({"gpus":[{"fan_rpm":4294967296}]})", ""},
        UnreadableCase{"BoardFanWithFraction", R"({"motherboard":{"fans_rpm":{"A":900.5}}})", ""},
        UnreadableCase{"PowerOnHoursTooLarge", R"({"disks":[{"power_on_hours":18446744073709551616}]})", ""},
        UnreadableCase{"PowerOnHoursNegative", R"({"disks":[{"power_on_hours":-3}]})", ""},
        UnreadableCase{"CpuTwice", R"({"cpu":{},"cpu":{}})", "duplicate field `cpu`"},
        UnreadableCase{"KeyTwiceInsideGpu", R"({"gpus":[{"temp_c":1,"temp_c":2}]})", "duplicate field `temp_c`"},
        UnreadableCase{"KeyTwiceInsideBackends", R"({"backends":{"ring0":"a","ring0":"b"}})",
                       "duplicate field `ring0`"},
        UnreadableCase{"TextAfterTheRecord", R"({} x)", "trailing characters"},
        UnreadableCase{"SecondRecordOnTheLine", R"({}{})", "trailing characters"},
        UnreadableCase{"CutShort", R"({"cpu":{"package_temp_c":4)", ""},
        UnreadableCase{"RecordArrayTooLong", R"([{},[],[],{},{},{}])", ""},
        UnreadableCase{"CpuArrayOfTwoNumbers", R"({"cpu":[71.5,60]})", "expected a sequence"},
        UnreadableCase{"InvalidUtf8", "{\"backends\":{\"ring0\":\"\xff\"}}", ""}, UnreadableCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Values under unknown keys are skipped but still count towards the nesting limit, so a deep value
// cannot get by just because nobody reads it.
TEST(SensorRecord, NestingBeyondTheReadersLimitIsRefusedEvenInsideAnUnknownKey) {
    // The brackets are balanced and the text is well formed, so depth is the only reason to refuse
    // it: 200 arrays inside one object make 201 levels.
    std::string deep = R"({"unknown":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto r = parse_sensor_snapshot(deep);
    ASSERT_FALSE(r);
    // The message is checked so that a refusal for some other reason does not pass.
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();

    // With 100 arrays inside the object, 101 levels in all, the line must still be read. The two
    // halves place the limit between these depths without fixing the exact number.
    std::string shallow = R"({"unknown":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(parse_sensor_snapshot(shallow));
}

}  // namespace
}  // namespace od::hardware
