// A stand-in NVML built as a real shared library with plain C entry points, so that the session
// is also exercised through a loaded module's exports rather than only through the in-process
// fake. One device with fixed readings; initialisation and shutdown are counted, and the counts
// are exported for the test (which keeps its own reference to the module, so they survive the
// session's unload).

#include <cstring>

namespace {

using Return = int;
constexpr Return kSuccess = 0;
constexpr Return kUninitialized = 1;
constexpr Return kInvalidArgument = 2;
constexpr Return kInsufficientSize = 7;

// Written through a pointer the caller supplies, so field order and width have to match the
// caller's own declaration.
struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};
// The order is total, free, used: nvmlDeviceGetMemoryInfo fills it by position, so swapping two
// fields would silently exchange their readings.
struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

// A nesting depth, not a flag: after two inits, one shutdown leaves 1 and the device stays usable.
int g_initialised = 0;
// Running totals that are not reduced again, so a matched init and shutdown still leave a trace
// when the depth is back at 0.
int g_inits = 0;
int g_shutdowns = 0;
int g_device = 0;  // the one device's handle is its address

// A handle kept from an earlier init is refused once the depth returns to 0; the right address
// alone is not enough.
bool usable(void* device) { return g_initialised > 0 && device == &g_device; }

}  // namespace

#ifdef _WIN32
#define EXPORT extern "C" __declspec(dllexport)
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

EXPORT Return nvmlInit_v2() {
    ++g_inits;
    ++g_initialised;
    return kSuccess;
}

EXPORT Return nvmlShutdown() {
    // An unmatched shutdown is refused ahead of the counters, so it neither counts nor takes the
    // depth below 0.
    if (g_initialised == 0) return kUninitialized;
    ++g_shutdowns;
    --g_initialised;
    return kSuccess;
}

EXPORT Return nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    if (g_initialised == 0) return kUninitialized;
    if (index != 0) return kInvalidArgument;
    *device = &g_device;
    return kSuccess;
}

EXPORT Return nvmlDeviceGetName(void* device, char* name, unsigned int length) {
    static const char kName[] = "NVIDIA GeForce RTX 4070";
    if (!usable(device)) return kInvalidArgument;
    // sizeof includes the closing zero: the name has 23 characters, so a length of 23 is refused
    // and 24 is enough.
    if (length < sizeof kName) return kInsufficientSize;
    std::memcpy(name, kName, sizeof kName);
    return kSuccess;
}

EXPORT Return nvmlDeviceGetUtilizationRates(void* device, Utilization* out) {
    if (!usable(device)) return kInvalidArgument;
    *out = {37, 12};
    return kSuccess;
}

EXPORT Return nvmlDeviceGetTemperature(void* device, unsigned int sensor, unsigned int* out) {
    if (!usable(device) || sensor != 0) return kInvalidArgument;
    *out = 61;
    return kSuccess;
}

// Free and used add up to the total, 9 + 3 = 12 GiB. The version 2 call gives 4 GiB used, which
// lets a caller tell whose answer it got.
EXPORT Return nvmlDeviceGetMemoryInfo(void* device, Memory* out) {
    if (!usable(device)) return kInvalidArgument;
    *out = {12ull << 30, 9ull << 30, 3ull << 30};
    return kSuccess;
}

EXPORT Return nvmlDeviceGetClockInfo(void* device, unsigned int type, unsigned int* out) {
    if (!usable(device)) return kInvalidArgument;
    if (type == 0)
        *out = 2475;
    else if (type == 2)
        *out = 10501;
    else
        return kInvalidArgument;
    return kSuccess;
}

EXPORT Return nvmlDeviceGetPowerUsage(void* device, unsigned int* out) {
    if (!usable(device)) return kInvalidArgument;
    *out = 187654;
    return kSuccess;
}

EXPORT Return nvmlDeviceGetEnforcedPowerLimit(void* device, unsigned int* out) {
    if (!usable(device)) return kInvalidArgument;
    *out = 200000;
    return kSuccess;
}

EXPORT Return nvmlDeviceGetFanSpeed_v2(void* device, unsigned int fan, unsigned int* out) {
    if (!usable(device) || fan != 0) return kInvalidArgument;
    *out = 45;
    return kSuccess;
}

EXPORT Return nvmlDeviceGetCount_v2(unsigned int* count) {
    if (g_initialised == 0) return kUninitialized;
    *count = 1;
    return kSuccess;
}

struct MemoryV2 {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};

EXPORT Return nvmlDeviceGetMemoryInfo_v2(void* device, MemoryV2* out) {
    // The caller fills in version before the call; a different value is refused and nothing is
    // written.
    if (!usable(device) || out->version != 0x2000028) return kInvalidArgument;
    out->total = 12ull << 30;
    out->reserved = 0;
    out->free = 8ull << 30;
    out->used = 4ull << 30;
    return kSuccess;
}

EXPORT Return nvmlDeviceGetNumFans(void* device, unsigned int* out) {
    if (!usable(device)) return kInvalidArgument;
    *out = 1;
    return kSuccess;
}

struct FanSpeedInfo {
    unsigned int version;
    unsigned int fan;
    unsigned int speed;
};

EXPORT Return nvmlDeviceGetFanSpeedRPM(void* device, FanSpeedInfo* out) {
    if (!usable(device) || out->version != 0x100000c || out->fan != 0) return kInvalidArgument;
    out->speed = 1480;
    return kSuccess;
}

struct FieldValue {
    unsigned int field_id;
    unsigned int scope_id;
    long long timestamp;
    long long latency_usec;
    unsigned int value_type;
    Return status;
    unsigned long long value;
};

EXPORT Return nvmlDeviceGetFieldValues(void* device, int count, FieldValue* values) {
    if (!usable(device)) return kInvalidArgument;
    // The call itself succeeds even when entries are refused; a count of 0 or less skips the loop.
    for (int i = 0; i < count; ++i) {
        // The verdict belongs to the entry: type and value are filled in either way, so a reader
        // has to look at status first.
        values[i].status = values[i].field_id == 82 ? kSuccess : kInvalidArgument;
        values[i].value_type = 1;
        values[i].value = 72;  // the low 32 bits carry an unsigned int
    }
    return kSuccess;
}

// No check of the depth here, so the totals can still be read after the last shutdown.
EXPORT void nvml_stub_counts(int* inits, int* shutdowns) {
    *inits = g_inits;
    *shutdowns = g_shutdowns;
}
