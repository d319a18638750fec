#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/child_environment.h"
#include "platform/environment.h"

namespace od::platform {

namespace {

// Facts about the machine and the user, nothing that names a file. WINEUSERNAME is where Wine's
// GetUserNameW reads the user's name (and so where it finds the profile); Windows has no use for it.
constexpr std::array<std::string_view, 10> kKept = {"COMPUTERNAME",
                                                    "USERNAME",
                                                    "USERDOMAIN",
                                                    "NUMBER_OF_PROCESSORS",
                                                    "OS",
                                                    "PROCESSOR_ARCHITECTURE",
                                                    "PROCESSOR_IDENTIFIER",
                                                    "PROCESSOR_LEVEL",
                                                    "PROCESSOR_REVISION",
                                                    "WINEUSERNAME"};

// Windows' own list; a script that names a tool without its extension gets the usual one.
constexpr std::string_view kPathExt = ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

std::optional<std::wstring> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::wstring> out;
    if (SUCCEEDED(hr) && path != nullptr) out = std::wstring(path);
    CoTaskMemFree(path);
    return out;
}

std::optional<std::wstring> system_folder(UINT (*query)(LPWSTR, UINT)) {
    std::array<wchar_t, MAX_PATH + 1> buffer{};
    const UINT n = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    return std::wstring(buffer.data(), n);
}

}  // namespace

std::span<const std::string_view> kept_variable_names() { return kKept; }

std::expected<EnvironmentEntries, std::string> system_child_variables() {
    const auto windows = system_folder(GetSystemWindowsDirectoryW);
    const auto system = system_folder(GetSystemDirectoryW);
    if (!windows || !system) return std::unexpected(std::string("The Windows folder is unavailable"));
    EnvironmentEntries out;
    auto add = [&](std::string_view name, const std::wstring& value) {
        out.emplace_back(std::string(name), text::from_wide(value));
    };
    add("SystemRoot", *windows);
    add("windir", *windows);
    if (windows->size() >= 2 && (*windows)[1] == L':') add("SystemDrive", windows->substr(0, 2));
    add("ComSpec", *system + L"\\cmd.exe");
    add("PATH", *system + L";" + *windows + L";" + *system + L"\\Wbem;" + *system + L"\\WindowsPowerShell\\v1.0\\");
    out.emplace_back("PATHEXT", std::string(kPathExt));

    // A folder the system cannot name is left out rather than taken from the parent.
    const auto profile = known_folder(FOLDERID_Profile);
    if (profile) add("USERPROFILE", *profile);
    if (auto roaming = known_folder(FOLDERID_RoamingAppData)) add("APPDATA", *roaming);
    if (auto local = known_folder(FOLDERID_LocalAppData)) {
        add("LOCALAPPDATA", *local);
        add("TEMP", *local + L"\\Temp");
        add("TMP", *local + L"\\Temp");
    }
    if (auto data = known_folder(FOLDERID_ProgramData)) {
        add("ProgramData", *data);
        add("ALLUSERSPROFILE", *data);
    }
    if (auto common = known_folder(FOLDERID_Public)) add("PUBLIC", *common);
    const auto files = known_folder(FOLDERID_ProgramFilesX64);
    if (files) {
        add("ProgramFiles", *files);
        add("ProgramW6432", *files);
    }
    if (auto files86 = known_folder(FOLDERID_ProgramFilesX86)) add("ProgramFiles(x86)", *files86);
    if (auto common = known_folder(FOLDERID_ProgramFilesCommonX64)) {
        add("CommonProgramFiles", *common);
        add("CommonProgramW6432", *common);
    }
    if (auto common86 = known_folder(FOLDERID_ProgramFilesCommonX86)) add("CommonProgramFiles(x86)", *common86);

    // Windows PowerShell takes a PSModulePath that holds its own modules folder as given (adding
    // the all-users one), so only the system's module folders are searched, never the user's.
    std::wstring modules = *system + L"\\WindowsPowerShell\\v1.0\\Modules";
    if (files) modules += L";" + *files + L"\\WindowsPowerShell\\Modules";
    add("PSModulePath", modules);
    return out;
}

std::expected<void, std::string> adopt_system_variables(Environment& environment) {
    auto variables = system_child_variables();
    if (!variables) return std::unexpected(variables.error());
    auto own = compose_child_environment(inherited_variables(), kKept, *variables, {});
    if (!own) return std::unexpected(own.error());
    // What the shell starts for the program (a link opened in the browser) and the libraries it
    // loads see this process's block as it is: nothing is left in it that a child would not get.
    // The names are taken and removed as the block holds them, in UTF-16: a name that is not valid
    // UTF-16 has no UTF-8 form that would name it again, and would stay.
    std::vector<std::wstring> kept;
    kept.reserve(own->size());
    for (const auto& entry : *own) kept.push_back(text::to_wide(entry.first));
    std::vector<std::wstring> names;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            if (*entry == L'=') continue;  // a drive's current folder, "=C:=C:\..."
            const std::wstring_view text(entry);
            names.emplace_back(text.substr(0, text.find(L'=')));
        }
        FreeEnvironmentStringsW(block);
    }
    for (const std::wstring& name : names) {
        const bool stays = std::any_of(kept.begin(), kept.end(), [&](const std::wstring& k) {
            return CompareStringOrdinal(k.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
        });
        if (stays) continue;
        if (SetEnvironmentVariableW(name.c_str(), nullptr)) continue;
        const DWORD error = GetLastError();
        if (error != ERROR_ENVVAR_NOT_FOUND) {
            return std::unexpected("The variable " + text::from_wide(name) +
                                   " could not be removed: " + os_error(error).text());
        }
    }
    for (const auto& [name, value] : *own) {
        if (auto set = environment.set(name, value); !set) {
            return std::unexpected("The variable " + name + " could not be set: " + set.error().text());
        }
    }
    return {};
}

EnvironmentEntries inherited_variables() {
    EnvironmentEntries out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (*entry == L'=') continue;  // a drive's current folder, "=C:=C:\..."
        const std::wstring_view text(entry);
        const auto eq = text.find(L'=');
        if (eq == std::wstring_view::npos) continue;
        out.emplace_back(text::from_wide(text.substr(0, eq)), text::from_wide(text.substr(eq + 1)));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

}  // namespace od::platform
