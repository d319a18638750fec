#include "platform/linux/data_protection_linux.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/unique_fd.h"

namespace od::platform {
namespace {

constexpr std::string_view kVersionMark = "ODP1";
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

using Key = std::array<unsigned char, kKeySize>;

OsError refused(std::string what) { return OsError{kErrorAccessDenied, std::move(what)}; }

// Something another user could have planted or can read is never trusted with a key.
std::expected<void, OsError> check_private(const struct stat& st, bool folder, std::string_view what) {
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return std::unexpected(refused(std::string(what) + " is not a plain " + (folder ? "folder" : "file")));
    }
    if (st.st_uid != ::geteuid()) return std::unexpected(refused(std::string(what) + " belongs to another user"));
    if ((st.st_mode & 077) != 0) return std::unexpected(refused(std::string(what) + " is open to other users"));
    return {};
}

class KeyFileProtection final : public DataProtection {
public:
    explicit KeyFileProtection(std::filesystem::path keys_dir) : dir_(std::move(keys_dir)) {}

    std::expected<std::string, OsError> protect(std::string_view plain) const override {
        auto key = load_key(true);
        if (!key) return std::unexpected(key.error());
        std::string blob(kVersionMark);
        blob.resize(kVersionMark.size() + kNonceSize + plain.size() + kTagSize);
        auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + kVersionMark.size());
        ::randombytes_buf(nonce, kNonceSize);
        unsigned long long sealed = 0;
        ::crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &sealed,
                                                     reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                                     reinterpret_cast<const unsigned char*>(kVersionMark.data()),
                                                     kVersionMark.size(), nullptr, nonce, key->data());
        ::sodium_memzero(key->data(), key->size());
        blob.resize(kVersionMark.size() + kNonceSize + sealed);
        return blob;
    }

    std::expected<std::string, OsError> unprotect(std::string_view blob) const override {
        if (!is_blob(blob)) return std::unexpected(os_error(kErrorInvalidData));
        auto key = load_key(false);
        if (!key) return std::unexpected(key.error());
        const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kVersionMark.size());
        const auto* sealed = nonce + kNonceSize;
        std::size_t sealed_size = blob.size() - kVersionMark.size() - kNonceSize;
        std::string plain(sealed_size - kTagSize, '\0');
        unsigned long long opened = 0;
        int rc = ::crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &opened, nullptr, sealed, sealed_size,
            reinterpret_cast<const unsigned char*>(kVersionMark.data()), kVersionMark.size(), nonce, key->data());
        ::sodium_memzero(key->data(), key->size());
        if (rc != 0) {
            ::sodium_memzero(plain.data(), plain.size());
            return std::unexpected(os_error(kErrorInvalidData));
        }
        plain.resize(opened);
        return plain;
    }

    bool is_blob(std::string_view bytes) const override {
        return bytes.size() >= kVersionMark.size() + kNonceSize + kTagSize && bytes.starts_with(kVersionMark);
    }

private:
    std::expected<UniqueFd, OsError> open_dir(bool create) const {
        if (create) {
            std::error_code ec;
            std::filesystem::create_directories(dir_.parent_path(), ec);
            if (ec) return std::unexpected(os_error_from(ec));
            if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
        }
        UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(refused("the keys folder is a link"));
            return std::unexpected(last_os_error());
        }
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
        if (auto ok = check_private(st, true, "the keys folder"); !ok) return std::unexpected(ok.error());
        return fd;
    }

    std::expected<Key, OsError> read_key(int dir_fd) const {
        UniqueFd fd(::openat(dir_fd, kDataProtectionKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ELOOP) return std::unexpected(refused("the key file is a link"));
            return std::unexpected(last_os_error());
        }
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
        if (auto ok = check_private(st, false, "the key file"); !ok) return std::unexpected(ok.error());
        if (st.st_size != static_cast<off_t>(kKeySize)) return std::unexpected(os_error(kErrorInvalidData));
        Key key{};
        std::size_t got = 0;
        while (got < key.size()) {
            ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(n < 0 ? last_os_error() : os_error(kErrorInvalidData));
            got += static_cast<std::size_t>(n);
        }
        return key;
    }

    std::expected<void, OsError> create_key(int dir_fd) const {
        UniqueFd fd(
            ::openat(dir_fd, kDataProtectionKeyFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) return {};  // made meanwhile by another call: read that one
            return std::unexpected(last_os_error());
        }
        Key key{};
        ::randombytes_buf(key.data(), key.size());
        std::size_t put = 0;
        while (put < key.size()) {
            ssize_t n = ::write(fd.get(), key.data() + put, key.size() - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                auto error = last_os_error();
                ::sodium_memzero(key.data(), key.size());
                ::unlinkat(dir_fd, kDataProtectionKeyFile, 0);
                return std::unexpected(error);
            }
            put += static_cast<std::size_t>(n);
        }
        ::sodium_memzero(key.data(), key.size());
        if (::fsync(fd.get()) != 0) {
            auto error = last_os_error();
            ::unlinkat(dir_fd, kDataProtectionKeyFile, 0);
            return std::unexpected(error);
        }
        return {};
    }

    std::expected<Key, OsError> load_key(bool create) const {
        if (::sodium_init() < 0) return std::unexpected(OsError{kErrorInvalidData, "the cipher library cannot start"});
        // One creation at a time within the process; O_EXCL settles it between processes.
        std::lock_guard lock(mutex_);
        auto dir = open_dir(create);
        if (!dir) return std::unexpected(dir.error());
        auto key = read_key(dir->get());
        if (key || !create || key.error().code != kErrorFileNotFound) return key;
        if (auto made = create_key(dir->get()); !made) return std::unexpected(made.error());
        return read_key(dir->get());
    }

    std::filesystem::path dir_;
    mutable std::mutex mutex_;
};

// Where the data folder cannot be named: every call fails with that reason.
class NoFolderProtection final : public DataProtection {
public:
    explicit NoFolderProtection(OsError why) : why_(std::move(why)) {}
    std::expected<std::string, OsError> protect(std::string_view) const override { return std::unexpected(why_); }
    std::expected<std::string, OsError> unprotect(std::string_view) const override { return std::unexpected(why_); }
    bool is_blob(std::string_view bytes) const override {
        return bytes.size() >= kVersionMark.size() + kNonceSize + kTagSize && bytes.starts_with(kVersionMark);
    }

private:
    OsError why_;
};

}  // namespace

std::unique_ptr<DataProtection> make_key_file_protection(std::filesystem::path keys_dir) {
    return std::make_unique<KeyFileProtection>(std::move(keys_dir));
}

std::unique_ptr<DataProtection> default_data_protection() {
    auto local = local_data_dir(*default_folders());
    if (!local) return std::make_unique<NoFolderProtection>(local.error());
    return make_key_file_protection(*local / "keys");
}

}  // namespace od::platform
