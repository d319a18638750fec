/*
 * Reads OBS Studio and Streamlabs settings out of the profile INI files and scene-collection JSON
 * files below the application-data folder, and writes a settings payload back into them. Reading
 * takes the newest profile and the newest collection; applying ends the streaming programs first
 * and then edits all the profiles and collections it finds. Both directions share one lock and one
 * path through the files: list the candidates, hold the folder, read the text, then parse or edit
 * it in memory. A changed text goes to disk only after a copy of the old bytes is kept beside the
 * file. A file that fails while applying is noted and the rest still go ahead.
 */
#include "games/obs_settings.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "records/json_writer.h"

namespace od::games {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Filters are found by these two ids and also inserted with them, so a filter that an apply adds
// is recognised by the next read. Changing one here changes both sides together.
constexpr std::string_view kSuppressId = "noise_suppress_filter_v2";
constexpr std::string_view kGateId = "noise_gate_filter";
constexpr std::string_view kProgramFolders[] = {"obs-studio", "slobs-client"};
// Profiles are a few kilobytes and collections a few megabytes; anything past this is not one.
constexpr std::size_t kMaxFileBytes = 256u << 20;
// Passed between ending the programs and looking for their files, so that processes still shutting
// down have time to let go of them.
constexpr auto kCloseWait = std::chrono::milliseconds(500);

// Reading, applying and re-applying earlier settings never interleave their file edits.
std::mutex& streaming_files_lock() {
    // Created on first use, which the language makes thread-safe. It is not recursive:
    // get_obs_settings and apply_obs_settings hold it for the rest of their run, so neither may
    // call the other, and the helpers below them must not take it again.
    static std::mutex lock;
    return lock;
}

// A logger in the context replaces the program's own log; a message never goes to both.
void obs_log(const GamesContext& context, log::Level level, std::string_view message) {
    if (context.logger) {
        context.logger(level, message);
    } else {
        log::write(level, kObsLogTarget, message);
    }
}

// The result is a view into the caller's buffer, which has to outlive it. At most one mark is
// dropped, and the text itself stays as it was read.
std::string_view without_bom(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

// Accepts decimal digits with one optional leading plus, within 32 bits: "+6000" gives 6000 and
// "4294967295" passes, while "4294967296", "-1", "60 " and a lone "+" give nothing.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value never exceeds 32 bits before the next
        // multiplication by ten and the 64-bit sum cannot wrap, however long the text is.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

using Pair = std::pair<std::string_view, std::string_view>;

// The order of the chain is the order of preference: a later pair is consulted only when the
// earlier ones yield no value. A value that is found but later fails to parse as a number does not
// send the search on.
std::optional<std::string> first_value(std::string_view text, std::initializer_list<Pair> chain) {
    for (const auto& [section, key] : chain) {
        if (auto value = read_ini_value(text, section, key)) return value;
    }
    return std::nullopt;
}

// Folds the encoder names found in profiles into the four classes the payload uses; an unknown
// name comes back in lower case. The ids that encoder_id writes must stay in these lists, or a
// setting just applied would read back as something else: "nvenc" is written as "jim_nvenc", which
// the second list turns back into "nvenc".
std::string encoder_class(std::string_view found) {
    const std::string lower = text::ascii_lower(found);
    for (std::string_view name : {"x264", "obs_x264"})
        if (lower == name) return "x264";
    for (std::string_view name : {"nvenc", "obs_nvenc", "jim-nvenc", "jim_nvenc", "ffmpeg_nvenc"})
        if (lower == name) return "nvenc";
    for (std::string_view name : {"amd", "amd_amf_h264", "h264_texture_amf"})
        if (lower == name) return "amd";
    for (std::string_view name : {"qsv", "qsv11", "qsv_h264", "obs_qsv11", "obs_qsv11_v2"})
        if (lower == name) return "quicksync";
    return lower;
}

// The reverse of encoder_class for writing. Lower case serves only the comparison: a name outside
// the four classes is written exactly as the caller gave it, capitals included.
std::string encoder_id(const std::string& encoder) {
    const std::string lower = text::ascii_lower(encoder);
    if (lower == "x264") return "x264";
    if (lower == "nvenc") return "jim_nvenc";
    if (lower == "amd") return "h264_texture_amf";
    if (lower == "quicksync") return "obs_qsv11_v2";
    return encoder;
}

// A filter counts only when it is switched on. A missing or non-boolean "enabled" is taken as on,
// and a disabled match does not end the search, so a later enabled one with the same id still
// counts.
bool has_filter(const json::Array& filters, std::string_view id) {
    for (const auto& filter : filters) {
        if (!filter.is_object()) continue;
        const json::Value* filter_id = filter.find("id");
        if (filter_id == nullptr || !filter_id->is_string() || filter_id->as_string() != id) continue;
        const json::Value* enabled = filter.find("enabled");
        if (enabled != nullptr && enabled->is_bool() && !enabled->as_bool()) continue;
        return true;
    }
    return false;
}

// An empty folder gets no separator, so the result is then the bare name instead of a path from
// the drive's root.
std::string join_path(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && !path.ends_with('\\') && !path.ends_with('/')) path += '\\';
    path += name;
    return path;
}

// Without a usable root the two find functions return empty lists and hold_file reports an error,
// so nothing is looked for outside this folder.
std::optional<std::string> app_data_root(const GamesContext& context) {
    auto root = folder_variable(context, "APPDATA");
    if (!root || !text::is_valid_utf8(*root)) return std::nullopt;
    return root;
}

// Splits at both kinds of slash and drops empty parts, so "C:\a//b\" gives "C:", "a" and "b". The
// parts are views into the path and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final part like
    // a separator would.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// A profile folder or a scene file reached through a link or junction leads wherever its maker
// chose: only plain entries are streaming files.
bool plain_folder(const platform::DirEntry& entry) {
    // An entry whose details could not be had counts as not plain and is passed over.
    return entry.info && entry.info->is_directory() && !entry.info->is_reparse_point();
}

bool plain_file(const platform::DirEntry& entry) {
    return entry.info && !entry.info->is_directory() && !entry.info->is_reparse_point();
}

// A streaming file held for a change or a read: its folder held from the application-data folder
// down (no link on the way), the file named in it.
struct HeldFile {
    // Owned here, so the hold lasts as long as the HeldFile. Reading and replacing both go through
    // it and not through the path, which keeps the check, the read and the write in the same
    // folder.
    std::unique_ptr<platform::HeldChain> folder;
    std::string name;
};

// Fails when there is no application-data folder, when the path has no parent, or when the folder
// cannot be held below that root. The file itself is not examined here; read_text does that, and
// replace_contents checks it again before writing.
std::expected<HeldFile, std::string> hold_file(const GamesContext& context, const std::string& path) {
    const auto root = app_data_root(context);
    const auto folder = platform::winpath::parent(path);
    if (!root || !folder) return std::unexpected(std::string("the file is not in the application-data folder"));
    auto held = context.files.hold_folder(*folder, *root, false);
    if (!held) return std::unexpected(held.error().text());
    return HeldFile{std::move(*held), platform::winpath::file_name(path)};
}

// The match is case-sensitive and looks at the last dot only: "Main.json" passes, "Main.json.bak"
// and "Main.JSON" do not, and a file named just ".json" is refused because nothing stands before
// the dot.
bool has_json_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "json";
}

