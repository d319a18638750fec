/*
 * Unpacks a whole brotli stream in memory with the brotli library's streaming decoder, collecting
 * the output through a fixed buffer because the unpacked size is not known beforehand.
 */
#include "config/brotli.h"

#include <brotli/decode.h>

#include <memory>

namespace od::config {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> packed) {
    // The deleter frees the decoder on every return path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = packed.data();
    std::size_t avail_in = packed.size();
    std::uint8_t buffer[16384];
    for (;;) {
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Appended before the result is examined, since the final call can deliver bytes too.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        // Input left over after the end of the stream counts as damage.
        if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // error, or the input ended before the stream did
    }
}

}  // namespace od::config
