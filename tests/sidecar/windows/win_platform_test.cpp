// The Win32 facilities of kelvix, run under Wine by the Linux test tree.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sidecar/platform/console.h"
#include "sidecar/platform/firmware_tables.h"
#include "sidecar/platform/library.h"
#include "sidecar/platform/process_setup.h"
#include "sidecar/platform/process_token.h"
#include "sidecar/platform/system_info.h"
#include "sidecar/src/monitor.h"

namespace od::kelvix::platform {
namespace {

TEST(WinFirmwareTables, SizeQueryThenRead) {
    auto tables = open_firmware_tables();
    const std::uint32_t size = tables->read(kProviderRsmb, 0, {});
    if (size == 0) GTEST_SKIP() << "no SMBIOS table offered here";
    std::vector<std::uint8_t> buffer(size);
    EXPECT_EQ(tables->read(kProviderRsmb, 0, buffer), size);
    ASSERT_GE(size, 8u);
    const std::uint32_t length =
        buffer[4] | buffer[5] << 8 | buffer[6] << 16 | static_cast<std::uint32_t>(buffer[7]) << 24;
    EXPECT_EQ(length, size - 8);
    (void)read_smbios(*tables);  // whatever the table holds, the walk ends
}

TEST(WinSystemInfo, EveryActiveProcessorAndTheMemory) {
    auto info = open_system_info();
    const DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    EXPECT_EQ(info->refresh_processors().size(), processors);
    const auto readings = info->refresh_processors();
    ASSERT_EQ(readings.size(), processors);
    for (const auto& r : readings) {
        EXPECT_GE(r.load_percent, 0.0f);
        EXPECT_LE(r.load_percent, 100.0f);
    }
    const std::uint64_t cores = info->physical_core_count();
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, processors);

    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    const auto memory = info->memory_status();
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->total_bytes, status.ullTotalPhys);

    const auto identity = info->first_processor();
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->vendor.size(), 12u);  // "GenuineIntel", "AuthenticAMD", ...
}

TEST(WinProcessToken, ElevatedMeansAdministrators) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &admins));
    BOOL member = FALSE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    FreeSid(admins);
    // A filtered (not elevated) token holds the group for deny only, which is not membership.
    EXPECT_EQ(open_process_token()->is_elevated(), member != FALSE);
}

// Points standard output at a fresh pipe for the life of the object.
class StdoutPipe {
public:
    StdoutPipe() {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
        CreatePipe(&read_, &write_, &sa, 1 << 16);
        saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, write_);
    }
    ~StdoutPipe() {
        SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        close_reader();
        CloseHandle(write_);
    }
    std::string read(DWORD size) {
        std::string bytes(size, '\0');
        DWORD got = 0;
        ReadFile(read_, bytes.data(), size, &got, nullptr);
        bytes.resize(got);
        return bytes;
    }
    void close_reader() {
        if (read_ != nullptr) CloseHandle(read_);
        read_ = nullptr;
    }

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
    HANDLE saved_ = nullptr;
};

TEST(WinConsole, PipesGetUtf8AndAClosedPipeIsReported) {
    StdoutPipe pipe;
    auto console = open_console();
    const std::string text = "{\"t\":\"41°C …\"}\n";
    ASSERT_TRUE(console->write_out(text).has_value());
    EXPECT_EQ(pipe.read(static_cast<DWORD>(text.size())), text);

    pipe.close_reader();
    const auto failed = console->write_out(text);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().pipe_closed);
    EXPECT_TRUE(failed.error().description.ends_with(")")) << failed.error().description;
    EXPECT_NE(failed.error().description.find("(os error "), std::string::npos);
}

TEST(WinLibrary, OnlyBareNamesFromTheSafeFolders) {
    auto kernel = load_library(u"kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(kernel->symbol("GetTickCount64"), nullptr);
    EXPECT_EQ(kernel->symbol("NoSuchExportKelvix"), nullptr);
    EXPECT_EQ(load_library(u"C:\\Windows\\System32\\kernel32.dll"), nullptr);
    EXPECT_EQ(load_library(u"..\\kernel32.dll"), nullptr);
    EXPECT_EQ(load_library(u"no_such_library_kelvix.dll"), nullptr);
}

TEST(WinProcessSetup, ALibraryInTheCurrentFolderIsNotLoaded) {
    wchar_t system_dir[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
    const auto folder =
        std::filesystem::temp_directory_path() / ("kelvix_planted_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const auto planted = folder / "kelvix_planted.dll";
    std::filesystem::copy_file(std::filesystem::path(system_dir) / "version.dll", planted,
                               std::filesystem::copy_options::overwrite_existing);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);

    prepare_process();
    HMODULE loaded = LoadLibraryW(L"kelvix_planted.dll");
    const bool found_by_name = loaded != nullptr;
    if (loaded != nullptr) FreeLibrary(loaded);
    const bool found_through_wrapper = load_library(u"kelvix_planted.dll") != nullptr;

    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_FALSE(found_by_name);
    EXPECT_FALSE(found_through_wrapper);
}

TEST(WinStopSignal, ConsoleControlClearsTheFlag) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    open_stop_signal()->install(running);
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console to signal";
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running->load() && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(running->load());
}

}  // namespace
}  // namespace od::kelvix::platform
