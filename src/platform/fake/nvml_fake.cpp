#include "platform/fake/nvml_fake.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace od::platform {
namespace {

FakeNvml* g_current = nullptr;

// Device handles are the device's index plus one, so that no handle is null.
nvml::Device handle_of(std::size_t index) { return reinterpret_cast<nvml::Device>(std::uintptr_t{index + 1}); }

}  // namespace

struct FakeNvml::Entry {
    static nvml::Return init() { return g_current->enter("nvmlInit_v2"); }
    static nvml::Return shutdown() { return g_current->enter("nvmlShutdown"); }

    static nvml::Return handle_by_index(unsigned int index, nvml::Device* device) {
        if (auto status = g_current->enter("nvmlDeviceGetHandleByIndex_v2")) return status;
        if (index >= g_current->devices.size()) return nvml::kInvalidArgument;
        *device = handle_of(index);
        return nvml::kSuccess;
    }

    static nvml::Return name(nvml::Device handle, char* out, unsigned int length) {
        if (auto status = g_current->enter("nvmlDeviceGetName")) return status;
        const Device* d = g_current->device(handle);
        if (d == nullptr) return nvml::kInvalidArgument;
        if (d->name.size() + 1 > length) return nvml::kInsufficientSize;
        std::memcpy(out, d->name.c_str(), d->name.size() + 1);
        return nvml::kSuccess;
    }

    static nvml::Return utilization(nvml::Device handle, nvml::Utilization* out) {
        return answer("nvmlDeviceGetUtilizationRates", handle, [&](const Device& d) { *out = {d.utilization, 0}; });
    }
    static nvml::Return temperature(nvml::Device handle, unsigned int sensor, unsigned int* out) {
        if (sensor != nvml::kTemperatureGpu) return nvml::kInvalidArgument;
        return answer("nvmlDeviceGetTemperature", handle, [&](const Device& d) { *out = d.temperature; });
    }
    static nvml::Return memory(nvml::Device handle, nvml::Memory* out) {
        return answer("nvmlDeviceGetMemoryInfo", handle, [&](const Device& d) { *out = d.memory; });
    }
    static nvml::Return clock(nvml::Device handle, unsigned int type, unsigned int* out) {
        if (type != nvml::kClockGraphics && type != nvml::kClockMemory) return nvml::kInvalidArgument;
        return answer("nvmlDeviceGetClockInfo", handle, [&](const Device& d) {
            *out = type == nvml::kClockGraphics ? d.graphics_clock : d.memory_clock;
        });
    }
    static nvml::Return power_usage(nvml::Device handle, unsigned int* out) {
        return answer("nvmlDeviceGetPowerUsage", handle, [&](const Device& d) { *out = d.power_mw; });
    }
    static nvml::Return power_limit(nvml::Device handle, unsigned int* out) {
        return answer("nvmlDeviceGetEnforcedPowerLimit", handle, [&](const Device& d) { *out = d.power_limit_mw; });
    }
    static nvml::Return fan_speed(nvml::Device handle, unsigned int fan, unsigned int* out) {
        if (fan != 0) return nvml::kInvalidArgument;
        return answer("nvmlDeviceGetFanSpeed_v2", handle, [&](const Device& d) { *out = d.fan_percent; });
    }

    static nvml::Return count(unsigned int* out) {
        if (auto status = g_current->enter("nvmlDeviceGetCount_v2")) return status;
        *out = static_cast<unsigned int>(g_current->devices.size());
        return nvml::kSuccess;
    }
    static nvml::Return memory_v2(nvml::Device handle, nvml::MemoryV2* out) {
        if (out->version != 0x2000028) return nvml::kInvalidArgument;
        return answer("nvmlDeviceGetMemoryInfo_v2", handle, [&](const Device& d) {
            out->total = d.memory.total;
            out->free = d.memory.free;
            out->used = d.memory.used;
        });
    }
    static nvml::Return fan_count(nvml::Device handle, unsigned int* out) {
        return answer("nvmlDeviceGetNumFans", handle, [&](const Device& d) { *out = d.fans; });
    }
    static nvml::Return fan_rpm(nvml::Device handle, nvml::FanSpeedInfo* out) {
        if (out->version != 0x100000c || out->fan != 0) return nvml::kInvalidArgument;
        return answer("nvmlDeviceGetFanSpeedRPM", handle, [&](const Device& d) { out->speed = d.fan_rpm; });
    }
    static nvml::Return field_values(nvml::Device handle, int n, nvml::FieldValue* values) {
        if (n != 1 || values[0].field_id != nvml::kFieldMemoryTemperature) return nvml::kInvalidArgument;
        return answer("nvmlDeviceGetFieldValues", handle, [&](const Device& d) {
            const unsigned int id = values[0].field_id;
            values[0] = d.memory_temperature;
            values[0].field_id = id;
        });
    }

