/*
 * Builds the token from 32 draws of std::random_device, each giving one digit from its low four
 * bits.
 */
#include "shell/page_token.h"

#include <random>

namespace od::shell {

std::string new_page_token() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
    return out;
}

}  // namespace od::shell
