#include "platform/nvml.h"

#include <cstring>
#include <utility>

#include "platform/files.h"

namespace od::platform {

namespace nvml {

std::string error_text(Return status) {
    std::string_view sentence;
    switch (status) {
        case kUninitialized: sentence = "NVML was not initialised"; break;
        case kInvalidArgument: sentence = "an argument was invalid"; break;
        case kNotSupported: sentence = "the device does not support this"; break;
        case kNoPermission: sentence = "permission denied"; break;
        case kNotFound: sentence = "no such device"; break;
        case kInsufficientSize: sentence = "the buffer was too small"; break;
        case kDriverNotLoaded: sentence = "the NVIDIA driver is not running"; break;
        case kFunctionNotFound: sentence = "the library lacks this function"; break;
        case kGpuIsLost: sentence = "the GPU has fallen off the bus"; break;
        default: break;
    }
    const std::string code = "NVML error " + std::to_string(status);
    if (sentence.empty()) return code;
    return std::string(sentence) + " (" + code + ")";
}

std::string places_text(const std::vector<std::string>& places) {
    std::string out;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (i > 0) out += i + 1 == places.size() ? " or " : ", ";
        out += places[i];
    }
    return out;
}

}  // namespace nvml

std::string nvsmi_library_path(std::string_view program_files) {
    return winpath::join(program_files, "NVIDIA Corporation\\NVSMI\\nvml.dll");
}

const std::vector<std::filesystem::path>& nvml_system_library_paths() {
    static const std::vector<std::filesystem::path> paths{
        "/usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1",
        "/usr/lib64/libnvidia-ml.so.1",
        "/usr/lib/libnvidia-ml.so.1",
    };
    return paths;
}

// ---- NvmlSession -----------------------------------------------------------------------------

namespace {

template <class Fn>
Fn resolve(NvmlLibrary& library, const char* name) {
    return reinterpret_cast<Fn>(library.symbol(name));
}

// Calls an entry point whose last parameter is the result it fills.
template <class T, class Fn, class... A>
std::expected<T, nvml::Return> query(Fn fn, A... args) {
    if (fn == nullptr) return std::unexpected(nvml::kFunctionNotFound);
    T out{};
    const nvml::Return status = fn(args..., &out);
    if (status != nvml::kSuccess) return std::unexpected(status);
    return out;
}

}  // namespace

NvmlSession::NvmlSession(std::unique_ptr<NvmlLibrary> library) : library_(std::move(library)) {}

std::expected<std::unique_ptr<NvmlSession>, std::string> NvmlSession::open(NvmlLoader& loader) {
    auto library = loader.load();
    if (!library) return std::unexpected(std::move(library.error()));
    const auto init = resolve<nvml::InitFn>(**library, "nvmlInit_v2");
    if (init == nullptr) return std::unexpected(std::string("the NVML library has no nvmlInit_v2"));
    std::unique_ptr<NvmlSession> session(new NvmlSession(std::move(*library)));
    NvmlLibrary& lib = *session->library_;
    Entry& fn = session->fn_;
    fn.handle_by_index = resolve<nvml::DeviceGetHandleByIndexFn>(lib, "nvmlDeviceGetHandleByIndex_v2");
    fn.name = resolve<nvml::DeviceGetNameFn>(lib, "nvmlDeviceGetName");
    fn.utilization = resolve<nvml::DeviceGetUtilizationRatesFn>(lib, "nvmlDeviceGetUtilizationRates");
    fn.temperature = resolve<nvml::DeviceGetTemperatureFn>(lib, "nvmlDeviceGetTemperature");
    fn.memory = resolve<nvml::DeviceGetMemoryInfoFn>(lib, "nvmlDeviceGetMemoryInfo");
    fn.clock = resolve<nvml::DeviceGetClockInfoFn>(lib, "nvmlDeviceGetClockInfo");
    fn.power_usage = resolve<nvml::DeviceGetPowerUsageFn>(lib, "nvmlDeviceGetPowerUsage");
    fn.power_limit = resolve<nvml::DeviceGetEnforcedPowerLimitFn>(lib, "nvmlDeviceGetEnforcedPowerLimit");
    fn.fan_speed = resolve<nvml::DeviceGetFanSpeedFn>(lib, "nvmlDeviceGetFanSpeed_v2");
    fn.count = resolve<nvml::DeviceGetCountFn>(lib, "nvmlDeviceGetCount_v2");
    fn.memory_v2 = resolve<nvml::DeviceGetMemoryInfoV2Fn>(lib, "nvmlDeviceGetMemoryInfo_v2");
    fn.fan_count = resolve<nvml::DeviceGetNumFansFn>(lib, "nvmlDeviceGetNumFans");
    fn.fan_rpm = resolve<nvml::DeviceGetFanSpeedRpmFn>(lib, "nvmlDeviceGetFanSpeedRPM");
    fn.field_values = resolve<nvml::DeviceGetFieldValuesFn>(lib, "nvmlDeviceGetFieldValues");
    const nvml::Return status = init();
    if (status != nvml::kSuccess) {
        // Not initialised, so nothing to shut down: only the library goes.
        fn = Entry{};
        return std::unexpected("nvmlInit_v2 failed: " + nvml::error_text(status));
    }
    // Shut down only what was initialised.
    fn.shutdown = resolve<nvml::ShutdownFn>(lib, "nvmlShutdown");
    return session;
}

