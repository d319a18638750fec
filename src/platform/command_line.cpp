#include "platform/command_line.h"

#include <cstddef>

namespace od::platform {

namespace {

bool needs_quotes(std::string_view arg) {
    if (arg.empty()) return true;
    // Blank and tab separate arguments; the other control white space is quoted as well so that
    // no parser along the way can mistake it for a separator.
    return arg.find_first_of(" \t\n\v\r") != std::string_view::npos;
}

}  // namespace

void append_quoted_argument(std::string& out, std::string_view arg) {
    const bool quoted = needs_quotes(arg);
    if (!quoted && arg.find('"') == std::string_view::npos) {
        // Backslashes are literal unless a double quote follows them.
        out.append(arg);
        return;
    }
    if (quoted) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n+1 backslashes before a quote give n backslashes and a literal quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    if (quoted) {
        // Doubled so that the closing quote is not taken as an escaped one.
        out.append(backslashes * 2, '\\');
        out.push_back('"');
    } else {
        out.append(backslashes, '\\');
    }
}

std::expected<std::string, std::string> build_command_line(std::string_view program, std::span<const std::string> args,
                                                           std::optional<std::string_view> raw_tail) {
    if (program.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("The program path holds a NUL character"));
    }
    if (program.find('"') != std::string_view::npos) {
        return std::unexpected(std::string("The program path holds a double quote"));
    }
    std::string line;
    line.push_back('"');
    line.append(program);
    line.push_back('"');
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('\0') != std::string::npos) {
            return std::unexpected("Argument " + std::to_string(i + 1) + " holds a NUL character");
        }
        line.push_back(' ');
        append_quoted_argument(line, args[i]);
    }
    if (raw_tail) {
        if (raw_tail->find('\0') != std::string_view::npos) {
            return std::unexpected(std::string("The command text holds a NUL character"));
        }
        line.push_back(' ');
        line.append(*raw_tail);
    }
    return line;
}

}  // namespace od::platform
