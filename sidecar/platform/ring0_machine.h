#pragma once
// What the register-access library asks of the machine: the loader for its back-end libraries,
// CPUID, the named bus mutexes shared with other programs, the ACPI firmware tables, the
// installer's registry entry, the program's folders and the processor count. Handed in as one
// object so that tests run every path on a simulated register bus.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

    // A library by its full path (its own folder first for what it depends on); nullptr when it
    // does not load or the path is not absolute.
    virtual std::unique_ptr<Library> load_library_at(std::u16string_view absolute_path) = 0;
    // A library by bare file name from the program's or the system folder only.
    virtual std::unique_ptr<Library> load_library_restricted(std::u16string_view file_name) = 0;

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

// Windows: LoadLibraryExW, the CPUID instruction, CreateMutexW, GetSystemFirmwareTable, the
// registry, SHGetKnownFolderPath and GetSystemInfo. Linux: CPUID only; no library ever loads.
std::unique_ptr<Ring0Machine> open_ring0_machine();

}  // namespace od::kelvix::platform
