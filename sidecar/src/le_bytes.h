#pragma once
// Little-endian fields of the system's and the vendors' binary records, read and written by
// offset; reads past the end give 0, writes past the end are dropped.

#include <cstdint>
#include <cstring>
#include <span>

namespace od::kelvix::le {

template <class T>
T get(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return T{};
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));  // the targets are little-endian
    return value;
}

template <class T>
void put(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return;
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

inline std::uint8_t u8(std::span<const std::uint8_t> b, std::size_t o) { return get<std::uint8_t>(b, o); }
inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t o) { return get<std::uint16_t>(b, o); }
inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t o) { return get<std::uint32_t>(b, o); }
inline std::int32_t i32(std::span<const std::uint8_t> b, std::size_t o) { return get<std::int32_t>(b, o); }
inline std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t o) { return get<std::uint64_t>(b, o); }
inline std::int64_t i64(std::span<const std::uint8_t> b, std::size_t o) { return get<std::int64_t>(b, o); }

}  // namespace od::kelvix::le
