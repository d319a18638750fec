#include "sidecar/src/drive_health.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "sidecar/src/le_bytes.h"
#include "sidecar/src/storage.h"

namespace od::kelvix {
namespace {

constexpr std::uint32_t kPropertyProtocolSpecific = 50;
constexpr std::uint32_t kPropertyTemperature = 52;
constexpr std::size_t kNvmeMinimumAnswer = 192;
constexpr std::size_t kSmartDataSize = 512;
constexpr std::size_t kSmartSlots = 30;
constexpr std::size_t kSmartSlotSize = 12;

std::string format(const char* pattern, auto... values) {
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof buffer, pattern, values...);
    return std::string(buffer, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1) : 0);
}

struct Attribute {
    std::uint8_t id = 0;
    std::uint8_t value = 0;
    std::uint64_t raw = 0;
};

std::vector<Attribute> attributes(std::span<const std::uint8_t> data) {
    std::vector<Attribute> out;
    for (std::size_t i = 0; i < kSmartSlots; ++i) {
        const std::size_t at = 2 + i * kSmartSlotSize;
        if (at + kSmartSlotSize > data.size()) break;
        const std::uint8_t id = data[at];
        if (id == 0) continue;
        std::uint64_t raw = 0;
        for (int b = 5; b >= 0; --b) raw = raw << 8 | data[at + 5 + static_cast<std::size_t>(b)];
        out.push_back({id, data[at + 3], raw});
    }
    return out;
}

const Attribute* find(const std::vector<Attribute>& list, std::uint8_t id) {
    const auto it = std::ranges::find(list, id, &Attribute::id);
    return it == list.end() ? nullptr : &*it;
}

// The 512 data bytes of a SMART answer, when it carries more than its header.
std::optional<std::span<const std::uint8_t>> smart_data(const std::optional<platform::Bytes>& answer) {
    if (!answer || answer->size() <= 17) return std::nullopt;
    const std::span<const std::uint8_t> all(*answer);
    return all.subspan(kSmartDataOffset, std::min(all.size() - kSmartDataOffset, kSmartDataSize));
}

}  // namespace

std::vector<std::uint8_t> nvme_health_request() {
    std::vector<std::uint8_t> request(kNvmeRequestSize, 0);
    le::put<std::uint32_t>(request, 0, kPropertyProtocolSpecific);
    le::put<std::uint32_t>(request, 4, 0);   // standard query
    le::put<std::uint32_t>(request, 8, 3);   // protocol: NVMe
    le::put<std::uint32_t>(request, 12, 2);  // data: a log page
    le::put<std::uint32_t>(request, 16, 2);  // the SMART / health information log
    le::put<std::uint32_t>(request, 20, 0);
    le::put<std::uint32_t>(request, 24, 40);  // returned data follows the descriptor at byte 8
    le::put<std::uint32_t>(request, 28, 512);
    return request;
}

std::optional<std::vector<std::uint8_t>> smart_request(std::uint32_t drive_number, std::uint8_t feature) {
    // Reading is all this block may ever ask of a drive.
    if (feature != kSmartReadData && feature != kSmartReadThresholds) return std::nullopt;
    std::vector<std::uint8_t> block(kSmartBlockSize, 0);
    le::put<std::uint32_t>(block, 0, kSmartDataSize);  // buffer size
    block[4] = feature;
    block[5] = 1;      // sector count
    block[6] = 1;      // sector number
    block[7] = 0x4F;   // cylinder low
    block[8] = 0xC2;   // cylinder high
    block[9] = 0xA0;   // drive / head
    block[10] = 0xB0;  // SMART
    block[11] = 0;
    block[12] = static_cast<std::uint8_t>(drive_number & 0xFF);
    return block;
}

std::optional<DriveHealth> evaluate_nvme_log(std::span<const std::uint8_t> answer) {
    if (answer.size() < kNvmeMinimumAnswer) return std::nullopt;
    const auto log = answer.subspan(kNvmeLogOffset);
    const std::uint8_t critical = le::u8(log, 0);
    const double t = static_cast<double>(le::u16(log, 1)) - 273.15;
    if (!(t > -50.0 && t < 130.0)) return std::nullopt;
    const std::uint8_t spare = le::u8(log, 3);
    const std::uint8_t threshold = le::u8(log, 4);
    const std::uint8_t used = le::u8(log, 5);

    DriveHealth h;
    h.temperature_c = t;
    h.wear_percent = used;
    h.power_on_hours = le::u64(log, 128);
    double health = std::clamp(100.0 - used, 0.0, 100.0);
    h.health_status = "Good";
    h.smart_source = "NVMe log 0x02";
    if (critical != 0) {
        h.health_status = "Bad";
        h.smart_notes.push_back(format("critical warning bits=0x%02x", critical));
        health = std::min(health, 40.0);
    } else if (spare < threshold || used > 89) {
        h.health_status = "Caution";
        h.smart_notes.push_back(
            format("wear %u%%, spare %u%% (thr %u%%)", unsigned{used}, unsigned{spare}, unsigned{threshold}));
    }
    h.smart_notes.push_back(format("avail_spare=%u%%", unsigned{spare}));
    h.health_percent = health;
    return h;
}

