#include "platform/minisign.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/ed25519.h"

namespace od::platform {

namespace {

constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::expected<MinisignKey, std::string> key_from_line(std::string_view line) {
    const auto bytes = text::base64_decode(line);
    if (!bytes || bytes->size() != kKeyBytes) return std::unexpected("the public key is not a minisign key");
    if (bytes->compare(0, 2, "Ed") != 0) return std::unexpected("the public key is not an Ed25519 key");
    MinisignKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, 8);
    std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<MinisignKey, std::string> key_from_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
        return std::unexpected("the public key is not a minisign key");
    }
    return key_from_line(lines[1]);
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
    if (text.starts_with(kUntrusted)) return key_from_file(text);
    const auto decoded = text::base64_decode(text);
    if (decoded && decoded->starts_with(kUntrusted)) return key_from_file(*decoded);
    return key_from_line(text);
}

namespace {

std::expected<std::string, std::string> verify(const MinisignKey& key, std::string_view signature_file,
                                               const MinisignReader& read) {
    const auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("the signature is not a minisign signature");
    }
    const auto signature = text::base64_decode(lines[1]);
    const auto global = text::base64_decode(lines[3]);
    if (!signature || signature->size() != kSignatureBytes || !global || global->size() != 64) {
        return std::unexpected("the signature is not a minisign signature");
    }
    // The mark is outside what the global signature covers: a server can swap it, and each form
    // has to refuse what was signed for the other.
    const bool prehashed = signature->compare(0, 2, "ED") == 0;
    if (!prehashed && signature->compare(0, 2, "Ed") != 0) {
        return std::unexpected("the signature uses an unknown algorithm");
    }
    if (!std::equal(key.id.begin(), key.id.end(), reinterpret_cast<const std::uint8_t*>(signature->data()) + 2)) {
        return std::unexpected("the signature was made with another key");
    }
    const std::span<const std::uint8_t, 64> file_signature(
        reinterpret_cast<const std::uint8_t*>(signature->data()) + 10, 64);
    const std::string_view trusted_comment = lines[2].substr(kTrusted.size());

    // The trusted comment first: it is small, and a forged one is refused without reading the file.
    {
        Ed25519Check check(key.public_key, std::span<const std::uint8_t, 64>(
                                               reinterpret_cast<const std::uint8_t*>(global->data()), 64));
        check.update(std::span<const char>(signature->data() + 10, 64));
        check.update(trusted_comment);
        if (!check.finish()) return std::unexpected("the trusted comment does not verify");
    }

    // The file goes through in pieces in both forms, so its length is bounded only by the download.
    std::vector<char> buffer(1 << 16);
    Ed25519Check check(key.public_key, file_signature);
    gcry_md_hd_t hash = nullptr;
    if (prehashed) {
        start_libgcrypt();
        if (gcry_md_open(&hash, GCRY_MD_BLAKE2B_512, 0) != 0) return std::unexpected("BLAKE2b is not available");
    }
    std::unique_ptr<gcry_md_handle, void (*)(gcry_md_hd_t)> closer(hash, gcry_md_close);
    for (;;) {
        auto got = read(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        const std::span<const char> piece(buffer.data(), std::min(*got, buffer.size()));
        if (prehashed) {
            gcry_md_write(hash, piece.data(), piece.size());
        } else {
            check.update(piece);
        }
    }
    if (prehashed) {
        check.update(std::span<const char>(reinterpret_cast<const char*>(gcry_md_read(hash, GCRY_MD_BLAKE2B_512)), 64));
    }
    if (!check.finish()) return std::unexpected("the file does not match its signature");
    return std::string(trusted_comment);
}

}  // namespace

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                        const MinisignReader& read) {
    // Whatever goes wrong in here is a refusal, never a way out that skips the caller's cleanup.
    try {
        return verify(key, signature_file, read);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("the signature could not be checked: ") + e.what());
    }
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                        std::string_view data) {
    MinisignReader reader = [&data](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(buffer.size(), data.size());
        std::memcpy(buffer.data(), data.data(), n);
        data.remove_prefix(n);
        return n;
    };
    return verify_minisign(key, signature_file, reader);
}

}  // namespace od::platform
