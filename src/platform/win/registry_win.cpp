/*
 * Implements the registry interface on the Win32 registry calls. WinRegistry turns a hive and path
 * into an open handle and gives it to a WinKey, which reads and writes through that handle and
 * closes it when destroyed. Names and paths are widened on the way in and converted back on the
 * way out, while value data passes through as raw bytes. Failures come back as an OsError built
 * from the status of the call.
 */
#include "platform/win/registry_win.h"

#include "base/text.h"

namespace od::platform {

namespace {

// The Reg functions return their error code instead of setting the thread's last error, so the
// status itself has to be passed on.
std::unexpected<OsError> fail(LSTATUS status) { return std::unexpected(os_error(static_cast<std::uint32_t>(status))); }

// Sole owner of one open key. Copying is deleted because two owners would close the same handle
// twice.
class WinKey : public RegistryKey {
public:
    explicit WinKey(HKEY key) : key_(key) {}
    ~WinKey() override { RegCloseKey(key_); }
    WinKey(const WinKey&) = delete;
    WinKey& operator=(const WinKey&) = delete;

    std::expected<RegValue, OsError> get_value(std::string_view name) const override {
        const std::wstring wide = od::text::to_wide(name);
        std::vector<std::uint8_t> data(256);
        // Starts with 256 bytes, which saves a separate size query for small values. A 1000-byte
        // value fails the first call with ERROR_MORE_DATA and size 1000, so the second pass has a
        // buffer that fits. If the reported size is no larger than the buffer, doubling it still
        // guarantees progress.
        for (;;) {
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(data.size());
            LSTATUS status = RegQueryValueExW(key_, wide.c_str(), nullptr, &type, data.data(), &size);
            if (status == ERROR_MORE_DATA) {
                // The value may grow between the calls; ask again with the size it reported.
                data.resize(size > data.size() ? size : data.size() * 2);
                continue;
            }
            if (status != ERROR_SUCCESS) return fail(status);
            // Cuts the buffer to the bytes really stored. A string keeps its terminating null if
            // it was written with one, and a value without data gives an empty vector.
            data.resize(size);
            return RegValue{static_cast<RegType>(type), std::move(data)};
        }
    }

    std::expected<void, OsError> set_value(std::string_view name, const RegValue& value) override {
        const std::wstring wide = od::text::to_wide(name);
        // The size is in bytes, so string data must already be UTF-16 with its terminator. Empty
        // data is written as a null pointer with size 0, which stores a value that has no data.
        LSTATUS status =
            RegSetValueExW(key_, wide.c_str(), 0, static_cast<DWORD>(value.type),
                           value.data.empty() ? nullptr : value.data.data(), static_cast<DWORD>(value.data.size()));
        if (status != ERROR_SUCCESS) return fail(status);
        return {};
    }

    std::expected<void, OsError> delete_value(std::string_view name) override {
        const std::wstring wide = od::text::to_wide(name);
        // Deleting a value that does not exist is an error here, not a success.
        LSTATUS status = RegDeleteValueW(key_, wide.c_str());
        if (status != ERROR_SUCCESS) return fail(status);
        return {};
    }

    std::expected<std::vector<std::string>, OsError> subkey_names() const override {
        DWORD max_name = 0;
        LSTATUS status = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, &max_name, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) return fail(status);
        // The reported maximum counts characters without the terminating null. A longest name of
        // 10 gives a buffer of 12: the name, its null and one spare.
        std::vector<wchar_t> buffer(max_name + 2);
        std::vector<std::string> names;
        for (DWORD index = 0;;) {
            // Set again on each pass because the call overwrites it: capacity going in, name
            // length without the null coming out.
            DWORD length = static_cast<DWORD>(buffer.size());
            status = RegEnumKeyExW(key_, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            // A longer subkey was added after the size query. The index stays put, so the same
            // entry is asked for again with the larger buffer.
            if (status == ERROR_MORE_DATA) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (status != ERROR_SUCCESS) return fail(status);
            names.push_back(od::text::from_wide({buffer.data(), length}));
            ++index;
        }
        return names;
    }

