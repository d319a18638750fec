/*
 * Answers the program's file requests on Windows: it finds system folders, moves items to the
 * Recycle Bin, writes and replaces files, reads them under a size limit, and reports their
 * metadata. Failures travel as OsError values inside std::expected, so the Win32 last error is
 * read before any cleanup call can overwrite it. The writers that take a target fill a sibling or
 * pending file through write_flush_close, which consumes the handle, and then rename it into
 * place. Recycling runs on a thread of its own and tries the shell's file operation object before
 * the older shell function. WrittenFile differs in that it keeps its folder and file handles open
 * for its whole life, and its later calls go through the file handle, not the path.
 */
#include <windows.h>
// windows.h first: the shell headers build on it.
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "base/thread.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/win/com_ptr.h"
#include "platform/win/regular_file.h"
#include "platform/win/unique_handle.h"

namespace od::platform {

namespace {

// Example: 0x80070005 has the Win32 facility and code 5, so it is reported as plain error 5.
// E_FAIL, 0x80004005, belongs to another facility and goes through whole.
OsError hresult_error(HRESULT hr) {
    // Win32 failures wrapped in an HRESULT read better as their own code.
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return os_error(static_cast<std::uint32_t>(HRESULT_CODE(hr)));
    // The cast keeps the bit pattern, so a negative HRESULT arrives as its usual 0x8... value.
    return os_error(static_cast<std::uint32_t>(hr));
}

class WinFolders : public Folders {
public:
    // The temp folder comes from GetTempPathW; the others are mapped to a known folder id and
    // looked up through the shell, which allocates the returned string and leaves this method to
    // free it.
    std::expected<std::filesystem::path, OsError> known(KnownFolder folder) const override {
        if (folder == KnownFolder::temp) {
            // GetTempPathW can return up to MAX_PATH + 1 characters, and the terminator needs one
            // more.
            wchar_t buffer[MAX_PATH + 2];
            DWORD length = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
            // On success the length leaves out the terminator, so it is below the buffer size. A
            // value at or above that size is the room needed, and the buffer then holds no usable
            // path.
            if (length == 0 || length >= std::size(buffer)) return std::unexpected(last_os_error());
            std::wstring path(buffer, length);
            // "C:\...\Temp\" comes with a separator at the end; keep one only on a drive root.
            while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
            return std::filesystem::path(path);
        }
        const KNOWNFOLDERID* id = nullptr;
        switch (folder) {
            case KnownFolder::documents: id = &FOLDERID_Documents; break;
            case KnownFolder::desktop: id = &FOLDERID_Desktop; break;
            case KnownFolder::roaming_app_data: id = &FOLDERID_RoamingAppData; break;
            case KnownFolder::local_app_data: id = &FOLDERID_LocalAppData; break;
            case KnownFolder::program_data: id = &FOLDERID_ProgramData; break;
            case KnownFolder::program_files: id = &FOLDERID_ProgramFiles; break;
            case KnownFolder::startup: id = &FOLDERID_Startup; break;
            // This folder has returned above, so the dereference of id below is not reached with
            // the null it would leave.
            case KnownFolder::temp: break;
        }
        PWSTR path = nullptr;
        // Starting as a failure makes the general lookup below run for folders that skip the
        // Program Files attempt.
        HRESULT hr = E_FAIL;
        // The 64-bit folder by its own id first: the plain id names the 32-bit one in a 32-bit
        // process.
        if (folder == KnownFolder::program_files) {
            hr = SHGetKnownFolderPath(FOLDERID_ProgramFilesX64, KF_FLAG_DEFAULT, nullptr, &path);
            if (FAILED(hr)) {
                // The shell leaves the pointer to the caller even when the lookup fails, and
                // freeing null does nothing. The reset keeps a stale pointer from being freed
                // again after the second lookup.
                CoTaskMemFree(path);
                path = nullptr;
            }
        }
        if (FAILED(hr)) hr = SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
        if (FAILED(hr)) {
            CoTaskMemFree(path);
            return std::unexpected(hresult_error(hr));
        }
        // The path object takes its own copy, so the shell's string can be freed before returning.
        std::filesystem::path result(path);
        CoTaskMemFree(path);
        return result;
    }
};

// Refuses every deletion that would not land in the Recycle Bin: the shell deletes an item for
// good when it is too large for the bin or its drive has none, and says so only here.
class RecycleOnlySink : public IFileOperationProgressSink {
public:
    // Set by PreDeleteItem and read once the operation has ended, so that a refusal is told apart
    // from other failures.
    bool refused = false;
    bool recycled = false;
    // Starts as success, so an operation that never reaches PostDeleteItem is judged by its other
    // results alone.
    HRESULT delete_result = S_OK;