// The whole file as UTF-8 text, or why it cannot be had.
std::expected<std::string, std::string> read_text(const HeldFile& file) {
    // A link in the file's own place is named as one, not only as something that is no file.
    if (auto state = platform::trusted_file_state(*file.folder, file.name); !state) {
        return std::unexpected(state.error().text());
    }
    // Asks for one byte more than the limit, so that a file of exactly 268435456 bytes passes
    // while a larger one shows itself by its size instead of being taken for a complete shorter
    // file.
    auto bytes = file.folder->read_file(file.name, kMaxFileBytes + 1);
    if (!bytes) return std::unexpected(bytes.error().text());
    if (bytes->size() > kMaxFileBytes) return std::unexpected(std::string("the file is larger than 256 MiB"));
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("the file is not valid UTF-8 text"));
    return std::move(*bytes);
}

// Works on its own copy of the text and feeds the result of one change into the next. A field that
// is not set leaves its keys as they are. Values that exist for both output modes are written
// under SimpleOutput and AdvOut alike, so they hold whichever mode the profile has selected.
std::string apply_write_table(std::string text, const ObsSettingsPayload& s) {
    auto set = [&text](std::string_view section, std::string_view key, std::string_view value) {
        text = set_ini_value(text, section, key, value);
    };
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    auto device = [](bool b) { return b ? std::string("default") : std::string("disabled"); };
    if (s.bit_rate) {
        const std::string v = std::to_string(*s.bit_rate);
        set("SimpleOutput", "VBitrate", v);
        set("AdvOut", "Bitrate", v);
    }
    if (s.encoder) {
        const std::string id = encoder_id(*s.encoder);
        set("SimpleOutput", "StreamEncoder", id);
        set("SimpleOutput", "RecEncoder", id);
        set("AdvOut", "Encoder", id);
        set("AdvOut", "RecEncoder", id);
    }
    // The key depends on the encoder in this same payload, not on the one already in the file.
    // With "x264" a preset "VeryFast" becomes Preset=veryfast; with no encoder, or one outside the
    // other three classes, it goes to the NVENC keys. get_obs_settings picks its keys by the same
    // classes, so the two branch lists must change together.
    if (s.preset) {
        const std::string v = text::ascii_lower(*s.preset);
        const std::string chosen = text::ascii_lower(s.encoder.value_or(""));
        if (chosen == "x264") {
            set("SimpleOutput", "Preset", v);
            set("AdvOut", "Preset", v);
        } else if (chosen == "quicksync") {
            set("SimpleOutput", "QSVPreset", v);
            set("AdvOut", "QSVPreset", v);
        } else if (chosen == "amd") {
            set("SimpleOutput", "AMFPreset", v);
            set("AdvOut", "AMFPreset", v);
        } else {
            set("SimpleOutput", "NVENCPreset", v);
            set("SimpleOutput", "NVENCPreset2", v);
            set("AdvOut", "NVENCPreset", v);
            set("AdvOut", "NVENCPreset2", v);
        }
    }
    if (s.process_priority) set("General", "ProcessPriority", *s.process_priority);
    // These are the same three keys that get_obs_settings searches for the rate control; leaving
    // one out here could let an old value win on the next read.
    if (s.rate_control) {
        set("AdvOut", "RecRateControl", *s.rate_control);
        set("SimpleOutput", "RateControl", *s.rate_control);
        set("AdvOut", "AMFRateControl", *s.rate_control);
    }
    if (s.keyframe_interval) {
        const std::string v = std::to_string(*s.keyframe_interval);
        set("AdvOut", "RecKeyframeInt", v);
        set("AdvOut", "KeyframeInt", v);
        set("SimpleOutput", "NVENCKeyframeInt", v);
        set("SimpleOutput", "x264KeyframeInt", v);
    }
    if (s.profile) {
        set("SimpleOutput", "NVENCProfile", *s.profile);
        set("SimpleOutput", "x264Profile", *s.profile);
        set("AdvOut", "RecProfile", *s.profile);
    }
    // Anything but "mono", in whatever case, is written as "Stereo".
    if (s.channels) set("Audio", "ChannelSetup", text::ascii_lower(*s.channels) == "mono" ? "Mono" : "Stereo");
    if (s.desktop_audio) set("Audio", "DesktopDevice1", device(*s.desktop_audio));
    if (s.mic_audio) set("Audio", "MicDevice1", device(*s.mic_audio));
    if (s.renderer) set("Video", "Renderer", *s.renderer);
    if (s.dynamic_bitrate) set("Output", "DynamicBitrate", flag(*s.dynamic_bitrate));
    if (s.enforce_streaming) set("SimpleOutput", "EnforceStreamingServiceBitrate", flag(*s.enforce_streaming));
    if (s.color_format) set("Video", "ColorFormat", *s.color_format);
    if (s.color_space) set("Video", "ColorSpace", *s.color_space);
    // Needs exactly one lower-case "x": "1920x1080" gives 1920 and 1080, while "1920" or
    // "1920x1080x60" is passed over and both keys keep their old values. Checking before the first
    // write keeps a width from being stored without its height.
    auto resolution = [&](const std::optional<std::string>& value, std::string_view x_key, std::string_view y_key) {
        if (!value) return;
        const auto x = value->find('x');
        if (x == std::string::npos || value->find('x', x + 1) != std::string::npos) return;
        set("Video", x_key, std::string_view(*value).substr(0, x));
        set("Video", y_key, std::string_view(*value).substr(x + 1));
    };
    resolution(s.base_resolution, "BaseCX", "BaseCY");
    resolution(s.output_resolution, "OutputCX", "OutputCY");
    if (s.fps) set("Video", "FPSCommon", std::to_string(*s.fps));
    return text;
}

