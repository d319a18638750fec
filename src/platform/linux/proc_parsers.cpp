/*
 * Turns the text of /proc/stat, /proc/cpuinfo and /proc/meminfo into numbers and names. The
 * parsers open nothing themselves: each walks the given text with for_each_line and keeps what it
 * has learned in variables its callback captures, because the callback sees one line at a time.
 * load_between then compares two CpuTimes readings.
 */
#include "platform/linux/proc_parsers.h"

#include <charconv>

#include "platform/linux/proc_files.h"

namespace od::platform::linux_host {
namespace {

// Calls `fn` with every line of `text`, without its line feed.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        fn(text.substr(0, nl));
        // A last line without a line feed is still delivered; a closing line feed adds no empty
        // line after it.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

bool next_number(std::string_view& rest, std::uint64_t& value) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc{} || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
}

}  // namespace

std::vector<CpuTimes> parse_proc_stat(std::string_view text) {
    std::vector<CpuTimes> cpus;
    for_each_line(text, [&](std::string_view line) {
        // The digit check drops the summed "cpu " line, and the size check before it keeps line[3]
        // in range.
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') return;
        std::string_view rest = line.substr(3);
        std::uint64_t number = 0;
        if (!next_number(rest, number)) return;
        // user nice system idle iowait irq softirq steal (guest time is already inside user)
        std::uint64_t field[8] = {};
        int count = 0;
        while (count < 8 && next_number(rest, field[count])) ++count;
        // Idle is the fourth column, so a shorter line is useless. Later columns that are absent
        // stay 0 and add nothing.
        if (count < 4) return;
        CpuTimes times;
        times.cpu = static_cast<unsigned>(number);
        for (int i = 0; i < count; ++i) times.total += field[i];
        times.idle = field[3] + field[4];
        cpus.push_back(times);
    });
    return cpus;
}

float load_between(const CpuTimes& before, const CpuTimes& after) {
    // The counters are unsigned, so a backwards step must be caught before subtracting or it would
    // wrap to a huge difference.
    if (after.total <= before.total || after.idle < before.idle) return 0.0f;
    const double total = static_cast<double>(after.total - before.total);
    const double idle = static_cast<double>(after.idle - before.idle);
    if (idle >= total) return 0.0f;
    // With total going from 1000 to 1200 and idle from 850 to 900, this is (200 - 50) / 200 * 100
    // = 75.
    return static_cast<float>((total - idle) / total * 100.0);
}

std::map<unsigned, std::uint64_t> parse_cpuinfo_mhz(std::string_view text) {
    std::map<unsigned, std::uint64_t> mhz;
    std::optional<std::uint64_t> processor;
    for_each_line(text, [&](std::string_view line) {
        const auto kv = split_key_value(line);
        if (!kv) return;
        if (kv->key == "processor") {
            // An unreadable number clears the previous one, so the MHz line that follows is not
            // credited to the wrong processor.
            processor = leading_number(kv->value);
        } else if (kv->key == "cpu MHz" && processor) {
            if (auto whole = leading_number(kv->value)) mhz[static_cast<unsigned>(*processor)] = *whole;
        }
    });
    return mhz;
}

std::optional<ProcessorIdentity> parse_cpuinfo_identity(std::string_view text) {
    std::optional<ProcessorIdentity> identity;
    bool first_block_done = false;
    for_each_line(text, [&](std::string_view line) {
        if (first_block_done) return;
        const auto kv = split_key_value(line);
        if (!kv) {
            // Only a blank line after a "processor" line ends the block; other lines without a
            // colon are passed over. The flag is needed because returning from the callback skips
            // just one line.
            if (identity && line.find_first_not_of(" \t\r") == std::string_view::npos) first_block_done = true;
            return;
        }
        if (kv->key == "processor") {
            identity.emplace();
        } else if (identity && kv->key == "model name") {
            identity->brand = std::string(kv->value);
        } else if (identity && kv->key == "vendor_id") {
            identity->vendor = std::string(kv->value);
        }
    });
    return identity;
}

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available, free;
    for_each_line(text, [&](std::string_view line) {
        const auto kv = split_key_value(line);
        if (!kv) return;
        if (kv->key == "MemTotal")
            total = leading_number(kv->value);
        else if (kv->key == "MemAvailable")
            available = leading_number(kv->value);
        else if (kv->key == "MemFree")
            free = leading_number(kv->value);
    });
    // Done after the walk, so the order of the lines does not matter. It also covers a
    // MemAvailable line without a readable number.
    if (!available) available = free;
    if (!total || !available) return std::nullopt;
    return MemoryStatus{*total * 1024, *available * 1024};  // the kernel writes kB meaning KiB
}

}  // namespace od::platform::linux_host
