#include "base/panic.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"

namespace od {

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const PanicHook> g_hook;  // null: the default hook
thread_local bool t_in_hook = false;

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void default_hook(const PanicInfo& info) {
    write_stderr(compose_crash_block(info, system_time_intervals_now()) + "\n");
}

[[noreturn]] void on_terminate() {
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const Panic&) {
            // Already reported where it was raised.
        } catch (...) {
            report_exception(std::current_exception(), std::source_location::current());
        }
    }
    std::abort();
}

}  // namespace

SourceLoc SourceLoc::from(const std::source_location& loc) {
    std::string_view file = loc.file_name();
#ifdef OD_SOURCE_ROOT
    constexpr std::string_view root = OD_SOURCE_ROOT;
    if (file.starts_with(root)) file.remove_prefix(root.size());
#endif
    // A compiler cache that rewrites paths relative to the build folder (build/<tree>) hands
    // "../../src/…": the part after the climb is the checkout-relative name.
    while (file.starts_with("../")) file.remove_prefix(3);
    return SourceLoc{std::string(file), loc.line(), loc.column()};
}

Panic::Panic(PanicInfo info) : info_(std::move(info)) {}

const char* Panic::what() const noexcept { return info_.has_message ? info_.message.c_str() : "explicit panic"; }

void run_panic_hook(const PanicInfo& info) {
    if (t_in_hook) return;  // a failure inside the hook must not report itself forever
    std::shared_ptr<const PanicHook> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    t_in_hook = true;
    try {
        if (hook)
            (*hook)(info);
        else
            default_hook(info);
    } catch (...) {
        // Reporting is best effort; the failure itself still goes on.
    }
    t_in_hook = false;
}

void panic(FixedText fixed_message, std::source_location where) {
    PanicInfo info;
    info.message = fixed_message.text;
    info.has_message = true;
    info.static_message = true;
    info.location = SourceLoc::from(where);
    run_panic_hook(info);
    throw Panic(std::move(info));
}

void panic_message(std::string runtime_message, std::source_location where) {
    PanicInfo info;
    info.message = std::move(runtime_message);
    info.has_message = true;
    info.location = SourceLoc::from(where);
    run_panic_hook(info);
    throw Panic(std::move(info));
}

PanicInfo report_exception(std::exception_ptr error, std::source_location boundary) {
    PanicInfo info;
    info.location = SourceLoc::from(boundary);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const Panic& p) {
            return p.info();
        } catch (const std::exception& e) {
            info.message = e.what();
            info.has_message = true;
        } catch (...) {}
    }
    run_panic_hook(info);
    return info;
}

void set_panic_hook(PanicHook hook) {
    std::shared_ptr<const PanicHook> next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(next);
}

void install_panic_hook() {
    set_panic_hook(&write_crash_log);
    std::set_terminate(&on_terminate);
}

std::int64_t system_time_intervals_now() {
    using namespace std::chrono;
    // 1601-01-01 to 1970-01-01 in 100-ns intervals.
    constexpr std::int64_t kEpochOffset = 116444736000000000;
    const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return since_1970 / 100 + kEpochOffset;
}

std::string quoted_escaped(std::string_view text) {
    std::string out = "\"";
    std::string piece;
    text::Utf8Decoder d(text);
    while (!d.done()) {
        const char32_t c = d.next();
        piece.clear();
        switch (c) {
            case U'"': piece = "\\\""; break;
            case U'\\': piece = "\\\\"; break;
            case U'\n': piece = "\\n"; break;
            case U'\r': piece = "\\r"; break;
            case U'\t': piece = "\\t"; break;
            case U'\0': piece = "\\0"; break;
            default:
                if (text::is_printable(c)) {
                    text::append_utf8(piece, c);
                } else {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                    piece = buffer;
                }
        }
        // Thrown text can be any size; the form is cut like a log line, never inside an escape.
        if (out.size() + piece.size() + 1 > log::kMaxLineBytes) {
            out += '"';
            out += log::kCutMarker;
            out += std::to_string(text.size());
            out += " bytes]";
            return out;
        }
        out += piece;
    }
    out += '"';
    return out;
}

std::string compose_crash_block(const PanicInfo& info, std::int64_t intervals_since_1601) {
    std::string block = "[Orvane CRASH] panicked";
    if (info.location) {
        block += " at " + info.location->file + ":" + std::to_string(info.location->line) + ":" +
                 std::to_string(info.location->column);
    }
    // The message comes from whatever threw, often outside text: escaped and bounded as a log
    // line, so it cannot forge the block's other lines or drive the viewer's terminal.
    if (info.has_message) block += ":\n" + log::escape_controls(info.message);
    block += "\nTime: SystemTime { intervals: " + std::to_string(intervals_since_1601) + " }";
    block += "\nPayload: ";
    block += info.has_message && info.static_message ? "Some(" + quoted_escaped(info.message) + ")" : "None";
    block += "\nLocation: ";
    if (info.location) {
        block += "Some(Location { file: " + quoted_escaped(info.location->file) +
                 ", line: " + std::to_string(info.location->line) + ", col: " + std::to_string(info.location->column) +
                 " })";
    } else {
        block += "None";
    }
    return block;
}

void write_crash_log(const PanicInfo& info) {
    const std::string block = compose_crash_block(info, system_time_intervals_now());
    log::write_debug_log("\xF0\x9F\x92\xA5 PANIC CAUGHT: " + block);
    log::append_crash_log(block + "\n");
    write_stderr(block + "\n");
}

int run_main(const std::function<int()>& body, std::source_location where) {
    try {
        return body();
    } catch (...) {
        report_exception(std::current_exception(), where);
        return 101;
    }
}

}  // namespace od
