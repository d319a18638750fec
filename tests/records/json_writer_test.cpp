/*
 * Pins down the exact bytes that the JSON writer puts out for strings, numbers, records, maps,
 * parsed trees and replies, mostly by comparing with literal text. The small record types at the
 * top each pair a struct with a describe overload, which tells the writer their keys and whether
 * they go out in field order or key order. The random float tests chain the template helpers: the
 * text is checked for its notation and read back, its digits are counted against the standard
 * library's shortest form, and then the JSON reader must return the same bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>

#include "records/json_value.h"
#include "records/json_writer.h"
#include "records/record.h"
#include "records/results.h"

namespace {

using od::json::Style;

// A record whose keys come out in the order of the field calls in its describe, since it does not
// ask for a value tree. It covers a fixed array, a list and an optional.
struct Stick {
    std::string id;
    std::array<std::uint8_t, 2> buttons{};
    std::vector<std::string> tags;
    std::optional<std::string> note;
};

constexpr auto describe(od::json::tag<Stick>) {
    using od::json::field;
    return od::json::record<Stick>("Stick", field("id", &Stick::id), field("buttons", &Stick::buttons),
                                   field("tags", &Stick::tags), field("note", &Stick::note));
}

struct Package {
    std::string name;
    std::string id;
    std::optional<std::string> availableVersion;
    bool canUpdate = false;
    float rate = 0.0f;
};

// Because of as_value_tree the order of the fields here does not show in the text: name is given
// first, yet availableVersion is written first. The rate is affected too: 59.94f is written as
// 59.939998626708984, where a plain float would give 59.94.
constexpr auto describe(od::json::tag<Package>) {
    using od::json::field;
    return od::json::record<Package>("SoftwarePackage", field("name", &Package::name), field("id", &Package::id),
                                     field("availableVersion", &Package::availableVersion),
                                     field("canUpdate", &Package::canUpdate), field("rate", &Package::rate))
        .as_value_tree();
}

struct Request {
    std::string Zeta;
    std::vector<Package> packages;
};

constexpr auto describe(od::json::tag<Request>) {
    using od::json::field;
    // packages is given before Zeta on purpose of the check: only sorting can put Zeta first in
    // the output.
    return od::json::record<Request>("Request", field("packages", &Request::packages), field("Zeta", &Request::Zeta))
        .as_value_tree();
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\t\"\\\x01\xC3\xA9", R"("\t\"\\\u0001é")"},
        {std::string("\b\f\n\r\x1f\x7f/", 7), "\"\\b\\f\\n\\r\\u001f\x7f/\""},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        od::json::write_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, F64Forms) {
    // Decimal exponents from -5 to 15 are written in full and anything outside in e form, so 1e15
    // ends in ".0" but 1e16 is "1e+16", and 0.00001 stays plain but 1e-6 does not. Whole numbers
    // keep ".0", negative zero keeps its sign, and values JSON cannot express become null.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {100000.0, "100000.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.00001, "0.00001"},
        {0.00012, "0.00012"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {2.5, "2.5"},
        {-35.5, "-35.5"},
        {6000.0, "6000.0"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(od::json::f64_text(v), text) << v;
    }
}

TEST(JsonWriter, F32FormsComeFromTheSinglePrecisionValue) {
    // The plain range for floats is -6 to 12, unlike that of doubles: 1e12f is written in full and
    // 1e13f is not. Widening first would show here, as 0.1f turned into a double needs the digits
    // 0.10000000149011612.
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {100000.0f, "100000.0"},
        {1e16f, "1e+16"},
        {0.00001f, "0.00001"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {-0.0f, "-0.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {3.4028235e38f, "3.4028235e+38"},
        {59.94f, "59.94"},
        {60.0f, "60.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(od::json::f32_text(v), text) << v;
    }
}

// Checks the notation rule on one written float and returns the value it reads back as.
template <class F>
F check_notation(const std::string& text, int lo, int hi) {
    std::string_view body = text;
    // The sign plays no part in the notation rule. It is dropped only from this view; the final
    // read uses the whole text, so a lost sign still shows in the returned value.
    if (!body.empty() && body[0] == '-') {
        body.remove_prefix(1);
    }
    auto e = body.find('e');
    int exponent = 0;
    std::string digits;
    if (e != std::string_view::npos) {
        std::string_view mant = body.substr(0, e);
        std::string_view exp = body.substr(e + 1);
        EXPECT_TRUE(!exp.empty() && (exp[0] == '+' || exp[0] == '-')) << text;
        // The exponent has no padding: "1e-7" passes, while the printf form "1e-07" fails.
        EXPECT_NE(exp[1], '0') << text;
        // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over:
        // "+16" is read from "16", "-7" from its sign.
        std::from_chars(exp.data() + (exp[0] == '+' ? 1 : 0), exp.data() + exp.size(), exponent);
        // The e form is allowed only outside lo to hi. With -5 and 15, a text "1e+15" would fail
        // here.
        EXPECT_TRUE(exponent < lo || exponent > hi) << text;
        EXPECT_NE(mant[0], '0') << text;
        // A one-digit mantissa such as in "1e-6" has no point. A longer one, as in "1.5e-7", has
        // it right after the first digit and must not end in a zero.
        if (mant.size() > 1) {
            EXPECT_EQ(mant[1], '.') << text;
            EXPECT_NE(mant.back(), '0') << text;
        }
    } else {
        auto point = body.find('.');
        EXPECT_NE(point, std::string_view::npos) << text;
        EXPECT_LT(point + 1, body.size()) << text;
        std::string_view int_part = body.substr(0, point);
        std::string_view frac = body.substr(point + 1);
        if (int_part == "0") {
            // Counts the zeros after the point to find the exponent: "0.00012" has its first
            // nonzero digit at index 3 of the fraction, which gives -4. Zero itself has no such
            // digit, so callers must leave it out.
            auto nz = frac.find_first_not_of('0');
            exponent = -static_cast<int>(nz) - 1;
        } else {
            EXPECT_NE(int_part[0], '0') << text;
            // "6000.0" has four digits before the point, so its exponent is 3.
            exponent = static_cast<int>(int_part.size()) - 1;
        }
        EXPECT_TRUE(exponent >= lo && exponent <= hi) << text;
        // A lone "0" marks a whole number and is required; any other fraction ending in zero would
        // be longer than needed.
        if (frac != "0") {
            EXPECT_NE(frac.back(), '0') << text;
        }
    }
    F back{};
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(r.ec, std::errc()) << text;
    // Stopping short of the end would mean that only a prefix was a number.
    EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
    return back;
}

// Digits of the shortest round trip, as the standard library finds them.
template <class F>
std::size_t shortest_digit_count(F v) {
    // With no precision given, std::to_chars yields the shortest digits that read back to the same
    // value. The longest double in this form takes 24 characters, so the buffer cannot run out.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    s = s.substr(0, s.find('e'));
    std::size_t n = 0;
    for (char c : s) {
        n += (c >= '0' && c <= '9') ? 1 : 0;
    }
    return n;
}

template <class F>
std::size_t written_digit_count(const std::string& text) {
    std::string_view s = text;
    // Cuts off the exponent so its digits are not counted. A text without an "e" is kept whole,
    // since find then returns npos.
    s = s.substr(0, s.find('e'));
    std::string digits;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // Zeros at either end only place the point, so they are not significant: "6000.0" counts as 1
    // and "0.00012" as 2. Zeros between other digits do count.
    auto first = digits.find_first_not_of('0');
    auto last = digits.find_last_not_of('0');
    return first == std::string::npos ? 1 : last - first + 1;
}

TEST(JsonWriter, RandomF64ValuesRoundTripShortestWithTheNotationRule) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> plain(-1e6, 1e6);
    for (int i = 0; i < 100000; ++i) {
        // Even rounds take raw random bits, which reach extreme exponents and subnormals; odd
        // rounds stay within a million of zero, where the plain form is common. The fixed seed
        // makes a failure repeatable.
        double v = (i % 2 == 0) ? std::bit_cast<double>(rng()) : plain(rng);
        // NaN and the infinities are written as null, which is no number to read back, and the
        // notation check needs a nonzero digit. Negative zero also equals 0 and is skipped.
        if (!std::isfinite(v) || v == 0) {
            continue;
        }
        std::string text = od::json::f64_text(v);
        double back = check_notation<double>(text, -5, 15);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
        ASSERT_EQ(written_digit_count<double>(text), shortest_digit_count(v)) << text;
        // The reader gives back the same bits.
        auto read = od::json::from_text<double>(text);
        ASSERT_TRUE(read.has_value()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(v)) << text;
    }
}

TEST(JsonWriter, RandomF32ValuesRoundTripShortestWithTheNotationRule) {
    std::mt19937 rng(4021);
    std::uniform_real_distribution<float> plain(-1e4f, 1e4f);
    for (int i = 0; i < 100000; ++i) {
        // The generator's result type may be wider than 32 bits, and std::bit_cast needs both
        // sizes equal, hence the cast.
        float v = (i % 2 == 0) ? std::bit_cast<float>(static_cast<std::uint32_t>(rng())) : plain(rng);
        if (!std::isfinite(v) || v == 0) {
            continue;
        }
        std::string text = od::json::f32_text(v);
        float back = check_notation<float>(text, -6, 12);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << text;
        ASSERT_EQ(written_digit_count<float>(text), shortest_digit_count(v)) << text;
        auto read = od::json::from_text<float>(text);
        ASSERT_TRUE(read.has_value()) << text;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(*read), std::bit_cast<std::uint32_t>(v)) << text;
    }
}

TEST(JsonWriter, IntegersAtTheirWidths) {
    struct Widths {
        std::uint8_t a = 255;
        std::int8_t b = -128;
        std::uint32_t c = 4294967295u;
        // Above the signed maximum, so the value wraps: 3221225477 - 4294967296 = -1073741819.
        std::int32_t d = static_cast<std::int32_t>(3221225477u);
        std::uint64_t e = 18446744073709551615ull;
        std::int64_t f = std::numeric_limits<std::int64_t>::min();
        std::uint16_t g = 0;
    };
    Widths w;
    std::string out;
    // The writer places the commas itself; the calls below only give values between the array's
    // begin and end. The 8-bit values must appear as numbers, not as characters.
    od::json::Writer writer(out);
    writer.begin_array();
    writer.value(w.a);
    writer.value(w.b);
    writer.value(w.c);
    writer.value(w.d);
    writer.value(w.e);
    writer.value(w.f);
    writer.value(w.g);
    writer.end_array();
    EXPECT_EQ(out, "[255,-128,4294967295,-1073741819,18446744073709551615,-9223372036854775808,0]");
}

TEST(JsonWriter, RecordsCompactAndPretty) {
    // An absent optional is written as null rather than left out, and an empty list stays "[]"
    // even in the pretty style.
    Stick s{"a", {1, 2}, {}, std::nullopt};
    EXPECT_EQ(od::json::to_json(s), R"({"id":"a","buttons":[1,2],"tags":[],"note":null})");
    EXPECT_EQ(od::json::to_json(s, Style::pretty),
              "{\n  \"id\": \"a\",\n  \"buttons\": [\n    1,\n    2\n  ],\n  \"tags\": [],\n  \"note\": null\n}");
    std::vector<Stick> none;
    EXPECT_EQ(od::json::to_json(none), "[]");
    EXPECT_EQ(od::json::to_json(none, Style::pretty), "[]");
}

TEST(JsonWriter, ValueTreeRecordsComeOutInKeyByteOrder) {
    Request r{"z", {Package{"App", "x.y", std::nullopt, true, 59.94f}}};
    // Uppercase sorts before lowercase; nested records are sorted too, and f32 goes out as f64.
    EXPECT_EQ(od::json::to_json(r),
              R"({"Zeta":"z","packages":[{"availableVersion":null,"canUpdate":true,"id":"x.y","name":"App",)"
              R"("rate":59.939998626708984}]})");
}

TEST(JsonWriter, MapsComeOutInKeyByteOrder) {
    // The hash map has no order of its own, so the sorting is the writer's. The bytes must compare
    // as unsigned: 0xC3 goes last, but as a negative char it would go first.
    std::unordered_map<std::string, std::uint32_t> fans{{"b", 2}, {"B", 3}, {"a", 1}, {"\xC3\xA9", 4}};
    EXPECT_EQ(od::json::to_json(fans), "{\"B\":3,\"a\":1,\"b\":2,\"\xC3\xA9\":4}");
    std::map<std::string, std::vector<int>> empty;
    EXPECT_EQ(od::json::to_json(empty, Style::pretty), "{}");
}

TEST(JsonWriter, TreesWrittenPrettyNestEachLevel) {
    // The input has b before a, and both styles write a first.
    auto v = od::json::parse(R"({"b":[1,{"c":null}],"a":{}})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(od::json::to_text(*v, Style::pretty),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ]\n}");
    EXPECT_EQ(od::json::to_text(*v), R"({"a":{},"b":[1,{"c":null}]})");
}

TEST(JsonWriter, ResultRecords) {
    using od::records::ActionResult;
    using od::records::StatusMessage;
    using od::records::TrimStatus;
    EXPECT_EQ(*od::json::to_reply(StatusMessage{false, ""}), R"({"success":false,"message":""})");
    EXPECT_EQ(*od::json::to_reply(StatusMessage{true, "Listo: \"C:\\Temp\"\nhecho \xC3\xB1"}),
              "{\"success\":true,\"message\":\"Listo: \\\"C:\\\\Temp\\\"\\nhecho \xC3\xB1\"}");
    EXPECT_EQ(*od::json::to_reply(ActionResult{false, "x", true}),
              R"({"success":false,"message":"x","needs_reboot":true})");
    // The second argument is true in both calls, yet has_ssd comes out false when the first is
    // false.
    EXPECT_EQ(*od::json::to_reply(od::records::make_trim_status(false, true)),
              R"({"trim_enabled":false,"has_ssd":false})");
    EXPECT_EQ(*od::json::to_reply(od::records::make_trim_status(true, true)),
              R"({"trim_enabled":true,"has_ssd":true})");
    // A message comes back unchanged when parsed.
    std::string message = "Tab\there \"quoted\" back\\slash \xC3\xA9\x01";
    auto text = od::json::to_reply(StatusMessage{true, message});
    auto back = od::json::parse(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->find("message")->as_string(), message);
}

TEST(JsonWriter, RepliesOfNonRecords) {
    EXPECT_EQ(*od::json::to_reply(), "null");
    EXPECT_EQ(*od::json::to_reply(true), "true");
    EXPECT_EQ(*od::json::to_reply(std::string("a\\b")), R"("a\\b")");
    // Tuples and pairs have no keys, so they become arrays with their members in position order.
    EXPECT_EQ(*od::json::to_reply(std::vector<std::tuple<std::string, bool, std::string>>{{"App", false, "registry"}}),
              R"([["App",false,"registry"]])");
    EXPECT_EQ(*od::json::to_reply(std::pair<std::vector<std::string>, std::vector<std::string>>{}), "[[],[]]");
}

TEST(JsonWriter, PathThatIsNotUtf8FailsTheWriter) {
    struct WithPath {
        std::filesystem::path path;
    };
    std::vector<std::filesystem::path> good{std::filesystem::path("C:/Apps/X")};
    EXPECT_EQ(*od::json::to_json_checked(good), R"(["C:/Apps/X"])");
#ifndef _WIN32
    // The byte 0xFF can occur nowhere in UTF-8. The case is left out on Windows, where paths hold
    // wide characters instead of raw bytes.
    std::vector<std::filesystem::path> bad{std::filesystem::path(std::string("/tmp/\xFF"))};
    auto r = od::json::to_json_checked(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
#endif
}

}  // namespace
