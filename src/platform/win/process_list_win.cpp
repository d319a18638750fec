// Processes from a Toolhelp snapshot. A process matches when the file of its image
// (QueryFullProcessImageNameW) is the same file as the one asked for: same volume serial number
// and file index, so case, short names and other spellings of the path do not matter. The handle
// that was used to look at the image is the one that ends the process, so a process that ends and
// whose id is reused meanwhile is never hit in its place.

#include <windows.h>
#include <tlhelp32.h>

#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/process_list.h"

namespace od::platform {

namespace {

constexpr DWORD kGoneWaitMs = 2000;

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }

private:
    HANDLE h_;
};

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

// Calls fn(pid) for every process in a snapshot but this one.
template <class F>
std::expected<void, OsError> for_each_process(F&& fn) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return std::unexpected(last_os_error());
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != self) fn(entry.th32ProcessID, entry.szExeFile);
    }
    return {};
}

class WinProcessList final : public ProcessList {
public:
    std::expected<std::vector<RunningProcess>, OsError> list() override {
        std::vector<RunningProcess> out;
        auto walked = for_each_process([&](DWORD pid, const wchar_t*) {
            Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            if (!process.valid()) return;
            if (auto image = image_of(process.get())) {
                out.push_back(RunningProcess{pid, std::filesystem::path(*image)});
            }
        });
        if (!walked) return std::unexpected(walked.error());
        return out;
    }

    std::expected<std::vector<std::uint32_t>, OsError> end_by_image(const std::filesystem::path& image,
                                                                    std::uint32_t exit_code) override {
        const std::wstring wanted_path = image.wstring();
        const auto wanted = file_id(wanted_path);
        if (!wanted) return std::unexpected(last_os_error());
        const std::wstring wanted_name(file_name_of(wanted_path));

        std::vector<std::uint32_t> ended;
        auto walked = for_each_process([&](DWORD pid, const wchar_t* exe_file) {
            // The snapshot's name is only the file name; skip the rest without opening them.
            if (!same_name(exe_file, wanted_name)) return;
            Handle process(
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
            if (!process.valid()) return;
            const auto path = image_of(process.get());
            if (!path) return;
            const auto id = file_id(*path);
            if (!id || !(*id == *wanted)) return;
            if (!TerminateProcess(process.get(), exit_code)) return;
            WaitForSingleObject(process.get(), kGoneWaitMs);
            ended.push_back(pid);
        });
        if (!walked) return std::unexpected(walked.error());
        return ended;
    }
};

}  // namespace

std::unique_ptr<ProcessList> default_process_list() { return std::make_unique<WinProcessList>(); }

}  // namespace od::platform
