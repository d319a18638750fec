// Host stand-in for starting programs.
//
// The host is not Windows and this code runs as root: it starts nothing that it finds on PATH
// and no host tool by name. A "system tool" is whatever the configured tools folder holds under
// that name (tests put small scripts there); without a tools folder the tool is simply not
// available. Programs by absolute path run only from the allowed folders.
//
// Every child gets the environment of platform/child_environment.h, never this process's own.
//
// Each child leads a process group of its own, and a time-out or kill() ends the group and every
// process still below the child (kill_tree), the way a job object does on Windows.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "platform/child_environment.h"
#include "platform/error.h"
#include "platform/linux/unique_fd.h"
#include "platform/process.h"

namespace od::platform {

namespace {

using Clock = std::chrono::steady_clock;

ProcessError errno_error(ProcessErrorKind kind, int err) {
    OsError os = os_error_from_errno(err);
    return ProcessError{kind, os.text(), os.code};
}

using Fd = UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, ProcessError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error(ProcessErrorKind::failed, errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// waitpid that retries after signals. Gives the raw status, or -1 with errno set.
pid_t wait_for(pid_t pid, int* status, int flags) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, flags);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end this whole program.
// The signal is blocked around the write and a SIGPIPE that the write raised is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending_before;
    sigpending(&pending_before);
    const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return n;
}

bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string not_available(std::string_view name) { return std::string(name) + " is not available on this system"; }

// Fields 3 to 5 of a process's stat line (the kernel's own file). The command name before them
// may hold blanks and parentheses, so they are read after its last ")".
struct StatHead {
    char state = 0;
    long parent = 0;
    long group = 0;
};
std::optional<StatHead> stat_head(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    StatHead head;
    if (!(fields >> head.state >> head.parent >> head.group)) return std::nullopt;
    return head;
}

// The parent of a process; -1 when it is gone or cannot be read.
pid_t parent_of(pid_t pid) {
    const auto head = stat_head(std::to_string(pid));
    return head ? static_cast<pid_t>(head->parent) : -1;
}

// The processes /proc shows whose parent is one of `parents` and that are not among them.
std::vector<pid_t> children_of(const std::set<pid_t>& parents) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0 || parents.contains(pid)) continue;
        if (parents.contains(parent_of(pid))) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Ends a child and everything below it. A signal to the child's process group misses what left
// the group (setpgid, or a session of its own through setsid), so the tree is also walked through
// the parent links in /proc: each descendant is stopped as it is found, so that none forks past
// the walk, then all of them are killed. A descendant is signalled through a pidfd opened while its
// parent is known to be in the tree, so a signal never reaches a process that was given a freed
// id; only the child's own descendants are ever signalled. A process whose parent in the tree
// ended before the walk (a daemon's double fork) was handed to init, is no longer below the child
// and is not reached. The child must not have been reaped yet. Gives the errno of the signal to the
// group, 0 when it was sent.
int kill_tree(pid_t child) {
    // The group id stays the child's until it is reaped; stopping it first keeps the group from
    // starting more processes while the walk runs.
    ::kill(-child, SIGSTOP);
    std::set<pid_t> tree{child};
    std::vector<Fd> held;
    std::vector<pid_t> unpinned;  // no pidfds on this kernel: signalled by id right after the check
    for (int round = 0; round < 64; ++round) {
        const std::vector<pid_t> found = children_of(tree);
        if (found.empty()) break;
        for (const pid_t pid : found) {
            Fd pinned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            // The id may have been freed and given again between the listing and the open.
            if (!tree.contains(parent_of(pid))) continue;
            tree.insert(pid);
            if (pinned.valid()) {
                ::syscall(SYS_pidfd_send_signal, pinned.get(), SIGSTOP, nullptr, 0);
                held.push_back(std::move(pinned));
            } else {
                ::kill(pid, SIGSTOP);
                unpinned.push_back(pid);
            }
        }
    }
    const int sent = ::kill(-child, SIGKILL) == 0 ? 0 : errno;
    for (const Fd& pinned : held) ::syscall(SYS_pidfd_send_signal, pinned.get(), SIGKILL, nullptr, 0);
    for (const pid_t pid : unpinned) ::kill(pid, SIGKILL);
    return sent;
}

