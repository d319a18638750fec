/*
 * Compares the text that `render_dashboard` builds from a `SensorSnapshot` with golden strings,
 * and checks the helpers that format byte counts and rates and shorten text. Golden strings use
 * readable tags, which `expand` turns into terminal sequences before the comparison. Two tests
 * compare a whole screen, for a full and an empty record; the others change a few fields and look
 * for one fragment, so a layout change usually shows up in the whole-screen tests first. One test
 * feeds control characters through the machine's text fields and checks that just the dashboard's
 * own sequences and line feeds remain.
 */
#include "sidecar/src/dashboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "snapshot_fixture.h"

namespace od::kelvix {
namespace {

// Golden texts spell the terminal sequences as <tags> for readability.
std::string expand(std::string text) {
    static const std::map<std::string, std::string> tags{
        {"<clear>", "\033[2J\033[H"}, {"<r>", "\033[0m"},      {"<b>", "\033[1m"},       {"<d>", "\033[2m"},
        {"<red>", "\033[31m"},        {"<green>", "\033[32m"}, {"<yellow>", "\033[33m"}, {"<blue>", "\033[34m"},
        {"<magenta>", "\033[35m"},    {"<cyan>", "\033[36m"},  {"<grey>", "\033[90m"}};
    for (const auto& [tag, sequence] : tags) {
        // The search resumes after the inserted sequence, so the replacement text is not scanned
        // again. Tags missing from the map stay in the text as written and make the comparison
        // fail.
        for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + sequence.size())) {
            text.replace(at, tag.size(), sequence);
        }
    }
    return text;
}

// Pins the whole screen, column padding included. The second graphics adapter and the second drive
// lack most readings, which shows the placeholder for each missing value: a grey N/A, a question
// mark for memory and clocks, and a dash for a rate of zero.
TEST(Dashboard, FullRecord) {
    const std::string expected = expand(
        "<clear>"
        "<b><cyan>== KELVIX ==<r> real-time hardware monitor   [<green>admin<r>] "
        "[<green>ring0:PawnIO [AMD-SMN(MMIO), SIO Nuvoton NCT6798]<r>] [<green>NVML<r>]\n"
        "<b><yellow>CPU<r>  AMD Ryzen 9 5900X 12-Core Processor <d>(12c/4t)<r>\n"
        "   temp <yellow>71°C<r>   load <green> 36%<r>   freq 4950 MHz   CCD0 65.5  CCD1 68.0\n"
        "   <d>VCore<r> 1.387V  <d>VSOC<r> 1.100V  <d>Pkg<r> 95W  <d>src<r> <grey>Tctl (SMN/ring0)<r>\n"
        "   <d>cores<r> ▁▅█▁\n"
        "<b><magenta>RAM<r>  12.9GB / 34.4GB (38%)  DDR4 @ 3600 MHz  <d>2x17.2GB<r>\n"
        "<b><green>GPU<r>  NVIDIA GeForce RTX 3080 <d>(NVIDIA)<r>  <green>64°C<r>  load <red> 97%<r>  "
        "8.6GB/10.7GB  1905/9501 MHz  310/320W\n"
        "   <d>hotspot 74C   vram 80C   fan 65% 1850rpm<r>\n"
        "<b><green>GPU<r>  Microsoft Basic Render Driver <d>(Unknown)<r>  <grey>N/A<r>  load <grey>N/A<r>  "
        "?/?  ?/? MHz  <grey>N/A<r>\n"
        "<b><blue>DISKS<r>\n"
        "  <d>[0]<r> Samsung SSD 980 PRO 2TB  NVMe  NVMe   2.00TB  <green>41°C<r>  <green>98% Good<r>  "
        "<d>R<r>   1.5M <d>W<r>   999B <grey>[C:,D:]<r>\n"
        "  <d>[2]<r> ST4000DM004-2CV104 Barr… HDD   SATA       0B  <grey>N/A<r>  <grey>Unknown<r>  "
        "<d>R<r>      - <d>W<r>      -\n"
        "   <grey>C: Données    NTFS  400.0GB / 1.00TB (40%)<r>\n"
        "<b><cyan>BOARD<r>  ASUSTeK COMPUTER INC. ROG STRIX X570-E GAMING  "
        "<d>BIOS 4021 08/09/2021 | SIO Nuvoton NCT6798<r>\n"
        "   System 36C  Chipset 56C  VRM 48C  \n"
        "   <d>fans<r>  CPU Fan 1200  Chassis 1 800\n"
        "   <d>volts<r> +12V 12.096  Vcore 1.392\n"
        "   <d>temps<r> CPU 62  Chipset 56  VRM 48  cpu2 61\n"
        "<grey>Ctrl+C to quit<r>\n");
    EXPECT_EQ(render_dashboard(testing::full_snapshot()), expected);
}

