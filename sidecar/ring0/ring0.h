#pragma once
// The register-access library: a plain function interface over process-wide state, in front of
// the kernel-access back ends (PawnIO, WinRing0, inpoutx64) that read processor and board
// registers. Functions return 1/0 or a count and fill caller-provided outputs.

#include <cstdint>
#include <memory>
#include <optional>

#include "sidecar/platform/ring0_machine.h"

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

inline constexpr const char* kNoDriverStatus = "no ring0 driver available (install PawnIO for CPU/board sensors)";

// Replaces the machine the library talks to and puts every piece of its state back to how a new
// process finds it (an open back end is shut down first). Without a call the host's is used.
void install_machine(std::unique_ptr<platform::Ring0Machine> machine);

// 1 when a back end is open after the call, 0 when none could be opened. Idempotent.
int ring0_init();
// Closes the open back end; called once at exit, only after ring0_init returned 1.
void ring0_shutdown();
// NUL-terminated status text: the open back end, or why none is open.
const char* ring0_status();
// NUL-terminated name of the detected Super I/O chip, "none" without one.
const char* superio_chip_name();

// Super I/O probes at a configuration port (0x2E or 0x4E); true when the chip was found and
// becomes the one read.
bool detect_ite(std::uint16_t port);
bool detect_nuvoton(std::uint16_t port);
bool detect_fintek(std::uint16_t port);

// Writes up to `capacity` readings; returns how many.
int read_superio_sensors(SuperIoReading* out, int capacity);
// 1 when the package temperature (°C) was written to `out`, else 0.
int read_package_temp(double* out);
// Writes up to `capacity` per-core (Intel) or per-die (AMD) temperatures; returns how many.
int read_core_temps(double* out, int capacity);
// Bit mask of the outputs written; a null output is neither written nor flagged.
unsigned read_amd_svi2(double* core_voltage, double* soc_voltage, double* core_power, double* soc_power);
// TjMax in °C from the temperature-target register, 100 when unreadable or implausible.
std::uint32_t read_tjmax();
// An SMN register, 0xFFFFFFFF when it cannot be read.
std::uint32_t read_smn(std::uint32_t address);

// ---- Decoding shared with the Linux stand-in ------------------------------------------------

struct CpuIdentity {
    bool is_amd = false;
    bool is_intel = false;
    std::uint32_t family = 0;
    std::uint32_t model = 0;
};
// From CPUID leaf 0 (vendor in EBX, EDX, ECX) and the EAX of leaf 1.
CpuIdentity decode_cpuid(const platform::Cpuid& leaf0, std::uint32_t leaf1_eax);

// TjMax from the low word of MSR 0x1A2; 100 when there is none or it lies outside 60..130.
std::uint32_t tjmax_from_target(std::optional<std::uint32_t> low_word);
// A logical processor's temperature from the low word of MSR 0x19C (needs the valid bit).
std::optional<double> intel_core_temp(std::uint32_t low_word, std::uint32_t tjmax);
// The package temperature from the low word of MSR 0x1B1.
std::optional<double> intel_package_temp(std::uint32_t low_word, std::uint32_t tjmax);

}  // namespace od::kelvix::ring0
