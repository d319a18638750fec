/*
 * Adds missing block entries to the hosts text and puts the file back in a fixed order: read and
 * check, keep the copy, sweep leftovers, build the new text, replace the file, flush the resolver.
 * HostsNames scans the old text once, then hosts_text_with asks it about each domain and tells it
 * about each line it appends. Building the text touches no file, so a request that adds nothing
 * ends before the write and the flush. The overload on HostsServices only finds the path and hands
 * over.
 */
#include "settings/hosts_privacy.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace od::settings {
namespace {

constexpr std::string_view log_target = "orvanesuite::settings";

// The advice fits only a refusal of rights; a file that is too large, not a plain file or not
// UTF-8 says so and nothing more.
std::string reason(const platform::OsError& error) {
    constexpr std::uint32_t kAccessDenied = 5, kPrivilegeNotHeld = 1314;
    const bool rights = error.code == kAccessDenied || error.code == kPrivilegeNotHeld;
    return error.text() + (rights ? ". Make sure you are running as Admin." : ".");
}

using text::ascii_lower;

// The line feed is absent because lines are already cut at it. The carriage return must be here,
// or the last name on a line ending in CR LF would keep it and never match.
bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::expected<std::string, platform::OsError> read_whole(const std::filesystem::path& path) {
    auto bytes = platform::read_file_capped(path, platform::kHostsFileCap);
    if (!bytes) return bytes;
    // Entries are appended as single bytes, which would garble a file in another encoding. UTF-16
    // with its byte order mark, for one, is refused here before anything is written.
    if (!od::text::is_valid_utf8(*bytes)) return std::unexpected(platform::os_error(13));  // "The data is invalid."
    return bytes;
}

}  // namespace

// The limit counts bytes, so non-ASCII letters use up more than one each. Blanks, "#" and line
// ends fail the character test, which keeps an accepted domain a single field on its own line.
bool is_valid_hosts_domain(std::string_view domain) {
    if (domain.empty() || domain.size() > 253) return false;
    if (domain.front() == '-' || domain.front() == '.') return false;
    if (domain.find("..") != std::string_view::npos || !od::text::is_valid_utf8(domain)) return false;
    od::text::Utf8Decoder decoder(domain);
    while (!decoder.done()) {
        const char32_t c = decoder.next();
        if (c != '-' && c != '.' && !od::text::is_alphanumeric(c)) return false;
    }
    return true;
}

HostsNames::HostsNames(std::string_view text, const std::vector<std::string>& wanted) {
    std::size_t longest = 0;
    for (const std::string& w : wanted) {
        // Every wanted name starts as not listed. Names that differ only in ASCII case share one
        // entry, since emplace leaves an existing key alone.
        listed_.emplace(ascii_lower(w), false);
        longest = std::max(longest, w.size());
    }
    if (listed_.empty()) return;
    std::string field;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        bool first = true;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_field_space(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !is_field_space(line[i])) ++i;
            // No field began, so only blanks were left on the line.
            if (i == start) break;
            // The first field is the address; a field longer than every wanted name cannot be one.
            if (!first && i - start <= longest) {
                field.assign(line.substr(start, i - start));
                for (char& c : field) {
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                }
                if (auto it = listed_.find(std::string_view(field)); it != listed_.end()) it->second = true;
            }
            first = false;
        }
        // On a last line without a line feed end is the text's size, so pos passes it and the scan
        // stops.
        pos = end + 1;
    }
}

// The scan records wanted names only. For any other domain false means it was not asked for, not
// that the text lacks it.
bool HostsNames::contains(std::string_view domain) const {
    const auto it = listed_.find(std::string_view(ascii_lower(domain)));
    return it != listed_.end() && it->second;
}

void HostsNames::add(std::string_view domain) { listed_[ascii_lower(domain)] = true; }

std::optional<std::string> hosts_text_with(std::string text, const std::vector<std::string>& domains) {
    // Copies the names it needs and keeps no view of the text, so the appends below may reallocate
    // the string.
    HostsNames present(text, domains);
    bool changed = false;
    for (const std::string& domain : domains) {
        if (!is_valid_hosts_domain(domain)) {
            od::log::warn(log_target, "Skipping invalid domain: " + domain);
            continue;
        }
        if (present.contains(domain)) continue;
        text += "\n0.0.0.0 ";
        text += domain;
        // Makes a repeat within the same request count as present: "a.com" followed by "A.com"
        // adds one line.
        present.add(domain);
        changed = true;
    }
    if (!changed) return std::nullopt;
    return text;
}

std::expected<void, std::string> apply_enhanced_privacy(const std::filesystem::path& hosts,
                                                        platform::ProcessRunner& processes,
                                                        const std::vector<std::string>& domains) {
    // Appends to the file name itself, where /= would have named a child of it.
    std::filesystem::path backup = hosts;
    backup += ".backup";
    auto text = read_whole(hosts);
    if (!text) return std::unexpected("Failed to read hosts file: " + reason(text.error()));
    // Only the first use makes the copy: it keeps the file as it was before any change. It is
    // written whole before it takes its name, so a kill in between never leaves a cut copy that
    // would count as the original; what such a kill left is swept here.
    auto kept = platform::keep_undo_copy(backup, *text);
    // Without a copy the hosts file stays untouched.
    if (!kept) return std::unexpected("Failed to create hosts backup: " + kept.error().text());
    platform::remove_atomic_write_leftovers(backup);
    platform::remove_atomic_write_leftovers(hosts);

    // The text is moved from here on, so the copy has to be made before this step.
    auto updated = hosts_text_with(std::move(*text), domains);
    if (!updated) return {};

    // Replaced as a whole, so an interruption leaves the old file and never a cut one.
    if (auto written = platform::write_file_atomic(hosts, *updated); !written)
        return std::unexpected("Failed to write to hosts file: " + reason(written.error()));

    // The entries are in place by now, so the outcome of the flush is dropped and does not turn
    // the call into a failure.
    platform::ConsoleOptions options;
    options.log_target = std::string(log_target);
    (void)platform::run_console_tool(processes, platform::SystemTool{"ipconfig.exe"}, {"/flushdns"}, options);
    return {};
}

HostsServices system_hosts_services() {
    HostsServices services;
    services.processes = platform::make_system_tool_runner();
    // The path is looked up at each call, so a folder that cannot be found surfaces as an error of
    // the action and not while the services are built.
    services.hosts_path = []() -> std::expected<std::filesystem::path, std::string> {
        auto folders = platform::default_folders();
        auto path = platform::hosts_file_path(*folders);
        if (!path) return std::unexpected(path.error().text());
        return *path;
    };
    return services;
}

std::expected<void, std::string> apply_enhanced_privacy(const HostsServices& services,
                                                        const std::vector<std::string>& domains) {
    auto hosts = services.hosts_path();
    if (!hosts) return std::unexpected("Failed to read hosts file: " + hosts.error() + ".");
    return apply_enhanced_privacy(*hosts, *services.processes, domains);
}

}  // namespace od::settings
