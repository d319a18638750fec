// The private folder on Windows: made under the program-data folder with a protected access list
// for Administrators and SYSTEM, held open without delete sharing, its files held open without
// write or delete sharing.

#include <windows.h>

#include <map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/win/security_win.h"
#include "platform/win/unique_handle.h"
#include "platform/files.h"
#include "platform/private_dir.h"
#include "platform/process.h"

namespace od::platform {

namespace {

using Handle = UniqueHandle;

struct FileId {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    DWORD attributes = 0;
    ULONGLONG size = 0;
    bool same_file(const FileId& other) const {
        return volume == other.volume && high == other.high && low == other.low;
    }
    bool is_link() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    bool is_dir() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

std::expected<FileId, OsError> id_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::unexpected(last_os_error());
    return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.dwFileAttributes,
                  (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

// Opens without following a link at the last component, for looking only.
Handle open_to_look(const std::filesystem::path& path) {
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

std::expected<std::string, OsError> read_capped(HANDLE h, std::size_t cap) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return std::unexpected(last_os_error());
        if (n == 0) return bytes;
        // A file that grew after its size was checked still stops at the cap.
        if (n > cap - bytes.size()) return std::unexpected(os_error(kErrorFileTooLarge));
        bytes.append(buffer, n);
    }
}

// Removes everything inside the folder; links are removed, never followed.
void remove_contents(const std::filesystem::path& dir) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((dir / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<WIN32_FIND_DATAW> entries;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") entries.push_back(found);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const auto& entry : entries) {
        const std::filesystem::path inner = dir / entry.cFileName;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            SetFileAttributesW(inner.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        }
        const bool is_dir = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (is_dir && !is_link) remove_contents(inner);
        if (is_dir) {
            RemoveDirectoryW(inner.c_str());
        } else {
            DeleteFileW(inner.c_str());
        }
    }
}

// The path a handle reaches, without the "\\?\" of a drive path: the folder's real place, with no
// link or junction on the way that could later be pointed elsewhere.
std::filesystem::path final_path(HANDLE h, const std::filesystem::path& fallback) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return fallback;
        if (n < buffer.size()) {
            buffer.resize(n);
            if (buffer.starts_with(L"\\\\?\\") && buffer.size() >= 7 && buffer[5] == L':') buffer.erase(0, 4);
            return std::filesystem::path(buffer);
        }
        buffer.assign(n + 1, L'\0');
    }
    return fallback;
}

}  // namespace

struct PrivateDir::State {
    std::filesystem::path path;
    Handle dir;
    FileId dir_id;
    struct Held {
        Handle handle;
        FileId id;
    };
    std::map<std::string, Held, std::less<>> files;
    std::map<std::string, Handle, std::less<>> writing;

    ~State() {
        if (!dir.valid()) return;
        writing.clear();
        files.clear();
        remove_contents(path);
        dir.reset();
        // Only the folder made here goes; one put in its place under the same name stays.
        Handle now = open_to_look(path);
        if (!now.valid()) return;
        auto id = id_of(now.get());
        now.reset();
        if (id && id->same_file(dir_id)) RemoveDirectoryW(path.c_str());
    }
};

PrivateDir::PrivateDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateDir::PrivateDir(PrivateDir&& other) noexcept = default;
PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept = default;
PrivateDir::~PrivateDir() = default;

const std::filesystem::path& PrivateDir::path() const { return state_->path; }

std::filesystem::path PrivateDir::file_path(std::string_view name) const {
    return state_->path / od::text::to_wide(name);
}

std::expected<PrivateDir, OsError> PrivateDir::create(std::string_view stem) {
    auto base = program_data_dir(*default_folders());
    if (!base) return std::unexpected(base.error());
    std::error_code ec;
    std::filesystem::create_directories(*base, ec);
    if (ec) return std::unexpected(os_error_from(ec));
    return create_in(*base, stem);
}

std::expected<PrivateDir, OsError> PrivateDir::create_in(const std::filesystem::path& parent, std::string_view stem) {
    if (!is_plain_tool_name(stem)) return std::unexpected(os_error(kErrorInvalidName));
    AdminOnlySecurity security;
    if (auto built = security.build(); !built) return std::unexpected(built.error());

    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = unique_temp_name(stem, "d");
        name.resize(name.size() - 2);  // no extension: a folder name never ends in "."
        const std::filesystem::path path = parent / od::text::to_wide(name);
        // The access list comes with the folder, so it is never open to anyone for a moment.
        if (!CreateDirectoryW(path.c_str(), security.attributes())) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return std::unexpected(last_os_error());
        }
        auto state = std::make_unique<State>();
        state->dir = Handle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!state->dir.valid()) {
            const OsError error = last_os_error();
            RemoveDirectoryW(path.c_str());
            return std::unexpected(error);
        }
        auto id = id_of(state->dir.get());
        if (!id || !id->is_dir() || id->is_link()) {
            state->dir.reset();
            return std::unexpected(id ? changed_file_error(path) : id.error());
        }
        state->dir_id = *id;
        state->path = final_path(state->dir.get(), path);
        return PrivateDir(std::move(state));
    }
    return std::unexpected(os_error(kErrorAlreadyExists));
}