// A default-constructed snapshot must still render. Sections for graphics adapters, fans, voltages
// and board temperatures vanish when they have no entries, while the CPU, RAM, DISKS and BOARD
// headings stay.
TEST(Dashboard, EmptyRecord) {
    const std::string expected = expand(
        "<clear>"
        "<b><cyan>== KELVIX ==<r> real-time hardware monitor   [<red>no-admin<r>] [<yellow>ring0: off ()<r>] "
        "[<grey>no-nvml<r>]\n"
        "<b><yellow>CPU<r>   <d>(0c/0t)<r>\n"
        "   temp <grey>N/A<r>   load <green>  0%<r>   freq 0 MHz\n"
        "   <d>VCore<r> <grey>N/A<r>  <d>VSOC<r> <grey>N/A<r>  <d>Pkg<r> <grey>N/A<r>  <d>src<r> <grey>n/a<r>\n"
        "<b><magenta>RAM<r>  0B / 0B (0%)   @ 0 MHz\n"
        "<b><blue>DISKS<r>\n"
        "<b><cyan>BOARD<r>     <d>BIOS   | SIO <r>\n"
        "<grey>Ctrl+C to quit<r>\n");
    EXPECT_EQ(render_dashboard(SensorSnapshot{}), expected);
}

// Cuts out the one line that starts at the first "   temp ", without its line feed. The marker
// must be present: if it were not found, `substr` would throw for a start past the end.
std::string cpu_readings_line(const SensorSnapshot& s) {
    const std::string text = render_dashboard(s);
    const auto start = text.find("   temp ");
    return text.substr(start, text.find('\n', start) - start);
}

struct ThresholdCase {
    // An empty value stands for a sensor that gave nothing and is shown as a grey N/A, unlike NaN,
    // which counts as a reading.
    std::optional<double> temp;
    float load;
    std::string expected;  // the readings line up to the clock
};

class DashboardThresholds : public ::testing::TestWithParam<ThresholdCase> {};

// The clock is left at its default, so the line ends in "freq 0 MHz" in each case and the table
// needs to spell only the part before it.
TEST_P(DashboardThresholds, ColourReadings) {
    SensorSnapshot s;
    s.cpu.package_temp_c = GetParam().temp;
    s.cpu.usage_percent = GetParam().load;
    EXPECT_EQ(cpu_readings_line(s), expand(GetParam().expected + "   freq 0 MHz"));
}

