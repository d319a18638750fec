#pragma once
// The register-access library: a plain function interface over process-wide state, in front of
// the kernel-access back ends that read processor and board registers. Functions return 1/0 or a
// count and fill caller-provided outputs.

#include <cstdint>

namespace od::kelvix::ring0 {

// One Super I/O reading.
struct SuperIoReading {
    std::int32_t kind;  // kSensorTemperature, kSensorFan or kSensorVoltage
    double value;
    char name[48];  // NUL-terminated
};
inline constexpr std::int32_t kSensorTemperature = 0;
inline constexpr std::int32_t kSensorFan = 1;
inline constexpr std::int32_t kSensorVoltage = 2;

// Bits of read_amd_svi2's result.
inline constexpr unsigned kSvi2CoreVoltage = 1;
inline constexpr unsigned kSvi2SocVoltage = 2;
inline constexpr unsigned kSvi2CorePower = 4;
inline constexpr unsigned kSvi2SocPower = 8;

// 1 when a back end is open after the call, 0 when none could be opened. Idempotent.
int ring0_init();
// Closes the open back end; called once at exit, only after ring0_init returned 1.
void ring0_shutdown();
// NUL-terminated status text: the open back end, or why none is open.
const char* ring0_status();
// NUL-terminated name of the detected Super I/O chip, "none" without one.
const char* superio_chip_name();

// Writes up to `capacity` readings; returns how many.
int read_superio_sensors(SuperIoReading* out, int capacity);
// 1 when the package temperature (°C) was written to `out`, else 0.
int read_package_temp(double* out);
// Writes up to `capacity` per-core (Intel) or per-die (AMD) temperatures; returns how many.
int read_core_temps(double* out, int capacity);
// Bit mask of the outputs written; a null output is neither written nor flagged.
unsigned read_amd_svi2(double* core_voltage, double* soc_voltage, double* core_power, double* soc_power);

}  // namespace od::kelvix::ring0
