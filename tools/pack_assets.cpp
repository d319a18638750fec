// Build-time packer of the pages: reads the built frontend folder, stores every file as a brotli
// stream under its path and writes a C++ source that defines od::config::packed_pages().
//
//   pack_assets <dist folder> <output .cpp> [--global-script <file>]...
//
// The hashes of the inline scripts and styles of each HTML page, and those of the scripts that the
// shell injects into every page (--global-script), go with the store for the page security policy.

#include "config/sha256.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Bodies of the inline elements <tag ...>body</tag> that have no src attribute.
std::vector<std::string> inline_bodies(const std::string& html, const std::string& tag) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    const std::string open = "<" + tag;
    const std::string close = "</" + tag;
    std::size_t pos = 0;
    while ((pos = low.find(open, pos)) != std::string::npos) {
        const std::size_t after = pos + open.size();
        if (after < low.size() && low[after] != '>' && !std::isspace(static_cast<unsigned char>(low[after]))) {
            pos = after;
            continue;
        }
        const std::size_t head_end = low.find('>', after);
        if (head_end == std::string::npos) break;
        const std::string head = low.substr(after, head_end - after);
        const std::size_t body_end = low.find(close, head_end + 1);
        if (body_end == std::string::npos) break;
        const bool external = head.find("src=") != std::string::npos;
        const std::string body = html.substr(head_end + 1, body_end - head_end - 1);
        if (!external && !body.empty()) out.push_back(body);
        pos = body_end + close.size();
    }
    return out;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: pack_assets <dist> <out.cpp> [--global-script file]...\n";
        return 2;
    }
    try {
        const fs::path dist = argv[1];
        const fs::path out_path = argv[2];
        std::vector<std::string> global_hashes;
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) == "--global-script" && i + 1 < argc) {
                global_hashes.push_back(od::config::policy_hash(read_file(argv[++i])));
            } else {
                throw std::runtime_error(std::string("unknown argument ") + argv[i]);
            }
        }

        std::map<std::string, std::string> files;  // path -> bytes, sorted
        for (const auto& entry : fs::recursive_directory_iterator(dist)) {
            if (!entry.is_regular_file()) continue;
            std::string rel = fs::relative(entry.path(), dist).generic_string();
            files["/" + rel] = read_file(entry.path());
        }
        if (!files.contains("/index.html")) throw std::runtime_error("the page build has no index.html");

        std::map<std::string, std::size_t> blob_of_content;  // identical files share one stored stream
        std::vector<std::string> blobs;
        std::vector<std::pair<std::string, std::size_t>> entries;
        struct Page {
            std::string path;
            std::vector<std::string> scripts, styles;
        };
        std::vector<Page> pages;
        for (const auto& [path, bytes] : files) {
            auto [it, fresh] = blob_of_content.try_emplace(bytes, blobs.size());
            if (fresh) blobs.push_back(compress(bytes));
            entries.emplace_back(path, it->second);
            if (path.ends_with(".html")) {
                Page page{path, {}, {}};
                for (const auto& b : inline_bodies(bytes, "script")) page.scripts.push_back(od::config::policy_hash(b));
                for (const auto& b : inline_bodies(bytes, "style")) page.styles.push_back(od::config::policy_hash(b));
                pages.push_back(std::move(page));
            }
        }

        std::ostringstream o;
        o << "// Generated by tools/pack_assets from the page build. Do not edit.\n"
          << "#include \"config/asset_store.h\"\n\n#include <cstdint>\n\nnamespace od::config {\nnamespace {\n\n";
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            o << "constexpr std::uint8_t blob" << i << "[] = {";
            for (std::size_t j = 0; j < blobs[i].size(); ++j) {
                if (j % 24 == 0) o << "\n ";
                o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(blobs[i][j])) << ',';
            }
            o << "\n};\n";
        }
        o << "\nconstexpr PackedFile files[] = {\n";
        for (const auto& [path, blob] : entries) o << "    {" << cpp_string(path) << ", blob" << blob << "},\n";
        o << "};\n\n";
        o << "constexpr std::string_view global_script_hashes[] = {\n";
        for (const auto& h : global_hashes) o << "    " << cpp_string(h) << ",\n";
        if (global_hashes.empty()) o << "    \"\",\n";
        o << "};\n\n";
        for (std::size_t i = 0; i < pages.size(); ++i) {
            for (const char* kind : {"scripts", "styles"}) {
                const auto& list = std::string(kind) == "scripts" ? pages[i].scripts : pages[i].styles;
                if (list.empty()) continue;
                o << "constexpr std::string_view page" << i << "_" << kind << "[] = {";
                for (const auto& h : list) o << cpp_string(h) << ", ";
                o << "};\n";
            }
        }
        o << "\nconst PageHashes page_hashes[] = {\n";
        for (std::size_t i = 0; i < pages.size(); ++i) {
            o << "    {" << cpp_string(pages[i].path) << ", ";
            o << (pages[i].scripts.empty() ? std::string("{}") : "page" + std::to_string(i) + "_scripts") << ", ";
            o << (pages[i].styles.empty() ? std::string("{}") : "page" + std::to_string(i) + "_styles") << "},\n";
        }
        o << "};\n\n}  // namespace\n\nPackedAssetStore packed_pages() {\n"
          << "  return PackedAssetStore(files, std::span(global_script_hashes, " << global_hashes.size()
          << "), page_hashes);\n}\n\n}  // namespace od::config\n";

        // Write only on change, so that an unchanged page build does not recompile the program.
        const std::string text = o.str();
        if (!fs::exists(out_path) || read_file(out_path) != text) {
            std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out) throw std::runtime_error("cannot write " + out_path.string());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pack_assets: " << e.what() << "\n";
        return 1;
    }
}
