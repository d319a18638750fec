#pragma once
// Fakes of the game-controller facilities: XInput states and result codes per user index, HID
// interfaces with report streams that tests feed and disconnect, and a vJoy library that records
// every call and is configured per test. Thread-safe: pad readers and the output worker call
// them from threads of their own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/vjoy.h"
#include "platform/xinput.h"

namespace od::platform {

class FakeXInput final : public XInput {
public:
    // Every index starts not connected.
    std::uint32_t get_state(std::uint32_t user_index, XInputPadState& state) override;
    void set_state(std::uint32_t user_index, XInputPadState state);   // result 0
    void set_result(std::uint32_t user_index, std::uint32_t result);  // a failing code, no state
    std::size_t calls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::pair<std::uint32_t, XInputPadState>> slots_;
    std::size_t calls_ = 0;
};

class FakeHidDevices final : public HidDevices {
public:
    FakeHidDevices();
    ~FakeHidDevices() override;  // ends every open stream, so readers finish

    std::vector<HidInterfaceInfo> enumerate(const std::function<bool(const HidIdentity&)>& wanted) override;
    std::expected<std::unique_ptr<HidReportStream>, OsError> open_for_reading(const std::string& path) override;

    // The interfaces the next enumerations list, in this order.
    void set_interfaces(std::vector<HidInterfaceInfo> interfaces);
    void fail_open(const std::string& path, bool fail = true);
    // Hands a report to the stream of the path (waiting until opened is not needed: reports queue).
    void push_report(const std::string& path, std::vector<std::uint8_t> report);
    // The next read of the path's stream fails, as for an unplugged pad.
    void disconnect(const std::string& path);
    // Waits until the path's stream has handed out every queued report and its reader is back in
    // read() (so the last report was dealt with). False after the limit.
    bool wait_drained(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits until the path's stream was closed by its reader.
    bool wait_closed(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::size_t enumerations() const;
    std::size_t opens(const std::string& path) const;

    struct Channel;

private:
    std::shared_ptr<Channel> channel(const std::string& path);

    mutable std::mutex mutex_;
    std::vector<HidInterfaceInfo> interfaces_;
    std::set<std::string> failing_opens_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
    std::map<std::string, std::size_t> opens_;
    std::size_t enumerations_ = 0;
};

struct FakeVjoyConfig {
    std::expected<std::filesystem::path, VjoyLocateError> located = std::filesystem::path("vJoyInterface.dll");
    bool load_fails = false;
    std::set<std::string> missing_functions;
    bool enabled = true;
    int status = 1;  // free
    int buttons = 14;
    // Axis ranges by usage; an axis without an entry fails both queries.
    std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> axes = {{0x30, {0, 32767}}, {0x31, {0, 32767}},
                                                                           {0x32, {0, 32767}}, {0x33, {0, 32767}},
                                                                           {0x34, {0, 32767}}, {0x35, {0, 32767}}};
    bool acquire_ok = true;
    std::optional<std::size_t> set_axis_fails_after;    // SetAxis calls that succeed before failures
    std::optional<std::size_t> set_button_fails_after;  // the same for SetBtn
};

// Calls are logged as texts: "load <path>", "bind <name>", "vJoyEnabled", "GetVJDStatus <d>",
// "GetVJDButtonNumber <d>", "GetVJDAxisMin <d> <usage hex>", "GetVJDAxisMax <d> <usage hex>",
// "AcquireVJD <d>", "RelinquishVJD <d>", "SetAxis <value> <d> <usage hex>", "SetBtn <0|1> <d> <n>",
// "free".
class FakeVjoy final : public Vjoy {
public:
    explicit FakeVjoy(FakeVjoyConfig config = {});

    std::expected<std::filesystem::path, VjoyLocateError> locate() const override;
    std::unique_ptr<VjoyLibrary> load(const std::filesystem::path& library) override;

    void configure(FakeVjoyConfig config);
    std::vector<std::string> calls() const;
    void clear_calls();
    // Waits until the call log satisfies the test; false after the limit.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Used by the loaded library.
    void log(std::string call);
    FakeVjoyConfig config() const;
    bool take_set_axis();  // false once the configured successes are used up
    bool take_set_button();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    FakeVjoyConfig config_;
    std::vector<std::string> calls_;
    std::size_t set_axis_calls_ = 0;
    std::size_t set_button_calls_ = 0;
};

}  // namespace od::platform
