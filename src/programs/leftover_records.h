/*
 * Describes the scan request and the leftover item to the JSON layer, one describe overload per
 * type, pairing each JSON name with the member it fills.
 */
#pragma once
// The JSON forms of the leftover records, shared by the two files that read and write them.

#include "programs/leftover_identity.h"
#include "programs/leftover_walk.h"
#include "records/record.h"

namespace od::programs {

constexpr auto describe(json::tag<LeftoverScanRequest>) {
    using json::field;
    using R = LeftoverScanRequest;
    // The name has no default, in line with scan_leftovers, which refuses a blank one.
    return json::record<R>(
        "LeftoverScanRequest", field("name", &R::name), field("programKey", &R::programKey).with_default(),
        field("publisher", &R::publisher).with_default(), field("installLocation", &R::installLocation).with_default(),
        field("uninstallString", &R::uninstallString).with_default(),
        field("displayIcon", &R::displayIcon).with_default(), field("mode", &R::mode).with_default());
}

constexpr auto describe(json::tag<LeftoverItem>) {
    using json::field;
    using I = LeftoverItem;
    // For a registry-value item, value holds the value's name; the registry script leaves it empty
    // for the other kinds.
    return json::record<I>("LeftoverItem", field("kind", &I::kind), field("path", &I::path),
                           field("detail", &I::detail), field("confidence", &I::confidence),
                           field("value", &I::value).with_default());
}

}  // namespace od::programs
