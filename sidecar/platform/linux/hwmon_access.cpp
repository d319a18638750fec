/*
 * Answers temperature, fan, voltage and power readings from hwmon attribute files and, on Intel
 * processors, from the msr device files. init() has to succeed first: it picks one processor
 * source and at most one board chip and turns labels and tables into file paths, so that later
 * reads only open paths already known. When the hwmon inputs of a source give no value, its driver
 * may have been loaded again under another folder; the chip is then looked up by name, its paths
 * are rebuilt and the read is tried once more.
 */
#include "sidecar/platform/linux/hwmon_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/ring0/ring0.h"

namespace od::kelvix::linux_host {
namespace {

namespace fs = std::filesystem;

// Only one processor source is in use at a time. init() prefers k10temp, then the Intel registers,
// then coretemp.
enum class CpuSource { none, k10temp, intel_msr, coretemp };
// The family selects the input table, the valid ranges and the maker's name in front of the
// chip's.
enum class Board { none, ite, nuvoton, fintek };

// Trailing blanks and line ends are cut because driver names and labels are compared exactly. An
// empty file gives nullopt, like one that cannot be opened.
std::optional<std::string> read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// A sysfs attribute: one short line of text, read with one open, read and close.
std::optional<long long> read_number(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // A driver may refuse a read although the file opened, so a failed read and an empty one are
    // both treated as no value.
    if (n <= 0) return std::nullopt;
    std::size_t length = static_cast<std::size_t>(n);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' ')) --length;
    long long value = 0;
    const auto [end, error] = std::from_chars(buffer, buffer + length, value);
    // The whole text must be a number: "42000" with its line end passes, while "42 C" is refused.
    if (error != std::errc{} || end != buffer + length) return std::nullopt;
    return value;
}

// The digit keeps ordinary words out: "it8686" matches the prefix "it", but "item" and a bare "it"
// do not.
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

// Only the ASCII letters a to z are changed, whatever the locale.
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

// The labelled inputs of a hwmon folder: "Tctl" → ".../temp1_input", read at start and when the
// chip's driver was loaded again (the drivers fix their labels when they load).
using LabelMap = std::map<std::string, std::string, std::less<>>;

LabelMap labels_of(const fs::path& dir) {
    LabelMap labels;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with("_label")) continue;
        if (const auto label = read_line(entry.path())) {
            // "_label" has 6 characters, so "temp1_label" is cut to "temp1" and becomes
            // "temp1_input". If two files carry the same label, the first one listed is kept.
            labels.emplace(*label, (dir / (file.substr(0, file.size() - 6) + "_input")).string());
        }
    }
    return labels;
}

std::string input_path(const fs::path& dir, std::string_view kind, int index) {
    return (dir / (std::string(kind) + std::to_string(index) + "_input")).string();
}

// 45250 with a divisor of 1000 gives 45.25. A failed read stays nullopt and does not turn into 0.
std::optional<double> scaled(const std::string& path, double divisor) {
    const auto raw = read_number(path);
    if (!raw) return std::nullopt;
    return static_cast<double>(*raw) / divisor;
}

// When `label` is set, the input is found by it and `index` is not used.
struct TempInput {
    const char* label;  // by label (nct6775) or nullptr for the numbered input
    int index;
    const char* name;
};
struct FanInput {
    int index;
    const char* name;
};
// For the +12V row, a pin reading of 2016 mV becomes 2.016 * 6 = 12.096 V.
struct VoltInput {
    int index;
    double factor;  // the board divider the chip's table applies on top of its pin reading
    const char* name;
    // The factor is the chip's internal scaling, which the driver applies itself to an input it
    // labels (it87: in9, "AVCC3"): then the reading is taken as it comes.
    bool driver_scales_when_labelled = false;
};

// The same inputs, names and ranges as the register tables of each chip family.
constexpr TempInput kIteTemps[] = {{nullptr, 1, "System1"}, {nullptr, 2, "Chipset"}, {nullptr, 3, "CPU Socket"}};
constexpr FanInput kIteFans[] = {{1, "CPU_FAN"},  {2, "SYS_FAN1"}, {3, "SYS_FAN2"},
                                 {4, "SYS_FAN3"}, {5, "CPU_OPT"},  {6, "SYS_FAN4"}};
// The first number is the N of the driver's inN_input file, not the place in this table, which is
// why it can jump from 6 to 9.
constexpr VoltInput kIteVolts[] = {{0, 1, "VCore"},     {1, 1.65, "+3.3V"}, {2, 6, "+12V"}, {3, 2.5, "+5V"},
                                   {4, 1, "VCore SOC"}, {5, 1, "VDDP"},     {6, 1, "DRAM"}, {9, 2, "AVCC3", true}};
