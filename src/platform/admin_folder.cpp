#include "platform/admin_folder.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/process.h"

namespace od::platform {
namespace {

constexpr std::array<std::string_view, 3> kTrusted{
    "S-1-5-32-544",                                                    // Administrators
    "S-1-5-18",                                                        // SYSTEM
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

// CREATOR OWNER and CREATOR GROUP are replaced by the creator when inherited and grant nothing on
// the object that carries them; OWNER RIGHTS is the owner, who must already be trusted.
constexpr std::array<std::string_view, 3> kPlaceholders{"S-1-3-0", "S-1-3-1", "S-1-3-4"};

bool one_of(std::string_view sid, std::span<const std::string_view> list) {
    return std::ranges::find(list, sid) != list.end();
}

}  // namespace

std::optional<std::string> other_writer(std::string_view owner_sid,
                                        const std::optional<std::vector<AccessEntry>>& entries) {
    if (!one_of(owner_sid, kTrusted)) return "owner " + std::string(owner_sid.empty() ? "unknown" : owner_sid);
    if (!entries) return std::string("no access list (everyone has full control)");
    for (const AccessEntry& e : *entries) {
        if (!e.allow || e.inherit_only || (e.mask & kChangeRights) == 0) continue;
        if (one_of(e.sid, kTrusted) || one_of(e.sid, kPlaceholders)) continue;
        return e.sid;
    }
    return std::nullopt;
}

std::expected<FolderCheck, OsError> hold_folder_checked(const std::filesystem::path& folder) {
    auto hold = default_process_list()->hold_folder(folder);
    if (!hold) return std::unexpected(hold.error());
    auto writer = (*hold)->other_writer();
    if (!writer) return std::unexpected(writer.error());
    return FolderCheck{std::move(*hold), std::move(*writer)};
}

std::string unprotected_folder_text(const std::filesystem::path& folder, std::string_view off) {
    return std::string(off) + ": " + path_to_utf8(folder) + " can be changed without administrator rights. " +
           std::string(kProtectedFolderAdvice);
}

}  // namespace od::platform
