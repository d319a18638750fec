#pragma once
// The process-wide flags through which the shell and the long-lived workers of other subsystems
// coordinate: one-byte atomic booleans with sequentially consistent access, all false at start.

#include <atomic>

namespace od::shell {

struct ProcessFlags {
    std::atomic<bool> start_hidden{false};
    std::atomic<bool> app_exiting{false};
    std::atomic<bool> overlay_visible{false};
    std::atomic<bool> overlay_worker_started{false};
    std::atomic<bool> sidecar_stopping{false};

    void reset();  // tests only: back to the state at start
};

ProcessFlags& flags();

}  // namespace od::shell
