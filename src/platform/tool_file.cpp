#include "platform/tool_file.h"

#include "base/text.h"
#include "platform/process.h"

namespace od::platform {

std::optional<FileDigest> recorded_digest(std::string_view size, std::string_view sha256) {
    if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    FileDigest digest;
    for (const char c : size) digest.size = digest.size * 10 + static_cast<std::uint64_t>(c - '0');
    digest.sha256 = text::ascii_lower(sha256);
    return digest;
}

DigestCheck check_digest(ToolFile& file, const std::optional<FileDigest>& digest, const Sha256& sha256) {
    auto size = file.size();
    if (!size) return DigestCheck::unreadable;
    if (!digest || *size != digest->size || digest->sha256.size() != 64) return DigestCheck::mismatch;
    auto bytes = file.read_all();
    if (!bytes) return DigestCheck::unreadable;
    // The size was read apart from the bytes: a file that grew in between is not the one recorded.
    if (bytes->size() != digest->size) return DigestCheck::mismatch;
    auto sum = sha256(*bytes);
    if (!sum) return DigestCheck::hash_failed;
    const std::string hex = text::hex_lower(std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size()));
    return hex == digest->sha256 ? DigestCheck::match : DigestCheck::mismatch;
}

std::filesystem::path HeldFile::load_path() const {
    if (!folder || !file) return {};
    return folder->final_path() / file->path().filename();
}

std::expected<HeldFile, HeldFileError> hold_checked_file(const std::filesystem::path& path, const FileRule& rule) {
    using Kind = HeldFileError::Kind;
    const std::string shown = path_to_utf8(path);
    auto fail = [&](Kind kind, std::string why) {
        return std::unexpected(HeldFileError{kind, shown + ": " + std::move(why)});
    };
    if (!path.is_absolute() || !path.has_filename()) return fail(Kind::failed, "not a full path to a file");
    HeldFile held;
    // The folder first: once it is held, the file found in it stays the one in that folder.
    auto folder = hold_folder_checked(path.parent_path());
    if (!folder) return fail(folder.error().not_found() ? Kind::missing : Kind::failed, folder.error().text());
    if (rule.protected_place && folder->other_writer)
        return fail(Kind::unprotected, "its folder can be changed by " + *folder->other_writer);
    held.folder = std::move(folder->hold);
    auto file = open_tool_file(held.folder->final_path() / path.filename(), false);
    if (!file) return fail(file.error().not_found() ? Kind::missing : Kind::failed, file.error().text());
    held.file = std::move(*file);
    if (rule.protected_place) {
        auto writer = file_other_writer(*held.file);
        if (!writer) return fail(Kind::failed, writer.error().text());
        if (*writer) return fail(Kind::unprotected, "it can be changed by " + **writer);
    }
    if (rule.needs_digest) {
        switch (check_digest(*held.file, rule.digest)) {
            case DigestCheck::match: break;
            case DigestCheck::mismatch: return fail(Kind::mismatch, "not the file this build ships");
            case DigestCheck::unreadable: return fail(Kind::failed, "could not be read");
            case DigestCheck::hash_failed: return fail(Kind::failed, "could not be hashed");
        }
    }
    return held;
}

}  // namespace od::platform
