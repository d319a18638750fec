/*
 * Takes sign-in callback URLs from launch arguments and deep-link payloads, holds those of the
 * accepted form in a short-lived queue and announces them to the pages. Both entry points end in
 * handle_auth_deep_link, which queues before it emits, so a page reacting to the event can already
 * collect the URL. Collecting empties the queue.
 */
#include "shell/auth_links.h"

#include "base/log.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "shell/app.h"
#include "shell/events.h"
#include "base/url.h"

#include <algorithm>

namespace od::shell {
namespace {

// The cast cuts fractions: 599.9 s counts as 599 and is live, 600.0 s is not.
bool is_live(const AuthLinkEntry& e, std::chrono::steady_clock::time_point now) {
    // Age in whole seconds; an entry dies the moment it reaches 600.
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.arrival) < auth_link_lifetime;
}

void emit_auth_link_event(App& app, std::string url) {
    (void)app.emit(auth_event, json::to_text(json::Value(std::move(url))));
}

}  // namespace

bool any_name_matches(const std::deque<AuthLinkEntry>& entries, std::string_view url) {
    return std::ranges::any_of(entries, [&](const AuthLinkEntry& e) { return e.url == url; });
}

std::optional<std::string> checked_auth_callback(std::string_view text) {
    // Tested first, so the parser never gets an overlong text; exactly 8192 bytes still pass.
    if (text.size() > auth_url_max_bytes) return std::nullopt;
    const auto url = parse_url(text);
    if (!url) return std::nullopt;
    // The query is not tested, so callback parameters pass; "/callback/" with a final slash does
    // not.
    if (url->scheme != "orvanesuite" || url->host != "auth" || url->path != "/callback" || !url->username.empty() ||
        !url->password.empty() || url->port || url->fragment) {
        return std::nullopt;
    }
    return url->serialize();
}

bool is_auth_callback_url(std::string_view text) { return checked_auth_callback(text).has_value(); }

void handle_auth_deep_link(App& app, std::string_view text) {
    // What goes on is the URL as the parser read it, not the text that came: the pages and the
    // take reply never see controls, blanks, dot steps or bytes that are not UTF-8.
    const auto checked = checked_auth_callback(text);
    if (!checked) return;
    const std::string& url = *checked;
    if (auto links = app.state<PendingAuthLinks>()) {
        const auto now = links->now();
        (void)links->entries.with([&](std::deque<AuthLinkEntry>& q) {
            // Dead entries go first, or an expired copy of this URL would count as a duplicate and
            // keep the new one out.
            std::erase_if(q, [&](const AuthLinkEntry& e) { return !is_live(e, now); });
            // Leaves only the lambda: a repeat is still emitted below, but the entry keeps its
            // first arrival. Seen at 0 s and 500 s, it dies at 600 s.
            if (any_name_matches(q, url)) return;
            if (q.size() >= auth_queue_capacity) q.pop_front();
            q.push_back(AuthLinkEntry{now, std::string(url)});
        });
    }
    od::log::write_debug_log("Authentication callback received");
    emit_auth_link_event(app, url);
}

void handle_deep_link_event(App& app, std::string_view payload) {
    auto value = json::parse(payload);
    if (!value || !value->is_array()) return;
    // Collected in full before any is handled, so a bad last element also stops the good ones
    // before it.
    std::vector<std::string> urls;
    for (const json::Value& v : value->as_array()) {
        if (!v.is_string()) return;
        auto url = parse_url(v.as_string());
        if (!url) return;  // one bad element drops the whole event
        urls.push_back(url->serialize());
    }
    od::log::write_debug_log("Deep-link notification received");
    for (const std::string& url : urls) {
        handle_auth_deep_link(app, url);
        show_main_window(app);
    }
}

void on_second_instance(App& app, const std::vector<std::string>& args, std::string_view /*working_dir*/) {
    od::log::write_debug_log("Single-instance: duplicate launch detected");
    // Arguments that are not callbacks, such as the program path, fail the form check, so none
    // needs skipping here.
    for (const std::string& arg : args) handle_auth_deep_link(app, arg);
    show_main_window(app);
}

std::expected<std::vector<std::string>, std::string> take_pending_auth_links(PendingAuthLinks& links) {
    const auto now = links.now();
    // Swapping under the lock gives each entry to one caller only; expired ones are dropped
    // afterwards, outside the lock.
    auto taken = links.entries.with([](std::deque<AuthLinkEntry>& q) { return std::exchange(q, {}); });
    if (!taken) return std::unexpected("Authentication callback queue unavailable");
    std::vector<std::string> out;
    for (AuthLinkEntry& e : *taken) {
        if (is_live(e, now)) out.push_back(std::move(e.url));
    }
    return out;
}

commands::Reply take_pending_auth_links_reply(PendingAuthLinks& links) {
    auto urls = take_pending_auth_links(links);
    if (!urls) return std::unexpected(urls.error());
    json::Array array;
    for (auto& u : *urls) array.emplace_back(std::move(u));
    return json::to_text(json::Value(std::move(array)));
}

}  // namespace od::shell
