#include "settings/region_language.h"

#include <string>
#include <utility>

#include "platform/powershell.h"
#include "platform/ps_literal.h"

namespace od::settings {
namespace {

// Without it a failing first cmdlet lets the second run and PowerShell still ends with 0, so a
// culture or language list that was never set would be reported as set.
constexpr std::string_view kStopOnError = "$ErrorActionPreference = 'Stop'; ";

std::expected<void, std::string> run_settings_script(platform::ProcessRunner& runner, const std::string& script) {
    platform::PowerShellOptions options;
    options.log_target = "orvanesuite::settings";
    auto outcome = platform::run_powershell_inline(runner, script, options);
    if (!outcome) return std::unexpected(outcome.error().message);
    // The cmdlets' own words, line ends and all: they say what the user must change.
    if (outcome->exit_code != 0) return std::unexpected(std::move(outcome->err));
    return {};
}

}  // namespace

bool is_valid_locale_code(std::string_view code) {
    if (code.empty() || code.size() > 10) return false;
    for (char c : code) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The code goes in as a quoted literal even though it passed the check: a code that begins with
// "-" is then a value of the cmdlet, never one of its parameters.
std::string region_script(std::string_view culture, std::int32_t geoid) {
    return std::string(kStopOnError) + "Set-Culture -CultureInfo " + platform::ps_quote(culture) +
           "; Set-WinHomeLocation -GeoId " + std::to_string(geoid);
}

std::string language_script(std::string_view lang_code) {
    const std::string code = platform::ps_quote(lang_code);
    return std::string(kStopOnError) + "Set-WinUserLanguageList " + code +
           " -Force; Set-WinUILanguageOverride -Language " + code;
}

std::expected<void, std::string> set_system_region(platform::ProcessRunner& runner, std::string_view culture,
                                                   std::int32_t geoid) {
    if (!is_valid_locale_code(culture)) return std::unexpected(std::string(kInvalidCulture) + std::string(culture));
    return run_settings_script(runner, region_script(culture, geoid));
}

std::expected<void, std::string> set_system_language(platform::ProcessRunner& runner, std::string_view lang_code) {
    if (!is_valid_locale_code(lang_code)) {
        return std::unexpected(std::string(kInvalidLanguage) + std::string(lang_code));
    }
    return run_settings_script(runner, language_script(lang_code));
}

}  // namespace od::settings