// Rewrites one file that the step has already read: its first change is preceded by the copy
// beside it, and the new bytes replace the old in one step. The copy holds the bytes that were
// read, written whole under a temporary name before it takes its own name, so a kill during the
// copy never leaves a partial copy that later applies would keep. The failure's text, or nothing.
std::optional<std::string> replace_contents(const HeldFile& file, std::string_view old_bytes,
                                            std::string_view new_bytes) {
    platform::HeldChain& folder = *file.folder;
    // Looked at again right before the change, because the file may have been replaced by
    // something else since read_text examined it.
    if (auto state = platform::trusted_file_state(folder, file.name); !state) {
        return state.error().text();
    }
    // With equal bytes there is no earlier state to preserve, so no copy is made. The comparison
    // relies on old_bytes being exactly what read_text returned, byte order mark included.
    if (new_bytes != old_bytes) {
        const std::string backup = file.name + std::string(kStreamingBackupSuffix);
        // An existing copy holds the file as it was before the first change; it stays.
        auto kept = platform::keep_undo_copy(folder, backup, old_bytes);
        // Stops before the write, so a file is not changed unless its earlier contents are kept.
        if (!kept) return "no copy could be kept at " + path_text(folder.path_of(backup)) + ": " + kept.error().text();
        platform::sweep_undo_leftovers(folder, backup);
    }
    auto written = folder.write_file_atomic(file.name, new_bytes);
    if (!written) return "could not be written: " + written.error().text();
    // Under the streaming lock no other write of this file is under way: a temporary file of its
    // name is what a killed apply left.
    platform::sweep_undo_leftovers(folder, file.name);
    return std::nullopt;
}

