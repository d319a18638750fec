/*
 * Converts text between UTF-8, UTF-16, code pages, Base64 and hex, and classifies, re-cases, trims
 * and parses it. UTF-8 reading rests on decode_step, which Utf8Decoder wraps for loops over scalar
 * values, and append_utf8 is the matching writer. Code-page bytes go through a platform
 * conversion, MultiByteToWideChar on Windows and iconv elsewhere, with an ASCII-only fallback when
 * that gives nothing. Character classes and case mappings are binary searches in the included
 * Unicode tables, which therefore have to stay sorted. The one piece of shared mutable state is
 * the atomic OEM code page; the functions that return string views point into their argument, so
 * the caller must keep that text alive.
 */
#include "base/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace od::text {

namespace {

// An inclusive range: a single code point has first equal to last.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// One character and the one to three characters it maps to; a shorter mapping is ended by a 0
// entry, where append_mapped stops.
struct CaseMapping {
    char32_t from;
    char32_t to[3];
};

#include "base/unicode_tables.inc"

// Needs ranges that are sorted and do not overlap, because just one of them is tested: the last
// that starts at or before c. With ranges 10-20 and 30-40, looking up 25 finds 30-40 as the first
// that starts later, steps back to 10-20 and fails since 25 is past 20.
template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    // The begin test must come first: when c lies before the first range there is no previous
    // element to step back to.
    return it != std::begin(table) && c <= std::prev(it)->last;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at pos following the well-formed byte sequences of Unicode's table
// 3-7. On an ill-formed sequence, consumes its maximal subpart (at least one byte) and reports
// failure.
std::size_t decode_step(std::string_view s, std::size_t pos, char32_t& out, bool& ok) {
    // The caller must pass pos inside s, since the first byte is read unchecked. The cast avoids
    // negative values, which would break the range comparisons below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    ok = true;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t need;
    // The allowed range for the next continuation byte. Some lead bytes narrow it for the second
    // byte of the sequence.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ok = false;
        out = kReplacement;
        return 1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size() || byte(pos + i) < lo || byte(pos + i) > hi) {
            ok = false;
            out = kReplacement;
            // Consumes the bytes accepted so far but not the offending one, which may start a
            // character of its own. For E2 82 41 the result is 2, so the next step still decodes
            // the letter A.
            return i;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
        // The narrowed range applied to the second byte alone; later ones may be anything from
        // 0x80 to 0xBF.
        lo = 0x80;
        hi = 0xBF;
    }
    out = value;
    return need + 1;
}

// Gives random access to the characters, which the look-around of sigma_is_final needs. Each
// character takes at least one byte, so the byte count is enough room.
std::u32string decode_all(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    Utf8Decoder d(utf8);
    while (!d.done()) out.push_back(d.next());
    return out;
}

// What an unknown code page decodes to: ASCII stays, everything else is unreadable.
std::string ascii_or_replacement(std::string_view bytes) {
    // Works byte by byte, since character boundaries in an unknown code page cannot be told: a
    // two-byte character with both bytes above 0x7F yields two U+FFFD.
    std::string out;
    for (char ch : bytes) {
        if (static_cast<unsigned char>(ch) < 0x80)
            out.push_back(ch);
        else
            append_utf8(out, kReplacement);
    }
    return out;
}

// Atomic, so that one thread may set the code page while another decodes without a data race.
std::atomic<unsigned> g_oem_code_page{437};

}  // namespace

