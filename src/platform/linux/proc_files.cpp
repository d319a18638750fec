/*
 * Reads a small text file whole and picks keys and numbers out of its lines. The parsing helpers
 * answer text that does not fit with nullopt, and split_key_value hands back views into the
 * caller's text, which must outlive them. runs_as_this_user combines the reader with
 * leading_number to compare user ids.
 */
#include "platform/linux/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <string>

namespace od::platform::linux_host {

std::optional<std::string> read_text_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal can interrupt the read before data arrives, so it is tried again. Other
            // errors drop what was gathered, so no partial text is returned.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

namespace {
std::string_view strip_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
}  // namespace

std::optional<KeyValue> split_key_value(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return KeyValue{strip_blanks(line.substr(0, colon)), strip_blanks(line.substr(colon + 1))};
}

std::optional<std::uint64_t> leading_number(std::string_view text) {
    text = strip_blanks(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too large for 64 bits fail here too; trailing text does not, so "2893.202" gives
    // 2893.
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

bool runs_as_this_user(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const auto text = read_text_file(path.c_str());
    if (!text) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("Uid:")) continue;
        // "Uid:" real, effective, saved and file-system ids, separated by tabs.
        std::string_view ids = line.substr(4);
        const auto real = leading_number(ids);
        ids = strip_blanks(ids);
        // Steps over the real id to reach the effective one. Without a further blank find_first_of
        // gives npos, and the min keeps remove_prefix within the text; leading_number then finds
        // no digits and the result is false.
        ids.remove_prefix(std::min(ids.find_first_of(" \t"), ids.size()));
        const auto effective = leading_number(ids);
        return real && effective && *real == ::getuid() && *effective == ::geteuid();
    }
    return false;
}

}  // namespace od::platform::linux_host
