/*
 * Simulates the NVIDIA driver behind the loader interface, so that a test can run whole
 * driver-settings operations and then look at what was asked of it. A loaded library hands out
 * static functions by interface id, and those find the one live fake through a process-wide
 * pointer. Each function first goes through the shared logging step, which may answer a scripted
 * failure, and then checks its handles. The setting lives in two places, a saved store and a
 * session's working copy, and load and save copy between them. A mutex guards the logs and the
 * working copy.
 */
#include "tweaks/fake/fake_nvapi.h"

#include <atomic>
#include <stdexcept>

namespace od::tweaks {
namespace {

std::atomic<FakeNvapi*> g_active{nullptr};

// These two lend their addresses as handles and their values are never read. Two separate objects
// make a swapped session and profile handle detectable.
int g_session_token;
int g_profile_token;

// Throws instead of returning a status, so a function pointer used after the fake is gone does not
// look like an ordinary driver failure.
FakeNvapi& driver() {
    FakeNvapi* fake = g_active.load();
    if (fake == nullptr) throw std::logic_error("FakeNvapi entry point called without a FakeNvapi");
    return *fake;
}

}  // namespace

nvapi::SessionHandle FakeNvapi::session_handle() { return &g_session_token; }
nvapi::ProfileHandle FakeNvapi::profile_handle() { return &g_profile_token; }

// The functions are static members of a nested type because they must convert to plain function
// pointers and still reach the fake's private state. Where a handle is checked, the scripted
// status is answered first, so a scripted failure wins over a wrong handle.
struct FakeNvapi::Entry {
    static nvapi::Status initialize() { return driver().enter("initialize"); }

    static nvapi::Status create_session(nvapi::SessionHandle* session) {
        auto status = driver().enter("create_session");
        // The caller's handle is written on success alone, so after a failure it still holds what
        // the caller put there.
        if (status == 0) *session = session_handle();
        return status;
    }

    static nvapi::Status get_base_profile(nvapi::SessionHandle session, nvapi::ProfileHandle* profile) {
        auto status = driver().enter("get_base_profile");
        if (status != 0) return status;
        if (session != session_handle()) return kInvalidArgument;
        *profile = profile_handle();
        return 0;
    }

    static nvapi::Status unload() { return driver().enter("unload"); }

    static nvapi::Status destroy_session(nvapi::SessionHandle session) {
        auto status = driver().enter("destroy_session");
        if (status != 0) return status;
        return session == session_handle() ? 0 : kInvalidArgument;
    }

    // Replaces the working copy with the stored value, which discards a change that was set but
    // not saved. A caller that forgets to save therefore reads the old value after a reload.
    static nvapi::Status load_settings(nvapi::SessionHandle session) {
        FakeNvapi& fake = driver();
        auto status = fake.enter("load_settings");
        if (status != 0) return status;
        if (session != session_handle()) return kInvalidArgument;
        std::lock_guard lock(fake.mutex_);
        fake.working_value_ = fake.stored_value;
        return 0;
    }

    static nvapi::Status save_settings(nvapi::SessionHandle session) {
        FakeNvapi& fake = driver();
        auto status = fake.enter("save_settings");
        if (status != 0) return status;
        if (session != session_handle()) return kInvalidArgument;
        std::lock_guard lock(fake.mutex_);
        fake.stored_value = fake.working_value_;
        return 0;
    }

    static nvapi::Status get_setting(nvapi::SessionHandle session, nvapi::ProfileHandle profile,
                                     std::uint32_t setting_id, void* record_memory) {
        FakeNvapi& fake = driver();
        auto status = fake.enter("get_setting");
        auto* record = static_cast<nvapi::SettingRecord*>(record_memory);
        std::lock_guard lock(fake.mutex_);
        // The record is copied before the status and argument checks, so refused calls show up in
        // the log as well, in the form the caller sent.
        fake.get_records_.push_back(*record);
        if (status != 0) return status;
        if (session != session_handle() || profile != profile_handle()) return kInvalidArgument;
        if (record->u32(nvapi::kOffsetVersion) != nvapi::kSettingRecordVersion) return kIncompatibleStructVersion;
        if (setting_id != nvapi::kPreferredRefreshRateId) return kSettingNotFound;
        record->set_u32(nvapi::kOffsetSettingType, fake.setting_type);
        // Predefined means that no value is held, not that the value equals the default. With
        // default_value 0 and a stored 0, the flag is 0; with nothing stored it is 1, and the
        // current value reads 0 in both cases.
        record->set_u32(nvapi::kOffsetIsPredefined, fake.working_value_ ? 0 : 1);
        record->set_u32(nvapi::kOffsetCurrentDword, fake.working_value_.value_or(fake.default_value));
        return 0;
    }

    static nvapi::Status set_setting(nvapi::SessionHandle session, nvapi::ProfileHandle profile, void* record_memory) {
        FakeNvapi& fake = driver();
        auto status = fake.enter("set_setting");
        const auto* record = static_cast<const nvapi::SettingRecord*>(record_memory);
        std::lock_guard lock(fake.mutex_);
        fake.set_records_.push_back(*record);
        if (status != 0) return status;
        if (session != session_handle() || profile != profile_handle()) return kInvalidArgument;
        if (record->u32(nvapi::kOffsetVersion) != nvapi::kSettingRecordVersion) return kIncompatibleStructVersion;
        if (record->u32(nvapi::kOffsetSettingId) != nvapi::kPreferredRefreshRateId) return kSettingNotFound;
        // The type sent must match the scripted one, so a test that changes setting_type makes a
        // DWORD write fail here and a read report a foreign type.
        if (record->setting_type() != fake.setting_type) return kInvalidArgument;
        // Only the working copy changes; stored_value follows when save_settings runs.
        if (fake.keeps_writes) fake.working_value_ = record->current_dword();
        return 0;
    }

