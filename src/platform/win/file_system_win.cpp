// The file-system facility on Windows: FindFirstFileExW for listings (the reparse tag comes with
// each entry) and handles opened with FILE_FLAG_OPEN_REPARSE_POINT for an entry's own
// attributes, so that a junction or link is described and never followed.

#include <windows.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/win/regular_file.h"
#include "platform/win/unique_handle.h"

namespace od::platform {
namespace {

std::wstring wide(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return od::text::to_wide(text);
}

// Lets others read, write, rename and delete while an entry is open here, and lets the open
// succeed beside handles they already have with such access.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Held folders: read and write shared, deletion not, so no component can be renamed away or
// replaced by a junction while it is held.
constexpr DWORD kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::expected<std::wstring, OsError> final_path_of(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::unexpected(last_os_error());
        // A count below the buffer size is the length without the NUL; otherwise it is the size
        // needed. A path of 300 units returns 301 first, then 300 once the buffer holds 302.
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n + 1);
    }
}

// The final path without its last component, compared as Windows compares names.
bool final_parent_is(const std::wstring& child, const std::wstring& folder) {
    // For \\?\C:\a\b the cut leaves \\?\C:\a, which matches a folder with that final path; an
    // entry that really lies in \\?\C:\x does not match.
    const auto cut = child.find_last_of(L'\\');
    if (cut == std::wstring::npos) return false;
    return winpath::equal_ignore_case(od::text::from_wide(child.substr(0, cut)), od::text::from_wide(folder));
}

// Asks the handle and not the path, so the answer is about the object that was opened. ReparseTag
// means something only when the reparse attribute is set.
std::expected<FILE_ATTRIBUTE_TAG_INFO, OsError> tag_of(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        return std::unexpected(last_os_error());
    }
    return tag;
}

// Success means that all bytes were written and flushed to the device. Empty input skips the loop
// but is flushed too. The caller removes a partly written file.
std::expected<void, OsError> write_handle(HANDLE handle, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // At most 1 MiB goes out per call, which also keeps the count within a DWORD: 2.5 MiB
        // takes two full pieces and one of half a MiB. Progress follows what was really written,
        // so a short write is continued.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD wrote = 0;
        if (!WriteFile(handle, bytes.data() + done, want, &wrote, nullptr)) return std::unexpected(last_os_error());
        done += wrote;
    }
    if (!FlushFileBuffers(handle)) return std::unexpected(last_os_error());
    return {};
}

