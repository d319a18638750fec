#pragma once
// NVIDIA's management library (NVML), loaded at run time when the driver installed it. Nothing of
// NVML is linked: a loader finds and loads the library, a session resolves the entry points by
// name (each one on its own, so a missing one fails only the readings that need it), initialises
// NVML and shuts it down again when it is released. Both programs use it: orvanesuite for the
// graphics statistics, kelvix for its graphics back end.
//
// Where the library comes from matters: both programs run elevated, so a library planted in the
// current folder or on PATH must never be loaded. See default_nvml_loader.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace od::platform {

class Folders;

// ---- NVML binary interface ---------------------------------------------------------------

namespace nvml {

using Return = std::int32_t;  // nvmlReturn_t; 0 is success
using Device = void*;         // nvmlDevice_t

inline constexpr Return kSuccess = 0;
inline constexpr Return kUninitialized = 1;
inline constexpr Return kInvalidArgument = 2;
inline constexpr Return kNotSupported = 3;
inline constexpr Return kNoPermission = 4;
inline constexpr Return kNotFound = 6;
inline constexpr Return kInsufficientSize = 7;
inline constexpr Return kDriverNotLoaded = 9;
inline constexpr Return kFunctionNotFound = 13;
inline constexpr Return kGpuIsLost = 15;
inline constexpr Return kUnknown = 999;

inline constexpr unsigned kTemperatureGpu = 0;  // nvmlTemperatureSensors_t: the graphics chip
inline constexpr unsigned kClockGraphics = 0;   // nvmlClockType_t
inline constexpr unsigned kClockMemory = 2;
inline constexpr unsigned kDeviceNameBufferSize = 96;

struct Utilization {  // nvmlUtilization_t, percent
    unsigned int gpu = 0;
    unsigned int memory = 0;
};

struct Memory {  // nvmlMemory_t, bytes
    unsigned long long total = 0;
    unsigned long long free = 0;
    unsigned long long used = 0;
};

// Entry point signatures (x64 has a single calling convention).
using InitFn = Return (*)();
using ShutdownFn = Return (*)();
using DeviceGetHandleByIndexFn = Return (*)(unsigned int index, Device* device);
using DeviceGetNameFn = Return (*)(Device device, char* name, unsigned int length);
using DeviceGetUtilizationRatesFn = Return (*)(Device device, Utilization* utilization);
using DeviceGetTemperatureFn = Return (*)(Device device, unsigned int sensor, unsigned int* celsius);
using DeviceGetMemoryInfoFn = Return (*)(Device device, Memory* memory);
using DeviceGetClockInfoFn = Return (*)(Device device, unsigned int type, unsigned int* mhz);
using DeviceGetPowerUsageFn = Return (*)(Device device, unsigned int* milliwatts);
using DeviceGetEnforcedPowerLimitFn = Return (*)(Device device, unsigned int* milliwatts);
using DeviceGetFanSpeedFn = Return (*)(Device device, unsigned int fan, unsigned int* percent);

// The records of the newer entry points, laid out as the library expects them.
struct MemoryV2 {  // nvmlMemory_v2_t, bytes
    unsigned int version = 0x2000028;
    unsigned long long total = 0;
    unsigned long long reserved = 0;
    unsigned long long free = 0;
    unsigned long long used = 0;
};
struct FanSpeedInfo {  // nvmlFanSpeedInfo_t
    unsigned int version = 0x100000c;
    unsigned int fan = 0;
    unsigned int speed = 0;
};
struct FieldValue {  // nvmlFieldValue_t
    unsigned int field_id = 0;
    unsigned int scope_id = 0;
    long long timestamp = 0;
    long long latency_usec = 0;
    unsigned int value_type = 0;  // 0 double, 1 unsigned int, 2 unsigned long, 3 unsigned long long, 4 signed long long
    Return status = 0;
    union {
        double d;
        unsigned int ui;
        unsigned long ul;
        unsigned long long ull;
        long long sll;
    } value{};
};
static_assert(sizeof(MemoryV2) == 40 && sizeof(FanSpeedInfo) == 12 && sizeof(FieldValue) == 40);
inline constexpr unsigned kFieldMemoryTemperature = 82;

using DeviceGetCountFn = Return (*)(unsigned int* count);
using DeviceGetMemoryInfoV2Fn = Return (*)(Device device, MemoryV2* memory);
using DeviceGetNumFansFn = Return (*)(Device device, unsigned int* count);
using DeviceGetFanSpeedRpmFn = Return (*)(Device device, FanSpeedInfo* info);
using DeviceGetFieldValuesFn = Return (*)(Device device, int count, FieldValue* values);

// "the NVIDIA driver is not running (NVML error 9)"; codes without a sentence of their own
// read "NVML error N".
std::string error_text(Return status);

// "a", "a or b", "a, b or c": where a loader looked.
std::string places_text(const std::vector<std::string>& places);

}  // namespace nvml

// ---- Loading the library ---------------------------------------------------------------------

// A loaded NVML library. Destroying it unloads the library.
class NvmlLibrary {
public:
    using Symbol = void (*)();  // cast to the entry point's real type before calling
    virtual ~NvmlLibrary() = default;
    // nullptr when the library has no such export.
    virtual Symbol symbol(const char* name) = 0;
};

