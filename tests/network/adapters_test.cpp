// The Adapters and Wi-Fi features on the platform fakes: adapter rows and their classification,
// the Linux listing on a fixture tree, the change flow's rules, DNS presets with the registry
// journal, the configuration list from WMI rows and the fallback list, the netsh readers in
// English, Spanish and code page 850, the band summaries, the stability figures and the commands
// through the fake shell.

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "network/network_commands.h"
#include "network/adapter_runner.h"
#include "network/ip_text.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/ip_helper_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/fake/wmi_fake.h"
#include "platform/file_fixture.h"
#include "platform/net_class.h"

namespace od::network {
namespace {

namespace fs = std::filesystem;
using platform::FakeAnswer;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of the
// printed type; inside the unnamed namespace it would not be found. That is why that namespace is
// closed above and opened again below. The row is wrapped in a one-row list to reuse the JSON
// writer.
void PrintTo(const RawAdapter& r, std::ostream* os) { *os << raw_adapter_list_json(RawAdapterList{{r}}); }
// The link is wrapped in a result without bands because the JSON writer takes a whole result. The
// signal is then added in plain text, with "none" for an absent one, so that a missing value
// stands out in a failure message.
void PrintTo(const WlanInterface& w, std::ostream* os) {
    *os << wifi_bands_json(WifiBands{true, false, false, w, {}});
    *os << " signal=" << (w.signal ? std::to_string(*w.signal) : "none");
}

namespace {

// ---- Adapter rows --------------------------------------------------------------------------

TEST(RawAdapterRows, EveryKeyHasADefaultAndNoneTakesNull) {
    struct Case {
        std::string json;
        std::string expect;  // "" : reads; else a part of the error
    };
    // A row may be an object by key or an array by position. The last row has thirteen elements
    // for twelve fields and is refused as a whole. The index is a 32-bit unsigned number:
    // 4294967295 reads, while 4294967296 and -1 do not. A repeated key is an error, not a case of
    // the last one winning.
    const std::vector<Case> cases = {
        {R"({"adapters":[{"name":"Ethernet"}]})", ""},
        {R"({"adapters":[["Eth","Intel",7]]})", ""},
        {R"({})", ""},
        {R"({"adapters":{"name":"x"}})", "invalid type"},
        {R"({"adapters":null})", "invalid type"},
        {R"({"adapters":[{"gateway":null}]})", "invalid type"},
        {R"({"adapters":[{"medium":9}]})", "invalid type"},
        {R"({"adapters":[{"if_index":"7"}]})", "invalid type"},
        {R"({"adapters":[{"if_index":-1}]})", "invalid"},
        {R"({"adapters":[{"if_index":4294967296}]})", "invalid"},
        {R"({"adapters":[{"if_index":4294967295}]})", ""},
        {R"({"adapters":[{"link_bps":1.5}]})", "invalid type"},
        {R"({"adapters":[{"name":"a","name":"b"}]})", "duplicate field"},
        {R"({"adapters":[["a","b",1,"","","","","",0,false,"",false,"extra"]]})", "at line 1"},
    };
    for (const Case& c : cases) {
        auto read = read_raw_adapter_list(c.json);
        // The streamed read.error() is evaluated only if the expectation fails, so it is not
        // called on a result that holds a value. The other branch uses ASSERT_FALSE for the same
        // reason: error() may be read only once the result is known to be an error.
        if (c.expect.empty()) {
            EXPECT_TRUE(read) << c.json << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.json;
            EXPECT_NE(read.error().find(c.expect), std::string::npos) << c.json << ": " << read.error();
        }
    }
    // Comparing whole rows proves that each omitted key takes the same default as a freshly built
    // RawAdapter, not only that the text parses.
    auto only_name = read_raw_adapter_list(R"({"adapters":[{"name":"Ethernet"}]})");
    RawAdapter named;
    named.name = "Ethernet";
    EXPECT_EQ(only_name->adapters.at(0), named);
    // A short array fills the fields from the front, here name, description and if_index, and
    // leaves the rest at their defaults. The order of the fields in the struct is therefore part
    // of the format.
    auto array_form = read_raw_adapter_list(R"({"adapters":[["Eth","Intel",7]]})");
    RawAdapter three;
    three.name = "Eth";
    three.description = "Intel";
    three.if_index = 7;
    EXPECT_EQ(array_form->adapters.at(0), three);
    // An object without the adapters key is an empty list and not an error, so a machine with no
    // adapters differs from output that could not be read.
    EXPECT_EQ(adapters_from_listing("{}").value(), std::vector<PhysicalAdapter>{});
    EXPECT_EQ(physical_adapters_json({}), "[]");
}

// Builds a row that is up and connected, so that the kind tests vary only the name, the
// description, the medium and the media type. The index, the speed and the routes stay at their
// defaults.
RawAdapter raw(std::string name, std::string description, std::string medium, std::string media_type = "") {
    RawAdapter r;
    r.name = std::move(name);
    r.description = std::move(description);
    r.medium = std::move(medium);
    r.media_type = std::move(media_type);
    r.admin = "Up";
    r.media_state = "Connected";
    r.status = "Up";
    return r;
}

TEST(AdapterKind, ClassificationTable) {
    struct Case {
        RawAdapter row;
        std::string kind;  // "" : dropped
    };
    // By its medium and description this row would be ethernet. Only the is_virtual flag differs,
    // so the last case shows that the flag alone is enough to drop a row.
    RawAdapter flagged = raw("Ethernet 2", "Intel(R) Ethernet", "14");
    flagged.is_virtual = true;
    // Medium 9 gives wifi even when the description says Ethernet, and blanks around the number do
    // not matter. With medium 0 the media type or words in the description decide, and a row that
    // matches neither is dropped. Virtual, tunnel, Bluetooth and Wi-Fi Direct adapters are dropped
    // although their medium is one that would otherwise be kept.
    const std::vector<Case> cases = {
        {raw("Ethernet", "Realtek PCIe GbE Family Controller", "14"), "ethernet"},
        {raw("Wi-Fi", "Intel(R) Wi-Fi 6 AX201", "9"), "wifi"},
        {raw("Ethernet 3", "Odd Ethernet card", "9"), "wifi"},  // the medium decides first
        {raw("WLAN", "Some adapter", "1"), "wifi"},
        {raw("X", "Some adapter", " 14 "), "ethernet"},
        {raw("X", "Some adapter", "0", "Native 802.11"), "wifi"},
        {raw("X", "Some adapter", "0", "802.3"), "ethernet"},
        {raw("X", "Some adapter", "NdisPhysicalMedium802_11"), "wifi"},
        {raw("X", "Some adapter", "NdisPhysicalMedium802_3"), "ethernet"},
        {raw("X", "Acme Wireless card", "0"), "wifi"},
        {raw("X", "Acme Gigabit card", "0"), "ethernet"},
        {raw("X", "Acme card", "0"), ""},
        {raw("vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", "14"), ""},
        {raw("WG", "WireGuard Tunnel", "14"), ""},
        {raw("Bluetooth Network Connection", "Bluetooth Device (PAN)", "14"), ""},
        {raw("Local Area Connection* 1", "Microsoft Wi-Fi Direct Virtual Adapter", "9"), ""},
        {flagged, ""},
    };
    for (const Case& c : cases) {
        // A dropped row comes back without a value; it is mapped to the empty string so that one
        // comparison covers both outcomes.
        auto kept = classify_adapter_kind(c.row);
        EXPECT_EQ(kept ? kept->kind : std::string(), c.kind) << c.row.description << " / " << c.row.medium;
    }
}

TEST(AdapterKind, StateSpeedAndInternet) {
    struct Case {
        std::string admin, media_state, status;
        std::uint64_t bps;
        bool default_route;
        bool enabled, connected;
        std::uint64_t mbps;
        bool internet;
    };
    // Admin text decides first, by word in any case or by number, and "?" leaves the decision to
    // the status. An enabled adapter counts as connected if either the media state or the status
    // says so. The speed is whole megabits, cut and not rounded: 866'700'000 / 1'000'000 gives
    // 866. An adapter that is not connected reports speed 0 and does not carry the internet, even
    // with a default route.
    const std::vector<Case> cases = {
        {"Up", "Connected", "Up", 866'700'000, true, true, true, 866, true},
        {"1", "1", "", 1'000'000'000, false, true, true, 1000, false},
        {"up", "Disconnected", "Up", 100'000'000, true, true, true, 100, true},  // status up
        {"UP", "0", "Disconnected", 100'000'000, true, true, false, 0, false},
        {"2", "1", "Up", 100'000'000, true, false, false, 0, false},  // a disabled adapter keeps no route
        {"Down", "Connected", "Up", 100'000'000, true, false, false, 0, false},
        {"?", "", "Disabled", 0, true, false, false, 0, false},
        {"?", "", "DISABLED", 0, true, false, false, 0, false},
        {"?", "", "Up", 0, false, true, true, 0, false},
    };
    for (const Case& c : cases) {
        RawAdapter r = raw("Ethernet", "Intel Ethernet", "14");
        r.admin = c.admin;
        r.media_state = c.media_state;
        r.status = c.status;
        r.link_bps = c.bps;
        r.default_route = c.default_route;
        // Each row has the same gateway, so the last expectation shows that the gateway text is
        // passed on even for a disabled or disconnected adapter, unlike the speed and the internet
        // flag.
        r.gateway = "192.168.1.1";
        auto a = classify_adapter_kind(r);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->enabled, c.enabled) << c.admin << "/" << c.status;
        EXPECT_EQ(a->connected, c.connected) << c.admin << "/" << c.media_state << "/" << c.status;
        EXPECT_EQ(a->link_mbps, c.mbps);
        EXPECT_EQ(a->carries_internet, c.internet);
        EXPECT_EQ(a->gateway, "192.168.1.1");
    }
}

TEST(AdapterListing, CutsTheObjectAndSortsByKindThenName) {
    // The object is surrounded by other console text, and its rows are in the opposite order to
    // the expected one: Wi-Fi, B, A. Sorting puts ethernet before wifi and then goes by name, so A
    // comes first although it is down. The Hyper-V row is dropped, which leaves three.
    const std::string output =
        "WARNING: something\r\n"
        R"({"adapters":[{"name":"Wi-Fi","description":"Intel Wi-Fi","if_index":5,"admin":"Up","media_state":"Connected","status":"Up","medium":"9","link_bps":866700000,"gateway":"192.168.1.1","default_route":true},)"
        R"({"name":"B","description":"Realtek Ethernet","if_index":3,"admin":"Up","medium":"14"},)"
        R"({"name":"A","description":"Realtek Ethernet","if_index":2,"admin":"Down","medium":"14"},)"
        R"({"name":"vEthernet","description":"Hyper-V Virtual Ethernet Adapter","if_index":9,"medium":"14"}]})"
        "\r\ntrailing text\r\n";
    auto list = adapters_from_listing(output);
    ASSERT_TRUE(list) << list.error();
    // The size is asserted, not merely expected, because the lines below index the list and must
    // not run past its end.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, "A");
    EXPECT_EQ((*list)[1].name, "B");
    EXPECT_EQ((*list)[2].name, "Wi-Fi");
    EXPECT_EQ(
        physical_adapters_json({(*list)[2]}),
        R"([{"name":"Wi-Fi","description":"Intel Wi-Fi","if_index":5,"kind":"wifi","enabled":true,"connected":true,"link_mbps":866,"gateway":"192.168.1.1","carries_internet":true}])");
    // Without an opening brace followed by a closing one there is no object to parse, and the
    // message carries no detail. "} {" has both braces but in the wrong order, so it must end the
    // same way. When an object is found but does not parse, the reader's own error follows the
    // message.
    EXPECT_EQ(adapters_from_listing("no json here").error(), "Could not read network adapters");
    EXPECT_EQ(adapters_from_listing("} {").error(), "Could not read network adapters");
    EXPECT_TRUE(adapters_from_listing(R"({"adapters":[{"gateway":null}]})")
                    .error()
                    .starts_with("Could not read network adapters: invalid type"));
}

TEST(AdapterScripts, ChangeScriptCarriesOnlyTheNumberAndTheCmdlet) {
    // The whole script is compared because its shape matters: the adapter is looked up again by
    // index at the moment of the change, and exactly one match is required before the cmdlet runs.
    // Failures are printed as ERR| lines, which is the form the change flow reads back.
    EXPECT_EQ(adapter_change_script(12, false),
              "try { $a = @(Get-NetAdapter -Physical -ErrorAction Stop | Where-Object { [int]$_.ifIndex -eq 12 }); "
              "if ($a.Count -ne 1) { 'ERR|Adapter not found'; exit }; $a[0] | Disable-NetAdapter -Confirm:$false "
              "-ErrorAction Stop; 'OK' } catch { 'ERR|' + $_.Exception.Message }");
    // The largest index must appear as an unsigned number; a signed conversion on the way would
    // print -1 and match no adapter.
    EXPECT_NE(adapter_change_script(4294967295u, true).find("-eq 4294967295 }"), std::string::npos);
    EXPECT_NE(adapter_change_script(1, true).find("| Enable-NetAdapter -Confirm:$false"), std::string::npos);
    EXPECT_NE(kAdapterListingScript.find("Get-NetAdapter -Physical"), std::string::npos);
    EXPECT_NE(kAdapterListingScript.find("-Depth 3 -Compress"), std::string::npos);
}

// ---- The Linux listing -----------------------------------------------------------------------

void write(const fs::path& path, std::string_view bytes) {
    // The parent folders are made first because an output stream does not create them. Truncation
    // lets a test write the same path again, and binary mode keeps the bytes as given.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A sysfs net class entry: a link into the device tree, as the kernel makes them.
void net_entry(const fs::path& root, const std::string& name, bool physical, const std::string& driver,
               std::map<std::string, std::string> files, bool wireless = false) {
    // A physical entry lies below a PCI device and a virtual one below sys/devices/virtual/net.
    // For eth0 the entry becomes sys/devices/pci0000:00/0000:00:eth0/net/eth0, and the listing can
    // tell the two sorts apart by where the class link leads.
    const fs::path device_dir =
        physical ? root / "sys/devices/pci0000:00" / ("0000:00:" + name) : root / "sys/devices/virtual/net" / name;
    const fs::path dir = physical ? device_dir / "net" / name : device_dir;
    fs::create_directories(dir);
    // Each value gets a line end, as sysfs attributes have, so the reader has to cope with it.
    for (const auto& [file, content] : files) write(dir / file, content + "\n");
    // A physical entry links to its device, and the device links to its driver folder. The last
    // part of that driver path is what the test later expects as the description, for example
    // e1000e. The driver link is made only if absent, because create_symlink throws when the name
    // is already taken.
    if (physical) {
        fs::create_directories(root / "sys/bus/pci/drivers" / driver);
        fs::create_symlink(device_dir, dir / "device");
        if (!fs::exists(device_dir / "driver"))
            fs::create_symlink(root / "sys/bus/pci/drivers" / driver, device_dir / "driver");
    }
    // The wireless folder is the mark of a Wi-Fi interface here. Its content does not matter, only
    // that it exists.
    if (wireless) fs::create_directories(dir / "wireless");
    // The class folder must exist before the link is placed in it. The link target is relative to
    // that folder, so it resolves inside the temporary root and not in the real /sys.
    fs::create_directories(root / "sys/class/net");
    fs::create_symlink(fs::relative(dir, root / "sys/class/net"), root / "sys/class/net" / name);
}

TEST(HostAdapters, SysfsEntriesOutsideTheVirtualTreeWithTheirRoutes) {
    platform::file_fixture::TempDir root;
    net_entry(root.path(), "lo", false, "",
              {{"ifindex", "1"}, {"flags", "0x9"}, {"type", "772"}, {"operstate", "unknown"}});
    // The lowest bit of the flags is the kernel's "up" bit: 0x1003 has it and gives Up, while
    // 0x1002 on wlan0 does not and gives Down. The speed file is in megabits, so 1000 becomes
    // 1'000'000'000 bits per second, and the -1 of wlan0 becomes 0.
    net_entry(root.path(), "eth0", true, "e1000e",
              {{"ifindex", "2"},
               {"flags", "0x1003"},
               {"carrier", "1"},
               {"operstate", "up"},
               {"type", "1"},
               {"speed", "1000"}});
    net_entry(root.path(), "wlan0", true, "iwlwifi",
              {{"ifindex", "3"}, {"flags", "0x1002"}, {"operstate", "down"}, {"type", "1"}, {"speed", "-1"}}, true);
    // docker0 has the same flags as eth0 and differs by its place in the virtual tree, so its
    // absence from the result comes from that place and not from its state.
    net_entry(root.path(), "docker0", false, "", {{"ifindex", "4"}, {"flags", "0x1003"}, {"type", "1"}});
    // Addresses in this table are hexadecimal in little-endian byte order: FE01A8C0 reads as C0 A8
    // 01 FE, which is 192.168.1.254. eth0 has two default routes, and metric 100 wins over 600
    // although it comes second. The third row is a subnet route and gives no gateway. The zero
    // gateway of wlan0 must come out as an empty text.
    write(root.path() / "proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
          "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
          "wlan0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n");
    // The IPv6 default route of wlan0 names a gateway, yet the expected row has none: the gateway
    // text is taken from IPv4 only. The lo entry is also written as a default destination, but lo
    // is not among the listed adapters.
    write(root.path() / "proc/net/ipv6_route",
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
          "00000400 00000001 00000000 00000003 wlan0\n"
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
          "ffffffff 00000001 00000000 00200200 lo\n");
    const RawAdapterList list = host_raw_adapters(root.path());
    ASSERT_EQ(list.adapters.size(), 2u);
    // Both rows have default_route set although the metric of wlan0 is lower than that of eth0.
    // The flag is kept per interface, and the metric only chooses between gateways of the same
    // one.
    EXPECT_EQ(list.adapters[0], (RawAdapter{"eth0", "e1000e", 2, "Up", "Connected", "up", "14", "", 1'000'000'000,
                                            false, "192.168.1.254", true}));
    EXPECT_EQ(list.adapters[1],
              (RawAdapter{"wlan0", "iwlwifi", 3, "Down", "Disconnected", "down", "9", "", 0, false, "", true}));
    // The same tree now goes through the source and PhysicalAdapters, which adds classification
    // and sorting. The pause function does nothing, so no call here can wait.
    auto source = make_host_adapter_source(root.path());
    PhysicalAdapters adapters(std::move(source), [](std::chrono::milliseconds) {});
    auto listed = adapters.list();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].kind, "ethernet");
    EXPECT_TRUE((*listed)[0].carries_internet);
    EXPECT_EQ((*listed)[1].kind, "wifi");
    EXPECT_FALSE((*listed)[1].enabled);
    // A change asks first, then is refused without touching anything.
    EXPECT_EQ(adapters.set_enabled(2, false, false).error(), "CONFIRM_DISCONNECT");
    EXPECT_EQ(adapters.set_enabled(2, false, true).error(), kSwitchingNotAvailable);
    // Turning an adapter on needs no confirmation, so the third argument may be false and the call
    // gets as far as the host's refusal.
    EXPECT_EQ(adapters.set_enabled(3, true, false).error(), kSwitchingNotAvailable);
    EXPECT_EQ(adapters.set_enabled(2, true, false).value(), *listed);  // already so: nothing runs
    // Index 4 is docker0. It exists in the tree but is not in the list of physical adapters, and a
    // change is accepted only for an index found there.
    EXPECT_EQ(adapters.set_enabled(4, true, false).error(), "Only physical wired or Wi-Fi adapters can be changed");
}

TEST(HostAdapters, TheHostListsWithoutFailing) {
    PhysicalAdapters adapters(make_host_adapter_source("/"), [](std::chrono::milliseconds) {});
    auto listed = adapters.list();
    ASSERT_TRUE(listed) << listed.error();
    // What the machine has is not known, so only the rule that holds anywhere is checked: a listed
    // adapter is either ethernet or wifi. An empty list passes as well.
    for (const auto& a : *listed) EXPECT_TRUE(a.kind == "ethernet" || a.kind == "wifi") << a.name;
}

// ---- The change flow on a scripted source ---------------------------------------------------

struct ScriptedSource : AdapterSource {
    // At least one listing must be set before listing() is called, because size() - 1 on an empty
    // vector wraps round and the index would fall outside it.
    std::vector<std::string> listings;  // answered in turn, the last one for ever
    // Goes on counting after the last listing has been reached, so it doubles as the number of
    // listings asked for. A test that sets new listings resets it to start from the first.
    std::size_t next = 0;
    std::expected<std::string, std::string> change_answer = std::string("OK\r\n");
    std::vector<std::string> scripts;
    std::expected<std::string, std::string> listing() override {
        const std::string& out = listings[std::min(next, listings.size() - 1)];
        ++next;
        return out;
    }
    std::expected<std::string, std::string> change(std::string_view script) override {
        // The script is recorded before the answer is given, so refused and failed changes are
        // kept too.
        scripts.emplace_back(script);
        return change_answer;
    }
};

// Only the admin state varies. The media state stays Connected, and the default route makes the
// enabled adapter carry the internet, so turning it off needs the confirmation argument.
std::string listing_with(bool enabled) {
    return std::string(R"({"adapters":[{"name":"Ethernet","description":"Intel Ethernet","if_index":7,"admin":")") +
           (enabled ? "Up" : "Down") + R"(","media_state":"Connected","medium":"14","default_route":true}]})";
}

