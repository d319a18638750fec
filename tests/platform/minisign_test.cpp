// The signature check against keys and signatures made by the minisign tool, and the ways an
// update can be tampered with.

#include "platform/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "minisign_fixtures.h"

namespace od::platform {
namespace {

namespace fx = test::minisign_fixtures;

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    const auto at = out.find(from);
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
}

TEST(Minisign, ReadsTheKeyInEachOfItsForms) {
    const auto from_file = parse_minisign_key(fx::kKeyA);
    ASSERT_TRUE(from_file) << from_file.error();
    const auto from_base64 = parse_minisign_key(fx::kKeyABase64);
    ASSERT_TRUE(from_base64) << from_base64.error();
    const auto from_line = parse_minisign_key("RWTL8X+5eR6YO45yexJXkZxKno0iAHrF4D+1xnSWHEW1IL2RozsxZX0c");
    ASSERT_TRUE(from_line) << from_line.error();
    EXPECT_EQ(from_file->public_key, from_base64->public_key);
    EXPECT_EQ(from_file->public_key, from_line->public_key);
    // The id as minisign prints it (3B981E79B97FF1CB) is the little-endian number.
    EXPECT_EQ(from_file->id, (std::array<std::uint8_t, 8>{0xCB, 0xF1, 0x7F, 0xB9, 0x79, 0x1E, 0x98, 0x3B}));

    for (const std::string_view bad : {std::string_view(""), std::string_view("not base64"),
                                       std::string_view("untrusted comment: x\nRWTL8X+5eR6Y\n"),
                                       // An "ED" mark is a signature's, not a key's.
                                       std::string_view("RUTL8X+5eR6YO45yexJXkZxKno0iAHrF4D+1xnSWHEW1IL2RozsxZX0c")}) {
        EXPECT_FALSE(parse_minisign_key(bad)) << bad;
    }
}

TEST(Minisign, AcceptsOnlyAnUntouchedFileSignedByTheKey) {
    const auto key_a = *parse_minisign_key(fx::kKeyA);
    const auto key_b = *parse_minisign_key(fx::kKeyB);
    const std::string package(fx::kPackage);
    std::string altered = package;
    altered[5] ^= 0x01;

    struct Case {
        const char* name;
        const MinisignKey& key;
        std::string signature;
        std::string data;
        std::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"prehashed", key_a, std::string(fx::kSignatureAPrehashed), package,
         "timestamp:1765000000 file:package.bin prehashed"},
        {"legacy", key_a, std::string(fx::kSignatureALegacy), package, "timestamp:1765000000 file:package.bin legacy"},
        {"crlf line ends", key_a, replaced(replaced(fx::kSignatureAPrehashed, "\n", "\r\n"), "bin\n", "bin\r\n"),
         package, "timestamp:1765000000 file:package.bin prehashed"},
        {"another key", key_a, std::string(fx::kSignatureBPrehashed), package,
         std::unexpected("the signature was made with another key")},
        {"the other key checking", key_b, std::string(fx::kSignatureAPrehashed), package,
         std::unexpected("the signature was made with another key")},
        {"one altered byte, prehashed", key_a, std::string(fx::kSignatureAPrehashed), altered,
         std::unexpected("the file does not match its signature")},
        {"one altered byte, legacy", key_a, std::string(fx::kSignatureALegacy), altered,
         std::unexpected("the file does not match its signature")},
        {"truncated file", key_a, std::string(fx::kSignatureAPrehashed), package.substr(0, package.size() - 1),
         std::unexpected("the file does not match its signature")},
        {"altered trusted comment", key_a, replaced(fx::kSignatureAPrehashed, "prehashed", "prehashes"), package,
         std::unexpected("the trusted comment does not verify")},
        // The legacy mark on a prehashed signature makes it a signature of the file itself.
        {"algorithm mark swapped", key_a, replaced(fx::kSignatureAPrehashed, "RUTL8X", "RWTL8X"), package,
         std::unexpected("the file does not match its signature")},
        {"missing", key_a, "", package, std::unexpected("the signature is not a minisign signature")},
        {"truncated signature", key_a, std::string(fx::kSignatureAPrehashed.substr(0, 120)), package,
         std::unexpected("the signature is not a minisign signature")},
        {"global signature cut", key_a, replaced(fx::kSignatureAPrehashed, "DA==", ""), package,
         std::unexpected("the signature is not a minisign signature")},
        {"not base64", key_a, replaced(fx::kSignatureAPrehashed, "RUTL8X+5", "RUTL8X*5"), package,
         std::unexpected("the signature is not a minisign signature")},
    };
    for (const auto& c : cases) {
        const auto got = verify_minisign(c.key, c.signature, c.data);
        EXPECT_EQ(got ? "accepted: " + *got : "refused: " + got.error(),
                  c.expected ? "accepted: " + *c.expected : "refused: " + c.expected.error())
            << c.name;
    }
}

TEST(Minisign, PassesOnTheReadersFailure) {
    const auto key = *parse_minisign_key(fx::kKeyA);
    MinisignReader failing = [](std::span<char>) -> std::expected<std::size_t, std::string> {
        return std::unexpected("The device is not ready. (os error 21)");
    };
    EXPECT_EQ(verify_minisign(key, fx::kSignatureAPrehashed, failing),
              std::unexpected("The device is not ready. (os error 21)"));
}

}  // namespace
}  // namespace od::platform
