#pragma once
// PackedAssetStore: the pages, style sheets, scripts, fonts and images packed into the program,
// each a brotli stream under its path ("/index.html", "/assets/..."), with the script and style
// hashes that the page security policy must name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace od::config {

struct PackedFile {
    std::string_view path;                 // begins with "/"
    std::span<const std::uint8_t> packed;  // brotli stream
};

struct PageHashes {
    std::string_view page;  // path of an HTML page
    std::span<const std::string_view> scripts;
    std::span<const std::string_view> styles;
};

// What the shell sends for one request of the browser view.
struct ServedAsset {
    std::string path;   // the stored path that answered
    std::string bytes;  // unpacked, or the stored brotli stream when brotli is set
    std::string mime_type;
    std::optional<std::string> security_policy;  // for HTML pages only
    bool brotli = false;                         // sent with "Content-Encoding: br"
};

// How a served file's bytes leave the store: unpacked here, or as stored for a browser view that
// unpacks brotli itself (the Windows program has no decoder of its own).
enum class Packing { unpacked, as_stored };

class PackedAssetStore {
public:
    PackedAssetStore() = default;
    PackedAssetStore(std::span<const PackedFile> files, std::span<const std::string_view> global_script_hashes,
                     std::span<const PageHashes> page_hashes);

    // Unpacks the file stored under the path; nothing when the path is absent. Unpacked anew on
    // every call: the store keeps no cache.
    std::optional<std::string> get(std::string_view path) const;
    bool contains(std::string_view path) const;
    std::span<const PackedFile> files() const { return files_; }

    // The global script hashes followed by the page's own script hashes; the page's style hashes.
    std::vector<std::string> script_hashes(std::string_view html_path) const;
    std::vector<std::string> style_hashes(std::string_view html_path) const;

    // Answers a request path of the program's page origin: the query and fragment are ignored, a
    // trailing "/" is dropped, the path is percent-decoded and an empty path means "index.html";
    // then the path itself, the path with ".html", the path with "/index.html" and finally
    // "index.html" are tried. HTML is served with base_policy extended by the page's hashes.
    // Nothing only when the store lacks "/index.html" too (or an entry is damaged).
    std::optional<ServedAsset> serve(std::string_view request_path, std::string_view base_policy,
                                     Packing packing = Packing::unpacked) const;

private:
    const PackedFile* find(std::string_view path) const;

    std::span<const PackedFile> files_;
    std::span<const std::string_view> global_script_hashes_;
    std::span<const PageHashes> page_hashes_;
};

// The MIME type the browser view is told for a stored path, by its extension.
std::string_view mime_type_for(std::string_view path);

// Percent-decodes a URL path; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// Adds sources to the directives of a policy text ("a b; c d;"), the directive appended at the end
// when the policy lacks it. Empty source lists leave the directive untouched.
std::string extend_policy(std::string_view policy, std::span<const std::string> script_sources,
                          std::span<const std::string> style_sources);

// The store of the pages built from frontend/ (generated at build time; Linux build only).
PackedAssetStore packed_pages();

}  // namespace od::config
