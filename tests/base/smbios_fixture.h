#pragma once
// Builders of SMBIOS structure tables for tests, byte by byte as firmware lays them out.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace od::smbios::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_word(Bytes& b, std::size_t offset, std::uint16_t v) {
    if (offset + 2 > b.size()) return;
    b[offset] = static_cast<std::uint8_t>(v);
    b[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_dword(Bytes& b, std::size_t offset, std::uint32_t v) {
    if (offset + 4 > b.size()) return;
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_byte(Bytes& b, std::size_t offset, std::uint8_t v) {
    if (offset < b.size()) b[offset] = v;
}

// A structure: `formatted` already holds type and length; the string set follows, closed by the
// double zero (two zeros when there are no strings).
inline Bytes with_strings(Bytes formatted, std::initializer_list<std::string> strings) {
    for (const std::string& s : strings) {
        formatted.insert(formatted.end(), s.begin(), s.end());
        formatted.push_back(0);
    }
    if (strings.size() == 0) formatted.push_back(0);
    formatted.push_back(0);
    return formatted;
}

inline Bytes formatted_area(std::uint8_t type, std::uint8_t length, std::uint16_t handle) {
    Bytes b(length, 0);
    b[0] = type;
    b[1] = length;
    put_word(b, 2, handle);
    return b;
}

// Type 0 with strings 1 vendor, 2 version, 3 release date.
inline Bytes bios(std::string vendor, std::string version, std::string date, std::uint16_t handle = 0) {
    Bytes f = formatted_area(0, 0x18, handle);
    f[0x04] = 1;
    f[0x05] = 2;
    f[0x08] = 3;
    f[0x09] = 0xFF;
    return with_strings(f, {vendor, version, date});
}

// Type 2 with strings 1 manufacturer, 2 product, 3 version.
inline Bytes baseboard(std::string manufacturer, std::string product, std::uint16_t handle = 2) {
    Bytes f = formatted_area(2, 0x0F, handle);
    f[0x04] = 1;
    f[0x05] = 2;
    f[0x06] = 3;
    f[0x0D] = 0x0A;  // board type: motherboard
    return with_strings(f, {manufacturer, product, "1.0"});
}

struct MemoryDevice {
    std::uint8_t length = 0x54;
    std::uint16_t size = 0;              // word at 0x0C
    std::uint32_t extended_size = 0;     // dword at 0x1C
    std::uint8_t type = 0x1A;            // DDR4
    std::uint16_t speed = 0;             // word at 0x15
    std::uint16_t configured_speed = 0;  // word at 0x20
    std::uint8_t attributes = 0;         // byte at 0x1B
    std::string locator = "DIMM_A1";
    std::string manufacturer = "Kingston";
    std::string part_number = "KF432C16BB/16";
    std::uint16_t handle = 0x11;
};

// Type 17 with strings 1 locator, 2 bank, 3 manufacturer, 4 serial, 5 asset tag, 6 part number.
inline Bytes memory_device(const MemoryDevice& m) {
    Bytes f = formatted_area(17, m.length, m.handle);
    put_word(f, 0x04, 0x1000);  // physical memory array handle
    put_word(f, 0x06, 0xFFFE);  // no error information
    put_word(f, 0x08, 64);
    put_word(f, 0x0A, 64);
    put_word(f, 0x0C, m.size);
    put_byte(f, 0x0E, 0x09);  // DIMM
    put_byte(f, 0x10, 1);
    put_byte(f, 0x11, 2);
    put_byte(f, 0x12, m.type);
    put_word(f, 0x13, 0x0080);  // synchronous
    put_word(f, 0x15, m.speed);
    put_byte(f, 0x17, 3);
    put_byte(f, 0x18, 4);
    put_byte(f, 0x19, 5);
    put_byte(f, 0x1A, 6);
    put_byte(f, 0x1B, m.attributes);
    put_dword(f, 0x1C, m.extended_size);
    put_word(f, 0x20, m.configured_speed);
    return with_strings(f, {m.locator, "BANK 0", m.manufacturer, "0000", "Asset", m.part_number});
}

// Type 4 with strings 1 socket, 2 manufacturer; `populated` sets the socket-populated bit of the
// status byte. Cache handles 0xFFFF mean "no such cache".
inline Bytes processor(std::string socket, bool populated, std::uint16_t l2_handle, std::uint16_t l3_handle,
                       std::uint16_t handle = 0x40) {
    Bytes f = formatted_area(4, 0x2A, handle);
    f[0x04] = 1;
    f[0x05] = 0x03;  // central processor
    f[0x07] = 2;
    put_word(f, 0x14, 5000);  // max speed
    f[0x18] = populated ? 0x41 : 0x00;
    put_word(f, 0x1A, 0xFFFF);
    put_word(f, 0x1C, l2_handle);
    put_word(f, 0x1E, l3_handle);
    return with_strings(f, {socket, "Advanced Micro Devices, Inc."});
}

// Type 7: `installed` is the 16-bit Installed Size word (bit 15: 64 KiB units), `installed2` the
// 32-bit one that takes over when the word is 0xFFFF.
inline Bytes cache(std::uint16_t handle, std::uint8_t level, std::uint16_t installed, std::uint32_t installed2 = 0) {
    Bytes f = formatted_area(7, 0x1B, handle);
    f[0x04] = 1;
    put_word(f, 0x05, static_cast<std::uint16_t>(0x0180 | (level - 1)));  // enabled, internal
    put_word(f, 0x07, installed);
    put_word(f, 0x09, installed);
    put_dword(f, 0x13, installed2);
    put_dword(f, 0x17, installed2);
    return with_strings(f, {"L" + std::to_string(level) + " - Cache"});
}

inline Bytes end_of_table() { return with_strings(formatted_area(127, 4, 0xFEFF), {}); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The answer of the firmware-table query: the 8-byte header, then the structures.
inline Bytes rsmb_answer(const Bytes& table) {
    Bytes out{0, 3, 3, 0, 0, 0, 0, 0};
    put_dword(out, 4, static_cast<std::uint32_t>(table.size()));
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

}  // namespace od::smbios::testing