    static nvapi::Status restore_default(nvapi::SessionHandle session, nvapi::ProfileHandle profile,
                                         std::uint32_t setting_id) {
        FakeNvapi& fake = driver();
        auto status = fake.enter("restore_default");
        if (status != 0) return status;
        if (session != session_handle() || profile != profile_handle()) return kInvalidArgument;
        if (setting_id != nvapi::kPreferredRefreshRateId) return kSettingNotFound;
        std::lock_guard lock(fake.mutex_);
        // Dropping the value, not writing default_value into it, is what makes the next read
        // report the setting as predefined.
        if (fake.keeps_writes) fake.working_value_.reset();
        return 0;
    }
};

// Holds a reference to its fake and locks the fake's mutex when destroyed, so the fake must
// outlive each library it loaded.
class FakeNvapi::Library final : public NvapiLibrary {
public:
    explicit Library(FakeNvapi& fake) : fake_(fake) {}
    ~Library() override {
        std::lock_guard lock(fake_.mutex_);
        ++fake_.released_;
    }

    // Logs the id before deciding on the answer, so ids that get nullptr are recorded too. An id
    // in missing_interfaces and an id unknown to the switch give the same nullptr.
    void* query_interface(std::uint32_t id) override {
        {
            std::lock_guard lock(fake_.mutex_);
            fake_.queried_.push_back(id);
        }
        if (fake_.missing_interfaces.contains(id)) return nullptr;
        switch (id) {
            case nvapi::kInitialize: return address(&Entry::initialize);
            case nvapi::kCreateSession: return address(&Entry::create_session);
            case nvapi::kGetBaseProfile: return address(&Entry::get_base_profile);
            case nvapi::kUnload: return address(&Entry::unload);
            case nvapi::kDestroySession: return address(&Entry::destroy_session);
            case nvapi::kLoadSettings: return address(&Entry::load_settings);
            case nvapi::kSaveSettings: return address(&Entry::save_settings);
            case nvapi::kGetSetting: return address(&Entry::get_setting);
            case nvapi::kSetSetting: return address(&Entry::set_setting);
            case nvapi::kRestoreSettingDefault: return address(&Entry::restore_default);
            default: return nullptr;
        }
    }

private:
    template <class Fn>
    static void* address(Fn fn) {
        // The function's type is lost here. The caller casts back to the type it expects for that
        // id, and nothing checks the match, so each signature above must stay in step with its
        // nvapi function type.
        return reinterpret_cast<void*>(fn);
    }
    FakeNvapi& fake_;
};

FakeNvapi::FakeNvapi() {
    FakeNvapi* expected = nullptr;
    // A second fake fails the exchange and leaves the first registered. Because its constructor
    // throws, its destructor does not run and cannot clear the first one's pointer.
    if (!g_active.compare_exchange_strong(expected, this))
        throw std::logic_error("only one FakeNvapi may exist at a time");
}

FakeNvapi::~FakeNvapi() { g_active.store(nullptr); }

// A missing library is reported ahead of a missing export when both are scripted. Just successful
// loads are counted, so equal loaded and released counts mean that no library is still held.
std::expected<std::unique_ptr<NvapiLibrary>, NvapiLoadFailure> FakeNvapi::load() {
    if (!library_present) return std::unexpected(NvapiLoadFailure::library_missing);
    if (!export_present) return std::unexpected(NvapiLoadFailure::export_missing);
    std::lock_guard lock(mutex_);
    ++loaded_;
    return std::make_unique<Library>(*this);
}

nvapi::Status FakeNvapi::enter(std::string_view call) {
    // The hook runs before the mutex is taken, so it may call calls() and the other getters
    // without deadlocking. The current call is not in the log yet, and a change the hook makes to
    // failing already applies to it.
    if (on_call) on_call(call);
    std::lock_guard lock(mutex_);
    calls_.emplace_back(call);
    // Counts start at 1 for each name. With "load_settings#2" mapped to -5, the first call looks
    // up "load_settings#1", then "load_settings", finds neither and answers 0; the second finds
    // its entry and answers -5. The numbered entry wins over the plain name.
    const int nth = ++call_counts_[std::string(call)];
    if (auto once = failing.find(std::string(call) + "#" + std::to_string(nth)); once != failing.end())
        return once->second;
    auto failure = failing.find(call);
    return failure == failing.end() ? 0 : failure->second;
}

// The getters return copies made under the mutex, so the result stays stable while other threads
// go on calling the driver.
std::vector<std::string> FakeNvapi::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::vector<std::uint32_t> FakeNvapi::queried_interfaces() const {
    std::lock_guard lock(mutex_);
    return queried_;
}
int FakeNvapi::libraries_loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}
int FakeNvapi::libraries_released() const {
    std::lock_guard lock(mutex_);
    return released_;
}
std::vector<nvapi::SettingRecord> FakeNvapi::set_records() const {
    std::lock_guard lock(mutex_);
    return set_records_;
}
std::vector<nvapi::SettingRecord> FakeNvapi::get_records() const {
    std::lock_guard lock(mutex_);
    return get_records_;
}

}  // namespace od::tweaks
