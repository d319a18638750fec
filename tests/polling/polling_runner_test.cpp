// The USB polling rate: device-id and argument checks, the request's exact text, the rate rules,
// the runner against a fake adapter program, the Linux stand-in adapter on sysfs trees and the
// adapter script's form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/raw_mouse_fake.h"
#include "polling/polling_commands.h"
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

// The rules behind device_id_acceptable: the USB\VID_ start in either case, a limited set of ASCII
// characters, and a length limit. A blank, a slash or a byte outside ASCII refuses the id.
TEST(PollingRequest, DeviceIds) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The fixed start "USB\VID_046D&PID_C077\" is 22 characters long, so the two padded ids come
    // to 241 and 240 characters: 240 is the longest accepted.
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
    for (std::uint32_t rate : {0u, 124u, 300u, 2000u, 8000u})
        EXPECT_EQ(check_apply_arguments(rate, true).error(), refused);
    // A missing confirmation refuses even a good rate, with the same text as a bad rate.
    EXPECT_EQ(check_apply_arguments(1000, false).error(), refused);
}

// The request is compared as exact text, so key order, the nulls for absent values and the added
// polling-backups folder are all fixed here. A change in any of them shows up as a failure.
TEST(PollingRequest, TextKeepsKeyOrderAndNulls) {
    auto inspect = build_polling_request(fs::path("/data/app"), "inspect", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(inspect);
    EXPECT_EQ(
        *polling_request_json(*inspect),
        R"({"action":"inspect","backupDir":"/data/app/polling-backups","deviceId":null,"rateHz":null,"recoveryConfirmed":false})");
    // The ordinary literal holds one backslash. The raw literal below shows two, because JSON
    // escapes it.
    auto apply = build_polling_request(fs::path("/d"), "apply", std::string("usb\\vid_1&x"), 500u, true);
    ASSERT_TRUE(apply);
    // The id goes out as the page sent it, not upper-cased.
    EXPECT_EQ(
        *polling_request_json(*apply),
        R"({"action":"apply","backupDir":"/d/polling-backups","deviceId":"usb\\vid_1&x","rateHz":500,"recoveryConfirmed":true})");

    // The blank in the id is refused while the request is built, before there is any JSON text.
    EXPECT_EQ(
        build_polling_request(fs::path("/d"), "restore", std::string("USB\\VID_1 2"), std::nullopt, false).error(),
        "Invalid USB device instance");
    // The folder is handed over as an expected, and its error comes back unchanged as the error of
    // the request.
    const std::expected<fs::path, std::string> no_folder = std::unexpected(std::string("unknown path"));
    EXPECT_EQ(build_polling_request(no_folder, "inspect", std::nullopt, std::nullopt, false).error(), "unknown path");
    // Building does not look at the encoding of the path. The invalid byte is found when the
    // request is turned into JSON, so callers have to check both results.
    auto bad_path = build_polling_request(fs::path("/d\xFF"), "inspect", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(bad_path);
    EXPECT_EQ(polling_request_json(*bad_path).error(), "path contains invalid UTF-8 characters");
}

TEST(PollingRates, IntervalsAtEachSpeed) {
    struct Case {
        UsbSpeed speed;
        int interval;
        std::optional<double> hz;
    };
    // Full speed rounds the interval down to a power of two, at most 32, and drops the fraction: 7
    // becomes 4, giving 1000 / 4 = 250, and 255 becomes 32, giving 31. Low speed keeps the
    // fraction and moves from 62.5 to 31.25 only at 36. High speed is 8000 / 2^(n-1): 11 gives
    // 8000 / 1024 = 7.8125, reported as 7.812. Intervals out of range, and super speed, give no
    // rate.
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
    for (const auto& c : cases)
        EXPECT_EQ(usb_interval_hz(c.speed, c.interval), c.hz) << static_cast<int>(c.speed) << " " << c.interval;
}

// The count is in characters and not bytes: é takes two bytes and the emoji four, and neither may
// be split. A text shorter than the count comes back whole.
TEST(PollingText, CollectChars) {
    EXPECT_EQ(text::collect_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(text::collect_chars("abc", 10), "abc");
    EXPECT_EQ(text::collect_chars("", 3), "");
    EXPECT_EQ(text::collect_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

// ---- The runner against the fake adapter -------------------------------------------------

PollingRunner fake_runner(std::string mode, std::chrono::milliseconds limit = kAdapterTimeLimit) {
    const fs::path program = OD_FAKE_ADAPTER;
    platform::ProcessRunnerConfig config;
    // The program's folder is put on the allowed list before the config is moved into the process
    // runner.
    config.allowed_folders.push_back(program.parent_path());
    PollingRunner runner;
    runner.processes = platform::make_process_runner(std::move(config));
    // Program and mode are captured by value, because locate is called after this function has
    // returned and its locals are gone.
    runner.locate = [program, mode]() -> std::expected<AdapterLaunch, std::string> {
        AdapterLaunch launch;
        launch.program = platform::ProgramPath{program};
        launch.args = {mode};
        // The echo mode reports this variable back as "modules", which shows that launch.env
        // reaches the child process.
        launch.env.emplace_back("PSModulePath", "/modules");
        return launch;
    };
    runner.script = "Write-Output 'x'\n";
    runner.time_limit = limit;
    return runner;
}

// The result is dereferenced unchecked, which holds because this folder and action have no device
// id to refuse.
PollingRequest inspect_request() {
    return *build_polling_request(fs::path("/data"), "inspect", std::nullopt, std::nullopt, false);
}

// Checks both channels to the adapter through the echo mode: the request travels in an environment
// variable and the script on standard input. The echo reply also carries driverReady and devices,
// so the runner accepts it as an inventory and returns it.
TEST(PollingRunner, HandsTheRequestAndScriptOver) {
    auto reply = run_polling_adapter(fake_runner("echo"), inspect_request());
    ASSERT_TRUE(reply) << reply.error();
    auto value = json::parse(*reply);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("request")->as_string(), *polling_request_json(inspect_request()));
    EXPECT_EQ(value->find("stdin")->as_string(), "Write-Output 'x'\n");
    EXPECT_EQ(value->find("modules")->as_string(), "/modules");
}

TEST(PollingRunner, RepliesAndTheirErrors) {
    // The fake sends 2000 cycling letters as its error, and the runner is expected to keep the
    // first 800.
    std::string long_error;
    for (int i = 0; i < 800; ++i) long_error += static_cast<char>('a' + i % 26);
    // The fake writes 500 times é and then 500 times x to standard error. The first 400 characters
    // are therefore 400 times é, 800 bytes. A cut at 400 bytes would leave 200 of them.
    std::string stderr_400;
    for (int i = 0; i < 400; ++i) stderr_400 += "\xC3\xA9";
    struct Case {
        std::string mode;
        std::expected<std::string, std::string> reply;
    };
    const std::string inventory =
        R"({"driverReady":false,"driverReason":"driver_missing","devices":[],"operation":null})";
    // The "exact" and "over" replies hold the same JSON and differ by one trailing blank, so the
    // size limit applies to the raw output, before the blanks are trimmed. Too much on standard
    // error refuses a run whose standard output is fine, a non-zero exit code wins over a valid
    // inventory, and driverReady must be a boolean, not the string "true".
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

// The fake sleeps for 30 s against a limit of 1 s. Returning in less than 10 s shows that the
// runner does not wait for the child to finish on its own.
TEST(PollingRunner, KillsAnAdapterPastItsLimit) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = run_polling_adapter(fake_runner("sleep", std::chrono::milliseconds(1000)), inspect_request());
    EXPECT_EQ(reply.error(), "USB operation timed out. Inspect and restore its saved settings before retrying.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(PollingRunner, OneRunAtATimeAndAFaultReleasesTheGuard) {
    auto slow =
        std::async(std::launch::async, [] { return run_polling_adapter(fake_runner("slow"), inspect_request()); });
    // Gives the first run time to take the guard. Its adapter sleeps 600 ms before it answers, so
    // the second call at about 200 ms falls inside that run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run_polling_adapter(fake_runner("bom"), inspect_request()).error(),
              "Another USB polling operation is running");
    // Waits for the slow run to end, so the guard is free for the runs below.
    EXPECT_TRUE(slow.get());

    PollingRunner throwing = fake_runner("bom");
    // The exception leaves run_polling_adapter from within locate, while the guard is held. The
    // last run can succeed only if the guard was released on that way out too.
    throwing.locate = []() -> std::expected<AdapterLaunch, std::string> { throw std::runtime_error("fault"); };
    EXPECT_THROW((void)run_polling_adapter(throwing, inspect_request()), std::runtime_error);
    EXPECT_TRUE(run_polling_adapter(fake_runner("bom"), inspect_request()));
}

// Fixes the command line of the real adapter. The final "-" after "-Command" makes PowerShell read
// its commands from standard input, which is where the runner puts the script, so these two have
// to stay together at the end.
TEST(PollingRunner, PowerShellLaunch) {
    auto launch = powershell_launch(fs::path("C:/Windows/System32"));
    ASSERT_TRUE(launch);
    EXPECT_EQ(std::get<platform::ProgramPath>(launch->program).path,
              fs::path("C:/Windows/System32") / "WindowsPowerShell/v1.0/powershell.exe");
    EXPECT_EQ(launch->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle",
                                                      "Hidden", "-Command", "-"}));
    EXPECT_EQ(launch->working_dir, fs::path("C:/Windows/System32"));
    ASSERT_EQ(launch->env.size(), 1u);
    EXPECT_EQ(launch->env[0].first, "PSModulePath");
    // An unavailable system folder is passed on as the launch error, with no other place tried.
    const std::expected<fs::path, std::string> none =
        std::unexpected(std::string("Windows system directory is unavailable"));
    EXPECT_EQ(powershell_launch(none).error(), "Windows system directory is unavailable");
}

// ---- The Linux stand-in adapter on sysfs trees -------------------------------------------

struct SysfsTree {
    fs::path root;
    SysfsTree() {
        char pattern[] = "/tmp/od-polling-sysfs-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    ~SysfsTree() { fs::remove_all(root); }
    // Takes a path relative to root and creates missing parent folders. The stream is a temporary,
    // so the file is flushed and closed when the statement ends and can be read straight after.
    void put(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    // Returns the path relative to root, in the form interface() and put() expect. The speed is
    // text in Mbit/s as sysfs gives it, such as "1.5" or "480", and an empty product name leaves
    // the product file out.
    fs::path device(const std::string& port, const std::string& vid, const std::string& pid, const std::string& speed,
                    const std::string& product) {
        const fs::path dir = fs::path("sys/bus/usb/devices") / port;
        put(dir / "idVendor", vid + "\n");
        put(dir / "idProduct", pid + "\n");
        put(dir / "speed", speed + "\n");
        if (!product.empty()) put(dir / "product", product + "\n");
        return dir;
    }
    void interface(const fs::path& device, int number, int cls, int sub, int protocol,
                   const std::vector<std::pair<std::string, std::string>>& endpoints,
                   const std::string& descriptor = {}) {
        char name[16];
        std::snprintf(name, sizeof name, ":1.%d", number);
        // Interface folders repeat the port name: interface 0 of port 1-1 is 1-1/1-1:1.0.
        const fs::path dir = device / (device.filename().string() + name);
        // These sysfs attributes are two hexadecimal digits and a newline, so class 8 is written
        // as "08".
        auto hex = [](int v) {
            char b[8];
            std::snprintf(b, sizeof b, "%02x\n", v);
            return std::string(b);
        };
        put(dir / "bInterfaceNumber", hex(number));
        put(dir / "bInterfaceClass", hex(cls));
        put(dir / "bInterfaceSubClass", hex(sub));
        put(dir / "bInterfaceProtocol", hex(protocol));
        // Address and interval are given as hexadecimal text: "0a" is an interval of 10. An
        // address of 80 or more is an input endpoint. The attribute value 03 marks each endpoint
        // as an interrupt endpoint.
        for (const auto& [address, interval] : endpoints) {
            put(dir / ("ep_" + address) / "bEndpointAddress", address + "\n");
            put(dir / ("ep_" + address) / "bmAttributes", "03\n");
            put(dir / ("ep_" + address) / "bInterval", interval + "\n");
        }
        // Without a descriptor no HID child folder exists, so the adapter has just the interface's
        // class, subclass and protocol to tell the kind from.
        if (!descriptor.empty()) put(dir / "0003:1234:5678.0001" / "report_descriptor", descriptor);
    }
};

// Usage page 1 with the given usages as top-level application collections.
std::string descriptor(std::initializer_list<unsigned char> usages) {
    std::string d;
    for (unsigned char u : usages)
        d += std::string{'\x05', '\x01', '\x09', static_cast<char>(u), '\xA1', '\x01', '\xC0'};
    return d;
}

// One device for each reason the adapter can give on such a tree. The same expected text is
// checked against answer_polling_request and, where the adapter program is built, against the
// whole path through the runner.
TEST(PollingSysfs, DevicesAndTheirReasons) {
    SysfsTree t;
    // A full speed mouse with one interface and interval 1, so 1000 Hz. Nothing about the device
    // itself stands in the way, which leaves software_key_unavailable as its reason.
    t.interface(t.device("1-1", "046d", "c077", "12", "Full Mouse"), 0, 3, 1, 2, {{"81", "01"}});
    // The protocol says keyboard, but the descriptor lists usages 6 and 2, and the entry gets both
    // kinds and the reason shared_input_device. Interval 10 rounds down to 8, so 125 Hz.
    t.interface(t.device("1-2", "1a2c", "0e24", "12", "Combo"), 0, 3, 1, 1, {{"81", "0a"}}, descriptor({6, 2}));
    // Two interfaces on one device give two entries, told apart by &MI_00 and &MI_01 in the id,
    // both with the reason not_direct_usb_hid.
    auto composite = t.device("1-3", "045e", "0800", "12", "Composite");
    t.interface(composite, 0, 3, 1, 1, {{"81", "08"}});
    // The output endpoint 02 adds no rate: effectiveHz holds a single 1000, from endpoint 82.
    t.interface(composite, 1, 3, 1, 2, {{"82", "01"}, {"02", "01"}});
    // At high speed interval 4 means 8000 / 8 = 1000 Hz. The rate is still reported, though the
    // speed makes the device not_full_speed.
    t.interface(t.device("2-1", "046d", "c53f", "480", "High Mouse"), 0, 3, 1, 2, {{"81", "04"}});
    t.interface(t.device("1-4", "045e", "0040", "1.5", "Low Mouse"), 0, 3, 1, 2, {{"81", "0a"}});
    // Subclass and protocol are 0, so the kind controller comes from usage 5 in the descriptor. No
    // rate is worked out at this speed, so effectiveHz stays empty.
    t.interface(t.device("3-1", "054c", "0ce6", "5000", "Pad"), 0, 3, 0, 0, {{"84", "01"}}, descriptor({5}));
    // Class 8 is not HID, so this device must not appear in the reply at all.
    t.interface(t.device("1-5", "0781", "5583", "480", "Stick"), 0, 8, 6, 0x50, {});
    // An input device without endpoints is still listed, with no_interrupt_input and an empty
    // effectiveHz.
    t.interface(t.device("1-6", "0001", "0002", "12", "No Input"), 0, 3, 1, 2, {});

    // Entries are expected in the order of their port names, 1-1 to 3-1, and not in the order
    // created above: 1-6 comes before 2-1 although it was added last.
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
    // A copy of the path, so that locate captures the path alone by value and not the tree, whose
    // destructor removes the folder.
    const fs::path root = t.root;
    runner.locate = [program, root]() -> std::expected<AdapterLaunch, std::string> {
        AdapterLaunch launch;
        launch.program = platform::ProgramPath{program};
        launch.args = {"--root", root.string()};
        return launch;
    };
    runner.script = std::string(polling_adapter_script());
    EXPECT_EQ(run_polling_adapter(runner, inspect_request()), expected);
    // The device exists, the rate is allowed and recovery is confirmed, so the refusal comes from
    // the adapter itself and not from an earlier check.
    auto apply =
        build_polling_request(fs::path("/data"), "apply", std::string("USB\\VID_046D&PID_C077\\1-1"), 1000u, true);
    EXPECT_EQ(run_polling_adapter(runner, *apply).error(),
              "Changing the USB polling rate is not available on this system.");
#endif
    // The pointer comes from a temporary string that lives to the end of this statement, long
    // enough for the call but not beyond it.
    auto answer = answer_polling_request(polling_request_json(inspect_request())->c_str(), t.root);
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(answer.reply, expected);
}

TEST(PollingSysfs, RequestsItRefuses) {
    struct Case {
        const char* request;
        std::string error;
    };
    // A null request and an empty backupDir give the same error. The "reset" case has a good
    // backupDir, so it gets as far as the check of the action. A known action that would change
    // something is refused last.
    const std::vector<Case> cases = {
        {nullptr, "USB recovery storage is unavailable."},
        {R"({"action":"inspect","backupDir":""})", "USB recovery storage is unavailable."},
        {R"({"action":"reset","backupDir":"/d"})", "Invalid USB polling action."},
        {R"({"action":"restore","backupDir":"/d","deviceId":"USB\\VID_1"})",
         "Changing the USB polling rate is not available on this system."},
    };
    for (const auto& c : cases) {
        // The root does not exist: these refusals do not depend on any device tree. The error is a
        // JSON reply with exit code 1, which is how the runner receives it.
        auto answer = answer_polling_request(c.request, "/nonexistent");
        EXPECT_EQ(answer.exit_code, 1);
        auto value = json::parse(answer.reply);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->find("error")->as_string(), c.error);
    }
}

// ---- The commands ----------------------------------------------------------------------------

TEST(PollingCommands, ArgumentsAreCheckedBeforeAnythingStarts) {
    auto services = std::make_shared<PollingServices>();
    services->runner = fake_runner("echo");
    auto starts = std::make_shared<int>(0);
    // The original locate is kept and wrapped, so each launch is counted and still works. The
    // counter is shared, so copies of the function add to the same number.
    auto locate = services->runner.locate;
    services->runner.locate = [locate, starts] {
        ++*starts;
        return locate();
    };
    platform::FakeRawMouse mice;
    services->mouse = std::make_shared<MousePolling>(MouseTiming{}, mice.factory());
    commands::CommandTable table;
    ASSERT_TRUE(register_polling_commands(table, services));
    // The table is moved into the dispatcher, so the commands must be registered before this line.
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    shell.app().set_app_data_dir(fs::path("/data/app"));

    const std::string refused = "Choose an available rate and confirm an input recovery method";
    EXPECT_EQ(shell.call_and_wait("polling_apply",
                                  R"({"deviceId":"USB\\VID_1&PID_2\\3","rateHz":300,"recoveryConfirmed":true})"),
              commands::Reply(std::unexpected(refused)));
    EXPECT_EQ(shell.call_and_wait("polling_apply",
                                  R"({"deviceId":"USB\\VID_1&PID_2\\3","rateHz":500,"recoveryConfirmed":false})"),
              commands::Reply(std::unexpected(refused)));
    EXPECT_EQ(shell.call_and_wait("polling_restore", R"({"deviceId":"USB\\VID_1 2"})"),
              commands::Reply(std::unexpected(std::string("Invalid USB device instance"))));
    // None of the three refused calls got as far as locating an adapter.
    EXPECT_EQ(*starts, 0);

    // The same command with good arguments. The echo reply shows what left the program: the id in
    // the page's own lower case, and a backup folder under the app's data folder.
    auto reply = shell.call_and_wait("polling_apply",
                                     R"({"deviceId":"usb\\vid_1&pid_2\\3","rateHz":500,"recoveryConfirmed":true})");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(
        json::parse(*reply)->find("request")->as_string(),
        R"({"action":"apply","backupDir":"/data/app/polling-backups","deviceId":"usb\\vid_1&pid_2\\3","rateHz":500,"recoveryConfirmed":true})");
    EXPECT_EQ(*starts, 1);

    // Without a data folder there is no place for backups, so even a plain inventory is refused.
    shell.app().set_app_data_dir(std::nullopt);
    EXPECT_EQ(shell.call_and_wait("polling_inventory"), commands::Reply(std::unexpected(std::string("unknown path"))));

    // The mouse commands in the order a page uses them. Reading before the start is an error,
    // while reading after it without any report gives zeros. Start and stop answer with JSON null.
    EXPECT_EQ(shell.call_and_wait("mouse_poll_read"),
              commands::Reply(std::unexpected(std::string("No measurement running"))));
    EXPECT_EQ(shell.call_and_wait("mouse_poll_start"), commands::Reply(std::string("null")));
    EXPECT_EQ(shell.call_and_wait("mouse_poll_read"),
              commands::Reply(std::string(R"({"moving_ms":0.0,"intervals":0,"devices":0})")));
    EXPECT_EQ(shell.call_and_wait("mouse_poll_stop"), commands::Reply(std::string("null")));
}

// A clock whose sleep holds until the test opens a gate, and which counts its wake-ups in itself
// as a clock that keeps state would: a sleeper on it that outlives its owner writes freed memory.
class GatedClock final : public platform::FakeClock {
public:
    // State shared by the test and the sleeping thread, with the mutex guarding both flags. It
    // lives outside the clock, so the test can still open the gate when it no longer holds the
    // clock.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool asleep = false;
        bool open = false;
    };
    explicit GatedClock(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    // Announces that a thread has arrived and then holds it until the gate opens. Once the gate is
    // open, later sleeps pass straight through, since the wait checks the flag first.
    void sleep_for(std::chrono::nanoseconds duration) override {
        FakeClock::sleep_for(duration);
        Gate& gate = *gate_;
        std::unique_lock lock(gate.mutex);
        gate.asleep = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.open; });
        // Writes to the clock after waking, so the clock must still exist at this point even if
        // the services are gone.
        ++wakes_;
    }

private:
    std::shared_ptr<Gate> gate_;
    int wakes_ = 0;
};

// The idle watcher of a running measurement is a thread of its own, asleep on the clock most of
// the time; the services are destroyed under it at exit with a measurement running.
TEST(PollingServices, DestroyedWhileTheIdleWatcherSleeps) {
    using namespace std::chrono_literals;
    auto gate = std::make_shared<GatedClock::Gate>();
    auto clock = std::make_shared<GatedClock>(gate);
    // Watches the clock's lifetime without extending it. The clock itself is moved away below, so
    // once the services are gone the watcher is the one expected to keep it alive.
    const std::weak_ptr<GatedClock> watched = clock;
    platform::FakeRawMouse mice;
    auto services = std::make_shared<PollingServices>();
    MouseTiming timing;
    timing.idle_period = 1ms;
    services->mouse = std::make_shared<MousePolling>(timing, mice.factory(), std::move(clock));
    ASSERT_TRUE(services->mouse->start());
    {
        std::unique_lock lock(gate->mutex);
        // Waits for the watcher to be inside sleep_for before the services go. Without this the
        // reset could come first, and the case under test would not occur.
        ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->asleep; }));
    }
    // Has to return although the watcher is still held at the gate: a destructor that joined that
    // thread would hang here, because the gate opens further down.
    services.reset();
    EXPECT_TRUE(mice.latest()->wait_until_ended(30s));
    // The sleeping watcher still holds the clock it sleeps on, and lets it go once it wakes to
    // find the services gone.
    EXPECT_FALSE(watched.expired());
    {
        // The flag is set under the mutex, so the watcher cannot miss the change between checking
        // the flag and starting to wait.
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    // The end of a weak_ptr's object cannot be waited for, so it is polled every millisecond, for
    // at most 30 s.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!watched.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watched.expired());
}