    std::expected<std::vector<NamedRegValue>, OsError> values() const override {
        DWORD max_name = 0;
        DWORD max_data = 0;
        LSTATUS status = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          &max_name, &max_data, nullptr, nullptr);
        if (status != ERROR_SUCCESS) return fail(status);
        // The name maximum is in characters and the data maximum in bytes. The extra 2 leave room
        // for the name's null and keep the data buffer non-empty even if no value has data.
        std::vector<wchar_t> name(max_name + 2);
        std::vector<std::uint8_t> data(max_data + 2);
        std::vector<NamedRegValue> values;
        for (DWORD index = 0;;) {
            DWORD name_length = static_cast<DWORD>(name.size());
            DWORD data_size = static_cast<DWORD>(data.size());
            DWORD type = 0;
            status = RegEnumValueW(key_, index, name.data(), &name_length, nullptr, &type, data.data(), &data_size);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status == ERROR_MORE_DATA) {
                // A value grew (or its name did) since the size query.
                name.resize(name.size() * 2);
                // The status does not tell which buffer was short, so both grow before the same
                // index is tried again.
                data.resize(data_size > data.size() ? data_size : data.size() * 2);
                continue;
            }
            if (status != ERROR_SUCCESS) return fail(status);
            // Copies just this value's bytes, since both buffers are reused for the next one.
            values.push_back(
                NamedRegValue{od::text::from_wide({name.data(), name_length}),
                              RegValue{static_cast<RegType>(type),
                                       std::vector<std::uint8_t>(data.begin(), data.begin() + data_size)}});
            ++index;
        }
        return values;
    }

    std::expected<void, OsError> flush() override {
        // Registry changes normally reach the disk later; this call waits until they are written,
        // so it is costly to use after every change.
        LSTATUS status = RegFlushKey(key_);
        if (status != ERROR_SUCCESS) return fail(status);
        return {};
    }

private:
    HKEY key_;
};

class WinRegistry : public Registry {
public:
    std::expected<std::unique_ptr<RegistryKey>, OsError> open(Hive hive, std::string_view path, RegistryAccess access,
                                                              RegistryView view) override {
        const std::wstring wide = od::text::to_wide(path);
        HKEY key = nullptr;
        // A missing key is an error here, whereas create makes it.
        LSTATUS status = RegOpenKeyExW(hive_handle(hive), wide.c_str(), 0, registry_sam(access, view), &key);
        if (status != ERROR_SUCCESS) return fail(status);
        return std::make_unique<WinKey>(key);
    }

    std::expected<std::unique_ptr<RegistryKey>, OsError> create(Hive hive, std::string_view path, RegistryAccess access,
                                                                RegistryView view) override {
        const std::wstring wide = od::text::to_wide(path);
        HKEY key = nullptr;
        // Opens the key if it exists and otherwise creates it along with missing parents. The
        // disposition is not requested, so the caller cannot tell which happened. A new key is
        // non-volatile and survives a restart.
        LSTATUS status = RegCreateKeyExW(hive_handle(hive), wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         registry_sam(access, view), nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) return fail(status);
        return std::make_unique<WinKey>(key);
    }

    std::expected<void, OsError> delete_tree(Hive hive, std::string_view path, RegistryView view) override {
        // An empty path would empty the whole hive.
        if (path.empty() || path == "\\") return std::unexpected(os_error(kErrorAccessDenied));
        const std::wstring wide = od::text::to_wide(path);
        // Empty the key through a handle of the right view, then delete the key itself in that view.
        HKEY key = nullptr;
        LSTATUS status =
            RegOpenKeyExW(hive_handle(hive), wide.c_str(), 0,
                          registry_sam(DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, view), &key);
        if (status != ERROR_SUCCESS) return fail(status);
        // With a null subkey this removes the values and subkeys but leaves the key itself, which
        // is why a second deletion follows. A failure partway can leave the key partly emptied.
        status = RegDeleteTreeW(key, nullptr);
        // Closed before the status is checked, so the failure path releases the handle too.
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return fail(status);
        status = RegDeleteKeyExW(hive_handle(hive), wide.c_str(),
                                 view == RegistryView::view32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY, 0);
        if (status != ERROR_SUCCESS) return fail(status);
        return {};
    }
};

}  // namespace

REGSAM registry_sam(RegistryAccess access, RegistryView view) {
    // The view is named explicitly, so 32-bit and 64-bit builds reach the same keys. KEY_READ
    // (0x20019) with the 32-bit view becomes 0x20219.
    return static_cast<REGSAM>(access) | (view == RegistryView::view32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
}

// The results are predefined handles that need no opening or closing.
HKEY hive_handle(Hive hive) {
    switch (hive) {
        case Hive::classes_root: return HKEY_CLASSES_ROOT;
        case Hive::current_user: return HKEY_CURRENT_USER;
        case Hive::local_machine: return HKEY_LOCAL_MACHINE;
        case Hive::users: return HKEY_USERS;
    }
    // Reached only by a value outside the four cases above.
    return HKEY_CURRENT_USER;
}

std::unique_ptr<Registry> default_registry() { return std::make_unique<WinRegistry>(); }

}  // namespace od::platform
