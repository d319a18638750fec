// The peripheral inventory: the pure pipeline on fixture replies, the PowerShell source over a
// scripted runner, and the Linux stand-in on fixture procfs and sysfs trees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peripherals/peripheral_inventory.h"
#include "platform/fake/process_fake.h"

namespace od::peripherals {
namespace {

// Hands back whatever the test put in its fields; a device reply without a value stands for a
// query that brought nothing. The counter lets a test show whether the battery query was made at
// all.
class ScriptedSource final : public DeviceSource {
public:
    std::optional<std::string> devices;
    // Starts as an empty reply, not a missing one, so a test that sets only devices sees a battery
    // query that worked and listed nothing.
    std::optional<std::string> batteries = std::string();
    int battery_queries = 0;
    std::optional<std::string> device_reply() override { return devices; }
    std::optional<std::string> battery_reply() override {
        ++battery_queries;
        return batteries;
    }
};

// Escapes just the backslash and the quote, which is what device ids and names here need to
// survive as JSON text. Control characters pass through unchanged, so callers must not use them.
std::string escaped(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Builds one device as a JSON object with the members the row reader knows and an error code of 0.
// The class goes in unescaped, so it must hold no quote or backslash.
std::string row(std::string name, std::string id, std::string cls, std::string maker = "") {
    name = escaped(name);
    id = escaped(id);
    maker = escaped(maker);
    return R"({"Name":")" + name + R"(","Manufacturer":")" + maker + R"(","PNPDeviceID":")" + id + R"(","PNPClass":")" +
           cls + R"(","ConfigManagerErrorCode":0})";
}

// Joins the rows into a JSON array and runs the whole pipeline over a fresh source, so nothing
// carries over between two calls in a test. No rows at all give "[]".
PeripheralGroups inventory(const std::vector<std::string>& rows, std::string batteries = "") {
    ScriptedSource source;
    std::string text = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) text += (i ? "," : "") + rows[i];
    source.devices = text + "]";
    source.batteries = std::move(batteries);
    return get_peripherals_devices(source);
}

// Keeps the group's order, so comparing the result with a list checks the sorting as well as the
// content.
std::vector<std::string> names(const std::vector<PeripheralDevice>& group) {
    std::vector<std::string> out;
    for (const auto& d : group) out.push_back(d.name);
    return out;
}

TEST(PeripheralInventory, EmptyRepliesGiveFourEmptyGroupsWithoutABatteryQuery) {
    // Four forms of "nothing there": an empty array, an empty text, white space only, and no
    // reply.
    for (std::optional<std::string> reply : {std::optional<std::string>("[]"), std::optional<std::string>(""),
                                             std::optional<std::string>(" \r\n\t "), std::optional<std::string>()}) {
        ScriptedSource source;
        source.devices = reply;
        EXPECT_EQ(get_peripherals_devices(source), PeripheralGroups{});
        // These replies end the work before the battery query. A list that is present but refused
        // does not: StrictRowReaderRefusesTheWholeList expects one query there.
        EXPECT_EQ(source.battery_queries, 0);
    }
    EXPECT_EQ(peripheral_groups_json(PeripheralGroups{}), R"({"mouse":[],"keyboard":[],"controller":[],"audio":[]})");
}

TEST(PeripheralInventory, OneObjectIsOneRowAndTheJsonFormIsExact) {
    ScriptedSource source;
    // A lone object without array brackets must count as a list of one, since ConvertTo-Json
    // writes a single piped item that way. The white space around it must do no harm.
    source.devices =
        "  " + row("HID-compliant mouse", "USB\\VID_046D&PID_C539&MI_01\\7&1", "Mouse", "Microsoft") + "\r\n";
    const auto groups = get_peripherals_devices(source);
    EXPECT_EQ(source.battery_queries, 1);
    // Compared as one string, so the order of members and groups, the lower-case hex ids and the
    // -1 for an unknown level are all fixed. The name and maker follow from the vendor and product
    // ids and replace the ones in the row.
    EXPECT_EQ(
        peripheral_groups_json(groups),
        R"({"mouse":[{"kind":"mouse","name":"Logitech G Pro X Superlight","manufacturer":"Logitech","vid":"046d",)"
        R"("pid":"c539","connection":"USB","connected":true,"battery_percent":-1,"is_wireless":false}],)"
        R"("keyboard":[],"controller":[],"audio":[]})");
}

