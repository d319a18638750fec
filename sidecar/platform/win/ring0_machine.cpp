/*
 * Gives the ring-0 code its view of the machine: held driver files, libraries, named mutexes,
 * CPUID, firmware tables, registry strings and folders. Most calls are thin adapters that turn an
 * absent value into nullopt or nullptr. How a driver file is checked and held is decided by the
 * function passed to open_ring0_machine, which hold_file calls.
 */
#include "sidecar/platform/ring0_machine.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "sidecar/platform/win/loaded_module.h"

namespace od::kelvix::platform {
namespace {

// Owns the mutex handle. Closing it does not release ownership, so a successful wait must be
// followed by release() on the same thread before the object is destroyed.
class WinNamedMutex final : public NamedMutex {
public:
    explicit WinNamedMutex(HANDLE handle) : handle_(handle) {}
    ~WinNamedMutex() override { CloseHandle(handle_); }
    WinNamedMutex(const WinNamedMutex&) = delete;
    WinNamedMutex& operator=(const WinNamedMutex&) = delete;

    MutexWait wait(std::uint32_t milliseconds) override {
        switch (WaitForSingleObject(handle_, milliseconds)) {
            case WAIT_OBJECT_0: return MutexWait::signalled;
            // The earlier owner ended without releasing. The wait has still given this thread the
            // mutex, so it must be released as after a normal wait.
            case WAIT_ABANDONED: return MutexWait::abandoned;
            case WAIT_TIMEOUT: return MutexWait::timed_out;
            default: return MutexWait::failed;
        }
    }
    void release() override { ReleaseMutex(handle_); }

private:
    HANDLE handle_;
};

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

class WinRing0Machine final : public Ring0Machine {
public:
    explicit WinRing0Machine(HoldDriverFile hold) : hold_(std::move(hold)) {}

    std::expected<od::platform::HeldFile, od::platform::HeldFileError> hold_file(
        const std::filesystem::path& path) override {
        return hold_(path);
    }

    std::unique_ptr<Library> load_held_library(const od::platform::HeldFile& file) override {
        // The held folder's own path: its dependencies come from that folder and the system folder.
        const std::wstring path = file.load_path().wstring();
        // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a full path to take the folder from, so an empty
        // path stops here.
        if (path.empty()) return nullptr;
        DWORD previous_mode = 0;
        // A missing dependency should come back as a null module, not as a dialog that blocks the
        // thread.
        const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
        HMODULE module =
            LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
        return adopt_module(module);
    }

    std::unique_ptr<Library> load_system_library(std::u16string_view file_name) override {
        // The qualification matters: the bare name would find this member again and recurse
        // without end.
        return platform::load_system_library(file_name);
    }

    Cpuid cpuid(std::uint32_t leaf) override {
        // The second argument is the subleaf, fixed at 0.
        const auto r = od::platform::execute_cpuid(leaf, 0);
        return {r.eax, r.ebx, r.ecx, r.edx};
    }

    std::unique_ptr<NamedMutex> open_mutex(std::u16string_view name) override {
        const std::wstring text = wide(name);
        // Opens the mutex if another program has already created it under this name, otherwise
        // creates it. FALSE means it is not owned yet; ownership comes from wait().
        HANDLE handle = CreateMutexW(nullptr, FALSE, text.c_str());
        if (handle == nullptr) return nullptr;
        return std::make_unique<WinNamedMutex>(handle);
    }

    std::uint32_t firmware_table(std::uint32_t provider, std::uint32_t table_id,
                                 std::span<std::uint8_t> buffer) override {
        // The function takes a 32-bit size, so a larger span is offered as MAXDWORD bytes instead
        // of having its length wrap round.
        const DWORD size = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
        return GetSystemFirmwareTable(provider, table_id, buffer.empty() ? nullptr : buffer.data(), size);
    }

    std::optional<std::u16string> machine_string(std::string_view key, std::string_view value) override {
        auto registry = od::platform::default_registry();
        const auto text = od::platform::read_string(*registry, od::platform::Hive::local_machine, key, value);
        if (!text) return std::nullopt;
        return od::text::utf8_to_utf16(*text);
    }

    std::optional<std::u16string> program_files_folder() override {
        const auto folder = od::platform::default_folders()->known(od::platform::KnownFolder::program_files);
        if (!folder) return std::nullopt;
        return folder->u16string();
    }

    std::optional<std::filesystem::path> program_folder() override {
        const auto exe = od::platform::current_exe_path();
        if (!exe) return std::nullopt;
        return exe->parent_path();
    }

    std::uint32_t processor_count() override {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        // Windows counts here the processors of the current processor group, which holds at most
        // 64.
        return info.dwNumberOfProcessors;
    }

private:
    HoldDriverFile hold_;
};

}  // namespace

std::unique_ptr<Ring0Machine> open_ring0_machine(HoldDriverFile hold) {
    // An empty function selects hold_protected_file, so a caller that passes nothing still gets
    // the protected check.
    return std::make_unique<WinRing0Machine>(hold ? std::move(hold) : hold_protected_file);
}

}  // namespace od::kelvix::platform
