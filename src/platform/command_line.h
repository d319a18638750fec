#pragma once
// Building a Windows command line from an argument list.
//
// Windows hands a new process one command-line string; the program splits it again with the
// CommandLineToArgvW rules (the C runtime uses the same). Quoting each argument by those rules
// is what makes "one argument in, one argument out" hold for blanks, tabs, double quotes and
// backslashes alike. The text stays UTF-8 here; only the Win32 caller converts it to UTF-16, so
// the rules are tested on every host.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace od::platform {

// Appends one argument, quoted so that CommandLineToArgvW gives back exactly `arg`: no quotes
// when none are needed, otherwise enclosed in double quotes with every double quote escaped and
// the backslashes in front of a double quote (or of the closing quote) doubled. An empty
// argument becomes "". The caller adds the separating blank.
void append_quoted_argument(std::string& command_line, std::string_view arg);

// The program part (argv[0]) follows simpler rules: it runs to the next double quote when it
// starts with one, and no escape exists inside. It is therefore always enclosed in quotes and
// must not hold a double quote itself.
//
// The full command line: the quoted program, then each argument quoted and separated by one
// blank, then, when given, one blank and `raw_tail` exactly as written (for programs such as
// cmd.exe that parse their own command line by other rules).
//
// Refused with an English error text: a NUL anywhere (Windows would cut the line there), and a
// double quote in the program.
std::expected<std::string, std::string> build_command_line(std::string_view program, std::span<const std::string> args,
                                                           std::optional<std::string_view> raw_tail = std::nullopt);

}  // namespace od::platform
