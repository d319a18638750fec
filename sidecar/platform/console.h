#pragma once
// Standard output and error, and the stop request that a console control event (or, on Linux,
// SIGINT, SIGTERM and SIGHUP) makes.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace od::kelvix::platform {

struct WriteFailure {
    // The reading end of the pipe is gone: nothing written from now on can arrive.
    bool pipe_closed = false;
    // The system's description, e.g. "Broken pipe (os error 32)".
    std::string description;
};

class Console {
public:
    virtual ~Console() = default;
    // Writes the whole UTF-8 text to standard output, unbuffered. A console shows it through the
    // wide-character output; a pipe or file gets the UTF-8 bytes.
    virtual std::expected<void, WriteFailure> write_out(std::string_view utf8) = 0;
    // Best effort; used only for the messages of an abnormal end.
    virtual void write_err(std::string_view utf8) = 0;
};

class StopSignal {
public:
    virtual ~StopSignal() = default;
    // Puts `running` into the process-wide slot and starts handling stop requests: each one
    // clears the flag and nothing else. Until this is called the system's default handling
    // applies. A flag already in the slot is replaced, and the stop counts as not yet over.
    virtual void install(std::shared_ptr<std::atomic<bool>> running) = 0;
    // The orderly stop is over: the reset sequence is written and the back ends are closed. On
    // Windows the system ends the process as soon as the handler of a closed console, a log-off
    // or a shut-down returns, so that handler waits for this (within the system's grace period)
    // before it returns; elsewhere the process ends by itself and nothing waits.
    virtual void stopped() = 0;
};

std::unique_ptr<Console> open_console();
std::unique_ptr<StopSignal> open_stop_signal();

}  // namespace od::kelvix::platform
