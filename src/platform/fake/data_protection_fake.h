#pragma once
// Data protection for tests: a reversible blob that names the "user" it was sealed for, so that a
// blob sealed by one FakeDataProtection fails to open in another with a different user.

#include <atomic>
#include <string>

#include "platform/data_protection.h"

namespace od::platform {

class FakeDataProtection : public DataProtection {
public:
    explicit FakeDataProtection(std::string user = "tester") : user_(std::move(user)) {}

    std::expected<std::string, OsError> protect(std::string_view plain) const override;
    // Another user's blob fails with kErrorInvalidData and the message "wrong user".
    std::expected<std::string, OsError> unprotect(std::string_view blob) const override;
    bool is_blob(std::string_view bytes) const override;

    // protect fails with this code from now on (0: works again).
    void fail_protect(std::uint32_t code) { fail_protect_ = code; }
    int protect_calls() const { return protect_calls_; }

private:
    std::string user_;
    std::atomic<std::uint32_t> fail_protect_{0};
    mutable std::atomic<int> protect_calls_{0};
};

}  // namespace od::platform
