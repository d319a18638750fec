/*
 * Keeps a registry tree in a text file and guards it against other writers. One half converts
 * between tree and text, and is strict on reading: a single bad line refuses the whole text. The
 * other half is a backend that a MemoryRegistry works through: lock_for_change() takes the lock,
 * refresh() brings the tree up to date with the disk, and changed() writes the new tree while the
 * lock is still held. The identity of the last file read or written is remembered, so an access to
 * an unchanged file costs one stat() and no parsing.
 */
#include "platform/linux/registry_file.h"
#include "platform/linux/regular_file.h"
#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "platform/files.h"
#include "platform/linux/files_linux.h"

namespace od::platform {

namespace {

constexpr std::string_view kHeader = "orvane-registry 1";
// The order in which the hives are written. A hive missing here would be dropped from the file at
// the next write.
constexpr Hive kHives[] = {Hive::classes_root, Hive::current_user, Hive::local_machine, Hive::users};

// Escapes the bytes that would break the line format: a newline becomes %0A, and '%' itself
// becomes %25 so that decode() can reverse the result. Blanks stay as they are, which works
// because a name or path is the last item on its line.
std::string encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed; it would
        // pass the c < 0x20 test and give a negative index into kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '%' || c < 0x20 || c == 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Takes both cases, since encode() writes upper-case digits and value data is written in lower
// case. -1 marks any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow the '%'. For "%4", i is 0 and 0 + 2 >= 2 refuses it; for "%41"
        // the test is 2 >= 3, and the result is "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]);
        const int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Writes a key before its subkeys, depth first. A key without values still gets its line, or it
// would be lost on the next read; a hive's root is left out when it has no values, because the
// parser starts with every root in place. The path argument is already encoded.
void write_node(std::string& out, Hive hive, const RegistryNode& node, const std::string& path, bool is_root) {
    if (!is_root || !node.values.empty()) {
        out += "key ";
        out += hive_short_name(hive);
        out += ' ';
        out += path;
        out += '\n';
        static constexpr char kHex[] = "0123456789abcdef";
        for (const NamedRegValue& v : node.values) {
            out += "value ";
            out += std::to_string(static_cast<std::uint32_t>(v.value.type));
            out += ' ';
            // The dash keeps the field from being empty, so the blanks around it still separate
            // the type, the data and the name.
            if (v.value.data.empty()) out += '-';
            for (std::uint8_t b : v.value.data) {
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
            out += ' ';
            out += encode(v.name);
            out += '\n';
        }
    }
    for (const RegistryNode& child : node.subkeys) {
        // Children of the root start the path without a separator; a leading '\' would be read
        // back as an empty key name and refused.
        write_node(out, hive, child, is_root ? encode(child.name) : path + "\\" + encode(child.name), false);
    }
}

// Position of the n-th blank (0-based) or npos.
std::size_t nth_blank(std::string_view line, int n) {
    std::size_t pos = std::string_view::npos;
    std::size_t from = 0;
    for (int i = 0; i <= n; ++i) {
        pos = line.find(' ', from);
        if (pos == std::string_view::npos) return pos;
        from = pos + 1;
    }
    return pos;
}

}  // namespace

// The closing end line lets the parser tell a complete file from one that was cut short.
std::string serialize_registry(const RegistryTree& tree) {
    std::string out(kHeader);
    out += '\n';
    for (Hive hive : kHives) write_node(out, hive, tree.root(hive), "", true);
    out += "end\n";
    return out;
}

// Works line by line, with current as the key that value lines are added to. The first failure
// returns at once and the half-built tree is dropped, so a caller gets a whole tree or an error.
std::expected<RegistryTree, std::string> parse_registry(std::string_view text) {
    RegistryTree tree;
    RegistryNode* current = nullptr;
    // The folded names of the current key's values: a key can hold tens of thousands of values,
    // and comparing each new one with all before it made reading quadratic.
    std::unordered_set<std::string> current_names;
    bool ended = false;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    auto bad = [&](std::string_view why) {
        return std::unexpected("line " + std::to_string(line_no) + ": " + std::string(why));
    };
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // Even an empty line after the end line is refused. The newline that closes the end line
        // itself starts no further line.
        if (ended) return bad("text after the end line");
        if (line_no == 1) {
            if (line != kHeader) return bad("not a registry file");
            continue;
        }
        if (line == "end") {
            ended = true;
            continue;
        }
        if (line.starts_with("key ")) {
            // The second blank ends the hive name: in "key HKCU Software" it is at index 8, so the
            // hive is substr(4, 4) and the path starts at 9. A hive's own root is written with an
            // empty path but keeps that blank, and the loop below then does not run.
            const std::size_t second = nth_blank(line, 1);
            if (second == std::string_view::npos) return bad("key line without a path");
            auto hive = parse_hive(line.substr(4, second - 4));
            if (!hive) return bad("unknown hive");
            std::string_view path = line.substr(second + 1);
            RegistryNode* node = &tree.root(*hive);
            std::size_t start = 0;
            while (start < path.size()) {
                std::size_t sep = path.find('\\', start);
                if (sep == std::string_view::npos) sep = path.size();
                auto name = decode(path.substr(start, sep - start));
                if (!name || name->empty()) return bad("bad key name");
                const std::string folded = winpath::fold_case(*name);
                RegistryNode* child = node->find_subkey(folded);
                // Missing parents are created on the way, so a deep path needs no lines for the
                // keys above it. A key that exists already is reused, and keeps the spelling it
                // was first given.
                if (child == nullptr) {
                    RegistryNode fresh;
                    fresh.name = *name;
                    fresh.folded = folded;
                    // Inserting at the lower bound keeps the subkeys ordered by folded name,
                    // whatever order the file lists them in.
                    auto at =
                        std::lower_bound(node->subkeys.begin(), node->subkeys.end(), folded,
                                         [](const RegistryNode& n, const std::string& f) { return n.folded < f; });
                    // The insertion may move the siblings, so the pointer is taken from the
                    // iterator that insert() returns. A current left from an earlier line may go
                    // stale here too; it is set again before its next use.
                    child = &*node->subkeys.insert(at, std::move(fresh));
                }
                node = child;
                start = sep + 1;
            }
            current = node;
            current_names.clear();
            // A key can appear on more than one key line, so the set starts with the values it
            // already has and duplicates are found across those lines.
            for (const NamedRegValue& v : current->values) current_names.insert(winpath::fold_case(v.name));
            continue;
        }
        if (line.starts_with("value ")) {
            if (current == nullptr) return bad("value before any key");
            // For "value 1 4100 My name" the second and third blanks are at 7 and 12: the type is
            // "1", the data is "4100" (bytes 0x41 0x00) and the rest is the name, blanks included.
            // An empty name is accepted.
            const std::size_t second = nth_blank(line, 1);
            const std::size_t third = nth_blank(line, 2);
            if (second == std::string_view::npos || third == std::string_view::npos) return bad("short value line");
            std::string_view type_text = line.substr(6, second - 6);
            std::string_view hex = line.substr(second + 1, third - second - 1);
            auto name = decode(line.substr(third + 1));
            if (!name) return bad("bad value name");
            std::uint64_t type = 0;
            // Ten digits hold the largest 32-bit value and cannot overflow the 64-bit sum.
            // 4294967296 also has ten digits and is caught by the range check after the loop.
            if (type_text.empty() || type_text.size() > 10) return bad("bad value type");
            for (char c : type_text) {
                if (c < '0' || c > '9') return bad("bad value type");
                type = type * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (type > 0xFFFFFFFFu) return bad("bad value type");
            RegValue value{static_cast<RegType>(type), {}};
            if (hex != "-") {
                if (hex.empty() || hex.size() % 2 != 0) return bad("bad value data");
                for (std::size_t i = 0; i < hex.size(); i += 2) {
                    const int hi = hex_digit(hex[i]);
                    const int lo = hex_digit(hex[i + 1]);
                    if (hi < 0 || lo < 0) return bad("bad value data");
                    value.data.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
                }
            }
            // Names are compared in folded form, so two spellings that fold alike count as one
            // value.
            if (!current_names.insert(winpath::fold_case(*name)).second) return bad("value given twice");
            current->values.push_back(NamedRegValue{*name, std::move(value)});
            continue;
        }
        return bad("unknown line");
    }
    if (!ended) return std::unexpected(std::string("the file ends before its end line"));
    return tree;
}

namespace {

// Tells one version of the file from another. A replaced file shows by its inode, one edited in
// place by its size or modification time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st) {
    // Seconds are widened before the multiplication so that it runs in 64 bits; 2 s and 5 ns
    // become 2,000,000,005.
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Closes a descriptor when it goes.
using Fd = UniqueFd;

std::expected<std::string, OsError> read_all(int fd) {
    std::string text;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_os_error());
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A blocking flock() can be cut short by a signal; without the retry that would look like a
// failure to lock.
int flock_retrying(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Every change takes an exclusive lock on "<file>.lock" beside the file, re-reads the file, changes
// the tree and rewrites the file before it lets go, so two writers (objects or processes) never
// work from the same old content and drop each other's changes. Reads take no lock: the file is
// only ever replaced whole, so a reader sees one complete version or the next.
class FileBackend : public RegistryBackend {
public:
    explicit FileBackend(std::filesystem::path file) : file_(std::move(file)) {
        // += appends to the file name itself, where / would add a path component. The lock needs a
        // file of its own: each rewrite replaces the data file, and a lock on the old inode would
        // not hold back a writer that opens the new one.
        lock_file_ = file_;
        lock_file_ += ".lock";
    }

    std::expected<ChangeLock, OsError> lock_for_change() override {
        std::error_code ec;
        // The folder has to exist before the lock file can be created in it.
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) return std::unexpected(os_error_from(ec));
        auto locked = lock_exclusive();
        if (!locked) return std::unexpected(locked.error());
        // Set once the lock is held, and makes refresh() read the file even if its identity looks
        // unchanged. The release callback clears it before it unlocks.
        changing_ = true;
        return ChangeLock(this, [](FileBackend* self) {
            self->changing_ = false;
            flock_retrying(self->lock_fd_.get(), LOCK_UN);
        });
    }

    std::expected<void, OsError> refresh(RegistryTree& tree) override {
        if (!loaded_) remove_leftovers();
        struct stat st{};
        if (::stat(file_.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::unexpected(last_os_error());
            // A missing file is an empty registry and not an error, so a file that was deleted
            // also clears the tree and the corrupt state.
            tree = RegistryTree();
            loaded_ = true;
            corrupt_ = false;
            identity_ = std::nullopt;
            loaded_fd_.reset();
            return {};
        }
        // The file that was read stays open, so its inode cannot be given to a later version and
        // an unchanged identity really is the same content. A change re-reads whatever it finds.
        if (loaded_ && !changing_ && identity_ == identity_of(st))
            return corrupt_ ? std::unexpected(os_error(kErrorRegistryCorrupt)) : std::expected<void, OsError>{};
        // The user's folder: a link, pipe or device in the file's place is refused, never read.
        auto opened = open_regular_file(AT_FDCWD, file_.c_str(), file_.string());
        if (!opened) return std::unexpected(opened.error());
        Fd fd = std::move(*opened);
        // The file may have been replaced between stat() and open. The identity has to describe
        // the content really read, so it is taken again from the descriptor.
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
        auto text = read_all(fd.get());
        // A failed read leaves the remembered identity and the tree as they were.
        if (!text) return std::unexpected(os_error(kErrorRegistryCorrupt));
        auto parsed = parse_registry(*text);
        loaded_ = true;
        // Recorded even when parsing failed, so that later reads of the same broken file fail at
        // once without parsing it or logging again.
        identity_ = identity_of(st);
        loaded_fd_ = std::move(fd);
        if (!parsed) {
            corrupt_ = true;
            od::log::warn("orvanesuite::registry",
                          "The simulated registry " + file_.string() + " cannot be read (" + parsed.error() +
                              "); it is left as it is and every registry access fails until it is repaired");
            return std::unexpected(os_error(kErrorRegistryCorrupt));
        }
        corrupt_ = false;
        tree = std::move(*parsed);
        return {};
    }

    std::expected<void, OsError> changed(const RegistryTree& tree, const RegistryEvent&) override {
        auto written = write_file_atomic(file_, serialize_registry(tree));
        // On a failed write the remembered identity stays that of the earlier version.
        if (!written) return written;
        // What was just written is what the tree holds; the next refresh need not read it back.
        Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (fd && ::fstat(fd.get(), &st) == 0) {
            identity_ = identity_of(st);
            loaded_fd_ = std::move(fd);
        } else {
            // An empty identity equals no file, so the next refresh() that finds the file reads it
            // again.
            identity_ = std::nullopt;
            loaded_fd_.reset();
        }
        return {};
    }

private:
    // The lock file's descriptor is opened once per process: a descriptor inherited over fork()
    // shares its lock with the parent and would not keep the two apart.
    std::expected<void, OsError> lock_exclusive() {
        // flock() belongs to the open file description, which a forked child shares with its
        // parent. The changed process id makes the child open its own; closing the inherited copy
        // does not release the parent's lock.
        if (!lock_fd_ || lock_pid_ != ::getpid()) {
            lock_fd_ = Fd(::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!lock_fd_) return std::unexpected(last_os_error());
            lock_pid_ = ::getpid();
        }
        if (flock_retrying(lock_fd_.get(), LOCK_EX) != 0) return std::unexpected(last_os_error());
        return {};
    }

    // Temporary files of a writer that was killed before its rename. Removed under the lock, so
    // that no live writer's file goes with them; a folder that does not exist holds none.
    void remove_leftovers() {
        // The lock is already held here. Taking it again on the same descriptor would succeed, and
        // the unlock below would then end the caller's lock in the middle of its change.
        if (changing_) {
            remove_atomic_write_leftovers(file_);
            return;
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(file_.parent_path(), ec)) return;
        // The cleanup can be skipped without harm to the read, so a failed lock is not reported.
        if (!lock_exclusive()) return;
        remove_atomic_write_leftovers(file_);
        flock_retrying(lock_fd_.get(), LOCK_UN);
    }

    std::filesystem::path file_;
    std::filesystem::path lock_file_;
    Fd lock_fd_;
    pid_t lock_pid_ = 0;
    bool changing_ = false;
    bool loaded_ = false;
    bool corrupt_ = false;
    std::optional<FileIdentity> identity_;
    Fd loaded_fd_;
};

}  // namespace

std::unique_ptr<Registry> open_file_registry(const std::filesystem::path& file) {
    return std::make_unique<MemoryRegistry>(std::make_shared<FileBackend>(file));
}

std::unique_ptr<Registry> default_registry() {
    auto folders = default_folders();
    // The file name is added only once a local data folder is known; otherwise the registry gets
    // no backend at all.
    auto dir = local_data_dir(*folders);
    if (!dir) {
        // Without a home there is nowhere to keep it: the program still runs, forgetting its
        // registry state at exit.
        od::log::warn("orvanesuite::registry", "No local data folder (" + dir.error().text() +
                                                   "); the simulated registry is kept in memory only");
        return std::make_unique<MemoryRegistry>();
    }
    return open_file_registry(*dir / std::string(kRegistryFileName));
}

}  // namespace od::platform
