#pragma once
// The host's graphics cards as DRM sysfs describes them, under an injectable root.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/platform/graphics.h"
#include "sidecar/platform/library.h"

namespace od::kelvix::platform::linux_host {

struct DrmCard {
    std::string name;              // "card0"
    std::filesystem::path device;  // <root>/sys/class/drm/card0/device
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint64_t luid = 0;  // the PCI address: domain in the high part, bus/device/function in the low
};

// card<N> entries with a PCI device (connectors, render nodes and other framebuffers left out),
// in card-number order.
std::vector<DrmCard> drm_cards(const std::filesystem::path& root);

// The same, resolving each card folder once: the folder is listed every time (cards come and
// go), what a listed card is stays in `known`.
using DrmCardCache = std::map<std::string, std::optional<DrmCard>>;
std::vector<DrmCard> drm_cards(const std::filesystem::path& root, DrmCardCache& known);

// "0000:03:00.0" as a LUID; nullopt when it is no PCI address.
std::optional<std::uint64_t> pci_address_luid(std::string_view address);

// Vendor and device names of a pci.ids text: "<vendor> <device>", the vendor's alone when the
// device is not listed; nullopt when the vendor is not either.
std::optional<std::string> pci_ids_name(std::string_view pci_ids, std::uint32_t vendor, std::uint32_t device);

// The adapter list and counter stand-ins over the tree at `root`.
std::unique_ptr<Graphics> open_graphics_at(std::filesystem::path root);

// "atiadlxx.dll" and "ControlLib.dll" as libraries that answer from the amdgpu and Intel cards'
// sysfs folders and hwmon under `root`; every other name is not there. One tree per process.
LibraryLoader vendor_library_standins(std::filesystem::path root);

}  // namespace od::kelvix::platform::linux_host
