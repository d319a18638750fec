// The WMI catalogue and its one decoder: every kind against every raw value, every record against
// its query's select list, and how a failure anywhere in a query fails all of it.

#include "wmi/wmi_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/fake/wmi_fake.h"
#include "records/record.h"

namespace od::wmi_queries {
namespace {

using platform::wmi::array;
using platform::wmi::boolean;
using platform::wmi::embedded;
using platform::wmi::FakeWmiAnswer;
using platform::wmi::FakeWmiClient;
using platform::wmi::FakeWmiRow;
using platform::wmi::i32;
using platform::wmi::i64_text;
using platform::wmi::kInvalidClass;
using platform::wmi::kInvalidNamespace;
using platform::wmi::null_value;
using platform::wmi::real;
using platform::wmi::text;
using platform::wmi::u16;
using platform::wmi::u32;
using platform::wmi::u64_text;
using platform::wmi::u8;
using platform::wmi::Value;

// A decoded value or its error as one line, so the table below reads as text.
std::string show(const std::expected<Decoded, std::string>& result) {
    // The error is taken before the visit below, because dereferencing an expected that holds an
    // error is undefined. The "error: " prefix stands outside quotes, while a decoded string is
    // shown inside them, so a text value can't pass for a failure.
    if (!result) return "error: " + result.error();
    // One overload for each form that a decoded value takes. Each result carries its own mark, so
    // a right number in the wrong form still fails: 7 decoded as 32 bits reads "u32 7", as 64 bits
    // "u64 7", and as free JSON "json 7".
    struct Show {
        // An optional property that was null. It reads differently from "json null", which is a
        // value that is present and holds a JSON null.
        std::string operator()(std::monostate) const { return "absent"; }
        std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
        std::string operator()(std::uint32_t n) const { return "u32 " + std::to_string(n); }
        std::string operator()(std::uint64_t n) const { return "u64 " + std::to_string(n); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const std::vector<std::string>& list) const {
            std::string out = "[";
            // A length above 1 means that something already follows the opening bracket, so the
            // first element gets no comma: "[" becomes "[a", then "[a, b". An empty list stays
            // "[]", which keeps it apart from "absent".
            for (const auto& s : list) out += (out.size() > 1 ? ", " : "") + s;
            return out + "]";
        }
        std::string operator()(const std::vector<std::uint8_t>& bytes) const {
            std::string out = "bytes";
            // std::to_string widens the byte to an integer, so 255 prints as "255" and not as a
            // character. An empty byte list would show as the bare word "bytes".
            for (auto b : bytes) out += " " + std::to_string(b);
            return out;
        }
        std::string operator()(const json::Value& v) const { return "json " + json::to_json(v); }
    };
    return std::visit(Show{}, *result);
}

// Each row runs decode_value once and compares its outcome as text. Value and error wording are
// both pinned, so a reworded message fails here even when the decoder still refuses the same
// input.
TEST(WmiDecoder, EveryKindAgainstEveryRawValue) {
    // Short names for the required flag, R for required and O for optional, to keep the table
    // narrow. The flag decides what a null does: the same null text is "absent" with O and an
    // error with R.
    constexpr bool R = true;
    constexpr bool O = false;
    // JSON has no way to write NaN or infinity, so the rows using these two expect a JSON null and
    // not a failure. An ordinary 1.5 stays 1.5.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Shared by the embedded-object rows, since the message is the same for a lone object and for
    // one inside an array. It carries the class name given to embedded(), so the two must be
    // changed together.
    const std::string volume = "Invalid variant embedded object Win32_Volume during deserialization";
    struct Case {
        Value raw;
        Kind kind;
        bool required;
        std::string expected;
    };
    // Two error families appear here. "invalid type" means the raw value has the wrong form,
    // "invalid value" means it is an integer outside the target's range. The text "4294967296"
    // asked for as u32 gives the second, because it parses as an integer one above the largest
    // u32, 4294967295. The text "12x" does not parse, so it is reported as a string of the wrong
    // type.
    const std::vector<Case> cases = {
        // Empty or null: absent when optional, refused when required, a JSON null for any value.
        {null_value(), Kind::text, O, "absent"},
        {null_value(), Kind::bytes, O, "absent"},
        {null_value(), Kind::text, R, "error: invalid type: Option value, expected a string"},
        {null_value(), Kind::u32, R, "error: invalid type: Option value, expected u32"},
        {null_value(), Kind::u64, R, "error: invalid type: Option value, expected u64"},
        {null_value(), Kind::boolean, R, "error: invalid type: Option value, expected a boolean"},
        {null_value(), Kind::texts, R, "error: invalid type: Option value, expected a sequence"},
        {null_value(), Kind::any, R, "json null"},
        // Text.
        {text("abc"), Kind::text, R, "\"abc\""},
        {text("5"), Kind::u32, O, "error: invalid type: string \"5\", expected u32"},
        {text("true"), Kind::boolean, O, "error: invalid type: string \"true\", expected a boolean"},
        {text("a"), Kind::texts, O, "error: invalid type: string \"a\", expected a sequence"},
        {text("x"), Kind::any, R, "json \"x\""},
        // Booleans.
        {boolean(true), Kind::boolean, O, "true"},
        {boolean(false), Kind::text, O, "error: invalid type: boolean `false`, expected a string"},
        {boolean(true), Kind::any, R, "json true"},
        // Integers of every width and sign; 64-bit ones arrive as text.
        {u8(7), Kind::u32, O, "u32 7"},
        {u16(65535), Kind::u32, O, "u32 65535"},
        {u32(4294967295u), Kind::u32, O, "u32 4294967295"},
        {i32(5), Kind::u64, O, "u64 5"},
        {i32(-1), Kind::u32, O, "error: invalid value: integer `-1`, expected u32"},
        {i32(-1), Kind::u64, O, "error: invalid value: integer `-1`, expected u64"},
        {u64_text("4294967296"), Kind::u32, O, "error: invalid value: integer `4294967296`, expected u32"},
        {u64_text("17179869184"), Kind::u64, O, "u64 17179869184"},
        {u64_text("18446744073709551615"), Kind::u64, R, "u64 18446744073709551615"},
        {u64_text("12x"), Kind::u64, O, "error: invalid type: string \"12x\", expected u64"},
        {u64_text(""), Kind::u64, O, "error: invalid type: string \"\", expected u64"},
        {i64_text("-5"), Kind::u64, O, "error: invalid value: integer `-5`, expected u64"},
        {u32(5), Kind::text, O, "error: invalid type: integer `5`, expected a string"},
        {u32(1), Kind::boolean, O, "error: invalid type: integer `1`, expected a boolean"},
        {i32(-3), Kind::any, R, "json -3"},
        {u64_text("18446744073709551615"), Kind::any, R, "json 18446744073709551615"},
        // Floating point.
        {real(1.5), Kind::u32, O, "error: invalid type: floating point `1.5`, expected u32"},
        {real(2.0, true), Kind::u64, O, "error: invalid type: floating point `2.0`, expected u64"},
        {real(1.5), Kind::any, R, "json 1.5"},
        {real(nan), Kind::any, R, "json null"},
        {real(inf), Kind::any, R, "json null"},
        {real(-inf, true), Kind::any, R, "json null"},
        // Arrays, element by element.
        {array({text("a"), text("b")}), Kind::texts, O, "[a, b]"},
        {array({}), Kind::texts, O, "[]"},
        {array({text("a"), u32(5)}), Kind::texts, O, "error: invalid type: integer `5`, expected a string"},
        {array({text("a")}), Kind::text, O, "error: invalid type: sequence, expected a string"},
        {array({u8(1)}), Kind::u32, O, "error: invalid type: sequence, expected u32"},
        {array({u8(1), u8(255)}), Kind::bytes, O, "bytes 1 255"},
        {array({u8(1), u16(256)}), Kind::bytes, O, "error: invalid value: integer `256`, expected u8"},
        {array({i32(-1)}), Kind::bytes, O, "error: invalid value: integer `-1`, expected u8"},
        {array({text("x")}), Kind::bytes, O, "error: invalid type: string \"x\", expected u8"},
        {array({boolean(true), i32(-2), real(0.5), text("s"), real(nan)}), Kind::any, R,
         "json [true,-2,0.5,\"s\",null]"},
        // An embedded object fails whatever the kind, also inside an array.
        {embedded("Win32_Volume"), Kind::text, O, "error: " + volume},
        {embedded("Win32_Volume"), Kind::any, R, "error: " + volume},
        {array({text("a"), embedded("Win32_Volume")}), Kind::texts, O, "error: " + volume},
        {array({embedded("Win32_Volume")}), Kind::any, R, "error: " + volume},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The position is printed because rows have no names. It counts from zero in table order,
        // so inserting a row shifts the numbers of those after it. EXPECT lets the remaining rows
        // run after a mismatch.
        EXPECT_EQ(show(decode_value(c.raw, c.kind, c.required)), c.expected) << "case " << i;
    }
}

std::string kind_name(Kind kind) {
    // No default label, so a compiler that warns about unhandled enumerators can point here when
    // Kind grows.
    switch (kind) {
        case Kind::text: return "text";
        case Kind::u32: return "u32";
        case Kind::u64: return "u64";
        case Kind::boolean: return "boolean";
        case Kind::texts: return "texts";
        case Kind::bytes: return "bytes";
        case Kind::any: return "any";
    }
    // Reached for a value that matches none of the labels. The "?" then appears in the descriptor
    // text and makes the comparison with the expected table fail visibly.
    return "?";
}

// "Speed u32 O; Capacity u64 O; ..."
std::string descriptor_text(std::span<const Property> properties) {
    std::string out;
    for (const auto& p : properties) {
        // The separator goes in front of each property except the first, so the text has no
        // trailing "; " and an empty property list gives an empty string.
        if (!out.empty()) out += "; ";
        // The final letter follows the R and O of the decoder table: a required u32 named
        // SequenceNumber becomes "SequenceNumber u32 R".
        out += std::string(p.name) + " " + kind_name(p.kind) + (p.required ? " R" : " O");
    }
    return out;
}

// Takes the column names out of a query's text, in order. The text must begin with "SELECT " and
// separate its columns with a comma and exactly one space, since nothing here trims or checks.
std::vector<std::string> select_list(std::string_view wql) {
    const auto from = wql.find(" FROM ");
    // 7 is the length of "SELECT ". In "SELECT ID, InstallDate FROM Win32_ShadowCopy" the " FROM "
    // starts at 22, so 15 characters are taken: "ID, InstallDate".
    std::string_view list = wql.substr(7, from - 7);
    std::vector<std::string> names;
    for (;;) {
        const auto comma = list.find(", ");
        // The name is stored before the test for a comma. On the last column the search gives
        // npos, substr then takes all that is left, and that name is kept before the return.
        names.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) return names;
        // Must stay behind the return: with npos the sum would wrap around to a small number and
        // cut the list in the wrong place.
        list.remove_prefix(comma + 2);
    }
}

// Pins the catalogue against a written-out copy. A change to a namespace, a query, a property's
// kind or its required flag has to be made in this table too.
TEST(WmiCatalogue, NamespacesQueriesAndRecordsAreFixed) {
    struct Entry {
        std::string_view name_space;
        std::string_view wql;
        std::string_view properties;
    };
    // Order matters: the entry at index i is expected to carry number i + 1, so a new query
    // belongs at the same place here as in the catalogue. Some classes appear more than once with
    // different columns, and those are separate entries.
    const std::vector<Entry> expected = {
        {"ROOT\\CIMV2",
         "SELECT Speed, SMBIOSMemoryType, PartNumber, Capacity, DeviceLocator, Manufacturer, DataWidth FROM "
         "Win32_PhysicalMemory",
         "Speed u32 O; SMBIOSMemoryType u32 O; PartNumber text O; Capacity u64 O; DeviceLocator text O; "
         "Manufacturer text O; DataWidth u32 O"},
        {"ROOT\\CIMV2", "SELECT Manufacturer, Product, Version, SerialNumber FROM Win32_BaseBoard",
         "Manufacturer text O; Product text O; Version text O; SerialNumber text O"},
        {"ROOT\\CIMV2", "SELECT Manufacturer, Name, ReleaseDate, SMBIOSBIOSVersion FROM Win32_BIOS",
         "Manufacturer text O; Name text O; ReleaseDate text O; SMBIOSBIOSVersion text O"},
        {"ROOT\\CIMV2", "SELECT SerialNumber FROM Win32_BaseBoard", "SerialNumber text O"},
        {"ROOT\\CIMV2", "SELECT SocketDesignation, L2CacheSize, L3CacheSize FROM Win32_Processor",
         "SocketDesignation text O; L2CacheSize u32 O; L3CacheSize u32 O"},
        {"ROOT\\CIMV2",
         "SELECT DeviceLocator, Capacity, Speed, Manufacturer, PartNumber, DataWidth FROM Win32_PhysicalMemory",
         "DeviceLocator text O; Capacity u64 O; Speed u32 O; Manufacturer text O; PartNumber text O; DataWidth u32 O"},
        {"root\\cimv2\\Security\\MicrosoftTpm", "SELECT SpecVersion, IsEnabled_InitialValue FROM Win32_Tpm",
         "SpecVersion text O; IsEnabled_InitialValue boolean O"},
        {"ROOT\\WMI", "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature", "CurrentTemperature u32 R"},
        {"ROOT\\WMI", "SELECT InstanceName, VendorSpecific FROM MSStorageDriver_ATAPISmartData",
         "InstanceName text O; VendorSpecific bytes O"},
        {"ROOT\\CIMV2",
         "SELECT Name, DiskReadBytesPerSec, DiskWriteBytesPerSec FROM Win32_PerfRawData_PerfDisk_PhysicalDisk",
         "Name text O; DiskReadBytesPerSec u64 O; DiskWriteBytesPerSec u64 O"},
        {"ROOT\\CIMV2", "SELECT LastBootUpTime FROM Win32_OperatingSystem", "LastBootUpTime text R"},
        {"ROOT\\CIMV2",
         "SELECT Description, IPAddress, IPSubnet, DNSServerSearchOrder, DefaultIPGateway, DHCPEnabled FROM "
         "Win32_NetworkAdapterConfiguration WHERE IPEnabled = True",
         "Description text O; IPAddress texts O; IPSubnet texts O; DNSServerSearchOrder texts O; "
         "DefaultIPGateway texts O; DHCPEnabled boolean O"},
        {"ROOT\\CIMV2", "SELECT ID, InstallDate FROM Win32_ShadowCopy", "ID text O; InstallDate text O"},
        {"ROOT\\DEFAULT",
         "SELECT SequenceNumber, Description, CreationTime, RestorePointType, EventType FROM SystemRestore",
         "SequenceNumber u32 R; Description text R; CreationTime text R; RestorePointType any R; EventType u32 O"},
        {"ROOT\\CIMV2", "SELECT Volume, DiffVolume, UsedSpace, AllocatedSpace, MaxSpace FROM Win32_ShadowStorage",
         "Volume text R; DiffVolume text R; UsedSpace u64 R; AllocatedSpace u64 R; MaxSpace u64 R"},
        {"ROOT\\CIMV2", "SELECT DeviceID, DriveLetter FROM Win32_Volume", "DeviceID text R; DriveLetter text O"},
        {"ROOT\\CIMV2", "SELECT ID, VolumeName, InstallDate, State FROM Win32_ShadowCopy",
         "ID text R; VolumeName text R; InstallDate text O; State u32 O"},
        {"ROOT\\CIMV2", "SELECT Name FROM Win32_VideoController", "Name text O"},
        {"ROOT\\CIMV2", "SELECT Name, PercentProcessorPerformance FROM Win32_PerfFormattedData_PerfOS_Processor",
         "Name text R; PercentProcessorPerformance u64 O"},
    };
    const auto entries = catalogue();
    // Stops the test on a mismatch, because the loop below indexes the expected table with
    // positions taken from the catalogue.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        EXPECT_EQ(entry.number, static_cast<int>(i + 1));
        EXPECT_EQ(entry.name_space, expected[i].name_space) << "query " << i + 1;
        EXPECT_EQ(entry.wql, expected[i].wql) << "query " << i + 1;
        EXPECT_EQ(descriptor_text(entry.properties), expected[i].properties) << "query " << i + 1;
        std::vector<std::string> names;
        for (const auto& p : entry.properties) names.emplace_back(p.name);
        // Compares the catalogue with itself and not with the table: the properties must name the
        // selected columns in the same order. A property missing from the query, or a column
        // nobody decodes, fails here even if both texts above were updated alike.
        EXPECT_EQ(names, select_list(entry.wql)) << "query " << i + 1;
    }
}