    // Answers for IUnknown and the sink interface; any other id gets a null pointer and
    // E_NOINTERFACE, as COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IFileOperationProgressSink) {
            *object = static_cast<IFileOperationProgressSink*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the stack of the call that runs the operation, which outlasts every reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // The counts are constants because no reference owns the object: reaching zero and deleting it
    // would be wrong for a stack variable.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD flags, IShellItem*) override {
        // The shell sets this flag when the item is headed for the bin. Without it the deletion
        // would be permanent, and returning a failure here stops it before anything is touched.
        if ((flags & TSF_DELETE_RECYCLE_IF_POSSIBLE) == 0) {
            refused = true;
            return HRESULT_FROM_WIN32(ERROR_CANCELLED);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem*, HRESULT result, IShellItem* recycled_item) override {
        // Kept apart because PerformOperations can report success overall although this item's own
        // deletion failed.
        delete_result = result;
        recycled = SUCCEEDED(result) && recycled_item != nullptr;
        return S_OK;
    }

    // The remaining callbacks just let the operation go on; the one operation queued here is a
    // delete, decided in PreDeleteItem.
    HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }
};

// Result of the shell's file operation; `available` is false when this system has none.
struct ShellResult {
    // When this is false, outcome holds no verdict and the caller must try the other way of
    // recycling.
    bool available = true;
    std::expected<void, OsError> outcome;
};

// Queues one deletion, runs it with the sink attached and turns the several places where the shell
// reports trouble into one result. COM must already be initialised on the calling thread.
ShellResult recycle_with_file_operation(const std::wstring& path) {
    // A system whose shell lacks any part of the file operation (E_NOTIMPL at any step) falls back
    // to the older shell call.
    auto failed = [](HRESULT hr) -> ShellResult {
        if (hr == E_NOTIMPL) return {false, {}};
        return {true, std::unexpected(hresult_error(hr))};
    };
    ComPtr<IFileOperation> operation;
    HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                                  reinterpret_cast<void**>(operation.out()));
    // Any failure to create the object counts as unavailable, not just E_NOTIMPL, because nothing
    // has been attempted on the item yet.
    if (FAILED(hr)) return {false, {}};
    // Undo and recycle-on-delete ask for the bin, and no-UI suppresses the shell's dialogs. These
    // flags express a preference, which is why the sink still checks what the shell is about to
    // do.
    hr = operation->SetOperationFlags(FOF_ALLOWUNDO | FOF_NO_UI | FOFX_RECYCLEONDELETE);
    if (FAILED(hr)) return failed(hr);
    ComPtr<IShellItem> item;
    hr = SHCreateItemFromParsingName(path.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(item.out()));
    if (FAILED(hr)) return failed(hr);

