#pragma once
// The NVIDIA driver's global "preferred refresh rate" setting, reached through NVAPI's driver
// settings (DRS) interface. Nothing of NVAPI is linked: the library is loaded for one operation
// through an NvapiLoader, every entry point is looked up by its interface id, and the library is
// released when the operation ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/poison_mutex.h"

namespace od::platform {
class Registry;
}

namespace od::tweaks {

// ---- NVAPI binary interface ---------------------------------------------------------------

namespace nvapi {

using Status = std::int32_t;  // 0 is success
using SessionHandle = void*;
using ProfileHandle = void*;

// Interface ids handed to nvapi_QueryInterface, in the order they are looked up.
inline constexpr std::uint32_t kInitialize = 0x0150E828;
inline constexpr std::uint32_t kCreateSession = 0x0694D52E;
inline constexpr std::uint32_t kGetBaseProfile = 0xDA8466A0;
inline constexpr std::uint32_t kUnload = 0xD22BDD7E;
inline constexpr std::uint32_t kDestroySession = 0xDAD9CFF8;
inline constexpr std::uint32_t kLoadSettings = 0x375DBD6B;
inline constexpr std::uint32_t kSaveSettings = 0xFCBC7E14;
inline constexpr std::uint32_t kGetSetting = 0x73BF8338;
inline constexpr std::uint32_t kSetSetting = 0x577DD202;
inline constexpr std::uint32_t kRestoreSettingDefault = 0xE4A26362;
inline constexpr std::array<std::uint32_t, 10> kInterfaceOrder = {
    kInitialize,   kCreateSession, kGetBaseProfile, kUnload,     kDestroySession,
    kLoadSettings, kSaveSettings,  kGetSetting,     kSetSetting, kRestoreSettingDefault};

// Entry point signatures (x64 has a single calling convention).
using InitializeFn = Status (*)();
using CreateSessionFn = Status (*)(SessionHandle* session);
using GetBaseProfileFn = Status (*)(SessionHandle session, ProfileHandle* profile);
using UnloadFn = Status (*)();
using DestroySessionFn = Status (*)(SessionHandle session);
using LoadSettingsFn = Status (*)(SessionHandle session);
using SaveSettingsFn = Status (*)(SessionHandle session);
using GetSettingFn = Status (*)(SessionHandle session, ProfileHandle profile, std::uint32_t setting_id, void* record);
using SetSettingFn = Status (*)(SessionHandle session, ProfileHandle profile, void* record);
using RestoreSettingDefaultFn = Status (*)(SessionHandle session, ProfileHandle profile, std::uint32_t setting_id);

// The setting record NVAPI reads and fills: a fixed 12320-byte little-endian block. Only the
// fields below are touched; the UTF-16 name at offset 4 stays zero.
inline constexpr std::size_t kSettingRecordSize = 12320;
inline constexpr std::uint32_t kSettingRecordVersion = (1u << 16) | kSettingRecordSize;  // 0x13020
inline constexpr std::size_t kOffsetVersion = 0;
inline constexpr std::size_t kOffsetSettingId = 4100;
inline constexpr std::size_t kOffsetSettingType = 4104;
inline constexpr std::size_t kOffsetIsPredefined = 4112;
inline constexpr std::size_t kOffsetCurrentDword = 8220;
inline constexpr std::uint32_t kSettingTypeDword = 0;

inline constexpr std::uint32_t kPreferredRefreshRateId = 0x0064B541;
inline constexpr std::uint32_t kRefreshRateHighestAvailable = 1;

class SettingRecord {
public:
    SettingRecord() = default;  // all zero

    std::uint32_t u32(std::size_t offset) const;
    void set_u32(std::size_t offset, std::uint32_t value);

    std::uint32_t setting_type() const { return u32(kOffsetSettingType); }
    bool is_predefined() const { return u32(kOffsetIsPredefined) != 0; }
    std::uint32_t current_dword() const { return u32(kOffsetCurrentDword); }

