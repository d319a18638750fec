#pragma once
// The result records of the launcher and browser commands, written compactly with every key, an
// absent value as null, lists in the order the features build them. Descriptions live in
// games_records.cpp.

#include <optional>
#include <string>
#include <vector>

namespace od::games {

struct LauncherCache {
    std::string path;
    bool present = false;
    bool backup = false;
    friend bool operator==(const LauncherCache&, const LauncherCache&) = default;
};

struct LauncherStatus {
    std::string id;
    std::optional<std::string> install_path;
    bool running = false;
    bool cache_supported = false;
    std::vector<LauncherCache> caches;
    friend bool operator==(const LauncherStatus&, const LauncherStatus&) = default;
};

struct LauncherCacheResult {
    std::vector<std::string> changed;
    std::vector<std::string> retained;
    std::vector<std::string> errors;
    friend bool operator==(const LauncherCacheResult&, const LauncherCacheResult&) = default;
};

struct BrowserTweak {
    std::string id;
    bool applied = false;
    bool machine_override = false;
    friend bool operator==(const BrowserTweak&, const BrowserTweak&) = default;
};

struct BrowserStatus {
    std::string id;
    bool installed = false;
    std::optional<std::string> path;
    bool running = false;
    bool optimized = false;
    bool has_backup = false;
    std::vector<BrowserTweak> tweaks;
    friend bool operator==(const BrowserStatus&, const BrowserStatus&) = default;
};

std::string to_json(const std::vector<LauncherStatus>& statuses);
std::string to_json(const LauncherCacheResult& result);
std::string to_json(const std::vector<BrowserStatus>& statuses);

}  // namespace od::games
