// The portable steps of system protection: dates, storage-file attribution, listing buffers,
// storage associations, the VSS script's reply, the records and the Windows Backup listing.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/fake/volume_storage_fake.h"
#include "platform/volume_storage.h"
#include "protection/protection_records.h"
#include "protection/restore_point_size.h"
#include "protection/restore_storage.h"
#include "protection/security.h"

namespace od::protection {
namespace {

namespace wq = wmi_queries;

// ---- Dates ---------------------------------------------------------------------------------------

TEST(WmiDatetime, TableOfForms) {
    // The text form is 14 digits of date and time, a dot, 6 places of microseconds, then a sign
    // and an offset in minutes, 25 characters in all. An empty ms means that the text is refused.
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // The offset is taken away to reach UTC: 01:00 with +060 gives 0, and 00:00 with -060 gives
    // 3600000. Microseconds are cut down to milliseconds, so 999999 gives 999. Text after the
    // first 25 characters is ignored, but a shorter text is refused.
    const Case cases[] = {
        {"19700101000000.000000+000", 0},
        {"19700101000000.999999+000", 999},
        {"19700101010000.000000+060", 0},  // local time with its offset becomes UTC
        {"19700101000000.000000-060", 3600000},
        {"19700101000000.000000+-60", 3600000},        // a sign and two digits
        {"19700101000000.+00000+000", 0},              // microseconds with a leading plus
        {"20240229120000.000000+000", 1709208000000},  // leap day
        {"20230229120000.000000+000", std::nullopt},   // no such day
        {"20241301000000.000000+000", std::nullopt},   // month 13
        {"20240101240000.000000+000", std::nullopt},   // hour 24
        {"20240101006000.000000+000", std::nullopt},   // minute 60
        {"20240101000000.000000*000", std::nullopt},   // offset sign
        {"20240101000000,000000+000", std::nullopt},
        {"2024010100000.000000+000", std::nullopt},      // 24 characters
        {"16000101000000.000000+000", -11676096000000},  // proleptic calendar before 1970
        {"20240101000000.000000+000 trailing", 1704067200000},
        {"2024010100000\xC3\xA9.00000+000", std::nullopt},  // non-ASCII among the first 25
    };
    for (const auto& c : cases) EXPECT_EQ(parse_wmi_datetime(c.text), c.ms) << c.text;
}

TEST(WmiDatetime, DisplayDateRearrangesFourteenDigits) {
    // The offset is not applied, so the time shown stays the local one. Text without 14 leading
    // digits comes back unchanged, as the 13-digit and the "x" cases show.
    EXPECT_EQ(display_date("20240105103000.123456+060"), "2024-01-05 10:30:00");
    EXPECT_EQ(display_date("2024010510300"), "2024010510300");
    EXPECT_EQ(display_date("2024"), "2024");
    EXPECT_EQ(display_date("2024010510300x.000000+000"), "2024010510300x.000000+000");
}

// ---- Attribution ---------------------------------------------------------------------------------

constexpr std::int64_t kMin = 60000;

// Points are given as sequence number and time, files as time and bytes, with times in
// milliseconds. Sizes are keyed by sequence number, and files outside every window go to
// unmatched.
TEST(StorageMatching, WindowsAndAttribution) {
    // Two points 5 min apart, a file 10 s after each.
    auto two = match_storage_files({{1, 0}, {2, 5 * kMin}}, {{5 * kMin + 10000, 20}, {10000, 10}});
    // The files were passed newest first, yet the one at 10 s goes to point 1 and the one at 310 s
    // to point 2, so input order does not decide the match.
    EXPECT_EQ(two.sizes, (std::map<std::uint32_t, std::uint64_t>{{1, 10}, {2, 20}}));
    EXPECT_TRUE(two.unmatched.empty());
    // 31 s before a point: not its file.
    auto early = match_storage_files({{1, 100 * kMin}}, {{100 * kMin - 31000, 5}});
    EXPECT_TRUE(early.sizes.empty());
    // An early file is handed back with its time and size intact, so that it can still be tried
    // against shadow copies.
    EXPECT_EQ(early.unmatched, (std::vector<StorageFile>{{100 * kMin - 31000, 5}}));
    // 9 min after a point without a later one is its file; 11 min is not.
    EXPECT_EQ(match_storage_files({{1, 0}}, {{9 * kMin, 7}}).sizes.at(1), 7u);
    EXPECT_TRUE(match_storage_files({{1, 0}}, {{11 * kMin, 7}}).sizes.empty());
    // The window is capped at the next point's time.
    auto capped = match_storage_files({{1, 0}, {2, 2 * kMin}}, {{3 * kMin, 9}});
    // At 3 min the file would fit point 1 if that stood alone, since 9 min was still accepted
    // above. Point 2 at 2 min closes that window and takes the file, so no file counts twice.
    EXPECT_EQ(capped.sizes, (std::map<std::uint32_t, std::uint64_t>{{2, 9}}));
    // Unmatched files come newest first.
    auto newest = unmatched_storage_files({}, {{1, 1}, {3, 3}, {2, 2}});
    EXPECT_EQ(newest, (std::vector<StorageFile>{{3, 3}, {2, 2}, {1, 1}}));
}

// The arguments are restore point times, leftover files and shadow copies with their times. The
// result has one slot for each file in the order given, empty where no shadow copy fits.
TEST(StorageMatching, ShadowAttribution) {
    const std::string a = "{AAAAAAAA-0000-0000-0000-000000000001}";
    const std::string b = "{bbbbbbbb-0000-0000-0000-000000000002}";
    // Two leftover files 60 s and 90 s after one shadow copy: the earlier gets it.
    auto ids = attribute_shadow_ids({}, {{90000, 1}, {60000, 1}}, {{a, 0}});
    // Both files lie within 2 min of the shadow copy, but an ID is given out once: the file 60 s
    // away takes it and the one 90 s away is left without.
    EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{std::nullopt, a}));
    // A shadow copy inside a restore point's window is never attributed.
    EXPECT_EQ(attribute_shadow_ids({0}, {{10000, 1}}, {{a, 5000}}),
              (std::vector<std::optional<std::string>>{std::nullopt}));
    // The nearer candidate wins; ids not of the braced form are passed over.
    EXPECT_EQ(attribute_shadow_ids({}, {{100000, 1}}, {{a, 0}, {b, 110000}, {"not-a-guid", 100000}}),
              (std::vector<std::optional<std::string>>{b}));
    // More than 2 min away: none.
    EXPECT_EQ(attribute_shadow_ids({}, {{0, 1}}, {{a, 120001}}),
              (std::vector<std::optional<std::string>>{std::nullopt}));
}