    // The operation holds a pointer to this local once Advise succeeds, so the paths after that
    // point go through Unadvise before returning.
    RecycleOnlySink sink;
    DWORD cookie = 0;
    hr = operation->Advise(&sink, &cookie);
    if (FAILED(hr)) return failed(hr);
    // This only queues the deletion; the work and the sink's callbacks happen inside
    // PerformOperations.
    hr = operation->DeleteItem(item.p, nullptr);
    if (SUCCEEDED(hr)) hr = operation->PerformOperations();
    operation->Unadvise(cookie);
    // Tested before hr, since the refusal can also surface there as an ordinary failure. The
    // caller then gets a cancellation whichever way the shell passed it on.
    if (sink.refused) return {true, std::unexpected(os_error(kErrorCancelled))};
    if (FAILED(hr)) return failed(hr);
    if (FAILED(sink.delete_result)) return failed(sink.delete_result);
    BOOL aborted = FALSE;
    // An operation can return success and still have been cut short, so the abort flag is asked
    // for separately. If the query itself fails, the results checked above stand.
    if (SUCCEEDED(operation->GetAnyOperationsAborted(&aborted)) && aborted) {
        return {true, std::unexpected(os_error(kErrorCancelled))};
    }
    return {true, {}};
}

// Fallback for a shell without the file operation object. It may show a warning, because the bin
// cannot be insisted on here.
std::expected<void, OsError> recycle_with_shell_function(const std::wstring& path) {
    // Double NUL at the end: the field is a list of paths.
    std::wstring from = path;
    // This adds one NUL and c_str() supplies the other; with just one, the shell would read on
    // past the end looking for further paths.
    from.push_back(L'\0');
    // Zeroed fields mean no owner window, no destination and an abort flag that starts false.
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    // This older call cannot be told to refuse a permanent deletion, so it asks the user instead
    // (FOF_WANTNUKEWARNING) rather than deleting for good without a word.
    op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI | FOF_WANTNUKEWARNING;
    const int status = SHFileOperationW(&op);
    // Checked before the status, so a user who declines the warning is reported as a cancellation
    // even if the status is zero.
    if (op.fAnyOperationsAborted) return std::unexpected(os_error(kErrorCancelled));
    if (status != 0) return std::unexpected(os_error(static_cast<std::uint32_t>(status)));
    return {};
}

class WinRecycleBin : public RecycleBin {
public:
    // Checks that the item exists, recycles it on a worker thread, waits, and then checks that it
    // is gone. Success therefore means both that the shell reported no failure and that the path
    // no longer resolves.
    std::expected<void, OsError> recycle(const std::filesystem::path& path) override {
        std::error_code ec;
        // The shell needs a full path, so a relative one is resolved against the current directory
        // here.
        std::filesystem::path full = std::filesystem::absolute(path, ec);
        if (ec) return std::unexpected(os_error_from(ec));
        std::wstring wide = full.wstring();
        while (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
        // A missing item is reported with its own Win32 error before a thread is started.
        if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_os_error());

        // The shell's objects want a single-threaded apartment; a thread of our own gives one
        // whatever the caller's thread has set up. A thread that cannot start, or whose body
        // fails, is this call's failure: the item stays where it is.
        auto worker = od::spawn(
            [&]() -> std::expected<void, OsError> {
                // The result is not an early exit; it is kept so that the guard below knows
                // whether there is anything to undo.
                const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
                // CoUninitialize must match a successful CoInitializeEx, and S_FALSE counts as
                // one. The guard ends after the recycle calls return, so their COM pointers are
                // released while the apartment still exists.
                struct Apartment {
                    HRESULT init;
                    ~Apartment() {
                        if (SUCCEEDED(init)) CoUninitialize();
                    }
                } apartment{init};
                ShellResult shell = recycle_with_file_operation(wide);
                return shell.available ? shell.outcome : recycle_with_shell_function(wide);
            },
            ThreadOptions{"recycle-bin"});
        if (!worker) return std::unexpected(OsError{ERROR_NOT_ENOUGH_MEMORY, worker.error()});
        // The thread's body refers to this call's locals, so it must be joined before they go
        // away. The result has two layers: the outer one says whether the body finished, the inner
        // one what the shell reported.
        auto joined = worker->join();
        if (!joined) {
            const PanicInfo& failure = joined.error();
            return std::unexpected(
                OsError{ERROR_INTERNAL_ERROR, failure.has_message ? "The Recycle Bin thread failed: " + failure.message
                                                                  : std::string("The Recycle Bin thread failed")});
        }
        if (auto outcome = std::move(*joined); !outcome) return outcome;
        if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
            // The shell reported success but the item is still there.
            return std::unexpected(os_error(kErrorCancelled));
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<Folders> default_folders() { return std::make_unique<WinFolders>(); }

std::unique_ptr<RecycleBin> default_recycle_bin() { return std::make_unique<WinRecycleBin>(); }

namespace {

// Writes all of `bytes` to an open file and flushes them to the disk. The handle is closed
// whatever happens; the first failure is the one reported.
std::expected<void, OsError> write_flush_close(HANDLE file, std::string_view bytes) {
    // Empty input skips the loop but is still flushed and closed, leaving an empty file.
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so large input goes in pieces of at most 1 GiB: 2.5 GiB
        // is offered as 1, 1 and 0.5.
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            // Taken before CloseHandle, which could replace the thread's last error.
            OsError error = last_os_error();
            CloseHandle(file);
            return std::unexpected(error);
        }
        // Moves on by what was actually written, not by what was offered, so a short write
        // continues from the right byte.
        bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(file)) {
        OsError error = last_os_error();
        CloseHandle(file);
        return std::unexpected(error);
    }
    // A failed close is reported too, and the handle must not be used again in either case.
    if (!CloseHandle(file)) return std::unexpected(last_os_error());
    return {};
}

}  // namespace

