#pragma once
// Sealing small secrets (the assistant's service key) so that only the current user can open them
// again: what goes to disk is a blob that is useless to anyone who copies the file.
//
// - Windows: DPAPI in user scope (CryptProtectData / CryptUnprotectData), never with a prompt;
//   the blob opens only for the same user on the same machine.
// - Linux stand-in: XChaCha20-Poly1305 (libsodium) under a random 32-byte key kept in a file that
//   only the user can read, "<local data>/OrvaneZuzud/keys/data-protection.key". The folder is
//   0700 and the file 0600, both created exclusively without following links; an existing one
//   that is a link, belongs to someone else or is open to group or others is refused, never
//   used. A blob is "ODP1", a 24-byte nonce and the sealed bytes with their tag.
// - FakeDataProtection (platform/fake/data_protection_fake.h): reversible, with a user name so
//   that another "user's" blob fails.
//
// Nothing here logs the bytes it is given or gives back.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace od::platform {

class DataProtection {
public:
    virtual ~DataProtection() = default;

    // The plain bytes sealed for the current user.
    virtual std::expected<std::string, OsError> protect(std::string_view plain) const = 0;
    // The plain bytes of a blob sealed for the current user; another user's or machine's blob,
    // a damaged one or bytes of another form fail.
    virtual std::expected<std::string, OsError> unprotect(std::string_view blob) const = 0;
    // Whether the bytes have the form of this system's blobs, whoever sealed them: a caller that
    // also accepts plain text tells a foreign blob from a plain value with it.
    virtual bool is_blob(std::string_view bytes) const = 0;
};

// DPAPI on Windows; on Linux the key file in the program's local data folder.
std::unique_ptr<DataProtection> default_data_protection();

}  // namespace od::platform
