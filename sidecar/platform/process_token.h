#pragma once
// Whether this process runs with administrator rights.

#include <memory>

namespace od::kelvix::platform {

class ProcessToken {
public:
    virtual ~ProcessToken() = default;
    // Windows: the token's elevation flag. Linux stand-in: the effective user is root.
    // false whenever the answer cannot be read.
    virtual bool is_elevated() = 0;
};

std::unique_ptr<ProcessToken> open_process_token();

}  // namespace od::kelvix::platform
