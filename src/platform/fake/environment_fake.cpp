/*
 * Keeps variables in a map keyed by the folded name, with the original spelling stored beside the
 * value. Lookups and changes fold the name first, so Path and PATH reach one entry, and one mutex
 * guards both the map and the administrator flag.
 */
#include "platform/fake/environment_fake.h"

#include "platform/files.h"

namespace od::platform {

FakeEnvironment::FakeEnvironment(std::map<std::string, std::string> variables, bool elevated) : elevated_(elevated) {
    // Names that differ only in case end up in one entry, and the last in map order wins: PATH
    // sorts before Path, so Path's value stays.
    for (auto& [name, value] : variables) variables_[winpath::fold_case(name)] = {name, value};
}

std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = variables_.find(winpath::fold_case(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second.second;
}

std::expected<void, OsError> FakeEnvironment::set(std::string_view name, std::string_view value) {
    if (name.empty() || name.find('=') != std::string_view::npos) {
        return std::unexpected(os_error(kErrorInvalidParameter));
    }
    std::lock_guard lock(mutex_);
    variables_[winpath::fold_case(name)] = {std::string(name), std::string(value)};
    return {};
}

std::expected<void, OsError> FakeEnvironment::unset(std::string_view name) {
    std::lock_guard lock(mutex_);
    // Removing a variable that is not there also succeeds.
    variables_.erase(winpath::fold_case(name));
    return {};
}

std::vector<std::string> FakeEnvironment::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Gives the spelling last set, in the order of the folded names.
    for (const auto& [folded, entry] : variables_) out.push_back(entry.first);
    return out;
}

bool FakeEnvironment::is_elevated() const {
    std::lock_guard lock(mutex_);
    return elevated_;
}

void FakeEnvironment::set_elevated(bool elevated) {
    std::lock_guard lock(mutex_);
    elevated_ = elevated;
}

}  // namespace od::platform
