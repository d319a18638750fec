/*
 * Turns a second launch into bytes and back. decode_launch must read exactly the order
 * encode_launch writes, and it checks each length before using it.
 */
#include "shell/launch_codec.h"

#include <cstdint>

namespace od::shell {
namespace {

// Lowest byte first on any machine: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    // Without the unsigned cast, a byte from 0x80 up could be sign-extended.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
    in.remove_prefix(4);
    return true;
}

}  // namespace

std::string encode_launch(const SecondLaunch& launch) {
    std::string out;
    // The working folder counts as a text too: folder "/b" with the argument "a" gives count 2 and
    // 15 bytes.
    put_u32(out, static_cast<std::uint32_t>(launch.args.size() + 1));
    put_u32(out, static_cast<std::uint32_t>(launch.working_dir.size()));
    out += launch.working_dir;
    for (const auto& a : launch.args) {
        put_u32(out, static_cast<std::uint32_t>(a.size()));
        out += a;
    }
    return out;
}

std::optional<SecondLaunch> decode_launch(std::string_view in) {
    std::uint32_t count = 0;
    if (!get_u32(in, count) || count == 0 || count > max_launch_texts) return std::nullopt;
    SecondLaunch launch;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!get_u32(in, len) || len > in.size()) return std::nullopt;
        std::string text(in.substr(0, len));
        in.remove_prefix(len);
        if (i == 0) {
            launch.working_dir = std::move(text);
        } else {
            launch.args.push_back(std::move(text));
        }
    }
    // Bytes left over refuse the whole message.
    if (!in.empty()) return std::nullopt;
    return launch;
}

}  // namespace od::shell
