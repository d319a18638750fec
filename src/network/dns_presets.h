#pragma once
// DNS presets: point every adapter that is up at a primary and a secondary server, then record
// which preset is active under the optimisation state key, where the optimisation status reads
// it back.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "records/results.h"

namespace od::network {

// The DNS change of the system tweaks (set_adapter_dns_servers), handed in.
using SetDnsServers =
    std::function<std::expected<records::ActionResult, std::string>(std::string_view, std::string_view)>;

// The preset that the primary address selects, by exact text: dns_google, dns_cloudflare,
// dns_opendns, dns_nextdns, else dns_custom.
std::string_view dns_preset_for(std::string_view primary);

// Both addresses must be IPv4 or IPv6 in standard text form ("Invalid DNS server address: <text>"
// otherwise, before anything runs). On success the five preset values are written 0, then the
// chosen one 1; failed writes are ignored.
std::expected<records::ActionResult, std::string> apply_dns(platform::Registry& registry,
                                                            const SetDnsServers& set_servers, std::string_view primary,
                                                            std::string_view secondary);

}  // namespace od::network
