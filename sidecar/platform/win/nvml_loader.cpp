#include "sidecar/platform/nvml_loader.h"

#include <utility>

#include "platform/files.h"
#include "sidecar/platform/library.h"

namespace od::kelvix::platform {
namespace {

class NvmlFromLibrary final : public od::platform::NvmlLibrary {
public:
    explicit NvmlFromLibrary(std::unique_ptr<Library> library) : library_(std::move(library)) {}
    Symbol symbol(const char* name) override { return reinterpret_cast<Symbol>(library_->symbol(name)); }

private:
    std::unique_ptr<Library> library_;
};

class SidecarNvmlLoader final : public od::platform::NvmlLoader {
public:
    std::expected<std::unique_ptr<od::platform::NvmlLibrary>, std::string> load() override {
        if (auto library = load_library(u"nvml.dll")) return std::make_unique<NvmlFromLibrary>(std::move(library));
        // The driver's own folder, by full path.
        auto folders = std::shared_ptr<const od::platform::Folders>(od::platform::default_folders());
        return od::platform::default_nvml_loader(std::move(folders))->load();
    }
};

}  // namespace

std::unique_ptr<od::platform::NvmlLoader> open_nvml_loader() { return std::make_unique<SidecarNvmlLoader>(); }

}  // namespace od::kelvix::platform