// The target keeps its old contents until the finished temporary is renamed over it. The temporary
// sits in the same folder, so the rename stays on one volume and needs no copying.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    // A path ending in a separator has an empty filename and names no file to write.
    if (target.filename().empty()) return std::unexpected(os_error(kErrorInvalidParameter));
    const std::string suffix = unique_temp_name("", "tmp");
    const std::filesystem::path temp =
        target.parent_path() / (L"." + target.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));

    // CREATE_NEW fails if the name exists, so another file is never overwritten. That failure
    // returns directly, not through fail below, because the file of that name would not be this
    // call's to delete.
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    // The error is passed in already captured, so a failing delete cannot replace the reason that
    // gets reported.
    auto fail = [&](OsError error) -> std::expected<void, OsError> {
        DeleteFileW(temp.c_str());
        return std::unexpected(std::move(error));
    };

    // The handle is closed by now even on failure, which lets the delete or the rename act on a
    // file that was opened without sharing.
    if (auto written = write_flush_close(file, bytes); !written) return fail(written.error());
    // Write-through makes the call wait until the move has reached the disk. Copying is not
    // allowed by these flags, so a target on another volume would fail.
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(last_os_error());
    }
    return {};
}

// Same scheme as write_file_atomic, but the caller picks the temporary's name. Any file already
// under that name is deleted first, and pending must be on the target's volume for the rename to
// work.
std::expected<void, OsError> write_file_through(const std::filesystem::path& target,
                                                const std::filesystem::path& pending, std::string_view bytes) {
    if (target.filename().empty() || pending.filename().empty())
        return std::unexpected(os_error(kErrorInvalidParameter));
    // DeleteFileW removes a planted link itself; CREATE_NEW then refuses anything that appears in
    // its place before the create.
    if (!DeleteFileW(pending.c_str())) {
        const DWORD code = GetLastError();
        // Only an absent file is acceptable here. A missing folder, a file in use or a directory
        // of that name ends the call with the target untouched.
        if (code != ERROR_FILE_NOT_FOUND) return std::unexpected(os_error(code));
    }
    HANDLE file = CreateFileW(pending.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    auto fail = [&](OsError error) -> std::expected<void, OsError> {
        DeleteFileW(pending.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_flush_close(file, bytes); !written) return fail(written.error());
    if (!MoveFileExW(pending.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(last_os_error());
    }
    return {};
}

// Writes in place: CREATE_ALWAYS empties an existing file first, so its old contents are gone
// before the new ones are down. Use write_file_atomic where the old contents must survive a
// failure.
std::expected<void, OsError> write_file_flushed(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return write_flush_close(file, bytes);
}

// Renames over an existing target and waits for the disk. Both paths must be on the same volume.
std::expected<void, OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_os_error());
    }
    return {};
}

