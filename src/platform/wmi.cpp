#include "platform/wmi.h"

#include <cstdio>
#include <utility>

namespace od::platform::wmi {

std::string hresult_text(std::uint32_t code) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(code));
    return std::string("HRESULT Call failed with: 0x") + digits;
}

namespace {

Value unsigned_integer(std::uint8_t bits, std::uint64_t value) {
    Integer i;
    i.bits = bits;
    i.unsigned_value = value;
    return Value{i};
}

Value integer_text(bool is_signed, std::string digits) {
    Integer i;
    i.bits = 64;
    i.is_signed = is_signed;
    i.as_text = std::move(digits);
    return Value{i};
}

}  // namespace

Value null_value() { return Value{Null{}}; }
Value boolean(bool value) { return Value{value}; }
Value u8(std::uint8_t value) { return unsigned_integer(8, value); }
Value u16(std::uint16_t value) { return unsigned_integer(16, value); }
Value u32(std::uint32_t value) { return unsigned_integer(32, value); }

Value i32(std::int32_t value) {
    Integer i;
    i.bits = 32;
    i.is_signed = true;
    i.signed_value = value;
    return Value{i};
}

Value u64_text(std::string digits) { return integer_text(false, std::move(digits)); }
Value i64_text(std::string digits) { return integer_text(true, std::move(digits)); }
Value real(double value, bool single) { return Value{Real{value, single}}; }
Value text(std::string value) { return Value{std::move(value)}; }
Value array(Array elements) { return Value{std::move(elements)}; }
Value embedded(std::string description) { return Value{Embedded{std::move(description)}}; }

}  // namespace od::platform::wmi
