#include <windows.h>

#include <array>
#include <string>

#include "platform/vjoy.h"

namespace od::platform {

namespace {

// The interface library's exports, typed from its documented calls.
using EnabledFn = BOOL(__cdecl*)();
using StatusFn = int(__cdecl*)(UINT);
using AcquireFn = BOOL(__cdecl*)(UINT);
using RelinquishFn = VOID(__cdecl*)(UINT);
using SetAxisFn = BOOL(__cdecl*)(LONG, UINT, UINT);
using SetBtnFn = BOOL(__cdecl*)(BOOL, UINT, UCHAR);
using AxisLimitFn = BOOL(__cdecl*)(UINT, UINT, LONG*);
using ButtonNumberFn = int(__cdecl*)(UINT);

class WinVjoyLibrary final : public VjoyLibrary {
public:
    explicit WinVjoyLibrary(HMODULE module) : module_(module) {}
    ~WinVjoyLibrary() override { FreeLibrary(module_); }
    WinVjoyLibrary(const WinVjoyLibrary&) = delete;
    WinVjoyLibrary& operator=(const WinVjoyLibrary&) = delete;

    bool bind(std::string_view function) override {
        const std::string name(function);
        FARPROC address = GetProcAddress(module_, name.c_str());
        if (address == nullptr) return false;
        void* raw = reinterpret_cast<void*>(address);
        if (name == "vJoyEnabled")
            enabled_ = reinterpret_cast<EnabledFn>(raw);
        else if (name == "GetVJDStatus")
            status_ = reinterpret_cast<StatusFn>(raw);
        else if (name == "AcquireVJD")
            acquire_ = reinterpret_cast<AcquireFn>(raw);
        else if (name == "RelinquishVJD")
            relinquish_ = reinterpret_cast<RelinquishFn>(raw);
        else if (name == "SetAxis")
            set_axis_ = reinterpret_cast<SetAxisFn>(raw);
        else if (name == "SetBtn")
            set_btn_ = reinterpret_cast<SetBtnFn>(raw);
        else if (name == "GetVJDAxisMin")
            axis_min_ = reinterpret_cast<AxisLimitFn>(raw);
        else if (name == "GetVJDAxisMax")
            axis_max_ = reinterpret_cast<AxisLimitFn>(raw);
        else if (name == "GetVJDButtonNumber")
            button_number_ = reinterpret_cast<ButtonNumberFn>(raw);
        else
            return false;
        return true;
    }

    bool enabled() override { return enabled_ != nullptr && enabled_() != FALSE; }
    int status(std::uint32_t device) override { return status_ != nullptr ? status_(device) : -1; }
    bool acquire(std::uint32_t device) override { return acquire_ != nullptr && acquire_(device) != FALSE; }
    void relinquish(std::uint32_t device) override {
        if (relinquish_ != nullptr) relinquish_(device);
    }
    bool set_axis(std::int32_t value, std::uint32_t device, std::uint32_t usage) override {
        return set_axis_ != nullptr && set_axis_(value, device, usage) != FALSE;
    }
    bool set_button(bool pressed, std::uint32_t device, std::uint8_t button) override {
        return set_btn_ != nullptr && set_btn_(pressed ? TRUE : FALSE, device, button) != FALSE;
    }
    bool axis_min(std::uint32_t device, std::uint32_t usage, std::int32_t& minimum) override {
        LONG value = 0;
        if (axis_min_ == nullptr || axis_min_(device, usage, &value) == FALSE) return false;
        minimum = value;
        return true;
    }
    bool axis_max(std::uint32_t device, std::uint32_t usage, std::int32_t& maximum) override {
        LONG value = 0;
        if (axis_max_ == nullptr || axis_max_(device, usage, &value) == FALSE) return false;
        maximum = value;
        return true;
    }
    int button_count(std::uint32_t device) override { return button_number_ != nullptr ? button_number_(device) : 0; }

private:
    HMODULE module_;
    EnabledFn enabled_ = nullptr;
    StatusFn status_ = nullptr;
    AcquireFn acquire_ = nullptr;
    RelinquishFn relinquish_ = nullptr;
    SetAxisFn set_axis_ = nullptr;
    SetBtnFn set_btn_ = nullptr;
    AxisLimitFn axis_min_ = nullptr;
    AxisLimitFn axis_max_ = nullptr;
    ButtonNumberFn button_number_ = nullptr;
};

class WinVjoy final : public Vjoy {
public:
    std::expected<std::filesystem::path, VjoyLocateError> locate() const override {
        return locate_vjoy_library(*default_folders());
    }
    std::unique_ptr<VjoyLibrary> load(const std::filesystem::path& library) override {
        // Its own folder and the system folder only, for the library's own dependencies too.
        HMODULE module = LoadLibraryExW(library.wstring().c_str(), nullptr,
                                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return nullptr;
        return std::make_unique<WinVjoyLibrary>(module);
    }
};

}  // namespace

std::shared_ptr<Vjoy> default_vjoy() {
    static const auto vjoy = std::make_shared<WinVjoy>();
    return vjoy;
}

}  // namespace od::platform
