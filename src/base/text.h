#pragma once
// Text helpers shared by every layer: UTF-8 checks and lossy decoding, UTF-16 both ways,
// OEM code-page decoding of console-tool output, Base64, hex and the Unicode classes and
// case mappings that the program's parsers rely on. All strings are UTF-8 unless a type says
// otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16; ill-formed input is first decoded lossily, so the result is always well formed.
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// As utf16_to_utf8_lossy, after trimming NUL characters from both ends (the way Windows fills
// fixed-size buffers).
std::string utf16_to_utf8_trimmed(std::u16string_view utf16);

// RFC 4648 Base64 with the standard alphabet and '=' padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: padded, canonical, no white space; nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex_lower(std::string_view bytes);

// Decodes console-tool output. On Windows this is the system's OEM code page; elsewhere the code
// page chosen with set_oem_code_page (437 unless set). Bytes that the code page cannot map
// become U+FFFD.
std::string decode_oem(std::string_view bytes);
// As decode_oem, but nothing when the system has no conversion for the bytes at all (Windows
// answers no length for them; elsewhere the code page is unknown), so the caller picks its own
// fallback. Empty bytes give the empty text.
std::optional<std::string> try_decode_oem(std::string_view bytes);
// Only consulted where there is no system OEM code page to ask (not on Windows).
void set_oem_code_page(unsigned code_page);
unsigned oem_code_page();
// Decodes bytes in an explicit code page (437, 850, 1252, ...); unknown code pages and unmappable
// bytes give U+FFFD for each non-ASCII byte.
std::string decode_code_page(std::string_view bytes, unsigned code_page);

// Full Unicode lower-casing (one-to-many mappings, final sigma), not language-specific.
std::string to_lower(std::string_view utf8);

// ASCII letters lowered, every other byte kept: how Windows compares the names of files,
// programs and keys that are plain ASCII, without pulling in the Unicode tables.
std::string ascii_lower(std::string_view text);
// Full Unicode upper-casing (one-to-many mappings such as "ß" to "SS"), not language-specific.
// Ill-formed input is decoded lossily first.
std::string to_upper(std::string_view utf8);

bool is_white_space(char32_t c);   // Unicode White_Space
bool is_alphabetic(char32_t c);    // Unicode Alphabetic
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
// False for control, format, surrogate, private-use, unassigned and separator characters other
// than the ASCII space: what a quoted, escaped rendering writes as \u{...}.
bool is_printable(char32_t c);

// Equal when the bytes are, ASCII letters compared without regard to case (the way Windows
// compares service names, registry value names and tool output words).
bool equals_ascii_ignore_case(std::string_view a, std::string_view b);

// Removes Unicode White_Space from both ends.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// The text cut to at most max_bytes without splitting a UTF-8 sequence: a character that does not
// fit whole is left out. The text itself when it is short enough.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// Appends the UTF-8 form of one scalar value (a surrogate or value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

#ifdef _WIN32
// Conversions for the wide-character Win32 calls (wchar_t is UTF-16 there).
inline std::wstring to_wide(std::string_view utf8) {
    const std::u16string s = utf8_to_utf16(utf8);
    return std::wstring(s.begin(), s.end());
}
inline std::string from_wide(std::wstring_view wide) {
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}
inline std::string from_wide_trimmed(std::wstring_view wide) {
    return utf16_to_utf8_trimmed(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}
#endif

// The first `count` characters (Unicode scalar values) of a UTF-8 text, or all of it when it has
// fewer; never cuts inside a character. Ill-formed bytes count one character each and are kept.
std::string collect_chars(std::string_view utf8, std::size_t count);

// A signed 32-bit integer as tools print it: an optional sign and decimal digits, nothing else
// (no blanks), or nothing when it does not fit.
std::optional<std::int32_t> parse_i32(std::string_view text);

// The hexadecimal number after the first "0x" of a line (lowercase x only), as powercfg prints
// setting indexes: its digits up to the first other character; nothing when no digit follows or
// the number does not fit 32 bits.
std::optional<std::uint32_t> parse_hex_after_0x(std::string_view line);

// The lines of a tool's output, split at '\n', each without a trailing '\r'. What follows the last
// '\n' is a line too, empty or not, so "" and "a\n" both end with an empty line.
std::vector<std::string_view> lines(std::string_view output);

// Decodes the scalar values of a UTF-8 text one at a time, giving U+FFFD for each maximal
// ill-formed subpart.
class Utf8Decoder {
public:
    explicit Utf8Decoder(std::string_view bytes) : bytes_(bytes) {}
    bool done() const { return pos_ >= bytes_.size(); }
    // Position of the next undecoded byte.
    std::size_t position() const { return pos_; }
    // Precondition: !done().
    char32_t next();

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

}  // namespace od::text
