#pragma once
// NVIDIA's management library as a graphics back end of kelvix: the shared binding of
// platform/nvml.h, read per adapter.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/nvml.h"
#include "sidecar/src/record.h"

namespace od::kelvix {

using NvmlContext = std::unique_ptr<od::platform::NvmlSession>;

struct NvmlDeviceEntry {
    std::uint32_t index = 0;
    std::string name;
};

// The session, or nothing when the library is missing or refuses to start.
NvmlContext open_nvml(od::platform::NvmlLoader& loader);
// nvmlShutdown, then the library goes.
void close_nvml(NvmlContext& nvml);

std::vector<NvmlDeviceEntry> list_nvml_devices(od::platform::NvmlSession* nvml);
// Reads the device named like the adapter (else the first of the list) into `gpu`, taking it
// out of `devices`.
void read_nvml_device(od::platform::NvmlSession* nvml, TGpu& gpu, const std::string& adapter_name,
                      std::vector<NvmlDeviceEntry>& devices);

}  // namespace od::kelvix
