// Starting programs with CreateProcessW.
//
// - System tools are started from their fixed place under the Windows folder, never found by the
//   system's search (which looks in the current folder and beside this program first).
// - lpApplicationName always carries the resolved absolute path, so the command line's first
//   token is never used to find the program.
// - The child's environment is built for it (platform/child_environment.h), never inherited.
// - Only the three standard handles of the child are inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST),
//   and process creation is serialised: a pipe end that leaked into another child would keep
//   our reads from ever seeing the end of the stream.
// - Each waited-for child runs in a job object of its own, so a time-out or kill() ends the
//   whole tree it started.
// - Our ends of the output pipes are overlapped, so one thread waits for the process, both
//   outputs and the input at once, with the time limit as the wait's time-out.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/child_environment.h"
#include "platform/command_line.h"
#include "platform/win/unique_handle.h"
#include "platform/error.h"
#include "platform/process.h"

namespace od::platform {

namespace {

using Clock = std::chrono::steady_clock;

using Handle = UniqueHandle;

// A start that fails because the file or its folder does not exist becomes not_available, so a
// caller can tell a missing program from one that would not start. The other kinds pass through
// unchanged, even with the same codes.
ProcessError win_error(ProcessErrorKind kind, DWORD code) {
    OsError os = os_error(code);
    if (kind == ProcessErrorKind::start_failed && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
        kind = ProcessErrorKind::not_available;
    }
    return ProcessError{kind, os.text(), os.code};
}

// Call this straight after the failing function, since a later system call may replace the
// thread's last error.
ProcessError last_error(ProcessErrorKind kind) { return win_error(kind, GetLastError()); }

// Turns either form of program into a full path. A tool name is looked up to give a location
// relative to the Windows folder, and an unknown name is refused; a path given by the caller must
// already be absolute. Whether the file exists shows only when the process is created.
std::expected<std::filesystem::path, ProcessError> resolve(const Program& program) {
    if (const auto* tool = std::get_if<SystemTool>(&program)) {
        auto relative = system_tool_location(tool->name);
        if (!relative) return std::unexpected(ProcessError{ProcessErrorKind::refused, relative.error()});
        wchar_t buffer[MAX_PATH + 1];
        const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
        // On success the result is the length without the NUL; when the buffer is too small it is
        // the size needed. A value above MAX_PATH therefore means the buffer holds no usable path.
        if (n == 0 || n > MAX_PATH) {
            return std::unexpected(ProcessError{ProcessErrorKind::failed, "The Windows folder is unavailable"});
        }
        return std::filesystem::path(std::wstring(buffer, n)) / *relative;
    }
    const auto& path = std::get<ProgramPath>(program).path;
    // A relative path would depend on whatever the current folder is at that moment.
    if (!path.is_absolute()) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::refused, program_display_name(program) + " is not an absolute path"});
    }
    return path;
}

// The child's environment (platform/child_environment.h) as a block sorted by name.
std::expected<std::vector<wchar_t>, ProcessError> environment_block(
    const std::vector<std::pair<std::string, std::string>>& requested) {
    auto built = child_environment(requested);
    if (!built) return std::unexpected(ProcessError{ProcessErrorKind::refused, built.error()});
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& [name, value] : *built) entries.emplace_back(od::text::to_wide(name), od::text::to_wide(value));
    // Windows expects the block ordered by name without regard to case, by code unit and not by
    // locale. The stable sort keeps names that differ only in case in the order they were built.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                    static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::vector<wchar_t> out;
    // Each entry ends in a NUL and one more NUL ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
    for (const auto& [name, value] : entries) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(L'=');
        out.insert(out.end(), value.begin(), value.end());
        out.push_back(L'\0');
    }
    // With no entries the loop above writes no NUL, so this one and the next make the two that end
    // an empty block.
    if (entries.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

// Stands in for a stream that is not piped: reads from it end at once and writes to it vanish. The
// handle is inheritable because it goes into the child's handle list.
std::expected<Handle, ProcessError> open_null(bool for_writing) {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE h = CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error(ProcessErrorKind::failed));
    return Handle(h);
}

struct PipeEnds {
    Handle ours;    // not inheritable
    Handle theirs;  // inheritable
};

