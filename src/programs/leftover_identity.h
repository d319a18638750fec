#pragma once
// A program's identity, taken before its uninstaller runs: the names its files and folders may
// carry, its product GUIDs, its executables and its install folder. The leftover scan that
// follows an uninstall looks for these, and needs them from before the run because the
// uninstaller removes the registration they are read from.
//
// Names are compared in their compact form: lower-cased, accented Latin letters folded to their
// base letters, everything but ASCII letters and digits removed ("Café-Pro 2" -> "cafepro2").

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "programs/managed_uninstall_outcome.h"

namespace od::programs {

// What a leftover scan is asked about one program. In error texts "struct LeftoverScanRequest".
struct LeftoverScanRequest {
    std::string name;
    std::string programKey;
    std::string publisher;
    std::string installLocation;
    std::string uninstallString;
    std::string displayIcon;
    std::string mode;
    friend bool operator==(const LeftoverScanRequest&, const LeftoverScanRequest&) = default;
};

struct LeftoverTokens {
    std::vector<std::string> nameAliases;    // compact names, longest first kept in finding order
    std::vector<std::string> guids;          // "{...}", lower-cased
    std::vector<std::string> executables;    // lower-cased file names
    std::string installLocation;             // lower-cased, backslashes, no trailing backslash
    std::vector<std::string> pathFragments;  // lower-cased folders that only this program owns
    friend bool operator==(const LeftoverTokens&, const LeftoverTokens&) = default;
};

// Each character of a lower-cased text: à á â ä å -> a, ç -> c, è é ê ë -> e, ì í î ï -> i,
// ñ -> n, ò ó ô ö -> o, ù ú û ü -> u; ASCII letters and digits unchanged; anything else a blank.
std::string fold_identity_name(std::string_view lowered);
std::string compact_identity_name(std::string_view text);

struct IdentityMatch {
    std::string confidence;  // "weak"
    std::string reason;
    friend bool operator==(const IdentityMatch&, const IdentityMatch&) = default;
};
// Whether a compact file or folder name is one of the program's: equal to an alias of 3 or more
// characters, or containing one of 5 or more. Generic names ("common", "temp", ...) never match.
std::optional<IdentityMatch> match_identity_name(std::string_view compact, const std::vector<std::string>& aliases);

// The absolute paths (drive or network form, quoted or not) ending in ".exe", ".dll" or ".ico"
// that a command line or icon reference names, in the order found.
std::vector<std::string> extract_executable_paths(std::string_view text);

// Helper programs that run other programs' uninstallers; never a program's own executable.
bool is_host_executable(std::string_view lowered_file_name);

// The request as the uninstall flow takes it from the registration; mode "safe".
LeftoverScanRequest build_scan_request(const InstalledProgram& program);

// The identity builder: aliases from the display name, the display name without trailing version
// and bitness words, and the install folder's last component; GUIDs from the key and the
// uninstall command; executables from the uninstall command and the icon, hosts left out; the
// install folder as a fragment when it lies at least one folder below a drive root.
LeftoverTokens scan_leftover_files(const LeftoverScanRequest& request);

// The install folder of a program that registered none, inferred from the executables its
// registration names: up to three folder levels above each, the first that carries the program's
// name and is neither generic, a system or profile root, a vendor folder nor under a temporary,
// cache or installer folder.
std::optional<std::string> scan_program_folders(const InstalledProgram& program, const platform::FileSystem& files,
                                                const platform::Environment& environment);

// ---- The captured-identity store ---------------------------------------------------------------

inline constexpr std::string_view kIdentityStateUnavailable = "Program identity state unavailable";
inline constexpr std::string_view kIdentityChanged =
    "Program identity changed; refresh the program list before scanning";
inline constexpr std::chrono::seconds kIdentityLifetime{3600};
inline constexpr std::size_t kIdentityStoreLimit = 32;

struct CapturedIdentity {
    LeftoverScanRequest request;
    LeftoverTokens tokens;
    platform::Clock::Monotonic captured_at{};
};

class IdentityStore {
public:
    explicit IdentityStore(platform::Clock& clock) : clock_(clock) {}

    // Keeps the identity under the lower-cased program key, after dropping expired entries, and
    // emptying the store when it already holds the limit.
    std::expected<void, std::string> check_program_identity(LeftoverScanRequest request, LeftoverTokens tokens);

    // The tokens kept for the request's program when they are younger than an hour and the
    // request still names the same program; nothing when none are kept; kIdentityChanged when
    // the program's registration now reads differently.
    std::expected<std::optional<LeftoverTokens>, std::string> lookup(const LeftoverScanRequest& request);

    std::size_t size();
    PoisonMutex<std::map<std::string, CapturedIdentity>>& entries() { return entries_; }

private:
    platform::Clock& clock_;
    PoisonMutex<std::map<std::string, CapturedIdentity>> entries_;
};

}  // namespace od::programs