// Builds a complete restore point row. Description and type are raw values and not plain strings
// or numbers, so a test can pass a null in either place. EventType is null throughout, which is
// allowed because that property is optional.
FakeWmiRow restore_point(std::uint32_t sequence, Value description, Value type = u32(12)) {
    return FakeWmiRow{{"SequenceNumber", u32(sequence)},
                      {"Description", std::move(description)},
                      {"CreationTime", text("20240105103000.000000+060")},
                      {"RestorePointType", std::move(type)},
                      {"EventType", null_value()}};
}

const std::string kDefault = "ROOT\\DEFAULT";
// An owned copy of the catalogue's query text. The fake is scripted with a namespace and this
// text, so the tests follow the query when its wording changes.
const std::string kRestoreWql(restore_point_query.wql);

// The numbers 7, 3, 7 would change under sorting or removal of duplicates, so either would show up
// here.
TEST(WmiQuery, RowsComeInWmisOrderWithDuplicates) {
    FakeWmiClient client;
    // The middle row has a null type. That property is required but of the any kind, so the null
    // becomes a JSON null and the row is still accepted.
    client.rows(kDefault, kRestoreWql,
                {restore_point(7, text("b")), restore_point(3, text("a"), null_value()), restore_point(7, text("b"))});
    auto rows = restore_points(client);
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].SequenceNumber, 7u);
    EXPECT_EQ((*rows)[0].RestorePointType, json::Value(12));
    EXPECT_FALSE((*rows)[0].EventType);
    EXPECT_EQ((*rows)[1].Description, "a");
    EXPECT_TRUE((*rows)[1].RestorePointType.is_null());
    // Compares whole records, so the repeated row must match in all its compared fields and not
    // just in its sequence number.
    EXPECT_EQ((*rows)[2], (*rows)[0]);
    // The call log shows that restore_points does the full round by itself: it initialises COM,
    // connects, queries once and closes the connection again.
    EXPECT_EQ(client.call_texts(), (std::vector<std::string>{"init_com", "connect #1 ROOT\\DEFAULT",
                                                             "query #1 " + kRestoreWql, "close #1"}));
}

