#include "platform/fake/system_parameters_fake.h"

namespace od::platform {

bool FakeSystemParameters::set(const SystemParameterCall& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return accepted_;
}

std::vector<SystemParameterCall> FakeSystemParameters::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeSystemParameters::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakeSystemParameters::answer(bool accepted) {
    std::lock_guard lock(mutex_);
    accepted_ = accepted;
}

}  // namespace od::platform
