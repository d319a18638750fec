#include "network/dns_presets.h"

#include <array>

#include "network/ip_text.h"
#include "tweaks/optimizer.h"

namespace od::network {
namespace {

struct Preset {
    std::string_view id;
    std::string_view primary;
};
constexpr std::array<Preset, 4> kPresets = {{{"dns_google", "8.8.8.8"},
                                             {"dns_cloudflare", "1.1.1.1"},
                                             {"dns_opendns", "208.67.222.222"},
                                             {"dns_nextdns", "45.90.28.0"}}};
constexpr std::array<std::string_view, 5> kPresetValues = {"dns_google", "dns_cloudflare", "dns_opendns", "dns_nextdns",
                                                           "dns_custom"};

}  // namespace

std::string_view dns_preset_for(std::string_view primary) {
    for (const Preset& p : kPresets)
        if (p.primary == primary) return p.id;
    return "dns_custom";
}

std::expected<records::ActionResult, std::string> apply_dns(platform::Registry& registry,
                                                            const SetDnsServers& set_servers, std::string_view primary,
                                                            std::string_view secondary) {
    for (std::string_view address : {primary, secondary}) {
        if (!is_ip_address(address)) return std::unexpected("Invalid DNS server address: " + std::string(address));
    }
    auto result = set_servers(primary, secondary);
    if (!result) return result;
    for (std::string_view value : kPresetValues)
        (void)tweaks::set_hkcu_dword(registry, tweaks::kOptimizerStatePath, value, 0);
    (void)tweaks::set_hkcu_dword(registry, tweaks::kOptimizerStatePath, dns_preset_for(primary), 1);
    return result;
}

}  // namespace od::network
