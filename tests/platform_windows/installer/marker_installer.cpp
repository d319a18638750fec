// A stand-in for an update installer: started by the updater with no arguments, it writes into
// its working folder the file "installed.txt": how many arguments it was given, that folder, and
// the value of COR_PROFILER it got ("none" when it got none).

#include <windows.h>

#include <string>

namespace {

std::string narrow(const wchar_t* text, DWORD n) {
    std::string out;
    for (DWORD i = 0; i < n; ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return out;
}

}  // namespace

int main(int argc, char**) {
    wchar_t folder[32768];
    const DWORD f = GetCurrentDirectoryW(32768, folder);
    if (f == 0 || f >= 32768) return 2;
    wchar_t profiler[32768];
    const DWORD p = GetEnvironmentVariableW(L"COR_PROFILER", profiler, 32768);
    HANDLE file =
        CreateFileW(L"installed.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    const std::string text = "installed with " + std::to_string(argc - 1) + " arguments\n" + "folder " +
                             narrow(folder, f) + "\n" + "COR_PROFILER " + (p == 0 ? "none" : narrow(profiler, p)) +
                             "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