// A pipe whose end on our side is overlapped (so it can be waited for alongside the process).
std::expected<PipeEnds, ProcessError> make_async_pipe(bool we_read) {
    // The process id separates running processes and the counter separates calls within one.
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name exists already, instead of
    // joining another pipe.
    static std::atomic<unsigned long long> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\orvane-process-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    const DWORD open_mode =
        (we_read ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    // Anonymous pipes cannot do overlapped I/O, hence a named one. It allows a single instance and
    // refuses remote clients.
    HANDLE ours = CreateNamedPipeW(name.c_str(), open_mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   65536, 65536, 0, nullptr);
    if (ours == INVALID_HANDLE_VALUE) return std::unexpected(last_error(ProcessErrorKind::failed));
    PipeEnds ends{Handle(ours), Handle()};
    SECURITY_ATTRIBUTES sa = inheritable();
    // Opened without FILE_FLAG_OVERLAPPED, so the child gets an ordinary blocking handle although
    // our end is asynchronous. The access is the mirror image of ours: when we read, the child
    // writes.
    HANDLE theirs = CreateFileW(name.c_str(), we_read ? GENERIC_WRITE : (GENERIC_READ | FILE_WRITE_ATTRIBUTES), 0, &sa,
                                OPEN_EXISTING, 0, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) return std::unexpected(last_error(ProcessErrorKind::failed));
    ends.theirs = Handle(theirs);
    return ends;
}

// A plain pipe for a reader that blocks (the line reader of a piped child).
std::expected<PipeEnds, ProcessError> make_sync_pipe_for_reading() {
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return std::unexpected(last_error(ProcessErrorKind::failed));
    // CreatePipe applies the same attributes to both ends, so the inherit flag has to be taken off
    // ours afterwards.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    return PipeEnds{Handle(r), Handle(w)};
}

// What create_process hands over. The job handle is empty when no job was asked for or the child
// could not be put into one, so users check it before relying on it.
struct Started {
    Handle process;
    Handle job;
    DWORD pid = 0;
};

// One mutex for all runners in this process, made on first use. It is held only around
// CreateProcessW.
std::mutex& creation_lock() {
    static std::mutex m;
    return m;
}

// Creates the process. `stdio` holds the child's stdin, stdout and stderr handles, or is empty
// for a child that inherits nothing. With `in_job` the child is put into a job of its own before
// it runs its first instruction.
std::expected<Started, ProcessError> create_process(const ProcessRequest& request, std::array<HANDLE, 3>* stdio,
                                                    bool in_job) {
    auto path = resolve(request.program);
    if (!path) return std::unexpected(path.error());
    const std::wstring app = path->wstring();

    // The resolved path also becomes the first token of the line, so the child sees its own full
    // path as argument zero.
    auto line =
        build_command_line(od::text::from_wide(app), request.args,
                           request.raw_tail ? std::optional<std::string_view>(*request.raw_tail) : std::nullopt);
    if (!line) return std::unexpected(ProcessError{ProcessErrorKind::refused, line.error()});
    // Widened before it is measured, because the limit counts UTF-16 units: a character outside
    // the basic plane takes two.
    std::wstring wide_line = od::text::to_wide(*line);
    // CreateProcessW's limit, terminating NUL included.
    if (wide_line.size() >= 32767) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::refused, "The command line is " + std::to_string(wide_line.size()) +
                                                        " characters long; Windows accepts at most 32766"});
    }
    // CreateProcessW may write into the command line it is given, so it gets a buffer of its own
    // that can be modified.
    std::vector<wchar_t> line_buffer(wide_line.begin(), wide_line.end());
    line_buffer.push_back(L'\0');

    auto env = environment_block(request.env);
    if (!env) return std::unexpected(env.error());
    // Left empty when no folder is requested; the call below then passes null and the child starts
    // in our current folder.
    std::wstring cwd;
    if (request.working_dir) cwd = request.working_dir->wstring();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    // Suspended until it has been assigned to the job: a process the child started before that
    // would stay outside the job and survive a kill of the tree.
    if (in_job) flags |= CREATE_SUSPENDED;

    std::vector<char> attribute_storage;
    bool have_list = false;
    if (stdio != nullptr) {
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = (*stdio)[0];
        si.StartupInfo.hStdOutput = (*stdio)[1];
        si.StartupInfo.hStdError = (*stdio)[2];
        SIZE_T size = 0;
        // This first call is meant to fail; it only reports how many bytes a list with one
        // attribute needs. The second call sets up the list in that storage, which must live until
        // the list is deleted.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
        if (size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            // The list keeps a pointer to the handle array and does not copy it, so the caller's
            // array has to stay in place until the process is created and the list deleted.
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, stdio->data(),
                                          sizeof(HANDLE) * stdio->size(), nullptr, nullptr)) {
                si.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
                have_list = true;
            } else {
                DeleteProcThreadAttributeList(list);
            }
        }
    }

    PROCESS_INFORMATION pi{};
    BOOL ok;
    DWORD create_error = 0;
    {
        std::lock_guard lock(creation_lock());
        // Inheritance is switched on only when there are standard handles to pass; the handle list
        // needs it on to work.
        ok = CreateProcessW(app.c_str(), line_buffer.data(), nullptr, nullptr, stdio != nullptr ? TRUE : FALSE, flags,
                            env->data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
        // Saved at once, before releasing the lock or deleting the attribute list can overwrite
        // the last error.
        if (!ok) create_error = GetLastError();
    }
    if (have_list) DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) return std::unexpected(win_error(ProcessErrorKind::start_failed, create_error));

    // Both handles get an owner straight away. The thread's is needed only for the resume below
    // and closes on return.
    Started started{Handle(pi.hProcess), Handle(), pi.dwProcessId};
    Handle thread(pi.hThread);
    if (in_job) {
        Handle job(CreateJobObjectW(nullptr, nullptr));
        // Without a job (none could be made, or ours forbids nesting) only the child itself can
        // be killed; that is still better than not starting it.
        if (job.valid() && AssignProcessToJobObject(job.get(), started.process.get())) {
            started.job = std::move(job);
        }
        // Runs whether or not the job worked out; without it the child would stay suspended for
        // good.
        ResumeThread(thread.get());
    }
    return started;
}

