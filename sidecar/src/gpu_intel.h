#pragma once
// Intel's graphics control library as a graphics back end: initialisation with a version
// fallback, the device list and power telemetry, power and load from the change of the energy
// and activity counters between two readings.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sidecar/platform/library.h"
#include "sidecar/src/record.h"

namespace od::kelvix {

struct IgclTable {
    std::uint32_t (*init)(void* args, void** api) = nullptr;                                // ctlInit
    std::uint32_t (*close)(void* api) = nullptr;                                            // ctlClose
    std::uint32_t (*enumerate)(void* api, std::uint32_t* count, void** devices) = nullptr;  // ctlEnumerateDevices
    std::uint32_t (*telemetry)(void* device, void* block) = nullptr;                        // ctlPowerTelemetryGet
};

struct IgclPrevSample {
    double timestamp_s = 0.0;
    double gpu_energy_j = 0.0;
    double card_energy_j = 0.0;
    double activity_s = 0.0;
    bool valid = false;
};

struct IgclContext {
    std::unique_ptr<platform::Library> library;
    IgclTable table;
    void* api = nullptr;
    std::vector<void*> devices;
    std::vector<IgclPrevSample> previous;  // one per device
};

inline constexpr std::size_t kIgclTelemetrySize = 1024;
inline constexpr std::uint32_t kIgclUnsupportedVersion = 0x40000009;

// A telemetry item's value when its flag is set and its type is a number.
std::optional<double> telemetry_item(std::span<const std::uint8_t> block, std::size_t offset);

// Fills `gpu` from one telemetry block, with power and load against `previous`, which it updates.
void apply_telemetry(std::span<const std::uint8_t> block, IgclPrevSample& previous, TGpu& gpu);

std::optional<IgclContext> open_igcl(const platform::LibraryLoader& loader);
void close_igcl(std::optional<IgclContext>& igcl);
void read_igcl_device(IgclContext* igcl, std::size_t ordinal, TGpu& gpu);

}  // namespace od::kelvix
