#pragma once
// Reading the small text files of /proc and /sys, for both programs' Linux readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace od::platform::linux_host {

// The whole file; procfs and sysfs report a size of 0, so it is read until end of file.
std::optional<std::string> read_text_file(const char* path);

// "key<blanks/tabs>: value" lines as /proc/cpuinfo and /proc/meminfo write them; the value with
// surrounding blanks removed, nullopt when the line is not of that form.
struct KeyValue {
    std::string_view key;
    std::string_view value;
};
std::optional<KeyValue> split_key_value(std::string_view line);

// Leading decimal digits of `text` (after blanks); nullopt without any.
std::optional<std::uint64_t> leading_number(std::string_view text);

// Whether process `pid` runs as this process's user: its real and effective user ids, from the
// "Uid:" line of /proc/<pid>/status, are this process's. False when that cannot be read.
bool runs_as_this_user(std::uint32_t pid);

}  // namespace od::platform::linux_host