// A file that is already absent is an error here, so callers that accept that must look at the
// code.
std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return std::unexpected(last_os_error());
    return {};
}

// Returns true when this call made the copy and false when a plain file already held the name,
// which is then left as it is. The first copy is thus the one that lasts.
std::expected<bool, OsError> keep_undo_copy(const std::filesystem::path& copy, std::string_view bytes) {
    if (copy.filename().empty()) return std::unexpected(os_error(kErrorInvalidParameter));
    // True while the copy's name is free; false for a plain copy already there.
    auto free_name = [&]() -> std::expected<bool, OsError> {
        const DWORD attributes = GetFileAttributesW(copy.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = GetLastError();
            // A missing parent folder gives a different code and is an error, since no copy could
            // be made there.
            if (code == ERROR_FILE_NOT_FOUND) return true;
            return std::unexpected(os_error(code));
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return std::unexpected(linked_path_error(path_to_utf8(copy)));
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return std::unexpected(not_plain_file_error(path_to_utf8(copy)));
        return false;
    };
    auto state = free_name();
    // Passes on both an error and the false of an existing copy; the code below runs just for a
    // free name.
    if (!state || !*state) return state;
    const std::string suffix = unique_temp_name("", "tmp");
    const std::filesystem::path temp =
        copy.parent_path() / (L"." + copy.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    auto written = write_flush_close(file, bytes);
    // Leaving out the replace flag is what protects an existing copy: if one appeared after the
    // check above, the move fails and does not overwrite it.
    if (written && !MoveFileExW(temp.c_str(), copy.c_str(), MOVEFILE_WRITE_THROUGH)) {
        written = std::unexpected(last_os_error());
    }
    if (written) return true;
    DeleteFileW(temp.c_str());
    // Another step made the copy meanwhile: it stays when it is a plain file.
    if (written.error().code == ERROR_ALREADY_EXISTS || written.error().code == ERROR_FILE_EXISTS) {
        // Looks again to tell a plain copy, which gives false, from a link or folder, which gives
        // an error. If the name has become free again, the original failure is reported below.
        auto again = free_name();
        if (!again || !*again) return again;
    }
    return std::unexpected(written.error());
}

// Cleans up after writes that were interrupted before their rename, and returns how many files
// were deleted. Problems are not reported; they just leave the count lower.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& target) {
    if (target.filename().empty()) return 0;
    // write_file_atomic's temporary siblings: "." + the name + "_<process>_<time>_<counter>.tmp".
    const std::wstring prefix = L"." + target.filename().wstring() + L"_";
    // For a target named a.txt this searches its folder for ".a.txt_*.tmp".
    const std::wstring pattern = (target.parent_path() / (prefix + L"*.tmp")).wstring();
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return 0;
    std::size_t removed = 0;
    do {
        const std::wstring name = data.cFileName;
        // The pattern also matches short names; only the long name's own form counts. A link or
        // folder of that name is nothing write_file_atomic made.
        if (!name.starts_with(prefix) ||
            !is_temp_sibling_name(path_to_utf8(std::filesystem::path(name)), path_to_utf8(target.filename()))) {
            // In a do-while loop, continue jumps to the condition, so the search still advances to
            // the next entry.
            continue;
        }
        if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        // A temporary that write_file_atomic still holds open is unshared, so deleting it fails;
        // it stays and is not counted.
        if (DeleteFileW((target.parent_path() / name).c_str())) ++removed;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return removed;
}

// Returns the whole file or an error, never a shortened text: a file larger than cap is refused,
// and one of exactly cap bytes is accepted.
std::expected<std::string, OsError> read_file_capped(const std::filesystem::path& path, std::size_t cap) {
    const std::string label = path_to_utf8(path);
    auto handle = open_regular_file(path.wstring(), label, false);
    if (!handle) return std::unexpected(handle.error());
    // A file already over the cap is refused before anything is read; one that grows meanwhile
    // still stops at the cap below.
    LARGE_INTEGER size{};
    // A failed size query is not fatal, because the limit on the read below still applies.
    if (GetFileSizeEx(handle->get(), &size) && static_cast<std::uint64_t>(size.QuadPart) > cap) {
        return std::unexpected(file_too_large_error(label, cap));
    }
    // One byte more than allowed is requested so that excess shows: with a cap of 10, getting 11
    // bytes proves the file too large, while 10 fits. At SIZE_MAX the addition would wrap to zero,
    // so the cap is used as it is.
    auto bytes = read_up_to(handle->get(), cap == SIZE_MAX ? cap : cap + 1);
    if (!bytes) return bytes;
    if (bytes->size() > cap) return std::unexpected(file_too_large_error(label, cap));
    return bytes;
}

// Looks at the folders first and then at the file itself, and writes nothing. Success means that
// what exists now is plain; a file that does not exist yet also passes.
std::expected<void, OsError> check_plain_write_target(const std::filesystem::path& file,
                                                      const std::filesystem::path& below) {
    for (const auto& folder : folders_to_check(file, below)) {
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = GetLastError();
            // A folder not created yet cannot redirect anything, so the check moves on to the next
            // one.
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) continue;
            return std::unexpected(os_error(code));
        }
        // Any reparse point: a junction or link would carry the write elsewhere, and the rest are
        // nothing this program makes in its own folders.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return std::unexpected(linked_path_error(path_to_utf8(folder)));
        // An ordinary file standing where a folder is needed is reported as a path that cannot be
        // found.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
    }
    // Opens a link itself, not its destination. Backup semantics let a directory open too, so it
    // can be refused by kind below, and full sharing with attribute access avoids disturbing other
    // users of the file.
    UniqueHandle handle(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(os_error(code));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(last_os_error());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(linked_path_error(path_to_utf8(file)));
    }
    // The type test also turns away pipes and devices, which can be opened by a path but are not
    // files on a disk.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(handle.get()) != FILE_TYPE_DISK) {
        return std::unexpected(not_plain_file_error(path_to_utf8(file)));
    }
    // A count of 2 or more means another name shares the same data, so writing here would change
    // that file as well.
    if (info.nNumberOfLinks > 1) {
        return std::unexpected(hard_linked_error(path_to_utf8(file)));
    }
    return {};
}

}  // namespace od::platform

