#pragma once
// A scripted system-information reader: every answer is what the test put in, and each call is
// counted so tests can tell what was refreshed. Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace od::platform {

class FakeSystemInfo : public SystemInfoReader {
public:
    struct Script {
        std::vector<ProcessorSample> processors;
        std::uint64_t physical_cores = 0;
        MemoryFigures memory;
        std::vector<ProcessSample> processes;
        std::vector<ComponentTemperature> components;
        std::vector<VolumeSample> volumes;
        std::vector<InterfaceCounters> interfaces;
        std::uint64_t uptime_ms = 0;
    };

    FakeSystemInfo() = default;
    explicit FakeSystemInfo(Script script) : script_(std::move(script)) {}

    // Changes the script between calls.
    void edit(const std::function<void(Script&)>& change);
    // Every call by its method name ("refresh_processors", "memory", ...), in order.
    std::vector<std::string> calls() const;
    // Runs before each answer with the method's name; may throw to act as a failing reader.
    void on_call(std::function<void(const std::string&)> hook);

    std::vector<ProcessorSample> refresh_processors() override;
    std::uint64_t physical_core_count() override;
    MemoryFigures memory() override;
    std::vector<ProcessSample> refresh_processes() override;
    std::vector<ComponentTemperature> components() override;
    std::vector<VolumeSample> volumes() override;
    std::vector<InterfaceCounters> network_interfaces() override;
    std::uint64_t uptime_ms() override;

private:
    Script snapshot(const char* call);

    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> hook_;
};

}  // namespace od::platform