NvmlSession::~NvmlSession() {
    if (fn_.shutdown != nullptr) fn_.shutdown();
}

std::expected<nvml::Device, nvml::Return> NvmlSession::device_by_index(unsigned int index) {
    return query<nvml::Device>(fn_.handle_by_index, index);
}

std::expected<std::string, nvml::Return> NvmlSession::device_name(nvml::Device device) {
    if (fn_.name == nullptr) return std::unexpected(nvml::kFunctionNotFound);
    char buffer[nvml::kDeviceNameBufferSize] = {};
    const nvml::Return status = fn_.name(device, buffer, sizeof buffer);
    if (status != nvml::kSuccess) return std::unexpected(status);
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::expected<nvml::Utilization, nvml::Return> NvmlSession::utilization(nvml::Device device) {
    return query<nvml::Utilization>(fn_.utilization, device);
}

std::expected<unsigned int, nvml::Return> NvmlSession::temperature(nvml::Device device, unsigned int sensor) {
    return query<unsigned int>(fn_.temperature, device, sensor);
}

std::expected<nvml::Memory, nvml::Return> NvmlSession::memory(nvml::Device device) {
    return query<nvml::Memory>(fn_.memory, device);
}

std::expected<unsigned int, nvml::Return> NvmlSession::clock(nvml::Device device, unsigned int type) {
    return query<unsigned int>(fn_.clock, device, type);
}

std::expected<unsigned int, nvml::Return> NvmlSession::power_usage_mw(nvml::Device device) {
    return query<unsigned int>(fn_.power_usage, device);
}

std::expected<unsigned int, nvml::Return> NvmlSession::enforced_power_limit_mw(nvml::Device device) {
    return query<unsigned int>(fn_.power_limit, device);
}

std::expected<unsigned int, nvml::Return> NvmlSession::fan_speed(nvml::Device device, unsigned int fan) {
    return query<unsigned int>(fn_.fan_speed, device, fan);
}

std::expected<unsigned int, nvml::Return> NvmlSession::device_count() { return query<unsigned int>(fn_.count); }

std::expected<nvml::MemoryV2, nvml::Return> NvmlSession::memory_v2(nvml::Device device) {
    if (fn_.memory_v2 == nullptr) return std::unexpected(nvml::kFunctionNotFound);
    nvml::MemoryV2 out;  // carries its version
    const nvml::Return status = fn_.memory_v2(device, &out);
    if (status != nvml::kSuccess) return std::unexpected(status);
    return out;
}

std::expected<unsigned int, nvml::Return> NvmlSession::fan_count(nvml::Device device) {
    return query<unsigned int>(fn_.fan_count, device);
}

std::expected<unsigned int, nvml::Return> NvmlSession::fan_speed_rpm(nvml::Device device, unsigned int fan) {
    if (fn_.fan_rpm == nullptr) return std::unexpected(nvml::kFunctionNotFound);
    nvml::FanSpeedInfo info;
    info.fan = fan;
    const nvml::Return status = fn_.fan_rpm(device, &info);
    if (status != nvml::kSuccess) return std::unexpected(status);
    return info.speed;
}

std::expected<nvml::FieldValue, nvml::Return> NvmlSession::field_value(nvml::Device device, unsigned int field_id) {
    if (fn_.field_values == nullptr) return std::unexpected(nvml::kFunctionNotFound);
    nvml::FieldValue value;
    value.field_id = field_id;
    const nvml::Return status = fn_.field_values(device, 1, &value);
    if (status != nvml::kSuccess) return std::unexpected(status);
    if (value.status != nvml::kSuccess) return std::unexpected(value.status);
    return value;
}

}  // namespace od::platform
