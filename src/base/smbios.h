#pragma once
// The SMBIOS structure table walked for the memory modules, memory type and speed, board and
// BIOS names. Only structure types 0, 2 and 17 are used. Pure parsing: kelvix hands it the
// firmware-table answer, the main program's Linux stand-ins the kernel's copy of the table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace od::smbios {

// One populated memory device (type 17). kelvix writes it as its TRamModule record.
struct MemoryModule {
    std::string slot;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t speed_mhz = 0;
    std::string manufacturer;
    std::string part_number;
    std::string rank;
    std::string mem_type_str;

    bool operator==(const MemoryModule&) const = default;
};

struct SmbiosInfo {
    std::string board_manufacturer;
    std::string board_product;
    std::string bios_version;
    std::string bios_date;
    std::string memory_type;             // of the first module; empty without modules
    std::vector<MemoryModule> modules;   // populated memory devices, in table order
    std::uint32_t memory_speed_mhz = 0;  // the fastest module's speed

    bool operator==(const SmbiosInfo&) const = default;
};

// Name of an SMBIOS memory type code ("DDR4", "DDR5", ... or "Unknown").
std::string_view memory_type_name(std::uint8_t code);

// The string that the string-number field at `field_offset` of a structure points to: decoded
// as UTF-8 (invalid bytes become U+FFFD) and trimmed of white space. Empty when the field lies
// outside `formatted`, holds 0, or names a string that is not there.
std::string smbios_string(std::span<const std::uint8_t> formatted, std::span<const std::uint8_t> strings,
                          std::size_t field_offset);

// One structure of the table: the formatted area from the type byte on, as long as its length
// byte says, and the string area that follows it.
struct Structure {
    std::uint8_t type = 0;
    std::span<const std::uint8_t> formatted;
    std::span<const std::uint8_t> strings;

    // Little-endian fields at an offset from the type byte; nothing when the field lies beyond
    // the formatted area (older tables have shorter structures).
    std::optional<std::uint8_t> byte_at(std::size_t offset) const;
    std::optional<std::uint16_t> word_at(std::size_t offset) const;
    std::optional<std::uint32_t> dword_at(std::size_t offset) const;
    // smbios_string of the string-number field at `offset`.
    std::string string_at(std::size_t offset) const;
};

// The structures of a table (without the 8-byte firmware-table header) in table order, up to the
// end-of-table structure. Never fails: a malformed structure ends the list.
std::vector<Structure> structures(std::span<const std::uint8_t> table);

// The module a memory device (type 17) describes; nothing for an empty slot or a structure too
// short to say.
std::optional<MemoryModule> memory_module(const Structure& device);

// Walks a structure table (without the 8-byte firmware-table header). Never fails: a malformed
// structure ends the walk and what was collected before it is kept.
SmbiosInfo parse_smbios_structures(std::span<const std::uint8_t> table);

}  // namespace od::smbios
