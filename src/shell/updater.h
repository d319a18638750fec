#pragma once
// The self-updater: asks the update server whether a newer version exists, downloads it into a
// fresh folder, checks its minisign signature against the key built into the program and hands
// the verified installer over. A package that does not verify is deleted and never started or
// kept; every address (the server's, the package's, any redirect) must be https.
//
// Set up from the `updater` JSON of the built-in settings ({"endpoints": [template], "pubkey":
// key}); tests give their own endpoint and key. Every operation blocks: callers run it on a
// worker, never on the window thread. One check or download runs at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/builtin_config.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/private_dir.h"
#include "platform/process.h"

namespace od::shell {

// The user's texts of the refusals that protect the program.
inline constexpr std::string_view kUpdateNotVerified = "The update could not be verified and was not installed";
inline constexpr std::string_view kUpdateHttpsOnly = "Updates are only downloaded over HTTPS";
inline constexpr std::string_view kUpdateBusy = "An update check or download is already running";
inline constexpr std::string_view kUpdateUnknown = "This update is no longer available; check for updates again";

// Starts a verified installer detached (the caller then quits through the exit sequence). The file
// stays held without write or delete sharing until this returns.
using InstallerStart = std::function<std::expected<void, std::string>(const std::filesystem::path& installer)>;

struct UpdaterSetup {
    std::shared_ptr<platform::HttpClient> http;
    std::string current_version;
    std::string target;  // "windows", "linux" for the stand-in
    std::string arch = "x86_64";
    // Each download gets a fresh private folder in here (under the program-data folder; on Windows
    // writable by Administrators and SYSTEM only).
    std::filesystem::path download_root;
    // Where the Linux stand-in keeps a verified package (the local data folder).
    std::filesystem::path staging_root;
    // Windows. Empty on the stand-in, which copies the verified package into staging_root instead.
    InstallerStart start_installer;
    std::uint64_t manifest_cap = 1024 * 1024;
    std::uint64_t package_cap = 1024ull * 1024 * 1024;
    std::chrono::milliseconds progress_interval{100};
};

struct UpdateOffer {
    std::uint64_t rid = 0;
    std::string version;
    std::string current_version;
    std::string date;
    std::string notes;
};

// What a download reports: "Started" with the total when known, "Progress" with the bytes since
// the last report, "Finished".
struct DownloadProgress {
    enum class Kind { started, progress, finished };
    Kind kind = Kind::started;
    std::optional<std::uint64_t> content_length;
    std::uint64_t chunk_length = 0;
};

// Semantic-version precedence: -1, 0 or 1; build metadata is ignored.
int compare_versions(const config::SemVer& a, const config::SemVer& b);

class Updater {
public:
    // Reads the settings JSON; a missing endpoint or a key that does not parse is an error.
    static std::expected<std::unique_ptr<Updater>, std::string> create(std::string_view settings_json,
                                                                       UpdaterSetup setup);

    // The newer version on offer, or nothing when this one is the latest.
    std::expected<std::optional<UpdateOffer>, std::string> check();

    // Downloads and verifies the offer; gives the verified file. Progress goes to `progress` at
    // most once per progress_interval, apart from the first and the last report.
    std::expected<std::filesystem::path, std::string> download(
        std::uint64_t rid, const std::function<void(const DownloadProgress&)>& progress);

    // Verifies the downloaded file again and starts it (Windows) or, in the stand-in, saves it to
    // the staging folder and answers that installing is not available here.
    std::expected<void, std::string> install(std::uint64_t rid);

    // Frees an offer and cancels its running download (its partial file is removed).
    void close(std::uint64_t rid);

    // The JSON reply of a check: null or {rid, version, currentVersion, date, notes}.
    static std::string offer_json(const std::optional<UpdateOffer>& offer);

private:
    struct Offer {
        UpdateOffer shown;
        std::string url;
        std::string signature;  // the signature file's text
        // Once downloaded and verified: the package, held in a folder only the program may write.
        std::shared_ptr<platform::PrivateDir> dir;
        std::string file;
        std::shared_ptr<std::stop_source> cancel;
    };

    Updater(std::string endpoint, platform::MinisignKey key, UpdaterSetup setup);
    std::expected<void, std::string> verify_held(const platform::PrivateDir& dir, std::string_view file,
                                                 const std::string& signature);

    std::string endpoint_;
    platform::MinisignKey key_;
    UpdaterSetup setup_;

    std::mutex mutex_;
    bool busy_ = false;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, Offer> offers_;
};

// The running program's updater: the `updater` entry of the configuration's service settings,
// packages under <ProgramData>\OrvaneZuzud\updates, the stand-in's staging folder under the
// local data folder, and on Windows the verified installer started detached, without arguments.
std::expected<std::shared_ptr<Updater>, std::string> make_program_updater(
    const config::BuiltInConfig& config, std::shared_ptr<platform::HttpClient> http, const platform::Folders& folders,
    std::shared_ptr<platform::ProcessRunner> runner);

// This system's part of it (updater_win.cpp, updater_linux.cpp): the target the update service
// is asked about ("windows", "linux" for the stand-in), and the installer start, through the
// runner on Windows (unavailable without one) and empty on the stand-in, which never runs it.
std::string_view system_update_target();
InstallerStart system_installer_start(std::shared_ptr<platform::ProcessRunner> runner);

}  // namespace od::shell
