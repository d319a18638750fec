// Host stand-in of the file-system facility: Windows drive paths read from folders of the host.
//
// Windows matches names without regard to case, so each component is looked up as written and,
// when no entry has exactly that name, among the folder's entries by their case-folded form.
// A symbolic link is shown as Windows shows a symbolic link: a reparse point with the
// symbolic-link tag, a folder when it leads to one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/linux/file_system_linux.h"
#include "platform/linux/unique_fd.h"

namespace od::platform {
namespace {

OsError not_found() { return os_error(kErrorPathNotFound); }

FileInfo info_from(const struct stat& st, bool leads_to_folder) {
    FileInfo info;
    if (S_ISLNK(st.st_mode)) {
        info.attributes = file_attribute::reparse_point | (leads_to_folder ? file_attribute::directory : 0u);
        info.reparse_tag = kReparseTagSymlink;
    } else if (S_ISDIR(st.st_mode)) {
        info.attributes = file_attribute::directory;
    } else {
        info.attributes = file_attribute::archive;
        info.size = static_cast<std::uint64_t>(st.st_size);
    }
    return info;
}

bool folder_behind(int dirfd, const char* name) {
    struct stat target{};
    return ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
}

class MappedFileSystem final : public FileSystem {
public:
    explicit MappedFileSystem(std::map<char, std::filesystem::path> drives) : drives_(std::move(drives)) {}

    std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const override {
        return read_folder(folder, false);
    }

    std::expected<std::vector<DirEntry>, OsError> list_kinds(std::string_view folder) const override {
        return read_folder(folder, true);
    }

    // The entry type from the listing saves a stat per entry for plain files and folders; links
    // and entries of unknown type are still looked at.
    std::expected<std::vector<DirEntry>, OsError> read_folder(std::string_view folder, bool kinds_only) const {
        auto host = resolve(folder);
        if (!host) return std::unexpected(host.error());
        DIR* dir = ::opendir(host->c_str());
        if (dir == nullptr) return std::unexpected(os_error_from_errno(errno));
        std::string base(folder);
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        std::vector<DirEntry> entries;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (e == nullptr) break;
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            DirEntry entry{name, base + "\\" + name, FileInfo{}};
            if (kinds_only && (e->d_type == DT_DIR || e->d_type == DT_REG)) {
                FileInfo kind;
                kind.attributes = e->d_type == DT_DIR ? file_attribute::directory : file_attribute::archive;
                entry.info = kind;
                entries.push_back(std::move(entry));
                continue;
            }
            struct stat st{};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.info = std::unexpected(os_error_from_errno(errno));
            } else {
                entry.info = info_from(st, S_ISLNK(st.st_mode) && folder_behind(::dirfd(dir), e->d_name));
            }
            entries.push_back(std::move(entry));
        }
        const int read_error = errno;
        ::closedir(dir);
        if (read_error != 0) return std::unexpected(os_error_from_errno(read_error));
        return entries;
    }

    std::expected<FileInfo, OsError> info(std::string_view path) const override {
        auto host = resolve(path);
        if (!host) return std::unexpected(host.error());
        struct stat st{};
        if (::lstat(host->c_str(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        struct stat target{};
        const bool folder = S_ISLNK(st.st_mode) && ::stat(host->c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return info_from(st, folder);
    }

    bool exists(std::string_view path) const override {
        auto host = resolve(path);
        struct stat st{};
        return host && ::stat(host->c_str(), &st) == 0;
    }

    std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const override {
        auto host = resolve(path);
        if (!host) return std::unexpected(host.error());
        UniqueFd fd(::open(host->c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(os_error_from_errno(errno));
        std::string bytes;
        char buffer[65536];
        while (bytes.size() < max_bytes) {
            const std::size_t want = std::min(sizeof buffer, max_bytes - bytes.size());
            const ssize_t n = ::read(fd.get(), buffer, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_from_errno(errno));
            }
            if (n == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    std::optional<std::filesystem::path> native_path(std::string_view path) const override {
        auto host = resolve(path);
        if (!host) return std::nullopt;
        return *host;
    }

private:
    // The host path for a drive path, each component found without regard to case. A component
    // that matches nothing is kept as written, so the caller's call fails with "not found".
    std::expected<std::filesystem::path, OsError> resolve(std::string_view path) const {
        std::string root = winpath::root(path);
        for (char& c : root) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        const std::string drive = winpath::drive_root(path);
        if (drive.empty() || (root != drive && root != "\\\\?\\" + drive)) return std::unexpected(not_found());
        char letter = drive[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        const auto mapped = drives_.find(letter);
        if (mapped == drives_.end()) return std::unexpected(not_found());
        std::filesystem::path current = mapped->second;
        for (const auto& component : winpath::components(winpath::normalize(path))) {
            if (component.find('\0') != std::string::npos) return std::unexpected(os_error(kErrorInvalidName));
            std::filesystem::path exact = current / component;
            struct stat st{};
            if (::lstat(exact.c_str(), &st) == 0) {
                current = std::move(exact);
                continue;
            }
            std::optional<std::filesystem::path> folded;
            if (DIR* dir = ::opendir(current.c_str())) {
                while (const dirent* e = ::readdir(dir)) {
                    if (winpath::equal_ignore_case(e->d_name, component)) {
                        folded = current / e->d_name;
                        break;
                    }
                }
                ::closedir(dir);
            }
            current = folded ? std::move(*folded) : std::move(exact);
        }
        return current;
    }

    std::map<char, std::filesystem::path> drives_;
};

}  // namespace

std::unique_ptr<FileSystem> make_mapped_file_system(std::map<char, std::filesystem::path> drives) {
    return std::make_unique<MappedFileSystem>(std::move(drives));
}

std::unique_ptr<FileSystem> default_file_system() {
    std::map<char, std::filesystem::path> drives;
    if (const char* c = ::getenv("ORVANE_DRIVE_C"); c != nullptr && *c != '\0') {
        std::filesystem::path folder(c);
        if (folder.is_absolute()) drives.emplace('C', std::move(folder));
    }
    return make_mapped_file_system(std::move(drives));
}

}  // namespace od::platform
