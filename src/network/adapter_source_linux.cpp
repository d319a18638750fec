#include "network/physical_adapters.h"

namespace od::network {

// The stand-in reads this machine; it never needs the runner.
std::unique_ptr<AdapterSource> make_system_adapter_source(std::shared_ptr<platform::ProcessRunner>) {
    return make_host_adapter_source("/");
}

}  // namespace od::network