namespace od::platform {

std::expected<std::filesystem::path, OsError> hosts_file_path(const Folders&) {
    // The fixed place, not one derived from the Windows folder: the resolver reads this file.
    return std::filesystem::path(L"C:\\Windows\\System32\\drivers\\etc\\hosts");
}

}  // namespace od::platform

namespace od::platform {

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;

class WinFileMetadata : public FileMetadataSource {
public:
    // Describes the entry at the path itself: for a link, its own attributes and time, not those
    // of what it leads to.
    std::expected<FileMetadata, OsError> metadata(const std::filesystem::path& path) const override {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
            return std::unexpected(last_os_error());
        }
        FileMetadata m;
        m.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!m.is_directory) {
            // Widening must come before the shift, since moving a 32-bit value by 32 bits is
            // undefined. High 1 and low 5 give 4294967301 bytes.
            m.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        }
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // Only the directory entry carries the tag; the attributes alone do not tell a link
            // from a reparse point of another kind (a cloud placeholder, for example).
            WIN32_FIND_DATAW found{};
            HANDLE handle = FindFirstFileW(path.c_str(), &found);
            if (handle != INVALID_HANDLE_VALUE) {
                FindClose(handle);
                // For an entry with the reparse attribute, this reserved field holds the tag. If
                // the lookup fails, the flag keeps its default and the metadata is still returned.
                m.is_name_surrogate = IsReparseTagNameSurrogate(found.dwReserved0) != 0;
            }
        }
        set_last_write(m, data.ftLastWriteTime);
        return m;
    }

    // Counterpart of metadata() for what the path finally leads to, so a link whose destination is
    // missing gives an error here. Backup semantics are needed for directories to open.
    std::expected<FileMetadata, OsError> followed_metadata(const std::filesystem::path& path) const override {
        // Without FILE_FLAG_OPEN_REPARSE_POINT the open lands on what links and junctions lead to.
        HANDLE handle =
            CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle, &info)) {
            OsError error = last_os_error();
            CloseHandle(handle);
            return std::unexpected(error);
        }
        FileMetadata m;
        m.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!m.is_directory) m.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        // The opened item can still be a reparse point of a kind the system does not follow, so
        // the tag is read from the handle itself.
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            FILE_ATTRIBUTE_TAG_INFO tag{};
            if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
                m.is_name_surrogate = IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
            }
        }
        CloseHandle(handle);
        set_last_write(m, info.ftLastWriteTime);
        return m;
    }

