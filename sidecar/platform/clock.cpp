/*
 * Backs the Clock interface with the host: monotonic time and sleeping come from the standard
 * library, while the file time comes from a function that each platform directory defines for
 * itself.
 */
#include "sidecar/platform/clock.h"

#include <thread>

namespace od::kelvix::platform {

std::uint64_t host_system_file_time();  // win/ or linux/

namespace {

class HostClock final : public Clock {
public:
    std::uint64_t system_file_time() override { return host_system_file_time(); }
    std::chrono::nanoseconds monotonic_now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::unique_ptr<Clock> open_clock() { return std::make_unique<HostClock>(); }

}  // namespace od::kelvix::platform
