/*
 * Holds the overlay's published snapshot and writes it as JSON. The worker replaces the snapshot
 * in the process-wide store, and the page's command copies it out under the same lock and
 * serializes the copy. The object always has the same keys: a reading that is absent or not finite
 * appears as null, so the page can rely on each key being there.
 */
#include "hardware/overlay_records.h"

#include "records/json_writer.h"

#include <cmath>

namespace od::hardware {
namespace {

void number_or_null(json::Writer& w, std::string_view key, const std::optional<double>& v) {
    w.key(key);
    // JSON has no form for NaN or infinity, so both are written as null like an absent value.
    if (v && std::isfinite(*v)) {
        w.value_f64(*v);
    } else {
        w.null();
    }
}

// Integers are always finite, so presence is the only test needed.
template <class T>
void whole_or_null(json::Writer& w, std::string_view key, const std::optional<T>& v) {
    w.key(key);
    if (v) {
        w.value(*v);
    } else {
        w.null();
    }
}

}  // namespace

OverlaySnapshot default_overlay_state() { return OverlaySnapshot{}; }

OverlaySnapshot clone_overlay_snapshot(const OverlaySnapshot& snapshot) { return snapshot; }

std::optional<double> in_range(std::optional<double> value, double low, double high) {
    // The finite test comes first because NaN compares false with both bounds and would otherwise
    // pass. A value outside the range is dropped, not clamped: 151 with a limit of 150 gives
    // nothing.
    if (!value || !std::isfinite(*value) || *value < low || *value > high) return std::nullopt;
    return value;
}

std::string overlay_snapshot_json(const OverlaySnapshot& s) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.value(s.version);
    w.key("sampledAt");
    w.value(s.sampledAt);
    w.key("hardware");
    {
        const OverlayMetrics& h = s.hardware;
        w.begin_object();
        number_or_null(w, "cpuUsage", h.cpuUsage);
        number_or_null(w, "cpuTemperature", h.cpuTemperature);
        number_or_null(w, "cpuFrequencyMhz", h.cpuFrequencyMhz);
        number_or_null(w, "cpuPowerW", h.cpuPowerW);
        w.key("ramUsedBytes");
        w.value(h.ramUsedBytes);
        w.key("ramTotalBytes");
        w.value(h.ramTotalBytes);
        w.key("gpuName");
        if (h.gpuName) {
            w.value(*h.gpuName);
        } else {
            w.null();
        }
        number_or_null(w, "gpuUsage", h.gpuUsage);
        number_or_null(w, "gpuTemperature", h.gpuTemperature);
        number_or_null(w, "gpuPowerW", h.gpuPowerW);
        whole_or_null(w, "gpuUsedBytes", h.gpuUsedBytes);
        whole_or_null(w, "gpuTotalBytes", h.gpuTotalBytes);
        w.end_object();
    }
    w.key("target");
    // Without a target the key stays and holds null instead of an object with empty fields.
    if (s.target) {
        w.begin_object();
        w.key("pid");
        w.value(s.target->pid);
        w.key("name");
        w.value(s.target->name);
        w.end_object();
    } else {
        w.null();
    }
    w.key("frameStatus");
    w.value(s.frameStatus);
    w.key("frames");
    {
        const FrameStats& f = s.frames;
        w.begin_object();
        number_or_null(w, "fps", f.fps);
        number_or_null(w, "frameTimeMs", f.frameTimeMs);
        number_or_null(w, "presentToDisplayMs", f.presentToDisplayMs);
        number_or_null(w, "pcLatencyMs", f.pcLatencyMs);
        number_or_null(w, "gpuBusyMs", f.gpuBusyMs);
        w.key("frameTimesMs");
        w.begin_array();
        for (double t : f.frameTimesMs) {
            // A bad entry becomes null in its place, so the array keeps its length and the other
            // times their positions.
            if (std::isfinite(t)) {
                w.value_f64(t);
            } else {
                w.null();
            }
        }
        w.end_array();
        w.key("sampleCount");
        w.value(f.sampleCount);
        w.end_object();
    }
    w.key("pingTarget");
    w.value(s.pingTarget);
    whole_or_null(w, "pingMs", s.pingMs);
    whole_or_null(w, "pingSampledAt", s.pingSampledAt);
    w.end_object();
    return out;
}

PoisonMutex<OverlaySnapshot>& overlay_snapshot_store() {
    // Created on first use, which the language makes thread-safe, and already holding the default
    // state, so a request before the first publication still gets a full snapshot.
    static PoisonMutex<OverlaySnapshot> store{default_overlay_state()};
    return store;
}

std::expected<std::string, std::string> overlay_snapshot_reply(std::string_view window_label,
                                                               PoisonMutex<OverlaySnapshot>& store) {
    // The label is tested before the store is touched, so a refused window never takes the lock.
    if (window_label != kOverlayLabel)
        return std::unexpected("Overlay snapshot is only available to the overlay window");
    OverlaySnapshot copy;
    {
        // The guard ends with this block; the JSON is built from the copy, outside the lock.
        auto guard = store.lock();
        if (!guard) return std::unexpected("Overlay snapshot unavailable");
        copy = clone_overlay_snapshot(**guard);
    }
    return overlay_snapshot_json(copy);
}

}  // namespace od::hardware
