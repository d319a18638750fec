#include "shell/win/single_instance.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/error.h"
#include "platform/win/security_win.h"
#include "platform/win/unique_handle.h"
#include "shell/launch_codec.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace od::shell {

using platform::UniqueHandle;
using Clock = std::chrono::steady_clock;

struct WinSingleInstance::State {
    UniqueHandle mutex;
    std::vector<UniqueHandle> pipes;  // every instance the name allows, each served on its own
    UniqueHandle stop;
    std::mutex launch_mutex;  // one hand-over at a time reaches on_launch
    std::function<void(SecondLaunch)> on_launch;
    Timing timing;
    std::vector<JoinHandle<void>> threads;
};

namespace {

constexpr DWORD pipe_buffer = 64 * 1024;
// A peer that connects and says nothing holds its instance for the whole read bound; with several
// instances, each served on its own, a launch still finds a free one and is answered at once. All
// are made at the claim, so the name takes no instance of anyone else's.
constexpr DWORD pipe_instances = 4;
constexpr std::string_view log_target = "orvanesuite::shell";

std::string error_text(std::string_view what) { return std::string(what) + ": " + platform::last_os_error().text(); }

std::expected<std::wstring, std::string> user_sid_text() {
    auto sid = platform::current_user_sid();
    if (!sid) return std::unexpected("cannot read the user's SID: " + sid.error().text());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid->data(), &text)) return std::unexpected(error_text("cannot write the user's SID"));
    std::wstring out(text);
    LocalFree(text);
    return out;
}

DWORD remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

struct IoOutcome {
    bool complete = false;  // finished without error
    DWORD error = 0;        // otherwise why (ERROR_MORE_DATA: a part of a longer message arrived)
    DWORD bytes = 0;
};

// Waits for an overlapped operation that `started` (the call's return value) began on `handle`,
// until `deadline` or until `stop` is set; an operation still running then is cancelled and
// waited out, so that `ov` and its buffer may go.
IoOutcome finish_io(HANDLE handle, OVERLAPPED& ov, BOOL started, HANDLE stop, Clock::time_point deadline) {
    if (!started) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) return IoOutcome{false, e, 0};
    }
    HANDLE events[2] = {ov.hEvent, stop};
    const DWORD waited = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, remaining_ms(deadline));
    DWORD bytes = 0;
    if (waited == WAIT_OBJECT_0) {
        if (GetOverlappedResult(handle, &ov, &bytes, FALSE)) return IoOutcome{true, 0, bytes};
        return IoOutcome{false, GetLastError(), bytes};
    }
    CancelIoEx(handle, &ov);
    GetOverlappedResult(handle, &ov, &bytes, TRUE);
    return IoOutcome{false, waited == WAIT_TIMEOUT ? static_cast<DWORD>(WAIT_TIMEOUT) : ERROR_OPERATION_ABORTED, 0};
}

bool write_message(HANDLE pipe, std::string_view bytes, HANDLE event, HANDLE stop, Clock::time_point deadline) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    const BOOL started = WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov);
    const IoOutcome out = finish_io(pipe, ov, started, stop, deadline);
    return out.complete && out.bytes == bytes.size();
}

// One whole message of at most `cap` bytes, or nothing.
std::optional<std::string> read_message(HANDLE pipe, std::size_t cap, HANDLE event, HANDLE stop,
                                        Clock::time_point deadline) {
    std::string message;
    std::vector<char> buffer(pipe_buffer);
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        const BOOL started = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov);
        const IoOutcome out = finish_io(pipe, ov, started, stop, deadline);
        if (!out.complete && out.error != ERROR_MORE_DATA) return std::nullopt;
        message.append(buffer.data(), out.bytes);
        if (message.size() > cap) return std::nullopt;
        if (out.complete) return message;
    }
}

