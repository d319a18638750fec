#pragma once
// The Linux stand-in of the WMI query client, built on a root folder so tests can hand it a
// fixture tree instead of the host's /sys, /proc and /etc.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wmi.h"

namespace od::platform::wmi {

// A network interface as the host lists it. Subnets are the IPv4 mask in dotted form and the
// IPv6 prefix length in digits, as Windows writes them beside the addresses.
struct HostAddress {
    std::string address;
    std::string subnet;
};

struct HostInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<HostAddress> ipv4;
    std::vector<HostAddress> ipv6;
};

using InterfaceLister = std::function<std::vector<HostInterface>()>;

// This host's interfaces in the order the kernel lists them (getifaddrs, which only reads).
std::vector<HostInterface> host_interfaces();

// Answers Win32_BIOS, Win32_BaseBoard, Win32_PhysicalMemory, Win32_Processor,
// Win32_OperatingSystem and Win32_NetworkAdapterConfiguration (ROOT\CIMV2),
// MSAcpi_ThermalZoneTemperature (ROOT\WMI) and Win32_Tpm (root\cimv2\Security\MicrosoftTpm)
// from the files under `root`; every other class fails as a missing class does on Windows.
std::unique_ptr<Client> make_host_wmi_client(std::filesystem::path root, InterfaceLister interfaces = host_interfaces);

}  // namespace od::platform::wmi
