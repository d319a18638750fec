/*
 * Wraps another runner so that requests to start a child first pass through left_for, which
 * measures the time to a deadline fixed at construction. With time left the request goes on to the
 * inner runner, otherwise it fails as timed_out without reaching it.
 */
#include "platform/deadline_runner.h"

namespace od::platform {

std::string deadline_passed_message(const Program& program, std::chrono::milliseconds limit) {
    return program_display_name(program) + " was not started: the time of " + describe_duration(limit) +
           " for the whole operation had passed";
}

DeadlineRunner::DeadlineRunner(ProcessRunner& inner, const Clock& clock, std::chrono::milliseconds limit)
    : inner_(inner), clock_(clock), limit_(limit), deadline_(clock.now() + limit) {}

bool DeadlineRunner::expired() const { return clock_.now() >= deadline_; }

// The cast drops fractions of a millisecond, so with 0.4 ms left the request is already refused
// while expired() still says false. A returned value is therefore at least 1 ms.
std::expected<std::chrono::milliseconds, ProcessError> DeadlineRunner::left_for(const Program& program) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_.now());
    if (left <= std::chrono::milliseconds::zero()) {
        return std::unexpected(ProcessError{ProcessErrorKind::timed_out, deadline_passed_message(program, limit_)});
    }
    return left;
}

std::expected<ProcessOutput, ProcessError> DeadlineRunner::run(const ProcessRequest& request) {
    auto left = left_for(request.program);
    if (!left) return std::unexpected(left.error());
    // With 15 s left, a request limited to 10 s goes through unchanged; one limited to 30 s, or
    // with no limit, runs as a copy limited to 15 s.
    if (request.time_limit && *request.time_limit <= *left) return inner_.run(request);
    ProcessRequest bounded = request;
    bounded.time_limit = *left;
    return inner_.run(bounded);
}

// The deadline only decides whether the child may start; the request's own time_limit is not
// shortened.
std::expected<std::uint32_t, ProcessError> DeadlineRunner::start_detached(const ProcessRequest& request) {
    if (auto left = left_for(request.program); !left) return std::unexpected(left.error());
    return inner_.start_detached(request);
}

std::expected<std::unique_ptr<ChildProcess>, ProcessError> DeadlineRunner::spawn_piped(const ProcessRequest& request) {
    if (auto left = left_for(request.program); !left) return std::unexpected(left.error());
    return inner_.spawn_piped(request);
}

std::expected<std::unique_ptr<TreeChild>, ProcessError> DeadlineRunner::spawn_tree(const ProcessRequest& request) {
    if (auto left = left_for(request.program); !left) return std::unexpected(left.error());
    return inner_.spawn_tree(request);
}

// Answers even after the deadline, as no child is started here.
std::expected<std::filesystem::path, ProcessError> DeadlineRunner::system_tool_path(const SystemTool& tool) const {
    return inner_.system_tool_path(tool);
}

}  // namespace od::platform
