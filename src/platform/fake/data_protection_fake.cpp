/*
 * Seals text as a mark, the user's name, a bar and the turned bytes, and opens a blob by checking
 * those parts in the same order. One helper serves both directions, because XOR with the same
 * value twice restores each byte.
 */
#include "platform/fake/data_protection_fake.h"

namespace od::platform {
namespace {

constexpr std::string_view kMark = "FAKEDP|";

// Not a cipher: the bytes are only turned so that no plain text shows in a blob.
std::string turned(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) c = static_cast<char>(c ^ 0x5a);
    return out;
}

}  // namespace

std::expected<std::string, OsError> FakeDataProtection::protect(std::string_view plain) const {
    // Counted before the failure check, so calls made to fail are included.
    ++protect_calls_;
    if (auto code = fail_protect_.load()) return std::unexpected(os_error(code));
    return std::string(kMark) + user_ + "|" + turned(plain);
}

std::expected<std::string, OsError> FakeDataProtection::unprotect(std::string_view blob) const {
    if (!is_blob(blob)) return std::unexpected(os_error(kErrorInvalidData));
    blob.remove_prefix(kMark.size());
    // The first bar after the mark ends the user name; later ones belong to the turned bytes.
    auto bar = blob.find('|');
    if (bar == std::string_view::npos) return std::unexpected(os_error(kErrorInvalidData));
    if (blob.substr(0, bar) != user_) return std::unexpected(OsError{kErrorInvalidData, "wrong user"});
    return turned(blob.substr(bar + 1));
}

bool FakeDataProtection::is_blob(std::string_view bytes) const { return bytes.starts_with(kMark); }

}  // namespace od::platform
