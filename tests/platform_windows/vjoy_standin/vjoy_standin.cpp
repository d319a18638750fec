// A stand-in vJoy interface library for the Wine tests: the nine functions the program binds,
// over one device (id 1) with 14 buttons and six axes of 0 to 32767, and a log of what was set.
#include <windows.h>

namespace {
LONG g_last_axis = -1;
UINT g_last_usage = 0;
int g_buttons_pressed = 0;
bool g_acquired = false;
}  // namespace

extern "C" {
__declspec(dllexport) BOOL __cdecl vJoyEnabled() { return TRUE; }
__declspec(dllexport) int __cdecl GetVJDStatus(UINT id) { return id == 1 && !g_acquired ? 1 : 2; }
__declspec(dllexport) BOOL __cdecl AcquireVJD(UINT id) {
    if (id != 1 || g_acquired) return FALSE;
    g_acquired = true;
    return TRUE;
}
__declspec(dllexport) VOID __cdecl RelinquishVJD(UINT) { g_acquired = false; }
__declspec(dllexport) BOOL __cdecl SetAxis(LONG value, UINT id, UINT usage) {
    if (id != 1 || !g_acquired) return FALSE;
    g_last_axis = value;
    g_last_usage = usage;
    return TRUE;
}
__declspec(dllexport) BOOL __cdecl SetBtn(BOOL value, UINT id, UCHAR) {
    if (id != 1 || !g_acquired) return FALSE;
    if (value) ++g_buttons_pressed;
    return TRUE;
}
__declspec(dllexport) BOOL __cdecl GetVJDAxisMin(UINT, UINT, LONG* minimum) {
    *minimum = 0;
    return TRUE;
}
__declspec(dllexport) BOOL __cdecl GetVJDAxisMax(UINT, UINT, LONG* maximum) {
    *maximum = 32767;
    return TRUE;
}
__declspec(dllexport) int __cdecl GetVJDButtonNumber(UINT) { return 14; }
// For the test: the last axis write and the number of presses.
__declspec(dllexport) void __cdecl StandInState(LONG* axis, UINT* usage, int* pressed) {
    *axis = g_last_axis;
    *usage = g_last_usage;
    *pressed = g_buttons_pressed;
}
}
