#pragma once
// PlayStation pads over HID (DualShock 4, its USB wireless adapter, DualSense, DualSense Edge):
// finding them, one detached reader thread per opened pad, and decoding their input reports into
// the XInput layout. Slots 4 to 7 of the controller input are the four entries of the pad table.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/hid.h"

namespace od::controller {

inline constexpr std::uint16_t kSonyVendorId = 0x054C;
inline constexpr std::size_t kPadTableSize = 4;
inline constexpr auto kEnumerationInterval = std::chrono::milliseconds(1500);
inline constexpr auto kStaleAfter = std::chrono::seconds(1);

// One decoded input report: sticks in [-1, 1] with up positive, triggers in [0, 1], and the
// buttons as an XInput button mask.
struct PadState {
    double left_x = 0, left_y = 0, right_x = 0, right_y = 0;
    double left_trigger = 0, right_trigger = 0;
    std::uint16_t buttons = 0;
    friend bool operator==(const PadState&, const PadState&) = default;
};

struct PadModel {
    std::string_view name;
    bool dualsense = false;
};

// The model of a Sony product id; nothing for a product that is not a supported pad.
std::optional<PadModel> playstation_model(std::uint16_t product_id);

bool is_bluetooth_pad_path(std::string_view path);

// Nothing when the report is not an input report of a known layout.
std::optional<PadState> decode_playstation_report(bool dualsense, bool bluetooth, std::span<const std::uint8_t> report);

// One opened pad, shared by the table, its reader thread and readers of its slot.
struct PlayStationPad {
    std::string path;
    std::string name;
    std::uint16_t product_id = 0;
    bool dualsense = false;
    bool bluetooth = false;
    std::atomic<bool> connected{true};

    struct Latest {
        std::optional<platform::Clock::Monotonic> at;
        PadState state;
        std::uint32_t reports = 0;
    };
    std::mutex lock;
    Latest latest;
};

struct PadReading {
    PadState state;
    std::uint32_t reports = 0;
    std::shared_ptr<PlayStationPad> pad;
};

// The body of a pad's reader thread: reads until the device fails, then marks the pad gone.
void run_playstation_reader(const std::shared_ptr<PlayStationPad>& pad, platform::HidReportStream& stream,
                            const platform::Clock& clock);

class PlayStationPads {
public:
    PlayStationPads(std::shared_ptr<platform::HidDevices> devices, std::shared_ptr<platform::Clock> clock);

    // Refreshes the pad table; at most one scan per 1.5 seconds. Never fails.
    void enumerate();
    // The latest report of entry `index`, or "Controller disconnected", "Waiting for the
    // PlayStation controller" or "The PlayStation controller stopped sending data".
    std::expected<PadReading, std::string> read(std::size_t index) const;

private:
    std::shared_ptr<platform::HidDevices> devices_;
    std::shared_ptr<platform::Clock> clock_;
    std::mutex enumeration_lock_;
    std::optional<platform::Clock::Monotonic> last_enumeration_;
    mutable std::mutex table_lock_;
    std::array<std::shared_ptr<PlayStationPad>, kPadTableSize> table_;
};

}  // namespace od::controller