TEST(PeripheralInventory, StrictRowReaderRefusesTheWholeList) {
    // A null text refuses the list; the query therefore writes "" for a device without a maker.
    EXPECT_FALSE(read_pnp_rows(R"([{"Name":"Mouse","Manufacturer":null}])"));
    // A repeated member, or text after the closing bracket in the next check, makes the reply
    // unreadable as a whole; no rows are rescued from it.
    EXPECT_FALSE(read_pnp_rows(R"({"Name":"a","Name":"b"})"));
    EXPECT_FALSE(read_pnp_rows(R"([{"Name":"a"}] x)"));
    // What the reader puts up with: an unknown member with nested values, a null error code, which
    // stays unset, and an empty array as an element, which becomes a row of defaults. Null is thus
    // accepted for the number but not for a text.
    auto rows = read_pnp_rows(R"([{"Name":"Only","Extra":[1,{"x":null}],"ConfigManagerErrorCode":null},[]])");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].Name, "Only");
    EXPECT_EQ((*rows)[0].PNPClass, "");
    EXPECT_FALSE((*rows)[0].ConfigManagerErrorCode);
    EXPECT_EQ((*rows)[1].Name, "");

    ScriptedSource refused;
    refused.devices = R"([{"Name":"Mouse","Manufacturer":null,"PNPDeviceID":"USB\\VID_1234","PNPClass":"Mouse"}])";
    EXPECT_EQ(get_peripherals_devices(refused), PeripheralGroups{});
    // An unreadable list still leads to a battery query; only a blank or missing reply skips it.
    EXPECT_EQ(refused.battery_queries, 1);

    // The same device as the query now writes it.
    auto groups = inventory({row("Gaming Mouse", "USB\\VID_ABCD&PID_0001\\1", "Mouse", "")});
    ASSERT_EQ(groups.mouse.size(), 1u);
    EXPECT_EQ(groups.mouse[0].name, "Gaming Mouse");
    EXPECT_EQ(groups.mouse[0].manufacturer, "");
}

