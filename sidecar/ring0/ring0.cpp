#include "sidecar/ring0/ring0.h"

#include <cstdio>

namespace od::kelvix::ring0 {
namespace {

// No kernel-access back end is built into this library yet, so none ever opens and every
// reading reports nothing; the status says so in the words the record uses for it.
char g_status[256] = "not initialized";
const char* const kNoDriver = "no ring0 driver available (install PawnIO for CPU/board sensors)";

}  // namespace

int ring0_init() {
    std::snprintf(g_status, sizeof g_status, "%s", kNoDriver);
    return 0;
}

void ring0_shutdown() {}

const char* ring0_status() { return g_status; }

const char* superio_chip_name() { return "none"; }

int read_superio_sensors(SuperIoReading*, int) { return 0; }

int read_package_temp(double*) { return 0; }

int read_core_temps(double*, int) { return 0; }

unsigned read_amd_svi2(double*, double*, double*, double*) { return 0; }

}  // namespace od::kelvix::ring0