// ---- Listing buffers -----------------------------------------------------------------------------

const std::u16string kStorageName = u"{0f3a1b2c-0000-0000-0000-000000000000}{3808876b-c176-4e48-b7ae-04046e6cc752}";
constexpr std::int64_t kEpochFiletime = 116444736000000000;  // 1970-01-01 in 100-ns units since 1601

// Joins entries as they are, so each one but the last must already carry its padding and the
// distance to the next.
std::vector<std::uint8_t> buffer_of(const std::vector<std::vector<std::uint8_t>>& entries) {
    std::vector<std::uint8_t> out;
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Builds one directory entry as the walker expects it. The last entry keeps its 0 as the distance
// to the next, which ends the walk, and gets no padding, so that cutting the buffer by one byte
// cuts into its name.
std::vector<std::uint8_t> entry(bool last, std::int64_t time, std::int64_t size, std::u16string_view name) {
    const std::string bytes = platform::utf16le_bytes(name);
    auto e = platform::encode_dir_info_entry(0, time, size, bytes);
    // Rounds up to a multiple of 8, so an entry of 114 bytes would take 120.
    const std::size_t padded = (e.size() + 7) / 8 * 8;
    if (!last) {
        e.resize(padded, 0);
        const auto next = static_cast<std::uint32_t>(padded);
        // Writes the distance into the first four bytes, lowest byte first: 120 becomes 78 00 00
        // 00 in hex. It equals the padded size, so the walker lands exactly on the next entry.
        for (int i = 0; i < 4; ++i) e[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(next >> (8 * i));
    }
    return e;
}

TEST(DirectoryBuffer, WalksEntriesAndStopsAtBounds) {
    auto buffer = buffer_of({entry(false, 1, 2, u"a.txt"), entry(true, 3, 4, u"b")});
    auto all = platform::walk_directory_buffer(buffer);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "a.txt");
    EXPECT_EQ(all[1].creation_time, 3);
    EXPECT_EQ(all[1].end_of_file, 4);
    // A truncated second entry (its name cut) is skipped, the first kept.
    buffer.resize(buffer.size() - 1);
    EXPECT_EQ(platform::walk_directory_buffer(buffer).size(), 1u);
    // A fixed part that does not fit is skipped too.
    EXPECT_TRUE(platform::walk_directory_buffer(std::vector<std::uint8_t>(103, 0)).empty());
    // An odd name length loses its last byte; an unpaired surrogate becomes U+FFFD.
    auto odd = platform::encode_dir_info_entry(0, 0, 0, std::string("a\0b", 3));
    EXPECT_EQ(platform::walk_directory_buffer(odd).at(0).name, "a");
    // The replacement character takes three bytes in UTF-8, and the letters on both sides of it
    // survive.
    auto lone = platform::encode_dir_info_entry(0, 0, 0, platform::utf16le_bytes(u"x\xD800y"));
    EXPECT_EQ(platform::walk_directory_buffer(lone).at(0).name, "x\xEF\xBF\xBDy");
}

TEST(DirectoryBuffer, MeasurementFindsStorageFiles) {
    std::u16string upper = kStorageName;
    // Shifts just the ASCII letters and leaves braces, digits and hyphens alone, so the second
    // buffer tests that names are matched without regard to case.
    for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    platform::FakeVolumeStorage storage;
    // Each buffer is the answer to one read, so the files wanted are spread over two reads and
    // have to be collected together.
    storage.answers({buffer_of({entry(false, kEpochFiletime + 20000, 100, kStorageName),
                                entry(false, kEpochFiletime, 0, kStorageName),  // size 0: ignored
                                entry(true, kEpochFiletime + 50000, 7, u"tracking.log")}),
                     buffer_of({entry(true, kEpochFiletime + 99999, 300, upper)})});
    auto files = measure_restore_storage(storage, "C:\\\\");
    ASSERT_TRUE(files) << files.error();
    // File times count units of 100 ns and results count milliseconds since 1970: 20000 units give
    // 2 ms, and 99999 units give 9 ms, rounded down. The tracking log is left out because of its
    // name.
    EXPECT_EQ(*files, (std::vector<StorageFile>{{2, 100}, {9, 300}}));
    // Trailing backslashes are dropped before the drive is opened.
    EXPECT_EQ(storage.opened_drives(), std::vector<std::string>{"C:"});
    // The flag is true for the first read and false for the later ones. Two buffers take three
    // reads, because the last one is what finds the end.
    EXPECT_EQ(storage.reads(), (std::vector<bool>{true, false, false}));
}

TEST(DirectoryBuffer, MeasurementFailures) {
    platform::FakeVolumeStorage storage;
    // A drive needs its colon, and a path below the drive is refused rather than cut down to the
    // drive.
    EXPECT_EQ(measure_restore_storage(storage, "C").error(), "Invalid system drive");
    EXPECT_EQ(measure_restore_storage(storage, "C:\\Windows").error(), "Invalid system drive");
    // A number in place of a buffer makes the read fail with that system error code, which the
    // message repeats.
    storage.answers({std::uint32_t{5}});
    EXPECT_EQ(measure_restore_storage(storage, "C:").error(), "Directory read failed (5)");
    // The fake now gives the same buffer without end, so this passes because the measuring loop
    // has a bound of its own.
    storage.answers({buffer_of({entry(true, 0, 1, u"x")})}, true);  // never ends
    EXPECT_EQ(measure_restore_storage(storage, "C:").error(), "System Volume Information listing did not end");
    // The text from opening the drive reaches the caller unchanged, with nothing put in front.
    storage.fail_open("Orvane needs administrator rights to measure restore points");
    EXPECT_EQ(measure_restore_storage(storage, "C:").error(),
              "Orvane needs administrator rights to measure restore points");
    // The storage that this host provides cannot be opened, and that comes back as an ordinary
    // error with its code.
    auto host = platform::default_volume_storage();
    EXPECT_EQ(measure_restore_storage(*host, "C:").error(), "System Volume Information unavailable (3)");
}

// ---- Storage associations -------------------------------------------------------------------------

TEST(StorageRows, DeviceIdsAndKeys) {
    // Inside the quotes a backslash escapes the next character, so each doubled backslash becomes
    // one.
    EXPECT_EQ(parse_volume_device_id(R"(Win32_Volume.DeviceID="\\\\?\\Volume{1}\\")"), R"(\\?\Volume{1}\)");
    // A reference in any other form comes back whole instead of failing; here the property name is
    // in capitals with spaces around the equals sign.
    EXPECT_EQ(parse_volume_device_id(R"(Win32_Volume.DEVICEID = "a\"b")"), R"(Win32_Volume.DEVICEID = "a\"b")");
    // The escaped quote belongs to the value and does not end it.
    EXPECT_EQ(parse_volume_device_id(R"(Win32_Volume.DeviceID="a\"b")"), "a\"b");
    EXPECT_EQ(parse_volume_device_id("Win32_Volume.DeviceID=unquoted"), "Win32_Volume.DeviceID=unquoted");
    // The key reads the device ID, drops its trailing backslashes and lowers its case, so that
    // different spellings of one volume compare equal.
    EXPECT_EQ(volume_key(R"(Win32_Volume.DeviceID="\\\\?\\Volume{AB}\\\\")"), R"(\\?\volume{ab})");
    // The largest 64-bit value stands for no limit. It is turned into the unlimited flag with an
    // empty maximum, so that it is not taken for a real byte count.
    auto unlimited =
        shadow_storage_row_to_volume(wq::RawShadowStorage{"v", "d", 1, 2, std::numeric_limits<std::uint64_t>::max()});
    EXPECT_TRUE(unlimited.unlimited);
    EXPECT_FALSE(unlimited.maximum_bytes);
    EXPECT_EQ(shadow_storage_row_to_volume(wq::RawShadowStorage{"v", "d", 1, 2, 3}).maximum_bytes, 3u);
}

// Keeps the two fields in step: without a maximum the volume is unlimited, and with one it is not.
StorageVolume vol(std::string v, std::uint64_t used, std::uint64_t allocated, std::optional<std::uint64_t> max,
                  std::string d = "D") {
    StorageVolume s;
    s.volume = std::move(v);
    s.storage_volume = std::move(d);
    s.used_bytes = used;
    s.allocated_bytes = allocated;
    s.maximum_bytes = max;
    s.unlimited = !max;
    return s;
}

TEST(StorageRows, BuildChecksMergesSortsAndSums) {
    // "b\" and "B" have the same key and the same figures, so they merge into one volume that
    // keeps the first spelling. The sums count it once: used 1 + 1 = 2, allocated 2 + 1 = 3.
    auto merged = build_restore_storage({vol("b\\", 1, 2, 5), vol("a", 1, 1, std::nullopt), vol("B", 1, 2, 5)}, "wmi");
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->volumes.size(), 2u);
    EXPECT_EQ(merged->volumes[0].volume, "a");
    EXPECT_EQ(merged->volumes[1].volume, "b\\");
    EXPECT_EQ(merged->used_bytes, 2u);
    EXPECT_EQ(merged->allocated_bytes, 3u);
    EXPECT_EQ(merged->source, "wmi");

    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::vector<StorageVolume> volumes;
        const char* error;
    };
    // Used must not exceed allocated, nor allocated the maximum: 3 over 2 and 6 over 5 both fail.
    // Equal keys with different figures are a conflict, and a blank name is invalid. In the last
    // row used is 0, so that the allocated sum is the one that overflows.
    const Case cases[] = {
        {{vol("a", 1, 2, 5), vol("A\\", 1, 3, 5)}, "Conflicting shared VSS storage associations"},
        {{vol(" ", 1, 2, 5)}, "Invalid shared VSS storage association"},
        {{vol("a", 3, 2, 5)}, "Invalid shared VSS storage association"},
        {{vol("a", 1, 6, 5)}, "Invalid shared VSS storage association"},
        {{vol("a", max, max, std::nullopt), vol("b", 1, 1, std::nullopt)}, "VSS used byte count overflow"},
        {{vol("a", 0, max, std::nullopt), vol("b", 0, 1, std::nullopt)}, "VSS allocated byte count overflow"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_restore_storage(c.volumes, "wmi").error(), c.error);
}

TEST(StorageRows, DriveLettersAndSystemMaximum) {
    auto storage = *build_restore_storage(
        {vol(R"(\\?\Volume{1}\)", 1, 2, 1610612736, R"(\\?\Volume{2}\)"), vol(R"(\\?\Volume{3}\)", 0, 0, std::nullopt)},
        "wmi");
    // The rows spell the volumes in another case or without the final backslash, so finding them
    // depends on the normalised key. The third volume has no letter.
    std::vector<wq::RawVolume> rows{{R"(\\?\VOLUME{1})", "c:"}, {R"(\\?\Volume{2}\)", "D:"}, {R"(\\?\Volume{3}\)", {}}};
    assign_drive_letters(storage, rows, "C:");
    // The letter keeps the case it came in, yet it still matches the system drive "C:" for the
    // maximum below.
    EXPECT_EQ(storage.volumes[0].drive_letter, "c:");
    EXPECT_EQ(storage.volumes[0].storage_drive_letter, "D:");
    EXPECT_FALSE(storage.volumes[1].drive_letter);
    EXPECT_EQ(storage.system_maximum_bytes, 1610612736);
    // No SystemDrive: nothing matches the empty text.
    auto unset = *build_restore_storage({vol(R"(\\?\Volume{1}\)", 1, 2, std::nullopt)}, "wmi");
    // A volume without a letter must not count as the system drive when that drive is unknown, so
    // the system maximum stays empty.
    assign_drive_letters(unset, rows, "");
    EXPECT_FALSE(unset.system_maximum_bytes);
    assign_drive_letters(unset, rows, "C:");
    // An unlimited system volume is written as -1, which keeps it apart from the empty value for a
    // volume that was not found.
    EXPECT_EQ(unset.system_maximum_bytes, -1);
}

// ---- The VSS script and its reply -------------------------------------------------------------

TEST(VssScript, FixedFirstLineAsciiAndReadOnly) {
    const auto script = vss_storage_script();
    EXPECT_TRUE(
        script.starts_with("# Read-only Windows VSS COM query. Interface order/layout: Windows SDK vsmgmt.h.\n"));
    // The cast matters: where char is signed, a byte of 0x80 or more would be negative and would
    // pass the comparison.
    EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // The write methods are declared for the interface's order and never called.
    for (const char* method : {"AddDiffArea", "ChangeDiffAreaMaximumSize"}) {
        std::size_t count = 0;
        // The search resumes one character after each hit. A count of 1 leaves room for the
        // declaration alone, and the next check rules out a call written with a dot.
        for (auto at = script.find(method); at != std::string_view::npos; at = script.find(method, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << method;
        EXPECT_EQ(script.find(std::string(".") + method), std::string_view::npos) << method;
    }
    // With this setting PowerShell stops at the first error instead of going on to print an
    // incomplete reply.
    EXPECT_NE(script.find("$ErrorActionPreference = 'Stop'"), std::string_view::npos);
    // The reply has to be a single JSON value, because parse_com_storage refuses any text after
    // it.
    EXPECT_TRUE(script.ends_with("[OrvaneVss.Reader]::Read() | ConvertTo-Json -Depth 4 -Compress\n"));
}

TEST(VssScript, ReplyCases) {
    auto full = parse_com_storage(
        R"({"volumes":[{"volume":"V","storage_volume":"S","used_bytes":1,"allocated_bytes":2,"maximum_bytes":-1},)"
        R"({"volume":"W","storage_volume":"S","used_bytes":1,"allocated_bytes":2,"maximum_bytes":9}],)"
        R"("used_bytes":99,"allocated_bytes":99,"system_maximum_bytes":-1} )");
    ASSERT_TRUE(full) << full.error();
    // For the system maximum -1 is kept as a number, while for a volume it becomes the unlimited
    // flag with no maximum.
    EXPECT_EQ(full->system_maximum_bytes, -1);
    EXPECT_TRUE(full->volumes[0].unlimited);
    EXPECT_FALSE(full->volumes[0].maximum_bytes);
    EXPECT_EQ(full->volumes[1].maximum_bytes, 9u);
    // A null and a missing system maximum read the same, but a missing volumes list is an error.
    EXPECT_FALSE(parse_com_storage(R"({"volumes":[],"system_maximum_bytes":null})")->system_maximum_bytes);
    EXPECT_TRUE(parse_com_storage(R"({"volumes":[]})")->volumes.empty());

    // The column is that of the closing brace, the 26th character, where the parser knows that the
    // field will not come.
    EXPECT_EQ(parse_com_storage(R"({"system_maximum_bytes":1})").error(),
              "Invalid VSS COM storage response: missing field `volumes` at line 1 column 26");
    // -1 is the one negative number with a meaning; -2 is refused here and for a single volume
    // alike, each with its own text.
    EXPECT_EQ(parse_com_storage(R"({"volumes":[],"system_maximum_bytes":-2})").error(),
              "Invalid system VSS maximum byte count");
    EXPECT_EQ(
        parse_com_storage(
            R"({"volumes":[{"volume":"V","storage_volume":"S","used_bytes":1,"allocated_bytes":2,"maximum_bytes":-2}]})")
            .error(),
        "Invalid VSS maximum byte count");
    // The first row allocates 2 bytes against a maximum of 0, yet the missing field in the second
    // row is what gets reported, so the rows are read before their figures are judged.
    auto second_bad = parse_com_storage(
        R"({"volumes":[{"volume":"V","storage_volume":"S","used_bytes":1,"allocated_bytes":2,"maximum_bytes":0},)"
        R"({"volume":"V","storage_volume":"S","allocated_bytes":2,"maximum_bytes":0}]})");
    ASSERT_FALSE(second_bad);
    EXPECT_NE(second_bad.error().find("missing field `used_bytes`"), std::string::npos) << second_bad.error();
    // White space after the JSON is accepted, as in the first reply of this test, but other text
    // is not.
    EXPECT_NE(parse_com_storage(R"({"volumes":[]} x)").error().find("Invalid VSS COM storage response: "),
              std::string::npos);
}

TEST(VssScript, ComAreaReader) {
    ComArea area;
    // The result is the error text, so an empty one means success. An area may come as an array in
    // field order or as an object with names.
    EXPECT_FALSE(read_com_area(R"(["V","S",1,2,-1])", area));
    EXPECT_EQ(area.maximum_bytes, -1);
    auto short_array = read_com_area(R"(["V","S",1])", area);
    ASSERT_TRUE(short_array);
    EXPECT_NE(short_array->find("struct ComArea with 5 elements"), std::string::npos) << *short_array;
    // Used bytes have no negative form, unlike the maximum, where -1 was read above.
    auto negative = read_com_area(
        R"({"volume":"V","storage_volume":"S","used_bytes":-1,"allocated_bytes":2,"maximum_bytes":0})", area);
    EXPECT_TRUE(negative);
    // The object also lacks fields, but the repeated name is reported first.
    auto twice = read_com_area(R"({"volume":"V","volume":"W"})", area);
    ASSERT_TRUE(twice);
    EXPECT_NE(twice->find("duplicate field `volume`"), std::string::npos) << *twice;
}

// ---- Records and small tests ---------------------------------------------------------------------

TEST(ProtectionRecords, WrittenForms) {
    RestorePoint point =
        to_restore_point(wq::RawRestorePoint{5, "Before", "20240105103000.000000+060", json::Value(7u), {}});
    // The comparison is of the exact text, so the field order is part of the contract. The size is
    // "Unknown" with a null byte count, because the raw row brings none.
    EXPECT_EQ(to_json(std::vector<RestorePoint>{point}),
              R"([{"sequence_number":5,"name":"Before","date":"2024-01-05 10:30:00","restore_type":"other",)"
              R"("restore_point_type":7,"event_type":null,"size":"Unknown","size_bytes":null}])");
    // Type 12 has a name of its own, while 7 above and a missing type both read as "other".
    EXPECT_EQ(to_restore_point(wq::RawRestorePoint{1, "", "", json::Value(12u), 100}).restore_type, "settings");
    auto untyped = to_restore_point(wq::RawRestorePoint{1, "", "", json::Value(), {}});
    EXPECT_EQ(untyped.restore_type, "other");
    EXPECT_FALSE(untyped.restore_point_type);
    // A negative or fractional type is dropped rather than converted, since a cast would turn it
    // into some other valid number.
    EXPECT_FALSE(to_restore_point(wq::RawRestorePoint{1, "", "", json::Value(-1), {}}).restore_point_type);
    EXPECT_FALSE(to_restore_point(wq::RawRestorePoint{1, "", "", json::Value(1.5), {}}).restore_point_type);
    RestoreStorage storage;
    storage.source = "wmi";
    // Values that are not known are written as null and not left out, so a reader finds the same
    // fields each time.
    EXPECT_EQ(to_json(storage),
              R"({"used_bytes":0,"allocated_bytes":0,"system_maximum_bytes":null,"volumes":[],"source":"wmi",)"
              R"("wmi_storage_error":null,"volume_metadata_error":null,"snapshots":[],"snapshot_error":null})");
    // The time is signed, so a moment before 1970 is written with its minus sign.
    EXPECT_EQ(to_json(std::vector<ShadowCopy>{{-5, 3, std::nullopt}}),
              R"([{"created_at_ms":-5,"size_bytes":3,"shadow_id":null}])");
    EXPECT_EQ(to_json(std::vector<LocalBackup>{{"1-2", "", 9, 1}}),
              R"([{"id":"1-2","created":"","size_bytes":9,"registry_files":1}])");
}

TEST(ProtectionRecords, SmallTests) {
    EXPECT_EQ(map_backup_name_chars("ubicaci\xC3\xB3n"), "ubicacion");
    // Capitals pass unchanged, so a caller that wants to ignore case has to lower the text first.
    EXPECT_EQ(map_backup_name_chars("\xC3\x89l"), "\xC3\x89l");                // upper-case É kept
    EXPECT_EQ(map_backup_name_chars("e\xCC\x81"), "e");                        // combining acute dropped
    EXPECT_EQ(map_backup_name_chars("\xC3\xB1\xC3\xA2"), "\xC3\xB1\xC3\xA2");  // ñ and â kept
    // The last part of the path has to equal the name exactly, with case; a longer name that
    // begins with it does not count.
    EXPECT_TRUE(has_manifest_file({"C:\\b\\x.reg", "C:\\b\\manifest.json"}));
    EXPECT_FALSE(has_manifest_file({"C:\\b\\Manifest.json", "C:\\b\\manifest.json.bak"}));
    const std::vector<std::string> ids{"{ABCDEF00-0000-0000-0000-000000000000}"};
    // Case is ignored, but the whole ID has to match, not just its beginning.
    EXPECT_TRUE(any_shadow_id_matches(ids, "{abcdef00-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(any_shadow_id_matches(ids, "{abcdef00-0000-0000-0000-000000000000}x"));
    RestorePoint a, b;
    a.sequence_number = 3;
    b.sequence_number = 4;
    // The result is true when at least one point is not in the given set. With 3 and 4 both known
    // it is false; with just 3 known, point 4 makes it true. No points at all give false.
    EXPECT_FALSE(any_sequence_in({a, b}, collect_restore_sequence_numbers({a, b})));
    EXPECT_TRUE(any_sequence_in({a, b}, {3}));
    EXPECT_FALSE(any_sequence_in({}, {}));
}

TEST(Descriptions, Cleaning) {
    // Quotes, semicolons and line breaks are removed because the text is placed between single
    // quotes in the PowerShell script, where an apostrophe would end the string.
    EXPECT_EQ(clean_description("a\"b;c\nd'e"), "abcde");
    EXPECT_EQ(clean_description(std::string(200, 'x')), std::string(128, 'x'));
    // When nothing usable is left a fixed name takes over, so the script does not get an empty
    // description.
    EXPECT_EQ(clean_description("!!;;\"\""), "Orvane Restore Point");
    EXPECT_EQ(clean_description("Antes de la actualizaci\xC3\xB3n 2.0_x-y"),
              "Antes de la actualizaci\xC3\xB3n 2.0_x-y");
    // The script holds two ways to make the point, the Checkpoint-Computer command and the
    // CreateRestorePoint method, and both must carry the same description.
    const std::string script = creation_script("Mi punto");
    EXPECT_NE(script.find("Checkpoint-Computer -Description 'Mi punto' -RestorePointType 'MODIFY_SETTINGS'"),
              std::string::npos);
    EXPECT_NE(script.find("CreateRestorePoint('Mi punto', 12, 100)"), std::string::npos);
    EXPECT_NE(removal_script(42).find("SRRemoveRestorePoint(42)"), std::string::npos);
}

// ---- Windows Backup listing ------------------------------------------------------------------------

// English and Spanish listings as the console writes them (CP437 and CP850).
const std::string kEnglish =
    "wbadmin 1.0 - Backup command-line tool\r\n(C) Copyright Microsoft Corporation. All rights reserved.\r\n\r\n"
    "Backup time: 1/5/2024 10:30 AM\r\nBackup location: Network Share labeled \\\\nas\\b\r\n"
    "Version identifier: 01/05/2024-09:30\r\nCan recover: Volume(s), File(s), Application(s)\r\n\r\n"
    "Backup time: 2/5/2024 10:30 AM\r\nVersion identifier: 02/05/2024-09:30\r\nCan recover: , Volume(s) ,\r\n";
// "Hora de la copia de seguridad", "Ubicación...", "Identificador de versión" with ó as 0xA2.
const std::string kSpanishBytes =
    "HORA DE LA COPIA DE SEGURIDAD: 05/01/2024 10:30\r\n"
    "Ubicaci\xA2n de la copia de seguridad: D:\r\n"
    "Identificador de versi\xA2n: 01/05/2024-09:30\r\n"
    "Se puede recuperar: Volumen(es), Archivo(s)\r\n";

TEST(WindowsBackup, EnglishAndSpanishListings) {
    // The arguments are the output, the error output and the exit code. The banner lines have no
    // known label and are passed over.
    auto english = parse_wbadmin_versions(kEnglish, "", 0);
    ASSERT_TRUE(english) << english.error();
    ASSERT_EQ(english->size(), 2u);
    EXPECT_EQ((*english)[0].version, "01/05/2024-09:30");
    // The value holds a colon of its own, so the line is split at the first colon and not at the
    // last.
    EXPECT_EQ((*english)[0].date, "1/5/2024 10:30 AM");
    EXPECT_EQ((*english)[0].location, "Network Share labeled \\\\nas\\b");
    EXPECT_EQ((*english)[0].items, (std::vector<std::string>{"Volume(s)", "File(s)", "Application(s)"}));
    // The second entry has no location line. That one may be missing, and it does not take over
    // the location of the entry before it.
    EXPECT_EQ((*english)[1].location, "Unknown");
    EXPECT_EQ((*english)[1].items, std::vector<std::string>{"Volume(s)"});
    // The byte A2 is ó in both code pages, so the same bytes give the same labels. The heading in
    // capitals also matches, so case does not count.
    for (unsigned page : {437u, 850u}) {
        auto spanish = parse_wbadmin_versions(text::decode_code_page(kSpanishBytes, page), "", 0);
        ASSERT_TRUE(spanish) << spanish.error();
        EXPECT_EQ(spanish->at(0).location, "D:");
        EXPECT_EQ(spanish->at(0).version, "01/05/2024-09:30");
        EXPECT_EQ(spanish->at(0).items.size(), 2u);
    }
}

TEST(WindowsBackup, AnswersAndFailures) {
    const std::string banner = "wbadmin 1.0 - Backup command-line tool\r\n(C) Copyright Microsoft Corporation.\r\n";
    const std::string unparsed =
        "Windows backup output could not be parsed in this language. Open Backup and Restore to inspect the catalog.";
    struct Case {
        std::string out, err;
        int code;
        std::optional<std::string> error;  // nothing: an empty list
    };
    // A message that there are no backups gives an empty list from either stream and whatever the
    // exit code. Exit code 0 with no known label is an error, so that an unknown language is not
    // shown as having no backups. Any error output beside a good listing also fails it, and the
    // message joins both streams, trimmed, with a line feed.
    const std::vector<Case> cases{
        {banner, "ERROR - No backup was found.\r\n", 1, std::nullopt},
        {banner + "No backups were found\r\n", "", 5, std::nullopt},
        {text::decode_code_page("ERROR: No se encontr\xA2 ninguna copia de seguridad.", 850), "", 1, std::nullopt},
        {banner, "", 0, unparsed},
        {"Sicherungszeit: 1.1.2024\r\n", "", 0, unparsed},
        {"Sicherungszeit: 1.1.2024\r\n", "Fehler\r\n", 3, "Cannot enumerate backups: Sicherungszeit: 1.1.2024\nFehler"},
        {"Backup time: x\r\nBackup location: y\r\n", "", 0, "Incomplete Windows backup catalog entry"},
        {kEnglish, "warning: catalog busy\r\n", 0,
         "Cannot enumerate backups: " + std::string(text::trim(kEnglish)) + "\nwarning: catalog busy"},
    };
    for (const auto& c : cases) {
        auto listed = parse_wbadmin_versions(c.out, c.err, c.code);
        if (c.error) {
            ASSERT_FALSE(listed) << c.out;
            EXPECT_EQ(listed.error(), *c.error);
        } else {
            ASSERT_TRUE(listed) << listed.error();
            EXPECT_TRUE(listed->empty());
        }
    }
    // The byte order mark and outer spaces go, inner runs of spaces shrink to one, and case and
    // accents are dropped, so that labels can be compared as plain text.
    EXPECT_EQ(normalize_backup_label("\xEF\xBB\xBF  Identificador   DE  Versi\xC3\x93n "), "identificador de version");
    // Parts are trimmed before the empty ones are dropped, so a comma at either end or a doubled
    // one adds no item.
    EXPECT_EQ(split_recoverable_items(" a ,, b,"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace od::protection
