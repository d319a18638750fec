/*
 * Reads Intel sensors through IGCL. open_igcl starts the library and lists its devices, and
 * read_igcl_device fetches a telemetry block for one of them, which apply_telemetry decodes.
 * Temperatures, clocks and fan speed come straight from the block, but power and load are rates of
 * running counters, so they need the previous block of the same device. That sample is kept in the
 * context beside the device list, and a device's first reading yields neither rate.
 */
#include "sidecar/src/gpu_intel.h"

#include <algorithm>
#include <cmath>

#include "sidecar/src/le_bytes.h"

namespace od::kelvix {
namespace {

constexpr std::size_t kTimestamp = 8;
constexpr std::size_t kGpuEnergy = 32;
constexpr std::size_t kGpuClock = 80;
constexpr std::size_t kGpuTemperature = 104;
constexpr std::size_t kActivity = 128;
constexpr std::size_t kVramClock = 256;
constexpr std::size_t kVramTemperature = 352;
constexpr std::size_t kCardEnergy = 384;
constexpr std::size_t kFans[] = {688, 712, 736, 760, 784};
constexpr std::size_t kInitArgsSize = 36;

// Drops the fraction, so 1349.9 becomes 1349. Converting a double outside the target's range is
// undefined, hence the upper cap; callers must pass a value of at least zero.
std::uint32_t whole_u32(double value) {
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(value);
}

template <class Fn>
Fn resolve(platform::Library& library, const char* name) {
    return reinterpret_cast<Fn>(library.symbol(name));
}

}  // namespace

std::optional<double> telemetry_item(std::span<const std::uint8_t> block, std::size_t offset) {
    // An item takes 24 bytes: the flag at 0, the type number at 8 and the value at 16. The size
    // test comes first so that no read passes the end of the block.
    if (offset + 24 > block.size() || le::u8(block, offset) == 0) return std::nullopt;
    const std::size_t v = offset + 16;
    switch (le::u32(block, offset + 8)) {
        case 0: return le::get<std::int8_t>(block, v);
        case 1: return le::get<std::uint8_t>(block, v);
        case 2: return le::get<std::int16_t>(block, v);
        case 3: return le::get<std::uint16_t>(block, v);
        case 4: return le::get<std::int32_t>(block, v);
        case 5: return le::get<std::uint32_t>(block, v);
        // 64-bit integers beyond 2^53 lose their lowest digits as a double.
        case 6: return static_cast<double>(le::get<std::int64_t>(block, v));
        case 7: return static_cast<double>(le::get<std::uint64_t>(block, v));
        case 8: return le::get<float>(block, v);
        case 9: return le::get<double>(block, v);
        default: return std::nullopt;
    }
}

void apply_telemetry(std::span<const std::uint8_t> block, IgclPrevSample& previous, TGpu& gpu) {
    const auto in_range = [&](std::size_t offset) -> std::optional<double> {
        const auto v = telemetry_item(block, offset);
        // The comparisons are also false for NaN, so a float item that is not a number leaves the
        // field empty.
        if (v && *v > -55.0 && *v < 256.0) return v;
        return std::nullopt;
    };
    const auto whole = [&](std::size_t offset) -> std::optional<std::uint32_t> {
        const auto v = telemetry_item(block, offset);
        if (v && *v >= 0.0) return whole_u32(*v);
        return std::nullopt;
    };
    gpu.temp_c = in_range(kGpuTemperature);
    gpu.vram_temp_c = in_range(kVramTemperature);
    gpu.core_clock_mhz = whole(kGpuClock);
    gpu.mem_clock_mhz = whole(kVramClock);
    // The first fan with a usable value is reported, even when it stands still at 0.
    for (const std::size_t fan : kFans) {
        if (const auto rpm = whole(fan)) {
            gpu.fan_rpm = rpm;
            break;
        }
    }

    const auto timestamp = telemetry_item(block, kTimestamp);
    // Keeping the old sample means the next good block is measured over the longer gap, with
    // counters and time still matching.
    if (!timestamp) return;  // nothing to measure against, and nothing kept
    const auto card = telemetry_item(block, kCardEnergy);
    const auto chip = telemetry_item(block, kGpuEnergy);
    const auto activity = telemetry_item(block, kActivity);
    if (previous.valid) {
        const double dt = *timestamp - previous.timestamp_s;
        // A clock that stood still or went back gives no rates, but the sample is still stored
        // below as the new starting point.
        if (dt > 0.0) {
            if (card || chip) {
                // Card energy is preferred over chip energy. Going from 1000 J to 1030 J in 2 s
                // gives 15 W; a counter that restarted gives a negative value, which the range
                // check drops.
                const double delta = card ? *card - previous.card_energy_j : *chip - previous.gpu_energy_j;
                const double p = delta / dt;
                if (p >= 0.0 && p < 2000.0) gpu.power_w = p;
            }
            // Activity counts busy seconds: 0.5 s more over 2 s is 25 percent. Clamping absorbs
            // small timing differences that would exceed 100.
            if (activity) gpu.usage_percent = std::clamp((*activity - previous.activity_s) / dt * 100.0, 0.0, 100.0);
        }
    }
    previous = {*timestamp, chip.value_or(0.0), card.value_or(0.0), activity.value_or(0.0), true};
}

std::optional<IgclContext> open_igcl(const platform::LibraryLoader& loader) {
    if (!loader.system_only) return std::nullopt;
    IgclContext igcl;
    // From the system folder only: the folder an environment variable names is the launching
    // user's to choose, and this program runs elevated.
    igcl.library = loader.system_only(u"ControlLib.dll");
    if (!igcl.library) return std::nullopt;
    IgclTable& t = igcl.table;
    t.init = resolve<decltype(t.init)>(*igcl.library, "ctlInit");
    t.close = resolve<decltype(t.close)>(*igcl.library, "ctlClose");
    t.enumerate = resolve<decltype(t.enumerate)>(*igcl.library, "ctlEnumerateDevices");
    t.telemetry = resolve<decltype(t.telemetry)>(*igcl.library, "ctlPowerTelemetryGet");
    if (!t.init || !t.close || !t.enumerate || !t.telemetry) return std::nullopt;

    std::vector<std::uint8_t> args(kInitArgsSize, 0);
    le::put<std::uint32_t>(args, 0, kInitArgsSize);
    le::put<std::uint32_t>(args, 8, 0x00010001);  // AppVersion 1.1
    le::put<std::uint32_t>(args, 12, 1);          // flags
    std::uint32_t result = t.init(args.data(), &igcl.api);
    // Only this result earns a second try, with version 1.0 in place of 1.1; other errors end the
    // attempt.
    if (result == kIgclUnsupportedVersion) {
        le::put<std::uint32_t>(args, 8, 0x00010000);
        result = t.init(args.data(), &igcl.api);
    }
    if (result != 0 || igcl.api == nullptr) return std::nullopt;
    std::uint32_t count = 0;
    // The first call, without a buffer, asks for the number of devices; the second fills a buffer
    // of that size. From here on failures must close the API handle.
    if (t.enumerate(igcl.api, &count, nullptr) != 0 || count == 0) {
        t.close(igcl.api);
        return std::nullopt;
    }
    std::vector<void*> devices(count, nullptr);
    std::uint32_t returned = count;
    if (t.enumerate(igcl.api, &returned, devices.data()) != 0) {
        t.close(igcl.api);
        return std::nullopt;
    }
    // The list may shrink between the calls: 3 announced and 2 returned keeps 2. The minimum also
    // stops a larger answer from adding null handles.
    devices.resize(std::min<std::size_t>(devices.size(), returned));
    igcl.devices = std::move(devices);
    // Same length and order as the devices, since read_igcl_device uses one ordinal for both.
    igcl.previous.assign(igcl.devices.size(), IgclPrevSample{});
    return igcl;
}

void close_igcl(std::optional<IgclContext>& igcl) {
    if (!igcl) return;
    // The close function belongs to the library, so it runs before reset lets the library go.
    igcl->table.close(igcl->api);
    igcl.reset();
}

void read_igcl_device(IgclContext* igcl, std::size_t ordinal, TGpu& gpu) {
    if (igcl == nullptr || ordinal >= igcl->devices.size()) return;
    std::vector<std::uint8_t> block(kIgclTelemetrySize, 0);
    // The block states its own size and version before the call.
    le::put<std::uint32_t>(block, 0, kIgclTelemetrySize);
    block[4] = 1;  // Version
    if (igcl->table.telemetry(igcl->devices[ordinal], block.data()) != 0) return;
    gpu.source = "IGCL";
    apply_telemetry(block, igcl->previous[ordinal], gpu);
}

}  // namespace od::kelvix
