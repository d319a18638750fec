/*
 * Turns an RGBA image into a Win32 icon: the pixels are copied into a 32-bit DIB section, which
 * CreateIconIndirect then combines with a mask.
 */
#include "shell/win/icon.h"

namespace od::shell {

UniqueIcon icon_from_image(const config::Image& image) {
    const std::size_t w = image.width, h = image.height;
    // The cap of 1024 is tested first, so w * h * 4 is at most 4194304 and cannot overflow; the
    // exact size match keeps the loop inside rgba.
    if (w == 0 || h == 0 || w > 1024 || h > 1024 || image.rgba.size() != w * h * 4) return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(w);
    header.bV5Height = -static_cast<LONG>(h);  // top row first, as the image keeps them
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour =
        CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour || !bits) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // The masks put blue in the lowest byte, so RGBA 10 20 30 FF is stored as 30 20 10 FF; 32-bit
    // rows need no padding, so one index fits both.
    for (std::size_t i = 0; i < w * h; ++i) {
        const std::uint8_t* p = &image.rgba[i * 4];
        out[i * 4 + 0] = p[2];
        out[i * 4 + 1] = p[1];
        out[i * 4 + 2] = p[0];
        out[i * 4 + 3] = p[3];
    }
    // The mask is ignored where the colour bitmap has alpha, but CreateIconIndirect wants one.
    HBITMAP mask = CreateBitmap(static_cast<int>(w), static_cast<int>(h), 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
    // CreateIconIndirect copies both bitmaps, so they are freed here even on success.
    DeleteObject(colour);
    if (mask) DeleteObject(mask);
    return UniqueIcon(icon);
}

}  // namespace od::shell
