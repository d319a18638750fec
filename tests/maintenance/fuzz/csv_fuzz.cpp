// libFuzzer target for the exported-table reader: any bytes give rows or an error text, never a
// crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "measurement_csv_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    od::fuzz::exercise_measurement_csv(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
