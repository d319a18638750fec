#include "base/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace od::log {

namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;  // null: the default sink

void default_sink(const Record& record) {
    std::string line = "[" + format_local_time(std::chrono::system_clock::now()) + "][" + record.target + "][" +
                       std::string(level_name(record.level)) + "] " + record.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The user's profile folder, or nullopt when it is unset, empty or not valid Unicode. An empty
// value would turn the log paths into paths relative to whatever the working folder is.
std::optional<std::filesystem::path> profile_folder() {
#ifdef _WIN32
    const DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    if (needed <= 1) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD len = GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
    if (len == 0 || len >= needed) return std::nullopt;
    value.resize(len);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 && value[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return std::filesystem::path(value);
#else
    const char* value = std::getenv("USERPROFILE");
    if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
    return std::filesystem::path(value);
#endif
}

// Opens, writes everything in one call, closes; every failure is dropped.
void write_file(const std::filesystem::path& path, std::string_view data, bool truncate) {
#ifdef _WIN32
    HANDLE file = CreateFileW(path.c_str(), truncate ? GENERIC_WRITE : FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) break;
        done += written;
    }
    CloseHandle(file);
#else
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
#endif
}

bool plain(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

void append_hex_escape(std::string& out, unsigned value, bool braces) {
    constexpr char digits[] = "0123456789abcdef";
    out += braces ? "\\u{" : "\\x";
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
    if (braces) out += '}';
}

}  // namespace

std::string escape_controls(std::string_view text) {
    if (plain(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (byte < 0x20 || byte == 0x7f)
                        append_hex_escape(out, byte, false);
                    else
                        out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        const std::string_view sequence = text.substr(i, length);
        if (length == 1 || sequence.size() != length || !text::is_valid_utf8(sequence)) {
            append_hex_escape(out, byte, false);
            ++i;
            continue;
        }
        // U+0080 to U+009F: C1 controls, which some terminals obey like ESC sequences.
        if (byte == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0) {
            append_hex_escape(out, static_cast<unsigned char>(sequence[1]), true);
        } else {
            out += sequence;
        }
        i += length;
    }
    return out;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
    }
    return "INFO";
}

void set_sink(Sink sink) {
    std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    Record record{level, escape_controls(target), escape_controls(message)};
    if (sink)
        (*sink)(record);
    else
        default_sink(record);
}

void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
    set_sink([state = state_](const Record& record) {
        std::lock_guard lock(state->mutex);
        state->records.push_back(record);
    });
}

CaptureSink::~CaptureSink() { set_sink(nullptr); }

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::optional<std::filesystem::path> log_profile_folder() { return profile_folder(); }

std::optional<std::filesystem::path> debug_log_path() {
    auto base = profile_folder();
    if (!base) return std::nullopt;
    return *base / "Documents" / "orvane_debug.log";
}

std::optional<std::filesystem::path> crash_log_path() {
    auto base = profile_folder();
    if (!base) return std::nullopt;
    return *base / "Desktop" / "orvane_crash.log";
}

std::optional<std::tm> local_calendar_time(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm tm{};
#ifdef _WIN32
    if (localtime_s(&tm, &t) != 0) return std::nullopt;
#else
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
#endif
    return tm;
}

std::string format_local_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(when - floor<std::chrono::seconds>(when)).count();
    const auto tm = local_calendar_time(when);
    if (!tm) return "0000-00-00 00:00:00.000";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm->tm_year + 1900, tm->tm_mon + 1,
                  tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, static_cast<int>(millis));
    return buffer;
}

std::string format_debug_line(std::string_view time_stamp, std::string_view message) {
    std::string line;
    const std::string escaped = escape_controls(message);
    line.reserve(time_stamp.size() + escaped.size() + 4);
    line += '[';
    line += time_stamp;
    line += "] ";
    line += escaped;
    line += '\n';
    return line;
}

void start_debug_log(std::string_view header_line) {
    auto path = debug_log_path();
    if (!path) return;
    std::string data(header_line);
    data += '\n';
    write_file(*path, data, true);
}

void write_debug_log(std::string_view message) { write_debug_log_at(std::chrono::system_clock::now(), message); }

void write_debug_log_at(std::chrono::system_clock::time_point when, std::string_view message) {
    auto path = debug_log_path();
    if (!path) return;
    write_file(*path, format_debug_line(format_local_time(when), message), false);
}

void append_crash_log(std::string_view text) {
    auto path = crash_log_path();
    if (!path) return;
    write_file(*path, text, false);
}

}  // namespace od::log
