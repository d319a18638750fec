/*
 * Checks the text helpers with tables of inputs and expected results: conversions between UTF-16,
 * UTF-8 and OEM code pages, base64 and hex, case mapping, character classes, trimming, line
 * splitting and number parsing. Most tests loop over their rows and print the row's name or input
 * on a failure, so one bad row does not hide the others. Text outside ASCII is mostly written as
 * raw UTF-8 bytes. The chosen OEM code page outlives a single call, so the test that changes it
 * also puts it back.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace od::text;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One input with two results: lossy keeps every NUL, trimmed drops the NULs at both ends but not
// those between other characters.
struct Utf16Case {
    const char* name;
    std::u16string input;
    std::string lossy;
    std::string trimmed;
};

TEST(Utf16, ToUtf8LossyAndTrimmed) {
    // A pair is joined as 0x10000 + (0x3D << 10) + 0x200 = U+1F600 for D83D DE00. Of two highs
    // before a low, only the first is replaced and the second still pairs. Literals are split
    // where the next letter is a hex digit, which the escape would swallow. Strings with NULs
    // carry their length, since they would otherwise end at the first one.
    const std::vector<Utf16Case> cases = {
        {"ascii", u"abc", "abc", "abc"},
        {"bmp", u"A\u00e9\u20ac", "A\xC3\xA9\xE2\x82\xAC", "A\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone high in the middle",
         u"a\xD800"
         u"b",
         "a" + kFFFD + "b", "a" + kFFFD + "b"},
        {"lone low", u"\xDC00", kFFFD, kFFFD},
        {"high at the end", u"x\xD83D", "x" + kFFFD, "x" + kFFFD},
        {"pair reversed", u"\xDE00\xD83D", kFFFD + kFFFD, kFFFD + kFFFD},
        {"two highs then low", u"\xD83D\xD83D\xDE00", kFFFD + "\xF0\x9F\x98\x80", kFFFD + "\xF0\x9F\x98\x80"},
        {"nuls around", std::u16string(u"\0\0ab\0c\0\0", 8), std::string("\0\0ab\0c\0\0", 8), std::string("ab\0c", 4)},
        {"only nuls", std::u16string(3, u'\0'), std::string(3, '\0'), ""},
        {"empty", u"", "", ""},
        {"nul buffer with lone surrogate", std::u16string(u"\xD800\0\0", 3), kFFFD + std::string(2, '\0'), kFFFD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_to_utf8_lossy(c.input), c.lossy) << c.name;
        EXPECT_EQ(utf16_to_utf8_trimmed(c.input), c.trimmed) << c.name;
    }
}

TEST(Utf16, FromUtf8) {
    struct Case {
        std::string input;
        std::u16string expected;
    };
    // F4 8F BF BF is U+10FFFF, the last code point, and gives the highest surrogate pair. ED A0 80
    // would be the surrogate U+D800; it is not valid UTF-8, and each of its three bytes is
    // replaced on its own.
    const std::vector<Case> cases = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate never passes through
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.input), c.expected) << c.input;
    // Well-formed text survives the round trip.
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x90\x90\x80 \xE2\x9C\x93";
    // The text includes U+10400, so the way there and back also passes through a surrogate pair.
    EXPECT_EQ(utf16_to_utf8_lossy(utf8_to_utf16(text)), text);
}

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    // A sequence that was valid up to where it breaks off gives one U+FFFD, while a byte that can
    // neither start nor continue a character gives one of its own. So E2 82 at the end is one
    // mark, but E0 80 AF is three, because 80 may not follow E0. In the standard example F1 80 80,
    // E1 80 and C2 are three broken beginnings and give three marks before the "b".
    const std::vector<LossyCase> cases = {
        {"ascii", "hello", "hello"},
        {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"literal replacement character", "\xEF\xBF\xBD", kFFFD},
        {"lone continuation", "\x80", kFFFD},
        {"two continuations", "\x80\xBF", repeat(kFFFD, 2)},
        {"overlong slash", "\xC0\xAF", repeat(kFFFD, 2)},
        {"overlong three-byte", "\xE0\x80\xAF", repeat(kFFFD, 3)},
        {"overlong four-byte", "\xF0\x80\x80\xAF", repeat(kFFFD, 4)},
        {"encoded surrogate", "\xED\xA0\x80", repeat(kFFFD, 3)},
        {"encoded low surrogate",
         "a\xED\xBF\xBF"
         "b",
         "a" + repeat(kFFFD, 3) + "b"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(kFFFD, 4)},
        {"F5 lead", "\xF5\x80\x80\x80", repeat(kFFFD, 4)},
        {"FF byte",
         "a\xFF"
         "b",
         "a" + kFFFD + "b"},
        {"truncated three-byte at end", "ab\xE2\x82", "ab" + kFFFD},
        {"truncated three-byte before ascii",
         "\xE2\x82"
         "A",
         kFFFD + "A"},
        {"truncated four-byte before ascii", "\xF0\x9F\x98x", kFFFD + "x"},
        {"lead then another lead", "\xE2\xC3\xA9", kFFFD + "\xC3\xA9"},
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
        {"nul stays", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
        // Text is valid exactly when lossy decoding leaves it unchanged. The row with a literal
        // U+FFFD shows that finding this character in the output does not prove an error.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
    }
}

struct OemCase {
    const char* name;
    unsigned code_page;
    std::string input;
    std::string expected;
};

TEST(Oem, DecodesCodePages) {
    // The same byte can differ between pages: E9 is a capital U with acute accent in 850, and B5
    // is told apart in the next test. With an unknown page ASCII still passes, and each other byte
    // becomes U+FFFD.
    const std::vector<OemCase> cases = {
        {"437 box drawing", 437, "\xC9\xCD\xBB\n\xBA \xBA\n\xC8\xCD\xBC",
         "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n\xE2\x95\x91 \xE2\x95\x91\n\xE2\x95\x9A\xE2\x95\x90\xE2\x95\x9D"},
        {"437 light lines and blocks", 437, "\xB3\xC4\xDB", "\xE2\x94\x82\xE2\x94\x80\xE2\x96\x88"},
        {"437 letters", 437, "\x81\x82\xE1", "\xC3\xBC\xC3\xA9\xC3\x9F"},
        {"850 Spanish", 850,
         "Configuraci\xA2n de energ\xA1"
         "a",
         "Configuraci\xC3\xB3n de energ\xC3\xAD"
         "a"},
        {"850 accented capitals", 850, "\xB5\x90\xD6\xE0\xE9\xA5", "\xC3\x81\xC3\x89\xC3\x8D\xC3\x93\xC3\x9A\xC3\x91"},
        {"850 lower vowels", 850, "\xA0\x82\xA1\xA2\xA3\xA4", "\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA\xC3\xB1"},
        {"ascii unchanged", 850, "Status: OK\r\n", "Status: OK\r\n"},
        {"empty", 437, "", ""},
        {"unknown code page", 99999, "ok\xC9", "ok" + kFFFD},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_code_page(c.input, c.code_page), c.expected) << c.name;
}

TEST(Oem, DecodeOemFollowsTheChosenCodePage) {
    // Expects the starting value, so any test that runs earlier in the same process must have left
    // 437 in place.
    EXPECT_EQ(oem_code_page(), 437u);
    EXPECT_EQ(decode_oem("\xA2"), "\xC3\xB3");      // ó in both pages
    EXPECT_EQ(decode_oem("\xB5"), "\xE2\x95\xA1");  // ╡ in 437
    // Only a byte like B5 shows that the switch took effect, since A2 decodes alike in both pages.
    set_oem_code_page(850);
    EXPECT_EQ(decode_oem("\xB5"), "\xC3\x81");  // Á in 850
    // Puts the starting page back for the tests that follow in this process.
    set_oem_code_page(437);
}

TEST(Base64, Rfc4648Vectors) {
    // One byte leaves 4 spare bits and two bytes leave 2, filled with zeros: "f" is 0x66, split
    // into 011001 and 100000, which gives "Zg" and two padding signs. The last row reaches both
    // "+" and "/" and starts with a NUL.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xFF\xFE\xFB\xEF", 5), "AP/+++8="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
}

TEST(Base64, RejectsMalformedText) {
    // Decoding is strict. Missing or misplaced padding, blanks, line feeds and the URL alphabet
    // are all refused, and so are spare bits that are not zero: the "h" in "Zh==" is 100001, where
    // a single byte must leave its last four bits 0.
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zh==", "Zm9=", "Zm=v", "Zg==Zg==", "Zm9v YmFy", "Zm9v\nYmFy",
                            "Zm9v-_==", "====", "Zm9vY==="}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

TEST(Hex, LowerCase) {
    // The explicit length keeps the leading NUL, which must come out as "00".
    EXPECT_EQ(hex_lower(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
    EXPECT_EQ(hex_lower(""), "");
}

TEST(ToLower, FullMappingWithFinalSigma) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HELLO World 42", "hello world 42"},
        {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C\xC3\x91", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC\xC3\xB1"},
        // Σ at the end of a word is ς, elsewhere σ.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82"},
        {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},
        {"\xCE\xA3", "\xCF\x83"},  // no cased letter before
        {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},
        {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},  // the apostrophe is case-ignorable
        {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},
        // İ expands to i and a combining dot; I stays a dotted i (no Turkish rules).
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        {"I", "i"},
        {"\xC7\x84", "\xC7\x86"},                   // Ǆ
        {"\xE1\xBA\x9E", "\xC3\x9F"},               // ẞ
        {"\xE2\x84\xA6\xE2\x84\xAA", "\xCF\x89k"},  // Ohm and Kelvin signs
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},   // Deseret
        {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},           // Cherokee
        {"\xE2\x92\xB6", "\xE2\x93\x90"},           // circled A (no general category L)
        {"abc\xFF", "abc" + kFFFD},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(to_lower(input), expected) << input;
}

TEST(ToUpper, FullMappingFromSpecialCasing) {
    // The two mappings are not inverses. Capital sharp s stays as it is here although to_lower
    // turns it into the small one, which in turn becomes "SS".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Radeon rx 7800 xt", "RADEON RX 7800 XT"},
        {"\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC\xC3\xB1", "\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C\xC3\x91"},
        // One-to-many: ß, the ﬀ ligature, ŉ and ΐ (three code points).
        {"stra\xC3\x9F"
         "e",
         "STRASSE"},
        {"\xEF\xAC\x80", "FF"},
        {"\xC5\x89", "\xCA\xBCN"},
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},
        // Both sigmas and the final one alike; ı and i without Turkish rules.
        {"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},
        {"\xC4\xB1i", "II"},
        {"\xC7\x86", "\xC7\x84"},                                  // ǆ
        {"\xC2\xB5", "\xCE\x9C"},                                  // micro sign to capital mu
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},                  // Deseret
        {"\xEA\xAD\xB0", "\xE1\x8E\xA0"},                          // Cherokee small letter to its capital
        {"\xE2\x93\x90", "\xE2\x92\xB6"},                          // circled a
        {"\xE1\xBA\x9E\xE2\x84\xAA", "\xE1\xBA\x9E\xE2\x84\xAA"},  // capitals stay
        {"abc\xFF", "ABC" + kFFFD},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(to_upper(input), expected) << input;
}

TEST(Classes, MatchUnicodeProperties) {
    struct Case {
        char32_t c;
        bool white_space, alphabetic, numeric;
    };
    // Numeric is wider than the decimal digits: the fraction BD and the superscript B2 count. The
    // Roman numeral 216B and the ideographic zero 3007 are both alphabetic and numeric, while
    // 4E00, the ideograph for one, is alphabetic only. The zero-width characters 200B and FEFF are
    // not white space.
    const std::vector<Case> cases = {
        {U' ', true, false, false},     {U'\t', true, false, false},     {U'\n', true, false, false},
        {0x0B, true, false, false},     {0x0C, true, false, false},      {U'\r', true, false, false},
        {0x1C, false, false, false},    {0x85, true, false, false},      {0xA0, true, false, false},
        {0x1680, true, false, false},   {0x2003, true, false, false},    {0x2028, true, false, false},
        {0x3000, true, false, false},   {0x200B, false, false, false},   {0xFEFF, false, false, false},
        {U'a', false, true, false},     {U'Z', false, true, false},      {0xE9, false, true, false},
        {0xAA, false, true, false},     {0x3A9, false, true, false},     {0x4E2D, false, true, false},
        {0x345, false, true, false},    {U'_', false, false, false},     {U'7', false, false, true},
        {0x663, false, false, true},    {0xBD, false, false, true},      {0xB2, false, false, true},
        {0x216B, false, true, true},    {0x3007, false, true, true},     {0x4E00, false, true, false},
        {0x1F600, false, false, false}, {0x10FFFF, false, false, false},
    };
    for (const auto& c : cases) {
        // The cast prints the code point as a hex number, in the same form as in the table.
        EXPECT_EQ(is_white_space(c.c), c.white_space) << std::hex << unsigned(c.c);
        EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << unsigned(c.c);
        EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << unsigned(c.c);
        // The expected value is derived from the two columns, so a character in both classes is
        // covered as well.
        EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric) << std::hex << unsigned(c.c);
    }
}

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
    // Unlike the lossy conversions, trim leaves an invalid byte between the blanks as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  \t abc def \r\n", "abc def"},
        {"\xE3\x80\x80x\xC2\xA0", "x"},      // ideographic and no-break spaces
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
        {" \xFF ", "\xFF"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim(input), expected) << input;
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Lines, SplitAtLineFeedsWithoutCarriageReturns) {
    using L = std::vector<std::string_view>;
    // There is always one more line than there are line feeds, so empty text gives one empty line
    // and a closing line feed adds an empty one at the end.
    const std::vector<std::pair<std::string_view, L>> cases = {
        {"", L{""}},
        {"a", L{"a"}},
        {"a\r\nb\n", L{"a", "b", ""}},
        {"a\r\r\n\rb\r", L{"a\r", "\rb"}},  // one CR only, and only before the LF or the end
        {"\n\n", L{"", "", ""}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(lines(input), expected) << input;
}

// Signs, the int32 edges and anything more than digits.
TEST(ParseI32, SignedDecimalWithinRange) {
    // The range is not symmetric: 2147483648 is accepted with a minus sign only. The whole text
    // must be the number, so a blank before it or a letter after it is refused, and twenty nines
    // are too many even for 64 bits.
    const std::vector<std::pair<std::string_view, std::optional<std::int32_t>>> cases = {
        {"0", 0},
        {"+31", 31},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1x", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(parse_i32(input), expected) << input;
}

TEST(ParseHexAfter0x, Lines) {
    // The first "0x" with a small x decides, wherever it stands; "0xg 0x10" has no digit after it
    // and no later one is tried. Digits are read up to the first other character, so "0x1fz" is
    // 0x1f = 31. The value has to fit 32 bits, not the number of digits: nine digits with leading
    // zeros are fine, 0x100000000 is not.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"    Current AC Power Setting Index: 0x00000064", 100u},
        {"0X10", std::nullopt},
        {"ends in 0x", std::nullopt},
        {"0x000000001", 1u},
        {"0x100000000", std::nullopt},
        {"0xffffffff", 0xFFFFFFFFu},
        {"0x1fz", 31u},
        {"0xg 0x10", std::nullopt},
        {"", std::nullopt},
        {"a0xAbC", 0xABCu},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(parse_hex_after_0x(line), expected) << line;
    }
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit counts bytes. In "a\xE2\x9C\x93z" a cut at 3 would fall before the last byte of
    // the check mark, so it moves back to its lead byte at 1 and leaves "a". In the row that is
    // not UTF-8, going back over three continuation bytes meets no lead byte, and the cut stays at
    // 4.
    const std::vector<Case> cases = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},                 // é would need 4 bytes
        {"a\xE2\x9C\x93z", 2, "a"},              // inside ✓ after its lead byte
        {"a\xE2\x9C\x93z", 3, "a"},              // inside ✓ before its last byte
        {"a\xE2\x9C\x93z", 4, "a\xE2\x9C\x93"},  // right after ✓
        {"\xF0\x9F\x92\xA5!", 3, ""},            // 💥 does not fit at all
        {"\xF0\x9F\x92\xA5!", 4, "\xF0\x9F\x92\xA5"},
        {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},  // not UTF-8: cut where it stands
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
