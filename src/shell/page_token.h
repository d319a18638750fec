#pragma once
// The token a window's top-level document proves its calls with: 32 hexadecimal digits from the
// system's random source, made afresh for every document by the platform layer.

#include <string>

namespace od::shell {

std::string new_page_token();

}  // namespace od::shell