// Edits the scene collections one by one and adds "path: reason" to the caller's list for a
// failure instead of stopping. The caller must hold the streaming lock and have ended the programs
// already.
void scene_filter_step(const GamesContext& context, std::optional<bool> suppression, std::optional<bool> gate,
                       std::vector<std::string>& failures) {
    for (const auto& path : find_scene_collections(context)) {
        auto file = hold_file(context, path);
        if (!file) {
            failures.push_back(path_text(path) + ": " + file.error());
            continue;
        }
        auto text = read_text(*file);
        if (!text) {
            failures.push_back(path_text(path) + ": " + text.error());
            continue;
        }
        FilterEdit edit = edit_scene_collection(*text, suppression, gate);
        if (edit.outcome == FilterEdit::Outcome::not_json) {
            failures.push_back(path_text(path) + ": not JSON: " + edit.error);
            continue;
        }
        // Nothing was edited, so the file is neither copied nor written, and this is not reported
        // as a failure.
        if (edit.outcome == FilterEdit::Outcome::untouched) continue;
        if (auto failed = replace_contents(*file, *text, edit.text)) {
            failures.push_back(path_text(path) + ": " + *failed);
        }
    }
}

}  // namespace

std::string obs_settings_to_json(const ObsSettingsPayload& settings) { return json::to_json(settings); }

bool has_noise_suppress_filter(const json::Array& filters) { return has_filter(filters, kSuppressId); }
bool has_noise_gate_filter(const json::Array& filters) { return has_filter(filters, kGateId); }