TEST(AdapterChange, ErrLinesRoundsAndTheFinalListing) {
    // The source is shared, not handed over, so the test can change its answers and read its
    // records while the adapters object keeps using it.
    auto source = std::make_shared<ScriptedSource>();
    std::vector<std::chrono::milliseconds> sleeps;
    PhysicalAdapters adapters(source, [&](std::chrono::milliseconds d) { sleeps.push_back(d); });

    source->listings = {listing_with(true)};
    // The blank line and the indent are skipped, the message is trimmed, and the ERR line counts
    // although an OK line follows it.
    source->change_answer = std::string("\r\n  ERR| Access is denied. \r\nOK\r\n");
    EXPECT_EQ(adapters.set_enabled(7, false, true).error(), "Access is denied.");
    // An ERR line without text is still a failure, with an empty message; it must not be taken for
    // a success because nothing follows the bar.
    source->change_answer = std::string("ERR|");
    EXPECT_EQ(adapters.set_enabled(7, false, true).error(), "");
    // A failure of the call itself, as opposed to an ERR line in its output, is passed on word for
    // word.
    source->change_answer = std::unexpected(std::string("powershell timed out"));
    EXPECT_EQ(adapters.set_enabled(7, false, true).error(), "powershell timed out");

    // Confirmed in the third listing after the change: two pauses.
    source->listings = {listing_with(true), listing_with(true), listing_with(true), listing_with(false)};
    // The earlier calls have moved the counter on, so it goes back to the first listing. That one
    // is read before the change and shows the adapter still on; without it the call would see
    // nothing to do. The three after it are the confirmation rounds.
    source->next = 0;
    // Empty output is no error. The outcome is judged by the listings that follow and not by an OK
    // line.
    source->change_answer = std::string("");
    sleeps.clear();
    auto done = adapters.set_enabled(7, false, true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(done->at(0).enabled);
    // A pause follows each round that does not yet show the new state: rounds one and two pause,
    // round three confirms and returns at once.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(2, kConfirmInterval)));

    // Never confirmed: six rounds, then the list as it stands.
    source->listings = {listing_with(false)};
    source->next = 0;
    sleeps.clear();
    // The change is reported as a success although the adapter never turned on; the caller has to
    // read the enabled flag in the returned list. Each of the six rounds is followed by a pause,
    // which gives the six sleeps below.
    auto unconfirmed = adapters.set_enabled(7, true, false);
    ASSERT_TRUE(unconfirmed);
    EXPECT_FALSE(unconfirmed->at(0).enabled);
    EXPECT_EQ(sleeps.size(), 6u);
    EXPECT_EQ(source->next, 8u);  // the first listing, six rounds and the last one
    EXPECT_NE(source->scripts.back().find("Enable-NetAdapter"), std::string::npos);
}

// ---- DNS presets -----------------------------------------------------------------------------

TEST(IpText, TheStandardFormsOnly) {
    // In IPv6 a double colon stands for at least one group, so seven groups and "::" are accepted.
    // Hexadecimal digits may be in either case, and a dotted IPv4 part may close the address.
    for (std::string_view good :
         {"8.8.8.8", "0.0.0.0", "255.255.255.255", "::", "::1", "2001:db8::1", "1::", "fe80::1:2:3:4",
          "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::ffff:192.168.1.1", "2606:4700:4700::1111", "ABCD:ef01::"})
        EXPECT_TRUE(is_ip_address(good)) << good;
    // Nothing is trimmed or repaired: blanks, signs, leading zeros, zones, prefix lengths and
    // brackets are all refused. Eight groups with "::" fail because no group is left for it to
    // stand for, and a dotted part fails when it is not at the end or is not a full IPv4 address.
    for (std::string_view bad : {"",
                                 "1.1.1.1 ",
                                 " 1.1.1.1",
                                 "8.8.8.8;x",
                                 "1.1.1",
                                 "1.1.1.1.1",
                                 "256.1.1.1",
                                 "01.1.1.1",
                                 "1..1.1",
                                 "+1.1.1.1",
                                 "1:2:3:4:5:6:7:8:9",
                                 "1:2:3:4:5:6:7:8::",
                                 ":::",
                                 "1:::2",
                                 "1::2::3",
                                 "fe80::1%eth0",
                                 "2001:db8::/64",
                                 "[::1]",
                                 "12345::",
                                 "1:2:3:4:5:6:7",
                                 ":1::",
                                 "1:",
                                 "g::1",
                                 "::1.2.3",
                                 "1.2.3.4::"})
        EXPECT_FALSE(is_ip_address(bad)) << bad;
    // A prefix of 20 fills two octets and four bits of the third, 11110000 or 240. The ends 0 and
    // 32 are checked as well, since shifting a 32-bit value by 32 is undefined in C++ and a mask
    // built by one plain shift would break there.
    EXPECT_EQ(ipv4_mask(24), "255.255.255.0");
    EXPECT_EQ(ipv4_mask(0), "0.0.0.0");
    EXPECT_EQ(ipv4_mask(20), "255.255.240.0");
    EXPECT_EQ(ipv4_mask(32), "255.255.255.255");
}

TEST(DnsPresets, ChecksFirstThenRecordsTheChosenPreset) {
    platform::FakeRegistry registry;
    std::vector<std::string> calls;
    bool fail = false;
    // Records each call before it can fail, so the number of calls shows whether the address check
    // let a request through.
    SetDnsServers set = [&](std::string_view p,
                            std::string_view s) -> std::expected<records::ActionResult, std::string> {
        calls.push_back(std::string(p) + " " + std::string(s));
        if (fail) return std::unexpected(std::string("Access denied"));
        return records::ActionResult{true, "DNS settings updated", false};
    };
    // The address is checked as it was typed: the trailing blank is not removed, and it is shown
    // in the message. The second address is checked as strictly as the first, and neither refusal
    // reaches the setter or the registry.
    EXPECT_EQ(apply_dns(registry, set, "1.1.1.1 ", "1.0.0.1").error(), "Invalid DNS server address: 1.1.1.1 ");
    EXPECT_EQ(apply_dns(registry, set, "1.1.1.1", "8.8.8.8;x").error(), "Invalid DNS server address: 8.8.8.8;x");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(registry.writes().empty());

    auto done = apply_dns(registry, set, "1.1.1.1", "2606:4700:4700::1001");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->message, "DNS settings updated");
    const std::string key = "set HKCU\\SOFTWARE\\OrvaneZuzud\\OptimizerState ";
    const auto writes = registry.writes();
    // Other writes may come before the values, so only the last six are compared. The size is
    // asserted first because going back six from the end of a shorter list would be out of range.
    ASSERT_GE(writes.size(), 6u);
    const std::vector<std::string> tail(writes.end() - 6, writes.end());
    // All five values are set to 0 first, including the chosen one, and only then is the chosen
    // one set to 1. The order matters: a choice made earlier is cleared, and the chosen value must
    // not be cleared after it has been set.
    EXPECT_EQ(tail,
              (std::vector<std::string>{key + "\"dns_google\" REG_DWORD 0", key + "\"dns_cloudflare\" REG_DWORD 0",
                                        key + "\"dns_opendns\" REG_DWORD 0", key + "\"dns_nextdns\" REG_DWORD 0",
                                        key + "\"dns_custom\" REG_DWORD 0", key + "\"dns_cloudflare\" REG_DWORD 1"}));
    registry.clear_writes();
    ASSERT_TRUE(apply_dns(registry, set, "8.8.4.4", "8.8.8.8"));
    EXPECT_EQ(registry.writes().back(), key + "\"dns_custom\" REG_DWORD 1");
    registry.clear_writes();
    // The preset is recorded only after the setter has succeeded, so a failed change leaves the
    // recorded choice as it was.
    fail = true;
    EXPECT_EQ(apply_dns(registry, set, "8.8.8.8", "8.8.4.4").error(), "Access denied");
    EXPECT_TRUE(registry.writes().empty());
    // Three calls for five requests: the two with a bad address never arrived here.
    EXPECT_EQ(calls.size(), 3u);
    for (auto [primary, id] :
         std::vector<std::pair<std::string_view, std::string_view>>{{"8.8.8.8", "dns_google"},
                                                                    {"208.67.222.222", "dns_opendns"},
                                                                    {"45.90.28.0", "dns_nextdns"},
                                                                    {"45.90.28.00", "dns_custom"}})
        EXPECT_EQ(dns_preset_for(primary), id);
}

