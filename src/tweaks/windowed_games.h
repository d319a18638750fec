#pragma once
// The "optimisations for windowed games" preference of DirectX: a text of "key=value;" pairs
// under HKCU\Software\Microsoft\DirectX\UserGpuPreferences, value DirectXUserGlobalSettings. Both
// the smart-mode tweak d1 and the status scan read it; only d1 writes it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace od::tweaks {

// Under HKEY_CURRENT_USER.
inline constexpr std::string_view kGpuPreferencesPath = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr std::string_view kDirectXGlobalSettings = "DirectXUserGlobalSettings";

// The stored text (REG_SZ, REG_EXPAND_SZ; REG_MULTI_SZ joined by line feeds); empty for a
// missing key or value, a value of another kind or any failure.
std::string read_directx_global_settings(platform::Registry& registry);

// Whether the text turns both SwapEffectUpgradeEnable and VRROptimizeEnable on: some piece
// between semicolons has the key (ASCII case ignored, blanks trimmed) and the trimmed value 1. A
// matching key with another value does not end the search.
bool read_windowed_games_state(std::string_view settings);

// The text cut into ordered key/value pairs: pieces between semicolons, trimmed, empty ones
// dropped; a piece without "=" is a key with an empty value.
std::vector<std::pair<std::string, std::string>> parse_gpu_preference_pairs(std::string_view settings);

// "key=value;" for every pair in order.
std::string format_gpu_preference_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text with SwapEffectUpgradeEnable and VRROptimizeEnable set to 1: the first pair of each
// key (ASCII case ignored) keeps its spelling and gets the value, a missing one is appended.
std::string enable_windowed_games(std::string_view settings);

}  // namespace od::tweaks
