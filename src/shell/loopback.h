#pragma once
// Browser sign-in through a short-lived listener on 127.0.0.1: a page starts one per attempt and
// sends the browser to its port; the first GET of "/auth/callback" carrying the attempt's
// identifier becomes a callback URL of the program's scheme, handed to handle_auth_deep_link,
// and the listener ends. It also ends when stopped, when a newer attempt starts, or after its
// time limit. Connections are served side by side, a few at a time, so that connections another
// local program opens and leaves idle cannot keep the browser's waiting. Nothing of a request is
// logged.

#include "base/poison_mutex.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace od::shell {

class App;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The flag of the listener started last, or none.
struct LoopbackState {
    od::PoisonMutex<StopFlag> flag;
};

// Connections served at once by one listener; when one more comes, the oldest that has sent
// nothing is dropped, else the oldest still waiting for the rest of its first line.
inline constexpr std::size_t loopback_connections = 8;

struct LoopbackEnv {
    std::shared_ptr<platform::Sockets> sockets;
    std::shared_ptr<platform::Clock> clock;
    std::chrono::seconds time_limit{360};
    // How long one connection may take to send its whole first line.
    std::chrono::milliseconds read_timeout{3000};
    // Starts the listener's thread (od::spawn_detached unless a test says otherwise); the error
    // is the reason the thread could not start.
    std::function<std::expected<void, std::string>(std::function<void()>)> start_thread;
};

// Sockets, clock and thread start of this system.
LoopbackEnv system_loopback_env();

inline constexpr std::string_view loopback_success_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvane</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<style>body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0B1220;color:#E8EEF7;font:"
    "16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}\n"
    "main{text-align:center;padding:32px}h1{font-size:26px;margin:0 0 8px}p{margin:0;color:#9AA8BC}.ok{width:56px;"
    "height:56px;border-radius:50%;background:#16A34A;display:grid;place-items:center;margin:0 auto 18px;font-size:"
    "30px;color:#fff}</style></head>\n"
    "<body><main><div class=\"ok\">&#10003;</div><h1 data-es=\"Sesi&oacute;n iniciada\">Signed in</h1>\n"
    "<p data-es=\"Ya puedes volver a Orvane. Puedes cerrar esta pesta&ntilde;a.\">You can go back to Orvane. You "
    "can close this tab.</p></main>\n"
    "<script>if((navigator.language||'').toLowerCase().startsWith('es'))document.querySelectorAll('[data-es]')."
    "forEach(function(e){e.innerHTML=e.getAttribute('data-es')});</script></body></html>";

inline constexpr std::string_view loopback_failure_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvane</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<style>body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0B1220;color:#E8EEF7;font:"
    "16px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}\n"
    "main{text-align:center;padding:32px}h1{font-size:26px;margin:0 0 8px}p{margin:0;color:#9AA8BC}</style></head>\n"
    "<body><main><h1 data-es=\"No se pudo iniciar sesi&oacute;n\">Sign-in did not finish</h1>\n"
    "<p data-es=\"Vuelve a Orvane e int&eacute;ntalo otra vez.\">Go back to Orvane and try again.</p></main>\n"
    "<script>if((navigator.language||'').toLowerCase().startsWith('es'))document.querySelectorAll('[data-es]')."
    "forEach(function(e){e.innerHTML=e.getAttribute('data-es')});</script></body></html>";

// Exactly 36 bytes, each a hyphen or an ASCII hexadecimal digit.
bool is_valid_attempt(std::string_view attempt);

// The response head and the body, in one text.
std::string http_response(std::string_view status, std::string_view body);
void write_http_response(platform::SocketConnection& connection, std::string_view status, std::string_view body);

// The port, or "invalid attempt", "loopback bind failed: ...", "loopback setup failed: ...", or
// the system's text alone when the bound port cannot be read.
std::expected<std::uint16_t, std::string> oauth_loopback_start(std::shared_ptr<App> app, LoopbackState& state,
                                                               std::string_view attempt, const LoopbackEnv& env);
void oauth_loopback_stop(LoopbackState& state);

// The listener thread's body; owns the listener until it ends.
void run_loopback_listener(std::shared_ptr<App> app, std::unique_ptr<platform::SocketListener> listener,
                           std::string attempt, StopFlag stop, const LoopbackEnv& env);

}  // namespace od::shell