TEST(DnsPresets, AFailedWriteStillReportsSuccess) {
    platform::FakeRegistry registry;
    // Opening the key fails, so the choice cannot be recorded. By then the setter has already run,
    // and the result reports that change and not the journal.
    registry.fail(platform::RegistryOp::open, platform::Hive::current_user, "SOFTWARE\\OrvaneZuzud\\OptimizerState");
    SetDnsServers set = [](std::string_view, std::string_view) -> std::expected<records::ActionResult, std::string> {
        return records::ActionResult{true, "DNS settings updated", false};
    };
    EXPECT_TRUE(apply_dns(registry, set, "1.1.1.1", "1.0.0.1"));
}

// ---- The configuration list ------------------------------------------------------------------

using platform::wmi::array;
using platform::wmi::boolean;
using platform::wmi::null_value;
using platform::wmi::text;

TEST(AdapterConfig, WmiRowsThroughTheFakeClient) {
    auto client = std::make_shared<platform::wmi::FakeWmiClient>();
    // The fake is filled under the namespace and the text of the real query, so a changed query
    // would find no rows here and the test would show it.
    const auto& q = wmi_queries::net_config_query;
    // Lists mix IPv4 and IPv6 in different orders on purpose. In the first row the mask comes
    // second while its address comes first, so the mask is found by its form and not by a shared
    // position, and the gateway likewise. The second row has only loopback and IPv6 addresses and
    // is dropped. The third has nulls, which become empty texts, an empty list and false.
    client->rows(std::string(q.name_space), std::string(q.wql),
                 {{{"Description", text("Intel(R) Wi-Fi 6 AX201")},
                   {"IPAddress", array({text("169.254.12.3"), text("fe80::1")})},
                   {"IPSubnet", array({text("64"), text("255.255.0.0")})},
                   {"DNSServerSearchOrder", array({text("192.168.1.1"), text("fe80::53")})},
                   {"DefaultIPGateway", array({text("fe80::1"), text("192.168.1.1")})},
                   {"DHCPEnabled", boolean(true)}},
                  {{"Description", text("Loopback and IPv6 only")},
                   {"IPAddress", array({text("127.0.0.1"), text("::1")})},
                   {"IPSubnet", null_value()},
                   {"DNSServerSearchOrder", null_value()},
                   {"DefaultIPGateway", null_value()},
                   {"DHCPEnabled", null_value()}},
                  {{"Description", null_value()},
                   {"IPAddress", array({text("10.0.0.5")})},
                   {"IPSubnet", array({text("64")})},
                   {"DNSServerSearchOrder", null_value()},
                   {"DefaultIPGateway", array({text("fe80::1")})},
                   {"DHCPEnabled", null_value()}}});
    // The query takes a factory that gives away ownership of a client, while the test keeps its
    // own handle on the fake. The small Shared class bridges the two by holding the fake and
    // passing each call on.
    auto rows = query_net_configs([client] {
        struct Shared : platform::wmi::Client {
            std::shared_ptr<platform::wmi::FakeWmiClient> c;
            std::expected<void, std::string> init_com() override { return c->init_com(); }
            std::expected<std::unique_ptr<platform::wmi::Connection>, std::string> connect_namespace(
                std::string_view n) override {
                return c->connect_namespace(n);
            }
        };
        auto s = std::make_unique<Shared>();
        s->c = client;
        return std::unique_ptr<platform::wmi::Client>(std::move(s));
    });
    ASSERT_TRUE(rows);
    int signal_reads = 0;
    platform::FakeAdapterAddressSource fallback;
    // The three sources are the WMI rows, the fallback list and the signal reader. They are
    // lambdas that capture by reference, so the rows, the fallback and the counter must outlive
    // each use.
    AdapterConfigSources sources{[&] { return rows; }, [&] { return fallback.adapter_addresses(); },
                                 [&]() -> std::uint8_t {
                                     ++signal_reads;
                                     return 87;
                                 }};
    const auto records = get_network_adapters(sources);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (NetworkAdapterInfo{"Intel(R) Wi-Fi 6 AX201",
                                              "wifi",
                                              "connected",
                                              "169.254.12.3",
                                              "255.255.0.0",
                                              {"192.168.1.1", "fe80::53"},
                                              "192.168.1.1",
                                              true,
                                              1000,
                                              87}));
    EXPECT_EQ(records[1], (NetworkAdapterInfo{"", "ethernet", "connected", "10.0.0.5", "", {}, "", false, 1000, 100}));
    // The signal is read for the Wi-Fi row only; the wired row gets 100 without a read. The
    // fallback is not asked at all once WMI has given usable rows.
    EXPECT_EQ(signal_reads, 1);
    EXPECT_EQ(fallback.calls, 0);
    EXPECT_EQ(
        network_adapters_json({records[1]}),
        R"([{"name":"","adapter_type":"ethernet","status":"connected","ip":"10.0.0.5","subnet_mask":"","dns_servers":[],"gateway":"","dhcp_enabled":false,"speed":1000,"signal":100}])");
    // The description is searched without regard to case for the two words wireless and wi-fi;
    // WLAN is not one of the words and leaves the adapter as ethernet.
    EXPECT_EQ(adapter_type_for("TP-LINK WIRELESS N"), "wifi");
    EXPECT_EQ(adapter_type_for("Killer wI-fI 6E"), "wifi");
    EXPECT_EQ(adapter_type_for("WLAN card"), "ethernet");

    // A failing query is no list: the fallback answers.
    auto failing = query_net_configs([] {
        auto c = std::make_unique<platform::wmi::FakeWmiClient>();
        c->fail_init_com(0x80004005);
        return std::unique_ptr<platform::wmi::Client>(std::move(c));
    });
    // The result is without a value, not an empty list. That is the state the first source in the
    // next test returns to bring the fallback in.
    EXPECT_FALSE(failing);
}

