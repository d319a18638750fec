// Placeholder definitions until the real ones land.
#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/poison_mutex.h"
#include <cstdio>
#include <cstdlib>

namespace od::text {
// Answers true without reading the bytes, so a caller that branches on the result takes its
// well-formed path even for a lone 0xFF.
bool is_valid_utf8(std::string_view) { return true; }
std::string utf8_lossy(std::string_view b) { return std::string(b); }
// One UTF-16 unit per input byte: ASCII keeps its value, while a two-byte UTF-8 character such as
// "é" comes out as two units.
std::u16string utf8_to_utf16(std::string_view b) { return std::u16string(b.begin(), b.end()); }
// The reverse narrowing, one byte per unit, keeps the low eight bits: U+0141 becomes 0x41, the
// letter A.
std::string utf16_to_utf8_lossy(std::u16string_view s) { return std::string(s.begin(), s.end()); }
std::string utf16_to_utf8_trimmed(std::u16string_view s) { return std::string(s.begin(), s.end()); }
std::string base64_encode(std::string_view b) { return std::string(b); }
std::optional<std::string> base64_decode(std::string_view b) { return std::string(b); }
std::string hex_lower(std::string_view b) { return std::string(b); }
std::string decode_oem(std::string_view b) { return std::string(b); }
void set_oem_code_page(unsigned) {}
unsigned oem_code_page() { return 437; }
std::string decode_code_page(std::string_view b, unsigned) { return std::string(b); }
std::string to_lower(std::string_view b) { return std::string(b); }
bool is_white_space(char32_t c) { return c == ' '; }
bool is_alphabetic(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_numeric(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
std::string_view trim(std::string_view s) { return s; }
std::string_view trim_start(std::string_view s) { return s; }
std::string_view trim_end(std::string_view s) { return s; }
void append_utf8(std::string& out, char32_t c) { out.push_back(char(c)); }
// Reads without a bounds check, so done() must be false. The cast to unsigned char keeps bytes
// from 0x80 up in the range 128 to 255 where char is signed.
char32_t Utf8Decoder::next() { return static_cast<unsigned char>(bytes_[pos_++]); }
}  // namespace od::text

namespace od::log {
std::string_view level_name(Level) { return "INFO"; }
void set_sink(Sink) {}
void write(Level, std::string_view, std::string_view) {}
void error(std::string_view, std::string_view) {}
void warn(std::string_view, std::string_view) {}
void info(std::string_view, std::string_view) {}
void debug(std::string_view, std::string_view) {}
// The nested type is completed here, ahead of the constructor and destructor that follow.
struct CaptureSink::State {};
CaptureSink::CaptureSink() {}
CaptureSink::~CaptureSink() {}
std::vector<Record> CaptureSink::records() const { return {}; }
std::optional<std::filesystem::path> debug_log_path() { return std::nullopt; }
std::optional<std::filesystem::path> crash_log_path() { return std::nullopt; }
std::string format_local_time(std::chrono::system_clock::time_point) { return {}; }
std::string format_debug_line(std::string_view, std::string_view) { return {}; }
void start_debug_log(std::string_view) {}
void write_debug_log(std::string_view) {}
void write_debug_log_at(std::chrono::system_clock::time_point, std::string_view) {}
void append_crash_log(std::string_view) {}
}  // namespace od::log

namespace od {
SourceLoc SourceLoc::from(const std::source_location& l) { return {l.file_name(), l.line(), l.column()}; }
Panic::Panic(PanicInfo info) : info_(std::move(info)) {}
// The pointer leads into the message held by this Panic, so it must not be used after the
// exception object is gone.
const char* Panic::what() const noexcept { return info_.message.c_str(); }
// Both panic functions leave by throwing, so control does not come back to the caller. The second
// flag is true for a FixedText and false for a message passed as a std::string.
void panic(FixedText m, std::source_location w) { throw Panic({m.text, true, true, SourceLoc::from(w)}); }
void panic_message(std::string m, std::source_location w) { throw Panic({std::move(m), true, false, SourceLoc::from(w)}); }
PanicInfo report_exception(std::exception_ptr, std::source_location) { return {}; }
void install_panic_hook() {}
void set_panic_hook(PanicHook) {}
void run_panic_hook(const PanicInfo&) {}
std::string compose_crash_block(const PanicInfo&, std::int64_t) { return {}; }
std::int64_t system_time_intervals_now() { return 0; }
std::string quoted_escaped(std::string_view s) { return std::string(s); }
void write_crash_log(const PanicInfo&) {}
// The body's return value is passed through; an exception of any type, Panic included, ends here
// and becomes 101.
int run_main(const std::function<int()>& body) { try { return body(); } catch (...) { return 101; } }
namespace detail {
// Exchanging with null leaves the source empty, so after a move one object holds the handle.
NativeThread::NativeThread(NativeThread&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
NativeThread& NativeThread::operator=(NativeThread&& o) noexcept { handle_ = std::exchange(o.handle_, nullptr); return *this; }
NativeThread::~NativeThread() {}
void NativeThread::join() {}
void NativeThread::detach() {}
// Runs the body on the calling thread before returning, so its work is done once the caller has
// the NativeThread. An exception from the body leaves through this call and is not turned into the
// error string.
std::expected<NativeThread, std::string> NativeThread::start(std::function<void()> body, const ThreadOptions&, bool) { body(); return NativeThread(); }
// An empty optional means that the body returned normally; an exception is swallowed and reported
// as a default PanicInfo without its message.
std::optional<PanicInfo> run_guarded(const std::function<void()>& body, const std::source_location&) { try { body(); } catch (...) { return PanicInfo{}; } return std::nullopt; }
}  // namespace detail
// Like NativeThread::start, calls the body in place: the caller waits for it, and what it throws
// reaches the caller.
std::expected<void, std::string> spawn_detached(std::function<void()> body, ThreadOptions, std::source_location) { body(); return {}; }
}  // namespace od
