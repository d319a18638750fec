#include "platform/volume_storage.h"

#include <cstring>

#include "base/text.h"

namespace od::platform {
namespace {

template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) {
    T value{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (static_cast<T>(bytes[at + i]) << (8 * i)));
    }
    return value;
}

template <class T>
void write_le(std::vector<std::uint8_t>& out, std::size_t at, T value) {
    auto raw = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(raw >> (8 * i));
}

// Offsets inside FILE_ID_BOTH_DIR_INFO.
constexpr std::size_t kNextEntryOffset = 0;
constexpr std::size_t kCreationTime = 8;
constexpr std::size_t kEndOfFile = 40;
constexpr std::size_t kFileAttributes = 56;
constexpr std::size_t kFileNameLength = 60;

}  // namespace

std::vector<DirInfoEntry> walk_directory_buffer(std::span<const std::uint8_t> buffer) {
    std::vector<DirInfoEntry> entries;
    std::size_t offset = 0;
    while (offset < buffer.size()) {
        const std::size_t room = buffer.size() - offset;
        if (room < kDirInfoFixedBytes) break;
        auto entry = buffer.subspan(offset);
        const std::uint32_t name_length = read_le<std::uint32_t>(entry, kFileNameLength);
        if (name_length > room - kDirInfoFixedBytes) break;
        DirInfoEntry e;
        e.creation_time = read_le<std::int64_t>(entry, kCreationTime);
        e.end_of_file = read_le<std::int64_t>(entry, kEndOfFile);
        e.attributes = read_le<std::uint32_t>(entry, kFileAttributes);
        std::u16string name(name_length / 2, u'\0');
        for (std::size_t i = 0; i < name.size(); ++i) {
            name[i] = static_cast<char16_t>(read_le<std::uint16_t>(entry, kDirInfoFixedBytes + 2 * i));
        }
        e.name = od::text::utf16_to_utf8_lossy(name);
        entries.push_back(std::move(e));
        const std::uint32_t next = read_le<std::uint32_t>(entry, kNextEntryOffset);
        if (next == 0) break;
        offset += next;
    }
    return entries;
}

std::vector<std::uint8_t> encode_dir_info_entry(std::uint32_t next_offset, std::int64_t creation_time,
                                                std::int64_t end_of_file, std::string_view name_bytes,
                                                std::uint32_t attributes) {
    std::vector<std::uint8_t> out(kDirInfoFixedBytes + name_bytes.size(), 0);
    write_le(out, kNextEntryOffset, next_offset);
    write_le(out, kCreationTime, creation_time);
    write_le(out, kEndOfFile, end_of_file);
    write_le(out, kFileAttributes, attributes);
    write_le(out, kFileNameLength, static_cast<std::uint32_t>(name_bytes.size()));
    std::memcpy(out.data() + kDirInfoFixedBytes, name_bytes.data(), name_bytes.size());
    return out;
}

std::string utf16le_bytes(std::u16string_view name) {
    std::string out;
    for (char16_t c : name) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

}  // namespace od::platform
