// A second process for the bus-lock tests: takes "Access_ISABUS.HTP.Method", signals that it has
// it, then either holds it for the given milliseconds ("hold N") or ends without releasing it
// ("abandon").
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Access_ISABUS.HTP.Method");
    if (mutex == nullptr) return 3;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // An earlier holder that was ended while holding it leaves it abandoned: ours all the same.
        const DWORD waited = WaitForSingleObject(mutex, 5000);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 4;
    }
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"OdRing0HolderReady");
    if (ready != nullptr) SetEvent(ready);
    if (std::strcmp(argv[1], "abandon") == 0) ExitProcess(0);
    Sleep(argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 3000);
    ReleaseMutex(mutex);
    return 0;
}
