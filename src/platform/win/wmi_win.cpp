#include <windows.h>
// windows.h first: the COM and WMI headers build on it.
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <utility>

#include "base/text.h"
#include "platform/win/com_ptr.h"
#include "platform/wmi.h"

namespace od::platform::wmi {
namespace {

// A stalled provider must not hold the reading thread for good: a row that does not come within
// this time fails the query.
constexpr long kRowWaitMs = 60000;

constexpr std::uint32_t kTypeMismatch = 0x80020005;  // DISP_E_TYPEMISMATCH

std::unexpected<std::string> fail(HRESULT hr) { return std::unexpected(hresult_text(static_cast<std::uint32_t>(hr))); }
std::unexpected<std::string> fail_code(std::uint32_t code) { return std::unexpected(hresult_text(code)); }

class Bstr {
public:
    explicit Bstr(std::string_view utf8) : b_(SysAllocString(text::to_wide(utf8).c_str())) {}
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }

private:
    BSTR b_;
};

struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

std::string bstr_text(BSTR b) { return b == nullptr ? std::string() : text::from_wide({b, SysStringLen(b)}); }

// Integers come in whatever VARIANT type WMI picked for the width (a uint32 as VT_I4, a uint16
// as VT_I4, a sint8 as VT_I2); the class's type says how to read the bits.
std::optional<std::int64_t> integer_bits(const VARIANT& v) {
    switch (v.vt) {
        case VT_I1: return v.cVal;
        case VT_UI1: return v.bVal;
        case VT_I2: return v.iVal;
        case VT_UI2: return v.uiVal;
        case VT_I4: return v.lVal;
        case VT_UI4: return v.ulVal;
        case VT_INT: return v.intVal;
        case VT_UINT: return v.uintVal;
        case VT_I8: return v.llVal;
        case VT_UI8: return static_cast<std::int64_t>(v.ullVal);
        default: return std::nullopt;
    }
}

std::expected<Value, std::string> integer_value(const VARIANT& v, std::uint8_t bits, bool is_signed) {
    Integer i;
    i.bits = bits;
    i.is_signed = is_signed;
    if (bits == 64 && v.vt == VT_BSTR) {
        // WMI hands 64-bit integers over as their decimal text.
        i.as_text = bstr_text(v.bstrVal);
        return Value{i};
    }
    const auto raw = integer_bits(v);
    if (!raw) return fail_code(kTypeMismatch);
    if (is_signed) {
        switch (bits) {
            case 8: i.signed_value = static_cast<std::int8_t>(*raw); break;
            case 16: i.signed_value = static_cast<std::int16_t>(*raw); break;
            case 32: i.signed_value = static_cast<std::int32_t>(*raw); break;
            default: i.signed_value = *raw; break;
        }
    } else {
        const auto u = static_cast<std::uint64_t>(*raw);
        i.unsigned_value = bits == 64 ? u : u & ((std::uint64_t{1} << bits) - 1);
    }
    return Value{i};
}

// An embedded object is described by its class name.
std::string describe_object(IUnknown* unknown) {
    if (unknown == nullptr) return "object";
    ComPtr<IWbemClassObject> object;
    if (FAILED(unknown->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(object.out())))) {
        return "object";
    }
    Variant name;
    if (FAILED(object->Get(L"__CLASS", 0, &name.v, nullptr, nullptr)) || name.v.vt != VT_BSTR) return "object";
    return bstr_text(name.v.bstrVal);
}

std::expected<Value, std::string> convert(const VARIANT& v, CIMTYPE type);

// Properties of a type none of the catalogue's classes declare: read by what the VARIANT holds.
std::expected<Value, std::string> convert_by_variant(const VARIANT& v) {
    switch (v.vt) {
        case VT_BSTR: return text(bstr_text(v.bstrVal));
        case VT_BOOL: return boolean(v.boolVal != VARIANT_FALSE);
        case VT_R4: return real(v.fltVal, true);
        case VT_R8: return real(v.dblVal);
        case VT_I1: return integer_value(v, 8, true);
        case VT_UI1: return integer_value(v, 8, false);
        case VT_I2: return integer_value(v, 16, true);
        case VT_UI2: return integer_value(v, 16, false);
        case VT_I4:
        case VT_INT: return integer_value(v, 32, true);
        case VT_UI4:
        case VT_UINT: return integer_value(v, 32, false);
        case VT_I8: return integer_value(v, 64, true);
        case VT_UI8: return integer_value(v, 64, false);
        case VT_UNKNOWN:
        case VT_DISPATCH: return embedded(describe_object(v.punkVal));
        default: return fail_code(kTypeMismatch);
    }
}

std::expected<Value, std::string> convert_array(const VARIANT& v, CIMTYPE element_type) {
    if ((v.vt & VT_ARRAY) == 0 || (v.vt & VT_BYREF) != 0 || v.parray == nullptr) return fail_code(kTypeMismatch);
    SAFEARRAY* a = v.parray;
    if (SafeArrayGetDim(a) != 1) return fail_code(kTypeMismatch);
    LONG low = 0;
    LONG high = -1;
    HRESULT hr = SafeArrayGetLBound(a, 1, &low);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(a, 1, &high);
    if (FAILED(hr)) return fail(hr);
    const auto element_vt = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    if (element_vt == VT_DECIMAL || element_vt == VT_RECORD) return fail_code(kTypeMismatch);
    Array elements;
    for (LONG i = low; i <= high; ++i) {
        Variant element;
        if (element_vt == VT_VARIANT) {
            hr = SafeArrayGetElement(a, &i, &element.v);
        } else {
            // Every member of the VARIANT's value union starts at the same address; the element
            // type set first makes the copy (a BSTR, an interface) the VARIANT's to free.
            hr = SafeArrayGetElement(a, &i, &element.v.llVal);
            if (SUCCEEDED(hr)) element.v.vt = element_vt;
        }
        if (FAILED(hr)) return fail(hr);
        auto value = convert(element.v, element_type);
        if (!value) return std::unexpected(value.error());
        elements.push_back(std::move(*value));
    }
    return array(std::move(elements));
}

