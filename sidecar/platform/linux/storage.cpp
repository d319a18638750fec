// The storage stand-in: the host's block-backed mounts as volumes (the mount point in place of a
// letter) and its whole disks as physical drives, answering the storage calls with the bytes the
// Windows structures would carry, so that every answer goes through the same decoding. Health
// reads send only the two read-only commands of block_devices.h, on devices opened read-only.

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/text.h"
#include "sidecar/platform/linux/block_devices.h"
#include "sidecar/platform/linux/proc_files.h"
#include "sidecar/src/le_bytes.h"

namespace od::kelvix::platform {
namespace fs = std::filesystem;
using namespace linux_host;

namespace {

using le::get;
using le::put;

// Trims the whole text, so a sysfs value loses its final newline. An unreadable file gives
// nullopt, while an empty one gives an empty string.
std::optional<std::string> read_line(const fs::path& path) {
    auto text = read_text_file(path.c_str());
    if (!text) return std::nullopt;
    return std::string(text::trim(*text));
}

// Parses the leading decimal digits and ignores what follows them, so "8 x" gives 8. Empty text, a
// leading non-digit or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> read_number(const fs::path& path) {
    const auto text = read_line(path);
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    if (std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc{}) return std::nullopt;
    return value;
}

// A read-only descriptor of a device node, closed with the object.
class DeviceFile {
public:
    // O_NONBLOCK keeps the open from waiting on the device, and O_CLOEXEC keeps the descriptor out
    // of programs started later. A failed open leaves -1, which callers test through fd().
    explicit DeviceFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~DeviceFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// What does not change while a disk is attached, read once per disk.
struct DiskFacts {
    std::string model;
    std::string serial;
    std::uint32_t bus = 0;
    std::optional<fs::path> temperature_file;
    std::optional<std::uint64_t> rotational;
};

// Answers for one disk from three places: the shared facts for what is fixed, sysfs for size and
// counters, and the device node for health reads. The node is opened per health request, so no
// descriptor stays open between calls.
class LinuxStorageDevice final : public StorageDevice {
public:
    LinuxStorageDevice(fs::path root, std::string disk, std::shared_ptr<const DiskFacts> facts)
        : root_(std::move(root)), disk_(std::move(disk)), facts_(std::move(facts)) {
        sys_ = root_ / "sys/block" / disk_;
    }

    // The first four input bytes choose the answer; an id without a case is refused. Each reply is
    // built at full size, then cut to the caller's buffer.
    std::optional<Bytes> query_property(std::span<const std::uint8_t> input, std::size_t output_size) override {
        switch (get<std::uint32_t>(input, 0)) {
            case 0: return fit(descriptor(), output_size);
            case 7: return fit(seek_penalty(), output_size);
            case 52: return fit(temperature(), output_size);
            case 50: return fit(nvme_log(input), output_size);
            default: return std::nullopt;
        }
    }
    std::optional<Bytes> length_info() override {
        const auto sectors = read_number(sys_ / "size");
        if (!sectors) return std::nullopt;
        Bytes out(8, 0);
        // sysfs gives the size in 512-byte units whatever the disk's own block size: 1953525168
        // units make 1000204886016 bytes.
        put<std::int64_t>(out, 0, static_cast<std::int64_t>(*sectors * 512));
        return out;
    }
    std::optional<Bytes> drive_geometry_ex(std::size_t) override { return std::nullopt; }
    std::optional<Bytes> disk_performance(std::size_t output_size) override {
        const auto text = read_text_file((sys_ / "stat").c_str());
        if (!text) return std::nullopt;
        const auto counts = parse_block_stat(*text);
        if (!counts) return std::nullopt;
        Bytes out(16, 0);
        // The counters are 512-byte sectors too. Bytes read go at offset 0 and bytes written at
        // offset 8, so a buffer below 16 bytes loses part of the second.
        put<std::int64_t>(out, 0, static_cast<std::int64_t>(counts->read * 512));
        put<std::int64_t>(out, 8, static_cast<std::int64_t>(counts->written * 512));
        return fit(std::move(out), output_size);
    }
    std::optional<Bytes> smart_receive(std::span<const std::uint8_t> input, std::size_t output_size) override {
        if (input.size() < 11) return std::nullopt;
        // Input byte 4 selects the command; when no command block is made for it, the request ends
        // before the device is opened.
        const auto cdb = ata_smart_read_cdb(input[4]);
        if (!cdb) return std::nullopt;
        const DeviceFile device(root_ / "dev" / disk_);
        if (device.fd() < 0) return std::nullopt;
        std::array<std::uint8_t, 512> data{};
        // The header takes a non-const command pointer, so the command is copied. It, data and
        // sense must all live until the ioctl returns.
        std::array<std::uint8_t, 16> command = *cdb;
        std::array<std::uint8_t, 32> sense{};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.cmd_len = static_cast<unsigned char>(command.size());
        io.mx_sb_len = static_cast<unsigned char>(sense.size());
        io.dxfer_len = static_cast<unsigned>(data.size());
        io.dxferp = data.data();
        io.cmdp = command.data();
        io.sbp = sense.data();
        // The timeout is in milliseconds, so a disk that does not answer holds the caller for
        // about three seconds.
        io.timeout = 3000;
        if (::ioctl(device.fd(), SG_IO, &io) != 0) return std::nullopt;
        // A zero ioctl result only says that the request was processed; the outcome of the command
        // itself is in these status fields, and without this check an unfilled buffer could pass
        // as data.
        if (!pass_through_delivered(io.status, io.host_status, io.driver_status)) return std::nullopt;
        // The reply is a 16-byte header, left zero, followed by the 512 data bytes: 528 in all.
        Bytes out(528, 0);
        std::copy(data.begin(), data.end(), out.begin() + 16);
        return fit(std::move(out), output_size);
    }

private:
    // Only shortens: a reply smaller than the buffer keeps its own length, and a refusal passes
    // through.
    static std::optional<Bytes> fit(std::optional<Bytes> bytes, std::size_t size) {
        if (bytes && bytes->size() > size) bytes->resize(size);
        return bytes;
    }

