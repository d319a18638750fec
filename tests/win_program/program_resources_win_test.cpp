// Reads the resources of the built orvanesuite.exe back from the file: version block, icon group
// and manifest.

#include "config/builtin_config.h"
#include "shell/win/program_resources.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace od::shell {
namespace {

// build/windows/bin/orvanesuite.exe, seen from build/windows/tests/win_program.
std::wstring program_path() {
    // Starting from the test program's own location makes the result independent of the current
    // directory. The two ".." steps climb out of tests/win_program, and lexically_normal folds
    // them away without touching the disk.
    wchar_t self[MAX_PATH]{};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(self).parent_path() / ".." / ".." / "bin" / "orvanesuite.exe")
        .lexically_normal()
        .wstring();
}

// Maps the program as data for the length of one test. Views returned by resource() point into
// that mapping, so they must not be used after TearDown.
class ProgramResources : public testing::Test {
protected:
    void SetUp() override {
        // The data-file flags map the file without running its code or loading its imports, so
        // reading it needs no administrator rights.
        module =
            LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << "cannot open the program file";
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, hence the null check.
        if (module) FreeLibrary(module);
    }
    // A missing resource gives an empty view, which the callers' size checks or searches turn into
    // a test failure.
    std::string_view resource(LPCWSTR name, LPCWSTR type) {
        HRSRC found = FindResourceW(module, name, type);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module, found);
        return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
    }
    HMODULE module = nullptr;
};

std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
    void* value = nullptr;
    UINT size = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &size) || size == 0) return L"<none>";
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST_F(ProgramResources, VersionBlockNamesTheProductAndItsVersion) {
    const std::wstring path = program_path();
    DWORD ignored = 0;
    // The size is 0 when the file has no version block, which the next assertion catches.
    std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    // MAKELONG takes the low word first, so (5, 1) is major 1, minor 5. With (0, 3) below, the
    // full number is 1.5.3.0.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(5, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 3));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(5, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 3));
    const std::wstring version(config::product_version.begin(), config::product_version.end());
    EXPECT_EQ(version_string(block, L"FileVersion"), version) << "the file and the configuration disagree";
    EXPECT_EQ(version_string(block, L"ProductVersion"), version);
    EXPECT_EQ(version_string(block, L"CompanyName"), L"orvanesuite");
    EXPECT_EQ(version_string(block, L"FileDescription"), L"Orvane Davov");
    EXPECT_EQ(version_string(block, L"ProductName"), L"Orvane Davov");
    EXPECT_EQ(version_string(block, L"LegalCopyright"), L"<none>");
    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &size));
    // Four bytes are two WORDs, so exactly one language and code page pair is present.
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(translation[0], 1033);
    EXPECT_EQ(translation[1], 1200);
}

#pragma pack(push, 2)
// Packing to 2 gives the 14 bytes an entry has in the file; default alignment would pad it to 16
// and shift every entry after the first.
struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(ProgramResources, IconGroupHoldsSixImagesAndItsFirstIsTheWindowIcon) {
    const std::string_view group = resource(MAKEINTRESOURCEW(OD_PROGRAM_ICON_ID), RT_GROUP_ICON);
    ASSERT_GE(group.size(), 6u);
    // The header is three WORDs, the third being the image count. Entries start at byte 6, so six
    // of them make 6 + 6 * 14 = 90 bytes.
    const auto* header = reinterpret_cast<const WORD*>(group.data());
    ASSERT_EQ(header[2], 6) << "images in the icon group";
    ASSERT_EQ(group.size(), 6u + 6 * sizeof(GroupEntry));
    const auto* entries = reinterpret_cast<const GroupEntry*>(group.data() + 6);
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        // The width is a single byte and cannot hold 256, so the format stores that size as 0.
        EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]) << i;
        EXPECT_EQ(entries[i].bit_count, 32) << i;
        const std::string_view image = resource(MAKEINTRESOURCEW(entries[i].id), RT_ICON);
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER)) << i;
        const auto* info = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
        // Checks the image itself, since the group entry could claim a size its image does not
        // have.
        EXPECT_EQ(info->biWidth, sizes[i]) << i;
        EXPECT_EQ(info->biBitCount, 32) << i;
    }
    // The 32-pixel image is the default window icon, pixel for pixel (rows bottom-up, BGRA).
    const std::string_view first = resource(MAKEINTRESOURCEW(entries[0].id), RT_ICON);
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(first.data() + sizeof(BITMAPINFOHEADER));
    const config::Image icon = config::default_window_icon();
    int differing = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // The icon's rows run upwards while the RGBA image runs downwards: y = 0 reads icon
            // row 31, starting at byte 31 * 32 * 4 = 3968.
            const std::uint8_t* bgra = pixels + ((31 - y) * 32 + x) * 4;
            const std::uint8_t* rgba = &icon.rgba[(y * 32 + x) * 4];
            // Red and blue trade places between the two layouts; green and alpha keep their index.
            if (bgra[0] != rgba[2] || bgra[1] != rgba[1] || bgra[2] != rgba[0] || bgra[3] != rgba[3]) ++differing;
        }
    }
    EXPECT_EQ(differing, 0);
    // Windows finds it where the windows and the tray ask for it.
    EXPECT_NE(LoadImageW(module, MAKEINTRESOURCEW(OD_PROGRAM_ICON_ID), IMAGE_ICON, 48, 48, 0), nullptr);
}

TEST_F(ProgramResources, ManifestAsksForAdministratorRightsCommonControlsAndPerMonitorScaling) {
    int manifests = 0;
    EnumResourceNamesW(
        module, RT_MANIFEST,
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            // The callback captures nothing, so the counter's address travels in the LONG_PTR.
            // Returning TRUE keeps the enumeration going; stopping early would hide a second
            // manifest.
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1) << "one manifest, not a second one from the toolchain";
    const std::string manifest(resource(MAKEINTRESOURCEW(1), RT_MANIFEST));
    // These are plain substring searches, so spacing and attribute order count. ">PerMonitorV2"
    // has no closing bracket, which leaves room for further values after it.
    for (std::string_view wanted :
         {R"(requestedExecutionLevel level="requireAdministrator" uiAccess="false")",
          R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")", ">PerMonitorV2", ">true/pm<"}) {
        EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
    }
}

}  // namespace
}  // namespace od::shell
