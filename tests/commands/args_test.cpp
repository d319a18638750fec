// Argument taking: the exact texts a page receives for each argument type and payload shape.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/fake/fake_shell.h"
#include "support.h"

namespace od::commands {
namespace {

using testing::bytes_payload;
using testing::json_payload;
using testing::Point;
using testing::Priority;
using testing::take;

// Every row takes the argument `v` of set_display_mode from the payload.
constexpr std::string_view kCommand = "set_display_mode";
const std::string kPrefix = "invalid args `v` for command `set_display_mode`: ";
const std::string kMissing = kPrefix + "command set_display_mode missing required key v";
const std::string kBytes =
    kPrefix + "command set_display_mode expected a value for key v but the IPC call used a bytes payload";
std::string not_json(std::string reader_message) {
    return kPrefix +
           "command set_display_mode expected a value for key v but the IPC payload is not JSON: " + reader_message;
}
const std::string kPriorities = "one of `low`, `below_normal`, `normal`, `above_normal`, `high`";

using Taker = std::string (*)(Payload);

template <class T>
std::string take_v(Payload payload) {
    return take<T>(kCommand, "v", std::move(payload));
}

struct Row {
    const char* type;
    Taker taker;
    Payload payload;
    std::string expected;  // "ok <JSON>" or the full error text
};

std::string err(std::string message) { return kPrefix + message; }

std::vector<Row> rows() {
    using Texts = std::vector<std::string>;
    using Points = std::vector<Point>;
    return {
        // text
        {"text", &take_v<std::string>, json_payload(R"({"v":"C:"})"), R"(ok "C:")"},
        {"text", &take_v<std::string>, json_payload(R"({})"), kMissing},
        {"text", &take_v<std::string>, json_payload(R"({"v":null})"), err("invalid type: null, expected a string")},
        {"text", &take_v<std::string>, json_payload(R"({"v":5})"), err("invalid type: integer `5`, expected a string")},
        {"text", &take_v<std::string>, json_payload(R"({"v":true})"),
         err("invalid type: boolean `true`, expected a string")},
        {"text", &take_v<std::string>, json_payload(R"({"v":["a"]})"),
         err("invalid type: sequence, expected a string")},
        {"text", &take_v<std::string>, json_payload(R"({"v":{}})"), err("invalid type: map, expected a string")},
        {"text", &take_v<std::string>, json_payload(R"({"V":"x"})"), kMissing},
        // flag
        {"flag", &take_v<bool>, json_payload(R"({"v":false})"), "ok false"},
        {"flag", &take_v<bool>, json_payload(R"({"v":1})"), err("invalid type: integer `1`, expected a boolean")},
        {"flag", &take_v<bool>, json_payload(R"({"v":"true"})"),
         err(R"(invalid type: string "true", expected a boolean)")},
        {"flag", &take_v<bool>, json_payload(R"({"v":null})"), err("invalid type: null, expected a boolean")},
        // u32
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":4294967295})"), "ok 4294967295"},
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":0})"), "ok 0"},
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":-1})"), err("invalid value: integer `-1`, expected u32")},
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":1.5})"),
         err("invalid type: floating point `1.5`, expected u32")},
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":5.0})"),
         err("invalid type: floating point `5.0`, expected u32")},
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":4294967296})"),
         err("invalid value: integer `4294967296`, expected u32")},
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":"5"})"), err(R"(invalid type: string "5", expected u32)")},
        {"u32", &take_v<std::uint32_t>, json_payload(R"({"v":null})"), err("invalid type: null, expected u32")},
        // other integer widths
        {"u8", &take_v<std::uint8_t>, json_payload(R"({"v":255})"), "ok 255"},
        {"u8", &take_v<std::uint8_t>, json_payload(R"({"v":256})"), err("invalid value: integer `256`, expected u8")},
        {"u16", &take_v<std::uint16_t>, json_payload(R"({"v":65536})"),
         err("invalid value: integer `65536`, expected u16")},
        {"u64", &take_v<std::uint64_t>, json_payload(R"({"v":18446744073709551615})"), "ok 18446744073709551615"},
        {"u64", &take_v<std::uint64_t>, json_payload(R"({"v":-1})"), err("invalid value: integer `-1`, expected u64")},
        {"i32", &take_v<std::int32_t>, json_payload(R"({"v":-2147483648})"), "ok -2147483648"},
        {"i32", &take_v<std::int32_t>, json_payload(R"({"v":2147483647})"), "ok 2147483647"},
        {"i32", &take_v<std::int32_t>, json_payload(R"({"v":2147483648})"),
         err("invalid value: integer `2147483648`, expected i32")},
        {"i32", &take_v<std::int32_t>, json_payload(R"({"v":-2147483649})"),
         err("invalid value: integer `-2147483649`, expected i32")},
        {"i32", &take_v<std::int32_t>, json_payload(R"({"v":-1.5})"),
         err("invalid type: floating point `-1.5`, expected i32")},
        // f32 takes any number, integers included
        {"f32", &take_v<float>, json_payload(R"({"v":60})"), "ok 60.0"},
        {"f32", &take_v<float>, json_payload(R"({"v":59.94})"), "ok 59.94"},
        {"f32", &take_v<float>, json_payload(R"({"v":-1})"), "ok -1.0"},
        {"f32", &take_v<float>, json_payload(R"({"v":4294967296})"), "ok 4294967300.0"},
        {"f32", &take_v<float>, json_payload(R"({"v":"60"})"), err(R"(invalid type: string "60", expected f32)")},
        {"f32", &take_v<float>, json_payload(R"({"v":null})"), err("invalid type: null, expected f32")},
        // optional forms: absent and null are none, anything else as the plain type
        {"optional text", &take_v<std::optional<std::string>>, json_payload(R"({})"), "ok null"},
        {"optional text", &take_v<std::optional<std::string>>, json_payload(R"({"v":null})"), "ok null"},
        {"optional text", &take_v<std::optional<std::string>>, json_payload(R"({"v":"x"})"), R"(ok "x")"},
        {"optional text", &take_v<std::optional<std::string>>, json_payload(R"({"v":7})"),
         err("invalid type: integer `7`, expected a string")},
        {"optional flag", &take_v<std::optional<bool>>, json_payload(R"({"v":"yes"})"),
         err(R"(invalid type: string "yes", expected a boolean)")},
        {"optional u32", &take_v<std::optional<std::uint32_t>>, json_payload(R"({"v":7})"), "ok 7"},
        {"optional u32", &take_v<std::optional<std::uint32_t>>, json_payload(R"({"v":-1})"),
         err("invalid value: integer `-1`, expected u32")},
        // list of text
        {"texts", &take_v<Texts>, json_payload(R"({"v":[]})"), "ok []"},
        {"texts", &take_v<Texts>, json_payload(R"({"v":["a","b"]})"), R"(ok ["a","b"])"},
        {"texts", &take_v<Texts>, json_payload(R"({"v":["a",1]})"),
         err("invalid type: integer `1`, expected a string")},
        {"texts", &take_v<Texts>, json_payload(R"({"v":"a"})"),
         err(R"(invalid type: string "a", expected a sequence)")},
        {"texts", &take_v<Texts>, json_payload(R"({"v":null})"), err("invalid type: null, expected a sequence")},
        // record, in object and array form
        {"record", &take_v<Point>, json_payload(R"({"v":{"y":2,"x":1,"z":"extra"}})"), R"(ok {"x":1,"y":2})"},
        {"record", &take_v<Point>, json_payload(R"({"v":[1,2]})"), R"(ok {"x":1,"y":2})"},
        {"record", &take_v<Point>, json_payload(R"({"v":{"x":1}})"), err("missing field `y`")},
        {"record", &take_v<Point>, json_payload(R"({"v":[1]})"),
         err("invalid length 1, expected struct Point with 2 elements")},
        {"record", &take_v<Point>, json_payload(R"({"v":[]})"),
         err("invalid length 0, expected struct Point with 2 elements")},
        {"record", &take_v<Point>, json_payload(R"({"v":[1,2,3]})"),
         err("invalid length 3, expected fewer elements in array")},
        {"record", &take_v<Point>, json_payload(R"({"v":{"x":-1,"y":2}})"),
         err("invalid value: integer `-1`, expected u32")},
        {"record", &take_v<Point>, json_payload(R"({"v":"p"})"),
         err(R"(invalid type: string "p", expected struct Point)")},
        {"record", &take_v<Point>, json_payload(R"({"v":null})"), err("invalid type: null, expected struct Point")},
        // list of records
        {"records", &take_v<Points>, json_payload(R"({"v":[{"x":1,"y":2},[3,4]]})"),
         R"(ok [{"x":1,"y":2},{"x":3,"y":4}])"},
        {"records", &take_v<Points>, json_payload(R"({"v":[{"x":1,"y":2},{"x":3}]})"), err("missing field `y`")},
        {"records", &take_v<Points>, json_payload(R"({"v":{"x":1,"y":2}})"),
         err("invalid type: map, expected a sequence")},
        // the priority enumeration
        {"priority", &take_v<Priority>, json_payload(R"({"v":"below_normal"})"), R"(ok "below_normal")"},
        {"priority", &take_v<Priority>, json_payload(R"({"v":"nope"})"),
         err("unknown variant `nope`, expected " + kPriorities)},
        {"priority", &take_v<Priority>, json_payload(R"({"v":"High"})"),
         err("unknown variant `High`, expected " + kPriorities)},
        {"priority", &take_v<Priority>, json_payload(R"({"v":5})"),
         err("invalid type: integer `5`, expected " + kPriorities)},
        {"priority", &take_v<Priority>, json_payload(R"({"v":{"low":null}})"),
         err("invalid type: map, expected " + kPriorities)},
        {"priority", &take_v<Priority>, json_payload(R"({})"), kMissing},
        // payloads that are not an object: required keys are missing, optional ones absent
        {"text", &take_v<std::string>, json_payload(R"([1,2])"), kMissing},
        {"text", &take_v<std::string>, json_payload(R"("v")"), kMissing},
        {"text", &take_v<std::string>, json_payload("null"), kMissing},
        {"optional u32", &take_v<std::optional<std::uint32_t>>, json_payload(R"([1,2])"), "ok null"},
        {"optional text", &take_v<std::optional<std::string>>, json_payload(R"("v")"), "ok null"},
        // text that is not JSON (cut off, empty) is refused by every reader, optional ones too
        {"text", &take_v<std::string>, json_payload("not json"), not_json("expected ident at line 1 column 2")},
        {"optional u32", &take_v<std::optional<std::uint32_t>>, json_payload(R"({"v":1)"),
         not_json("EOF while parsing an object at line 1 column 6")},
        {"optional text", &take_v<std::optional<std::string>>, json_payload(""),
         not_json("EOF while parsing a value at line 1 column 0")},
        {"priority", &take_v<Priority>, json_payload(R"({"v":"low"} x)"),
         not_json("trailing characters at line 1 column 13")},
        // a byte payload is refused by every reader, optional ones too
        {"text", &take_v<std::string>, bytes_payload("\x01\x02"), kBytes},
        {"u32", &take_v<std::uint32_t>, bytes_payload(""), kBytes},
        {"optional text", &take_v<std::optional<std::string>>, bytes_payload("{}"), kBytes},
    };
}

