/*
 * Checks the values a page sends and turns them into the JSON text that the adapter reads.
 * build_polling_request checks the device id and adds the backup folder, and polling_request_json
 * later writes the finished request. The builder takes the action, rate and confirmation as given,
 * so a caller with a rate from the page runs check_apply_arguments first.
 */
#include "polling/polling_request.h"

#include <array>

#include "platform/process.h"
#include "records/json_writer.h"

namespace od::polling {

namespace {

// Spelled-out ranges keep the answer independent of the locale, and bytes of a multi-byte UTF-8
// character fail all three.
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool device_id_acceptable(std::string_view id) {
    if (id.empty() || id.size() > kMaxDeviceIdBytes) return false;
    constexpr std::string_view prefix = "USB\\VID_";
    // This length test keeps id[i] in range in the loop below.
    if (id.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = id[i];
        // Only the copy used for the comparison is folded to upper case, so "usb\vid_" passes and
        // the id itself keeps its spelling.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    constexpr std::string_view extra = "\\&_+.:#{}-";
    for (char c : id) {
        if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::expected<void, std::string> check_apply_arguments(std::uint32_t rate_hz, bool recovery_confirmed) {
    constexpr std::array<std::uint32_t, 4> rates{125, 250, 500, 1000};
    bool known = false;
    for (auto r : rates) known = known || r == rate_hz;
    // Both conditions share one text: 300 Hz with confirmation and 500 Hz without it are refused
    // alike.
    if (!known || !recovery_confirmed)
        return std::unexpected(std::string("Choose an available rate and confirm an input recovery method"));
    return {};
}

std::expected<PollingRequest, std::string> build_polling_request(
    const std::expected<std::filesystem::path, std::string>& app_data, std::string action,
    std::optional<std::string> device_id, std::optional<std::uint32_t> rate_hz, bool recovery_confirmed) {
    // An absent id is allowed, as an inspection names no device. The id is tested before the
    // folder, so a bad id is the error reported when both are wrong.
    if (device_id && !device_id_acceptable(*device_id))
        return std::unexpected(std::string("Invalid USB device instance"));
    if (!app_data) return std::unexpected(app_data.error());
    PollingRequest request;
    request.action = std::move(action);
    request.backup_dir = *app_data / "polling-backups";
    request.device_id = std::move(device_id);
    request.rate_hz = rate_hz;
    request.recovery_confirmed = recovery_confirmed;
    return request;
}

std::expected<std::string, std::string> polling_request_json(const PollingRequest& request) {
    // The conversion must be exact, since replacement characters in the text would name a
    // different folder.
    auto backup = platform::path_to_utf8_exact(request.backup_dir);
    if (!backup) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("action");
    w.value(request.action);
    w.key("backupDir");
    w.value(*backup);
    // The deviceId and rateHz keys are written even without a value, as null, so the object has
    // the same five keys for each action.
    w.key("deviceId");
    if (request.device_id) {
        w.value(*request.device_id);
    } else {
        w.null();
    }
    w.key("rateHz");
    if (request.rate_hz) {
        w.value(*request.rate_hz);
    } else {
        w.null();
    }
    w.key("recoveryConfirmed");
    w.value(request.recovery_confirmed);
    w.end_object();
    return out;
}

}  // namespace od::polling
