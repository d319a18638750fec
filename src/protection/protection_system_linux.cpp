#include "platform/linux/file_system_linux.h"
#include "protection/protection_context.h"

namespace od::protection {

std::shared_ptr<platform::FileSystem> system_protection_files() {
    return platform::make_mapped_file_system({{'C', std::filesystem::path("/")}});
}

std::string files_path_text(const std::filesystem::path& folder) {
    std::string text = "C:";
    for (char ch : folder.generic_string()) text.push_back(ch == '/' ? '\\' : ch);
    return text;
}

}  // namespace od::protection
