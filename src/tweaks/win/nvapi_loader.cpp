// nvapi64.dll, looked up in the system directory only (LOAD_LIBRARY_SEARCH_SYSTEM32): the
// program runs elevated, so a copy planted beside it or on PATH must never be loaded.

#include <windows.h>

#include "tweaks/nvidia_profile.h"

namespace od::tweaks {
namespace {

// Owns one reference to the loaded DLL and releases it when destroyed. Copying is deleted because
// a second copy would release it twice. Pointers got from query_interface lead into the DLL and
// must not be used after this object is gone.
class WindowsNvapiLibrary final : public NvapiLibrary {
public:
    using QueryInterfaceFn = void*(__cdecl*)(unsigned int);

    WindowsNvapiLibrary(HMODULE module, QueryInterfaceFn query) : module_(module), query_(query) {}
    ~WindowsNvapiLibrary() override { FreeLibrary(module_); }
    WindowsNvapiLibrary(const WindowsNvapiLibrary&) = delete;
    WindowsNvapiLibrary& operator=(const WindowsNvapiLibrary&) = delete;

    void* query_interface(std::uint32_t interface_id) override { return query_(interface_id); }

private:
    HMODULE module_;
    QueryInterfaceFn query_;
};

class WindowsNvapiLoader final : public NvapiLoader {
public:
    // Windows counts loads of a module, so each successful call gives the caller a library with
    // its own reference.
    std::expected<std::unique_ptr<NvapiLibrary>, NvapiLoadFailure> load() override {
        HMODULE module = LoadLibraryExW(L"nvapi64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return std::unexpected(NvapiLoadFailure::library_missing);
        FARPROC export_address = GetProcAddress(module, "nvapi_QueryInterface");
        if (export_address == nullptr) {
            // No object owns the module yet, so it is released by hand.
            FreeLibrary(module);
            return std::unexpected(NvapiLoadFailure::export_missing);
        }
        auto query =
            reinterpret_cast<WindowsNvapiLibrary::QueryInterfaceFn>(reinterpret_cast<void (*)()>(export_address));
        return std::make_unique<WindowsNvapiLibrary>(module, query);
    }
};

}  // namespace

// Creating the loader loads nothing; the DLL is opened only by load().
NvapiLoader& system_nvapi_loader() {
    static WindowsNvapiLoader loader;
    return loader;
}

}  // namespace od::tweaks
