#pragma once
// Whether OBS Studio, Streamlabs Desktop and the two OBS plug-ins are on this machine, and their
// installers: downloaded from the vendor over HTTPS, run only when signed by that vendor, waited
// for, and removed with the folder they were downloaded into.
//
// The download folder is a fresh <ProgramData>\OrvaneZuzud\downloads\<unique name> that the script
// creates for Administrators and SYSTEM only, so no other account can swap the file between the
// signature check and the start; the script always removes it.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "games/games_context.h"

namespace od::games {

struct InstallerRow {
    std::string_view id;            // "obs", "streamlabs", "streamelements", "aitum"
    std::string_view log_text;      // followed by the whole script
    std::string_view failure_text;  // followed by the script's error output
    std::string_view url;
    std::string_view fallback_url;  // empty: none
    std::string_view file_name;
    std::string_view arguments;   // empty: none
    bool limit_redirects = true;  // -MaximumRedirection 10
    // The subject organisation of the vendor's code-signing certificate.
    std::string_view publisher;
};

inline constexpr std::string_view kInstallerUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// The row reached by install_obs ("obs"), install_streamlabs ("streamlabs") or install_obs_plugin
// (its exact plug-in id); nullptr for anything else.
const InstallerRow* installer_row(std::string_view id);

// The detection script and the installer script of a row for one download folder.
std::string_view detection_script();
std::string installer_script(const InstallerRow& row, std::string_view download_folder);

// The PowerShell function the installer script reads its signer's organisation with.
extern const std::string_view kSignerOrganisationFunction;

// The four products' presence, by key.
std::expected<std::map<std::string, bool>, std::string> check_obs_installations(const GamesContext& context);

std::expected<void, std::string> install_obs(const GamesContext& context);
std::expected<void, std::string> install_streamlabs(const GamesContext& context);
std::expected<void, std::string> install_obs_plugin(const GamesContext& context, std::string_view plugin_id);

}  // namespace od::games