TEST(AdapterConfig, TheFallbackTakesMaskAndDhcpFromTheAdapter) {
    using platform::AdapterAddresses;
    using platform::IpFamily;
    platform::FakeAdapterAddressSource fallback;
    // Here the mask comes from the prefix length: 20 gives 255.255.240.0. The IPv6 entries come
    // first in the first row, yet the IPv4 address and gateway are chosen, while the DNS list
    // keeps both families in order. An unknown DHCP state becomes false. The adapter that is down
    // and the one without IPv4 are left out.
    fallback.answer = std::vector<AdapterAddresses>{
        {"Realtek Ethernet",
         true,
         {{{IpFamily::v6, "fe80::2"}, 64}, {{IpFamily::v4, "10.1.2.3"}, 20}},
         {{IpFamily::v4, "10.1.0.1"}, {IpFamily::v6, "2001:db8::53"}},
         {{IpFamily::v6, "fe80::1"}, {IpFamily::v4, "10.1.0.1"}},
         false},
        {"Intel Wireless", true, {{{IpFamily::v4, "192.168.0.9"}, 24}}, {}, {}, std::nullopt},
        {"Down adapter", false, {{{IpFamily::v4, "10.9.9.9"}, 8}}, {}, {}, true},
        {"IPv6 only", true, {{{IpFamily::v6, "2001:db8::9"}, 64}}, {}, {}, true},
    };
    AdapterConfigSources sources{[] { return std::nullopt; }, [&] { return fallback.adapter_addresses(); },
                                 [] { return std::uint8_t{55}; }};
    const auto records = get_network_adapters(sources);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (NetworkAdapterInfo{"Realtek Ethernet",
                                              "ethernet",
                                              "connected",
                                              "10.1.2.3",
                                              "255.255.240.0",
                                              {"10.1.0.1", "2001:db8::53"},
                                              "10.1.0.1",
                                              false,
                                              1000,
                                              100}));
    EXPECT_EQ(records[1],
              (NetworkAdapterInfo{
                  "Intel Wireless", "wifi", "connected", "192.168.0.9", "255.255.255.0", {}, "", false, 1000, 55}));
    // WMI with rows but none with IPv4 falls back too; a failed fallback is an empty list.
    AdapterConfigSources empty_wmi{[] { return std::vector<wmi_queries::WmiNetConfig>{{}}; },
                                   [&] { return fallback.adapter_addresses(); }, nullptr};
    // The second adapter is wireless and the signal reader is null, so this also shows that a
    // missing reader is tolerated.
    EXPECT_EQ(get_network_adapters(empty_wmi).size(), 2u);
    fallback.answer = std::unexpected(std::string("GetAdaptersAddresses failed"));
    // An address list that cannot be read gives an empty result and no error, so the caller cannot
    // tell it from a machine without adapters.
    EXPECT_TRUE(get_network_adapters(sources).empty());
}

