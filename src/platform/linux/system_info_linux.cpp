#include "platform/linux/system_info_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/linux/proc_files.h"
#include "platform/linux/proc_parsers.h"

namespace od::platform {
namespace {

namespace proc = linux_host;

std::optional<std::string> read_file(const std::string& path) { return proc::read_text_file(path.c_str()); }

// Reads a small file into a fixed buffer: the process walk reads two per process, and a string
// per file would cost more than the reading itself.
std::optional<std::string_view> read_small(const std::string& path, char* buffer, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t used = 0;
    while (used < size) {
        const ssize_t n = ::read(fd, buffer + used, size - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::string_view(buffer, used);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

template <class T = std::uint64_t>
std::optional<T> number_of(std::string_view text) {
    text = trim(text);
    T value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

// The next blank-separated word of rest.
std::string_view next_word(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// Folder entries whose names start with prefix followed by a number, by that number.
std::vector<std::pair<std::uint64_t, std::string>> numbered_entries(const std::string& folder,
                                                                    std::string_view prefix) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = name.substr(prefix.size());
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) continue;
        out.emplace_back(number, std::string(name));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// The sum of every processor's time in /proc/stat's unit, and the per-processor times.
std::uint64_t total_ticks(const std::vector<proc::CpuTimes>& cpus) {
    std::uint64_t sum = 0;
    for (const auto& c : cpus) sum += c.total;
    return sum;
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as three octal digits.
std::string unescape_mount_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view oct = text.substr(i + 1, 3);
            if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool parse_mac(std::string_view text, std::array<std::uint8_t, 6>& mac) {
    text = trim(text);
    for (std::size_t i = 0; i < 6; ++i) {
        if (text.size() < 2) return false;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + 2, value, 16);
        if (ec != std::errc{} || end != text.data() + 2) return false;
        mac[i] = static_cast<std::uint8_t>(value);
        text.remove_prefix(2);
        if (i < 5) {
            if (text.empty() || text.front() != ':') return false;
            text.remove_prefix(1);
        }
    }
    return true;
}

class LinuxSystemInfo final : public SystemInfoReader {
public:
    explicit LinuxSystemInfo(std::filesystem::path root) : root_(root.string()) {
        if (!root_.empty() && root_.back() == '/') root_.pop_back();
        page_size_ = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }

    std::vector<ProcessorSample> refresh_processors() override {
        std::vector<ProcessorSample> out;
        const auto stat = read_file(path("/proc/stat"));
        if (!stat) return out;
        const auto now = proc::parse_proc_stat(*stat);
        const auto cpuinfo = read_file(path("/proc/cpuinfo"));
        std::optional<ProcessorIdentity> identity;
        std::map<unsigned, std::uint64_t> cpuinfo_mhz;
        if (cpuinfo) {
            identity = proc::parse_cpuinfo_identity(*cpuinfo);
            cpuinfo_mhz = proc::parse_cpuinfo_mhz(*cpuinfo);
        }
        std::map<unsigned, proc::CpuTimes> next;
        out.reserve(now.size());
        for (const auto& times : now) {
            ProcessorSample sample;
            if (const auto before = previous_cpu_.find(times.cpu); before != previous_cpu_.end()) {
                sample.usage_percent = proc::load_between(before->second, times);
            }
            // cpufreq in kHz where the host has it, else the MHz line of cpuinfo (most virtual
            // machines).
            if (auto khz = read_file(cpu_path(times.cpu, "cpufreq/scaling_cur_freq")); khz && number_of(*khz)) {
                sample.mhz = *number_of(*khz) / 1000;
            } else if (const auto it = cpuinfo_mhz.find(times.cpu); it != cpuinfo_mhz.end()) {
                sample.mhz = it->second;
            }
            if (identity) {
                sample.brand = trim(identity->brand);
                sample.vendor = trim(identity->vendor);
            }
            out.push_back(std::move(sample));
            next.emplace(times.cpu, times);
        }
        previous_cpu_ = std::move(next);
        return out;
    }

    std::uint64_t physical_core_count() override {
        const auto stat = read_file(path("/proc/stat"));
        if (!stat) return 0;
        // The processors of one core share one sibling list.
        std::set<std::string> cores;
        for (const auto& times : proc::parse_proc_stat(*stat)) {
            auto siblings = read_file(cpu_path(times.cpu, "topology/core_cpus_list"));
            if (!siblings) siblings = read_file(cpu_path(times.cpu, "topology/thread_siblings_list"));
            if (siblings) cores.insert(std::string(trim(*siblings)));
        }
        return cores.size();
    }

    MemoryFigures memory() override {
        const auto text = read_file(path("/proc/meminfo"));
        if (!text) return {};
        const auto status = proc::parse_meminfo(*text);
        if (!status) return {};
        return MemoryFigures{status->total_bytes, status->available_bytes};
    }

    std::vector<ProcessSample> refresh_processes() override {
        std::vector<ProcessSample> out;
        // Process use is measured against the time of one processor that passed meanwhile.
        std::uint64_t ticks_now = 0;
        std::size_t processors = 0;
        if (const auto stat = read_file(path("/proc/stat"))) {
            const auto cpus = proc::parse_proc_stat(*stat);
            ticks_now = total_ticks(cpus);
            processors = cpus.size();
        }
        const double one_processor =
            processors == 0 || ticks_now <= ticks_before_ || ticks_before_ == 0
                ? 0.0
                : static_cast<double>(ticks_now - ticks_before_) / static_cast<double>(processors);
        ticks_before_ = ticks_now;

        std::unordered_map<std::uint32_t, std::uint64_t> next;
        next.reserve(previous_process_.size() + 16);
        const std::string proc_dir = path("/proc");
        DIR* dir = ::opendir(proc_dir.c_str());
        if (dir == nullptr) {
            previous_process_.clear();
            return out;
        }
        std::string file;
        char buffer[1024];
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name.empty() || name.front() < '1' || name.front() > '9') continue;
            std::uint32_t pid = 0;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc{} || end != name.data() + name.size()) continue;

            file.assign(proc_dir).append("/").append(name).append("/stat");
            const auto stat = read_small(file, buffer, sizeof buffer);
            if (!stat) continue;  // ended meanwhile
            const std::size_t open = stat->find('(');
            const std::size_t close = stat->rfind(')');
            if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
            ProcessSample sample;
            sample.pid = pid;
            sample.name = std::string(stat->substr(open + 1, close - open - 1));
            std::string_view rest = stat->substr(close + 1);
            std::uint64_t ticks = 0;
            // After the name: state, then utime and stime as the 12th and 13th words.
            for (int word = 0; word < 13; ++word) {
                const std::string_view w = next_word(rest);
                if (word >= 11) ticks += number_of(w).value_or(0);
            }

            file.resize(file.size() - 4);
            file.append("statm");
            const auto statm = read_small(file, buffer, sizeof buffer);
            if (!statm) continue;
            std::string_view words = *statm;
            next_word(words);  // size
            sample.resident_bytes = number_of(next_word(words)).value_or(0) * page_size_;

            if (const auto before = previous_process_.find(pid);
                before != previous_process_.end() && one_processor > 0 && ticks >= before->second) {
                sample.cpu_percent =
                    static_cast<float>(static_cast<double>(ticks - before->second) / one_processor * 100.0);
            }
            next.emplace(pid, ticks);
            out.push_back(std::move(sample));
        }
        ::closedir(dir);
        previous_process_ = std::move(next);
        return out;
    }

    std::vector<ComponentTemperature> components() override {
        std::vector<ComponentTemperature> out;
        const std::string base = path("/sys/class/hwmon");
        for (const auto& [number, chip] : numbered_entries(base, "hwmon")) {
            const std::string folder = base + "/" + chip;
            const auto name_text = read_file(folder + "/name");
            const std::string chip_name(name_text ? trim(*name_text) : std::string_view(chip));
            std::set<std::uint64_t> sensors;
            DIR* dir = ::opendir(folder.c_str());
            if (dir == nullptr) continue;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view n(entry->d_name);
                if (!n.starts_with("temp") || !n.ends_with("_input")) continue;
                const std::string_view digits = n.substr(4, n.size() - 4 - 6);
                if (auto k = number_of(digits); k && digits.find_first_not_of("0123456789") == std::string_view::npos)
                    sensors.insert(*k);
            }
            ::closedir(dir);
            for (const std::uint64_t k : sensors) {
                const std::string stem = folder + "/temp" + std::to_string(k);
                const auto input = read_file(stem + "_input");
                if (!input) continue;
                const auto milli = number_of<std::int64_t>(*input);
                if (!milli) continue;
                const auto label = read_file(stem + "_label");
                ComponentTemperature component;
                component.label = chip_name;
                if (label && !trim(*label).empty()) component.label += " " + std::string(trim(*label));
                component.celsius = static_cast<float>(static_cast<double>(*milli) / 1000.0);
                out.push_back(std::move(component));
            }
        }
        return out;
    }

    std::vector<VolumeSample> volumes() override {
        std::vector<VolumeSample> out;
        const auto text = read_file(path("/proc/self/mountinfo"));
        if (!text) return out;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t nl = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(std::min(nl + 1, rest.size()));
            // id parent major:minor root mount-point options [optional...] - type source super
            next_word(line);
            next_word(line);
            const std::string_view device = next_word(line);
            const std::string_view mount_root = next_word(line);
            const std::string mount_point = unescape_mount_text(next_word(line));
            const std::size_t dash = line.find(" - ");
            if (dash == std::string_view::npos) continue;
            std::string_view tail = line.substr(dash + 3);
            next_word(tail);  // file-system type
            const std::string source = unescape_mount_text(next_word(tail));
            const std::size_t colon = device.find(':');
            if (colon == std::string_view::npos || number_of(device.substr(0, colon)).value_or(0) == 0) continue;
            if (mount_root != "/") continue;

            struct statvfs fs{};
            if (::statvfs((root_ + mount_point).c_str(), &fs) != 0) continue;
            VolumeSample volume;
            volume.name = source;
            volume.mount_point = mount_point;
            volume.total_bytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
            volume.available_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
            describe_disk(std::string(device), volume);
            out.push_back(std::move(volume));
        }
        return out;
    }