// ---- The adapter script -------------------------------------------------------------------

std::string script_powershell_part(const std::string& script) {
    const auto end = script.find("\n'@\n");
    return end == std::string::npos ? std::string() : script.substr(end + 4);
}

TEST(PollingScript, FormAndTexts) {
    const std::string script = polling_adapter_script();
    for (unsigned char c : script) ASSERT_LT(c, 0x80) << "ASCII only";
    EXPECT_EQ(script.find('\r'), std::string::npos);
    // The one blank line wanted is the last one, which closes the final block when the script is
    // read from standard input. The check below leaves out these two newlines.
    ASSERT_TRUE(script.ends_with("}\n\n"));
    // PowerShell reads standard input like typed lines: a blank line inside would end a block.
    EXPECT_EQ(script.substr(0, script.size() - 2).find("\n\n"), std::string::npos);
    EXPECT_TRUE(
        script.starts_with("$NativeCode = @'\nusing System;\nusing System.Collections.Generic;\n"
                           "using System.ComponentModel;\nusing System.Runtime.InteropServices;\n"));
    // An unset driver digest stays empty, which readiness treats as untrusted.
    EXPECT_NE(script.find("$script:DriverHash = ''\n"), std::string::npos);
    // The Windows folder has to come from the system call and not from an environment variable,
    // which whoever starts the process can set.
    EXPECT_NE(script.find("[Environment]::GetFolderPath('Windows')"), std::string::npos);
    EXPECT_EQ(script.find("$env:SystemRoot"), std::string::npos);

    // Newer syntax is looked for outside the texts in single quotes ("\\??\\" is an NT path prefix).
    const std::string ps = std::regex_replace(script_powershell_part(script), std::regex("'[^'\\n]*'"), "''");
    ASSERT_FALSE(ps.empty());
    for (const char* newer : {"??", "?.", "?[", "&&", "||", "-Parallel", "ForEach-Object -Parallel", "Clean {"})
        EXPECT_EQ(ps.find(newer), std::string::npos) << newer;
    // The ternary operator of newer PowerShell: a "?" between blanks outside strings and comments.
    EXPECT_FALSE(std::regex_search(ps, std::regex(R"(\s\?\s)"))) << "ternary";

    // Looked up in the text with the quoted parts blanked, so a name that occurs just inside a
    // message does not count.
    for (const char* function :
         {"Assert-DeviceId", "Open-MachineKey", "Get-DriverKey", "Assert-SoftwareKey", "Get-IntervalState",
          "Get-DeviceProperty", "Get-FullSpeedHz", "Get-UsbReadTarget", "Get-UsbIntervalHz", "Get-DriverReady",
          "Get-Topology", "Assert-Admin", "Set-IntervalState", "Get-JournalPath", "Read-Journal", "Save-Journal",
          "Get-VerifiedPort", "Restore-OwnedState"})
        EXPECT_NE(ps.find(std::string("function ") + function), std::string::npos) << function;
    // These are C# methods, so the whole script is searched and not the PowerShell part. The
    // pattern allows one word as the return type, with or without [], as in "public static bool
    // MapInterfaces(".
    for (const char* member :
         {"TestSigningEnabled", "ReadFilters", "WriteFilters", "Restart", "IsStarted", "ReadPorts", "MapInterfaces"})
        EXPECT_TRUE(std::regex_search(script, std::regex(std::string("public static \\w+(\\[\\])? ") + member + "\\(")))
            << member;
    // Messages and reason codes are matched letter by letter, including blanks at either end. The
    // search uses the full script, because the quoted texts have been blanked out of ps.
    for (const char* text :
         {"USB recovery storage is unavailable.",
          "Invalid USB polling action.",
          "Invalid USB device instance.",
          "USB HID software key is unavailable.",
          "Unexpected bInterval registry type.",
          "Unexpected bInterval registry value.",
          "Invalid Full Speed USB interval.",
          "Too many registered devices to verify USB software-key ownership.",
          "Too many USB input devices.",
          "Too many USB recovery records.",
          "Run Orvane as administrator to change USB polling.",
          "The 64-bit Windows app is required.",
          "Confirm another input device or a recovery method before restarting this device.",
          "USB polling requires normal Windows driver-signature enforcement.",
          "The verified HIDUSBF NoPatch driver is not installed by Orvane Setup.",
          "Unsupported USB polling rate.",
          "This USB input device does not have a verified configuration path.",
          "The USB interval changed outside Orvane; restore or review it first.",
          "USB filters changed concurrently.",
          "The selected USB device did not restart successfully.",
          "The USB interval did not change to the requested rate. Previous settings will be restored.",
          "Could not verify the USB filter association.",
          "The HIDUSBF driver did not load.",
          " Orvane restored its original USB settings.",
          " Automatic recovery is incomplete; use Restore USB settings. ",
          "No Orvane USB change is available to restore.",
          "The USB device software key changed; recovery needs review.",
          "The USB software key is shared; recovery needs review.",
          "Another tool changed the USB interval. Recovery will not overwrite it.",
          "Could not verify restored USB filters.",
          "Invalid interval snapshot.",
          "Could not verify the USB interval registry value.",
          "USB recovery record is too large.",
          "Invalid USB recovery record.",
          "Could not read Windows code integrity state.",
          "Unexpected LowerFilters property type or size.",
          "driver_missing",
          "driver_untrusted",
          "not_direct_usb_hid",
          "software_key_unavailable",
          "software_key_shared",
          "shared_input_device",
          "topology_unavailable",
          "not_full_speed",
          "no_interrupt_input",
          "recovery_only",
          "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}",
          "f18a0e88-c30c-11d0-8815-00a0c906bed8"})
        EXPECT_NE(script.find(text), std::string::npos) << text;
}