// Covers five places where a query can break: decoding, submitting, pulling rows, reading a
// property, and a property that is not there. Good rows read before the failure must not be
// returned as a partial result.
TEST(WmiQuery, AnyFailureFailsTheWholeQueryAndLeavesTheConnectionUsable) {
    struct Case {
        FakeWmiAnswer answer;
        std::string error;
    };
    const std::vector<FakeWmiRow> three = {restore_point(1, text("a")), restore_point(2, text("b")),
                                           restore_point(3, null_value())};
    // The first two rows decode well. The third has a null description, which is required, so the
    // expected message is the decoder's own and not an HRESULT.
    FakeWmiAnswer third_row_bad{three};
    FakeWmiAnswer refused;
    refused.submit_failure = kInvalidClass;
    // The same three rows, including the bad third one, yet the expected error is that of the
    // failing pull. The failure to fetch has to be reported in place of the null description.
    FakeWmiAnswer stalled{three};
    stalled.failing_pull = 1;
    // The second row has a value for CreationTime, but reading it fails with code 5. The text
    // shows it as 0x5, without padding to eight digits.
    FakeWmiAnswer unreadable{{restore_point(1, text("a")), restore_point(2, text("b")).fail("CreationTime", 5)}};
    // A row without the other properties differs from a row whose properties are null: the read
    // itself fails with an HRESULT, where a null would give "invalid type". The vector type is
    // spelled out so that the braces mean one row with one property.
    FakeWmiAnswer missing{std::vector<FakeWmiRow>{FakeWmiRow{{"SequenceNumber", u32(1)}}}};
    const std::vector<Case> cases = {
        {third_row_bad, "invalid type: Option value, expected a string"},
        {refused, "HRESULT Call failed with: 0x80041010"},
        {stalled, "HRESULT Call failed with: 0x80041069"},
        {unreadable, "HRESULT Call failed with: 0x5"},
        {missing, "HRESULT Call failed with: 0x80041002"},
    };
    for (const auto& c : cases) {
        FakeWmiClient client;
        // Two answers are queued for the same query text. The first run gets the broken one and
        // the second run the good row with sequence number 9, so the order of these two calls
        // matters.
        client.answer(kDefault, kRestoreWql, c.answer).rows(kDefault, kRestoreWql, {restore_point(9, text("z"))});
        // Opened by hand and not through restore_points, so that one connection lives across both
        // queries.
        auto connection = open(client, kDefault);
        ASSERT_TRUE(connection);
        auto failed = query_rows(**connection, restore_point_query);
        ASSERT_FALSE(failed) << c.error;
        EXPECT_EQ(failed.error(), c.error);
        // Repeats the query on the very connection that just failed. Exactly one row numbered 9
        // proves that nothing from the failed run, such as rows already pulled, leaks into the
        // next.
        auto next = query_rows(**connection, restore_point_query);
        ASSERT_TRUE(next) << next.error();
        ASSERT_EQ(next->size(), 1u);
        EXPECT_EQ(next->front().SequenceNumber, 9u);
    }
}

