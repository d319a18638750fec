#include "controller/controller_hid.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "base/thread.h"

namespace od::controller {

namespace {

constexpr std::uint16_t kWirelessAdapter = 0x0BA0;
constexpr std::size_t kReportBuffer = 1024;
constexpr std::size_t kLeastPayload = 9;

double stick(std::uint8_t byte) {
    const int d = static_cast<int>(byte) - 128;
    return d < 0 ? d / 128.0 : d / 127.0;
}

double trigger(std::uint8_t byte) { return byte / 255.0; }

constexpr std::array<std::uint16_t, 8> kHat = {0x0001, 0x0009, 0x0008, 0x000A, 0x0002, 0x0006, 0x0004, 0x0005};

enum class Layout { dualsense, dualshock };

PadState read_payload(Layout layout, std::span<const std::uint8_t> p) {
    PadState state;
    state.left_x = stick(p[0]);
    state.left_y = -stick(p[1]);
    state.right_x = stick(p[2]);
    state.right_y = -stick(p[3]);
    std::uint8_t b0 = 0, b1 = 0;
    if (layout == Layout::dualsense) {
        state.left_trigger = trigger(p[4]);
        state.right_trigger = trigger(p[5]);
        b0 = p[7];
        b1 = p[8];
    } else {
        b0 = p[4];
        b1 = p[5];
        state.left_trigger = trigger(p[7]);
        state.right_trigger = trigger(p[8]);
    }
    std::uint16_t buttons = 0;
    const unsigned hat = b0 & 0x0F;
    if (hat < kHat.size()) buttons |= kHat[hat];
    if (b0 & 0x10) buttons |= 0x4000;  // square: X
    if (b0 & 0x20) buttons |= 0x1000;  // cross: A
    if (b0 & 0x40) buttons |= 0x2000;  // circle: B
    if (b0 & 0x80) buttons |= 0x8000;  // triangle: Y
    if (b1 & 0x01) buttons |= 0x0100;  // L1
    if (b1 & 0x02) buttons |= 0x0200;  // R1
    if (b1 & 0x10) buttons |= 0x0020;  // share or create: Back
    if (b1 & 0x20) buttons |= 0x0010;  // options: Start
    if (b1 & 0x40) buttons |= 0x0040;  // L3
    if (b1 & 0x80) buttons |= 0x0080;  // R3
    state.buttons = buttons;
    return state;
}

}  // namespace

std::optional<PadModel> playstation_model(std::uint16_t product_id) {
    switch (product_id) {
        case 0x05C4:
        case 0x09CC: return PadModel{"DualShock 4 (PS4)", false};
        case 0x0BA0: return PadModel{"DualShock 4 (PS4) \u00b7 adaptador", false};
        case 0x0CE6: return PadModel{"DualSense (PS5)", true};
        case 0x0DF2: return PadModel{"DualSense Edge (PS5)", true};
        default: return std::nullopt;
    }
}

bool is_bluetooth_pad_path(std::string_view path) {
    const std::string lowered = text::ascii_lower(path);
    return lowered.contains("{00001124-0000-1000-8000-00805f9b34fb}") || lowered.contains("bthledevice") ||
           lowered.contains("_vid&0002054c");
}

std::optional<PadState> decode_playstation_report(bool dualsense, bool bluetooth,
                                                  std::span<const std::uint8_t> report) {
    if (report.empty()) return std::nullopt;
    const std::uint8_t id = report[0];
    std::optional<Layout> layout;
    std::size_t start = 0;
    if (dualsense) {
        if (id == 0x01) {
            layout = bluetooth ? Layout::dualshock : Layout::dualsense;
            start = 1;
        } else if (id == 0x31 && bluetooth && report.size() >= 2) {
            layout = Layout::dualsense;
            start = 2;
        }
    } else {
        if (id == 0x01) {
            layout = Layout::dualshock;
            start = 1;
        } else if (bluetooth && id >= 0x11 && id <= 0x19 && report.size() >= 3 && (report[1] & 0x80) != 0) {
            layout = Layout::dualshock;
            start = 3;
        }
    }
    if (!layout || report.size() < start + kLeastPayload) return std::nullopt;
    return read_payload(*layout, report.subspan(start));
}

void run_playstation_reader(const std::shared_ptr<PlayStationPad>& pad, platform::HidReportStream& stream,
                            const platform::Clock& clock) {
    std::array<std::uint8_t, kReportBuffer> buffer{};
    for (;;) {
        auto got = stream.read(buffer);
        if (!got) break;
        std::span<const std::uint8_t> report(buffer.data(), *got);
        // The wireless adapter marks reports that carry no pad (none paired) with byte 31 bit 2.
        if (pad->product_id == kWirelessAdapter && report.size() >= 32 && report[0] == 0x01 && (report[31] & 0x04)) {
            continue;
        }
        auto state = decode_playstation_report(pad->dualsense, pad->bluetooth, report);
        if (!state) continue;
        const auto now = clock.now();
        std::lock_guard lock(pad->lock);
        pad->latest.at = now;
        pad->latest.state = *state;
        ++pad->latest.reports;
    }
    pad->connected.store(false);
}

PlayStationPads::PlayStationPads(std::shared_ptr<platform::HidDevices> devices, std::shared_ptr<platform::Clock> clock)
    : devices_(std::move(devices)), clock_(std::move(clock)) {}

void PlayStationPads::enumerate() {
    {
        std::lock_guard lock(enumeration_lock_);
        const auto now = clock_->now();
        if (last_enumeration_ && now >= *last_enumeration_ && now - *last_enumeration_ < kEnumerationInterval) return;
        last_enumeration_ = now;
    }

    struct Candidate {
        std::string path;
        std::uint16_t product_id;
        bool bluetooth;
    };
    std::vector<Candidate> candidates;
    const auto wanted = [](const platform::HidIdentity& identity) {
        if (identity.vendor_id != kSonyVendorId || !playstation_model(identity.product_id)) return false;
        // XInput-compatible HID interfaces carry "IG_" in their path; XInput reads those.
        return !text::ascii_lower(identity.path).contains("ig_");
    };
    for (const auto& info : devices_->enumerate(wanted)) {
        if (info.usage_page != 0x01 || info.usage != 0x05) continue;
        bool bluetooth = info.input_report_length > 64;
        if (info.input_report_length < 64) bluetooth = is_bluetooth_pad_path(info.identity.path);
        candidates.push_back({info.identity.path, info.identity.product_id, bluetooth});
    }

    std::lock_guard lock(table_lock_);
    for (auto& entry : table_) {
        if (entry && !entry->connected.load()) entry.reset();
    }
    for (const Candidate& candidate : candidates) {
        bool known = false;
        for (const auto& entry : table_) {
            if (entry && text::equals_ascii_ignore_case(entry->path, candidate.path)) known = true;
        }
        if (known) continue;
        auto target = std::find_if(table_.begin(), table_.end(), [](const auto& entry) { return !entry; });
        if (target == table_.end()) break;
        auto stream = devices_->open_for_reading(candidate.path);
        if (!stream) continue;
        auto model = playstation_model(candidate.product_id);
        auto pad = std::make_shared<PlayStationPad>();
        pad->path = candidate.path;
        pad->name = std::string(model->name);
        pad->product_id = candidate.product_id;
        pad->dualsense = model->dualsense;
        pad->bluetooth = candidate.bluetooth;
        std::shared_ptr<platform::HidReportStream> owned(std::move(*stream));
        auto clock = clock_;
        auto started = od::spawn_detached([pad, owned, clock] { run_playstation_reader(pad, *owned, *clock); },
                                          ThreadOptions{"orvane-ps-pad"});
        if (!started) continue;
        *target = std::move(pad);
    }
}

std::expected<PadReading, std::string> PlayStationPads::read(std::size_t index) const {
    std::shared_ptr<PlayStationPad> pad;
    {
        std::lock_guard lock(table_lock_);
        if (index >= kPadTableSize || !table_[index]) return std::unexpected("Controller disconnected");
        pad = table_[index];
    }
    if (!pad->connected.load()) return std::unexpected("Controller disconnected");
    PlayStationPad::Latest latest;
    {
        std::lock_guard lock(pad->lock);
        latest = pad->latest;
    }
    if (!latest.at) return std::unexpected("Waiting for the PlayStation controller");
    const auto now = clock_->now();
    const auto age = now > *latest.at ? now - *latest.at : platform::Clock::Monotonic::duration::zero();
    if (age >= kStaleAfter) return std::unexpected("The PlayStation controller stopped sending data");
    return PadReading{latest.state, latest.reports, std::move(pad)};
}

}  // namespace od::controller