    void* data() { return bytes_.data(); }
    const void* data() const { return bytes_.data(); }

private:
    alignas(8) std::array<unsigned char, kSettingRecordSize> bytes_{};
};

}  // namespace nvapi

// ---- Loading the library ----------------------------------------------------------------------

// A loaded NVAPI library. Destroying it releases the library.
class NvapiLibrary {
public:
    virtual ~NvapiLibrary() = default;
    // nvapi_QueryInterface: the entry point for an interface id, or null.
    virtual void* query_interface(std::uint32_t interface_id) = 0;
};

enum class NvapiLoadFailure {
    library_missing,  // nvapi64.dll could not be loaded
    export_missing,   // the library has no nvapi_QueryInterface export
};

class NvapiLoader {
public:
    virtual ~NvapiLoader() = default;
    virtual std::expected<std::unique_ptr<NvapiLibrary>, NvapiLoadFailure> load() = 0;
};

// This machine's loader. Windows: nvapi64.dll from the system directory only, so that a DLL
// planted beside the program or on PATH is never picked up. Elsewhere the library is absent.
NvapiLoader& system_nvapi_loader();

// ---- The DRS session ------------------------------------------------------------------------

enum class RefreshWriteMode {
    set,      // write the given DWORD value
    restore,  // give the setting back to the driver's predefined value
};

// One open settings session. Closing (the destructor) destroys the session handle when one was
// obtained, unloads NVAPI when it was initialised and releases the library, whether the
// operation succeeded or not.
class DrsSession {
public:
    DrsSession(DrsSession&& other) noexcept;
    DrsSession& operator=(DrsSession&&) = delete;
    DrsSession(const DrsSession&) = delete;
    DrsSession& operator=(const DrsSession&) = delete;
    ~DrsSession();

private:
    friend std::expected<DrsSession, std::string> open_nvidia_drs_session(NvapiLoader& loader);
    friend std::expected<nvapi::SettingRecord, std::string> read_preferred_refresh_rate(DrsSession& session);
    friend std::expected<void, std::string> write_preferred_refresh_rate(DrsSession& session, RefreshWriteMode mode,
                                                                         std::uint32_t value);
    explicit DrsSession(std::unique_ptr<NvapiLibrary> library);
    void close();

    std::unique_ptr<NvapiLibrary> library_;
    struct Entry {
        nvapi::InitializeFn initialize = nullptr;
        nvapi::CreateSessionFn create_session = nullptr;
        nvapi::GetBaseProfileFn get_base_profile = nullptr;
        nvapi::UnloadFn unload = nullptr;
        nvapi::DestroySessionFn destroy_session = nullptr;
        nvapi::LoadSettingsFn load_settings = nullptr;
        nvapi::SaveSettingsFn save_settings = nullptr;
        nvapi::GetSettingFn get_setting = nullptr;
        nvapi::SetSettingFn set_setting = nullptr;
        nvapi::RestoreSettingDefaultFn restore_default = nullptr;
    } fn_;
    nvapi::SessionHandle session_ = nullptr;
    bool has_session_ = false;
    nvapi::ProfileHandle profile_ = nullptr;
    bool initialised_ = false;
};

// "NVIDIA {operation} failed (NVAPI {status})." for a non-zero status.
std::expected<void, std::string> check_nvapi_status(nvapi::Status status, std::string_view operation);

std::expected<DrsSession, std::string> open_nvidia_drs_session(NvapiLoader& loader);
std::expected<nvapi::SettingRecord, std::string> read_preferred_refresh_rate(DrsSession& session);
std::expected<void, std::string> write_preferred_refresh_rate(DrsSession& session, RefreshWriteMode mode,
                                                              std::uint32_t value);

// ---- Operations -----------------------------------------------------------------------------

inline constexpr std::string_view kNvidiaBackupPath = "SOFTWARE\\OrvaneZuzud\\NvidiaProfileBackup";
inline constexpr std::string_view kNvidiaBackupValue = "PreferredRefreshRate";

// The one lock around every driver-settings operation of the process.
PoisonMutex<>& nvidia_settings_lock();

// What an operation needs: where NVAPI comes from, the registry (for the backup of the value
// replaced by the first apply) and the lock that serialises the operations (the process-wide
// one unless a test hands in its own).
struct NvidiaContext {
    NvapiLoader& loader;
    platform::Registry& registry;
    PoisonMutex<>* lock = nullptr;
};

// enable: set the global preferred refresh rate to "highest available", saving the value it
// replaces once (before the first change). !enable: put the saved value back (or the driver
// default when nothing was saved) and drop the backup. Serialised process-wide.
std::expected<void, std::string> apply_nvidia_refresh_rate(NvidiaContext ctx, bool enable);

// Whether the setting currently reads as "highest available". Serialised with the apply.
std::expected<bool, std::string> get_nvidia_refresh_status(NvidiaContext ctx);

}  // namespace od::tweaks
