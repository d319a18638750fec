// libFuzzer target for the profile editor: see ini_text_fuzz.h for what every input must keep.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ini_text_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    od::fuzz::exercise_ini_text(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
