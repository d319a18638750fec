/*
 * Supplies the adapter script as text, with the build's driver digest written over its marker.
 */
#include "polling/polling_script.h"

#include <string_view>

#ifndef OD_POLLING_DRIVER_SHA256
#define OD_POLLING_DRIVER_SHA256 ""
#endif

namespace od::polling {

namespace {

#include "polling/polling_script_text.inc"

}  // namespace

std::string_view polling_driver_digest() { return OD_POLLING_DRIVER_SHA256; }

std::string polling_adapter_script() {
    std::string script(kScriptText);
    const std::string_view marker = "__ORVANE_DRIVER_HASH__";
    const auto at = script.find(marker);
    // Only the first marker is replaced, and a script without one is returned unchanged. The
    // replacement works on a copy, so kScriptText stays as built.
    if (at != std::string::npos) script.replace(at, marker.size(), polling_driver_digest());
    return script;
}

}  // namespace od::polling