// Serves one connected peer: a whole, well-formed hand-over is answered "ok" and given back.
std::optional<SecondLaunch> take_launch(WinSingleInstance::State& state, HANDLE pipe, HANDLE event) {
    const auto deadline = Clock::now() + state.timing.io;
    auto bytes = read_message(pipe, max_launch_message, event, state.stop.get(), deadline);
    if (!bytes) return std::nullopt;
    auto launch = decode_launch(*bytes);
    if (!launch) return std::nullopt;
    if (!write_message(pipe, "ok", event, state.stop.get(), Clock::now() + state.timing.io)) return std::nullopt;
    // Disconnecting drops what the peer has not read yet: wait (bounded) until it closes its end.
    char rest[16];
    OVERLAPPED ov{};
    ov.hEvent = event;
    const BOOL started = ReadFile(pipe, rest, sizeof rest, nullptr, &ov);
    (void)finish_io(pipe, ov, started, state.stop.get(), Clock::now() + state.timing.io);
    return launch;
}

// Serves one instance of the pipe, one peer after the other, until the listener stops.
void listen(std::shared_ptr<WinSingleInstance::State> state, HANDLE pipe) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
        log::error(log_target, error_text("Single-instance listener cannot make its event"));
        return;
    }
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        const BOOL connected = ConnectNamedPipe(pipe, &ov);
        const DWORD e = connected ? ERROR_SUCCESS : GetLastError();
        if (!connected && e == ERROR_IO_PENDING) {
            // Waiting for the next launch is not a wait on a peer: it lasts until one comes or the
            // listener stops.
            HANDLE events[2] = {state->stop.get(), event.get()};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                CancelIoEx(pipe, &ov);
                DWORD ignored = 0;
                GetOverlappedResult(pipe, &ov, &ignored, TRUE);
                return;
            }
            DWORD ignored = 0;
            if (!GetOverlappedResult(pipe, &ov, &ignored, FALSE)) {
                DisconnectNamedPipe(pipe);
                continue;
            }
        } else if (!connected && e != ERROR_PIPE_CONNECTED) {
            if (e == ERROR_NO_DATA) {  // the peer came and went already
                DisconnectNamedPipe(pipe);
                continue;
            }
            log::error(log_target, "Single-instance listener stopped: " + platform::os_error(e).text());
            return;
        }
        std::optional<SecondLaunch> launch = take_launch(*state, pipe, event.get());
        DisconnectNamedPipe(pipe);
        if (WaitForSingleObject(state->stop.get(), 0) == WAIT_OBJECT_0) return;
        if (launch) {
            std::lock_guard lock(state->launch_mutex);
            state->on_launch(std::move(*launch));
        } else {
            log::warn(log_target, "Single-instance: a hand-over was refused (incomplete, malformed or too slow)");
        }
    }
}

// Whether the process serving the pipe runs as this user: a program of another user that took the
// pipe's name must not receive this launch's arguments.
bool served_by_this_user(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return false;
    auto theirs = platform::process_user_sid(process.get());
    auto ours = platform::current_user_sid();
    return theirs && ours && *theirs == *ours;
}

std::expected<void, std::string> hand_over(const std::wstring& name, const SecondLaunch& launch,
                                           const WinSingleInstance::Timing& timing) {
    const auto deadline = Clock::now() + timing.connect;
    UniqueHandle pipe;
    for (;;) {
        // Identification only: the running instance may learn who connects, never act as it.
        pipe =
            UniqueHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.valid()) break;
        const DWORD e = GetLastError();
        if (e != ERROR_PIPE_BUSY && e != ERROR_FILE_NOT_FOUND)
            return std::unexpected("cannot reach the running instance: " + platform::os_error(e).text());
        const DWORD left = remaining_ms(deadline);
        if (left == 0) return std::unexpected("the running instance did not answer");
        // Busy: another launch is being served. Not found: the instance is still starting.
        if (e == ERROR_PIPE_BUSY) {
            WaitNamedPipeW(name.c_str(), std::min<DWORD>(left, 250));
        } else {
            Sleep(std::min<DWORD>(left, 50));
        }
    }
    if (!served_by_this_user(pipe.get()))
        return std::unexpected("the single-instance pipe is served by a program of another user");
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr))
        return std::unexpected(error_text("cannot set up the single-instance pipe"));
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return std::unexpected(error_text("cannot make an event"));
    if (!write_message(pipe.get(), encode_launch(launch), event.get(), nullptr, Clock::now() + timing.io))
        return std::unexpected("the running instance did not take the launch");
    auto ack = read_message(pipe.get(), 16, event.get(), nullptr, Clock::now() + timing.io);
    if (!ack || *ack != "ok") return std::unexpected("the running instance did not take the launch");
    return {};
}

}  // namespace

