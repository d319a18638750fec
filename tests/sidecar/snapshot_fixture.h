/*
 * Builds one fixed snapshot from literals, with nothing sampled or computed, so that tests can
 * compare output with known values. The lists of GPUs, disks and volumes hold a filled record
 * followed by a sparse one, which puts set and unset fields in the same run. The snapshot is
 * returned by value, so a test may change its own copy.
 */
#pragma once
// Sensor records for the writer and dashboard tests.

#include "sidecar/src/record.h"

namespace od::kelvix::testing {

// Every group filled, every optional present somewhere and absent somewhere.
inline SensorSnapshot full_snapshot() {
    SensorSnapshot s;
    s.ts_unix_ms = 1718000000123ULL;

    s.cpu.name = "AMD Ryzen 9 5900X 12-Core Processor";
    s.cpu.vendor = "AuthenticAMD";
    s.cpu.physical_cores = 12;
    s.cpu.logical_cores = 4;
    // Set by hand and not the mean of the loads below, which would be 37.525.
    s.cpu.usage_percent = 36.5f;
    s.cpu.per_core_usage = {0.0f, 50.0f, 100.0f, 0.1f};
    s.cpu.frequency_mhz = 4950;
    s.cpu.per_core_mhz = {3700, 4950, 4200, 3600};
    s.cpu.package_temp_c = 71.25;
    s.cpu.ccd_temp_c = {65.5, 68.0};
    s.cpu.vcore_v = 1.3875;
    s.cpu.vsoc_v = 1.1;
    s.cpu.package_power_w = 95.2;
    s.cpu.core_power_w = 80.0;
    s.cpu.temp_source = "Tctl (SMN/ring0)";

    // The sizes agree with each other: 12 GiB used and 20 GiB available make 32 GiB, and 12 / 32
    // is 37.5%.
    s.ram.total_bytes = 34359738368ULL;
    s.ram.used_bytes = 12884901888ULL;
    s.ram.available_bytes = 21474836480ULL;
    s.ram.used_percent = 37.5f;
    s.ram.frequency_mhz = 3600;
    s.ram.mem_type = "DDR4";
    s.ram.modules = {
        {"DIMM_A2", 17179869184ULL, 3600, "G Skill Intl", "F4-3600C16-16GTZNC", "Dual", "DDR4"},
        {"DIMM_B2", 17179869184ULL, 3600, "G Skill Intl", "F4-3600C16-16GTZNC", "Dual", "DDR4"},
    };

    TGpu nvidia;
    nvidia.name = "NVIDIA GeForce RTX 3080";
    nvidia.vendor = "NVIDIA";
    nvidia.temp_c = 64.0;
    nvidia.hotspot_c = 74.5;
    nvidia.vram_temp_c = 80.0;
    nvidia.usage_percent = 97.0;
    nvidia.mem_used_bytes = 8589934592ULL;
    nvidia.mem_total_bytes = 10737418240ULL;
    nvidia.core_clock_mhz = 1905;
    nvidia.mem_clock_mhz = 9501;
    nvidia.power_w = 310.4;
    nvidia.power_limit_w = 320.0;
    nvidia.fan_percent = 65;
    nvidia.fan_rpm = 1850;
    nvidia.source = "NVML+PDH";
    TGpu basic;
    basic.name = "Microsoft Basic Render Driver";
    basic.vendor = "Unknown";
    basic.source = "DXGI";
    s.gpus = {nvidia, basic};

    TDisk nvme;
    nvme.index = 0;
    nvme.model = "Samsung SSD 980 PRO 2TB";
    nvme.serial = "S6B0NL0T123456";
    nvme.kind = "NVMe";
    nvme.bus = "NVMe";
    nvme.size_bytes = 2000398934016ULL;
    nvme.temperature_c = 41.0;
    nvme.health_percent = 98.0;
    nvme.health_status = "Good";
    nvme.wear_percent = 2.0;
    nvme.power_on_hours = 1234;
    nvme.read_bytes_per_sec = 1500000;
    nvme.write_bytes_per_sec = 999;
    nvme.total_read_bytes = 123456789012ULL;
    nvme.total_written_bytes = 98765432109ULL;
    nvme.volumes = {"C:", "D:"};
    nvme.smart_source = "NVMe log 0x02";
    nvme.smart_notes = {"Available spare 100%"};
    TDisk odd;
    // The number 2 leaves a gap after 0, so this drive's number differs from its place in the
    // list.
    odd.index = 2;
    odd.model = "ST4000DM004-2CV104 Barracuda X";  // 30 characters
    odd.kind = "HDD";
    odd.bus = "SATA";
    odd.size_bytes = 0;
    odd.health_status = "Unknown";
    s.disks = {nvme, odd};

    TVolume c;
    c.letter = "C:";
    // In UTF-8 the é takes two bytes, so this label has 7 characters but 8 bytes.
    c.label = "Données";
    c.fs = "NTFS";
    c.kind = "Fixed";
    c.total_bytes = 1000000000000ULL;
    c.used_bytes = 400000000000ULL;
    c.free_bytes = 600000000000ULL;
    c.used_percent = 40.0f;
    // Ties C: to the nvme record, whose volumes list names it in turn.
    c.disk_index = 0;
    TVolume e;
    // Sizes, label, file system and disk index are left unset, as for an empty optical drive.
    e.letter = "E:";
    e.kind = "CDROM";
    s.volumes = {c, e};

    s.motherboard.manufacturer = "ASUSTeK COMPUTER INC.";
    s.motherboard.product = "ROG STRIX X570-E GAMING";
    s.motherboard.bios_version = "4021";
    s.motherboard.bios_date = "08/09/2021";
    s.motherboard.superio_chip = "Nuvoton NCT6798";
    s.motherboard.system_temp_c = 36.0;
    s.motherboard.chipset_temp_c = 55.5;
    s.motherboard.vrm_temp_c = 48.0;
    s.motherboard.fans_rpm = {{"CPU Fan", 1200}, {"Chassis 1", 800}};
    // The map orders names by byte value, so they come out as CPU, Chipset, VRM, cpu2: capitals
    // sort before small letters.
    s.motherboard.temps_c = {{"VRM", 48.0}, {"CPU", 62.0}, {"Chipset", 55.5}, {"cpu2", 61.0}};
    s.motherboard.voltages_v = {{"Vcore", 1.392}, {"+12V", 12.096}};

    s.backends.ring0 = "PawnIO [AMD-SMN(MMIO), SIO Nuvoton NCT6798]";
    s.backends.ring0_active = true;
    s.backends.nvml_active = true;
    s.backends.elevated = true;
    return s;
}

}  // namespace od::kelvix::testing
