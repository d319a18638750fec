#include "platform/file_system.h"

#include "platform/path_place.h"

namespace od::platform {

namespace {

// ".<name>_": the start of every temporary sibling of `path`, the same form write_file_atomic
// gives its own.
std::string temp_prefix(std::string_view path) { return "." + winpath::file_name(path) + "_"; }

}  // namespace

std::expected<TrustedFile, OsError> trusted_file_state(const FileSystem& files, std::string_view path) {
    auto info = files.info(path);
    if (!info) {
        if (info.error().not_found()) return TrustedFile::missing;
        return std::unexpected(info.error());
    }
    if (info->is_reparse_point()) return std::unexpected(linked_path_error(path));
    if (info->is_directory()) return std::unexpected(not_plain_file_error(path));
    return TrustedFile::plain;
}

OsError outside_root_error(std::string_view folder, std::string_view root) {
    return OsError{kErrorAccessDenied, std::string(folder) + " does not lie in " + std::string(root) +
                                           " once resolved; the program does not act there"};
}

std::expected<void, OsError> check_plain_folder(const FileSystem& files, std::string_view folder,
                                                std::string_view root) {
    const auto folder_form = drive_path_form(folder);
    const auto root_form = drive_path_form(root);
    if (!folder_form || !root_form || !form_within(*folder_form, *root_form)) {
        return std::unexpected(outside_root_error(folder, root));
    }
    // From the root down, each folder looked at itself: below a missing one nothing exists.
    const auto parts = winpath::components(folder);
    std::string at(root);
    for (std::size_t i = winpath::components(root).size(); i < parts.size(); ++i) {
        at = winpath::join(at, parts[i]);
        auto info = files.info(at);
        if (!info) {
            if (info.error().not_found()) break;
            return std::unexpected(info.error());
        }
        if (info->is_reparse_point()) return std::unexpected(linked_path_error(at));
        if (!info->is_directory()) return std::unexpected(not_plain_file_error(at));
    }
    const auto place = resolved_place(files, folder);
    const auto root_place = resolved_place(files, root);
    if (!place || !root_place || !form_within(*place, *root_place)) {
        return std::unexpected(outside_root_error(folder, root));
    }
    return {};
}

std::expected<std::unique_ptr<HeldChain>, OsError> WritableFileSystem::hold_folder(std::string_view folder,
                                                                                   std::string_view root, bool create) {
    if (auto checked = check_plain_folder(*this, folder, root); !checked) return std::unexpected(checked.error());
    // The root is the place the caller was given (a known folder): made by its path when missing.
    if (create && !exists(root)) {
        if (auto made = create_folders(root); !made) return std::unexpected(made.error());
    }
    // check_plain_folder has found the folder's text within the root's, component for component.
    const auto parts = winpath::components(winpath::normalize(folder));
    const auto root_parts = winpath::components(winpath::normalize(root));
    std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end());
    return hold_below(root, below, create);
}

std::optional<std::string> temp_sibling(std::string_view path) {
    auto folder = winpath::parent(path);
    if (!folder) return std::nullopt;
    return winpath::join(*folder, temp_prefix(path) + unique_temp_name("", "tmp").substr(1));
}

std::expected<bool, OsError> keep_undo_copy(WritableFileSystem& files, std::string_view copy, std::string_view bytes) {
    auto state = trusted_file_state(files, copy);
    if (!state) return std::unexpected(state.error());
    if (*state == TrustedFile::plain) return false;
    const auto temporary = temp_sibling(copy);
    if (!temporary) return std::unexpected(os_error(kErrorInvalidName));
    if (auto made = files.create_new_file(*temporary, bytes); !made) return std::unexpected(made.error());
    auto renamed = files.rename_no_replace(*temporary, copy);
    if (renamed) return true;
    (void)files.delete_file(*temporary);
    if (renamed.error().code == kErrorAlreadyExists || renamed.error().code == kErrorFileExists) {
        // Another step made the copy meanwhile: it is kept when it is a plain file.
        auto again = trusted_file_state(files, copy);
        if (!again) return std::unexpected(again.error());
        if (*again == TrustedFile::plain) return false;
    }
    return std::unexpected(renamed.error());
}

std::size_t sweep_undo_leftovers(WritableFileSystem& files, std::string_view copy) {
    auto folder = winpath::parent(copy);
    if (!folder) return 0;
    auto entries = files.list(*folder);
    if (!entries) return 0;
    const std::string target = winpath::file_name(copy);
    std::size_t removed = 0;
    for (const DirEntry& entry : *entries) {
        if (!is_temp_sibling_name(entry.name, target)) continue;
        if (!entry.info || entry.info->is_reparse_point() || entry.info->is_directory()) continue;
        if (files.delete_file(entry.path)) ++removed;
    }
    return removed;
}

std::expected<TrustedFile, OsError> trusted_file_state(const HeldChain& folder, std::string_view name) {
    auto info = folder.info(name);
    if (!info) {
        if (info.error().not_found()) return TrustedFile::missing;
        return std::unexpected(info.error());
    }
    if (info->is_reparse_point()) return std::unexpected(linked_path_error(folder.path_of(name)));
    if (info->is_directory()) return std::unexpected(not_plain_file_error(folder.path_of(name)));
    return TrustedFile::plain;
}

std::string temp_sibling_name(std::string_view name) {
    return "." + std::string(name) + "_" + unique_temp_name("", "tmp").substr(1);
}

std::expected<bool, OsError> keep_undo_copy(HeldChain& folder, std::string_view copy, std::string_view bytes) {
    auto state = trusted_file_state(folder, copy);
    if (!state) return std::unexpected(state.error());
    if (*state == TrustedFile::plain) return false;
    const std::string temporary = temp_sibling_name(copy);
    if (auto made = folder.create_new_file(temporary, bytes); !made) return std::unexpected(made.error());
    auto renamed = folder.rename_no_replace(temporary, copy);
    if (renamed) return true;
    (void)folder.delete_file(temporary);
    if (renamed.error().code == kErrorAlreadyExists || renamed.error().code == kErrorFileExists) {
        auto again = trusted_file_state(folder, copy);
        if (!again) return std::unexpected(again.error());
        if (*again == TrustedFile::plain) return false;
    }
    return std::unexpected(renamed.error());
}

std::size_t sweep_undo_leftovers(HeldChain& folder, std::string_view copy) {
    auto entries = folder.list();
    if (!entries) return 0;
    std::size_t removed = 0;
    for (const DirEntry& entry : *entries) {
        if (!is_temp_sibling_name(entry.name, copy)) continue;
        if (!entry.info || entry.info->is_reparse_point() || entry.info->is_directory()) continue;
        if (folder.delete_file(entry.name)) ++removed;
    }
    return removed;
}

}  // namespace od::platform
