#pragma once
// A scripted NVAPI for tests: a loader whose library answers nvapi_QueryInterface with a table of
// plain functions that act on a simulated driver profile store and log every call.
//
// Only one FakeNvapi may exist at a time (the entry points are plain function pointers, so they
// find their driver through a process-wide pointer set by the constructor).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tweaks/nvidia_profile.h"

namespace od::tweaks {

class FakeNvapi final : public NvapiLoader {
public:
    FakeNvapi();
    ~FakeNvapi() override;
    FakeNvapi(const FakeNvapi&) = delete;
    FakeNvapi& operator=(const FakeNvapi&) = delete;

    std::expected<std::unique_ptr<NvapiLibrary>, NvapiLoadFailure> load() override;

    // Status codes a real driver answers with.
    static constexpr nvapi::Status kIncompatibleStructVersion = -9;
    static constexpr nvapi::Status kInvalidArgument = -5;
    static constexpr nvapi::Status kSettingNotFound = -160;

    // ---- The machine, set up by the test ----
    bool library_present = true;
    bool export_present = true;
    std::set<std::uint32_t> missing_interfaces;
    // Call name (as logged, e.g. "save_settings") -> the status it answers instead of 0. A name
    // followed by "#<n>" ("load_settings#2") fails only the n-th call of that name.
    std::map<std::string, nvapi::Status, std::less<>> failing;
    // The setting in the driver's saved store: absent value = at the predefined (default) value.
    std::uint32_t setting_type = nvapi::kSettingTypeDword;
    std::uint32_t default_value = 0;
    std::optional<std::uint32_t> stored_value;
    // When false, set and restore answer 0 but change nothing (a driver that ignores the write).
    bool keeps_writes = true;
    // Called (outside the fake's own lock) at the start of every entry point, with its name.
    std::function<void(std::string_view call)> on_call;

    // ---- What happened ----
    std::vector<std::string> calls() const;
    std::vector<std::uint32_t> queried_interfaces() const;
    int libraries_loaded() const;
    int libraries_released() const;
    // Copies of the records handed to set setting, and to get setting before it filled them in.
    std::vector<nvapi::SettingRecord> set_records() const;
    std::vector<nvapi::SettingRecord> get_records() const;

    // The session handle and profile handle the fake hands out.
    static nvapi::SessionHandle session_handle();
    static nvapi::ProfileHandle profile_handle();

private:
    struct Entry;  // the entry points
    friend struct Entry;
    class Library;
    friend class Library;

    // Logs the call and answers the scripted failure for it, if any.
    nvapi::Status enter(std::string_view call);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, int, std::less<>> call_counts_;
    std::vector<std::uint32_t> queried_;
    std::vector<nvapi::SettingRecord> set_records_;
    std::vector<nvapi::SettingRecord> get_records_;
    int loaded_ = 0;
    int released_ = 0;
    // The session's working copy, refreshed by load settings and written back by save settings.
    std::optional<std::uint32_t> working_value_;
};

}  // namespace od::tweaks
