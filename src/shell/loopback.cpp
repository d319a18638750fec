#include "shell/loopback.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/events.h"
#include "base/url.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

namespace od::shell {
namespace {

constexpr std::size_t read_chunk = 2048;
constexpr std::size_t request_cap = 16384;
constexpr auto idle_pause = std::chrono::milliseconds(80);
constexpr auto failure_pause = std::chrono::milliseconds(200);

bool is_hex_or_hyphen(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    od::text::Utf8Decoder decoder(line);
    while (!decoder.done()) {
        const std::size_t i = decoder.position();
        if (od::text::is_white_space(decoder.next())) {
            if (start != std::string_view::npos) pieces.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
    }
    if (start != std::string_view::npos) pieces.push_back(line.substr(start));
    return pieces;
}

// The request up to the end of its first line, read before `deadline`: one limit for the whole
// line, not one per read, so a client that sends a byte now and then (any local program can
// connect) holds the listener no longer than a silent one.
std::string read_request(platform::SocketConnection& connection, const platform::Clock& clock,
                         platform::Clock::Monotonic deadline) {
    std::string request;
    std::array<char, read_chunk> buffer{};
    while (request.size() < request_cap) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        if (left.count() <= 0 || !connection.set_read_timeout(left)) break;
        auto n = connection.read_some(buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        request.append(buffer.data(), *n);
        if (request.find('\n') != std::string::npos) break;
    }
    return request;
}

// The target of a "GET <target> ..." first line, or nothing.
std::optional<std::string> get_target(std::string_view request_bytes) {
    const std::string text = od::text::utf8_lossy(request_bytes);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const auto pieces = split_white_space(line);
    if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
    return std::string(pieces[1]);
}

void answer_not_found(platform::SocketConnection& connection) {
    write_http_response(connection, "404 Not Found", "");
    connection.close();
}

}  // namespace

bool is_valid_attempt(std::string_view attempt) {
    return attempt.size() == 36 && std::ranges::all_of(attempt, is_hex_or_hyphen);
}

std::string http_response(std::string_view status, std::string_view body) {
    std::string out;
    out.reserve(200 + body.size());
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

void write_http_response(platform::SocketConnection& connection, std::string_view status, std::string_view body) {
    const std::string all = http_response(status, body);
    const std::string_view head = std::string_view(all).substr(0, all.size() - body.size());
    (void)connection.send_all(head);
    (void)connection.send_all(body);
}

void run_loopback_listener(std::shared_ptr<App> app, std::unique_ptr<platform::SocketListener> listener,
                           std::string attempt, StopFlag stop, const LoopbackEnv& env) {
    const auto start = env.clock->now();
    const auto limit_seconds = env.time_limit.count();
    const auto listener_end = start + env.time_limit;
    for (;;) {
        if (stop->load()) break;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env.clock->now() - start).count();
        if (elapsed > limit_seconds - 1) break;

        auto accepted = listener->accept();
        if (!accepted) {
            env.clock->sleep_for(accepted.error().nothing_waiting ? idle_pause : failure_pause);
            continue;
        }
        platform::SocketConnection& connection = **accepted;
        (void)connection.set_blocking();

        // The listener's own end also ends a connection in progress.
        const auto deadline = std::min(env.clock->now() + env.read_timeout, listener_end);
        const auto target = get_target(read_request(connection, *env.clock, deadline));
        if (!target) {
            connection.close();
            continue;
        }
        const auto url = parse_url("http://127.0.0.1" + *target);
        if (!url || url->path != "/auth/callback") {
            answer_not_found(connection);
            continue;
        }
        bool matches = false;
        if (url->query) {
            for (const auto& [name, value] : parse_form_urlencoded(*url->query)) {
                if (name == "attempt" && value == attempt) matches = true;
            }
        }
        if (!matches) {
            answer_not_found(connection);
            continue;
        }
        const std::string callback = "orvanesuite://auth/callback?" + url->query.value_or("");
        const bool failed = callback.find("error=") != std::string::npos && callback.find("code=") == std::string::npos;
        write_http_response(connection, "200 OK", failed ? loopback_failure_page : loopback_success_page);
        od::log::write_debug_log("Authentication callback received over loopback");
        if (app) {
            handle_auth_deep_link(*app, callback);
            show_main_window(*app);
        }
        connection.close();
        break;
    }
    listener->close();
}

std::expected<std::uint16_t, std::string> oauth_loopback_start(std::shared_ptr<App> app, LoopbackState& state,
                                                               std::string_view attempt, const LoopbackEnv& env) {
    if (!is_valid_attempt(attempt)) return std::unexpected("invalid attempt");
    auto listener = env.sockets->listen_loopback();
    if (!listener) return std::unexpected("loopback bind failed: " + listener.error().text());
    if (auto nb = (*listener)->set_non_blocking(); !nb) {
        (*listener)->close();
        return std::unexpected("loopback setup failed: " + nb.error().text());
    }
    auto port = (*listener)->local_port();
    if (!port) {
        (*listener)->close();
        return std::unexpected(port.error().text());
    }

    auto stop = std::make_shared<std::atomic<bool>>(false);
    (void)state.flag.with([&](StopFlag& held) {
        if (held) held->exchange(true);
        held = stop;
    });

    // The thread owns the socket; a shared holder lets the start function copy the body while the
    // socket stays with whoever runs it, and lets a failed start take the socket back.
    auto owned = std::make_shared<std::unique_ptr<platform::SocketListener>>(std::move(*listener));
    auto body = [app, owned, attempt = std::string(attempt), stop, env]() mutable {
        run_loopback_listener(std::move(app), std::move(*owned), std::move(attempt), std::move(stop), env);
    };
    auto started = env.start_thread ? env.start_thread(body) : od::spawn_detached(body);
    if (!started) {
        if (*owned) (*owned)->close();
        // Only this start's flag is taken back; a newer start may have replaced it meanwhile.
        (void)state.flag.with([&](StopFlag& held) {
            if (held == stop) held.reset();
        });
        return std::unexpected("loopback setup failed: " + started.error());
    }
    return *port;
}

void oauth_loopback_stop(LoopbackState& state) {
    (void)state.flag.with([](StopFlag& held) {
        if (auto flag = std::exchange(held, nullptr)) flag->exchange(true);
    });
}

LoopbackEnv system_loopback_env() {
    LoopbackEnv env;
    env.sockets = platform::default_sockets();
    env.clock = platform::default_clock();
    return env;
}

}  // namespace od::shell