// Only requests the end, with exit code 1. Termination finishes asynchronously, so run() waits on
// the process afterwards.
void kill_tree(const Started& s) {
    if (s.job.valid()) {
        TerminateJobObject(s.job.get(), 1);
    } else {
        TerminateProcess(s.process.get(), 1);
    }
}

// One of our overlapped pipe ends with its pending operation.
struct AsyncStream {
    Handle handle;
    Handle event;
    // While an operation is pending the system writes to this structure and to the buffer, so
    // neither may move or be freed. That is why the streams sit in a fixed array inside run().
    OVERLAPPED ov{};
    bool pending = false;
    std::vector<char> buffer;
    // Reading: where the bytes go. Writing: what is left to write.
    std::string* into = nullptr;
    bool* truncated = nullptr;
    std::string_view to_write;

    bool open() const { return handle.valid(); }

    void close() {
        // Cancelling only asks for the operation to stop. The blocking GetOverlappedResult waits
        // until the system has let go of the structure and the buffer; without it a late
        // completion could write into memory already released.
        if (pending) {
            DWORD n = 0;
            CancelIoEx(handle.get(), &ov);
            GetOverlappedResult(handle.get(), &ov, &n, TRUE);
            pending = false;
        }
        handle.reset();
    }
};

class WinLineReader final : public BufferedLineReader {
public:
    explicit WinLineReader(Handle h) : h_(std::move(h)) {}

protected:
    long long read_some(char* buffer, std::size_t size) override {
        DWORD n = 0;
        // Every failed read gives -1, including the broken pipe reported once the last writer has
        // closed its end.
        if (!ReadFile(h_.get(), buffer, static_cast<DWORD>(size), &n, nullptr)) return -1;
        return n;
    }

private:
    Handle h_;
};

// A child whose output the caller reads while it runs. Waiting and the exit code concern the child
// alone, while kill() reaches everything in its job if it has one.
class WinChild final : public ChildProcess {
public:
    WinChild(Started s, Handle out) : s_(std::move(s)), out_(std::move(out)) {}

    std::uint32_t pid() const override { return s_.pid; }

    std::unique_ptr<LineReader> take_stdout() override {
        // The reader takes the handle over, so the output can be taken once; with no handle left
        // the answer is null.
        if (!out_.valid()) return nullptr;
        return std::make_unique<WinLineReader>(std::move(out_));
    }

    std::expected<std::optional<int>, ProcessError> try_wait() override {
        // A zero time-out makes this a poll. An empty optional means the child is still running,
        // which is distinct from an error.
        const DWORD r = WaitForSingleObject(s_.process.get(), 0);
        if (r == WAIT_TIMEOUT) return std::optional<int>{};
        if (r != WAIT_OBJECT_0) return std::unexpected(last_error(ProcessErrorKind::failed));
        return exit_code();
    }