// A null list and an empty list mean different things to the callers of this record, so the
// decoder must not fold one into the other.
TEST(WmiQuery, NullListIsAbsentWhileAnEmptyListIsKept) {
    FakeWmiClient client;
    const std::string wql(net_config_query.wql);
    client.rows("ROOT\\CIMV2", wql,
                {FakeWmiRow{{"Description", text("Wired")},
                            {"IPAddress", null_value()},
                            {"IPSubnet", array({})},
                            {"DNSServerSearchOrder", array({text("1.1.1.1"), text("9.9.9.9")})},
                            {"DefaultIPGateway", null_value()},
                            {"DHCPEnabled", boolean(true)}}});
    auto rows = network_adapter_configs(client);
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = rows->front();
    EXPECT_FALSE(row.IPAddress);
    // Presence is asserted first because the next line dereferences the list.
    ASSERT_TRUE(row.IPSubnet);
    EXPECT_TRUE(row.IPSubnet->empty());
    EXPECT_EQ(row.DNSServerSearchOrder, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
    // Compared with true and not merely tested: a bare test of an optional would say only that a
    // value is present, and would pass for a false one too.
    EXPECT_EQ(row.DHCPEnabled, true);
}

// Walks the steps in the order they run. The stage tells which one stopped the run, since the text
// alone is just an HRESULT and does not say where it arose.
TEST(WmiQuery, RunSaysWhichStepFailed) {
    const std::string boot_wql(boot_time_query.wql);
    {
        FakeWmiClient client;
        client.fail_init_com(0x80010106);
        auto rows = boot_time(client);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().stage, QueryStage::init_com);
        EXPECT_EQ(rows.error().text, "HRESULT Call failed with: 0x80010106");
        // After a failed initialisation nothing else may be called: no connect, no query, and no
        // close for a connection that was never made.
        EXPECT_EQ(client.call_texts(), std::vector<std::string>{"init_com"});
    }
    {
        FakeWmiClient client;
        client.fail_connect("ROOT\\CIMV2", kInvalidNamespace);
        auto rows = boot_time(client);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().stage, QueryStage::connect);
        EXPECT_EQ(rows.error().text, "HRESULT Call failed with: 0x8004100E");
    }
    {
        FakeWmiClient client;  // nothing scripted: the class is not there
        auto rows = boot_time(client);
        ASSERT_FALSE(rows);
        // Initialisation and connection succeed here, so the stage must be the query's. The code
        // is the same one that kInvalidClass produces in the failure table above.
        EXPECT_EQ(rows.error().stage, QueryStage::query);
        EXPECT_EQ(rows.error().text, "HRESULT Call failed with: 0x80041010");
    }
    {
        FakeWmiClient client;
        // Scripting an empty list is different from scripting nothing: the query is known and has
        // no rows, which is a success with an empty result.
        client.rows("ROOT\\CIMV2", boot_wql, {});
        auto rows = boot_time(client);
        ASSERT_TRUE(rows);
        EXPECT_TRUE(rows->empty());
    }
}

