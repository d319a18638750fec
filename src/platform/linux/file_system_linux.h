#pragma once
// The Linux stand-in of the file-system facility with its drive folders given.

#include <filesystem>
#include <map>
#include <memory>

#include "platform/file_system.h"

namespace od::platform {

// Drive letters (upper-case) and the folders that stand for them: {'C', "/tmp/tree"}.
std::unique_ptr<FileSystem> make_mapped_file_system(std::map<char, std::filesystem::path> drives);
// The same with the writing half.
std::unique_ptr<WritableFileSystem> make_mapped_writable_file_system(std::map<char, std::filesystem::path> drives);

}  // namespace od::platform
