#pragma once
// Test keys and signatures made with Debian's minisign tool (0.11): two key pairs whose secret
// halves were thrown away, and signatures of kPackage by the first key (prehashed and legacy)
// and by the second. Shared by the host tests and the Wine tests of the verifier.

#include <string_view>

namespace od::test::minisign_fixtures {

inline constexpr std::string_view kPackage = "An update package for the verifier tests.\n";

inline constexpr std::string_view kKeyA = R"(untrusted comment: minisign public key 3B981E79B97FF1CB
RWTL8X+5eR6YO45yexJXkZxKno0iAHrF4D+1xnSWHEW1IL2RozsxZX0c
)";
inline constexpr std::string_view kKeyB = R"(untrusted comment: minisign public key E3CFA5CA2BACFD57
RWRX/awryqXP40k4FbMFGjUOn1ckuyRtRpgQDkc3Ho3+1EKLaFmvpiZF
)";
inline constexpr std::string_view kSignatureAPrehashed = R"(untrusted comment: signature from minisign secret key
RUTL8X+5eR6YO3pzDoxJuEQAFAYP5FIfAoTVHM2q3EL9wgO8bx/SzW96bK3XPUCvqH5hf11RCDqGqxsxREXJDr5/cjjxEcxthQ4=
trusted comment: timestamp:1765000000 file:package.bin prehashed
k82v9lS4PKDYAfKKNDvK/N9Ay/NcQD5jLYZxcZ02wNpjxmuaex8I+o+j7ARVOnFo9ZNxGnDLLTQW1pdeizEdDA==
)";
inline constexpr std::string_view kSignatureALegacy = R"(untrusted comment: signature from minisign secret key
RWTL8X+5eR6YO1cqPQSIIXbobhKSqP0iquXP22GVCtZWMo7ZP0AHRlkGISDo1zSsvz7DOakaaxzDIBuCxrRX3gTLAXcQ39gocgg=
trusted comment: timestamp:1765000000 file:package.bin legacy
EvoMdxWwpHEsr6Y2ohINivjlP3OwIF0uIvxxydAFSJ4wcM/1Uig+C5Y0M8v3ujuCT20kEE71mXH0EP9Pdn85Aw==
)";
inline constexpr std::string_view kSignatureBPrehashed = R"(untrusted comment: signature from minisign secret key
RURX/awryqXP43UuVYTV2k5OWWewaHWnq9VncWuHEa49AuokpHio5toWqFeGCE4YWFrRfzyltaGi0q6nw0QtzuCStQkuQgtz/gQ=
trusted comment: timestamp:1765000000 file:package.bin
HjaiyTL6Oml2LPmHum/Az9G6daEF684TQJbg2Yu9YjcXwOiBQKJ2/mmsObe9g3wTd/Z4t2rJODh2X5ZgdxLtDA==
)";
// kKeyA as the program carries its key: the key file in Base64.
inline constexpr std::string_view kKeyABase64 =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0I5ODFFNzlCOTdGRjFDQgpSV1RMOFgrNWVSNllPNDV5ZXhKWGtaeEtubzBpQU"
    "hyRjREKzF4blNXSEVXMUlMMlJvenN4WlgwYwo=";

}  // namespace od::test::minisign_fixtures