// Comparisons such as NaN >= 70 are false, so a NaN temperature ends up in the green band rather
// than the red one.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Cases, DashboardThresholds,
                         ::testing::Values(ThresholdCase{69.9, 59.9f, "   temp <green>70°C<r>   load <green> 60%<r>"},
                                           ThresholdCase{70.0, 60.0f, "   temp <yellow>70°C<r>   load <yellow> 60%<r>"},
                                           ThresholdCase{84.9, 89.9f, "   temp <yellow>85°C<r>   load <yellow> 90%<r>"},
                                           ThresholdCase{85.0, 90.0f, "   temp <red>85°C<r>   load <red> 90%<r>"},
                                           ThresholdCase{std::nullopt, 100.0f,
                                                         "   temp <grey>N/A<r>   load <red>100%<r>"},
                                           ThresholdCase{kNan, 5.0f, "   temp <green>NaN°C<r>   load <green>  5%<r>"},
                                           // Ties round to the even digit.
                                           ThresholdCase{42.5, 2.5f, "   temp <green>42°C<r>   load <green>  2%<r>"},
                                           ThresholdCase{43.5, 3.5f, "   temp <green>44°C<r>   load <green>  4%<r>"}));

TEST(Dashboard, LoadGlyphs) {
    SensorSnapshot s;
    // A load picks one of eight glyphs by rounding load / 100 * 7, so 50 gives 3.5, which rounds
    // to 4 (▅). Loads above 100 use the top glyph; negative loads and NaN use the bottom one.
    s.cpu.per_core_usage = {0.0f, 50.0f, 100.0f, 250.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                            7.0f, 7.2f,  21.4f,  92.9f};
    const std::string text = render_dashboard(s);
    // 7 % of 7 steps is 0.49 (▁), 7.2 % is 0.504 (▂), 21.4 % is 1.498 (▂), 92.9 % is 6.503 (█).
    EXPECT_NE(text.find(expand("   <d>cores<r> ▁▅██▁▁▁▂▂█\n")), std::string::npos) << text;
}

TEST(Dashboard, InactiveRegisterAccessShowsItsReasonCut) {
    SensorSnapshot s;
    // The reason is cut to 40 characters including the ellipsis, so 39 of its own remain. The full
    // record shows a 43-character text uncut when register access is active, so the cut belongs to
    // the inactive case.
    s.backends.ring0 = "no ring0 driver available (install PawnIO for CPU/board sensors)";
    EXPECT_NE(render_dashboard(s).find(expand("[<yellow>ring0: off (no ring0 driver available (install Pawn…)<r>]")),
              std::string::npos);
}

TEST(Dashboard, GraphicsPowerWithoutLimitAndPartialExtras) {
    SensorSnapshot s;
    TGpu gpu;
    gpu.name = "Radeon RX 6800";
    gpu.vendor = "AMD";
    gpu.usage_percent = 59.9;
    gpu.mem_total_bytes = 17163091968ULL;
    gpu.core_clock_mhz = 2105;
    // Without a limit the slash and second number are left out. 250.5 is a tie and rounds to the
    // even 250.
    gpu.power_w = 250.5;
    // Of the extra readings this is the sole one set, so the second line must hold it alone, with
    // no placeholder for hotspot or fan.
    gpu.vram_temp_c = 70.0;
    s.gpus.push_back(gpu);
    const std::string text = render_dashboard(s);
    EXPECT_NE(text.find(expand("<b><green>GPU<r>  Radeon RX 6800 <d>(AMD)<r>  <grey>N/A<r>  load <green> 60%<r>  "
                               "?/17.2GB  2105/? MHz  250W\n   <d>vram 70C<r>\n")),
              std::string::npos)
        << text;
}

TEST(Dashboard, DriveHealthColours) {
    const std::map<std::string, std::string> colours{
        {"Good", "<green>"}, {"Caution", "<yellow>"}, {"Bad", "<red>"}, {"Unknown", "<grey>"}, {"", "<grey>"}};
    // The status text alone picks the colour: the percentage stays at 12.5, printed as 12 because
    // the tie goes to the even digit. An empty status is treated like "Unknown", but its blank
    // still shows after the percent sign.
    for (const auto& [status, colour] : colours) {
        SensorSnapshot s;
        TDisk disk;
        disk.health_status = status;
        disk.health_percent = 12.5;
        s.disks.push_back(disk);
        EXPECT_NE(render_dashboard(s).find(expand("  " + colour + "12% " + status + "<r>  ")), std::string::npos)
            << status;
    }
}

