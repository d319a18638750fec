#pragma once
// Putting outside text into a PowerShell script as data.
//
// PowerShell ends a single-quoted string at any of five quote characters: the apostrophe
// (U+0027) and the typographic quotes U+2018, U+2019, U+201A and U+201B. Doubling only the
// apostrophe would let a typographic quote close the literal and turn the rest of the text
// into script. Inside a single-quoted literal nothing else is special (no `$`, no backtick).

#include <string>
#include <string_view>

namespace od::platform {

// The text as a PowerShell single-quoted literal, quotes included: every one of the five quote
// characters is doubled (each doubled one stands for itself). The text is UTF-8; ill-formed
// sequences pass through unchanged and cannot form a quote character.
std::string ps_quote(std::string_view text);

}  // namespace od::platform
