/*
 * Turns programs and paths into text for messages, works out where a system tool lives below the
 * Windows folder, and splits a byte stream into lines. A tool name must pass as a plain file name
 * before a path is built from it. Time-out messages join a program's display name with the
 * formatted limit. The line reader keeps unread bytes between calls and pulls more through
 * read_some, which a derived class supplies. The system tool runner takes its tools folder from
 * the environment.
 */
#include "platform/process.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace od::platform {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool ends_with_exe(std::string_view name) { return name.size() >= 4 && iequals(name.substr(name.size() - 4), ".exe"); }

// Tools that do not live directly in System32, relative to the Windows folder.
struct ToolPlace {
    std::string_view name;
    std::string_view relative;
};
// Names carry ".exe" because system_tool_location adds it before comparing; a tool not listed here
// is placed directly in System32.
constexpr ToolPlace kSpecialPlaces[] = {
    {"powershell.exe", "System32/WindowsPowerShell/v1.0/powershell.exe"},
    {"wmic.exe", "System32/wbem/WMIC.exe"},
    {"explorer.exe", "explorer.exe"},
    {"regedit.exe", "regedit.exe"},
    {"hh.exe", "hh.exe"},
};

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t string makes the path constructor read the bytes as UTF-8; plain char would mean
    // the native narrow encoding on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    return od::text::from_wide(path.native());
#else
    return od::text::utf8_lossy(path.native());
#endif
}

std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& wide = path.native();
    std::u16string units(wide.begin(), wide.end());
    std::string utf8 = od::text::utf16_to_utf8_lossy(units);
    // Converting back shows whether anything was replaced: a lone surrogate has no UTF-8 form, so
    // it cannot return as the same unit.
    if (od::text::utf8_to_utf16(utf8) != units) return std::nullopt;
    return utf8;
#else
    std::string bytes = path.native();
    if (!od::text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
#endif
}

// Reached when a runner does not override it: the caller gets a refusal and nothing is started.
std::expected<std::unique_ptr<TreeChild>, ProcessError> ProcessRunner::spawn_tree(const ProcessRequest& request) {
    return std::unexpected(ProcessError{
        ProcessErrorKind::refused, program_display_name(request.program) + " cannot be watched with its helpers here"});
}

std::string program_display_name(const Program& program) {
    if (const auto* tool = std::get_if<SystemTool>(&program)) return tool->name;
    return path_to_utf8(std::get<ProgramPath>(program).path);
}

std::string program_short_name(const Program& program) {
    std::string name;
    if (const auto* tool = std::get_if<SystemTool>(&program)) {
        name = tool->name;
    } else {
        name = path_to_utf8(std::get<ProgramPath>(program).path.filename());
    }
    if (ends_with_exe(name)) name.resize(name.size() - 4);
    return name;
}

bool is_plain_tool_name(std::string_view name) {
    // A name made of dots alone, such as "..", could lead to a folder instead of a file.
    if (name.empty() || name.find_first_not_of('.') == std::string_view::npos) return false;
    for (char c : name) {
        // Without the unsigned value, UTF-8 bytes from 0x80 up could be negative and be refused as
        // control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
    }
    return true;
}

std::expected<std::filesystem::path, std::string> system_tool_location(std::string_view name) {
    if (!is_plain_tool_name(name)) {
        return std::unexpected("\"" + od::text::utf8_lossy(name) + "\" is not the file name of a system tool");
    }
    std::string file(name);
    // "WMIC" becomes "WMIC.exe", matches "wmic.exe" without regard to case and gives the wbem
    // path; "reg" is not in the table and gives System32/reg.exe.
    if (!ends_with_exe(file)) file += ".exe";
    for (const auto& place : kSpecialPlaces) {
        if (iequals(file, place.name)) return std::filesystem::path(place.relative).make_preferred();
    }
    return (std::filesystem::path("System32") / file).make_preferred();
}

std::string describe_duration(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // 1000 gives "1 second" and 1500 "1.5 seconds"; 1250 is not a whole number of tenths, so it
    // stays "1250 ms".
    if (ms % 1000 == 0) {
        const auto s = ms / 1000;
        return std::to_string(s) + (s == 1 ? " second" : " seconds");
    }
    if (ms > 1000 && ms % 100 == 0) {
        return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " seconds";
    }
    return std::to_string(ms) + " ms";
}

std::string timed_out_message(const Program& program, std::chrono::milliseconds limit) {
    return program_display_name(program) + " did not finish within " + describe_duration(limit);
}

std::optional<std::string> BufferedLineReader::read_line() {
    char chunk[8192];
    for (;;) {
        const auto newline = pending_.find('\n', scanned_);
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            // The bytes left over may already hold further lines, so the next search starts at the
            // front.
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > max_line_) line.resize(max_line_);
            return line;
        }
        // Bytes searched once are not searched again when more arrive.
        scanned_ = pending_.size();
        if (finished_) {
            if (pending_.empty()) return std::nullopt;
            std::string line = std::move(pending_);
            pending_.clear();
            scanned_ = 0;
            if (line.size() > max_line_) line.resize(max_line_);
            return line;
        }
        const long long n = read_some(chunk, sizeof chunk);
        if (n <= 0) {
            // An error counts as the end too; the next pass gives out any unfinished last line
            // before nullopt follows.
            finished_ = true;
            continue;
        }
        // Past the longest line only the line end still matters: keep the cut-off text, drop the
        // rest until a newline shows up.
        std::string_view got(chunk, static_cast<std::size_t>(n));
        // With a limit of 10 and 12 bytes pending, the chunk "ab\ncd" cuts the pending text to 10
        // and appends "\ncd": the next search finds the line end at 10, and "cd" begins the
        // following line.
        if (pending_.size() > max_line_) {
            const auto nl = got.find('\n');
            if (nl == std::string_view::npos) continue;
            pending_.resize(max_line_);
            scanned_ = pending_.size();
            got.remove_prefix(nl);
        }
        pending_.append(got);
    }
}

std::optional<std::filesystem::path> tools_dir_from_environment() {
    const char* value = std::getenv("ORVANE_TOOLS_DIR");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::unique_ptr<ProcessRunner> make_system_tool_runner() {
    ProcessRunnerConfig config;
    config.tools_dir = tools_dir_from_environment();
    return make_process_runner(std::move(config));
}

}  // namespace od::platform
