#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "controller/controller_hid.h"
#include "platform/clock.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/controller_fakes.h"
#include "platform/hid.h"
#include "platform/file_fixture.h"

namespace od::controller {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// ---- Decoding ------------------------------------------------------------------------------------

// A report with every stick at rest, triggers released, and the two button bytes given; the
// layout's offsets place them.
Bytes dualsense_usb(std::uint8_t b0, std::uint8_t b1) { return {0x01, 128, 128, 128, 128, 0, 0, 0, b0, b1}; }

TEST(PlayStationDecode, EachRowOfTheLayoutTable) {
    struct Case {
        const char* what;
        bool dualsense, bluetooth;
        Bytes report;
        std::optional<std::uint16_t> buttons;  // nothing: skipped
    };
    const Case cases[] = {
        {"DualSense USB 0x01, B0 0x21 (hat 1 and cross)", true, false, dualsense_usb(0x21, 0), 0x1009},
        {"DualSense USB, B1 L1 R1 share options L3 R3", true, false, dualsense_usb(0x08, 0xF3), 0x03F0},
        {"DualSense USB, B1 digital trigger bits unused", true, false, dualsense_usb(0x08, 0x0C), 0x0000},
        {"DualSense USB, square circle triangle, hat 6", true, false, dualsense_usb(0xD6, 0), 0xE004},
        {"DualSense Bluetooth 0x31 from byte 2",
         true,
         true,
         {0x31, 0x99, 128, 128, 128, 128, 0, 0, 0, 0x28, 0},
         0x1000},
        {"DualSense Bluetooth 0x01 in the DualShock layout",
         true,
         true,
         {0x01, 128, 128, 128, 128, 0x28, 0x01, 0, 0, 0},
         0x1100},
        {"DualShock 4 USB 0x01", false, false, {0x01, 128, 128, 128, 128, 0x04, 0x02, 0, 0, 0}, 0x0202},
        {"DualShock 4 Bluetooth 0x11, bit 7 set",
         false,
         true,
         {0x11, 0x80, 0x00, 128, 128, 128, 128, 0x48, 0, 0, 0, 0},
         0x2000},
        {"DualShock 4 Bluetooth 0x19, bit 7 set",
         false,
         true,
         {0x19, 0xC0, 0x00, 128, 128, 128, 128, 0x08, 0, 0, 0, 0},
         0x0000},
        {"DualShock 4 Bluetooth 0x11, bit 7 clear",
         false,
         true,
         {0x11, 0x40, 0x00, 128, 128, 128, 128, 0x40, 0, 0, 0, 0},
         std::nullopt},
        {"DualShock 4 0x11 over USB",
         false,
         false,
         {0x11, 0x80, 0x00, 128, 128, 128, 128, 0x40, 0, 0, 0, 0},
         std::nullopt},
        {"DualSense 0x31 over USB", true, false, {0x31, 0x99, 128, 128, 128, 128, 0, 0, 0, 0x20, 0}, std::nullopt},
        {"payload of 8 bytes", true, false, {0x01, 128, 128, 128, 128, 0, 0, 0, 0x20}, std::nullopt},
        {"0x31 of one byte", true, true, {0x31}, std::nullopt},
        {"empty", true, false, {}, std::nullopt},
        {"another id", false, false, {0x05, 128, 128, 128, 128, 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto state = decode_playstation_report(c.dualsense, c.bluetooth, c.report);
        ASSERT_EQ(state.has_value(), c.buttons.has_value()) << c.what;
        if (state) {
            EXPECT_EQ(state->buttons, *c.buttons) << c.what;
        }
    }
}

TEST(PlayStationDecode, SticksAndTriggersTurnUpPositive) {
    // DualShock layout: sticks 0-3, triggers at 7 and 8 of the payload.
    auto state = decode_playstation_report(false, false, Bytes{0x01, 0, 0, 255, 255, 0x08, 0, 0, 255, 0});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->left_x, -1.0);
    EXPECT_EQ(state->left_y, 1.0);  // byte 0 is pushed up
    EXPECT_EQ(state->right_x, 1.0);
    EXPECT_EQ(state->right_y, -1.0);
    EXPECT_EQ(state->left_trigger, 1.0);
    EXPECT_EQ(state->right_trigger, 0.0);
    auto rest = decode_playstation_report(true, false, Bytes{0x01, 128, 128, 64, 192, 0, 51, 0, 0x08, 0});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->left_x, 0.0);
    EXPECT_EQ(rest->left_y, 0.0);
    EXPECT_EQ(rest->right_x, -0.5);
    EXPECT_EQ(rest->right_y, -64 / 127.0);
    EXPECT_EQ(rest->right_trigger, 0.2);
}

TEST(PlayStationDecode, BluetoothByPath) {
    EXPECT_TRUE(is_bluetooth_pad_path(R"(\\?\HID#{00001124-0000-1000-8000-00805F9B34FB}_VID&0002054C&PID_09CC)"));
    EXPECT_TRUE(is_bluetooth_pad_path(R"(\\?\HID#BTHLEDevice#1)"));
    EXPECT_TRUE(is_bluetooth_pad_path(R"(\\?\hid#x_VID&0002054C_pid&0ce6)"));
    EXPECT_FALSE(is_bluetooth_pad_path(R"(\\?\HID#VID_054C&PID_0CE6&MI_03#7&1)"));
}

TEST(XInputSlots, ConversionsAndResults) {
    struct Case {
        std::int16_t value;
        double expected;
    };
    for (auto [value, expected] : {Case{-32768, -1.0}, Case{32767, 1.0}, Case{0, 0.0}, Case{-16384, -0.5}}) {
        EXPECT_EQ(xinput_thumb(value), expected) << value;
    }
    auto xinput = std::make_shared<platform::FakeXInput>();
    auto clock = std::make_shared<platform::FakeClock>();
    ControllerInput input(xinput, std::make_shared<platform::FakeHidDevices>(), clock);
    xinput->set_state(1, {77, 0x1010, 255, 0, -32768, 32767, 0, 0});
    xinput->set_result(2, 5);
    auto pad = input.read(1);
    ASSERT_TRUE(pad);
    ControllerState want{1, 77, {-1.0, 1.0}, {0.0, 0.0}, {1.0, 0.0}, 0x1010, "xinput", "Xbox / XInput", false};
    EXPECT_EQ(*pad, want);
    EXPECT_EQ(input.read(0).error(), "Controller disconnected");
    EXPECT_EQ(input.read(2).error(), "XInput read failed (5)");
    EXPECT_EQ(input.read(8).error(), "Choose a controller slot from 1 to 8");
    EXPECT_EQ(input.read(7).error(), "Controller disconnected");
    EXPECT_EQ(json::to_json(*pad), R"({"slot":1,"packet":77,"left":[-1.0,1.0],"right":[0.0,0.0],"triggers":[1.0,0.0],)"
                                   R"("buttons":4112,"kind":"xinput","name":"Xbox / XInput","bluetooth":false})");
}

// ---- The pad table ---------------------------------------------------------------------------------

platform::HidInterfaceInfo pad_interface(std::string path, std::uint16_t product = 0x0CE6, std::uint32_t length = 64,
                                         std::uint16_t usage = 0x05) {
    return {{std::move(path), kSonyVendorId, product}, 0x01, usage, length};
}

struct PadRig {
    std::shared_ptr<platform::FakeXInput> xinput = std::make_shared<platform::FakeXInput>();
    std::shared_ptr<platform::FakeHidDevices> hid = std::make_shared<platform::FakeHidDevices>();
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    ControllerInput input{xinput, hid, clock};