    template <class Fill>
    static nvml::Return answer(const char* call, nvml::Device handle, Fill fill) {
        if (auto status = g_current->enter(call)) return status;
        const Device* d = g_current->device(handle);
        if (d == nullptr) return nvml::kInvalidArgument;
        fill(*d);
        return nvml::kSuccess;
    }
};

class FakeNvml::Library final : public NvmlLibrary {
public:
    explicit Library(FakeNvml& owner) : owner_(owner) {}
    ~Library() override {
        std::lock_guard lock(owner_.mutex_);
        ++owner_.released_;
    }

    Symbol symbol(const char* name) override {
        if (owner_.missing_exports.contains(std::string_view(name))) return nullptr;
        static const std::map<std::string, Symbol, std::less<>> exports{
            {"nvmlInit_v2", reinterpret_cast<Symbol>(&Entry::init)},
            {"nvmlShutdown", reinterpret_cast<Symbol>(&Entry::shutdown)},
            {"nvmlDeviceGetHandleByIndex_v2", reinterpret_cast<Symbol>(&Entry::handle_by_index)},
            {"nvmlDeviceGetName", reinterpret_cast<Symbol>(&Entry::name)},
            {"nvmlDeviceGetUtilizationRates", reinterpret_cast<Symbol>(&Entry::utilization)},
            {"nvmlDeviceGetTemperature", reinterpret_cast<Symbol>(&Entry::temperature)},
            {"nvmlDeviceGetMemoryInfo", reinterpret_cast<Symbol>(&Entry::memory)},
            {"nvmlDeviceGetClockInfo", reinterpret_cast<Symbol>(&Entry::clock)},
            {"nvmlDeviceGetPowerUsage", reinterpret_cast<Symbol>(&Entry::power_usage)},
            {"nvmlDeviceGetEnforcedPowerLimit", reinterpret_cast<Symbol>(&Entry::power_limit)},
            {"nvmlDeviceGetFanSpeed_v2", reinterpret_cast<Symbol>(&Entry::fan_speed)},
            {"nvmlDeviceGetCount_v2", reinterpret_cast<Symbol>(&Entry::count)},
            {"nvmlDeviceGetMemoryInfo_v2", reinterpret_cast<Symbol>(&Entry::memory_v2)},
            {"nvmlDeviceGetNumFans", reinterpret_cast<Symbol>(&Entry::fan_count)},
            {"nvmlDeviceGetFanSpeedRPM", reinterpret_cast<Symbol>(&Entry::fan_rpm)},
            {"nvmlDeviceGetFieldValues", reinterpret_cast<Symbol>(&Entry::field_values)},
        };
        auto it = exports.find(std::string_view(name));
        return it == exports.end() ? nullptr : it->second;
    }

private:
    FakeNvml& owner_;
};

FakeNvml::FakeNvml() { g_current = this; }

FakeNvml::~FakeNvml() {
    if (g_current == this) g_current = nullptr;
}

std::expected<std::unique_ptr<NvmlLibrary>, std::string> FakeNvml::load() {
    if (!library_present) return std::unexpected(std::string("nvml.dll was not found in the system folder"));
    std::lock_guard lock(mutex_);
    ++loaded_;
    return std::make_unique<Library>(*this);
}

nvml::Return FakeNvml::enter(const char* call) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(call);
    auto it = failing.find(std::string_view(call));
    return it == failing.end() ? nvml::kSuccess : it->second;
}

const FakeNvml::Device* FakeNvml::device(nvml::Device handle) const {
    const auto index = reinterpret_cast<std::uintptr_t>(handle);
    if (index == 0 || index > devices.size()) return nullptr;
    return &devices[index - 1];
}

std::vector<std::string> FakeNvml::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeNvml::libraries_loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

int FakeNvml::libraries_released() const {
    std::lock_guard lock(mutex_);
    return released_;
}

}  // namespace od::platform
