#pragma once
// What the register-access library asks of the machine: the check and loader for its back-end
// libraries and driver modules, CPUID, the named bus mutexes shared with other programs, the ACPI
// firmware tables, the installer's registry entry, the program's folders and the processor count.
// Handed in as one object so that tests run every path on a simulated register bus.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/tool_file.h"
#include "sidecar/platform/library.h"

namespace od::kelvix::platform {

struct Cpuid {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// How a wait for a named mutex ended. `signalled` and `abandoned` leave the caller owning it.
enum class MutexWait { signalled, abandoned, timed_out, failed };

class NamedMutex {
public:
    virtual ~NamedMutex() = default;  // closes the handle
    virtual MutexWait wait(std::uint32_t milliseconds) = 0;
    virtual void release() = 0;
};

class Ring0Machine {
public:
    virtual ~Ring0Machine() = default;

    // A driver's library or module by its full path, held before it is loaded or read: refused
    // when anyone but administrators can change it or its folder (kind `unprotected`), missing,
    // or not a plain file.
    virtual std::expected<od::platform::HeldFile, od::platform::HeldFileError> hold_file(
        const std::filesystem::path& path) = 0;
    // The held library from its held place, its own folder first for what it depends on; nullptr
    // when it does not load.
    virtual std::unique_ptr<Library> load_held_library(const od::platform::HeldFile& file) = 0;
    // A library by bare file name from the system folder alone.
    virtual std::unique_ptr<Library> load_system_library(std::u16string_view file_name) = 0;

    virtual Cpuid cpuid(std::uint32_t leaf) = 0;

    // Opens the named mutex, creating it (not owned) when no one has it yet; nullptr on failure.
    virtual std::unique_ptr<NamedMutex> open_mutex(std::u16string_view name) = 0;

    // GetSystemFirmwareTable's contract: the table's size, copied only when it fits.
    virtual std::uint32_t firmware_table(std::uint32_t provider, std::uint32_t table_id,
                                         std::span<std::uint8_t> buffer) = 0;

    // A string value under HKEY_LOCAL_MACHINE, read access only; nothing when absent.
    virtual std::optional<std::u16string> machine_string(std::string_view key, std::string_view value) = 0;
    // The Program Files folder as the system reports it (not the launching user's environment).
    virtual std::optional<std::u16string> program_files_folder() = 0;
    // The folder of the running program, where its PawnIO modules live.
    virtual std::optional<std::filesystem::path> program_folder() = 0;

    virtual std::uint32_t processor_count() = 0;
};

// How the machine holds a driver's file. The build ships none of these files (they come with a
// driver's installer or are put beside kelvix by the user), so there is no digest to compare: the
// place decides.
using HoldDriverFile = std::function<std::expected<od::platform::HeldFile, od::platform::HeldFileError>(
    const std::filesystem::path& path)>;
// od::platform::hold_checked_file: the file and its folder must be ones only administrators can
// change.
std::expected<od::platform::HeldFile, od::platform::HeldFileError> hold_protected_file(
    const std::filesystem::path& path);

// Windows: hold_protected_file (or `hold`, for tests under Wine, where every folder is the
// user's), LoadLibraryExW, the CPUID instruction, CreateMutexW, GetSystemFirmwareTable, the
// registry, SHGetKnownFolderPath and GetSystemInfo. Linux: CPUID only; no library ever loads.
std::unique_ptr<Ring0Machine> open_ring0_machine(HoldDriverFile hold = hold_protected_file);

}  // namespace od::kelvix::platform