    std::vector<InterfaceCounters> network_interfaces() override {
        std::vector<InterfaceCounters> out;
        const auto text = read_file(path("/proc/net/dev"));
        if (!text) return out;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t nl = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(std::min(nl + 1, rest.size()));
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;  // the two heading lines
            InterfaceCounters counters;
            counters.name = std::string(trim(line.substr(0, colon)));
            std::string_view numbers = line.substr(colon + 1);
            // Eight receive figures (bytes first), then eight transmit figures (bytes first).
            for (int word = 0; word < 9; ++word) {
                const auto value = number_of(next_word(numbers)).value_or(0);
                if (word == 0) counters.received_bytes = value;
                if (word == 8) counters.transmitted_bytes = value;
            }
            if (const auto address = read_file(path("/sys/class/net/" + counters.name + "/address"))) {
                std::array<std::uint8_t, 6> mac{};
                if (parse_mac(*address, mac)) counters.mac = mac;
            }
            out.push_back(std::move(counters));
        }
        return out;
    }

    std::uint64_t uptime_ms() override {
        const auto text = read_file(path("/proc/uptime"));
        if (!text) return 0;
        const std::string_view first = trim(*text).substr(0, trim(*text).find(' '));
        // Whole seconds and hundredths, read apart so no locale or rounding comes in.
        const std::size_t dot = first.find('.');
        const std::uint64_t seconds = number_of(first.substr(0, dot)).value_or(0);
        std::uint64_t fraction_ms = 0;
        if (dot != std::string_view::npos) {
            std::string digits(first.substr(dot + 1, 3));
            while (digits.size() < 3) digits.push_back('0');
            fraction_ms = number_of(digits).value_or(0);
        }
        return seconds * 1000 + fraction_ms;
    }

private:
    std::string path(std::string_view tail) const { return root_ + std::string(tail); }

