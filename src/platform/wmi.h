#pragma once
// The WMI query client: rows of a WQL query as raw typed values.
//
// A consumer calls, on one thread, `init_com`, then `connect_namespace` for each namespace it
// needs, then `query` for each of its texts, pulling rows one at a time. A connection and its
// rows belong to the thread that opened it; only decoded records leave it. Turning raw values
// into records is the caller's business (wmi/wmi_queries.h), so every failure text here is
// the COM form "HRESULT Call failed with: 0x8004100E".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace od::platform::wmi {

// WMI's own failure codes that the client reports without a COM call behind them.
inline constexpr std::uint32_t kInvalidNamespace = 0x8004100E;
inline constexpr std::uint32_t kInvalidClass = 0x80041010;
inline constexpr std::uint32_t kNotFound = 0x80041002;  // a property the class does not have
inline constexpr std::uint32_t kTimedOut = 0x80041069;  // a row pull that took too long

// "HRESULT Call failed with: 0x80041010".
std::string hresult_text(std::uint32_t code);

struct Null {
    friend bool operator==(const Null&, const Null&) = default;
};

// An integer as the class declares it: its width in bits (8, 16, 32 or 64) and whether it is
// signed. WMI hands 64-bit properties over as text; the client keeps that text here
// (`as_text`) and the decoder reads the number from it.
struct Integer {
    std::uint8_t bits = 32;
    bool is_signed = false;
    std::int64_t signed_value = 0;     // when is_signed and no text
    std::uint64_t unsigned_value = 0;  // when !is_signed and no text
    std::optional<std::string> as_text;
    friend bool operator==(const Integer&, const Integer&) = default;
};

struct Real {
    double value = 0;
    bool single = false;  // a 32-bit float as declared
    friend bool operator==(const Real&, const Real&) = default;
};

// An embedded object: only its description is kept (its class name), for the error text.
struct Embedded {
    std::string description;
    friend bool operator==(const Embedded&, const Embedded&) = default;
};

struct Value;
using Array = std::vector<Value>;

struct Value {
    std::variant<Null, bool, Integer, Real, std::string, Array, Embedded> data;
    friend bool operator==(const Value&, const Value&) = default;
};

// Value builders for fakes and stand-ins.
Value null_value();
Value boolean(bool value);
Value u8(std::uint8_t value);
Value u16(std::uint16_t value);
Value u32(std::uint32_t value);
Value i32(std::int32_t value);
Value u64_text(std::string digits);  // a uint64 property as WMI hands it over
Value i64_text(std::string digits);
Value real(double value, bool single = false);
Value text(std::string value);
Value array(Array elements);
Value embedded(std::string description);

// One result row: properties are read by name. Reading a property the class does not have fails
// with hresult_text(kNotFound).
class Row {
public:
    virtual ~Row() = default;
    virtual std::expected<Value, std::string> get(std::string_view property) const = 0;
};

// The rows of one submitted query, pulled in the order WMI hands them over.
class RowStream {
public:
    virtual ~RowStream() = default;
    // The next row; nullopt when no row is left.
    virtual std::expected<std::optional<std::unique_ptr<Row>>, std::string> next() = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    // Submits `wql` (forward-only, return-immediately).
    virtual std::expected<std::unique_ptr<RowStream>, std::string> query(std::string_view wql) = 0;
};

class Client {
public:
    virtual ~Client() = default;
    // COM for the calling thread (multithreaded) and the process-wide security; a second call
    // on the same thread, or security already set, is success.
    virtual std::expected<void, std::string> init_com() = 0;
    virtual std::expected<std::unique_ptr<Connection>, std::string> connect_namespace(std::string_view name) = 0;
};

// COM and WMI on Windows; on Linux a stand-in that answers a few classes from the host.
std::unique_ptr<Client> default_client();

}  // namespace od::platform::wmi
