// The connections inventory and the ping command without real children: the reply readers, the
// rows and their order, the result's JSON, the four-thread job on scripted sources, the sysfs
// stand-in on a fixture tree (and once on this host), and both commands through the fake shell.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/panic.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "network/connections.h"
#include "network/network_commands.h"
#include "network/ping.h"
#include "platform/fake/process_fake.h"
#include "platform/file_fixture.h"

namespace od::network {

// Readable failures: rows are printed field by field.
namespace {
// Quotes a present value so that an empty string prints as "" and can be told from "-", which
// stands for an absent one.
std::string shown(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }
// Serves the numeric and bool fields; a bool promotes to int, so an active display prints 1.
// Optional strings match the plain overload above instead, which they need because std::to_string
// takes no string.
template <class N>
std::string shown(const std::optional<N>& v) {
    return v ? std::to_string(*v) : "-";
}
}  // namespace
// The PrintTo overloads sit outside the unnamed namespaces on purpose: GoogleTest finds them by
// argument-dependent lookup in the namespace of the row type, and that lookup does not reach into
// an unnamed namespace nested there. Moved inside, failures would fall back to a generic print.
void PrintTo(const UsbDevRaw& r, std::ostream* os) {
    *os << "{" << shown(r.Name) << " " << shown(r.Bus) << " " << shown(r.Loc) << " " << shown(r.Class) << "}";
}
void PrintTo(const UsbCtlInfo& r, std::ostream* os) {
    *os << "{" << r.name << " " << r.kind << " " << shown(r.version) << "}";
}
void PrintTo(const NetAdapterRaw& r, std::ostream* os) {
    *os << "{" << shown(r.Name) << " " << shown(r.Desc) << " " << shown(r.Status) << " " << shown(r.Medium) << " "
        << shown(r.Rx) << " " << shown(r.Tx) << "}";
}
void PrintTo(const PcieDevRaw& r, std::ostream* os) {
    *os << "{" << shown(r.Name) << " " << shown(r.Class) << " " << shown(r.Cs) << " " << shown(r.Cw) << " "
        << shown(r.Ms) << " " << shown(r.Mw) << "}";
}
void PrintTo(const DisplayRaw& r, std::ostream* os) {
    *os << "{" << shown(r.Name) << " " << shown(r.Tech) << " " << shown(r.Active) << "}";
}

namespace {

namespace fs = std::filesystem;
using platform::file_fixture::TempDir;

// ---- Readers --------------------------------------------------------------------------------------

template <class T>
std::string outcome(const std::expected<T, std::string>& read) {
    // Folds success and failure into one string, so the table below can hold both in a single
    // column.
    return read ? "ok" : read.error();
}

TEST(ConnectionsReaders, DocumentsAndRowsFollowTheRecordRules) {
    struct Case {
        std::string_view text;
        std::string (*read)(std::string_view);
        std::string expected;  // "ok" or a part of the error
    };
    // The unary plus turns each captureless lambda into a plain function pointer, the type of the
    // read member, so one table can drive four readers with different reply types.
    auto net = +[](std::string_view t) { return outcome(read_net_reply(t)); };
    auto usb = +[](std::string_view t) { return outcome(read_usb_reply(t)); };
    auto pcie = +[](std::string_view t) { return outcome(read_pcie_reply(t)); };
    auto displays = +[](std::string_view t) { return outcome(read_displays_reply(t)); };
    // A struct may come as an object or as an array of its fields in order. NetRaw needs its
    // second element in array form, so [] and [[]] both fail with length 1 while [[],null] passes;
    // as an object, {} is enough. UsbRaw and PcieRaw take shorter arrays. Numbers are not
    // converted: 9.0 and "9" are refused for Medium, and -1 for Rx, while the largest unsigned and
    // the smallest signed 64-bit values pass.
    const Case cases[] = {
        {R"({"adapters":[{"Name":"Ethernet","Medium":14}]})", net, "ok"},
        {R"({})", net, "ok"},
        {R"({"adapters":null})", net, "invalid type: null"},
        {R"({"adapters":{"Name":"Wi-Fi"}})", net, "invalid type"},
        {R"({"adapters":[{"Medium":9.0}]})", net, "invalid type"},
        {R"({"adapters":[{"Medium":"9"}]})", net, "invalid type"},
        {R"({"adapters":[{"Rx":-1}]})", net, "invalid"},
        {R"({"adapters":[{"Rx":18446744073709551615,"Medium":-9223372036854775808}]})", net, "ok"},
        {R"([[]])", net, "invalid length 1, expected struct NetRaw with 2 elements"},
        {R"([])", net, "invalid length 1, expected struct NetRaw with 2 elements"},
        {R"([[],null])", net, "ok"},
        {R"({"adapters":[],"adapters":[]})", net, "duplicate field `adapters`"},
        {R"({"adapters":[]} x)", net, "trailing characters"},
        {R"("adapters")", net, "struct NetRaw"},
        {R"({"adapters":[{"Name":1}]})", net, "invalid type"},
        {R"({"adapters":[["a","b","up",14,1,2]]})", net, "ok"},
        {R"({"adapters":[["a","b","up",14,1]]})", net,
         "invalid length 5, expected struct NetAdapterRaw with 6 elements"},
        {R"({"controllers":[]})", usb, "ok"},
        {R"({"controllers":[["x"]]})", usb, "invalid length 1, expected struct UsbCtlRaw with 2 elements"},
        {R"({"controllers":[["x",null]]})", usb, "ok"},
        {R"({"devices":[[null,null,null]]})", usb, "expected struct UsbDevRaw with 4 elements"},
        {R"([])", usb, "ok"},
        {R"({"devices":{"Name":"GPU"}})", pcie, "invalid type"},
        {R"({"devices":[{"Cs":null,"Cw":null,"Ms":null,"Mw":null},{}]})", pcie, "ok"},
        {R"([[]])", pcie, "ok"},
        {R"({"monitors":[{"Name":null,"Active":1}]})", displays, "invalid type"},
        {R"({"monitors":[{"Tech":4294967294,"Active":true}]})", displays, "ok"},
        {R"({"monitors":[["a",1]]})", displays, "expected struct DisplayRaw with 3 elements"},
    };
    for (const Case& c : cases) {
        const std::string got = c.read(c.text);
        if (c.expected == "ok") {
            EXPECT_EQ(got, "ok") << c.text;
        } else {
            // Errors are matched by a part only, so wording around it may change without breaking
            // the table; the reader's full text is printed on a mismatch.
            EXPECT_NE(got.find(c.expected), std::string::npos) << c.text << " gave " << got;
        }
    }
    // A null field and a missing field read the same, as nullopt, and an empty object still makes
    // a row of its own instead of being skipped.
    const auto read = read_net_reply(R"({"adapters":[{"Name":null,"Desc":"Intel"},{}]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->adapters,
              (std::vector<NetAdapterRaw>{
                  {std::nullopt, "Intel", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {}}));
    EXPECT_EQ(read->wifi, std::nullopt);
}

// ---- Rows -----------------------------------------------------------------------------------------

NetAdapterRaw adapter(std::string name, std::optional<std::int64_t> medium, std::string status,
                      std::optional<std::uint64_t> rx = 1'000'000'000, std::optional<std::uint64_t> tx = 500'000'000) {
    // Built before the return statement, which moves name away; taken afterwards it would read a
    // moved-from string.
    std::string description = "desc " + name;
    return {std::move(name), std::move(description), std::move(status), medium, rx, tx};
}

// Connected rows come before disconnected ones, Ethernet leads within each group, and the rest
// keep the reply's order. Neither speed nor kind breaks ties: "Other", with a receive speed of 0,
// stays between the two Wi-Fi rows because it stood there in the reply.
TEST(ConnectionsRows, NetworkKindsStatusStandardAndOrder) {
    NetRaw reply;
    reply.wifi = "802.11ax";
    reply.adapters = {
        adapter("Wi-Fi off", 9, "Disconnected"),   // never gets the standard
        adapter("Bluetooth", 10, "Up"),            // dropped
        adapter("Wi-Fi 1", 9, "UP"),               // the first connected Wi-Fi row: the standard
        adapter("Other", 19, "up", std::nullopt),  // missing speed reads 0
        adapter("Wi-Fi 2", 1, "Up"),               // connected Wi-Fi, but not the first
        adapter("Ethernet down", 14, "Disabled"),  // disconnected: speeds 0
        adapter("Ethernet", 14, "Up"),
        adapter("No medium", std::nullopt, "Up"),
    };
    // Eight adapters go in and seven rows come out, as medium 10 is left out altogether. Media 1
    // and 9 both count as Wi-Fi, 14 is Ethernet, and 19 or no medium at all gives "other".
    const auto rows = network_rows(reply);
    std::vector<std::string> order;
    for (const auto& row : rows) order.push_back(row.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Ethernet", "Wi-Fi 1", "Other", "Wi-Fi 2", "No medium", "Ethernet down",
                                               "Wi-Fi off"}));
    EXPECT_EQ(rows[0], (NetAdapterInfo{"Ethernet", "desc Ethernet", "ethernet", true, 1'000'000'000, 500'000'000,
                                       std::nullopt}));
    // The standard belongs to the reply and not to an adapter, so it goes to one row: the first
    // Wi-Fi adapter in reply order that is connected. "Wi-Fi off" comes earlier but is passed
    // over, and "UP" counts as connected because case is ignored.
    EXPECT_EQ(rows[1].wifi_standard, "802.11ax");
    EXPECT_EQ(rows[1].kind, "wifi");
    EXPECT_EQ(rows[2], (NetAdapterInfo{"Other", "desc Other", "other", true, 0, 500'000'000, std::nullopt}));
    EXPECT_EQ(rows[3].kind, "wifi");
    EXPECT_EQ(rows[3].wifi_standard, std::nullopt);
    EXPECT_EQ(rows[4].kind, "other");
    // The helper gave this adapter 1,000,000,000 and 500,000,000 bit/s; being disconnected
    // overrides both with 0.
    EXPECT_EQ(rows[5], (NetAdapterInfo{"Ethernet down", "desc Ethernet down", "ethernet", false, 0, 0, std::nullopt}));

