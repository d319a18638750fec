// A stand-in nvapi64 built as a real shared library, so that the session is also exercised
// through a loaded module's export and plain C entry points rather than only through the
// in-process fake. It keeps one global DWORD setting, saved and working copies, like the driver.

#include <cstdint>
#include <cstring>

namespace {

// Both record-taking functions compare the word at offset 0 with this and answer -9 if it differs,
// before they look at the setting id.
constexpr std::uint32_t kRecordVersion = 0x13020;
constexpr std::uint32_t kRefreshRateId = 0x0064B541;
// The addresses of these two constants serve as the handles. They are only compared, not
// dereferenced, so the numbers 1 and 2 play no part.
constexpr int kSession = 1;
constexpr int kProfile = 2;

// Setting and restoring change the working pair only. Saving copies it to the saved pair and
// loading copies it back, so a change that was not saved is lost at the next load. A value counts
// only while its flag is false.
bool g_saved_is_default = true;
std::uint32_t g_saved_value = 0;
bool g_working_is_default = true;
std::uint32_t g_working_value = 0;

// Copying bytes avoids any demand on the record's alignment or real type. The caller must supply a
// record that reaches past offset + 4.
std::uint32_t read_u32(const void* record, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, 4);
    return value;
}

void write_u32(void* record, std::size_t offset, std::uint32_t value) {
    std::memcpy(static_cast<unsigned char*>(record) + offset, &value, 4);
}

bool is_session(void* session) { return session == &kSession; }
bool is_profile(void* profile) { return profile == &kProfile; }

int stub_initialize() { return 0; }
int stub_unload() { return 0; }

int stub_create_session(void** session) {
    *session = const_cast<int*>(&kSession);
    return 0;
}

int stub_destroy_session(void* session) { return is_session(session) ? 0 : -5; }

int stub_load_settings(void* session) {
    if (!is_session(session)) return -5;
    g_working_is_default = g_saved_is_default;
    g_working_value = g_saved_value;
    return 0;
}

int stub_save_settings(void* session) {
    if (!is_session(session)) return -5;
    g_saved_is_default = g_working_is_default;
    g_saved_value = g_working_value;
    return 0;
}

int stub_get_base_profile(void* session, void** profile) {
    if (!is_session(session)) return -5;
    *profile = const_cast<int*>(&kProfile);
    return 0;
}

// Handles are checked first, then the version, then the id, and a refused call leaves the record
// as it was.
int stub_get_setting(void* session, void* profile, std::uint32_t id, void* record) {
    if (!is_session(session) || !is_profile(profile)) return -5;
    if (read_u32(record, 0) != kRecordVersion) return -9;
    if (id != kRefreshRateId) return -160;
    write_u32(record, 4104, 0);
    // At the default the record gets 1 here and 0 at 8220; with 60 set it gets 0 here and 60
    // there.
    write_u32(record, 4112, g_working_is_default ? 1 : 0);
    write_u32(record, 8220, g_working_is_default ? 0 : g_working_value);
    return 0;
}

int stub_set_setting(void* session, void* profile, void* record) {
    if (!is_session(session) || !is_profile(profile)) return -5;
    if (read_u32(record, 0) != kRecordVersion) return -9;
    if (read_u32(record, 4100) != kRefreshRateId) return -160;
    // Writing any number, even 0, ends the default state.
    g_working_is_default = false;
    g_working_value = read_u32(record, 8220);
    return 0;
}

int stub_restore_default(void* session, void* profile, std::uint32_t id) {
    if (!is_session(session) || !is_profile(profile)) return -5;
    if (id != kRefreshRateId) return -160;
    // The old number stays in g_working_value, but reads give 0 while this flag is set.
    g_working_is_default = true;
    return 0;
}

}  // namespace

// C linkage keeps the name unmangled, so dlsym can find it by its plain text. The result is
// untyped: a caller must cast it back to the exact signature of the function behind that id.
extern "C" __attribute__((visibility("default"))) void* nvapi_QueryInterface(unsigned int id) {
    switch (id) {
        case 0x0150E828: return reinterpret_cast<void*>(&stub_initialize);
        case 0x0694D52E: return reinterpret_cast<void*>(&stub_create_session);
        case 0xDA8466A0: return reinterpret_cast<void*>(&stub_get_base_profile);
        case 0xD22BDD7E: return reinterpret_cast<void*>(&stub_unload);
        case 0xDAD9CFF8: return reinterpret_cast<void*>(&stub_destroy_session);
        case 0x375DBD6B: return reinterpret_cast<void*>(&stub_load_settings);
        case 0xFCBC7E14: return reinterpret_cast<void*>(&stub_save_settings);
        case 0x73BF8338: return reinterpret_cast<void*>(&stub_get_setting);
        case 0x577DD202: return reinterpret_cast<void*>(&stub_set_setting);
        case 0xE4A26362: return reinterpret_cast<void*>(&stub_restore_default);
        default: return nullptr;
    }
}
