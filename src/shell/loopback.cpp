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
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace od::shell {
namespace {

constexpr std::size_t read_chunk = 2048;
constexpr std::size_t request_cap = 16384;
constexpr auto idle_pause = std::chrono::milliseconds(80);
constexpr auto failure_pause = std::chrono::milliseconds(200);
// How long a connection waiting for its line may take to notice that it was dropped.
constexpr auto drop_check = std::chrono::milliseconds(25);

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

// What one connection's thread shares with the listener.
struct ConnectionSlot {
    std::atomic<bool> drop{false};    // the listener wants the connection given up
    std::atomic<bool> reading{true};  // its first line is not complete yet
    std::atomic<bool> heard{false};   // some of that line has come
    std::atomic<bool> finished{false};
};

// What the listener shares with all its connections' threads.
struct ListenerShared {
    std::atomic<bool> answered{false};  // a matching callback was taken; the listener ends
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t endings = 0;

    void connection_ended() {
        {
            std::lock_guard lock(mutex);
            ++endings;
        }
        changed.notify_all();
    }
    // Waits at most `pause` for a connection to end, so that the one that took the callback ends
    // the listener at once.
    void wait_for_ending(std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex);
        const std::uint64_t seen = endings;
        changed.wait_for(lock, pause, [&] { return endings != seen; });
    }
};

// The request up to the end of its first line, read before `deadline`: one limit for the whole
// line, not one per read, so a client that sends a byte now and then (any local program can
// connect) holds its connection no longer than a silent one. The wait is cut into short steps
// so that a connection the listener drops lets go at once.
std::string read_request(platform::SocketConnection& connection, const platform::Clock& clock,
                         platform::Clock::Monotonic deadline, ConnectionSlot& slot) {
    std::string request;
    std::array<char, read_chunk> buffer{};
    while (request.size() < request_cap && !slot.drop.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        if (left.count() <= 0) break;
        auto ready = connection.wait_readable(std::min(left, drop_check));
        if (!ready) break;
        if (!*ready) continue;
        if (!connection.set_read_timeout(left)) break;
        auto n = connection.read_some(buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        request.append(buffer.data(), *n);
        slot.heard.store(true);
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

struct ConnectionJob {
    std::shared_ptr<App> app;
    std::string attempt;
    StopFlag stop;
    std::shared_ptr<platform::Clock> clock;
    platform::Clock::Monotonic deadline;
    std::shared_ptr<ListenerShared> shared;
    std::shared_ptr<ConnectionSlot> slot;
};

// One connection, on a thread of its own: its first line, then a 404, nothing, or the callback.
void serve_connection(platform::SocketConnection& connection, const ConnectionJob& job) {
    (void)connection.set_blocking();
    const auto target = get_target(read_request(connection, *job.clock, job.deadline, *job.slot));
    job.slot->reading.store(false);
    // A dropped connection gets no answer, whatever it sent.
    if (!target || job.slot->drop.load()) {
        connection.close();
        return;
    }
    const auto url = parse_url("http://127.0.0.1" + *target);
    if (!url || url->path != "/auth/callback") {
        answer_not_found(connection);
        return;
    }
    bool matches = false;
    if (url->query) {
        for (const auto& [name, value] : parse_form_urlencoded(*url->query)) {
            if (name == "attempt" && value == job.attempt) matches = true;
        }
    }
    if (!matches) {
        answer_not_found(connection);
        return;
    }
    // One callback is handed on, the first; another that matched meanwhile, or one that comes
    // after a stop, finds the listener as good as closed.
    if (job.stop->load() || job.shared->answered.exchange(true)) {
        connection.close();
        return;
    }
    const std::string callback = "orvanesuite://auth/callback?" + url->query.value_or("");
    const bool failed = callback.find("error=") != std::string::npos && callback.find("code=") == std::string::npos;
    write_http_response(connection, "200 OK", failed ? loopback_failure_page : loopback_success_page);
    od::log::write_debug_log("Authentication callback received over loopback");
    if (job.app) {
        handle_auth_deep_link(*job.app, callback);
        show_main_window(*job.app);
    }
    connection.close();
}

struct RunningConnection {
    od::JoinHandle<void> thread;
    std::shared_ptr<ConnectionSlot> slot;
};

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
    auto shared = std::make_shared<ListenerShared>();
    // In the order they were accepted, so the first one still reading is the oldest idle one.
    std::deque<RunningConnection> running;
    auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            if (it->slot->finished.load()) {
                (void)it->thread.join();
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (;;) {
        reap();
        if (stop->load() || shared->answered.load()) break;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env.clock->now() - start).count();
        if (elapsed > limit_seconds - 1) break;

        auto accepted = listener->accept();
        if (!accepted) {
            const auto pause = accepted.error().nothing_waiting ? idle_pause : failure_pause;
            if (running.empty()) {
                env.clock->sleep_for(pause);
            } else {
                shared->wait_for_ending(pause);
            }
            continue;
        }
        // Full: the oldest connection that has sent nothing goes, else the oldest still waiting
        // for the rest of its line, else the oldest of all (which is only writing its short
        // answer), so that any number of idle connections neither delays a new one nor adds a
        // thread, and a flood of silent ones does not push out the browser that has begun.
        if (running.size() >= loopback_connections) {
            auto oldest = std::ranges::find_if(
                running, [](const auto& r) { return r.slot->reading.load() && !r.slot->heard.load(); });
            if (oldest == running.end()) {
                oldest = std::ranges::find_if(running, [](const auto& r) { return r.slot->reading.load(); });
            }
            if (oldest == running.end()) oldest = running.begin();
            oldest->slot->drop.store(true);
            (void)oldest->thread.join();
            running.erase(oldest);
        }
        ConnectionJob job{app, attempt, stop, env.clock,
                          // The listener's own end also ends a connection in progress.
                          std::min(env.clock->now() + env.read_timeout, listener_end), shared,
                          std::make_shared<ConnectionSlot>()};
        auto slot = job.slot;
        auto thread = od::spawn([connection = std::move(*accepted), job = std::move(job)] {
            struct Ended {
                const ConnectionJob& job;
                ~Ended() {
                    job.slot->finished.store(true);
                    job.shared->connection_ended();
                }
            } ended{job};
            serve_connection(*connection, job);
        });
        // A connection whose thread cannot start is closed with it, unanswered.
        if (thread) running.push_back({std::move(*thread), std::move(slot)});
    }
    // Every connection still open ends with the listener.
    for (auto& r : running) r.slot->drop.store(true);
    for (auto& r : running) (void)r.thread.join();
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
