// Processes from a Toolhelp snapshot. A process matches when the file of its image
// (QueryFullProcessImageNameW) is the same file as the one asked for: same volume serial number
// and file index, so case, short names and other spellings of the path do not matter. A leftover
// also has this process's user (the user SID of its token) and session, and a parent that has
// ended: the snapshot's parent id names no process, one that has exited, or one created after the
// process itself (Windows keeps a parent's id after the parent ends and may give it to another
// process). The handle that was used to look at the process is the one that ends it, so a
// process that ends and whose id is reused meanwhile is never hit in its place.

#include <windows.h>
#include <tlhelp32.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "platform/win/security_win.h"
#include "platform/win/unique_handle.h"

namespace od::platform {

namespace {

constexpr DWORD kGoneWaitMs = 2000;

using Handle = UniqueHandle;

struct FileId {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> file_id(const std::wstring& path) {
    Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::optional<std::wstring> image_of(HANDLE process) {
    std::wstring buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::nullopt;
    buffer.resize(size);
    return buffer;
}

// The file-name part of a path, for a cheap first comparison.
std::wstring_view file_name_of(std::wstring_view path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Calls fn(entry) for every process in a snapshot but this one.
template <class F>
std::expected<void, OsError> for_each_process(F&& fn) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return std::unexpected(last_os_error());
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != self) fn(entry);
    }
    return {};
}

// The user SID of a process's token, as bytes.
std::optional<std::vector<BYTE>> user_sid_of(HANDLE process) {
    auto sid = process_user_sid(process);
    if (!sid) return std::nullopt;
    return std::move(*sid);
}

std::optional<ULONGLONG> created_at(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<DWORD> session_of(DWORD pid) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
    return session;
}

// Whether the process that `parent` named when `child_created` was created has ended.
bool parent_has_ended(DWORD parent, ULONGLONG child_created) {
    // The idle process: not a parent that anything can be told about.
    if (parent == 0) return false;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, parent));
    if (!process.valid()) {
        // No such process. Any other refusal (a protected process) means it runs.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return true;
    const auto created = created_at(process.get());
    return created && *created > child_created;
}

using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);

// Kernel32 has answered IsProcessCritical since Windows 8.1; the headers of the cross build do
// not declare it, so it is looked up in the module every process has loaded.
IsProcessCriticalFn is_process_critical_entry() {
    static const auto entry = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel == nullptr ? nullptr
                                 : reinterpret_cast<IsProcessCriticalFn>(
                                       reinterpret_cast<void*>(GetProcAddress(kernel, "IsProcessCritical")));
    }();
    return entry;
}

class WinOpenedProcess final : public OpenedProcess {
public:
    explicit WinOpenedProcess(Handle process) : process_(std::move(process)) {}

    std::expected<bool, OsError> is_critical() override {
        const auto entry = is_process_critical_entry();
        if (entry == nullptr) return std::unexpected(os_error(ERROR_PROC_NOT_FOUND));
        BOOL critical = FALSE;
        if (!entry(process_.get(), &critical)) return std::unexpected(last_os_error());
        return critical != FALSE;
    }

    std::expected<std::string, OsError> image_path() override {
        std::wstring buffer(32768, L'\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        if (!QueryFullProcessImageNameW(process_.get(), 0, buffer.data(), &size)) {
            return std::unexpected(last_os_error());
        }
        buffer.resize(size);
        return text::from_wide(buffer);
    }

    std::expected<std::uint64_t, OsError> creation_time() override {
        FILETIME created{}, exited{}, kernel{}, user{};
        if (!GetProcessTimes(process_.get(), &created, &exited, &kernel, &user)) {
            return std::unexpected(last_os_error());
        }
        return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }

    std::expected<std::uint32_t, OsError> priority_class() override {
        const DWORD value = GetPriorityClass(process_.get());
        if (value == 0) return std::unexpected(last_os_error());
        return value;
    }

    std::expected<void, OsError> set_priority_class(std::uint32_t value) override {
        if (!SetPriorityClass(process_.get(), value)) return std::unexpected(last_os_error());
        return {};
    }

private:
    Handle process_;
};