    // Builds a fixed part of 40 bytes with the texts behind it; the fields at 16 and 24 hold the
    // offsets of model and serial. With model "ABC", the model starts at 40 and the serial at 40 +
    // 3 + 1 = 44.
    Bytes descriptor() const {
        Bytes out(1024, 0);
        put<std::uint32_t>(out, 0, 1);
        put<std::uint32_t>(out, 4, 1024);
        std::size_t at = 40;
        const auto place = [&](std::size_t field, const std::string& text) {
            // An empty text, or one that does not fit with its terminator, is skipped and its
            // offset stays 0. The buffer starts zeroed, so the terminator is already in place.
            if (text.empty() || at + text.size() + 1 > out.size()) return;
            std::memcpy(out.data() + at, text.data(), text.size());
            put<std::uint32_t>(out, field, static_cast<std::uint32_t>(at));
            at += text.size() + 1;
        };
        place(16, facts_->model);
        place(24, facts_->serial);
        put<std::uint32_t>(out, 28, facts_->bus);
        return out;
    }

    // Byte 8 is 1 for a rotational disk and 0 otherwise; when sysfs gave no value the query is
    // refused rather than guessed.
    std::optional<Bytes> seek_penalty() const {
        const auto& rotational = facts_->rotational;
        if (!rotational) return std::nullopt;
        Bytes out(16, 0);
        out[8] = *rotational != 0 ? 1 : 0;
        return out;
    }

    // The sensor path is a stored fact, but its value is read on each call. One reading is
    // reported, rounded to a whole number, so 41.6 becomes 42; the clamp keeps the narrowing to 16
    // bits in range.
    std::optional<Bytes> temperature() const {
        if (!facts_->temperature_file) return std::nullopt;
        const auto t = read_millidegrees(*facts_->temperature_file);
        if (!t) return std::nullopt;
        Bytes out(256, 0);
        put<std::uint16_t>(out, 12, 1);
        put<std::int16_t>(out, 26, static_cast<std::int16_t>(std::clamp(std::lround(*t), -32768L, 32767L)));
        return out;
    }

    std::optional<Bytes> nvme_log(std::span<const std::uint8_t> input) const {
        // Only the health log request is understood; anything else is refused.
        if (get<std::uint32_t>(input, 8) != 3 || get<std::uint32_t>(input, 12) != 2 ||
            get<std::uint32_t>(input, 16) != 2 || facts_->bus != 17) {
            return std::nullopt;
        }
        const DeviceFile device(root_ / "dev" / disk_);
        if (device.fd() < 0) return std::nullopt;
        std::array<std::uint8_t, 512> log{};
        nvme_admin_cmd cmd = nvme_health_log_command(log);
        // A negative result is a system error and a positive one is an NVMe status, so anything
        // but zero means there is no log.
        if (::ioctl(device.fd(), NVME_IOCTL_ADMIN_CMD, &cmd) != 0) return std::nullopt;
        Bytes out(560, 0);
        // The reply repeats up to 48 bytes of the request, then carries the 512-byte log at offset
        // 48, 560 bytes in total. A 40-byte request leaves bytes 40 to 47 zero.
        std::copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(input.size(), 48)),
                  out.begin());
        std::copy(log.begin(), log.end(), out.begin() + 48);
        return out;
    }