// Orders paths part by part and not as plain text, so a folder comes before its longer-named
// neighbour: "a\z" sorts before "a-b\c", although "-" is a smaller character than the backslash.
// Slash style and doubled slashes make no difference, but letter case does.
bool path_less(std::string_view a, std::string_view b) {
    const auto left = components(a);
    const auto right = components(b);
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

// A program folder that is absent or cannot be listed is skipped, so an empty result covers both
// "nothing installed" and "nothing readable". The order is by path; a caller that wants the newest
// has to call sort_newest_first.
std::vector<std::string> find_profile_inis(const GamesContext& context) {
    std::vector<std::string> found;
    const auto root = app_data_root(context);
    if (!root) return found;
    for (std::string_view program : kProgramFolders) {
        const std::string profiles = join_path(join_path(join_path(*root, program), "basic"), "profiles");
        // Held from the application-data folder down: a link at the program's folder, basic or
        // profiles leads elsewhere, and nothing found through it is listed.
        auto held = context.files.hold_folder(profiles, *root, false);
        if (!held) continue;
        auto entries = (*held)->list();
        if (!entries) continue;
        for (const auto& entry : *entries) {
            if (!plain_folder(entry)) continue;
            // Goes in through the held profiles folder, and lists the profile only if basic.ini is
            // seen there. Whether that entry is a link is left to read_text.
            auto profile = (*held)->hold(entry.name, false);
            if (profile && (*profile)->info("basic.ini")) found.push_back(join_path(entry.path, "basic.ini"));
        }
    }
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
    // The sort has to come first, because unique drops only neighbours. Two paths count as the
    // same when neither is less than the other, so differing slash styles do not list a profile
    // twice.
    found.erase(
        std::unique(found.begin(), found.end(),
                    [](const std::string& a, const std::string& b) { return !path_less(a, b) && !path_less(b, a); }),
        found.end());
    return found;
}

// Collects the scene files of both programs, newest first; get_obs_settings relies on that and
// reads only the front one.
std::vector<std::string> find_scene_collections(const GamesContext& context) {
    std::vector<std::string> found;
    const auto root = app_data_root(context);
    if (!root) return found;
    for (std::string_view program : kProgramFolders) {
        const std::string scenes = join_path(join_path(join_path(*root, program), "basic"), "scenes");
        auto held = context.files.hold_folder(scenes, *root, false);
        if (!held) continue;
        auto entries = (*held)->list();
        if (!entries) continue;
        for (const auto& entry : *entries) {
            if (has_json_extension(entry.name) && plain_file(entry)) found.push_back(entry.path);
        }
    }
    sort_newest_first(context, found);
    return found;
}

// Reads the write times once before sorting, so a file that changes meanwhile cannot upset the
// comparisons. Times (100 s, 5 ns), (100 s, 9 ns) and an unreadable file come out as the second,
// the first, then the unreadable one, which keeps the key (0, 0).
void sort_newest_first(const GamesContext& context, std::vector<std::string>& paths) {
    using Key = std::pair<std::int64_t, std::uint32_t>;
    std::vector<std::pair<Key, std::string>> keyed;
    keyed.reserve(paths.size());
    for (auto& path : paths) {
        Key key{0, 0};
        if (auto meta = context.files.followed_metadata(path)) {
            key = {meta->last_write_seconds, meta->last_write_nanoseconds};
        }
        keyed.emplace_back(key, std::move(path));
    }
    // Stable, so files with equal times keep the order they came in and the choice of the newest
    // stays repeatable.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    paths.clear();
    // The strings were moved into the keyed list above, so the caller's vector is refilled from
    // there.
    for (auto& [key, path] : keyed) paths.push_back(std::move(path));
}

// Works on text alone and touches no file. Text that does not parse yields not_json with the
// parser's message; an AuxAudioDevice1 that is neither null nor an object yields untouched. Only
// the path that reaches the end fills in the new text.
FilterEdit edit_scene_collection(std::string_view text, std::optional<bool> noise_suppression,
                                 std::optional<bool> noise_gate) {
    FilterEdit edit;
    auto parsed = json::parse(without_bom(text));
    if (!parsed) {
        edit.outcome = FilterEdit::Outcome::not_json;
        edit.error = std::move(parsed.error());
        return edit;
    }
    json::Value& document = *parsed;
    if (document.is_object()) {
        if (json::Value* source = document.as_object().find("AuxAudioDevice1")) {
            // A null source is turned into an empty object, and a missing filter list is created
            // below, so that a filter can be added to a microphone source that has none yet.
            if (source->is_null()) *source = json::Object{};
            if (!source->is_object()) {
                edit.outcome = FilterEdit::Outcome::untouched;
                return edit;
            }
            json::Object& members = source->as_object();
            if (!members.contains("filters")) members.insert_or_assign("filters", json::Array{});
            json::Value& filters = *members.find("filters");
            // An unset wish leaves the list alone, as does a "filters" member that is not an
            // array. A filter is appended only when no element carries its id, so applying the
            // same settings twice does not add it twice.
            auto step = [&filters](std::string_view id, std::optional<bool> wanted, json::Value filter) {
                if (!wanted || !filters.is_array()) return;
                json::Array& list = filters.as_array();
                auto found = std::find_if(list.begin(), list.end(), [id](const json::Value& element) {
                    const json::Value* element_id = element.find("id");
                    return element.is_object() && element_id != nullptr && element_id->is_string() &&
                           element_id->as_string() == id;
                });
                if (found != list.end() && !*wanted) list.erase(found);
                if (found == list.end() && *wanted) list.push_back(std::move(filter));
            };
            step(kSuppressId, noise_suppression,
                 json::Object{{"enabled", true},
                              {"id", std::string(kSuppressId)},
                              {"name", "Noise Suppression"},
                              {"settings", json::Object{{"method", "rnnoise"}}}});
            step(kGateId, noise_gate,
                 json::Object{{"enabled", true},
                              {"id", std::string(kGateId)},
                              {"name", "Noise Gate"},
                              {"settings", json::Object{}}});
        }
    }
    // The whole document is written out again from its parsed form without a byte order mark, so
    // layout can differ from the input even where no filter changed.
    edit.text = json::to_text(document, json::Style::pretty);
    return edit;
}

// The text fields end up as values on single INI lines, where a line break would start a line of
// its own and could set some other key. The first offending field is named in the result; numbers
// and flags need no check because the code formats them itself.
std::optional<std::string> refuse_unsafe_text(const ObsSettingsPayload& s) {
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"encoder", &s.encoder},
        {"preset", &s.preset},
        {"rate_control", &s.rate_control},
        {"profile", &s.profile},
        {"channels", &s.channels},
        {"process_priority", &s.process_priority},
        {"renderer", &s.renderer},
        {"color_format", &s.color_format},
        {"color_space", &s.color_space},
        {"base_resolution", &s.base_resolution},
        {"output_resolution", &s.output_resolution},
    };
    for (const auto& [name, value] : fields) {
        if (!*value) continue;
        const std::string& text = **value;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            const bool c0 = byte < 0x20 || byte == 0x7F;
            // U+0080 to U+009F, the second block of control characters.
            const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            if (c0 || c1) return std::string(name) + " must not contain line breaks or control characters";
        }
    }
    return std::nullopt;
}

