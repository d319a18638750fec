// The start-up records: both readers of AutorunEntry and Measurement, the collector's status,
// the action result, and the exact bytes of every writer.

#include <gtest/gtest.h>

#include <string>

#include "maintenance/autoruns.h"
#include "maintenance/startup_collector.h"
#include "records/json_value.h"

namespace od::maintenance {
namespace {

// Checks how the start-up records are read from JSON and written back. Text goes through
// json::from_text straight into a record, or through json::parse and json::from_value, and the two
// routes are tested apart because they report some errors in different words. The two constants
// hold records exactly as the writer prints them, so one literal serves as both input and expected
// output. Refusal tests are tables of text and expected message start, run in a loop. The last
// tests compare writer output byte for byte and check how origin names become ids and store paths.
constexpr const char* kEntryFull =
    R"({"id":"HKCU\\Run|OneDrive","origin":"HKCU\\Run","kind":"registry",)"
    R"("originPath":"HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run","hive":"HKCU","name":"OneDrive",)"
    R"("command":"\"%LOCALAPPDATA%\\OneDrive.exe\" /background","exePath":"C:\\Users\\u\\OneDrive.exe",)"
    R"("publisher":"Maker","exists":true,"startupDurationMs":1200,"startupDelayMs":300,)"
    R"("startupMeasuredAt":"2026-01-02T03:04:05.0000000Z","startupCpuMs":40,"startupCpuWindowMs":120000,)"
    R"("startupCpuMeasuredAt":"2026-01-02T03:06:05.1234567Z","startupDiskBytes":null,"startupMeasurement":null,)"
    R"("startupMeasurementError":null,"status":"enabled"})";

// The last piece uses the delimiter x because its text contains a parenthesis followed by a quote,
// in "a.exe (1)", which would end a plain raw string early.
constexpr const char* kMeasurement =
    R"({"cpuMs":250.5,"diskBytes":4096,"impact":"medium","recordedAt":"2026-01-01T10:00:00+01:00",)"
    R"("traceLabel":" boot ","intervalStartSeconds":0.0,"intervalEndSeconds":60.0,"source":"wpa_csv_user_import",)"
    R"x("processes":["a.exe (1)"]})x";

// Builds the positional form of AutorunEntry from the first count items, in the order the keys are
// written. Items 0 to 19 fill the 20 fields and item 20 is one too many. The count must not exceed
// 21, the size of the table, and 0 gives an empty array.
std::string entry_array(int count) {
    const char* items[] = {R"("id")",   R"("origin")", R"("registry")", R"("path")", R"("HKCU")",
                           R"("name")", R"("cmd")",    R"("exe")",      R"("pub")",  "true",
                           "1",         "2",           R"("t")",        "3",         "4",
                           R"("u")",    "5",           "null",          "null",      R"("enabled")",
                           R"("extra")"};
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + items[i];
    return out + "]";
}

// Takes the route through a parsed value. A syntax error from json::parse and a refusal from
// json::from_value come back in the same error slot, so a test that expects a refusal has to check
// the message to tell them apart.
std::expected<AutorunEntry, std::string> entry_from_value(const std::string& text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    return json::from_value<AutorunEntry>(*value);
}

// Because the output is compared with the input literal, a key written in another place, a null
// left out or a changed escape fails here. The second route must then give an equal record.
TEST(AutorunEntryRecord, WritesEveryKeyInOrderAndReadsBothForms) {
    auto entry = json::from_text<AutorunEntry>(kEntryFull);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->command, R"("%LOCALAPPDATA%\OneDrive.exe" /background)");
    EXPECT_EQ(json::to_json(*entry), kEntryFull);
    auto again = entry_from_value(kEntryFull);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *entry);
}

