/*
 * Loads libraries by bare file name from the Windows system folder and wraps the module in an
 * object that frees it on destruction. load_from refuses empty names and paths, and adopt_module
 * turns a failed load into nullptr. Function pointers taken from symbol() are valid only while
 * their Library lives.
 */
#include "sidecar/platform/library.h"

#include <windows.h>

#include <string>

#include "sidecar/platform/win/loaded_module.h"

namespace od::kelvix::platform {
namespace {

class WinLibrary final : public Library {
public:
    explicit WinLibrary(HMODULE module) : module_(module) {}
    ~WinLibrary() override { FreeLibrary(module_); }
    WinLibrary(const WinLibrary&) = delete;
    WinLibrary& operator=(const WinLibrary&) = delete;

    Symbol symbol(const char* name) override { return reinterpret_cast<Symbol>(GetProcAddress(module_, name)); }

private:
    HMODULE module_;
};

}  // namespace

std::unique_ptr<Library> adopt_module(HMODULE module) {
    if (module == nullptr) return nullptr;
    return std::make_unique<WinLibrary>(module);
}

static std::unique_ptr<Library> load_from(std::u16string_view file_name, DWORD places) {
    // A bare file name only: a path would sidestep the search restriction.
    if (file_name.empty() || file_name.find_first_of(u"\\/:") != std::u16string_view::npos) return nullptr;
    const std::wstring name(file_name.begin(), file_name.end());
    DWORD previous_mode = 0;
    // Keeps a failed load from stopping the thread with a system error dialog. The thread's
    // earlier mode is put back right after the load, and only if this change succeeded.
    const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
    HMODULE module = LoadLibraryExW(name.c_str(), nullptr, places);
    if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
    return adopt_module(module);
}

std::unique_ptr<Library> load_system_library(std::u16string_view file_name) {
    return load_from(file_name, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

LibraryLoader default_library_loader() { return {load_system_library}; }

}  // namespace od::kelvix::platform