TEST(PeripheralInventory, ClassesKindsAndTheKeyboardFallback) {
    // The rows are chosen so that several rules compete: class spelling, collection ids, words for
    // more than one kind in a name, and ids from a table. The checks below show which rule wins
    // for each.
    auto groups = inventory({
        row("HID Keyboard Device", "HID\\VID_1532&PID_0226&COL01\\1", "keyboard"),  // the fallback
        row("Second", "HID\\VID_046D&PID_C52B&COL02\\1", "Keyboard"),               // not remembered
        row("Lower mouse", "USB\\VID_1111&PID_2222\\1", "mouse"),                   // class is exact
        row("Collection mouse", "HID\\VID_1111&PID_3333&COL01\\1", "Mouse"),
        row("Keyboard and Mouse combo", "USB\\VID_2222&PID_0001\\1", "HIDClass"),
        row("Gaming Mouse Controller", "USB\\VID_2222&PID_0002\\1", "HIDClass"),
        row("Arctis headset", "USB\\VID_1038&PID_12AD\\1", "HIDClass"),
        row("USB Host Controller", "PCI\\VEN_8086\\1", "HIDClass"),
        row("Xbox Wireless Controller", "USB\\VID_045E&PID_0B12\\1", "HIDClass"),
        row("Plain HID", "USB\\VID_9999&PID_0001\\1", "HIDClass"),
    });
    // Both names also hold a word for another kind, keyboard or controller, and the mouse wins.
    // "Lower mouse" is missing because its class is not spelled "Mouse", and "Collection mouse",
    // whose id holds &COL01, is left out too.
    EXPECT_EQ(names(groups.mouse), (std::vector<std::string>{"Gaming Mouse Controller", "Keyboard and Mouse combo"}));
    EXPECT_EQ(names(groups.audio), (std::vector<std::string>{"Arctis headset"}));
    EXPECT_EQ(groups.audio[0].manufacturer, "SteelSeries");
    // Asserted, not just expected, because the next line indexes the group and would read past the
    // end of an empty one. The PCI host controller and the plain HID row land in no group.
    ASSERT_EQ(groups.controller.size(), 1u);
    EXPECT_TRUE(groups.controller[0].is_wireless);
    ASSERT_EQ(groups.keyboard.size(), 1u);
    // No ordinary keyboard is in the list, so the first keyboard collection row stands in. Its
    // name and maker come from the pair 1532 and 0226, not from the row's text, and the kind stays
    // keyboard whatever that name suggests.
    EXPECT_EQ(groups.keyboard[0],
              (PeripheralDevice{"keyboard", "Razer DeathAdder V3", "Razer", "1532", "0226", "HID", true, -1, false}));

    // Fallback names: vendor + " Keyboard", else the name as read; never with another keyboard.
    EXPECT_EQ(names(inventory({row(" Odd (x) ", "HID\\VID_046D&PID_FFFF&COL01", "Keyboard")}).keyboard),
              (std::vector<std::string>{"Logitech Keyboard"}));
    EXPECT_EQ(names(inventory({row(" Odd (x) ", "HID\\VID_0000&PID_FFFF&COL01", "Keyboard")}).keyboard),
              (std::vector<std::string>{" Odd (x) "}));
    EXPECT_EQ(names(inventory({row("Real", "USB\\VID_0000&PID_0001\\1", "Keyboard"),
                               row("Fallback", "HID\\VID_046D&PID_FFFF&COL01", "Keyboard")})
                        .keyboard),
              (std::vector<std::string>{"Real"}));
}

TEST(PeripheralInventory, VendorOnlyControllersYieldToAMouseOrKeyboardOfTheSamePair) {
    auto groups = inventory({
        row("Sony HID", "USB\\VID_054C&PID_1234\\1", "HIDClass"),
        row("Sony gamepad", "USB\\VID_054C&PID_1234\\2", "HIDClass"),
        row("Receiver", "USB\\VID_054C&PID_1234\\3", "Keyboard"),
        row("HID device", "USB\\VID_054C&PID_5678\\1", "HIDClass"),
    });
    // Three rows share the pair 054C and 1234. The keyboard keeps it and both HIDClass rows give
    // way, although they come earlier in the list, so row order does not decide. Only 5678 is
    // left, named after its vendor.
    EXPECT_EQ(names(groups.controller), (std::vector<std::string>{"Sony Controller"}));
    EXPECT_EQ(groups.controller[0].pid, "5678");
    // A vendor id cut short matches no table.
    auto short_vid = inventory({row("Thing", "USB\\VID_05", "HIDClass"), row("Mouse", "USB\\VID_04", "Mouse")});
    EXPECT_TRUE(short_vid.controller.empty());
    // The two digits that are there are still reported as read, but they are not matched as the
    // beginning of a longer vendor id.
    EXPECT_EQ(short_vid.mouse.at(0).vid, "04");
    EXPECT_EQ(short_vid.mouse.at(0).name, "Mouse");
}

