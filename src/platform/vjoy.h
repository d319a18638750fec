#pragma once
// vJoy, another party's virtual-joystick driver: its 64-bit interface library, found under the
// Program Files folder, loaded at run time and bound function by function.
//
// Windows: the library from Program Files (the known folder, never an environment variable that
// any user can set) loaded with LoadLibraryExW(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_SYSTEM32), functions bound with GetProcAddress. Linux stand-in: never
// installed. Tests configure FakeVjoy (platform/fake/controller_fakes.h), which records every call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/files.h"

namespace od::platform {

// The library's functions, by the names the feature binds them with. Each call other than
// bind() must be preceded by a successful bind() of its function.
class VjoyLibrary {
public:
    virtual ~VjoyLibrary() = default;  // frees the library
    virtual bool bind(std::string_view function) = 0;
    virtual bool enabled() = 0;                                                                // vJoyEnabled
    virtual int status(std::uint32_t device) = 0;                                              // GetVJDStatus; 1 = free
    virtual bool acquire(std::uint32_t device) = 0;                                            // AcquireVJD
    virtual void relinquish(std::uint32_t device) = 0;                                         // RelinquishVJD
    virtual bool set_axis(std::int32_t value, std::uint32_t device, std::uint32_t usage) = 0;  // SetAxis
    virtual bool set_button(bool pressed, std::uint32_t device, std::uint8_t button) = 0;      // SetBtn
    virtual bool axis_min(std::uint32_t device, std::uint32_t usage, std::int32_t& minimum) = 0;  // GetVJDAxisMin
    virtual bool axis_max(std::uint32_t device, std::uint32_t usage, std::int32_t& maximum) = 0;  // GetVJDAxisMax
    virtual int button_count(std::uint32_t device) = 0;                                           // GetVJDButtonNumber
};

enum class VjoyLocateError { no_program_files, not_installed };

class Vjoy {
public:
    virtual ~Vjoy() = default;
    // The full path of the interface library.
    virtual std::expected<std::filesystem::path, VjoyLocateError> locate() const = 0;
    // The loaded library; nullptr when it does not load.
    virtual std::unique_ptr<VjoyLibrary> load(const std::filesystem::path& library) = 0;
};

std::shared_ptr<Vjoy> default_vjoy();

// The first regular file of "vJoy/x64/vJoyInterface.dll" and "vJoy/vJoyInterface.dll" under the
// Program Files known folder.
std::expected<std::filesystem::path, VjoyLocateError> locate_vjoy_library(const Folders& folders);

}  // namespace od::platform
