#pragma once
// Browser sign-in callbacks: every road (launch links, the deep-link service, a second launch)
// ends in handle_auth_deep_link, which checks the URL, queues the URL as checked (serialised) for
// a while in PendingAuthLinks, notes it in the debug log (never the URL) and sends
// "deep-link-auth" with it to the pages.

#include "base/poison_mutex.h"
#include "commands/app_handle.h"
#include "shell/desktop.h"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::shell {

class App;

inline constexpr std::size_t auth_queue_capacity = 16;
inline constexpr std::chrono::seconds auth_link_lifetime{600};
inline constexpr std::size_t auth_url_max_bytes = 8192;
inline constexpr std::string_view auth_event = "deep-link-auth";

struct AuthLinkEntry {
    std::chrono::steady_clock::time_point arrival;
    std::string url;
};

// The queue: at most 16 live entries, no two with the same text, each live while its age in whole
// seconds is below 600. Dead entries go when the queue is next touched.
struct PendingAuthLinks {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit PendingAuthLinks(Clock clock = [] { return std::chrono::steady_clock::now(); }) : now(std::move(clock)) {}

    Clock now;
    od::PoisonMutex<std::deque<AuthLinkEntry>> entries;
};

// True when some entry's URL equals the text byte for byte.
bool any_name_matches(const std::deque<AuthLinkEntry>& entries, std::string_view url);

// The callback form: scheme "orvanesuite" (any case), host exactly "auth", path exactly
// "/callback", no user name, password, port or fragment; at most 8192 bytes.
bool is_auth_callback_url(std::string_view url);

// A text of the callback form as the URL parser serialises it (ASCII, percent-encoded, no
// controls), or nothing when it is not of that form. This, not the text given, is what is
// queued and sent.
std::optional<std::string> checked_auth_callback(std::string_view text);

void handle_auth_deep_link(App& app, std::string_view url);
void handle_deep_link_event(App& app, std::string_view payload);
void on_second_instance(App& app, const std::vector<std::string>& args, std::string_view working_dir);

// The body of the command take_pending_auth_links: the live URLs, oldest first; the queue is
// empty afterwards.
std::expected<std::vector<std::string>, std::string> take_pending_auth_links(PendingAuthLinks& links);

// The command as the dispatcher calls it: JSON array of strings, or the error text.
commands::Reply take_pending_auth_links_reply(PendingAuthLinks& links);

}  // namespace od::shell
