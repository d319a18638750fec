#pragma once
// A scripted raw-mouse source: run() answers the scripted start and then waits for stop();
// tests hand reports in with emit(), on their own thread, as the system would deliver them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/raw_mouse.h"

namespace od::platform {

class FakeRawMouseSource : public RawMouseSource {
public:
    // Scripted answers: an error ends the start; a delay holds the start report back until
    // release_start() (a window that starts late).
    std::optional<std::string> start_error;
    bool hold_start = false;

    void run(const Started& started, const Report& report) override;
    void stop() override;

    void release_start();
    // Delivers a report while running; false when the source is not running.
    bool emit(RawMouseReport report);
    bool wait_until_ended(std::chrono::milliseconds limit);
    bool running() const;
    bool stop_asked() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Report report_;
    bool released_ = false;
    bool running_ = false;
    bool stopped_ = false;
    bool ended_ = false;
};

// Hands out the sources it makes, newest last.
struct FakeRawMouse {
    std::vector<std::shared_ptr<FakeRawMouseSource>> made;
    std::optional<std::string> next_error;
    bool next_hold = false;
    std::mutex mutex;
    RawMouseFactory factory();
    std::shared_ptr<FakeRawMouseSource> latest();
};

}  // namespace od::platform
