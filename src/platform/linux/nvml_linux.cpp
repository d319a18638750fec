// libnvidia-ml.so.1 by absolute path only: a bare name would go through LD_LIBRARY_PATH and the
// loader's other search places, which an elevated program must not trust.

#include <dlfcn.h>

#include <utility>

#include "platform/nvml.h"

namespace od::platform {
namespace {

class DlNvmlLibrary final : public NvmlLibrary {
public:
    explicit DlNvmlLibrary(void* handle) : handle_(handle) {}
    ~DlNvmlLibrary() override { dlclose(handle_); }
    DlNvmlLibrary(const DlNvmlLibrary&) = delete;
    DlNvmlLibrary& operator=(const DlNvmlLibrary&) = delete;

    Symbol symbol(const char* name) override { return reinterpret_cast<Symbol>(dlsym(handle_, name)); }

private:
    void* handle_;
};

class PathNvmlLoader final : public NvmlLoader {
public:
    PathNvmlLoader(std::vector<std::filesystem::path> paths, bool by_folder)
        : paths_(std::move(paths)), by_folder_(by_folder) {}

    std::expected<std::unique_ptr<NvmlLibrary>, std::string> load() override {
        std::vector<std::string> places;
        for (const auto& path : paths_) {
            if (!path.is_absolute()) continue;
            if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
                return std::make_unique<DlNvmlLibrary>(handle);
            places.push_back(by_folder_ ? path.parent_path().string() : path.string());
        }
        if (places.empty()) return std::unexpected(std::string("the NVML library was not found at any place"));
        if (by_folder_) return std::unexpected("libnvidia-ml.so.1 was not found in " + nvml::places_text(places));
        return std::unexpected("the NVML library was not found at " + nvml::places_text(places));
    }

private:
    std::vector<std::filesystem::path> paths_;
    bool by_folder_;
};

}  // namespace

std::unique_ptr<NvmlLoader> default_nvml_loader(std::shared_ptr<const Folders>) {
    return std::make_unique<PathNvmlLoader>(nvml_system_library_paths(), true);
}

std::unique_ptr<NvmlLoader> nvml_loader_at(std::vector<std::filesystem::path> full_paths) {
    return std::make_unique<PathNvmlLoader>(std::move(full_paths), false);
}

}  // namespace od::platform