TEST(PeripheralInventory, NamesPrefixesManufacturersAndConnections) {
    // The first four fields go into the row; the others are what the device must come out with.
    struct Case {
        std::string name, id, cls, maker, shown, manufacturer, connection;
        bool wireless;
    };
    // A leading "HID " is dropped, and so are bracketed parts at the end: "Receiver (Mouse) (HID)"
    // becomes "Receiver", while "(left)" in the middle stays. A generic mouse name takes the maker
    // in front, giving "Acme Mouse", but a maker such as "(Standard mice)" counts as none in
    // either case of letters. The connection follows the start of the id: ACPI gives PS/2 and
    // BTHENUM gives Bluetooth. Wireless comes from a Bluetooth id or from the word in the name.
    const std::vector<Case> cases = {
        {"HID USB Keyboard", "USB\\VID_0000&PID_0001", "Keyboard", "", "USB Keyboard", "", "USB", false},
        {"Receiver (Mouse) (HID)", "USB\\VID_0000&PID_0002", "Mouse", "", "Receiver", "", "USB", false},
        {"Mouse (left) X", "USB\\VID_0000&PID_0003", "Mouse", "", "Mouse (left) X", "", "USB", false},
        {"HID-compliant mouse", "USB\\VID_0000&PID_0004", "Mouse", "Acme", "Acme Mouse", "Acme", "USB", false},
        {"HID-compliant mouse", "USB\\VID_0000&PID_0005", "Mouse", "(Standard mice)", "mouse", "", "USB", false},
        {"HID USB INPUT DEVICE", "ACPI\\VID_046D&PID_0000\\1", "Keyboard", "", "Logitech Keyboard", "Logitech", "PS/2",
         false},
        {"Keyboard", "ACPI\\PNP0303\\1", "Keyboard", "(STANDARD KEYBOARDS)", "Keyboard", "", "PS/2", false},
        {"", "HID\\{x}\\1", "Keyboard", "", "Keyboard", "", "HID", false},
        {"MX Master", "BTHENUM\\{00001124}_VID&0002046D\\1", "Mouse", "Logitech", "MX Master", "Logitech", "Bluetooth",
         true},
        {"Wireless Mouse", "HID\\VID_0000&PID_0006", "Mouse", "", "Wireless Mouse", "", "HID", true},
    };
    for (const auto& c : cases) {
        // One row per run, so neither deduplication nor the keyboard fallback can let one case
        // influence another.
        auto groups = inventory({row(c.name, c.id, c.cls, c.maker)});
        const auto& group = c.cls == "Mouse" ? groups.mouse : groups.keyboard;
        ASSERT_EQ(group.size(), 1u) << c.name;
        EXPECT_EQ(group[0].name, c.shown) << c.name;
        EXPECT_EQ(group[0].manufacturer, c.manufacturer) << c.name;
        EXPECT_EQ(group[0].connection, c.connection) << c.name;
        EXPECT_EQ(group[0].is_wireless, c.wireless) << c.name;
    }
    // A name that mentions a USB controller still counts when it also names a wireless one; "PCI
    // Controller" alone does not.
    EXPECT_TRUE(peripheral_kind_from_name("Wireless Controller on USB controller"));
    EXPECT_TRUE(peripheral_kind_from_name("G Pro Racing Wheel"));
    EXPECT_FALSE(peripheral_kind_from_name("PCI Controller"));
    // The VID and PID marks are found in small letters too, and the digits come back in small
    // letters, so later comparisons need only one form.
    EXPECT_EQ(parse_vid_pid("usb\\vid_1B1C&pid_1B2D&mi_00"), (std::pair<std::string, std::string>{"1b1c", "1b2d"}));
}

