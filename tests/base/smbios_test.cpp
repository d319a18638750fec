/*
 * Tests the SMBIOS parser on tables assembled byte by byte with the fixture, and then against the
 * text dmidecode prints for the same bytes. The synthetic tests join structures into one table,
 * pass it through walk and look at the resulting SmbiosInfo; a few call the string lookup, the
 * type names and the structure list directly. The dmidecode tests run the program through a pipe,
 * split its text into sections by DMI type and let expect_agreement compare them with the parser's
 * result. They skip themselves where the program is not installed.
 */
#include "base/smbios.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>

#include "base/smbios_fixture.h"

namespace od::smbios {
namespace {

using namespace od::smbios::testing;

// Takes the bare structures, so a table starts with the type byte of its first structure and not
// with the 8-byte header that rsmb_answer adds.
SmbiosInfo walk(const Bytes& table) { return parse_smbios_structures(table); }

TEST(Smbios, ReadsBiosBoardAndModules) {
    MemoryDevice a;
    // Bit 15 of the size word is clear, so it counts MiB: 16384 * 1048576 = 17179869184 bytes, the
    // capacity expected below.
    a.size = 16384;
    a.speed = 3200;
    a.attributes = 0x02;
    MemoryDevice b = a;
    b.locator = "DIMM_B1";
    // The second module is the faster one and has another type, so the summary fields show which
    // module each of them was taken from.
    b.speed = 3600;
    b.type = 0x22;
    // The trailing blanks must be gone from the part number in the result.
    b.part_number = "F4-3600C16-16GVKC   ";

    const SmbiosInfo info = walk(concat({bios("AMI", "F31", "10/12/2021"), baseboard("Gigabyte", "X570 AORUS"),
                                         memory_device(a), memory_device(b), end_of_table()}));

    EXPECT_EQ(info.bios_version, "F31");
    EXPECT_EQ(info.bios_date, "10/12/2021");
    EXPECT_EQ(info.board_manufacturer, "Gigabyte");
    EXPECT_EQ(info.board_product, "X570 AORUS");
    ASSERT_EQ(info.modules.size(), 2u);
    EXPECT_EQ(info.modules[0],
              (MemoryModule{"DIMM_A1", 17179869184ULL, 3200, "Kingston", "KF432C16BB/16", "Dual", "DDR4"}));
    EXPECT_EQ(info.modules[1],
              (MemoryModule{"DIMM_B1", 17179869184ULL, 3600, "Kingston", "F4-3600C16-16GVKC", "Dual", "DDR5"}));
    // The type is the first module's, the speed the fastest one's.
    EXPECT_EQ(info.memory_type, "DDR4");
    EXPECT_EQ(info.memory_speed_mhz, 3600u);
}

TEST(Smbios, NoModulesLeavesTypeEmptyAndSpeedZero) {
    // The board keeps the table from being empty; only the type 17 structures are absent.
    const SmbiosInfo info = walk(concat({baseboard("ASUS", "PRIME"), end_of_table()}));
    EXPECT_TRUE(info.modules.empty());
    EXPECT_EQ(info.memory_type, "");
    EXPECT_EQ(info.memory_speed_mhz, 0u);
}

TEST(Smbios, LastBoardStructureWinsEvenWithEmptyStrings) {
    EXPECT_EQ(walk(concat({baseboard("First", "One"), baseboard("Second", "Two")})).board_product, "Two");
    // Two empty strings put two zeros right after the formatted area, which already reads as the
    // end of the string set. String numbers 1 and 2 then find nothing, and the empty results must
    // still replace those of the first board.
    const SmbiosInfo info = walk(concat({baseboard("First", "One"), baseboard("", "")}));
    EXPECT_EQ(info.board_manufacturer, "");
    EXPECT_EQ(info.board_product, "");
}

// One memory device and the capacity expected from it. The length decides which fields exist: the
// fixture drops a write that does not fit, so a row may give an extended size that never reaches
// the table.
struct CapacityCase {
    std::uint8_t length;
    std::uint16_t size;
    std::uint32_t extended;
    std::optional<std::uint64_t> bytes;  // nullopt: the module is not listed
};

class SmbiosCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(SmbiosCapacity, FollowsSizeRules) {
    MemoryDevice m;
    m.length = GetParam().length;
    m.size = GetParam().size;
    m.extended_size = GetParam().extended;
    // A single structure without an end-of-table one; the walk also ends when the bytes run out.
    const SmbiosInfo info = walk(memory_device(m));
    // A slot without capacity is left out of the list altogether, not listed with 0 bytes.
    if (!GetParam().bytes) {
        EXPECT_TRUE(info.modules.empty());
        return;
    }
    ASSERT_EQ(info.modules.size(), 1u);
    EXPECT_EQ(info.modules[0].capacity_bytes, *GetParam().bytes);
}

// The word 0x7FFF hands over to the dword at 0x1C, which needs a length of at least 0x20. With
// 0x22 it is read; with 0x1B it is missing and 0x7FFF counts as plain MiB. In 0x8200 bit 15
// selects KiB: 0x200 = 512, times 1024 gives 524288. The row with 0xFFFFFFFF needs a 64-bit
// product. Length 20 still holds the size word at 0x0C, yet the module is not listed.
INSTANTIATE_TEST_SUITE_P(Cases, SmbiosCapacity,
                         ::testing::Values(CapacityCase{0x54, 0, 0, std::nullopt},             // empty slot
                                           CapacityCase{0x54, 0x8000, 0, std::nullopt},        // 0 KiB
                                           CapacityCase{0x22, 0x7FFF, 16384, 17179869184ULL},  // extended size in MiB
                                           CapacityCase{0x22, 0x7FFF, 0, std::nullopt},        // extended size 0
                                           CapacityCase{0x22, 0x7FFF, 0xFFFFFFFF, 0xFFFFFFFFULL * 1048576ULL},
                                           CapacityCase{0x1B, 0x7FFF, 16384,
                                                        0x7FFFULL * 1048576ULL},        // too short for it
                                           CapacityCase{0x54, 0x8200, 0, 524288ULL},    // KiB
                                           CapacityCase{0x54, 8192, 0, 8589934592ULL},  // MiB
                                           CapacityCase{20, 8192, 0, std::nullopt}));   // shorter than 21

// One memory device and the speed expected from it; as with the capacity, the length decides which
// of the two speed words exist.
struct SpeedCase {
    std::uint8_t length;
    std::uint16_t speed;
    std::uint16_t configured;
    std::uint32_t expected;
};

class SmbiosSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SmbiosSpeed, PrefersConfiguredSpeed) {
    MemoryDevice m;
    m.length = GetParam().length;
    // Any size other than zero would do; without one the module would not be listed and there
    // would be no speed to check.
    m.size = 8192;
    m.speed = GetParam().speed;
    m.configured_speed = GetParam().configured;
    const SmbiosInfo info = walk(memory_device(m));
    ASSERT_EQ(info.modules.size(), 1u);
    EXPECT_EQ(info.modules[0].speed_mhz, GetParam().expected);
}

// The configured speed fills bytes 0x20 and 0x21, so 0x22 is the first length that holds it and
// 0x21 falls back to the plain speed, as does a configured speed of 0. The plain speed fills 0x15
// and 0x16, so length 23 still has it, while 22 and 21 give 0.
INSTANTIATE_TEST_SUITE_P(Cases, SmbiosSpeed,
                         ::testing::Values(SpeedCase{0x54, 3200, 2133, 2133}, SpeedCase{0x54, 3200, 0, 3200},
                                           SpeedCase{0x22, 3200, 2133, 2133}, SpeedCase{0x21, 3200, 2133, 3200},
                                           SpeedCase{0x1C, 3200, 2133, 3200}, SpeedCase{23, 2400, 0, 2400},
                                           SpeedCase{22, 2400, 0, 0}, SpeedCase{21, 2400, 0, 0}));

TEST(Smbios, MemoryTypeNames) {
    // Besides the named codes this pins the gaps 0x19 and 0x1F inside the range, and codes below
    // and above it, all of which must read as "Unknown".
    const std::map<std::uint8_t, std::string_view> names{
        {0x18, "DDR3"},   {0x19, "Unknown"}, {0x1A, "DDR4"},    {0x1B, "LPDDR"},   {0x1C, "LPDDR2"}, {0x1D, "LPDDR3"},
        {0x1E, "LPDDR4"}, {0x1F, "Unknown"}, {0x20, "HBM"},     {0x21, "HBM2"},    {0x22, "DDR5"},   {0x23, "LPDDR5"},
        {0x24, "HBM3"},   {0x12, "Unknown"}, {0x00, "Unknown"}, {0x25, "Unknown"}, {0xFF, "Unknown"}};
    // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
    // character.
    for (const auto& [code, name] : names) EXPECT_EQ(memory_type_name(code), name) << int(code);
}

TEST(Smbios, RankFromLowFourBitsOfAttributes) {
    // 0x12 has a bit set above the low four; 0x12 & 0x0F = 2, so it still means "Dual". A count
    // without a name, such as 3 or 8, gives an empty rank.
    const std::map<std::uint8_t, std::string> ranks{{0x01, "Single"}, {0x02, "Dual"}, {0x04, "Quad"}, {0x03, ""},
                                                    {0x00, ""},       {0x12, "Dual"}, {0x08, ""}};
    for (const auto& [attributes, rank] : ranks) {
        MemoryDevice m;
        m.size = 4096;
        m.attributes = attributes;
        // at(0) throws when no module was listed, so that case fails the test instead of reading
        // past the end of the vector.
        EXPECT_EQ(walk(memory_device(m)).modules.at(0).rank, rank) << int(attributes);
    }
    MemoryDevice short_one;
    short_one.size = 4096;
    // Length 0x1B ends just before the attributes byte at 0x1B, so the value set below never gets
    // into the structure.
    short_one.length = 0x1B;
    short_one.attributes = 0x02;
    EXPECT_EQ(walk(memory_device(short_one)).modules.at(0).rank, "");
}

TEST(Smbios, StringsAreTrimmedAndDecodedLossily) {
    MemoryDevice m;
    m.size = 4096;
    m.part_number = " \tCMK32GX4M2B3200C16  ";
    // The byte 0xFF cannot occur in UTF-8, so it has to come out as one U+FFFD with the text on
    // both sides intact.
    m.manufacturer = std::string("Bad\xFF") + "Maker";
    const MemoryModule module = walk(memory_device(m)).modules.at(0);
    EXPECT_EQ(module.part_number, "CMK32GX4M2B3200C16");
    EXPECT_EQ(module.manufacturer, "Bad\xEF\xBF\xBDMaker");
}

TEST(Smbios, StringLookup) {
    // Offsets 4 to 7 hold the string numbers 1, 3, 0 and 9. The lookups below pass the offset of
    // such a field, not the string number itself.
    const Bytes formatted{2, 8, 0, 0, 1, 3, 0, 9};
    // Empty pieces do not count; a last piece without its zero does.
    const Bytes strings{0, 'A', 0, 0, 'B', 'C', 0, 'D', 'E'};
    // Counting only the pieces with text, "A" is string 1, "BC" string 2 and "DE" string 3. Offset
    // 5 holds 3 and so finds "DE".
    EXPECT_EQ(smbios_string(formatted, strings, 4), "A");
    EXPECT_EQ(smbios_string(formatted, strings, 5), "DE");
    EXPECT_EQ(smbios_string(formatted, strings, 6), "");  // string number 0
    EXPECT_EQ(smbios_string(formatted, strings, 7), "");  // only three strings
    EXPECT_EQ(smbios_string(formatted, strings, 8), "");  // beyond the formatted area
    EXPECT_EQ(smbios_string(formatted, {}, 4), "");
}

TEST(Smbios, FieldsBeyondAShortStructureAreEmpty) {
    MemoryDevice m;
    m.size = 4096;
    // All six strings still follow the shortened area, but the fields at 0x17 and 0x1A that number
    // them are gone. The locator number at 0x10 remains.
    m.length = 0x17;  // the manufacturer field at 0x17 is just outside
    const MemoryModule module = walk(memory_device(m)).modules.at(0);
    EXPECT_EQ(module.slot, "DIMM_A1");
    EXPECT_EQ(module.manufacturer, "");
    EXPECT_EQ(module.part_number, "");
}

TEST(Smbios, TruncatedStructureEndsTheWalkAndKeepsWhatCameBefore) {
    MemoryDevice m;
    m.size = 8192;
    Bytes cut = memory_device(m);
    // The 0x30 bytes left would cover the size word at 0x0C, but a structure whose formatted area
    // is cut short must not be read in part.
    cut.resize(0x30);  // the length byte claims 0x54
    const SmbiosInfo info = walk(concat({baseboard("Board", "Maker"), cut}));
    EXPECT_EQ(info.board_manufacturer, "Board");
    EXPECT_TRUE(info.modules.empty());
}

TEST(Smbios, LengthBelowFourEndsTheWalk) {
    // Type, length and handle alone take four bytes, so a length of 3 cannot be right and gives no
    // reliable place for the next structure. The walk stops there, and the board behind it is not
    // reached.
    Bytes broken{9, 3, 0, 0, 0, 0};
    const SmbiosInfo info = walk(concat({bios("V", "1.0", "01/01/2020"), broken, baseboard("Late", "Board")}));
    EXPECT_EQ(info.bios_version, "1.0");
    EXPECT_EQ(info.board_manufacturer, "");
}

TEST(Smbios, EndOfTableStopsTheWalk) {
    MemoryDevice m;
    m.size = 8192;
    // Both structures after the end marker are well formed, so only the marker of type 127 can
    // keep them out of the result.
    const SmbiosInfo info =
        walk(concat({baseboard("Before", "End"), end_of_table(), memory_device(m), baseboard("After", "End")}));
    EXPECT_EQ(info.board_manufacturer, "Before");
    EXPECT_TRUE(info.modules.empty());
}

TEST(Smbios, UnterminatedStringAreaRunsToTheLastByteAndEndsTheWalk) {
    Bytes board = baseboard("Maker", "Product");
    board.resize(board.size() - 2);  // drop the closing double zero: "...1.0" then nothing
    board.push_back(0);              // "1.0" closed, no second zero
    board.push_back('X');            // last byte, excluded from the string area
    const SmbiosInfo info = walk(board);
    // Strings 1 and 2 lie before the missing end, so they are still found in what is left of the
    // string area.
    EXPECT_EQ(info.board_manufacturer, "Maker");
    EXPECT_EQ(info.board_product, "Product");
}

TEST(Smbios, SkipsOtherTypesAndStructuresWithoutStrings) {
    Bytes other = with_strings(formatted_area(4, 0x30, 0x40), {"CPU socket", "AMD"});
    // With no strings, two zeros follow the formatted area. The walk has to step over both, or it
    // would read the board from the wrong byte.
    Bytes no_strings = with_strings(formatted_area(32, 0x0B, 0x50), {});
    const SmbiosInfo info = walk(concat({other, no_strings, baseboard("M", "P")}));
    EXPECT_EQ(info.board_manufacturer, "M");
}

TEST(Smbios, StructuresInTableOrderWithFieldsOnlyInsideTheirLength) {
    const Bytes table = concat({bios("V", "1.0", "01/01/2020"), cache(0x50, 2, 0x0400),
                                processor("AM5", true, 0x50, 0xFFFF), end_of_table(), baseboard("After", "End")});
    const std::vector<Structure> found = structures(table);
    // Neither the end-of-table structure nor the board behind it is in the list.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].type, 0);
    EXPECT_EQ(found[1].type, 7);
    EXPECT_EQ(found[2].type, 4);
    const Structure& cpu = found[2];
    EXPECT_EQ(cpu.string_at(0x04), "AM5");
    EXPECT_EQ(cpu.byte_at(0x18), 0x41);
    EXPECT_EQ(cpu.word_at(0x1C), 0x50);
    // Bytes 0x26 to 0x29 are the last four of the structure, so this read just fits and gives a
    // real 0 rather than nullopt.
    EXPECT_EQ(cpu.dword_at(0x26), 0u);
    EXPECT_EQ(cpu.byte_at(0x2A), std::nullopt);  // the structure is 0x2A bytes long
    // The first byte is inside and the second is not; a field that is only partly there counts as
    // missing.
    EXPECT_EQ(cpu.word_at(0x29), std::nullopt);
    EXPECT_EQ(cpu.dword_at(0x27), std::nullopt);
}

// ---- Agreement with dmidecode -----------------------------------------------------------------

constexpr const char* kDmidecode = "/usr/sbin/dmidecode";

// Runs dmidecode through the shell and returns what it wrote to standard output, or nullopt when
// it could not be started or did not end with exit code 0. The single quotes keep an argument with
// blanks, such as a path, in one piece.
std::optional<std::string> run_dmidecode(const std::vector<std::string>& args) {
    std::string command = kDmidecode;
    for (const auto& a : args) command += " '" + a + "'";
    // popen captures standard output only; without this, warnings would mix into the output of the
    // tests.
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the program and gives its wait status, which is 0 only after a normal exit
    // with code 0. Output of a failed run is dropped.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

// dmidecode's text output: one map of "Key: value" lines per structure, by DMI type.
std::multimap<int, std::map<std::string, std::string>> dmidecode_sections(const std::string& text) {
    std::multimap<int, std::map<std::string, std::string>> sections;
    // Points at the section of the latest "Handle" line. Later insertions do not move the elements
    // of a multimap, so the pointer stays valid.
    std::map<std::string, std::string>* current = nullptr;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Handle ")) {
            const auto at = line.find("DMI type ");
            // The 9 is the length of "DMI type "; atoi stops at the comma after the number. A
            // handle line without that text goes under -1, where no comparison looks.
            const int type = at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 9);
            // emplace puts an equal key behind the ones already there, so the sections of one type
            // keep the order in which they were printed. expect_agreement needs that order to find
            // the last board and to pair up the modules.
            current = &sections.emplace(type, std::map<std::string, std::string>{})->second;
        } else if (current != nullptr && line.starts_with("\t") && !line.starts_with("\t\t")) {
            // The tab is at index 0, so the key starts at 1. In "\tSize: 16 GB" the colon is at 5,
            // the key is the 4 characters "Size" and the value starts at 7. A line that only opens
            // a list has no ": " and is skipped, as are the entries with two tabs.
            const auto colon = line.find(": ");
            if (colon != std::string::npos) (*current)[line.substr(1, colon - 1)] = line.substr(colon + 2);
        }
    }
    return sections;
}