// All three are found by label, so the zeros are placeholders; a label the chip does not offer
// leaves its row out.
constexpr TempInput kNuvotonTemps[] = {
    {"PECI Agent 0", 0, "CPU (PECI)"}, {"CPUTIN", 0, "CPUTIN"}, {"SYSTIN", 0, "System"}};
constexpr FanInput kNuvotonFans[] = {{1, "CPU_FAN"},  {2, "SYS_FAN1"}, {3, "SYS_FAN2"}, {4, "SYS_FAN3"},
                                     {5, "SYS_FAN4"}, {6, "SYS_FAN5"}, {7, "SYS_FAN6"}};
constexpr TempInput kFintekTemps[] = {{nullptr, 1, "Temp1"}, {nullptr, 2, "Temp2"}, {nullptr, 3, "Temp3"}};
constexpr FanInput kFintekFans[] = {{1, "FAN1"}, {2, "FAN2"}, {3, "FAN3"}, {4, "FAN4"}};

// Owns one descriptor and closes it at the end. Copying is disabled because two owners would close
// the same descriptor twice. A file that could not be opened is kept as a negative descriptor, and
// its reads give nullopt.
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
        // The msr driver takes the file offset as the register number and hands over all 8 bytes
        // of it; the cast below keeps the lower 32 bits.
        if (::pread(fd_, &value, sizeof value, static_cast<off_t>(index)) != static_cast<ssize_t>(sizeof value)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

private:
    int fd_;
};

// One board reading: where it is read, how it is scaled and the window it must fall in.
struct BoardInput {
    std::int32_t kind;
    // Not owned: it points to a string literal of the input tables, which lasts as long as the
    // program.
    const char* name;
    std::string path;
    double factor;  // applied after the driver's own unit (milli- for temperatures and volts)
    // `low` always belongs to the window, `high` only when `high_included` is set. A window that
    // must leave out its lower end therefore needs a `low` just above it.
    double low, high;
    bool high_included;
};

// `active_` guards the sensor reads, so before init() and after shutdown() they return empty
// answers. The status text and the chip name can be asked for at any time.
class HwmonAccess final : public RegisterAccess {
public:
    explicit HwmonAccess(fs::path root) : root_(std::move(root)) {}

    bool init() override {
        if (active_) return true;
        find_hwmon();
        const std::string vendor = cpu_vendor();
        // The Intel registers are tried only without a k10temp folder, and coretemp steps in when
        // the msr files are missing or cannot be read.
        if (!k10temp_.empty()) {
            cpu_ = CpuSource::k10temp;
        } else if (vendor == "GenuineIntel" && open_msr_files()) {
            cpu_ = CpuSource::intel_msr;
        } else if (!coretemp_.empty()) {
            cpu_ = CpuSource::coretemp;
        }
        // Has to come after the choice above, because it looks up labels only for the source held
        // in `cpu_`.
        find_cpu_inputs();
        if (board_ != Board::none) build_board_inputs();
        // Either half is enough: a board chip without a processor source still counts as success,
        // and the other way round.
        if (cpu_ == CpuSource::none && board_ == Board::none) {
            status_ = ring0::kNoDriverStatus;
            return false;
        }
        // With k10temp and an it8686 chip this reads "hwmon [k10temp, SIO ITE IT8686]".
        status_ = "hwmon [" + std::string(cpu_text()) + ", SIO " + chip_ + "]";
        active_ = true;
        return true;
    }

    void shutdown() override {
        // Closes the descriptors. `active_` must be cleared with it, since the Intel reads use the
        // first element of `msr_` without checking that there is one.
        msr_.clear();
        active_ = false;
    }

    std::string status() override { return status_; }
    std::string superio_chip_name() override { return chip_; }

    std::vector<SuperIoReading> read_superio_sensors(std::size_t capacity) override {
        if (!active_) return {};
        bool any_read = false;
        auto out = read_board(capacity, any_read);
        // The search starts only when not one input could be read. A single dead input, or values
        // outside their window, do not set it off.
        if (!any_read && !board_inputs_.empty() && found_again(board_dir_, board_hwmon_name_)) {
            // build_board_inputs() appends, so the rows with the old folder's paths have to go
            // first.
            board_inputs_.clear();
            build_board_inputs();
            out = read_board(capacity, any_read);
        }
        return out;
    }

