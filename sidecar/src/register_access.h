#pragma once
// The sampler's view of the register-access library, so that tests can stand in for the
// hardware.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace od::kelvix {

struct SuperIoReading {
    std::int32_t kind = 0;  // 0 temperature, 1 fan, 2 voltage; anything else is ignored
    double value = 0.0;
    std::string name;  // bytes as the library gives them
};

struct Svi2Reading {
    std::optional<double> core_voltage;
    std::optional<double> soc_voltage;
    std::optional<double> core_power;
    std::optional<double> soc_power;
};

class RegisterAccess {
public:
    virtual ~RegisterAccess() = default;
    virtual bool init() = 0;
    virtual void shutdown() = 0;
    // Texts as the library holds them, not yet checked as UTF-8.
    virtual std::string status() = 0;
    virtual std::string superio_chip_name() = 0;
    virtual std::vector<SuperIoReading> read_superio_sensors(std::size_t capacity) = 0;
    virtual std::optional<double> read_package_temp() = 0;
    virtual std::vector<double> read_core_temps(std::size_t capacity) = 0;
    virtual Svi2Reading read_amd_svi2() = 0;
};

// This machine's: the register-access library on Windows; on Linux a stand-in that reads the
// kernel's hardware-monitoring drivers (sidecar/platform/linux/hwmon_access.h).
std::unique_ptr<RegisterAccess> open_register_access();
// The register-access library (sidecar/ring0), on whatever machine it was given.
std::unique_ptr<RegisterAccess> make_ring0_register_access();

}  // namespace od::kelvix
