#include "sidecar/platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace od::kelvix::platform {
namespace {

WriteFailure failure_from_errno(int err) {
    return WriteFailure{err == EPIPE, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

std::expected<void, WriteFailure> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failure_from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

class StdioConsole final : public Console {
public:
    std::expected<void, WriteFailure> write_out(std::string_view utf8) override {
        return write_all(STDOUT_FILENO, utf8);
    }
    void write_err(std::string_view utf8) override { (void)write_all(STDERR_FILENO, utf8); }
};

// The flag the signal handler clears. The owning pointer keeps it alive; the handler only ever
// touches the lock-free raw pointer.
std::shared_ptr<std::atomic<bool>> g_running_owner;
std::atomic<std::atomic<bool>*> g_running{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    if (std::atomic<bool>* flag = g_running.load()) flag->exchange(false);
}

class SignalStop final : public StopSignal {
public:
    void install(std::shared_ptr<std::atomic<bool>> running) override {
        g_running.store(running.get());
        g_running_owner = std::move(running);  // the previous flag, if any, is released here
        struct sigaction action{};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // The terminal closing: the same orderly stop as a console window closed on Windows.
        ::sigaction(SIGHUP, &action, nullptr);
    }
    // The signals only clear the flag; the process then ends on its own after the stop.
    void stopped() override {}
};

}  // namespace

std::unique_ptr<Console> open_console() { return std::make_unique<StdioConsole>(); }

std::unique_ptr<StopSignal> open_stop_signal() { return std::make_unique<SignalStop>(); }

}  // namespace od::kelvix::platform
