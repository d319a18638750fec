#pragma once
// The program's two plain-text logs (the debug log in Documents, the crash log on the Desktop)
// and the application logger with a target per module.
//
// The plain-text logs are opened and closed around every write and every failure is ignored:
// logging must never stop the program or slow it down by failing.
//
// Both lie in folders that any program of the user can change, while the program runs elevated,
// so a log is written only when it is a plain file of its own: the log and its folder are never
// reached through a link (symbolic link, junction or other reparse point), and a folder, pipe,
// device or file with a second name (hard link) in the log's place is left alone; the write is
// dropped then like any other failed one.
//
// Messages carry text from outside (page arguments, tool output, host names), so every record
// and every debug-log line has its control characters escaped on the way in: a line feed in a
// host name must not start a forged record, an ESC must not drive the terminal that shows the log.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::log {

// ---- Escaping ----------------------------------------------------------------------------------

// The longest escaped text one record or line carries; a longer one is cut there, on a character
// and escape boundary, and ends with kCutMarker and the size of the whole text.
inline constexpr std::size_t kMaxLineBytes = 8192;
inline constexpr std::string_view kCutMarker = "... [line cut; the text had ";

// The text with C0 controls, DEL, C1 controls, the line and paragraph separators (U+2028,
// U+2029), the bidirectional controls (U+202A-U+202E, U+2066-U+2069) and bytes that are not UTF-8
// written as escapes: "\n", "\r", "\t", "\x1b", "\x7f", "\u{9b}", "\u{2028}", "\u{202e}", "\xff".
// Everything else, backslashes included, is kept, so Windows paths read as they are. At most
// kMaxLineBytes of escaped text are kept (see there).
std::string escape_controls(std::string_view text);

// ---- Application logger ---------------------------------------------------------------------

enum class Level { error, warn, info, debug };

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string target;  // module path, e.g. "orvanesuite::settings"
    std::string message;
};

using Sink = std::function<void(const Record&)>;

// Replaces where records go (tests capture them); an empty sink restores the default, which
// writes "[<local time>][<target>][<LEVEL>] <message>" to standard error.
void set_sink(Sink sink);

// The record's target and message reach the sink escaped (escape_controls).
void write(Level level, std::string_view target, std::string_view message);
void error(std::string_view target, std::string_view message);
void warn(std::string_view target, std::string_view message);
void info(std::string_view target, std::string_view message);
void debug(std::string_view target, std::string_view message);

// Captures records for the lifetime of the object and restores the default sink afterwards.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;
    std::vector<Record> records() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---- Debug and crash logs -------------------------------------------------------------------

// <USERPROFILE>/Documents/orvane_debug.log and <USERPROFILE>/Desktop/orvane_crash.log, joined
// with the system's separator; nullopt when USERPROFILE is unset or not valid Unicode.
std::optional<std::filesystem::path> debug_log_path();
std::optional<std::filesystem::path> crash_log_path();
// The USERPROFILE folder that both logs are under; nullopt as above.
std::optional<std::filesystem::path> log_profile_folder();

// The local calendar time of the whole second; nullopt when the system cannot convert it.
std::optional<std::tm> local_calendar_time(std::chrono::system_clock::time_point when);
// Local wall-clock time as "%Y-%m-%d %H:%M:%S.mmm".
std::string format_local_time(std::chrono::system_clock::time_point when);

// "[" + time + "] " + the message escaped + "\n".
std::string format_debug_line(std::string_view time_stamp, std::string_view message);

// Empties the debug log and writes the header line (plus a line feed) in one write.
void start_debug_log(std::string_view header_line);

// Appends one time-stamped line to the debug log, in a single write so that lines from several
// threads never interleave. Callable from any thread.
void write_debug_log(std::string_view message);
void write_debug_log_at(std::chrono::system_clock::time_point when, std::string_view message);

// The crash log's size bound: an append that would pass it first drops the oldest blocks,
// keeping the newest half of the file in whole blocks.
inline constexpr std::size_t kMaxCrashLogBytes = 1u << 20;

// Appends text to the crash log as it is, within kMaxCrashLogBytes.
void append_crash_log(std::string_view text);

}  // namespace od::log
