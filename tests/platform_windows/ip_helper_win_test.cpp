#include <gtest/gtest.h>

#include "platform/ip_helper.h"

namespace od::platform {
namespace {

TEST(WinIpHelper, AdaptersWithAddressesInTheirTextForms) {
    auto adapters = make_adapter_address_source()->adapter_addresses();
    ASSERT_TRUE(adapters) << adapters.error();
    for (const AdapterAddresses& a : *adapters) {
        for (const UnicastAddress& u : a.unicast) {
            if (u.address.family == IpFamily::v4) {
                EXPECT_NE(u.address.text.find('.'), std::string::npos) << u.address.text;
                EXPECT_LE(u.prefix_length, 32) << u.address.text;
            } else {
                EXPECT_NE(u.address.text.find(':'), std::string::npos) << u.address.text;
                EXPECT_LE(u.prefix_length, 128) << u.address.text;
            }
        }
        for (const IpText& g : a.gateways) EXPECT_FALSE(g.text.empty());
        EXPECT_TRUE(a.dhcpv4_enabled.has_value());
    }
}

}  // namespace
}  // namespace od::platform