DriveHealth evaluate_ata_smart(std::span<const std::uint8_t> data, std::span<const std::uint8_t> thresholds,
                               bool& temperature_counted) {
    const std::vector<Attribute> list = attributes(data);
    std::map<std::uint8_t, std::uint8_t> limits;
    for (std::size_t i = 0; i < kSmartSlots; ++i) {
        const std::size_t at = 2 + i * kSmartSlotSize;
        if (at + 2 > thresholds.size()) break;
        if (thresholds[at] != 0) limits.insert_or_assign(thresholds[at], thresholds[at + 1]);
    }

    DriveHealth h;
    temperature_counted = false;
    const Attribute* temperature = find(list, 194);
    if (temperature == nullptr) temperature = find(list, 190);
    if (temperature != nullptr) {
        const auto t = static_cast<std::uint8_t>(temperature->raw & 0xFF);
        if (t > 0 && t < 120) {
            h.temperature_c = t;
            temperature_counted = true;
        }
    }
    if (const Attribute* hours = find(list, 9)) h.power_on_hours = hours->raw & 0xFFFFFFFFu;

    std::string status = "Good";
    double health = 100.0;
    for (const Attribute& a : list) {
        const auto limit = limits.find(a.id);
        if (limit == limits.end()) continue;
        const unsigned thr = limit->second;
        if (thr >= 1 && thr <= 254 && a.value <= thr) {
            status = "Bad";
            health = std::min(health, 20.0);
            h.smart_notes.push_back(
                format("attr %u below threshold (%u<= %u)", unsigned{a.id}, unsigned{a.value}, thr));
        }
    }
    std::optional<unsigned> life;
    for (const std::uint8_t id : {231, 233, 202, 177, 173}) {
        const Attribute* a = find(list, id);
        if (a != nullptr && a->value <= 100) life = std::min<unsigned>(life.value_or(a->value), a->value);
    }
    if (life) {
        if (*life < 80 && status == "Good") status = "Caution";
        h.smart_notes.push_back(format("SSD life left %u%%", *life));
        health = std::min(health, static_cast<double>(*life));
    }
    const auto raw_of = [&](std::uint8_t id) -> unsigned long long {
        const Attribute* a = find(list, id);
        return a != nullptr ? a->raw : 0;
    };
    const unsigned long long realloc = raw_of(5), pending = raw_of(197), uncorrectable = raw_of(198);
    if (realloc != 0 || pending != 0 || uncorrectable != 0) {
        if (status == "Good") {
            status = "Caution";
            health = std::min(health, 85.0);
        }
        h.smart_notes.push_back(
            format("realloc=%llu pending=%llu uncorrectable=%llu", realloc, pending, uncorrectable));
    }
    h.health_status = status;
    h.health_percent = health;
    h.smart_source = "ATA SMART";
    return h;
}

std::optional<double> temperature_property(std::span<const std::uint8_t> answer) {
    if (answer.size() < 28) return std::nullopt;
    if (le::u16(answer, 12) == 0) return std::nullopt;
    const std::int16_t t = le::get<std::int16_t>(answer, 26);
    if (t < -49 || t > 119) return std::nullopt;
    return static_cast<double>(t);
}

DriveHealth evaluate_drive_health(platform::StorageDevice& device, platform::Storage& storage, std::uint32_t index,
                                  const std::string& kind, const std::string& bus) {
    if (kind == "NVMe" || bus == "NVMe") {
        if (const auto answer = device.query_property(nvme_health_request(), kNvmeRequestSize)) {
            if (auto health = evaluate_nvme_log(*answer)) return std::move(*health);
        }
    }

    DriveHealth h;
    bool ata_answered = false;
    bool ata_temperature = false;
    if (const auto smart = storage.open_for_smart(index)) {
        const auto data_answer = smart->smart_receive(*smart_request(index, kSmartReadData), kSmartBlockSize);
        if (const auto data = smart_data(data_answer)) {
            const auto threshold_answer =
                smart->smart_receive(*smart_request(index, kSmartReadThresholds), kSmartBlockSize);
            const auto thresholds = smart_data(threshold_answer);
            h = evaluate_ata_smart(*data, thresholds.value_or(std::span<const std::uint8_t>{}), ata_temperature);
            ata_answered = true;
        }
    }
    if (!ata_temperature) {
        if (const auto answer = device.query_property(property_query(kPropertyTemperature), 256)) {
            if (const auto t = temperature_property(*answer)) {
                h.temperature_c = *t;
                if (!ata_answered) h.smart_source = "Temp property";
            }
        }
    }
    if (h.health_status.empty()) h.health_status = "Unknown";
    return h;
}

void apply_health(DriveHealth health, TDisk& disk) {
    disk.temperature_c = health.temperature_c;
    disk.health_percent = health.health_percent;
    disk.health_status = std::move(health.health_status);
    disk.wear_percent = health.wear_percent;
    disk.power_on_hours = health.power_on_hours;
    disk.smart_source = std::move(health.smart_source);
    disk.smart_notes = std::move(health.smart_notes);
}

}  // namespace od::kelvix
