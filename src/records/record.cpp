/*
 * Words the error messages of the record readers and carries file-system paths to and from UTF-8.
 * The text helpers keep no state and return new strings, which lets reads from text and from
 * parsed values report in the same words. Paths are read through the string codec and then
 * converted; on the way out the conversion may yield nothing, which fails the writer, or gives
 * null when a value tree is built.
 */
#include "records/record.h"

#include "base/text.h"

namespace od::json {

namespace detail {

// A count of zero would leave a bare "one of ", which is why unknown_name deals with that case
// before calling.
std::string names_text(const std::string_view* names, std::size_t count) {
    std::string out;
    if (count == 1) {
        out += '`';
        out += names[0];
        out += '`';
    } else if (count == 2) {
        out += '`';
        out += names[0];
        out += "` or `";
        out += names[1];
        out += '`';
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                out += ", ";
            }
            out += '`';
            out += names[i];
            out += '`';
        }
    }
    return out;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

namespace {
// "unknown <kind> `x`, expected ..." or, with nothing to expect, "..., there are no <kind>s".
std::string unknown_name(std::string_view kind, std::string_view text, const std::string_view* names,
                         std::size_t count) {
    // For kind "field", text "x" and the names a and b the result is: unknown field `x`, expected
    // `a` or `b`.
    std::string out = "unknown " + std::string(kind) + " `" + std::string(text) + "`, ";
    if (count == 0) {
        out += "there are no ";
        out += kind;
        out += 's';
    } else {
        out += "expected ";
        out += names_text(names, count);
    }
    return out;
}
}  // namespace

std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
    return unknown_name("field", key, names, count);
}

std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count) {
    return unknown_name("variant", text, names, count);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// length is the full number of elements found, not the surplus: three elements read into a pair
// give "invalid length 3, expected fewer elements in array".
std::string fewer_elements(std::size_t length) { return invalid_length(length, "fewer elements in array"); }

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

std::string struct_with_elements(std::string_view name, std::size_t count) {
    return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string array_of_length(std::size_t n) { return "an array of length " + std::to_string(n); }

std::string tuple_of_size(std::size_t n) { return "a tuple of size " + std::to_string(n); }

}  // namespace detail

bool ValueReader::invalid_type(std::string_view found, std::string_view expected) {
    // fail returns false, so a codec can report and leave in one return statement.
    return fail(invalid_type_text(found, expected));
}

bool ValueReader::invalid_value(std::string_view found, std::string_view expected) {
    return fail(invalid_value_text(found, expected));
}

// ---- file-system paths

std::optional<std::string> Codec<std::filesystem::path>::utf8(const std::filesystem::path& p) {
    const auto& native = p.native();
    std::string out;
    if constexpr (sizeof(std::filesystem::path::value_type) == 2) {
        // Windows: UTF-16, which may hold unpaired surrogates.
        out.reserve(native.size());
        for (std::size_t i = 0; i < native.size(); ++i) {
            std::uint32_t c = static_cast<std::uint16_t>(native[i]);
            // A high surrogate counts only together with a low one right after it; at the end of
            // the path, or before any other unit, the path has no UTF-8 text.
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (i + 1 >= native.size()) {
                    return std::nullopt;
                }
                std::uint32_t d = static_cast<std::uint16_t>(native[i + 1]);
                if (d < 0xDC00 || d > 0xDFFF) {
                    return std::nullopt;
                }
                // Each half carries ten bits: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 =
                // 0x1F600.
                c = (((c - 0xD800) << 10) | (d - 0xDC00)) + 0x10000;
                // Steps over the low half, which the next round would otherwise meet alone and
                // refuse.
                ++i;
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                return std::nullopt;
            }
            od::text::append_utf8(out, c);
        }
        return out;
    } else {
        // POSIX: bytes, which must already be UTF-8.
        // (Copied through iterators: this branch is compiled on Windows too, where native is wide.)
        std::string bytes(native.begin(), native.end());
        if (!od::text::is_valid_utf8(bytes)) {
            return std::nullopt;
        }
        return bytes;
    }
}

std::filesystem::path Codec<std::filesystem::path>::from_utf8(std::string_view text) {
    // The char8_t string tells the path constructor that the bytes are UTF-8; plain chars would be
    // taken in the platform's narrow encoding, which on Windows is often a code page.
    std::u8string u8(text.begin(), text.end());
    return std::filesystem::path(u8);
}

bool Codec<std::filesystem::path>::read(TextReader& r, std::filesystem::path& out) {
    std::string text;
    if (!Codec<std::string>::read(r, text)) {
        return false;
    }
    // The path is assigned only after the string was read, so a failed read leaves it as it was.
    out = from_utf8(text);
    return true;
}

bool Codec<std::filesystem::path>::read(const Value& v, std::filesystem::path& out, ValueReader& s) {
    std::string text;
    if (!Codec<std::string>::read(v, text, s)) {
        return false;
    }
    out = from_utf8(text);
    return true;
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& p) {
    auto text = utf8(p);
    if (!text) {
        w.fail("path contains invalid UTF-8 characters");
        // The null completes the member whose key is already written, so the writer's separators
        // stay in step although the output has failed.
        w.null();
        return;
    }
    w.value(std::string_view(*text));
}

Value Codec<std::filesystem::path>::to_value(const std::filesystem::path& p) {
    auto text = utf8(p);
    // No error can be reported from here, so a path without UTF-8 text becomes null.
    return text ? Value(std::move(*text)) : Value();
}

}  // namespace od::json
