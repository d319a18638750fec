#pragma once
// A scripted adapter address list for tests.

#include <expected>
#include <string>
#include <vector>

#include "platform/ip_helper.h"

namespace od::platform {

class FakeAdapterAddressSource : public AdapterAddressSource {
public:
    std::expected<std::vector<AdapterAddresses>, std::string> answer = std::vector<AdapterAddresses>{};
    int calls = 0;

    std::expected<std::vector<AdapterAddresses>, std::string> adapter_addresses() override {
        ++calls;
        return answer;
    }
};

}  // namespace od::platform