// Leaves out publisher and the start-up figures and adds a nested unknown key. The missing
// publisher becomes an empty string and the missing figures become null, but the writer still
// prints every one of those keys. The unknown key is skipped and does not come back.
TEST(AutorunEntryRecord, DefaultsOfTheOptionalKeys) {
    const std::string minimal =
        R"({"id":"a|b","origin":"a","kind":"folder","originPath":"p","hive":"","name":"b","command":"c",)"
        R"("exePath":"","exists":false,"status":"disabled","unknownKey":{"deep":[1]}})";
    auto entry = json::from_text<AutorunEntry>(minimal);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->publisher, "");
    EXPECT_FALSE(entry->startup_measurement);
    EXPECT_EQ(json::to_json(*entry),
              R"({"id":"a|b","origin":"a","kind":"folder","originPath":"p","hive":"","name":"b","command":"c",)"
              R"("exePath":"","publisher":"","exists":false,"startupDurationMs":null,"startupDelayMs":null,)"
              R"("startupMeasuredAt":null,"startupCpuMs":null,"startupCpuWindowMs":null,)"
              R"("startupCpuMeasuredAt":null,"startupDiskBytes":null,"startupMeasurement":null,)"
              R"("startupMeasurementError":null,"status":"disabled"})");
}

TEST(AutorunEntryRecord, RefusalsFromTheResultsFile) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    const std::string base = kEntryFull;
    // Swaps the first occurrence of a piece of the full record and leaves the base untouched. The
    // piece must match exactly: if find fails, its npos makes std::string::replace throw
    // std::out_of_range.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The lengths in the array cases name the first position that has no default, not the number
    // of items given. With 8 items, position 8 is publisher, which may be missing, so the reader
    // stops at 9, exists. With 12 items the remaining figures may be missing too, so it stops at
    // 19, status. With 5 items it stops at once at 5, name.
    const Case cases[] = {
        {replace(R"("publisher":"Maker")", R"("publisher":null)"), "invalid type: null, expected a string"},
        {replace(R"("kind":"registry",)", R"("kind":"registry","id":"x",)"), "duplicate field `id`"},
        {replace(R"("status":"enabled")", R"("other":1)"), "missing field `status`"},
        {replace(R"("exists":true,)", ""), "missing field `exists`"},
        {replace(R"("startupDurationMs":1200)", R"("startupDurationMs":-1)"), "invalid value: integer `-1`"},
        {replace(R"("startupDurationMs":1200)", R"("startupDurationMs":1.5)"), "invalid type: floating point `1.5`"},
        {entry_array(8), "invalid length 9, expected struct AutorunEntry with 20 elements"},
        {entry_array(12), "invalid length 19, expected struct AutorunEntry with 20 elements"},
        {entry_array(5), "invalid length 5, expected struct AutorunEntry with 20 elements"},
        {entry_array(21), "trailing characters"},
        {"7", "invalid type: integer `7`, expected struct AutorunEntry"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<AutorunEntry>(c.text);
        ASSERT_FALSE(read) << c.text;
        // Only the start is compared, so whatever the reader adds after it, such as a position,
        // does not matter here.
        EXPECT_TRUE(read.error().starts_with(c.message_start)) << c.text << "\n" << read.error();
    }
    EXPECT_TRUE(json::from_text<AutorunEntry>(entry_array(20)));
}

TEST(AutorunEntryRecord, ArgumentReaderVisitsKeysInByteOrder) {
    // Both `exists` and `status` are wrong; the key that sorts first is named.
    auto read = entry_from_value(
        R"({"status":5,"exists":"yes","id":"i","origin":"o","kind":"k","originPath":"p","hive":"h","name":"n",)"
        R"("command":"c","exePath":"e"})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid type: string \"yes\", expected a boolean");
    // The same 21 items give "trailing characters" when read from text. Here the array is already
    // complete in memory, so the reader can name its real length.
    auto longer = entry_from_value(entry_array(21));
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), "invalid length 21, expected fewer elements in array");
    EXPECT_TRUE(entry_from_value(entry_array(20)));
}

