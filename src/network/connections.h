#pragma once
// The connections inventory: how the machine's network adapters, USB controllers and devices,
// PCI Express devices and displays are attached.
//
//   get_connections_info {}   job   ConnectionsInfo
//
// Four probes run side by side on threads of their own, each giving one reply document or
// nothing: on Windows a fixed PowerShell script through run_probe_script (its own process, 5 s,
// 1 MiB of output), on Linux a stand-in that builds the same document from sysfs. The documents'
// rows become the result's sections; a probe that gives nothing, or whose thread fails, leaves
// its section null without failing the call. Only a probe thread that cannot be started fails
// it. Nothing is logged and nothing is sent on the network.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "platform/process.h"
#include "records/record.h"

namespace od::network {

// ---- Probe replies (read only) ----------------------------------------------------------------

struct NetAdapterRaw {
    std::optional<std::string> Name;
    std::optional<std::string> Desc;
    std::optional<std::string> Status;
    std::optional<std::int64_t> Medium;
    std::optional<std::uint64_t> Rx;
    std::optional<std::uint64_t> Tx;
    friend bool operator==(const NetAdapterRaw&, const NetAdapterRaw&) = default;
};
struct NetRaw {
    std::vector<NetAdapterRaw> adapters;
    std::optional<std::string> wifi;
    friend bool operator==(const NetRaw&, const NetRaw&) = default;
};

struct UsbCtlRaw {
    std::optional<std::string> Name;
    std::optional<std::string> Compat;
    friend bool operator==(const UsbCtlRaw&, const UsbCtlRaw&) = default;
};
struct UsbDevRaw {
    std::optional<std::string> Name;
    std::optional<std::string> Bus;
    std::optional<std::string> Loc;
    std::optional<std::string> Class;
    friend bool operator==(const UsbDevRaw&, const UsbDevRaw&) = default;
};
struct UsbRaw {
    std::vector<UsbCtlRaw> controllers;
    std::vector<UsbDevRaw> devices;
    friend bool operator==(const UsbRaw&, const UsbRaw&) = default;
};

struct PcieDevRaw {
    std::optional<std::string> Name;
    std::optional<std::string> Class;
    std::optional<std::int64_t> Cs;
    std::optional<std::int64_t> Cw;
    std::optional<std::int64_t> Ms;
    std::optional<std::int64_t> Mw;
    friend bool operator==(const PcieDevRaw&, const PcieDevRaw&) = default;
};
struct PcieRaw {
    std::vector<PcieDevRaw> devices;
    friend bool operator==(const PcieRaw&, const PcieRaw&) = default;
};

struct DisplayRaw {
    std::optional<std::string> Name;
    std::optional<std::int64_t> Tech;
    std::optional<bool> Active;
    friend bool operator==(const DisplayRaw&, const DisplayRaw&) = default;
};
struct DisplaysRaw {
    std::vector<DisplayRaw> monitors;
    friend bool operator==(const DisplaysRaw&, const DisplaysRaw&) = default;
};

// Reads a probe's whole cleaned output as its reply document (the record reader's rules: the
// error text on failure).
std::expected<NetRaw, std::string> read_net_reply(std::string_view text);
std::expected<UsbRaw, std::string> read_usb_reply(std::string_view text);
std::expected<PcieRaw, std::string> read_pcie_reply(std::string_view text);
std::expected<DisplaysRaw, std::string> read_displays_reply(std::string_view text);

// ---- Result rows (written only) -------------------------------------------------------------------

struct NetAdapterInfo {
    std::string name;
    std::string description;
    std::string kind;  // "ethernet", "wifi" or "other"
    bool connected = false;
    std::uint64_t rx_bps = 0;
    std::uint64_t tx_bps = 0;
    std::optional<std::string> wifi_standard;
    friend bool operator==(const NetAdapterInfo&, const NetAdapterInfo&) = default;
};
struct UsbCtlInfo {
    std::string name;
    std::string kind;  // "usb1" to "usb4" or "unknown"
    std::optional<std::string> version;
    friend bool operator==(const UsbCtlInfo&, const UsbCtlInfo&) = default;
};
struct UsbDevInfo {
    std::string name;
    std::string class_name;  // written as "class"
    std::optional<std::uint32_t> port;
    std::optional<std::uint32_t> hub;
    friend bool operator==(const UsbDevInfo&, const UsbDevInfo&) = default;
};
struct PcieDevInfo {
    std::string name;
    std::string class_name;  // written as "class"
    std::optional<std::uint8_t> current_gen;
    std::optional<std::uint32_t> current_width;
    std::optional<std::uint8_t> max_gen;
    std::optional<std::uint32_t> max_width;
    friend bool operator==(const PcieDevInfo&, const PcieDevInfo&) = default;
};
struct DisplayConnInfo {
    std::string name;
    std::string connection;
    bool active = false;
    friend bool operator==(const DisplayConnInfo&, const DisplayConnInfo&) = default;
};

// Null sections are probes that gave nothing; an empty list is a probe that found nothing.
struct ConnectionsInfo {
    std::optional<std::vector<NetAdapterInfo>> network;
    std::optional<std::vector<UsbCtlInfo>> usb_controllers;
    std::optional<std::vector<UsbDevInfo>> usb_devices;
    std::optional<std::vector<PcieDevInfo>> pcie;
    std::optional<std::vector<DisplayConnInfo>> displays;
    friend bool operator==(const ConnectionsInfo&, const ConnectionsInfo&) = default;
};

// The compact JSON of the command's reply.
std::string connections_json(const ConnectionsInfo& info);

// ---- Rows from replies ----------------------------------------------------------------------------

std::vector<NetAdapterInfo> network_rows(const NetRaw& reply);
std::vector<DisplayConnInfo> display_rows(const DisplaysRaw& reply);
std::vector<PcieDevInfo> pcie_rows(const PcieRaw& reply);
std::pair<std::vector<UsbCtlInfo>, std::vector<UsbDevInfo>> usb_rows(const UsbRaw& reply);

// One display row: the name trimmed, the connector from Tech, active false when not reported.
DisplayConnInfo build_display_entry(const DisplayRaw& raw);
// One PCI Express row, or nothing when neither link generation is from 1 to 6.
std::optional<PcieDevInfo> filter_pcie_links(const PcieDevRaw& raw);

// The connector name of a video output technology code ("unknown" when missing).
std::string display_connection(std::optional<std::int64_t> tech);
// "usb4", "usb3", "usb2", "usb1" or "unknown": by the class codes in the compatible ids, then by
// hints in the name.
std::string usb_controller_kind(std::string_view compat, std::string_view name);
// The version a controller's name states ("USB 3.20 ..." gives "3.2"), or nothing.
std::optional<std::string> usb_version_from_name(std::string_view name);
// The decimal number right after the marker ("Port_#", "Hub_#"), or nothing.
std::optional<std::uint32_t> parse_usb_location_number(std::string_view location, std::string_view marker);

// ---- The probe runner -------------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};
inline constexpr std::size_t kProbeOutputCap = 1u << 20;

// The three lines put in front of every probe script.
extern const std::string_view kProbePrelude;
// The probes' scripts, each starting with a line feed.
extern const std::string_view kNetworkProbeScript;
extern const std::string_view kUsbProbeScript;
extern const std::string_view kPcieProbeScript;
extern const std::string_view kDisplayProbeScript;

// Runs prelude + script as an encoded command (-NoLogo -NoProfile -NonInteractive
// -ExecutionPolicy Bypass) with standard input and error on the null device, at most 1 MiB of
// output and the limit, after which the process tree is killed. The output, decoded, trimmed and
// without leading byte-order marks, when the process exited with 0; otherwise nothing.
std::optional<std::string> run_probe_output(platform::ProcessRunner& runner, std::string_view script,
                                            std::chrono::milliseconds limit = kProbeTimeLimit);

// run_probe_output read as the reply document; nothing when the output does not read.
template <class Reply>
std::optional<Reply> run_probe_script(platform::ProcessRunner& runner, std::string_view script,
                                      std::expected<Reply, std::string> (*read)(std::string_view),
                                      std::chrono::milliseconds limit = kProbeTimeLimit) {
    auto text = run_probe_output(runner, script, limit);
    if (!text) return std::nullopt;
    auto reply = read(*text);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

// ---- Sources and the job ----------------------------------------------------------------------------

// Where each probe's reply document comes from. A source that throws counts as one that gave
// nothing.
struct ProbeSources {
    std::function<std::optional<NetRaw>()> network;
    std::function<std::optional<UsbRaw>()> usb;
    std::function<std::optional<PcieRaw>()> pcie;
    std::function<std::optional<DisplaysRaw>()> displays;
};

// The four scripts through run_probe_script on the runner.
ProbeSources script_probe_sources(std::shared_ptr<platform::ProcessRunner> runner,
                                  std::chrono::milliseconds limit = kProbeTimeLimit);

// The Linux stand-in: the same documents from sysfs (and the PCI ID list) under root.
//  network   sys/class/net outside devices/virtual: medium 9 with a wireless or phy80211 folder,
//            14 for type 1 (Ethernet), else 0; Status the operstate; Rx and Tx the speed in
//            Mbit/s times 10^6; never a Wi-Fi standard
//  usb       controllers: PCI functions of class 0x0c03, Compat PCI\CC_0C03<interface>;
//            devices: sys/bus/usb/devices without interfaces and hubs, the product as Bus,
//            "Port_#<port>.Hub_#<hub>" from the device path (hubs numbered in path order)
//  pcie      PCI functions with link speed files (2.5 to 64 GT/s as 1 to 6) and widths
//  displays  connected connectors of sys/class/drm, the connector type from the name, active when
//            enabled, the name from the EDID's monitor-name descriptor
NetRaw read_host_network(const std::filesystem::path& root);
UsbRaw read_host_usb(const std::filesystem::path& root);
PcieRaw read_host_pcie(const std::filesystem::path& root);
DisplaysRaw read_host_displays(const std::filesystem::path& root);
ProbeSources host_probe_sources(std::filesystem::path root);
// This system's: the scripts through the system tool runner on Windows, the stand-in over this
// machine ("/") on Linux.
ProbeSources system_probe_sources();

// The monitor name of a 128-byte (or longer) EDID block, trimmed; nothing without one.
std::optional<std::string> edid_monitor_name(std::string_view edid);

// Each probe: its source's document turned into rows, or nothing when the source gave nothing.
std::optional<std::vector<NetAdapterInfo>> probe_wifi_standard(const ProbeSources& sources);
std::optional<std::pair<std::vector<UsbCtlInfo>, std::vector<UsbDevInfo>>> probe_usb_controllers(
    const ProbeSources& sources);
std::optional<std::vector<PcieDevInfo>> probe_pci_devices(const ProbeSources& sources);
std::optional<std::vector<DisplayConnInfo>> probe_monitor_names(const ProbeSources& sources);

// The outcome of one probe thread: only its own sections are set.
using ProbeThreadStarter = std::function<std::expected<od::JoinHandle<ConnectionsInfo>, std::string>(
    std::string_view probe, std::function<ConnectionsInfo()> body)>;

struct ConnectionsDeps {
    ProbeSources sources;
    // Empty: od::spawn.
    ProbeThreadStarter start_thread;
};

// The command's job: four threads started network, USB, PCI Express, displays and joined USB,
// network, PCI Express, displays. A thread that cannot be started is a panic of the job.
ConnectionsInfo get_connections_info(const ConnectionsDeps& deps);

// Windows: the scripts on the system tool runner; elsewhere the sysfs stand-in on "/".
ConnectionsDeps system_connections_deps();

}  // namespace od::network