// Three queries share one connection, each with its own result. The middle one is made to fail, so
// the test shows both that the earlier result survives and that the later query still runs.
TEST(WmiQuery, ShadowStorageQueriesRunInOrderOnOneConnectionAndFailAlone) {
    FakeWmiClient client;
    const std::string cim = "ROOT\\CIMV2";
    // The sizes are chosen at the edges: 4294967296 is one more than 32 bits can hold and
    // 18446744073709551615 is the largest 64-bit value, so a narrower or signed field would not
    // keep them.
    client.rows(cim, std::string(shadow_storage_query.wql),
                {FakeWmiRow{{"Volume", text("\\\\?\\Volume{a}\\")},
                            {"DiffVolume", text("\\\\?\\Volume{a}\\")},
                            {"UsedSpace", u64_text("0")},
                            {"AllocatedSpace", u64_text("4294967296")},
                            {"MaxSpace", u64_text("18446744073709551615")}}});
    client.fail_query(cim, std::string(volume_query.wql), 0x80041017);
    client.rows(cim, std::string(shadow_copy_query.wql),
                {FakeWmiRow{{"ID", text("{s}")},
                            {"VolumeName", text("\\\\?\\Volume{a}\\")},
                            {"InstallDate", null_value()},
                            {"State", u32(12)}}});
    auto rows = shadow_storage_rows(client);
    // The outer result succeeds although one query inside it fails. Callers have to look at
    // storage, volumes and copies one by one.
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->storage);
    EXPECT_EQ(rows->storage->front().MaxSpace, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(rows->storage->front().AllocatedSpace, 4294967296u);
    ASSERT_FALSE(rows->volumes);
    EXPECT_EQ(rows->volumes.error(), "HRESULT Call failed with: 0x80041017");
    ASSERT_TRUE(rows->copies);
    EXPECT_EQ(rows->copies->front().State, 12u);
    // One connect and one close surround the three queries. The refused volume query is logged as
    // well, and the shadow copy query follows it on the same connection.
    EXPECT_EQ(client.call_texts(),
              (std::vector<std::string>{"init_com", "connect #1 ROOT\\CIMV2",
                                        "query #1 " + std::string(shadow_storage_query.wql),
                                        "query #1 " + std::string(volume_query.wql),
                                        "query #1 " + std::string(shadow_copy_query.wql), "close #1"}));
}

// Name is optional in this query, so a null one decodes as absent and is left out of the list. The
// names that remain keep the order of their rows.
TEST(WmiQuery, VideoControllerNamesSkipRowsWithoutOne) {
    FakeWmiClient client;
    client.rows("ROOT\\CIMV2", std::string(video_controller_query.wql),
                {FakeWmiRow{{"Name", null_value()}}, FakeWmiRow{{"Name", text("Microsoft Basic Display Adapter")}},
                 FakeWmiRow{{"Name", text("GPU A")}}});
    auto names = read_video_controller_names(client);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"Microsoft Basic Display Adapter", "GPU A"}));

    // A fresh client with nothing scripted refuses the query. The caller gets an error and not an
    // empty list, so a missing class stays distinct from a machine without named adapters.
    FakeWmiClient without_class;
    auto refused = read_video_controller_names(without_class);
    ASSERT_FALSE(refused);
    // The error is the plain text here, without the stage that the row functions report beside it.
    EXPECT_EQ(refused.error(), "HRESULT Call failed with: 0x80041010");
}

}  // namespace
}  // namespace od::wmi_queries
