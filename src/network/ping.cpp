#include "network/ping.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"

namespace od::network {

namespace {

// A decimal floating-point number making up the whole text, read at 32 bits.
std::optional<float> read_f32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string shortest(float value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{}) return "0";
    return std::string(buffer, end);
}

std::uint32_t whole_milliseconds(float value) {
    if (std::isnan(value) || value <= 0) return 0;
    const double rounded = std::round(static_cast<double>(value));
    if (rounded >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rounded);
}

// The time on one reply line, or nothing when the line carries no readable time.
std::optional<float> reply_time(std::string_view line) {
    std::string_view word;
    if (line.find("time") != std::string_view::npos) {
        word = "time";
    } else if (line.find("tiempo") != std::string_view::npos) {
        word = "tiempo";
    } else {
        return std::nullopt;
    }
    std::string_view rest = line.substr(line.find(word) + word.size());
    if (const auto ms = rest.find("ms"); ms != std::string_view::npos) rest = rest.substr(0, ms);
    rest = text::trim(rest);
    while (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '<') rest.remove_prefix(1);
    rest = text::trim(rest);
    return read_f32(rest);
}

}  // namespace

PingDebugSink stdout_ping_debug() {
    // The host comes from the page: a line feed or ESC in it must not write lines of its own or
    // drive the terminal.
    return [](std::string_view line) {
        std::string out = log::escape_controls(line);
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    };
}

bool is_pingable_host(std::string_view host) {
    if (host.empty() || host.front() == '-') return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

PingResult read_ping_output(std::string_view host, std::string_view output, const PingDebugSink& debug) {
    std::size_t pos = 0;
    while (pos <= output.size()) {
        std::size_t end = output.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        pos = end + 1;
        if (line.find("TTL=") == std::string_view::npos && line.find("TTL:") == std::string_view::npos) {
            if (last) break;
            continue;
        }
        if (const auto time = reply_time(line)) {
            debug("DEBUG: Parsed ping time: " + shortest(*time) + "ms");
            return {std::string(host), whole_milliseconds(*time), "success"};
        }
        if (last) break;
    }
    if (output.find("Request timed out") != std::string_view::npos ||
        output.find("tiempo de espera agotado") != std::string_view::npos) {
        debug("DEBUG: Ping timeout for " + std::string(host));
        return {std::string(host), 1000, "timeout"};
    }
    debug("DEBUG: Ping failed to find success pattern. Stdout: " + std::string(output));
    return {std::string(host), 0, "error"};
}

PingResult execute_ping_test(platform::ProcessRunner& runner, std::string_view host, const PingDebugSink& debug) {
    debug("DEBUG: Pinging host: " + std::string(host));
    if (!is_pingable_host(host)) return {std::string(host), 0, "error"};
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"ping.exe"};
    request.args = {"-n", "1", "-w", "1000", std::string(host)};
    request.err = platform::Output::discard;
    // A ping that never ends would hold its worker of the blocking pool for good.
    request.time_limit = kPingToolTimeLimit;
    const auto ran = runner.run(request);
    if (!ran) {
        debug("DEBUG: Ping command execution failed");
        return {std::string(host), 0, "error"};
    }
    const std::string output = platform::decode_output(ran->out, platform::Decoding::utf8_lossy);
    debug("DEBUG: Ping stdout length: " + std::to_string(output.size()));
    return read_ping_output(host, output, debug);
}

}  // namespace od::network
