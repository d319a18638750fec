#pragma once
// Small pieces the GTK window layer and the tray both need.

#include "base/panic.h"
#include "config/builtin_config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace od::shell {

// GTK calls back through C frames that an exception must not cross: a fatal error in a callback
// body ends the process the way one on the main thread does.
template <class F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
        (void)od::report_exception(std::current_exception());
        std::fflush(nullptr);
        ::_exit(101);
    }
}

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
