#pragma once
// The kelvix sensor sidecar as the main program sees it: the supervisor that finds, starts,
// watches, restarts and stops the sidecar and reads its record stream, and the store of its
// latest record with the freshness rule and the status the pages ask for.
//
// kelvix writes one sensor record per line (sidecar/src/record.h); the supervisor's stream reader
// parses every line that begins with "{" (hardware/sensor_record.h) and keeps the last good one
// with its arrival instant. Readers take that record only while it is at most 8 seconds old.
//
// Threads: one supervisor thread for the life of the supervisor, one stream reader thread per
// started child, the caller of stop() (the exit sequence), and any number of store readers. The
// child slot and the store have a lock each and are never held together.
//
// Timing comes from a Clock and a table (SidecarTiming), so tests run the watch loop, silence and
// back-off rules in milliseconds of real time or none at all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/poison_mutex.h"
#include "hardware/sensor_record.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/tool_file.h"
#include "records/record.h"

namespace od::hardware {

// The application logger's target of everything here.
inline constexpr std::string_view kelvix_log_target = "orvanesuite::kelvix";

// ---- Readings and status ---------------------------------------------------------------------

struct SensorDiskReading {
    std::string model;
    std::vector<std::string> volumes;
    std::string health_status;
    std::optional<float> temperature_c;
    std::optional<float> health_percent;
    std::optional<std::uint64_t> power_on_hours;
};

// What the rest of the program takes from a fresh record, in single precision.
struct SensorReadings {
    // per_core_temp_c when the record has any, else ccd_temp_c (which may be empty too).
    std::vector<float> core_temps_c;
    std::vector<SensorDiskReading> disks;
    std::optional<float> package_temp_c;
    std::optional<float> vcore_v;
    std::optional<float> vsoc_v;
    std::optional<float> package_power_w;
    std::optional<float> core_power_w;
    std::optional<float> vrm_temp_c;
    std::optional<float> system_temp_c;
    std::optional<float> chipset_temp_c;
    // From the first graphics adapter; all absent without one.
    std::optional<float> gpu_temp_c;
    std::optional<float> gpu_hotspot_c;
    std::optional<float> gpu_usage_percent;
    std::optional<float> gpu_vram_temp_c;
    std::optional<std::uint32_t> gpu_fan_rpm;
    std::optional<float> gpu_power_w;
    std::unordered_map<std::string, float> board_temps_c;
    std::unordered_map<std::string, float> board_voltages_v;
    std::unordered_map<std::string, std::uint32_t> board_fans_rpm;
    bool ring0_active = false;
    bool nvml_active = false;
};

SensorReadings readings_of(const SensorSnapshot& record);

// The reply of get_sensor_backends.
struct SensorServiceStatus {
    std::string ring0;
    bool ring0_active = false;
    bool nvml_active = false;
    bool elevated = false;
    bool streaming = false;                       // the record is at most 8 s old
    std::optional<std::uint64_t> last_update_ms;  // the record's age; null without one
    std::uint32_t respawns = 0;
    // Why the sidecar is not started at all, in words for the page; empty when it is.
    std::string not_started;
    friend bool operator==(const SensorServiceStatus&, const SensorServiceStatus&) = default;
};

constexpr auto describe(json::tag<SensorServiceStatus>) {
    using json::field;
    return json::record<SensorServiceStatus>(
        "SensorServiceStatus", field("ring0", &SensorServiceStatus::ring0),
        field("ring0_active", &SensorServiceStatus::ring0_active),
        field("nvml_active", &SensorServiceStatus::nvml_active), field("elevated", &SensorServiceStatus::elevated),
        field("streaming", &SensorServiceStatus::streaming),
        field("last_update_ms", &SensorServiceStatus::last_update_ms),
        field("respawns", &SensorServiceStatus::respawns), field("not_started", &SensorServiceStatus::not_started));
}

// A record may be shown while it is at most this old (8.000 s is still fresh).
inline constexpr std::chrono::seconds sensor_record_freshness{8};
bool is_fresh(std::chrono::nanoseconds age);
// Whole milliseconds, the rest dropped.
std::uint64_t age_in_ms(std::chrono::nanoseconds age);

// ---- The record store ------------------------------------------------------------------------

// The latest record with its arrival instant (the clock's monotonic time), and the count of
// restarts the supervisor scheduled. The supervisor's stream reader is the only writer.
class SensorStore {
public:
    explicit SensorStore(std::shared_ptr<platform::Clock> clock);

    // Replaces the stored record; it arrives now.
    void store(SensorSnapshot record);
    void clear();
    // Time since the stored record arrived; nothing when none is stored.
    std::optional<std::chrono::nanoseconds> age();

    // The readings of the stored record while it is fresh, copied under the lock.
    std::optional<SensorReadings> latest();
    // With the lock unusable (a holder failed inside): every field empty and respawns 0.
    SensorServiceStatus status();

    void count_respawn() { respawns_.fetch_add(1); }
    // The supervisor refused to start the sidecar; the page shows why.
    void set_not_started(std::string why);
    std::uint32_t respawns() const { return respawns_.load(); }