// Reads the most recently written profile only. Keys that are missing leave their fields unset, so
// a sparse profile still gives a result; an error means that no profile was found or that the
// newest one could not be held or read.
std::expected<ObsSettingsPayload, std::string> get_obs_settings(const GamesContext& context) {
    std::lock_guard guard(streaming_files_lock());
    std::vector<std::string> profiles = find_profile_inis(context);
    if (profiles.empty()) return std::unexpected(std::string("No OBS or Streamlabs profiles found."));
    sort_newest_first(context, profiles);
    auto current = hold_file(context, profiles.front());
    if (!current) return std::unexpected(current.error());
    auto read = read_text(*current);
    if (!read) return std::unexpected(read.error());
    const std::string_view text = without_bom(*read);

    ObsSettingsPayload s;
    // The output mode decides which section is asked first for bit rate and encoder, with the
    // other as fallback. In advanced mode, a profile with no AdvOut Bitrate but VBitrate=6000
    // under SimpleOutput reports 6000. A profile without a mode counts as simple.
    const std::string mode = first_value(text, {{"Output", "Mode"}}).value_or("Simple");
    const bool advanced = text::ascii_lower(mode) == "advanced";
    auto number = [](const std::optional<std::string>& value) -> std::optional<std::uint32_t> {
        if (!value) return std::nullopt;
        return parse_number(*value);
    };
    s.bit_rate = number(advanced ? first_value(text, {{"AdvOut", "Bitrate"}, {"SimpleOutput", "VBitrate"}})
                                 : first_value(text, {{"SimpleOutput", "VBitrate"}, {"AdvOut", "Bitrate"}}));
    const auto encoder = advanced ? first_value(text, {{"AdvOut", "Encoder"}, {"SimpleOutput", "StreamEncoder"}})
                                  : first_value(text, {{"SimpleOutput", "StreamEncoder"}, {"AdvOut", "Encoder"}});
    if (encoder) s.encoder = encoder_class(*encoder);
    const std::string chosen = text::ascii_lower(s.encoder.value_or(""));
    if (chosen == "amd") {
        s.preset = first_value(text, {{"SimpleOutput", "AMFPreset"}, {"AdvOut", "AMFPreset"}});
    } else if (chosen == "quicksync") {
        s.preset = first_value(text, {{"SimpleOutput", "QSVPreset"}, {"AdvOut", "QSVPreset"}});
    } else if (chosen == "x264") {
        s.preset = first_value(text, {{"SimpleOutput", "Preset"}, {"AdvOut", "Preset"}});
    } else {
        // NVENCPreset2 is preferred over NVENCPreset within a section. This branch also serves a
        // profile with an unknown encoder or none.
        s.preset = first_value(text, {{"SimpleOutput", "NVENCPreset2"},
                                      {"SimpleOutput", "NVENCPreset"},
                                      {"AdvOut", "NVENCPreset2"},
                                      {"AdvOut", "NVENCPreset"}});
    }
    s.sample_rate = number(first_value(text, {{"Audio", "SampleRate"}}));
    s.process_priority = first_value(text, {{"General", "ProcessPriority"}});
    s.color_format = first_value(text, {{"Video", "ColorFormat"}});
    s.color_space = first_value(text, {{"Video", "ColorSpace"}});
    // Both halves must be present, since one alone would give a size that apply_write_table could
    // not split again.
    auto resolution = [&text](std::string_view x_key, std::string_view y_key) -> std::optional<std::string> {
        auto x = read_ini_value(text, "Video", x_key);
        auto y = read_ini_value(text, "Video", y_key);
        if (!x || !y) return std::nullopt;
        return *x + "x" + *y;
    };
    s.base_resolution = resolution("BaseCX", "BaseCY");
    s.output_resolution = resolution("OutputCX", "OutputCY");
    s.fps = number(first_value(text, {{"Video", "FPSCommon"}}));
    s.rate_control = first_value(
        text, {{"AdvOut", "RecRateControl"}, {"SimpleOutput", "RateControl"}, {"AdvOut", "AMFRateControl"}});
    s.keyframe_interval = number(first_value(text, {{"AdvOut", "RecKeyframeInt"},
                                                    {"AdvOut", "KeyframeInt"},
                                                    {"SimpleOutput", "NVENCKeyframeInt"},
                                                    {"SimpleOutput", "x264KeyframeInt"}}));
    s.profile = first_value(
        text, {{"SimpleOutput", "NVENCProfile"}, {"SimpleOutput", "x264Profile"}, {"AdvOut", "RecProfile"}});
    s.channels = first_value(text, {{"Audio", "ChannelSetup"}});
    // Any value other than "disabled" counts as on, so a specific device reads the same as
    // "default". Without the key the field stays unset, which is different from off.
    if (auto desktop = first_value(text, {{"Audio", "DesktopDevice1"}})) s.desktop_audio = *desktop != "disabled";
    if (auto mic = first_value(text, {{"Audio", "MicDevice1"}})) s.mic_audio = *mic != "disabled";
    s.renderer = first_value(text, {{"Video", "Renderer"}});
    if (auto dynamic = first_value(text, {{"Output", "DynamicBitrate"}})) s.dynamic_bitrate = *dynamic == "true";
    if (auto enforce = first_value(text, {{"SimpleOutput", "EnforceStreamingServiceBitrate"}})) {
        s.enforce_streaming = *enforce == "true";
    }

    // The scene part is optional: if no collection can be found, read or parsed, the two noise
    // fields stay unset and the profile's settings are still returned.
    const auto collections = find_scene_collections(context);
    if (!collections.empty()) {
        auto newest = hold_file(context, collections.front());
        if (auto scene = newest ? read_text(*newest)
                                : std::expected<std::string, std::string>(std::unexpected(newest.error()))) {
            if (auto document = json::parse(without_bom(*scene))) {
                // Once the collection has parsed, the answer is known, so a missing source or
                // filter list means off and no longer unset.
                s.noise_suppression = false;
                s.noise_gate = false;
                const json::Value* source = document->find("AuxAudioDevice1");
                const json::Value* filters = source != nullptr ? source->find("filters") : nullptr;
                if (filters != nullptr && filters->is_array()) {
                    s.noise_suppression = has_noise_suppress_filter(filters->as_array());
                    s.noise_gate = has_noise_gate_filter(filters->as_array());
                }
            }
        }
    }
    return s;
}

