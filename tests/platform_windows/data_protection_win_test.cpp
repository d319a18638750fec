// DPAPI for the current user: a round trip, the blob's recognisable form, and a damaged blob.
#include <gtest/gtest.h>

#include <string>

#include "platform/data_protection.h"

namespace od::platform {
namespace {

TEST(DpapiProtection, RoundTripsForTheCurrentUser) {
    auto protection = default_data_protection();
    const std::string secret = "sk-secret \xc3\xb1 key";
    auto blob = protection->protect(secret);
    ASSERT_TRUE(blob) << blob.error().text();
    EXPECT_EQ(blob->find("sk-secret"), std::string::npos);
    EXPECT_TRUE(protection->is_blob(*blob));
    EXPECT_FALSE(protection->is_blob(secret));
    EXPECT_EQ(protection->unprotect(*blob), secret);

    std::string damaged = *blob;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    EXPECT_FALSE(protection->unprotect(damaged));
    EXPECT_FALSE(protection->unprotect("not a blob"));
}

}  // namespace
}  // namespace od::platform
