#include "platform/fake/system_info_fake.h"

#include <utility>

namespace od::platform {

void FakeSystemInfo::edit(const std::function<void(Script&)>& change) {
    std::lock_guard lock(mutex_);
    change(script_);
}

std::vector<std::string> FakeSystemInfo::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeSystemInfo::on_call(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

FakeSystemInfo::Script FakeSystemInfo::snapshot(const char* call) {
    std::function<void(const std::string&)> hook;
    Script copy;
    {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(call);
        hook = hook_;
        copy = script_;
    }
    if (hook) hook(call);
    return copy;
}

std::vector<ProcessorSample> FakeSystemInfo::refresh_processors() { return snapshot("refresh_processors").processors; }
std::uint64_t FakeSystemInfo::physical_core_count() { return snapshot("physical_core_count").physical_cores; }
MemoryFigures FakeSystemInfo::memory() { return snapshot("memory").memory; }
std::vector<ProcessSample> FakeSystemInfo::refresh_processes() { return snapshot("refresh_processes").processes; }
std::vector<ComponentTemperature> FakeSystemInfo::components() { return snapshot("components").components; }
std::vector<VolumeSample> FakeSystemInfo::volumes() { return snapshot("volumes").volumes; }
std::vector<InterfaceCounters> FakeSystemInfo::network_interfaces() {
    return snapshot("network_interfaces").interfaces;
}
std::uint64_t FakeSystemInfo::uptime_ms() { return snapshot("uptime_ms").uptime_ms; }

}  // namespace od::platform
