// The Win32 processor topology and NVML loader: core records from GetLogicalProcessorInformation,
// CPUID, pinning the current thread with SetThreadAffinityMask, and where nvml.dll is looked for.

#include <windows.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "platform/cpu_topology.h"
#include "platform/files.h"
#include "platform/nvml.h"

namespace od::platform {
namespace {

TEST(WinCpuTopology, CoreRecordsCoverEveryProcessorOnce) {
    const auto cores = default_cpu_topology()->core_records();
    ASSERT_FALSE(cores.empty());
    std::set<std::uint64_t> seen;
    for (const auto& core : cores) {
        ASSERT_FALSE(core.processors.empty());
        for (std::uint64_t p : core.processors) {
            EXPECT_LT(p, 64u);
            EXPECT_TRUE(seen.insert(p).second) << "processor " << p << " in two cores";
        }
    }
    EXPECT_EQ(seen.size(), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

TEST(WinCpuTopology, CpuidLeafZeroNamesAVendor) {
    const CpuidRegisters leaf0 = default_cpu_topology()->cpuid(0, 0);
    char vendor[13] = {};
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    const std::string text(vendor);
    EXPECT_TRUE(text == "GenuineIntel" || text == "AuthenticAMD") << text;
    EXPECT_GE(leaf0.eax, 1u);
}

// The processor comes from what the process may run on: in a CPU set (a container, taskset) the
// topology still lists every processor of the machine, and the system refuses the others. A pin to
// one of those is refused plainly and leaves the thread's mask as it was.
TEST(WinCpuTopology, PinsTheCurrentThreadAndPutsItsMaskBack) {
    auto cpu = default_cpu_topology();
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    ASSERT_NE(process_mask, DWORD_PTR{0});
    const std::uint64_t allowed = std::bit_width(static_cast<std::uint64_t>(process_mask)) - 1;
    std::optional<std::uint64_t> outside;
    for (const auto& core : cpu->core_records()) {
        for (std::uint64_t p : core.processors) {
            if (p < 64 && ((process_mask >> p) & 1) == 0) outside = p;
        }
    }
    std::thread worker([&] {
        const DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), process_mask);
        ASSERT_NE(before, DWORD_PTR{0});
        SetThreadAffinityMask(GetCurrentThread(), before);
        auto previous = cpu->pin_calling_thread(allowed);
        ASSERT_TRUE(previous);
        EXPECT_EQ(previous->words, std::vector<std::uint64_t>{before});
        cpu->yield();
        cpu->yield();
        EXPECT_EQ(GetCurrentProcessorNumber(), allowed);
        cpu->restore_calling_thread(*previous);
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), before), before);
        EXPECT_FALSE(cpu->pin_calling_thread(64));
        if (outside) {
            EXPECT_FALSE(cpu->pin_calling_thread(*outside)) << "processor " << *outside;
            EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), before), before);
        }
    });
    worker.join();
}

TEST(WinNvmlLoader, LooksInTheSystemFolderThenTheDriversFolderOnly) {
    auto folders = std::shared_ptr<const Folders>(default_folders());
    const auto program_files = folders->known(KnownFolder::program_files);
    ASSERT_TRUE(program_files) << program_files.error().text();
    auto library = default_nvml_loader(folders)->load();
    ASSERT_FALSE(library) << "this prefix has no NVIDIA driver";
    EXPECT_EQ(library.error(),
              "nvml.dll was not found in the system folder or at " + nvsmi_library_path(program_files->string()));

    // A full path loads that very file (and only an absolute one is tried).
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::filesystem::path kernel32 = std::filesystem::path(system) / "kernel32.dll";
    auto loader = nvml_loader_at({"kernel32.dll", kernel32});
    auto session = NvmlSession::open(*loader);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "the NVML library has no nvmlInit_v2");
    EXPECT_EQ(nvml_loader_at({"kernel32.dll"})->load().error(), "the NVML library was not found at any place");
}

}  // namespace
}  // namespace od::platform