    std::optional<double> read_package_temp() override {
        if (!active_) return std::nullopt;
        if (cpu_ == CpuSource::intel_msr) {
            // The package value is taken from the first usable processor alone, while
            // read_core_temps() asks each one.
            if (const auto low = msr_.front()->low_word(0x1B1)) return ring0::intel_package_temp(*low, tjmax());
            return std::nullopt;
        }
        if (!package_) return std::nullopt;
        auto t = scaled(*package_, 1000.0);
        // After a move the new folder may lack the label, so `package_` is tested again before it
        // is read.
        if (!t && cpu_found_again()) t = package_ ? scaled(*package_, 1000.0) : std::nullopt;
        // Both ends count as valid here, whereas read_cores() leaves out -10 and 130 themselves.
        if (t && *t >= -10 && *t <= 130) return t;
        return std::nullopt;
    }

    std::vector<double> read_core_temps(std::size_t capacity) override {
        std::vector<double> out;
        if (!active_) return out;
        if (cpu_ == CpuSource::intel_msr) {
            // Read once before the loop, so that all cores in one answer are worked out from the
            // same limit.
            const std::uint32_t tj = tjmax();
            for (const auto& msr : msr_) {
                if (out.size() >= capacity) break;
                if (const auto low = msr->low_word(0x19C)) {
                    // A processor without a valid value is left out, so a place in the result is
                    // not a processor number.
                    if (const auto t = ring0::intel_core_temp(*low, tj)) out.push_back(*t);
                }
            }
            return out;
        }
        bool any_read = false;
        out = read_cores(capacity, any_read);
        if (!any_read && !cores_.empty() && cpu_found_again()) out = read_cores(capacity, any_read);
        return out;
    }

    Svi2Reading read_amd_svi2() override {
        Svi2Reading reading;
        if (!active_ || cpu_ != CpuSource::k10temp) return reading;
        // The voltage comes first because the power is worked out from it: 1100 mV and 40000 mA
        // give 1.1 V * 40 A = 44 W. A voltage outside 0.2 to 1.8 V leaves both values empty, and a
        // missing current leaves only the power empty.
        const auto rail = [](const std::optional<std::string>& v_path, const std::optional<std::string>& i_path,
                             std::optional<double>& volts_out, std::optional<double>& power_out) {
            if (!v_path) return;
            const auto volts = scaled(*v_path, 1000.0);
            if (!volts || !(*volts > 0.2 && *volts < 1.8)) return;
            volts_out = volts;
            if (!i_path) return;
            if (const auto amps = scaled(*i_path, 1000.0)) power_out = *amps * *volts;
        };
        rail(vcore_, icore_, reading.core_voltage, reading.core_power);
        rail(vsoc_, isoc_, reading.soc_voltage, reading.soc_power);
        return reading;
    }

private:
    std::vector<SuperIoReading> read_board(std::size_t capacity, bool& any_read) const {
        std::vector<SuperIoReading> out;
        for (const BoardInput& input : board_inputs_) {
            // Fan files hold whole revolutions per minute; temperatures and voltages come in
            // thousandths.
            const auto value = scaled(input.path, input.kind == ring0::kSensorFan ? 1.0 : 1000.0);
            if (!value) continue;
            // Set before the range test, so a chip that answers with values out of range is not
            // taken for one whose driver has moved.
            any_read = true;
            const double v = *value * input.factor;
            const bool in_range = v >= input.low && (input.high_included ? v <= input.high : v < input.high);
            // Tested before the capacity, so a rejected value neither takes a place in the result
            // nor ends the read.
            if (!in_range) continue;
            if (out.size() >= capacity) break;  // the array is full: the read ends
            out.push_back({input.kind, v, input.name});
        }
        return out;
    }

    std::vector<double> read_cores(std::size_t capacity, bool& any_read) const {
        std::vector<double> out;
        for (const std::string& path : cores_) {
            if (out.size() >= capacity) break;
            const auto t = scaled(path, 1000.0);
            any_read |= t.has_value();
            if (t && *t > -10 && *t < 130) out.push_back(*t);
        }
        return out;
    }

    static std::optional<std::string> find(const LabelMap& labels, std::string_view label) {
        // The map's std::less<> comparison lets a string_view be looked up without building a
        // string.
        const auto it = labels.find(label);
        if (it == labels.end()) return std::nullopt;
        return it->second;
    }

