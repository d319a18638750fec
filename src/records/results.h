#pragma once
// The small result records that system-action commands reply with. Written once as the command's
// compact reply; never read back.

#include <string>

#include "records/record.h"

namespace od::records {

// The outcome of one action: {"success":true,"message":"..."}.
struct StatusMessage {
    bool success = false;
    std::string message;
};

constexpr auto describe(json::tag<StatusMessage>) {
    using json::field;
    return json::record<StatusMessage>("StatusMessage", field("success", &StatusMessage::success),
                                       field("message", &StatusMessage::message));
}

// The outcome of an action that may take effect only after a restart.
struct ActionResult {
    bool success = false;
    std::string message;
    bool needs_reboot = false;
};

constexpr auto describe(json::tag<ActionResult>) {
    using json::field;
    return json::record<ActionResult>("ActionResult", field("success", &ActionResult::success),
                                      field("message", &ActionResult::message),
                                      field("needs_reboot", &ActionResult::needs_reboot));
}

// The answer of the TRIM query. trim_enabled is only ever true together with has_ssd; build it
// with make_trim_status so the rule cannot be forgotten.
struct TrimStatus {
    bool trim_enabled = false;
    bool has_ssd = false;
};

constexpr auto describe(json::tag<TrimStatus>) {
    using json::field;
    return json::record<TrimStatus>("TrimStatus", field("trim_enabled", &TrimStatus::trim_enabled),
                                    field("has_ssd", &TrimStatus::has_ssd));
}

constexpr TrimStatus make_trim_status(bool has_ssd, bool delete_notifications_enabled) {
    return TrimStatus{has_ssd && delete_notifications_enabled, has_ssd};
}

}  // namespace od::records