TEST(AdapterConfig, TheHostAddressListHasTheLoopbackWithItsPrefix) {
    platform::file_fixture::TempDir root;
    write(root.path() / "etc/resolv.conf", "# comment\nnameserver 9.9.9.9\nnameserver 2620:fe::fe\n");
    // The root redirects the files only. The addresses come from the running machine, which is why
    // lo is found although the fixture has no network entry for it.
    auto adapters = platform::make_host_adapter_address_source(root.path())->adapter_addresses();
    ASSERT_TRUE(adapters) << adapters.error();
    const auto lo = std::find_if(adapters->begin(), adapters->end(),
                                 [](const platform::AdapterAddresses& a) { return a.description == "lo"; });
    ASSERT_NE(lo, adapters->end());
    EXPECT_FALSE(lo->up);  // no operstate under the fixture root
    EXPECT_FALSE(lo->dhcpv4_enabled.has_value());
    EXPECT_TRUE(lo->dns_servers.empty());
    const platform::UnicastAddress loopback{{platform::IpFamily::v4, "127.0.0.1"}, 8};
    EXPECT_NE(std::find(lo->unicast.begin(), lo->unicast.end(), loopback), lo->unicast.end());
    // How many other adapters there are depends on the machine, and there may be none. Each one
    // gets the same servers from the fixture's resolv.conf, in file order and without the comment
    // line, while lo gets none.
    for (const auto& a : *adapters) {
        if (a.description == "lo") continue;
        EXPECT_EQ(a.dns_servers, (std::vector<platform::IpText>{{platform::IpFamily::v4, "9.9.9.9"},
                                                                {platform::IpFamily::v6, "2620:fe::fe"}}));
    }
}

TEST(AdapterConfig, SignalLines) {
    struct Case {
        std::string text;
        int signal;
    };
    // The first line with a readable number wins, so a bad value is skipped in favour of a later
    // line, and 100 stands in when there is none. A blank before the percent sign makes a value
    // unreadable. The number must fit a byte: 300 is passed over, but 255 is kept although it is
    // above 100. A second colon ends the value, so "87:%" reads as 87. The Spanish label is not
    // known to this reader.
    const std::vector<Case> cases = {
        {"    Signal                 : 87%\r\n", 87},
        {"Signal : strong\r\n    Signal : +64%\r\n", 64},
        {"Signal : 64 %\r\n", 100},
        {"Signal : 300%\nSignal : 12%\n", 12},
        {"    Señal                  : 87%\r\n", 100},
        {"Signal : 87:%\n", 87},
        {"", 100},
        {"Signal : 255%%", 255},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_wifi_signal(c.text), c.signal) << c.text;
}

// ---- Wi-Fi listings --------------------------------------------------------------------------

constexpr std::string_view kInterfacesEn =
    "\r\nThere is 1 interface on the system: \r\n\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
    "    GUID                   : 0b1c2d3e-aaaa-bbbb-cccc-1234567890ab\r\n"
    "    Physical address       : 11:22:33:44:55:66\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : HomeNet\r\n"
    "    AP BSSID               : aa:bb:cc:dd:ee:01\r\n"
    "    Band                   : 5 GHz\r\n"
    "    Channel                : 36\r\n"
    "    Network type           : Infrastructure\r\n"
    "    Radio type             : 802.11ax\r\n"
    "    Receive rate (Mbps)    : 866.7\r\n"
    "    Transmit rate (Mbps)   : 780\r\n"
    "    Signal                 : 92%\r\n"
    "    Rssi                   : -48\r\n"
    "    Profile                : HomeNet\r\n";

