#include "sidecar/platform/ring0_machine.h"

#include <unistd.h>

#include "platform/cpu_topology.h"
#include "platform/environment.h"

namespace od::kelvix::platform {
namespace {

// The kernel-access drivers are Windows programs: on Linux none loads, no bus mutex is shared
// and the register library reports that it has no driver. The processor's own identity is real.
class LinuxRing0Machine final : public Ring0Machine {
public:
    std::unique_ptr<Library> load_library_at(std::u16string_view) override { return nullptr; }
    std::unique_ptr<Library> load_library_restricted(std::u16string_view) override { return nullptr; }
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
    std::uint32_t processor_count() override {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<std::uint32_t>(n) : 0;
    }
};

}  // namespace

std::unique_ptr<Ring0Machine> open_ring0_machine() { return std::make_unique<LinuxRing0Machine>(); }

}  // namespace od::kelvix::platform
