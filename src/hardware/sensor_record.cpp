/*
 * Hands the line to the JSON reader, which follows the header's describe overloads.
 */
#include "hardware/sensor_record.h"

namespace od::hardware {

std::expected<SensorSnapshot, std::string> parse_sensor_snapshot(std::string_view line) {
    return json::from_text<SensorSnapshot>(line);
}

}  // namespace od::hardware