    std::string cpu_path(unsigned cpu, std::string_view leaf) const {
        return path("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/" + std::string(leaf));
    }

    // The disk behind a block device number: a partition's attributes live on its parent disk.
    void describe_disk(const std::string& device, VolumeSample& volume) const {
        std::error_code ec;
        std::filesystem::path node = std::filesystem::canonical(path("/sys/dev/block/" + device), ec);
        if (ec) return;
        if (std::filesystem::exists(node / "partition", ec)) node = node.parent_path();
        if (const auto rotational = read_file((node / "queue/rotational").string())) {
            const auto value = number_of(*rotational);
            if (value) volume.kind = *value == 1 ? DiskKind::hdd : DiskKind::ssd;
        }
        if (const auto removable = read_file((node / "removable").string())) {
            volume.removable = number_of(*removable).value_or(0) == 1;
        }
    }

    std::string root_;
    std::uint64_t page_size_ = 4096;
    std::map<unsigned, proc::CpuTimes> previous_cpu_;
    std::uint64_t ticks_before_ = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> previous_process_;
};

}  // namespace

std::unique_ptr<SystemInfoReader> make_linux_system_info(std::filesystem::path root) {
    return std::make_unique<LinuxSystemInfo>(std::move(root));
}

std::unique_ptr<SystemInfoReader> default_system_info() { return make_linux_system_info("/"); }

}  // namespace od::platform
