/*
 * Turns raw console-tool bytes into text, trying the OEM code page first and lossy UTF-8 second.
 */
#include "tweaks/oem_output.h"

#include <optional>

#include "base/text.h"

namespace od::tweaks {

std::string decode_oem_output(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (auto text = text::try_decode_oem(bytes)) return std::move(*text);
    return text::utf8_lossy(bytes);
}

}  // namespace od::tweaks
