#include "base/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/civil_date.h"
#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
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

// How a log is opened: emptied first (the debug log at start), appended to, or appended to with
// the oldest blocks dropped once the file would pass kMaxCrashLogBytes (the crash log, which is
// never emptied otherwise and would grow with every crash for good).
enum class Mode { truncate, append, bounded_append };

// What of `old_tail` (the newest part of a full crash log) is kept: from the first block that
// begins in it, so no block is kept cut at its start.
std::string_view whole_blocks(std::string_view old_tail) {
    constexpr std::string_view kBlockStart = "\n[Orvane CRASH] ";
    const std::size_t at = old_tail.find(kBlockStart);
    return at == std::string_view::npos ? std::string_view{} : old_tail.substr(at + 1);
}

#ifdef _WIN32
struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(Handle&& other) noexcept : value(std::exchange(other.value, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
    explicit operator bool() const { return value != INVALID_HANDLE_VALUE; }
};

std::optional<std::wstring> final_path(HANDLE handle) {
    std::wstring out(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(handle, out.data(), static_cast<DWORD>(out.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.assign(n + 1, L'\0');
    }
    return std::nullopt;
}

bool same_text_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The log `name` in `folder` of `profile`, opened for writing as the entry itself: the folder is
// held open (a handle that reads its entries and shares no deletion, so it cannot be renamed
// away meanwhile) and must not be a reparse point; the file must be a disk file with one name, no
// reparse point, and lie in that very folder once resolved, which also catches a name redirected
// through the object manager. Nothing is emptied before these checks pass.
Handle open_log(const std::filesystem::path& profile, const wchar_t* folder_name, const wchar_t* name, Mode mode) {
    const bool truncate = mode == Mode::truncate;
    const std::filesystem::path folder_path = profile / folder_name;
    Handle folder(CreateFileW(folder_path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.value, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return {};
    }
    const DWORD access = mode == Mode::truncate ? GENERIC_WRITE
                         : mode == Mode::append ? FILE_APPEND_DATA
                                                : GENERIC_READ | GENERIC_WRITE;
    Handle file(CreateFileW((folder_path / name).c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return {};
    if (GetFileType(file.value) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.value, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        return {};
    }
    const auto folder_final = final_path(folder.value);
    const auto file_final = final_path(file.value);
    if (!folder_final || !file_final || file_final->size() <= folder_final->size() + 1) return {};
    const std::wstring_view whole(*file_final);
    if (!same_text_ignoring_case(whole.substr(0, folder_final->size()), *folder_final) ||
        whole[folder_final->size()] != L'\\' ||
        !same_text_ignoring_case(whole.substr(folder_final->size() + 1), name)) {
        return {};
    }
    if (truncate) {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file.value, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file.value)) return {};
    }
    return file;
}
#else
struct Descriptor {
    int value = -1;
    explicit Descriptor(int fd) : value(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
    int release() { return std::exchange(value, -1); }
};

// The log `name` in `folder` of `profile`, opened for writing as the entry itself: neither the
// folder nor the file is followed when it is a link, the open never waits (a pipe without a
// reader), and the file must be a regular file with one name. Nothing is emptied before these
// checks pass.
int open_log(const std::filesystem::path& profile, const char* folder_name, const char* name, Mode mode) {
    const bool truncate = mode == Mode::truncate;
    const Descriptor root(::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.value < 0) return -1;
    const Descriptor folder(::openat(root.value, folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.value < 0) return -1;
    const int flags = (mode == Mode::bounded_append ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                      O_CLOEXEC | (truncate ? 0 : O_APPEND);
    Descriptor file(::openat(folder.value, name, flags, 0666));
    if (file.value < 0) return -1;
    struct stat info{};
    if (::fstat(file.value, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return -1;
    if (truncate && ::ftruncate(file.value, 0) != 0) return -1;
    return file.release();
}
#endif

#ifdef _WIN32
bool write_all(HANDLE file, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

// A full log keeps its newest half in whole blocks, then takes `data` after it; otherwise `data`
// goes at the end.
void append_bounded(HANDLE file, std::string_view data) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return;
    const auto old_size = static_cast<std::uint64_t>(size.QuadPart);
    if (old_size + data.size() <= kMaxCrashLogBytes) {
        LARGE_INTEGER zero{};
        if (SetFilePointerEx(file, zero, nullptr, FILE_END)) write_all(file, data);
        return;
    }
    const std::uint64_t keep = std::min<std::uint64_t>(old_size, kMaxCrashLogBytes / 2);
    std::string tail(static_cast<std::size_t>(keep), '\0');
    LARGE_INTEGER from{};
    from.QuadPart = static_cast<LONGLONG>(old_size - keep);
    DWORD got = 0;
    if (!SetFilePointerEx(file, from, nullptr, FILE_BEGIN) ||
        !ReadFile(file, tail.data(), static_cast<DWORD>(tail.size()), &got, nullptr)) {
        return;
    }
    tail.resize(got);
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return;
    if (write_all(file, whole_blocks(tail))) write_all(file, data);
}
#else
bool write_all(int file, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(file, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// As the Windows form: the descriptor is opened for appending, so every write lands at the end.
void append_bounded(int file, std::string_view data) {
    struct stat info{};
    if (::fstat(file, &info) != 0) return;
    const auto old_size = static_cast<std::uint64_t>(info.st_size);
    if (old_size + data.size() <= kMaxCrashLogBytes) {
        write_all(file, data);
        return;
    }
    const std::uint64_t keep = std::min<std::uint64_t>(old_size, kMaxCrashLogBytes / 2);
    std::string tail(static_cast<std::size_t>(keep), '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n =
            ::pread(file, tail.data() + got, tail.size() - got, static_cast<off_t>(old_size - keep + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    if (::ftruncate(file, 0) != 0) return;
    if (write_all(file, whole_blocks(tail))) write_all(file, data);
}
#endif

// Opens the log, writes everything in one call, closes; every failure is dropped.
void write_log(bool crash, std::string_view data, Mode mode) {
    const auto profile = profile_folder();
    if (!profile) return;
#ifdef _WIN32
    const Handle file = crash ? open_log(*profile, L"Desktop", L"orvane_crash.log", mode)
                              : open_log(*profile, L"Documents", L"orvane_debug.log", mode);
    if (!file) return;
    if (mode == Mode::bounded_append)
        append_bounded(file.value, data);
    else
        write_all(file.value, data);
#else
    const Descriptor file(crash ? open_log(*profile, "Desktop", "orvane_crash.log", mode)
                                : open_log(*profile, "Documents", "orvane_debug.log", mode));
    if (file.value < 0) return;
    if (mode == Mode::bounded_append)
        append_bounded(file.value, data);
    else
        write_all(file.value, data);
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
    int shift = 4;
    while (braces && (value >> (shift + 4)) != 0) shift += 4;
    for (; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
    if (braces) out += '}';
}

// U+2028 and U+2029 end a line for many viewers and editors; U+202A-U+202E and U+2066-U+2069
// reorder what follows them, so a name could show its text backwards or hide part of a record.
bool is_separator_or_bidi(char32_t c) { return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

char32_t decode_three(std::string_view sequence) {
    return (static_cast<char32_t>(static_cast<unsigned char>(sequence[0]) & 0x0F) << 12) |
           (static_cast<char32_t>(static_cast<unsigned char>(sequence[1]) & 0x3F) << 6) |
           static_cast<char32_t>(static_cast<unsigned char>(sequence[2]) & 0x3F);
}

}  // namespace

std::string escape_controls(std::string_view text) {
    if (text.size() <= kMaxLineBytes && plain(text)) return std::string(text);
    std::string out;
    out.reserve(std::min(text.size(), kMaxLineBytes) + 64);
    // Each input character is escaped whole into `piece` and kept only when it still fits, so the
    // cut never splits a character or an escape.
    std::string piece;
    std::size_t i = 0;
    while (i < text.size()) {
        piece.clear();
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t used = 1;
        if (byte < 0x80) {
            switch (byte) {
                case '\n': piece = "\\n"; break;
                case '\r': piece = "\\r"; break;
                case '\t': piece = "\\t"; break;
                default:
                    if (byte < 0x20 || byte == 0x7f)
                        append_hex_escape(piece, byte, false);
                    else
                        piece += static_cast<char>(byte);
            }
        } else {
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            const std::string_view sequence = text.substr(i, length);
            if (length == 1 || sequence.size() != length || !text::is_valid_utf8(sequence)) {
                append_hex_escape(piece, byte, false);
            } else if (byte == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0) {
                // U+0080 to U+009F: C1 controls, which some terminals obey like ESC sequences.
                append_hex_escape(piece, static_cast<unsigned char>(sequence[1]), true);
                used = length;
            } else if (length == 3 && is_separator_or_bidi(decode_three(sequence))) {
                append_hex_escape(piece, decode_three(sequence), true);
                used = length;
            } else {
                piece = sequence;
                used = length;
            }
        }
        if (out.size() + piece.size() > kMaxLineBytes) {
            out += kCutMarker;
            out += std::to_string(text.size());
            out += " bytes]";
            return out;
        }
        out += piece;
        i += used;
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
    if (!base::local_calendar(t, tm)) return std::nullopt;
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
    std::string data(header_line);
    data += '\n';
    write_log(false, data, Mode::truncate);
}

void write_debug_log(std::string_view message) { write_debug_log_at(std::chrono::system_clock::now(), message); }

void write_debug_log_at(std::chrono::system_clock::time_point when, std::string_view message) {
    write_log(false, format_debug_line(format_local_time(when), message), Mode::append);
}

void append_crash_log(std::string_view text) { write_log(true, text, Mode::bounded_append); }

}  // namespace od::log
