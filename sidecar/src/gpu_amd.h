#pragma once
// AMD's display library (ADL) as a graphics back end: the entry points kelvix calls, the
// adapters it lists, and the performance-log slots it reads. The records are byte buffers laid
// out at the library's offsets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sidecar/platform/library.h"
#include "sidecar/src/record.h"

namespace od::kelvix {

// The entry points, by the library's own names; x64 has a single calling convention.
struct AdlTable {
    using Alloc = void* (*)(int size);
    int (*create)(Alloc alloc, int connected_only, void** context) = nullptr;  // ADL2_Main_Control_Create
    int (*adapter_count)(void* context, int* count) = nullptr;                 // ADL2_Adapter_NumberOfAdapters_Get
    int (*adapter_info)(void* context, void* records, int size) = nullptr;     // ADL2_Adapter_AdapterInfo_Get
    int (*pm_log)(void* context, int adapter_index, void* output) = nullptr;   // ADL2_New_QueryPMLogData_Get
    int (*destroy)(void* context) = nullptr;                                   // ADL2_Main_Control_Destroy
};

struct AmdAdapter {
    std::int32_t adapter_index = 0;
    std::int32_t bus_number = 0;
    std::int32_t device_number = 0;
    std::int32_t function_number = 0;
};

struct AdlContext {
    std::unique_ptr<platform::Library> library;
    AdlTable table;
    void* context = nullptr;
    std::vector<AmdAdapter> adapters;  // never empty
};

inline constexpr std::size_t kAdlAdapterInfoSize = 1572;
inline constexpr std::size_t kAdlPmLogSize = 2052;

// The memory callback handed to ADL: no block below 1 byte, else one from the C heap.
void* adl_alloc(int size);

// The AMD adapters of ADL's AdapterInfo records: vendor 0x1002 by the UDID, one per bus and
// device number, in record order.
std::vector<AmdAdapter> amd_adapters(std::span<const std::uint8_t> records, std::size_t count);

// Fills `gpu` from a performance-log record by the slot table.
void apply_pm_log(std::span<const std::uint8_t> record, TGpu& gpu);

std::optional<AdlContext> open_adl(const platform::LibraryLoader& loader);
void close_adl(std::optional<AdlContext>& adl);
void read_adl_adapter(AdlContext* adl, TGpu& gpu);

}  // namespace od::kelvix
