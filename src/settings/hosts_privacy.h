#pragma once
// The privacy list: domain names blocked for the whole machine by entries "0.0.0.0 <domain>"
// appended to the system's hosts file, then the resolver cache emptied. A one-time copy of the
// file as it was before the first change stays beside it ("hosts.backup"); nothing is ever
// removed again.

#include "platform/process.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace od::settings {

struct HostsServices {
    // The hosts file's place (platform::hosts_file_path); an error is the system's text.
    std::function<std::expected<std::filesystem::path, std::string>()> hosts_path;
    std::shared_ptr<platform::ProcessRunner> processes;
};

HostsServices system_hosts_services();

// 1 to 253 bytes; letters and digits in the Unicode sense, hyphens and dots; neither a hyphen nor
// a dot first; no two dots in a row.
bool is_valid_hosts_domain(std::string_view domain);

// Which of the wanted domains some line lists as a host-name field (a field after the address,
// before any "#"), ASCII case ignored. The file is scanned once per call, whatever the number of
// domains: block lists and hosts files are both large.
class HostsNames {
public:
    HostsNames(std::string_view text, const std::vector<std::string>& wanted);
    // For a wanted domain (or one added since): whether it is listed.
    bool contains(std::string_view domain) const;
    void add(std::string_view domain);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> listed_;  // ASCII lower case
};

// The file's text with the entries of the new domains appended, in order; nothing when every
// domain was invalid or present already. Invalid ones are logged as skipped.
std::optional<std::string> hosts_text_with(std::string text, const std::vector<std::string>& domains);

std::expected<void, std::string> apply_enhanced_privacy(const std::filesystem::path& hosts,
                                                        platform::ProcessRunner& processes,
                                                        const std::vector<std::string>& domains);

// The same on the services' hosts file; a place that cannot be found fails as a read would.
std::expected<void, std::string> apply_enhanced_privacy(const HostsServices& services,
                                                        const std::vector<std::string>& domains);

}  // namespace od::settings
