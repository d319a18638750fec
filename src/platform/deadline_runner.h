#pragma once
// One time limit for a whole command of many children.
//
// Each child's own limit bounds that child alone, so a command that starts a score of them, all of
// which hang, would wait for the sum of their limits. A DeadlineRunner over the command's runner
// holds every child waited for to one deadline: a run gets what is left of the time as its limit
// where that is shorter than its own; once the time is up nothing more is started and each request
// fails as timed out. Children nobody waits for (start_detached, spawn_piped, spawn_tree) start
// while time is left. Safe for concurrent use when the runner below is.

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"

namespace od::platform {

class DeadlineRunner final : public ProcessRunner {
public:
    // The time starts now; `inner` and `clock` outlive this runner.
    DeadlineRunner(ProcessRunner& inner, const Clock& clock, std::chrono::milliseconds limit);

    // Whether the time is up.
    bool expired() const;
    std::chrono::milliseconds limit() const { return limit_; }

    std::expected<ProcessOutput, ProcessError> run(const ProcessRequest& request) override;
    std::expected<std::uint32_t, ProcessError> start_detached(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<ChildProcess>, ProcessError> spawn_piped(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<TreeChild>, ProcessError> spawn_tree(const ProcessRequest& request) override;
    std::expected<std::filesystem::path, ProcessError> system_tool_path(const SystemTool& tool) const override;

private:
    // What is left of the time, or the error of a request that came too late.
    std::expected<std::chrono::milliseconds, ProcessError> left_for(const Program& program) const;

    ProcessRunner& inner_;
    const Clock& clock_;
    std::chrono::milliseconds limit_;
    Clock::Monotonic deadline_;
};

// "<program> was not started: the time of <duration> for the whole operation had passed".
std::string deadline_passed_message(const Program& program, std::chrono::milliseconds limit);

}  // namespace od::platform
