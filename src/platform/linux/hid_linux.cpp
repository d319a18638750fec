#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/hid.h"
#include "platform/linux/unique_fd.h"

namespace od::platform {

namespace {

constexpr std::size_t kMostInterfaces = 256;
constexpr std::uint32_t kBusUsb = 0x0003;
constexpr std::uint32_t kBusBluetooth = 0x0005;

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(cap + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > cap) return std::nullopt;
    return bytes;
}

std::optional<std::uint32_t> hex_field(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

struct UeventIds {
    std::uint32_t bus = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// HID_ID=<bus>:<vendor>:<product>, each in hexadecimal (0003:0000054C:00000CE6).
std::optional<UeventIds> read_hid_id(const std::string& uevent) {
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("HID_ID=")) continue;
        std::string_view rest = std::string_view(line).substr(7);
        auto first = rest.find(':');
        auto second = rest.find(':', first == std::string_view::npos ? first : first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
        auto bus = hex_field(rest.substr(0, first));
        auto vendor = hex_field(rest.substr(first + 1, second - first - 1));
        auto product = hex_field(rest.substr(second + 1));
        if (!bus || !vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) return std::nullopt;
        return UeventIds{*bus, static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product)};
    }
    return std::nullopt;
}

class HidrawStream final : public HidReportStream {
public:
    HidrawStream(UniqueFd fd, bool prefix_id) : fd_(std::move(fd)), prefix_id_(prefix_id) {}

    std::expected<std::size_t, OsError> read(std::span<std::uint8_t> buffer) override {
        if (buffer.size() < 2) return std::unexpected(os_error(kErrorInvalidParameter));
        // Windows hands a device without report ids its reports behind a 0 byte; so do we.
        std::span<std::uint8_t> into = prefix_id_ ? buffer.subspan(1) : buffer;
        for (;;) {
            ssize_t n = ::read(fd_.get(), into.data(), into.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error_from_errno(errno));
            // The writer went away: for a device node this is the device gone.
            if (n == 0) return std::unexpected(os_error_from_errno(ENODEV));
            if (prefix_id_) buffer[0] = 0;
            return static_cast<std::size_t>(n) + (prefix_id_ ? 1 : 0);
        }
    }

private:
    UniqueFd fd_;
    bool prefix_id_;
};

class HidrawDevices final : public HidDevices {
public:
    explicit HidrawDevices(std::filesystem::path root) : root_(std::move(root)) {}

    std::vector<HidInterfaceInfo> enumerate(const std::function<bool(const HidIdentity&)>& wanted) override {
        std::vector<std::string> nodes;
        std::error_code error;
        for (std::filesystem::directory_iterator it(root_ / "sys/class/hidraw", error), end; !error && it != end;
             it.increment(error)) {
            nodes.push_back(it->path().filename().string());
        }
        std::sort(nodes.begin(), nodes.end());
        if (nodes.size() > kMostInterfaces) nodes.resize(kMostInterfaces);

        std::vector<HidInterfaceInfo> found;
        for (const std::string& node : nodes) {
            const std::filesystem::path device = root_ / "sys/class/hidraw" / node / "device";
            auto uevent = read_small_file(device / "uevent", 16 * 1024);
            if (!uevent) continue;
            auto ids = read_hid_id(*uevent);
            if (!ids || (ids->bus != kBusUsb && ids->bus != kBusBluetooth)) continue;
            HidInterfaceInfo info;
            info.identity.path = (root_ / "dev" / node).string();
            info.identity.vendor_id = ids->vendor;
            info.identity.product_id = ids->product;
            if (!wanted(info.identity)) continue;
            // The kernel caps a report descriptor at 4096 bytes.
            auto descriptor = read_small_file(device / "report_descriptor", 4096);
            if (!descriptor) continue;
            auto facts = read_hid_report_descriptor(
                std::span(reinterpret_cast<const std::uint8_t*>(descriptor->data()), descriptor->size()));
            if (!facts) continue;
            info.usage_page = facts->usage_page;
            info.usage = facts->usage;
            info.input_report_length = facts->input_report_length;
            {
                std::lock_guard lock(mutex_);
                report_ids_[info.identity.path] = facts->has_report_ids;
            }
            found.push_back(std::move(info));
        }
        return found;
    }

    std::expected<std::unique_ptr<HidReportStream>, OsError> open_for_reading(const std::string& path) override {
        bool has_ids = true;
        {
            std::lock_guard lock(mutex_);
            auto known = report_ids_.find(path);
            if (known != report_ids_.end()) has_ids = known->second;
        }
        // Read-only: nothing is ever sent to a pad. Opened without waiting (a FIFO stands in for
        // the device in tests), then switched to blocking reads.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return std::unexpected(os_error_from_errno(errno));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return std::unexpected(os_error(kErrorBadFileType));
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return std::unexpected(os_error_from_errno(errno));
        }
        return std::make_unique<HidrawStream>(std::move(fd), !has_ids);
    }

private:
    std::filesystem::path root_;
    std::mutex mutex_;
    std::map<std::string, bool> report_ids_;
};

}  // namespace

std::shared_ptr<HidDevices> make_hidraw_devices(std::filesystem::path root) {
    return std::make_shared<HidrawDevices>(std::move(root));
}

std::shared_ptr<HidDevices> default_hid_devices() { return make_hidraw_devices("/"); }

}  // namespace od::platform
