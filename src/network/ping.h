#pragma once
// One echo request through the system's ping tool, its round-trip time read from the tool's
// English or Spanish text output.
//
//   execute_ping_test {host}   task (one blocking job)   PingResult
//
// The command never fails: a refused host, a tool that cannot be started and output without a
// readable time are status "error", a timed-out request "timeout", and a failed job the result
// {"host":"error","time":0,"status":"error"}. Progress goes to standard output as "DEBUG: " lines,
// not to the debug log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "records/record.h"

namespace od::network {

struct PingResult {
    std::string host;
    std::uint32_t time = 0;  // milliseconds; 1000 for "timeout", 0 for "error"
    std::string status;      // "success", "timeout" or "error"
    friend bool operator==(const PingResult&, const PingResult&) = default;
};
constexpr auto describe(json::tag<PingResult>) {
    using json::field;
    return json::record<PingResult>("PingResult", field("host", &PingResult::host), field("time", &PingResult::time),
                                    field("status", &PingResult::status));
}

// Receives each debug line without its line end.
using PingDebugSink = std::function<void(std::string_view line)>;

// Writes each line and a line feed to standard output.
PingDebugSink stdout_ping_debug();

// A host name or an IP address: ASCII letters, digits, ".", "-" and ":", not empty and not
// starting with "-", so that it can never be taken for one of the tool's switches.
bool is_pingable_host(std::string_view host);

// The result that the tool's decoded output gives for the host.
PingResult read_ping_output(std::string_view host, std::string_view output, const PingDebugSink& debug);

// How long the tool may take: its own wait for the echo is one second; name resolution and the
// tool's start get a few more. A tool that hangs past this is killed and the test is an error.
inline constexpr std::chrono::milliseconds kPingToolTimeLimit{5'000};

// Checks the host, runs ping.exe -n 1 -w 1000 <host> (killed at kPingToolTimeLimit, which gives
// "DEBUG: Ping command execution failed" and an error) and reads its output.
PingResult execute_ping_test(platform::ProcessRunner& runner, std::string_view host, const PingDebugSink& debug);

}  // namespace od::network
