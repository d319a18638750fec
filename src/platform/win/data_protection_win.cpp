#include <windows.h>
// wincrypt.h after windows.h.
#include <wincrypt.h>

#include <cstring>

#include "platform/data_protection.h"

namespace od::platform {
namespace {

// Every DPAPI blob starts with its version (1) and the provider's identifier
// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}, in the byte order they are stored in. Wine's crypt32
// writes the text "Wine Crypt32 ok" in the identifier's place; its blobs count too, so that the
// tests under Wine see the same behaviour.
constexpr unsigned char kBlobHeader[20] = {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15,
                                           0xd1, 0x11, 0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
constexpr char kWineBlobHeader[20] = {0x01, 0x00, 0x00, 0x00, 'W', 'i', 'n', 'e', ' ', 'C',
                                      'r',  'y',  'p',  't',  '3', '2', ' ', 'o', 'k', 0x00};

DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

std::string take(DATA_BLOB& out, bool wipe) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    if (wipe) SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

class DpapiProtection final : public DataProtection {
public:
    std::expected<std::string, OsError> protect(std::string_view plain) const override {
        if (plain.size() > 0x7fffffff) return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
        DATA_BLOB in = blob_of(plain);
        DATA_BLOB out{};
        if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            return std::unexpected(last_os_error());
        }
        return take(out, false);
    }

    std::expected<std::string, OsError> unprotect(std::string_view blob) const override {
        if (blob.size() > 0x7fffffff) return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
        DATA_BLOB in = blob_of(blob);
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            return std::unexpected(last_os_error());
        }
        return take(out, true);
    }

    bool is_blob(std::string_view bytes) const override {
        if (bytes.size() <= sizeof kBlobHeader) return false;
        return std::memcmp(bytes.data(), kBlobHeader, sizeof kBlobHeader) == 0 ||
               std::memcmp(bytes.data(), kWineBlobHeader, sizeof kWineBlobHeader) == 0;
    }
};

}  // namespace

std::unique_ptr<DataProtection> default_data_protection() { return std::make_unique<DpapiProtection>(); }

}  // namespace od::platform