// The text check comes before anything else, so a refused payload ends no program and changes no
// file. The programs are ended before the files are read, because one still running could save its
// own settings over the edit.
std::expected<void, std::string> apply_obs_settings(const GamesContext& context, const ObsSettingsPayload& settings) {
    if (auto refused = refuse_unsafe_text(settings)) return std::unexpected(*refused);
    std::lock_guard guard(streaming_files_lock());

    // The second text is only for the log line, where the name with a space is quoted; taskkill
    // receives the plain name as one argument.
    const std::pair<std::string_view, std::string_view> images[] = {
        {"obs64.exe", "obs64.exe"},
        {"obs32.exe", "obs32.exe"},
        {"Streamlabs Desktop.exe", "'Streamlabs Desktop.exe'"},
    };
    for (const auto& [image, shown] : images) {
        obs_log(context, log::Level::info, "Executing CMD: taskkill /F /IM " + std::string(shown) + " /T");
        platform::ProcessRequest request;
        request.program = platform::SystemTool{"taskkill.exe"};
        // /F ends the program without asking it to close, and /T takes the processes it started
        // along with it.
        request.args = {"/F", "/IM", std::string(image), "/T"};
        request.out = platform::Output::discard;
        request.err = platform::Output::discard;
        // Ending a program that is not running fails; either way it is not running afterwards.
        (void)context.processes.run(request);
    }
    context.clock.sleep_for(kCloseWait);

    const auto profiles = find_profile_inis(context);
    if (profiles.empty()) {
        return std::unexpected(
            std::string("No OBS or Streamlabs profiles found. Please open the software once to generate a profile."));
    }
    std::vector<std::string> failures;
    // Applies to all the profiles found, unlike reading, which looks at the newest alone, so the
    // settings hold whichever profile is opened next. A failure moves on to the next file.
    for (const auto& path : profiles) {
        auto file = hold_file(context, path);
        if (!file) {
            failures.push_back(path_text(path) + ": " + file.error());
            continue;
        }
        auto text = read_text(*file);
        if (!text) {
            failures.push_back(path_text(path) + ": " + text.error());
            continue;
        }
        const std::string edited = apply_write_table(*text, settings);
        if (auto failed = replace_contents(*file, *text, edited)) {
            failures.push_back(path_text(path) + ": " + *failed);
        }
    }
    // With neither wish set the collections are not opened at all, which spares them being written
    // out again for nothing.
    if (settings.noise_suppression || settings.noise_gate) {
        scene_filter_step(context, settings.noise_suppression, settings.noise_gate, failures);
    }
    // An error here does not mean that nothing happened: files not named in the message keep their
    // new contents, and there is no rollback.
    if (failures.empty()) return {};
    std::string message = "Some streaming files were left unchanged: ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) message += "; ";
        message += failures[i];
    }
    obs_log(context, log::Level::warn, message);
    return std::unexpected(message);
}

}  // namespace od::games
