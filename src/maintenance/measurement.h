#pragma once
// The imported start-up cost of one start-up entry: CPU time and disk bytes of its processes in
// the start-up interval of one trace, the impact class derived from them, and what the user said
// about the trace. Nested in an AutorunEntry and kept in the measurement store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace od::maintenance {

struct Measurement {
    std::optional<double> cpu_ms;
    std::optional<std::uint64_t> disk_bytes;
    std::string impact;
    std::string recorded_at;
    std::string trace_label;
    double interval_start_seconds = 0;
    double interval_end_seconds = 0;
    std::string source;
    std::vector<std::string> processes;
    friend bool operator==(const Measurement&, const Measurement&) = default;
};

// Unknown keys are refused: a store or argument that names a figure this program does not know
// must not pass as a measurement without it.
constexpr auto describe(od::json::tag<Measurement>) {
    using od::json::field;
    return od::json::record<Measurement>(
               "Measurement", field("cpuMs", &Measurement::cpu_ms), field("diskBytes", &Measurement::disk_bytes),
               field("impact", &Measurement::impact), field("recordedAt", &Measurement::recorded_at),
               field("traceLabel", &Measurement::trace_label),
               field("intervalStartSeconds", &Measurement::interval_start_seconds),
               field("intervalEndSeconds", &Measurement::interval_end_seconds), field("source", &Measurement::source),
               field("processes", &Measurement::processes))
        .rejecting_unknown();
}

}  // namespace od::maintenance