    std::expected<int, ProcessError> wait() override {
        if (WaitForSingleObject(s_.process.get(), INFINITE) != WAIT_OBJECT_0) {
            return std::unexpected(last_error(ProcessErrorKind::failed));
        }
        auto code = exit_code();
        if (!code) return std::unexpected(code.error());
        // The two dereferences unwrap the expected and then the optional, which exit_code() fills
        // whenever it succeeds.
        return **code;
    }

    std::expected<void, ProcessError> kill() override {
        // An ended child settles the matter only when there is no job. With one, processes it
        // started may still be running, so the job is terminated all the same.
        if (WaitForSingleObject(s_.process.get(), 0) == WAIT_OBJECT_0 && !s_.job.valid()) return {};
        const BOOL ok = s_.job.valid() ? TerminateJobObject(s_.job.get(), 1) : TerminateProcess(s_.process.get(), 1);
        if (!ok) {
            // Taken before the wait below, which could replace it.
            const DWORD e = GetLastError();
            // Terminating a process that has just ended answers "access denied".
            if (WaitForSingleObject(s_.process.get(), 0) == WAIT_OBJECT_0) return {};
            return std::unexpected(win_error(ProcessErrorKind::failed, e));
        }
        return {};
    }

private:
    std::expected<std::optional<int>, ProcessError> exit_code() {
        DWORD code = 0;
        if (!GetExitCodeProcess(s_.process.get(), &code)) {
            return std::unexpected(last_error(ProcessErrorKind::failed));
        }
        // The cast keeps the bits, so codes above the int range come out negative: 0xC0000005
        // becomes -1073741819.
        return std::optional<int>(static_cast<int>(code));
    }

    Started s_;
    Handle out_;
};

// The child runs in a job of its own, and so does everything it starts; the tree has ended
// when the job holds no active process. The job is made without kill-on-close, so releasing it
// leaves the tree running.
class WinTreeChild final : public TreeChild {
public:
    explicit WinTreeChild(Started s) : s_(std::move(s)) {}

    std::uint32_t pid() const override { return s_.pid; }

    // Empty as long as the child or anything else in its job runs, then the exit code of the child
    // itself, whichever process ended last. If the child has exited but one helper is active,
    // ActiveProcesses is 1 and the answer is still empty. Without a job only the child is watched.
    std::expected<std::optional<int>, ProcessError> poll_tree() override {
        const DWORD r = WaitForSingleObject(s_.process.get(), 0);
        if (r == WAIT_TIMEOUT) return std::optional<int>{};
        if (r != WAIT_OBJECT_0) return std::unexpected(last_error(ProcessErrorKind::failed));
        if (s_.job.valid()) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
            if (!QueryInformationJobObject(s_.job.get(), JobObjectBasicAccountingInformation, &accounting,
                                           sizeof accounting, nullptr)) {
                return std::unexpected(last_error(ProcessErrorKind::failed));
            }
            if (accounting.ActiveProcesses != 0) return std::optional<int>{};
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(s_.process.get(), &code)) return std::unexpected(last_error(ProcessErrorKind::failed));
        return std::optional<int>(static_cast<int>(code));
    }

private:
    Started s_;
};

