/*
 * Reads and changes the preferred refresh rate in the NVIDIA driver's global profile, and keeps
 * the user's earlier value in the registry so that it can be put back. An operation takes the
 * settings lock, opens a driver session, works through the session's function table and closes the
 * session before the lock is released. Enabling saves a backup and then writes; disabling writes
 * the backup back and then deletes it. A write counts as done only after it was saved, reloaded
 * and read back. Errors travel up as text for the user.
 */
#include "tweaks/nvidia_profile.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "platform/registry.h"
#include "records/json_value.h"

namespace od::tweaks {

namespace nvapi {

// Assembles the number lowest byte first, whatever the alignment of the offset: bytes 04 03 02 01
// give 0x01020304. Each byte is widened to 32 unsigned bits before the shift, because a plain byte
// would become a signed int and 0x80 shifted by 24 would not fit. The offset must leave four bytes
// in the record.
std::uint32_t SettingRecord::u32(std::size_t offset) const {
    return static_cast<std::uint32_t>(bytes_[offset]) | static_cast<std::uint32_t>(bytes_[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes_[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes_[offset + 3]) << 24;
}

// The inverse of u32, in the same byte order. Each cast keeps the low eight bits of what was
// shifted down.
void SettingRecord::set_u32(std::size_t offset, std::uint32_t value) {
    bytes_[offset] = static_cast<unsigned char>(value);
    bytes_[offset + 1] = static_cast<unsigned char>(value >> 8);
    bytes_[offset + 2] = static_cast<unsigned char>(value >> 16);
    bytes_[offset + 3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace nvapi

namespace {

std::string hex8_upper(std::uint32_t value) {
    // Eight digits and the terminating zero: 0x1A2B becomes "00001A2B".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// Both the read and the set start from this record. The version tells the driver which layout it
// is given, and a driver may refuse a record without it.
nvapi::SettingRecord refresh_rate_record() {
    nvapi::SettingRecord record;
    record.set_u32(nvapi::kOffsetVersion, nvapi::kSettingRecordVersion);
    record.set_u32(nvapi::kOffsetSettingId, nvapi::kPreferredRefreshRateId);
    return record;
}

}  // namespace

// Zero alone is success; a positive status fails like a negative one. Status -5 with "save
// settings" gives "NVIDIA save settings failed (NVAPI -5).".
std::expected<void, std::string> check_nvapi_status(nvapi::Status status, std::string_view operation) {
    if (status == 0) return {};
    std::string text = "NVIDIA ";
    text += operation;
    text += " failed (NVAPI ";
    text += std::to_string(status);
    text += ").";
    return std::unexpected(std::move(text));
}

DrsSession::DrsSession(std::unique_ptr<NvapiLibrary> library) : library_(std::move(library)) {}

// The flags are taken over and cleared in the source, so that its destructor does not destroy the
// session or unload the driver a second time. The copied handles and functions left behind are
// then unused.
DrsSession::DrsSession(DrsSession&& other) noexcept
    : library_(std::move(other.library_)),
      fn_(other.fn_),
      session_(other.session_),
      has_session_(std::exchange(other.has_session_, false)),
      profile_(other.profile_),
      initialised_(std::exchange(other.initialised_, false)) {}

DrsSession::~DrsSession() { close(); }

// Undoes the opening in reverse: session, driver, library. The library must go last, because
// destroy_session and unload are functions inside it. Each flag is cleared after its step, so a
// second call does nothing, and a partly opened session undoes just what it reached. The statuses
// are dropped, as a destructor has nobody to report to.
void DrsSession::close() {
    if (has_session_) {
        fn_.destroy_session(session_);
        has_session_ = false;
    }
    if (initialised_) {
        fn_.unload();
        initialised_ = false;
    }
    library_.reset();
}

std::expected<DrsSession, std::string> open_nvidia_drs_session(NvapiLoader& loader) {
    auto loaded = loader.load();
    if (!loaded) {
        if (loaded.error() == NvapiLoadFailure::export_missing)
            return std::unexpected(std::string("NVIDIA QueryInterface is unavailable."));
        return std::unexpected(std::string("NVIDIA driver settings are unavailable on this PC."));
    }
    // From here on the session object owns the library, so each early return below cleans up
    // through its destructor.
    DrsSession session(std::move(*loaded));

    // All entries are looked up before the first one is called, so a driver that lacks one is
    // refused before anything was initialised.
    void* entries[nvapi::kInterfaceOrder.size()];
    for (std::size_t i = 0; i < nvapi::kInterfaceOrder.size(); ++i) {
        entries[i] = session.library_->query_interface(nvapi::kInterfaceOrder[i]);
        if (entries[i] == nullptr)
            return std::unexpected("NVIDIA DRS interface " + hex8_upper(nvapi::kInterfaceOrder[i]) +
                                   " is unavailable.");
    }
    // The indexes follow the order of kInterfaceOrder. Reordering that array without changing
    // these lines would cast an entry to the wrong function type, and the compiler would not
    // notice.
    auto& fn = session.fn_;
    fn.initialize = reinterpret_cast<nvapi::InitializeFn>(entries[0]);
    fn.create_session = reinterpret_cast<nvapi::CreateSessionFn>(entries[1]);
    fn.get_base_profile = reinterpret_cast<nvapi::GetBaseProfileFn>(entries[2]);
    fn.unload = reinterpret_cast<nvapi::UnloadFn>(entries[3]);
    fn.destroy_session = reinterpret_cast<nvapi::DestroySessionFn>(entries[4]);
    fn.load_settings = reinterpret_cast<nvapi::LoadSettingsFn>(entries[5]);
    fn.save_settings = reinterpret_cast<nvapi::SaveSettingsFn>(entries[6]);
    fn.get_setting = reinterpret_cast<nvapi::GetSettingFn>(entries[7]);
    fn.set_setting = reinterpret_cast<nvapi::SetSettingFn>(entries[8]);
    fn.restore_default = reinterpret_cast<nvapi::RestoreSettingDefaultFn>(entries[9]);

    if (auto ok = check_nvapi_status(fn.initialize(), "initialize"); !ok) return std::unexpected(ok.error());
    // Set after initialize succeeded and not before, so a failed initialize is not followed by
    // unload. has_session_ follows the same rule for create_session.
    session.initialised_ = true;

    nvapi::SessionHandle handle = nullptr;
    if (auto ok = check_nvapi_status(fn.create_session(&handle), "create session"); !ok)
        return std::unexpected(ok.error());
    session.session_ = handle;
    session.has_session_ = true;

    // Fills the new session with the driver's saved settings, so that later reads see them and a
    // save starts from them.
    if (auto ok = check_nvapi_status(fn.load_settings(session.session_), "load settings"); !ok)
        return std::unexpected(ok.error());

    nvapi::ProfileHandle profile = nullptr;
    if (auto ok = check_nvapi_status(fn.get_base_profile(session.session_, &profile), "get global profile"); !ok)
        return std::unexpected(ok.error());
    session.profile_ = profile;
    // The session is moved into the result, and the local left behind has its flags cleared, so
    // leaving the function closes nothing.
    return session;
}

// Gives the whole record, not just the number, because callers also need to know whether the value
// is the driver's default.
std::expected<nvapi::SettingRecord, std::string> read_preferred_refresh_rate(DrsSession& session) {
    nvapi::SettingRecord record = refresh_rate_record();
    auto status =
        session.fn_.get_setting(session.session_, session.profile_, nvapi::kPreferredRefreshRateId, record.data());
    if (auto ok = check_nvapi_status(status, "read refresh rate"); !ok) return std::unexpected(ok.error());
    // Checked before a caller uses current_dword(), which has a meaning here just for a DWORD
    // setting.
    if (record.setting_type() != nvapi::kSettingTypeDword)
        return std::unexpected(std::string("NVIDIA refresh rate is not a DWORD setting."));
    return record;
}

// Sets `value`, or returns the setting to the driver's default and ignores `value`. An error can
// come after the change was saved, for example when the reload fails, so a failure does not prove
// that the driver is unchanged.
std::expected<void, std::string> write_preferred_refresh_rate(DrsSession& session, RefreshWriteMode mode,
                                                              std::uint32_t value) {
    auto& fn = session.fn_;
    if (mode == RefreshWriteMode::set) {
        nvapi::SettingRecord record = refresh_rate_record();
        record.set_u32(nvapi::kOffsetSettingType, nvapi::kSettingTypeDword);
        record.set_u32(nvapi::kOffsetCurrentDword, value);
        if (auto ok = check_nvapi_status(fn.set_setting(session.session_, session.profile_, record.data()),
                                         "set refresh rate");
            !ok)
            return ok;
    } else {
        if (auto ok = check_nvapi_status(
                fn.restore_default(session.session_, session.profile_, nvapi::kPreferredRefreshRateId),
                "restore default refresh rate");
            !ok)
            return ok;
    }
    // The change has so far been made in the session. Saving stores it, and reloading makes the
    // check below compare against what was stored and not against the session's own edit.
    if (auto ok = check_nvapi_status(fn.save_settings(session.session_), "save settings"); !ok) return ok;
    if (auto ok = check_nvapi_status(fn.load_settings(session.session_), "reload settings"); !ok) return ok;

    auto reread = read_preferred_refresh_rate(session);
    if (!reread) return std::unexpected(reread.error());
    // A driver may answer success and still ignore the write. After a set the number must match;
    // after a restore the predefined flag is what counts, since the default's number is not known
    // here.
    const bool retained = mode == RefreshWriteMode::set ? reread->current_dword() == value : reread->is_predefined();
    if (!retained) return std::unexpected(std::string("NVIDIA did not retain the requested refresh rate setting."));
    return {};
}

PoisonMutex<>& nvidia_settings_lock() {
    static PoisonMutex<> lock;
    return lock;
}

namespace {

// value has a meaning with mode set; a restore carries 0, which is not written.
struct RestoreTarget {
    RefreshWriteMode mode;
    std::uint32_t value;
};

// The stored backup: the word null (the setting was at the driver's default) or a DWORD.
std::expected<RestoreTarget, std::string> read_backup_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("Invalid NVIDIA backup: " + parsed.error());
    const json::Value& value = *parsed;
    // "null" restores the default and "60" sets 60. "4294967296" is one above the largest DWORD
    // and is refused as an invalid value, and a quoted "60" as an invalid type.
    if (value.is_null()) return RestoreTarget{RefreshWriteMode::restore, 0};
    if (value.kind() == json::Kind::unsigned_integer && value.as_u64() <= std::numeric_limits<std::uint32_t>::max())
        return RestoreTarget{RefreshWriteMode::set, static_cast<std::uint32_t>(value.as_u64())};
    const bool wrong_number =
        value.kind() == json::Kind::unsigned_integer || value.kind() == json::Kind::signed_integer;
    return std::unexpected(
        "Invalid NVIDIA backup: " + std::string(wrong_number ? "invalid value: " : "invalid type: ") +
        json::describe_found(value) + ", expected u32");
}

// Writes the form that read_backup_text accepts. A default is kept as null and not as its number,
// so that restoring it leaves the driver free to follow its own default.
std::string backup_text(const nvapi::SettingRecord& record) {
    return record.is_predefined() ? std::string("null") : std::to_string(record.current_dword());
}

// The caller must hold the settings lock, since the backup and the driver value have to change
// together. The driver is opened first, so on a PC without NVIDIA settings the registry key is not
// created.
std::expected<void, std::string> apply_locked(NvidiaContext ctx, bool enable) {
    auto session = open_nvidia_drs_session(ctx.loader);
    if (!session) return std::unexpected(session.error());

    auto key = ctx.registry.create(platform::Hive::current_user, kNvidiaBackupPath, platform::key_access::all);
    if (!key) return std::unexpected(key.error().text());
    std::optional<std::string> backup;
    if (auto stored = (*key)->get_value(kNvidiaBackupValue); stored) backup = stored->as_string();

    if (enable) {
        // Only the first apply saves: later ones would save our own value and lose the user's.
        if (!backup) {
            auto current = read_preferred_refresh_rate(*session);
            if (!current) return std::unexpected(current.error());
            // The backup is stored before the driver is touched, so a failure here leaves the
            // user's value in place. If the write after it fails, the backup stays, and the next
            // attempt finds it and does not overwrite it.
            auto saved = (*key)->set_value(kNvidiaBackupValue, platform::RegValue::sz(backup_text(*current)));
            if (!saved) return std::unexpected(saved.error().text());
        }
        return write_preferred_refresh_rate(*session, RefreshWriteMode::set, nvapi::kRefreshRateHighestAvailable);
    }

    // Without a backup, switching off returns the setting to the driver's default.
    RestoreTarget target{RefreshWriteMode::restore, 0};
    if (backup) {
        auto read = read_backup_text(*backup);
        // An unreadable backup stops the revert with the driver unchanged and the stored text
        // kept.
        if (!read) return std::unexpected(read.error());
        target = *read;
    }
    if (auto written = write_preferred_refresh_rate(*session, target.mode, target.value); !written) return written;
    // Deleted only after the restore was confirmed, so a failed revert can be tried again with the
    // same backup. A value that does not exist is no error, which covers a revert without a
    // backup.
    if (auto removed = (*key)->delete_value(kNvidiaBackupValue); !removed && !removed.error().not_found())
        return std::unexpected(removed.error().text());
    return {};
}

}  // namespace

std::expected<void, std::string> apply_nvidia_refresh_rate(NvidiaContext ctx, bool enable) {
    PoisonMutex<>& lock = ctx.lock != nullptr ? *ctx.lock : nvidia_settings_lock();
    auto guard = lock.lock();
    if (!guard) return std::unexpected(std::string("NVIDIA settings lock failed"));
    // The session lives inside this call and is closed when it returns, while the guard still
    // holds the lock.
    return apply_locked(ctx, enable);
}

// Takes the same lock as the apply, so it does not read between another task's write and its
// check. The session is declared after the guard and is therefore closed before the lock is let
// go.
std::expected<bool, std::string> get_nvidia_refresh_status(NvidiaContext ctx) {
    PoisonMutex<>& lock = ctx.lock != nullptr ? *ctx.lock : nvidia_settings_lock();
    auto guard = lock.lock();
    if (!guard) return std::unexpected(std::string("NVIDIA settings lock failed"));
    auto session = open_nvidia_drs_session(ctx.loader);
    if (!session) return std::unexpected(session.error());
    auto record = read_preferred_refresh_rate(*session);
    if (!record) return std::unexpected(record.error());
    // Compares the driver's current value and does not look at the backup, so the answer is also
    // true when the user chose that value outside this program.
    return record->current_dword() == nvapi::kRefreshRateHighestAvailable;
}

}  // namespace od::tweaks