    platform::Clock& clock() { return *clock_; }

private:
    struct Stored {
        SensorSnapshot record;
        platform::Clock::Monotonic arrived;
    };
    std::shared_ptr<platform::Clock> clock_;
    PoisonMutex<std::optional<Stored>> slot_;
    std::atomic<std::uint32_t> respawns_{0};
    PoisonMutex<std::string> not_started_;
};

// The program's store (created on first use, never destroyed), fed by the program's supervisor.
std::shared_ptr<SensorStore> sensor_store();
// The readings of the program's store while its record is fresh.
std::optional<SensorReadings> latest_sensor_snapshot();
// The status of the program's store; the body of get_sensor_backends.
SensorServiceStatus sensor_backend_status();

// ---- The supervisor --------------------------------------------------------------------------

struct SidecarTiming {
    std::chrono::nanoseconds tick = std::chrono::milliseconds(500);  // the watch loop's period
    // A running sidecar whose latest record is older than this is silent ...
    std::chrono::nanoseconds silence_limit = std::chrono::seconds(20);
    // ... and so is one that has not written a record this long after its start.
    std::chrono::nanoseconds first_record_limit = std::chrono::seconds(45);
    // A back-off of n seconds sleeps n of these.
    std::chrono::nanoseconds second = std::chrono::seconds(1);
    // A run shorter than this counts as a failure.
    std::chrono::nanoseconds short_run = std::chrono::seconds(60);
};

// Consecutive short runs after which the supervisor gives up.
inline constexpr std::uint32_t sidecar_failure_limit = 10;

// The arguments kelvix is started with: compact one-line records every 1500 ms.
inline const std::vector<std::string>& sidecar_arguments() {
    static const std::vector<std::string> args{"--json", "--interval", "1500"};
    return args;
}

// The sidecar's file name: kelvix.exe on Windows, kelvix in the Linux build.
std::string_view sidecar_file_name();

// The first existing one (a folder counts) of <dir>/resources/kelvix/<name>, <dir>/kelvix/<name>
// and <dir>/<name>.
std::optional<std::filesystem::path> locate_sidecar(const std::filesystem::path& resource_dir);

// Whether a running sidecar is to be ended as silent: its record is older than the silence
// limit, or it has none and was started longer ago than the first-record limit.
bool sidecar_is_silent(std::optional<std::chrono::nanoseconds> record_age, std::chrono::nanoseconds since_launch,
                       const SidecarTiming& timing);

// What follows a run of the given length after `failures` consecutive short runs.
struct RestartStep {
    bool give_up = false;
    std::uint32_t failures = 0;      // the new count (a long run restarts it at 1)
    std::uint32_t wait_seconds = 0;  // 2, 4, 8, then 16
};
RestartStep next_restart(std::chrono::nanoseconds run_length, std::uint32_t failures, const SidecarTiming& timing);

struct SidecarEnvironment {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<SensorStore> store;
    // Ends the sidecars that an earlier run of the program left behind, before the first start.
    std::shared_ptr<platform::ProcessList> processes;
    // The runner that starts the sidecar from its folder (the Linux stand-in starts programs
    // only from folders it is given).
    std::function<std::shared_ptr<platform::ProcessRunner>(const std::filesystem::path& folder)> runner_for;
    SidecarTiming timing;
    // How the sidecar file is checked before it is started (and held while the supervisor runs):
    // the program asks for a folder only administrators can change and the digest the build
    // recorded of kelvix (recorded_sidecar_digest).
    platform::FileRule sidecar_rule;
};

// The size and digest of the kelvix this build ships, which the program's entry records before
// anything starts; until then nothing matches.
void record_sidecar_digest(std::optional<platform::FileDigest> digest);
std::optional<platform::FileDigest> recorded_sidecar_digest();

// The program's environment: the system clock, the program's store, this system's process
// list and runner, and the protected place and recorded digest for the sidecar file.
SidecarEnvironment default_sidecar_environment();

class SidecarSupervisor : public std::enable_shared_from_this<SidecarSupervisor> {
public:
    explicit SidecarSupervisor(SidecarEnvironment environment);

    // Starts run() on a detached thread of its own and returns at once. Only the first call
    // starts anything; a supervisor is never restarted. The error says why the thread could not
    // be created.
    std::expected<void, std::string> start(std::filesystem::path resource_dir);

    // The supervisor thread's body: returns when the sidecar is missing, after stop(), or on
    // giving up. Before its first start it ends the leftovers of the sidecar file: processes of
    // this user whose parent has ended (platform/process_list.h). Tests call it directly.
    void run(const std::filesystem::path& resource_dir);

    // At exit: no more restarts, and the running child is ended. Nothing else: another user's
    // sidecar, or a kelvix a user started by hand, runs the same file and is not ours to end.
    void stop();

    // Ends the running child, if any, without stopping the supervisor.
    void kill_child();

    // The stream reader's body: parses and stores the records of one child until its output
    // ends.
    void read_stream(std::unique_ptr<platform::LineReader> output);

    bool stopping() const { return stop_.load(); }
    SensorStore& store() { return *env_.store; }
    // The running child's process id.
    std::optional<std::uint32_t> child_pid();

private:
    // One attempt from the launch to the end of its run (steps of the loop up to the cleanup).
    void attempt(platform::ProcessRunner& runner, const platform::HeldFile& exe);
    void watch(platform::Clock::Monotonic launched_at);
    void end_leftovers(const std::filesystem::path& exe);

    SidecarEnvironment env_;
    PoisonMutex<std::unique_ptr<platform::ChildProcess>> child_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> parse_error_logged_{false};
    std::atomic<bool> started_{false};
};

// The program's supervisor (created on first use, never destroyed).
std::shared_ptr<SidecarSupervisor> sidecar_supervisor();

// Set-up: starts the program's supervisor for the resource folder. Raises the fatal error
// "failed to spawn thread" when its thread cannot be created.
void start_sidecar_supervisor(std::filesystem::path resource_dir);
// Exit sequence: stops the program's supervisor and ends its sidecar.
void stop_sidecar();

}  // namespace od::hardware
