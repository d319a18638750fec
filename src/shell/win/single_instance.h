#pragma once
// Single instance on Windows: a named mutex in the user's session namespace ("Local\...") tells
// whether this user's program already runs in this session; a named pipe, whose access list
// admits only this user, carries a second launch's arguments and working folder to it.
//
// The running instance makes every instance the pipe's name allows (a few) and serves each on a
// thread of its own, so a peer that holds one and says nothing keeps no launch out. It treats
// hand-overs as hostile: one message of at most max_launch_message bytes, every wait bounded, the
// reply only after a whole, well-formed message. A second launch hands over only to a pipe served by a process of the
// same user, so a program of another user that took the name first never sees its arguments (a sign-in link carries a
// one-time code).

#include "shell/desktop.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace od::shell {

class WinSingleInstance {
public:
    struct Timing {
        // How long a second launch waits for the running instance's pipe (it may be starting).
        std::chrono::milliseconds connect{5000};
        // Every read and write on the pipe, either side.
        std::chrono::milliseconds io{3000};
    };

    // Becomes the primary instance and gives its listener, which calls on_launch on a thread of
    // its own for every hand-over, one at a time (on_launch must not wait for the window thread:
    // the listener's owner may be waiting for it to stop); or hands launch to the running instance
    // and gives null. identifier names the mutex and the pipe, together with the user's SID and, for the
    // pipe, the session.
    static std::expected<std::unique_ptr<WinSingleInstance>, std::string> claim(
        std::string_view identifier, const SecondLaunch& launch, std::function<void(SecondLaunch)> on_launch,
        Timing timing);
    static std::expected<std::unique_ptr<WinSingleInstance>, std::string> claim(
        std::string_view identifier, const SecondLaunch& launch, std::function<void(SecondLaunch)> on_launch) {
        return claim(identifier, launch, std::move(on_launch), Timing{});
    }

    // Stops the listener (a hand-over in progress is cut off) and gives up the name.
    ~WinSingleInstance();
    WinSingleInstance(const WinSingleInstance&) = delete;
    WinSingleInstance& operator=(const WinSingleInstance&) = delete;

    // The names for this user: the mutex "Local\<identifier>.<SID>" and the pipe
    // "\\.\pipe\<identifier>.<session>.<SID>" (pipe names are machine-wide, mutexes per session).
    static std::expected<std::wstring, std::string> mutex_name(std::string_view identifier);
    static std::expected<std::wstring, std::string> pipe_name(std::string_view identifier);

    struct State;

private:
    explicit WinSingleInstance(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace od::shell
