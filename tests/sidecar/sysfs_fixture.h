#pragma once
// A small sysfs and procfs tree in a temporary folder: four disks (SD card, NVMe with its
// controller, SATA with drivetemp, USB stick), partitions and a dm device, mounts of every kind
// the volume pass must tell apart, two PCI graphics cards with hwmon and one framebuffer.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace od::kelvix::testing {

class SysfsFixture {
public:
    SysfsFixture() {
        root_ = std::filesystem::temp_directory_path() /
                ("kelvix_sysfs_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        std::filesystem::create_directories(root_);
        build();
    }
    ~SysfsFixture() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    const std::filesystem::path& root() const { return root_; }

    void write(const std::string& relative, const std::string& text) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    void link(const std::string& relative, const std::string& target) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_directory_symlink(target, path);
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    // A whole disk under sys/devices/blk/<name>, its device folder at `device`.
    void disk(const std::string& name, const std::string& device, const std::string& numbers,
              const std::string& sectors, int rotational, int removable) const {
        const std::string dir = "sys/devices/blk/" + name;
        write(dir + "/size", sectors + "\n");
        write(dir + "/queue/rotational", std::to_string(rotational) + "\n");
        write(dir + "/removable", std::to_string(removable) + "\n");
        write(dir + "/stat", "    1000 0 4096 10 2000 0 8192 20 0 0 0 0 0 0 0 0 0\n");
        std::filesystem::create_directories(root_ / "sys" / device);
        link(dir + "/device", "../../../" + device);
        link("sys/block/" + name, "../devices/blk/" + name);
        link("sys/class/block/" + name, "../../devices/blk/" + name);
        link("sys/dev/block/" + numbers, "../../devices/blk/" + name);
    }
    void partition(const std::string& disk, const std::string& name, const std::string& numbers) const {
        const std::string dir = "sys/devices/blk/" + disk + "/" + name;
        write(dir + "/partition", "1\n");
        link("sys/class/block/" + name, "../../devices/blk/" + disk + "/" + name);
        link("sys/dev/block/" + numbers, "../../devices/blk/" + disk + "/" + name);
    }

    void build() const {
        const std::string pci = "devices/pci0000:00/";
        disk("sda", pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "8:0", "1953525168", 1, 0);
        write("sys/" + pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/model", "ST2000DM008-2FR1\n");
        write("sys/" + pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/hwmon/hwmon3/temp1_input", "36000\n");
        partition("sda", "sda1", "8:1");
        disk("sdb", pci + "0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "8:16", "60437492", 0, 1);
        write("sys/" + pci + "0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/model", "Ultra Fit\n");
        partition("sdb", "sdb1", "8:17");
        disk("nvme0n1", pci + "0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "259:0", "1000215216", 0, 0);
        write("sys/" + pci + "0000:00:1d.0/0000:3d:00.0/nvme/nvme0/model", "Samsung SSD 980 PRO 1TB \n");
        write("sys/" + pci + "0000:00:1d.0/0000:3d:00.0/nvme/nvme0/serial", "S5GXNX0T123456\n");
        write("sys/" + pci + "0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon2/temp1_input", "41850\n");
        partition("nvme0n1", "nvme0n1p2", "259:2");
        disk("mmcblk0", pci + "0000:00:1e.0/mmc_host/mmc0/mmc0:aaaa", "179:0", "62333952", 0, 1);
        write("sys/" + pci + "0000:00:1e.0/mmc_host/mmc0/mmc0:aaaa/type", "SD\n");
        write("sys/devices/virtual/block/dm-0/size", "100\n");
        write("sys/devices/virtual/block/dm-0/slaves/nvme0n1p2", "");
        link("sys/block/dm-0", "../devices/virtual/block/dm-0");
        link("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
        link("sys/dev/block/254:0", "../../devices/virtual/block/dm-0");
        write("sys/devices/virtual/block/loop0/size", "0\n");
        link("sys/block/loop0", "../devices/virtual/block/loop0");
        link("dev/disk/by-label/EFI\\x20SYS", "../../sda1");

        write("proc/self/mountinfo",
              "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/mapper/root rw\n"
              "23 22 0:5 / /proc rw - proc proc rw\n"
              "24 22 8:1 / /boot\\040efi rw - vfat /dev/sda1 rw\n"
              "25 22 8:1 /x /srv rw - vfat /dev/sda1 rw\n"
              "26 22 8:17 / /media/usb rw - exfat /dev/sdb1 rw\n"
              "27 22 0:50 / /net rw - nfs4 server:/export rw\n"
              "28 22 8:1 / /again rw - vfat /dev/sda1 rw\n"
              "29 22 7:0 / /snap rw - squashfs /dev/loop0 ro\n"
              "malformed line\n");
        for (const char* dir : {"boot efi", "srv", "media/usb", "net", "again", "snap"}) {
            std::filesystem::create_directories(root_ / dir);
        }

        // Graphics: an AMD card, an Intel card, a framebuffer without PCI, a connector, a render node.
        const std::string amd = "sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0";
        write(amd + "/vendor", "0x1002\n");
        write(amd + "/device", "0x73bf\n");
        write(amd + "/mem_info_vram_total", "17163091968\n");
        write(amd + "/mem_info_vram_used", "1073741824\n");
        write(amd + "/gpu_busy_percent", "37\n");
        write(amd + "/hwmon/hwmon5/temp1_input", "52000\n");
        write(amd + "/hwmon/hwmon5/temp2_input", "61000\n");
        write(amd + "/hwmon/hwmon5/fan1_input", "1200\n");
        write(amd + "/hwmon/hwmon5/pwm1", "102\n");
        write(amd + "/hwmon/hwmon5/power1_average", "45000000\n");
        write(amd + "/hwmon/hwmon5/freq1_input", "2100000000\n");
        write(amd + "/drm/card0/dev", "226:0\n");
        link("sys/class/drm/card0", "../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/drm/card0");
        fix_device_link(amd + "/drm/card0");
        link("sys/class/drm/card0-DP-1", "../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/drm/card0");
        link("sys/class/drm/renderD128", "../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/drm/card0");

        const std::string intel = "sys/devices/pci0000:00/0000:00:02.0";
        write(intel + "/vendor", "0x8086\n");
        write(intel + "/device", "0x56a0\n");
        write(intel + "/hwmon/hwmon6/energy1_input", "1000000\n");
        write(intel + "/drm/card2/gt_cur_freq_mhz", "1950\n");
        link("sys/class/drm/card2", "../../devices/pci0000:00/0000:00:02.0/drm/card2");
        fix_device_link(intel + "/drm/card2");

        write("sys/devices/platform/simple-framebuffer.0/drm/card1/dev", "226:1\n");
        link("sys/class/drm/card1", "../../devices/platform/simple-framebuffer.0/drm/card1");
        fix_device_link("sys/devices/platform/simple-framebuffer.0/drm/card1");

        write("usr/share/misc/pci.ids",
              "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73a5  Navi 21\n"
              "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n\t\t1002 0e3a  Radeon RX 6900 XT\n"
              "1022  Advanced Micro Devices, Inc. [AMD]\n8086  Intel Corporation\n");
    }

    // <card folder>/device -> the PCI (or platform) device two folders up.
    void fix_device_link(const std::string& card) const {
        std::error_code ec;
        std::filesystem::remove(root_ / card / "device", ec);
        std::filesystem::create_directory_symlink("../..", root_ / card / "device");
    }

    std::filesystem::path root_;
};

}  // namespace od::kelvix::testing