std::expected<void, OsError> PrivateDir::write_file(std::string_view name, std::string_view bytes) {
    if (!is_plain_tool_name(name)) return std::unexpected(os_error(kErrorInvalidName));
    const std::filesystem::path path = file_path(name);
    Handle writer(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!writer.valid()) return std::unexpected(last_os_error());
    auto fail = [&](OsError error) -> std::expected<void, OsError> {
        writer.reset();
        DeleteFileW(path.c_str());
        return std::unexpected(std::move(error));
    };
    for (std::string_view rest = bytes; !rest.empty();) {
        const DWORD chunk = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
        DWORD written = 0;
        if (!WriteFile(writer.get(), rest.data(), chunk, &written, nullptr)) return fail(last_os_error());
        rest.remove_prefix(written);
    }
    auto written_id = id_of(writer.get());
    if (!written_id) return fail(written_id.error());
    writer.reset();

    // A child reading the script asks for read sharing only, which a handle that may write would
    // break; so the hold is a reading handle, opened again, and checked to be the file written.
    Handle held(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held.valid()) return std::unexpected(last_os_error());
    auto held_id = id_of(held.get());
    if (!held_id) return std::unexpected(held_id.error());
    if (!held_id->same_file(*written_id) || held_id->is_link()) return std::unexpected(changed_file_error(path));
    auto now = read_capped(held.get(), bytes.size());
    if (!now || *now != bytes) return std::unexpected(changed_file_error(path));
    state_->files[std::string(name)] = State::Held{std::move(held), *held_id};
    return {};
}

std::expected<void, OsError> PrivateDir::check_unchanged(std::string_view name) const {
    const auto held = state_->files.find(name);
    if (held == state_->files.end()) return std::unexpected(os_error(kErrorFileNotFound));
    const std::filesystem::path path = file_path(name);
    // The bytes cannot have changed while the file is held; what its path and the folder's path
    // lead to can.
    Handle dir_now = open_to_look(state_->path);
    auto dir_id = dir_now.valid() ? id_of(dir_now.get()) : std::unexpected(last_os_error());
    if (!dir_id || !dir_id->same_file(state_->dir_id) || dir_id->is_link()) {
        return std::unexpected(changed_file_error(path));
    }
    Handle file_now = open_to_look(path);
    auto file_id = file_now.valid() ? id_of(file_now.get()) : std::unexpected(last_os_error());
    if (!file_id || !file_id->same_file(held->second.id) || file_id->is_link()) {
        return std::unexpected(changed_file_error(path));
    }
    return {};
}

std::expected<std::string, OsError> PrivateDir::read_file(std::string_view name, std::size_t cap) const {
    if (!is_plain_tool_name(name)) return std::unexpected(os_error(kErrorInvalidName));
    Handle file(CreateFileW(file_path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return std::unexpected(last_os_error());
    auto id = id_of(file.get());
    if (!id) return std::unexpected(id.error());
    if (id->is_dir() || id->is_link()) return std::unexpected(os_error(kErrorAccessDenied));
    if (id->size > cap) return std::unexpected(os_error(kErrorFileTooLarge));
    return read_capped(file.get(), cap);
}

std::expected<void, OsError> PrivateDir::create_file(std::string_view name) {
    if (!is_plain_tool_name(name)) return std::unexpected(os_error(kErrorInvalidName));
    Handle writer(CreateFileW(file_path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!writer.valid()) return std::unexpected(last_os_error());
    state_->writing[std::string(name)] = std::move(writer);
    return {};
}

std::expected<void, OsError> PrivateDir::append_file(std::string_view name, std::string_view bytes) {
    const auto open = state_->writing.find(name);
    if (open == state_->writing.end()) return std::unexpected(os_error(kErrorFileNotFound));
    for (std::string_view rest = bytes; !rest.empty();) {
        const DWORD chunk = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
        DWORD written = 0;
        if (!WriteFile(open->second.get(), rest.data(), chunk, &written, nullptr)) {
            return std::unexpected(last_os_error());
        }
        rest.remove_prefix(written);
    }
    return {};
}

std::expected<void, OsError> PrivateDir::seal_file(std::string_view name) {
    const auto open = state_->writing.find(name);
    if (open == state_->writing.end()) return std::unexpected(os_error(kErrorFileNotFound));
    Handle writer = std::move(open->second);
    state_->writing.erase(open);
    auto written_id = id_of(writer.get());
    if (!written_id) return std::unexpected(written_id.error());
    writer.reset();
    // An installer is started with read sharing only, which a handle that may write would break;
    // the hold reads, shares reading alone, and must be the file written.
    const std::filesystem::path path = file_path(name);
    Handle held(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held.valid()) return std::unexpected(last_os_error());
    auto held_id = id_of(held.get());
    if (!held_id) return std::unexpected(held_id.error());
    if (!held_id->same_file(*written_id) || held_id->is_link()) return std::unexpected(changed_file_error(path));
    state_->files[std::string(name)] = State::Held{std::move(held), *held_id};
    return {};
}

std::expected<std::size_t, OsError> PrivateDir::read_sealed(std::string_view name, std::uint64_t offset,
                                                            std::span<char> buffer) const {
    const auto held = state_->files.find(name);
    if (held == state_->files.end()) return std::unexpected(os_error(kErrorFileNotFound));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
    DWORD n = 0;
    if (!ReadFile(held->second.handle.get(), buffer.data(), want, &n, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(last_os_error());
    }
    return static_cast<std::size_t>(n);
}

}  // namespace od::platform
