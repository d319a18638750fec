#pragma once
// Listing the hidden "System Volume Information" folder of a volume, where Windows keeps the
// storage files of its shadow copies. Only the backup privilege lets the program open it; the
// privilege is switched on just for the open and off again before the listing starts.
//
// - Windows: SeBackupPrivilege enabled on the process token, the folder opened for listing with
//   backup semantics, the privilege disabled, then GetFileInformationByHandleEx with the
//   FILE_ID_BOTH_DIR_INFO classes. The enabling, the open and the disabling hold one process-wide
//   lock, so one measurement never switches the privilege off while another is opening.
// - Linux stand-in: there is no such folder; every open fails as a missing path does (3).
// - Fake (platform/fake/volume_storage_fake.h): scripted buffers and error codes.
//
// The buffers are handed back raw; walk_directory_buffer (portable) reads them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace od::platform {

// The size of one listing buffer.
inline constexpr std::size_t kDirectoryBufferBytes = 65536;
// The error code of a listing call that has nothing more to give.
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;

// An opened folder listing; the handle is closed when it goes.
class DirectoryListing {
public:
    virtual ~DirectoryListing() = default;
    // Fills the buffer with FILE_ID_BOTH_DIR_INFO entries: `restart` for the first call (the
    // class that restarts the scan), the continuing class afterwards. Failure: the Windows error
    // code (kErrorNoMoreFiles at the end).
    virtual std::expected<void, std::uint32_t> read(std::span<std::uint8_t> buffer, bool restart) = 0;
};

class VolumeStorage {
public:
    virtual ~VolumeStorage() = default;
    // Opens "<drive>\System Volume Information" for listing; `drive` is two bytes, a letter and a
    // colon. Failures are the sentences the measurement reports:
    //   "OpenProcessToken failed (<code>)", "SeBackupPrivilege lookup failed (<code>)",
    //   "Orvane needs administrator rights to measure restore points",
    //   "System Volume Information unavailable (<code>)".
    virtual std::expected<std::unique_ptr<DirectoryListing>, std::string> open_system_volume_information(
        std::string_view drive) = 0;
};

std::unique_ptr<VolumeStorage> default_volume_storage();

// ---- Walking a filled buffer (portable) --------------------------------------------------------

// The fixed part of a FILE_ID_BOTH_DIR_INFO entry before its name.
inline constexpr std::size_t kDirInfoFixedBytes = 104;

struct DirInfoEntry {
    std::int64_t creation_time = 0;  // 100-ns units since 1601-01-01 UTC
    std::int64_t end_of_file = 0;
    std::uint32_t attributes = 0;
    std::string name;  // UTF-8; an odd byte count loses its last byte, unpaired surrogates U+FFFD
    friend bool operator==(const DirInfoEntry&, const DirInfoEntry&) = default;
};

// The entries of one buffer from offset 0, following NextEntryOffset until it is 0. An entry whose
// fixed part or name does not lie wholly inside the buffer ends the walk (the rest is skipped).
std::vector<DirInfoEntry> walk_directory_buffer(std::span<const std::uint8_t> buffer);

// Builds one entry in the published layout (little-endian), for tests and fakes: the fixed part,
// the name's UTF-16LE bytes as given (FileNameLength is their count); next_offset 0 marks the last
// entry. The result is not padded.
std::vector<std::uint8_t> encode_dir_info_entry(std::uint32_t next_offset, std::int64_t creation_time,
                                                std::int64_t end_of_file, std::string_view name_bytes,
                                                std::uint32_t attributes = 0);
// UTF-16LE bytes of a name.
std::string utf16le_bytes(std::u16string_view name);

}  // namespace od::platform
