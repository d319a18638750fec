/*
 * Runs WMI queries and turns their rows into typed records. Each record has a columns() overload
 * that pairs property names with member pointers; the member's type fixes the kind to read and
 * whether a value is required, so the decoder and the published property lists come from one
 * source. A row passes column by column through decode_value and assign, and the first error
 * travels up as text through decode_row, for_each_row and query_rows. The templates are defined
 * here and instantiated by name near the end, so a new record needs both a columns() overload and
 * an OD_WMI_RECORD line. The functions at the end add COM initialisation and the connection.
 */
#include "wmi/wmi_queries.h"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/json_reader.h"

namespace od::wmi_queries {

namespace {

constexpr std::string_view kNullFound = "Option value";

// The "expected" half of an error text for a whole property. Errors inside a list name the element
// instead ("a string", "u8"), which is why text_element and byte_element don't ask here.
std::string_view wanted(Kind kind) {
    switch (kind) {
        case Kind::text: return "a string";
        case Kind::u32: return "u32";
        case Kind::u64: return "u64";
        case Kind::boolean: return "a boolean";
        case Kind::texts:
        case Kind::bytes: return "a sequence";
        case Kind::any: break;
    }
    return "any value";
}

std::string embedded_text(const wmi::Embedded& object) {
    std::string text = "Invalid variant embedded object";
    // The space comes with the description, so an object without one leaves no double space in the
    // text.
    if (!object.description.empty()) text += " " + object.description;
    return text + " during deserialization";
}

json::Number unsigned_number(std::uint64_t value) {
    json::Number n;
    n.kind = json::Number::Kind::u64;
    n.u = value;
    return n;
}

// Zero and positive values take the u64 kind, so the i64 kind means a negative number. unsigned_of
// and any_of rely on this when they choose between u and i.
json::Number signed_number(std::int64_t value) {
    if (value >= 0) return unsigned_number(static_cast<std::uint64_t>(value));
    json::Number n;
    n.kind = json::Number::Kind::i64;
    n.i = value;
    return n;
}

// std::from_chars stops at the first character that doesn't fit, so the end must be reached too:
// "12x" parses as 12 but is refused. Leading blanks and a plus sign are refused as well, and a
// number too large for T is reported through ec.
template <class T>
bool parse_whole(std::string_view text, T& out) {
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && at == end;
}

// The integer as a number. WMI hands 64-bit properties over as text; a text that is not a
// number of the declared signedness is a value of another kind.
std::optional<json::Number> integer_number(const wmi::Integer& integer) {
    // Without a text the number is already binary, and the signedness says which of the two fields
    // holds it.
    if (!integer.as_text) {
        return integer.is_signed ? signed_number(integer.signed_value) : unsigned_number(integer.unsigned_value);
    }
    // The declared signedness picks the parser: "-5" is a number for a signed property, but gives
    // nothing for an unsigned one.
    if (integer.is_signed) {
        std::int64_t value = 0;
        if (parse_whole(*integer.as_text, value)) return signed_number(value);
    } else {
        std::uint64_t value = 0;
        if (parse_whole(*integer.as_text, value)) return unsigned_number(value);
    }
    return std::nullopt;
}

// What a value that is neither null nor embedded is called in an "invalid type" text.
std::string found_text(const wmi::Value& value) {
    struct Describe {
        std::string operator()(const wmi::Null&) const { return std::string(kNullFound); }
        std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
        std::string operator()(const wmi::Integer& i) const {
            // integer_number gives nothing only when as_text is set, so the line below has a text
            // to describe. An unreadable integer is therefore reported as a string, not as a
            // number.
            if (auto n = integer_number(i)) return json::describe_number(*n);
            return json::describe_string(*i.as_text);
        }
        std::string operator()(const wmi::Real& r) const {
            json::Number n;
            n.kind = json::Number::Kind::f64;
            n.f = r.value;
            return json::describe_number(n);
        }
        std::string operator()(const std::string& s) const { return json::describe_string(s); }
        std::string operator()(const wmi::Array&) const { return "sequence"; }
        std::string operator()(const wmi::Embedded& e) const { return e.description; }
    };
    return std::visit(Describe{}, value.data);
}

// For a value of the wrong type. An integer that merely doesn't fit the range gets
// invalid_value_text in unsigned_of instead.
std::string mismatch(const wmi::Value& value, std::string_view want) {
    return json::invalid_type_text(found_text(value), want);
}

// Checks that come before the kind: an embedded object fails everywhere, null fails a required
// value. Gives the error text, or nothing when the value may be read further.
std::optional<std::string> element_refusal(const wmi::Value& value, std::string_view want) {
    if (const auto* object = std::get_if<wmi::Embedded>(&value.data)) return embedded_text(*object);
    if (std::holds_alternative<wmi::Null>(value.data)) return json::invalid_type_text(kNullFound, want);
    return std::nullopt;
}

// Tells two failures apart. For u32, the text "abc" is an invalid type, while -1 and 4294967296
// are integers outside 0 to 4294967295 and give an invalid value. A std::string is refused even if
// it holds digits; only a wmi::Integer counts, its text form included.
template <class T>
std::expected<T, std::string> unsigned_of(const wmi::Value& value, std::string_view want) {
    const auto* integer = std::get_if<wmi::Integer>(&value.data);
    if (!integer) return std::unexpected(mismatch(value, want));
    auto n = integer_number(*integer);
    if (!n) return std::unexpected(mismatch(value, want));
    // The kind is tested first because u holds the value only for the u64 kind; a negative number
    // sits in i.
    if (n->kind != json::Number::Kind::u64 || n->u > std::numeric_limits<T>::max()) {
        return std::unexpected(json::invalid_value_text(json::describe_number(*n), want));
    }
    return static_cast<T>(n->u);
}

// Converts to JSON without a wanted type, so what can fail is an embedded object or an integer
// text that doesn't parse, at whatever depth of nested arrays.
std::expected<json::Value, std::string> any_of(const wmi::Value& value) {
    struct Convert {
        std::expected<json::Value, std::string> operator()(const wmi::Null&) const { return json::Value(); }
        std::expected<json::Value, std::string> operator()(bool b) const { return json::Value(b); }
        std::expected<json::Value, std::string> operator()(const wmi::Integer& i) const {
            auto n = integer_number(i);
            if (!n) return std::unexpected(json::invalid_type_text(json::describe_string(*i.as_text), "any value"));
            // A u64 goes in unsigned, so values above the signed 64-bit maximum survive; what is
            // left is negative and comes from i.
            if (n->kind == json::Number::Kind::u64) return json::Value(n->u);
            return json::Value(n->i);
        }
        std::expected<json::Value, std::string> operator()(const wmi::Real& r) const {
            // JSON has no NaN or infinity, so these become null rather than an error.
            if (!std::isfinite(r.value)) return json::Value();
            return json::Value::from_f64(r.value);
        }
        std::expected<json::Value, std::string> operator()(const std::string& s) const { return json::Value(s); }
        std::expected<json::Value, std::string> operator()(const wmi::Array& elements) const {
            json::Array out;
            out.reserve(elements.size());
            for (const auto& element : elements) {
                // Recurses, so nested arrays keep their shape and null elements stay as JSON
                // nulls, unlike in the texts and bytes kinds. The first element that fails ends
                // the whole conversion with its error.
                auto converted = any_of(element);
                if (!converted) return converted;
                out.push_back(std::move(*converted));
            }
            return json::Value(std::move(out));
        }
        std::expected<json::Value, std::string> operator()(const wmi::Embedded& e) const {
            return std::unexpected(embedded_text(e));
        }
    };
    return std::visit(Convert{}, value.data);
}

// Reads an array with one reader per element and stops at the first bad one, whose text becomes
// the error for the whole property. An empty array gives an empty vector, which is a present value
// and not an absent one.
template <class T, class Element>
std::expected<Decoded, std::string> list_of(const wmi::Value& value, Element element) {
    const auto* array = std::get_if<wmi::Array>(&value.data);
    if (!array) return std::unexpected(mismatch(value, "a sequence"));
    std::vector<T> out;
    out.reserve(array->size());
    for (const auto& item : *array) {
        auto read = element(item);
        if (!read) return std::unexpected(std::move(read.error()));
        out.push_back(std::move(*read));
    }
    return Decoded(std::in_place_type<std::vector<T>>, std::move(out));
}

std::expected<std::string, std::string> text_element(const wmi::Value& value) {
    if (auto refused = element_refusal(value, "a string")) return std::unexpected(std::move(*refused));
    // Numbers are not turned into text: an integer in a list of strings is an invalid type.
    if (const auto* text = std::get_if<std::string>(&value.data)) return *text;
    return std::unexpected(mismatch(value, "a string"));
}

// An element must lie in 0 to 255; 256 gives an invalid value text that names u8.
std::expected<std::uint8_t, std::string> byte_element(const wmi::Value& value) {
    if (auto refused = element_refusal(value, "u8")) return std::unexpected(std::move(*refused));
    return unsigned_of<std::uint8_t>(value, "u8");
}

}  // namespace

std::expected<Decoded, std::string> decode_value(const wmi::Value& value, Kind kind, bool required) {
    // Comes before the null and kind checks, so an embedded object fails for optional properties
    // and for Kind::any too.
    if (const auto* object = std::get_if<wmi::Embedded>(&value.data)) return std::unexpected(embedded_text(*object));
    if (std::holds_alternative<wmi::Null>(value.data)) {
        // Decided before `required`: for this kind null is a value, a default json::Value. Its
        // member is not optional, so a monostate here would make the std::get in assign throw.
        if (kind == Kind::any) return Decoded(std::in_place_type<json::Value>);
        // A default Decoded holds std::monostate, its first alternative, which assign turns into
        // an empty optional.
        if (!required) return Decoded();
        return std::unexpected(json::invalid_type_text(kNullFound, wanted(kind)));
    }
    switch (kind) {
        case Kind::text:
            if (const auto* text = std::get_if<std::string>(&value.data)) {
                // The alternative is named outright here and below, since json::Value can also be
                // built from strings, booleans and integers. assign later fetches the value by
                // exactly this type.
                return Decoded(std::in_place_type<std::string>, *text);
            }
            return std::unexpected(mismatch(value, wanted(kind)));
        case Kind::u32: {
            auto n = unsigned_of<std::uint32_t>(value, wanted(kind));
            if (!n) return std::unexpected(std::move(n.error()));
            return Decoded(std::in_place_type<std::uint32_t>, *n);
        }
        case Kind::u64: {
            auto n = unsigned_of<std::uint64_t>(value, wanted(kind));
            if (!n) return std::unexpected(std::move(n.error()));
            return Decoded(std::in_place_type<std::uint64_t>, *n);
        }
        case Kind::boolean:
            if (const auto* b = std::get_if<bool>(&value.data)) return Decoded(std::in_place_type<bool>, *b);
            return std::unexpected(mismatch(value, wanted(kind)));
        // The list kinds bring their own readers, so an error in an element speaks of that element
        // while a value that is no array is reported against "a sequence".
        case Kind::texts: return list_of<std::string>(value, text_element);
        case Kind::bytes: return list_of<std::uint8_t>(value, byte_element);
        case Kind::any: {
            auto converted = any_of(value);
            if (!converted) return std::unexpected(std::move(converted.error()));
            return Decoded(std::in_place_type<json::Value>, std::move(*converted));
        }
    }
    // Each case above returns, so this is reached only by a Kind outside the enumerators.
    return std::unexpected(mismatch(value, wanted(kind)));
}

namespace {

// ---- Record descriptions: each record's properties in select-list order

template <class R, class M>
struct Column {
    // Used as the key for row.get, so it must be a property that the query selects.
    std::string_view name;
    // Says which field of R to fill. Its type M also decides the kind and whether the property is
    // required, so changing a member's type changes how it is decoded.
    M R::* member;
};

// Deduces R and M from the member pointer, so the lists below need not spell out any member type.
template <class R, class M>
constexpr Column<R, M> col(std::string_view name, M R::* member) {
    return {name, member};
}

// Declared without a body, so a record member of a type not listed below stops the build instead
// of being read wrongly.
template <class M>
struct MemberKind;
template <>
struct MemberKind<std::string> {
    static constexpr Kind kind = Kind::text;
};
template <>
struct MemberKind<std::uint32_t> {
    static constexpr Kind kind = Kind::u32;
};
template <>
struct MemberKind<std::uint64_t> {
    static constexpr Kind kind = Kind::u64;
};
template <>
struct MemberKind<bool> {
    static constexpr Kind kind = Kind::boolean;
};
template <>
struct MemberKind<std::vector<std::string>> {
    static constexpr Kind kind = Kind::texts;
};
template <>
struct MemberKind<std::vector<std::uint8_t>> {
    static constexpr Kind kind = Kind::bytes;
};
template <>
struct MemberKind<json::Value> {
    static constexpr Kind kind = Kind::any;
};

// Strips std::optional, so MemberKind needs entries for the bare types only:
// std::optional<std::uint32_t> is held as std::uint32_t and looked up as u32.
template <class M>
struct Optionality {
    using Held = M;
    static constexpr bool optional = false;
};
template <class T>
struct Optionality<std::optional<T>> {
    using Held = T;
    static constexpr bool optional = true;
};

// The overloads are picked by an empty std::type_identity tag, so no record object is needed to
// ask for its columns. The order of the entries is the order of reading, and so decides which of
// several bad values is reported.
constexpr auto columns(std::type_identity<Win32_BIOS>) {
    using R = Win32_BIOS;
    return std::tuple{col("Manufacturer", &R::Manufacturer), col("Name", &R::Name), col("ReleaseDate", &R::ReleaseDate),
                      col("SMBIOSBIOSVersion", &R::SMBIOSBIOSVersion)};
}

// Shares its WMI class and its short type name with the module_slots record; the namespace keeps
// the two overloads apart. This one also reads SMBIOSMemoryType.
constexpr auto columns(std::type_identity<memory_summary::Win32_PhysicalMemory>) {
    using R = memory_summary::Win32_PhysicalMemory;
    return std::tuple{col("Speed", &R::Speed),
                      col("SMBIOSMemoryType", &R::SMBIOSMemoryType),
                      col("PartNumber", &R::PartNumber),
                      col("Capacity", &R::Capacity),
                      col("DeviceLocator", &R::DeviceLocator),
                      col("Manufacturer", &R::Manufacturer),
                      col("DataWidth", &R::DataWidth)};
}

constexpr auto columns(std::type_identity<board_identity::Win32_BaseBoard>) {
    using R = board_identity::Win32_BaseBoard;
    return std::tuple{col("Manufacturer", &R::Manufacturer), col("Product", &R::Product), col("Version", &R::Version),
                      col("SerialNumber", &R::SerialNumber)};
}

// Reads the serial alone, so a misfit in another board property can't fail this query as it would
// the board_identity one.
constexpr auto columns(std::type_identity<serial_only::Win32_BaseBoard>) {
    using R = serial_only::Win32_BaseBoard;
    return std::tuple{col("SerialNumber", &R::SerialNumber)};
}

constexpr auto columns(std::type_identity<Win32_Processor>) {
    using R = Win32_Processor;
    return std::tuple{col("SocketDesignation", &R::SocketDesignation), col("L2CacheSize", &R::L2CacheSize),
                      col("L3CacheSize", &R::L3CacheSize)};
}

constexpr auto columns(std::type_identity<module_slots::Win32_PhysicalMemory>) {
    using R = module_slots::Win32_PhysicalMemory;
    return std::tuple{
        col("DeviceLocator", &R::DeviceLocator), col("Capacity", &R::Capacity),     col("Speed", &R::Speed),
        col("Manufacturer", &R::Manufacturer),   col("PartNumber", &R::PartNumber), col("DataWidth", &R::DataWidth)};
}

constexpr auto columns(std::type_identity<Tpm>) {
    return std::tuple{col("SpecVersion", &Tpm::SpecVersion),
                      col("IsEnabled_InitialValue", &Tpm::IsEnabled_InitialValue)};
}

// The member is not optional, so a single zone with a null temperature fails the query for all
// zones.
constexpr auto columns(std::type_identity<MSAcpi_ThermalZoneTemperature>) {
    return std::tuple{col("CurrentTemperature", &MSAcpi_ThermalZoneTemperature::CurrentTemperature)};
}

// VendorSpecific is a byte vector and so goes through byte_element, one array element at a time.
constexpr auto columns(std::type_identity<MSStorageDriver_ATAPISmartData>) {
    using R = MSStorageDriver_ATAPISmartData;
    return std::tuple{col("InstanceName", &R::InstanceName), col("VendorSpecific", &R::VendorSpecific)};
}

// The counters are u64 and may arrive as integer texts, which integer_number parses.
constexpr auto columns(std::type_identity<Win32_PerfRawData_PerfDisk_PhysicalDisk>) {
    using R = Win32_PerfRawData_PerfDisk_PhysicalDisk;
    return std::tuple{col("Name", &R::Name), col("DiskReadBytesPerSec", &R::DiskReadBytesPerSec),
                      col("DiskWriteBytesPerSec", &R::DiskWriteBytesPerSec)};
}

constexpr auto columns(std::type_identity<Boot>) { return std::tuple{col("LastBootUpTime", &Boot::LastBootUpTime)}; }

constexpr auto columns(std::type_identity<WmiNetConfig>) {
    using R = WmiNetConfig;
    return std::tuple{col("Description", &R::Description),
                      col("IPAddress", &R::IPAddress),
                      col("IPSubnet", &R::IPSubnet),
                      col("DNSServerSearchOrder", &R::DNSServerSearchOrder),
                      col("DefaultIPGateway", &R::DefaultIPGateway),
                      col("DHCPEnabled", &R::DHCPEnabled)};
}

constexpr auto columns(std::type_identity<RawShadowTime>) {
    return std::tuple{col("ID", &RawShadowTime::ID), col("InstallDate", &RawShadowTime::InstallDate)};
}

// RestorePointType is a json::Value, so null or an unusual type there doesn't fail the row. A null
// SequenceNumber, Description or CreationTime does, and takes the other restore points with it.
constexpr auto columns(std::type_identity<RawRestorePoint>) {
    using R = RawRestorePoint;
    return std::tuple{col("SequenceNumber", &R::SequenceNumber), col("Description", &R::Description),
                      col("CreationTime", &R::CreationTime), col("RestorePointType", &R::RestorePointType),
                      col("EventType", &R::EventType)};
}

// No member is optional here, so one null in any row fails the storage query.
constexpr auto columns(std::type_identity<RawShadowStorage>) {
    using R = RawShadowStorage;
    return std::tuple{col("Volume", &R::Volume), col("DiffVolume", &R::DiffVolume), col("UsedSpace", &R::UsedSpace),
                      col("AllocatedSpace", &R::AllocatedSpace), col("MaxSpace", &R::MaxSpace)};
}

// A volume without a drive letter stays in the result with an empty DriveLetter; one without a
// DeviceID fails the query.
constexpr auto columns(std::type_identity<RawVolume>) {
    return std::tuple{col("DeviceID", &RawVolume::DeviceID), col("DriveLetter", &RawVolume::DriveLetter)};
}

// ID is required here but optional in RawShadowTime, though both are read from the same WMI class:
// a copy without an ID is kept there and fails the query here.
constexpr auto columns(std::type_identity<RawShadowCopy>) {
    using R = RawShadowCopy;
    return std::tuple{col("ID", &R::ID), col("VolumeName", &R::VolumeName), col("InstallDate", &R::InstallDate),
                      col("State", &R::State)};
}

constexpr auto columns(std::type_identity<Win32_VideoController>) {
    return std::tuple{col("Name", &Win32_VideoController::Name)};
}

// Name is required, while a null performance value only leaves that member empty.
constexpr auto columns(std::type_identity<Win32_PerfFormattedData_PerfOS_Processor>) {
    using R = Win32_PerfFormattedData_PerfOS_Processor;
    return std::tuple{col("Name", &R::Name), col("PercentProcessorPerformance", &R::PercentProcessorPerformance)};
}

// Derives the public description from the member type. A std::optional<bool> member gives the
// boolean kind with required false; a plain std::string gives text with required true.
template <class R, class M>
constexpr Property property_of(const Column<R, M>& column) {
    using O = Optionality<M>;
    return Property{column.name, MemberKind<typename O::Held>::kind, !O::optional};
}

template <class R>
constexpr auto property_array() {
    // std::apply spreads the column tuple into a parameter pack, so the array's length and order
    // follow columns() and can't drift from what the decoder reads.
    return std::apply(
        [](const auto&... column) { return std::array<Property, sizeof...(column)>{property_of(column)...}; },
        columns(std::type_identity<R>{}));
}

// ---- The decoder

template <class M>
void assign(M& member, Decoded&& decoded) {
    using O = Optionality<M>;
    // std::get throws when the variant holds another type. That can't happen as long as the kind
    // given to decode_value came from this same M, and monostate arrives only for properties that
    // are not required.
    if constexpr (O::optional) {
        if (std::holds_alternative<std::monostate>(decoded)) {
            member.reset();
        } else {
            member = std::get<typename O::Held>(std::move(decoded));
        }
    } else {
        member = std::get<M>(std::move(decoded));
    }
}

// Returns a bool, with the text in `error`, so that decode_row can chain the columns with &&.
// `out` is touched only after both the fetch and the decoding succeeded.
template <class R, class M>
bool read_column(const wmi::Row& row, const Column<R, M>& column, R& out, std::string& error) {
    auto raw = row.get(column.name);
    if (!raw) {
        error = std::move(raw.error());
        return false;
    }
    const Property property = property_of(column);
    auto decoded = decode_value(*raw, property.kind, property.required);
    if (!decoded) {
        error = std::move(decoded.error());
        return false;
    }
    assign(out.*(column.member), std::move(*decoded));
    return true;
}

template <class R>
std::expected<R, std::string> decode_row(const wmi::Row& row) {
    R out{};
    std::string error;
    // The && fold runs left to right and stops at the first false, so `error` holds the text of
    // the first bad column and later columns are not fetched.
    const bool ok = std::apply([&](const auto&... column) { return (read_column(row, column, out, error) && ...); },
                               columns(std::type_identity<R>{}));
    if (!ok) return std::unexpected(std::move(error));
    return out;
}

using RowSink = std::function<std::expected<void, std::string>(const wmi::Row&)>;

// Pulls rows one at a time and hands each to `take` before asking for the next. It ends at the end
// of the rows, at a stream error or at the first error from `take`; rows already taken are not
// undone here.
std::expected<void, std::string> for_each_row(wmi::Connection& connection, std::string_view wql, const RowSink& take) {
    auto stream = connection.query(wql);
    if (!stream) return std::unexpected(std::move(stream.error()));
    for (;;) {
        auto next = (*stream)->next();
        if (!next) return std::unexpected(std::move(next.error()));
        // A successful but empty result marks the end of the rows, as opposed to the error case
        // above.
        if (!*next) return {};
        // The first star opens the expected, the second the holder tested for emptiness just
        // above, the third reaches the row.
        auto taken = take(***next);
        if (!taken) return taken;
    }
}

}  // namespace

// The list is a function-local static, so the returned span stays valid for the whole run and
// callers need not copy it.
template <class R>
std::span<const Property> properties() {
    static constexpr auto list = property_array<R>();
    return list;
}

template <class R>
std::expected<std::vector<R>, std::string> query_rows(wmi::Connection& connection, std::string_view wql) {
    std::vector<R> rows;
    // The sink writes into the local vector, which is given out only on success; a bad tenth row
    // discards the nine before it.
    auto done = for_each_row(connection, wql, [&rows](const wmi::Row& row) -> std::expected<void, std::string> {
        auto record = decode_row<R>(row);
        if (!record) return std::unexpected(std::move(record.error()));
        rows.push_back(std::move(*record));
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return rows;
}

// The header only declares these two templates, so other source files link against the
// instantiations made here. A record left out builds in this file but fails at link time where it
// is used.
#define OD_WMI_RECORD(R)                                \
    template std::span<const Property> properties<R>(); \
    template std::expected<std::vector<R>, std::string> query_rows<R>(wmi::Connection&, std::string_view);

// The order of these lines has no effect, but each record may appear only once, since a second
// explicit instantiation is an error.
OD_WMI_RECORD(Win32_BIOS)
OD_WMI_RECORD(memory_summary::Win32_PhysicalMemory)
OD_WMI_RECORD(board_identity::Win32_BaseBoard)
OD_WMI_RECORD(serial_only::Win32_BaseBoard)
OD_WMI_RECORD(Win32_Processor)
OD_WMI_RECORD(module_slots::Win32_PhysicalMemory)
OD_WMI_RECORD(Tpm)
OD_WMI_RECORD(MSAcpi_ThermalZoneTemperature)
OD_WMI_RECORD(MSStorageDriver_ATAPISmartData)
OD_WMI_RECORD(Win32_PerfRawData_PerfDisk_PhysicalDisk)
OD_WMI_RECORD(Boot)
OD_WMI_RECORD(WmiNetConfig)
OD_WMI_RECORD(RawShadowTime)
OD_WMI_RECORD(RawRestorePoint)
OD_WMI_RECORD(RawShadowStorage)
OD_WMI_RECORD(RawVolume)
OD_WMI_RECORD(RawShadowCopy)
OD_WMI_RECORD(Win32_VideoController)
OD_WMI_RECORD(Win32_PerfFormattedData_PerfOS_Processor)

#undef OD_WMI_RECORD

std::span<const CatalogueEntry> catalogue() {
    // Built on the first call and kept, because the returned span points into it. Initialisation
    // of a local static is thread-safe in C++.
    static const auto entries = [] {
        int number = 0;
        auto entry = [&number](const auto& query) {
            using R = typename std::remove_cvref_t<decltype(query)>::Record;
            // The number comes from the order of the calls, and a braced list is evaluated left to
            // right. Inserting an entry in the middle therefore renumbers those after it, which
            // the numbers in the header's comments must follow.
            return CatalogueEntry{++number, query.name_space, query.wql, properties<R>()};
        };
        return std::array{entry(memory_summary_query),
                          entry(board_identity_query),
                          entry(bios_query),
                          entry(board_serial_query),
                          entry(processor_query),
                          entry(module_slots_query),
                          entry(tpm_query),
                          entry(thermal_zone_query),
                          entry(atapi_smart_query),
                          entry(perf_disk_query),
                          entry(boot_time_query),
                          entry(net_config_query),
                          entry(shadow_time_query),
                          entry(restore_point_query),
                          entry(shadow_storage_query),
                          entry(volume_query),
                          entry(shadow_copy_query),
                          entry(video_controller_query),
                          entry(processor_performance_query)};
    }();
    return entries;
}

// COM has to be initialised on the thread before it can connect, so the order is fixed. The stage
// in the error tells a caller which of the two steps failed; query errors are added by run().
std::expected<std::unique_ptr<wmi::Connection>, QueryError> open(wmi::Client& client, std::string_view name_space) {
    if (auto com = client.init_com(); !com) return std::unexpected(QueryError{QueryStage::init_com, com.error()});
    auto connection = client.connect_namespace(name_space);
    if (!connection) return std::unexpected(QueryError{QueryStage::connect, std::move(connection.error())});
    return std::move(*connection);
}

// The outer error covers only opening the connection. Once that is up, a failed query is stored in
// its own field and the next one still runs, so callers must check all three fields.
std::expected<ShadowStorageRows, QueryError> shadow_storage_rows(wmi::Client& client) {
    auto connection = open(client, shadow_storage_query.name_space);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // The two empty braces are successful results with no rows, placeholders until the next lines
    // overwrite them.
    ShadowStorageRows rows{query_rows(**connection, shadow_storage_query), {}, {}};
    rows.volumes = query_rows(**connection, volume_query);
    rows.copies = query_rows(**connection, shadow_copy_query);
    return rows;
}

std::expected<std::vector<std::string>, std::string> read_video_controller_names(wmi::Client& client) {
    auto rows = run(client, video_controller_query);
    // Only the text is passed on; the stage that failed is lost to the caller.
    if (!rows) return std::unexpected(std::move(rows.error().text));
    std::vector<std::string> names;
    for (auto& row : *rows) {
        // Adapters without a name are skipped, so a position in the result need not match the row:
        // names A, null, B give A, B.
        if (row.Name) names.push_back(std::move(*row.Name));
    }
    return names;
}

}  // namespace od::wmi_queries