    fs::path root_;
    std::string disk_;
    std::shared_ptr<const DiskFacts> facts_;
    fs::path sys_;
};

// Keeps three things between calls: the disk list of the current pass, the facts per disk name,
// and the volume list with the text it was built from. A drive's index is its position in the disk
// list, so open_drive(0) has to start each pass before other indexes are used.
class LinuxStorage final : public Storage {
public:
    explicit LinuxStorage(fs::path root) : root_(std::move(root)) {}

    std::vector<VolumeAnswer> volumes() override {
        const auto text = read_text_file((root_ / "proc/self/mountinfo").c_str());
        if (!text) return {};
        const std::vector<std::string> disks = whole_disks(root_, disk_names_);
        // The mounts and disks rarely change: only the sizes are read again then.
        std::string key = *text;
        // The disk names belong in the key because the extents store list positions: a new disk
        // can shift them while the mount text stays the same.
        for (const std::string& d : disks) key += "\n" + d;
        if (key != volumes_key_) {
            volumes_ = list_volumes(*text, disks);
            volumes_key_ = std::move(key);
        }
        std::vector<VolumeAnswer> out;
        for (const auto& [answer, where] : volumes_) {
            // Works on a copy, so the cached answer stays without sizes. If statvfs fails, the
            // volume is still reported, with its sizes unset.
            VolumeAnswer v = answer;
            struct statvfs st{};
            if (::statvfs(where.c_str(), &st) == 0) {
                // Block counts are in units of f_frsize, so 1000 blocks of 4096 make 4096000
                // bytes. The free figure uses f_bfree, which includes blocks reserved for
                // privileged users.
                v.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
                v.free_bytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
            }
            out.push_back(std::move(v));
        }
        return out;
    }

    // Turns the mount table into one answer per block device, each paired with the path that
    // volumes() measures. Nothing here reads sizes, which is why the result can be cached.
    std::vector<std::pair<VolumeAnswer, fs::path>> list_volumes(const std::string& text,
                                                                const std::vector<std::string>& disks) const {
        std::vector<std::pair<VolumeAnswer, fs::path>> out;
        std::set<std::pair<unsigned, unsigned>> seen;
        for (const MountEntry& m : parse_mountinfo(text)) {
            // File-system roots on block devices only: a bind mount repeats a volume, and a
            // network or pseudo file system has no drive (and a hung server would stall).
            if (m.root != "/") continue;
            std::error_code ec;
            const fs::path link = root_ / "sys/dev/block" / (std::to_string(m.major) + ":" + std::to_string(m.minor));
            if (!fs::exists(link, ec)) continue;
            // The first root mount of a device number wins. The check comes after the other two,
            // so a skipped bind mount does not use up its device's place.
            if (!seen.insert({m.major, m.minor}).second) continue;
            // The sysfs link resolves to the device's directory, whose last part is the kernel
            // name, such as sda1 for 8:1; label_of compares against that name.
            const std::string device = fs::weakly_canonical(link, ec).filename().string();

            VolumeAnswer v;
            // The record's texts are UTF-8, and a mount point is whatever bytes its maker chose:
            // one invalid byte would make the reader refuse the whole record.
            v.letter = text::utf8_lossy(m.mount_point);
            const auto disk = disk_of_device(root_, m.major, m.minor);
            // 3 is the default, kept also when no whole disk is found. A disk name starting with
            // "sr" gives 5, and otherwise a removable flag of 1 gives 2.
            v.drive_type = 3;
            if (disk) {
                if (disk->starts_with("sr")) {
                    v.drive_type = 5;
                } else if (read_number(root_ / "sys/block" / *disk / "removable").value_or(0) == 1) {
                    v.drive_type = 2;
                }
                if (const auto at = std::ranges::find(disks, *disk); at != disks.end()) {
                    // One extent, with the disk's list position at offset 8. With disks sda and
                    // sdb, a volume on sdb1 stores 1, the index open_drive takes for sdb. A disk
                    // outside the list leaves the extents unset.
                    Bytes extents(32, 0);
                    put<std::uint32_t>(extents, 0, 1);
                    put<std::uint32_t>(extents, 8, static_cast<std::uint32_t>(at - disks.begin()));
                    v.extents = std::move(extents);
                }
            }
            // Joining an absolute path would discard the root, so the leading slash is removed
            // first: root /t and mount /home give /t/home. The path keeps the raw mount bytes,
            // since the cleaned text in v.letter may name nothing.
            const fs::path where =
                root_ == "/" ? fs::path(m.mount_point) : root_ / fs::path(m.mount_point).relative_path();
            v.label = text::utf8_to_utf16(label_of(device));
            v.fs = text::utf8_to_utf16(m.fs_type);
            out.emplace_back(std::move(v), where);
        }
        return out;
    }