private:
    // Converts a FILETIME, which counts 100-nanosecond ticks from 1601, to whole seconds from 1970
    // plus a nanosecond part that is never negative.
    static void set_last_write(FileMetadata& m, const FILETIME& time) {
        const std::int64_t ticks =
            static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) -
            kUnixEpochAsFileTime;
        std::int64_t seconds = ticks / 10000000;
        std::int64_t rest = ticks % 10000000;
        // C++ division rounds toward zero, so times before 1970 need a step down. One tick before
        // the epoch gives 0 seconds and rest -1, which become -1 second and 9999999 ticks, or
        // 999999900 nanoseconds.
        if (rest < 0) {
            rest += 10000000;
            seconds -= 1;
        }
        m.last_write_seconds = seconds;
        m.last_write_nanoseconds = static_cast<std::uint32_t>(rest * 100);
    }
};

}  // namespace

std::unique_ptr<FileMetadataSource> default_file_metadata() { return std::make_unique<WinFileMetadata>(); }

}  // namespace od::platform

namespace od::platform {

namespace {

// Asks the system for the full path behind an open handle, with links resolved. An empty string
// means the query failed.
std::wstring final_of(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        // A length below the buffer size means the path fitted, and it leaves out the terminator.
        // Otherwise it is the size needed, and the loop asks again in case the path has grown
        // meanwhile.
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(n + 1);
    }
}

}  // namespace

// Both handles live as long as the WrittenFile. Members are destroyed in reverse order, so the
// file is closed before the folder that protects its location.
struct WrittenFile::State {
    UniqueHandle folder;
    UniqueHandle file;
    std::filesystem::path path;
};

// The special members are defined here, where State is complete, because unique_ptr needs that to
// delete it. A moved-from object has no state, and its other methods must not be called.
WrittenFile::WrittenFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
WrittenFile::WrittenFile(WrittenFile&& other) noexcept = default;
WrittenFile& WrittenFile::operator=(WrittenFile&& other) noexcept = default;
WrittenFile::~WrittenFile() = default;