// Holds no state of its own. All the starting methods go through create_process and differ in the
// handles they pass, whether they ask for a job, and whether they wait.
class WinProcessRunner final : public ProcessRunner {
public:
    std::expected<ProcessOutput, ProcessError> run(const ProcessRequest& request) override;
    std::expected<std::uint32_t, ProcessError> start_detached(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<ChildProcess>, ProcessError> spawn_piped(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<TreeChild>, ProcessError> spawn_tree(const ProcessRequest& request) override;
    // Gives the path a start would use, without starting the tool or checking that it is there.
    std::expected<std::filesystem::path, ProcessError> system_tool_path(const SystemTool& tool) const override {
        return resolve(tool);
    }
};

// Runs the child to its end on the calling thread. Each round of the loop starts an operation on
// every open stream that has none, waits for the process or any stream, and handles the one that
// fired. It ends when the child has exited and all streams are closed, when the time limit passes,
// or when the wait fails.
std::expected<ProcessOutput, ProcessError> WinProcessRunner::run(const ProcessRequest& request) {
    // Index 0 writes the child's input, 1 and 2 read its output and error output.
    std::array<AsyncStream, 3> streams;
    std::array<Handle, 3> child_ends;
    ProcessOutput result;

    auto setup = [&](std::size_t i, bool wanted, bool we_read) -> std::expected<void, ProcessError> {
        if (!wanted) {
            // Index 0 is the child's input and is opened for reading, the two outputs for writing.
            auto null = open_null(i != 0);
            if (!null) return std::unexpected(null.error());
            child_ends[i] = std::move(*null);
            return {};
        }
        auto pipe = make_async_pipe(we_read);
        if (!pipe) return std::unexpected(pipe.error());
        streams[i].handle = std::move(pipe->ours);
        child_ends[i] = std::move(pipe->theirs);
        // Manual reset and initially unset: starting an operation clears the event, and it then
        // stays set from completion until the next operation starts.
        streams[i].event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!streams[i].event.valid()) return std::unexpected(last_error(ProcessErrorKind::failed));
        streams[i].ov.hEvent = streams[i].event.get();
        return {};
    };
    if (auto r = setup(0, request.stdin_bytes.has_value(), false); !r) return std::unexpected(r.error());
    if (auto r = setup(1, request.out == Output::capture, true); !r) return std::unexpected(r.error());
    if (auto r = setup(2, request.err == Output::capture, true); !r) return std::unexpected(r.error());

    std::array<HANDLE, 3> stdio{child_ends[0].get(), child_ends[1].get(), child_ends[2].get()};
    auto started = create_process(request, &stdio, true);
    // Our copies must go, even after a failed start. As long as we held a write end ourselves, the
    // reads would not see the end of the output.
    for (auto& h : child_ends) h.reset();
    if (!started) return std::unexpected(started.error());

    streams[0].to_write = request.stdin_bytes ? std::string_view(*request.stdin_bytes) : std::string_view();
    streams[1].into = &result.out;
    streams[1].truncated = &result.out_truncated;
    streams[2].into = &result.err;
    streams[2].truncated = &result.err_truncated;
    // Empty input still gets a pipe; closing it now lets the child read the end of input
    // immediately.
    if (streams[0].open() && streams[0].to_write.empty()) streams[0].close();

    auto issue = [&](std::size_t i) {
        AsyncStream& s = streams[i];
        // At most one operation per stream, since each has one OVERLAPPED and one buffer.
        if (!s.open() || s.pending) return;
        BOOL ok;
        if (i == 0) {
            // Input goes out in pieces of at most 65536 bytes: 150000 bytes take writes of 65536,
            // 65536 and 18928 if each is accepted whole.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(s.to_write.size(), 65536));
            ok = WriteFile(s.handle.get(), s.to_write.data(), chunk, nullptr, &s.ov);
        } else {
            s.buffer.resize(65536);
            ok = ReadFile(s.handle.get(), s.buffer.data(), static_cast<DWORD>(s.buffer.size()), nullptr, &s.ov);
        }
        // Completed at once or queued: either way the event reports it.
        if (ok || GetLastError() == ERROR_IO_PENDING) {
            s.pending = true;
        } else {
            s.close();  // broken pipe: the child closed its end
        }
    };
    auto complete = [&](std::size_t i) {
        AsyncStream& s = streams[i];
        DWORD n = 0;
        // Does not wait, because this is called only after the stream's event has fired.
        const BOOL ok = GetOverlappedResult(s.handle.get(), &s.ov, &n, FALSE);
        s.pending = false;
        // For an output this is also the normal end: the read fails once every holder of the write
        // end has closed it.
        if (!ok) {
            s.close();
            return;
        }
        if (i == 0) {
            // Advances by what was really written. Closing after the last byte is what tells the
            // child that its input has ended.
            s.to_write.remove_prefix(n);
            if (s.to_write.empty()) s.close();
            return;
        }
        // With a cap of 100, 90 bytes stored and 30 arriving, room is 10: 10 are kept and the
        // output is marked truncated. Reading goes on beyond the cap, so the child does not block
        // on a full pipe. Output that fits the cap exactly is not marked.
        const std::size_t room = s.into->size() < request.output_cap ? request.output_cap - s.into->size() : 0;
        const std::size_t keep = std::min<std::size_t>(room, n);
        s.into->append(s.buffer.data(), keep);
        if (keep < n) *s.truncated = true;
    };

    const std::optional<Clock::time_point> deadline =
        request.time_limit ? std::optional(Clock::now() + *request.time_limit) : std::nullopt;
    bool exited = false;
    bool timed_out = false;
    std::optional<ProcessError> failure;

    for (;;) {
        for (std::size_t i = 0; i < streams.size(); ++i) issue(i);
        const bool any_open =
            std::any_of(streams.begin(), streams.end(), [](const AsyncStream& s) { return s.open(); });
        // The exit alone is not enough: output may still be in the pipes, and a process the child
        // started may hold them open.
        if (exited && !any_open) break;

        DWORD timeout = INFINITE;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) {
                kill_tree(*started);
                // If the child had already exited, only a leftover holding a pipe was in the way.
                // The tree is killed but the call still succeeds, with the child's own exit code
                // and the output read so far.
                if (!exited) {
                    WaitForSingleObject(started->process.get(), 5000);
                    timed_out = true;
                }
                break;
            }
            // Rounded up, so 0.4 ms waits 1 ms; rounding down to 0 would spin until the deadline.
            timeout = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
        }

