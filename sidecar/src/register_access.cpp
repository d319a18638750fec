/*
 * Adapts the functions of the ring0 library to the RegisterAccess interface: out-parameters,
 * counts and a bit mask become optionals, vectors and a struct. Ring0Library has no data members,
 * so two instances would share the library's state. The sampler asks for readings only after init
 * has returned true.
 */
#include "sidecar/src/register_access.h"

#include <algorithm>
#include <cstring>

#include "sidecar/ring0/ring0.h"

namespace od::kelvix {
namespace {

class Ring0Library final : public RegisterAccess {
public:
    bool init() override { return ring0::ring0_init() != 0; }
    void shutdown() override { ring0::ring0_shutdown(); }
    std::string status() override { return ring0::ring0_status(); }
    std::string superio_chip_name() override { return ring0::superio_chip_name(); }

    std::vector<SuperIoReading> read_superio_sensors(std::size_t capacity) override {
        std::vector<ring0::SuperIoReading> raw(capacity);
        // A negative count copies nothing, and one above capacity stops at capacity, so raw is not
        // read past its end.
        const int n = ring0::read_superio_sensors(raw.data(), static_cast<int>(capacity));
        std::vector<SuperIoReading> readings;
        for (int i = 0; i < n && static_cast<std::size_t>(i) < capacity; ++i) {
            const auto& r = raw[static_cast<std::size_t>(i)];
            // strnlen bounds the copy when a name fills its array without a terminating zero.
            readings.push_back({r.kind, r.value, std::string(r.name, strnlen(r.name, sizeof r.name))});
        }
        return readings;
    }

    std::optional<double> read_package_temp() override {
        double value = 0.0;
        if (ring0::read_package_temp(&value) == 0) return std::nullopt;
        return value;
    }

    std::vector<double> read_core_temps(std::size_t capacity) override {
        std::vector<double> values(capacity);
        const int n = ring0::read_core_temps(values.data(), static_cast<int>(capacity));
        // With a capacity of 8, a count of 12 keeps 8 values and -1 keeps none.
        values.resize(n < 0 ? 0 : std::min(static_cast<std::size_t>(n), capacity));
        return values;
    }

    Svi2Reading read_amd_svi2() override {
        double core_v = 0, soc_v = 0, core_p = 0, soc_p = 0;
        const unsigned mask = ring0::read_amd_svi2(&core_v, &soc_v, &core_p, &soc_p);
        // A clear bit leaves its field empty, which keeps a measured 0 apart from no reading.
        Svi2Reading reading;
        if (mask & ring0::kSvi2CoreVoltage) reading.core_voltage = core_v;
        if (mask & ring0::kSvi2SocVoltage) reading.soc_voltage = soc_v;
        if (mask & ring0::kSvi2CorePower) reading.core_power = core_p;
        if (mask & ring0::kSvi2SocPower) reading.soc_power = soc_p;
        return reading;
    }
};

}  // namespace

std::unique_ptr<RegisterAccess> make_ring0_register_access() { return std::make_unique<Ring0Library>(); }

}  // namespace od::kelvix
