// nvml.dll for an elevated process: from the system folder, or by the full path of the driver's
// NVSMI folder under Program Files, held and checked to be changeable only by administrators
// while it loads. Never by bare name through the default search order, which would look in the
// program's current folder and PATH first.

#include <windows.h>

#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "platform/nvml.h"
#include "platform/tool_file.h"

namespace od::platform {
namespace {

class WindowsNvmlLibrary final : public NvmlLibrary {
public:
    explicit WindowsNvmlLibrary(HMODULE module) : module_(module) {}
    ~WindowsNvmlLibrary() override { FreeLibrary(module_); }
    WindowsNvmlLibrary(const WindowsNvmlLibrary&) = delete;
    WindowsNvmlLibrary& operator=(const WindowsNvmlLibrary&) = delete;

    Symbol symbol(const char* name) override {
        return reinterpret_cast<Symbol>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
    }

private:
    HMODULE module_;
};

// No "insert the disk" or "file not found" dialog for a missing library.
HMODULE load_quietly(const std::wstring& name, DWORD flags) {
    DWORD previous_mode = 0;
    const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
    HMODULE module = LoadLibraryExW(name.c_str(), nullptr, flags);
    if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
    return module;
}

// A full path: its own folder for its dependencies, then the system folder.
HMODULE load_full_path(const std::string& path) {
    if (!winpath::is_absolute(path)) return nullptr;
    return load_quietly(text::to_wide(path), LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

class SystemNvmlLoader final : public NvmlLoader {
public:
    explicit SystemNvmlLoader(std::shared_ptr<const Folders> folders) : folders_(std::move(folders)) {}

    std::expected<std::unique_ptr<NvmlLibrary>, std::string> load() override {
        if (HMODULE module = load_quietly(L"nvml.dll", LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            return std::make_unique<WindowsNvmlLibrary>(module);
        }
        std::string tried = "nvml.dll was not found in the system folder";
        if (folders_) {
            if (auto program_files = folders_->known(KnownFolder::program_files)) {
                const std::string path = nvsmi_library_path(text::from_wide(program_files->wstring()));
                auto held = hold_checked_file(text::to_wide(path), FileRule{true, false, std::nullopt});
                if (held) {
                    if (HMODULE module = load_full_path(text::from_wide(held->load_path().wstring())))
                        return std::make_unique<WindowsNvmlLibrary>(module);
                } else if (held.error().kind == HeldFileError::Kind::unprotected) {
                    return std::unexpected(held.error().text);
                }
                tried += " or at " + path;
            }
        }
        return std::unexpected(tried);
    }

private:
    std::shared_ptr<const Folders> folders_;
};

class PathNvmlLoader final : public NvmlLoader {
public:
    explicit PathNvmlLoader(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}

    std::expected<std::unique_ptr<NvmlLibrary>, std::string> load() override {
        std::vector<std::string> places;
        for (const auto& path : paths_) {
            const std::string text = text::from_wide(path.wstring());
            if (!winpath::is_absolute(text)) continue;
            if (HMODULE module = load_full_path(text)) return std::make_unique<WindowsNvmlLibrary>(module);
            places.push_back(text);
        }
        return std::unexpected("the NVML library was not found at " +
                               (places.empty() ? "any place" : nvml::places_text(places)));
    }

private:
    std::vector<std::filesystem::path> paths_;
};

}  // namespace

std::unique_ptr<NvmlLoader> default_nvml_loader(std::shared_ptr<const Folders> folders) {
    return std::make_unique<SystemNvmlLoader>(std::move(folders));
}

std::unique_ptr<NvmlLoader> nvml_loader_at(std::vector<std::filesystem::path> full_paths) {
    return std::make_unique<PathNvmlLoader>(std::move(full_paths));
}

}  // namespace od::platform
