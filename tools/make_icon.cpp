// Build-time maker of the Windows program's icon file: the drawn logo (config/logo.h) at 32, 16,
// 24, 48, 64 and 256 pixels, in that order, each a 32-bit image with its alpha channel, as one .ico
// that the program's resource script takes as its icon group.
//
//   make_icon <output .ico>

#include "config/logo.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int sizes[] = {32, 16, 24, 48, 64, 256};

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// One image as the icon format keeps it: a BITMAPINFOHEADER of twice the height (colour plus
// mask), the BGRA rows bottom-up, then the 1-bit AND mask (all zero: the alpha channel decides).
std::string icon_image(int size) {
    const std::vector<std::uint8_t> rgba = od::config::logo_rgba(size);
    const std::uint32_t mask_row = ((static_cast<std::uint32_t>(size) + 31) / 32) * 4;
    std::string out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(size));
    put32(out, static_cast<std::uint32_t>(size) * 2);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, 0);   // BI_RGB
    put32(out, static_cast<std::uint32_t>(size * size * 4) + mask_row * size);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            out += static_cast<char>(p[2]);
            out += static_cast<char>(p[1]);
            out += static_cast<char>(p[0]);
            out += static_cast<char>(p[3]);
        }
    }
    out.append(static_cast<std::size_t>(mask_row) * size, '\0');
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_icon <output .ico>\n";
        return 2;
    }
    constexpr std::uint32_t count = sizeof sizes / sizeof sizes[0];
    std::vector<std::string> images;
    for (int size : sizes) images.push_back(icon_image(size));
    std::string out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, count);
    std::uint32_t offset = 6 + 16 * count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const int size = sizes[i];
        out += static_cast<char>(size >= 256 ? 0 : size);  // 0 stands for 256
        out += static_cast<char>(size >= 256 ? 0 : size);
        out += '\0';  // no palette
        out += '\0';
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const std::string& image : images) out += image;
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file.flush()) {
        std::cerr << "make_icon: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
