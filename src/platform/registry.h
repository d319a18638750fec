#pragma once
// The Windows registry: open or create a key with an access mask, read and write typed values,
// enumerate, delete, flush. Errors carry the system's code (2 for a missing key or value, 5 for
// access denied, ...), exactly as the Win32 registry functions report them.
//
// Key paths are registry paths relative to the hive, components separated by backslashes and
// without a leading backslash ("SOFTWARE\OrvaneZuzud"). Names compare without regard to case
// and keep the case they were created with.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace od::platform {

enum class Hive {
    classes_root,
    current_user,
    local_machine,
    users,
};

// "HKCR", "HKCU", "HKLM", "HKU".
std::string_view hive_short_name(Hive hive);
// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS".
std::string_view hive_long_name(Hive hive);
// Either form, any case.
std::optional<Hive> parse_hive(std::string_view name);

struct HivePath {
    Hive hive;
    std::string_view subkey;
};
// A full key path of exactly "HKLM" or "HKCU" (that case), a backslash and the subkey, split into
// its hive and subkey; nothing for any other form. The program's own fixed key paths take this
// form, and nothing wider is accepted from them.
std::optional<HivePath> split_machine_or_user_path(std::string_view key_path);

// Which registry view a 64-bit Windows shows. The program always asks for the 64-bit view, the
// one the system's own tools see; the 32-bit view exists for reading what 32-bit programs wrote.
enum class RegistryView {
    view64,
    view32,
};

// Access rights of an open key, the Win32 values (REGSAM without the view bits).
using RegistryAccess = std::uint32_t;
namespace key_access {
inline constexpr RegistryAccess query_value = 0x0001;
inline constexpr RegistryAccess set_value = 0x0002;
inline constexpr RegistryAccess create_sub_key = 0x0004;
inline constexpr RegistryAccess enumerate_sub_keys = 0x0008;
inline constexpr RegistryAccess notify = 0x0010;
inline constexpr RegistryAccess create_link = 0x0020;
inline constexpr RegistryAccess delete_key = 0x00010000;    // DELETE
inline constexpr RegistryAccess read = 0x00020019;          // KEY_READ
inline constexpr RegistryAccess write = 0x00020006;         // KEY_WRITE
inline constexpr RegistryAccess read_write = read | write;  // 0x2001F
inline constexpr RegistryAccess all = 0x000F003F;           // KEY_ALL_ACCESS
}  // namespace key_access

// Registry value types. Values read back may carry any 32-bit type code; the named ones are
// those Windows defines.
enum class RegType : std::uint32_t {
    none = 0,
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,  // little-endian
    dword_big_endian = 5,
    link = 6,
    multi_sz = 7,
    resource_list = 8,
    full_resource_descriptor = 9,
    resource_requirements_list = 10,
    qword = 11,
};

// "REG_SZ", "REG_DWORD", ...; an unnamed code gives "REG_0x<hex>".
std::string reg_type_name(RegType type);

// One registry value exactly as stored: its type code and its bytes. Text types hold UTF-16LE
// with terminating NULs, as the Win32 functions store them.
struct RegValue {
    RegType type = RegType::none;
    std::vector<std::uint8_t> data;

    static RegValue dword(std::uint32_t value);
    static RegValue dword_big_endian(std::uint32_t value);
    static RegValue qword(std::uint64_t value);
    // UTF-8 in, UTF-16LE with one terminating NUL stored.
    static RegValue sz(std::string_view text);
    static RegValue expand_sz(std::string_view text);
    // Each string with its NUL, then the empty string's NUL that ends the list.
    static RegValue multi_sz(const std::vector<std::string>& strings);
    static RegValue binary(std::vector<std::uint8_t> bytes);
    static RegValue raw(RegType type, std::vector<std::uint8_t> bytes);

    // REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN of exactly 4 bytes.
    std::optional<std::uint32_t> as_dword() const;
    // REG_QWORD of exactly 8 bytes.
    std::optional<std::uint64_t> as_qword() const;
    // REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ decoded from UTF-16 (unpaired surrogates become
    // U+FFFD) with the trailing NULs removed; a multi-string keeps the NULs between its strings.
    // An odd last byte is ignored. No value for the other types.
    std::optional<std::string> as_text() const;
    // REG_SZ or REG_EXPAND_SZ: as_text. No value for the other types.
    std::optional<std::string> as_string() const;
    // REG_MULTI_SZ: every string of the list, empty ones included. The list ends at the double
    // NUL at the end of the data (each string's NUL, then the list's own); an empty string inside
    // the list is two NULs as well, so it does not end the list. Data whose last string lacks its
    // NUL, or the list its final NUL, reads the same.
    std::optional<std::vector<std::string>> as_multi_sz() const;

    friend bool operator==(const RegValue&, const RegValue&) = default;
};

// A short readable form for logs and golden tests: "REG_DWORD 1", "REG_SZ \"text\"",
// "REG_MULTI_SZ [\"a\", \"b\"]", "REG_BINARY 01 ff" (other types as hex bytes too).
std::string describe(const RegValue& value);

struct NamedRegValue {
    std::string name;
    RegValue value;

    friend bool operator==(const NamedRegValue&, const NamedRegValue&) = default;
};

// An open key. Closing happens when the object goes.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;

    // The value of that name ("" is the key's default value). Missing: code 2.
    virtual std::expected<RegValue, OsError> get_value(std::string_view name) const = 0;
    virtual std::expected<void, OsError> set_value(std::string_view name, const RegValue& value) = 0;
    // Missing: code 2.
    virtual std::expected<void, OsError> delete_value(std::string_view name) = 0;
    // The names of the direct subkeys, in the registry's order (sorted without regard to case).
    virtual std::expected<std::vector<std::string>, OsError> subkey_names() const = 0;
    // The values in the registry's enumeration order (the order they were first written in).
    virtual std::expected<std::vector<NamedRegValue>, OsError> values() const = 0;
    // Writes the key's changes to disk before returning.
    virtual std::expected<void, OsError> flush() = 0;
};

class Registry {
public:
    virtual ~Registry() = default;

    // Opens an existing key. A missing key: code 2.
    virtual std::expected<std::unique_ptr<RegistryKey>, OsError> open(Hive hive, std::string_view path,
                                                                      RegistryAccess access,
                                                                      RegistryView view = RegistryView::view64) = 0;
    // Opens a key, creating it and any missing keys above it first (non-volatile).
    virtual std::expected<std::unique_ptr<RegistryKey>, OsError> create(Hive hive, std::string_view path,
                                                                        RegistryAccess access,
                                                                        RegistryView view = RegistryView::view64) = 0;
    // Deletes the key with all its values and subkeys. A missing key: code 2. The empty path (a
    // whole hive) is refused with code 5.
    virtual std::expected<void, OsError> delete_tree(Hive hive, std::string_view path,
                                                     RegistryView view = RegistryView::view64) = 0;
};

// The registry of this target: the Windows registry, or on Linux the stand-in kept in one file
// in the program's local data folder.
std::unique_ptr<Registry> default_registry();

// Shortcuts for the common single-value reads and writes. Each opens the key, acts and closes it.
// A read gives nothing for a missing key or value, a value of another type, or any failure.
std::optional<std::uint32_t> read_dword(Registry& registry, Hive hive, std::string_view path, std::string_view name);
std::optional<std::string> read_string(Registry& registry, Hive hive, std::string_view path, std::string_view name);
// A registry text under a full key path, opened for reading only: key_path is exactly "HKLM" or
// "HKCU", a backslash and the subkey. A string value gives its text when not empty; a
// multi-string value gives its first entry that is neither empty nor "0.0.0.0", the placeholder
// Windows keeps in the address lists of an interface without one. Anything else (another hive, a
// key that cannot be opened, a missing value, another type) gives nothing.
std::optional<std::string> read_registry_string(Registry& registry, std::string_view key_path,
                                                std::string_view value_name);
// Creates the key when missing (KEY_ALL_ACCESS) and writes the value.
std::expected<void, OsError> write_value(Registry& registry, Hive hive, std::string_view path, std::string_view name,
                                         const RegValue& value);

}  // namespace od::platform
