// The WMI client's failure texts and the Linux stand-in, against a fixture tree laid out like
// /sys, /proc and /etc.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/smbios_fixture.h"
#include "platform/file_fixture.h"
#include "platform/linux/wmi_linux.h"
#include "platform/wmi.h"

namespace od::platform::wmi {

// Readable failure messages.
void PrintTo(const Value& value, std::ostream* out) {
    // One overload for each kind of value; std::visit does not compile if an alternative has none
    // that accepts it. PrintTo stands in the namespace of Value, outside the unnamed one below,
    // because GoogleTest finds it by argument-dependent lookup.
    struct Printer {
        std::ostream* out;
        void operator()(const Null&) const { *out << "null"; }
        void operator()(bool b) const { *out << (b ? "true" : "false"); }
        // Sign, width and form are printed too, because values with the same digits can still
        // differ in them. An unsigned 32-bit 3600 prints as u32:3600, and a number carried as text
        // has its digits in quotes.
        void operator()(const Integer& i) const {
            *out << (i.is_signed ? "i" : "u") << int(i.bits) << ":";
            if (i.as_text) {
                *out << '"' << *i.as_text << '"';
            } else if (i.is_signed) {
                *out << i.signed_value;
            } else {
                *out << i.unsigned_value;
            }
        }
        void operator()(const Real& r) const { *out << r.value << (r.single ? "f" : ""); }
        void operator()(const std::string& s) const { *out << '"' << s << '"'; }
        void operator()(const Array& a) const {
            *out << "[";
            // Goes back through PrintTo, so nested arrays and objects print in full.
            for (const Value& v : a) {
                PrintTo(v, out);
                *out << " ";
            }
            *out << "]";
        }
        void operator()(const Embedded& e) const { *out << "object " << e.description; }
    };
    std::visit(Printer{out}, value.data);
}

namespace {

namespace fs = std::filesystem;
using file_fixture::TempDir;
namespace dmi = od::smbios::testing;

TEST(WmiHresultText, UpperCaseHexDigitsWithoutPadding) {
    // The codes are unsigned, so one with the top bit set must not come out negative. The last row
    // shows the lack of padding: 0x1 and not 0x00000001.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {kInvalidNamespace, "HRESULT Call failed with: 0x8004100E"},
        {kInvalidClass, "HRESULT Call failed with: 0x80041010"},
        {kTimedOut, "HRESULT Call failed with: 0x80041069"},
        {0x800706BA, "HRESULT Call failed with: 0x800706BA"},
        {0x1, "HRESULT Call failed with: 0x1"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(hresult_text(code), expected);
}

const std::string kCimv2 = "ROOT\\CIMV2";

// Each test writes files under a temporary root and sets interfaces_, then asks through a client
// that takes that root for the machine's. Nothing is read from the real machine's /sys, /proc or
// /etc paths, so a test that writes nothing sees a machine with nothing to report.
class HostWmi : public ::testing::Test {
protected:
    // The path must have no leading slash: joining an absolute path would replace the temporary
    // root and write to the real one. Content is written by its length, so zero bytes in a binary
    // table survive. A second call for the same path replaces the file.
    void put(const fs::path& relative, std::string_view content) {
        const fs::path path = dir_.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    void put_dmi(const dmi::Bytes& table) {
        put("sys/firmware/dmi/tables/DMI", std::string(table.begin(), table.end()));
    }

    std::unique_ptr<Client> client() {
        // The callback reads interfaces_ when it is called, not when the client is made. It holds
        // this, so the client must not outlive the fixture.
        return make_host_wmi_client(dir_.path(), [this] { return interfaces_; });
    }

    // Runs the whole sequence the client needs: init_com, connect, query, then next() until the
    // end. A failure at any step comes back as that step's text, so a test need not know which
    // step refused. A new client is made each time, so files changed between two queries are seen
    // by the second.
    std::expected<std::vector<std::unique_ptr<Row>>, std::string> query(const std::string& ns, const std::string& wql) {
        auto c = client();
        if (auto ok = c->init_com(); !ok) return std::unexpected(ok.error());
        auto connection = c->connect_namespace(ns);
        if (!connection) return std::unexpected(connection.error());
        auto stream = (*connection)->query(wql);
        if (!stream) return std::unexpected(stream.error());
        std::vector<std::unique_ptr<Row>> rows;
        for (;;) {
            // There are three outcomes: an error, a row, or an empty optional for the end. The two
            // checks below must stay in this order, since *row is valid only without an error.
            auto row = (*stream)->next();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // The rows are returned after the stream, connection and client are gone, so a row has
            // to stay usable without them.
            rows.push_back(std::move(**row));
        }
        // Reading past the end must give the end again, not an error or a repeated row.
        auto again = (*stream)->next();
        EXPECT_TRUE(again && !*again) << "a finished stream stays finished";
        return rows;
    }

    // The rows of a query that must succeed.
    std::vector<std::unique_ptr<Row>> rows(const std::string& ns, const std::string& wql) {
        auto r = query(ns, wql);
        // The message after << is evaluated only on failure, so error() is not called on a result
        // that has a value. On failure the caller gets an empty vector and goes on, so indexing
        // the result needs a size check or at().
        EXPECT_TRUE(r.has_value()) << wql << ": " << r.error();
        return r ? std::move(*r) : std::vector<std::unique_ptr<Row>>{};
    }

    static Value get(const Row& row, std::string_view property) {
        // A property that cannot be read records a failure and yields null, so the caller's
        // comparison can still run. A null that was really answered passes without a failure.
        auto value = row.get(property);
        EXPECT_TRUE(value.has_value()) << property << ": " << value.error();
        return value.value_or(null_value());
    }

    static Value texts(std::initializer_list<std::string> items) {
        Array a;
        for (const auto& s : items) a.push_back(text(s));
        return array(std::move(a));
    }

    TempDir dir_;
    std::vector<HostInterface> interfaces_;
};

TEST_F(HostWmi, NamespacesAsWindowsNamesThem) {
    // Case, forward slashes and the local-machine prefix make no difference. A parent is not
    // implied by its child: Security is refused although Security\MicrosoftTpm exists.
    const std::pair<std::string, bool> cases[] = {
        {"ROOT\\CIMV2", true},
        {"root/cimv2", true},
        {"\\\\.\\root\\CIMv2", true},
        {"ROOT\\WMI", true},
        {"root\\cimv2\\Security\\MicrosoftTpm", true},
        {"ROOT\\DEFAULT", true},
        {"root\\cimv2\\Security", false},
        {"ROOT\\StandardCimv2", false},
        {"", false},
    };
    // Connects without init_com, which query() calls first.
    auto c = client();
    for (const auto& [ns, exists] : cases) {
        auto connection = c->connect_namespace(ns);
        EXPECT_EQ(connection.has_value(), exists) << ns;
        // error() may be read only when there is no connection. If one was wrongly made, the check
        // above has already recorded it.
        if (!exists && !connection) {
            EXPECT_EQ(connection.error(), "HRESULT Call failed with: 0x8004100E") << ns;
        }
    }
}

TEST_F(HostWmi, ClassesItDoesNotAnswerAndQueriesItCannotRead) {
    // The tree is empty here, so the codes come from the query alone. 0x80041010 is kInvalidClass
    // and is also given for a class that exists only in another namespace; 0x80041017 is for text
    // that is not a usable query, such as a missing property list, a trailing comma or an ORDER
    // BY.
    const std::tuple<std::string, std::string, std::string_view> cases[] = {
        {kCimv2, "SELECT ID, InstallDate FROM Win32_ShadowCopy", "0x80041010"},
        {kCimv2, "SELECT Name FROM Win32_VideoController", "0x80041010"},
        {"ROOT\\DEFAULT", "SELECT SequenceNumber FROM SystemRestore", "0x80041010"},
        {"ROOT\\WMI", "SELECT Manufacturer FROM Win32_BIOS", "0x80041010"},  // a class of another namespace
        {kCimv2, "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature", "0x80041010"},
        {kCimv2, "Win32_BIOS", "0x80041017"},
        {kCimv2, "SELECT FROM Win32_BIOS", "0x80041017"},
        {kCimv2, "SELECT Name, FROM Win32_BIOS", "0x80041017"},
        {kCimv2, "SELECT Name FROM", "0x80041017"},
        {kCimv2, "SELECT Name FROM Win32_BIOS ORDER BY Name", "0x80041017"},
    };
    for (const auto& [ns, wql, code] : cases) {
        auto result = query(ns, wql);
        ASSERT_FALSE(result.has_value()) << wql;
        EXPECT_EQ(result.error(), "HRESULT Call failed with: " + std::string(code)) << wql;
    }
}

TEST_F(HostWmi, FirmwareAndBoardFromTheDmiIdFiles) {
    // The files end in a newline, as the kernel writes them, and the expected values have none.
    put("sys/class/dmi/id/bios_vendor", "American Megatrends International, LLC.\n");
    put("sys/class/dmi/id/bios_version", "F31\n");
    put("sys/class/dmi/id/bios_date", "10/12/2021\n");
    put("sys/class/dmi/id/board_vendor", "Gigabyte Technology Co., Ltd.\n");
    put("sys/class/dmi/id/board_name", "X570 AORUS ELITE\n");
    put("sys/class/dmi/id/board_version", "x.x\n");
    put("sys/class/dmi/id/board_serial", "\n");  // string number 0 in the table

    // Name and SMBIOSBIOSVersion both come from bios_version. The date is month first, so
    // 10/12/2021 becomes 20211012, followed by a zero time and a zero UTC offset.
    auto bios = rows(kCimv2, "SELECT Manufacturer, Name, ReleaseDate, SMBIOSBIOSVersion FROM Win32_BIOS");
    ASSERT_EQ(bios.size(), 1u);
    EXPECT_EQ(get(*bios[0], "Manufacturer"), text("American Megatrends International, LLC."));
    EXPECT_EQ(get(*bios[0], "Name"), text("F31"));
    EXPECT_EQ(get(*bios[0], "ReleaseDate"), text("20211012000000.000000+000"));
    EXPECT_EQ(get(*bios[0], "SMBIOSBIOSVersion"), text("F31"));

    auto board = rows(kCimv2, "SELECT Manufacturer, Product, Version, SerialNumber FROM Win32_BaseBoard");
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(get(*board[0], "Manufacturer"), text("Gigabyte Technology Co., Ltd."));
    EXPECT_EQ(get(*board[0], "Product"), text("X570 AORUS ELITE"));
    EXPECT_EQ(get(*board[0], "Version"), text("x.x"));
    // An empty file gives null, not empty text.
    EXPECT_EQ(get(*board[0], "SerialNumber"), null_value());

    // A row holds what was selected, under any case of the name.
    auto serial_only = rows(kCimv2, "select serialnumber from win32_baseboard");
    ASSERT_EQ(serial_only.size(), 1u);
    EXPECT_EQ(get(*serial_only[0], "SERIALNUMBER"), null_value());
    // A property left out of the SELECT is an error, while one that was selected but has no value
    // is null. Callers can tell the two apart.
    EXPECT_EQ(serial_only[0]->get("Product"), std::unexpected(hresult_text(kNotFound)));
    EXPECT_EQ(get(*rows(kCimv2, "SELECT * FROM Win32_BaseBoard")[0], "Product"), text("X570 AORUS ELITE"));
    EXPECT_EQ(board[0]->get("Caption"), std::unexpected(hresult_text(kNotFound)));
}

TEST_F(HostWmi, ReleaseDateOnlyFromAFullFirmwareDate) {
    // Only two-digit month and day with a four-digit year are taken, and the month must exist:
    // 13/01/2024 is not read as day first. Anything else makes the property null, but the row
    // stays.
    const std::pair<std::string, Value> cases[] = {
        {"01/31/2024\n", text("20240131000000.000000+000")},
        {"1/31/2024\n", null_value()},
        {"13/01/2024\n", null_value()},
        {"01/31/24\n", null_value()},
        {"2024-01-31\n", null_value()},
        {"\n", null_value()},
    };
    for (const auto& [date, expected] : cases) {
        put("sys/class/dmi/id/bios_date", date);
        auto bios = rows(kCimv2, "SELECT ReleaseDate FROM Win32_BIOS");
        ASSERT_EQ(bios.size(), 1u);
        EXPECT_EQ(get(*bios[0], "ReleaseDate"), expected) << date;
    }
}

TEST_F(HostWmi, NothingToReadGivesNoRowsNotAFailure) {
    // An empty root: no DMI, thermal, TPM, stat, resolver or route files, and no interfaces.
    for (const auto& [ns, wql] : std::vector<std::pair<std::string, std::string>>{
             {kCimv2, "SELECT Manufacturer FROM Win32_BIOS"},
             {kCimv2, "SELECT SerialNumber FROM Win32_BaseBoard"},
             {kCimv2, "SELECT Capacity FROM Win32_PhysicalMemory"},
             {kCimv2, "SELECT SocketDesignation FROM Win32_Processor"},
             {kCimv2, "SELECT LastBootUpTime FROM Win32_OperatingSystem"},
             {kCimv2, "SELECT Description FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = True"},
             {"ROOT\\WMI", "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature"},
             {"root\\cimv2\\Security\\MicrosoftTpm", "SELECT SpecVersion FROM Win32_Tpm"},
         }) {
        // Two things are checked: rows() records a failure if the query is refused, and the result
        // must be empty. A known class with no data therefore differs from an unknown class, which
        // gives 0x80041010.
        EXPECT_TRUE(rows(ns, wql).empty()) << wql;
    }
}

TEST_F(HostWmi, MemoryModulesFromTheSmbiosTable) {
    dmi::MemoryDevice a;
    // Sizes are in MiB here: 16384 * 1048576 is the 17179869184 expected as Capacity.
    a.size = 16384;
    a.speed = 3600;
    a.configured_speed = 3200;
    // The trailing spaces must be gone from PartNumber.
    a.part_number = "F4-3600C16-16GVKC   ";
    dmi::MemoryDevice empty;
    empty.locator = "DIMM_A2";
    dmi::MemoryDevice big;
    // In SMBIOS, 0x7FFF says that the size did not fit and is in the extended field. 65536 MiB *
    // 1048576 is 68719476736.
    big.size = 0x7FFF;
    big.extended_size = 65536;  // 64 GiB: above what 32 bits hold
    big.type = 0x22;
    big.locator = "DIMM_B1";
    put_dmi(dmi::concat({dmi::bios("AMI", "F31", "10/12/2021"), dmi::memory_device(a), dmi::memory_device(empty),
                         dmi::memory_device(big), dmi::end_of_table()}));

    auto memory = rows(kCimv2,
                       "SELECT Speed, SMBIOSMemoryType, PartNumber, Capacity, DeviceLocator, Manufacturer, DataWidth, "
                       "ConfiguredClockSpeed FROM Win32_PhysicalMemory");
    // Rows keep the table's order, so index 1 is the third device, after the empty slot is
    // dropped.
    ASSERT_EQ(memory.size(), 2u);  // the empty slot is not a module
    // Capacity is a 64-bit number and is carried as text, unlike the 32-bit and 16-bit properties
    // below.
    EXPECT_EQ(get(*memory[0], "Capacity"), u64_text("17179869184"));
    EXPECT_EQ(get(*memory[0], "Speed"), u32(3600));
    EXPECT_EQ(get(*memory[0], "ConfiguredClockSpeed"), u32(3200));
    // The type, locator, manufacturer and width were not set on this module; they come from the
    // defaults of dmi::MemoryDevice.
    EXPECT_EQ(get(*memory[0], "SMBIOSMemoryType"), u32(26));
    EXPECT_EQ(get(*memory[0], "DataWidth"), u16(64));
    EXPECT_EQ(get(*memory[0], "DeviceLocator"), text("DIMM_A1"));
    EXPECT_EQ(get(*memory[0], "Manufacturer"), text("Kingston"));
    EXPECT_EQ(get(*memory[0], "PartNumber"), text("F4-3600C16-16GVKC"));
    EXPECT_EQ(get(*memory[1], "Capacity"), u64_text("68719476736"));
    EXPECT_EQ(get(*memory[1], "SMBIOSMemoryType"), u32(34));
    EXPECT_EQ(get(*memory[1], "DeviceLocator"), text("DIMM_B1"));
}

TEST_F(HostWmi, ProcessorSocketAndCachesFromTheSmbiosTable) {
    // Processors name their caches by handle, here 0x50 to 0x52. In the 16-bit size the top bit
    // selects 64 KiB units: 0x0400 is 1024 KiB, but 0x8200 is 0x200 = 512 units, or 32768 KiB.
    // 0xFFFF sends the reader to the 32-bit field, whose top bit means the same.
    put_dmi(dmi::concat({
        dmi::cache(0x50, 2, 0x0400),                      // 1024 KiB
        dmi::cache(0x51, 3, 0x8200),                      // 512 units of 64 KiB
        dmi::cache(0x52, 3, 0xFFFF, 0x80000000 | 40000),  // the 32-bit field, in 64 KiB units
        dmi::processor("  AM5  ", true, 0x50, 0x51),
        dmi::processor("CPU2", false, 0x50, 0x51),  // an empty socket
        dmi::processor("CPU3", true, 0xFFFF, 0x52),
        dmi::end_of_table(),
    }));
    auto processors = rows(kCimv2, "SELECT SocketDesignation, L2CacheSize, L3CacheSize FROM Win32_Processor");
    ASSERT_EQ(processors.size(), 2u);
    // The padding round the socket name is trimmed.
    EXPECT_EQ(get(*processors[0], "SocketDesignation"), text("AM5"));
    EXPECT_EQ(get(*processors[0], "L2CacheSize"), u32(1024));
    EXPECT_EQ(get(*processors[0], "L3CacheSize"), u32(32768));
    EXPECT_EQ(get(*processors[1], "SocketDesignation"), text("CPU3"));
    // Handle 0xFFFF means that there is no such cache, so the size is null rather than 0. CPU3
    // keeps its row and its L3 size.
    EXPECT_EQ(get(*processors[1], "L2CacheSize"), null_value());
    EXPECT_EQ(get(*processors[1], "L3CacheSize"), u32(40000 * 64));
}

TEST_F(HostWmi, ThermalZonesInTenthsOfAKelvin) {
    // The files hold thousandths of a degree Celsius. 27800 is 27.8 degrees or 300.95 K, expected
    // as 3010; 50050 is 323.20 K, expected as 3232; -5000 is 268.15 K, expected as 2682.
    put("sys/class/thermal/thermal_zone0/temp", "27800\n");   // the ACPI driver's (3010 - 2732) * 100
    put("sys/class/thermal/thermal_zone1/temp", "50050\n");   // 323.2 K
    put("sys/class/thermal/thermal_zone2/temp", "busy\n");    // unreadable: left out
    put("sys/class/thermal/thermal_zone10/temp", "-5000\n");  // 268.2 K, listed after zone 2, not after 1
    // Sits in the same folder as the zones but is not one, so it must add no row.
    put("sys/class/thermal/cooling_device0/cur_state", "0\n");
    auto zones = rows("ROOT\\WMI", "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature");
    // The zone with unreadable text costs only its own row, not the query.
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(get(*zones[0], "CurrentTemperature"), u32(3010));
    EXPECT_EQ(get(*zones[1], "CurrentTemperature"), u32(3232));
    EXPECT_EQ(get(*zones[2], "CurrentTemperature"), u32(2682));
}

TEST_F(HostWmi, TpmFromTheKernelsDeviceClass) {
    const std::string ns = "root\\cimv2\\Security\\MicrosoftTpm";
    const std::string wql = "SELECT SpecVersion, IsEnabled_InitialValue FROM Win32_Tpm";
    put("sys/class/tpm/tpm0/tpm_version_major", "2\n");
    // Both entries stand in the same folder, so counting each of them would report one chip twice.
    put("sys/class/tpm/tpmrm0/dev", "253:65536\n");  // the same chip's resource manager
    auto tpm = rows(ns, wql);
    ASSERT_EQ(tpm.size(), 1u);
    EXPECT_EQ(get(*tpm[0], "SpecVersion"), text("2.0"));
    EXPECT_EQ(get(*tpm[0], "IsEnabled_InitialValue"), boolean(true));

    // The file holds only the major version: 2 is reported as 2.0 and 1 as 1.2.
    put("sys/class/tpm/tpm0/tpm_version_major", "1\n");
    EXPECT_EQ(get(*rows(ns, wql).at(0), "SpecVersion"), text("1.2"));
    // The tpm0 folder is still there, so the chip keeps its row and only the version becomes null.
    // at(0) throws if the row is lost, where an index would be undefined.
    fs::remove(dir_.path() / "sys/class/tpm/tpm0/tpm_version_major");  // older kernels
    EXPECT_EQ(get(*rows(ns, wql).at(0), "SpecVersion"), null_value());
}

TEST_F(HostWmi, BootTimeFromTheKernelsBtimeInUtc) {
    // btime is found by its name among the other lines. 1700000000 seconds after the epoch is
    // 2023-11-14 22:13:20 UTC, and the answer must not shift with the machine's time zone.
    put("proc/stat", "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n");
    auto os = rows(kCimv2, "SELECT LastBootUpTime FROM Win32_OperatingSystem");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(get(*os[0], "LastBootUpTime"), text("20231114221320.000000+000"));
}

TEST_F(HostWmi, NetworkAdaptersThatAreUpWithAnAddress) {
    // The fields are name, up, loopback, IPv4 and IPv6 addresses. lo is left out as the loopback,
    // wlan0 because it is down and docker0 because it has no address, which leaves eth0 and eth1
    // in this order.
    interfaces_ = {
        {"lo", true, true, {{"127.0.0.1", "255.0.0.0"}}, {{"::1", "128"}}},
        {"eth0", true, false, {{"192.0.2.10", "255.255.255.0"}}, {{"2001:db8::10", "64"}, {"fe80::1", "64"}}},
        {"wlan0", false, false, {{"198.51.100.9", "255.255.255.0"}}, {}},
        {"docker0", true, false, {}, {}},
        {"eth1", true, false, {{"198.51.100.7", "255.255.255.128"}}, {}},
    };
    put("sys/class/net/eth0/address", "52:54:00:ab:cd:ef\n");
    // Only nameserver lines count. The comment after the second address is cut off, and the line
    // that starts with a semicolon is skipped although it holds an address.
    put("etc/resolv.conf",
        "# written by hand\nsearch example.test\nnameserver 192.0.2.53\n"
        "nameserver 2001:db8::53 ; second\n;nameserver 192.0.2.99\n");
    // Addresses are hex with the bytes reversed: 010200C0 reads backwards as C0 00 02 01, which is
    // 192.0.2.1. Flag 2 marks a gateway, so 0003 has one and 0001 does not.
    put("proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"    // the local network
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"    // default via 192.0.2.1
        "eth0\t00000000\t010200C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"    // the same gateway again
        "eth1\t00000000\t016433C6\t0001\t0\t0\t100\t00000000\t0\t0\t0\n");  // no gateway flag

    auto adapters = rows(kCimv2,
                         "SELECT Description, IPAddress, IPSubnet, DNSServerSearchOrder, DefaultIPGateway, DHCPEnabled "
                         "FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = True");
    ASSERT_EQ(adapters.size(), 2u);
    const Row& eth0 = *adapters[0];
    EXPECT_EQ(get(eth0, "Description"), text("eth0"));
    // IPv4 addresses come before IPv6, and IPSubnet follows the same order, so equal positions
    // belong together. For IPv6 the subnet is the prefix length as text.
    EXPECT_EQ(get(eth0, "IPAddress"), texts({"192.0.2.10", "2001:db8::10", "fe80::1"}));
    EXPECT_EQ(get(eth0, "IPSubnet"), texts({"255.255.255.0", "64", "64"}));
    // The two default routes differ only in their metric, so the gateway is listed once.
    EXPECT_EQ(get(eth0, "DefaultIPGateway"), texts({"192.0.2.1"}));
    EXPECT_EQ(get(eth0, "DNSServerSearchOrder"), texts({"192.0.2.53", "2001:db8::53"}));
    // Selected but not known here, so null and not an error.
    EXPECT_EQ(get(eth0, "DHCPEnabled"), null_value());
    const Row& eth1 = *adapters[1];
    EXPECT_EQ(get(eth1, "Description"), text("eth1"));
    EXPECT_EQ(get(eth1, "DefaultIPGateway"), null_value());
    // Name servers come from one file for the whole machine, so each adapter shows the same list.
    EXPECT_EQ(get(eth1, "DNSServerSearchOrder"), texts({"192.0.2.53", "2001:db8::53"}));

    // Without the WHERE clause the first row is still eth0, so lo is not listed here either. The
    // kernel's lower-case address comes back in upper case, and eth1, with no address file, gives
    // null.
    auto mac = rows(kCimv2, "SELECT MACAddress FROM Win32_NetworkAdapterConfiguration");
    EXPECT_EQ(get(*mac.at(0), "MACAddress"), text("52:54:00:AB:CD:EF"));
    EXPECT_EQ(get(*mac.at(1), "MACAddress"), null_value());
}

// The stand-in on this machine's own files: whatever it has, the answers keep their forms.
TEST(HostWmiOnThisMachine, BootTimeAndAdaptersKeepTheirForms) {
    // Reads the real machine, so only the form of the answers can be checked, not their values.
    auto client = default_client();
    ASSERT_TRUE(client->init_com());
    auto connection = client->connect_namespace("ROOT\\CIMV2");
    ASSERT_TRUE(connection);
    auto stream = (*connection)->query("SELECT LastBootUpTime FROM Win32_OperatingSystem");
    ASSERT_TRUE(stream);
    auto row = (*stream)->next();
    // The first test rules out an error and the second the end of the rows; both must hold before
    // the row is used.
    ASSERT_TRUE(row && *row) << "procfs has a boot time";
    auto boot = (**row)->get("LastBootUpTime");
    ASSERT_TRUE(boot);
    // Checked first because std::get throws if the value is of another kind.
    ASSERT_TRUE(std::holds_alternative<std::string>(boot->data));
    EXPECT_TRUE(std::regex_match(std::get<std::string>(boot->data), std::regex(R"(\d{14}\.000000\+000)")));

    const auto interfaces = host_interfaces();
    // host_interfaces() itself must report the loopback. Otherwise the last check, that no adapter
    // is called lo, would pass without any filtering.
    const bool has_loopback = std::any_of(interfaces.begin(), interfaces.end(), [](const HostInterface& i) {
        return i.loopback && !i.ipv4.empty() && i.ipv4[0].address == "127.0.0.1" && i.ipv4[0].subnet == "255.0.0.0";
    });
    EXPECT_TRUE(has_loopback);
    auto adapters = (*connection)->query("SELECT Description FROM Win32_NetworkAdapterConfiguration");
    ASSERT_TRUE(adapters);
    // Stops on an error as well as at the end of the rows, so a failing stream cannot keep the
    // loop running.
    while (auto next = (*adapters)->next()) {
        if (!*next) break;
        EXPECT_NE((**next)->get("Description"), text("lo"));
    }
}

}  // namespace
}  // namespace od::platform::wmi