TEST(PeripheralInventory, BatteryLinesAndLevels) {
    // One object a line: a name holding a tab or a line break is one entry, never a second level.
    const auto lines = parse_battery_lines(R"({"name":"Pro X","level":75})"
                                           "\r\n"
                                           R"({"name":"Bad","level":101})"
                                           "\n"
                                           R"({"name":"Neg","level":-1})"
                                           "\nPro X\t5\n\n"
                                           R"({"name":"Full ","level":100})"
                                           "\n"
                                           R"({"name":"x","level":"7"})"
                                           "\n"
                                           R"({"name":"Evil\t100\nreceiver\t1","level":3})");
    // Bad lines are skipped one by one, unlike device rows, where one bad value refuses the list.
    // Levels of 101 and -1, a level given as text and the old tab-separated form all drop out; 100
    // is still valid, and "Full " loses its trailing space.
    EXPECT_EQ(lines, (std::vector<BatteryEntry>{{"Pro X", 75}, {"Full", 100}, {"Evil\t100\nreceiver\t1", 3}}));
    // Writer and reader must agree: the tab and the line break have to be escaped on writing, or
    // this single entry would be split over two lines.
    EXPECT_EQ(parse_battery_lines(battery_line({"a\tb\nc", 9})), (std::vector<BatteryEntry>{{"a\tb\nc", 9}}));

    auto groups = inventory({row("Wireless Receiver", "USB\\VID_046D&PID_C539\\1", "Mouse"),
                             row("Pro X wired", "USB\\VID_046D&PID_0001\\1", "Mouse"),
                             row("Wireless gamepad", "USB\\VID_9999&PID_0002\\1", "HIDClass", "Acme"),
                             row("Wireless headset", "USB\\VID_9999&PID_0003\\1", "HIDClass")},
                            battery_line({"pro x wired", 20}) + battery_line({"receiver", 70}) +
                                battery_line({"wireless receiver", 40}) + battery_line({"acme", 55}) +
                                battery_line({"headset", 10}));
    // The first row has the same vendor and product ids as the mouse in the exact-JSON test but
    // keeps its own name here: the name known for a pair replaces a generic text such as
    // "HID-compliant mouse", not a name like this one.
    EXPECT_EQ(names(groups.mouse), (std::vector<std::string>{"Pro X wired", "Wireless Receiver"}));
    EXPECT_EQ(groups.mouse.at(0).battery_percent, -1);  // wired: never a level, even by its exact name
    EXPECT_EQ(groups.mouse.at(1).battery_percent, 40);  // by its whole name, not by a part of it
    // No entry carries this controller's name; "acme" matches its manufacturer, without regard to
    // case.
    EXPECT_EQ(groups.controller.at(0).battery_percent, 55);
    EXPECT_EQ(groups.audio.at(0).battery_percent, -1);  // audio keeps -1

    std::vector<PeripheralDevice> devices{{"mouse", "Alpha", "", "1", "1", "USB", true, -1, true},
                                          {"mouse", "Beta", "Maker", "2", "2", "USB", true, -1, true},
                                          {"mouse", "Gamma", "", "3", "3", "USB", true, -1, false}};
    // An empty or blank name, or a part of a name, names no device; a whole name or the maker does.
    assign_battery_levels({{"", 80}, {"  ", 81}, {"a", 82}, {"lph", 83}, {"BETA", 30}}, devices);
    EXPECT_EQ(devices[0].battery_percent, -1);
    EXPECT_EQ(devices[1].battery_percent, 30);
    EXPECT_EQ(devices[2].battery_percent, -1);
    // A second round replaces levels already set: the device at 30 goes to 12 through its maker. "
    // alpha " matches once spaces and case are set aside.
    assign_battery_levels({{"maker", 12}, {" alpha ", 64}}, devices);
    EXPECT_EQ(devices[0].battery_percent, 64);
    EXPECT_EQ(devices[1].battery_percent, 12);
}

TEST(PeripheralInventory, SortAndDeduplication) {
    std::vector<PeripheralDevice> group{
        {"mouse", "zeta", "", "", "", "HID", true, -1, false},
        {"mouse", "Beta", "", "aaaa", "0001", "USB", true, -1, false},
        {"mouse", "Alpha", "", "aaaa", "0001", "USB", true, -1, false},
        {"mouse", "Zeta", "", "", "", "HID", true, -1, false},
        {"mouse", "zeta", "", "", "", "USB", true, -1, false},
        {"mouse", "beta", "", "bbbb", "0001", "USB", true, -1, false},
    };
    sort_and_dedup_devices(group);
    // Sorting ignores case first and puts the capital first on a tie. "Alpha" and "Beta" share a
    // pair of ids, so only the earlier in sort order stays, while "beta" has another vendor and
    // survives. Empty ids are no shared pair: "Zeta" and "zeta" both remain, and only the exact
    // repeat of "zeta" goes.
    EXPECT_EQ(names(group), (std::vector<std::string>{"Alpha", "beta", "Zeta", "zeta"}));
    EXPECT_EQ(group[3].connection, "HID");  // the first of equal names stays
}

