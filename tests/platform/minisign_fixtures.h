#pragma once
// Test keys and signatures made with Debian's minisign tool (0.11): three key pairs whose secret
// halves were thrown away, signatures of kPackage by the first key (prehashed and legacy) and by
// the second, and signatures by the third of packages around the lengths where a single
// libgcrypt S-expression gives out. Shared by the host tests and the Wine tests of the verifier.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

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
// A third pair, for the packages of chosen lengths below: each is signed in both forms, with
// the form and the length as its trusted comment.
inline constexpr std::string_view kKeyC = R"(untrusted comment: minisign public key 5671E1B6846773C2
RWTCc2eEtuFxVvQ0zZ11292m/zCgwcAA88dk9vCDfJnL2yomI1V+/kp0
)";

// A package of `length` bytes that is not one byte repeated.
inline std::string length_package(std::size_t length) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 131 + i / 65536 + 7) & 0xFF);
    return out;
}

struct LengthSignature {
    std::size_t length;
    std::string_view prehashed;
    std::string_view legacy;
};
inline constexpr LengthSignature kLengthSignatures[] = {
    {65534,
     R"(untrusted comment: signature from minisign secret key
RUTCc2eEtuFxVqlwRopvIvasyViZ0++UswNIo4nlfytu8QLDdpyCePaC8kITEE6PZW1tff16wcxBP2us95hbHCuFk0f57KGXgQ4=
trusted comment: length 65534 prehashed
niAgkrkQ5weGDmnA0fOUWIfySGiGX6D7Fg6IXQPCyVC2ZSf3NpD1O2G0LoottyppPA/l1wUdOahnMQ+7MGZaDw==
)",
     R"(untrusted comment: signature from minisign secret key
RWTCc2eEtuFxVj1C2Z88+Up+qhrPaB2nSMMpMz1wK4HA7htHrNEybroJbrFO7bqeMbWeEJoXNKnT7eyFeO7SQWNYKf/SL0p/qAo=
trusted comment: length 65534 legacy
IwWQArDCDtjBcFqApBVUmC7xcbacBiug+na2lLt7AqUC0943s764KHgOYzwazwyVG6WWHvyTY1+bP6aTG3ZBBA==
)"},
    {65535,
     R"(untrusted comment: signature from minisign secret key
RUTCc2eEtuFxVrsiO00vUE02Cy8ApgPZJt124+uV8YjoupidYQVeDWS6JAI/frssPTNYkRN2cM50RCZHGRx6liFmopMe0dF1Swk=
trusted comment: length 65535 prehashed
/3QXubM+pW3D056MPDwlv6NuUD35ULPKJ5UXXy2OCAuUa8B+Og3jCwclM1cj2/OjHG6Xoye2NMFpFtYsye2LBA==
)",
     R"(untrusted comment: signature from minisign secret key
RWTCc2eEtuFxVnUJlMApjL+0JuW3EIePOsXXpO/nY51SxaO5y13CjEH4/E309MCKVNTlTEvHsC3FyAXjvuqW6F2sl62HKXrIRwo=
trusted comment: length 65535 legacy
VGyqu4hlswLOiIOGObCBJK/xfe8MZRcXvx9A29c4K47AnHFrAcqz5pifhlPhv2HVN1+xZQT7pMdo57FNMBWPCg==
)"},
    {65536,
     R"(untrusted comment: signature from minisign secret key
RUTCc2eEtuFxVqpVcgNLQWGpYuy3GpLOukPfJ2XkT1wclSjpd3Jd/iL2bz0dFdRcy7DzE97SqRvtGMn4dFV+ydZhOVHOdt+ZGQw=
trusted comment: length 65536 prehashed
z0+Jlz7VE1sU/EmVSd1j4ChC3YqlzFRwumkRg6rVZLgmZCNxLjWXarmJqPX4xcP+qDG7XwZr9hq2my4GuNjxDg==
)",
     R"(untrusted comment: signature from minisign secret key
RWTCc2eEtuFxVotadd2w6WMhxa2znveFKzGz62uJ2NkwtWy9QPvyK4Y267cSMJgf/ZkhD6RQCsO2owRPpYR2rU00v4CyTOfsqQc=
trusted comment: length 65536 legacy
Faj45m5Gs9Y7PLtRJVNS326PVNT6mtB/gpRMsNCdoR7b7zvno4Uh709X+bjidvW63MQHJrT/fFRkH7ufAJN1Cg==
)"},
    {1048576,
     R"(untrusted comment: signature from minisign secret key
RUTCc2eEtuFxVtc844IcTtgP7cFga+9fCfZ5jverJvNOyw6kIhOBYffC6hPTWAi54ZS6jwHO8Qvan+BwiC6EbmjpBWevMgheBAk=
trusted comment: length 1048576 prehashed
PT3FrOyg9UAgEcu/j2rzriTiI1wIZnFHYILxW8OUH4HHEaWUDkxCFxnbgHd+98bJAwrXvgK5YCFrmNYSL2HNDQ==
)",
     R"(untrusted comment: signature from minisign secret key
RWTCc2eEtuFxVn5DPleJSdPnOjNomQ6wLjZEvH4wuWzgGuv6bqBGYrWt2hTZapzyroX6c7BICcV7hY+kL1OZg06jeqtJDQansAk=
trusted comment: length 1048576 legacy
iXAvg60QZhMYB4V+2QKnomb8jpwsPR2ZZXgCjPFdbn8OinrdjJ+ovGVg7ElYkUQLcr54WTXf7HeIFPjVk46bDw==
)"},
};
// `signature_file` with its algorithm mark replaced: the global signature does not cover it.
inline std::string with_mark(std::string_view signature_file, std::string_view mark) {
    const auto first = signature_file.find('\n') + 1;
    const auto second = signature_file.find('\n', first);
    auto bytes = *text::base64_decode(signature_file.substr(first, second - first));
    bytes.replace(0, 2, mark);
    return std::string(signature_file.substr(0, first)) + text::base64_encode(bytes) +
           std::string(signature_file.substr(second));
}

// Rows for kKeyC: each length in both forms, the mark of each flipped to the other, and the
// package one byte short. `expected` is the trusted comment, or "" for a refusal.
struct LengthRow {
    std::string name;
    std::string signature;
    std::size_t length;
    std::string expected;
};
inline std::vector<LengthRow> length_rows() {
    std::vector<LengthRow> rows;
    for (const auto& s : kLengthSignatures) {
        const std::string n = std::to_string(s.length);
        rows.push_back({n + " prehashed", std::string(s.prehashed), s.length, "length " + n + " prehashed"});
        rows.push_back({n + " legacy", std::string(s.legacy), s.length, "length " + n + " legacy"});
        rows.push_back({n + " prehashed marked legacy", with_mark(s.prehashed, "Ed"), s.length, ""});
        rows.push_back({n + " legacy marked prehashed", with_mark(s.legacy, "ED"), s.length, ""});
        rows.push_back({n + " legacy, one byte short", std::string(s.legacy), s.length - 1, ""});
        rows.push_back({n + " prehashed, one byte short", std::string(s.prehashed), s.length - 1, ""});
    }
    return rows;
}

// kKeyA as the program carries its key: the key file in Base64.
inline constexpr std::string_view kKeyABase64 =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0I5ODFFNzlCOTdGRjFDQgpSV1RMOFgrNWVSNllPNDV5ZXhKWGtaeEtubzBpQU"
    "hyRjREKzF4blNXSEVXMUlMMlJvenN4WlgwYwo=";

}  // namespace od::test::minisign_fixtures