    // Feeds one report and waits until its reader has dealt with it.
    void feed(const std::string& path, Bytes report) {
        hid->push_report(path, std::move(report));
        ASSERT_TRUE(hid->wait_drained(path));
    }
    std::string error(std::uint32_t slot) {
        auto state = input.read(slot);
        return state ? "live" : state.error();
    }
    void unplug(const std::string& path) {
        hid->disconnect(path);
        ASSERT_TRUE(hid->wait_closed(path));
    }
};

const std::string kPadA = R"(\\?\HID#VID_054C&PID_0CE6#a)";

TEST(PadTable, WaitingLiveStaleAndDisconnected) {
    PadRig rig;
    rig.hid->set_interfaces({pad_interface(kPadA)});
    EXPECT_TRUE(rig.input.list().empty());
    EXPECT_EQ(rig.hid->opens(kPadA), 1u);
    EXPECT_EQ(rig.error(4), "Waiting for the PlayStation controller");

    rig.feed(kPadA, dualsense_usb(0x21, 0));
    auto state = rig.input.read(4);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->packet, 1u);
    EXPECT_EQ(state->buttons, 0x1009);
    EXPECT_EQ(state->kind, "ps5");
    EXPECT_EQ(state->name, "DualSense (PS5)");
    EXPECT_FALSE(state->bluetooth);
    EXPECT_EQ(rig.input.list().size(), 1u);

    rig.clock->advance(999ms);
    EXPECT_EQ(rig.error(4), "live");
    rig.clock->advance(1ms);
    EXPECT_EQ(rig.error(4), "The PlayStation controller stopped sending data");
    rig.feed(kPadA, dualsense_usb(0x08, 0));
    EXPECT_EQ(rig.input.read(4)->packet, 2u);

    rig.unplug(kPadA);
    EXPECT_EQ(rig.error(4), "Controller disconnected");
}

