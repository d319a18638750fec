/*
 * Forwards capped reads and atomic writes to the platform layer, putting a target check before
 * each write.
 */
#include "maintenance/file_io.h"

#include "platform/files.h"

namespace od::maintenance {

std::expected<std::string, platform::OsError> read_whole_file(const std::filesystem::path& path, std::size_t cap) {
    return platform::read_file_capped(path, cap);
}

std::expected<void, platform::OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                                        const std::filesystem::path& below) {
    // A failed check returns its own error here, before any byte is written.
    if (auto checked = platform::check_plain_write_target(path, below); !checked) return checked;
    return platform::write_file_atomic(path, bytes);
}

}  // namespace od::maintenance
