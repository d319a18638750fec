#include "platform/fake/controller_fakes.h"

#include <cstdio>
#include <cstring>

namespace od::platform {

// ---- XInput ------------------------------------------------------------------------------------

std::uint32_t FakeXInput::get_state(std::uint32_t user_index, XInputPadState& state) {
    std::lock_guard lock(mutex_);
    ++calls_;
    auto it = slots_.find(user_index);
    if (it == slots_.end()) return kXInputNotConnected;
    if (it->second.first == 0) state = it->second.second;
    return it->second.first;
}

void FakeXInput::set_state(std::uint32_t user_index, XInputPadState state) {
    std::lock_guard lock(mutex_);
    slots_[user_index] = {0, state};
}

void FakeXInput::set_result(std::uint32_t user_index, std::uint32_t result) {
    std::lock_guard lock(mutex_);
    slots_[user_index] = {result, XInputPadState{}};
}

std::size_t FakeXInput::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---- HID -----------------------------------------------------------------------------------------

struct FakeHidDevices::Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> reports;
    bool ended = false;
    bool waiting = false;  // a reader sits in read() with nothing queued
    bool closed = false;
};

namespace {

class FakeStream final : public HidReportStream {
public:
    explicit FakeStream(std::shared_ptr<FakeHidDevices::Channel> channel) : channel_(std::move(channel)) {}
    ~FakeStream() override {
        std::lock_guard lock(channel_->mutex);
        channel_->closed = true;
        channel_->waiting = false;
        channel_->changed.notify_all();
    }

    std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(channel_->mutex);
        while (channel_->reports.empty() && !channel_->ended) {
            channel_->waiting = true;
            channel_->changed.notify_all();
            channel_->changed.wait(lock);
        }
        channel_->waiting = false;
        if (channel_->reports.empty()) return std::unexpected(os_error(1167));
        std::vector<std::uint8_t> report = std::move(channel_->reports.front());
        channel_->reports.pop_front();
        const std::size_t n = std::min(report.size(), buffer.size());
        if (n > 0) std::memcpy(buffer.data(), report.data(), n);
        return n;
    }

private:
    std::shared_ptr<FakeHidDevices::Channel> channel_;
};

}  // namespace

FakeHidDevices::FakeHidDevices() = default;

FakeHidDevices::~FakeHidDevices() {
    std::lock_guard lock(mutex_);
    for (auto& [path, channel] : channels_) {
        std::lock_guard inner(channel->mutex);
        channel->ended = true;
        channel->changed.notify_all();
    }
}

std::shared_ptr<FakeHidDevices::Channel> FakeHidDevices::channel(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& slot = channels_[path];
    if (!slot) slot = std::make_shared<Channel>();
    return slot;
}

std::vector<HidInterfaceInfo> FakeHidDevices::enumerate(const std::function<bool(const HidIdentity&)>& wanted) {
    std::vector<HidInterfaceInfo> interfaces;
    {
        std::lock_guard lock(mutex_);
        ++enumerations_;
        interfaces = interfaces_;
    }
    std::vector<HidInterfaceInfo> found;
    for (auto& info : interfaces) {
        if (wanted(info.identity)) found.push_back(info);
    }
    return found;
}

std::expected<std::unique_ptr<HidReportStream>, OsError> FakeHidDevices::open_for_reading(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        ++opens_[path];
        if (failing_opens_.contains(path)) return std::unexpected(os_error(kErrorAccessDenied));
    }
    // A fresh channel per opening: an earlier disconnect belongs to the earlier device.
    auto fresh = std::make_shared<Channel>();
    {
        std::lock_guard lock(mutex_);
        auto& slot = channels_[path];
        if (slot && !slot->ended && !slot->closed) {
            fresh = slot;  // reports queued before the opening stay
        } else {
            if (slot) {
                std::lock_guard inner(slot->mutex);
                if (!slot->ended) fresh->reports = std::move(slot->reports);
            }
            slot = fresh;
        }
    }
    return std::make_unique<FakeStream>(fresh);
}

void FakeHidDevices::set_interfaces(std::vector<HidInterfaceInfo> interfaces) {
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(interfaces);
}

void FakeHidDevices::fail_open(const std::string& path, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail)
        failing_opens_.insert(path);
    else
        failing_opens_.erase(path);
}

void FakeHidDevices::push_report(const std::string& path, std::vector<std::uint8_t> report) {
    auto ch = channel(path);
    std::lock_guard lock(ch->mutex);
    ch->reports.push_back(std::move(report));
    ch->waiting = false;
    ch->changed.notify_all();
}

void FakeHidDevices::disconnect(const std::string& path) {
    auto ch = channel(path);
    std::lock_guard lock(ch->mutex);
    ch->ended = true;
    ch->changed.notify_all();
}

