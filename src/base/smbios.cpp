#include "base/smbios.h"

#include <algorithm>

#include "base/text.h"

namespace od::smbios {
namespace {

constexpr std::uint8_t kTypeBios = 0;
constexpr std::uint8_t kTypeBaseboard = 2;
constexpr std::uint8_t kTypeMemoryDevice = 17;
constexpr std::uint8_t kTypeEndOfTable = 127;

std::uint16_t word_at(std::span<const std::uint8_t> s, std::size_t offset) {
    return static_cast<std::uint16_t>(s[offset] | (s[offset + 1] << 8));
}

std::uint32_t dword_at(std::span<const std::uint8_t> s, std::size_t offset) {
    return static_cast<std::uint32_t>(s[offset]) | (static_cast<std::uint32_t>(s[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(s[offset + 2]) << 16) | (static_cast<std::uint32_t>(s[offset + 3]) << 24);
}

std::string_view rank_name(std::uint8_t attributes) {
    switch (attributes & 0x0F) {
        case 1: return "Single";
        case 2: return "Dual";
        case 4: return "Quad";
        default: return "";
    }
}

}  // namespace

std::string_view memory_type_name(std::uint8_t code) {
    switch (code) {
        case 0x18: return "DDR3";
        case 0x1A: return "DDR4";
        case 0x1B: return "LPDDR";
        case 0x1C: return "LPDDR2";
        case 0x1D: return "LPDDR3";
        case 0x1E: return "LPDDR4";
        case 0x20: return "HBM";
        case 0x21: return "HBM2";
        case 0x22: return "DDR5";
        case 0x23: return "LPDDR5";
        case 0x24: return "HBM3";
        default: return "Unknown";
    }
}

std::string smbios_string(std::span<const std::uint8_t> formatted, std::span<const std::uint8_t> strings,
                          std::size_t field_offset) {
    if (field_offset >= formatted.size()) return {};
    std::size_t wanted = formatted[field_offset];
    if (wanted == 0) return {};
    std::size_t pos = 0;
    while (pos < strings.size()) {
        if (strings[pos] == 0) {  // empty pieces do not count
            ++pos;
            continue;
        }
        const auto begin = strings.begin() + static_cast<std::ptrdiff_t>(pos);
        const auto end = std::find(begin, strings.end(), std::uint8_t{0});
        if (--wanted == 0) {
            const std::string_view bytes(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(end - begin));
            const std::string decoded = text::utf8_lossy(bytes);
            return std::string(text::trim(decoded));
        }
        pos = static_cast<std::size_t>(end - strings.begin());
    }
    return {};
}

std::optional<MemoryModule> memory_module(const Structure& device) {
    const std::span<const std::uint8_t> formatted = device.formatted;
    const std::span<const std::uint8_t> strings = device.strings;
    const std::size_t length = formatted.size();
    if (length < 21) return std::nullopt;
    const std::uint16_t size = word_at(formatted, 0x0C);
    if (size == 0) return std::nullopt;  // no module installed

    MemoryModule module;
    if (size == 0x7FFF && length >= 32) {
        module.capacity_bytes = static_cast<std::uint64_t>(dword_at(formatted, 0x1C)) * 1048576u;
    } else if ((size & 0x8000) != 0) {
        module.capacity_bytes = static_cast<std::uint64_t>(size & 0x7FFF) * 1024u;
    } else {
        module.capacity_bytes = static_cast<std::uint64_t>(size) * 1048576u;
    }
    module.mem_type_str = std::string(memory_type_name(formatted[0x12]));
    if (length > 22) {
        module.speed_mhz = word_at(formatted, 0x15);
        if (length >= 34) {
            const std::uint16_t configured = word_at(formatted, 0x20);
            if (configured != 0) module.speed_mhz = configured;
        }
    }
    if (length >= 28) module.rank = std::string(rank_name(formatted[0x1B]));
    module.slot = smbios_string(formatted, strings, 0x10);
    module.manufacturer = smbios_string(formatted, strings, 0x17);
    module.part_number = smbios_string(formatted, strings, 0x1A);
    if (module.capacity_bytes == 0) return std::nullopt;
    return module;
}

std::optional<std::uint8_t> Structure::byte_at(std::size_t offset) const {
    if (offset >= formatted.size()) return std::nullopt;
    return formatted[offset];
}

std::optional<std::uint16_t> Structure::word_at(std::size_t offset) const {
    if (offset + 2 > formatted.size()) return std::nullopt;
    return smbios::word_at(formatted, offset);
}

std::optional<std::uint32_t> Structure::dword_at(std::size_t offset) const {
    if (offset + 4 > formatted.size()) return std::nullopt;
    return smbios::dword_at(formatted, offset);
}

std::string Structure::string_at(std::size_t offset) const { return smbios_string(formatted, strings, offset); }

std::vector<Structure> structures(std::span<const std::uint8_t> table) {
    std::vector<Structure> found;
    const std::size_t n = table.size();
    std::size_t offset = 0;
    while (n >= 4 && offset + 4 <= n) {
        const std::uint8_t type = table[offset];
        const std::uint8_t length = table[offset + 1];
        if (length < 4 || offset + length > n) break;

        const std::size_t e = offset + length;
        std::size_t p = e;
        if (e + 1 < n) {
            p = n - 1;  // no double zero: the string area runs to the last byte, exclusive
            for (std::size_t i = e; i + 1 < n; ++i) {
                if (table[i] == 0 && table[i + 1] == 0) {
                    p = i;
                    break;
                }
            }
        }
        if (type == kTypeEndOfTable) break;
        found.push_back(Structure{type, table.subspan(offset, length), table.subspan(e, p - e)});
        offset = p + 2;
    }
    return found;
}

SmbiosInfo parse_smbios_structures(std::span<const std::uint8_t> table) {
    SmbiosInfo info;
    for (const Structure& s : structures(table)) {
        if (s.type == kTypeBios) {
            info.bios_version = s.string_at(0x05);
            info.bios_date = s.string_at(0x08);
        } else if (s.type == kTypeBaseboard) {
            info.board_manufacturer = s.string_at(0x04);
            info.board_product = s.string_at(0x05);
        } else if (s.type == kTypeMemoryDevice) {
            if (auto module = memory_module(s)) info.modules.push_back(std::move(*module));
        }
    }
    if (!info.modules.empty()) {
        info.memory_type = info.modules.front().mem_type_str;
        for (const auto& m : info.modules) info.memory_speed_mhz = std::max(info.memory_speed_mhz, m.speed_mhz);
    }
    return info;
}

}  // namespace od::smbios