#if defined(OD_MCS) && defined(OD_MONO)
// The inline C# compiled as C# 5 by Mono's compiler, and its descriptor parser run on the cases
// that decide which interface owns an endpoint.
TEST(PollingScript, NativeHelpersCompileAsCSharp5AndMapInterfaces) {
    const std::string script = polling_adapter_script();
    const std::string open = "$NativeCode = @'\n";
    const auto end = script.find("\n'@\n");
    ASSERT_TRUE(script.starts_with(open));
    ASSERT_NE(end, std::string::npos);
    char pattern[] = "/tmp/od-polling-cs-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    // Writes the C# between the opening and closing marks. substr takes a length, hence end minus
    // the length of the opening. The temporary streams close with their statements, so both files
    // are complete before the compiler runs.
    std::ofstream(dir / "native.cs") << script.substr(open.size(), end - open.size()) << "\n";
    // The harness builds small configuration descriptors and prints name, result and owners for
    // each. Config fills in the total length: two interfaces with one endpoint each give 9 + 2 *
    // (9 + 7) = 41. Each pipe starts with interface 99, so a -1 in the output was written by
    // MapInterfaces itself.
    std::ofstream(dir / "harness.cs") << R"CS(
using System;
using System.Collections.Generic;
public static class Harness {
    static byte[] Config(byte interfaces, params byte[][] parts) {
        List<byte> all = new List<byte>();
        foreach (byte[] p in parts) all.AddRange(p);
        int total = 9 + all.Count;
        List<byte> d = new List<byte>(new byte[] { 9, 2, (byte)(total & 0xFF), (byte)(total >> 8), interfaces, 1, 0, 0x80, 50 });
        d.AddRange(all);
        return d.ToArray();
    }
    static byte[] If(byte number, byte alt, byte endpoints) { return new byte[] { 9, 4, number, alt, endpoints, 3, 0, 0, 0 }; }
    static byte[] Ep(byte address, byte attributes) { return new byte[] { 7, 5, address, attributes, 8, 0, 1 }; }
    static byte[] Iad(byte first, byte count) { return new byte[] { 8, 11, first, count, 3, 0, 0, 0 }; }
    static void Run(string name, byte[] d, params int[] pipeSpec) {
        List<OvUsbPipe> pipes = new List<OvUsbPipe>();
        for (int i = 0; i < pipeSpec.Length; i += 2) {
            OvUsbPipe p = new OvUsbPipe();
            p.address = pipeSpec[i];
            p.attributes = pipeSpec[i + 1];
            p.interval = 1;
            p.interfaceNumber = 99;
            pipes.Add(p);
        }
        bool ok = OvPollingNative.MapInterfaces(d, pipes);
        List<string> owners = new List<string>();
        foreach (OvUsbPipe p in pipes) owners.Add(p.interfaceNumber.ToString());
        Console.WriteLine(name + ":" + (ok ? "true" : "false") + ":" + string.Join(",", owners.ToArray()));
    }
    public static void Main() {
        Run("two", Config(2, If(0, 0, 1), Ep(0x81, 3), If(1, 0, 1), Ep(0x82, 3)), 0x81, 3, 0x82, 3);
        byte[] wrong = Config(1, If(0, 0, 1), Ep(0x81, 3));
        wrong[2] = (byte)(wrong[2] + 1);
        Run("length", wrong, 0x81, 3);
        Run("second-config", Config(1, If(0, 0, 1), Ep(0x81, 3), new byte[] { 9, 2, 9, 0, 1, 1, 0, 0x80, 50 }), 0x81, 3);
        Run("short-endpoints", Config(1, If(0, 0, 2), Ep(0x81, 3)), 0x81, 3);
        Run("alternates", Config(1, If(0, 0, 1), Ep(0x81, 3), If(0, 1, 1), Ep(0x81, 3)), 0x81, 3);
        Run("shared-address", Config(2, If(0, 0, 1), Ep(0x81, 3), If(1, 0, 1), Ep(0x81, 3)), 0x81, 3);
        Run("two-types", Config(1, If(0, 0, 1), Ep(0x81, 3), If(0, 1, 1), Ep(0x81, 2)), 0x81, 3);
        Run("grouped", Config(3, Iad(0, 2), If(0, 0, 1), Ep(0x81, 3), If(1, 0, 1), Ep(0x82, 3), If(2, 0, 1), Ep(0x83, 3)), 0x81, 3, 0x82, 3, 0x83, 3);
        Run("single-group", Config(1, Iad(0, 1), If(0, 0, 1), Ep(0x81, 3)), 0x81, 3);
        Run("pipe-type", Config(1, If(0, 0, 1), Ep(0x81, 3)), 0x81, 2);
        Run("reserved-bits", Config(1, If(0, 0, 1), Ep(0x91, 3)), 0x91, 3);
        Run("interface-count", Config(2, If(0, 0, 1), Ep(0x81, 3)), 0x81, 3);
    }
}
)CS";
    // Both sources go into one program, so the harness calls the very code the script carries.
    // Compiler messages from both streams land in compile.txt, to be shown if the compile fails.
    const std::string compile = std::string(OD_MCS) + " -langversion:5 -nologo -out:" + (dir / "h.exe").string() + " " +
                                (dir / "native.cs").string() + " " + (dir / "harness.cs").string() + " > " +
                                (dir / "compile.txt").string() + " 2>&1";
    const int compiled = std::system(compile.c_str());
    std::stringstream compile_log;
    compile_log << std::ifstream(dir / "compile.txt").rdbuf();
    ASSERT_EQ(compiled, 0) << compile_log.str();
    const std::string run = std::string(OD_MONO) + " " + (dir / "h.exe").string() + " > " + (dir / "out.txt").string();
    ASSERT_EQ(std::system(run.c_str()), 0);
    std::stringstream out;
    out << std::ifstream(dir / "out.txt").rdbuf();
    // Removed after out.txt has been read into memory, as the comparison below uses that copy.
    fs::remove_all(dir);
    // False means the descriptor contradicts itself, and no pipe gets an owner: a total one byte
    // too long, a second configuration, an interface announcing 2 endpoints with 1 present,
    // address 0x91, or a wrong interface count. True with -1 means a sound descriptor without one
    // clear owner: an address in two interfaces or with two types, a pipe of another type, or
    // interfaces grouped together. In "grouped" interfaces 0 and 1 form the group, so just the
    // third pipe gets its owner, 2. A group of one still counts as clear.
    EXPECT_EQ(out.str(),
              "two:true:0,1\n"
              "length:false:-1\n"
              "second-config:false:-1\n"
              "short-endpoints:false:-1\n"
              "alternates:true:0\n"
              "shared-address:true:-1\n"
              "two-types:true:-1\n"
              "grouped:true:-1,-1,2\n"
              "single-group:true:0\n"
              "pipe-type:true:-1\n"
              "reserved-bits:false:-1\n"
              "interface-count:false:-1\n");
}
#endif

}  // namespace
}  // namespace od::polling