// There is no band line and no Rssi line here, so the band must be worked out from channel 6 and
// the Rssi stays empty. The rates use a decimal comma.
constexpr std::string_view kInterfacesEs =
    "    Nombre                 : Wi-Fi\r\n"
    "    Estado                 : conectado\r\n"
    "    SSID                   : CasaRed\r\n"
    "    BSSID                  : aa:bb:cc:dd:ee:02\r\n"
    "    Tipo de radio          : 802.11ac\r\n"
    "    Canal                  : 6\r\n"
    "    Velocidad de recepción (Mbps)   : 144,4\r\n"
    "    Velocidad de transmisión (Mbps) : 130\r\n"
    "    Señal                  : 71%\r\n";

// The second and third access points have no band line, so their band comes from the channel. The
// two at 92% test the tie, the load line holds a percentage that is not a signal, the second
// network has no name, and the last one uses a Spanish channel label.
constexpr std::string_view kNetworksEn =
    "Interface name : Wi-Fi\r\nThere are 3 networks currently visible.\r\n\r\n"
    "SSID 1 : HomeNet\r\n    Network type            : Infrastructure\r\n    Authentication          : "
    "WPA2-Personal\r\n"
    "    BSSID 1                 : aa:bb:cc:dd:ee:01\r\n         Signal             : 92%\r\n"
    "         Radio type         : 802.11ax\r\n         Band               : 5 GHz\r\n         Channel            : "
    "36\r\n"
    "         Basic rates (Mbps) : 6 12 24\r\n"
    "    BSSID 2                 : aa:bb:cc:dd:ee:03\r\n         Signal             : 92%\r\n"
    "         Channel            : 44\r\n         Bss Load:\r\n             Channel Utilization: 30 (11 %)\r\n"
    "    BSSID 3                 : aa:bb:cc:dd:ee:04\r\n         Signal             : 60%\r\n"
    "         Channel            : 6\r\n\r\n"
    "SSID 2 : \r\n    BSSID 1                 : 11:11:11:11:11:11\r\n         Signal : 40%\r\n"
    "         Band : 6 GHz\r\n         Channel : 37\r\n"
    "SSID 3 : Neighbour\r\n    BSSID 1 : 22:22:22:22:22:22\r\n         Signal : 30%\r\n         Canal : 1\r\n";

TEST(WifiListings, LabelKeysAndValueReaders) {
    // Only ASCII letters and digits are kept, so the ñ drops out and "Señal" becomes "Seal". A
    // label table for this reader must hold the shortened form. label_key lowers the case as well.
    EXPECT_EQ(map_chars("Radio type"), "Radiotype");
    EXPECT_EQ(map_chars("BSSID 1"), "BSSID1");
    EXPECT_EQ(map_chars("Señal"), "Seal");
    EXPECT_EQ(label_key("  AP BSSID "), "apbssid");
    EXPECT_EQ(label_key("Tipo de radio"), "tipoderadio");
    EXPECT_EQ(parse_band_label(" 2,4 GHz"), "2.4");
    EXPECT_EQ(parse_band_label("5 GHz"), "5");
    EXPECT_EQ(parse_band_label("6 GHZ"), "6");
    // The unit is required: a bare 5 could be any number in the listing, and since the band is
    // recognised by its value, it must not be taken for one.
    EXPECT_EQ(parse_band_label("5"), std::nullopt);
    EXPECT_EQ(parse_band_label("7 GHz"), std::nullopt);
    EXPECT_EQ(parse_signal_percent("87%"), 87);
    // Unlike the signal line reader tested earlier, this one allows blanks and a plus sign but
    // keeps to 0 through 100 and insists on the percent sign.
    EXPECT_EQ(parse_signal_percent(" +100 % "), 100);
    EXPECT_EQ(parse_signal_percent("101%"), std::nullopt);
    EXPECT_EQ(parse_signal_percent("87"), std::nullopt);
    EXPECT_EQ(parse_signal_percent("-1%"), std::nullopt);
    EXPECT_EQ(parse_rate_mbps("866,7"), 866.7);
    EXPECT_EQ(parse_rate_mbps("fast"), std::nullopt);
    EXPECT_TRUE(mentions_location_permission("Network shell commands need Location Permission to access WLAN"));
    // The settings address is recognised in any case, and so is the Spanish wording, so the block
    // is noticed even when the text is not in English. An ordinary message about a missing
    // interface must not match.
    EXPECT_TRUE(mentions_location_permission("ms-settings:PRIVACY-LOCATION"));
    EXPECT_TRUE(mentions_location_permission("necesitan permiso de ubicación"));
    EXPECT_FALSE(mentions_location_permission("There is no wireless interface on the system."));
}

TEST(WifiListings, EnglishSpanishAndCodePage850Interfaces) {
    auto en = parse_wlan_interfaces_text(kInterfacesEn);
    ASSERT_EQ(en.size(), 1u);
    // An exact comparison with 866.7 works because the same decimal text gives the same double on
    // both sides. The AP BSSID label is accepted as well as BSSID.
    EXPECT_EQ(en[0],
              (WlanInterface{"Wi-Fi", "HomeNet", "aa:bb:cc:dd:ee:01", "5", 36, "802.11ax", 92, -48, 866.7, 780, true}));
    // Channel 6 gives band 2.4, "144,4" is read as 144.4, and the link counts as connected from
    // its SSID and signal.
    auto es = parse_wlan_interfaces_text(kInterfacesEs);
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0], (WlanInterface{"Wi-Fi", "CasaRed", "aa:bb:cc:dd:ee:02", "2.4", 6, "802.11ac", 71, std::nullopt,
                                    144.4, 130, true}));
    // The same listing as the Spanish console writes it, in code page 850.
    const unsigned saved = text::oem_code_page();
    // The code page is a setting of the whole process. It is restored right after the decoding and
    // before the first check, because a failed ASSERT leaves the test at once and would otherwise
    // leave 850 in place for later tests.
    text::set_oem_code_page(850);
    // 0xA4 is ñ in code page 850. The literal is split after the second one because the next
    // letter, a, is a hexadecimal digit and would be taken into the escape; the o after the first
    // one is not, so no split is needed there.
    const std::string cp850 =
        "    Nombre : Wi-Fi\r\n    SSID : Ca\xA4o\r\n    Se\xA4"
        "al : 50%\r\n";
    const std::string decoded = decode_netsh_output(cp850);
    text::set_oem_code_page(saved);
    EXPECT_EQ(decoded, "    Nombre : Wi-Fi\r\n    SSID : Caño\r\n    Señal : 50%\r\n");
    auto oem = parse_wlan_interfaces_text(decoded);
    ASSERT_EQ(oem.size(), 1u);
    EXPECT_EQ(oem[0].ssid, "Caño");
    EXPECT_EQ(oem[0].signal, 50);
    // Bytes that already form valid UTF-8 are kept as they are and do not go through the console
    // code page.
    EXPECT_EQ(decode_netsh_output("caf\xC3\xA9"), "café");

    // Records start at the name lines (a GUID line only when none came before); lines before are
    // not read; an SSID without a signal is not connected; a bad channel or rssi is a default.
    auto several = parse_wlan_interfaces_text(
        "SSID : ignored\nGUID : 1234\nSSID : First\nChannel : x\nRssi : strong\nnom : Two\nSSID : Second\n"
        "Channel : 181\nnome : Three\nGUID : 5678\nSomething : 2,4 GHz\nSignal : 10%\nSignal : 20%\n");
    // The first GUID opens a record because no name line came before it; the later one falls
    // inside the record of Three and opens none. That makes three records: the GUID one, Two and
    // Three.
    ASSERT_EQ(several.size(), 3u);
    EXPECT_EQ(several[0], (WlanInterface{"", "First", "", "", 0, "", std::nullopt, std::nullopt, 0, 0, false}));
    // Channel 181 fits none of the three bands, so the band stays empty and is not guessed.
    EXPECT_EQ(several[1].band, "");
    EXPECT_FALSE(several[1].connected);
    // The label "Something" is unknown; the band is recognised by the form of its value. When a
    // label is repeated, the later value is kept, so 20 replaces 10. A signal without an SSID does
    // not make a connection either.
    EXPECT_EQ(several[2].band, "2.4");
    EXPECT_EQ(several[2].signal, 20);
    EXPECT_FALSE(several[2].connected);
}