std::expected<std::wstring, std::string> WinSingleInstance::pipe_name(std::string_view identifier) {
    auto sid = user_sid_text();
    if (!sid) return std::unexpected(sid.error());
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::unexpected(error_text("no session"));
    return L"\\\\.\\pipe\\" + text::to_wide(identifier) + L"." + std::to_wstring(session) + L"." + *sid;
}

std::expected<std::wstring, std::string> WinSingleInstance::mutex_name(std::string_view identifier) {
    auto sid = user_sid_text();
    if (!sid) return std::unexpected(sid.error());
    return L"Local\\" + text::to_wide(identifier) + L"." + *sid;
}

WinSingleInstance::WinSingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}

WinSingleInstance::~WinSingleInstance() {
    SetEvent(state_->stop.get());
    for (auto& thread : state_->threads) (void)thread.join();
}

std::expected<std::unique_ptr<WinSingleInstance>, std::string> WinSingleInstance::claim(
    std::string_view identifier, const SecondLaunch& launch, std::function<void(SecondLaunch)> on_launch,
    Timing timing) {
    auto mutex_text = mutex_name(identifier);
    if (!mutex_text) return std::unexpected(mutex_text.error());
    auto pipe = pipe_name(identifier);
    if (!pipe) return std::unexpected(pipe.error());

    platform::UserOnlySecurity mutex_security;
    if (auto built = mutex_security.build(MUTEX_ALL_ACCESS); !built)
        return std::unexpected("cannot make the single-instance access list: " + built.error().text());
    UniqueHandle mutex(CreateMutexW(mutex_security.attributes(), FALSE, mutex_text->c_str()));
    const DWORD mutex_error = GetLastError();
    if (!mutex.valid() && mutex_error != ERROR_ACCESS_DENIED)
        return std::unexpected("cannot create the single-instance mutex: " + platform::os_error(mutex_error).text());
    if (!mutex.valid() || mutex_error == ERROR_ALREADY_EXISTS) {
        // Another instance of this user's program runs in this session (or the name is taken by
        // something this user cannot open, which the pipe's owner check then tells apart).
        mutex.reset();
        if (auto handed = hand_over(*pipe, launch, timing); !handed) return std::unexpected(handed.error());
        return nullptr;
    }

    auto state = std::make_shared<State>();
    state->mutex = std::move(mutex);
    state->on_launch = std::move(on_launch);
    state->timing = timing;
    platform::UserOnlySecurity pipe_security;
    if (auto built = pipe_security.build(FILE_GENERIC_READ | FILE_GENERIC_WRITE); !built)
        return std::unexpected("cannot make the single-instance access list: " + built.error().text());
    // The first and only instance of the name: when a pipe of that name exists already, someone
    // else made it, and this program does not serve launches through a pipe it does not own. The
    // look comes first; the first-instance flag closes the gap between the look and the creation.
    if (WaitNamedPipeW(pipe->c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND)
        return std::unexpected("cannot create the single-instance pipe: another program holds its name");
    for (DWORD i = 0; i < pipe_instances; ++i) {
        const DWORD first = i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
        UniqueHandle instance(
            CreateNamedPipeW(pipe->c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             pipe_instances, pipe_buffer, pipe_buffer, 0, pipe_security.attributes()));
        if (!instance.valid()) return std::unexpected(error_text("cannot create the single-instance pipe"));
        state->pipes.push_back(std::move(instance));
    }
    state->stop = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->stop.valid()) return std::unexpected(error_text("cannot make an event"));
    // Owned from here on, so that the listeners started so far are stopped whatever happens next.
    auto owner = std::unique_ptr<WinSingleInstance>(new WinSingleInstance(state));
    for (const UniqueHandle& instance : state->pipes) {
        auto thread =
            od::spawn([state, pipe = instance.get()] { listen(state, pipe); }, ThreadOptions{"single-instance"});
        if (!thread) return std::unexpected("the single-instance listener cannot start: " + thread.error());
        state->threads.push_back(std::move(*thread));
    }
    return owner;
}

}  // namespace od::shell
