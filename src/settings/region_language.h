#pragma once
// The user's regional format, home location, language list and display language, set by
// PowerShell's own cmdlets.
//
//   set_system_region {culture, geoid}   null, or why it failed
//   set_system_language {langCode}       null, or why it failed
//
// A code is 1 to 10 ASCII letters, digits and hyphens; anything else is refused before anything
// is logged or run. The scripts stop at the first failing cmdlet, so a half-applied change is
// reported as a failure with that cmdlet's error.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace od::settings {

inline constexpr std::string_view kInvalidCulture = "Invalid culture code: ";
inline constexpr std::string_view kInvalidLanguage = "Invalid language code: ";

bool is_valid_locale_code(std::string_view code);

// The scripts for codes that passed the check.
std::string region_script(std::string_view culture, std::int32_t geoid);
std::string language_script(std::string_view lang_code);

std::expected<void, std::string> set_system_region(platform::ProcessRunner& runner, std::string_view culture,
                                                   std::int32_t geoid);
std::expected<void, std::string> set_system_language(platform::ProcessRunner& runner, std::string_view lang_code);

}  // namespace od::settings