// Marks an open file for deletion through its own handle (opened with DELETE access), so what is
// removed is the file that was opened, whatever its path names now.
bool delete_by_handle(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // The file disappears when its last handle closes, not at this call.
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Every entry `pattern` (a folder's "\\*") finds, but "." and "..", each named by `path_of`.
std::expected<std::vector<DirEntry>, OsError> find_entries(
    const std::wstring& pattern, const std::function<std::string(const std::string&)>& path_of) {
    WIN32_FIND_DATAW data{};
    // The basic level leaves out the short 8.3 names. This call already delivers the first entry,
    // which is why the loop handles data before it asks for the next.
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    std::vector<DirEntry> entries;
    DWORD end_error = ERROR_NO_MORE_FILES;
    for (;;) {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") {
            FileInfo info;
            info.attributes = data.dwFileAttributes;
            // dwReserved0 holds the reparse tag only for reparse points; for other entries it is
            // undefined.
            if (info.is_reparse_point()) info.reparse_tag = data.dwReserved0;
            if (!info.is_directory()) {
                // The size comes in two halves: high 1 and low 5 make 4294967301. Folders keep the
                // default size.
                info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            }
            const std::string utf8 = od::text::from_wide(name);
            entries.push_back(DirEntry{utf8, path_of(utf8), info});
        }
        if (!FindNextFileW(find, &data)) {
            // Read before FindClose, which could overwrite it.
            end_error = GetLastError();
            break;
        }
    }
    FindClose(find);
    // A listing that broke off is reported as an error and not returned as if it were complete.
    if (end_error != ERROR_NO_MORE_FILES) return std::unexpected(os_error(end_error));
    return entries;
}

// A folder kept open together with the folders above it, up to the root it was reached from.
// Operations take a single name, append it to the folder's final path and, where they open an
// entry, check that it lies directly in this folder. Since the held handles do not share deletion,
// those paths keep naming the same folders between one call and the next.
class WinHeldChain final : public HeldChain {
public:
    // The chain must not be empty, and its last handle must be the folder that the final path
    // names; still_held relies on both.
    WinHeldChain(std::vector<UniqueHandle> chain, std::wstring final, std::string path)
        : chain_(std::move(chain)), final_(std::move(final)), path_(std::move(path)) {}

    // Opens `folder` (its parent's final path and a name, or the root as given) and checks it:
    // a reparse point below the root is refused, and the folder must lie in `parent_final`.
    static std::expected<std::pair<UniqueHandle, std::wstring>, OsError> open_folder(const std::wstring& full,
                                                                                     const std::wstring* parent_final,
                                                                                     const std::string& shown,
                                                                                     bool create) {
        // A null parent_final marks the root, which is followed if it is a link. Below it the
        // reparse flag opens the link itself, so that it can be recognised and refused. Backup
        // semantics are needed to open a folder at all.
        const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (parent_final != nullptr ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
        // The list access matters even though nothing is read through this handle: Windows does
        // not enforce the share mode for a handle that has attribute access alone, and the folder
        // could then be renamed.
        UniqueHandle handle(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                        kShareHeld, nullptr, OPEN_EXISTING, flags, nullptr));
        // Creation is tried after a failed open, and never for the root.
        if (!handle.valid() && create && parent_final != nullptr) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
                // Another process may create the folder between the failed open and this call.
                // That is accepted, because the folder is opened again below and passes the same
                // checks.
                if (!CreateDirectoryW(full.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                    return std::unexpected(last_os_error());
                }
                handle =
                    UniqueHandle(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                             kShareHeld, nullptr, OPEN_EXISTING, flags, nullptr));
            } else {
                // Puts the code of the failed open back for the shared failure branch below to
                // read.
                SetLastError(code);
            }
        }
        if (!handle.valid()) {
            const DWORD code = GetLastError();
            // A missing last component gives "file not found"; since a folder was wanted, callers
            // see the same code as for a missing parent.
            if (code == ERROR_FILE_NOT_FOUND) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
            return std::unexpected(os_error(code));
        }
        auto tag = tag_of(handle.get());
        if (!tag) return std::unexpected(tag.error());
        // Tested before the directory attribute, because a junction carries both and should be
        // reported as a link.
        if (parent_final != nullptr && (tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return std::unexpected(linked_path_error(shown));
        }
        // Backup semantics open plain files as well, so an open that succeeded does not prove that
        // this is a folder.
        if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(not_plain_file_error(shown));
        auto final = final_path_of(handle.get());
        if (!final) return std::unexpected(final.error());
        if (parent_final != nullptr && !final_parent_is(*final, *parent_final)) {
            return std::unexpected(outside_root_error(shown, od::text::from_wide(*parent_final)));
        }
        // The handle goes into the caller's chain, and the final path becomes parent_final for the
        // next level down.
        return std::pair{std::move(handle), std::move(*final)};
    }

    const std::string& path() const override { return path_; }

    std::expected<std::vector<DirEntry>, OsError> list() const override {
        // The search below goes by path and not through the held handle, so the folder is checked
        // just before it.
        if (auto held = still_held(); !held) return std::unexpected(held.error());
        const std::wstring pattern = final_ + L"\\*";
        return find_entries(pattern, [this](const std::string& name) { return path_of(name); });
    }

    // Describes the entry itself: a link yields its own attributes and tag, not those of its
    // target.
    std::expected<FileInfo, OsError> info(std::string_view name) const override {
        auto h = open_entry(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!h) return std::unexpected(h.error());
        auto tag = tag_of(h->get());
        if (!tag) return std::unexpected(tag.error());
        FileInfo info;
        info.attributes = tag->FileAttributes;
        if (info.is_reparse_point()) info.reparse_tag = tag->ReparseTag;
        if (!info.is_directory()) {
            FILE_STANDARD_INFO standard{};
            // A failed size query leaves the default size and does not fail the call.
            if (GetFileInformationByHandleEx(h->get(), FileStandardInfo, &standard, sizeof standard)) {
                info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
            }
        }
        return info;
    }

    std::expected<FileMetadata, OsError> metadata(std::string_view name) const override {
        auto h = open_entry(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!h) return std::unexpected(h.error());
        BY_HANDLE_FILE_INFORMATION data{};
        if (!GetFileInformationByHandle(h->get(), &data)) return std::unexpected(last_os_error());
        auto tag = tag_of(h->get());
        if (!tag) return std::unexpected(tag.error());
        FileMetadata meta;
        meta.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // This bit is set in tags whose entry stands for another name, such as a junction's
        // 0xA0000003. A reparse point without it is not counted as a surrogate.
        meta.is_name_surrogate =
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag->ReparseTag & 0x20000000u) != 0;
        if (!meta.is_directory) meta.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        const std::int64_t ticks =
            static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                      data.ftLastWriteTime.dwLowDateTime);
        // File times count 100-nanosecond ticks from 1601; the constant is the number of ticks
        // from then to 1970.
        const std::int64_t since_1970 = ticks - 116444736000000000LL;
        std::int64_t seconds = since_1970 / 10000000;
        std::int64_t rest = since_1970 % 10000000;
        // Division rounds towards zero, so a time before 1970 needs a step down. One tick before
        // 1970 gives 0 seconds and rest -1, which becomes -1 second and 9999999 ticks, or
        // 999999900 nanoseconds.
        if (rest < 0) {
            rest += 10000000;
            --seconds;
        }
        meta.last_write_seconds = seconds;
        meta.last_write_nanoseconds = static_cast<std::uint32_t>(rest * 100);
        return meta;
    }

    std::expected<std::string, OsError> read_file(std::string_view name, std::size_t max_bytes) const override {
        auto h = open_entry(name, GENERIC_READ, OPEN_EXISTING);
        if (!h) return std::unexpected(h.error());
        // Refuses what is not a disk file, such as a device or pipe, before anything is read.
        if (GetFileType(h->get()) != FILE_TYPE_DISK) return std::unexpected(not_plain_file_error(path_of(name)));
        auto tag = tag_of(h->get());
        if (!tag) return std::unexpected(tag.error());
        // The entry was opened without following it, so a link shows up here and is refused; its
        // target is not read.
        if ((tag->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            return std::unexpected(not_plain_file_error(path_of(name)));
        }
        return read_up_to(h->get(), max_bytes);
    }

    std::expected<void, OsError> create_new_file(std::string_view name, std::string_view bytes) override {
        if (!winpath::is_plain_name(name)) return std::unexpected(os_error(kErrorInvalidName));
        return create_at(od::text::to_wide(std::string(name)), bytes);
    }

    // The bytes go to a new file in the same folder, which then takes the target's name. A failure
    // before the move leaves the old target untouched, and the rename stays on one volume.
    std::expected<void, OsError> write_file_atomic(std::string_view name, std::string_view bytes) override {
        if (!winpath::is_plain_name(name)) return std::unexpected(os_error(kErrorInvalidName));
        const std::wstring target = od::text::to_wide(std::string(name));
        const std::string suffix = unique_temp_name("", "tmp");
        // Widening the suffix char by char is right for ASCII text only; the target's name goes
        // through the UTF-8 conversion.
        const std::wstring temporary = L"." + target + std::wstring(suffix.begin(), suffix.end());
        // No cleanup is needed on this path, as create_at deletes what it could not finish.
        if (auto made = create_at(temporary, bytes); !made) return made;
        // Writing may have taken a while and the move goes by path, so the folder is checked once
        // more.
        if (auto held = still_held(); !held) {
            DeleteFileW(full(temporary).c_str());
            return std::unexpected(held.error());
        }
        if (!MoveFileExW(full(temporary).c_str(), full(target).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            // Taken before DeleteFileW, which would overwrite the last error.
            const OsError error = last_os_error();
            DeleteFileW(full(temporary).c_str());
            return std::unexpected(error);
        }
        return {};
    }

    // Without the replace flag the move fails if the target name is taken.
    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override {
        return move(from, to, MOVEFILE_WRITE_THROUGH, false);
    }

    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override {
        return move(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true);
    }

    std::expected<void, OsError> delete_file(std::string_view name) override {
        // DELETE access is what allows the handle to be marked for deletion. The open entry fixes
        // which file is meant, so the attribute test and the removal concern the same one.
        auto h = open_entry(name, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!h) return std::unexpected(h.error());
        auto tag = tag_of(h->get());
        if (!tag) return std::unexpected(tag.error());
        // DeleteFileW removes a link itself and refuses a folder; so does this.
        if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return std::unexpected(os_error(ERROR_ACCESS_DENIED));
        if (!delete_by_handle(h->get())) return std::unexpected(last_os_error());
        return {};
    }

    std::expected<std::unique_ptr<HeldChain>, OsError> hold(std::string_view name, bool create) override {
        if (!winpath::is_plain_name(name)) return std::unexpected(os_error(kErrorInvalidName));
        if (auto held = still_held(); !held) return std::unexpected(held.error());
        const std::string shown = path_of(name);
        // Passing final_ makes this a step below the root: a link is refused, and the folder found
        // must lie directly in this one.
        auto opened = open_folder(full(od::text::to_wide(std::string(name))), &final_, shown, create);
        if (!opened) return std::unexpected(opened.error());
        // The child keeps the whole chain above it held too, for as long as it lives.
        std::vector<UniqueHandle> chain;
        // The child gets duplicates of its own, so either object can be destroyed first. From a
        // chain of two handles the child ends up with three. If a duplication fails, the copies
        // made so far go with the vector.
        for (const UniqueHandle& above : chain_) {
            HANDLE copy = nullptr;
            if (!DuplicateHandle(GetCurrentProcess(), above.get(), GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS)) {
                return std::unexpected(last_os_error());
            }
            chain.emplace_back(copy);
        }
        // Added last, because the end of the chain stands for the folder itself.
        chain.push_back(std::move(opened->first));
        return std::make_unique<WinHeldChain>(std::move(chain), std::move(opened->second), shown);
    }

    // Built from the name alone; neither the entry nor the held folder is looked at.
    std::optional<std::filesystem::path> native_path(std::string_view name) const override {
        if (!winpath::is_plain_name(name)) return std::nullopt;
        return std::filesystem::path(full(od::text::to_wide(std::string(name))));
    }

private:
    std::wstring full(const std::wstring& name) const { return final_ + L"\\" + name; }

    // The held folder has not become a reparse point meanwhile (an empty folder can be made one).
    std::expected<void, OsError> still_held() const {
        // Asking the last folder is enough: each one above it contains the next and so is not
        // empty.
        auto tag = tag_of(chain_.back().get());
        if (!tag) return std::unexpected(tag.error());
        if ((tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::unexpected(linked_path_error(path_));
        return {};
    }

    // The entry itself (never what a reparse point in its place names), checked to lie in the
    // held folder.
    std::expected<UniqueHandle, OsError> open_entry(std::string_view name, DWORD access, DWORD disposition) const {
        if (!winpath::is_plain_name(name)) return std::unexpected(os_error(kErrorInvalidName));
        if (auto held = still_held(); !held) return std::unexpected(held.error());
        // The two flags let links and folders be opened as themselves; callers that want a plain
        // file have to test the attributes.
        UniqueHandle h(CreateFileW(full(od::text::to_wide(std::string(name))).c_str(), access, kShareAll, nullptr,
                                   disposition, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        // The path is resolved from the handle after opening, so the check covers the object that
        // was really reached and not the name that was asked for.
        auto final = final_path_of(h.get());
        if (!final) return std::unexpected(final.error());
        if (!final_parent_is(*final, final_)) return std::unexpected(outside_root_error(path_of(name), path_));
        return h;
    }

    std::expected<void, OsError> create_at(const std::wstring& name, std::string_view bytes) {
        if (auto held = still_held(); !held) return std::unexpected(held.error());
        // CREATE_NEW refuses a name that exists, so no existing file is overwritten. DELETE access
        // is requested for the cleanup at the end, and the reparse flag makes a link in that place
        // count as the entry itself.
        UniqueHandle h(CreateFileW(full(name).c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        auto final = final_path_of(h.get());
        // Starts out as success; each branch below sets the outcome, so that one place can clean
        // up after all of them.
        std::expected<void, OsError> written;
        if (!final) {
            written = std::unexpected(final.error());
        } else if (!final_parent_is(*final, final_)) {
            written = std::unexpected(outside_root_error(path_of(od::text::from_wide(name)), path_));
        } else {
            written = write_handle(h.get(), bytes);
        }
        // Removal through the handle hits the file created here, even if it turned out to lie
        // outside the folder. It goes when the handle closes on return.
        if (!written) delete_by_handle(h.get());
        return written;
    }

    std::expected<void, OsError> move(std::string_view from, std::string_view to, DWORD flags, bool files_only) {
        // Only the target is checked here, since open_entry checks the source's name.
        if (!winpath::is_plain_name(to)) return std::unexpected(os_error(kErrorInvalidName));
        auto source = open_entry(from, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (!source) return std::unexpected(source.error());
        // A replacing rename is meant for files, so a source folder is turned away with the code
        // that delete_file also gives for folders.
        if (files_only) {
            auto tag = tag_of(source->get());
            if (!tag) return std::unexpected(tag.error());
            if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return std::unexpected(os_error(ERROR_ACCESS_DENIED));
            }
        }
        // The handle served the checks alone. It is closed before the move, which opens the source
        // again by its path.
        source->reset();
        if (!MoveFileExW(full(od::text::to_wide(std::string(from))).c_str(),
                         full(od::text::to_wide(std::string(to))).c_str(), flags)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    // From the root down to this folder, which is last. The handles are kept for their share mode
    // as much as for queries.
    std::vector<UniqueHandle> chain_;
    // The resolved path of this folder, the base of every path built here and the parent that
    // entries are compared with.
    std::wstring final_;
    // The path as shown to callers and in errors, built from the root as it was given and not
    // resolved.
    std::string path_;
};

// Works on whole paths and keeps no state, so each call stands alone and holds nothing afterwards,
// except for the chain that hold_below returns. Links in the middle of a path are followed;
// whether one at the end is depends on the method.
class WinFileSystem final : public WritableFileSystem {
public:
    std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const override {
        std::string base(folder);
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        const std::wstring pattern = wide(base) + L"\\*";
        return find_entries(pattern, [&base](const std::string& name) { return base + "\\" + name; });
    }

    std::expected<FileInfo, OsError> info(std::string_view path) const override {
        // The reparse flag describes a link at the end of the path itself; followed_metadata looks
        // at its target instead.
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
            return std::unexpected(last_os_error());
        }
        FileInfo info;
        info.attributes = tag.FileAttributes;
        if (info.is_reparse_point()) info.reparse_tag = tag.ReparseTag;
        if (!info.is_directory()) {
            FILE_STANDARD_INFO standard{};
            if (GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard)) {
                info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
            }
        }
        return info;
    }

    bool exists(std::string_view path) const override {
        // Opening follows links, so a dangling one does not count.
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        // False can also mean that the entry could not be opened, for instance for lack of access.
        return h.valid();
    }

    std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const override {
        auto handle = open_regular_file(wide(path), path, true);
        if (!handle) return std::unexpected(handle.error());
        return read_up_to(handle->get(), max_bytes);
    }

    std::optional<std::filesystem::path> native_path(std::string_view path) const override {
        return std::filesystem::path(wide(path));
    }

    // Leaves out the reparse flag, so size, time and kind are those of a link's target, and a
    // dangling link is an error. The surrogate mark keeps its default.
    std::expected<FileMetadata, OsError> followed_metadata(std::string_view path) const override {
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        BY_HANDLE_FILE_INFORMATION data{};
        if (!GetFileInformationByHandle(h.get(), &data)) return std::unexpected(last_os_error());
        FileMetadata meta;
        meta.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!meta.is_directory) meta.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // 100-nanosecond intervals since 1601; floor division keeps times before 1970 right.
        const std::int64_t ticks =
            static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                      data.ftLastWriteTime.dwLowDateTime);
        const std::int64_t since_1970 = ticks - 116444736000000000LL;
        std::int64_t seconds = since_1970 / 10000000;
        std::int64_t rest = since_1970 % 10000000;
        // A tick count of -15000000 gives -1 second and rest -5000000, corrected to -2 seconds and
        // 500000000 nanoseconds, which is 1.5 seconds before 1970.
        if (rest < 0) {
            rest += 10000000;
            --seconds;
        }
        meta.last_write_seconds = seconds;
        meta.last_write_nanoseconds = static_cast<std::uint32_t>(rest * 100);
        return meta;
    }

    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override {
        // Fails if the target exists. Copying is not allowed either, so a file cannot be moved to
        // another volume this way.
        if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override {
        if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> create_new_file(std::string_view path, std::string_view bytes) override {
        const std::wstring name = wide(path);
        UniqueHandle h(
            CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        // Returns before any cleanup: when the name was already taken, the existing file must not
        // be deleted.
        if (!h.valid()) return std::unexpected(last_os_error());
        std::size_t done = 0;
        std::optional<OsError> failure;
        // The first failure is kept and ends the loop, and the flush is then skipped, so later
        // calls cannot hide its code.
        while (done < bytes.size() && !failure) {
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
            DWORD wrote = 0;
            if (!WriteFile(h.get(), bytes.data() + done, want, &wrote, nullptr)) {
                failure = last_os_error();
            } else {
                done += wrote;
            }
        }
        if (!failure && !FlushFileBuffers(h.get())) failure = last_os_error();
        if (failure) {
            // Closed before the deletion, since an open handle would keep the file and its name in
            // place after DeleteFileW.
            h.reset();
            DeleteFileW(name.c_str());
            return std::unexpected(std::move(*failure));
        }
        return {};
    }

    std::expected<void, OsError> write_file_atomic(std::string_view path, std::string_view bytes) override {
        // The namespace has to be named: inside this method the plain name would find the member,
        // which hides the free function.
        return platform::write_file_atomic(std::filesystem::path(wide(path)), bytes);
    }

    std::expected<void, OsError> copy_file(std::string_view from, std::string_view to, bool replace) override {
        // The last argument means "fail if it exists", the opposite of replace.
        if (!CopyFileW(wide(from).c_str(), wide(to).c_str(), replace ? FALSE : TRUE)) {
            return std::unexpected(last_os_error());
        }
        return {};
    }

    std::expected<void, OsError> delete_file(std::string_view path) override {
        if (!DeleteFileW(wide(path).c_str())) return std::unexpected(last_os_error());
        return {};
    }

    // Creates the missing folders from the top down: for C:\a\b it tries C:\a, then C:\a\b. Those
    // already made stay if a later one fails.
    std::expected<void, OsError> create_folders(std::string_view path) override {
        std::string prefix = winpath::root(path);
        // A path without a root is refused and not taken relative to the current folder.
        if (prefix.empty()) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
        for (const auto& component : winpath::components(winpath::normalize(path))) {
            prefix = winpath::join(prefix, component);
            if (CreateDirectoryW(wide(prefix).c_str(), nullptr)) continue;
            const DWORD code = GetLastError();
            if (code != ERROR_ALREADY_EXISTS) return std::unexpected(os_error(code));
            // The name may belong to a file, which cannot serve as a parent. An existing folder
            // lets the walk go on.
            const DWORD attributes = GetFileAttributesW(wide(prefix).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return std::unexpected(os_error(ERROR_ALREADY_EXISTS));
            }
        }
        return {};
    }

    // Opens the root and then each component below it, keeping every handle so that no level can
    // be swapped while the next is opened. With no components the root alone is held. An early
    // return releases what was held so far.
    std::expected<std::unique_ptr<HeldChain>, OsError> hold_below(std::string_view root,
                                                                  const std::vector<std::string>& below,
                                                                  bool create) override {
        // The root as the caller was given it (it may be a link, as a known folder may be).
        auto opened = WinHeldChain::open_folder(wide(root), nullptr, std::string(root), false);
        if (!opened) return std::unexpected(opened.error());
        std::vector<UniqueHandle> chain;
        chain.push_back(std::move(opened->first));
        std::wstring final = std::move(opened->second);
        std::string shown(root);
        for (const std::string& component : below) {
            if (!winpath::is_plain_name(component)) return std::unexpected(os_error(kErrorInvalidName));
            shown = winpath::join(shown, component);
            // The name is appended to the parent's resolved path, not to the path as given, so a
            // link at the root is not followed anew for each level.
            auto next = WinHeldChain::open_folder(final + L"\\" + od::text::to_wide(component), &final, shown, create);
            if (!next) return std::unexpected(next.error());
            chain.push_back(std::move(next->first));
            // Replaced after the open, which still needed the old value as the parent to compare
            // with.
            final = std::move(next->second);
        }
        return std::make_unique<WinHeldChain>(std::move(chain), std::move(final), shown);
    }

    // Follows links to the end and returns the path in its everyday form, without the prefix that
    // Windows puts in front.
    std::expected<std::string, OsError> final_path(std::string_view path) const override {
        UniqueHandle h(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return std::unexpected(last_os_error());
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (n == 0) return std::unexpected(last_os_error());
            if (n < buffer.size()) {
                buffer.resize(n);
                break;
            }
            buffer.resize(n + 1);
        }
        std::string text = od::text::from_wide(buffer);
        // Tested first because a network path also starts with the shorter prefix.
        // \\?\UNC\server\share loses 8 characters and becomes \\server\share, while \\?\C:\a loses
        // 4 and becomes C:\a.
        if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
        if (text.starts_with("\\\\?\\")) return text.substr(4);
        return text;
    }
};

}  // namespace

// The same class serves both factories; here the caller sees just the reading side.
std::unique_ptr<FileSystem> default_file_system() { return std::make_unique<WinFileSystem>(); }

std::unique_ptr<WritableFileSystem> default_writable_file_system() { return std::make_unique<WinFileSystem>(); }

}  // namespace od::platform