// Unlike AutorunEntry, this record refuses a key it does not know. The round trip also shows that
// the spaces around the trace label and the +01:00 offset are kept as they were.
TEST(MeasurementRecord, ReadsWritesAndRefusesUnknownKeys) {
    auto m = json::from_text<Measurement>(kMeasurement);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(json::to_json(*m), kMeasurement);

    // Whole numbers are accepted for the fractional fields and are written back with a decimal, so
    // 250 becomes 250.0. The missing diskBytes is written as null.
    auto whole = json::from_text<Measurement>(
        R"({"impact":"low","recordedAt":"r","traceLabel":"t","intervalStartSeconds":1,"intervalEndSeconds":2,)"
        R"("source":"s","processes":[],"cpuMs":250})");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->cpu_ms, 250.0);
    EXPECT_EQ(json::to_json(*whole),
              R"({"cpuMs":250.0,"diskBytes":null,"impact":"low","recordedAt":"r","traceLabel":"t",)"
              R"("intervalStartSeconds":1.0,"intervalEndSeconds":2.0,"source":"s","processes":[]})");

    struct Case {
        std::string text;
        std::string message_start;
    };
    // The first missing-field case lacks both impact and source, and impact is the one named. A
    // wrong value is reported before missing fields: the object with only diskBytes 1.5 fails on
    // the number. In the array of 8, position 8 is processes, which has no default.
    const Case cases[] = {
        {std::string(kMeasurement).insert(1, R"("extra":1,)"), "unknown field `extra`, expected one of `cpuMs`"},
        {R"({"recordedAt":"r","traceLabel":"t","intervalStartSeconds":1,"intervalEndSeconds":2,"processes":[]})",
         "missing field `impact`"},
        {R"({"impact":"i","recordedAt":"r","traceLabel":"t","intervalStartSeconds":1,"intervalEndSeconds":2,"processes":[]})",
         "missing field `source`"},
        {R"({"diskBytes":1.5})", "invalid type: floating point `1.5`"},
        {R"({"diskBytes":-1})", "invalid value: integer `-1`"},
        {R"({"processes":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"([null,null,"i","r","t",1,2,"s"])", "invalid length 8, expected struct Measurement with 9 elements"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<Measurement>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_TRUE(read.error().starts_with(c.message_start)) << c.text << "\n" << read.error();
    }
    EXPECT_TRUE(json::from_text<Measurement>(R"([null,null,"i","r","t",1,2,"s",[]])"));
    auto tenth = json::parse(R"([null,null,"i","r","t",1,2,"s",[],0])");
    ASSERT_TRUE(tenth);
    auto read = json::from_value<Measurement>(*tenth);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid length 10, expected fewer elements in array");
}

// The measurement sits inside an entry here, and the text must still survive the round trip
// unchanged.
TEST(AutorunEntryRecord, NestedMeasurementFollowsItsOwnRules) {
    std::string text = kEntryFull;
    // The closing quote of the key is part of the search text, so startupMeasurementError, which
    // starts with the same letters, cannot match.
    const std::string from = R"("startupMeasurement":null)";
    text.replace(text.find(from), from.size(), std::string(R"("startupMeasurement":)") + kMeasurement);
    auto entry = json::from_text<AutorunEntry>(text);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(json::to_json(*entry), text);
    std::string bad = text;
    // The 8 is the length of "impact" with its two quotes. The altered key is unknown to
    // Measurement and also leaves impact missing, and that failure refuses the whole entry.
    bad.replace(bad.find(R"("impact")"), 8, R"("impakt")");
    EXPECT_FALSE(json::from_text<AutorunEntry>(bad));
}

