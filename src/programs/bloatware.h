#pragma once
// Preinstalled applications: the store packages of the current user and the provisioned ones,
// described from a curated list embedded at build time (bloatware_db.json), OneDrive, and the
// desktop programs of the curated list found among the registered programs; and their removal.
//
//   scan_bloatware   {}            the AppxPackage rows
//   remove_bloatware {appNames}    the names whose removal failed
//
// Frameworks, packages Windows will not remove, the Store, App Installer, Edge and the web-view
// runtime are never listed. A name reaches the removal script only inside a JSON input file. Before
// anything is removed a backup folder records the packages and exports the keys of the services
// that will be disabled.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "programs/leftovers.h"
#include "programs/managed_uninstaller.h"

namespace od::programs {

struct CuratedApp {
    std::vector<std::string> patterns;
    std::string displayName;
    std::string category;
    std::string impact;
    std::string descriptionEn;
    std::string descriptionEs;
    bool safeToRemove = false;
    bool preSelected = false;
    std::vector<std::string> relatedServices;
    friend bool operator==(const CuratedApp&, const CuratedApp&) = default;
};

struct Win32Pattern {
    std::string pattern;
    std::string displayName;
    std::string category;
    std::string impact;
    std::string descriptionEn;
    std::string descriptionEs;
    bool safeToRemove = false;
    friend bool operator==(const Win32Pattern&, const Win32Pattern&) = default;
};

struct BloatDb {
    std::vector<CuratedApp> apps;
    std::vector<Win32Pattern> win32;
};

struct AppxPackage {
    std::string name;
    std::string package_full_name;
    std::string install_location;
    std::string origin;  // "curated", "preinstalled", "user", "win32"
    std::string display_name;
    std::string publisher;
    std::string category;
    std::string impact;
    std::string description_en;
    std::string description_es;
    bool safe_to_remove = false;
    bool pre_selected = false;
    std::vector<std::string> related_services;
    std::string uninstall_string;
    std::string quiet_uninstall_string;
    friend bool operator==(const AppxPackage&, const AppxPackage&) = default;
};

// The embedded database's text, and read.
std::string_view bloatware_db_text();
std::expected<BloatDb, std::string> read_bloat_db(std::string_view text);
std::expected<std::vector<AppxPackage>, std::string> read_appx_packages(std::string_view text);
std::string appx_packages_json(const std::vector<AppxPackage>& rows);

// Lower-cased, accents folded, everything but letters and digits gone.
std::string squashed(std::string_view text);

// The script's output {packages, provisioned}; rows of the Store, App Installer, Edge, the web-view
// runtime and frameworks are dropped, the rest described from the database.
std::vector<AppxPackage> describe_packages(const BloatDb& db, std::string_view script_output);

// The curated desktop programs among the registered ones ("win32::db::<pattern>").
std::vector<AppxPackage> curated_win32_rows(const BloatDb& db, const std::vector<InstalledProgram>& programs);

inline constexpr std::string_view kOneDriveName = "win32::onedrive";

struct BloatwareContext {
    const ProgramsContext& programs;
    platform::Folders& folders;
    const BloatDb& db;
    // The Programs tab's flags: a registered uninstaller runs only under their guard.
    std::shared_ptr<UninstallState> uninstall;
    WaitTiming timing{};
};

std::expected<std::vector<AppxPackage>, std::string> scan_bloatware(const BloatwareContext& context);

// Names holding a character that PowerShell would read as syntax.
bool unsafe_app_name(std::string_view name);

std::vector<std::string> remove_bloatware(const BloatwareContext& context, const std::vector<std::string>& names);

}  // namespace od::programs