// Turns a text like "16 GB" into bytes, with units in powers of 1024: 16 << 30 = 17179869184. A
// text that does not start with a number leaves the unit empty and gives 0, which expect_agreement
// takes for an empty slot.
std::uint64_t dmidecode_size(const std::string& text) {
    std::istringstream in(text);
    std::uint64_t n = 0;
    std::string unit;
    in >> n >> unit;
    if (unit == "kB") return n << 10;
    if (unit == "MB") return n << 20;
    if (unit == "GB") return n << 30;
    if (unit == "TB") return n << 40;
    return 0;
}

std::uint32_t dmidecode_speed(const std::map<std::string, std::string>& device) {
    // The keys stand in the parser's order of preference: configured speed first, under either of
    // its two labels, then the plain speed. A key that is missing or "Unknown" passes on to the
    // next, and atoi drops the unit after the number.
    for (const char* key : {"Configured Memory Speed", "Configured Clock Speed", "Speed"}) {
        auto it = device.find(key);
        if (it != device.end() && it->second != "Unknown")
            return static_cast<std::uint32_t>(std::atoi(it->second.c_str()));
    }
    return 0;
}

// A missing key reads as an empty string, so a field dmidecode did not print agrees with a field
// the parser left empty.
std::string value_of(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Whether `ours` (decoded as UTF-8 with U+FFFD for invalid bytes, trimmed of Unicode white space)
// is the text dmidecode printed for the same string. dmidecode prints the raw bytes untrimmed,
// each byte outside printable ASCII as ".", "Not Specified" for string number 0 and "<BAD INDEX>"
// for one past the strings. So each printable ASCII character of ours must be there as it is,
// each other character as one dot per UTF-8 byte, a U+FFFD as one or more dots (the invalid
// bytes it stands for), and the white space we trimmed as blanks or dots at either end.
bool printed_by_dmidecode(const std::string& ours, const std::string& printed) {
    // The second condition covers a string whose own text is "Not Specified".
    if (printed == "Not Specified") return ours.empty() || ours == printed;
    if (printed == "<BAD INDEX>") return ours.empty();
    std::string pattern = "[ .]*";
    for (std::size_t i = 0; i < ours.size();) {
        const auto byte = static_cast<unsigned char>(ours[i]);
        // Takes the length of the character from its lead byte. This relies on the text being
        // valid UTF-8 and on i always standing at the start of a character.
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        // Has to come before the general case: U+FFFD is itself three bytes long and would
        // otherwise demand exactly three dots.
        if (ours.compare(i, length, "\xEF\xBF\xBD") == 0) {
            pattern += "\\.+";
        } else if (byte >= 0x20 && byte < 0x7F) {
            // Escapes what has a meaning in a regular expression, so "a.b (c)" becomes "a\.b
            // \(c\)" between the two end patterns.
            if (std::string_view("\\^$.|?*+()[]{}").find(static_cast<char>(byte)) != std::string_view::npos) {
                pattern += '\\';
            }
            pattern += static_cast<char>(byte);
        } else {
            pattern += "\\.{" + std::to_string(length) + "}";
        }
        i += length;
    }
    pattern += "[ .]*";
    // regex_match has to cover the whole printed text, so an extra character such as the x in
    // "F31x" is a mismatch.
    return std::regex_match(printed, std::regex(pattern));
}

// Tests the comparison by itself and needs no dmidecode, so it runs on every machine.
TEST(SmbiosAgainstDmidecode, ComparisonFollowsHowDmidecodePrints) {
    struct Case {
        std::string ours, printed;
        bool same;
    };
    const std::vector<Case> cases{
        {"F31", "F31", true},
        {"F31", "F32", false},
        {"F31", "F31x", false},
        // We trim, dmidecode does not; tabs around a text print as dots.
        {"Vendor", "  Vendor   ", true},
        {"1.0", ".1.0.", true},
        {"", "   ", true},
        // Dots and parentheses of the text itself are no wildcards.
        {"a.b (c)", "a.b (c)", true},
        {"a.b (c)", "axb (c)", false},
        // One invalid byte or several; a valid two-byte character.
        {"Micr\uFFFDn", "Micr.n", true},
        {"Micr\uFFFDn", "Micr...n", true},
        {"Micr\uFFFDn", "Micron", false},
        {"\u00C9lan", "..lan", true},
        {"\u00C9lan", ".lan", false},
        // String number 0, and one past the strings.
        {"", "Not Specified", true},
        {"X", "Not Specified", false},
        {"", "<BAD INDEX>", true},
    };
    for (const auto& [ours, printed, same] : cases) {
        EXPECT_EQ(printed_by_dmidecode(ours, printed), same)
            << "ours \"" << ours << "\", printed \"" << printed << "\"";
    }
}

// Compares the parser's result with dmidecode's text for the same table. BIOS and board come from
// the last section of their type, because the last structure wins in the parser too; with no such
// section nothing is compared.
void expect_agreement(const SmbiosInfo& info, const std::string& dmidecode_text) {
    const auto sections = dmidecode_sections(dmidecode_text);
    if (auto last_bios = sections.equal_range(0); last_bios.first != last_bios.second) {
        const auto& bios = std::prev(last_bios.second)->second;
        EXPECT_PRED2(printed_by_dmidecode, info.bios_version, value_of(bios, "Version"));
        EXPECT_PRED2(printed_by_dmidecode, info.bios_date, value_of(bios, "Release Date"));
    }
    if (auto last_board = sections.equal_range(2); last_board.first != last_board.second) {
        const auto& board = std::prev(last_board.second)->second;
        EXPECT_PRED2(printed_by_dmidecode, info.board_manufacturer, value_of(board, "Manufacturer"));
        EXPECT_PRED2(printed_by_dmidecode, info.board_product, value_of(board, "Product Name"));
    }
    // Sections of filled slots only, in printed order, so that index i means the same device here
    // and in info.modules.
    std::vector<const std::map<std::string, std::string>*> populated;
    for (auto [it, end] = sections.equal_range(17); it != end; ++it) {
        if (dmidecode_size(value_of(it->second, "Size")) != 0) populated.push_back(&it->second);
    }
    // The loop below uses one index for both lists, so a difference in count has to end the
    // function here.
    ASSERT_EQ(info.modules.size(), populated.size());
    for (std::size_t i = 0; i < populated.size(); ++i) {
        const auto& device = *populated[i];
        const MemoryModule& module = info.modules[i];
        EXPECT_PRED2(printed_by_dmidecode, module.slot, value_of(device, "Locator"));
        EXPECT_EQ(module.capacity_bytes, dmidecode_size(value_of(device, "Size")));
        EXPECT_EQ(module.speed_mhz, dmidecode_speed(device));
        EXPECT_PRED2(printed_by_dmidecode, module.manufacturer, value_of(device, "Manufacturer"));
        EXPECT_PRED2(printed_by_dmidecode, module.part_number, value_of(device, "Part Number"));
        // dmidecode has names for types that the parser reports as "Unknown", so only a type the
        // parser did name is compared.
        if (module.mem_type_str != "Unknown") {
            EXPECT_EQ(module.mem_type_str, value_of(device, "Type"));
        }
        const std::string rank = value_of(device, "Rank");
        // Any other rank, and a section without a rank line, must be empty on our side.
        EXPECT_EQ(module.rank, rank == "1" ? "Single" : rank == "2" ? "Dual" : rank == "4" ? "Quad" : "");
    }
}

bool dmidecode_installed() { return ::access(kDmidecode, X_OK) == 0; }

TEST(SmbiosAgainstDmidecode, SyntheticTableReadsTheSame) {
    if (!dmidecode_installed()) GTEST_SKIP() << "dmidecode is not installed";
    MemoryDevice a;
    // 0x7FFF sends both readers to the extended size: 65536 MiB, which is 64 GiB.
    a.size = 0x7FFF;
    a.extended_size = 65536;
    a.speed = 4800;
    a.configured_speed = 4400;
    a.type = 0x22;
    a.attributes = 0x01;
    a.manufacturer = "G.Sk\xC3\xADll";
    // Its size stays 0, so it has to be dropped on both sides for the remaining modules to line
    // up.
    MemoryDevice empty;
    empty.locator = "DIMM_A2";
    empty.handle = 0x12;
    MemoryDevice b;
    // Bit 15 selects KiB, so this module has 512 * 1024 = 524288 bytes.
    b.size = 0x8000 | 512;
    // The structure ends right after the attributes byte, so it has neither extended size nor
    // configured speed, and both readers must use the plain speed.
    b.length = 0x1C;
    b.speed = 2400;
    b.locator = "SODIMM";
    // Blanks and a tab around a text with a Latin-1 byte, and a trailing no-break space below.
    b.manufacturer = " Micr\xF3n\t";
    b.part_number = "MTA  ";
    b.handle = 0x13;
    const Bytes table = concat({bios("American Megatrends", "\t1.A0 ", "03/04/2022"),
                                baseboard("Micro-Star International Co., Ltd.", "MAG B550 TOMAHAWK (MS-7C91) \xC2\xA0"),
                                memory_device(a), memory_device(empty), memory_device(b), end_of_table()});

    // dmidecode's dump format: a 64-bit entry point at 0, the table at 32.
    Bytes dump(32, 0);
    const char anchor[] = "_SM3_";
    // Copies the five letters without the closing zero of the array.
    std::copy(anchor, anchor + 5, dump.begin());
    dump[6] = 0x18;  // entry point length
    dump[7] = 3;     // version 3.3.0
    dump[8] = 3;
    dump[10] = 1;  // entry point revision
    put_dword(dump, 12, static_cast<std::uint32_t>(table.size()));
    put_dword(dump, 16, 32);  // table address
    // The 24 bytes of the entry point must add up to 0 modulo 256. Byte 5 is still 0 while the sum
    // is taken and then gets what is missing; for a sum of 0 the cast turns 0x100 back into 0.
    std::uint8_t sum = 0;
    for (int i = 0; i < 0x18; ++i) sum = static_cast<std::uint8_t>(sum + dump[i]);
    dump[5] = static_cast<std::uint8_t>(0x100 - sum);
    dump.insert(dump.end(), table.begin(), table.end());

    // The process id keeps test processes that run at the same time from sharing one file.
    const auto path = std::filesystem::temp_directory_path() / ("kelvix_dmi_" + std::to_string(::getpid()) + ".bin");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dmidecode opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
    const auto text = run_dmidecode({"--from-dump", path.string()});
    // Removed before the result is checked, so a failed run leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(text.has_value());

    const SmbiosInfo info = walk(table);
    // Of the three slots the empty one is not listed. Checking the count here rules out an
    // agreement in which both sides found nothing.
    ASSERT_EQ(info.modules.size(), 2u);
    expect_agreement(info, *text);
}

TEST(SmbiosAgainstDmidecode, HostTableReadsTheSame) {
    if (!dmidecode_installed()) GTEST_SKIP() << "dmidecode is not installed";
    // The file is often readable by root only, so a missing permission skips the test instead of
    // failing it.
    if (::access("/sys/firmware/dmi/tables/DMI", R_OK) != 0) {
        GTEST_SKIP() << "this machine's SMBIOS table is not readable";
    }
    // Asks only for the types that expect_agreement compares: BIOS, board and memory devices.
    const auto text = run_dmidecode({"-t", "0", "-t", "2", "-t", "17"});
    ASSERT_TRUE(text.has_value());
    std::ifstream in("/sys/firmware/dmi/tables/DMI", std::ios::binary);
    // The file holds the structures without an entry point in front, so its bytes can go to walk
    // as they are.
    const Bytes table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    expect_agreement(walk(table), *text);
}

}  // namespace
}  // namespace od::smbios
