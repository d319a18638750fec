#include "sidecar/src/dashboard.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace od::kelvix {
namespace {

constexpr std::string_view kClear = "\033[2J\033[H";
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kBlue = "\033[34m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kCyan = "\033[36m";
constexpr std::string_view kGrey = "\033[90m";

constexpr std::string_view kGlyphs[8] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

// Rounded to `decimals` places, an exact tie going to the even digit.
template <class Float>
std::string fixed(Float value, int decimals) {
    if (std::isnan(value)) return "NaN";
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

std::size_t char_count(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t n = char_count(text); n < width; ++n) out += ' ';
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::string out;
    for (std::size_t n = char_count(text); n < width; ++n) out += ' ';
    out += text;
    return out;
}

// Text from the machine (drive models, labels, firmware strings, mount points, sensor names) with
// every control character replaced: an ESC or a C1 control in a model name would otherwise move
// the cursor, retitle the terminal or worse. The JSON form keeps its own escaping.
std::string plain(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        const bool c0_or_delete = byte < 0x20 || byte == 0x7F;
        const bool c1 = byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
        if (c0_or_delete || c1) {
            out += "\uFFFD";
            if (c1) ++i;
        } else {
            out += utf8[i];
        }
    }
    return out;
}

std::string missing_text() { return std::string(kGrey) + "N/A" + std::string(kReset); }

// A value that is not a number is below both bounds.
template <class Float>
std::string_view colour_for(Float value, Float yellow_from, Float red_from) {
    if (value >= red_from) return kRed;
    if (value >= yellow_from) return kYellow;
    return kGreen;
}

std::string temperature_text(std::optional<double> celsius) {
    if (!celsius) return missing_text();
    return std::string(colour_for(*celsius, 70.0, 85.0)) + fixed(*celsius, 0) + "°C" + std::string(kReset);
}

template <class Float>
std::string load_text(Float percent) {
    return std::string(colour_for(percent, Float{60}, Float{90})) + pad_left(fixed(percent, 0), 3) + "%" +
           std::string(kReset);
}

std::string optional_fixed(std::optional<double> value, int decimals, std::string_view unit) {
    if (!value) return missing_text();
    return fixed(*value, decimals) + std::string(unit);
}

template <class T>
std::string number_or_question(std::optional<T> value) {
    return value ? std::to_string(*value) : std::string("?");
}

std::string bytes_or_question(std::optional<std::uint64_t> value) {
    return value ? format_bytes(*value) : std::string("?");
}

std::size_t glyph_index(float load) {
    const float scaled = std::round(load / 100.0f * 7.0f);  // halves away from zero
    if (!(scaled > 0.0f)) return 0;
    return scaled >= 7.0f ? 7 : static_cast<std::size_t>(scaled);
}

template <class Range, class Fn>
std::string join(const Range& range, std::string_view separator, Fn&& item) {
    std::string out;
    bool first = true;
    for (const auto& element : range) {
        if (!first) out += separator;
        first = false;
        out += item(element);
    }
    return out;
}

std::string styled(std::string_view style, std::string_view text) {
    std::string out(style);
    out += text;
    out += kReset;
    return out;
}

std::string heading(std::string_view colour, std::string_view text) {
    return std::string(kBold) + std::string(colour) + std::string(text) + std::string(kReset);
}

void header_line(const TBackends& b, std::string& out) {
    const std::string rights = b.elevated ? styled(kGreen, "admin") : styled(kRed, "no-admin");
    const std::string status = plain(b.ring0);
    const std::string ring0 = b.ring0_active ? styled(kGreen, "ring0:" + status)
                                             : styled(kYellow, "ring0: off (" + truncate_chars(status, 40) + ")");
    const std::string nvml = b.nvml_active ? styled(kGreen, "NVML") : styled(kGrey, "no-nvml");
    out += heading(kCyan, "== KELVIX ==");
    out += " real-time hardware monitor   [" + rights + "] [" + ring0 + "] [" + nvml + "]\n";
}

void cpu_lines(const TCpu& cpu, std::string& out) {
    out += heading(kYellow, "CPU") + "  " + plain(cpu.name) + " " +
           styled(kDim, "(" + std::to_string(cpu.physical_cores) + "c/" + std::to_string(cpu.logical_cores) + "t)") +
           "\n";

    out += "   temp " + temperature_text(cpu.package_temp_c);
    out += "   load " + load_text(cpu.usage_percent);
    out += "   freq " + std::to_string(cpu.frequency_mhz) + " MHz";
    if (!cpu.ccd_temp_c.empty()) {
        std::size_t i = 0;
        out += "   " +
               join(cpu.ccd_temp_c, "  ", [&](double t) { return "CCD" + std::to_string(i++) + " " + fixed(t, 1); });
    }
    out += "\n";

    out += "   " + styled(kDim, "VCore") + " " + optional_fixed(cpu.vcore_v, 3, "V");
    out += "  " + styled(kDim, "VSOC") + " " + optional_fixed(cpu.vsoc_v, 3, "V");
    out += "  " + styled(kDim, "Pkg") + " " + optional_fixed(cpu.package_power_w, 0, "W");
    out += "  " + styled(kDim, "src") + " " + styled(kGrey, cpu.temp_source.empty() ? "n/a" : plain(cpu.temp_source)) +
           "\n";

    if (!cpu.per_core_usage.empty()) {
        out += "   " + styled(kDim, "cores") + " ";
        for (const float load : cpu.per_core_usage) out += kGlyphs[glyph_index(load)];
        out += "\n";
    }
}

void ram_line(const TRam& ram, std::string& out) {
    out += heading(kMagenta, "RAM") + "  " + format_bytes(ram.used_bytes) + " / " + format_bytes(ram.total_bytes) +
           " (" + fixed(ram.used_percent, 0) + "%)  " + plain(ram.mem_type) + " @ " +
           std::to_string(ram.frequency_mhz) + " MHz";
    if (!ram.modules.empty()) {
        out += "  " + styled(kDim, std::to_string(ram.modules.size()) + "x" +
                                       format_bytes(ram.modules.front().capacity_bytes));
    }
    out += "\n";
}

void gpu_lines(const TGpu& gpu, std::string& out) {
    out += heading(kGreen, "GPU") + "  " + plain(gpu.name) + " " + styled(kDim, "(" + plain(gpu.vendor) + ")");
    out += "  " + temperature_text(gpu.temp_c);
    out += "  load " + (gpu.usage_percent ? load_text(*gpu.usage_percent) : missing_text());
    out += "  " + bytes_or_question(gpu.mem_used_bytes) + "/" + bytes_or_question(gpu.mem_total_bytes);
    out += "  " + number_or_question(gpu.core_clock_mhz) + "/" + number_or_question(gpu.mem_clock_mhz) + " MHz";
    out += "  ";
    if (gpu.power_w) {
        out += fixed(*gpu.power_w, 0);
        if (gpu.power_limit_w) out += "/" + fixed(*gpu.power_limit_w, 0);
        out += "W";
    } else {
        out += missing_text();
    }
    out += "\n";

    std::vector<std::string> items;
    if (gpu.hotspot_c) items.push_back("hotspot " + fixed(*gpu.hotspot_c, 0) + "C");
    if (gpu.vram_temp_c) items.push_back("vram " + fixed(*gpu.vram_temp_c, 0) + "C");
    if (gpu.fan_percent) {
        std::string fan = "fan " + std::to_string(*gpu.fan_percent) + "%";
        if (gpu.fan_rpm) fan += " " + std::to_string(*gpu.fan_rpm) + "rpm";
        items.push_back(std::move(fan));
    }
    if (!items.empty()) {
        out += "   " + styled(kDim, join(items, "   ", [](const std::string& s) { return s; })) + "\n";
    }
}

std::string health_text(const TDisk& disk) {
    std::string_view colour = kGrey;
    if (disk.health_status == "Good")
        colour = kGreen;
    else if (disk.health_status == "Caution")
        colour = kYellow;
    else if (disk.health_status == "Bad")
        colour = kRed;
    const std::string status = plain(disk.health_status);
    std::string body = disk.health_percent ? fixed(*disk.health_percent, 0) + "% " + status : status;
    return styled(colour, body);
}

void disk_line(const TDisk& disk, std::string& out) {
    out += "  " + styled(kDim, "[" + std::to_string(disk.index) + "]") + " ";
    out += pad_right(truncate_chars(plain(disk.model), 24), 24) + " " + pad_right(plain(disk.kind), 5) + " " +
           pad_right(plain(disk.bus), 5) + " " + pad_left(format_bytes(disk.size_bytes), 7);
    out += "  " + temperature_text(disk.temperature_c) + "  " + health_text(disk);
    out += "  " + styled(kDim, "R") + pad_left(format_rate(disk.read_bytes_per_sec), 7);
    out += " " + styled(kDim, "W") + pad_left(format_rate(disk.write_bytes_per_sec), 7);
    if (!disk.volumes.empty()) {
        out += " " + styled(kGrey, "[" + join(disk.volumes, ",", [](const std::string& s) { return plain(s); }) + "]");
    }
    out += "\n";
}

void volume_line(const TVolume& volume, std::string& out) {
    out += "   " +
           styled(kGrey, plain(volume.letter) + " " + pad_right(truncate_chars(plain(volume.label), 10), 10) + " " +
                             pad_right(plain(volume.fs), 5) + " " + format_bytes(volume.used_bytes) + " / " +
                             format_bytes(volume.total_bytes) + " (" + fixed(volume.used_percent, 0) + "%)") +
           "\n";
}

void board_lines(const TMobo& board, std::string& out) {
    out += heading(kCyan, "BOARD") + "  " + plain(board.manufacturer) + " " + plain(board.product) + "  " +
           styled(kDim, "BIOS " + plain(board.bios_version) + " " + plain(board.bios_date) + " | SIO " +
                            plain(board.superio_chip)) +
           "\n";

    if (board.system_temp_c || board.chipset_temp_c || board.vrm_temp_c) {
        out += "   ";
        if (board.system_temp_c) out += "System " + fixed(*board.system_temp_c, 0) + "C  ";
        if (board.chipset_temp_c) out += "Chipset " + fixed(*board.chipset_temp_c, 0) + "C  ";
        if (board.vrm_temp_c) out += "VRM " + fixed(*board.vrm_temp_c, 0) + "C  ";
        out += "\n";
    }
    if (!board.fans_rpm.empty()) {
        out +=
            "   " + styled(kDim, "fans") + "  " +
            join(board.fans_rpm, "  ", [](const auto& e) { return plain(e.first) + " " + std::to_string(e.second); }) +
            "\n";
    }
    if (!board.voltages_v.empty()) {
        out += "   " + styled(kDim, "volts") + " " +
               join(board.voltages_v, "  ", [](const auto& e) { return plain(e.first) + " " + fixed(e.second, 3); }) +
               "\n";
    }
    if (!board.temps_c.empty()) {
        out += "   " + styled(kDim, "temps") + " " +
               join(board.temps_c, "  ", [](const auto& e) { return plain(e.first) + " " + fixed(e.second, 0); }) +
               "\n";
    }
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
    const double n = static_cast<double>(bytes);
    if (bytes < 1000) return std::to_string(bytes) + "B";
    if (bytes < 1000000) return fixed(n / 1e3, 0) + "KB";
    if (bytes < 1000000000) return fixed(n / 1e6, 0) + "MB";
    if (bytes < 1000000000000) return fixed(n / 1e9, 1) + "GB";
    return fixed(n / 1e12, 2) + "TB";
}

std::string format_rate(std::uint64_t bytes_per_second) {
    const double n = static_cast<double>(bytes_per_second);
    if (bytes_per_second == 0) return "  -";
    if (bytes_per_second < 1000) return std::to_string(bytes_per_second) + "B";
    if (bytes_per_second < 1000000) return fixed(n / 1e3, 0) + "K";
    return fixed(n / 1e6, 1) + "M";
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    if (char_count(text) <= max_chars) return std::string(text);
    const std::size_t keep = max_chars == 0 ? 0 : max_chars - 1;
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (chars == keep) break;
            ++chars;
        }
        ++end;
    }
    return std::string(text.substr(0, end)) + "…";
}

std::string render_dashboard(const SensorSnapshot& s) {
    std::string out;
    out.reserve(2048);
    out += kClear;
    header_line(s.backends, out);
    cpu_lines(s.cpu, out);
    ram_line(s.ram, out);
    for (const TGpu& gpu : s.gpus) gpu_lines(gpu, out);
    out += heading(kBlue, "DISKS") + "\n";
    for (const TDisk& disk : s.disks) disk_line(disk, out);
    for (const TVolume& volume : s.volumes) {
        if (volume.total_bytes != 0) volume_line(volume, out);
    }
    board_lines(s.motherboard, out);
    out += styled(kGrey, "Ctrl+C to quit") + "\n";
    return out;
}

}  // namespace od::kelvix
