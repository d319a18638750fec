#include "platform/packet_driver.h"

#include <algorithm>
#include <system_error>

#ifndef OD_PACKET_LIBRARY_SIZE
#define OD_PACKET_LIBRARY_SIZE ""
#endif
#ifndef OD_PACKET_LIBRARY_SHA256
#define OD_PACKET_LIBRARY_SHA256 ""
#endif
#ifndef OD_PACKET_DRIVER_SIZE
#define OD_PACKET_DRIVER_SIZE ""
#endif
#ifndef OD_PACKET_DRIVER_SHA256
#define OD_PACKET_DRIVER_SHA256 ""
#endif

namespace od::platform {
namespace {

std::uint32_t le32(std::span<const std::uint8_t, kDivertAddressSize> r, std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
           static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}

void put32(std::array<std::uint8_t, kDivertAddressSize>& r, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kOutboundBit = 1u << 17;
constexpr std::uint32_t kLoopbackBit = 1u << 18;
constexpr std::uint32_t kIpv6Bit = 1u << 20;
constexpr std::uint32_t kFlowLayer = 2;

}  // namespace

PacketAddress decode_divert_address(std::span<const std::uint8_t, kDivertAddressSize> record) {
    PacketAddress address;
    const std::uint32_t flags = le32(record, 8);
    address.outbound = (flags & kOutboundBit) != 0;
    address.loopback = (flags & kLoopbackBit) != 0;
    address.ipv6 = (flags & kIpv6Bit) != 0;
    const std::uint8_t event = static_cast<std::uint8_t>(flags >> 8);
    if ((flags & 0xFF) == kFlowLayer) {
        address.event = event == 1 ? FlowEvent::established : event == 2 ? FlowEvent::deleted : FlowEvent::none;
        address.process_id = le32(record, 32);
        for (std::size_t i = 0; i < 4; ++i) {
            address.local_words[i] = le32(record, 36 + 4 * i);
            address.remote_words[i] = le32(record, 52 + 4 * i);
        }
        address.local_port = static_cast<std::uint16_t>(record[68] | record[69] << 8);
        address.remote_port = static_cast<std::uint16_t>(record[70] | record[71] << 8);
        address.protocol = record[72];
    }
    std::copy(record.begin(), record.end(), address.native.begin());
    return address;
}

std::array<std::uint8_t, kDivertAddressSize> encode_divert_address(const PacketAddress& address, PacketLayer layer) {
    std::array<std::uint8_t, kDivertAddressSize> r{};
    std::uint32_t flags = static_cast<std::uint32_t>(layer) & 0xFF;
    flags |= static_cast<std::uint32_t>(address.event) << 8;
    if (address.outbound) flags |= kOutboundBit;
    if (address.loopback) flags |= kLoopbackBit;
    if (address.ipv6) flags |= kIpv6Bit;
    put32(r, 8, flags);
    if (layer == PacketLayer::flow) {
        put32(r, 32, address.process_id);
        for (std::size_t i = 0; i < 4; ++i) {
            put32(r, 36 + 4 * i, address.local_words[i]);
            put32(r, 52 + 4 * i, address.remote_words[i]);
        }
        r[68] = static_cast<std::uint8_t>(address.local_port);
        r[69] = static_cast<std::uint8_t>(address.local_port >> 8);
        r[70] = static_cast<std::uint8_t>(address.remote_port);
        r[71] = static_cast<std::uint8_t>(address.remote_port >> 8);
        r[72] = address.protocol;
    }
    return r;
}

PacketDriverCheck program_packet_driver_check() {
    return PacketDriverCheck{
        FileRule{true, true, recorded_digest(OD_PACKET_LIBRARY_SIZE, OD_PACKET_LIBRARY_SHA256)},
        FileRule{true, true, recorded_digest(OD_PACKET_DRIVER_SIZE, OD_PACKET_DRIVER_SHA256)},
    };
}

std::string packet_driver_refusal_text(const HeldFileError& error, const std::filesystem::path& folder) {
    using Kind = HeldFileError::Kind;
    if (error.kind == Kind::unprotected) return unprotected_folder_text(folder);
    if (error.kind == Kind::mismatch)
        return "The network driver's files are not the ones this build ships, so they are not loaded. " +
               std::string(kProtectedFolderAdvice);
    return "The network driver's files could not be checked: " + error.text;
}

std::optional<std::filesystem::path> find_driver_library(const std::filesystem::path& resource_dir) {
    const std::filesystem::path candidates[] = {
        resource_dir / "resources" / "netmon" / "WinDivert.dll",
        resource_dir / "netmon" / "WinDivert.dll",
        resource_dir / "WinDivert.dll",
    };
    for (const auto& candidate : candidates) {
        std::error_code error;
        const auto status = std::filesystem::status(candidate, error);
        if (!error && std::filesystem::exists(status)) return candidate;
    }
    return std::nullopt;
}

std::string packet_open_failure_text(std::uint32_t code) {
    switch (code) {
        case 2: return "WinDivert driver not found (resources/netmon/WinDivert64.sys missing)";
        case 5: return "Driver access denied \u2014 Dizor Ivuvevovaz requires the app to run as administrator";
        case 216:
            return "This Windows build cannot load the network driver (ARM64?) \u2014 Dizor Ivuvevovaz requires x64 "
                   "Windows";
        case 577: return "The WinDivert driver does not have a valid digital signature on this system";
        case 654:
            return "An incompatible WinDivert driver from another application is loaded (e.g. a VPN). Close it and "
                   "retry";
        case 1275: return "The WinDivert driver is blocked on this system (driver signature policy)";
        default: return "WinDivertOpen failed (error " + std::to_string(code) + ")";
    }
}

}  // namespace od::platform