TEST(PadTable, ScansAtMostOncePerInterval) {
    PadRig rig;
    rig.hid->set_interfaces({pad_interface(kPadA)});
    rig.input.list();
    const std::size_t xinput_calls = rig.xinput->calls();
    rig.clock->advance(1s);
    rig.input.list();
    EXPECT_EQ(rig.hid->enumerations(), 1u);
    EXPECT_EQ(rig.xinput->calls(), xinput_calls + 4);  // every slot is still read

    // The same pad reported in another letter case is not opened twice.
    rig.hid->set_interfaces({pad_interface(R"(\\?\hid#vid_054c&pid_0ce6#A)")});
    rig.clock->advance(500ms);
    rig.input.list();
    EXPECT_EQ(rig.hid->enumerations(), 2u);
    EXPECT_EQ(rig.hid->opens(R"(\\?\hid#vid_054c&pid_0ce6#A)"), 0u);

    // Unplugged, its entry is emptied by the next scan that runs, and a pad coming back is
    // opened afresh.
    rig.unplug(kPadA);
    rig.hid->set_interfaces({pad_interface(kPadA)});
    rig.clock->advance(1499ms);
    rig.input.list();
    EXPECT_EQ(rig.hid->opens(kPadA), 1u);
    rig.clock->advance(1ms);
    rig.input.list();
    EXPECT_EQ(rig.hid->opens(kPadA), 2u);
    EXPECT_EQ(rig.error(4), "Waiting for the PlayStation controller");
}

TEST(PadTable, AFifthPadWaitsForAFreeEntry) {
    PadRig rig;
    std::vector<platform::HidInterfaceInfo> pads;
    for (char c = 'a'; c <= 'e'; ++c)
        pads.push_back(pad_interface(std::string(R"(\\?\HID#VID_054C&PID_05C4#)") + c, 0x05C4));
    rig.hid->set_interfaces(pads);
    rig.input.list();
    EXPECT_EQ(rig.hid->opens(pads[3].identity.path), 1u);
    EXPECT_EQ(rig.hid->opens(pads[4].identity.path), 0u);
    rig.feed(pads[2].identity.path, {0x01, 128, 128, 128, 128, 0x08, 0, 0, 0, 0});
    EXPECT_EQ(rig.input.read(6)->name, "DualShock 4 (PS4)");

    rig.unplug(pads[1].identity.path);
    pads.erase(pads.begin() + 1);
    rig.hid->set_interfaces(pads);
    rig.clock->advance(1500ms);
    rig.input.list();
    EXPECT_EQ(rig.hid->opens(pads[3].identity.path), 1u);
    rig.feed(pads[3].identity.path, {0x01, 128, 128, 128, 128, 0x08, 0, 0, 0, 0});
    EXPECT_EQ(rig.error(5), "live");  // the entry the unplugged pad left
}

TEST(PadTable, CandidatesAndTheirBluetoothFlag) {
    PadRig rig;
    rig.hid->set_interfaces({
        pad_interface(R"(\\?\HID#VID_054C&PID_0CE6&IG_00#x)"),                 // XInput's interface
        pad_interface(R"(\\?\HID#VID_054C&PID_0CE6#keys)", 0x0CE6, 64, 0x06),  // not a game pad
        pad_interface(R"(\\?\HID#VID_054C&PID_1234#other)", 0x1234),           // not a supported pad
        pad_interface(R"(\\?\HID#VID_054C&PID_0CE6#bt)", 0x0CE6, 78),          // longer: Bluetooth
        pad_interface(R"(\\?\HID#BTHLEDevice#short)", 0x0DF2, 48),             // shorter: by its path
        pad_interface(R"(\\?\HID#VID_054C&PID_0BA0#adapter)", 0x0BA0, 64),
    });
    rig.hid->fail_open(R"(\\?\HID#VID_054C&PID_0CE6#bt)");
    rig.input.list();
    EXPECT_EQ(rig.hid->opens(R"(\\?\HID#VID_054C&PID_0CE6&IG_00#x)"), 0u);
    EXPECT_EQ(rig.hid->opens(R"(\\?\HID#VID_054C&PID_0CE6#keys)"), 0u);
    EXPECT_EQ(rig.hid->opens(R"(\\?\HID#VID_054C&PID_1234#other)"), 0u);
    EXPECT_EQ(rig.hid->opens(R"(\\?\HID#VID_054C&PID_0CE6#bt)"), 1u);  // tried, refused, skipped

    // Entry 0: the short Bluetooth DualSense Edge, entry 1: the adapter.
    rig.feed(R"(\\?\HID#BTHLEDevice#short)", {0x31, 0, 128, 128, 128, 128, 0, 0, 0, 0x08, 0});
    auto edge = rig.input.read(4);
    ASSERT_TRUE(edge);
    EXPECT_TRUE(edge->bluetooth);
    EXPECT_EQ(edge->name, "DualSense Edge (PS5)");

    // The adapter's reports without a pad (byte 31 bit 2) are not decoded.
    const std::string adapter = R"(\\?\HID#VID_054C&PID_0BA0#adapter)";
    Bytes empty(64, 0);
    empty[0] = 0x01;
    empty[31] = 0x04;
    rig.feed(adapter, empty);
    EXPECT_EQ(rig.error(5), "Waiting for the PlayStation controller");
    Bytes paired = empty;
    paired[31] = 0;
    paired[5] = 0x08;
    rig.feed(adapter, paired);
    EXPECT_EQ(rig.input.read(5)->name, "DualShock 4 (PS4) \u00b7 adaptador");
    rig.clock->advance(2s);
    rig.feed(adapter, empty);
    EXPECT_EQ(rig.error(5), "The PlayStation controller stopped sending data");
}

