#include "network/physical_adapters.h"

namespace od::network {

std::unique_ptr<AdapterSource> make_system_adapter_source(std::shared_ptr<platform::ProcessRunner> runner) {
    return make_script_adapter_source(std::move(runner));
}

}  // namespace od::network