std::expected<Value, std::string> convert(const VARIANT& v, CIMTYPE type) {
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) return null_value();
    if ((type & CIM_FLAG_ARRAY) != 0) return convert_array(v, type & ~CIM_FLAG_ARRAY);
    switch (type) {
        case CIM_SINT8: return integer_value(v, 8, true);
        case CIM_UINT8: return integer_value(v, 8, false);
        case CIM_SINT16: return integer_value(v, 16, true);
        case CIM_UINT16:
        case CIM_CHAR16: return integer_value(v, 16, false);
        case CIM_SINT32: return integer_value(v, 32, true);
        case CIM_UINT32: return integer_value(v, 32, false);
        case CIM_SINT64: return integer_value(v, 64, true);
        case CIM_UINT64: return integer_value(v, 64, false);
        case CIM_REAL32:
            if (v.vt == VT_R4) return real(v.fltVal, true);
            if (v.vt == VT_R8) return real(v.dblVal, true);
            return fail_code(kTypeMismatch);
        case CIM_REAL64:
            if (v.vt == VT_R8) return real(v.dblVal);
            if (v.vt == VT_R4) return real(v.fltVal);
            return fail_code(kTypeMismatch);
        case CIM_BOOLEAN:
            if (v.vt == VT_BOOL) return boolean(v.boolVal != VARIANT_FALSE);
            return fail_code(kTypeMismatch);
        case CIM_STRING:
        case CIM_DATETIME:
        case CIM_REFERENCE:
            if (v.vt == VT_BSTR) return text(bstr_text(v.bstrVal));
            return fail_code(kTypeMismatch);
        case CIM_OBJECT:
            if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) return embedded(describe_object(v.punkVal));
            return fail_code(kTypeMismatch);
        default: return convert_by_variant(v);
    }
}

class ComRow final : public Row {
public:
    explicit ComRow(ComPtr<IWbemClassObject> object) : object_(std::move(object)) {}

    std::expected<Value, std::string> get(std::string_view property) const override {
        const std::wstring name = text::to_wide(property);
        Variant value;
        CIMTYPE type = CIM_EMPTY;
        const HRESULT hr = object_->Get(name.c_str(), 0, &value.v, &type, nullptr);
        if (FAILED(hr)) return fail(hr);
        return convert(value.v, type);
    }

private:
    ComPtr<IWbemClassObject> object_;
};

class ComRows final : public RowStream {
public:
    explicit ComRows(ComPtr<IEnumWbemClassObject> rows) : rows_(std::move(rows)) {}

    std::expected<std::optional<std::unique_ptr<Row>>, std::string> next() override {
        ComPtr<IWbemClassObject> object;
        ULONG returned = 0;
        const HRESULT hr = rows_->Next(kRowWaitMs, 1, object.out(), &returned);
        if (hr == WBEM_S_TIMEDOUT) return fail_code(kTimedOut);
        if (FAILED(hr)) return fail(hr);
        if (returned == 0 || object.p == nullptr) return std::optional<std::unique_ptr<Row>>{};  // WBEM_S_FALSE
        return std::optional<std::unique_ptr<Row>>{std::make_unique<ComRow>(std::move(object))};
    }

private:
    ComPtr<IEnumWbemClassObject> rows_;
};

class ComConnection final : public Connection {
public:
    explicit ComConnection(ComPtr<IWbemServices> services) : services_(std::move(services)) {}

    std::expected<std::unique_ptr<RowStream>, std::string> query(std::string_view wql) override {
        const Bstr language("WQL");
        const Bstr query_text(wql);
        ComPtr<IEnumWbemClassObject> rows;
        const HRESULT hr =
            services_->ExecQuery(language.get(), query_text.get(),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, rows.out());
        if (FAILED(hr)) return fail(hr);
        return std::make_unique<ComRows>(std::move(rows));
    }

private:
    ComPtr<IWbemServices> services_;
};

class ComClient final : public Client {
public:
    std::expected<void, std::string> init_com() override {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE: this thread already has COM. RPC_E_CHANGED_MODE: it has it in a single-threaded
        // apartment, from which WMI answers as well.
        if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return fail(hr);
        hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                  nullptr, EOAC_NONE, nullptr);
        // RPC_E_TOO_LATE: the process's security was set before, by us or by the system.
        if (FAILED(hr) && hr != RPC_E_TOO_LATE) return fail(hr);
        return {};
    }

    std::expected<std::unique_ptr<Connection>, std::string> connect_namespace(std::string_view name) override {
        ComPtr<IWbemLocator> locator;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(locator.out()));
        if (FAILED(hr)) return fail(hr);
        const Bstr path(name);
        ComPtr<IWbemServices> services;
        hr = locator->ConnectServer(path.get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                                    nullptr, services.out());
        if (FAILED(hr)) return fail(hr);
        hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        if (FAILED(hr)) return fail(hr);
        return std::make_unique<ComConnection>(std::move(services));
    }
};

}  // namespace

std::unique_ptr<Client> default_client() { return std::make_unique<ComClient>(); }

}  // namespace od::platform::wmi