// Makes the folder if needed, holds it open, creates a fresh file in it and then confirms through
// the handles that the file really landed there. On an early return the State destructor closes
// whatever was opened.
std::expected<WrittenFile, OsError> WrittenFile::create(const std::filesystem::path& parent, std::string_view folder,
                                                        std::string_view name) {
    const std::filesystem::path folder_path = parent / text::to_wide(std::string(folder));
    if (!CreateDirectoryW(folder_path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(last_os_error());
    }
    auto state = std::make_unique<State>();
    // The folder itself, held without delete sharing so it cannot be swapped while the file is made.
    state->folder =
        UniqueHandle(CreateFileW(folder_path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!state->folder.valid()) return std::unexpected(last_os_error());
    // The attributes are read through the held handle, so the folder checked is the same one that
    // stays open.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(state->folder.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return std::unexpected(last_os_error());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(linked_path_error(path_to_utf8(folder_path)));
    }
    const std::wstring folder_final = final_of(state->folder.get());
    if (folder_final.empty()) return std::unexpected(last_os_error());
    const std::filesystem::path file_path = folder_path / text::to_wide(std::string(name));
    // Removes an earlier file of this name, since CREATE_NEW below accepts nothing that exists.
    if (!DeleteFileW(file_path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return std::unexpected(last_os_error());
    }
    // Others may read the file while it is open but may not write or delete it. DELETE access is
    // requested because marking the file for deletion through this handle depends on it.
    state->file =
        UniqueHandle(CreateFileW(file_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!state->file.valid()) return std::unexpected(last_os_error());
    const std::wstring file_final = final_of(state->file.get());
    // Cutting at the last backslash leaves the file's real folder: "\\?\C:\a\b\x.log" gives
    // "\\?\C:\a\b", which must match the folder's own final path apart from case.
    const auto cut = file_final.find_last_of(L'\\');
    if (cut == std::wstring::npos ||
        !winpath::equal_ignore_case(text::from_wide(file_final.substr(0, cut)), text::from_wide(folder_final))) {
        // The file was created somewhere else, so it is marked for deletion through its handle and
        // disappears when state closes it on return.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(state->file.get(), FileDispositionInfo, &disposition, sizeof disposition);
        return std::unexpected(linked_path_error(path_to_utf8(folder_path)));
    }
    state->path = file_path;
    return WrittenFile(std::move(state));
}

const std::filesystem::path& WrittenFile::path() const { return state_->path; }

// Seeks to the end each time, because read_at moves the position of this same handle and a write
// would otherwise land wherever the last read stopped.
std::expected<void, OsError> WrittenFile::append(std::string_view bytes) {
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(state_->file.get(), LARGE_INTEGER{}, &end, FILE_END)) return std::unexpected(last_os_error());
    while (!bytes.empty()) {
        // Writes at most 1 MiB at a time, so 2.5 MiB takes three writes if none falls short.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD wrote = 0;
        if (!WriteFile(state_->file.get(), bytes.data(), want, &wrote, nullptr))
            return std::unexpected(last_os_error());
        bytes.remove_prefix(wrote);
    }
    return {};
}

// append only hands bytes to the system; call this when they must have reached the disk.
std::expected<void, OsError> WrittenFile::flush() {
    if (!FlushFileBuffers(state_->file.get())) return std::unexpected(last_os_error());
    return {};
}

// Reads once and returns the number of bytes obtained, at most 1 MiB even for a larger buffer.
// Callers wanting more must call again with a later offset; zero for a non-empty buffer marks the
// end of the file.
std::expected<std::size_t, OsError> WrittenFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    OVERLAPPED at{};
    // The 64-bit offset is split in two halves: 0x100000005 becomes low 5 and high 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
    if (!ReadFile(state_->file.get(), buffer.data(), want, &got, &at)) {
        // With an explicit offset, reading at or past the end is reported as an error, which is
        // turned into a normal count of zero.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(last_os_error());
    }
    return got;
}

// Marks the file for deletion; it goes once its handles are closed, so the name can remain until
// this object is destroyed.
void WrittenFile::remove() {
    // Through the file's own handle: what goes is the file that was written.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(state_->file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace od::platform
