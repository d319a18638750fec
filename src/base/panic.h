#pragma once
// The fatal-error path. A fatal error (panic) first runs the installed hook, which writes the
// crash block to the crash log, the debug log and standard error, and then unwinds as an
// od::Panic exception to the thread's boundary: run_main turns it into exit code 101, the
// thread helpers end just that thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace od {

struct SourceLoc {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    static SourceLoc from(const std::source_location& loc);
    friend bool operator==(const SourceLoc&, const SourceLoc&) = default;
};

struct PanicInfo {
    std::string message;  // meaningful only when has_message
    bool has_message = false;
    bool static_message = false;  // the message was fixed at compile time
    std::optional<SourceLoc> location;
};

// A message fixed at compile time: only string literals and other constant texts convert.
struct FixedText {
    template <class S>
    consteval FixedText(const S& s) : text(s) {}
    const char* text;
};

// The exception that carries a fatal error from where it was raised to its thread's boundary.
class Panic : public std::exception {
public:
    explicit Panic(PanicInfo info);
    const PanicInfo& info() const noexcept { return info_; }
    const char* what() const noexcept override;

private:
    PanicInfo info_;
};

// Raises a fatal error with a fixed message (crash block payload "Some(...)").
[[noreturn]] void panic(FixedText fixed_message, std::source_location where = std::source_location::current());
// Raises a fatal error with a message built at run time (crash block payload "None").
[[noreturn]] void panic_message(std::string runtime_message,
                                std::source_location where = std::source_location::current());

// Turns an exception caught at a boundary into a fatal-error report. An od::Panic has already
// been reported where it was raised and is only unpacked; anything else runs the hook with the
// exception's text (a runtime message) located at the boundary.
PanicInfo report_exception(std::exception_ptr error, std::source_location boundary = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the crash-log hook as the process-wide handler of fatal errors. It also reports an
// exception that reaches std::terminate (one that escaped a thread not started through
// base/thread.h, or a noexcept function) before the process aborts.
void install_panic_hook();
// Replaces the hook (an empty one restores the built-in default, which writes the crash block to
// standard error only).
void set_panic_hook(PanicHook hook);

// Runs the current hook for a fatal error; recursion from inside a hook is cut short.
void run_panic_hook(const PanicInfo& info);

// The crash block for a fatal error reported at the given instant (100-ns intervals since
// 1601-01-01 UTC).
std::string compose_crash_block(const PanicInfo& info, std::int64_t intervals_since_1601);
std::int64_t system_time_intervals_now();

// The text between double quotes with quotes, backslashes and control characters escaped.
std::string quoted_escaped(std::string_view text);

// Writes the crash block to the debug log (after "💥 PANIC CAUGHT: "), the crash log and
// standard error; what the installed hook does.
void write_crash_log(const PanicInfo& info);

// The guard of the main thread: runs body and returns its exit code, or 101 after a fatal error
// (or any other exception) escaped it. Use as `return od::run_main([&] { ...; return 0; });`.
int run_main(const std::function<int()>& body, std::source_location where = std::source_location::current());

}  // namespace od
