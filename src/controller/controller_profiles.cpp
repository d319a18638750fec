#include "controller/controller_profiles.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "platform/error.h"
#include "platform/files.h"

namespace od::controller {

namespace {

std::string io_error_text(const std::error_code& error) { return platform::os_error_from(error).text(); }

bool id_is_valid(std::string_view id) {
    if (id.empty() || id.size() > 48) return false;
    // The id is a file name: "CON.json" would be the console on Windows.
    return std::all_of(id.begin(), id.end(),
                       [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '_';
                       }) &&
           !platform::winpath::is_device_name(id);
}

// U+0000 to U+001F and U+007F to U+009F; the latter half is encoded as C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool name_is_valid(std::string_view name) {
    return !text::trim(name).empty() && name.size() <= 100 && !has_control_character(name);
}

bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

bool stick_is_valid(const StickProfile& stick) {
    return within(stick.center[0], -0.4, 0.4) && within(stick.center[1], -0.4, 0.4) &&
           within(stick.deadzone, 0.0, 0.4) && within(stick.outer, 0.5, 1.0) && stick.outer > stick.deadzone &&
           within(stick.sensitivity, 0.2, 2.0) && within(stick.exponent, 0.5, 3.0);
}

bool is_profile_file(const std::filesystem::path& path) { return path.extension() == ".json"; }

std::mutex& profile_save_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

Profile default_controller_profile() {
    Profile profile;
    profile.id = "default";
    profile.name = "Default";
    for (std::size_t i = 0; i < kMappedButtons; ++i) profile.buttons[i] = static_cast<std::uint8_t>(i + 1);
    return profile;
}

std::expected<void, std::string> validate_controller_profile(const Profile& profile) {
    if (!id_is_valid(profile.id)) return std::unexpected("Invalid profile ID");
    if (!name_is_valid(profile.name)) return std::unexpected("Invalid profile name");
    if (!stick_is_valid(profile.left) || !stick_is_valid(profile.right)) {
        return std::unexpected("Invalid stick profile parameters");
    }
    for (std::uint8_t entry : profile.buttons) {
        if (entry > kMappedButtons) return std::unexpected("Button mapping must be between 0 and 14");
    }
    return {};
}

std::string invalid_profile_error(std::string_view reader_message) {
    return "Invalid controller profile: " + std::string(reader_message);
}

std::expected<Profile, std::string> read_profile_file(std::string_view bytes) {
    return json::from_text<Profile>(bytes);
}

std::expected<std::vector<Profile>, std::string> list_controller_profiles(const std::filesystem::path& folder) {
    std::vector<Profile> profiles;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return std::vector<Profile>{default_controller_profile()};
        return std::unexpected(io_error_text(error));
    }
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::unexpected(io_error_text(error));
        const std::filesystem::directory_entry& entry = *it;
        if (!is_profile_file(entry.path())) continue;
        auto bytes = platform::read_file_capped(entry.path(), kLargestProfileFile);
        if (!bytes && bytes.error().code == platform::kErrorFileTooLarge) {
            return std::unexpected("Controller profile is too large");
        }
        if (!bytes) return std::unexpected(bytes.error().text());
        auto profile = read_profile_file(*bytes);
        if (!profile) return std::unexpected(invalid_profile_error(profile.error()));
        if (auto valid = validate_controller_profile(*profile); !valid) return std::unexpected(valid.error());
        profiles.push_back(std::move(*profile));
        if (profiles.size() > kMostProfiles) return std::unexpected("At most 32 controller profiles are supported");
    }
    if (error) return std::unexpected(io_error_text(error));
    if (profiles.empty()) return std::vector<Profile>{default_controller_profile()};
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](const Profile& a, const Profile& b) { return a.name < b.name; });
    return profiles;
}

std::expected<void, std::string> save_controller_profile(const std::filesystem::path& folder, const Profile& profile) {
    // The id becomes a file name: nothing is built from it before it passed its rule.
    if (auto valid = validate_controller_profile(profile); !valid) return std::unexpected(valid.error());
    std::lock_guard lock(profile_save_lock());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(io_error_text(error));
    const std::filesystem::path target = folder / (profile.id + ".json");
    const auto target_status = std::filesystem::symlink_status(target, error);
    if (error || !std::filesystem::exists(target_status)) {
        std::size_t count = 0;
        error.clear();
        std::filesystem::directory_iterator it(folder, error);
        if (error) return std::unexpected(io_error_text(error));
        for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            if (is_profile_file(it->path())) ++count;
        }
        if (error) return std::unexpected(io_error_text(error));
        if (count >= kMostProfiles) return std::unexpected("At most 32 controller profiles are supported");
    }
    const std::string bytes = json::to_json(profile, json::Style::pretty);
    auto written = platform::write_file_atomic(target, bytes);
    if (!written) return std::unexpected(written.error().text());
    return {};
}

std::string profiles_to_json(const std::vector<Profile>& profiles) { return json::to_json(profiles); }

}  // namespace od::controller
