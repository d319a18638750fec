#include "platform/fake/powershell_capture.h"

#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "base/text.h"
#include "platform/powershell.h"

namespace od::platform {

namespace {

bool same_ascii_blind(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

bool is_powershell(const Program& program) {
    const std::string name = program_short_name(program);
    return same_ascii_blind(name, "powershell") || same_ascii_blind(name, "pwsh");
}

std::optional<std::string> decode_encoded_command(std::string_view text) {
    auto bytes = od::text::base64_decode(text);
    if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    }
    return od::text::utf16_to_utf8_lossy(units);
}

// A script file a test names, read by the platform's capped regular-file reader (a FIFO a test
// planted must not block).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto text = read_file_capped(path, 16u << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The test program and the test it was told to run, for the check's messages.
std::string origin() {
#ifdef _WIN32
    return "a Windows test program";
#else
    auto line = read_whole("/proc/self/cmdline");
    if (!line) return "unknown test program";
    std::replace(line->begin(), line->end(), '\0', ' ');
    return *line;
#endif
}

// Written whole before it counts (write_file_atomic), so parallel tests that run the same script
// never leave half a file.
void write_once(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    (void)write_file_atomic(path, bytes);
}

}  // namespace

std::optional<std::string> powershell_script_of(const ProcessRequest& request) {
    if (!is_powershell(request.program)) return std::nullopt;
    const auto& args = request.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (same_ascii_blind(a, "-Command") || same_ascii_blind(a, "-c")) {
            if (i + 1 >= args.size()) return std::nullopt;
            if (args[i + 1] == "-") return request.stdin_bytes;
            // PowerShell joins everything after -Command with blanks into one script.
            std::string script = args[i + 1];
            for (std::size_t j = i + 2; j < args.size(); ++j) script += " " + args[j];
            return script;
        }
        if (same_ascii_blind(a, "-EncodedCommand") || same_ascii_blind(a, "-ec")) {
            if (i + 1 >= args.size()) return std::nullopt;
            return decode_encoded_command(args[i + 1]);
        }
        if (same_ascii_blind(a, "-File") || same_ascii_blind(a, "-f")) {
            if (i + 1 >= args.size()) return std::nullopt;
            auto text = read_whole(path_from_utf8(args[i + 1]));
            if (!text) return std::nullopt;
            return std::string(strip_byte_order_marks(*text));
        }
    }
    return std::nullopt;
}

void capture_powershell_script(const ProcessRequest& request) {
    const char* dir = std::getenv("OD_POWERSHELL_CAPTURE_DIR");
    if (dir == nullptr || *dir == '\0') return;
    auto script = powershell_script_of(request);
    if (!script) return;
    char name[17];
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t h = fnv1a(*script);
    for (int i = 15; i >= 0; --i, h >>= 4) name[i] = kHex[h & 0xF];
    name[16] = '\0';
    const std::filesystem::path folder = path_from_utf8(dir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    write_once(folder / (std::string(name) + ".ps1"), *script);
    write_once(folder / (std::string(name) + ".origin"), origin());
}

}  // namespace od::platform