    void find_hwmon() {
        std::error_code error;
        std::vector<fs::path> dirs;
        for (const auto& entry : fs::directory_iterator(root_ / "sys/class/hwmon", error)) dirs.push_back(entry.path());
        // Listing order is not fixed, so the folders are sorted and the first match for each
        // source wins. The order is by name, which puts "hwmon10" before "hwmon2".
        std::sort(dirs.begin(), dirs.end());
        for (const fs::path& dir : dirs) {
            const auto name = read_line(dir / "name");
            if (!name) continue;
            if (*name == "k10temp" && k10temp_.empty()) k10temp_ = dir;
            if (*name == "coretemp" && coretemp_.empty()) coretemp_ = dir;
            // Only the first recognised board chip is used; the test on `board_` keeps a later one
            // from replacing it.
            if (const Board board = board_of(*name); board != Board::none && board_ == Board::none) {
                board_ = board;
                board_dir_ = dir;
                board_hwmon_name_ = *name;
                chip_ = chip_name(board, *name);
            }
        }
    }

    // A driver that is unloaded and loaded again comes back under another hwmon folder. Once the
    // chip's folder no longer names it, the chip is looked up again by that name: true when it
    // was found elsewhere (`dir` is then its new folder).
    bool found_again(fs::path& dir, const std::string& name) const {
        // If the folder still names the chip, the driver has not moved and the failed reads have
        // another cause, so the paths stay as they are. A missing name file gives nullopt, which
        // differs from any name and starts the search.
        if (read_line(dir / "name") == name) return false;
        std::error_code error;
        std::vector<fs::path> dirs;
        for (const auto& entry : fs::directory_iterator(root_ / "sys/class/hwmon", error)) dirs.push_back(entry.path());
        std::sort(dirs.begin(), dirs.end());
        for (const fs::path& candidate : dirs) {
            if (read_line(candidate / "name") == name) {
                dir = candidate;
                return true;
            }
        }
        return false;
    }

    bool cpu_found_again() {
        // The Intel registers have no hwmon folder, so for that source the answer is false.
        const bool moved = cpu_ == CpuSource::k10temp    ? found_again(k10temp_, "k10temp")
                           : cpu_ == CpuSource::coretemp ? found_again(coretemp_, "coretemp")
                                                         : false;
        // The stored paths still point into the old folder, so they have to be looked up again
        // before the caller repeats its read.
        if (moved) find_cpu_inputs();
        return moved;
    }

    // The processor's labelled inputs in its hwmon folder.
    void find_cpu_inputs() {
        // Everything is cleared first, so that a label missing in the new folder does not leave a
        // path into the old one.
        package_.reset();
        cores_.clear();
        vcore_.reset();
        icore_.reset();
        vsoc_.reset();
        isoc_.reset();
        if (cpu_ == CpuSource::k10temp) {
            const LabelMap labels = labels_of(k10temp_);
            package_ = find(labels, "Tctl");
            for (int i = 1; i <= 8; ++i) {
                // A missing number leaves no gap: with only Tccd1 and Tccd3 present, the list has
                // two entries.
                if (auto path = find(labels, "Tccd" + std::to_string(i))) cores_.push_back(*path);
            }
            vcore_ = find(labels, "Vcore");
            icore_ = find(labels, "Icore");
            vsoc_ = find(labels, "Vsoc");
            isoc_ = find(labels, "Isoc");
        } else if (cpu_ == CpuSource::coretemp) {
            const LabelMap labels = labels_of(coretemp_);
            package_ = find(labels, "Package id 0");
            // Core numbers can have gaps, so the full range is tried instead of stopping at the
            // first number that is missing.
            for (int i = 0; i < 256; ++i) {
                if (auto path = find(labels, "Core " + std::to_string(i))) cores_.push_back(*path);
            }
        }
    }

