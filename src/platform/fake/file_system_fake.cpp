/*
 * Keeps a Windows-style tree in one map, keyed by the normalized, case-folded path, and answers
 * file calls from that map. Setup calls and writes create entries through node, which fills in
 * missing parents; lookups go through find, which takes an entry as it is, or through followed,
 * which goes on through links. Scripted failures are codes stored in the entry, and a call reports
 * only the kinds it checks, so the order of its checks decides which error comes out.
 * PathHeldChain turns a name into a path below a held folder and hands the call back to the same
 * tree.
 */
#include "platform/fake/file_system_fake.h"

#include "platform/files.h"

namespace od::platform {

// Paths that differ only in letter case or separators meet at one key. Every lookup in nodes_
// needs this form; a raw path would miss its entry or make a second one.
std::string FakeFileSystem::key(std::string_view path) { return winpath::fold_case(winpath::normalize(path)); }

FakeFileSystem::Node& FakeFileSystem::node(std::string_view path, std::uint32_t attributes) {
    const std::string normal = winpath::normalize(path);
    // Parents are made first, by recursion: adding C:\a\b.txt makes the folder C:\a when it is
    // missing. The comparison with normal ends the recursion should a root be its own parent.
    if (auto parent = winpath::parent(normal); parent && *parent != normal && !find(*parent)) {
        node(*parent, file_attribute::directory);
    }
    // An existing entry is reused: the shown path and attributes change, while bytes, link target,
    // error codes and write time stay. So a fail_ call may come before the add_ call for the same
    // path. The reference stays valid while other entries are added, since std::map does not move
    // its elements.
    Node& n = nodes_[key(normal)];
    n.shown = normal;
    n.info.attributes = attributes;
    return n;
}

// An exact entry wins over a spelling. Links are not followed, neither at the end of the path nor
// in the middle of it.
const FakeFileSystem::Node* FakeFileSystem::find(std::string_view path) const {
    const std::string k = key(path);
    if (auto it = nodes_.find(k); it != nodes_.end()) return &it->second;
    for (const auto& [spelling, entry] : spellings_) {
        if (k == spelling) return find(entry);
        // The separator must come right after the spelling, so C:\PROGRA~1 does not match
        // C:\PROGRA~10. If it stands for C:\Program Files, then c:\progra~1\App keeps the tail
        // \App and is looked up again as C:\Program Files\App. The tail is cut from the unfolded
        // path at an offset measured on the folded one, so folding must keep the length.
        if (k.starts_with(spelling) && k[spelling.size()] == '\\') {
            return find(entry + winpath::normalize(path).substr(spelling.size()));
        }
    }
    return nullptr;
}

// The target is stored as a path, not as a pointer to the entry, so the entry may be added later,
// and a rename does not update the spelling.
FakeFileSystem& FakeFileSystem::add_spelling(std::string_view spelling, std::string_view path) {
    spellings_.insert_or_assign(key(spelling), winpath::normalize(path));
    return *this;
}

FakeFileSystem& FakeFileSystem::add_folder(std::string_view path) {
    node(path, file_attribute::directory);
    return *this;
}

FakeFileSystem& FakeFileSystem::add_file(std::string_view path, std::string bytes) {
    Node& n = node(path, file_attribute::archive);
    // The size is taken before the move, after which the contents of bytes are unspecified.
    n.info.size = bytes.size();
    n.bytes = std::move(bytes);
    return *this;
}

// The target is only text, looked up at each call that follows the link, so it may name an entry
// added later. A folder link also carries the directory attribute, so code that wants a plain
// folder has to test for a reparse point as well.
FakeFileSystem& FakeFileSystem::add_link(std::string_view path, std::optional<std::string> target, std::uint32_t tag,
                                         bool folder) {
    Node& n = node(path, file_attribute::reparse_point | (folder ? file_attribute::directory : 0u));
    n.info.reparse_tag = tag;
    n.target = std::move(target);
    return *this;
}

FakeFileSystem& FakeFileSystem::unreadable_entry(std::string_view path, std::uint32_t code) {
    // An existing entry is taken directly, because node would reset its attributes to archive and
    // turn a folder into a file. Only an unknown path is created. The fail_ calls below work the
    // same way.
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
    // The scripted error comes before the type check, so it also shows for a link, which otherwise
    // gives path not found.
    if (dir->list_error) return std::unexpected(os_error(*dir->list_error));
    if (!dir->info.is_directory() || dir->info.is_reparse_point()) {
        return std::unexpected(os_error(kErrorPathNotFound));
    }
    const std::string parent_key = key(folder);
    std::vector<DirEntry> entries;
    // Scans the whole tree for direct children: for C:\a, the entry C:\a\b qualifies, but C:\a\b\c
    // does not, its parent being C:\a\b. The last test drops the folder itself, should a root be
    // its own parent. Entries come out in key order.
    for (const auto& [k, n] : nodes_) {
        auto parent = winpath::parent(n.shown);
        if (!parent || key(*parent) != parent_key || k == parent_key) continue;
        DirEntry entry{winpath::file_name(n.shown), n.shown, n.info};
        // Only the details are replaced, so one unreadable entry does not fail the whole listing.
        if (n.entry_error) entry.info = std::unexpected(os_error(*n.entry_error));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A link is described as itself, with its own attributes and tag. PathHeldChain relies on this to
// tell links from what they lead to.
std::expected<FileInfo, OsError> FakeFileSystem::info(std::string_view path) const {
    const Node* n = find(path);
    if (!n) return std::unexpected(os_error(kErrorFileNotFound));
    if (n->info_error) return std::unexpected(os_error(*n->info_error));
    return n->info;
}

// Scripted errors play no part here. A link with no target, or with a missing one, counts as
// absent, and the cap on hops ends the loop for links that point at each other.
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
    // substr stops at the end of the data, so a limit beyond the size returns all the bytes.
    return n->bytes.substr(0, max_bytes);
}

std::optional<std::filesystem::path> FakeFileSystem::native_path(std::string_view path) const {
    std::string text(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return std::filesystem::path(text);
}

// Gives the entry at the end of a link chain, or null when the chain breaks or is too long. Eight
// links in a row still reach their target; with a ninth the loop stops on a link, and the last
// line turns that into null.
const FakeFileSystem::Node* FakeFileSystem::followed(std::string_view path) const {
    const Node* n = find(path);
    for (int hops = 0; n && n->info.is_reparse_point() && hops < 8; ++hops) {
        n = n->target ? find(*n->target) : nullptr;
    }
    return n && n->info.is_reparse_point() ? nullptr : n;
}

// node would make missing parents by itself, so without this test a write into a missing folder
// would succeed. A link that leads to a folder is accepted as parent.
bool FakeFileSystem::parent_is_folder(std::string_view path) const {
    auto parent = winpath::parent(winpath::normalize(path));
    if (!parent) return false;
    const Node* n = followed(*parent);
    return n && n->info.is_directory();
}

void FakeFileSystem::move_tree(std::string_view from, std::string_view to) {
    const std::string from_key = key(from);
    const std::string to_shown = winpath::normalize(to);
    std::vector<std::pair<std::string, Node>> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        // The added separator keeps siblings out: moving C:\a takes C:\a\x along but not C:\ab.
        if (it->first == from_key || it->first.starts_with(from_key + "\\")) {
            Node n = std::move(it->second);
            // Moving C:\a to D:\b cuts the first 4 characters from C:\A\x.txt and gives
            // D:\b\x.txt, so the part below the moved entry keeps its letter case.
            n.shown = to_shown + n.shown.substr(winpath::normalize(from).size());
            moved.emplace_back(key(n.shown), std::move(n));
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
    // Entries go back only after the loop, so one that lands on a later key is not visited again.
    // Link targets and spellings are separate text and keep the old paths.
    for (auto& [k, n] : moved) nodes_[k] = std::move(n);
}

// Callers check the path and its parent first. node sets the attributes of a plain file, so
// writing to a file link replaces the link and leaves its target alone. The counter is raised
// before use: the first write gets 1, while entries that were only set up have 0.
void FakeFileSystem::put_file(std::string_view path, std::string_view bytes) {
    Node& n = node(path, file_attribute::archive);
    n.bytes = std::string(bytes);
    n.info.size = bytes.size();
    n.written = ++tick_;
}

std::expected<FileMetadata, OsError> FakeFileSystem::followed_metadata(std::string_view path) const {
    // An info error on the path itself is reported before any link is followed; one set only on
    // the link's target is not looked at.
    if (const Node* own = find(path); own && own->info_error) return std::unexpected(os_error(*own->info_error));
    const Node* n = followed(path);
    if (!n) return std::unexpected(os_error(kErrorFileNotFound));
    FileMetadata meta;
    meta.is_directory = n->info.is_directory();
    meta.size = meta.is_directory ? 0 : n->bytes.size();
    meta.last_write_seconds = n->written;
    return meta;
}

std::expected<void, OsError> FakeFileSystem::rename_no_replace(std::string_view from, std::string_view to) {
    if (!find(from)) return std::unexpected(os_error(kErrorFileNotFound));
    if (find(to)) return std::unexpected(os_error(kErrorAlreadyExists));
    if (!parent_is_folder(to)) return std::unexpected(os_error(kErrorPathNotFound));
    move_tree(from, to);
    return {};
}

std::expected<void, OsError> FakeFileSystem::rename_replace_file(std::string_view from, std::string_view to) {
    const Node* source = find(from);
    if (!source) return std::unexpected(os_error(kErrorFileNotFound));
    const Node* target = find(to);
    // is_directory also holds for a folder link, so a junction is refused on either side.
    if (source->info.is_directory() || (target && target->info.is_directory())) {
        return std::unexpected(os_error(kErrorAccessDenied));
    }
    if (!parent_is_folder(to)) return std::unexpected(os_error(kErrorPathNotFound));
    // source and target point into nodes_, so neither may be used from here on.
    if (target) nodes_.erase(key(to));
    move_tree(from, to);
    return {};
}

std::expected<void, OsError> FakeFileSystem::create_new_file(std::string_view path, std::string_view bytes) {
    // Whatever stands at the path blocks the call, be it a folder or a link that leads nowhere.
    if (find(path)) return std::unexpected(os_error(kErrorFileExists));
    if (!parent_is_folder(path)) return std::unexpected(os_error(kErrorPathNotFound));
    put_file(path, bytes);
    return {};
}

std::expected<void, OsError> FakeFileSystem::write_file_atomic(std::string_view path, std::string_view bytes) {
    if (const Node* n = find(path); n && n->info.is_directory()) return std::unexpected(os_error(kErrorAccessDenied));
    if (!parent_is_folder(path)) return std::unexpected(os_error(kErrorPathNotFound));
    put_file(path, bytes);
    return {};
}

std::expected<void, OsError> FakeFileSystem::copy_file(std::string_view from, std::string_view to, bool replace) {
    const Node* source = followed(from);
    if (!source) return std::unexpected(os_error(kErrorFileNotFound));
    if (source->info.is_directory()) return std::unexpected(os_error(kErrorAccessDenied));
    // source is the followed entry, so a read error counts when set on the link's target, not on
    // the link. All checks come before put_file, and a refused copy leaves the tree and the
    // counter unchanged.
    if (source->read_error) return std::unexpected(os_error(*source->read_error));
    if (const Node* target = find(to)) {
        if (!replace) return std::unexpected(os_error(kErrorFileExists));
        if (target->info.is_directory()) return std::unexpected(os_error(kErrorAccessDenied));
    }
    if (!parent_is_folder(to)) return std::unexpected(os_error(kErrorPathNotFound));
    const std::string bytes = source->bytes;
    put_file(to, bytes);
    return {};
}

std::expected<void, OsError> FakeFileSystem::delete_file(std::string_view path) {
    const Node* n = find(path);
    if (!n) return std::unexpected(os_error(kErrorFileNotFound));
    // A folder link can be deleted like a file: the link goes and its target stays. A plain folder
    // is refused even when empty.
    if (n->info.is_directory() && !n->info.is_reparse_point()) return std::unexpected(os_error(kErrorAccessDenied));
    nodes_.erase(key(path));
    return {};
}

// Works down from the root: with C:\a present, C:\a\b\c makes C:\a\b and then C:\a\b\c. Existing
// folders and links to folders are passed over, while a file or a link that leads to no folder
// ends the call.
std::expected<void, OsError> FakeFileSystem::create_folders(std::string_view path) {
    std::string prefix = winpath::root(path);
    if (prefix.empty()) return std::unexpected(os_error(kErrorPathNotFound));
    for (const auto& component : winpath::components(winpath::normalize(path))) {
        prefix = winpath::join(prefix, component);
        if (find(prefix)) {
            const Node* n = followed(prefix);
            if (n && n->info.is_directory()) continue;
            return std::unexpected(os_error(kErrorAlreadyExists));
        }
        node(prefix, file_attribute::directory);
    }
    return {};
}

std::expected<std::string, OsError> FakeFileSystem::final_path(std::string_view path) const {
    const Node* n = followed(path);
    if (!n) return std::unexpected(os_error(kErrorFileNotFound));
    return n->shown;
}

std::optional<std::string> FakeFileSystem::bytes_of(std::string_view path) const {
    const Node* n = find(path);
    // An existing file without bytes gives an empty string, which callers must keep apart from
    // nothing.
    if (!n || n->info.is_directory() || n->info.is_reparse_point()) return std::nullopt;
    return n->bytes;
}

std::vector<std::string> FakeFileSystem::paths() const {
    std::vector<std::string> out;
    for (const auto& [k, n] : nodes_) out.push_back(n.shown);
    return out;
}

namespace {

// at() gives the place in the tree for the calls, path_of() the path shown to the caller. The two
// differ when the root is a link.
class PathHeldChain final : public HeldChain {
public:
    PathHeldChain(WritableFileSystem& files, std::string path, std::string actual)
        : files_(files), path_(std::move(path)), actual_(std::move(actual)) {}

    const std::string& path() const override { return path_; }
    std::expected<std::vector<DirEntry>, OsError> list() const override {
        auto entries = files_.list(actual_);
        if (!entries) return entries;
        // The tree answers with paths below actual_, so each one is rebuilt from the entry's name.
        for (DirEntry& entry : *entries) entry.path = path_of(entry.name);
        return entries;
    }
    std::expected<FileInfo, OsError> info(std::string_view name) const override {
        if (auto bad = refused(name)) return std::unexpected(*bad);
        return files_.info(at(name));
    }
    std::expected<FileMetadata, OsError> metadata(std::string_view name) const override {
        if (auto bad = refused(name)) return std::unexpected(*bad);
        auto own = files_.info(at(name));
        if (!own) return std::unexpected(own.error());
        // A link is not followed: only its kind is filled in, and the other fields keep their
        // defaults.
        if (own->is_reparse_point()) {
            FileMetadata link;
            link.is_name_surrogate = own->is_name_surrogate();
            link.is_directory = own->is_directory();
            return link;
        }
        return files_.followed_metadata(at(name));
    }
    std::expected<std::string, OsError> read_file(std::string_view name, std::size_t max_bytes) const override {
        if (auto bad = refused(name)) return std::unexpected(*bad);
        auto own = files_.info(at(name));
        if (!own) return std::unexpected(own.error());
        // Settled before read_head, which does not test for links and would answer a folder with
        // access denied.
        if (own->is_reparse_point() || own->is_directory()) return std::unexpected(not_plain_file_error(path_of(name)));
        return files_.read_head(at(name), max_bytes);
    }
    std::expected<void, OsError> create_new_file(std::string_view name, std::string_view bytes) override {
        if (auto bad = refused(name)) return std::unexpected(*bad);
        return files_.create_new_file(at(name), bytes);
    }
    std::expected<void, OsError> write_file_atomic(std::string_view name, std::string_view bytes) override {
        if (auto bad = refused(name)) return std::unexpected(*bad);
        return files_.write_file_atomic(at(name), bytes);
    }
    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override {
        if (auto bad = refused(from)) return std::unexpected(*bad);
        if (auto bad = refused(to)) return std::unexpected(*bad);
        return files_.rename_no_replace(at(from), at(to));
    }
    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override {
        if (auto bad = refused(from)) return std::unexpected(*bad);
        if (auto bad = refused(to)) return std::unexpected(*bad);
        return files_.rename_replace_file(at(from), at(to));
    }
    std::expected<void, OsError> delete_file(std::string_view name) override {
        if (auto bad = refused(name)) return std::unexpected(*bad);
        return files_.delete_file(at(name));
    }
    std::expected<std::unique_ptr<HeldChain>, OsError> hold(std::string_view name, bool create) override {
        if (auto bad = refused(name)) return std::unexpected(*bad);
        const std::string folder = path_of(name);
        auto own = files_.info(at(name));
        // Only a missing entry is created; another error, such as a scripted access denied, goes
        // on to the return below. The info is read again so that the later checks cover the new
        // folder too.
        if (!own && own.error().not_found() && create) {
            if (auto made = files_.create_folders(at(name)); !made) return std::unexpected(made.error());
            own = files_.info(at(name));
        }
        if (!own) return std::unexpected(own.error().not_found() ? os_error(kErrorPathNotFound) : own.error());
        // Unlike the root in hold_below, a link here is refused even when it leads to a folder.
        if (own->is_reparse_point()) return std::unexpected(linked_path_error(folder));
        if (!own->is_directory()) return std::unexpected(not_plain_file_error(folder));
        return std::make_unique<PathHeldChain>(files_, folder, at(name));
    }
    std::optional<std::filesystem::path> native_path(std::string_view name) const override {
        return files_.native_path(at(name));
    }

private:
    // Has to run before at(), which joins the name as it comes.
    static std::optional<OsError> refused(std::string_view name) {
        if (!winpath::is_plain_name(name)) return os_error(kErrorInvalidName);
        return std::nullopt;
    }

    std::string at(std::string_view name) const { return winpath::join(actual_, name); }

    // Borrowed: the tree must outlive this chain and the chains that hold makes from it.
    WritableFileSystem& files_;
    std::string path_;
    std::string actual_;  // where the calls go: the root's link resolved
};

}  // namespace

std::unique_ptr<HeldChain> make_path_held_chain(WritableFileSystem& files, std::string path) {
    // Copied before path is moved from. Both are the same here, so a link at the path is not
    // resolved.
    std::string actual = path;
    return std::make_unique<PathHeldChain>(files, std::move(path), std::move(actual));
}

std::expected<std::unique_ptr<HeldChain>, OsError> FakeFileSystem::hold_below(std::string_view root,
                                                                              const std::vector<std::string>& below,
                                                                              bool create) {
    // info looks at info_error and final_path does not, so a root scripted to fail is caught here.
    // The root must already exist; create applies only to the parts below it.
    auto own = info(root);
    if (!own) return std::unexpected(own.error());
    // The root as given: a link there is gone through.
    auto place = final_path(root);
    if (!place) return std::unexpected(place.error());
    // With a root C:\link that leads to D:\data, path() stays C:\link while the calls go to
    // D:\data.
    std::unique_ptr<HeldChain> held = std::make_unique<PathHeldChain>(*this, std::string(root), std::move(*place));
    for (const auto& part : below) {
        auto next = held->hold(part, create);
        if (!next) return std::unexpected(next.error());
        // This destroys the previous chain, which the new one does not need: it has its own paths
        // and refers to the tree directly.
        held = std::move(*next);
    }
    return held;
}

}  // namespace od::platform
