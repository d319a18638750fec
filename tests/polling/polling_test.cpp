// The USB polling rate: device-id and argument checks, the request's exact text, the rate rules,
// the runner against a fake adapter program, the Linux stand-in adapter on sysfs trees and the
// adapter script's form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "polling/adapter/sysfs_inventory.h"
#include "polling/polling_rates.h"
#include "polling/polling_request.h"
#include "polling/polling_runner.h"
#include "polling/polling_script.h"
#include "records/json_value.h"

namespace od::polling {
namespace {

namespace fs = std::filesystem;

TEST(PollingRequest, DeviceIds) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The refused rows each break one rule: empty, too long, a space, a forward slash, a non-ASCII
    // letter, another bus, and a prefix cut short.
    const std::vector<Case> cases = {
        {"USB\\VID_046D&PID_C077\\5&1A2B3C4D&0&2", true},
        {"usb\\vid_046d&pid_c077\\1-1.2", true},
        {"USB\\VID_046D&PID_C077&MI_00\\7&{AB}+x:y#z-", true},
        {"", false},
        {"USB\\VID_046D&PID_C077\\" + std::string(241 - 22, 'A'), false},
        {"USB\\VID_046D&PID_C077\\" + std::string(240 - 22, 'A'), true},
        {"USB\\VID_046D&PID_C077\\a b", false},
        {"USB\\VID_046D&PID_C077\\a/b", false},
        {"USB\\VID_046D&PID_C077\\\xC3\xA9", false},
        {"HID\\VID_046D&PID_C077\\1", false},
        {"USB\\VI", false},
    };
    for (const auto& c : cases) EXPECT_EQ(device_id_acceptable(c.id), c.ok) << c.id;
}

TEST(PollingRequest, ApplyArguments) {
    const std::string refused = "Choose an available rate and confirm an input recovery method";
    for (std::uint32_t rate : {125u, 250u, 500u, 1000u}) EXPECT_TRUE(check_apply_arguments(rate, true)) << rate;
    // Values just beside or beyond the four accepted rates are refused, including 2000 and 8000,
    // which are round numbers but not on offer.
    for (std::uint32_t rate : {0u, 124u, 300u, 2000u, 8000u})
        EXPECT_EQ(check_apply_arguments(rate, true).error(), refused);
    // A good rate without the recovery confirmation gives the same message as a bad rate, so
    // callers can't tell the two apart by the text.
    EXPECT_EQ(check_apply_arguments(1000, false).error(), refused);
}

TEST(PollingRequest, TextKeepsKeyOrderAndNulls) {
    // With no device and no rate the keys still appear, as null, and the comparison is on the
    // whole string, so a changed key order or added space fails too.
    auto inspect = build_polling_request(fs::path("/data/app"), "inspect", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(inspect);
    EXPECT_EQ(
        *polling_request_json(*inspect),
        R"({"action":"inspect","backupDir":"/data/app/polling-backups","deviceId":null,"rateHz":null,"recoveryConfirmed":false})");
    auto apply = build_polling_request(fs::path("/d"), "apply", std::string("usb\\vid_1&x"), 500u, true);
    ASSERT_TRUE(apply);
    // The id goes out as the page sent it, not upper-cased.
    EXPECT_EQ(
        *polling_request_json(*apply),
        R"({"action":"apply","backupDir":"/d/polling-backups","deviceId":"usb\\vid_1&x","rateHz":500,"recoveryConfirmed":true})");

    // The space in the id is caught while the request is being built, so no request object exists
    // for a bad id.
    EXPECT_EQ(
        build_polling_request(fs::path("/d"), "restore", std::string("USB\\VID_1 2"), std::nullopt, false).error(),
        "Invalid USB device instance");
    // The folder argument may itself carry an error, and that text must come back unchanged.
    const std::expected<fs::path, std::string> no_folder = std::unexpected(std::string("unknown path"));
    EXPECT_EQ(build_polling_request(no_folder, "inspect", std::nullopt, std::nullopt, false).error(), "unknown path");
    // Building succeeds with a path that isn't UTF-8; the error only appears when the request is
    // turned into JSON, so a caller has to check both results.
    auto bad_path = build_polling_request(fs::path("/d\xFF"), "inspect", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(bad_path);
    EXPECT_EQ(polling_request_json(*bad_path).error(), "path contains invalid UTF-8 characters");
}

// At full speed the interval in milliseconds drops to the power of two below it, capped at 32: 7
// becomes 4 and gives 250 Hz, 255 becomes 32 and gives 31. Low speed uses the steps 8, 16 and 32
// but keeps fractions, and moves to 32 only at 36. High speed is 8000 / 2^(n-1), so interval 4
// gives 1000.
TEST(PollingRates, IntervalsAtEachSpeed) {
    struct Case {
        UsbSpeed speed;
        int interval;
        std::optional<double> hz;
    };
    const std::vector<Case> cases = {
        {UsbSpeed::full, 1, 1000},
        {UsbSpeed::full, 2, 500},
        {UsbSpeed::full, 3, 500},
        {UsbSpeed::full, 4, 250},
        {UsbSpeed::full, 7, 250},
        {UsbSpeed::full, 8, 125},
        {UsbSpeed::full, 15, 125},
        {UsbSpeed::full, 16, 62},
        {UsbSpeed::full, 31, 62},
        {UsbSpeed::full, 32, 31},
        {UsbSpeed::full, 255, 31},
        {UsbSpeed::full, 0, std::nullopt},
        {UsbSpeed::full, 256, std::nullopt},
        {UsbSpeed::low, 10, 125},
        {UsbSpeed::low, 15, 125},
        {UsbSpeed::low, 16, 62.5},
        {UsbSpeed::low, 35, 62.5},
        {UsbSpeed::low, 36, 31.25},
        {UsbSpeed::high, 1, 8000},
        {UsbSpeed::high, 4, 1000},
        {UsbSpeed::high, 11, 7.812},
        {UsbSpeed::high, 12, 3.906},
        {UsbSpeed::high, 16, 0.244},
        {UsbSpeed::high, 17, std::nullopt},
        {UsbSpeed::super, 1, std::nullopt},
    };
    // The doubles are compared exactly, so the rounding is part of the rule: high speed interval
    // 11 is 8000 / 1024 = 7.8125 and must come out as 7.812.
    for (const auto& c : cases)
        EXPECT_EQ(usb_interval_hz(c.speed, c.interval), c.hz) << static_cast<int>(c.speed) << " " << c.interval;
}

TEST(PollingText, CollectChars) {
    // The count is in characters, not bytes: two characters here are three bytes, because the
    // accented letter takes two. Cutting by bytes would split it.
    EXPECT_EQ(text::collect_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(text::collect_chars("abc", 10), "abc");
    EXPECT_EQ(text::collect_chars("", 3), "");
    EXPECT_EQ(text::collect_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

// ---- The runner against the fake adapter -------------------------------------------------

PollingRunner fake_runner(std::string mode, std::chrono::milliseconds limit = kAdapterTimeLimit) {
    // The mode string becomes the fake program's only argument and picks how it behaves, so each
    // test chooses a reply by name. Everything else about the runner stays the same between tests.
    const fs::path program = OD_FAKE_ADAPTER;
    platform::ProcessRunnerConfig config;
    config.allowed_folders.push_back(program.parent_path());
    PollingRunner runner;
    runner.processes = platform::make_process_runner(std::move(config));
    // The path and mode are captured by value because the lambda leaves this function inside the
    // returned runner.
    runner.locate = [program, mode]() -> std::expected<AdapterLaunch, std::string> {
        AdapterLaunch launch;
        launch.program = platform::ProgramPath{program};
        launch.args = {mode};
        // The echo mode reports this variable back as "modules", which is how a test can tell that
        // the launch environment reached the child.
        launch.env.emplace_back("PSModulePath", "/modules");
        return launch;
    };
    runner.script = "Write-Output 'x'\n";
    runner.time_limit = limit;
    return runner;
}

// Dereferencing without a check is fine for these fixed arguments, since the folder is a plain
// path and there is no device id to refuse.
PollingRequest inspect_request() {
    return *build_polling_request(fs::path("/data"), "inspect", std::nullopt, std::nullopt, false);
}

TEST(PollingRunner, HandsTheRequestAndScriptOver) {
    auto reply = run_polling_adapter(fake_runner("echo"), inspect_request());
    ASSERT_TRUE(reply) << reply.error();
    auto value = json::parse(*reply);
    ASSERT_TRUE(value);
    // The fake returns the request as a JSON string inside its reply, so this compares the exact
    // text that was handed over and not just equal values.
    EXPECT_EQ(value->find("request")->as_string(), *polling_request_json(inspect_request()));
    EXPECT_EQ(value->find("stdin")->as_string(), "Write-Output 'x'\n");
    EXPECT_EQ(value->find("modules")->as_string(), "/modules");
}

TEST(PollingRunner, RepliesAndTheirErrors) {
    // 800 characters of error text from the adapter must arrive whole, with nothing cut off.
    std::string long_error;
    for (int i = 0; i < 800; ++i) long_error += static_cast<char>('a' + i % 26);
    // 400 two-byte characters make 800 bytes. The expected message holds all 400, so a cut at 400
    // bytes would lose half of them.
    std::string stderr_400;
    for (int i = 0; i < 400; ++i) stderr_400 += "\xC3\xA9";
    struct Case {
        std::string mode;
        std::expected<std::string, std::string> reply;
    };
    const std::string inventory =
        R"({"driverReady":false,"driverReason":"driver_missing","devices":[],"operation":null})";
    // Error text supplied by the adapter is passed on as it is, while a reply that is too large,
    // isn't valid or has the wrong shape gets a fixed message. The bom row expects the plain
    // inventory back.
    const std::vector<Case> cases = {
        {"bom", inventory},
        {"exact", R"({"driverReady":true,"devices":[]})"},
        {"over", std::unexpected(std::string("USB polling response is too large"))},
        {"over-err", std::unexpected(std::string("USB polling response is too large"))},
        {"long-error", std::unexpected(long_error)},
        {"exit3", std::unexpected(std::string("Windows USB polling operation failed"))},
        {"ready-text", std::unexpected(std::string("Invalid USB polling inventory"))},
        {"junk", std::unexpected(std::string("USB adapter did not return a valid response"))},
        {"junk-err", std::unexpected("USB adapter failed: " + stderr_400)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_polling_adapter(fake_runner(c.mode), inspect_request()), c.reply) << c.mode;
}

TEST(PollingRunner, KillsAnAdapterPastItsLimit) {
    const auto started = std::chrono::steady_clock::now();
    // One second replaces the default limit so the test stays short.
    auto reply = run_polling_adapter(fake_runner("sleep", std::chrono::milliseconds(1000)), inspect_request());
    EXPECT_EQ(reply.error(), "USB operation timed out. Inspect and restore its saved settings before retrying.");
    // The bound is well above the one-second limit to allow for a busy machine, yet still fails if
    // the call goes on waiting for the child long after the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(PollingRunner, OneRunAtATimeAndAFaultReleasesTheGuard) {
    auto slow =
        std::async(std::launch::async, [] { return run_polling_adapter(fake_runner("slow"), inspect_request()); });
    // The pause gives the slow run time to take the guard first. The slow run must also still be
    // going when it ends, or the second call would not be refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This call uses a PollingRunner of its own and is still refused, so the guard is shared
    // between runners and not held in one object.
    EXPECT_EQ(run_polling_adapter(fake_runner("bom"), inspect_request()).error(),
              "Another USB polling operation is running");
    // Waiting here ensures the slow run has finished and released the guard before the next part
    // starts.
    EXPECT_TRUE(slow.get());

    PollingRunner throwing = fake_runner("bom");
    // The exception leaves run_polling_adapter from inside the locate step. If the guard were not
    // released on that way out, the last run below would be refused as already running.
    throwing.locate = []() -> std::expected<AdapterLaunch, std::string> { throw std::runtime_error("fault"); };
    EXPECT_THROW((void)run_polling_adapter(throwing, inspect_request()), std::runtime_error);
    EXPECT_TRUE(run_polling_adapter(fake_runner("bom"), inspect_request()));
}

TEST(PollingRunner, PowerShellLaunch) {
    auto launch = powershell_launch(fs::path("C:/Windows/System32"));
    ASSERT_TRUE(launch);
    EXPECT_EQ(std::get<platform::ProgramPath>(launch->program).path,
              fs::path("C:/Windows/System32") / "WindowsPowerShell/v1.0/powershell.exe");
    // The final "-Command", "-" makes PowerShell read its commands from standard input, which is
    // where the runner sends the script, so no script file is named here.
    EXPECT_EQ(launch->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle",
                                                      "Hidden", "-Command", "-"}));
    EXPECT_EQ(launch->working_dir, fs::path("C:/Windows/System32"));
    ASSERT_EQ(launch->env.size(), 1u);
    EXPECT_EQ(launch->env[0].first, "PSModulePath");
    // As with the data folder, an error in place of the system directory is passed through
    // unchanged.
    const std::expected<fs::path, std::string> none =
        std::unexpected(std::string("Windows system directory is unavailable"));
    EXPECT_EQ(powershell_launch(none).error(), "Windows system directory is unavailable");
}

// ---- The Linux stand-in adapter on sysfs trees -------------------------------------------

struct SysfsTree {
    fs::path root;
    SysfsTree() {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/od-polling-sysfs-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    ~SysfsTree() { fs::remove_all(root); }
    // Parent folders are made on demand, so callers can write files in any order. The stream is a
    // temporary and closes at the end of its statement, so the file is complete when this returns.
    void put(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    fs::path device(const std::string& port, const std::string& vid, const std::string& pid, const std::string& speed,
                    const std::string& product) {
        // The returned path stays relative to root, because interface() builds on it and passes it
        // back to put(), which adds root itself.
        const fs::path dir = fs::path("sys/bus/usb/devices") / port;
        put(dir / "idVendor", vid + "\n");
        put(dir / "idProduct", pid + "\n");
        put(dir / "speed", speed + "\n");
        // An empty product leaves the file out altogether instead of writing a blank one.
        if (!product.empty()) put(dir / "product", product + "\n");
        return dir;
    }
    void interface(const fs::path& device, int number, int cls, int sub, int protocol,
                   const std::vector<std::pair<std::string, std::string>>& endpoints,
                   const std::string& descriptor = {}) {
        // The folder name follows sysfs: port, configuration 1, then interface number, so
        // interface 1 of port 1-3 becomes 1-3:1.1.
        char name[16];
        std::snprintf(name, sizeof name, ":1.%d", number);
        const fs::path dir = device / (device.filename().string() + name);
        auto hex = [](int v) {
            char b[8];
            std::snprintf(b, sizeof b, "%02x\n", v);
            return std::string(b);
        };
        put(dir / "bInterfaceNumber", hex(number));
        put(dir / "bInterfaceClass", hex(cls));
        put(dir / "bInterfaceSubClass", hex(sub));
        put(dir / "bInterfaceProtocol", hex(protocol));
        // Address and interval are hexadecimal text, so "0a" is 10. Attributes 03 marks an
        // interrupt endpoint, and an address with the top bit set, such as 81, is an input.
        for (const auto& [address, interval] : endpoints) {
            put(dir / ("ep_" + address) / "bEndpointAddress", address + "\n");
            put(dir / ("ep_" + address) / "bmAttributes", "03\n");
            put(dir / ("ep_" + address) / "bInterval", interval + "\n");
        }
        // The HID folder's name is the same for every device and doesn't match its vendor and
        // product ids, so the descriptor can't be found by building the name from them.
        if (!descriptor.empty()) put(dir / "0003:1234:5678.0001" / "report_descriptor", descriptor);
    }
};

// Usage page 1 with the given usages as top-level application collections.
std::string descriptor(std::initializer_list<unsigned char> usages) {
    std::string d;
    // Each usage adds seven bytes: usage page 1, the usage, the start of an application collection
    // and its end. {6, 2} therefore gives 14 bytes, a keyboard followed by a mouse.
    for (unsigned char u : usages)
        d += std::string{'\x05', '\x01', '\x09', static_cast<char>(u), '\xA1', '\x01', '\xC0'};
    return d;
}

TEST(PollingSysfs, DevicesAndTheirReasons) {
    SysfsTree t;
    t.interface(t.device("1-1", "046d", "c077", "12", "Full Mouse"), 0, 3, 1, 2, {{"81", "01"}});
    // The interface protocol says keyboard only, but the descriptor adds a mouse, so both kinds
    // are expected. Interval 0a is 10, which at full speed drops to 8 and gives 125 Hz.
    t.interface(t.device("1-2", "1a2c", "0e24", "12", "Combo"), 0, 3, 1, 1, {{"81", "0a"}}, descriptor({6, 2}));
    // Two input interfaces on one port give two entries, told apart by MI_00 and MI_01 in the id.
    auto composite = t.device("1-3", "045e", "0800", "12", "Composite");
    t.interface(composite, 0, 3, 1, 1, {{"81", "08"}});
    // Endpoint 02 is an output. The reply lists 1000 once, although both endpoints have interval
    // 1.
    t.interface(composite, 1, 3, 1, 2, {{"82", "01"}, {"02", "01"}});
    t.interface(t.device("2-1", "046d", "c53f", "480", "High Mouse"), 0, 3, 1, 2, {{"81", "04"}});
    t.interface(t.device("1-4", "045e", "0040", "1.5", "Low Mouse"), 0, 3, 1, 2, {{"81", "0a"}});
    // Subclass and protocol are 0 here, so the controller kind has to come from usage 5 in the
    // descriptor. The rate list is empty because no rate is worked out at this speed.
    t.interface(t.device("3-1", "054c", "0ce6", "5000", "Pad"), 0, 3, 0, 0, {{"84", "01"}}, descriptor({5}));
    // Class 8 is mass storage, not HID, so this device must not appear in the reply at all.
    t.interface(t.device("1-5", "0781", "5583", "480", "Stick"), 0, 8, 6, 0x50, {});
    // A mouse interface without endpoints is still listed, with its own reason and no rates.
    t.interface(t.device("1-6", "0001", "0002", "12", "No Input"), 0, 3, 1, 2, {});

    // Entries are in port order, not the order the tree was made in: 2-1 is created before 1-4 but
    // comes after 1-6.
    const std::string expected =
        R"({"driverReady":false,"driverReason":"driver_missing","devices":[)"
        R"({"deviceId":"USB\\VID_046D&PID_C077\\1-1","name":"Full Mouse","kinds":["mouse"],"driverKey":null,"reason":"software_key_unavailable","connected":true,"supported":false,"rates":[],"effectiveHz":[1000],"requestedHz":null,"restoreAvailable":false},)"
        R"({"deviceId":"USB\\VID_1A2C&PID_0E24\\1-2","name":"Combo","kinds":["keyboard","mouse"],"driverKey":null,"reason":"shared_input_device","connected":true,"supported":false,"rates":[],"effectiveHz":[125],"requestedHz":null,"restoreAvailable":false},)"
        R"({"deviceId":"USB\\VID_045E&PID_0800&MI_00\\1-3","name":"Composite","kinds":["keyboard"],"driverKey":null,"reason":"not_direct_usb_hid","connected":true,"supported":false,"rates":[],"effectiveHz":[125],"requestedHz":null,"restoreAvailable":false},)"
        R"({"deviceId":"USB\\VID_045E&PID_0800&MI_01\\1-3","name":"Composite","kinds":["mouse"],"driverKey":null,"reason":"not_direct_usb_hid","connected":true,"supported":false,"rates":[],"effectiveHz":[1000],"requestedHz":null,"restoreAvailable":false},)"
        R"({"deviceId":"USB\\VID_045E&PID_0040\\1-4","name":"Low Mouse","kinds":["mouse"],"driverKey":null,"reason":"not_full_speed","connected":true,"supported":false,"rates":[],"effectiveHz":[125],"requestedHz":null,"restoreAvailable":false},)"
        R"({"deviceId":"USB\\VID_0001&PID_0002\\1-6","name":"No Input","kinds":["mouse"],"driverKey":null,"reason":"no_interrupt_input","connected":true,"supported":false,"rates":[],"effectiveHz":[],"requestedHz":null,"restoreAvailable":false},)"
        R"({"deviceId":"USB\\VID_046D&PID_C53F\\2-1","name":"High Mouse","kinds":["mouse"],"driverKey":null,"reason":"not_full_speed","connected":true,"supported":false,"rates":[],"effectiveHz":[1000],"requestedHz":null,"restoreAvailable":false},)"
        R"({"deviceId":"USB\\VID_054C&PID_0CE6\\3-1","name":"Pad","kinds":["controller"],"driverKey":null,"reason":"not_full_speed","connected":true,"supported":false,"rates":[],"effectiveHz":[],"requestedHz":null,"restoreAvailable":false}],)"
        R"("operation":null})";
#ifdef OD_POLLING_ADAPTER
    // Through the real runner and the real program, as the command runs it.
    const fs::path program = OD_POLLING_ADAPTER;
    platform::ProcessRunnerConfig config;
    config.allowed_folders.push_back(program.parent_path());
    PollingRunner runner;
    runner.processes = platform::make_process_runner(std::move(config));
    const fs::path root = t.root;
    runner.locate = [program, root]() -> std::expected<AdapterLaunch, std::string> {
        AdapterLaunch launch;
        launch.program = platform::ProgramPath{program};
        launch.args = {"--root", root.string()};
        return launch;
    };
    runner.script = std::string(polling_adapter_script());
    EXPECT_EQ(run_polling_adapter(runner, inspect_request()), expected);
    // The device is in the list, the rate is allowed and recovery is confirmed, so the refusal can
    // only come from the adapter itself.
    auto apply =
        build_polling_request(fs::path("/data"), "apply", std::string("USB\\VID_046D&PID_C077\\1-1"), 1000u, true);
    EXPECT_EQ(run_polling_adapter(runner, *apply).error(),
              "Changing the USB polling rate is not available on this system.");
#endif
    // The same request is answered in-process and must give the identical text, so the tree is
    // checked even in a build without the adapter program.
    auto answer = answer_polling_request(polling_request_json(inspect_request())->c_str(), t.root);
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(answer.reply, expected);
}

TEST(PollingSysfs, RequestsItRefuses) {
    struct Case {
        const char* request;
        std::string error;
    };
    // The restore row has a known action and a backup folder, so it gets past the first two
    // refusals and reaches the one for changing a rate.
    const std::vector<Case> cases = {
        {nullptr, "USB recovery storage is unavailable."},
        {R"({"action":"inspect","backupDir":""})", "USB recovery storage is unavailable."},
        {R"({"action":"reset","backupDir":"/d"})", "Invalid USB polling action."},
        {R"({"action":"restore","backupDir":"/d","deviceId":"USB\\VID_1"})",
         "Changing the USB polling rate is not available on this system."},
    };
    for (const auto& c : cases) {
        // The root doesn't exist, so these refusals can't depend on reading any device.
        auto answer = answer_polling_request(c.request, "/nonexistent");
        EXPECT_EQ(answer.exit_code, 1);
        // A refusal is still valid JSON with an "error" key, paired with exit code 1.
        auto value = json::parse(answer.reply);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->find("error")->as_string(), c.error);
    }
}

}  // namespace
}  // namespace od::polling
