#pragma once
// Checking minisign signatures: the public key as minisign writes it, the signature file with its
// trusted comment, and the file that was signed. A file is accepted only when the signature names
// the key's id, the signature over the file verifies (over the file itself for the legacy "Ed"
// form, over its BLAKE2b-512 hash for the prehashed "ED" form) and the global signature over that
// signature and the trusted comment verifies too, so an altered comment fails like an altered
// file. The file is read in pieces in both forms. Ed25519 and BLAKE2b come from libgcrypt, on
// both systems.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace od::platform {

struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> public_key{};
};

// The key in any of the forms it travels in: the two-line key file ("untrusted comment: ..." and
// the Base64 line), that file in Base64 as the program carries it, or the Base64 line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// Fills the buffer with the next bytes of the signed file and gives how many; 0 at its end.
using MinisignReader = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

// The trusted comment when `signature_file` is a good signature of the file `read` gives by
// `key`; otherwise why not, in words.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                        const MinisignReader& read);

// The same for a file already in memory.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                        std::string_view data);

}  // namespace od::platform
