#pragma once
// Job numbers and the texts of failed jobs.
//
// Every task, blocking job and synchronous call gets a number from one process-wide counter, so
// that a failure text names exactly one piece of work.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/catalogue.h"

namespace od {
struct PanicInfo;
}

namespace od::commands {

using JobId = std::uint64_t;

// The next number of the process-wide counter (starts at 1, never repeats).
JobId next_job_id() noexcept;

// Why a job ended without delivering its result.
struct JobFailure {
    enum class Kind { panicked, cancelled };

    JobId id = 0;
    Kind kind = Kind::panicked;
    std::optional<std::string> message;  // the panic's text, when it carried one

    static JobFailure cancelled(JobId id);
    static JobFailure panicked(JobId id, const PanicInfo& info);

    // The pool's own description: "task <id> panicked with message \"<escaped text>\"",
    // "task <id> panicked" or "task <id> was cancelled".
    std::string description() const;

    // The text the page receives for this failure in the given form.
    std::string text(FailureForm form) const;
};

}  // namespace od::commands
