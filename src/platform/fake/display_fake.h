#pragma once
// A scripted Display for tests: devices with their current and listed settings, adapters with
// outputs and their modes (rational rates such as 60000/1001, or 0/0), a failing factory, and
// the code each mode change answers. Nothing on the machine is read or changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

namespace od::platform {

struct FakeDisplayDevice {
    DisplayDevice device;
    // nullopt: the current settings cannot be read.
    std::optional<DisplaySettings> current;
    std::vector<DisplaySettings> listed;
};

struct FakeOutput {
    std::string device_name;
    // nullopt: the system refuses the mode list.
    std::optional<std::vector<OutputMode>> modes;
};

struct FakeModeChange {
    std::string device_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frequency = 0;
    friend bool operator==(const FakeModeChange&, const FakeModeChange&) = default;
};

class FakeDisplay final : public Display {
public:
    std::vector<FakeDisplayDevice> devices;
    std::vector<std::vector<FakeOutput>> adapters;  // outputs per adapter
    bool factory_fails = false;
    // What change_mode answers: a return code, or a refusal text.
    std::expected<std::int32_t, std::string> change_answer = 0;
    std::vector<FakeModeChange> changes;
    std::vector<std::string> mode_lists_read;  // device names of the outputs whose modes were read

    std::optional<DisplayDevice> device(std::uint32_t index) override;
    std::optional<DisplaySettings> current_settings(std::string_view device_name) override;
    std::optional<DisplaySettings> settings(std::string_view device_name, std::uint32_t index) override;
    bool for_each_output(const std::function<void(DisplayOutput&)>& visit) override;
    std::expected<std::int32_t, std::string> change_mode(std::string_view device_name, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t frequency) override;

private:
    const FakeDisplayDevice* find(std::string_view name) const;
};

}  // namespace od::platform
