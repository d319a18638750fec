#pragma once
// The Linux stand-in of data protection (platform/data_protection.h) over a given keys folder,
// for tests; default_data_protection() uses "<local data>/OrvaneZuzud/keys".

#include <filesystem>
#include <memory>

#include "platform/data_protection.h"

namespace od::platform {

inline constexpr const char* kDataProtectionKeyFile = "data-protection.key";

// The keys folder is made (0700) when missing, together with its parents; its key file is made
// on the first protect and read afterwards. unprotect never makes a key.
std::unique_ptr<DataProtection> make_key_file_protection(std::filesystem::path keys_dir);

}  // namespace od::platform