TEST(WifiListings, AccessPointsAndBandSummaries) {
    const auto entries = parse_bss_entries(kNetworksEn);
    ASSERT_EQ(entries.size(), 5u);
    // An SSID line applies to each BSSID below it, so the three HomeNet entries come from one
    // heading. The list keeps one entry for each access point, not for each network.
    EXPECT_EQ(entries[0], (BssEntry{"HomeNet", "5", 36, 92}));
    EXPECT_EQ(entries[1], (BssEntry{"HomeNet", "5", 44, 92}));  // 11 % in the load line does not replace it
    EXPECT_EQ(entries[2], (BssEntry{"HomeNet", "2.4", 6, 60}));
    EXPECT_EQ(entries[3], (BssEntry{"", "6", 37, 40}));
    EXPECT_EQ(entries[4], (BssEntry{"Neighbour", "2.4", 1, 30}));
    const auto link = parse_wlan_interfaces_text(kInterfacesEn).at(0);
    const auto bands = summarize_bands(entries, link);
    ASSERT_EQ(bands.size(), 3u);
    // Best signal, best channel and the same-SSID count look only at access points with the link's
    // own SSID, while the last number counts all of them. On 2.4 GHz that is one of two, with
    // Neighbour as the other. On 6 GHz only the unnamed network is seen, so the best values are
    // empty but one is visible.
    EXPECT_EQ(bands[0], (BandSummary{"2.4", false, 60, 6, 1, 2}));
    EXPECT_EQ(bands[1], (BandSummary{"5", true, 92, 44, 2, 2}));  // equal signals: the later one
    EXPECT_EQ(bands[2], (BandSummary{"6", false, std::nullopt, std::nullopt, 0, 1}));
    const auto no_link = summarize_bands(entries, std::nullopt);
    // Without a link there is no SSID to compare with, so the best values and the same-SSID count
    // are empty while the visible count stays at two.
    EXPECT_EQ(no_link[1], (BandSummary{"5", false, std::nullopt, std::nullopt, 0, 2}));
    // Channel 0 belongs to no band, and the entry is kept with an empty band; it is not dropped.
    EXPECT_EQ(parse_bss_entries("BSSID 1 : x\nSignal : 50%\nChannel : 0\n").at(0).band, "");

    WifiBands result{true, false, false, link, bands};
    const std::string json = wifi_bands_json(result);
    // Whole rates keep a decimal point in the output, as 780.0 shows.
    EXPECT_TRUE(json.starts_with(
        R"({"has_wifi":true,"service_stopped":false,"location_blocked":false,"link":{"interface":"Wi-Fi","ssid":"HomeNet","bssid":"aa:bb:cc:dd:ee:01","band":"5","channel":36,"radio":"802.11ax","signal":92,"rssi":-48,"rx_mbps":866.7,"tx_mbps":780.0,"connected":true},"bands":[{"band":"2.4")"))
        << json;
    // The three bands are listed in a fixed order even when nothing was seen, and missing values
    // are written as null, not left out, so a reader can rely on the shape.
    EXPECT_EQ(
        wifi_bands_json(WifiBands{false, true, false, std::nullopt, summarize_bands({}, std::nullopt)}),
        R"({"has_wifi":false,"service_stopped":true,"location_blocked":false,"link":null,"bands":[)"
        R"({"band":"2.4","connected":false,"best_signal":null,"best_channel":null,"same_ssid_count":0,"networks_visible":0},)"
        R"({"band":"5","connected":false,"best_signal":null,"best_channel":null,"same_ssid_count":0,"networks_visible":0},)"
        R"({"band":"6","connected":false,"best_signal":null,"best_channel":null,"same_ssid_count":0,"networks_visible":0}]})");
}

TEST(WifiBandsScan, NoInterfaceServiceAndLocation) {
    using platform::command_is;
    struct Case {
        std::string interfaces;
        std::optional<std::string> networks;  // nothing: netsh must not be asked
        bool has_wifi, service_stopped, location_blocked;
    };
    // A listing without an interface is an answer and not an error, and the text tells a missing
    // adapter from a stopped service. The location notice may turn up in either listing; if it is
    // in the first, the second is not asked for.
    const std::vector<Case> cases = {
        {"There is no wireless interface on the system.\r\n", std::nullopt, false, false, false},
        {"The Wireless AutoConfig Service (wlansvc) is not running.\r\n", std::nullopt, false, true, false},
        {"Name : Wi-Fi\r\nState : disconnected\r\nNetwork shell commands need location permission ... "
         "ms-settings:privacy-location\r\n",
         std::nullopt, true, false, true},
        {"Name : Wi-Fi\r\nState : disconnected\r\n", std::string("You need location permission to see networks.\r\n"),
         true, false, true},
        {std::string(kInterfacesEn), std::string(kNetworksEn), true, false, false},
    };
    for (const Case& c : cases) {
        platform::FakeProcessRunner runner;
        // The interface listing exits with code 1 and is read all the same, so the text decides
        // and not the exit code. The error text "noise" must not get into the result.
        runner.on(command_is("netsh", {"wlan", "show", "interfaces"}), FakeAnswer::exit(1, c.interfaces, "noise"));
        runner.on(command_is("netsh", {"wlan", "show", "networks", "mode=bssid"}),
                  FakeAnswer::exit(0, c.networks.value_or("")));
        auto bands = get_wifi_bands(runner);
        ASSERT_TRUE(bands) << bands.error();
        EXPECT_EQ(bands->has_wifi, c.has_wifi) << c.interfaces;
        EXPECT_EQ(bands->service_stopped, c.service_stopped) << c.interfaces;
        EXPECT_EQ(bands->location_blocked, c.location_blocked) << c.interfaces;
        // An answer for the networks call is set up in each case, so an unwanted second call would
        // succeed unnoticed; the number of calls is what shows it.
        EXPECT_EQ(runner.invocations().size(), c.networks ? 2u : 1u) << c.interfaces;
        EXPECT_EQ(bands->bands.size(), 3u);
        const auto& request = runner.invocations().at(0).request;
        EXPECT_EQ(request.err, platform::Output::discard);
        EXPECT_EQ(request.time_limit, kWlanInterfacesLimit);
    }
    platform::FakeProcessRunner timing_out;
    // Here no output arrives at all, and unlike the readable answers above, this is reported as an
    // error with a message of its own and not the runner's text.
    timing_out.on(platform::program_is("netsh"), FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "late"));
    EXPECT_EQ(get_wifi_bands(timing_out).error(), "netsh timed out");
}

TEST(LocationSettings, StartsExplorerDetached) {
    platform::FakeProcessRunner runner;
    runner.on(platform::program_is("explorer"), FakeAnswer::exit(0));
    EXPECT_TRUE(open_location_settings(runner));
    ASSERT_EQ(runner.invocations().size(), 1u);
    // A detached start does not wait for the program to end, so success means only that Explorer
    // was started.
    EXPECT_EQ(runner.invocations()[0].kind, platform::Invocation::Kind::detached);
    EXPECT_EQ(runner.command_texts()[0], "explorer.exe ms-settings:privacy-location");
    platform::FakeProcessRunner missing;
    missing.otherwise(
        FakeAnswer::failure(platform::ProcessErrorKind::not_available, "explorer.exe is not available on this system"));
    EXPECT_EQ(open_location_settings(missing).error(),
              "Cannot open settings: explorer.exe is not available on this system");
}

// ---- The stability figures -------------------------------------------------------------------