    std::unique_ptr<StorageDevice> open_drive(std::uint32_t index) override {
        // The pass asks for 0 to 31 in turn: list the disks once per pass.
        if (index == 0 || !listed_) {
            // Later indexes use this same list, so a disk added or removed during a pass does not
            // shift them.
            disks_ = whole_disks(root_, disk_names_);
            listed_ = true;
        }
        if (index >= disks_.size()) return nullptr;
        return std::make_unique<LinuxStorageDevice>(root_, disks_[index], facts(disks_[index]));
    }

    std::unique_ptr<StorageDevice> open_for_smart(std::uint32_t index) override {
        // Uses the list left by open_drive, so before the first pass it is empty and every index
        // is refused.
        if (index >= disks_.size()) return nullptr;
        // open_drive of this pass has just made sure the facts are this disk's.
        const auto known = facts_.find(disks_[index]);
        // Takes the stored facts without comparing identities again, which saves the sysfs reads;
        // the full lookup runs only when the name has no entry.
        auto f = known != facts_.end() ? known->second.facts : facts(disks_[index]);
        return std::make_unique<LinuxStorageDevice>(root_, disks_[index], std::move(f));
    }

private:
    // Which disk holds a name now: its device number and the kernel's sequence number of the
    // disk, which a disk that is plugged in again, or another one under the same name, does not
    // share.
    std::string identity_of(const std::string& disk) const {
        const fs::path dir = root_ / "sys/block" / disk;
        // A missing file adds an empty part, so a kernel without diskseq gives "8:0/" and the
        // device number alone tells disks apart.
        return read_line(dir / "dev").value_or("") + "/" + read_line(dir / "diskseq").value_or("");
    }

    // Returns the stored facts while the identity matches, otherwise reads them anew and replaces
    // the entry. Devices already open share ownership of the old facts, so replacing them does not
    // disturb those devices.
    std::shared_ptr<const DiskFacts> facts(const std::string& disk) {
        std::string identity = identity_of(disk);
        if (const auto known = facts_.find(disk); known != facts_.end() && known->second.identity == identity) {
            return known->second.facts;
        }
        auto f = std::make_shared<DiskFacts>();
        const fs::path device = root_ / "sys/block" / disk / "device";
        // A missing model or serial becomes an empty text, which descriptor() then leaves out.
        f->model = read_line(device / "model").value_or("");
        f->serial = read_line(device / "serial").value_or("");
        f->bus = bus_type_of(root_, disk);
        f->temperature_file = hwmon_temperature_file(root_, disk);
        f->rotational = read_number(root_ / "sys/block" / disk / "queue/rotational");
        facts_.insert_or_assign(disk, KnownDisk{std::move(identity), f});
        return f;
    }

    // Searches the label links for one whose target ends in the device name: a link EFI pointing
    // to ../../sda1 gives "EFI" for sda1. Link names carry escaped characters, hence the
    // unescaping. A missing directory or no match gives an empty label.
    std::string label_of(const std::string& device) const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_ / "dev/disk/by-label", ec)) {
            const fs::path target = fs::read_symlink(entry.path(), ec);
            if (!ec && target.filename() == device) return unescape_label(entry.path().filename().string());
        }
        return {};
    }

    fs::path root_;
    std::vector<std::string> disks_;
    bool listed_ = false;
    // Facts count only together with the identity they were read under; the name alone may pass to
    // another disk.
    struct KnownDisk {
        std::string identity;
        std::shared_ptr<const DiskFacts> facts;
    };
    std::map<std::string, KnownDisk> facts_;
    std::map<std::string, bool> disk_names_;
    // Must change together with volumes_, or an outdated list would be taken as current.
    std::string volumes_key_;
    std::vector<std::pair<VolumeAnswer, fs::path>> volumes_;
};

}  // namespace

// The root is put before the proc, sys and dev paths, so the same code can work on a directory
// tree laid out like a live system.
std::unique_ptr<Storage> linux_host::open_storage_at(fs::path root) {
    return std::make_unique<LinuxStorage>(std::move(root));
}

std::unique_ptr<Storage> open_storage() { return linux_host::open_storage_at("/"); }

}  // namespace od::kelvix::platform
