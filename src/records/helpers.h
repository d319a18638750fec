#pragma once
// Small text and registry helpers that features share: the interface address test used by
// network tuning, the "0x" number reader used on powercfg listings, the duplicate test of the
// sign-in callback queue, and the registry text reader behind the first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace od::records {

// Reads a registry text, opening the key for reading only. key_path starts with exactly "HKLM" or "HKCU", then a
// backslash and the subkey. A string value gives its text when not empty; a multi-string value gives its first entry
// that is neither empty nor "0.0.0.0". Anything else (another hive, a key that cannot be opened, a
// missing value, another type) gives nothing.
std::optional<std::string> read_registry_string(platform::Registry& registry, std::string_view key_path,
                                                std::string_view value_name);

// Whether the TCP/IP interface (its subkey name, a GUID in braces) has an IPv4 address: its
// "DhcpIPAddress", else its "IPAddress", read with read_registry_string, is a text other than
// "0.0.0.0".
bool interface_has_address(platform::Registry& registry, std::string_view interface_id);

// The hexadecimal number after the first "0x" of a line (lowercase x only): its digits up to the
// first other character; nothing when no digit follows or the number does not fit 32 bits.
std::optional<std::uint32_t> parse_hex_after_0x(std::string_view line);

// Whether the haystack holds the needle as a contiguous run of bytes; an empty needle is in every
// text. The power readers test lower-cased powercfg lines with it.
bool str_contains(std::string_view needle, std::string_view haystack);

// The plan-name key: of an already lower-cased name, á é í ó ú become a e i o u, other letters and
// digits (Unicode alphabetic or numeric) stay, everything else (blanks, punctuation, symbols,
// controls) goes. "máximo rendimiento" and "ultimate performance (2)" give "maximorendimiento" and
// "ultimateperformance2". Capitals are not folded here; the caller lowers the case first.
std::string filter_plan_name_chars(std::string_view lowered);

// Whether some queued entry's link equals the new link byte for byte. Entries are anything with a
// `url` text (the sign-in queue keeps its arrival time beside it).
template <class Entries>
bool any_name_matches(const Entries& queue, std::string_view link) {
    for (const auto& entry : queue) {
        if (std::string_view(entry.url) == link) {
            return true;
        }
    }
    return false;
}

}  // namespace od::records