TEST(WifiStabilityFigures, Table) {
    struct Case {
        std::string output;
        std::vector<std::uint8_t> signals;
        std::uint32_t sent, received;
        double avg, jitter, loss;
        std::uint32_t min, max;
        std::uint8_t smin, smax, savg;
    };
    // Six losses and no reply, the same state in which the ping script checked below stops early.
    std::string lost_six;
    for (int i = 0; i < 6; ++i) lost_six += "L\r\n";
    // One loss and 24 replies make 25 pings, the full run of the script, and 1 of 25 is a loss of
    // 4 percent.
    std::string one_lost = "L\n";
    for (int i = 0; i < 24; ++i) one_lost += "R:4\n";
    // Replies 2, 5 and 3 average 3.33, rounded to 3.3; jitter is the mean of the steps between
    // neighbours, (3 + 2) / 2 = 2.5, and is 0 for a single reply. Signals 80 and 81 average 80,
    // with the fraction cut. In the last row only the lone L and the largest 32-bit reply count,
    // so two were sent and one received; the malformed lines count as neither.
    const std::vector<Case> cases = {
        {"R:2\r\nR:5\r\nR:3\r\n", {80, 81, 79}, 3, 3, 3.3, 2.5, 0, 2, 5, 79, 81, 80},
        {lost_six, {80, 81}, 6, 0, 0, 0, 100, 0, 0, 80, 81, 80},
        {"  R: +7 \n", {50}, 1, 1, 7, 0, 0, 7, 7, 50, 50, 50},
        {one_lost, {60}, 25, 24, 4, 0, 4, 4, 4, 60, 60, 60},
        {"\nX\nR:x\nRR\nR:-1\nL\nLL\nR:4294967295\n",
         {1},
         2,
         1,
         4294967295.0,
         0,
         50,
         4294967295u,
         4294967295u,
         1,
         1,
         1},
    };
    for (const Case& c : cases) {
        WifiStability out;
        // The tally only collects replies and losses from the text; the figures are worked out in
        // the second step, together with the signals, which come from elsewhere.
        compute_stability_stats(tally_ping_lines(c.output), c.signals, out);
        EXPECT_EQ(out.sent, c.sent) << c.output;
        EXPECT_EQ(out.received, c.received) << c.output;
        EXPECT_DOUBLE_EQ(out.avg_ms, c.avg) << c.output;
        EXPECT_DOUBLE_EQ(out.jitter_ms, c.jitter) << c.output;
        EXPECT_DOUBLE_EQ(out.loss_pct, c.loss) << c.output;
        EXPECT_EQ(out.min_ms, c.min);
        EXPECT_EQ(out.max_ms, c.max);
        EXPECT_EQ(out.signal_min, c.smin);
        EXPECT_EQ(out.signal_max, c.smax);
        EXPECT_EQ(out.signal_avg, c.savg);
    }
    const std::string script = stability_ping_script({192, 168, 1, 1});
    // The gateway is written from its four octets as plain dotted text. The other two checks tie
    // the script to the table above: it stops after six losses if nothing has answered, and it
    // sends at most 25 pings.
    EXPECT_NE(script.find("$p.Send('192.168.1.1', 1000, $buf)"), std::string::npos);
    EXPECT_NE(script.find("if ($ok -eq 0 -and $lost -ge 6) { break }"), std::string::npos);
    EXPECT_NE(script.find("$n -lt 25;"), std::string::npos);
}

// ---- Commands through the fake shell ---------------------------------------------------------

TEST(AdapterCommands, TheSevenCommandsThroughTheShell) {
    // The programs fail as they would on a system without them, so the commands that need netsh or
    // Explorer test how their errors travel through the dispatcher. The others use the scripted
    // source and the fake registry.
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    runner->on(platform::program_is("netsh"), FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                                                  "netsh.exe is not available on this system"));
    runner->on(platform::program_is("explorer"), FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                                                     "explorer.exe is not available on this system"));
    auto source = std::make_shared<ScriptedSource>();
    source->listings = {listing_with(true)};
    AdapterServices s;
    s.runner = runner;
    s.adapters = std::make_shared<PhysicalAdapters>(source, [](std::chrono::milliseconds) {});
    auto registry = std::make_shared<platform::FakeRegistry>();
    s.registry = registry;
    s.set_dns_servers = [](std::string_view, std::string_view) -> std::expected<records::ActionResult, std::string> {
        return records::ActionResult{true, "DNS settings updated", false};
    };
    // Neither source gives a list, so get_network_adapters answers with an empty array below and
    // not with an error.
    s.config = AdapterConfigSources{[] { return std::nullopt; },
                                    [] {
                                        return std::expected<std::vector<platform::AdapterAddresses>, std::string>(
                                            std::unexpected(std::string("no list")));
                                    },
                                    nullptr};
    // The lambda holds its own share of the adapters object, so the object lives as long as the
    // stability test needs it. The fake clock keeps the test from waiting in real time.
    s.stability = std::make_shared<WifiStabilityTest>(
        StabilityDeps{runner, [a = s.adapters] { return a->list(); }, std::make_shared<platform::FakeClock>()});
    commands::CommandTable table;
    ASSERT_TRUE(register_adapter_commands(table, s));
    // The table is moved into the dispatcher, so the commands must be registered before this
    // point.
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());

    auto listed = shell.call_and_wait("get_physical_adapters");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(
        listed->starts_with(R"([{"name":"Ethernet","description":"Intel Ethernet","if_index":7,"kind":"ethernet")"));
    // The refusal is a fixed word and not a sentence, so a caller can recognise it and ask the
    // user before calling again with the confirmation. The argument names are in camel case,
    // unlike the keys of the replies.
    EXPECT_EQ(shell.call_and_wait("set_adapter_enabled", R"({"ifIndex":7,"enabled":false,"confirmDisconnect":false})"),
              commands::Reply(std::unexpected(std::string("CONFIRM_DISCONNECT"))));
    // A negative index is stopped while the arguments are read, and the error names the argument.
    auto bad_index =
        shell.call_and_wait("set_adapter_enabled", R"({"ifIndex":-1,"enabled":false,"confirmDisconnect":false})");
    ASSERT_FALSE(bad_index);
    EXPECT_NE(bad_index.error().find("ifIndex"), std::string::npos);
    EXPECT_EQ(shell.call_and_wait("apply_dns", R"({"primary":"1.1.1.1","secondary":"1.0.0.1"})"),
              commands::Reply(R"({"success":true,"message":"DNS settings updated","needs_reboot":false})"));
    EXPECT_EQ(shell.call_and_wait("apply_dns", R"({"primary":"1.1.1.1","secondary":"x"})"),
              commands::Reply(std::unexpected(std::string("Invalid DNS server address: x"))));
    // Both addresses are required; a missing second one is an error and does not fall back to a
    // default.
    EXPECT_FALSE(shell.call_and_wait("apply_dns", R"({"primary":"1.1.1.1"})"));
    EXPECT_EQ(shell.call_and_wait("get_network_adapters"), commands::Reply("[]"));
    EXPECT_EQ(
        shell.call_and_wait("get_wifi_bands"),
        commands::Reply(std::unexpected(std::string("Cannot start netsh: netsh.exe is not available on this system"))));
    EXPECT_EQ(
        shell.call_and_wait("run_wifi_stability_test"),
        commands::Reply(std::unexpected(std::string("Cannot start netsh: netsh.exe is not available on this system"))));
    // A run that fails at its start must clear the running mark, or the test could look busy with
    // nothing going on.
    EXPECT_FALSE(s.stability->running());
    EXPECT_EQ(shell.call_and_wait("open_location_settings"),
              commands::Reply(
                  std::unexpected(std::string("Cannot open settings: explorer.exe is not available on this system"))));
}

TEST(AdapterCommands, OnThisHostTheListsAreRealAndWiFiIsNotAvailable) {
    ::unsetenv("ORVANE_TOOLS_DIR");  // no stand-in tools: netsh, explorer and PowerShell are absent
    commands::CommandTable table;
    // Called without services, the registration uses the real ones of this host. The environment
    // variable is cleared before that, for the whole test process.
    ASSERT_TRUE(register_adapter_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    auto adapters = shell.call_and_wait("get_physical_adapters");
    ASSERT_TRUE(adapters) << adapters.error();
    // The adapters of the machine are not known, so only the opening of a JSON array is checked;
    // an empty one passes too.
    EXPECT_TRUE(adapters->starts_with("[")) << *adapters;
    auto configs = shell.call_and_wait("get_network_adapters");
    ASSERT_TRUE(configs) << configs.error();
    EXPECT_TRUE(configs->starts_with("[")) << *configs;
    auto bands = shell.call_and_wait("get_wifi_bands");
    ASSERT_FALSE(bands);
    // Only the start of the message is compared, because the rest comes from the host's own
    // failure to start the program.
    EXPECT_TRUE(bands.error().starts_with("Cannot start netsh: ")) << bands.error();
    auto settings = shell.call_and_wait("open_location_settings");
    ASSERT_FALSE(settings);
    EXPECT_TRUE(settings.error().starts_with("Cannot open settings: ")) << settings.error();
    // A bad address is refused before anything runs; a good one reaches the absent PowerShell.
    EXPECT_EQ(shell.call_and_wait("apply_dns", R"({"primary":"1.1.1.1","secondary":"8.8.8.8;x"})"),
              commands::Reply(std::unexpected(std::string("Invalid DNS server address: 8.8.8.8;x"))));
}

}  // namespace
}  // namespace od::network
