// There is no NVAPI off Windows: every driver-settings operation reports the library as absent,
// exactly as on a Windows machine without an NVIDIA driver.

#include "tweaks/nvidia_profile.h"

namespace od::tweaks {
namespace {

class AbsentNvapiLoader final : public NvapiLoader {
public:
    std::expected<std::unique_ptr<NvapiLibrary>, NvapiLoadFailure> load() override {
        return std::unexpected(NvapiLoadFailure::library_missing);
    }
};

}  // namespace

NvapiLoader& system_nvapi_loader() {
    static AbsentNvapiLoader loader;
    return loader;
}

}  // namespace od::tweaks
