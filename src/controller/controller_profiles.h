#pragma once
// Controller profiles: the stick response of both sticks and the button map that the virtual
// controller applies to a pad, their validation, and their storage as one JSON file each in the
// folder "controller-profiles" of the application data folder.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"

namespace od::controller {

struct StickProfile {
    std::array<double, 2> center{0.0, 0.0};
    double deadzone = 0.08;
    double outer = 1.0;
    double sensitivity = 1.0;
    double exponent = 1.0;
    bool invertY = false;
    friend bool operator==(const StickProfile&, const StickProfile&) = default;
};

constexpr auto describe(json::tag<StickProfile>) {
    using json::field;
    return json::record<StickProfile>(
               "StickProfile", field("center", &StickProfile::center), field("deadzone", &StickProfile::deadzone),
               field("outer", &StickProfile::outer), field("sensitivity", &StickProfile::sensitivity),
               field("exponent", &StickProfile::exponent), field("invertY", &StickProfile::invertY))
        .rejecting_unknown();
}

inline constexpr std::size_t kMappedButtons = 14;

struct Profile {
    std::string id;
    std::string name;
    StickProfile left;
    StickProfile right;
    // Entry k: the output button (1 to 14) that source button k drives; 0 for none.
    std::array<std::uint8_t, kMappedButtons> buttons{};
    friend bool operator==(const Profile&, const Profile&) = default;
};

constexpr auto describe(json::tag<Profile>) {
    using json::field;
    return json::record<Profile>("Profile", field("id", &Profile::id), field("name", &Profile::name),
                                 field("left", &Profile::left), field("right", &Profile::right),
                                 field("buttons", &Profile::buttons))
        .rejecting_unknown();
}

inline constexpr std::uint64_t kLargestProfileFile = 65536;
inline constexpr std::size_t kMostProfiles = 32;
inline constexpr std::string_view kProfilesFolderName = "controller-profiles";

// "default" / "Default", both sticks at the record's defaults, buttons 1 to 14 in order.
Profile default_controller_profile();

// The first failing rule's message: "Invalid profile ID", "Invalid profile name", "Invalid stick
// profile parameters", "Button mapping must be between 0 and 14".
std::expected<void, std::string> validate_controller_profile(const Profile& profile);

// "Invalid controller profile: " and the JSON reader's message.
std::string invalid_profile_error(std::string_view reader_message);

// One profile from a stored file's bytes; only white space may follow it.
std::expected<Profile, std::string> read_profile_file(std::string_view bytes);

// The stored profiles of the folder, sorted by name (UTF-8 bytes, stable); the default profile
// alone when the folder is missing or holds none. One bad file fails the whole listing.
std::expected<std::vector<Profile>, std::string> list_controller_profiles(const std::filesystem::path& folder);

// Creates or replaces <folder>/<id>.json, whole or not at all, under the process-wide save lock.
std::expected<void, std::string> save_controller_profile(const std::filesystem::path& folder, const Profile& profile);

// The compact list reply.
std::string profiles_to_json(const std::vector<Profile>& profiles);

}  // namespace od::controller