TEST(ArgumentTaking, EachTypeAndPayloadGivesItsExactText) {
    for (Row& row : rows()) {
        std::string shown = row.payload.kind == Payload::Kind::bytes ? "<bytes>" : row.payload.data;
        EXPECT_EQ(row.taker(row.payload), row.expected) << row.type << " from " << shown;
    }
}

TEST(ArgumentTaking, MissingKeyNamesKeyAndCommand) {
    EXPECT_EQ(take<std::string>("polling_apply", "deviceId", json_payload(R"({"rateHz":1000})")),
              "invalid args `deviceId` for command `polling_apply`: command polling_apply missing "
              "required key deviceId");
}

TEST(ArgumentTaking, InjectedValuesAreNeverReadFromThePayload) {
    auto app = std::make_shared<fake::FakeApp>();
    auto payload = [] { return json_payload(R"({"app":1,"window":2,"state":3})"); };

    EXPECT_EQ(take<AppRef>("netopt_auto_game", "app", payload(), {}, app), "ok");

    EXPECT_EQ(take<CallingWindow>("performance_overlay_snapshot", "window", payload(),
                                  CallingView{"performance-overlay", true}, app),
              "ok");
    EXPECT_EQ(take<CallingWindow>("performance_overlay_snapshot", "window", payload(), CallingView{"main", false}, app),
              "invalid args `window` for command `performance_overlay_snapshot`: the calling web "
              "view shares its window `main` with other views, so the window cannot be supplied");
    EXPECT_EQ(
        take<CallingWindow>("performance_overlay_snapshot", "window", payload(), CallingView{"closed", true}, app),
        "invalid args `window` for command `performance_overlay_snapshot`: window not found");

    struct Queue {
        int entries = 0;
    };
    auto states = std::make_shared<StateRegistry>();
    EXPECT_EQ(take<State<Queue>>("take_pending_auth_links", "state", payload(), {}, app, states),
              "invalid args `state` for command `take_pending_auth_links`: no shared state of "
              "this type is registered with the application");
    states->manage(std::make_shared<Queue>());
    EXPECT_EQ(take<State<Queue>>("take_pending_auth_links", "state", payload(), {}, app, states), "ok");

    // A byte payload does not concern injected values.
    EXPECT_EQ(take<AppRef>("netopt_auto_game", "app", bytes_payload("x"), {}, app), "ok");
}

}  // namespace
}  // namespace od::commands
