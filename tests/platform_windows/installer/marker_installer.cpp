// A stand-in for an update installer: started by the updater with no arguments, it writes one
// line to the file named by OD_TEST_INSTALLER_MARKER: how many arguments it was given.

#include <windows.h>

#include <string>

int main(int argc, char**) {
    wchar_t marker[32768];
    const DWORD n = GetEnvironmentVariableW(L"OD_TEST_INSTALLER_MARKER", marker, 32768);
    if (n == 0 || n >= 32768) return 2;
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    const std::string line = "installed with " + std::to_string(argc - 1) + " arguments\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
