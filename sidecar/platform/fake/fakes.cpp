/*
 * Answers firmware, processor, clock, console and register calls from what a test has set, and
 * records sleeps, writes and call counts. Hooks run after the state has changed, so they see the
 * finished step.
 */
#include "sidecar/platform/fake/fakes.h"

#include <algorithm>
#include <cstring>

namespace od::kelvix::fake {

std::uint32_t FirmwareTables::read(std::uint32_t provider, std::uint32_t, std::span<std::uint8_t> buffer) {
    ++calls;
    if (provider != platform::kProviderRsmb || answer.empty()) return 0;
    // Only the size query, made with an empty buffer, gets the claimed size.
    if (buffer.empty() && claimed_size) return *claimed_size;
    const auto size = static_cast<std::uint32_t>(answer.size());
    // Too small a buffer gets the needed size and no data, so callers must compare the result with
    // their buffer.
    if (buffer.size() < answer.size()) return size;
    std::memcpy(buffer.data(), answer.data(), answer.size());
    return size;
}

std::vector<platform::ProcessorReading> SystemInfo::refresh_processors() {
    const int index = journal->refresh_count++;
    const auto& refreshes = journal->refreshes;
    if (refreshes.empty()) return {};
    return refreshes[std::min<std::size_t>(static_cast<std::size_t>(index), refreshes.size() - 1)];
}

void Clock::sleep_for(std::chrono::nanoseconds duration) {
    sleeps.push_back(duration);
    now += duration;
    if (on_sleep) on_sleep();
}

std::expected<void, platform::WriteFailure> Console::write_out(std::string_view utf8) {
    // Taken before the write is stored, so the first write has index 0.
    const std::size_t index = writes.size();
    writes.emplace_back(utf8);
    std::expected<void, platform::WriteFailure> result;
    if (outcome) result = outcome(index);
    if (on_write) on_write();
    return result;
}

// Returns at most the requested number of readings, keeping the first ones.
std::vector<SuperIoReading> RegisterAccess::read_superio_sensors(std::size_t capacity) {
    std::vector<SuperIoReading> out = journal->superio;
    if (out.size() > capacity) out.resize(capacity);
    return out;
}

std::vector<double> RegisterAccess::read_core_temps(std::size_t capacity) {
    std::vector<double> out = journal->core_temps;
    if (out.size() > capacity) out.resize(capacity);
    return out;
}

}  // namespace od::kelvix::fake