// Everything posix_spawn needs, kept alive until the call returns.
struct SpawnSetup {
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
};

class LinuxLineReader final : public BufferedLineReader {
public:
    explicit LinuxLineReader(Fd fd) : fd_(std::move(fd)) {}

protected:
    long long read_some(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, size);
            if (n >= 0) return n;
            if (errno != EINTR) return -1;
        }
    }

private:
    Fd fd_;
};

class LinuxChild final : public ChildProcess {
public:
    LinuxChild(pid_t pid, Fd out) : pid_(pid), out_(std::move(out)) {}
    ~LinuxChild() override {
        // Collect it if it has ended; a running child is left running (released, not stopped).
        if (!reaped_) {
            int status = 0;
            wait_for(pid_, &status, WNOHANG);
        }
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    std::unique_ptr<LineReader> take_stdout() override {
        if (!out_.valid()) return nullptr;
        return std::make_unique<LinuxLineReader>(std::move(out_));
    }

    std::expected<std::optional<int>, ProcessError> try_wait() override {
        if (reaped_) return exit_code_;
        int status = 0;
        const pid_t r = wait_for(pid_, &status, WNOHANG);
        if (r < 0) return std::unexpected(errno_error(ProcessErrorKind::failed, errno));
        if (r == 0) return std::optional<int>{};
        set_exited(status);
        return exit_code_;
    }

    std::expected<int, ProcessError> wait() override {
        if (reaped_) return exit_code_;
        int status = 0;
        if (wait_for(pid_, &status, 0) < 0) {
            return std::unexpected(errno_error(ProcessErrorKind::failed, errno));
        }
        set_exited(status);
        return exit_code_;
    }

    std::expected<void, ProcessError> kill() override {
        // Until it is reaped the child's id cannot be reused, so the group id is still ours.
        if (reaped_) return {};
        if (const int err = kill_tree(pid_); err != 0 && err != ESRCH) {
            return std::unexpected(errno_error(ProcessErrorKind::failed, err));
        }
        return {};
    }

private:
    void set_exited(int status) {
        reaped_ = true;
        exit_code_ = exit_code_of(status);
    }

    pid_t pid_;
    Fd out_;
    bool reaped_ = false;
    int exit_code_ = 0;
};

// Whether a process of the group still runs. A helper that has ended stays in the group as a
// zombie until whoever inherited it collects it, which inside a container may take long or never
// happen, so zombies do not count. Without /proc, any member counts.
bool group_running(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return ::kill(-group, 0) == 0 || errno == EPERM;
    bool running = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const auto head = stat_head(e->d_name);
        if (head && head->group == group && head->state != 'Z' && head->state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

// The child leads its own process group; the group is the tree. The child is reaped as soon as
// it ends (its code kept), and the tree has ended once no process is left in the group.
class LinuxTreeChild final : public TreeChild {
public:
    explicit LinuxTreeChild(pid_t pid) : pid_(pid) {}
    ~LinuxTreeChild() override {
        if (reaped_) return;
        // Released while it runs: something still has to collect its exit.
        try {
            std::thread([p = pid_] {
                int status = 0;
                wait_for(p, &status, 0);
            }).detach();
        } catch (const std::system_error&) {}
    }

    std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    std::expected<std::optional<int>, ProcessError> poll_tree() override {
        if (!reaped_) {
            int status = 0;
            const pid_t r = wait_for(pid_, &status, WNOHANG);
            if (r < 0) return std::unexpected(errno_error(ProcessErrorKind::failed, errno));
            if (r == 0) return std::optional<int>{};
            reaped_ = true;
            exit_code_ = exit_code_of(status);
        }
        if (group_running(pid_)) return std::optional<int>{};
        return std::optional<int>(exit_code_);
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    int exit_code_ = 0;
};

// Every facility makes its own runner from the same setting, so a warning about the setting is
// logged once per process, not once per runner.
void warn_once(const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned.insert(message).second) return;
    }
    od::log::warn("orvanesuite::process", message);
}

class LinuxProcessRunner final : public ProcessRunner {
public:
    explicit LinuxProcessRunner(ProcessRunnerConfig config) {
        std::error_code ec;
        if (config.tools_dir) {
            const std::string shown = "the tools folder \"" + path_to_utf8(*config.tools_dir) + "\" (ORVANE_TOOLS_DIR)";
            // A relative folder would be looked up from wherever the program was started, which
            // would make that folder's programs the tools.
            if (!config.tools_dir->is_absolute()) {
                tools_problem_ = shown + " is not an absolute path";
            } else if (auto dir = std::filesystem::canonical(*config.tools_dir, ec); ec) {
                tools_problem_ = shown + " cannot be used: " + os_error_from(ec).text();
            } else {
                tools_dir_ = dir;
            }
            if (!tools_problem_.empty()) warn_once("No Windows tools: " + tools_problem_);
        }
        for (const auto& folder : config.allowed_folders) {
            auto dir = std::filesystem::canonical(folder, ec);
            if (!ec) allowed_.push_back(dir);
        }
        if (tools_dir_) allowed_.push_back(*tools_dir_);
    }

    std::expected<ProcessOutput, ProcessError> run(const ProcessRequest& request) override;
    std::expected<std::uint32_t, ProcessError> start_detached(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<ChildProcess>, ProcessError> spawn_piped(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<TreeChild>, ProcessError> spawn_tree(const ProcessRequest& request) override {
        auto pid = spawn(request, Streams{});
        if (!pid) return std::unexpected(pid.error());
        return std::make_unique<LinuxTreeChild>(*pid);
    }
    std::expected<std::filesystem::path, ProcessError> system_tool_path(const SystemTool& tool) const override {
        return resolve(tool);
    }

private:
    std::expected<std::filesystem::path, ProcessError> resolve(const Program& program) const;

    struct Streams {
        int in = -1;  // -1: the null device
        int out = -1;
        int err = -1;
    };
    std::expected<pid_t, ProcessError> spawn(const ProcessRequest& request, Streams streams) const;

    std::optional<std::filesystem::path> tools_dir_;
    // Why a tools folder that was given is not used; empty when there is none or it is used.
    std::string tools_problem_;
    std::vector<std::filesystem::path> allowed_;
};

std::expected<std::filesystem::path, ProcessError> LinuxProcessRunner::resolve(const Program& program) const {
    if (const auto* tool = std::get_if<SystemTool>(&program)) {
        if (auto place = system_tool_location(tool->name); !place) {
            return std::unexpected(ProcessError{ProcessErrorKind::refused, place.error()});
        }
        if (!tools_dir_) {
            std::string message = not_available(tool->name);
            if (!tools_problem_.empty()) message += ": " + tools_problem_;
            return std::unexpected(ProcessError{ProcessErrorKind::not_available, std::move(message), 2});
        }
        std::vector<std::string> candidates{tool->name};
        const std::string& n = tool->name;
        const bool has_exe =
            n.size() >= 4 && (n.compare(n.size() - 4, 4, ".exe") == 0 || n.compare(n.size() - 4, 4, ".EXE") == 0);
        if (has_exe) {
            candidates.push_back(n.substr(0, n.size() - 4));
        } else {
            candidates.insert(candidates.begin(), n + ".exe");
        }
        for (const auto& candidate : candidates) {
            auto path = *tools_dir_ / candidate;
            if (is_executable_file(path)) return path;
        }
        return std::unexpected(ProcessError{ProcessErrorKind::not_available, not_available(tool->name), 2});
    }

    const auto& given = std::get<ProgramPath>(program).path;
    const std::string shown = program_display_name(program);
    if (!given.is_absolute()) {
        return std::unexpected(ProcessError{ProcessErrorKind::refused, shown + " is not an absolute path"});
    }
    std::error_code ec;
    // Resolving links first: a link inside an allowed folder must not lead out of it.
    const auto real = std::filesystem::canonical(given, ec);
    if (ec) {
        return std::unexpected(ProcessError{ProcessErrorKind::not_available, not_available(shown), 2});
    }
    for (const auto& folder : allowed_) {
        if (path_is_within(real, folder)) {
            if (!is_executable_file(real)) {
                return std::unexpected(ProcessError{ProcessErrorKind::start_failed, os_error(5).text(), 5});
            }
            return real;
        }
    }
    return std::unexpected(ProcessError{ProcessErrorKind::refused,
                                        shown + " lies outside the folders this program may start programs from"});
}

std::expected<pid_t, ProcessError> LinuxProcessRunner::spawn(const ProcessRequest& request, Streams streams) const {
    auto path = resolve(request.program);
    if (!path) return std::unexpected(path.error());

    for (std::size_t i = 0; i < request.args.size(); ++i) {
        if (request.args[i].find('\0') != std::string::npos) {
            return std::unexpected(ProcessError{ProcessErrorKind::refused,
                                                "Argument " + std::to_string(i + 1) + " holds a NUL character"});
        }
    }
    if (request.raw_tail && request.raw_tail->find('\0') != std::string::npos) {
        return std::unexpected(ProcessError{ProcessErrorKind::refused, "The command text holds a NUL character"});
    }

    SpawnSetup setup;
    setup.argv_storage.push_back(path->native());
    for (const auto& arg : request.args) setup.argv_storage.push_back(arg);
    if (request.raw_tail) setup.argv_storage.push_back(*request.raw_tail);
    for (auto& s : setup.argv_storage) setup.argv.push_back(s.data());
    setup.argv.push_back(nullptr);

    auto environment = child_environment(request.env);
    if (!environment) return std::unexpected(ProcessError{ProcessErrorKind::refused, environment.error()});
    for (const auto& [name, value] : *environment) setup.env_storage.push_back(name + "=" + value);
    for (auto& s : setup.env_storage) setup.envp.push_back(s.data());
    setup.envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);

    auto route = [&](int fd, int target, int open_flags) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0);
        }
    };
    route(streams.in, STDIN_FILENO, O_RDONLY);
    route(streams.out, STDOUT_FILENO, O_WRONLY);
    route(streams.err, STDERR_FILENO, O_WRONLY);
    if (request.working_dir) {
        posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());
    }

    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // A checked open file runs from its descriptor: the kernel resolves the link to that very file.
    const std::string exec_path =
        request.open_program_file ? "/proc/self/fd/" + std::to_string(*request.open_program_file) : path->native();
    const int rc = ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, setup.argv.data(), setup.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(errno_error(ProcessErrorKind::start_failed, rc));
    return pid;
}

