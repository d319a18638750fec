/*
 * Reads the per-user DirectX settings text and builds a changed copy of it. The state check and
 * the pair parser cut the text with the same splitter, so they agree on where a piece ends. The
 * rewrite parses the text into pairs, sets two keys in them and formats the pairs again. The
 * registry is only read here: storing the new text is left to the caller.
 */
#include "tweaks/windowed_games.h"

#include "base/text.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {
namespace {

constexpr std::string_view kSwapEffect = "SwapEffectUpgradeEnable";
constexpr std::string_view kVrrOptimize = "VRROptimizeEnable";

// Calls `piece` for every text between semicolons, as it stands.
template <class F>
void for_each_piece(std::string_view settings, F piece) {
    // There is always at least one piece: an empty text gives one empty piece, and "a=1;" gives
    // "a=1" and then an empty one.
    while (true) {
        std::size_t end = settings.find(';');
        piece(settings.substr(0, end));
        if (end == std::string_view::npos) return;
        settings.remove_prefix(end + 1);
    }
}

bool has_enabled_pair(std::string_view settings, std::string_view key) {
    bool found = false;
    for_each_piece(settings, [&](std::string_view piece) {
        std::size_t equals = piece.find('=');
        // The splitter can't be stopped early, so pieces after a hit are skipped here; otherwise a
        // later one would set found back to false.
        if (found || equals == std::string_view::npos) return;
        found = text::equals_ascii_ignore_case(text::trim(piece.substr(0, equals)), key) &&
                text::trim(piece.substr(equals + 1)) == "1";
    });
    return found;
}

// A later duplicate of the key keeps its old value.
void set_one(std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    for (auto& [k, v] : pairs) {
        if (text::equals_ascii_ignore_case(k, key)) {
            v.assign(1, '1');  // not = "1": g++ 12 warns falsely about the copy
            return;
        }
    }
    pairs.emplace_back(std::string(key), "1");
}

}  // namespace

std::string read_directx_global_settings(platform::Registry& registry) {
    return read_string_in_hive(registry, platform::Hive::current_user, kGpuPreferencesPath, kDirectXGlobalSettings)
        .value_or(std::string());
}

bool read_windowed_games_state(std::string_view settings) {
    return has_enabled_pair(settings, kSwapEffect) && has_enabled_pair(settings, kVrrOptimize);
}

std::vector<std::pair<std::string, std::string>> parse_gpu_preference_pairs(std::string_view settings) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for_each_piece(settings, [&](std::string_view piece) {
        piece = text::trim(piece);
        if (piece.empty()) return;
        // The first "=" splits, so "a=b=c" has the value "b=c".
        std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            pairs.emplace_back(std::string(piece), std::string());
            return;
        }
        pairs.emplace_back(std::string(text::trim(piece.substr(0, equals))),
                           std::string(text::trim(piece.substr(equals + 1))));
    });
    return pairs;
}

// A key that had no "=" gains one: "foo" comes back as "foo=;".
std::string format_gpu_preference_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        text += key;
        text += '=';
        text += value;
        text += ';';
    }
    return text;
}

// For example, "A=0;vrroptimizeenable=0" becomes
// "A=0;vrroptimizeenable=1;SwapEffectUpgradeEnable=1;".
std::string enable_windowed_games(std::string_view settings) {
    auto pairs = parse_gpu_preference_pairs(settings);
    set_one(pairs, kSwapEffect);
    set_one(pairs, kVrrOptimize);
    return format_gpu_preference_pairs(pairs);
}

}  // namespace od::tweaks