// ---- Report descriptors and the hidraw stand-in ------------------------------------------------------

// Game pad, report 0x01 of 63 bytes input, report 0x02 of 40 bytes feature (not counted).
const Bytes kPadDescriptor = {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
                              0x3F, 0x81, 0x02, 0x85, 0x02, 0x95, 0x28, 0xB1, 0x02, 0xC0};

TEST(HidDescriptor, UsageAndInputLengthAsWindowsCounts) {
    auto facts = platform::read_hid_report_descriptor(kPadDescriptor);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->usage_page, 0x01);
    EXPECT_EQ(facts->usage, 0x05);
    EXPECT_EQ(facts->input_report_length, 64u);
    EXPECT_TRUE(facts->has_report_ids);

    // No report ids: 6 bits plus 2 of padding, then 16 bits: 3 bytes and the id byte Windows adds.
    const Bytes plain = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x06, 0x81, 0x02,
                         0x95, 0x02, 0x81, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0xC0};
    facts = platform::read_hid_report_descriptor(plain);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->usage, 0x04);
    EXPECT_EQ(facts->input_report_length, 4u);
    EXPECT_FALSE(facts->has_report_ids);

    EXPECT_FALSE(platform::read_hid_report_descriptor(Bytes{0x05, 0x01, 0x09}));        // ends inside an item
    EXPECT_FALSE(platform::read_hid_report_descriptor(Bytes{0x05, 0x01, 0x09, 0x05}));  // no collection
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HidrawStandIn, ReadsTheFixtureTreeAndAFifoDevice) {
    platform::file_fixture::TempDir root;
    const auto hidraw = root.path() / "sys/class/hidraw";
    const std::string descriptor(kPadDescriptor.begin(), kPadDescriptor.end());
    write_bytes(hidraw / "hidraw0/device/uevent", "DRIVER=sony\nHID_ID=0003:0000054C:00000CE6\nHID_NAME=pad\n");
    write_bytes(hidraw / "hidraw0/device/report_descriptor", descriptor);
    write_bytes(hidraw / "hidraw1/device/uevent", "HID_ID=0003:0000046D:0000C52B\n");
    write_bytes(hidraw / "hidraw1/device/report_descriptor", descriptor);
    write_bytes(hidraw / "hidraw2/device/uevent", "HID_ID=0018:0000054C:00000CE6\n");  // I2C
    write_bytes(hidraw / "hidraw2/device/report_descriptor", descriptor);
    write_bytes(hidraw / "hidraw3/device/uevent", "HID_ID=0005:0000054C:000009CC\n");  // no descriptor
    std::filesystem::create_directories(root.path() / "dev");
    const auto node = root.path() / "dev/hidraw0";
    ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);

    auto devices = platform::make_hidraw_devices(root.path());
    auto all = devices->enumerate([](const platform::HidIdentity&) { return true; });
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].identity.path, node.string());
    EXPECT_EQ(all[0].identity.product_id, 0x0CE6);
    EXPECT_EQ(all[0].input_report_length, 64u);
    EXPECT_EQ(all[1].identity.vendor_id, 0x046D);

    // The test holds the FIFO's other end, so the reader waits for reports instead of seeing an end.
    const int writer = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto clock = std::shared_ptr<platform::Clock>(platform::default_clock());
    ControllerInput input(std::make_shared<platform::FakeXInput>(), devices, clock);
    input.list();
    Bytes report = dualsense_usb(0x21, 0);
    report.resize(64, 0);
    ASSERT_EQ(::write(writer, report.data(), report.size()), 64);
    std::expected<ControllerState, std::string> state = std::unexpected("none");
    for (int i = 0; i < 500 && !state; ++i) {
        std::this_thread::sleep_for(5ms);
        state = input.read(4);
    }
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->buttons, 0x1009);
    EXPECT_EQ(state->name, "DualSense (PS5)");

    ::close(writer);  // the device goes away
    auto gone = [&] {
        auto now = input.read(4);
        return !now && now.error() == "Controller disconnected";
    };
    for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace od::controller
