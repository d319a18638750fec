// Fuzz target for the text reader: any bytes must give a value or an error text, never a crash,
// and whatever reads must write back to text that reads again to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/json_value.h"
#include "records/json_writer.h"
#include "records/record.h"
#include "fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    od::fuzz::exercise(text);
    return 0;
}