// The ok flag can be dropped because decode_step has already put U+FFFD in c on failure. Its
// result is at least 1, so a loop on done() comes to an end.
char32_t Utf8Decoder::next() {
    char32_t c;
    bool ok;
    pos_ += decode_step(bytes_, pos_, c, ok);
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    // Must precede the length choice, which would otherwise encode surrogates and oversized values
    // as ill-formed bytes.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // For U+20AC the three bytes are E2 (top four bits, 2), 82 (middle six, 2) and AC (low
        // six, 0x2C).
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // A shortcut for ASCII, which needs no sequence check.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t c;
        bool ok;
        pos += decode_step(bytes, pos, c, ok);
        // The flag decides, not the decoded value: a text may properly contain U+FFFD itself.
        if (!ok) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // The extra room is only a guess: a replaced byte can grow to the three bytes of U+FFFD, and
    // the string grows further if needed.
    out.reserve(bytes.size() + 8);
    Utf8Decoder d(bytes);
    while (!d.done()) append_utf8(out, d.next());
    return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    Utf8Decoder d(utf8);
    while (!d.done()) {
        char32_t c = d.next();
        if (c >= 0x10000) {
            // Values above the 16-bit range are split into two ten-bit halves. U+1F600 less
            // 0x10000 is 0xF600, whose upper bits 0x3D give 0xD83D and lower bits 0x200 give
            // 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // Pairs a high surrogate only with a low one directly after it; the length test comes
        // before the read of the next unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            // Skips the low surrogate just used, which would otherwise be written again as U+FFFD.
            ++i;
        }
        append_utf8(out, c);  // a lone surrogate comes out as U+FFFD
    }
    return out;
}

