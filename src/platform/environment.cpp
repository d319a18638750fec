#include "platform/environment.h"

#include "base/text.h"

namespace od::platform {

std::expected<std::vector<std::string>, OsError> unset_with_prefixes(Environment& environment,
                                                                     std::span<const std::string_view> prefixes) {
    std::vector<std::string> removed;
    for (const std::string& name : environment.names()) {
        const std::string folded = text::ascii_lower(name);
        bool matches = false;
        for (std::string_view prefix : prefixes) matches |= folded.starts_with(text::ascii_lower(prefix));
        if (!matches) continue;
        if (auto gone = environment.unset(name); !gone) return std::unexpected(gone.error());
        removed.push_back(name);
    }
    return removed;
}

}  // namespace od::platform
