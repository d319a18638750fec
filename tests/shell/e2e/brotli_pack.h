#pragma once
// Page bytes packed the way the asset packer stores them, for the tests and the benchmark that
// serve pages of their own through the real web view.

#include <brotli/encode.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace od::shell::e2e {

inline std::vector<std::uint8_t> pack(std::string_view bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
    out.resize(size);
    return out;
}

}  // namespace od::shell::e2e
