#include "config/logo.h"

#include <algorithm>
#include <cmath>

namespace od::config {

std::vector<std::uint8_t> logo_rgba(int size) {
    // Drawn in a 32-unit square scaled to the size; edges are anti-aliased by coverage of the
    // distance field, measured in pixels.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
    if (size <= 0) return rgba;
    const double scale = size / 32.0;
    auto clamp01 = [](double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double px = (x + 0.5) / scale, py = (y + 0.5) / scale;
            // Rounded-square signed distance: half size 15, corner radius 7.
            const double qx = std::abs(px - 16) - (15 - 7), qy = std::abs(py - 16) - (15 - 7);
            const double outside =
                std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 7;
            const double body = clamp01(0.5 - outside * scale);
            const double r = std::hypot(px - 16, py - 16);
            const double ring = clamp01(0.5 + (2.0 - std::abs(r - 8.5)) * scale);
            const double t = (px + py) / 64.0;
            const double br = 16 + 20 * t, bg = 120 + 60 * t, bb = 128 + 70 * t;  // teal to blue-green
            const double fr = br + (240 - br) * ring, fg = bg + (248 - bg) * ring, fb = bb + (250 - bb) * ring;
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(fr));
            p[1] = static_cast<std::uint8_t>(std::lround(fg));
            p[2] = static_cast<std::uint8_t>(std::lround(fb));
            p[3] = static_cast<std::uint8_t>(std::lround(255 * body));
        }
    }
    return rgba;
}

}  // namespace od::config
