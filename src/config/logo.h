#pragma once
// The program's logo, drawn: a rounded square in the program's teal with a light ring (the same
// artwork as the pages' logo.svg). The window icon and the program file's icon group are both
// drawn from it, so the icon's 32-pixel image and the default window icon are the same pixels.
// Depends on nothing but the standard library: the build's icon maker compiles it for the host.

#include <cstdint>
#include <vector>

namespace od::config {

// size by size pixels, 8-bit red, green, blue and alpha, row by row, top row first.
std::vector<std::uint8_t> logo_rgba(int size);

}  // namespace od::config
