#pragma once
// The Linux stand-in of the polling adapter's inspection: the USB input devices that sysfs shows
// under a root (the host's "/" or a test tree), judged by the adapter's rules. Read-only.

#include <filesystem>
#include <string>
#include <vector>

namespace od::polling {

struct SysfsPollingDevice {
    std::string device_id;
    std::string name;
    std::vector<std::string> kinds;
    std::string reason;
    std::vector<double> effective_hz;
};

std::vector<SysfsPollingDevice> read_sysfs_polling_devices(const std::filesystem::path& root);

// The inventory reply: never ready (no filter driver here), every device unsupported.
std::string sysfs_inventory_json(const std::vector<SysfsPollingDevice>& devices);

// What the adapter program answers for one request text: the reply and the exit code.
struct AdapterAnswer {
    std::string reply;
    int exit_code = 0;
};
AdapterAnswer answer_polling_request(const char* request_text, const std::filesystem::path& root);

}  // namespace od::polling
