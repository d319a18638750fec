// The Win32 processor topology and NVML loader: core records from GetLogicalProcessorInformation,
// CPUID, pinning the current thread with SetThreadAffinityMask, and where nvml.dll is looked for.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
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

TEST(WinCpuTopology, PinsTheCurrentThreadAndPutsItsMaskBack) {
    auto cpu = default_cpu_topology();
    const std::uint64_t last = cpu->core_records().back().processors.back();
    std::thread worker([&] {
        const DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), ~DWORD_PTR{0});
        SetThreadAffinityMask(GetCurrentThread(), before);
        auto previous = cpu->pin_calling_thread(last);
        ASSERT_TRUE(previous);
        EXPECT_EQ(previous->words, std::vector<std::uint64_t>{before});
        cpu->yield();
        cpu->yield();
        EXPECT_EQ(GetCurrentProcessorNumber(), last);
        cpu->restore_calling_thread(*previous);
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), before), before);
        EXPECT_FALSE(cpu->pin_calling_thread(64));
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
