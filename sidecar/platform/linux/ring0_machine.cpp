/*
 * Serves the driver-facing machine interface with refusals: library loads, mutexes, firmware
 * tables and machine strings come back empty. What remains real is the CPUID data, the folder of
 * the running executable, the processor count and the holding of files, which goes to the function
 * given at opening.
 */
#include "sidecar/platform/ring0_machine.h"

#include <unistd.h>

#include <utility>

#include "platform/cpu_topology.h"
#include "platform/environment.h"

namespace od::kelvix::platform {
namespace {

// The kernel-access drivers are Windows programs: on Linux none loads, no bus mutex is shared
// and the register library reports that it has no driver. The processor's own identity is real.
class LinuxRing0Machine final : public Ring0Machine {
public:
    explicit LinuxRing0Machine(HoldDriverFile hold) : hold_(std::move(hold)) {}
    std::expected<od::platform::HeldFile, od::platform::HeldFileError> hold_file(
        const std::filesystem::path& path) override {
        return hold_(path);
    }
    std::unique_ptr<Library> load_held_library(const od::platform::HeldFile&) override { return nullptr; }
    std::unique_ptr<Library> load_system_library(std::u16string_view) override { return nullptr; }
    // Queries subleaf 0 and returns the registers in the order eax, ebx, ecx, edx.
    Cpuid cpuid(std::uint32_t leaf) override {
        const auto r = od::platform::execute_cpuid(leaf, 0);
        return {r.eax, r.ebx, r.ecx, r.edx};
    }
    std::unique_ptr<NamedMutex> open_mutex(std::u16string_view) override { return nullptr; }
    std::uint32_t firmware_table(std::uint32_t, std::uint32_t, std::span<std::uint8_t>) override { return 0; }
    std::optional<std::u16string> machine_string(std::string_view, std::string_view) override { return std::nullopt; }
    std::optional<std::u16string> program_files_folder() override { return std::nullopt; }
    std::optional<std::filesystem::path> program_folder() override {
        const auto exe = od::platform::current_exe_path();
        if (!exe) return std::nullopt;
        return exe->parent_path();
    }
    // Counts the processors online now, not those installed; a failed sysconf returns -1, which
    // becomes 0.
    std::uint32_t processor_count() override {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<std::uint32_t>(n) : 0;
    }

private:
    HoldDriverFile hold_;
};

}  // namespace

std::unique_ptr<Ring0Machine> open_ring0_machine(HoldDriverFile hold) {
    // An empty function would throw when hold_file calls it, so the default takes its place and
    // hold_ is callable from the start.
    return std::make_unique<LinuxRing0Machine>(hold ? std::move(hold) : hold_protected_file);
}

}  // namespace od::kelvix::platform
