#pragma once
// Icons for the Win32 desktop: a window or tray icon from an RGBA image of the configuration.

#include "config/builtin_config.h"

#include <windows.h>

#include <memory>
#include <type_traits>

namespace od::shell {

struct IconDeleter {
    void operator()(HICON icon) const {
        if (icon) DestroyIcon(icon);
    }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// A 32-bit icon with the image's alpha channel, or null for an empty or malformed image (its
// pixel bytes do not match its size).
UniqueIcon icon_from_image(const config::Image& image);

}  // namespace od::shell
