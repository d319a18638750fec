/*
 * Pins down the results and error texts of reading JSON into records, maps and a value tree. Each
 * fixture type has a describe function that tells the reader its field names, defaults and
 * strictness, or its variant names. The matrix test sends every row along two paths, straight from
 * text and through a parsed value, and checks both against the same row. The later tests cover
 * positions, syntax errors, nesting depth, truncated input and the tree's own rules. The tables
 * compare whole messages, so rewording an error or moving its column by one byte fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/json_reader.h"
#include "records/json_value.h"
#include "records/record.h"

namespace fixtures {

using od::json::field;
using od::json::tag;

// Every field required.
struct Raw {
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> bytes;
};
// The order of the fields here is also the order of the array form and of the written record:
// "[4,[1]]" fills kind and then bytes, and an object that gives bytes first is still written with
// kind first.
constexpr auto describe(tag<Raw>) {
    return od::json::record<Raw>("Raw", field("kind", &Raw::kind), field("bytes", &Raw::bytes));
}

// Two required fields, the rest defaulted.
struct Program {
    std::string key;
    std::string displayName;
    std::string publisher;
    std::uint64_t estimatedSizeKb = 0;
    bool isOrphaned = false;
};
// Error texts carry the name given here, InstalledProgram, and not the C++ type name. Because the
// defaulted fields come last, the array form may stop early: ["k","App"] is complete, while ["k"]
// fails with length 1. A default covers an absent key but not an explicit null, which fails for
// publisher.
constexpr auto describe(tag<Program>) {
    return od::json::record<Program>("InstalledProgram", field("key", &Program::key),
                                     field("displayName", &Program::displayName),
                                     field("publisher", &Program::publisher).with_default(),
                                     field("estimatedSizeKb", &Program::estimatedSizeKb).with_default(),
                                     field("isOrphaned", &Program::isOrphaned).with_default());
}

// Unknown keys rejected.
struct Stick {
    std::array<double, 2> center{};
    double deadzone = 0;
    bool invertY = false;
};
// An unknown key is refused as soon as the key has been read, before its value, so the reported
// column is that of the key's closing quote. The message lists the field names in the order given
// here.
constexpr auto describe(tag<Stick>) {
    return od::json::record<Stick>("StickProfile", field("center", &Stick::center), field("deadzone", &Stick::deadzone),
                                   field("invertY", &Stick::invertY))
        .rejecting_unknown();
}

struct Nothing {};
// With no names to list, an unknown key gets the wording "there are no fields". Both {} and []
// suit a record without fields, and it is written as {}.
constexpr auto describe(tag<Nothing>) { return od::json::record<Nothing>("Nothing").rejecting_unknown(); }

// Second key names.
struct Appx {
    std::string name;
    std::string package_full_name;
    std::vector<std::string> related_services;
};
// Both names lead to the same field, so giving "name" and "Name" together is a duplicate. Errors
// and written records use the first name, whichever one the input had.
constexpr auto describe(tag<Appx>) {
    return od::json::record<Appx>("AppxPackage", field("name", &Appx::name).also("Name"),
                                  field("package_full_name", &Appx::package_full_name).also("PackageFullName"),
                                  field("related_services", &Appx::related_services).with_default());
}

struct Policy {
    std::int8_t priority = 0;
    std::uint64_t recv_limit = 0;
    bool blocked = false;
};
// Used as the second element of the tuples in Snapshot. There it may come as an object or as an
// array such as [-5,1048576,false], and all three fields are needed in both forms.
constexpr auto describe(tag<Policy>) {
    return od::json::record<Policy>("Policy", field("priority", &Policy::priority),
                                    field("recv_limit", &Policy::recv_limit), field("blocked", &Policy::blocked));
}

// Defaults before and after required fields, optionals, nested lists of tuples.
struct Snapshot {
    std::uint32_t version = 0;
    std::string status;
    std::string timestamp;
    // An optional without with_default may be absent from an object, where it becomes null, but it
    // needs its place in an array: [1,"s","t"] fails with length 3, and [1,"s","t",7] is accepted
    // because the fields after throttle have defaults.
    std::optional<std::uint32_t> throttle;
    std::optional<std::string> timestamps;
    // Each tuple is a JSON array of exactly two elements, so ["a"] fails with "expected a tuple of
    // size 2".
    std::vector<std::tuple<std::string, Policy>> dynamic_policies;
};
// The required timestamp stands third, behind two defaulted fields. An empty array therefore fails
// with length 2 and not 0: version and status take their defaults, and timestamp is the first
// field that cannot.
constexpr auto describe(tag<Snapshot>) {
    return od::json::record<Snapshot>("Snapshot", field("version", &Snapshot::version).with_default(),
                                      field("status", &Snapshot::status).with_default(),
                                      field("timestamp", &Snapshot::timestamp), field("throttle", &Snapshot::throttle),
                                      field("timestamps", &Snapshot::timestamps).with_default(),
                                      field("dynamic_policies", &Snapshot::dynamic_policies).with_default());
}

// The three enumerations have one, two and five names because the error wording depends on the
// count: "expected `only`", "expected `on` or `off`", and "expected one of" followed by the list.
enum class Solo { only };
constexpr auto describe(tag<Solo>) { return od::json::enumeration<Solo>("Solo", {{Solo::only, "only"}}); }
enum class Switch { on, off };
constexpr auto describe(tag<Switch>) {
    return od::json::enumeration<Switch>("Switch", {{Switch::on, "on"}, {Switch::off, "off"}});
}
enum class Priority { low, below_normal, normal, above_normal, high };
constexpr auto describe(tag<Priority>) {
    return od::json::enumeration<Priority>("Priority", {{Priority::low, "low"},
                                                        {Priority::below_normal, "below_normal"},
                                                        {Priority::normal, "normal"},
                                                        {Priority::above_normal, "above_normal"},
                                                        {Priority::high, "high"}});
}

// A variant may be given as a string or as an object with that single key and a null value, so
// {"high":null} reads as high. An empty object, a second key or a value other than null is an
// error.
struct Levels {
    Solo solo = Solo::only;
    Switch power = Switch::on;
    Priority priority = Priority::normal;
};
constexpr auto describe(tag<Levels>) {
    return od::json::record<Levels>("Levels", field("solo", &Levels::solo).with_default(),
                                    field("power", &Levels::power).with_default(),
                                    field("priority", &Levels::priority).with_default());
}

// Which error an integer out of range gets depends on whether 64 bits can hold it. For i64,
// 9223372036854775808 still fits an unsigned 64-bit integer and is an "invalid value: integer",
// whereas -9223372036854775809 fits neither kind, becomes a floating point number and is an
// "invalid type".
struct Widths {
    std::uint8_t u8 = 0;
    std::int8_t i8 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    // A float takes an integer too, so 3 is read and written back as 3.0. The reverse is refused:
    // 1.0 does not go into u64 although it is whole.
    float f32 = 0;
};
constexpr auto describe(tag<Widths>) {
    return od::json::record<Widths>(
        "Widths", field("u8", &Widths::u8).with_default(), field("i8", &Widths::i8).with_default(),
        field("u16", &Widths::u16).with_default(), field("i32", &Widths::i32).with_default(),
        field("i64", &Widths::i64).with_default(), field("u64", &Widths::u64).with_default(),
        field("f32", &Widths::f32).with_default());
}

}  // namespace fixtures

namespace {

using Reader = std::function<std::string(std::string_view)>;

// "=" and the record written back compact, or the error text.
template <class T>
std::string via_text(std::string_view input) {
    auto r = od::json::from_text<T>(input);
    return r ? "=" + od::json::to_json(*r) : r.error();
}

// Goes through the tree, where text positions are no longer known, so record errors come back
// without one. The "unparsable: " prefix marks input that failed while building the tree, which
// keeps a syntax error apart from a record error with similar wording.
template <class T>
std::string via_value(std::string_view input) {
    auto v = od::json::parse(input);
    if (!v) {
        return "unparsable: " + v.error();
    }
    auto r = od::json::from_value<T>(*v);
    return r ? "=" + od::json::to_json(*r) : r.error();
}

// Holds both paths for one record type behind the same signature, so that a table row can pick its
// type by name at run time.
struct Readers {
    Reader text;
    Reader value;
};

template <class T>
Readers readers() {
    return {&via_text<T>, &via_value<T>};
}

struct Row {
    const char* record;
    std::string input;
    std::string text;   // expected from text
    std::string value;  // expected from a value; "" means: the text result without its position
};

// Searches from the end, because a message may quote input that itself contains " at line ", and
// the real position comes last. Text without a position, such as a successful "=" result, is
// returned as it is.
std::string strip_position(const std::string& s) {
    auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

TEST(RecordReader, ErrorMatrix) {
    // The keys are labels for the rows and need not equal the described names: "Program" reports
    // itself as InstalledProgram. A row with a label not listed here makes by_name.at throw.
    std::map<std::string, Readers> by_name{
        {"Raw", readers<fixtures::Raw>()},       {"Program", readers<fixtures::Program>()},
        {"Stick", readers<fixtures::Stick>()},   {"Nothing", readers<fixtures::Nothing>()},
        {"Appx", readers<fixtures::Appx>()},     {"Snapshot", readers<fixtures::Snapshot>()},
        {"Levels", readers<fixtures::Levels>()}, {"Widths", readers<fixtures::Widths>()},
    };
    // What is written when timestamp is the sole key given. An absent throttle and an explicit
    // null both end up as this text.
    const std::string snapshot_defaults =
        R"({"version":0,"status":"","timestamp":"t","throttle":null,"timestamps":null,"dynamic_policies":[]})";
    // Columns are those of the last byte read when the error is found. In {"kind":-1 the number
    // ends at column 10. A missing field is noticed at the closing brace, so {"kind":4} also
    // reports column 10. A duplicate is noticed at the closing quote of the second key, column 16,
    // before its value is read. An object where a list is expected is refused before its brace is
    // consumed, which leaves column 18, the colon in front of it.
    const Row rows[] = {
        // Required fields.
        {"Raw", R"({"kind":4,"bytes":[1,2]})", R"(={"kind":4,"bytes":[1,2]})", ""},
        {"Raw", R"({"bytes":[1,2],"kind":4})", R"(={"kind":4,"bytes":[1,2]})", ""},
        {"Raw", R"({"kind":4})", "missing field `bytes` at line 1 column 10", ""},
        {"Raw", R"({})", "missing field `kind` at line 1 column 2", ""},
        {"Raw", R"({"kind":4,"bytes":[],"extra":{"deep":[1,2,{}]}})", R"(={"kind":4,"bytes":[]})", ""},
        // A repeated key fails from text and from a parsed value alike (a command argument must not
        // quietly apply the later of two values); a repeated key the record does not know is skipped.
        {"Raw", R"({"kind":4,"kind":5,"bytes":[]})", "duplicate field `kind` at line 1 column 16", ""},
        {"Raw", R"({"bytes":[],"kind":4,"x":1,"x":2})", R"(={"kind":4,"bytes":[]})", ""},
        // Array forms: short, long (text: trailing characters; value: fewer elements).
        {"Raw", "[4]", "invalid length 1, expected struct Raw with 2 elements at line 1 column 3", ""},
        {"Raw", "[]", "invalid length 0, expected struct Raw with 2 elements at line 1 column 2", ""},
        {"Raw", "[4,[1]]", R"(={"kind":4,"bytes":[1]})", ""},
        {"Raw", "[4,[1],5]", "trailing characters at line 1 column 8",
         "invalid length 3, expected fewer elements in array"},
        {"Raw", "[4,[1],]", "trailing comma at line 1 column 8", "unparsable: trailing comma at line 1 column 8"},
        // Kinds and ranges.
        {"Raw", R"("raw")", R"(invalid type: string "raw", expected struct Raw at line 1 column 5)", ""},
        {"Raw", "null", "invalid type: null, expected struct Raw at line 1 column 4", ""},
        {"Raw", "7", "invalid type: integer `7`, expected struct Raw at line 1 column 1", ""},
        {"Raw", R"({"kind":-1,"bytes":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 10", ""},
        {"Raw", R"({"kind":"5","bytes":[]})", R"(invalid type: string "5", expected u32 at line 1 column 11)", ""},
        {"Raw", R"({"kind":1.5,"bytes":[]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 11",
         ""},
        {"Raw", R"({"kind":1e2,"bytes":[]})", "invalid type: floating point `100.0`, expected u32 at line 1 column 11",
         ""},
        {"Raw", R"({"kind":-0,"bytes":[]})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 10",
         ""},
        {"Raw", R"({"kind":4294967296,"bytes":[]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 18", ""},
        {"Raw", R"({"kind":18446744073709551616,"bytes":[]})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 28", ""},
        {"Raw", R"({"kind":null,"bytes":[]})", "invalid type: null, expected u32 at line 1 column 12", ""},
        {"Raw", R"({"kind":true,"bytes":[]})", "invalid type: boolean `true`, expected u32 at line 1 column 12", ""},
        {"Raw", R"({"kind":4,"bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 22", ""},
        {"Raw", R"({"kind":4,"bytes":"AQI="})",
         R"(invalid type: string "AQI=", expected a sequence at line 1 column 24)", ""},
        {"Raw", R"({"kind":4,"bytes":{}})", "invalid type: map, expected a sequence at line 1 column 18", ""},
        // Text reports the first bad key in document order, a value in key byte order.
        {"Raw", R"({"kind":"x","bytes":"y"})", R"(invalid type: string "x", expected u32 at line 1 column 11)",
         R"(invalid type: string "y", expected a sequence)"},
        // Defaults.
        {"Program", R"({"key":"k","displayName":"App"})",
         R"(={"key":"k","displayName":"App","publisher":"","estimatedSizeKb":0,"isOrphaned":false})", ""},
        {"Program", R"({"key":"k","displayName":"App","publisher":null})",
         "invalid type: null, expected a string at line 1 column 47", ""},
        {"Program", R"({"displayName":"App"})", "missing field `key` at line 1 column 21", ""},
        {"Program", R"({"key":"k","displayName":"App","estimatedSizeKb":-5})",
         "invalid value: integer `-5`, expected u64 at line 1 column 51", ""},
        {"Program", R"(["k","App"])",
         R"(={"key":"k","displayName":"App","publisher":"","estimatedSizeKb":0,"isOrphaned":false})", ""},
        {"Program", R"(["k"])", "invalid length 1, expected struct InstalledProgram with 5 elements at line 1 column 5",
         ""},
        {"Program", R"(["k","App","p",7,true,1])", "trailing characters at line 1 column 23",
         "invalid length 6, expected fewer elements in array"},
        // Unknown keys rejected; fixed-length arrays.
        {"Stick", R"({"center":[0,0.5],"deadzone":0,"invertY":false})",
         R"(={"center":[0.0,0.5],"deadzone":0.0,"invertY":false})", ""},
        {"Stick", R"({"center":[0,0],"deadzone":0.1,"invertY":false,"comment":"x"})",
         "unknown field `comment`, expected one of `center`, `deadzone`, `invertY` at line 1 column 56", ""},
        {"Stick", R"({"center":[0],"deadzone":0.1,"invertY":false})",
         "invalid length 1, expected an array of length 2 at line 1 column 13", ""},
        {"Stick", R"({"center":[0,0,0],"deadzone":0.1,"invertY":false})", "trailing characters at line 1 column 16",
         "invalid length 3, expected fewer elements in array"},
        {"Stick", R"([[0,0],0.1])",
         "invalid length 2, expected struct StickProfile with 3 elements at line 1 column 11", ""},
        {"Stick", R"({"deadzone":"0.1"})", R"(invalid type: string "0.1", expected f64 at line 1 column 17)", ""},
        {"Nothing", R"({"x":1})", "unknown field `x`, there are no fields at line 1 column 4", ""},
        {"Nothing", R"([])", "={}", ""},
        // Second key names.
        {"Appx", R"({"Name":"A","PackageFullName":"A_1"})",
         R"(={"name":"A","package_full_name":"A_1","related_services":[]})", ""},
        {"Appx", R"({"name":"A","Name":"B","package_full_name":"x"})", "duplicate field `name` at line 1 column 18",
         ""},
        {"Appx", R"({"Name":"A"})", "missing field `package_full_name` at line 1 column 12", ""},
        // Optionals and defaults around required fields.
        {"Snapshot", R"({"timestamp":"t"})", "=" + snapshot_defaults, ""},
        {"Snapshot", R"({"timestamp":"t","throttle":null})", "=" + snapshot_defaults, ""},
        {"Snapshot", R"({"timestamp":"t","throttle":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 30", ""},
        {"Snapshot", R"([1,"s","t"])", "invalid length 3, expected struct Snapshot with 6 elements at line 1 column 11",
         ""},
        {"Snapshot", R"([1,"s","t",7])",
         R"(={"version":1,"status":"s","timestamp":"t","throttle":7,"timestamps":null,"dynamic_policies":[]})", ""},
        {"Snapshot", "[]", "invalid length 2, expected struct Snapshot with 6 elements at line 1 column 2", ""},
        {"Snapshot",
         R"({"timestamp":"t","dynamic_policies":[["C:\\a.exe",{"priority":-128,"recv_limit":0,"blocked":true}]]})",
         R"(={"version":0,"status":"","timestamp":"t","throttle":null,"timestamps":null,"dynamic_policies":[["C:\\a.exe",{"priority":-128,"recv_limit":0,"blocked":true}]]})",
         ""},
        {"Snapshot", R"({"timestamp":"t","dynamic_policies":[["a",{"priority":128,"recv_limit":0,"blocked":true}]]})",
         "invalid value: integer `128`, expected i8 at line 1 column 57", ""},
        {"Snapshot", R"({"timestamp":"t","dynamic_policies":[["a"]]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 42", ""},
        {"Snapshot", R"({"timestamp":"t","dynamic_policies":[["a",[1,2]]]})",
         "invalid length 2, expected struct Policy with 3 elements at line 1 column 47", ""},
        // Enumerations with one, two and more names.
        {"Levels", R"({"solo":"only","power":"off","priority":"below_normal"})",
         R"(={"solo":"only","power":"off","priority":"below_normal"})", ""},
        {"Levels", R"({"solo":"x"})", "unknown variant `x`, expected `only` at line 1 column 11", ""},
        {"Levels", R"({"power":"x"})", "unknown variant `x`, expected `on` or `off` at line 1 column 12", ""},
        {"Levels", R"({"priority":"Low"})",
         "unknown variant `Low`, expected one of `low`, `below_normal`, `normal`, `above_normal`, `high` at line 1 "
         "column 17",
         ""},
        {"Levels", R"({"priority":{"high":null}})", R"(={"solo":"only","power":"on","priority":"high"})", ""},
        {"Levels", R"({"priority":5})", "invalid type: integer `5`, expected string or map at line 1 column 13", ""},
        {"Levels", R"({"priority":{}})", "invalid value: map, expected map with a single key at line 1 column 14", ""},
        {"Levels", R"({"priority":{"low":null,"high":null}})",
         "invalid value: map, expected map with a single key at line 1 column 23", ""},
        {"Levels", R"({"priority":{"low":1}})", "invalid type: integer `1`, expected unit at line 1 column 20", ""},
        {"Levels", R"({"priority":{"nope":null}})",
         "unknown variant `nope`, expected one of `low`, `below_normal`, `normal`, `above_normal`, `high` at line 1 "
         "column 19",
         ""},
        // Integer widths.
        {"Widths",
         R"({"u8":255,"i8":-128,"u16":65535,"i32":-2147483648,"i64":-9223372036854775808,"u64":18446744073709551615})",
         R"(={"u8":255,"i8":-128,"u16":65535,"i32":-2147483648,"i64":-9223372036854775808,"u64":18446744073709551615,"f32":0.0})",
         ""},
        {"Widths", R"({"i8":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 10", ""},
        {"Widths", R"({"u8":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 8", ""},
        {"Widths", R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12", ""},
        {"Widths", R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17",
         ""},
        {"Widths", R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26", ""},
        {"Widths", R"({"i64":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 27", ""},
        {"Widths", R"({"u64":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10", ""},
        {"Widths", R"({"f32":3})", R"(={"u8":0,"i8":0,"u16":0,"i32":0,"i64":0,"u64":0,"f32":3.0})", ""},
        {"Widths", R"({"f32":"3"})", R"(invalid type: string "3", expected f32 at line 1 column 10)", ""},
    };
    for (const auto& row : rows) {
        const auto& r = by_name.at(row.record);
        EXPECT_EQ(r.text(row.input), row.text) << row.record << " from text " << row.input;
        // An empty expectation holds the value path to the same outcome as the text path,
        // successes included. A row needs its own value text where the two paths meet the error
        // differently, as with arrays that are too long.
        std::string value_expected = row.value.empty() ? strip_position(row.text) : row.value;
        EXPECT_EQ(r.value(row.input), value_expected) << row.record << " from value " << row.input;
    }
}

TEST(RecordReader, WhitespaceAfterTheValueIsFineAnythingElseIsNot) {
    EXPECT_TRUE(od::json::from_text<fixtures::Raw>("{\"kind\":1,\"bytes\":[]}\n   \r\n\t").has_value());
    // The record takes 21 bytes and the space is the 22nd, so column 23 is the d of "done". The
    // record itself was complete, yet the whole read fails.
    auto r = od::json::from_text<fixtures::Raw>("{\"kind\":1,\"bytes\":[]} done");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "trailing characters at line 1 column 23");
}

TEST(RecordReader, MapFromTextKeepsTheLaterOfEqualKeys) {
    // Maps differ from records here: the repeated "a" is no error, and its second value replaces
    // the first, leaving a as 3 and two entries in all.
    auto m = od::json::from_text<std::map<std::string, std::uint32_t>>(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->at("a"), 3u);
    EXPECT_EQ(m->size(), 2u);
}

TEST(RecordReader, ErrorsOnLaterLinesCountLinesAndBytes) {
    // On the third line the 300 takes up columns 19 to 21, after two spaces, the key, the colon,
    // the bracket and the two earlier numbers. The error points at its last digit.
    const char* text = "{\r\n  \"kind\": 4,\r\n  \"bytes\": [1, 2, 300]\r\n}";
    auto r = od::json::from_text<fixtures::Raw>(text);
    ASSERT_FALSE(r.has_value());
    // Columns count bytes, the CR of the previous line ends that line with its LF.
    EXPECT_EQ(r.error(), "invalid value: integer `300`, expected u8 at line 3 column 21");
    // The gap is noticed at the closing brace, the first byte of the third line. The line break
    // after the brace has not been read by then.
    auto missing = od::json::from_text<fixtures::Raw>("{\n  \"kind\": 4\n}\n");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `bytes` at line 3 column 1");
}

// The input is a std::string so that long runs of brackets can be built for the nesting cases. The
// error holds the message with its position, which the loop below takes apart again.
struct SyntaxCase {
    std::string input;
    std::string error;
};

// Each case is parsed twice, once as given and once behind two blank lines, so that line counting
// is checked along with the messages.
TEST(JsonParse, SyntaxErrorsWithPositions) {
    // Reading a line feed starts a new line at column 0, which is why input ending in a line
    // break, or a raw one inside a string, reports column 0. Bad UTF-8 is reported at the closing
    // quote and not at the bad byte: in ["a\xFF"] the byte is column 4 and the error column 5. The
    // four cases after it are an overlong form, an encoded surrogate, a code point above U+10FFFF
    // and a cut sequence. Objects count as levels too, so behind {"a": the 128th bracket is one
    // too many, at column 5 + 128 = 133.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[\r\n  1,\r\n  2\r\n", "EOF while parsing a list at line 4 column 0"},
        {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":\n\"x\\q\"}", "invalid escape at line 2 column 4"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"]", "expected value at line 1 column 1"},
        {"\xFF", "expected value at line 1 column 1"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"[1]\r\n\r\n x", "trailing characters at line 3 column 2"},
        {"[\"a\xFF\"]", "invalid unicode code point at line 1 column 5"},
        {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
        {"{\"a\":" + std::string(200, '['), "recursion limit exceeded at line 1 column 133"},
    };
    for (const auto& c : cases) {
        auto v = od::json::parse(c.input);
        // Ends the test here if the input parses, since the next line asks for an error that would
        // not exist.
        ASSERT_FALSE(v.has_value()) << c.input;
        EXPECT_EQ(v.error(), c.error) << c.input;
        // The same input after two blank lines (one ending in CRLF): two lines further down, and
        // the column unchanged when the error is on the input's first line.
        auto at = c.error.rfind(" at line ");
        auto col = c.error.find(" column ", at);
        int line = std::stoi(c.error.substr(at + 9, col - at - 9));
        std::string shifted_error =
            c.error.substr(0, at) + " at line " + std::to_string(line + 2) + c.error.substr(col);
        auto shifted = od::json::parse(" \r\n\t\n" + c.input);
        ASSERT_FALSE(shifted.has_value()) << c.input;
        // For errors on a later line of the input, just the message in front of the position is
        // compared.
        if (line == 1) {
            EXPECT_EQ(shifted.error(), shifted_error) << c.input;
        } else {
            EXPECT_EQ(shifted.error().substr(0, at), c.error.substr(0, at)) << c.input;
        }
    }
}

TEST(JsonParse, NestingUpTo128LevelsIsAccepted) {
    // This is the deepest nesting that passes. The table above has the other side of the limit,
    // where the 129th bracket fails.
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(od::json::parse(deep).has_value());
}

TEST(JsonParse, SkippedValuesAreNestingLimitedToo) {
    // The key "x" is unknown to Raw, so its value is skipped and not stored, but skipping must
    // count levels as well or this input would nest without bound. The text before the brackets is
    // 25 bytes and the record is the first level, so the 128th bracket fails at column 25 + 128 =
    // 153.
    std::string text = "{\"kind\":1,\"bytes\":[],\"x\":" + std::string(100000, '[');
    auto r = od::json::from_text<fixtures::Raw>(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 153");
}

TEST(JsonParse, NumberKindsAndStrings) {
    auto v = od::json::parse(R"([0,-0,5,-5,1.5,1e2,18446744073709551615,18446744073709551616,-9223372036854775808,)"
                             R"(1e-400,"\u00e9\ud83d\ude00\/"])");
    ASSERT_TRUE(v.has_value()) << v.error();
    const auto& a = v->as_array();
    using od::json::Kind;
    // Whole numbers from 0 up to the 64-bit maximum are unsigned, and negative ones down to
    // -9223372036854775808 are signed. A fraction or an exponent makes a number floating, even
    // when 1e2 is whole, and so do -0 and integers too wide for 64 bits.
    const Kind kinds[] = {Kind::unsigned_integer, Kind::floating, Kind::unsigned_integer,
                          Kind::signed_integer,   Kind::floating, Kind::floating,
                          Kind::unsigned_integer, Kind::floating, Kind::signed_integer,
                          Kind::floating,         Kind::string};
    // The loop indexes kinds by the positions of the array, so a size mismatch has to stop the
    // test first.
    ASSERT_EQ(a.size(), std::size(kinds));
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].kind(), kinds[i]) << i;
    }
    // Tests the sign bit because -0.0 == 0.0 is true and a plain comparison would miss a lost
    // sign.
    EXPECT_TRUE(std::signbit(a[1].as_f64()));
    // 1e-400 is too small for a double and quietly becomes zero, unlike 1e400, which is an error.
    EXPECT_EQ(a[9].as_f64(), 0.0);
    EXPECT_EQ(a[10].as_string(), "\xC3\xA9\xF0\x9F\x98\x80/");
    EXPECT_EQ(od::json::describe_found(a[10]), "string \"é😀/\"");
}

TEST(JsonParse, DescribesTextsTheWayErrorsQuoteThem) {
    EXPECT_EQ(od::json::describe_string("a\"b\\c\n\t\r"), R"(string "a\"b\\c\n\t\r")");
    // The explicit length 3 is needed because a string built from the bare literal would end
    // before its zero byte. Control characters without a short escape are quoted by their hex code
    // in braces.
    EXPECT_EQ(od::json::describe_string(std::string("\x01\x7f\0", 3)), R"(string "\u{1}\u{7f}\0")");
    EXPECT_EQ(od::json::describe_string("it's"), R"(string "it's")");
}

// Every proper prefix of a valid document is an error, never a crash or a success.
TEST(JsonParse, TruncatedDocumentsAlwaysFail) {
    // The document mixes what the reader has to handle: escapes, a policy as an array and another
    // as an object, nulls, and an unknown "extra" key that is skipped. Its last byte closes the
    // outermost object, so no shorter prefix can be complete.
    const std::string doc =
        "{\"timestamp\":\"2024-06-01T10:00:00+02:00\",\"version\":2,\"throttle\":null,\"status\":\"act\\u00edve\","
        "\"dynamic_policies\":[[\"C:\\\\G\\\\game.exe\",[-5,1048576,false]],[\"b\",{\"priority\":1,"
        "\"recv_limit\":0,\"blocked\":true}]],\"timestamps\":\"enabled\",\"extra\":[1.5e-3,true,{\"k\":[]}]}";
    // The full text has to pass first. If it were itself invalid, the failures below would prove
    // nothing about cutting it short.
    ASSERT_TRUE(od::json::from_text<fixtures::Snapshot>(doc).has_value());
    ASSERT_TRUE(od::json::parse(doc).has_value());
    for (std::size_t cut = 0; cut < doc.size(); ++cut) {
        // The view stops inside doc with the rest of the document right behind it, so a reader
        // that ignored the length and ran on could succeed and be caught here. The first cut is
        // the empty text.
        std::string_view prefix(doc.data(), cut);
        EXPECT_FALSE(od::json::from_text<fixtures::Snapshot>(prefix).has_value()) << cut;
        EXPECT_FALSE(od::json::parse(prefix).has_value()) << cut;
    }
}

TEST(ValueTree, ObjectsKeepKeysInByteOrderAndCompareNumbersByValue) {
    // "B" is byte 0x42, "a" is 0x61 and "b" is 0x62, so upper case sorts first and the order of
    // insertion is lost.
    od::json::Object o{{"b", 1}, {"B", 2}, {"a", od::json::Value()}};
    std::string keys;
    for (const auto& [k, v] : o) {
        keys += k;
    }
    EXPECT_EQ(keys, "Bab");
    // How an integer was built does not matter to equality, but an integer and a floating point
    // number differ even when both are 5.
    EXPECT_EQ(od::json::Value(5), od::json::Value::from_i64(5));
    EXPECT_NE(od::json::Value(5), od::json::Value(5.0));
    // JSON has no notation for NaN, so the value becomes null when it is built.
    EXPECT_TRUE(od::json::Value(std::numeric_limits<double>::quiet_NaN()).is_null());
    // An integer wider than 64 bits reads as the nearest double but is written back as it was.
    auto wide = od::json::parse("[18446744073709551616,-9223372036854775809,1e2,-0]");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->as_array()[0].kind(), od::json::Kind::floating);
    // This number is 2 to the power of 64, which a double holds exactly, so an exact comparison is
    // fine.
    EXPECT_EQ(wide->as_array()[0].as_f64(), 18446744073709551616.0);
    // The original digits are kept for the too-wide integers, while other floating point numbers
    // are written from their value: 1e2 comes back as 100.0 and -0 as -0.0.
    EXPECT_EQ(od::json::to_text(*wide), "[18446744073709551616,-9223372036854775809,100.0,-0.0]");
    // The tree itself keeps the later of equal keys and remembers that the key was repeated.
    auto parsed = od::json::parse(R"({"fps":30,"a":1,"fps":60})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed->find("fps"), od::json::Value(60));
    // Reading a record from a value sees the tree and not the text, so this list is what still
    // tells it that a key came twice. Without it the duplicate-key rows of the matrix could not
    // fail on the value path.
    EXPECT_EQ(parsed->as_object().repeated_keys(), std::vector<std::string>{"fps"});
}

}  // namespace
