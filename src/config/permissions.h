#pragma once
// Window permissions: which desktop-shell operations the pages of each window may call.
//
// Operations are named "<service>:<operation>" (for example "window:minimize", "event:listen").
// Capabilities group permissions and apply to the windows whose labels match their patterns; the
// grant table is resolved from them once, when the built-in configuration is built, and never
// changes afterwards. The program's own commands are outside the table: every page of the program
// may call them.

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace od::config {

// One shell operation of the catalogue.
struct ShellOperation {
    std::string_view service;
    std::string_view name;
};

// The catalogue of shell operations, by service, in a fixed order.
std::span<const ShellOperation> shell_operations();

// A named set of operations: a single operation ("window:minimize") or a service's default set
// ("window:default"); "core:default" stands for the default sets of the core services.
std::vector<std::string> permission_members(std::string_view permission);

struct Capability {
    std::string identifier;
    std::string description;
    bool local = true;                         // applies to the program's packed pages
    std::vector<std::string> remote_patterns;  // address patterns whose pages also get it
    std::vector<std::string> window_patterns;  // glob patterns of window labels
    std::vector<std::string> webview_patterns;
    std::vector<std::string> permissions;  // in order
};

struct Grant {
    bool local_page = true;
    std::string remote_pattern;  // when not local_page
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

// The two capabilities of the program: "default" for "main", "performance-overlay" for the overlay.
std::vector<Capability> builtin_capabilities();

class PermissionAuthority {
public:
    PermissionAuthority() = default;

    // Resolves the grant table; an unknown permission is an error (a defect of the build).
    static std::expected<PermissionAuthority, std::string> resolve(std::span<const Capability> capabilities);

    // Allowed when the calling page is one of the program's packed pages and a grant of the
    // operation matches the calling window's label. The error is the refusal text given to the page.
    std::expected<void, std::string> check(std::string_view operation, std::string_view window_label,
                                           bool local_page) const;

    const std::map<std::string, std::vector<Grant>, std::less<>>& grants() const { return grants_; }

private:
    std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// Glob match of a window label ("*" any run, "?" one byte); plain labels match only themselves.
bool label_matches(std::string_view pattern, std::string_view label);

// The link-opening rule: a target is opened only when it begins with "mailto:", "tel:", "http://"
// or "https://", goes on with a word character (Unicode letter, digit or underscore) and has at
// least one more character that is not a line feed right after it.
bool link_target_allowed(std::string_view target);

}  // namespace od::config
