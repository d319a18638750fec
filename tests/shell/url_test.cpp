#include "shell/auth_links.h"
#include "base/url.h"

#include <gtest/gtest.h>

namespace od::shell {
namespace {

TEST(AuthCallbackUrl, AcceptedAndRefusedForms) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"orvanesuite://auth/callback?code=abc123&state=xyz", true},
        {"ORVANESUITE://auth/callback?code=abc", true},  // the scheme is lower-cased by the parser
        {"OrvaneSuite://auth/callback", true},
        {"orvanesuite://auth/callback", true},
        {"orvanesuite://auth/callback?", true},
        {"orvanesuite://auth/callback/", false},
        {"orvanesuite://AUTH/callback", false},  // hosts of this scheme keep their case
        {"orvanesuite://auth:443/callback", false},
        {"orvanesuite://auth:0/callback", false},
        {"orvanesuite://auth:/callback", true},  // a colon with no digits is no port
        {"orvanesuite://user@auth/callback", false},
        {"orvanesuite://user:pw@auth/callback", false},
        {"orvanesuite://:pw@auth/callback", false},
        {"orvanesuite://auth/callback#", false},  // an empty fragment is still a fragment
        {"orvanesuite://auth/callback?code=1#frag", false},
        {"orvanesuite:auth/callback", false},  // one colon, no slashes: no host
        {"orvanesuite:/auth/callback", false},
        {"orvanesuite:///callback", false},
        {"orvanesuite://auth/Callback", false},
        {"orvanesuite://auth/callbacks", false},
        {"orvanesuite://auth", false},
        {"orvanesuite://auth/", false},
        {"orvanesuite://auth/x/../callback", true},  // dot segments are resolved first
        {"orvanesuite://auth/./callback", true},
        {"https://auth/callback", false},
        {"orvanesuite2://auth/callback", false},
        {"/opt/orvane/orvanesuite", false},
        {"--hidden", false},
        {"", false},
        {"orvanesuite://au th/callback", false},       // a blank is a forbidden host code point
        {"orvanesuite://auth:99999/callback", false},  // port out of range
    };
    for (const Case& c : cases) EXPECT_EQ(is_auth_callback_url(c.text), c.accepted) << c.text;
}

TEST(AuthCallbackUrl, LengthLimit) {
    const std::string head = "orvanesuite://auth/callback?code=";
    const std::string exact = head + std::string(8192 - head.size(), 'a');
    ASSERT_EQ(exact.size(), 8192u);
    EXPECT_TRUE(is_auth_callback_url(exact));
    EXPECT_FALSE(is_auth_callback_url(exact + "a"));
}

TEST(Url, Serialisation) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ORVANESUITE://auth/callback?code=1", "orvanesuite://auth/callback?code=1"},
        {"orvanesuite://auth/a/../callback", "orvanesuite://auth/callback"},
        {"orvanesuite://auth:/callback", "orvanesuite://auth/callback"},
        {"orvanesuite://auth/callback?a b", "orvanesuite://auth/callback?a%20b"},
        {"orvanesuite://auth/c b", "orvanesuite://auth/c%20b"},
        {"  orvanesuite://auth/callback\t ", "orvanesuite://auth/callback"},
        {"orvanesuite://auth", "orvanesuite://auth"},
        {"orvanesuite:opaque path", "orvanesuite:opaque path"},
        {"HTTPS://Example.COM:443/a/./b", "https://example.com/a/b"},
        {"http://example.com", "http://example.com/"},
        {"http://example.com:8080/", "http://example.com:8080/"},
        {"https://[::1]:8443/x", "https://[::1]:8443/x"},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.in);
        ASSERT_TRUE(url) << c.in;
        EXPECT_EQ(url->serialize(), c.out) << c.in;
    }
}

TEST(Url, Failures) {
    for (std::string_view bad :
         {"", "no-scheme", "1abc://x", "http://", "https://exa mple.com", "http://ex[ample.com", "https://[::1/x",
          "https://[1:2]/", "orvanesuite://auth:12a/callback", "https://bücher.example/"}) {
        EXPECT_FALSE(parse_url(bad)) << bad;
    }
}

}  // namespace
}  // namespace od::shell
