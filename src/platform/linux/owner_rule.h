#pragma once
// The Linux stand-in of the rule for places the program loads code from: root's, and writable by
// nobody else.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace od::platform {

inline std::optional<std::string> posix_other_writer(unsigned owner, unsigned mode) {
    if (owner != 0) return "owner uid " + std::to_string(owner);
    if ((mode & S_IWGRP) != 0) return std::string("its group");
    if ((mode & S_IWOTH) != 0) return std::string("everyone");
    return std::nullopt;
}

}  // namespace od::platform
