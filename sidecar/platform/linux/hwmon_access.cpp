#include "sidecar/platform/linux/hwmon_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/ring0/ring0.h"

namespace od::kelvix::linux_host {
namespace {

namespace fs = std::filesystem;

enum class CpuSource { none, k10temp, intel_msr, coretemp };
enum class Board { none, ite, nuvoton, fintek };

std::optional<std::string> read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<long long> read_number(const fs::path& path) {
    const auto line = read_line(path);
    if (!line) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(line->data(), line->data() + line->size(), value);
    if (error != std::errc{} || end != line->data() + line->size()) return std::nullopt;
    return value;
}

bool starts_with_digit_after(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && name.size() > prefix.size() && name[prefix.size()] >= '0' &&
           name[prefix.size()] <= '9';
}

Board board_of(std::string_view name) {
    if (starts_with_digit_after(name, "it")) return Board::ite;
    if (starts_with_digit_after(name, "nct")) return Board::nuvoton;
    if (starts_with_digit_after(name, "f71") || starts_with_digit_after(name, "f81")) return Board::fintek;
    return Board::none;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The chip in the record's own wording: "ITE IT8686", "Nuvoton NCT6798", "Fintek F71882FG".
std::string chip_name(Board board, std::string_view name) {
    switch (board) {
        case Board::ite: return "ITE " + upper(name);
        case Board::nuvoton: return "Nuvoton " + upper(name);
        case Board::fintek: return "Fintek " + upper(name);
        case Board::none: return "none";
    }
    return "none";
}

// One input of a hwmon folder by label ("temp", "Tctl") → its number, e.g. 1 for temp1_label.
std::optional<int> input_by_label(const fs::path& dir, std::string_view kind, std::string_view label) {
    for (int i = 0; i <= 32; ++i) {
        const auto text = read_line(dir / (std::string(kind) + std::to_string(i) + "_label"));
        if (text && *text == label) return i;
    }
    return std::nullopt;
}

std::optional<double> scaled(const fs::path& dir, std::string_view kind, int index, double divisor) {
    const auto raw = read_number(dir / (std::string(kind) + std::to_string(index) + "_input"));
    if (!raw) return std::nullopt;
    return static_cast<double>(*raw) / divisor;
}

class Readings {
public:
    explicit Readings(std::size_t capacity) : capacity_(capacity) {}
    bool add(std::int32_t kind, double value, const char* name) {
        if (out.size() >= capacity_) return false;
        out.push_back({kind, value, name});
        return true;
    }
    std::vector<SuperIoReading> out;

private:
    std::size_t capacity_;
};

struct TempInput {
    const char* label;  // by label (nct6775) or nullptr for the numbered input
    int index;
    const char* name;
};
struct FanInput {
    int index;
    const char* name;
};
struct VoltInput {
    int index;
    double factor;  // the board divider the chip's table applies on top of its pin reading
    const char* name;
};

// The same inputs, names and ranges as the register tables of each chip family.
constexpr TempInput kIteTemps[] = {{nullptr, 1, "System1"}, {nullptr, 2, "Chipset"}, {nullptr, 3, "CPU Socket"}};
constexpr FanInput kIteFans[] = {{1, "CPU_FAN"},  {2, "SYS_FAN1"}, {3, "SYS_FAN2"},
                                 {4, "SYS_FAN3"}, {5, "CPU_OPT"},  {6, "SYS_FAN4"}};
constexpr VoltInput kIteVolts[] = {{0, 1, "VCore"},     {1, 1.65, "+3.3V"}, {2, 6, "+12V"}, {3, 2.5, "+5V"},
                                   {4, 1, "VCore SOC"}, {5, 1, "VDDP"},     {6, 1, "DRAM"}, {9, 2, "AVCC3"}};
constexpr TempInput kNuvotonTemps[] = {
    {"PECI Agent 0", 0, "CPU (PECI)"}, {"CPUTIN", 0, "CPUTIN"}, {"SYSTIN", 0, "System"}};
constexpr FanInput kNuvotonFans[] = {{1, "CPU_FAN"},  {2, "SYS_FAN1"}, {3, "SYS_FAN2"}, {4, "SYS_FAN3"},
                                     {5, "SYS_FAN4"}, {6, "SYS_FAN5"}, {7, "SYS_FAN6"}};
constexpr TempInput kFintekTemps[] = {{nullptr, 1, "Temp1"}, {nullptr, 2, "Temp2"}, {nullptr, 3, "Temp3"}};
constexpr FanInput kFintekFans[] = {{1, "FAN1"}, {2, "FAN2"}, {3, "FAN3"}, {4, "FAN4"}};

class MsrFile {
public:
    explicit MsrFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~MsrFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MsrFile(const MsrFile&) = delete;
    MsrFile& operator=(const MsrFile&) = delete;
    std::optional<std::uint32_t> low_word(std::uint32_t index) const {
        if (fd_ < 0) return std::nullopt;
        std::uint64_t value = 0;
        if (::pread(fd_, &value, sizeof value, static_cast<off_t>(index)) != static_cast<ssize_t>(sizeof value)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

private:
    int fd_;
};

class HwmonAccess final : public RegisterAccess {
public:
    explicit HwmonAccess(fs::path root) : root_(std::move(root)) {}

    bool init() override {
        if (active_) return true;
        find_hwmon();
        const std::string vendor = cpu_vendor();
        if (!k10temp_.empty()) {
            cpu_ = CpuSource::k10temp;
        } else if (vendor == "GenuineIntel" && open_msr_files()) {
            cpu_ = CpuSource::intel_msr;
        } else if (!coretemp_.empty()) {
            cpu_ = CpuSource::coretemp;
        }
        if (cpu_ == CpuSource::none && board_ == Board::none) {
            status_ = ring0::kNoDriverStatus;
            return false;
        }
        status_ = "hwmon [" + std::string(cpu_text()) + ", SIO " + chip_ + "]";
        active_ = true;
        return true;
    }

    void shutdown() override {
        msr_.clear();
        active_ = false;
    }

    std::string status() override { return status_; }
    std::string superio_chip_name() override { return chip_; }

    std::vector<SuperIoReading> read_superio_sensors(std::size_t capacity) override {
        Readings r(capacity);
        if (!active_ || capacity == 0) return {};
        switch (board_) {
            case Board::ite:
                if (temps(r, kIteTemps, 1, 124) && fans(r, kIteFans, 1)) (void)volts(r, kIteVolts, 20.0, true);
                break;
            case Board::nuvoton: {
                // Counts 21..8190 of the chip's 1350000/count reading.
                if (temps(r, kNuvotonTemps, -55, 125) && fans(r, kNuvotonFans, 165)) {
                    constexpr VoltInput vcore[] = {{0, 1, "VCore"}};
                    (void)volts(r, vcore, 2.0, false);
                }
                break;
            }
            case Board::fintek:
                // Counts 1..4094 of the chip's 1500000/count reading.
                if (temps(r, kFintekTemps, 1, 126)) (void)fans(r, kFintekFans, 367);
                break;
            case Board::none: break;
        }
        return std::move(r.out);
    }

    std::optional<double> read_package_temp() override {
        if (!active_) return std::nullopt;
        std::optional<double> t;
        switch (cpu_) {
            case CpuSource::k10temp: t = labelled(k10temp_, "Tctl"); break;
            case CpuSource::coretemp: t = labelled(coretemp_, "Package id 0"); break;
            case CpuSource::intel_msr:
                if (const auto low = msr_.front()->low_word(0x1B1)) return ring0::intel_package_temp(*low, tjmax());
                return std::nullopt;
            case CpuSource::none: return std::nullopt;
        }
        if (t && *t >= -10 && *t <= 130) return t;
        return std::nullopt;
    }

    std::vector<double> read_core_temps(std::size_t capacity) override {
        std::vector<double> out;
        if (!active_) return out;
        const auto keep = [&](std::optional<double> t) {
            if (t && *t > -10 && *t < 130 && out.size() < capacity) out.push_back(*t);
        };
        switch (cpu_) {
            case CpuSource::k10temp:
                for (int i = 1; i <= 8; ++i) keep(labelled(k10temp_, "Tccd" + std::to_string(i)));
                break;
            case CpuSource::coretemp:
                for (int i = 0; i < 256 && out.size() < capacity; ++i)
                    keep(labelled(coretemp_, "Core " + std::to_string(i)));
                break;
            case CpuSource::intel_msr: {
                const std::uint32_t tj = tjmax();
                for (const auto& msr : msr_) {
                    if (out.size() >= capacity) break;
                    if (const auto low = msr->low_word(0x19C)) {
                        if (const auto t = ring0::intel_core_temp(*low, tj)) out.push_back(*t);
                    }
                }
                break;
            }
            case CpuSource::none: break;
        }
        return out;
    }

    Svi2Reading read_amd_svi2() override {
        Svi2Reading reading;
        if (!active_ || cpu_ != CpuSource::k10temp) return reading;
        const auto rail = [&](const char* v_label, const char* i_label, std::optional<double>& volts_out,
                              std::optional<double>& power_out) {
            const auto in = input_by_label(k10temp_, "in", v_label);
            if (!in) return;
            const auto volts = scaled(k10temp_, "in", *in, 1000.0);
            if (!volts || !(*volts > 0.2 && *volts < 1.8)) return;
            volts_out = volts;
            if (const auto curr = input_by_label(k10temp_, "curr", i_label)) {
                if (const auto amps = scaled(k10temp_, "curr", *curr, 1000.0)) power_out = *amps * *volts;
            }
        };
        rail("Vcore", "Icore", reading.core_voltage, reading.core_power);
        rail("Vsoc", "Isoc", reading.soc_voltage, reading.soc_power);
        return reading;
    }

private:
    void find_hwmon() {
        std::error_code error;
        std::vector<fs::path> dirs;
        for (const auto& entry : fs::directory_iterator(root_ / "sys/class/hwmon", error)) dirs.push_back(entry.path());
        std::sort(dirs.begin(), dirs.end());
        for (const fs::path& dir : dirs) {
            const auto name = read_line(dir / "name");
            if (!name) continue;
            if (*name == "k10temp" && k10temp_.empty()) k10temp_ = dir;
            if (*name == "coretemp" && coretemp_.empty()) coretemp_ = dir;
            if (const Board board = board_of(*name); board != Board::none && board_ == Board::none) {
                board_ = board;
                board_dir_ = dir;
                chip_ = chip_name(board, *name);
            }
        }
    }

    std::string cpu_vendor() const {
        std::ifstream in(root_ / "proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("vendor_id")) continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos) return {};
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        return {};
    }

    bool open_msr_files() {
        std::error_code error;
        std::vector<unsigned> cpus;
        for (const auto& entry : fs::directory_iterator(root_ / "dev/cpu", error)) {
            const std::string name = entry.path().filename().string();
            unsigned n = 0;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
            if (ec == std::errc{} && end == name.data() + name.size()) cpus.push_back(n);
        }
        std::sort(cpus.begin(), cpus.end());
        for (const unsigned n : cpus) {
            if (msr_.size() >= 64) break;
            auto file = std::make_unique<MsrFile>(root_ / "dev/cpu" / std::to_string(n) / "msr");
            if (file->low_word(0x19C)) msr_.push_back(std::move(file));
        }
        return !msr_.empty();
    }

    std::uint32_t tjmax() const { return ring0::tjmax_from_target(msr_.front()->low_word(0x1A2)); }

    const char* cpu_text() const {
        switch (cpu_) {
            case CpuSource::k10temp: return "k10temp";
            case CpuSource::intel_msr: return "Intel-MSR";
            case CpuSource::coretemp: return "coretemp";
            case CpuSource::none: return "no-cpu";
        }
        return "no-cpu";
    }

    static std::optional<double> labelled(const fs::path& dir, const std::string& label) {
        const auto index = input_by_label(dir, "temp", label);
        if (!index) return std::nullopt;
        return scaled(dir, "temp", *index, 1000.0);
    }

    // Each returns false once the array is full, which ends the read.
    template <std::size_t N>
    bool temps(Readings& r, const TempInput (&inputs)[N], double low, double high) {
        for (const TempInput& t : inputs) {
            std::optional<int> index = t.index;
            if (t.label) index = input_by_label(board_dir_, "temp", t.label);
            if (!index) continue;
            const auto value = scaled(board_dir_, "temp", *index, 1000.0);
            if (value && *value >= low && *value <= high && !r.add(ring0::kSensorTemperature, *value, t.name)) {
                return false;
            }
        }
        return true;
    }

    template <std::size_t N>
    bool fans(Readings& r, const FanInput (&inputs)[N], double lowest_rpm) {
        for (const FanInput& f : inputs) {
            const auto rpm = scaled(board_dir_, "fan", f.index, 1.0);
            if (rpm && *rpm >= lowest_rpm && *rpm <= 60000 && !r.add(ring0::kSensorFan, *rpm, f.name)) return false;
        }
        return true;
    }

    template <std::size_t N>
    bool volts(Readings& r, const VoltInput (&inputs)[N], double highest, bool highest_included) {
        for (const VoltInput& v : inputs) {
            const auto pin = scaled(board_dir_, "in", v.index, 1000.0);
            if (!pin) continue;
            const double value = *pin * v.factor;
            const bool in_range = value > 0 && (highest_included ? value <= highest : value < highest);
            if (in_range && !r.add(ring0::kSensorVoltage, value, v.name)) return false;
        }
        return true;
    }

    fs::path root_;
    bool active_ = false;
    fs::path k10temp_;
    fs::path coretemp_;
    fs::path board_dir_;
    Board board_ = Board::none;
    CpuSource cpu_ = CpuSource::none;
    std::string chip_ = "none";
    std::string status_ = "not initialized";
    std::vector<std::unique_ptr<MsrFile>> msr_;
};

}  // namespace

std::unique_ptr<RegisterAccess> make_hwmon_register_access(std::filesystem::path root) {
    return std::make_unique<HwmonAccess>(std::move(root));
}

}  // namespace od::kelvix::linux_host

namespace od::kelvix {

std::unique_ptr<RegisterAccess> open_register_access() { return linux_host::make_hwmon_register_access("/"); }

}  // namespace od::kelvix
