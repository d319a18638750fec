#include "platform/fake/file_system_fake.h"

#include "platform/files.h"

namespace od::platform {

std::string FakeFileSystem::key(std::string_view path) { return winpath::fold_case(winpath::normalize(path)); }

FakeFileSystem::Node& FakeFileSystem::node(std::string_view path, std::uint32_t attributes) {
    const std::string normal = winpath::normalize(path);
    if (auto parent = winpath::parent(normal); parent && *parent != normal && !find(*parent)) {
        node(*parent, file_attribute::directory);
    }
    Node& n = nodes_[key(normal)];
    n.shown = normal;
    n.info.attributes = attributes;
    return n;
}

const FakeFileSystem::Node* FakeFileSystem::find(std::string_view path) const {
    auto it = nodes_.find(key(path));
    return it == nodes_.end() ? nullptr : &it->second;
}

FakeFileSystem& FakeFileSystem::add_folder(std::string_view path) {
    node(path, file_attribute::directory);
    return *this;
}

FakeFileSystem& FakeFileSystem::add_file(std::string_view path, std::string bytes) {
    Node& n = node(path, file_attribute::archive);
    n.info.size = bytes.size();
    n.bytes = std::move(bytes);
    return *this;
}

FakeFileSystem& FakeFileSystem::add_link(std::string_view path, std::optional<std::string> target, std::uint32_t tag,
                                         bool folder) {
    Node& n = node(path, file_attribute::reparse_point | (folder ? file_attribute::directory : 0u));
    n.info.reparse_tag = tag;
    n.target = std::move(target);
    return *this;
}

FakeFileSystem& FakeFileSystem::unreadable_entry(std::string_view path, std::uint32_t code) {
    Node& n = nodes_.contains(key(path)) ? nodes_[key(path)] : node(path, file_attribute::archive);
    n.entry_error = code;
    return *this;
}

FakeFileSystem& FakeFileSystem::fail_list(std::string_view path, std::uint32_t code) {
    Node& n = nodes_.contains(key(path)) ? nodes_[key(path)] : node(path, file_attribute::directory);
    n.list_error = code;
    return *this;
}

FakeFileSystem& FakeFileSystem::fail_info(std::string_view path, std::uint32_t code) {
    Node& n = nodes_.contains(key(path)) ? nodes_[key(path)] : node(path, file_attribute::archive);
    n.info_error = code;
    return *this;
}

FakeFileSystem& FakeFileSystem::fail_read(std::string_view path, std::uint32_t code) {
    Node& n = nodes_.contains(key(path)) ? nodes_[key(path)] : node(path, file_attribute::archive);
    n.read_error = code;
    return *this;
}

std::expected<std::vector<DirEntry>, OsError> FakeFileSystem::list(std::string_view folder) const {
    const Node* dir = find(folder);
    if (!dir) return std::unexpected(os_error(kErrorPathNotFound));
    if (dir->list_error) return std::unexpected(os_error(*dir->list_error));
    if (!dir->info.is_directory() || dir->info.is_reparse_point()) {
        return std::unexpected(os_error(kErrorPathNotFound));
    }
    const std::string parent_key = key(folder);
    std::vector<DirEntry> entries;
    for (const auto& [k, n] : nodes_) {
        auto parent = winpath::parent(n.shown);
        if (!parent || key(*parent) != parent_key || k == parent_key) continue;
        DirEntry entry{winpath::file_name(n.shown), n.shown, n.info};
        if (n.entry_error) entry.info = std::unexpected(os_error(*n.entry_error));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::expected<FileInfo, OsError> FakeFileSystem::info(std::string_view path) const {
    const Node* n = find(path);
    if (!n) return std::unexpected(os_error(kErrorFileNotFound));
    if (n->info_error) return std::unexpected(os_error(*n->info_error));
    return n->info;
}

bool FakeFileSystem::exists(std::string_view path) const {
    const Node* n = find(path);
    for (int hops = 0; n && n->info.is_reparse_point() && hops < 8; ++hops) {
        n = n->target ? find(*n->target) : nullptr;
    }
    return n != nullptr;
}

std::expected<std::string, OsError> FakeFileSystem::read_head(std::string_view path, std::size_t max_bytes) const {
    const Node* n = find(path);
    if (!n) return std::unexpected(os_error(kErrorFileNotFound));
    if (n->read_error) return std::unexpected(os_error(*n->read_error));
    if (n->info.is_directory()) return std::unexpected(os_error(kErrorAccessDenied));
    return n->bytes.substr(0, max_bytes);
}

std::optional<std::filesystem::path> FakeFileSystem::native_path(std::string_view path) const {
    std::string text(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return std::filesystem::path(text);
}

}  // namespace od::platform
