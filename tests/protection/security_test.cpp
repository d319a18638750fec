// The restore-point inventory and actions, the storage inventory and the Windows Backup commands
// on fake WMI, a fake runner and a scripted System Volume Information.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/panic.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/volume_storage_fake.h"
#include "platform/fake/wmi_fake.h"
#include "protection/protection_commands.h"
#include "protection/restore_storage.h"
#include "protection/security.h"

namespace od::protection {
namespace {

namespace wmi = platform::wmi;
namespace wq = wmi_queries;
using platform::FakeAnswer;

// Namespaces and WQL texts come from the query definitions themselves instead of being retyped, so
// an edit to a query also moves the key under which the fake client's rows are scripted.
const std::string kDefault(wq::restore_point_query.name_space);
const std::string kPointsWql(wq::restore_point_query.wql);
const std::string kCimV2(wq::kCimV2);
const std::string kShadowWql(wq::shadow_time_query.wql);
// A FILETIME counts 100 ns ticks from 1601; this is its value at the Unix epoch, the offset that
// filetime() adds to a Unix time.
constexpr std::int64_t kEpochFiletime = 116444736000000000;
// Entries built by storage_buffer() all carry this name and differ just in time and size, so the
// tests tie a file to a point or snapshot by its time.
const std::u16string kStorageName = u"{0f3a1b2c-0000-0000-0000-000000000000}{3808876b-c176-4e48-b7ae-04046e6cc752}";

// The type is a wmi::Value, not a number, so that a test can pass null for it. EventType is null
// in these rows, which is why the inventory test expects no event type.
wmi::FakeWmiRow point_row(std::uint32_t n, std::string time, wmi::Value type = wmi::u32(12)) {
    return wmi::FakeWmiRow{{"SequenceNumber", wmi::u32(n)},
                           {"Description", wmi::text("Point " + std::to_string(n))},
                           {"CreationTime", wmi::text(std::move(time))},
                           {"RestorePointType", std::move(type)},
                           {"EventType", wmi::null_value()}};
}

// Both columns are text here; rows with a null ID or a null InstallDate are written out by hand in
// the test that needs them.
wmi::FakeWmiRow shadow_row(std::string id, std::string time) {
    return wmi::FakeWmiRow{{"ID", wmi::text(std::move(id))}, {"InstallDate", wmi::text(std::move(time))}};
}

// "2024-01-05 10:MM:SS" UTC as a CIM text and as a FILETIME.
std::string cim(int minute, int second = 0) {
    // The text is 25 characters plus the terminator: cim(40, 30) gives
    // "20240105104030.000000+000". Minute and second must stay within two digits to keep the fixed
    // layout.
    char text[32];
    std::snprintf(text, sizeof text, "2024010510%02d%02d.000000+000", minute, second);
    return text;
}
std::int64_t filetime(int minute, int second = 0) {
    // The parser yields Unix milliseconds, and 1 ms is 10000 ticks of 100 ns. The result is
    // dereferenced unchecked, so cim() has to produce a text that parses.
    return kEpochFiletime + (*parse_wmi_datetime(cim(minute, second))) * 10000;
}

// Packs {FILETIME, size} pairs into one directory listing buffer, in the order given. Entries are
// chained by a next-entry offset in their first four bytes, and a zero offset marks the last one.
// An empty list gives an empty buffer.
std::vector<std::uint8_t> storage_buffer(const std::vector<std::pair<std::int64_t, std::int64_t>>& files) {
    std::vector<std::uint8_t> out;
    const std::string name = platform::utf16le_bytes(kStorageName);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto e = platform::encode_dir_info_entry(0, files[i].first, files[i].second, name);
        // Pads the entry to a multiple of 8, for example 250 bytes to 256. This must come before
        // the offset is written, because the offset is the padded size.
        e.resize((e.size() + 7) / 8 * 8, 0);
        // The last entry keeps the 0 it was encoded with, which ends the chain; an offset there
        // would point past the buffer.
        if (i + 1 < files.size()) {
            // Writes the size as a little-endian 32-bit number: 256 becomes the bytes 00 01 00 00.
            for (std::size_t b = 0; b < 4; ++b) e[b] = static_cast<std::uint8_t>(e.size() >> (8 * b));
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// One fake computer per scenario. context() shares these objects instead of copying them, so a
// test can script further answers after an earlier call and read back the recorded commands, even
// though it builds a new context for each call.
struct Machine {
    std::shared_ptr<wmi::FakeWmiClient> wmi = std::make_shared<wmi::FakeWmiClient>();
    std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<platform::FakeEnvironment> environment =
        std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string>{{"SystemDrive", "C:"}});
    std::shared_ptr<platform::FakeVolumeStorage> storage = std::make_shared<platform::FakeVolumeStorage>();

    // A program without a rule of its own exits with 0 and no output, so a test scripts just the
    // commands whose outcome matters to it.
    Machine() { runner->otherwise(FakeAnswer::exit(0)); }

    ProtectionContext context() const {
        ProtectionContext c;
        // The factory captures the shared pointer by value and hands out the same client at each
        // call, so scripted answers that are used up stay used up across contexts.
        c.wmi = [client = wmi] { return std::static_pointer_cast<wmi::Client>(client); };
        c.processes = runner;
        c.environment = environment;
        c.volume_storage = storage;
        return c;
    }
    std::vector<std::string> commands() const { return runner->command_texts(); }
};

// ---- Inventory ---------------------------------------------------------------------------------

TEST(RestoreInventory, SortsMeasuresAndAttributes) {
    // The rows mix good and damaged data in one run. Files lie 10 s after the first point 3 and 5
    // s after point 9, while the one at 10:40:00 has no point near it and must end up among the
    // other snapshots.
    Machine m;
    // Out of order; a 13-digit time; type 7 and null.
    m.wmi->rows(kDefault, kPointsWql,
                {point_row(9, cim(20)), point_row(3, cim(0), wmi::u32(7)),
                 point_row(5, "2024010510100", wmi::null_value()), point_row(3, cim(1))});
    // Of four shadow rows just this one can be used. The "{bad}" row matches the file's time
    // exactly and still loses to this row, which is 30 s off, because its ID is not a valid one; a
    // null ID or a null date also rules a row out.
    const std::string shadow = "{ABCDEF00-0000-0000-0000-000000000001}";
    m.wmi->rows(kCimV2, kShadowWql,
                {wmi::FakeWmiRow{{"ID", wmi::null_value()}, {"InstallDate", wmi::text(cim(40, 30))}},
                 shadow_row(shadow, cim(40, 30)), shadow_row("{bad}", cim(40)),
                 wmi::FakeWmiRow{{"ID", wmi::text(shadow)}, {"InstallDate", wmi::null_value()}}});
    m.storage->answers({storage_buffer({{filetime(0, 10), 100}, {filetime(20, 5), 900}, {filetime(40), 50}})});

    auto inventory = query_restore_inventory(m.context(), false);
    ASSERT_TRUE(inventory) << inventory.error();
    std::vector<std::uint32_t> order;
    for (const auto& p : inventory->points) order.push_back(p.sequence_number);
    // Ascending by sequence number from the input 9, 3, 5, 3. The duplicate 3 is kept, and the row
    // of type 7, which is first both in the input and in time, comes before the other.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 3, 5, 9}));
    EXPECT_EQ(inventory->points[0].restore_type, "other");
    EXPECT_EQ(inventory->points[0].restore_point_type, 7u);
    EXPECT_EQ(inventory->points[0].name, "Point 3");
    // A time that cannot be parsed is passed on as the raw text, here 13 digits where 14 are
    // needed, instead of dropping the point.
    EXPECT_EQ(inventory->points[2].date, "2024010510100");
    EXPECT_FALSE(inventory->points[2].size_bytes);  // its time does not parse
    EXPECT_FALSE(inventory->points[2].restore_point_type);
    EXPECT_FALSE(inventory->points[2].event_type);
    // The file written at 10:20:05 is credited to the point created at 10:20:00.
    EXPECT_EQ(inventory->points[3].size_bytes, 900u);
    // The size text does not follow the measurement: point 9 has 900 in size_bytes and still reads
    // "Unknown".
    for (const auto& p : inventory->points) EXPECT_EQ(p.size, "Unknown");
    ASSERT_EQ(inventory->other.size(), 1u);
    EXPECT_EQ(inventory->other[0].size_bytes, 50u);
    EXPECT_EQ(inventory->other[0].shadow_id, shadow);
    EXPECT_EQ(m.storage->opened_drives(), std::vector<std::string>{"C:"});
}

// The second argument of query_restore_inventory decides what a failed measurement means: with
// false the points are returned without sizes, with true the whole query fails.
TEST(RestoreInventory, MeasurementFailureStrictAndLenient) {
    Machine m;
    // Without SystemDrive the inventory falls back to "C:", as the opened drives at the end show.
    // Setting the storage limit has no such fallback.
    m.environment->unset("SystemDrive");
    m.wmi->rows(kDefault, kPointsWql, {point_row(1, cim(0))});
    m.storage->fail_open("Orvane needs administrator rights to measure restore points");
    auto lenient = query_restore_inventory(m.context(), false);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->points.size(), 1u);
    EXPECT_FALSE(lenient->points[0].size_bytes);
    EXPECT_EQ(query_restore_inventory(m.context(), true).error(),
              "Windows snapshots could not be measured: Orvane needs administrator rights to measure restore points");
    // One open per query; failed attempts are recorded as well.
    EXPECT_EQ(m.storage->opened_drives(), (std::vector<std::string>{"C:", "C:"}));
}

TEST(RestoreInventory, FailuresAndPrefixes) {
    // Nothing is scripted on this machine, and the fake client answers an unscripted query with
    // kInvalidClass. Other tests rely on this to make a WMI class look absent. The prefix of the
    // error tells the stage: COM start, namespace connection or query.
    Machine none;
    EXPECT_EQ(query_restore_inventory(none.context(), false).error(),
              "SystemRestore inventory: " + wmi::hresult_text(wmi::kInvalidClass));
    Machine no_ns;
    // Just the restore point namespace refuses the connection. The shadow copy query uses another
    // one, so it gets as far as the query and fails there.
    no_ns.wmi->fail_connect(kDefault, wmi::kInvalidNamespace);
    EXPECT_EQ(query_restore_inventory(no_ns.context(), false).error(),
              "SystemRestore WMI: " + wmi::hresult_text(wmi::kInvalidNamespace));
    EXPECT_EQ(query_shadow_copies(no_ns.context()).error(),
              "Win32_ShadowCopy: " + wmi::hresult_text(wmi::kInvalidClass));
    Machine no_com;
    no_com.wmi->fail_init_com(0x80004005);
    EXPECT_EQ(query_restore_inventory(no_com.context(), false).error(),
              "SystemRestore COM: " + wmi::hresult_text(0x80004005));
    EXPECT_EQ(query_shadow_copies(no_com.context()).error(), "VSS COM: " + wmi::hresult_text(0x80004005));
    // A panic on the worker thread.
    auto context = none.context();
    // The factory runs on the worker thread, so the panic has to be caught there and turned into
    // an error result; there is no HRESULT to show, hence the fixed texts. The return type is
    // spelled out because the body returns nothing to deduce it from.
    context.wmi = []() -> std::shared_ptr<wmi::Client> { od::panic("provider crashed"); };
    EXPECT_EQ(query_restore_inventory(context, false).error(), "SystemRestore query failed");
    EXPECT_EQ(query_shadow_copies(context).error(), "VSS snapshot query failed");
    EXPECT_EQ(query_vss_storage(context).error(), "VSS inventory query failed");
}

TEST(RestoreInventory, NoShadowQueryWhenAllFilesMatch) {
    // The single file is 5 s younger than the single point and is claimed by it. With no file left
    // over there is no snapshot to name, so Win32_ShadowCopy must not be queried even in strict
    // mode.
    Machine m;
    m.wmi->rows(kDefault, kPointsWql, {point_row(1, cim(0))});
    m.storage->answers({storage_buffer({{filetime(0, 5), 10}})});
    auto strict = query_restore_inventory(m.context(), true);
    ASSERT_TRUE(strict) << strict.error();
    EXPECT_TRUE(strict->other.empty());
    for (const auto& call : m.wmi->call_texts()) EXPECT_EQ(call.find("Win32_ShadowCopy"), std::string::npos) << call;
}

// ---- Actions -----------------------------------------------------------------------------------

TEST(RestoreActions, CreationChecksBeforeAndAfter) {
    Machine m;
    // Answers queued for one query are used in order and the last one stays in force. The first
    // creation reads {1} before and {1, 2} after, which counts as success; the second reads {1, 2}
    // both times and fails although its script exits with 0.
    m.wmi->answer(kDefault, kPointsWql, wmi::FakeWmiAnswer({point_row(1, cim(0))}));
    m.wmi->answer(kDefault, kPointsWql, wmi::FakeWmiAnswer({point_row(1, cim(0)), point_row(2, cim(5))}));
    // Creation compares sequence numbers alone, so it must work when sizes cannot be measured.
    m.storage->fail_open("System Volume Information unavailable (3)");
    EXPECT_TRUE(create_restore_point(m.context(), "Antes; de \"todo\"", std::nullopt));
    const auto invocations = m.runner->invocations();
    ASSERT_EQ(invocations.size(), 2u);
    EXPECT_NE(invocations[0].request.args.back().find("Enable-ComputerRestore"), std::string::npos);
    // The semicolon and the double quotes are removed from the description before it is placed in
    // a single-quoted PowerShell string.
    EXPECT_NE(invocations[1].request.args.back().find("-Description 'Antes de todo'"), std::string::npos);
    EXPECT_EQ(std::get<platform::SystemTool>(invocations[1].request.program).name, "powershell.exe");

    // The same list afterwards: Windows skipped the point.
    EXPECT_EQ(create_restore_point(m.context(), "x", std::nullopt).error(),
              "Windows did not create the restore point. Make sure System Protection is on for the system drive; if "
              "it is, wait a minute and try again.");
    // A size that is present is refused whatever its value, even 0; just nullopt lets the creation
    // go on.
    EXPECT_EQ(create_restore_point(m.context(), "x", 0u).error(),
              "Change the shared storage limit separately before creating a point");
}

TEST(RestoreActions, ScriptFailureOrders) {
    // A fresh machine per case keeps the rules of one failure from reaching the next. Point 1 is
    // listed so that restore_system gets past its check and really tries to start PowerShell.
    auto machine = [] {
        auto m = std::make_unique<Machine>();
        m->wmi->rows(kDefault, kPointsWql, {point_row(1, cim(0))});
        m->storage->fail_open("System Volume Information unavailable (3)");
        return m;
    };
    auto enable = machine();
    // Both streams are trimmed and joined with stderr first, so " out \n" and " err \n" become
    // "err out". The vssadmin errors further down put stdout first.
    enable->runner->on(platform::any_arg_contains("Enable-ComputerRestore"), FakeAnswer::exit(1, " out \n", " err \n"));
    EXPECT_EQ(create_restore_point(enable->context(), "x", std::nullopt).error(), "Windows operation failed: err out");
    auto create = machine();
    // This step puts its prefix before the unaltered stderr, so a text that already begins with
    // the prefix shows it twice and the final newline stays.
    create->runner->on(platform::any_arg_contains("Checkpoint-Computer"),
                       FakeAnswer::exit(1, "", "Failed to create restore point: denied\n"));
    EXPECT_EQ(create_restore_point(create->context(), "x", std::nullopt).error(),
              "Failed to create restore point: Failed to create restore point: denied\n");
    auto start = machine();
    // A process that could not be started has no exit code or output, so the runner's own message
    // is returned without a prefix.
    start->runner->on(platform::program_is("powershell"), FakeAnswer::failure(platform::ProcessErrorKind::start_failed,
                                                                              "Access is denied. (os error 5)", 5));
    EXPECT_EQ(restore_system(start->context(), 1).error(), "Access is denied. (os error 5)");
}

// Two threads create points on the same machine. The creations must be serialized as a whole,
// since each one compares the list before and after its script and could otherwise take the
// other's new point for its own.
TEST(RestoreActions, TwoCreationsRunOneAfterTheOther) {
    Machine m;
    m.storage->fail_open("System Volume Information unavailable (3)");
    std::atomic<std::uint32_t> next{2};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<wmi::FakeWmiRow> rows{point_row(1, cim(0))};
    // Guards the vector if the two effects ever run at once, so that a missing serialization shows
    // up as a failed expectation and not as a data race.
    std::mutex rows_lock;
    m.wmi->rows(kDefault, kPointsWql, rows);
    FakeAnswer create = FakeAnswer::exit(0);
    create.effect = [&](const platform::ProcessRequest&) {
        // The counter is raised on entry and lowered on exit, so a nonzero old value means that
        // the other creation is still inside. The sleep widens the window in which an overlap
        // would be seen.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard guard(rows_lock);
        // The new point must be published before the effect ends, because the creation reads the
        // list again afterwards: the first goes from {1} to {1, 2}, the second from {1, 2} to {1,
        // 2, 3}.
        rows.push_back(point_row(next++, cim(10)));
        m.wmi->rows(kDefault, kPointsWql, rows);
        inside.fetch_sub(1);
    };
    m.runner->on(platform::any_arg_contains("Checkpoint-Computer"), create);
    std::expected<void, std::string> first, second;
    std::thread a([&] { first = create_restore_point(m.context(), "a", std::nullopt); });
    std::thread b([&] { second = create_restore_point(m.context(), "b", std::nullopt); });
    a.join();
    b.join();
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(second) << second.error();
    EXPECT_FALSE(overlapped);
    const auto texts = m.commands();
    // The commands come in complete pairs, which shows that the serialization covers the
    // Enable-ComputerRestore step as well as the checkpoint.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[0].find("Enable-ComputerRestore"), std::string::npos);
    EXPECT_NE(texts[1].find("Checkpoint-Computer"), std::string::npos);
    EXPECT_NE(texts[2].find("Enable-ComputerRestore"), std::string::npos);
    EXPECT_NE(texts[3].find("Checkpoint-Computer"), std::string::npos);
}

TEST(RestoreActions, RestoreAndDelete) {
    Machine m;
    m.storage->fail_open("System Volume Information unavailable (3)");
    // Three reads of the full list (the stale restore, delete-oldest, its check), then 3 is gone.
    for (int i = 0; i < 3; ++i) {
        m.wmi->answer(kDefault, kPointsWql,
                      wmi::FakeWmiAnswer({point_row(5, cim(1)), point_row(3, cim(0)), point_row(9, cim(2))}));
    }
    m.wmi->answer(kDefault, kPointsWql, wmi::FakeWmiAnswer({point_row(5, cim(1)), point_row(9, cim(2))}));
    // The number is checked against a fresh list first, and a stale one stops the restore before
    // any process is run.
    EXPECT_EQ(restore_system(m.context(), 4).error(), "Restore point 4 no longer exists; refresh the list");
    EXPECT_TRUE(m.commands().empty());
    // Point 3 is the oldest although it is in the middle of the answer, so the choice cannot rest
    // on the order of the rows.
    EXPECT_TRUE(delete_oldest_restore_point(m.context()));
    ASSERT_EQ(m.commands().size(), 1u);
    EXPECT_NE(m.commands()[0].find("SRRemoveRestorePoint(3)"), std::string::npos);
    // The list keeps 5: deleting it is reported as not done.
    EXPECT_EQ(remove_restore_point(m.context(), 5).error(),
              "Windows still lists the restore point; refresh before retrying");
    EXPECT_TRUE(restore_system(m.context(), 9));
    EXPECT_NE(m.commands().back().find("Restore-Computer -RestorePoint 9 -Confirm:$false"), std::string::npos);
    Machine empty;
    empty.storage->fail_open("System Volume Information unavailable (3)");
    // Scripting no rows is a successful, empty answer, unlike leaving the query unscripted, which
    // is an invalid class error.
    empty.wmi->rows(kDefault, kPointsWql, {});
    EXPECT_EQ(delete_oldest_restore_point(empty.context()).error(), "No restore points found");
}

TEST(RestoreActions, DeleteOtherSnapshot) {
    Machine m;
    const std::string upper = "{ABCDEF00-0000-0000-0000-000000000001}";
    const std::string lower = "{abcdef00-0000-0000-0000-000000000001}";
    // With no restore points, the file at 10:40:00 belongs to nobody and its shadow copy becomes
    // an "other" snapshot, the one kind this command may delete.
    m.wmi->rows(kDefault, kPointsWql, {});
    m.storage->answers({storage_buffer({{filetime(40), 50}})});
    m.wmi->answer(kCimV2, kShadowWql, wmi::FakeWmiAnswer({shadow_row(upper, cim(40))}));
    m.wmi->answer(kCimV2, kShadowWql, wmi::FakeWmiAnswer(std::vector<wmi::FakeWmiRow>{}));
    // An ID without braces is refused before WMI is asked. Had this call used up the first shadow
    // answer, the valid call below would find an empty list.
    EXPECT_EQ(delete_other_snapshot(m.context(), "abcdef00-0000-0000-0000-000000000001").error(),
              "Invalid snapshot id");
    // Surrounding spaces are trimmed and case is ignored when matching, but vssadmin gets the
    // spelling of the caller, here the lowercase one.
    EXPECT_TRUE(delete_other_snapshot(m.context(), "  " + lower + " "));
    EXPECT_EQ(m.commands(), std::vector<std::string>{"vssadmin.exe delete shadows /shadow=" + lower + " /quiet"});

    Machine gone;
    gone.wmi->rows(kDefault, kPointsWql, {});
    gone.storage->answers({storage_buffer({{filetime(40), 50}})});
    // The storage file is still there, but no shadow row gives it an ID, so the requested one
    // cannot be found.
    gone.wmi->rows(kCimV2, kShadowWql, {});
    EXPECT_EQ(delete_other_snapshot(gone.context(), upper).error(),
              "This snapshot is no longer in the list; refresh before retrying");

    Machine refused;
    refused.wmi->rows(kDefault, kPointsWql, {});
    refused.storage->answers({storage_buffer({{filetime(40), 50}})});
    refused.wmi->rows(kCimV2, kShadowWql, {shadow_row(upper, cim(40))});
    refused.runner->on(platform::program_is("vssadmin"), FakeAnswer::exit(2, "out", "err"));
    EXPECT_EQ(delete_other_snapshot(refused.context(), upper).error(),
              "Windows could not delete the snapshot: out err");

    // Here vssadmin exits with 0 and the snapshot remains, so the second look at the list has to
    // report the failure.
    Machine stays;
    stays.wmi->rows(kDefault, kPointsWql, {});
    stays.storage->answers({storage_buffer({{filetime(40), 50}})});
    stays.wmi->rows(kCimV2, kShadowWql, {shadow_row(upper, cim(40))});
    EXPECT_EQ(delete_other_snapshot(stays.context(), upper).error(),
              "Windows still lists the snapshot; refresh before retrying");
}

// ---- Storage -----------------------------------------------------------------------------------

const std::string kStorageWql(wq::shadow_storage_query.wql);
const std::string kVolumeWql(wq::volume_query.wql);
const std::string kCopyWql(wq::shadow_copy_query.wql);

// Volumes are WMI object paths with doubled backslashes, which the inventory must unescape:
// "\\\\?\\Volume{1}\\" becomes "\\?\Volume{1}\". The 64-bit sizes are passed as text, the form in
// which WMI delivers them.
wmi::FakeWmiRow storage_row(std::string volume, std::string max) {
    return wmi::FakeWmiRow{{"Volume", wmi::text(std::move(volume))},
                           {"DiffVolume", wmi::text(R"(Win32_Volume.DeviceID="\\\\?\\Volume{1}\\")")},
                           {"UsedSpace", wmi::u64_text("100")},
                           {"AllocatedSpace", wmi::u64_text("200")},
                           {"MaxSpace", wmi::u64_text(std::move(max))}};
}

TEST(ShadowStorage, WmiInventoryAndLimit) {
    Machine m;
    m.wmi->rows(kCimV2, kStorageWql, {storage_row(R"(Win32_Volume.DeviceID="\\\\?\\Volume{1}\\")", "1610612736")});
    // This row links the device ID to the letter C:, and SystemDrive then picks the association
    // whose limit is the system maximum.
    m.wmi->rows(kCimV2, kVolumeWql,
                {wmi::FakeWmiRow{{"DeviceID", wmi::text(R"(\\?\Volume{1}\)")}, {"DriveLetter", wmi::text("C:")}}});
    auto storage = query_vss_storage(m.context());
    ASSERT_TRUE(storage) << storage.error();
    EXPECT_EQ(storage->source, "wmi");
    EXPECT_EQ(storage->volumes.at(0).volume, R"(\\?\Volume{1}\)");
    EXPECT_EQ(storage->volumes.at(0).drive_letter, "C:");
    EXPECT_EQ(storage->system_maximum_bytes, 1610612736);
    EXPECT_FALSE(storage->volume_metadata_error);
    // The shadow copy query is unscripted; its failure is noted in the result and does not fail
    // the inventory.
    EXPECT_EQ(storage->snapshot_error, wmi::hresult_text(wmi::kInvalidClass));
    // Whole gigabytes, rounded down: 1610612736 / 1073741824 is 1.5, which gives 1.
    EXPECT_EQ(get_restore_max_storage_gb(m.context()), 1u);
    EXPECT_TRUE(m.commands().empty());

    // The largest 64-bit value means that no limit is set, so it is reported as such and not
    // converted to a number.
    m.wmi->rows(kCimV2, kStorageWql,
                {storage_row(R"(Win32_Volume.DeviceID="\\\\?\\Volume{1}\\")", "18446744073709551615")});
    EXPECT_EQ(get_restore_max_storage_gb(m.context()).error(),
              "System volume VSS storage currently has no fixed limit");
    // An empty but successful answer is final: the error speaks of a missing association and not
    // of the script fallback.
    m.wmi->rows(kCimV2, kStorageWql, {});
    EXPECT_EQ(get_restore_max_storage_gb(m.context()).error(),
              "No VSS storage association exists for the Windows system volume");
}

TEST(ShadowStorage, ScriptFallback) {
    // No WMI class answers here, so the storage data comes from a PowerShell script that prints
    // JSON. The WMI errors stay in the result beside the data.
    Machine m;
    m.runner->on(
        platform::program_is("powershell"),
        FakeAnswer::exit(0, R"({"volumes":[{"volume":"\\\\?\\Volume{1}\\","storage_volume":"S","used_bytes":1,)"
                            R"("allocated_bytes":2,"maximum_bytes":-1}],"system_maximum_bytes":1073741823})"));
    auto storage = query_vss_storage(m.context());
    ASSERT_TRUE(storage) << storage.error();
    EXPECT_EQ(storage->source, "vss_com");
    EXPECT_EQ(storage->wmi_storage_error, wmi::hresult_text(wmi::kInvalidClass));
    EXPECT_EQ(storage->system_maximum_bytes, 1073741823);
    EXPECT_EQ(storage->volume_metadata_error, wmi::hresult_text(wmi::kInvalidClass));
    // One byte below 1 GiB rounds down to 0, which is a valid answer here although 0 is refused as
    // a new limit.
    EXPECT_EQ(get_restore_max_storage_gb(m.context()), 0u);
    const auto invocations = m.runner->invocations();
    EXPECT_EQ(invocations.at(0).request.args.back(), vss_storage_script());

    Machine broken;
    broken.runner->on(platform::program_is("powershell"), FakeAnswer::exit(1, "", "COM failure"));
    // When both ways fail the message carries both causes. The space at the end is the one that
    // joins stderr to stdout, which is empty here.
    EXPECT_EQ(query_vss_storage(broken.context()).error(),
              "Win32_ShadowStorage: " + wmi::hresult_text(wmi::kInvalidClass) +
                  "; VSS fallback: Windows operation failed: COM failure ");
    Machine no_ns;
    // A refused namespace connection is reported by itself, with no fallback part in the message.
    no_ns.wmi->fail_connect(kCimV2, wmi::kInvalidNamespace);
    EXPECT_EQ(query_vss_storage(no_ns.context()).error(), "VSS WMI: " + wmi::hresult_text(wmi::kInvalidNamespace));
}

TEST(ShadowStorage, SettingTheLimit) {
    // A drive of nullopt stands for an unset variable. The values 0 and 1025 lie just outside the
    // accepted range, 1 and 1024 on its edges. The drive must be a letter and a colon, is passed
    // on in the case given, and "C:\" is refused.
    struct Case {
        std::optional<std::string> drive;
        std::uint32_t gb;
        std::string expected;  // the command or the error
    };
    const Case cases[] = {
        {"C:", 0, "Storage limit must be between 1 and 1024 GB"},
        {"C:", 1025, "Storage limit must be between 1 and 1024 GB"},
        {"C:", 1, "vssadmin.exe resize shadowstorage /for=C: /on=C: /maxsize=1GB"},
        {"c:", 1024, "vssadmin.exe resize shadowstorage /for=c: /on=c: /maxsize=1024GB"},
        {"C:\\", 5, "Invalid Windows system drive"},
        {std::nullopt, 5, "environment variable not found"},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.drive) {
            m.environment->set("SystemDrive", *c.drive);
        } else {
            m.environment->unset("SystemDrive");
        }
        auto set = set_restore_max_storage(m.context(), c.gb);
        // On success the first recorded command is compared, on failure the error, so one column
        // serves both outcomes.
        EXPECT_EQ(set ? m.commands().at(0) : set.error(), c.expected);
    }
    Machine failing;
    failing.runner->on(platform::program_is("vssadmin"), FakeAnswer::exit(2, "out", "err"));
    EXPECT_EQ(set_restore_max_storage(failing.context(), 3).error(), "Cannot resize shared storage: out err");
}

// ---- Windows Backup and panels -------------------------------------------------------------------

TEST(WindowsBackupCommands, DeleteChecksTheCatalogFirst) {
    Machine m;
    // Deletion reads the catalog first. The identifier is compared exactly: "v1 " with its space
    // does not match v1, and the catalog query remains the only command run.
    m.runner->on(platform::command_is("wbadmin.exe", {"get", "versions"}),
                 FakeAnswer::exit(0, "Backup time: t\r\nVersion identifier: v1\r\n"));
    EXPECT_EQ(delete_backup(m.context(), "v1 ").error(), "Backup version no longer exists; refresh the catalog");
    EXPECT_EQ(m.commands().size(), 1u);
    // The byte FF is not valid UTF-8 and must come out as the replacement character U+FFFD,
    // encoded as EF BF BD, so that the error is valid text.
    m.runner->on(platform::any_arg_contains("-version:v1"), FakeAnswer::exit(1, "", "bad \xFF"));
    EXPECT_EQ(delete_backup(m.context(), "v1").error(), "bad \xEF\xBF\xBD");
    EXPECT_EQ(m.commands().back(), "wbadmin.exe delete backup -version:v1 -quiet");
    EXPECT_TRUE(open_backup_panel(m.context()));
    // The panel is started detached, so the command does not wait for the user to close it.
    EXPECT_EQ(m.runner->invocations().back().kind, platform::Invocation::Kind::detached);
    EXPECT_EQ(m.commands().back(), "control.exe /name Microsoft.BackupAndRestore");
    m.runner->on(platform::program_is("SystemPropertiesProtection"),
                 FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available on this system"));
    EXPECT_EQ(open_system_protection(m.context()).error(),
              "Cannot open System Protection: not available on this system");
}

TEST(ProtectionCommands, RegisteredAndAnswering) {
    Machine m;
    m.storage->fail_open("System Volume Information unavailable (3)");
    m.wmi->rows(kDefault, kPointsWql, {point_row(1, cim(0))});
    commands::CommandTable table;
    ASSERT_TRUE(register_protection_commands(table, std::make_shared<const ProtectionContext>(m.context())));
    // The table is moved into the dispatcher and must not be used after this; commands have to be
    // registered before.
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    auto points = shell.call_and_wait("get_restore_points");
    ASSERT_TRUE(points) << points.error();
    // The point list is lenient and answers although the storage cannot be opened, while
    // get_other_snapshots below is strict and fails. A time that parses is shown in readable form.
    EXPECT_TRUE(points->starts_with(R"([{"sequence_number":1,"name":"Point 1","date":"2024-01-05 10:00:00")"))
        << *points;
    EXPECT_EQ(shell.call_and_wait("get_other_snapshots").error(),
              "Windows snapshots could not be measured: System Volume Information unavailable (3)");
    EXPECT_EQ(shell.call_and_wait("create_restore_point", R"({"description":"x","sizeGb":5})").error(),
              "Change the shared storage limit separately before creating a point");
    EXPECT_EQ(shell.call_and_wait("restore_system", R"({"sequenceNumber":2})").error(),
              "Restore point 2 no longer exists; refresh the list");
    // The negative number is refused while the arguments are decoded, before the range check of
    // the command itself. Just the start of the message is compared, since the rest is the
    // decoder's wording.
    auto negative = shell.call_and_wait("set_restore_max_storage", R"({"gb":-1})");
    ASSERT_FALSE(negative);
    EXPECT_TRUE(negative.error().starts_with("invalid args `gb` for command `set_restore_max_storage`"))
        << negative.error();
    // Commands without a result answer with the JSON text null.
    EXPECT_EQ(shell.call_and_wait("open_backup_panel"), commands::Reply("null"));
    EXPECT_EQ(shell.call_and_wait("start_backup"), commands::Reply("null"));
}

}  // namespace
}  // namespace od::protection
