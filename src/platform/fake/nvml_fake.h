#pragma once
// A scripted NVML for tests: a loader whose library exports plain functions that answer from a
// table of devices and log every call.
//
// Only one FakeNvml may exist at a time (the entry points are plain function pointers, so they
// find their table through a process-wide pointer set by the constructor).

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/nvml.h"

namespace od::platform {

class FakeNvml final : public NvmlLoader {
public:
    FakeNvml();
    ~FakeNvml() override;
    FakeNvml(const FakeNvml&) = delete;
    FakeNvml& operator=(const FakeNvml&) = delete;

    std::expected<std::unique_ptr<NvmlLibrary>, std::string> load() override;

    struct Device {
        std::string name = "NVIDIA GeForce RTX 4070";
        unsigned int utilization = 0;  // percent (NVML may report more than 100)
        unsigned int temperature = 0;  // °C
        nvml::Memory memory;
        unsigned int graphics_clock = 0;  // MHz
        unsigned int memory_clock = 0;    // MHz
        unsigned int power_mw = 0;
        unsigned int power_limit_mw = 0;
        unsigned int fan_percent = 0;  // fan 0
        unsigned int fans = 1;
        unsigned int fan_rpm = 0;               // fan 0
        nvml::FieldValue memory_temperature{};  // field 82 as the library answers it
    };

    // ---- The machine, set up by the test ----
    bool library_present = true;
    std::set<std::string, std::less<>> missing_exports;  // entry point names the library lacks
    std::vector<Device> devices;
    // Entry point name -> the status it answers instead of success.
    std::map<std::string, nvml::Return, std::less<>> failing;

    // ---- What happened ----
    std::vector<std::string> calls() const;  // entry point names in call order
    int libraries_loaded() const;
    int libraries_released() const;

private:
    class Library;
    friend class Library;
    struct Entry;
    friend struct Entry;

    nvml::Return enter(const char* call);
    const Device* device(nvml::Device handle) const;

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int loaded_ = 0;
    int released_ = 0;
};

}  // namespace od::platform
