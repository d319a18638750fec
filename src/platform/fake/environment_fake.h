#pragma once
// An environment for tests: variables in memory (names compared without regard to case, as on
// Windows) and a settable administrator flag.

#include <map>
#include <mutex>
#include <string>

#include "platform/environment.h"

namespace od::platform {

class FakeEnvironment : public Environment {
public:
    FakeEnvironment() = default;
    explicit FakeEnvironment(std::map<std::string, std::string> variables, bool elevated = true);

    std::optional<std::string> get(std::string_view name) const override;
    std::expected<void, OsError> set(std::string_view name, std::string_view value) override;
    std::expected<void, OsError> unset(std::string_view name) override;
    std::vector<std::string> names() const override;
    bool is_elevated() const override;

    void set_elevated(bool elevated);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> variables_;  // folded name -> (name, value)
    bool elevated_ = true;
};

}  // namespace od::platform
