// What the Windows side of od_base really gets from Win32: UTF-16 text that the system's own
// converters and file APIs accept, the logs under a profile folder with non-ASCII characters,
// OEM decoding through the system's code pages, and threads with a reserved stack size.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"

namespace {

std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string u16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

std::wstring win_utf8_to_wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string win_wide_to_utf8(const std::wstring& s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// USERPROFILE points at a fresh folder whose name needs UTF-16 to spell.
class ProfileFolder {
public:
    explicit ProfileFolder(bool with_desktop = true) {
        root_ = std::filesystem::temp_directory_path() /
                (L"od perfil usu\u00e1rio \u03a9 " + std::to_wstring(GetCurrentProcessId()) + L"_" +
                 std::to_wstring(GetTickCount64()));
        std::filesystem::create_directories(root_ / L"Documents");
        if (with_desktop) std::filesystem::create_directories(root_ / L"Desktop");
        SetEnvironmentVariableW(L"USERPROFILE", root_.c_str());
    }
    ~ProfileFolder() {
        SetEnvironmentVariableW(L"USERPROFILE", nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

struct QuietHook {
    QuietHook() {
        od::set_panic_hook([](const od::PanicInfo&) {});
    }
    ~QuietHook() { od::set_panic_hook(nullptr); }
};

TEST(BaseWindowsText, Utf16AgreesWithTheSystemConverters) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "Configuraci\xC3\xB3n",
        "\xE2\x9C\x93 \xE2\x9A\xA0 \xE2\x9D\x8C \xF0\x9F\x92\xA5",
        "\xE4\xB8\xAD\xE6\x96\x87",
        "\xF0\x90\x90\x80\xF4\x8F\xBF\xBF",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(wide(od::text::utf8_to_utf16(text)), win_utf8_to_wide(text)) << text;
        EXPECT_EQ(od::text::utf16_to_utf8_lossy(u16(win_utf8_to_wide(text))), text) << text;
        EXPECT_EQ(od::text::to_wide(text), win_utf8_to_wide(text)) << text;
        EXPECT_EQ(od::text::from_wide(win_utf8_to_wide(text)), text) << text;
    }
    // The system replaces a lone surrogate the same way.
    const std::wstring lone =
        L"a\xD800"
        L"b\xDC00";
    EXPECT_EQ(od::text::utf16_to_utf8_lossy(u16(lone)), win_wide_to_utf8(lone));
}

TEST(BaseWindowsText, NamesSurviveTheFileSystem) {
    ProfileFolder profile;
    const std::string name = "informe \xF0\x9F\x92\xA5 \xC3\xB1.txt";
    const std::filesystem::path path = profile.root() / wide(od::text::utf8_to_utf16(name));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);

    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((profile.root() / L"informe*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    // Windows hands names back in fixed-size, NUL-padded buffers.
    const std::u16string buffer(reinterpret_cast<const char16_t*>(found.cFileName), MAX_PATH);
    EXPECT_EQ(od::text::utf16_to_utf8_trimmed(buffer), name);
}

TEST(BaseWindowsText, OemDecodingUsesTheSystemCodePages) {
    struct Case {
        unsigned code_page;
        std::string bytes, expected;
    };
    const std::vector<Case> cases = {
        {437, "\xC9\xCD\xBB\xB3", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\xE2\x94\x82"},
        {437, "\x81\xE1", "\xC3\xBC\xC3\x9F"},
        {850, "Configuraci\xA2n \xB5\x90\xA5", "Configuraci\xC3\xB3n \xC3\x81\xC3\x89\xC3\x91"},
        {850,
         "energ\xA1"
         "a",
         "energ\xC3\xAD"
         "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(od::text::decode_code_page(c.bytes, c.code_page), c.expected) << c.bytes;

    const std::string sample = "Estado: \xA2\x82\xA4 \xC9\xCD\xBB";
    EXPECT_EQ(od::text::decode_oem(sample), od::text::decode_code_page(sample, GetOEMCP()));
    EXPECT_EQ(od::text::decode_oem("plain ascii"), "plain ascii");
}

TEST(BaseWindowsLogs, WriteUnderAUnicodeProfileWithSharedAccess) {
    ProfileFolder profile;
    const auto debug_path = od::log::debug_log_path();
    ASSERT_TRUE(debug_path);
    EXPECT_EQ(*debug_path, profile.root() / L"Documents" / L"orvane_debug.log");
    EXPECT_TRUE(debug_path->wstring().ends_with(L"\\Documents\\orvane_debug.log"));

    od::log::start_debug_log("=== header ===");
    // A reader that keeps the file open, as a support tool would, does not stop the writes.
    HANDLE reader =
        CreateFileW(debug_path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    od::log::write_debug_log("\xE2\x9C\x93 Tray icon built");
    CloseHandle(reader);

    const std::string text = read_file(*debug_path);
    const std::regex shape(
        "=== header ===\n\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] "
        "\xE2\x9C\x93 Tray icon built\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;

    od::log::start_debug_log("=== second ===");
    EXPECT_EQ(read_file(*debug_path), "=== second ===\n");
}

TEST(BaseWindowsLogs, CrashBlockReachesTheDesktop) {
    ProfileFolder profile;
    od::install_panic_hook();
    EXPECT_THROW(od::panic("windows crash"), od::Panic);
    od::set_panic_hook(nullptr);
    const std::string crash = read_file(profile.root() / L"Desktop" / L"orvane_crash.log");
    EXPECT_TRUE(crash.starts_with("[Orvane CRASH] panicked at ")) << crash;
    EXPECT_NE(crash.find(":\nwindows crash\nTime: SystemTime { intervals: "), std::string::npos) << crash;
    EXPECT_NE(crash.find("Payload: Some(\"windows crash\")"), std::string::npos) << crash;
    const std::string debug = read_file(profile.root() / L"Documents" / L"orvane_debug.log");
    EXPECT_NE(debug.find("] \xF0\x9F\x92\xA5 PANIC CAUGHT: [Orvane CRASH]"), std::string::npos) << debug;
}

// Past its bound the crash log drops its oldest blocks through the same handle it appends with.
TEST(BaseWindowsLogs, CrashLogStaysBoundedKeepingTheNewestBlocks) {
    ProfileFolder profile;
    const std::string filler(40000, 'f');
    const int blocks = static_cast<int>(3 * od::log::kMaxCrashLogBytes / filler.size());
    for (int i = 0; i < blocks; ++i) {
        od::log::append_crash_log("[Orvane CRASH] panicked at a.cpp:" + std::to_string(i) + ":1:\n" + filler + "\n");
    }
    const std::string crash = read_file(profile.root() / L"Desktop" / L"orvane_crash.log");
    EXPECT_LE(crash.size(), od::log::kMaxCrashLogBytes);
    EXPECT_GT(crash.size(), od::log::kMaxCrashLogBytes / 4);
    EXPECT_TRUE(crash.starts_with("[Orvane CRASH] panicked at a.cpp:")) << crash.substr(0, 60);
    EXPECT_TRUE(crash.ends_with("a.cpp:" + std::to_string(blocks - 1) + ":1:\n" + filler + "\n"));
}

// A second name, a folder or a linked folder in a log's place is never written through, and the
// program goes on with its other log. Reparse points Wine cannot make are noted and skipped.
TEST(BaseWindowsLogs, ALogIsOnlyEverAPlainFileOfItsOwn) {
    {
        ProfileFolder profile;
        const auto elsewhere = profile.root() / L"elsewhere.txt";
        std::ofstream(elsewhere, std::ios::binary) << "precious";
        const auto debug_path = profile.root() / L"Documents" / L"orvane_debug.log";
        if (CreateHardLinkW(debug_path.c_str(), elsewhere.c_str(), nullptr)) {
            od::log::start_debug_log("=== header ===");
            od::log::write_debug_log("line");
            EXPECT_EQ(read_file(elsewhere), "precious");
        } else {
            std::cout << "[ NOTE     ] this system makes no hard links (error " << GetLastError() << ")\n";
        }
        std::filesystem::create_directory(profile.root() / L"Desktop" / L"orvane_crash.log");
        od::log::append_crash_log("block\n");
        EXPECT_TRUE(std::filesystem::is_directory(profile.root() / L"Desktop" / L"orvane_crash.log"));
    }
    {
        ProfileFolder profile;
        const auto target = profile.root() / L"target";
        std::filesystem::create_directory(target);
        std::filesystem::remove(profile.root() / L"Desktop");
        std::error_code ec;
        std::filesystem::create_directory_symlink(target, profile.root() / L"Desktop", ec);
        if (!ec) {
            od::log::append_crash_log("block\n");
            EXPECT_FALSE(std::filesystem::exists(target / L"orvane_crash.log"));
        } else {
            std::cout << "[ NOTE     ] this system makes no folder links (" << ec.message() << ")\n";
        }
        od::log::start_debug_log("=== still here ===");
        EXPECT_EQ(read_file(profile.root() / L"Documents" / L"orvane_debug.log"), "=== still here ===\n");
    }
}

TEST(BaseWindowsLogs, NoProfileNoLog) {
    SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    EXPECT_FALSE(od::log::debug_log_path());
    SetEnvironmentVariableW(L"USERPROFILE", L"C:\\bad\xD800name");
    EXPECT_FALSE(od::log::crash_log_path());
    SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    od::log::write_debug_log("dropped");
}

[[gnu::noinline]] unsigned use_stack(std::size_t bytes) {
    volatile unsigned char* block = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
    for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    unsigned sum = 0;
    for (std::size_t i = 0; i < bytes; i += 4096) sum += block[i];
    return sum;
}

TEST(BaseWindowsThreads, ReservedStackSizeAndName) {
    auto handle = od::spawn(
        [] {
            const unsigned touched = use_stack(48u << 20);
            std::wstring name;
            using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
            auto fn = reinterpret_cast<GetDescription>(
                reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
            PWSTR description = nullptr;
            if (fn != nullptr && SUCCEEDED(fn(GetCurrentThread(), &description)) && description != nullptr) {
                name = description;
                LocalFree(description);
            } else {
                name = L"od-config";  // the system has no thread descriptions to check
            }
            return std::make_pair(touched, name);
        },
        {.name = "od-config", .stack_size = 64u << 20});
    ASSERT_TRUE(handle) << handle.error();
    auto result = handle->join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, (48u << 20) / 4096);
    EXPECT_EQ(result->second, L"od-config");
}

TEST(BaseWindowsThreads, FailuresStayOnTheirThread) {
    QuietHook quiet;
    auto handle = od::spawn([]() -> int { throw std::runtime_error("sensor gone"); });
    ASSERT_TRUE(handle);
    auto result = handle->join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "sensor gone");

    std::atomic<bool> ran{false};
    auto impossible = od::spawn_detached([&] { ran = true; }, {.name = {}, .stack_size = SIZE_MAX / 4});
    ASSERT_FALSE(impossible);
    EXPECT_TRUE(impossible.error().starts_with("Could not start a thread: ")) << impossible.error();
    EXPECT_FALSE(ran);
}

TEST(BaseWindowsThreads, RunMainMapsAFailureTo101) {
    QuietHook quiet;
    EXPECT_EQ(od::run_main([]() -> int { od::panic("main failed"); }), 101);
    EXPECT_EQ(od::run_main([] { return 0; }), 0);
}

}  // namespace
