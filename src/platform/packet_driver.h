#pragma once
// The packet-capture driver of the network monitor. Windows: the WinDivert library shipped in the
// program's resources, bound at run time and never unloaded; its packet handle withholds each
// matching packet until it is sent back. Linux stand-in: observe only (an AF_PACKET socket sees
// copies of the IP packets of every interface but loopback; sending back does nothing, because
// nothing was withheld; no flow layer). Fake: plays scripted packets and records what is sent.
//
// Every failure is a Windows error code, as GetLastError gives it after the library's call.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/packet_parse.h"
#include "platform/tool_file.h"

namespace od::platform {

inline constexpr std::string_view kCaptureFilter = "!loopback && (tcp || udp)";

enum class PacketLayer : std::uint32_t { network = 0, flow = 2 };

namespace packet_flags {
inline constexpr std::uint64_t sniff = 1;
inline constexpr std::uint64_t drop = 2;
inline constexpr std::uint64_t recv_only = 4;
}  // namespace packet_flags

enum class PacketParam : std::uint32_t { queue_length = 0, queue_time = 1, queue_size = 2 };

enum class FlowEvent : std::uint8_t { none = 0, established = 1, deleted = 2 };

// Codes the capture relies on.
namespace packet_errors {
inline constexpr std::uint32_t not_supported = 50;         // no such layer here
inline constexpr std::uint32_t insufficient_buffer = 122;  // the packet is larger than the buffer
inline constexpr std::uint32_t no_data = 232;              // receiving was shut down
}  // namespace packet_errors

// The size of the driver's own address record.
inline constexpr std::size_t kDivertAddressSize = 80;

// What the monitor reads of the address record that comes with each received packet or flow event.
// `native` is the driver's own record, handed back unchanged when the packet is sent.
struct PacketAddress {
    bool outbound = false;
    bool ipv6 = false;
    bool loopback = false;
    FlowEvent event = FlowEvent::none;
    // Flow layer only.
    std::uint32_t process_id = 0;
    std::array<std::uint32_t, 4> local_words{};  // host order, least significant word first
    std::array<std::uint32_t, 4> remote_words{};
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint8_t protocol = 0;
    std::array<std::uint8_t, kDivertAddressSize> native{};
};

// Reads a driver address record: the flag word at offset 8 (layer, event, then bits for sniffed,
// outbound, loopback, impostor, IPv6) and, for the flow layer, the process id at 32, the local and
// remote address words at 36 and 52, the ports at 68 and 70 and the protocol at 72 (little-endian).
PacketAddress decode_divert_address(std::span<const std::uint8_t, kDivertAddressSize> record);
// The inverse for the fields above, over a zeroed record: the form the fakes and tests hand around.
std::array<std::uint8_t, kDivertAddressSize> encode_divert_address(const PacketAddress& address, PacketLayer layer);

struct Received {
    std::size_t length = 0;
    PacketAddress address;
};

// One open handle. Receive, send and shutdown may be called from different threads at once;
// close only after every other caller has finished.
class PacketHandle {
public:
    virtual ~PacketHandle() = default;
    // Blocks for the next packet (network layer) or flow event (flow layer, no bytes).
    // After shutdown_receive, fails (232 here; the driver's own code on Windows).
    virtual std::expected<Received, std::uint32_t> receive(std::span<std::uint8_t> buffer) = 0;
    // Gives a withheld packet back with its address record as received; answers the length sent.
    virtual std::expected<std::size_t, std::uint32_t> send(std::span<const std::uint8_t> packet,
                                                           const PacketAddress& address) = 0;
    // Ends receiving: a waiting or later receive fails; sending still works.
    virtual std::expected<void, std::uint32_t> shutdown_receive() = 0;
    virtual std::expected<void, std::uint32_t> set_param(PacketParam param, std::uint64_t value) = 0;
    // Idempotent; the destructor closes too.
    virtual std::expected<void, std::uint32_t> close() = 0;
};

class PacketDriver {
public:
    virtual ~PacketDriver() = default;
    virtual std::expected<std::unique_ptr<PacketHandle>, std::uint32_t> open(std::string_view filter, PacketLayer layer,
                                                                             std::int16_t priority,
                                                                             std::uint64_t flags) = 0;
    // The driver's own header reader; nothing for a packet it cannot read.
    virtual std::optional<ParsedPacket> parse(std::span<const std::uint8_t> packet) = 0;
    // True where packets are only seen, never withheld: blocks, limits and delays cannot act.
    virtual bool observe_only() const = 0;
};

// What the monitor adds to its status while an observe-only driver captures.
inline constexpr std::string_view kObserveOnlyNote =
    "Traffic is only observed here: blocks, limits and delays are counted, not enforced";

// How the driver's files are checked before they are loaded: `WinDivert.dll` and the
// `WinDivert64.sys` beside it, each held from the check until the process ends, so neither can
// be replaced while the library may install the driver.
struct PacketDriverCheck {
    FileRule library;
    FileRule driver;
};
// The program's check: a folder only administrators can change, and the size and SHA-256 of the
// shipped files, set at packaging (CMake OD_PACKET_LIBRARY_SIZE/_SHA256 and
// OD_PACKET_DRIVER_SIZE/_SHA256); unset, no file matches and the driver is never loaded.
PacketDriverCheck program_packet_driver_check();

// Binds the driver for this process: on Windows `WinDivert.dll` from the resource folder (see
// find_driver_library), checked and held as `check` says, loaded by its full path with its
// dependencies from the system folder only, and its seven entry points resolved, once per
// process and never unloaded; a later call answers the same driver. Errors are the texts the
// monitor shows: "WinDivert.dll not found in resources/netmon/", the unprotected-folder sentence,
// "The network driver's files are not the ones this build ships…", "LoadLibraryExW failed (err
// N)", "missing export <name>". The Linux stand-in loads no file and always binds.
std::expected<std::shared_ptr<PacketDriver>, std::string> bind_packet_driver(const std::filesystem::path& resource_dir,
                                                                             const PacketDriverCheck& check);

// The monitor's text for a driver file that did not pass its check.
std::string packet_driver_refusal_text(const HeldFileError& error, const std::filesystem::path& folder);

// The library file: the first of <resources>/resources/netmon, <resources>/netmon and <resources>
// holding `WinDivert.dll` whose metadata can be read.
std::optional<std::filesystem::path> find_driver_library(const std::filesystem::path& resource_dir);

// The entry points in the order they are resolved.
inline constexpr std::array<std::string_view, 7> kDriverExports = {"WinDivertOpen",
                                                                   "WinDivertRecv",
                                                                   "WinDivertSend",
                                                                   "WinDivertShutdown",
                                                                   "WinDivertClose",
                                                                   "WinDivertSetParam",
                                                                   "WinDivertHelperParsePacket"};

// The user's sentence for a failed open of the packet handle (code 5: "Driver access denied — …").
std::string packet_open_failure_text(std::uint32_t code);

}  // namespace od::platform