std::string utf16_to_utf8_trimmed(std::u16string_view utf16) {
    const auto first = utf16.find_first_not_of(u'\0');
    // A buffer of nothing but NULs, or an empty one, ends here; the length computed below would be
    // meaningless for npos. NULs between other characters are kept.
    if (first == std::u16string_view::npos) return {};
    const auto last = utf16.find_last_not_of(u'\0');
    return utf16_to_utf8_lossy(utf16.substr(first, last - first + 1));
}

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three input bytes: 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through unsigned char first, so that a byte from 0x80 up does not spread sign bits over
    // its neighbours when the three are combined.
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left fills two characters, the second padded with zero bits: "M" (0x4D) gives the
    // indexes 19 and 16, so "TQ==".
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty string, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char ch = text[i + k];
            // Padding counts only in the last two places of the last group. Any other '=' falls
            // through to base64_value, which rejects it.
            if (ch == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = base64_value(ch);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                                std::uint32_t(v[3]);
        // Bits that the padding drops must be zero, so that every byte string has one encoding.
        if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        // With one '=' two bytes are kept, so only the low eight bits must be zero. The two-'='
        // test before it turns down "TR==", where R leaves 0x1000 set, while "TQ==" passes.
        if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // The unsigned value keeps the index within the sixteen digits; a negative char would
        // index outside the table.
        const auto b = static_cast<unsigned char>(ch);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

void set_oem_code_page(unsigned code_page) { g_oem_code_page.store(code_page); }
unsigned oem_code_page() { return g_oem_code_page.load(); }

namespace {

// nullopt when the system has no conversion for these bytes from that code page.
std::optional<std::string> try_decode_code_page(std::string_view bytes, unsigned code_page);

}  // namespace

std::string decode_code_page(std::string_view bytes, unsigned code_page) {
    // The fallback replaces the whole result, so a failed conversion leaves no partial text
    // behind.
    auto text = try_decode_code_page(bytes, code_page);
    return text ? std::move(*text) : ascii_or_replacement(bytes);
}

#ifdef _WIN32

namespace {

std::optional<std::string> try_decode_code_page(std::string_view bytes, unsigned code_page) {
    // Handled apart because MultiByteToWideChar fails on a length of 0, which would look like a
    // missing conversion.
    if (bytes.empty()) return std::string();
    // The length parameter is an int, so a larger size would not survive the cast below.
    if (bytes.size() > 0x7FFFFFFF) return std::nullopt;
    const int in_len = static_cast<int>(bytes.size());
    // The first call, without an output buffer, only asks how many wide characters are needed; the
    // second fills a buffer of that size.
    const int needed = MultiByteToWideChar(code_page, 0, bytes.data(), in_len, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    const int written = MultiByteToWideChar(code_page, 0, bytes.data(), in_len, wide.data(), needed);
    if (written <= 0) return std::nullopt;
    wide.resize(static_cast<std::size_t>(written));
    // wchar_t holds one UTF-16 unit on Windows, so the buffer can be read as char16_t without
    // copying.
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace

std::string decode_oem(std::string_view bytes) { return decode_code_page(bytes, CP_OEMCP); }
std::optional<std::string> try_decode_oem(std::string_view bytes) { return try_decode_code_page(bytes, CP_OEMCP); }

#else

namespace {

std::optional<std::string> try_decode_code_page(std::string_view bytes, unsigned code_page) {
    if (bytes.empty()) return std::string();
    const std::string name = "CP" + std::to_string(code_page);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    // iconv_open reports failure as -1, not null; that is the case of a code page iconv does not
    // know.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::vector<char> buffer(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // iconv moves in and in_left forward itself, so each pass goes on where the last one stopped,
    // with the buffer empty again.
    while (in_left > 0) {
        char* o = buffer.data();
        std::size_t o_left = buffer.size();
        const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        // Must come before the error check: iconv may have converted good bytes before it stopped,
        // and they belong ahead of the U+FFFD.
        out.append(buffer.data(), buffer.size() - o_left);
        if (rc == static_cast<std::size_t>(-1)) {
            // E2BIG means only that the buffer is full. Its contents are already saved, so no
            // input is skipped.
            if (errno == E2BIG) continue;
            // A byte the code page does not define (or a cut multi-byte sequence): mark it and
            // go on with the next one.
            append_utf8(out, kReplacement);
            // Without this step iconv would stop at the same byte again and the loop would not
            // end.
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string decode_oem(std::string_view bytes) { return decode_code_page(bytes, oem_code_page()); }
std::optional<std::string> try_decode_oem(std::string_view bytes) {
    return try_decode_code_page(bytes, oem_code_page());
}

#endif

bool is_white_space(char32_t c) {
    // Space and the controls from tab to carriage return; for ASCII the table is not searched.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return in_table(kWhiteSpace, c);
}

bool is_alphabetic(char32_t c) {
    // Setting bit 0x20 folds capitals onto small letters. The neighbours stay outside: '@' becomes
    // '`', just below 'a', and '[' becomes '{', just above 'z'.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return in_table(kAlphabetic, c);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return in_table(kNumeric, c);
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_printable(char32_t c) {
    // 0x7F is the control character DEL, hence the exclusive upper bound.
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    return in_table(kPrintable, c);
}

namespace {

bool is_cased(char32_t c) { return in_table(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_table(kCaseIgnorable, c); }

// Final_Sigma: a cased letter comes before (past any case-ignorable ones) and none after.
bool sigma_is_final(const std::u32string& text, std::size_t i) {
    bool cased_before = false;
    // Tests k before lowering it, so the unsigned index does not wrap and a sigma at position 0
    // runs no pass at all.
    for (std::size_t k = i; k-- > 0;) {
        if (is_case_ignorable(text[k])) continue;
        cased_before = is_cased(text[k]);
        break;
    }
    if (!cased_before) return false;
    // The first character that is not case-ignorable decides; reaching the end of the text means
    // nothing cased follows.
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (is_case_ignorable(text[k])) continue;
        return !is_cased(text[k]);
    }
    return true;
}

// Needs the table sorted by its from field. Null means that there is no entry, and the callers
// then keep the character as it is.
template <std::size_t N>
const CaseMapping* find_mapping(const CaseMapping (&table)[N], char32_t c) {
    auto it = std::lower_bound(std::begin(table), std::end(table), c,
                               [](const CaseMapping& m, char32_t v) { return m.from < v; });
    if (it == std::end(table) || it->from != c) return nullptr;
    return &*it;
}

void append_mapped(std::string& out, const CaseMapping& m) {
    for (char32_t t : m.to) {
        if (t == 0) break;
        append_utf8(out, t);
    }
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    // Decoded whole at the start, because the form of a sigma depends on the characters around it.
    const std::u32string text = decode_all(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else if (c == 0x3A3) {
            // Capital sigma has two small forms: "ΟΔΟΣ" ends in U+03C2, while a sigma within a
            // word becomes U+03C3.
            append_utf8(out, sigma_is_final(text, i) ? 0x3C2 : 0x3C3);
        } else if (const CaseMapping* m = find_mapping(kLower, c)) {
            append_mapped(out, *m);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::string to_upper(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Upper-casing here looks at one character at a time, so it can decode as it goes, unlike
    // to_lower.
    Utf8Decoder d(utf8);
    while (!d.done()) {
        const char32_t c = d.next();
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
        } else if (const CaseMapping* m = find_mapping(kUpper, c)) {
            append_mapped(out, *m);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::string_view trim_start(std::string_view utf8) {
    Utf8Decoder d(utf8);
    while (!d.done()) {
        // Remembered before next() moves on, so that the result starts with the first character
        // that is not white space.
        const std::size_t at = d.position();
        if (!is_white_space(d.next())) return utf8.substr(at);
    }
    return utf8.substr(utf8.size());
}

std::string_view trim_end(std::string_view utf8) {
    // The decoder only moves forward, so the whole text is scanned and end follows the last
    // character that is not white space. For "a b " it goes to 1, then 3, giving "a b"; with white
    // space alone it stays 0.
    std::size_t end = 0;
    Utf8Decoder d(utf8);
    while (!d.done()) {
        if (!is_white_space(d.next())) end = d.position();
    }
    return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return utf8;
    // Step back over at most three continuation bytes to the lead byte of the cut character;
    // a longer run is not UTF-8 anyway and is cut where it stands.
    std::size_t end = max_bytes;
    // Reading utf8[end] is within bounds because the text is longer than max_bytes here. Cutting
    // "aé" (3 bytes) at 2 lands on the second byte of "é", steps back to 1 and returns "a".
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80; ++back) --end;
    if ((static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) end = max_bytes;
    return utf8.substr(0, end);
}

std::string collect_chars(std::string_view utf8, std::size_t count) {
    Utf8Decoder decoder(utf8);
    // Only the decoder's position matters; the values are dropped and the original bytes copied,
    // so ill-formed ones are not replaced.
    for (std::size_t taken = 0; taken < count && !decoder.done(); ++taken) decoder.next();
    return std::string(utf8.substr(0, decoder.position()));
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Reached after the sign is removed, so a lone "+" or "-" is refused as well as empty text.
    if (text.empty()) return std::nullopt;
    // Counted in 64 bits so that one more than the largest int32 can still become its lowest.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked at each digit, so that a long run of digits cannot overflow the 64-bit value.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    // Turns down 2147483648 without a minus sign; "-2147483648" is already negative here and
    // passes.
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::uint32_t> parse_hex_after_0x(std::string_view line) {
    // Only the first "0x" counts: if no digit follows it, the result is nothing even when a later
    // one has digits. A line ending in "0x0000001e" gives 30.
    auto at = line.find("0x");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 2; i < line.size(); ++i) {
        char c = line[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<std::uint64_t>(d);
        ++digits;
        // Tested inside the loop, which keeps the 64-bit value from overflowing. Leading zeros do
        // no harm, since the value is limited and not the number of digits.
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    // Tells "0x" without digits from "0x0", as both leave value at 0.
    if (digits == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string_view> lines(std::string_view output) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        // find gives npos when no '\n' is left; the minimum turns that into the end of the text,
        // which marks the last line.
        const std::size_t end = std::min(output.find('\n', start), output.size());
        std::string_view line = output.substr(start, end - start);
        // Removes a single '\r': "a\r\nb" gives "a" and "b", but "a\r\r\n" keeps one.
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == output.size()) return out;
        start = end + 1;
    }
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Must come before the loop, which indexes b by the length of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Changes bytes in place and leaves those from 0x80 up alone, so the length stays the same
        // and UTF-8 sequences stay whole.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace od::text
