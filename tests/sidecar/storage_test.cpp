// Drives, volumes and drive health, from byte fixtures built here from field values.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "sidecar/platform/fake/devices_fake.h"
#include "sidecar/src/drive_health.h"
#include "sidecar/src/storage.h"

namespace od::kelvix {
namespace {

using platform::Bytes;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Writes a value in the host's byte order. memcpy copes with odd offsets such as 49, where a store
// through a cast pointer would be misaligned. T sets how many bytes are written, and the buffer
// must already reach at + sizeof v because nothing checks it.
template <class T>
void put(Bytes& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Offsets to the strings go at 16 and 24 and the bus type at 28; an offset of 0 stands for a
// missing string. The zero-filled buffer ends the strings, but a model of 200 bytes or more would
// run into the serial at 300.
Bytes descriptor(std::string_view model, std::string_view serial, std::uint32_t bus) {
    Bytes d(1024, 0);
    put<std::uint32_t>(d, 16, model.empty() ? 0 : 100);
    std::memcpy(d.data() + 100, model.data(), model.size());
    put<std::uint32_t>(d, 24, serial.empty() ? 0 : 300);
    std::memcpy(d.data() + 300, serial.data(), serial.size());
    put<std::uint32_t>(d, 28, bus);
    return d;
}

Bytes seek_penalty(bool penalty) {
    Bytes b(16, 0);
    b[8] = penalty ? 1 : 0;
    return b;
}

Bytes counters(std::int64_t read, std::int64_t written) {
    Bytes b(88, 0);
    put(b, 0, read);
    put(b, 8, written);
    return b;
}

// The request block doubles as the answer's header and the log starts at byte 48, so the hours,
// 128 into the log, are at 176. Used comes before spare in the parameters but after it in the log,
// and swapped arguments still compile.
Bytes nvme_answer(std::uint16_t kelvin, std::uint8_t used, std::uint8_t spare, std::uint8_t threshold,
                  std::uint8_t critical = 0, std::uint64_t hours = 1234) {
    Bytes b = nvme_health_request();
    b[48] = critical;
    put<std::uint16_t>(b, 49, kelvin);
    b[51] = spare;
    b[52] = threshold;
    b[53] = used;
    put<std::uint64_t>(b, 48 + 128, hours);
    return b;
}

struct Attr {
    std::uint8_t id;
    std::uint8_t value;
    std::uint64_t raw = 0;
    std::uint8_t threshold = 0;
};

// SMART data or threshold answers (528 bytes, data at 16).
Bytes smart_answer(const std::vector<Attr>& attrs, bool thresholds) {
    Bytes b(528, 0);
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        // After the 16-byte header comes a 2-byte field, then records of 12 bytes: the first
        // starts at 18, the second at 30. The threshold table has the same spacing but keeps its
        // value at +1 instead of +3.
        const std::size_t at = 16 + 2 + i * 12;
        b[at] = attrs[i].id;
        if (thresholds) {
            b[at + 1] = attrs[i].threshold;
        } else {
            b[at + 3] = attrs[i].value;
            // The raw value takes six bytes, lowest first: 0x2233 puts 0x33 at +5 and 0x22 at +6.
            // Anything above 48 bits is lost.
            for (int k = 0; k < 6; ++k) b[at + 5 + static_cast<std::size_t>(k)] = (attrs[i].raw >> (8 * k)) & 0xFF;
        }
    }
    return b;
}

Bytes temperature_answer(std::int16_t celsius, std::uint16_t count = 1) {
    Bytes b(256, 0);
    put(b, 12, count);
    put(b, 26, celsius);
    return b;
}

TEST(StorageText, DescriptorStrings) {
    Bytes d(1024, 0);
    std::memcpy(d.data() + 40, "  Samsung SSD 980  ", 19);
    std::memcpy(d.data() + 1020, "ABCD", 4);  // runs to the end of the buffer
    d[60] = 0;
    std::memcpy(d.data() + 200, "S\xffN", 3);
    // Offset 0 means no string, 1024 and 5000 lie outside the buffer, and 500 points at a zero
    // byte. The text at 1020 has no terminator, so reading must stop at the buffer's end.
    struct Case {
        std::uint32_t offset;
        std::string expected;
    } cases[] = {{0, ""},  {1024, ""}, {5000, ""}, {40, "Samsung SSD 980"}, {1020, "ABCD"}, {200, "S\xef\xbf\xbdN"},
                 {500, ""}};
    for (const auto& c : cases) EXPECT_EQ(descriptor_string(d, c.offset), c.expected) << c.offset;
}

TEST(StorageText, WideBuffers) {
    // The explicit length 11 keeps the embedded zero; built from the bare literal, the string
    // would end before junk and prove nothing.
    EXPECT_EQ(wide_buffer_text(std::u16string(u" Data \0junk", 11)), "Data");
    EXPECT_EQ(wide_buffer_text(u"NTFS"), "NTFS");  // no terminator: the whole buffer
    EXPECT_EQ(wide_buffer_text(std::u16string(1, u'\xD800') + u"x"), "\xef\xbf\xbdx");
}

TEST(StorageDecisions, KindAndNames) {
    // USB (7) and NVMe (17) are settled by the bus, whatever the seek penalty says. Otherwise the
    // penalty decides, and without one the bus gives a guess: SSD for 11, 3, 1 and 10, but Unknown
    // for 8 and 0.
    struct Case {
        std::uint32_t bus;
        std::optional<bool> penalty;
        std::string kind;
    } cases[] = {
        {7, false, "USB"},         {7, std::nullopt, "USB"},     {17, true, "NVMe"},       {11, true, "HDD"},
        {11, false, "SSD"},        {11, std::nullopt, "SSD"},    {3, std::nullopt, "SSD"}, {1, std::nullopt, "SSD"},
        {10, std::nullopt, "SSD"}, {8, std::nullopt, "Unknown"}, {8, false, "SSD"},        {0, std::nullopt, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(drive_kind(c.bus, c.penalty), c.kind) << c.bus;
    EXPECT_EQ(bus_type_name(17), "NVMe");
    EXPECT_EQ(bus_type_name(5), "Unknown");
    EXPECT_EQ(bus_type_name(20), "Unknown");
    EXPECT_EQ(bus_type_name(19), "UFS");
    EXPECT_EQ(drive_type_name(5), "CDROM");
    EXPECT_EQ(drive_type_name(6), "Other");
}

// The length answer is preferred. The geometry's size is a signed 64-bit value at byte 24, so it
// takes 32 bytes to hold it and 31 give 0; a negative size gives 0 too.
TEST(StorageDecisions, SizeFallsBackToGeometry) {
    Bytes length(8, 0), geometry(64, 0);
    put<std::int64_t>(length, 0, 512110190592);
    put<std::int64_t>(geometry, 24, 1000204886016);
    EXPECT_EQ(drive_size(length, geometry), 512110190592u);
    EXPECT_EQ(drive_size(Bytes(8, 0), geometry), 1000204886016u);  // a length of 0
    EXPECT_EQ(drive_size(Bytes(4, 1), geometry), 1000204886016u);  // too short
    EXPECT_EQ(drive_size(std::nullopt, geometry), 1000204886016u);
    EXPECT_EQ(drive_size(std::nullopt, Bytes(31, 0)), 0u);
    put<std::int64_t>(geometry, 24, -1);
    EXPECT_EQ(drive_size(std::nullopt, geometry), 0u);
}

TEST(StorageRates, FirstDroppedAndTooSoon) {
    // Carries the last counters and their time from call to call, keyed by drive number.
    DiskCounterMap map;
    TDisk disk;
    apply_disk_performance(counters(1000, 5000), 2, nanoseconds(milliseconds(1000)), map, disk);
    EXPECT_EQ(disk.total_read_bytes, 1000u);
    EXPECT_EQ(disk.read_bytes_per_sec, 0u);  // the first reading is only a base

    disk = {};
    // Half a second on: (3000 - 1000) / 0.5 is 4000 per second. Writes went from 5000 down to 4000
    // and give 0 rather than a negative rate.
    apply_disk_performance(counters(3000, 4000), 2, nanoseconds(milliseconds(1500)), map, disk);
    EXPECT_EQ(disk.read_bytes_per_sec, 4000u);
    EXPECT_EQ(disk.write_bytes_per_sec, 0u);  // the counter dropped
    EXPECT_EQ(disk.total_written_bytes, 4000u);

    disk = {};
    apply_disk_performance(counters(9000, 9000), 2, nanoseconds(milliseconds(1550)), map, disk);
    EXPECT_EQ(disk.read_bytes_per_sec, 0u);  // 0.05 s is not more than 0.05 s
    EXPECT_EQ(map.at(2).read_bytes, 9000);   // but the reading is kept

    disk = {};
    apply_disk_performance(counters(-5, -7), 2, nanoseconds(milliseconds(1000)), map, disk);
    EXPECT_EQ(disk.total_read_bytes, 0u);
    EXPECT_EQ(disk.read_bytes_per_sec, 0u);  // the clock went back

    disk = {};
    apply_disk_performance(std::nullopt, 2, nanoseconds(milliseconds(9000)), map, disk);
    EXPECT_EQ(map.at(2).read_bytes, -5);  // a failed call leaves the map alone

    // Converting a double outside the target's range is undefined in C++, so big rates stop at the
    // maximum and negative ones at 0; fractions are cut off.
    EXPECT_EQ(rate_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(rate_to_u64(-3.0), 0u);
    EXPECT_EQ(rate_to_u64(2.9), 2u);
}

TEST(StorageVolumes, Decoding) {
    // The extent count is at byte 0 and the first extent's drive number at 8. With two extents
    // only the first drive, 3, is reported.
    Bytes extents(32, 0);
    put<std::uint32_t>(extents, 0, 2);
    put<std::uint32_t>(extents, 8, 3);
    platform::VolumeAnswer a{"C:", 3, 1000, 250, std::u16string(u"System\0\0", 8), std::u16string(u"NTFS"), extents};
    const TVolume v = decode_volume(a);
    EXPECT_EQ(v.letter, "C:");
    EXPECT_EQ(v.kind, "Fixed");
    EXPECT_EQ(v.used_bytes, 750u);
    EXPECT_FLOAT_EQ(v.used_percent, 75.0f);
    EXPECT_EQ(v.label, "System");
    EXPECT_EQ(v.fs, "NTFS");
    EXPECT_EQ(v.disk_index, 3u);

    // More free than total must not wrap, so used is 0. The 11 filler bytes are 1, which makes the
    // extent count read as nonzero, and only the short length can rule out a drive number.
    const TVolume quota = decode_volume({"D:", 2, 100, 300, {}, {}, Bytes(11, 1)});
    EXPECT_EQ(quota.used_bytes, 0u);
    EXPECT_EQ(quota.used_percent, 0.0f);
    EXPECT_EQ(quota.kind, "Removable");
    EXPECT_FALSE(quota.disk_index.has_value());  // fewer than 12 bytes

    const TVolume failing = decode_volume({"E:", 5, {}, {}, {}, {}, {}});
    EXPECT_EQ(failing.total_bytes, 0u);
    EXPECT_EQ(failing.kind, "CDROM");
    EXPECT_FALSE(failing.disk_index.has_value());
    Bytes none(32, 0);  // no extent
    EXPECT_FALSE(decode_volume({"F:", 3, {}, {}, {}, {}, none}).disk_index.has_value());
}

TEST(StorageDrives, PassOverFakeDrives) {
    // The drive numbers 0, 2 and 5 leave gaps, so the search must go on past a missing drive.
    fake::Storage storage;
    fake::Drive nvme;
    nvme.descriptor = descriptor("WD Black SN850", " 2049A1 ", 17);
    nvme.length = Bytes(8, 0);
    put<std::int64_t>(*nvme.length, 0, 1000204886016);
    // One answer per pass: 2000 bytes read and 4000 written within 0.5 s make 4000 and 8000 per
    // second.
    nvme.performance = {counters(100, 100), counters(100 + 2000, 100 + 4000)};
    nvme.nvme_log = nvme_answer(310, 3, 100, 10);
    storage.drives[0] = nvme;
    fake::Drive usb;
    usb.descriptor = descriptor("Flash", "", 7);
    usb.smart_opens = false;
    storage.drives[2] = usb;
    fake::Drive broken;  // descriptor query fails
    broken.smart_opens = false;
    storage.drives[5] = broken;

    std::vector<TVolume> volumes(3);
    volumes[0].letter = "E:";
    volumes[0].disk_index = 0;
    volumes[1].letter = "C:";
    volumes[1].disk_index = 0;
    volumes[2].letter = "F:";
    nanoseconds now(0);
    DiskCounterMap map;
    // The first pass only sets the base for the rates. The lambda captures now by reference, so
    // adding to it moves the clock on.
    auto disks = collect_disks(storage, volumes, [&] { return now; }, map);
    now += milliseconds(500);
    disks = collect_disks(storage, volumes, [&] { return now; }, map);

    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].index, 0u);
    EXPECT_EQ(disks[0].model, "WD Black SN850");
    EXPECT_EQ(disks[0].serial, "2049A1");
    EXPECT_EQ(disks[0].kind, "NVMe");
    EXPECT_EQ(disks[0].bus, "NVMe");
    EXPECT_EQ(disks[0].size_bytes, 1000204886016u);
    EXPECT_EQ(disks[0].read_bytes_per_sec, 4000u);
    EXPECT_EQ(disks[0].write_bytes_per_sec, 8000u);
    EXPECT_EQ(disks[0].volumes, (std::vector<std::string>{"E:", "C:"}));  // in volume-list order
    EXPECT_EQ(disks[0].smart_source, "NVMe log 0x02");
    EXPECT_EQ(disks[1].index, 2u);
    EXPECT_EQ(disks[1].kind, "USB");
    EXPECT_EQ(disks[1].health_status, "Unknown");
    EXPECT_EQ(disks[2].index, 5u);
    EXPECT_EQ(disks[2].bus, "");
    EXPECT_EQ(disks[2].kind, "Unknown");
    // No seek-penalty query for USB or NVMe, and no NVMe log for a drive without a descriptor.
    const auto count = [&](const std::string& line) { return std::ranges::count(storage.log, line); };
    EXPECT_EQ(count("property 7 on 0"), 0);
    EXPECT_EQ(count("property 7 on 2"), 0);
    EXPECT_EQ(count("property 50 on 5"), 0);
    EXPECT_EQ(count("geometry on 0"), 0);
    EXPECT_EQ(count("geometry on 5"), 2);
}

TEST(StorageDrives, SeekPenaltyAnswerTellsHddFromSsd) {
    // Its ninth byte is the answer; one too short to hold it, or none, says nothing, and a SATA
    // drive is then taken for an SSD.
    const struct {
        const char* what;
        std::optional<Bytes> answer;
        std::string kind;
    } cases[] = {
        {"penalty", seek_penalty(true), "HDD"},
        {"no penalty", seek_penalty(false), "SSD"},
        {"eight bytes", Bytes(8, 1), "SSD"},
        {"refused", std::nullopt, "SSD"},
    };
    for (const auto& c : cases) {
        fake::Storage storage;
        fake::Drive sata;
        sata.descriptor = descriptor("Disk", "", 11);
        sata.seek_penalty = c.answer;
        storage.drives[1] = sata;
        DiskCounterMap map;
        const auto disks = collect_disks(storage, {}, [] { return nanoseconds(0); }, map);
        ASSERT_EQ(disks.size(), 1u) << c.what;
        EXPECT_EQ(disks[0].kind, c.kind) << c.what;
        EXPECT_EQ(std::ranges::count(storage.log, "property 7 on 1"), 1) << c.what;
    }
}

TEST(DriveHealth, NvmeLogRules) {
    // Health is 100 less the wear and not below 0, so 250% gives 0. Caution starts at 90% wear or
    // with the spare below its threshold. A critical bit means Bad and caps health at 40: 2% wear
    // gives 40 instead of 98, while 95% keeps its 5. Its note replaces the wear note.
    struct Case {
        Bytes answer;
        std::string status;
        double health;
        std::vector<std::string> notes;
    } cases[] = {
        {nvme_answer(310, 3, 100, 10), "Good", 97, {"avail_spare=100%"}},
        {nvme_answer(310, 89, 100, 10), "Good", 11, {"avail_spare=100%"}},
        {nvme_answer(310, 90, 100, 10), "Caution", 10, {"wear 90%, spare 100% (thr 10%)", "avail_spare=100%"}},
        {nvme_answer(310, 95, 100, 10), "Caution", 5, {"wear 95%, spare 100% (thr 10%)", "avail_spare=100%"}},
        {nvme_answer(310, 95, 100, 10, 4), "Bad", 5, {"critical warning bits=0x04", "avail_spare=100%"}},
        {nvme_answer(310, 2, 100, 10, 0x1f), "Bad", 40, {"critical warning bits=0x1f", "avail_spare=100%"}},
        {nvme_answer(310, 10, 5, 10), "Caution", 90, {"wear 10%, spare 5% (thr 10%)", "avail_spare=5%"}},
        {nvme_answer(310, 250, 100, 10), "Caution", 0, {"wear 250%, spare 100% (thr 10%)", "avail_spare=100%"}},
    };
    for (const auto& c : cases) {
        const auto h = evaluate_nvme_log(c.answer);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->health_status, c.status);
        EXPECT_DOUBLE_EQ(*h->health_percent, c.health);
        EXPECT_EQ(h->smart_notes, c.notes);
        EXPECT_EQ(h->smart_source, "NVMe log 0x02");
        EXPECT_DOUBLE_EQ(*h->temperature_c, 310 - 273.15);
        EXPECT_EQ(*h->power_on_hours, 1234u);
    }
    // A temperature out of range makes the whole log count as absent, wear and hours included,
    // which lets the caller go on to the temperature property.
    EXPECT_FALSE(evaluate_nvme_log(nvme_answer(0, 3, 100, 10)).has_value());    // 0 K
    EXPECT_FALSE(evaluate_nvme_log(nvme_answer(404, 3, 100, 10)).has_value());  // 130.85 °C
    EXPECT_FALSE(evaluate_nvme_log(Bytes(191, 0)).has_value());
    EXPECT_TRUE(evaluate_nvme_log(nvme_answer(224, 3, 100, 10)).has_value());  // -49.15 °C
}

TEST(DriveHealth, AtaSmartRules) {
    // A value at or below its threshold means Bad and health 20, but thresholds 0 and 255 are
    // ignored. Life left of 70 is Caution and 85 still Good; 150 is no percentage and is ignored.
    // A raw temperature uses its low byte, so 0x2233 reads as 0x33, or 51 degrees, and 120 is
    // refused.
    struct Case {
        std::vector<Attr> attrs;
        std::string status;
        double health;
        std::vector<std::string> notes;
        std::optional<double> temperature;
    } cases[] = {
        {{{5, 100, 8, 36}, {194, 70, 41}}, "Caution", 85, {"realloc=8 pending=0 uncorrectable=0"}, 41.0},
        {{{231, 70}}, "Caution", 70, {"SSD life left 70%"}, std::nullopt},
        {{{231, 150}}, "Good", 100, {}, std::nullopt},
        {{{231, 90}, {233, 85}}, "Good", 85, {"SSD life left 85%"}, std::nullopt},
        {{{1, 10, 0, 10}, {231, 60}},
         "Bad",
         20,
         {"attr 1 below threshold (10<= 10)", "SSD life left 60%"},
         std::nullopt},
        {{{1, 1, 0, 0}, {3, 1, 0, 255}}, "Good", 100, {}, std::nullopt},
        {{{1, 11, 0, 10}, {190, 50, 0x2233}}, "Good", 100, {}, 0x33},
        {{{194, 100, 120}}, "Good", 100, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Bytes data = smart_answer(c.attrs, false);
        const Bytes thresholds = smart_answer(c.attrs, true);
        bool counted = false;
        // The 16-byte header is cut off, so the function sees the bare table. counted comes back
        // true only if a temperature was found.
        const DriveHealth h =
            evaluate_ata_smart(std::span(data).subspan(16), std::span(thresholds).subspan(16), counted);
        EXPECT_EQ(h.health_status, c.status);
        EXPECT_DOUBLE_EQ(*h.health_percent, c.health);
        EXPECT_EQ(h.smart_notes, c.notes);
        EXPECT_EQ(h.temperature_c, c.temperature);
        EXPECT_EQ(counted, c.temperature.has_value());
        EXPECT_EQ(h.smart_source, "ATA SMART");
        EXPECT_FALSE(h.wear_percent.has_value());
    }
    // The upper two of the six raw bytes hold 0x1234, which must not count towards the hours;
    // 0x5678 is 22136. The empty span stands for a missing threshold table.
    const Bytes hours = smart_answer({{9, 100, 0x0000'1234'0000'5678ULL & 0xFFFFFFFFFFFF}}, false);
    bool counted = false;
    EXPECT_EQ(evaluate_ata_smart(std::span(hours).subspan(16), {}, counted).power_on_hours, 0x5678u);
}

TEST(DriveHealth, SourcesInOrderWithTheirFallbacks) {
    const auto run = [](fake::Drive d, const std::string& kind, const std::string& bus) {
        fake::Storage storage;
        storage.drives[1] = std::move(d);
        auto device = storage.open_drive(1);
        return std::pair{evaluate_drive_health(*device, storage, 1, kind, bus), storage.log};
    };
    fake::Drive cold_nvme;
    // At 0 K the log is refused although its wear looks fine, and with SMART closed only the
    // temperature property is left. It carries no health, hence Unknown.
    cold_nvme.nvme_log = nvme_answer(0, 3, 100, 10);
    cold_nvme.temperature = temperature_answer(38);
    cold_nvme.smart_opens = false;
    auto [h, log] = run(cold_nvme, "NVMe", "NVMe");
    EXPECT_EQ(h.smart_source, "Temp property");
    EXPECT_EQ(h.temperature_c, 38.0);
    EXPECT_EQ(h.health_status, "Unknown");
    EXPECT_NE(std::ranges::find(log, "property 50 on 1"), log.end());

    fake::Drive hot_sata;
    hot_sata.smart_data = smart_answer({{194, 100, 120}}, false);
    hot_sata.temperature = temperature_answer(44);
    std::tie(h, log) = run(hot_sata, "SSD", "SATA");
    EXPECT_EQ(h.smart_source, "ATA SMART");  // the property gave the temperature only
    EXPECT_EQ(h.temperature_c, 44.0);
    EXPECT_EQ(h.health_status, "Good");
    EXPECT_EQ(std::ranges::find(log, "property 50 on 1"), log.end());  // not an NVMe drive

    // A drive (or USB bridge) that refuses the SMART pass-through: no health, the property's
    // temperature.
    fake::Drive refusing;
    refusing.temperature = temperature_answer(40);
    std::tie(h, log) = run(refusing, "HDD", "SCSI");
    EXPECT_EQ(h.health_status, "Unknown");
    EXPECT_FALSE(h.health_percent.has_value());
    EXPECT_EQ(h.smart_source, "Temp property");
    EXPECT_EQ(h.temperature_c, 40.0);

    fake::Drive nothing;
    nothing.temperature = temperature_answer(120);
    std::tie(h, log) = run(nothing, "HDD", "SATA");
    EXPECT_EQ(h.health_status, "Unknown");
    EXPECT_EQ(h.smart_source, "");
    EXPECT_FALSE(h.temperature_c.has_value());

    // The limits themselves are excluded: -49 and 119 pass, -50 fails here and 120 failed above. A
    // count of 0 rejects even a plausible 30.
    for (const auto& [t, count, ok] : {std::tuple{-49, 1, true}, {119, 1, true}, {-50, 1, false}, {30, 0, false}}) {
        EXPECT_EQ(
            temperature_property(temperature_answer(static_cast<std::int16_t>(t), static_cast<std::uint16_t>(count)))
                .has_value(),
            ok)
            << t;
    }
    EXPECT_FALSE(temperature_property(Bytes(27, 1)).has_value());
}

TEST(DriveHealth, CommandBlocksOnlyRead) {
    const Bytes nvme = nvme_health_request();
    ASSERT_EQ(nvme.size(), 560u);
    // Read as 32-bit words. The last two are the log's offset and length, counted from byte 8, so
    // 8 + 40 + 512 makes the 560 bytes above and the log starts at 48.
    const std::uint32_t expected[] = {50, 0, 3, 2, 2, 0, 40, 512};
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, nvme.data() + i * 4, 4);
        EXPECT_EQ(v, expected[i]) << i;
    }
    // Trying all 256 codes shows that a block is built only for 0xD0 and 0xD1, which read SMART
    // data and thresholds; some other codes change drive settings. The counter is an int because a
    // byte would wrap at 255 and loop for ever.
    for (int feature = 0; feature < 256; ++feature) {
        const auto block = smart_request(7, static_cast<std::uint8_t>(feature));
        ASSERT_EQ(block.has_value(), feature == 0xD0 || feature == 0xD1) << feature;
        if (!block) continue;
        EXPECT_EQ(block->size(), 528u);
        EXPECT_EQ((*block)[4], feature);
        EXPECT_EQ((*block)[10], 0xB0);
        EXPECT_EQ((*block)[12], 7);
    }
}

}  // namespace
}  // namespace od::kelvix