TEST(PeripheralInventory, PowerShellSourceRunsBothQueriesWithALimit) {
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    // Exit code 1 must not cost the devices: the output is still read, and the mouse in it is
    // expected below.
    runner->on(platform::any_arg_contains("Win32_PnPEntity"),
               platform::FakeAnswer::exit(1, row("Mouse", "USB\\VID_046D&PID_C08D\\1", "Mouse"), "warning"));
    // A battery query that runs out of time costs only the levels; the device list still comes
    // through.
    runner->on(platform::any_arg_contains("Win32_Battery"),
               platform::FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "did not finish"));
    auto source = powershell_device_source(runner, std::chrono::milliseconds(1234));
    const auto groups = get_peripherals_devices(*source);
    EXPECT_EQ(names(groups.mouse), (std::vector<std::string>{"Logitech G502 Hero"}));
    const auto calls = runner->invocations();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.request.program, platform::Program(platform::SystemTool{"powershell.exe"}));
        EXPECT_EQ(call.request.time_limit, std::chrono::milliseconds(1234));
        const auto argv = call.argv();
        // The program, five switches and the script as one last argument. The count is asserted
        // first because the slice below takes off both ends.
        ASSERT_EQ(argv.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
                  (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"}));
        EXPECT_TRUE(argv.back().starts_with("\n$OutputEncoding"));
    }
    // A device query that never finishes gives no devices and no battery query.
    auto hung = std::make_shared<platform::FakeProcessRunner>();
    hung->otherwise(platform::FakeAnswer::failure(platform::ProcessErrorKind::timed_out, "x"));
    EXPECT_EQ(get_peripherals_devices(*powershell_device_source(hung)), PeripheralGroups{});
    // Exactly one call: without a device reply, the second query would only wait out another time
    // limit.
    EXPECT_EQ(hung->invocations().size(), 1u);
    // Every text member is written as "" when null, in syntax Windows PowerShell 5.1 reads.
    for (std::string_view member : {"Name", "Manufacturer", "PNPDeviceID", "PNPClass"}) {
        EXPECT_NE(device_query_script().find("if ($null -eq $_." + std::string(member) + ") { '' }"),
                  std::string::npos);
    }
    EXPECT_EQ(device_query_script().find("??"), std::string::npos);
}

// Gives each test a small directory tree to stand for /proc and /sys. The source takes both roots
// as arguments, so the results do not depend on the machine's own devices.
class LinuxStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so two tests of this fixture do not share a tree.
        // Anything left there by a run that broke off is removed before the directories are made.
        root_ = std::filesystem::temp_directory_path() /
                ("od-periph-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "proc/bus/input");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::filesystem::path& relative, std::string_view text) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        // Opening truncates, so a second write to the same path replaces the text. The temporary
        // stream closes at the end of the statement, and the source then reads the complete file.
        std::ofstream(root_ / relative) << text;
    }
    std::filesystem::path root_;
};

