#pragma once
// Ed25519 signature checks over a message that arrives in pieces, so a message of any length is
// checked without holding it whole. Built on libgcrypt's SHA-512 and curve arithmetic, on both
// systems; the rules of a good signature are libsodium's: the scalar below the group order, the
// key and the R point canonically encoded and not of small order, and [s]B - [h]A encoding to R.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace od::platform {

class Ed25519Check {
public:
    Ed25519Check(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t, 64> signature);
    ~Ed25519Check();
    Ed25519Check(const Ed25519Check&) = delete;
    Ed25519Check& operator=(const Ed25519Check&) = delete;

    // The next bytes of the message.
    void update(std::span<const char> piece);
    // Whether the signature holds for everything given; the check is over after this.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// libgcrypt set up once, for public data only; every check calls it first.
void start_libgcrypt();

// The whole message at once.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const char> message);

}  // namespace od::platform
