#pragma once
// Scripted stand-ins for every facility kelvix uses, for tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/platform/clock.h"
#include "sidecar/platform/console.h"
#include "sidecar/platform/firmware_tables.h"
#include "sidecar/platform/process_token.h"
#include "sidecar/platform/system_info.h"
#include "sidecar/src/register_access.h"

namespace od::kelvix::fake {

// Answers 'RSMB' with `answer` (header included). `claimed_size`, when set, is what the size
// query reports, to play a table that changes between the two calls.
class FirmwareTables final : public platform::FirmwareTables {
public:
    std::vector<std::uint8_t> answer;
    std::optional<std::uint32_t> claimed_size;
    int calls = 0;

    std::uint32_t read(std::uint32_t provider, std::uint32_t table_id, std::span<std::uint8_t> buffer) override;
};

// Start-up takes the system reader and the register access over and destroys them at shut-down,
// so what a test scripts into these two and reads back from them lives in a journal the test
// shares: the counts stay readable after the run has ended.
class SystemInfo final : public platform::SystemInfo {
public:
    struct Journal {
        std::optional<platform::ProcessorIdentity> identity;
        // One entry per refresh; the last one repeats.
        std::vector<std::vector<platform::ProcessorReading>> refreshes;
        std::optional<platform::MemoryStatus> memory;
        std::uint64_t physical_cores = 0;
        int refresh_count = 0;
    };
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    std::optional<platform::ProcessorIdentity> first_processor() override { return journal->identity; }
    std::vector<platform::ProcessorReading> refresh_processors() override;
    std::optional<platform::MemoryStatus> memory_status() override { return journal->memory; }
    std::uint64_t physical_core_count() override { return journal->physical_cores; }
};

class ProcessToken final : public platform::ProcessToken {
public:
    bool elevated = false;
    bool is_elevated() override { return elevated; }
};

// Time moves only when the program sleeps (or a test advances it); nothing ever waits.
class Clock final : public platform::Clock {
public:
    std::uint64_t file_time = platform::kUnixEpochFileTime;
    std::chrono::nanoseconds now{0};
    std::vector<std::chrono::nanoseconds> sleeps;
    // Runs after each sleep, e.g. to raise a stop request at a chosen moment.
    std::function<void()> on_sleep;

    std::uint64_t system_file_time() override { return file_time; }
    std::chrono::nanoseconds monotonic_now() override { return now; }
    void sleep_for(std::chrono::nanoseconds duration) override;
};

class Console final : public platform::Console {
public:
    std::vector<std::string> writes;
    std::string err;
    // Decides the outcome of each write_out (given the count of writes so far); success when
    // empty. A failed write is still recorded in `writes`.
    std::function<std::expected<void, platform::WriteFailure>(std::size_t)> outcome;
    // Runs after each write_out, e.g. to advance the clock or raise a stop request.
    std::function<void()> on_write;

    std::expected<void, platform::WriteFailure> write_out(std::string_view utf8) override;
    void write_err(std::string_view utf8) override { err += utf8; }
};

class StopSignal final : public platform::StopSignal {
public:
    std::shared_ptr<std::atomic<bool>> running;
    void install(std::shared_ptr<std::atomic<bool>> flag) override { running = std::move(flag); }
    void stopped() override {
        ++stopped_calls;
        if (on_stopped) on_stopped();
    }
    int stopped_calls = 0;
    std::function<void()> on_stopped;
    // What a Ctrl+C does.
    void raise() {
        if (running) running->exchange(false);
    }
};

class RegisterAccess final : public kelvix::RegisterAccess {
public:
    struct Journal {
        bool init_result = false;
        std::string status_text = "no ring0 driver available (install PawnIO for CPU/board sensors)";
        std::string chip = "none";
        std::vector<SuperIoReading> superio;
        std::optional<double> package_temp;
        std::vector<double> core_temps;
        Svi2Reading svi2;
        int init_calls = 0;
        int shutdown_calls = 0;
    };
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    bool init() override {
        ++journal->init_calls;
        return journal->init_result;
    }
    void shutdown() override { ++journal->shutdown_calls; }
    std::string status() override { return journal->status_text; }
    std::string superio_chip_name() override { return journal->chip; }
    std::vector<SuperIoReading> read_superio_sensors(std::size_t capacity) override;
    std::optional<double> read_package_temp() override { return journal->package_temp; }
    std::vector<double> read_core_temps(std::size_t capacity) override;
    Svi2Reading read_amd_svi2() override { return journal->svi2; }
};

}  // namespace od::kelvix::fake
