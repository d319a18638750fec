// The board, firmware, memory, TPM, thermal-zone and disk readers on the scripted WMI client,
// process runner and clock, a few runs through tool stand-ins in a tools folder, and the records
// they fill or read.

#include "hardware/hardware_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "hardware/hardware_records.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/wmi_fake.h"
#include "platform/file_fixture.h"
#include "platform/storage_names.h"

namespace od::hardware {
namespace {

namespace fs = std::filesystem;
namespace q = wmi_queries;
using namespace std::chrono_literals;
using platform::FakeAnswer;
using platform::FakeClock;
using platform::FakeProcessRunner;
using platform::ProcessErrorKind;
using platform::wmi::array;
using platform::wmi::FakeWmiClient;
using platform::wmi::FakeWmiRow;
using platform::wmi::null_value;
using platform::wmi::text;
using platform::wmi::u16;
using platform::wmi::u32;
using platform::wmi::u64_text;
using platform::wmi::u8;
using platform::wmi::Value;

// These strings script the fake client and also appear in the expected call texts, where letter
// case counts. The TPM namespace starts in lower case and the other two are upper case.
const std::string kCim = "ROOT\\CIMV2";
const std::string kRootWmi = "ROOT\\WMI";
const std::string kTpm = "root\\cimv2\\Security\\MicrosoftTpm";

// The query constants are turned into std::string so that they can be joined to literals such as
// "query #1 " with a plus sign.
std::string wql(std::string_view text) { return std::string(text); }

// ---- Memory type and CAS latency

TEST(CasLatency, FirstUsableCThenTheFirstJ) {
    // An empty optional means that the part number gives no latency.
    struct Case {
        std::string part;
        std::optional<std::string> latency;
    };
    // A usable C is followed by exactly two digits with a value from 12 to 60. In
    // "F4-3200C16D-16GIS" the C is followed by 16 and then a D, which gives CL16. Without such a
    // C, the first two of at least four characters after the J are read: "J2133" gives 21.
    const std::vector<Case> cases = {
        {"F4-3200C16D-16GIS", "CL16"},
        {"f4-3600c18d-32gtzn", "CL18"},  // upper-cased first
        {"CMK16GX4M2B3200C16", "CL16"},  // the first C has no digit after it
        {"XC1A-C18", "CL18"},            // a C with one digit and a letter is skipped
        {"C123-C20", "CL20"},            // three digits are skipped
        {"C10-C22", "CL22"},             // below 12 is skipped
        {"C12", "CL12"},
        {"C60", "CL60"},
        {"C61", std::nullopt},
        {"C11", std::nullopt},
        {"J9999C16", "CL16"},        // a C wins over an earlier J
        {"M471A1K43J2133", "CL21"},  // J and four characters
        {"C1J2400", "CL24"},         // no usable C, so the J decides
        {"ABJ213", std::nullopt},    // only three characters after the J
        {"ABJ0933", std::nullopt},   // 9 is below 12
        {"ABJX133", std::nullopt},   // "X1" is not a number
        {"J21é4", "CL21"},           // four characters, five bytes
        {"J21é", std::nullopt},      // three characters, four bytes
        {"j24ß", "CL24"},            // "ß" upper-cases to "SS": four characters
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cas_latency(c.part), c.latency) << c.part;
}

// The rows for the memory summary differ only in type, part number and speed; the other columns
// are fixed. A test that leaves out the speed gets 3200.
FakeWmiRow memory_row(Value type, Value part, Value speed = u32(3200)) {
    return FakeWmiRow{{"Speed", std::move(speed)},
                      {"SMBIOSMemoryType", std::move(type)},
                      {"PartNumber", std::move(part)},
                      {"Capacity", u64_text("17179869184")},
                      {"DeviceLocator", text("DIMM_A1")},
                      {"Manufacturer", text("G Skill")},
                      {"DataWidth", u16(64)}};
}

// The blank at the end of the manufacturer is deliberate: a test below checks that it survives the
// read.
FakeWmiRow board_row() {
    return FakeWmiRow{{"Manufacturer", text("Board Co ")},
                      {"Product", text("X670E")},
                      {"Version", text("Rev 1.xx")},
                      {"SerialNumber", text("S1")}};
}

// The arguments come as version, name and date, which is not the order of the columns. All three
// have the same type, so the compiler does not notice swapped ones.
FakeWmiRow bios_row(Value version, Value name, Value date) {
    return FakeWmiRow{{"Manufacturer", text("Firmware Inc.")},
                      {"Name", std::move(name)},
                      {"ReleaseDate", std::move(date)},
                      {"SMBIOSBIOSVersion", std::move(version)}};
}

// Two modules are scripted with different types and speeds, so the expected values show that only
// the first one is used.
TEST(StaticHardware, ReadsMemoryBoardAndFirmwareOnOneConnection) {
    FakeWmiClient client;
    client.rows(kCim, wql(q::memory_summary_query.wql),
                {memory_row(u32(26), text("F4-3200C16D-16GIS")), memory_row(u32(34), text("other"), u32(6000))});
    client.rows(kCim, wql(q::board_identity_query.wql), {board_row()});
    client.rows(kCim, wql(q::bios_query.wql),
                {bios_row(text("1.40"), text("BIOS Date"), text("20230915000000.000000+000"))});
    const StaticHardwareInfo info = read_static_hardware(client);
    // Type code 26 gives DDR4, and the part number adds CL16 after a blank.
    EXPECT_EQ(info.memory_type, "DDR4 CL16");
    EXPECT_EQ(info.memory_speed, 3200u);
    EXPECT_EQ(info.board_manufacturer, "Board Co ");  // taken as it is
    EXPECT_EQ(info.board_product, "X670E");
    EXPECT_EQ(info.board_version, "Rev 1.xx");
    EXPECT_EQ(info.bios_version, "1.40");
    EXPECT_EQ(info.bios_manufacturer, "Firmware Inc.");
    // The first eight digits of the WMI date are rearranged: 20230915 becomes 09/15/2023. The time
    // and the offset after them are dropped.
    EXPECT_EQ(info.bios_date, "09/15/2023");
    // The whole call list is compared, so a second connection, a changed query order or a missing
    // close fails the test.
    EXPECT_EQ(client.call_texts(),
              (std::vector<std::string>{
                  "init_com", "connect #1 ROOT\\CIMV2", "query #1 " + wql(q::memory_summary_query.wql),
                  "query #1 " + wql(q::board_identity_query.wql), "query #1 " + wql(q::bios_query.wql), "close #1"}));
}

// No module at all and a module of unknown type are different cases: the first keeps the default
// DDR4, the second gives "Unknown".
TEST(StaticHardware, MemoryTypeFromTheFirstModule) {
    struct Case {
        std::vector<FakeWmiRow> rows;
        std::string type;
        std::uint32_t speed;
    };
    // The latency is added to whatever type was found, even to "Unknown", and left out when the
    // part number gives none. "CMK8GX3M1A1600" has no digit after its C and no J, so it gives
    // plain DDR3. A null speed reads as 0.
    const std::vector<Case> cases = {
        {{}, "DDR4", 0},
        {{memory_row(null_value(), null_value(), null_value())}, "Unknown", 0},
        {{memory_row(null_value(), text("F4-3200C16D-16GIS"))}, "Unknown CL16", 3200},
        {{memory_row(u32(20), null_value())}, "DDR", 3200},
        {{memory_row(u32(21), null_value())}, "DDR2", 3200},
        {{memory_row(u32(24), text("CMK8GX3M1A1600"))}, "DDR3", 3200},
        {{memory_row(u32(34), text("KF560C36-16"))}, "DDR5 CL36", 3200},
        {{memory_row(u32(35), null_value())}, "LPDDR5", 3200},
        {{memory_row(u32(99), null_value())}, "Unknown", 3200},
    };
    // Each case gets its own client, so no scripted answer is left over from the case before.
    for (const auto& c : cases) {
        FakeWmiClient client;
        client.rows(kCim, wql(q::memory_summary_query.wql), c.rows);
        const auto info = read_static_hardware(client);
        EXPECT_EQ(info.memory_type, c.type);
        EXPECT_EQ(info.memory_speed, c.speed) << c.type;
    }
}

// The version has two fallbacks: a null SMBIOSBIOSVersion gives way to Name, and when that is null
// too the default "1.0" stays.
TEST(StaticHardware, FirmwareVersionAndDate) {
    struct Case {
        FakeWmiRow row;
        std::string version;
        std::string date;
    };
    // A date needs at least eight digits. "20230915" is just long enough, while "2023091" has
    // seven and gives an empty string, as a null date does.
    const std::vector<Case> cases = {
        {bios_row(null_value(), text("ALASKA - 1072009"), text("20230915")), "ALASKA - 1072009", "09/15/2023"},
        {bios_row(null_value(), null_value(), text("2023091")), "1.0", ""},
        {bios_row(text("F12"), text("unused"), null_value()), "F12", ""},
    };
    for (const auto& c : cases) {
        FakeWmiClient client;
        client.rows(kCim, wql(q::bios_query.wql), {c.row});
        const auto info = read_static_hardware(client);
        EXPECT_EQ(info.bios_version, c.version);
        EXPECT_EQ(info.bios_date, c.date);
        EXPECT_EQ(info.memory_type, "DDR4");  // the memory query was refused: the default stays
        EXPECT_EQ(info.board_product, "Motherboard");
    }
}

// Both failures have to end in the same result, a record that keeps its default values, without an
// error reaching the caller.
TEST(StaticHardware, NoComOrNoConnectionGivesTheDefaults) {
    FakeWmiClient no_com;
    no_com.fail_init_com(0x80010106);
    FakeWmiClient no_connection;
    no_connection.fail_connect(kCim, 0x80041003);
    for (FakeWmiClient* client : {&no_com, &no_connection}) {
        // The board row is scripted although it must not be reached. If a reader went on after the
        // failure, "Board Co " would show up in place of "Standard".
        client->rows(kCim, wql(q::board_identity_query.wql), {board_row()});
        const auto info = read_static_hardware(*client);
        EXPECT_EQ(info.memory_type, "DDR4");
        EXPECT_EQ(info.board_manufacturer, "Standard");
        EXPECT_EQ(info.board_product, "Motherboard");
        EXPECT_EQ(info.board_version, "1.0");
        EXPECT_EQ(info.bios_version, "1.0");
        EXPECT_EQ(info.bios_manufacturer, "Unknown");
        EXPECT_EQ(info.bios_date, "");
    }
    // After a failed COM start no connection is tried, and so there is nothing to close.
    EXPECT_EQ(no_com.call_texts(), std::vector<std::string>{"init_com"});
}

// ---- Board details

FakeWmiRow module_row(Value locator, Value capacity, Value width, Value maker = text(" Kingston "),
                      Value part = text(" KF560C36-16 ")) {
    // The default maker and part number carry blanks on both sides, so that the tests can see them
    // trimmed. The speed is the same for each row.
    return FakeWmiRow{
        {"DeviceLocator", std::move(locator)}, {"Capacity", std::move(capacity)}, {"Speed", u32(5600)},
        {"Manufacturer", std::move(maker)},    {"PartNumber", std::move(part)},   {"DataWidth", std::move(width)}};
}

// The same value is asked for under two keys, State and its parent SecureBoot. The third key holds
// the firmware version text, which helps decide between UEFI and legacy mode.
const std::string kStateKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State";
const std::string kSecureBootKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SecureBoot";
const std::string kSystemInfoKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SystemInformation";

// The matcher names the key and the value together, because two of the queries differ only in the
// key.
platform::RequestMatcher reg_query_of(const std::string& key, const std::string& value) {
    return platform::command_is("reg.exe", {"query", key, "/v", value});
}

// This is the full run with good answers from both sources. Text is padded with blanks and a tab
// on purpose, since these readers trim, unlike the static board read above.
TEST(BoardDetails, ReadsSerialSocketModulesAndTpmThenTheRegistry) {
    FakeWmiClient client;
    client.rows(kCim, wql(q::board_serial_query.wql), {FakeWmiRow{{"SerialNumber", text("  MB-1234 \t")}}});
    client.rows(
        kCim, wql(q::processor_query.wql),
        {FakeWmiRow{{"SocketDesignation", text(" AM5 ")}, {"L2CacheSize", u32(8192)}, {"L3CacheSize", null_value()}}});
    // The first module has 17179869184 bytes, which divided by 1024 three times is 16 GB. The
    // second has nulls for all it can, so that each fallback shows.
    client.rows(kCim, wql(q::module_slots_query.wql),
                {module_row(text(" DIMM_A2 "), u64_text("17179869184"), u16(64)),
                 module_row(null_value(), null_value(), u16(128), null_value(), null_value())});
    // Only the part before the first comma counts as the TPM version, so "2.0, 0, 1.59" becomes
    // "2.0".
    client.rows(
        kTpm, wql(q::tpm_query.wql),
        {FakeWmiRow{{"SpecVersion", text("2.0, 0, 1.59")}, {"IsEnabled_InitialValue", platform::wmi::boolean(true)}}});
    FakeProcessRunner runner;
    runner.on(
        reg_query_of(kStateKey, "UEFISecureBootEnabled"),
        FakeAnswer::exit(0, "\r\nHKEY_LOCAL_MACHINE\\...\\State\r\n    UEFISecureBootEnabled    REG_DWORD    0x1\r\n"));
    // A missing value under the parent key does not undo the 0x1 read from State: secure boot is
    // still expected to be on.
    runner.on(reg_query_of(kSecureBootKey, "UEFISecureBootEnabled"),
              FakeAnswer::exit(1, "", "ERROR: The system was unable to find the specified registry key or value."));
    runner.on(reg_query_of(kSystemInfoKey, "SystemBiosVersion"),
              FakeAnswer::exit(0, "    SystemBiosVersion    REG_MULTI_SZ    ALASKA - 1072009\\05.22\r\n"));

    const BoardDetails details = read_board_details(client, runner);
    EXPECT_EQ(details.board_serial, "MB-1234");
    EXPECT_EQ(details.cpu_socket, "AM5");
    ASSERT_EQ(details.memory_slots.size(), 2u);
    const RamSlot& first = details.memory_slots[0];
    EXPECT_EQ(first.slot, "DIMM_A2");
    EXPECT_EQ(first.capacity_gb, 16.0);
    EXPECT_EQ(first.speed_mhz, 5600u);
    EXPECT_EQ(first.manufacturer, "Kingston");
    EXPECT_EQ(first.part_number, "KF560C36-16");
    // The rank follows from the data width: 64 gives "Single Rank" and 128, in the second module,
    // gives "Dual Rank".
    EXPECT_EQ(first.rank, "Single Rank");
    const RamSlot& second = details.memory_slots[1];
    EXPECT_EQ(second.slot, "Unknown");
    EXPECT_EQ(second.capacity_gb, 0.0);
    EXPECT_EQ(second.manufacturer, "Unknown");
    // A null part number becomes an empty string, while a null locator or manufacturer becomes
    // "Unknown".
    EXPECT_EQ(second.part_number, "");
    EXPECT_EQ(second.rank, "Dual Rank");
    EXPECT_EQ(details.tpm_version, "2.0");
    EXPECT_TRUE(details.tpm_enabled);
    EXPECT_TRUE(details.secure_boot);
    EXPECT_TRUE(details.uefi_firmware);  // no "legacy" in the firmware version

    // The board connection is closed before the TPM namespace is opened, so the two are never open
    // together.
    EXPECT_EQ(client.call_texts(),
              (std::vector<std::string>{
                  "init_com", "connect #1 ROOT\\CIMV2", "query #1 " + wql(q::board_serial_query.wql),
                  "query #1 " + wql(q::processor_query.wql), "query #1 " + wql(q::module_slots_query.wql), "close #1",
                  "connect #2 " + kTpm, "query #2 " + wql(q::tpm_query.wql), "close #2"}));
    // There are three runs because the parent key gave no answer; only then is the firmware
    // version asked for.
    const auto runs = runner.invocations();
    ASSERT_EQ(runs.size(), 3u);
    // A hung tool must not block the reader for good, so each run has to carry the time limit. The
    // error output is discarded, as the readers work from the standard output.
    for (const auto& run : runs) {
        EXPECT_EQ(run.request.time_limit, kChildTimeLimit);
        EXPECT_EQ(run.request.err, platform::Output::discard);
    }
}

// Placeholder serials that board makers leave in the firmware count as no serial, whatever their
// letter case and outer blanks.
TEST(BoardDetails, SerialAndTpmVersionCleanUp) {
    struct Case {
        Value serial;
        Value spec_version;
        std::string board_serial;
        std::string tpm_version;
    };
    // The TPM version is cut at the first comma and then trimmed. " 1.2 " gives "1.2" and "2.0,"
    // gives "2.0", but ",2.0" and "   , 0" have nothing before the comma and give "N/A".
    const std::vector<Case> cases = {
        {text("  To Be Filled By O.E.M.  "), text("2.0"), "N/A", "2.0"},
        {text("Default string"), text(" 1.2 "), "N/A", "1.2"},
        {text("DEFAULT STRING"), text(",2.0"), "N/A", "N/A"},
        {text(""), null_value(), "N/A", "N/A"},
        {null_value(), text("2.0,"), "N/A", "2.0"},
        {text("ABC123"), text("   , 0"), "ABC123", "N/A"},
    };
    // No registry answer is scripted, because this test looks only at facts that come from WMI.
    FakeProcessRunner runner;
    for (const auto& c : cases) {
        FakeWmiClient client;
        client.rows(kCim, wql(q::board_serial_query.wql), {FakeWmiRow{{"SerialNumber", c.serial}}});
        client.rows(kTpm, wql(q::tpm_query.wql),
                    {FakeWmiRow{{"SpecVersion", c.spec_version}, {"IsEnabled_InitialValue", null_value()}}});
        const auto details = read_board_details(client, runner);
        EXPECT_EQ(details.board_serial, c.board_serial) << c.board_serial << " / " << c.tpm_version;
        EXPECT_EQ(details.tpm_version, c.tpm_version) << c.board_serial << " / " << c.tpm_version;
        // A null enabled flag reads as not enabled, even where a version is present.
        EXPECT_FALSE(details.tpm_enabled);
    }
}

// The three blocks break COM, the board namespace and the TPM namespace in turn, and check that
// the sources still working are read.
TEST(BoardDetails, EachWmiStepFailsOnItsOwn) {
    FakeProcessRunner runner;
    {  // no COM: nothing from WMI, the registry is still asked
        FakeWmiClient client;
        client.fail_init_com(0x80010106);
        runner.on(reg_query_of(kStateKey, "UEFISecureBootEnabled"), FakeAnswer::exit(0, "REG_DWORD 0x1"));
        const auto details = read_board_details(client, runner);
        // The lone init_com shows that the TPM connection is not tried either: without COM neither
        // namespace can be reached.
        EXPECT_EQ(client.call_texts(), std::vector<std::string>{"init_com"});
        EXPECT_EQ(details.board_serial, "N/A");
        EXPECT_TRUE(details.secure_boot);
    }
    {  // no ROOT\CIMV2: the TPM is still read
        FakeWmiClient client;
        client.fail_connect(kCim, 0x80041003);
        client.rows(
            kTpm, wql(q::tpm_query.wql),
            {FakeWmiRow{{"SpecVersion", text("2.0")}, {"IsEnabled_InitialValue", platform::wmi::boolean(true)}}});
        const auto details = read_board_details(client, runner);
        EXPECT_EQ(details.tpm_version, "2.0");
        EXPECT_TRUE(details.tpm_enabled);
        // The socket keeps its default, since the processor query belongs to the connection that
        // failed.
        EXPECT_EQ(details.cpu_socket, "N/A");
    }
    {  // no TPM provider: the board facts stay
        FakeWmiClient client;
        // The TPM namespace is the second one to be opened, so its failure must not discard what
        // the first connection has already given.
        client.fail_connect(kTpm, 0x8004100E);
        client.rows(
            kCim, wql(q::processor_query.wql),
            {FakeWmiRow{
                {"SocketDesignation", text("LGA1700")}, {"L2CacheSize", null_value()}, {"L3CacheSize", null_value()}}});
        const auto details = read_board_details(client, runner);
        EXPECT_EQ(details.cpu_socket, "LGA1700");
        EXPECT_EQ(details.tpm_version, "N/A");
        EXPECT_FALSE(details.tpm_enabled);
    }
}

// Secure boot and UEFI mode are decided apart: a machine can have secure boot off and still be in
// UEFI mode, as the second case shows.
TEST(BoardDetails, SecureBootAndUefiModeFromTheRegistry) {
    const auto unavailable =
        FakeAnswer::failure(ProcessErrorKind::not_available, "reg.exe is not available on this system");
    // A timed-out tool has to lead to the same result as a missing one.
    const auto hung = FakeAnswer::failure(ProcessErrorKind::timed_out, "reg.exe did not finish within 60 seconds");
    // The first three answers belong to State, its parent key and the firmware version, in that
    // order. The last flag says whether the third query is expected to run.
    struct Case {
        FakeAnswer state, key, bios;
        bool secure_boot, uefi, bios_asked;
    };
    // An answer from the parent key settles UEFI mode without the version query. Otherwise the
    // version text decides, and "legacy" in any letter case means no UEFI. The last case differs
    // from the two before it: a tool that ran and exited with 1 printed no "legacy", so UEFI is
    // true, while one that could not run or finish gives false.
    const std::vector<Case> cases = {
        {FakeAnswer::exit(0, "REG_DWORD    0x1"), FakeAnswer::exit(0, "UEFISecureBootEnabled REG_DWORD 0x1"),
         unavailable, true, true, false},
        {FakeAnswer::exit(0, "REG_DWORD    0x0"), FakeAnswer::exit(1), FakeAnswer::exit(0, "ALASKA - 1072009"), false,
         true, true},
        {unavailable, unavailable, FakeAnswer::exit(0, "Award LEGACY BIOS"), false, false, true},
        {unavailable, unavailable, unavailable, false, false, true},
        {hung, hung, hung, false, false, true},
        {unavailable, unavailable, FakeAnswer::exit(1, "", "ERROR"), false, true, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        FakeWmiClient client;
        // The runner is new for each case because its recorded runs are counted at the end.
        FakeProcessRunner runner;
        runner.on(reg_query_of(kStateKey, "UEFISecureBootEnabled"), c.state);
        runner.on(reg_query_of(kSecureBootKey, "UEFISecureBootEnabled"), c.key);
        runner.on(reg_query_of(kSystemInfoKey, "SystemBiosVersion"), c.bios);
        const auto details = read_board_details(client, runner);
        EXPECT_EQ(details.secure_boot, c.secure_boot) << "case " << i;
        EXPECT_EQ(details.uefi_firmware, c.uefi) << "case " << i;
        EXPECT_EQ(runner.invocations().size(), c.bios_asked ? 3u : 2u) << "case " << i;
    }
}

// Tool stand-ins: small shell scripts in a tools folder, run by the host's process runner.
class ToolsFolder {
public:
    void write(const std::string& name, const std::string& body) {
        const fs::path path = dir_.path() / name;
        // The stream is a temporary, so the script is closed by the end of this statement. Linux
        // refuses to execute a file that is still open for writing. Writing the same name again
        // replaces the earlier script.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // A newly written file has no execute permission, and the process runner could not start
        // it.
        fs::permissions(path, fs::perms::owner_all);
    }
    std::unique_ptr<platform::ProcessRunner> runner() const { return platform::make_process_runner({dir_.path(), {}}); }

private:
    platform::file_fixture::TempDir dir_;
};

// Here real child processes replace the scripted runner, which also covers how the arguments
// arrive and how a timeout ends.
TEST(BoardDetails, RegToolInTheToolsFolderAnswersAndAHungOneIsKilled) {
    ToolsFolder tools;
    // The second argument is the registry key. Each pattern has to match the whole key, so
    // "*SecureBoot" takes the parent key and not the State key below it.
    tools.write("reg.exe",
                "case \"$2\" in\n"
                "  *State) echo '    UEFISecureBootEnabled    REG_DWORD    0x1' ;;\n"
                "  *SecureBoot) echo 'ERROR: not found' >&2; exit 1 ;;\n"
                "  *SystemInformation) echo '    SystemBiosVersion    REG_MULTI_SZ    Legacy BIOS' ;;\n"
                "esac\n");
    FakeWmiClient client;
    const auto answered = read_board_details(client, *tools.runner());
    EXPECT_TRUE(answered.secure_boot);
    EXPECT_FALSE(answered.uefi_firmware);

    // Without a tools folder reg.exe cannot be run, so both flags are false. UEFI is not assumed
    // when there was no answer at all.
    const auto no_tools = read_board_details(client, *platform::make_process_runner({}));
    EXPECT_FALSE(no_tools.secure_boot);
    EXPECT_FALSE(no_tools.uefi_firmware);

    // The script prints a good answer first and hangs afterwards. With exec the shell itself
    // becomes the sleep, so killing the child leaves no second process that holds the output open.
    tools.write("reg.exe", "echo 0x1 UEFISecureBootEnabled\nexec sleep 1000\n");
    // The short limit replaces the default one, so the test does not wait for the full time.
    const auto hung = read_board_details(client, *tools.runner(), 200ms);
    EXPECT_FALSE(hung.secure_boot);  // what it printed before it was killed does not count
    EXPECT_FALSE(hung.uefi_firmware);
}

// ---- Thermal zone

TEST(ThermalZone, HottestPlausibleZoneInTenthsOfADegree) {
    // The input is in tenths of a kelvin, as WMI reports it, and the result is in tenths of a
    // degree Celsius.
    struct Case {
        std::vector<std::uint32_t> tenths_kelvin;
        std::optional<std::uint32_t> cell;
    };
    // 3232 is 323.2 K, or 50.05 °C, which is 500.5 tenths and truncates to 500. The order of the
    // zones does not matter. An implausible zone is left out before the hottest is chosen: 4232
    // with 3000 gives 268, from 26.85 °C.
    const std::vector<Case> cases = {
        {{3000, 3232}, 500u},                          // 26.85 and 50.05 °C
        {{3232, 3000}, 500u}, {{4232}, std::nullopt},  // 150.05 °C
        {{4232, 3000}, 268u}, {{2731}, std::nullopt},  // -0.05 °C
        {{2732}, 0u},                                  // 0.05 °C is a reading, though it truncates to 0 tenths
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<q::MSAcpi_ThermalZoneTemperature> rows;
        for (auto t : c.tenths_kelvin) rows.push_back({t});
        // The first input value labels a failure; 0 stands for the empty list, which has no first
        // value.
        EXPECT_EQ(hottest_thermal_zone(rows), c.cell) << (c.tenths_kelvin.empty() ? 0 : c.tenths_kelvin[0]);
    }
}

// Four passes are scripted: two good zones, a failed query, a reading below zero and a null. Only
// the first may change the cell.
TEST(ThermalZone, LoopPublishesEveryHalfSecondAndKeepsTheLastGoodReading) {
    FakeWmiClient client;
    const std::string thermal = wql(q::thermal_zone_query.wql);
    client.rows(kRootWmi, thermal,
                {FakeWmiRow{{"CurrentTemperature", u32(3000)}}, FakeWmiRow{{"CurrentTemperature", u32(3232)}}});
    client.fail_query(kRootWmi, thermal, 0x80041010);
    client.rows(kRootWmi, thermal, {FakeWmiRow{{"CurrentTemperature", u32(2731)}}});
    client.rows(kRootWmi, thermal, {FakeWmiRow{{"CurrentTemperature", null_value()}}});

    // The cell starts at 0, so the 500 seen later must have been written by the loop.
    auto cell = std::make_shared<ThermalZoneCell>(0);
    FakeClock clock;
    std::stop_source stop;
    std::vector<std::uint32_t> seen;
    // The loop sleeps after each pass, so this hook sees the cell as that pass left it. It also
    // ends the loop: the stop is requested during the fourth sleep, and no fifth query may follow.
    clock.on_sleep([&](std::chrono::nanoseconds) {
        seen.push_back(cell->load());
        if (seen.size() == 4) stop.request_stop();
    });
    read_thermal_zone(client, cell, clock, stop.get_token());
    // The failed, implausible and null passes leave 500 in place; they do not reset it to 0.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{500, 500, 500, 500}));
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(4, 500ms));
    const auto calls = client.call_texts();
    EXPECT_EQ(calls.front(), "init_com");
    EXPECT_EQ(calls[1], "connect #1 ROOT\\WMI");
    // The four queries run on connection #1, so a failed query does not make the loop connect
    // again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "query #1 " + thermal), 4);
}

// No stop token is passed, so the reader has to return by itself when the namespace cannot be
// opened.
TEST(ThermalZone, EndsAtOnceWithoutAConnection) {
    FakeWmiClient client;
    client.fail_connect(kRootWmi, 0x8004100E);
    // The starting value 7 is one that no reading here produces, so it shows that the cell was not
    // written.
    auto cell = std::make_shared<ThermalZoneCell>(7);
    FakeClock clock;
    read_thermal_zone(client, cell, clock);
    EXPECT_EQ(cell->load(), 7u);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(cell.use_count(), 1);  // the reader let go of the cell
}

// ---- Disk inventory

TEST(DiskInventory, RunsTheFixedScriptWithATimeLimit) {
    // Each entry holds the number of leading blanks and the text, which keeps the indentation of
    // the script visible in the table.
    struct Line {
        int indent;
        const char* text;
    };
    // The copy gives a string that ends in a null character and lives as long as the table, which
    // keeps only a pointer to it.
    const std::string names(platform::storage_name_function());
    const std::vector<Line> lines = {
        {16, names.c_str()},
        {16, "$ErrorActionPreference = 'SilentlyContinue';"},
        {16, "$result = @();"},
        {16, "foreach ($disk in Get-Disk) {"},
        {20, "$phys = $disk | Get-PhysicalDisk;"},
        {20, "if ($phys) {"},
        {24, "$parts = $disk | Get-Partition | Where-Object DriveLetter;"},
        {24, "foreach ($p in $parts) {"},
        {28, "$result += [PSCustomObject]@{"},
        {32, "DriveLetter = $p.DriveLetter.ToString().Trim();"},
        {32, "BusType = Get-StorageName 'BusType' $phys.BusType;"},
        {32, "MediaType = Get-StorageName 'MediaType' $phys.MediaType;"},
        {28, "}"},
        {24, "}"},
        {20, "}"},
        {16, "}"},
        {16, "$result | ConvertTo-Json -Compress"},
    };
    // The script starts with a line break and ends with twelve blanks and no line break. The
    // comparison is exact, so a change in blanks alone fails the test.
    std::string script = "\n";
    for (const auto& line : lines) script += std::string(line.indent, ' ') + line.text + "\n";
    script += std::string(12, ' ');
    EXPECT_EQ(disk_inventory_script(), script);

    FakeProcessRunner runner;
    runner.otherwise(FakeAnswer::exit(0, "[]"));
    read_disk_inventory(runner);
    const auto runs = runner.invocations();
    ASSERT_EQ(runs.size(), 1u);
    // The script is handed over as one argument after -Command, so its quotes and line breaks need
    // no escaping here.
    EXPECT_EQ(runs[0].argv(),
              (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", script}));
    EXPECT_EQ(runs[0].request.time_limit, kChildTimeLimit);
}

// PowerShell writes a single result as a bare object and not as an array of one, so both forms
// must be read.
TEST(DiskInventory, OutputAsArrayOrLoneObject) {
    struct Case {
        FakeAnswer answer;
        DriveBusMap drives;
    };
    // The drive letter gets a colon to form the key, and a null or missing type becomes an empty
    // string. With two rows for E the later one replaces the earlier whole. A row without a letter
    // is dropped, but a number as bus type, a byte that is not UTF-8 or text before the JSON makes
    // the whole output count as nothing.
    const std::vector<Case> cases = {
        {FakeAnswer::exit(0, R"([{"DriveLetter":"C","BusType":"NVMe","MediaType":"SSD"},)"
                             R"({"DriveLetter":"D","BusType":null,"MediaType":null}])"
                             "\r\n"),
         {{"C:", {"NVMe", "SSD"}}, {"D:", {"", ""}}}},
        {FakeAnswer::exit(0, R"({"DriveLetter":"C","BusType":"SATA","MediaType":"HDD"})"), {{"C:", {"SATA", "HDD"}}}},
        {FakeAnswer::exit(0, R"([{"DriveLetter":"E","BusType":"USB"},{"BusType":"SATA"},)"
                             R"({"DriveLetter":"E","BusType":"SD","Size":5}])"),
         {{"E:", {"SD", ""}}}},
        {FakeAnswer::exit(1, R"({"DriveLetter":"F","BusType":"RAID","MediaType":"Unspecified"})"),
         {{"F:", {"RAID", "Unspecified"}}}},  // the exit code is not looked at
        {FakeAnswer::exit(0, ""), {}},
        {FakeAnswer::exit(0, R"([{"DriveLetter":"C","BusType":17}])"), {}},
        {FakeAnswer::exit(0, "[{\"DriveLetter\":\"C\",\"BusType\":\"S\xFF\"}]"), {}},  // not UTF-8
        {FakeAnswer::exit(0, "WARNING: something\n[]"), {}},
        {FakeAnswer::failure(ProcessErrorKind::not_available, "powershell.exe is not available on this system"), {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        FakeProcessRunner runner;
        // The answer is given to whatever command is run, since the command line is checked in the
        // test above.
        runner.otherwise(cases[i].answer);
        EXPECT_EQ(read_disk_inventory(runner), cases[i].drives) << "case " << i;
    }
}

TEST(DiskInventory, HungPowerShellIsKilledAndGivesNothing) {
    ToolsFolder tools;
    tools.write("powershell.exe", "echo '{\"DriveLetter\":\"C\"}'\nexec sleep 1000\n");
    EXPECT_TRUE(read_disk_inventory(*tools.runner(), 200ms).empty());
    tools.write("powershell.exe", "echo '{\"DriveLetter\":\"C\",\"BusType\":\"NVMe\"}'\n");
    EXPECT_EQ(read_disk_inventory(*tools.runner()), (DriveBusMap{{"C:", {"NVMe", ""}}}));
}

// ---- Disk activity

FakeWmiRow perf_row(Value name, Value read, Value written) {
    // WMI hands over 64-bit counters as text, so the tests build them from strings.
    return FakeWmiRow{{"Name", std::move(name)},
                      {"DiskReadBytesPerSec", std::move(read)},
                      {"DiskWriteBytesPerSec", std::move(written)}};
}

// A counter row is named after a disk number and its drive letters, and a disk with several
// letters is filed under the first.
TEST(DiskActivity, CountersByTheFirstDriveKeyOfEachDisk) {
    FakeWmiClient client;
    // "2 D: E:" is filed under D:, and the two blanks in "3  F:" do no harm. The rows for _Total,
    // for a disk without a letter, for a null name and for "4 G:_Total" are left out. A null
    // counter reads as 0, so D: has 0 bytes written.
    client.rows(
        kCim, wql(q::perf_disk_query.wql),
        {perf_row(text("_Total"), u64_text("9"), u64_text("9")), perf_row(text("0 C:"), u64_text("10"), u64_text("20")),
         perf_row(text("2 D: E:"), u64_text("30"), null_value()), perf_row(text("1"), u64_text("1"), u64_text("1")),
         perf_row(text("3  F:"), null_value(), u64_text("40")), perf_row(null_value(), u64_text("1"), u64_text("1")),
         perf_row(text("4 G:_Total"), u64_text("1"), u64_text("1"))});
    // This reader works on a connection that is already open, so the test opens one itself.
    auto connection = client.connect_namespace(kCim);
    ASSERT_TRUE(connection);
    EXPECT_EQ(read_disk_throughput(**connection), (DiskCounterSample{{"C:", 10, 20}, {"D:", 30, 0}, {"F:", 0, 40}}));

    client.fail_query(kCim, wql(q::perf_disk_query.wql), 0x80041010);
    // A failed query gives an empty sample and not an error.
    EXPECT_TRUE(read_disk_throughput(**connection).empty());
}

TEST(DiskActivity, RatesOverTheWindowAndSmartBytes) {
    FakeWmiClient client;
    const std::string perf = wql(q::perf_disk_query.wql);
    // C: occurs twice here. The first row, with 100 and 1000, has to be the base; the later one
    // with 1 and 1 is ignored.
    client.rows(
        kCim, perf,
        {perf_row(text("0 C:"), u64_text("100"), u64_text("1000")),
         perf_row(text("1 D:"), u64_text("500"), u64_text("500")), perf_row(text("2 H:"), u64_text("0"), u64_text("0")),
         perf_row(text("5 C:"), u64_text("1"), u64_text("1"))});
    // For C: the read rate is (4100 - 100) / 0.4 = 10000 and the write rate (1400 - 1000) / 0.4 =
    // 1000. D: falls from 500 to 400 on the read side, and E: occurs only in this sample.
    client.rows(kCim, perf,
                {perf_row(text("0 C:"), u64_text("4100"), u64_text("1400")),
                 perf_row(text("1 D:"), u64_text("400"), u64_text("900")),
                 perf_row(text("3 E:"), u64_text("800"), u64_text("800")),
                 perf_row(text("2 H:"), u64_text("18446744073709551615"), u64_text("3"))});
    // The value is read from index 115, so 116 bytes is the shortest array that has it.
    std::vector<std::uint8_t> attributes(116, 0);
    attributes[115] = 42;
    std::vector<Value> long_bytes, short_bytes;
    for (auto b : attributes) long_bytes.push_back(u8(b));
    // Dropping the last byte leaves 115, one too few, so that row must be skipped and not read
    // past its end.
    short_bytes.assign(long_bytes.begin(), long_bytes.end() - 1);
    // Only the first row has both a name and enough bytes. The others lack a byte, the name or the
    // whole array.
    client.rows(kRootWmi, wql(q::atapi_smart_query.wql),
                {FakeWmiRow{{"InstanceName", text("IDE\\Disk1_0")}, {"VendorSpecific", array(long_bytes)}},
                 FakeWmiRow{{"InstanceName", text("IDE\\Disk2_0")}, {"VendorSpecific", array(short_bytes)}},
                 FakeWmiRow{{"InstanceName", null_value()}, {"VendorSpecific", array(long_bytes)}},
                 FakeWmiRow{{"InstanceName", text("IDE\\Disk3_0")}, {"VendorSpecific", null_value()}}});
    FakeClock clock;
    const DiskWmiData data = read_atapi_smart(client, clock);

    // The read counter of H: grows by the largest 64-bit number; divided by 0.4 it no longer fits
    // and stays at the maximum. Its write rate is 3 / 0.4 = 7.5, cut to 7.
    const std::map<std::string, DiskRate> rates = {
        {"C:", {10000, 1000}},                                   // first C: of the first sample
        {"D:", {0, 1000}},                                       // a counter that went down gives 0
        {"H:", {std::numeric_limits<std::uint64_t>::max(), 7}},  // saturates; 3 / 0.4 truncates
    };
    EXPECT_EQ(data.throughput, rates);  // E: came up between the samples: no rate
    EXPECT_EQ(data.smart_bytes, (std::map<std::string, std::uint8_t>{{"IDE\\Disk1_0", 42}}));
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{400ms});
    // The second namespace is opened while the first is still open, and they are closed in reverse
    // order.
    EXPECT_EQ(client.call_texts(),
              (std::vector<std::string>{"init_com", "connect #1 ROOT\\CIMV2", "query #1 " + perf, "query #1 " + perf,
                                        "connect #2 ROOT\\WMI", "query #2 " + wql(q::atapi_smart_query.wql), "close #2",
                                        "close #1"}));
}

// A failure at the start gives empty data and a warning, while a failure at the second namespace
// keeps the rates already worked out.
TEST(DiskActivity, FailuresLeaveWhatWasGathered) {
    {
        FakeWmiClient client;
        client.fail_init_com(0x80010106);
        FakeClock clock;
        // The sink is set up before the reader runs, so that the warning is caught.
        log::CaptureSink capture;
        const auto data = read_atapi_smart(client, clock);
        EXPECT_TRUE(data.throughput.empty() && data.smart_bytes.empty());
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::warn);
        EXPECT_EQ(records[0].target, "orvanesuite::system");
        // The three escaped bytes are the UTF-8 form of a long dash. The text ends with the error
        // code that was scripted above.
        EXPECT_EQ(records[0].message,
                  "WMI COMLibrary init failed \xE2\x80\x94 disk speed/temp monitoring unavailable: "
                  "HRESULT Call failed with: 0x80010106");
        // Without COM there are no samples to space out, so the reader must not wait.
        EXPECT_TRUE(clock.sleeps().empty());
    }
    {
        FakeWmiClient client;
        // This one scripted result serves both samples. The counters do not move, and the rate is
        // 0.
        client.rows(kCim, wql(q::perf_disk_query.wql), {perf_row(text("0 C:"), u64_text("0"), u64_text("0"))});
        client.fail_connect(kRootWmi, 0x8004100E);
        FakeClock clock;
        const auto data = read_atapi_smart(client, clock);
        // An idle disk still has an entry with rates of 0, unlike a disk that is missing from one
        // of the samples.
        EXPECT_EQ(data.throughput, (std::map<std::string, DiskRate>{{"C:", {0, 0}}}));
        EXPECT_TRUE(data.smart_bytes.empty());
    }
}

// ---- Records

TEST(HardwareRecords, MotherboardIsWrittenWithEveryKeyInOrder) {
    // Only some fields are set, so the expected text also shows what the untouched ones are
    // written as: empty strings, 0.0, false and empty maps.
    MotherboardInfo board;
    board.name = "Board Co X670E";
    board.manufacturer = "Board Co";
    board.model = "X670E";
    // The quotes and the backslash have to be escaped in the output.
    board.bios_vendor = "Firm \"A\"\\B";
    // The number must come out as 0.1. Widened to double without care, this float would print as
    // 0.10000000149011612.
    board.temperature = 0.1f;
    // JSON has no form for NaN, so null is written and the key stays.
    board.vrm_temp = std::numeric_limits<float>::quiet_NaN();
    board.ram_slots.push_back(RamSlot{"DIMM_A1", 16.0, 6000, "Kingston", "KF560C36-16", "Single Rank"});
    board.tpm_version = "2.0";
    board.uefi_mode = true;
    EXPECT_EQ(
        json::to_json(board),
        R"({"name":"Board Co X670E","manufacturer":"Board Co","model":"X670E","chipset":"","bios_version":"",)"
        R"("bios_vendor":"Firm \"A\"\\B","bios_date":"","serial_number":"","cpu_socket":"","temperature":0.1,)"
        R"("chipset_temp":0.0,"vrm_temp":null,"power_consumption":0.0,"voltages":{},"fan_speeds":{},"all_temps":{},)"
        R"("ram_slots":[{"slot":"DIMM_A1","capacity_gb":16.0,"speed_mhz":6000,"manufacturer":"Kingston",)"
        R"("part_number":"KF560C36-16","rank":"Single Rank"}],"tpm_version":"2.0","tpm_enabled":false,)"
        R"("secure_boot":false,"uefi_mode":true,"lhm_available":false})");

    // With no modules the key is still written, with an empty array.
    board.ram_slots.clear();
    // Infinity is written as null inside a map too, just as NaN is in a plain field.
    board.voltages["Vcore"] = std::numeric_limits<float>::infinity();
    // Fan speeds are whole numbers and are written without a decimal point, unlike the temperature
    // 31.5.
    board.fan_speeds["CPU"] = 1200;
    board.all_temps["SYSTIN"] = 31.5f;
    const std::string maps = json::to_json(board);
    // Only this middle part is new, so it is searched for and the rest of the text is not compared
    // again.
    EXPECT_NE(maps.find(R"("voltages":{"Vcore":null},"fan_speeds":{"CPU":1200},"all_temps":{"SYSTIN":31.5},)"
                        R"("ram_slots":[],)"),
              std::string::npos)
        << maps;
}

TEST(HardwareRecords, DriveInventoryRowsAcceptStringsOrNullOnly) {
    // A lone object is read as a list of one row, and keys that are missing leave their optionals
    // empty.
    EXPECT_EQ(read_drive_inventory(R"({"DriveLetter":"C"})"),
              (std::vector<DriveInfo>{{"C", std::nullopt, std::nullopt}}));
    // A row may also be an array, with its values in the order of the fields.
    EXPECT_EQ(read_drive_inventory(R"([["C","NVMe","SSD"]])"), (std::vector<DriveInfo>{{"C", "NVMe", "SSD"}}));
    struct Case {
        std::string text;
        std::string error_start;
    };
    // The same wrong type gives the same message in an array and in a lone object. An array row
    // needs all three values, although an object may leave out two of them.
    const std::vector<Case> cases = {
        {R"([{"DriveLetter":"C","BusType":17}])", "invalid type: integer `17`, expected a string at line 1"},
        {R"({"DriveLetter":"C","BusType":17})", "invalid type: integer `17`, expected a string at line 1"},
        {R"([["C","SATA"]])", "invalid length 2, expected struct DriveInfo with 3 elements at line 1"},
        {R"({"DriveLetter":"C","DriveLetter":"D"})", "duplicate field `DriveLetter` at line 1"},
        {"5", "invalid type: integer `5`, expected struct DriveInfo at line 1"},
    };
    for (const auto& c : cases) {
        auto rows = read_drive_inventory(c.text);
        // The error text exists only when reading failed, so the test has to stop here if rows
        // came back.
        ASSERT_FALSE(rows) << c.text;
        // Only the start is compared, as the message goes on after the line number.
        EXPECT_TRUE(rows.error().starts_with(c.error_start)) << rows.error();
    }
}

// These rows are stricter than the drive rows: no key may be missing or null, and a lone object is
// refused.
TEST(HardwareRecords, DiskHealthRowsNeedEveryKeyAsAnIntegerOrText) {
    auto rows = read_disk_health_rows(
        R"([{"Letter":"C:","Health":"Healthy","Temp":35,"Wear":-1,"Extra":[1]},["D:","Warning",0,12]])"
        "\r\n");
    ASSERT_TRUE(rows) << rows.error();
    // An unknown key such as Extra is skipped, -1 is kept as it is, and the line break after the
    // array is accepted. The object form and the array form may be mixed in one list.
    EXPECT_EQ(*rows, (std::vector<disk_health::Row>{{"C:", "Healthy", 35, -1}, {"D:", "Warning", 0, 12}}));
    struct Case {
        std::string text;
        std::string error_start;
    };
    // A temperature of 35.5 is refused and not rounded, and text after the closing bracket makes
    // the whole input fail.
    const std::vector<Case> cases = {
        {R"([{"Letter":"C:","Health":"Healthy","Temp":35}])", "missing field `Wear` at line 1"},
        {R"([{"Letter":"C:","Health":"Healthy","Temp":35.5,"Wear":3}])",
         "invalid type: floating point `35.5`, expected i64 at line 1"},
        {R"([{"Letter":null,"Health":"Healthy","Temp":35,"Wear":3}])", "invalid type: null, expected a string"},
        {R"([["C:","Healthy",35]])", "invalid length 3, expected struct Row with 4 elements"},
        {R"({"Letter":"C:","Health":"Healthy","Temp":35,"Wear":3})", "invalid type: map, expected a sequence"},
        {R"([]x)", "trailing characters at line 1"},
    };
    for (const auto& c : cases) {
        auto read = read_disk_health_rows(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
    }
}

}  // namespace
}  // namespace od::hardware
