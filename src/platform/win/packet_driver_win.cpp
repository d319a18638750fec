// WinDivert.dll from the program's resources, bound by full path once per process and never
// unloaded: the driver keeps the library's handles alive for the life of the process, and a capture
// may be started again after a stop. Function types and the address record follow the library's
// public documentation.

#include <windows.h>

#include <mutex>

#include "base/text.h"
#include "platform/packet_driver.h"

namespace od::platform {
namespace {

using OpenFn = HANDLE(__cdecl*)(const char* filter, int layer, std::int16_t priority, std::uint64_t flags);
using RecvFn = BOOL(__cdecl*)(HANDLE handle, void* packet, UINT packet_length, UINT* received_length, void* address);
using SendFn = BOOL(__cdecl*)(HANDLE handle, const void* packet, UINT packet_length, UINT* sent_length,
                              const void* address);
using ShutdownFn = BOOL(__cdecl*)(HANDLE handle, int how);
using CloseFn = BOOL(__cdecl*)(HANDLE handle);
using SetParamFn = BOOL(__cdecl*)(HANDLE handle, int param, std::uint64_t value);
using ParseFn = BOOL(__cdecl*)(const void* packet, UINT packet_length, void** ipv4_header, void** ipv6_header,
                               std::uint8_t* protocol, void** icmp_header, void** icmpv6_header, void** tcp_header,
                               void** udp_header, void** data, UINT* data_length, void** next, UINT* next_length);

constexpr int kShutdownReceive = 1;

struct DivertApi {
    OpenFn open = nullptr;
    RecvFn recv = nullptr;
    SendFn send = nullptr;
    ShutdownFn shutdown = nullptr;
    CloseFn close = nullptr;
    SetParamFn set_param = nullptr;
    ParseFn parse = nullptr;
    HMODULE module = nullptr;
};

std::uint32_t last_error() { return static_cast<std::uint32_t>(GetLastError()); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

class DivertHandle final : public PacketHandle {
public:
    DivertHandle(const DivertApi& api, HANDLE handle) : api_(api), handle_(handle) {}
    ~DivertHandle() override { close(); }
    DivertHandle(const DivertHandle&) = delete;
    DivertHandle& operator=(const DivertHandle&) = delete;

    std::expected<Received, std::uint32_t> receive(std::span<std::uint8_t> buffer) override {
        std::array<std::uint8_t, kDivertAddressSize> record{};
        UINT length = 0;
        if (!api_.recv(handle_, buffer.data(), static_cast<UINT>(buffer.size()), &length, record.data()))
            return std::unexpected(last_error());
        return Received{length, decode_divert_address(record)};
    }

    std::expected<std::size_t, std::uint32_t> send(std::span<const std::uint8_t> packet,
                                                   const PacketAddress& address) override {
        UINT sent = 0;
        if (!api_.send(handle_, packet.data(), static_cast<UINT>(packet.size()), &sent, address.native.data()))
            return std::unexpected(last_error());
        return static_cast<std::size_t>(sent);
    }

    std::expected<void, std::uint32_t> shutdown_receive() override {
        if (!api_.shutdown(handle_, kShutdownReceive)) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, std::uint32_t> set_param(PacketParam param, std::uint64_t value) override {
        if (!api_.set_param(handle_, static_cast<int>(param), value)) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, std::uint32_t> close() override {
        std::lock_guard lock(close_mutex_);
        if (handle_ == INVALID_HANDLE_VALUE) return {};
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        if (!api_.close(handle)) return std::unexpected(last_error());
        return {};
    }

private:
    DivertApi api_;
    HANDLE handle_;
    std::mutex close_mutex_;
};

class DivertDriver final : public PacketDriver {
public:
    explicit DivertDriver(const DivertApi& api) : api_(api) {}

    std::expected<std::unique_ptr<PacketHandle>, std::uint32_t> open(std::string_view filter, PacketLayer layer,
                                                                     std::int16_t priority,
                                                                     std::uint64_t flags) override {
        const std::string text(filter);
        const HANDLE handle = api_.open(text.c_str(), static_cast<int>(layer), priority, flags);
        if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        return std::make_unique<DivertHandle>(api_, handle);
    }

    std::optional<ParsedPacket> parse(std::span<const std::uint8_t> packet) override {
        void* ipv4 = nullptr;
        void* ipv6 = nullptr;
        void* tcp = nullptr;
        void* udp = nullptr;
        std::uint8_t protocol = 0;
        if (!api_.parse(packet.data(), static_cast<UINT>(packet.size()), &ipv4, &ipv6, &protocol, nullptr, nullptr,
                        &tcp, &udp, nullptr, nullptr, nullptr, nullptr))
            return std::nullopt;
        ParsedPacket parsed;
        parsed.protocol = protocol;
        if (ipv6) {
            const auto* h = static_cast<const std::uint8_t*>(ipv6);
            parsed.ipv6 = true;
            parsed.source = address_from_bytes(std::span<const std::uint8_t>(h + 8, 16));
            parsed.destination = address_from_bytes(std::span<const std::uint8_t>(h + 24, 16));
        } else if (ipv4) {
            const auto* h = static_cast<const std::uint8_t*>(ipv4);
            parsed.source = address_from_bytes(std::span<const std::uint8_t>(h + 12, 4));
            parsed.destination = address_from_bytes(std::span<const std::uint8_t>(h + 16, 4));
        }
        const auto* transport = static_cast<const std::uint8_t*>(tcp ? tcp : udp);
        if (transport) {
            parsed.has_tcp = tcp != nullptr;
            parsed.has_udp = tcp == nullptr;
            parsed.source_port = be16(transport);
            parsed.destination_port = be16(transport + 2);
        }
        return parsed;
    }

    bool observe_only() const override { return false; }

private:
    DivertApi api_;
};

template <typename Fn>
bool resolve(HMODULE module, std::string_view name, Fn& slot) {
    const std::string text(name);
    slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, text.c_str())));
    return slot != nullptr;
}

std::mutex& slot_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::expected<std::shared_ptr<PacketDriver>, std::string> bind_packet_driver(const std::filesystem::path& resource_dir,
                                                                             const PacketDriverCheck& check) {
    static std::shared_ptr<PacketDriver> bound;
    // The checked files stay held for the life of the process, as the library stays loaded: the
    // driver file is installed by the library on its first open, which may come much later.
    static HeldFile held_library;
    static HeldFile held_driver;
    std::lock_guard lock(slot_mutex());
    if (bound) return bound;
    const auto library = find_driver_library(resource_dir);
    if (!library) return std::unexpected(std::string("WinDivert.dll not found in resources/netmon/"));
    auto checked = hold_checked_file(*library, check.library);
    if (!checked) return std::unexpected(packet_driver_refusal_text(checked.error(), library->parent_path()));
    std::optional<HeldFile> driver_file;
    const std::filesystem::path sys = checked->folder->final_path() / "WinDivert64.sys";
    std::error_code missing;
    // Without the driver file the library loads but every open fails with code 2, as before.
    if (std::filesystem::exists(sys, missing)) {
        auto driver_checked = hold_checked_file(sys, check.driver);
        if (!driver_checked)
            return std::unexpected(packet_driver_refusal_text(driver_checked.error(), library->parent_path()));
        driver_file = std::move(*driver_checked);
    }
    const std::wstring path = checked->load_path().wstring();
    // Its dependencies from the system folder alone: nothing beside it is picked up.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return std::unexpected("LoadLibraryExW failed (err " + std::to_string(GetLastError()) + ")");
    held_library = std::move(*checked);
    if (driver_file) held_driver = std::move(*driver_file);
    DivertApi api;
    api.module = module;
    const bool resolved[] = {
        resolve(module, kDriverExports[0], api.open),  resolve(module, kDriverExports[1], api.recv),
        resolve(module, kDriverExports[2], api.send),  resolve(module, kDriverExports[3], api.shutdown),
        resolve(module, kDriverExports[4], api.close), resolve(module, kDriverExports[5], api.set_param),
        resolve(module, kDriverExports[6], api.parse),
    };
    for (std::size_t i = 0; i < kDriverExports.size(); ++i) {
        // The library stays loaded: a process never unloads it once it was taken.
        if (!resolved[i]) return std::unexpected("missing export " + std::string(kDriverExports[i]));
    }
    bound = std::make_shared<DivertDriver>(api);
    return bound;
}

}  // namespace od::platform