TEST(Dashboard, OnlyVolumesWithASizeAreListed) {
    SensorSnapshot s;
    // This volume has a letter but keeps its default size, as a drive without a medium might.
    // Nothing else in the record contains "A:", so searching the whole text for it is enough.
    TVolume empty;
    empty.letter = "A:";
    TVolume usb;
    usb.letter = "F:";
    usb.label = "A very long label";
    usb.fs = "exFAT";
    usb.total_bytes = 64000000000ULL;
    // The unit is chosen before rounding: 999999 is below a million, so it is divided by 1000 and
    // prints as 1000KB, not 1MB.
    usb.used_bytes = 999999;
    usb.used_percent = 0.0015625f;
    s.volumes = {empty, usb};
    const std::string text = render_dashboard(s);
    EXPECT_EQ(text.find("A:"), std::string::npos);
    EXPECT_NE(text.find(expand("   <grey>F: A very lo… exFAT 1000KB / 64.0GB (0%)<r>\n")), std::string::npos) << text;
}

// Each reading is followed by two blanks, the last one included, so the expected line ends in
// blanks. System and Chipset are absent and leave no gap.
TEST(Dashboard, BoardTemperatureLineShowsOnlyPresentReadings) {
    SensorSnapshot s;
    s.motherboard.vrm_temp_c = 51.0;
    EXPECT_NE(render_dashboard(s).find("\n   VRM 51C  \n"), std::string::npos);
}

// Text from the machine with terminal controls in it: a title change (OSC, ended by BEL), a C1
// CSI, a carriage return and DEL.
TEST(Dashboard, ControlCharactersFromTheMachineNeverReachTheTerminal) {
    // The literal is split after \x9B because a hex escape takes in all the hex digits that follow
    // it, and the 2 of "2J" would become part of it. \xC2\x9B is the UTF-8 form of the C1
    // character U+009B.
    const std::string hostile =
        "\033]0;owned\a\xC2\x9B"
        "2J\r\x7F\x01";
    SensorSnapshot s = testing::full_snapshot();
    // Goes through pointers to overwrite the text fields in place. It relies on the full record
    // having at least one graphics adapter, one drive with a volume and one listed volume. A text
    // field added to the dashboard should be added here too, or it goes untested.
    for (std::string* text :
         {&s.cpu.name, &s.cpu.temp_source, &s.ram.mem_type, &s.gpus[0].name, &s.gpus[0].vendor, &s.disks[0].model,
          &s.disks[0].kind, &s.disks[0].bus, &s.disks[0].health_status, &s.disks[0].volumes[0], &s.volumes[0].letter,
          &s.volumes[0].label, &s.volumes[0].fs, &s.motherboard.manufacturer, &s.motherboard.product,
          &s.motherboard.bios_version, &s.motherboard.bios_date, &s.motherboard.superio_chip, &s.backends.ring0}) {
        *text = "x" + hostile;
    }
    // Names in these lists are replaced as well, since they are printed beside their values.
    s.motherboard.fans_rpm = {{"Fan" + hostile, 900}};
    s.motherboard.voltages_v = {{"V" + hostile, 1.0}};
    s.motherboard.temps_c = {{"T" + hostile, 40.0}};
    std::string text = render_dashboard(s);
    // What is left once the dashboard's own sequences are gone holds no control character but
    // line feeds.
    for (const char* own : {"\033[2J", "\033[H", "\033[0m", "\033[1m", "\033[2m", "\033[31m", "\033[32m", "\033[33m",
                            "\033[34m", "\033[35m", "\033[36m", "\033[90m"}) {
        // The search restarts at the same position because erasing moves the following text there.
        for (auto at = text.find(own); at != std::string::npos; at = text.find(own, at)) {
            text.erase(at, std::string_view(own).size());
        }
    }
    // Line feed is the one control byte allowed. C1 characters are encoded in UTF-8 as 0xC2
    // followed by 0x80 to 0x9F, so they are found by looking at two bytes; a check of single bytes
    // below 0x20 would miss them.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F) << "byte " << int{byte} << " at " << i;
        if (byte == 0xC2 && i + 1 < text.size()) {
            EXPECT_FALSE(static_cast<unsigned char>(text[i + 1]) <= 0x9F) << "C1 control at " << i;
        }
    }
    // Each control character becomes one U+FFFD, and the two-byte C1 character also becomes just
    // one. The printable remains such as "]0;owned" and "2J" stay visible but have no effect
    // without their introducer.
    const std::string shown = "x\uFFFD]0;owned\uFFFD\uFFFD2J\uFFFD\uFFFD\uFFFD";
    EXPECT_NE(text.find("CPU  " + shown + " "), std::string::npos) << text;
    // The fan name starts with "Fan" instead of "x", so the leading x is dropped from the expected
    // text.
    EXPECT_NE(text.find("fans  Fan" + shown.substr(1) + " 900"), std::string::npos) << text;
}