        std::array<HANDLE, 4> handles{};
        std::array<int, 4> owners{};  // -1: the process, else a stream index
        DWORD count = 0;
        // The handle of an ended process stays signalled and would wake every later wait, so it is
        // left out after the exit is seen. The set is still not empty: after the issue pass an
        // open stream has a pending operation, and with none open the loop has ended.
        if (!exited) {
            owners[count] = -1;
            handles[count++] = started->process.get();
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].pending) {
                owners[count] = static_cast<int>(i);
                handles[count++] = streams[i].event.get();
            }
        }
        const DWORD r = WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
        // The next round compares the clock with the deadline and does the killing there.
        if (r == WAIT_TIMEOUT) continue;
        if (r >= WAIT_OBJECT_0 + count) {
            // Recorded before the kill, which could change the last error.
            failure = last_error(ProcessErrorKind::failed);
            kill_tree(*started);
            WaitForSingleObject(started->process.get(), 5000);
            break;
        }
        const int owner = owners[r - WAIT_OBJECT_0];
        if (owner < 0) {
            exited = true;
        } else {
            complete(static_cast<std::size_t>(owner));
        }
    }
    // Cancels whatever is still pending before the buffers go out of scope.
    for (auto& s : streams) s.close();

    if (failure) return std::unexpected(*failure);
    // A timed-out run gives only the error; the output collected until then is dropped.
    if (timed_out) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::timed_out, timed_out_message(request.program, *request.time_limit)});
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(started->process.get(), &code)) {
        return std::unexpected(last_error(ProcessErrorKind::failed));
    }
    result.exit_code = static_cast<int>(code);
    return result;
}

// The child gets no standard handles and no job, and our process handle closes on return without
// affecting it. The caller is left with the id alone, so nothing here can wait for the child or
// end it.
std::expected<std::uint32_t, ProcessError> WinProcessRunner::start_detached(const ProcessRequest& request) {
    auto started = create_process(request, nullptr, false);
    if (!started) return std::unexpected(started.error());
    return started->pid;
}

std::expected<std::unique_ptr<ChildProcess>, ProcessError> WinProcessRunner::spawn_piped(
    const ProcessRequest& request) {
    // Only standard output is piped; input and error output go to the null device whatever the
    // request says about them.
    if (request.out != Output::capture) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::refused, "A piped child needs its standard output captured"});
    }
    auto in = open_null(false);
    if (!in) return std::unexpected(in.error());
    auto err = open_null(true);
    if (!err) return std::unexpected(err.error());
    auto out = make_sync_pipe_for_reading();
    if (!out) return std::unexpected(out.error());
    std::array<HANDLE, 3> stdio{in->get(), out->theirs.get(), err->get()};
    auto started = create_process(request, &stdio, true);
    if (!started) return std::unexpected(started.error());
    // With our copy of the write end closed, the reader can reach the end of the stream once the
    // child's side is done.
    out->theirs.reset();
    return std::make_unique<WinChild>(std::move(*started), std::move(out->ours));
}

// All three standard handles are the null device, so there is no pipe to drain and the caller only
// polls for the end of the tree.
std::expected<std::unique_ptr<TreeChild>, ProcessError> WinProcessRunner::spawn_tree(const ProcessRequest& request) {
    auto in = open_null(false);
    if (!in) return std::unexpected(in.error());
    auto out = open_null(true);
    if (!out) return std::unexpected(out.error());
    auto err = open_null(true);
    if (!err) return std::unexpected(err.error());
    std::array<HANDLE, 3> stdio{in->get(), out->get(), err->get()};
    auto started = create_process(request, &stdio, true);
    if (!started) return std::unexpected(started.error());
    return std::make_unique<WinTreeChild>(std::move(*started));
}

}  // namespace

// Separate runners still share the creation lock, so their process starts are serialised against
// each other.
std::unique_ptr<ProcessRunner> make_process_runner(ProcessRunnerConfig) { return std::make_unique<WinProcessRunner>(); }

}  // namespace od::platform
