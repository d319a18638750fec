/*
 * Answers display queries from lists the test fills in, and logs mode changes and mode-list reads.
 * Devices are looked up by index or name, while adapters are a separate list whose outputs are
 * lent to a visitor one at a time.
 */
#include "platform/fake/display_fake.h"

namespace od::platform {
namespace {

// Refers to the output and the log without owning them; for_each_output destroys it after each
// visit, so a visitor must not keep it.
class FakeOutputView final : public DisplayOutput {
public:
    FakeOutputView(const FakeOutput& output, std::vector<std::string>& reads) : output_(output), reads_(reads) {}
    std::string device_name() override { return output_.device_name; }
    std::optional<std::vector<OutputMode>> modes() override {
        // Logged even when the answer is nullopt, so a refused mode list still counts as read.
        reads_.push_back(output_.device_name);
        return output_.modes;
    }

private:
    const FakeOutput& output_;
    std::vector<std::string>& reads_;
};

}  // namespace

const FakeDisplayDevice* FakeDisplay::find(std::string_view name) const {
    for (const auto& d : devices) {
        // The name must match exactly, case included, and the pointer lasts only until devices
        // changes.
        if (d.device.name == name) return &d;
    }
    return nullptr;
}

std::optional<DisplayDevice> FakeDisplay::device(std::uint32_t index) {
    if (index >= devices.size()) return std::nullopt;
    return devices[index].device;
}

std::optional<DisplaySettings> FakeDisplay::current_settings(std::string_view device_name) {
    const FakeDisplayDevice* d = find(device_name);
    if (d == nullptr) return std::nullopt;
    return d->current;
}

std::optional<DisplaySettings> FakeDisplay::settings(std::string_view device_name, std::uint32_t index) {
    const FakeDisplayDevice* d = find(device_name);
    // An unknown device and an index past the end look the same to the caller.
    if (d == nullptr || index >= d->listed.size()) return std::nullopt;
    return d->listed[index];
}

bool FakeDisplay::for_each_output(const std::function<void(DisplayOutput&)>& visit) {
    if (factory_fails) return false;
    for (const auto& adapter : adapters) {
        for (const auto& output : adapter) {
            FakeOutputView view(output, mode_lists_read);
            visit(view);
        }
    }
    return true;
}

std::expected<std::int32_t, std::string> FakeDisplay::change_mode(std::string_view device_name, std::uint32_t width,
                                                                  std::uint32_t height, std::uint32_t frequency) {
    // Recorded whatever the answer is; the device's current settings stay as they were.
    changes.push_back(FakeModeChange{std::string(device_name), width, height, frequency});
    return change_answer;
}

}  // namespace od::platform
