#include "platform/linux/registry_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "platform/files.h"

namespace od::platform {

namespace {

constexpr std::string_view kHeader = "orvane-registry 1";
constexpr Hive kHives[] = {Hive::classes_root, Hive::current_user, Hive::local_machine, Hive::users};

std::string encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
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
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]);
        const int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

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

std::string serialize_registry(const RegistryTree& tree) {
    std::string out(kHeader);
    out += '\n';
    for (Hive hive : kHives) write_node(out, hive, tree.root(hive), "", true);
    out += "end\n";
    return out;
}

std::expected<RegistryTree, std::string> parse_registry(std::string_view text) {
    RegistryTree tree;
    RegistryNode* current = nullptr;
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
                if (child == nullptr) {
                    RegistryNode fresh;
                    fresh.name = *name;
                    fresh.folded = folded;
                    auto at =
                        std::lower_bound(node->subkeys.begin(), node->subkeys.end(), folded,
                                         [](const RegistryNode& n, const std::string& f) { return n.folded < f; });
                    child = &*node->subkeys.insert(at, std::move(fresh));
                }
                node = child;
                start = sep + 1;
            }
            current = node;
            continue;
        }
        if (line.starts_with("value ")) {
            if (current == nullptr) return bad("value before any key");
            const std::size_t second = nth_blank(line, 1);
            const std::size_t third = nth_blank(line, 2);
            if (second == std::string_view::npos || third == std::string_view::npos) return bad("short value line");
            std::string_view type_text = line.substr(6, second - 6);
            std::string_view hex = line.substr(second + 1, third - second - 1);
            auto name = decode(line.substr(third + 1));
            if (!name) return bad("bad value name");
            std::uint64_t type = 0;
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
            const std::string folded = winpath::fold_case(*name);
            for (const NamedRegValue& v : current->values) {
                if (winpath::fold_case(v.name) == folded) return bad("value given twice");
            }
            current->values.push_back(NamedRegValue{*name, std::move(value)});
            continue;
        }
        return bad("unknown line");
    }
    if (!ended) return std::unexpected(std::string("the file ends before its end line"));
    return tree;
}

namespace {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identify(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class FileBackend : public RegistryBackend {
public:
    explicit FileBackend(std::filesystem::path file) : file_(std::move(file)) {}

    std::expected<void, OsError> refresh(RegistryTree& tree) override {
        std::optional<FileIdentity> now = identify(file_);
        if (loaded_ && now == identity_)
            return corrupt_ ? std::unexpected(os_error(kErrorRegistryCorrupt)) : std::expected<void, OsError>{};
        if (!now) {
            if (errno != ENOENT) return std::unexpected(last_os_error());
            tree = RegistryTree();
            loaded_ = true;
            corrupt_ = false;
            identity_ = std::nullopt;
            return {};
        }
        std::ifstream in(file_, std::ios::binary);
        if (!in.is_open()) return std::unexpected(last_os_error());
        std::stringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::unexpected(os_error(kErrorRegistryCorrupt));
        auto parsed = parse_registry(text.str());
        loaded_ = true;
        identity_ = now;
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
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) return std::unexpected(os_error_from(ec));
        auto written = write_file_atomic(file_, serialize_registry(tree));
        if (!written) return written;
        identity_ = identify(file_);
        return {};
    }

private:
    std::filesystem::path file_;
    bool loaded_ = false;
    bool corrupt_ = false;
    std::optional<FileIdentity> identity_;
};

}  // namespace

std::unique_ptr<Registry> open_file_registry(const std::filesystem::path& file) {
    return std::make_unique<MemoryRegistry>(std::make_shared<FileBackend>(file));
}

std::unique_ptr<Registry> default_registry() {
    auto folders = default_folders();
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
