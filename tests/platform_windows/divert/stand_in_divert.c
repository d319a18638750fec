/* A stand-in for the packet-capture library, built twice for the Windows platform tests: whole,
   and (OD_STAND_IN_PARTIAL) without the entry points from WinDivertShutdown on. It hands out one
   UDP packet per receive until it is shut down, and remembers what it was given, which the test
   reads through StandInJournal. */

#include <string.h>
#include <windows.h>

#define EXPORT __declspec(dllexport)

typedef struct {
    int opens;
    int closes;
    int shutdowns;
    int sends;
    unsigned sent_length;
    unsigned char sent_record_last;
    int last_param;
    unsigned long long last_param_value;
    int last_layer;
    short last_priority;
    unsigned long long last_flags;
    int unrequested_outputs;
} Journal;

static Journal journal;
static volatile LONG shut;

static const unsigned char packet[28] = {
    0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, /* IPv4, UDP */
    0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0};                                 /* 5000 -> 53 */

EXPORT Journal* StandInJournal(void) { return &journal; }

EXPORT HANDLE WinDivertOpen(const char* filter, int layer, short priority, unsigned long long flags) {
    journal.last_layer = layer;
    journal.last_priority = priority;
    journal.last_flags = flags;
    if (strcmp(filter, "deny") == 0) {
        SetLastError(5);
        return INVALID_HANDLE_VALUE;
    }
    if (layer == 2) {
        SetLastError(577);
        return INVALID_HANDLE_VALUE;
    }
    ++journal.opens;
    return (HANDLE)(ULONG_PTR)(0x4000 + journal.opens);
}

EXPORT BOOL WinDivertRecv(HANDLE handle, void* buffer, UINT length, UINT* received, unsigned char* address) {
    (void)handle;
    if (shut) {
        SetLastError(232);
        return FALSE;
    }
    if (length < sizeof packet) {
        SetLastError(122);
        return FALSE;
    }
    memcpy(buffer, packet, sizeof packet);
    *received = sizeof packet;
    memset(address, 0, 80);
    address[10] = 0x02; /* outbound */
    address[79] = 0x5A; /* a field only the library reads */
    return TRUE;
}

EXPORT BOOL WinDivertSend(HANDLE handle, const void* buffer, UINT length, UINT* sent, const unsigned char* address) {
    (void)handle;
    (void)buffer;
    ++journal.sends;
    journal.sent_length = length;
    journal.sent_record_last = address[79];
    if (sent) *sent = length;
    return TRUE;
}

#ifndef OD_STAND_IN_PARTIAL
EXPORT BOOL WinDivertShutdown(HANDLE handle, int how) {
    (void)handle;
    if (how == 1) InterlockedExchange(&shut, 1);
    ++journal.shutdowns;
    return TRUE;
}

EXPORT BOOL WinDivertClose(HANDLE handle) {
    (void)handle;
    ++journal.closes;
    return TRUE;
}

EXPORT BOOL WinDivertSetParam(HANDLE handle, int param, unsigned long long value) {
    (void)handle;
    journal.last_param = param;
    journal.last_param_value = value;
    return TRUE;
}

EXPORT BOOL WinDivertHelperParsePacket(const void* buffer, UINT length, void** ipv4, void** ipv6,
                                       unsigned char* protocol, void** icmp, void** icmpv6, void** tcp, void** udp,
                                       void** data, UINT* data_length, void** next, UINT* next_length) {
    const unsigned char* p = (const unsigned char*)buffer;
    if (icmp || icmpv6 || data || data_length || next || next_length) ++journal.unrequested_outputs;
    if (length < 20 || (p[0] >> 4) != 4) return FALSE;
    if (ipv4) *ipv4 = (void*)p;
    if (ipv6) *ipv6 = NULL;
    if (protocol) *protocol = p[9];
    if (tcp) *tcp = p[9] == 6 ? (void*)(p + 20) : NULL;
    if (udp) *udp = p[9] == 17 ? (void*)(p + 20) : NULL;
    return TRUE;
}
#endif