bool FakeHidDevices::wait_drained(const std::string& path, std::chrono::milliseconds limit) {
    auto ch = channel(path);
    std::unique_lock lock(ch->mutex);
    return ch->changed.wait_for(lock, limit, [&] { return ch->reports.empty() && ch->waiting; });
}

bool FakeHidDevices::wait_closed(const std::string& path, std::chrono::milliseconds limit) {
    auto ch = channel(path);
    std::unique_lock lock(ch->mutex);
    return ch->changed.wait_for(lock, limit, [&] { return ch->closed; });
}

std::size_t FakeHidDevices::enumerations() const {
    std::lock_guard lock(mutex_);
    return enumerations_;
}

std::size_t FakeHidDevices::opens(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = opens_.find(path);
    return it == opens_.end() ? 0 : it->second;
}

// ---- vJoy ----------------------------------------------------------------------------------------

namespace {

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

class FakeVjoyLibrary final : public VjoyLibrary {
public:
    explicit FakeVjoyLibrary(FakeVjoy& owner) : owner_(owner) {}
    ~FakeVjoyLibrary() override { owner_.log("free"); }

    bool bind(std::string_view function) override {
        owner_.log("bind " + std::string(function));
        return !owner_.config().missing_functions.contains(std::string(function));
    }
    bool enabled() override {
        owner_.log("vJoyEnabled");
        return owner_.config().enabled;
    }
    int status(std::uint32_t device) override {
        owner_.log("GetVJDStatus " + std::to_string(device));
        return owner_.config().status;
    }
    bool acquire(std::uint32_t device) override {
        owner_.log("AcquireVJD " + std::to_string(device));
        return owner_.config().acquire_ok;
    }
    void relinquish(std::uint32_t device) override { owner_.log("RelinquishVJD " + std::to_string(device)); }
    bool set_axis(std::int32_t value, std::uint32_t device, std::uint32_t usage) override {
        owner_.log("SetAxis " + std::to_string(value) + " " + std::to_string(device) + " " + hex(usage));
        return owner_.take_set_axis();
    }
    bool set_button(bool pressed, std::uint32_t device, std::uint8_t button) override {
        owner_.log("SetBtn " + std::string(pressed ? "1" : "0") + " " + std::to_string(device) + " " +
                   std::to_string(button));
        return owner_.take_set_button();
    }
    bool axis_min(std::uint32_t device, std::uint32_t usage, std::int32_t& minimum) override {
        owner_.log("GetVJDAxisMin " + std::to_string(device) + " " + hex(usage));
        auto axes = owner_.config().axes;
        auto it = axes.find(usage);
        if (it == axes.end()) return false;
        minimum = it->second.first;
        return true;
    }
    bool axis_max(std::uint32_t device, std::uint32_t usage, std::int32_t& maximum) override {
        owner_.log("GetVJDAxisMax " + std::to_string(device) + " " + hex(usage));
        auto axes = owner_.config().axes;
        auto it = axes.find(usage);
        if (it == axes.end()) return false;
        maximum = it->second.second;
        return true;
    }
    int button_count(std::uint32_t device) override {
        owner_.log("GetVJDButtonNumber " + std::to_string(device));
        return owner_.config().buttons;
    }

private:
    FakeVjoy& owner_;
};

}  // namespace

FakeVjoy::FakeVjoy(FakeVjoyConfig config) : config_(std::move(config)) {}

std::expected<std::filesystem::path, VjoyLocateError> FakeVjoy::locate() const {
    std::lock_guard lock(mutex_);
    return config_.located;
}

std::unique_ptr<VjoyLibrary> FakeVjoy::load(const std::filesystem::path& library) {
    log("load " + library.string());
    if (config().load_fails) return nullptr;
    return std::make_unique<FakeVjoyLibrary>(*this);
}

void FakeVjoy::configure(FakeVjoyConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    set_axis_calls_ = 0;
    set_button_calls_ = 0;
}

std::vector<std::string> FakeVjoy::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeVjoy::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

bool FakeVjoy::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(calls_); });
}

void FakeVjoy::log(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
}

FakeVjoyConfig FakeVjoy::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

bool FakeVjoy::take_set_axis() {
    std::lock_guard lock(mutex_);
    ++set_axis_calls_;
    return !config_.set_axis_fails_after || set_axis_calls_ <= *config_.set_axis_fails_after;
}

bool FakeVjoy::take_set_button() {
    std::lock_guard lock(mutex_);
    ++set_button_calls_;
    return !config_.set_button_fails_after || set_button_calls_ <= *config_.set_button_fails_after;
}

}  // namespace od::platform