// The final path of an open file or folder, as a drive path ("\\?\" dropped, "\\?\UNC\" turned
// into "\\").
std::optional<std::wstring> final_path_of(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    if (buffer.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buffer.substr(8);
    if (buffer.starts_with(L"\\\\?\\")) return buffer.substr(4);
    return buffer;
}

// Whether `path` is `folder` or lies below it, compared as Windows compares names.
bool lies_in(std::wstring_view path, std::wstring_view folder) {
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.remove_suffix(1);
    if (path.size() < folder.size() || !same_name(path.substr(0, folder.size()), folder)) return false;
    return path.size() == folder.size() || folder.back() == L'\\' || path[folder.size()] == L'\\';
}

// The held folder: its handle, its identity and its final path, all from the one open.
class WinHeldFolder final : public HeldFolder {
public:
    WinHeldFolder(Handle handle, FileId id, std::wstring final)
        : handle_(std::move(handle)), id_(id), final_(std::move(final)) {}

    std::filesystem::path final_path() const override { return std::filesystem::path(final_); }

    bool is(const std::filesystem::path& path) const override {
        const auto id = file_id(path.wstring());
        return id && *id == id_;
    }

    std::expected<std::vector<std::uint32_t>, OsError> end_inside(std::uint32_t exit_code) override {
        std::vector<std::uint32_t> ended;
        auto walked = for_each_process([&](const PROCESSENTRY32W& entry) {
            const DWORD pid = entry.th32ProcessID;
            Handle process(
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
            if (!process.valid()) return;
            const auto path = image_of(process.get());
            if (!path) return;
            // The image's own final path: a junction inside the folder that leads elsewhere does
            // not bring what runs there inside.
            Handle image(CreateFileW(path->c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (!image.valid()) return;
            const auto resolved = final_path_of(image.get());
            if (!resolved || !lies_in(*resolved, final_)) return;
            if (!TerminateProcess(process.get(), exit_code)) return;
            WaitForSingleObject(process.get(), kGoneWaitMs);
            ended.push_back(pid);
        });
        if (!walked) return std::unexpected(walked.error());
        return ended;
    }

    std::expected<std::optional<std::string>, OsError> other_writer() const override {
        return handle_other_writer(handle_.get());
    }

private:
    Handle handle_;
    FileId id_;
    std::wstring final_;
};

class WinProcessList final : public ProcessList {
public:
    std::expected<std::vector<ProcessEntry>, OsError> snapshot(std::size_t limit) override {
        Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot.valid()) return std::unexpected(last_os_error());
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        std::vector<ProcessEntry> out;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more && out.size() < limit;
             more = Process32NextW(snapshot.get(), &entry)) {
            const std::wstring_view units(entry.szExeFile, std::size(entry.szExeFile));
            const auto end = units.find(L'\0');
            out.push_back(ProcessEntry{entry.th32ProcessID, text::from_wide(units.substr(0, end))});
        }
        return out;
    }

    std::expected<std::unique_ptr<OpenedProcess>, OsError> open(std::uint32_t pid, bool write) override {
        const DWORD access = PROCESS_QUERY_LIMITED_INFORMATION | (write ? PROCESS_SET_INFORMATION : 0);
        Handle process(OpenProcess(access, FALSE, pid));
        if (!process.valid()) return std::unexpected(last_os_error());
        return std::make_unique<WinOpenedProcess>(std::move(process));
    }

    std::uint32_t own_pid() const override { return GetCurrentProcessId(); }

    std::expected<std::vector<RunningProcess>, OsError> list() override {
        std::vector<RunningProcess> out;
        auto walked = for_each_process([&](const PROCESSENTRY32W& entry) {
            const DWORD pid = entry.th32ProcessID;
            Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            if (!process.valid()) return;
            if (auto image = image_of(process.get())) {
                out.push_back(RunningProcess{pid, std::filesystem::path(*image)});
            }
        });
        if (!walked) return std::unexpected(walked.error());
        return out;
    }

    std::expected<std::vector<std::uint32_t>, OsError> end_leftovers(const std::filesystem::path& image,
                                                                     std::uint32_t exit_code) override {
        const std::wstring wanted_path = image.wstring();
        const auto wanted = file_id(wanted_path);
        if (!wanted) return std::unexpected(last_os_error());
        const std::wstring wanted_name(file_name_of(wanted_path));
        const auto own_user = user_sid_of(GetCurrentProcess());
        const auto own_session = session_of(GetCurrentProcessId());
        // Without knowing who we are, no process can be told to be ours.
        if (!own_user || !own_session) return std::vector<std::uint32_t>{};

        std::vector<std::uint32_t> ended;
        auto walked = for_each_process([&](const PROCESSENTRY32W& entry) {
            const DWORD pid = entry.th32ProcessID;
            // The snapshot's name is only the file name; skip the rest without opening them.
            if (!same_name(entry.szExeFile, wanted_name)) return;
            Handle process(
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
            if (!process.valid()) return;
            const auto path = image_of(process.get());
            if (!path) return;
            const auto id = file_id(*path);
            if (!id || !(*id == *wanted)) return;
            if (session_of(pid) != own_session) return;
            const auto user = user_sid_of(process.get());
            if (!user || !EqualSid(const_cast<BYTE*>(user->data()), const_cast<BYTE*>(own_user->data()))) return;
            const auto created = created_at(process.get());
            if (!created || !parent_has_ended(entry.th32ParentProcessID, *created)) return;
            if (!TerminateProcess(process.get(), exit_code)) return;
            WaitForSingleObject(process.get(), kGoneWaitMs);
            ended.push_back(pid);
        });
        if (!walked) return std::unexpected(walked.error());
        return ended;
    }

    std::expected<std::unique_ptr<HeldFolder>, OsError> hold_folder(const std::filesystem::path& folder) override {
        // The folder itself, never what a reparse point in its place names; no deletion shared,
        // so it cannot be renamed away or swapped for a junction while held.
        Handle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!handle.valid()) return std::unexpected(last_os_error());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_os_error());
        const std::string label = text::from_wide(folder.wstring());
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return std::unexpected(linked_path_error(label));
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return std::unexpected(not_plain_file_error(label));
        auto final = final_path_of(handle.get());
        if (!final) return std::unexpected(last_os_error());
        return std::make_unique<WinHeldFolder>(
            std::move(handle), FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow},
            std::move(*final));
    }
};

}  // namespace

std::unique_ptr<ProcessList> default_process_list() { return std::make_unique<WinProcessList>(); }

}  // namespace od::platform
