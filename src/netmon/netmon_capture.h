#pragma once
// The monitor's capture: the packet driver's handles, the kernel network trace and the workers
// that use them ("netmon-etw", "netmon-flow", "netmon-table", "netmon-pkt", "netmon-shaper",
// "netmon-flush"), the packet path from attribution through the rules to sending or holding each
// packet, and the teardown that sends every held packet before the handles close.
//
// start_capture and stop_capture expect the caller to hold the state's command lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "commands/app_handle.h"
#include "netmon/netmon_state.h"
#include "platform/kernel_trace.h"
#include "platform/packet_driver.h"

namespace od::netmon {

inline constexpr std::size_t kReceiveBuffer = 65'600;
inline constexpr std::size_t kFlowBuffer = 4'096;
inline constexpr std::uint64_t kLowPriorityCap = 524'288;  // bytes per second
inline constexpr std::uint64_t kPriorityWindowMs = 3'000;
inline constexpr std::size_t kPacingKeys = 4'096;
inline constexpr std::size_t kFlowTableLimit = 8'192;
inline constexpr std::uint64_t kShaperLimitBytes = 33'554'432;
inline constexpr std::uint64_t kShaperMaxWaitMs = 250;
inline constexpr std::uint64_t kProcessEntryAgeMs = 5'000;
// Due times stop here: a delay or pacing step of any size still gives an instant that can be
// compared and waited for (about 31,000 years on).
inline constexpr std::uint64_t kFarFutureUs = 1'000'000'000'000'000'000ULL;

// a + b, never past the far-future instant.
std::uint64_t add_time_us(std::uint64_t a, std::uint64_t b);
// milliseconds as microseconds, never past the far-future instant.
std::uint64_t ms_to_us(std::uint64_t ms);

struct CaptureTiming {
    // The workers' sleep between looks at the running flag; the save comes every `ticks_per_save`.
    std::chrono::milliseconds tick{1000};
    unsigned ticks_per_save = 60;
};

using DriverBinder =
    std::function<std::expected<std::shared_ptr<platform::PacketDriver>, std::string>(const std::filesystem::path&)>;

struct CaptureDeps {
    DriverBinder bind_driver;
    std::shared_ptr<platform::NetworkTrace> trace;
    CaptureTiming timing;
};

// One packet as the path sees it, after the headers were read.
struct PacketView {
    std::span<const std::uint8_t> bytes;
    const platform::PacketAddress* address = nullptr;
    platform::ParsedPacket parsed;
};

class Capture {
public:
    Capture(NetmonState& state, CaptureDeps deps);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Lifecycle (the caller holds the command lock).
    std::expected<void, std::string> start_capture(commands::AppHandle& app);
    void stop_capture();
    // A worker's fatal error: the text becomes the status error and the capture is torn down on
    // a thread of its own unless it was stopped or restarted meanwhile.
    void fail_capture(std::string message);
    // Takes the command lock and stops.
    void stop_on_exit();

    // Workers and their pieces, reachable for tests and benchmarks.
    void on_etw_event(const platform::NetworkTraceEvent& event);
    void refresh_endpoint_table();
    void flow_loop(platform::PacketHandle& handle);
    void packet_loop(platform::PacketDriver& driver, platform::PacketHandle& handle);
    void shaper_loop(platform::PacketHandle& handle);
    // The owning process of a packet (0 when none is found; `unknown_flow` counts it).
    std::uint32_t attribute(const platform::ParsedPacket& packet, bool outbound);
    // The rule of a process: its process-table entry while that is at most 5 s old, else its
    // identity's rule, remembered there. No process, or none that can be opened: no rule. A
    // process of another account gets no rule and is outside the device limits too: both come
    // from the signed-in user's file.
    struct PacketRule {
        Policy policy;
        bool device_limits = true;
    };
    PacketRule rule_of(std::uint32_t pid, std::uint64_t now_ms);
    // Sends, drops or holds one received packet.
    void handle_packet(platform::PacketDriver& driver, platform::PacketHandle& handle,
                       std::span<const std::uint8_t> bytes, const platform::PacketAddress& address);

    // Threads started by the running capture, by name, in start order.
    std::vector<std::string> worker_names();
    // Saves made by the watchdog since this object was made.
    std::uint64_t watchdog_saves() const { return watchdog_saves_.load(); }
    // Waits (real time) until no failure thread is pending; false after the timeout.
    bool wait_failures(std::chrono::milliseconds timeout);

    NetmonState& state;

private:
    void send_now(platform::PacketHandle& handle, std::span<const std::uint8_t> bytes,
                  const platform::PacketAddress& address);
    void stop_etw_session();
    // Today's day key, worked out once a second (packet path only).
    const std::string& today();
    void start_etw(std::optional<std::string>& note);
    void table_thread();
    void watchdog_thread();
    // Sleeps one tick unless the capture stops meanwhile; false once the running flag is clear.
    bool tick();

    struct Worker {
        std::string name;
        JoinHandle<void> thread;
    };

    CaptureDeps deps_;
    std::mutex library_lock_;
    std::shared_ptr<platform::PacketDriver> driver_;
    Locked<std::vector<std::shared_ptr<platform::PacketHandle>>> handles_;
    Locked<std::vector<Worker>> workers_;
    Locked<std::shared_ptr<platform::NetworkTraceSession>> session_;
    std::mutex tick_mutex_;
    std::condition_variable tick_wake_;
    std::atomic<std::uint64_t> watchdog_saves_{0};
    std::mutex failures_mutex_;
    std::condition_variable failures_done_;
    unsigned failures_pending_ = 0;
    std::int64_t day_second_ = 0;
    std::string day_text_;
};

// The process's capture over system_netmon() and the system's driver and trace.
Capture& system_capture();

// What netmon_start, netmon_stop and netmon_reconcile run, each under the state's command lock
// after the stored state is loaded, answering the status. Start clears the pause and saves; a
// capture that cannot start leaves its message as the monitor's error. Reconcile starts or stops
// the capture as the stored pause says.
std::expected<NetmonStatus, std::string> netmon_start(Capture& capture, commands::AppHandle& app);
std::expected<NetmonStatus, std::string> netmon_stop(Capture& capture, commands::AppHandle& app);
std::expected<NetmonStatus, std::string> netmon_reconcile(Capture& capture, commands::AppHandle& app);

// The exit sequence's call: stops a running capture, which saves.
void stop_netmon_on_exit();

}  // namespace od::netmon
