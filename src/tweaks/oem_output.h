#pragma once
// Raw console-tool output as text, for listings whose tools write in the OEM code page.

#include <string>
#include <string_view>

namespace od::tweaks {

// The bytes in the OEM code page; bytes the system cannot convert at all are read as UTF-8 with
// invalid sequences replaced. No bytes give the empty text.
std::string decode_oem_output(std::string_view bytes);

}  // namespace od::tweaks
