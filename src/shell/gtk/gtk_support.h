#pragma once
// Small pieces the GTK window layer and the tray both need.

#include "config/builtin_config.h"
#include "shell/callback_guard.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace od::shell {

// A new pixbuf holding the RGBA image (the caller unrefs it), or null for an empty or
// malformed one.
inline GdkPixbuf* pixbuf_from(const config::Image& img) {
    if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t{img.width} * img.height * 4) return nullptr;
    GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                              static_cast<int>(img.height), static_cast<int>(img.width * 4));
    g_bytes_unref(bytes);
    return pb;
}

}  // namespace od::shell