    // The chip family's table in its order: temperatures, fans, voltages.
    void build_board_inputs() {
        const LabelMap labels = labels_of(board_dir_);
        const auto temps = [&](const auto& table, double low, double high) {
            for (const TempInput& t : table) {
                std::optional<std::string> path = input_path(board_dir_, "temp", t.index);
                // For a labelled row this replaces the numbered path, also with nullopt, and the
                // row is then left out. Numbered rows are added without checking that the file
                // exists; a missing one is skipped at each read.
                if (t.label) path = find(labels, t.label);
                if (path) board_inputs_.push_back({ring0::kSensorTemperature, t.name, *path, 1.0, low, high, true});
            }
        };
        const auto fans = [&](const auto& table, double lowest_rpm) {
            for (const FanInput& f : table) {
                board_inputs_.push_back(
                    {ring0::kSensorFan, f.name, input_path(board_dir_, "fan", f.index), 1.0, lowest_rpm, 60000, true});
            }
        };
        const auto volts = [&](const auto& table, double highest, bool included) {
            for (const VoltInput& v : table) {
                std::error_code error;
                // With a label present, in9 holds the finished value and 3300 is read as 3.3 V;
                // without one, 1650 is multiplied by 2 and gives the same 3.3 V.
                const bool scaled_by_driver =
                    v.driver_scales_when_labelled &&
                    fs::exists(board_dir_ / ("in" + std::to_string(v.index) + "_label"), error);
                // nextafter gives the smallest number above 0, so the inclusive lower limit
                // accepts every positive voltage and drops an input that reads 0.
                board_inputs_.push_back({ring0::kSensorVoltage, v.name, input_path(board_dir_, "in", v.index),
                                         scaled_by_driver ? 1.0 : v.factor, std::nextafter(0.0, 1.0), highest,
                                         included});
            }
        };
        switch (board_) {
            case Board::ite:
                temps(kIteTemps, 1, 124);
                // With 1 as the lowest speed, a fan that reads 0 is left out of the result.
                fans(kIteFans, 1);
                volts(kIteVolts, 20.0, true);
                break;
            case Board::nuvoton: {
                temps(kNuvotonTemps, -55, 125);
                // This is a division of whole numbers: 1350000 / 8190 gives a lower limit of 164
                // rpm.
                fans(kNuvotonFans, 1350000 / 8190);  // counts 21..8190 of the chip's 1350000/count reading
                constexpr VoltInput vcore[] = {{0, 1, "VCore"}};
                // Here 2.0 V itself is already out of range, unlike the 20.0 V limit of the ITE
                // table.
                volts(vcore, 2.0, false);
                break;
            }
            case Board::fintek:
                temps(kFintekTemps, 1, 126);
                // Again a division of whole numbers, which gives 366 rpm.
                fans(kFintekFans, 1500000 / 4094);  // counts 1..4094 of the chip's 1500000/count reading
                break;
            case Board::none: break;
        }
    }

    // The first vendor_id line decides. "vendor_id : GenuineIntel" is cut behind the colon and
    // loses its leading blanks, so init() can compare it exactly. Without such a line the result
    // is empty and matches no vendor.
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
            // Only names made up entirely of digits are processors; other entries of the folder
            // are ignored.
            if (ec == std::errc{} && end == name.data() + name.size()) cpus.push_back(n);
        }
        // Sorted by number, so the first element of `msr_`, which serves the package and limit
        // reads, is the lowest usable processor.
        std::sort(cpus.begin(), cpus.end());
        for (const unsigned n : cpus) {
            if (msr_.size() >= 64) break;
            auto file = std::make_unique<MsrFile>(root_ / "dev/cpu" / std::to_string(n) / "msr");
            // A trial read, since a file may open and still refuse the register. Only files that
            // answer are kept, so a list that is not empty means the source works.
            if (file->low_word(0x19C)) msr_.push_back(std::move(file));
        }
        return !msr_.empty();
    }

    // Needs at least one open msr file. The callers make sure of that by testing `active_` and the
    // Intel source first.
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

    fs::path root_;
    bool active_ = false;
    // An empty path here or in `coretemp_` means that no such driver was found, which is what
    // init() tests.
    fs::path k10temp_;
    fs::path coretemp_;
    fs::path board_dir_;
    std::string board_hwmon_name_;  // the driver's name of the chip ("it8686")
    Board board_ = Board::none;
    CpuSource cpu_ = CpuSource::none;
    std::string chip_ = "none";
    std::string status_ = "not initialized";
    std::vector<std::unique_ptr<MsrFile>> msr_;
    std::optional<std::string> package_;
    std::vector<std::string> cores_;
    std::optional<std::string> vcore_, icore_, vsoc_, isoc_;
    // The rows keep the order in which they were built, and read_board() returns its readings in
    // that order.
    std::vector<BoardInput> board_inputs_;
};

}  // namespace

// Only stores the root; nothing is opened or searched until the caller runs init().
std::unique_ptr<RegisterAccess> make_hwmon_register_access(std::filesystem::path root) {
    return std::make_unique<HwmonAccess>(std::move(root));
}

}  // namespace od::kelvix::linux_host

namespace od::kelvix {

std::unique_ptr<RegisterAccess> open_register_access() { return linux_host::make_hwmon_register_access("/"); }

}  // namespace od::kelvix
