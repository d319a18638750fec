/*
 * Answers page requests from a table of brotli-packed files held in memory. serve turns a request
 * path into candidate stored paths, takes the first one that find knows, unpacks it unless the
 * caller wants the stored stream, and labels it through mime_type_for. For HTML it gathers the
 * page's script and style hashes and has extend_policy merge them into the caller's base policy.
 * The store holds only views of its tables and its methods are const, so calls need no particular
 * order.
 */
#include "config/asset_store.h"

#include "config/brotli.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace od::config {

// Only the spans are kept, so the arrays, and the paths, streams and hashes they view, must
// outlive the store and every copy of it.
PackedAssetStore::PackedAssetStore(std::span<const PackedFile> files,
                                   std::span<const std::string_view> global_script_hashes,
                                   std::span<const PageHashes> page_hashes)
    : files_(files), global_script_hashes_(global_script_hashes), page_hashes_(page_hashes) {}

// A linear scan for an exact, case-sensitive match, leading "/" included. The first of two equal
// paths wins, and the pointer refers into the caller's table.
const PackedFile* PackedAssetStore::find(std::string_view path) const {
    for (const PackedFile& f : files_) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

bool PackedAssetStore::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> PackedAssetStore::get(std::string_view path) const {
    const PackedFile* f = find(path);
    if (f == nullptr) return std::nullopt;
    // A damaged stream gives the same empty result as an absent path; contains tells the two
    // apart.
    return brotli_decompress(f->packed);
}

// A page without an entry still gets the global hashes. Several entries for one page add up, in
// table order.
std::vector<std::string> PackedAssetStore::script_hashes(std::string_view html_path) const {
    std::vector<std::string> out(global_script_hashes_.begin(), global_script_hashes_.end());
    for (const PageHashes& p : page_hashes_) {
        if (p.page == html_path) out.insert(out.end(), p.scripts.begin(), p.scripts.end());
    }
    return out;
}

std::vector<std::string> PackedAssetStore::style_hashes(std::string_view html_path) const {
    std::vector<std::string> out;
    for (const PageHashes& p : page_hashes_) {
        if (p.page == html_path) out.insert(out.end(), p.styles.begin(), p.styles.end());
    }
    return out;
}

std::optional<ServedAsset> PackedAssetStore::serve(std::string_view request_path, std::string_view base_policy,
                                                   Packing packing) const {
    std::string_view raw = request_path;
    // The cut comes before decoding, so an escaped "%3F" stays part of the file name instead of
    // starting a query.
    if (const auto cut = raw.find_first_of("?#"); cut != std::string_view::npos) raw = raw.substr(0, cut);
    while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);

    // A malformed escape does not fail the request: the undecoded text is looked up as it stands.
    std::string path = percent_decode(raw).value_or(std::string(raw));
    if (path.empty()) path = "index.html";

    // For "/pricing/" these are "/pricing", "/pricing.html", "/pricing/index.html" and
    // "/index.html". The last makes an unknown path answer with the start page.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const std::string& candidate : candidates) {
        const PackedFile* f = find(candidate);
        if (f == nullptr) continue;
        std::optional<std::string> bytes;
        if (packing == Packing::as_stored) {
            bytes.emplace(reinterpret_cast<const char*>(f->packed.data()), f->packed.size());
        } else {
            bytes = brotli_decompress(f->packed);
        }
        // A damaged entry ends the request here; the later candidates are not tried in its place.
        if (!bytes) return std::nullopt;
        // Type, path and hashes follow the candidate that answered, not the request, so a fallback
        // to the start page is labelled as HTML.
        ServedAsset served{candidate, std::move(*bytes), std::string(mime_type_for(candidate)), std::nullopt,
                           packing == Packing::as_stored};
        // A prefix test, because the table's HTML types carry a charset suffix.
        if (served.mime_type.starts_with("text/html")) {
            const std::vector<std::string> scripts = script_hashes(candidate);
            const std::vector<std::string> styles = style_hashes(candidate);
            served.security_policy = extend_policy(base_policy, scripts, styles);
        }
        return served;
    }
    return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext(path.substr(dot + 1));
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Kind {
        std::string_view ext, mime;
    };
    // Static storage and literals keep the returned view valid after the call.
    static constexpr Kind kinds[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"map", "application/json"},
    };
    for (const Kind& k : kinds) {
        if (k.ext == ext) return k.mime;
    }
    return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: in "a%4" the "%" is at 1, and 1 + 2 reaches the size 3, so the
        // text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]);
        const int lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own increment then steps past the
        // last digit.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Splits the policy into directives, appends the sources to the matching ones and joins them
// again, keeping their order. The text comes out normalised: one blank between directives and ";"
// after each.
std::string extend_policy(std::string_view policy, std::span<const std::string> script_sources,
                          std::span<const std::string> style_sources) {
    struct Directive {
        std::string name;
        std::string body;  // "name src src"
    };
    std::vector<Directive> directives;
    std::size_t pos = 0;
    while (pos < policy.size()) {
        std::size_t end = policy.find(';', pos);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) {
            // Without a blank, sp is npos and the whole part becomes the name, so a directive
            // without sources is kept.
            const auto sp = part.find(' ');
            directives.push_back({std::string(part.substr(0, sp)), std::string(part)});
        }
        pos = end + 1;
    }
    auto add = [&](std::string_view name, std::span<const std::string> sources) {
        if (sources.empty()) return;
        // Names are compared exactly, and a repeated directive is extended only at its first
        // occurrence.
        auto it = std::ranges::find(directives, name, &Directive::name);
        if (it == directives.end()) {
            directives.push_back({std::string(name), std::string(name)});
            // push_back may have moved the elements, so the iterator is taken afresh.
            it = std::prev(directives.end());
        }
        for (const std::string& s : sources) it->body += " " + s;
    };
    add("script-src", script_sources);
    add("style-src", style_sources);

    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += ' ';
        out += d.body;
        out += ';';
    }
    return out;
}

}  // namespace od::config
