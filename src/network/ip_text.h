#pragma once
// Reading IP addresses typed by the user or listed by a tool, strictly: the standard text forms
// only, nothing around them. What passes here can be handed to a script as an address and
// never as anything else.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace od::network {

// Four decimal numbers 0 to 255 joined by dots, without leading zeros, signs or blanks
// ("192.168.1.1"; not "01.2.3.4", "1.2.3", "1.2.3.4 ").
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// The IPv6 text forms of RFC 4291: eight groups of one to four hex digits, one "::" for a run of
// zero groups, an IPv4 tail in the last 32 bits. No zone ("%eth0"), prefix ("/64") or brackets.
bool is_ipv6(std::string_view text);

// IPv4 or IPv6 as above.
bool is_ip_address(std::string_view text);

// "192.168.1.1"
std::string ipv4_text(const std::array<std::uint8_t, 4>& address);

// The dotted mask of an IPv4 prefix length (24 -> "255.255.255.0"); lengths above 32 count as 32.
std::string ipv4_mask(unsigned prefix_length);

}  // namespace od::network
