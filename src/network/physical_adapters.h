#pragma once
// The machine's physical wired and Wi-Fi adapters: the list, and switching one off or on.
//
// The list comes from a listing source as one JSON document of raw rows (RawAdapterList); the
// program drops virtual and tunnelling adapters, decides wired or Wi-Fi, derives the state and
// sorts. A change runs Enable-/Disable-NetAdapter and is confirmed by listing again. Two source
// forms: the PowerShell scripts (Windows), and on Linux a stand-in that builds the same document
// from sysfs and procfs and refuses every change.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace od::network {

// One adapter as the listing reports it; every key has a default and none takes null.
struct RawAdapter {
    std::string name;
    std::string description;
    std::uint32_t if_index = 0;
    std::string admin;        // AdminStatus: 1/Up, 2/Down
    std::string media_state;  // MediaConnectState: 1/Connected
    std::string status;       // Up, Disconnected, Disabled, ...
    std::string medium;       // NdisPhysicalMedium: 1 and 9 wireless, 14 802.3
    std::string media_type;   // PhysicalMediaType
    std::uint64_t link_bps = 0;
    bool is_virtual = false;
    std::string gateway;
    bool default_route = false;
    friend bool operator==(const RawAdapter&, const RawAdapter&) = default;
};

struct RawAdapterList {
    std::vector<RawAdapter> adapters;
    friend bool operator==(const RawAdapterList&, const RawAdapterList&) = default;
};

struct PhysicalAdapter {
    std::string name;
    std::string description;
    std::uint32_t if_index = 0;
    std::string kind;  // "ethernet" or "wifi"
    bool enabled = false;
    bool connected = false;
    std::uint64_t link_mbps = 0;
    std::string gateway;
    bool carries_internet = false;
    friend bool operator==(const PhysicalAdapter&, const PhysicalAdapter&) = default;
};

using AdapterList = std::expected<std::vector<PhysicalAdapter>, std::string>;

std::expected<RawAdapterList, std::string> read_raw_adapter_list(std::string_view json);
std::string raw_adapter_list_json(const RawAdapterList& list);
// The compact array the commands answer with.
std::string physical_adapters_json(const std::vector<PhysicalAdapter>& adapters);

// The adapter kept as a PhysicalAdapter, or nothing for virtual, tunnelling and unknown kinds.
std::optional<PhysicalAdapter> classify_adapter_kind(const RawAdapter& raw);

// The listing's output text: the first "{" through the last "}" read as RawAdapterList, kept
// adapters sorted by kind, then name (stable).
AdapterList adapters_from_listing(std::string_view output);

extern const std::string_view kAdapterListingScript;
// "Enable-NetAdapter" or "Disable-NetAdapter" on the physical adapter with that index; only the
// number and one of the two fixed names enter the text.
std::string adapter_change_script(std::uint32_t if_index, bool enable);

// Where the listing and the change are carried out.
class AdapterSource {
public:
    virtual ~AdapterSource() = default;
    // The listing's output text (one JSON object, maybe with other lines around it).
    virtual std::expected<std::string, std::string> listing() = 0;
    // Runs the change script; its output text.
    virtual std::expected<std::string, std::string> change(std::string_view script) = 0;
};

// The scripts through run_encoded_powershell (15 s for the listing, 30 s for a change).
std::unique_ptr<AdapterSource> make_script_adapter_source(std::shared_ptr<platform::ProcessRunner> runner);

inline constexpr std::string_view kSwitchingNotAvailable = "Switching network adapters is not available on this system";

// The Linux stand-in: sysfs net class entries outside the virtual device tree under `root`, with
// their default routes from procfs. Changes answer kSwitchingNotAvailable and touch nothing.
std::unique_ptr<AdapterSource> make_host_adapter_source(std::filesystem::path root);
RawAdapterList host_raw_adapters(const std::filesystem::path& root);
// This system's: the scripts on the runner on Windows, the stand-in over this machine on Linux.
std::unique_ptr<AdapterSource> make_system_adapter_source(std::shared_ptr<platform::ProcessRunner> runner);

class PhysicalAdapters {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    PhysicalAdapters(std::shared_ptr<AdapterSource> source, Sleep sleep);

    AdapterList list();
    // Errors: "Another adapter change is in progress", "Only physical wired or Wi-Fi adapters can
    // be changed", "CONFIRM_DISCONNECT", the script's "ERR|" text, the listing's and runner's texts.
    AdapterList set_enabled(std::uint32_t if_index, bool enabled, bool confirm_disconnect);

private:
    std::shared_ptr<AdapterSource> source_;
    Sleep sleep_;
    std::mutex change_lock_;
};

inline constexpr std::chrono::milliseconds kConfirmInterval{500};
inline constexpr int kConfirmRounds = 6;

}  // namespace od::network