std::expected<ProcessOutput, ProcessError> LinuxProcessRunner::run(const ProcessRequest& request) {
    Pipe in_pipe, out_pipe, err_pipe;
    Streams streams;
    if (request.stdin_bytes) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in_pipe = std::move(*p);
        streams.in = in_pipe.read.get();
    }
    if (request.out == Output::capture) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        out_pipe = std::move(*p);
        streams.out = out_pipe.write.get();
    }
    if (request.err == Output::capture) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        err_pipe = std::move(*p);
        streams.err = err_pipe.write.get();
    }

    auto spawned = spawn(request, streams);
    if (!spawned) return std::unexpected(spawned.error());
    const pid_t pid = *spawned;
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();

    Fd in = std::move(in_pipe.write);
    Fd out = std::move(out_pipe.read);
    Fd err = std::move(err_pipe.read);
    if (in.valid()) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

    // A descriptor that becomes readable when the child ends, so that one poll covers both the
    // output and the exit. Without it (old kernels) the exit is checked every few milliseconds.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    ProcessOutput result;
    std::string_view to_write = request.stdin_bytes ? std::string_view(*request.stdin_bytes) : std::string_view();
    if (in.valid() && to_write.empty()) in.reset();

    const std::optional<Clock::time_point> deadline =
        request.time_limit ? std::optional(Clock::now() + *request.time_limit) : std::nullopt;
    bool exited = false;
    int status = 0;
    bool timed_out = false;

    auto drain = [&](Fd& fd, std::string& into, bool& truncated) {
        char buffer[65536];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = into.size() < request.output_cap ? request.output_cap - into.size() : 0;
            const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            into.append(buffer, keep);
            if (keep < static_cast<std::size_t>(n)) truncated = true;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
    };

    for (;;) {
        if (!exited) {
            const pid_t r = wait_for(pid, &status, WNOHANG);
            if (r == pid) {
                exited = true;
                pidfd.reset();
            } else if (r < 0) {
                const int saved = errno;
                kill_tree(pid);
                return std::unexpected(errno_error(ProcessErrorKind::failed, saved));
            }
        }
        if (exited && !in.valid() && !out.valid() && !err.valid()) break;

        int timeout_ms = -1;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) {
                // Everything still below the child goes: the child itself, or what it left behind
                // holding the pipes open, in its group or out of it. Once the child is reaped its id
                // may be another process's, and what it left is no longer below it: only the
                // group, whose id stays ours while a member lives, is signalled then.
                if (exited) {
                    ::kill(-pid, SIGKILL);
                } else {
                    kill_tree(pid);
                }
                if (!exited) {
                    wait_for(pid, &status, 0);
                    timed_out = true;
                }
                break;
            }
            timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
        }
        if (!exited && !out.valid() && !err.valid() && !in.valid() && !deadline) {
            if (wait_for(pid, &status, 0) < 0) {
                return std::unexpected(errno_error(ProcessErrorKind::failed, errno));
            }
            exited = true;
            continue;
        }
        if (!exited && !pidfd.valid()) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);

        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (in.valid()) {
            in_slot = static_cast<int>(count);
            fds[count++] = pollfd{in.get(), POLLOUT, 0};
        }
        if (out.valid()) {
            out_slot = static_cast<int>(count);
            fds[count++] = pollfd{out.get(), POLLIN, 0};
        }
        if (err.valid()) {
            err_slot = static_cast<int>(count);
            fds[count++] = pollfd{err.get(), POLLIN, 0};
        }
        if (!exited && pidfd.valid()) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};

        const int ready = ::poll(fds.data(), count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            if (exited) {
                ::kill(-pid, SIGKILL);
            } else {
                kill_tree(pid);
                wait_for(pid, &status, 0);
            }
            return std::unexpected(errno_error(ProcessErrorKind::failed, saved));
        }
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            if (fds[in_slot].revents & (POLLERR | POLLHUP)) {
                in.reset();
            } else {
                const ssize_t n =
                    write_without_sigpipe(in.get(), to_write.data(), std::min<std::size_t>(to_write.size(), 65536));
                if (n > 0) {
                    to_write.remove_prefix(static_cast<std::size_t>(n));
                    if (to_write.empty()) in.reset();
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    in.reset();  // the child stopped reading; what it got is what it gets
                }
            }
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0) drain(out, result.out, result.out_truncated);
        if (err_slot >= 0 && fds[err_slot].revents != 0) drain(err, result.err, result.err_truncated);
    }

    if (timed_out) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::timed_out, timed_out_message(request.program, *request.time_limit)});
    }
    result.exit_code = exit_code_of(status);
    return result;
}

std::expected<std::uint32_t, ProcessError> LinuxProcessRunner::start_detached(const ProcessRequest& request) {
    auto pid = spawn(request, Streams{});
    if (!pid) return std::unexpected(pid.error());
    // Nobody waits for it, but its exit still has to be collected or it stays a zombie.
    try {
        std::thread([p = *pid] {
            int status = 0;
            wait_for(p, &status, 0);
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the ended child lingers as a zombie until this process exits.
    }
    return static_cast<std::uint32_t>(*pid);
}

std::expected<std::unique_ptr<ChildProcess>, ProcessError> LinuxProcessRunner::spawn_piped(
    const ProcessRequest& request) {
    if (request.out != Output::capture) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::refused, "A piped child needs its standard output captured"});
    }
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    Streams streams;
    streams.out = out_pipe->write.get();
    auto pid = spawn(request, streams);
    if (!pid) return std::unexpected(pid.error());
    out_pipe->write.reset();
    return std::make_unique<LinuxChild>(*pid, std::move(out_pipe->read));
}

}  // namespace

std::unique_ptr<ProcessRunner> make_process_runner(ProcessRunnerConfig config) {
    return std::make_unique<LinuxProcessRunner>(std::move(config));
}

}  // namespace od::platform
