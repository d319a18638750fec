#pragma once
// What the pages may ask of the USB polling adapter, checked before anything starts, and the
// request text that the adapter reads from its environment.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace od::polling {

inline constexpr std::size_t kMaxDeviceIdBytes = 240;

struct PollingRequest {
    std::string action;  // "inspect", "apply" or "restore"
    std::filesystem::path backup_dir;
    std::optional<std::string> device_id;
    std::optional<std::uint32_t> rate_hz;
    bool recovery_confirmed = false;
};

// Whether the text may name a USB device instance: 1 to 240 bytes, "USB\VID_" in front (any
// ASCII case), only ASCII letters, digits and "\&_+.:#{}-".
bool device_id_acceptable(std::string_view id);

// The rate and the confirmation of polling_apply, checked before the request is built.
std::expected<void, std::string> check_apply_arguments(std::uint32_t rate_hz, bool recovery_confirmed);

// The request from the page's values; `app_data` is what the shell answered for the roaming
// data folder. Fails with "Invalid USB device instance" or the shell's text.
std::expected<PollingRequest, std::string> build_polling_request(
    const std::expected<std::filesystem::path, std::string>& app_data, std::string action,
    std::optional<std::string> device_id, std::optional<std::uint32_t> rate_hz, bool recovery_confirmed);

// The compact JSON of the request, keys in the adapter's order. Fails with "path contains invalid
// UTF-8 characters" when the recovery folder cannot be written as text.
std::expected<std::string, std::string> polling_request_json(const PollingRequest& request);

}  // namespace od::polling
