#include "protection/protection_context.h"

namespace od::protection {

std::shared_ptr<platform::FileSystem> system_protection_files() { return platform::default_file_system(); }

std::string files_path_text(const std::filesystem::path& folder) { return platform::path_to_utf8(folder); }

}  // namespace od::protection
