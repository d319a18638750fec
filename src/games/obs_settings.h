#pragma once
// The streaming settings of OBS Studio and Streamlabs Desktop: the record the pages exchange, the
// per-user profile (basic.ini) and scene-collection files of both programs, reading the current
// profile and writing a change into every profile and collection.
//
// Both programs keep their files below the roaming application-data folder (APPDATA of the
// context's environment), in <program>\basic\profiles\<profile>\basic.ini and
// <program>\basic\scenes\*.json. Before a file's first change it is copied once to
// "<file>.orvane_backup" beside it (never replaced later, so the copy keeps the file as it was
// before this program ever touched it); every rewrite is atomic, and a file that cannot be read,
// decoded, copied or written is left as it was and named in the command's error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/games_context.h"
#include "games/ini_text.h"
#include "records/json_value.h"
#include "records/record.h"

namespace od::games {

inline constexpr std::string_view kObsLogTarget = "orvanesuite::obs";
inline constexpr std::string_view kStreamingBackupSuffix = ".orvane_backup";

struct ObsSettingsPayload {
    std::optional<std::uint32_t> bit_rate;
    std::optional<std::string> encoder;
    std::optional<std::string> preset;
    std::optional<std::string> rate_control;
    std::optional<std::uint32_t> keyframe_interval;
    std::optional<std::string> profile;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::string> channels;
    std::optional<bool> desktop_audio;
    std::optional<bool> mic_audio;
    std::optional<bool> noise_suppression;
    std::optional<bool> noise_gate;
    std::optional<std::string> process_priority;
    std::optional<std::string> renderer;
    std::optional<std::string> color_format;
    std::optional<std::string> color_space;
    std::optional<std::string> base_resolution;
    std::optional<std::string> output_resolution;
    std::optional<std::uint32_t> fps;
    std::optional<bool> dynamic_bitrate;
    std::optional<bool> enforce_streaming;
    friend bool operator==(const ObsSettingsPayload&, const ObsSettingsPayload&) = default;
};

constexpr auto describe(json::tag<ObsSettingsPayload>) {
    using json::field;
    using P = ObsSettingsPayload;
    return json::record<P>("ObsSettingsPayload", field("bit_rate", &P::bit_rate), field("encoder", &P::encoder),
                           field("preset", &P::preset), field("rate_control", &P::rate_control),
                           field("keyframe_interval", &P::keyframe_interval), field("profile", &P::profile),
                           field("sample_rate", &P::sample_rate), field("channels", &P::channels),
                           field("desktop_audio", &P::desktop_audio), field("mic_audio", &P::mic_audio),
                           field("noise_suppression", &P::noise_suppression), field("noise_gate", &P::noise_gate),
                           field("process_priority", &P::process_priority), field("renderer", &P::renderer),
                           field("color_format", &P::color_format), field("color_space", &P::color_space),
                           field("base_resolution", &P::base_resolution),
                           field("output_resolution", &P::output_resolution), field("fps", &P::fps),
                           field("dynamic_bitrate", &P::dynamic_bitrate),
                           field("enforce_streaming", &P::enforce_streaming));
}

// The compact JSON of the record: all 21 keys in order, absent fields as null.
std::string obs_settings_to_json(const ObsSettingsPayload& settings);

// Whether a filter list holds an enabled noise-suppression (noise-gate) filter: an object whose
// "id" is exactly the filter's id and whose "enabled" is anything but false.
bool has_noise_suppress_filter(const json::Array& filters);
bool has_noise_gate_filter(const json::Array& filters);

// ---- Discovery -------------------------------------------------------------------------------

// Every profile's basic.ini of both programs, in path order.
std::vector<std::string> find_profile_inis(const GamesContext& context);
// Every scene collection of both programs, newest first.
std::vector<std::string> find_scene_collections(const GamesContext& context);
// Latest last-write time first; unreadable times count as 1970; equal times keep their order.
void sort_newest_first(const GamesContext& context, std::vector<std::string>& paths);
// Paths compared component by component, each by its bytes.
bool path_less(std::string_view a, std::string_view b);

// ---- Scene collections -----------------------------------------------------------------------

struct FilterEdit {
    enum class Outcome {
        rewritten,  // text holds the collection in its written form
        untouched,  // the microphone source cannot carry filters; the file stays as it is
        not_json,   // error holds the reader's text
    };
    Outcome outcome = Outcome::rewritten;
    std::string text;
    std::string error;
};

// One collection's text (byte-order mark allowed) with the two filters set as asked.
FilterEdit edit_scene_collection(std::string_view text, std::optional<bool> noise_suppression,
                                 std::optional<bool> noise_gate);

// ---- Commands' bodies ------------------------------------------------------------------------

// The settings of the most recently written profile and the newest scene collection.
std::expected<ObsSettingsPayload, std::string> get_obs_settings(const GamesContext& context);

// Closes both programs, writes the record into every profile and, when a filter is asked for,
// every scene collection.
std::expected<void, std::string> apply_obs_settings(const GamesContext& context, const ObsSettingsPayload& settings);

// The refusal of a text field that would add lines to a profile, or nothing.
std::optional<std::string> refuse_unsafe_text(const ObsSettingsPayload& settings);

}  // namespace od::games