class NvmlLoader {
public:
    virtual ~NvmlLoader() = default;
    // The library, or why it could not be loaded ("libnvidia-ml.so.1 was not found in ...").
    virtual std::expected<std::unique_ptr<NvmlLibrary>, std::string> load() = 0;
};

// This machine's loader.
// Windows: nvml.dll from the system folder (LOAD_LIBRARY_SEARCH_SYSTEM32), else by its full path
// <Program Files>\NVIDIA Corporation\NVSMI\nvml.dll, Program Files being the known folder (never
// an environment variable), held while it loads and only when it and its folder are ones only
// administrators can change (hold_checked_file; a folder others can change is the error);
// critical-error dialogs are off for the loading thread.
// Linux: libnvidia-ml.so.1 by absolute path from the system library folders
// (nvml_system_library_paths). Never the current folder, PATH or the loader's search path.
std::unique_ptr<NvmlLoader> default_nvml_loader(std::shared_ptr<const Folders> folders);

// A loader that tries these absolute paths in order; relative paths are skipped.
std::unique_ptr<NvmlLoader> nvml_loader_at(std::vector<std::filesystem::path> full_paths);

// <program files>\NVIDIA Corporation\NVSMI\nvml.dll, in Windows path text.
std::string nvsmi_library_path(std::string_view program_files);
// /usr/lib/x86_64-linux-gnu, /usr/lib64 and /usr/lib, each with libnvidia-ml.so.1.
const std::vector<std::filesystem::path>& nvml_system_library_paths();

// ---- An initialised session --------------------------------------------------------------

// The library with NVML initialised. Destroying it calls nvmlShutdown, then unloads the library.
// Not safe for use from two threads at once; callers that share one keep it under a lock.
class NvmlSession {
public:
    // Loads the library, resolves the entry points and calls nvmlInit_v2. The error is the
    // loader's text, "the NVML library has no nvmlInit_v2", or "nvmlInit_v2 failed: <text>".
    static std::expected<std::unique_ptr<NvmlSession>, std::string> open(NvmlLoader& loader);

    ~NvmlSession();
    NvmlSession(const NvmlSession&) = delete;
    NvmlSession& operator=(const NvmlSession&) = delete;

    // Each query fails with NVML's status; a missing entry point is kFunctionNotFound.
    std::expected<nvml::Device, nvml::Return> device_by_index(unsigned int index);
    // The name's bytes up to the first zero byte, as NVML gives them (not checked for UTF-8).
    std::expected<std::string, nvml::Return> device_name(nvml::Device device);
    std::expected<nvml::Utilization, nvml::Return> utilization(nvml::Device device);
    std::expected<unsigned int, nvml::Return> temperature(nvml::Device device, unsigned int sensor);
    std::expected<nvml::Memory, nvml::Return> memory(nvml::Device device);
    std::expected<unsigned int, nvml::Return> clock(nvml::Device device, unsigned int type);
    std::expected<unsigned int, nvml::Return> power_usage_mw(nvml::Device device);
    std::expected<unsigned int, nvml::Return> enforced_power_limit_mw(nvml::Device device);
    std::expected<unsigned int, nvml::Return> fan_speed(nvml::Device device, unsigned int fan);
    std::expected<unsigned int, nvml::Return> device_count();
    std::expected<nvml::MemoryV2, nvml::Return> memory_v2(nvml::Device device);
    std::expected<unsigned int, nvml::Return> fan_count(nvml::Device device);
    std::expected<unsigned int, nvml::Return> fan_speed_rpm(nvml::Device device, unsigned int fan);
    // One field of nvmlDeviceGetFieldValues; the call's status, else the field's own.
    std::expected<nvml::FieldValue, nvml::Return> field_value(nvml::Device device, unsigned int field_id);

    // For entry points beyond the ones above.
    NvmlLibrary& library() { return *library_; }

private:
    explicit NvmlSession(std::unique_ptr<NvmlLibrary> library);

    std::unique_ptr<NvmlLibrary> library_;
    struct Entry {
        nvml::ShutdownFn shutdown = nullptr;
        nvml::DeviceGetHandleByIndexFn handle_by_index = nullptr;
        nvml::DeviceGetNameFn name = nullptr;
        nvml::DeviceGetUtilizationRatesFn utilization = nullptr;
        nvml::DeviceGetTemperatureFn temperature = nullptr;
        nvml::DeviceGetMemoryInfoFn memory = nullptr;
        nvml::DeviceGetClockInfoFn clock = nullptr;
        nvml::DeviceGetPowerUsageFn power_usage = nullptr;
        nvml::DeviceGetEnforcedPowerLimitFn power_limit = nullptr;
        nvml::DeviceGetFanSpeedFn fan_speed = nullptr;
        nvml::DeviceGetCountFn count = nullptr;
        nvml::DeviceGetMemoryInfoV2Fn memory_v2 = nullptr;
        nvml::DeviceGetNumFansFn fan_count = nullptr;
        nvml::DeviceGetFanSpeedRpmFn fan_rpm = nullptr;
        nvml::DeviceGetFieldValuesFn field_values = nullptr;
    } fn_;
};

}  // namespace od::platform