// Thresholds are powers of 1000 and are tested on the raw count, so values just under one round up
// to 1000 of the smaller unit. KB and MB have no decimals, GB one and TB two. TB is the largest
// unit, even for the highest 64-bit value.
TEST(FormatBytes, DecimalUnits) {
    const std::map<std::uint64_t, std::string> cases{{0, "0B"},
                                                     {512, "512B"},
                                                     {999, "999B"},
                                                     {1000, "1KB"},
                                                     {2500, "2KB"},  // a tie goes to the even digit
                                                     {3500, "4KB"},
                                                     {999999, "1000KB"},
                                                     {1000000, "1MB"},
                                                     {999999999, "1000MB"},
                                                     {1000000000, "1.0GB"},
                                                     {1250000000, "1.2GB"},
                                                     {999999999999ULL, "1000.0GB"},
                                                     {1000000000000ULL, "1.00TB"},
                                                     {18446744073709551615ULL, "18446744.07TB"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

// Zero gives a dash padded to three characters, not "0B". K is a whole number and M has one
// decimal; there is no larger unit, so the highest 64-bit value is still written in M.
TEST(FormatRate, PerSecond) {
    const std::map<std::uint64_t, std::string> cases{{0, "  -"},
                                                     {1, "1B"},
                                                     {999, "999B"},
                                                     {1000, "1K"},
                                                     {1500, "2K"},
                                                     {2500, "2K"},
                                                     {999999, "1000K"},
                                                     {1000000, "1.0M"},
                                                     {1500000, "1.5M"},
                                                     {1250000, "1.2M"},
                                                     {18446744073709551615ULL, "18446744073709.6M"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(format_rate(n), text) << n;
}

// The limit includes the ellipsis: four characters cut to three leave two and "…". Text that just
// fits is unchanged. Characters of two, three and four bytes each count as one, and a cut never
// splits one.
TEST(TruncateChars, CountsCharactersNotBytes) {
    EXPECT_EQ(truncate_chars("abc", 3), "abc");
    EXPECT_EQ(truncate_chars("abcd", 3), "ab…");
    EXPECT_EQ(truncate_chars("äöüß", 4), "äöüß");
    EXPECT_EQ(truncate_chars("äöüßé", 4), "äöü…");
    EXPECT_EQ(truncate_chars("日本語のディスク", 5), "日本語の…");
    EXPECT_EQ(truncate_chars("𝄞𝄞𝄞", 2), "𝄞…");
    EXPECT_EQ(truncate_chars("", 0), "");
    EXPECT_EQ(truncate_chars("WDC WD40EFRX-68N32N0 Red", 24), "WDC WD40EFRX-68N32N0 Red");
}

}  // namespace
}  // namespace od::kelvix
