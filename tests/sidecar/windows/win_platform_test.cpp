// The Win32 facilities of kelvix, run under Wine by the Linux test tree.
#include <gtest/gtest.h>

#include <windows.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/admin_folder.h"
#include "platform_windows/win_system.h"
#include "platform/tool_file.h"
#include "sidecar/platform/console.h"
#include "sidecar/platform/firmware_tables.h"
#include "sidecar/platform/library.h"
#include "sidecar/platform/process_setup.h"
#include "sidecar/platform/process_token.h"
#include "sidecar/platform/system_info.h"
#include "sidecar/platform/win/console_control.h"
#include "sidecar/platform/ring0_machine.h"
#include "sidecar/ring0/ring0.h"
#include "sidecar/src/monitor.h"
#include "sidecar/platform/graphics.h"
#include "sidecar/platform/nvml_loader.h"
#include "sidecar/platform/storage.h"
#include "sidecar/src/gpu_nvml.h"
#include "sidecar/src/storage.h"
#include <algorithm>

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

TEST(WinLibrary, OnlyBareNamesFromTheSystemFolder) {
    auto kernel = load_system_library(u"kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(kernel->symbol("GetTickCount64"), nullptr);
    EXPECT_EQ(kernel->symbol("NoSuchExportKelvix"), nullptr);
    EXPECT_EQ(load_system_library(u"C:\\Windows\\System32\\kernel32.dll"), nullptr);
    EXPECT_EQ(load_system_library(u"..\\kernel32.dll"), nullptr);
    EXPECT_EQ(load_system_library(u"no_such_library_kelvix.dll"), nullptr);
}

TEST(WinProcessSetup, NoLibraryByNameFromTheCurrentFolderOrBesideTheProgram) {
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
    const bool found_through_wrapper = load_system_library(u"kelvix_planted.dll") != nullptr;
    // The NVML stand-in beside the test program: the program's own folder may be the user's.
    HMODULE beside = LoadLibraryW(L"nvml.dll");
    const bool found_beside_program = beside != nullptr;
    if (beside != nullptr) FreeLibrary(beside);

    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_FALSE(found_by_name);
    EXPECT_FALSE(found_through_wrapper);
    EXPECT_FALSE(found_beside_program);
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

// The system ends the process as soon as the handler of a closed console, a log-off or a
// shut-down returns; Ctrl+C and Ctrl+Break leave it running.
TEST(WinStopSignal, EventsThatEndTheProcessWaitUntilTheStopIsOver) {
    using namespace std::chrono_literals;
    const struct {
        DWORD event;
        bool waits;
    } cases[] = {{CTRL_C_EVENT, false},
                 {CTRL_BREAK_EVENT, false},
                 {CTRL_CLOSE_EVENT, true},
                 {CTRL_LOGOFF_EVENT, true},
                 {CTRL_SHUTDOWN_EVENT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        auto signal = open_stop_signal();
        auto running = std::make_shared<std::atomic<bool>>(true);
        signal->install(running);
        std::atomic<bool> returned{false};
        BOOL answer = FALSE;
        // A grace far beyond the test's own pauses: only the end of the stop lets a waiting
        // handler return within it.
        std::thread handler([&] {
            answer = handle_console_control(c.event, 60s);
            returned = true;
        });
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while ((running->load() || (!c.waits && !returned.load())) && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(running->load());
        if (c.waits) {
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(returned.load());
            signal->stopped();
        } else {
            EXPECT_TRUE(returned.load());
        }
        handler.join();
        EXPECT_TRUE(answer);
    }
}

TEST(WinStopSignal, AStopThatIsNeverOverIsWaitedForOnlyUntilTheGracePasses) {
    using namespace std::chrono_literals;
    auto running = std::make_shared<std::atomic<bool>>(true);
    open_stop_signal()->install(running);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(handle_console_control(CTRL_CLOSE_EVENT, 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(running->load());
    EXPECT_LT(kStopGrace, 5s);
}

TEST(WinStopSignal, TheRegisteredHandlerReturnsOnceTheStopIsOver) {
    auto signal = open_stop_signal();
    auto running = std::make_shared<std::atomic<bool>>(true);
    signal->install(running);
    signal->stopped();
    EXPECT_TRUE(on_console_control(CTRL_CLOSE_EVENT));
    EXPECT_FALSE(running->load());
}

TEST(WinStorage, VolumesListTheDriveLettersWithKindAndSizes) {
    const std::vector<TVolume> volumes = collect_volumes(*open_storage());
    const DWORD mask = GetLogicalDrives();
    std::size_t letters = 0;
    for (int i = 0; i < 26; ++i) letters += (mask >> i) & 1;
    ASSERT_EQ(volumes.size(), letters);
    const auto c = std::ranges::find(volumes, std::string("C:"), &TVolume::letter);
    ASSERT_NE(c, volumes.end());
    EXPECT_EQ(c->kind, "Fixed");
    EXPECT_GT(c->total_bytes, 0u);
    EXPECT_LE(c->used_bytes, c->total_bytes);
    EXPECT_FALSE(c->fs.empty());
    for (std::size_t i = 1; i < volumes.size(); ++i) EXPECT_LT(volumes[i - 1].letter, volumes[i].letter);
}

TEST(WinStorage, TheDrivePassEndsCleanly) {
    auto storage = open_storage();
    const auto volumes = collect_volumes(*storage);
    DiskCounterMap counters;
    const auto disks =
        collect_disks(*storage, volumes, [] { return std::chrono::steady_clock::now().time_since_epoch(); }, counters);
    for (const TDisk& disk : disks) {
        EXPECT_LT(disk.index, 32u);
        EXPECT_FALSE(disk.health_status.empty());
    }
}

TEST(WinGraphics, AdapterListAndCounterQueryAnswer) {
    auto graphics = open_graphics();
    (void)graphics->adapters();  // whatever Wine lists, the call returns
    if (auto query = graphics->open_counter_query()) (void)query->collect();
}

std::filesystem::path program_folder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

TEST(WinNvml, NeitherBesideTheProgramNorFromTheCurrentFolder) {
    wchar_t system_dir[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
    if (std::filesystem::exists(std::filesystem::path(system_dir) / "nvml.dll")) {
        GTEST_SKIP() << "this system has an nvml.dll of its own";
    }
    const auto beside = program_folder() / "nvml.dll";
    ASSERT_TRUE(std::filesystem::exists(beside));

    // Only in the current folder: not loaded.
    const auto folder =
        std::filesystem::temp_directory_path() / ("kelvix_nvml_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(beside, folder / "nvml.dll", std::filesystem::copy_options::overwrite_existing);
    const auto away = program_folder() / "nvml.dll.away";
    std::filesystem::rename(beside, away);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    auto from_current = od::platform::NvmlSession::open(*open_nvml_loader());
    std::filesystem::current_path(previous);
    std::filesystem::rename(away, beside);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_FALSE(from_current.has_value());

    // Beside the program: not loaded, since the program's folder may be one the user can change.
    auto from_beside = od::platform::NvmlSession::open(*open_nvml_loader());
    EXPECT_FALSE(from_beside.has_value());

    // The same library named by its full path is read.
    auto session = od::platform::NvmlSession::open(*od::platform::nvml_loader_at({beside}));
    ASSERT_TRUE(session.has_value()) << session.error();
    auto devices = list_nvml_devices(session->get());
    ASSERT_EQ(devices.size(), 1u);
    TGpu gpu;
    read_nvml_device(session->get(), gpu, devices[0].name, devices);
    EXPECT_EQ(gpu.source, "NVML");
    EXPECT_EQ(gpu.temp_c, 61.0);
    EXPECT_EQ(gpu.fan_rpm, 1480u);
    EXPECT_EQ(gpu.mem_total_bytes, 12ULL << 30);
}

TEST(WinLibrary, SystemFolderOnly) {
    EXPECT_NE(load_system_library(u"kernel32.dll"), nullptr);
    ASSERT_TRUE(std::filesystem::exists(program_folder() / "nvml.dll"));
    EXPECT_EQ(load_system_library(u"nvml.dll"), nullptr);  // beside the program, not in the system folder
}

// ---- The register-access library's Win32 machine ---------------------------------------------

// ring0_lock_holder.exe, started and waited for until it holds the ISA bus mutex.
class LockHolder {
public:
    explicit LockHolder(const std::wstring& arguments) {
        ready_ = CreateEventW(nullptr, TRUE, FALSE, L"OdRing0HolderReady");
        std::wstring command = L"\"" + (program_folder() / "ring0_lock_holder.exe").wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &process_) != 0;
        if (started_) {
            const HANDLE both[2] = {ready_, process_.hProcess};
            ready = WaitForMultipleObjects(2, both, FALSE, 20000) == WAIT_OBJECT_0;
        }
    }
    ~LockHolder() {
        if (started_) {
            if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 1);
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        CloseHandle(ready_);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool wait_for_exit() { return started_ && WaitForSingleObject(process_.hProcess, 20000) == WAIT_OBJECT_0; }
    DWORD exit_code() const {
        DWORD code = 0;
        return started_ && GetExitCodeProcess(process_.hProcess, &code) ? code : 0xFFFFFFFFu;
    }
    bool ready = false;

private:
    HANDLE ready_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

std::uint64_t test_bus_port_accesses() {
    HMODULE dll = GetModuleHandleW(L"WinRing0x64.dll");
    if (dll == nullptr) return ~0ull;
    using Count = std::uint64_t (*)();
    const auto count =
        reinterpret_cast<Count>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "TestBusPortAccesses")));
    return count ? count() : ~0ull;
}

TEST(WinRing0Machine, MachineFacilities) {
    auto machine = open_ring0_machine();
    const Cpuid leaf0 = machine->cpuid(0);
    const std::string vendor(reinterpret_cast<const char*>(&leaf0.ebx), 4);
    const auto identity = open_system_info()->first_processor();
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(identity->vendor.starts_with(vendor)) << identity->vendor;
    EXPECT_GE(machine->processor_count(), 1u);
    EXPECT_EQ(machine->program_folder(), program_folder());
    const auto program_files = machine->program_files_folder();
    ASSERT_TRUE(program_files.has_value());
    EXPECT_EQ(program_files->substr(1, 2), u":\\");
    EXPECT_TRUE(machine->machine_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName").has_value());
    EXPECT_FALSE(machine->machine_string("SOFTWARE\\NoSuchKeyKelvix", "InstallLocation").has_value());
    (void)machine->firmware_table(0x41435049, 0x4746434D, {});  // whatever the firmware offers

    // The named mutex is shared and re-entrant for its owner.
    auto a = machine->open_mutex(u"Access_PCI");
    auto b = machine->open_mutex(u"Access_PCI");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->wait(200), MutexWait::signalled);
    EXPECT_EQ(b->wait(200), MutexWait::signalled);
    b->release();
    a->release();
}

// Under Wine every folder is the user's, so the place rule refuses every one: the tests that load
// the test library beside the program hold its file without that rule, the rest of the path as
// kelvix takes it.
std::expected<od::platform::HeldFile, od::platform::HeldFileError> hold_anywhere(const std::filesystem::path& path) {
    return od::platform::hold_checked_file(path, od::platform::FileRule{false, false, std::nullopt});
}

TEST(WinRing0Machine, LibrariesHeldByFullPathOrFromTheSystemFolder) {
    auto machine = open_ring0_machine(hold_anywhere);
    const auto folder =
        std::filesystem::temp_directory_path() / ("kelvix_ring0_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(program_folder() / "WinRing0x64.dll", folder / "inpoutx64.dll",
                               std::filesystem::copy_options::overwrite_existing);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const bool from_current_folder = machine->load_system_library(u"inpoutx64.dll") != nullptr;
    const bool relative = machine->hold_file("inpoutx64.dll").has_value();
    bool by_full_path = false;
    bool held_while_loaded = false;
    if (auto held = machine->hold_file(folder / "inpoutx64.dll")) {
        auto library = machine->load_held_library(*held);
        by_full_path = library != nullptr;
        held_while_loaded = !DeleteFileW((folder / "inpoutx64.dll").c_str());
    }
    bool beside_program = false;
    if (auto held = machine->hold_file(program_folder() / "WinRing0x64.dll")) {
        beside_program = machine->load_held_library(*held) != nullptr;
    }
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_FALSE(from_current_folder);
    EXPECT_FALSE(relative);
    EXPECT_TRUE(by_full_path);
    EXPECT_TRUE(held_while_loaded);
    EXPECT_TRUE(beside_program);
}

TEST(WinRing0Machine, AFolderTheUserCanChangeIsRefused) {
    // A copy of the program's folder whose access list grants everyone write, as one under
    // Downloads would.
    const auto folder =
        std::filesystem::temp_directory_path() / ("kelvix_open_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(program_folder() / "WinRing0x64.dll", folder / "WinRing0x64.dll",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(od::platform::test::grant_everyone_write(folder));

    auto machine = open_ring0_machine();
    auto held = machine->hold_file(folder / "WinRing0x64.dll");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().kind, od::platform::HeldFileError::Kind::unprotected) << held.error().text;

    // The test program's own folder is the user's too: kelvix keeps running without the driver
    // beside it and says why.
    ring0::install_machine(open_ring0_machine());
    EXPECT_EQ(ring0::ring0_init(), 0);
    const std::string status = ring0::ring0_status();
    EXPECT_NE(status.find(od::platform::kProtectedFolderAdvice), std::string::npos) << status;
    EXPECT_EQ(GetModuleHandleW(L"WinRing0x64.dll"), nullptr);
    ring0::install_machine(nullptr);
}

TEST(WinRing0Library, ProbesThroughTheLibraryBesideTheProgram) {
    ring0::install_machine(open_ring0_machine(hold_anywhere));
    ASSERT_EQ(ring0::ring0_init(), 1) << ring0::ring0_status();
    const std::string status = ring0::ring0_status();
    EXPECT_TRUE(status.starts_with("WinRing0 [")) << status;
    EXPECT_TRUE(status.ends_with(", SIO ITE IT8686]")) << status;
    ring0::SuperIoReading readings[8];
    ASSERT_EQ(ring0::read_superio_sensors(readings, 8), 3);
    EXPECT_STREQ(readings[0].name, "System1");
    EXPECT_EQ(readings[1].value, 1000.0);  // CPU_FAN
    ring0::install_machine(nullptr);
}

TEST(WinRing0Library, AnotherProcessHoldingTheIsaMutex) {
    ring0::install_machine(open_ring0_machine(hold_anywhere));
    ASSERT_EQ(ring0::ring0_init(), 1);
    {
        LockHolder holder(L"hold 20000");
        ASSERT_TRUE(holder.ready) << holder.exit_code();
        const std::uint64_t before = test_bus_port_accesses();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(ring0::detect_ite(0x2E));  // skipped, not run unguarded
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(waited, std::chrono::milliseconds(150));
        EXPECT_LT(waited, std::chrono::milliseconds(5000));  // a loaded machine may be slow to wake us
        EXPECT_EQ(test_bus_port_accesses(), before);
    }
    {
        LockHolder holder(L"abandon");
        ASSERT_TRUE(holder.ready) << holder.exit_code();
        ASSERT_TRUE(holder.wait_for_exit());
        const std::uint64_t before = test_bus_port_accesses();
        EXPECT_TRUE(ring0::detect_ite(0x2E));  // abandoned counts as taken
        EXPECT_GT(test_bus_port_accesses(), before);
        EXPECT_TRUE(ring0::detect_ite(0x2E));  // and it was given back
    }
    ring0::ring0_shutdown();
    ring0::install_machine(nullptr);
}

}  // namespace
}  // namespace od::kelvix::platform
