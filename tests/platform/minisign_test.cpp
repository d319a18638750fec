// The signature check against keys and signatures made by the minisign tool, and the ways an
// update can be tampered with.

#include "platform/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "minisign_fixtures.h"
#include "platform/ed25519.h"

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

// Lengths where one libgcrypt S-expression holding the package gave out (it aborted from 65,535
// bytes on), and a mark flipped so that a prehashed signature is checked against the raw file.
TEST(Minisign, ChecksPackagesOfAnyLengthInBothForms) {
    const auto key = *parse_minisign_key(fx::kKeyC);
    std::map<std::size_t, std::string> packages;
    for (const auto& row : fx::length_rows()) {
        SCOPED_TRACE(row.name);
        auto& data = packages[row.length];
        if (data.empty()) data = fx::length_package(row.length);
        const std::string expected =
            row.expected.empty() ? "refused: the file does not match its signature" : "accepted: " + row.expected;
        const auto whole = verify_minisign(key, row.signature, data);
        EXPECT_EQ(whole ? "accepted: " + *whole : "refused: " + whole.error(), expected);
        // Pieces that do not line up with the hash blocks or with the reader's buffer.
        std::string_view rest = data;
        MinisignReader uneven = [&rest](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
            const std::size_t n = std::min({buffer.size(), rest.size(), std::size_t{4097}});
            std::copy_n(rest.data(), n, buffer.data());
            rest.remove_prefix(n);
            return n;
        };
        const auto pieces = verify_minisign(key, row.signature, uneven);
        EXPECT_EQ(pieces ? "accepted: " + *pieces : "refused: " + pieces.error(), expected);
    }
}

// The Ed25519 check against libsodium's, which minisign itself uses: the same verdict on good
// signatures and on each kind of bad one, down to encodings a lax check lets through.
TEST(Ed25519, GivesLibsodiumsVerdict) {
    ASSERT_GE(sodium_init(), 0);
    using Bytes32 = std::array<std::uint8_t, 32>;
    using Bytes64 = std::array<std::uint8_t, 64>;
    const Bytes32 identity{1};  // the neutral point (0, 1)
    Bytes32 identity_plus_p{};  // y = 1 + p, the same point written non-canonically
    identity_plus_p.fill(0xFF);
    identity_plus_p[0] = 0xEE;
    identity_plus_p[31] = 0x7F;
    // The group order, to push s out of its range without changing [s]B.
    const Bytes32 order{0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

    struct Case {
        std::string name;
        Bytes32 key;
        Bytes64 signature;
        std::string message;
    };
    std::vector<Case> cases;
    for (std::uint8_t k = 0; k < 3; ++k) {
        Bytes32 seed{};
        seed.fill(static_cast<std::uint8_t>(k * 37 + 1));
        Bytes32 pk{};
        std::array<std::uint8_t, 64> sk{};
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        for (const std::size_t length : {0, 1, 64, 127, 128, 65535, 70001}) {
            std::string message = fx::length_package(length + k);
            Bytes64 sig{};
            crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size(), sk.data());
            const std::string n = std::to_string(k) + "/" + std::to_string(message.size());
            cases.push_back({"good " + n, pk, sig, message});
            for (const std::size_t at : {0, 31, 32, 63}) {
                Bytes64 bad = sig;
                bad[at] ^= at == 31 || at == 63 ? 0x80 : 0x01;
                cases.push_back({"signature byte " + std::to_string(at) + " " + n, pk, bad, message});
            }
            Bytes32 other_key = pk;
            other_key[7] ^= 0x04;
            cases.push_back({"other key " + n, other_key, sig, message});
            if (!message.empty()) {
                std::string altered = message;
                altered.back() ^= 0x01;
                cases.push_back({"altered message " + n, pk, sig, altered});
            }
            // s + L: the same [s]B, but not the one canonical scalar.
            Bytes64 high = sig;
            unsigned carry = 0;
            for (std::size_t i = 0; i < 32; ++i) {
                const unsigned sum = high[32 + i] + order[i] + carry;
                high[32 + i] = static_cast<std::uint8_t>(sum);
                carry = sum >> 8;
            }
            cases.push_back({"s above the order " + n, pk, high, message});
        }
        // R the neutral point with s = h*a: [s]B - [h]A is R, yet R has small order.
        Bytes64 expanded{};
        crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
        expanded[0] &= 248;
        expanded[31] &= 127;
        expanded[31] |= 64;
        std::array<std::uint8_t, 64> wide{};
        std::copy_n(expanded.begin(), 32, wide.begin());
        Bytes32 a{};
        crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
        const std::string message = "small order R";
        Bytes64 hash{};
        crypto_hash_sha512_state state;
        crypto_hash_sha512_init(&state);
        crypto_hash_sha512_update(&state, identity.data(), 32);
        crypto_hash_sha512_update(&state, pk.data(), 32);
        crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        crypto_hash_sha512_final(&state, hash.data());
        Bytes32 h{};
        crypto_core_ed25519_scalar_reduce(h.data(), hash.data());
        Bytes64 forged{};
        std::copy(identity.begin(), identity.end(), forged.begin());
        crypto_core_ed25519_scalar_mul(forged.data() + 32, h.data(), a.data());
        cases.push_back({"small-order R " + std::to_string(k), pk, forged, message});
    }
    // The neutral key with R neutral and s = 0 holds for every message in the equation alone.
    Bytes64 zero{};
    std::copy(identity.begin(), identity.end(), zero.begin());
    cases.push_back({"neutral key", identity, zero, "anything"});
    Bytes64 zero_plus_p{};
    std::copy(identity_plus_p.begin(), identity_plus_p.end(), zero_plus_p.begin());
    cases.push_back({"neutral key written with y above p", identity_plus_p, zero_plus_p, "anything"});
    Bytes32 off_curve{};
    off_curve[0] = 2;  // y = 2 has no x on the curve
    cases.push_back({"key off the curve", off_curve, zero, "anything"});

    int good = 0;
    for (const auto& c : cases) {
        const bool sodium =
            crypto_sign_verify_detached(c.signature.data(), reinterpret_cast<const unsigned char*>(c.message.data()),
                                        c.message.size(), c.key.data()) == 0;
        const bool ours = ed25519_verify(c.key, c.signature, c.message);
        EXPECT_EQ(ours, sodium) << c.name;
        good += sodium;
    }
    EXPECT_EQ(good, 21);  // the good rows, so the comparison is not between two refusals only
}

}  // namespace
}  // namespace od::platform