TEST(StartupRecords, StatusAndActionResultForms) {
    struct Case {
        const char* text;
        std::optional<CollectorStatus> status;
    };
    // An empty status means that the reader must refuse the text. In an object the error key may
    // be absent, but the array form needs all three positions, so [true,true] is refused. A
    // repeated key is refused even when both values agree.
    const Case cases[] = {
        {R"({"ready":true,"enabled":false,"other":[1]})", CollectorStatus{false, true, std::nullopt}},
        {R"({"enabled":true,"ready":false,"error":"x"})", CollectorStatus{true, false, "x"}},
        {R"([true,true,null])", CollectorStatus{true, true, std::nullopt}},
        {R"([true,true])", std::nullopt},
        {R"({"enabled":true})", std::nullopt},
        {R"({"enabled":true,"ready":false,"enabled":true})", std::nullopt},
        {R"({"enabled":"true","ready":false})", std::nullopt},
        {R"({"enabled":true,"ready":false} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<CollectorStatus>(c.text);
        EXPECT_EQ(read.has_value(), c.status.has_value()) << c.text;
        if (read && c.status) {
            EXPECT_EQ(*read, *c.status) << c.text;
        }
    }
    EXPECT_EQ(json::to_json(CollectorStatus{false, false, std::nullopt}),
              R"({"enabled":false,"ready":false,"error":null})");

    // A missing error becomes an empty string, in the object and in the array form. An explicit
    // null is not treated as missing and is refused.
    EXPECT_EQ(json::from_text<AutorunActionResult>(R"({"ok":false})"), (AutorunActionResult{false, ""}));
    EXPECT_EQ(json::from_text<AutorunActionResult>(R"([true])"), (AutorunActionResult{true, ""}));
    EXPECT_EQ(json::from_text<AutorunActionResult>(R"({"error":"e","ok":false,"x":1})"),
              (AutorunActionResult{false, "e"}));
    EXPECT_FALSE(json::from_text<AutorunActionResult>(R"({"ok":true,"error":null})"));
    EXPECT_FALSE(json::from_text<AutorunActionResult>(R"({"ok":true,"ok":true})"));
    EXPECT_FALSE(json::from_text<AutorunActionResult>(R"({"ok":true}],)"));
}

TEST(StartupRecords, ActionRequestAndCollectorFilesAreCompactInFixedKeyOrder) {
    // The keys come out in alphabetical order, not in the order of the initialiser: hive is
    // followed by kind, which is set by the type of action rather than passed in. The quotes and
    // backslashes in the values are escaped.
    EXPECT_EQ(autorun_action_json({RegistryAction{false, "HKCU", "One \"Drive\"", "HKCU\\Run", "HKCU\\Store"}}),
              R"({"enable":false,"hive":"HKCU","kind":"registry","name":"One \"Drive\"","originPath":"HKCU\\Run",)"
              R"("storePath":"HKCU\\Store"})");
    EXPECT_EQ(autorun_action_json({FolderAction{true, "C:\\S\\Tool.lnk.orvane-disabled"}}),
              R"({"enable":true,"kind":"folder","path":"C:\\S\\Tool.lnk.orvane-disabled"})");
    EXPECT_EQ(json::to_json(CollectorSettings{true, "C:\\App\\orvanesuite.exe"}),
              R"({"enabled":true,"hostExecutable":"C:\\App\\orvanesuite.exe"})");
    // An empty writeTicks is written as an empty string and is not dropped.
    EXPECT_EQ(json::to_json(std::vector<CollectorEntry>{{"a|b|c", "c:\\x.exe", ""}}),
              R"([{"identity":"a|b|c","path":"c:\\x.exe","writeTicks":""}])");
    EXPECT_EQ(json::to_json(std::vector<CollectorEntry>{}), "[]");
}

TEST(AutorunOrigins, IdsAndStorePaths) {
    // Spaces and backslashes turn into underscores while parentheses stay. The store path below
    // ends in such an id, so HKCU\Run adds one key, HKCU_Run, and not two nested ones.
    EXPECT_EQ(autorun_origin_id("Startup (all users)"), "Startup_(all_users)");
    EXPECT_EQ(autorun_origin_id("HKLM32\\RunOnce"), "HKLM32_RunOnce");
    EXPECT_EQ(autorun_origin_id("Plain"), "Plain");
    EXPECT_EQ(autorun_origin_id(""), "");
    EXPECT_EQ(autorun_store_path("HKCU", "HKCU\\Run"), "HKCU\\SOFTWARE\\Orvane\\Autoruns\\HKCU_Run");
    ASSERT_EQ(autorun_origins().size(), 14u);
    int registry = 0;
    // Counts the origins that have a hive. With 14 origins and 12 of them in the registry, two are
    // left with an empty hive.
    for (const auto& o : autorun_origins()) registry += o.hive.empty() ? 0 : 1;
    EXPECT_EQ(registry, 12);
}

}  // namespace
}  // namespace od::maintenance
