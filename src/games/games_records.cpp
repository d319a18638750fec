#include "games/games_records.h"

#include "records/record.h"

namespace od::games {

constexpr auto describe(json::tag<LauncherCache>) {
    using json::field;
    using R = LauncherCache;
    return json::record<R>("LauncherCache", field("path", &R::path), field("present", &R::present),
                           field("backup", &R::backup));
}

constexpr auto describe(json::tag<LauncherStatus>) {
    using json::field;
    using R = LauncherStatus;
    return json::record<R>("LauncherStatus", field("id", &R::id), field("install_path", &R::install_path),
                           field("running", &R::running), field("cache_supported", &R::cache_supported),
                           field("caches", &R::caches));
}

constexpr auto describe(json::tag<LauncherCacheResult>) {
    using json::field;
    using R = LauncherCacheResult;
    return json::record<R>("LauncherCacheResult", field("changed", &R::changed), field("retained", &R::retained),
                           field("errors", &R::errors));
}

constexpr auto describe(json::tag<BrowserTweak>) {
    using json::field;
    using R = BrowserTweak;
    return json::record<R>("BrowserTweak", field("id", &R::id), field("applied", &R::applied),
                           field("machine_override", &R::machine_override));
}

constexpr auto describe(json::tag<BrowserStatus>) {
    using json::field;
    using R = BrowserStatus;
    return json::record<R>("BrowserStatus", field("id", &R::id), field("installed", &R::installed),
                           field("path", &R::path), field("running", &R::running), field("optimized", &R::optimized),
                           field("has_backup", &R::has_backup), field("tweaks", &R::tweaks));
}

std::string to_json(const std::vector<LauncherStatus>& statuses) { return json::to_json(statuses); }
std::string to_json(const LauncherCacheResult& result) { return json::to_json(result); }
std::string to_json(const std::vector<BrowserStatus>& statuses) { return json::to_json(statuses); }

}  // namespace od::games
