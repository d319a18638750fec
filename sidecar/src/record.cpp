/*
 * Both forms go through the header's describe overloads and differ only in their style.
 */
#include "sidecar/src/record.h"

namespace od::kelvix {

std::string write_record_json(const SensorSnapshot& snapshot) { return json::to_json(snapshot); }

std::string write_record_json_pretty(const SensorSnapshot& snapshot) {
    return json::to_json(snapshot, json::Style::pretty);
}

}  // namespace od::kelvix
