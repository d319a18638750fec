/*
 * Keeps one ProcessFlags for the whole process, built on first use; reset sets its five flags to
 * false.
 */
#include "shell/flags.h"

namespace od::shell {

static_assert(sizeof(std::atomic<bool>) == 1);

ProcessFlags& flags() {
    static ProcessFlags f;
    return f;
}

void ProcessFlags::reset() {
    start_hidden.exchange(false);
    app_exiting.exchange(false);
    overlay_visible.exchange(false);
    overlay_worker_started.exchange(false);
    sidecar_stopping.exchange(false);
}

}  // namespace od::shell