    // An empty standard counts as none; a lone disconnected Wi-Fi adapter gets nothing.
    reply.wifi = "";
    for (const auto& row : network_rows(reply)) EXPECT_EQ(row.wifi_standard, std::nullopt);
    EXPECT_EQ(network_rows(NetRaw{{adapter("Wi-Fi off", 9, "Disconnected")}, "802.11ac"})[0].wifi_standard,
              std::nullopt);
    // An adapter with every field absent is kept: texts become empty, the kind "other", and a
    // missing status counts as disconnected.
    EXPECT_EQ(network_rows(NetRaw{{{}}, std::nullopt}),
              (std::vector<NetAdapterInfo>{{"", "", "other", false, 0, 0, std::nullopt}}));
}

// The numbers in each device are current generation, current width, maximum generation and maximum
// width. A device needs at least one usable generation to be kept, so "No speeds" goes despite its
// widths of 4, while the nameless last one stays with only a current generation of 1.
TEST(ConnectionsRows, PciExpressGenerationsWidthsAndClassOrder) {
    PcieRaw reply;
    reply.devices = {
        {"Bridge-less NIC", "Net", 3, 1, 3, 1},
        {"No speeds", "HDC", std::nullopt, 4, std::nullopt, 4},  // dropped
        {"Gen 0 and 7", "Net", 0, 4, 7, 4},                      // dropped
        {"Lower-case display", "display", 2, 4, 2, 4},           // ranks with the others
        {"NVMe", "SCSIAdapter", std::nullopt, 4, 4, 4},          // only the maximum counts
        {"GPU", "Display", 4, 0, 4, 64},                         // widths out of range are absent
        {"SATA", "HDC", 6, 32, 1, 1},
        {std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt},
    };
    // Display comes first, then the storage classes, then the others in reply order. Class names
    // are compared with their case, so "display" stays behind the network card. SCSIAdapter and
    // HDC already stand in this order in the reply, so the result does not show whether one
    // outranks the other.
    const auto rows = pcie_rows(reply);
    // Stops the test here on a wrong count, since the checks below index up to rows[5].
    ASSERT_EQ(rows.size(), 6u);
    // Widths 0 and 64 are cleared field by field without costing the row, whereas 32 survives in
    // the SATA row. Generations behave alike: 6 is kept there, 0 and 7 were not.
    EXPECT_EQ(rows[0], (PcieDevInfo{"GPU", "Display", 4, std::nullopt, 4, std::nullopt}));
    EXPECT_EQ(rows[1], (PcieDevInfo{"NVMe", "SCSIAdapter", std::nullopt, 4, 4, 4}));
    EXPECT_EQ(rows[2], (PcieDevInfo{"SATA", "HDC", 6, 32, 1, 1}));
    EXPECT_EQ(rows[3].name, "Bridge-less NIC");
    EXPECT_EQ(rows[4].name, "Lower-case display");
    EXPECT_EQ(rows[5], (PcieDevInfo{"", "", 1, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ConnectionsRows, UsbControllerKindsAndVersions) {
    struct Case {
        std::string_view compat, name, kind;
        std::optional<std::string> version;
    };
    // Versions drop a trailing zero after a nonzero digit, so 3.20 gives 3.2 and 3.10 gives 3.1,
    // but 3.0 stays. "USB 3.x" has no digit after the point, so the search goes on to the next
    // match. The AMD name holds a UTF-8 em space that counts as a blank; its literal is split
    // because a hex escape would swallow the following digit 3.
    const Case cases[] = {
        {"PCI\\VEN_8086&CC_0C0330|PCI\\CC_0C0320", "Controller", "usb3", std::nullopt},
        {"pci\\cc_0c0340", "USB 3.20 eXtensible", "usb4", std::nullopt},
        {"PCI\\CC_0C0320", "Enhanced", "usb2", std::nullopt},
        {"PCI\\CC_0C0310", "", "usb1", std::nullopt},
        {"PCI\\CC_0C0300", "", "usb1", std::nullopt},
        {"", "USB 3.20 eXtensible Host Controller", "usb3", "3.2"},
        {"", "Intel(R) USB 3.10 eXtensible Host Controller", "usb3", "3.1"},
        {"", "usb3.2 host", "unknown", std::nullopt},  // no hint of the kind: "usb3." is not "usb 3"
        {"PCI\\CC_0C0330", "usb3.2 host", "usb3", "3.2"},
        {"PCI\\CC_0C0330",
         "AMD USB\xE2\x80\x83"
         "3.1 xHCI",
         "usb3", "3.1"},
        {"PCI\\CC_0C0330", "USB 3.x and USB 3.0", "usb3", "3.0"},
        {"", "Thunderbolt USB4 Host Router", "usb4", std::nullopt},
        {"", "Generic xHCI", "usb3", std::nullopt},
        {"", "Standard OpenHCD", "unknown", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usb_controller_kind(c.compat, c.name), c.kind) << c.name;
        const auto rows = usb_rows(UsbRaw{{{std::string(c.name), std::string(c.compat)}}, {}});
        // Goes through the row builder as well, which also proves that a controller of unknown
        // kind is still listed: at(0) would throw if it had been dropped.
        EXPECT_EQ(rows.first.at(0), (UsbCtlInfo{std::string(c.name), std::string(c.kind), c.version})) << c.name;
    }
}

// Port and hub are read separately, each by its own prefix, so one can be present without the
// other.
TEST(ConnectionsRows, UsbLocationsNamesAndOrder) {
    struct Case {
        std::string_view location;
        std::optional<std::uint32_t> port, hub;
    };
    // The prefix is matched with its case and must be followed by digits that fit 32 bits.
    // 4294967295 is accepted as a hub, while 4294967296 as a port gives no value instead of
    // wrapping to 0.
    const Case cases[] = {
        {"Port_#0004.Hub_#0001", 4, 1},
        {"Port_#0002", 2, std::nullopt},
        {"port_#0002.hub_#0001", std::nullopt, std::nullopt},
        {"Port_#.Hub_#4294967295", std::nullopt, 4294967295u},
        {"Port_#4294967296.Hub_#3", std::nullopt, 3},
        {"0000.0014.0000.001.000.000.000.000.000", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_usb_location_number(c.location, "Port_#"), c.port) << c.location;
        EXPECT_EQ(parse_usb_location_number(c.location, "Hub_#"), c.hub) << c.location;
    }

    UsbRaw reply;
    // The fields are Name, Bus, Loc and Class. A bus-reported name wins over Name once trimmed,
    // but only if something is left: the keyboard's two blanks fall back to "Keyboard".
    reply.devices = {
        {"No place", " Bus only  ", std::nullopt, "USB"},
        {"Keyboard", "  ", "Port_#0003.Hub_#0001", "Keyboard"},
        {"Mouse", "\tGaming Mouse ", "Port_#0001.Hub_#0002", "HIDClass"},
        {" Disk ", std::nullopt, "Port_#0001.Hub_#0001", std::nullopt},
        {std::nullopt, std::nullopt, "Hub_#0001", "USB"},
    };
    const auto [controllers, devices] = usb_rows(reply);
    EXPECT_TRUE(controllers.empty());
    // Sorted by hub, then port, with a missing number after any present one. Hub 1 gives ports 1,
    // 3 and none, then hub 2 port 1, and the device without a location comes last although it was
    // first in the reply.
    EXPECT_EQ(devices, (std::vector<UsbDevInfo>{{"Disk", "", 1, 1},
                                                {"Keyboard", "Keyboard", 3, 1},
                                                {"", "USB", std::nullopt, 1},
                                                {"Gaming Mouse", "HIDClass", 1, 2},
                                                {"Bus only", "USB", std::nullopt, std::nullopt}}));
}

TEST(ConnectionsRows, DisplayConnectors) {
    // The same code may arrive signed or as an unsigned 32-bit number, and both spellings must
    // agree: 4294967294 is -2 and gives "unknown", 4294967295 is -1 and gives "other". 2147483648
    // is the top bit alone and means an internal panel.
    const std::pair<std::optional<std::int64_t>, std::string_view> cases[] = {
        {std::nullopt, "unknown"},
        {-2, "unknown"},
        {4294967294LL, "unknown"},
        {-1, "other"},
        {-3, "other"},
        {0, "vga"},
        {1, "analog_tv"},
        {3, "analog_tv"},
        {14, "analog_tv"},
        {4, "dvi"},
        {5, "hdmi"},
        {6, "internal"},
        {13, "internal"},
        {2147483648LL, "internal"},
        {10, "displayport"},
        {11, "displayport_embedded"},
        {15, "miracast"},
        {16, "indirect"},
        {7, "other"},
        {12, "other"},
        {17, "other"},
        {4294967295LL, "other"},
    };
    // The -99 only labels a failure of the case without a value; it is not in the table, so it
    // cannot be mistaken for a real code.
    for (const auto& [tech, name] : cases) EXPECT_EQ(display_connection(tech), name) << tech.value_or(-99);
    // Trimming takes the line break as well as the blanks, and a monitor with nothing known stays
    // as an inactive row.
    const auto rows =
        display_rows(DisplaysRaw{{{" DELL U2720Q\n", 10, true}, {std::nullopt, std::nullopt, std::nullopt}}});
    EXPECT_EQ(rows, (std::vector<DisplayConnInfo>{{"DELL U2720Q", "displayport", true}, {"", "unknown", false}}));
}

// ---- The result's JSON ------------------------------------------------------------------------------

TEST(ConnectionsJson, SectionsNullEmptyOrRows) {
    // A section that was never set is null. That differs from a section that was read and found
    // empty, which is written as [] below, so a reader can tell a failed probe from a machine
    // without such devices.
    EXPECT_EQ(connections_json({}),
              R"({"network":null,"usb_controllers":null,"usb_devices":null,"pcie":null,"displays":null})");
    ConnectionsInfo info;
    info.network =
        std::vector<NetAdapterInfo>{{"Wi-Fi", "Intel AX210", "wifi", true, 1201000000, 866000000, "802.11ax"},
                                    {"Ethernet", "", "ethernet", false, 0, 0, std::nullopt}};
    info.usb_controllers = std::vector<UsbCtlInfo>{{"xHCI", "usb3", std::nullopt}, {"USB 3.20", "usb3", "3.2"}};
    info.usb_devices = std::vector<UsbDevInfo>{};
    info.pcie = std::vector<PcieDevInfo>{{"NVMe", "SCSIAdapter", std::nullopt, std::nullopt, 4, 4}};
    info.displays = std::vector<DisplayConnInfo>{{"", "unknown", false}};
    // The pieces join into one line and are compared byte for byte, so key order, the explicit
    // nulls and the absence of blanks are all part of what is checked.
    EXPECT_EQ(connections_json(info),
              R"({"network":[{"name":"Wi-Fi","description":"Intel AX210","kind":"wifi","connected":true,)"
              R"("rx_bps":1201000000,"tx_bps":866000000,"wifi_standard":"802.11ax"},)"
              R"({"name":"Ethernet","description":"","kind":"ethernet","connected":false,"rx_bps":0,"tx_bps":0,)"
              R"("wifi_standard":null}],)"
              R"("usb_controllers":[{"name":"xHCI","kind":"usb3","version":null},)"
              R"({"name":"USB 3.20","kind":"usb3","version":"3.2"}],"usb_devices":[],)"
              R"("pcie":[{"name":"NVMe","class":"SCSIAdapter","current_gen":null,"current_width":null,)"
              R"("max_gen":4,"max_width":4}],"displays":[{"name":"","connection":"unknown","active":false}]})");
    // Clears the earlier sections, so that only the one set next can appear with rows.
    info = {};
    info.usb_devices = std::vector<UsbDevInfo>{{"Mouse", "HIDClass", std::nullopt, std::nullopt}};
    EXPECT_EQ(connections_json(info),
              R"({"network":null,"usb_controllers":null,"usb_devices":[{"name":"Mouse","class":"HIDClass",)"
              R"("port":null,"hub":null}],"pcie":null,"displays":null})");
}

// ---- The job --------------------------------------------------------------------------------------------

ProbeSources scripted_sources() {
    // Each source returns an optional: an empty one means the probe gave nothing, while an engaged
    // but empty reply, as for pcie here, is a success that yields []. Tests replace single sources
    // to break one probe at a time.
    ProbeSources s;
    s.network = [] { return std::optional<NetRaw>(NetRaw{{adapter("Ethernet", 14, "Up")}, std::nullopt}); };
    s.usb = [] { return std::optional<UsbRaw>(UsbRaw{{{"xHCI", "PCI\\CC_0C0330"}}, {}}); };
    s.pcie = [] { return std::optional<PcieRaw>(PcieRaw{}); };
    s.displays = [] { return std::optional<DisplaysRaw>(DisplaysRaw{{{"Panel", 11, true}}}); };
    return s;
}

// One probe fills both USB sections, so four threads serve five sections and losing the USB reply
// clears two of them.
TEST(ConnectionsJob, ProbesThatFailOrThrowLeaveOnlyTheirSectionsNull) {
    ConnectionsDeps deps;
    deps.sources = scripted_sources();
    std::vector<std::string> started;
    // Notes each name, then starts the thread for real. The list has no lock, so it depends on the
    // starts coming one after another, as the fixed order checked below also does.
    deps.start_thread = [&](std::string_view probe, std::function<ConnectionsInfo()> body) {
        started.emplace_back(probe);
        return od::spawn(std::move(body));
    };
    ConnectionsInfo info = get_connections_info(deps);
    EXPECT_EQ(started, (std::vector<std::string>{"network", "USB", "PCI Express", "display"}));
    EXPECT_EQ(connections_json(info),
              R"({"network":[{"name":"Ethernet","description":"desc Ethernet","kind":"ethernet","connected":true,)"
              R"("rx_bps":1000000000,"tx_bps":500000000,"wifi_standard":null}],)"
              R"("usb_controllers":[{"name":"xHCI","kind":"usb3","version":null}],"usb_devices":[],"pcie":[],)"
              R"("displays":[{"name":"Panel","connection":"displayport_embedded","active":true}]})");

    deps.sources.usb = [] { return std::optional<UsbRaw>(); };
    // An exception inside a probe's thread must be turned into a missing section; if it escaped,
    // the whole call would fail and the network and PCI Express results would be lost with it.
    deps.sources.displays = []() -> std::optional<DisplaysRaw> { throw std::runtime_error("probe broke"); };
    info = get_connections_info(deps);
    EXPECT_TRUE(info.network && info.pcie);
    EXPECT_FALSE(info.usb_controllers || info.usb_devices || info.displays);
}

TEST(ConnectionsJob, CommandAnswersTheInventoryAndFailsOnlyWhenAThreadCannotStart) {
    ConnectionsDeps deps;
    deps.sources = scripted_sources();
    deps.sources.pcie = [] { return std::optional<PcieRaw>(); };
    // Shared and atomic so that the test can flip it after the dependencies went into the command
    // table, whichever thread the command runs on.
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    deps.start_thread =
        [refuse](std::string_view probe,
                 std::function<ConnectionsInfo()> body) -> std::expected<JoinHandle<ConnectionsInfo>, std::string> {
        // Refuses a single probe by name, leaving the ones before it able to start.
        if (*refuse && probe == "PCI Express") return std::unexpected(std::string("out of threads"));
        return od::spawn(std::move(body));
    };
    commands::CommandTable table;
    // Commands are registered before the table is moved into the dispatcher, and the shell is
    // built on the dispatcher's handler.
    ASSERT_TRUE(register_connections_commands(table, deps));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    const auto reply = shell.call_and_wait("get_connections_info");
    ASSERT_TRUE(reply) << reply.error();
    // The missing PCI Express reply shows as null in a successful answer; the next call contrasts
    // this with a thread that cannot start, which fails the command as a whole.
    EXPECT_NE(reply->find(R"("pcie":null,"displays":[{"name":"Panel")"), std::string::npos) << *reply;
    *refuse = true;
    const auto refused = shell.call_and_wait("get_connections_info");
    ASSERT_FALSE(refused);
    // The message names the probe and carries the reason returned by start_thread, so both parts
    // have to get through.
    EXPECT_NE(refused.error().find("could not start the PCI Express probe: out of threads"), std::string::npos)
        << refused.error();
}

// ---- Ping through the command ----------------------------------------------------------------------------

TEST(PingCommand, TheToolHasItsLimitAndOneKilledThereIsAnError) {
    platform::FakeProcessRunner runner;
    runner.on(platform::program_is("ping"), platform::FakeAnswer::failure(platform::ProcessErrorKind::timed_out,
                                                                          "ping.exe did not finish within 5 seconds"));
    // The runner's failure does not surface as an error of its own: it is folded into an ordinary
    // result with the host kept, time 0 and status "error".
    EXPECT_EQ(execute_ping_test(runner, "1.1.1.1", [](std::string_view) {}), (PingResult{"1.1.1.1", 0, "error"}));
    // Guards the index on the next line and shows that a timed-out ping is not tried again.
    ASSERT_EQ(runner.invocations().size(), 1u);
    EXPECT_EQ(runner.invocations()[0].request.time_limit, kPingToolTimeLimit);
}

TEST(PingCommand, RefusedHostsStartNothingAndAFailedJobAnswersTheErrorResult) {
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    // The rule matches the program and its exact arguments, so a change to the count or the wait
    // given to ping would no longer meet this answer.
    runner->on(platform::command_is("ping.exe", {"-n", "1", "-w", "1000", "fe80::1"}),
               platform::FakeAnswer::exit(0, "Reply from fe80::1: time<1ms\r\n"));
    platform::FakeAnswer broken = platform::FakeAnswer::exit(0);
    // Panics while the tool is supposedly running, which breaks the job itself and not merely the
    // ping.
    broken.effect = [](const platform::ProcessRequest&) { od::panic("the tool broke down"); };
    runner->on(platform::command_is("ping.exe", {"-n", "1", "-w", "1000", "broken.example"}), broken);
    std::vector<std::string> lines;
    // The log callback may be called from the thread that runs the command, so the lines are
    // guarded both here and where they are read at the end.
    std::mutex lines_mutex;
    commands::CommandTable table;
    ASSERT_TRUE(register_ping_commands(table, runner, [&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    }));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());

    // Covers an empty host, one that reads as an option, blanks, a quote, a semicolon, non-ASCII
    // letters and a trailing line break. Each is answered with the ordinary error result and its
    // host echoed unchanged.
    for (const char* host : {"", "-t", "a b", "host\"", "x;calc", "h\xC3\xA9", "1.1.1.1\n"}) {
        // Built through the JSON writer because the quote and the line break need escaping; pasted
        // into a literal they would make an invalid payload and test the parser instead.
        const std::string payload = json::to_json(json::Value(json::Object{{"host", json::Value(std::string(host))}}));
        EXPECT_EQ(shell.call_and_wait("execute_ping_test", payload),
                  commands::Reply(json::to_json(PingResult{host, 0, "error"})))
            << host;
    }
    // Has to stand before the calls below, which do reach the runner. Up to here an empty list
    // proves the refusal came before any process was started.
    EXPECT_TRUE(runner->invocations().empty());
    // Here even the host reads "error": the broken job lost its result, so a fixed answer takes
    // its place, unlike the refusals above that echo the host.
    EXPECT_EQ(shell.call_and_wait("execute_ping_test", R"({"host":"broken.example"})"),
              commands::Reply(R"({"host":"error","time":0,"status":"error"})"));
    // "time<1ms" without TTL is no reply line, and no time-out text: an error.
    EXPECT_EQ(shell.call_and_wait("execute_ping_test", R"({"host":"fe80::1"})"),
              commands::Reply(R"({"host":"fe80::1","time":0,"status":"error"})"));
    // A host of the wrong type is not an error result but a failed call.
    EXPECT_FALSE(shell.call_and_wait("execute_ping_test", R"({"host":1})"));
    std::lock_guard lock(lines_mutex);
    // The first host was empty, hence nothing after the colon; it also shows that the host is
    // logged before it is refused. The last line comes from the fe80::1 call, so the call with a
    // numeric host logged nothing.
    EXPECT_EQ(lines.front(), "DEBUG: Pinging host: ");
    EXPECT_EQ(lines.back(), "DEBUG: Ping failed to find success pattern. Stdout: Reply from fe80::1: time<1ms\r\n");
}

// ---- The sysfs stand-in -----------------------------------------------------------------------------------

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on file before
    // anything reads them. Binary mode keeps them exact, which the EDID blocks need.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    // The target need not exist: the driver link made below dangles, and only the last part of its
    // path, r8169, matters to the reader.
    fs::create_directory_symlink(target, at);
}

// Makes one 128-byte EDID block that holds just what the name search needs. The header and
// checksum stay zero, so this helper no longer serves if the reader starts to check them.
std::string edid_named(std::string_view name) {
    std::string edid(128, '\0');
    // The first descriptor is a timing, the second the serial text, the third the name.
    edid[54] = 0x01;
    // Descriptors are 18 bytes each and start at 54, so the second is at 72 and the third at 90.
    // Leading zero bytes mark a text descriptor, and the byte at offset 3 gives its type: 0xFC for
    // the monitor name, 0xFF for the serial text.
    const std::size_t serial = 72, named = 90;
    edid[serial + 3] = static_cast<char>(0xFF);
    edid[named + 3] = static_cast<char>(0xFC);
    std::string text(name);
    text += '\n';
    // The text field is 13 bytes, ended by a line feed and filled with blanks. "DELL U2720Q" has
    // 11 characters, so one line feed and one blank complete it; a name of 13 or more would lose
    // its line feed.
    text.resize(13, ' ');
    edid.replace(named + 5, 13, text);
    return edid;
}

// Builds a small sysfs below a temporary folder, with the device folders in one place and links to
// them from the class and bus folders, as the kernel lays them out. dir must stay declared before
// root, whose initialiser reads it.
struct SysfsTree {
    TempDir dir;
    fs::path root = dir.path();
    SysfsTree() {
        // The depth of tabs carries the meaning: none for a vendor, one for a device, two for a
        // subsystem that must not be taken for a device. Vendor 144d and Intel's device 1234 are
        // left out to exercise the two fallback names.
        put(root / "usr/share/misc/pci.ids",
            "# PCI ids\n8086  Intel Corporation\n\ta36d  Cannon Lake PCH USB 3.1 xHCI Host Controller\n"
            "\t\t1028 0870  subsystem\n10de  NVIDIA Corporation\n\t2484  GA104 [GeForce RTX 3070]\n");
        const fs::path pci = root / "sys/devices/pci0000:00";
        // Writes the three ids of a PCI function, links it into the bus listing and returns its
        // folder so that link attributes can be added.
        auto function = [&](std::string address, std::string code, std::string vendor, std::string device) {
            put(pci / address / "class", code + "\n");
            put(pci / address / "vendor", vendor + "\n");
            put(pci / address / "device", device + "\n");
            link(root / "sys/bus/pci/devices" / address, pci / address);
            return pci / address;
        };
        function("0000:00:00.0", "0x060000", "0x8086", "0x3e30");  // host bridge: dropped
        const fs::path gpu = function("0000:01:00.0", "0x030000", "0x10de", "0x2484");
        // Speeds map to generations: 2.5 GT/s is 1, 8 is 3 and 16 is 4, with or without the
        // trailing "PCIe".
        put(gpu / "current_link_speed", "2.5 GT/s PCIe\n");
        put(gpu / "max_link_speed", "16.0 GT/s PCIe\n");
        put(gpu / "current_link_width", "8\n");
        put(gpu / "max_link_width", "16\n");
        const fs::path nvme = function("0000:02:00.0", "0x010802", "0x144d", "0xa808");
        put(nvme / "current_link_speed", "Unknown\n");
        put(nvme / "max_link_speed", "8 GT/s\n");
        // A width of 0 is passed on as it is by the host reader; the row builder is what turns it
        // into an absent value.
        put(nvme / "current_link_width", "0\n");
        put(nvme / "max_link_width", "4\n");
        function("0000:00:14.0", "0x0c0330", "0x8086", "0xa36d");
        function("0000:00:1a.0", "0x0c0320", "0x8086", "0x1234");

        const fs::path net = root / "sys/class/net";
        // The network cards' PCI folders get no class file and no link in the bus listing, so they
        // feed the network probe without adding to the four PCI devices expected later.
        put(pci / "0000:03:00.0/net/enp3s0/type", "1\n");
        put(pci / "0000:03:00.0/net/enp3s0/operstate", "up\n");
        put(pci / "0000:03:00.0/net/enp3s0/speed", "1000\n");
        link(pci / "0000:03:00.0/driver", root / "sys/bus/pci/drivers/r8169");
        link(pci / "0000:03:00.0/net/enp3s0/device", pci / "0000:03:00.0");
        link(net / "enp3s0", pci / "0000:03:00.0/net/enp3s0");
        put(pci / "0000:04:00.0/net/wlp4s0/type", "1\n");
        put(pci / "0000:04:00.0/net/wlp4s0/operstate", "dormant\n");
        put(pci / "0000:04:00.0/net/wlp4s0/speed", "");
        // The interface type is 1 for both cards; this folder is what makes the second one Wi-Fi.
        // Its empty speed file must read as no speed, not 0.
        fs::create_directories(pci / "0000:04:00.0/net/wlp4s0/wireless");
        link(net / "wlp4s0", pci / "0000:04:00.0/net/wlp4s0");
        put(root / "sys/devices/virtual/net/lo/type", "772\n");
        link(net / "lo", root / "sys/devices/virtual/net/lo");

        const fs::path usb = root / "sys/bus/usb/devices";
        // All devices share the same ids, so their fallback names are equal and only product, port
        // and class tell them apart. An empty product writes no file at all.
        auto usb_device = [&](std::string name, std::string device_class, std::string product) {
            put(usb / name / "bDeviceClass", device_class + "\n");
            put(usb / name / "idVendor", "046d\n");
            put(usb / name / "idProduct", "c08b\n");
            if (!product.empty()) put(usb / name / "product", product + "\n");
        };
        usb_device("usb1", "09", "xHCI Host Controller");
        usb_device("usb2", "09", "xHCI Host Controller");
        usb_device("1-1", "09", "USB2.0 Hub");
        usb_device("1-1.4", "00", "G502 HERO Gaming Mouse");
        // A device class of 00 leaves the class to the interfaces: 03 gives HIDClass. The webcam's
        // ef does the same with 0e, which gives Camera, while storage's 08 stays plain USB.
        put(usb / "1-1.4:1.0/bInterfaceClass", "03\n");
        usb_device("1-1.2", "00", "");
        usb_device("2-3", "00", "Flash Drive");
        put(usb / "2-3:1.0/bInterfaceClass", "08\n");
        usb_device("1-2", "ef", "Webcam");
        put(usb / "1-2:1.0/bInterfaceClass", "0e\n");

        const fs::path drm = root / "sys/class/drm";
        // The card itself has no status file and must not count as a connector. Of the four
        // connectors, the disconnected DP-1 disappears, while eDP-1 is connected but not enabled
        // and so is listed as inactive.
        put(drm / "card0/dev", "226:0\n");
        put(drm / "card0-HDMI-A-1/status", "connected\n");
        put(drm / "card0-HDMI-A-1/enabled", "enabled\n");
        put(drm / "card0-HDMI-A-1/edid", edid_named("DELL U2720Q"));
        put(drm / "card0-DP-1/status", "disconnected\n");
        put(drm / "card0-eDP-1/status", "connected\n");
        put(drm / "card0-eDP-1/enabled", "disabled\n");
        put(drm / "card0-Virtual-1/status", "connected\n");
        put(drm / "card0-Virtual-1/enabled", "enabled\n");
        put(drm / "card0-Virtual-1/edid", "");
    }
};

TEST(ConnectionsHost, FixtureTreeGivesTheProbesDocuments) {
    SysfsTree tree;
    // A speed of 1000 Mbit/s becomes 1,000,000,000 bit/s in both directions. The driver's name
    // serves as the description, so wlp4s0, which has no device link, has none.
    EXPECT_EQ(read_host_network(tree.root).adapters,
              (std::vector<NetAdapterRaw>{{"enp3s0", "r8169", "up", 14, 1'000'000'000, 1'000'000'000},
                                          {"wlp4s0", std::nullopt, "dormant", 9, std::nullopt, std::nullopt}}));
    EXPECT_EQ(read_host_network(tree.root).wifi, std::nullopt);

    // A location combines the last number of the device's name with the number of the hub above
    // it: 1-1.4 is port 4 on hub 1-1, which is hub 2. Hubs themselves are counted but not listed.
    const UsbRaw usb = read_host_usb(tree.root);
    EXPECT_EQ(usb.controllers, (std::vector<UsbCtlRaw>{
                                   {"Intel Corporation Cannon Lake PCH USB 3.1 xHCI Host Controller", "PCI\\CC_0C0330"},
                                   {"Intel Corporation device 8086:1234", "PCI\\CC_0C0320"}}));
    // Hubs numbered by bus, then depth: usb1 is 1, the hub 1-1 is 2, usb2 is 3.
    EXPECT_EQ(usb.devices, (std::vector<UsbDevRaw>{
                               {"USB device 046d:c08b", std::nullopt, "Port_#0002.Hub_#0002", "USB"},
                               {"USB device 046d:c08b", "G502 HERO Gaming Mouse", "Port_#0004.Hub_#0002", "HIDClass"},
                               {"USB device 046d:c08b", "Webcam", "Port_#0002.Hub_#0001", "Camera"},
                               {"USB device 046d:c08b", "Flash Drive", "Port_#0003.Hub_#0003", "USB"}}));

    const PcieRaw pcie = read_host_pcie(tree.root);
    // The host bridge is gone already, and the two USB controllers still count here; the row
    // builder drops them below because they have no link speed.
    ASSERT_EQ(pcie.devices.size(), 4u);
    EXPECT_EQ(pcie.devices[0].Class, "USB");
    EXPECT_EQ(pcie.devices[2], (PcieDevRaw{"NVIDIA Corporation GA104 [GeForce RTX 3070]", "Display", 1, 8, 4, 16}));
    EXPECT_EQ(pcie.devices[3], (PcieDevRaw{"PCI device 144d:a808", "SCSIAdapter", std::nullopt, 0, 3, 4}));
    EXPECT_EQ(pcie_rows(pcie),
              (std::vector<PcieDevInfo>{{"NVIDIA Corporation GA104 [GeForce RTX 3070]", "Display", 1, 8, 4, 16},
                                        {"PCI device 144d:a808", "SCSIAdapter", std::nullopt, std::nullopt, 3, 4}}));

    EXPECT_EQ(read_host_displays(tree.root).monitors,
              (std::vector<DisplayRaw>{{"DELL U2720Q", 5, true}, {std::nullopt, -1, true}, {std::nullopt, 11, false}}));
    // A name descriptor holding only blanks gives an empty name, whereas a block one byte short of
    // 128 gives no name at all.
    EXPECT_EQ(edid_monitor_name(edid_named("  ")), "");
    EXPECT_EQ(edid_monitor_name(std::string(127, '\0')), std::nullopt);
}

// Runs against whatever hardware is present, so it asserts only what holds on any host: each
// section is read, even if it is empty, and loopback is not listed.
TEST(ConnectionsHost, ThisMachineReadsWithoutVirtualInterfaces) {
    ConnectionsDeps deps;
    deps.sources = host_probe_sources("/");
    const ConnectionsInfo info = get_connections_info(deps);
    // Also guards the dereference of info.network on the next line.
    ASSERT_TRUE(info.network && info.usb_controllers && info.usb_devices && info.pcie && info.displays);
    for (const auto& row : *info.network) EXPECT_NE(row.name, "lo");
    // Puts the inventory into the test report, where it can be compared with the machine by eye.
    RecordProperty("inventory", connections_json(info));
}

}  // namespace
}  // namespace od::network