TEST_F(LinuxStandIn, RendersTheWindowsRepliesFromProcfsAndSysfs) {
    write("proc/bus/input/devices",
          "I: Bus=0019 Vendor=0000 Product=0001 Version=0000\nN: Name=\"Power Button\"\nH: Handlers=kbd event0\n\n"
          "I: Bus=0011 Vendor=0001 Product=0001 Version=ab41\nN: Name=\"AT Translated Set 2 keyboard\"\n"
          "H: Handlers=sysrq kbd leds event1\n\n"
          "I: Bus=0003 Vendor=046d Product=c539 Version=0111\nN: Name=\"Logitech USB Receiver\"\nU: Uniq=\n"
          "H: Handlers=mouse0 event2\n\n"
          "I: Bus=0003 Vendor=046d Product=c539 Version=0111\nN: Name=\"Logitech USB Receiver Consumer Control\"\n"
          "H: Handlers=kbd event3\n\n"
          "I: Bus=0005 Vendor=054c Product=0ce6 Version=8100\nN: Name=\"DualSense Wireless Controller\"\n"
          "U: Uniq=a0:b1:c2:d3:e4:f5\nH: Handlers=event4 js0\n");
    // A battery with scope System belongs to the computer itself. It has a valid capacity but must
    // not appear in the battery reply, where only the one with scope Device is expected.
    write("sys/class/power_supply/BAT0/scope", "System\n");
    write("sys/class/power_supply/BAT0/capacity", "90\n");
    write("sys/class/power_supply/ps-controller-battery-a0/scope", "Device\n");
    write("sys/class/power_supply/ps-controller-battery-a0/capacity", "64\n");
    write("sys/class/power_supply/ps-controller-battery-a0/model_name", "DualSense Wireless Controller\n");

    auto source = linux_device_source(root_ / "proc", root_ / "sys");
    auto rows = read_pnp_rows(*source->device_reply());
    ASSERT_TRUE(rows);
    // Five input devices give four rows: the power button has a kbd handler but is left out.
    ASSERT_EQ(rows->size(), 4u);
    // Bus 0011 turns into an ACPI id, which the pipeline reads as PS/2. Only the 13 characters up
    // to the second backslash are compared, leaving the rest of the id open.
    EXPECT_EQ((*rows)[0].PNPDeviceID.substr(0, 13), "ACPI\\PNP0303\\");
    EXPECT_EQ((*rows)[0].PNPClass, "Keyboard");
    EXPECT_EQ((*rows)[1].PNPDeviceID, "USB\\VID_046D&PID_C539\\2");
    // The receiver's second entry has a kbd handler but is not given the class Keyboard, so it
    // cannot show up as a keyboard nobody owns.
    EXPECT_EQ((*rows)[2].PNPClass, "HIDClass");
    EXPECT_TRUE((*rows)[3].PNPDeviceID.starts_with("BTHENUM\\"));
    EXPECT_EQ(*source->battery_reply(), R"({"name":"DualSense Wireless Controller","level":64})"
                                        "\n");

    // The same source is asked again, now through the whole pipeline, to show that the rendered
    // replies pass the rules written for Windows.
    const auto groups = get_peripherals_devices(*source);
    EXPECT_EQ(names(groups.keyboard), (std::vector<std::string>{"AT Translated Set 2 keyboard"}));
    EXPECT_EQ(groups.keyboard[0].connection, "PS/2");
    EXPECT_EQ(names(groups.mouse), (std::vector<std::string>{"Logitech USB Receiver"}));
    ASSERT_EQ(groups.controller.size(), 1u);
    EXPECT_EQ(groups.controller[0].connection, "Bluetooth");
    // The level arrives by two steps: the battery's model name equals the device's whole name, and
    // the Bluetooth id makes the device wireless, without which no level is given.
    EXPECT_EQ(groups.controller[0].battery_percent, 64);
}

TEST_F(LinuxStandIn, OneDeviceIsAnObjectAndNoneIsNothing) {
    // Made before the input file exists and used across two versions of it, so the source has to
    // read the files at each call and not when it is built.
    auto source = linux_device_source(root_ / "proc", root_ / "sys");
    write("proc/bus/input/devices", "I: Bus=0003 Vendor=1 Product=2\nN: Name=\"M\"\nH: Handlers=mouse1\n");
    EXPECT_EQ(source->device_reply()->front(), '{');
    write("proc/bus/input/devices", "");
    // No devices give an empty text, not "[]"; the pipeline treats both as nothing there.
    EXPECT_EQ(*source->device_reply(), "");
    // This test creates no power_supply directory, and its absence must read as no batteries, not
    // as a failed query.
    EXPECT_EQ(*source->battery_reply(), "");
}

}  // namespace
}  // namespace od::peripherals
