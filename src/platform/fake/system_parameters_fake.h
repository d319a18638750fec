#pragma once
// Records every SystemParametersInfoW call in order; answers as told.

#include <mutex>
#include <vector>

#include "platform/system_parameters.h"

namespace od::platform {

class FakeSystemParameters final : public SystemParameters {
public:
    bool set(const SystemParameterCall& call) override;

    std::vector<SystemParameterCall> calls() const;
    void clear();
    // The answer of later calls (true unless told).
    void answer(bool accepted);

private:
    mutable std::mutex mutex_;
    std::vector<SystemParameterCall> calls_;
    bool accepted_ = true;
};

}  // namespace od::platform
