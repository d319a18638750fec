/*
 * Checks how a program and its arguments become one Windows command line, from single quoted
 * arguments up to whole lines. Fixed pairs pin the exact quoted text, and a round trip feeds built
 * lines to a separate splitter that must return the same list. The splitter shares no code with
 * the quoting side, so a mistake there cannot cancel itself out. Input that a command line cannot
 * carry has to come back as an error instead of a line.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace od::platform {
namespace {

// The splitting rules of CommandLineToArgvW, written out independently of the quoting code:
//  - argv[0] runs to the next double quote when it starts with one, else to the next blank/tab;
//  - elsewhere blanks and tabs separate arguments outside quotes;
//  - 2n backslashes before a double quote give n backslashes and the quote toggles quoting;
//  - 2n+1 backslashes before a double quote give n backslashes and a literal quote;
//  - backslashes not followed by a double quote are literal;
//  - inside quotes, "" gives a literal quote.
std::vector<std::string> split_like_windows(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    std::string first;
    // Backslashes have no special meaning in argv[0], so this part copies them as they are and
    // needs none of the counting done for later arguments.
    if (i < n && line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"') first += line[i++];
        // Steps over the closing quote, which is missing when the line ends first.
        if (i < n) ++i;
    } else {
        while (i < n && line[i] != ' ' && line[i] != '\t') first += line[i++];
    }
    out.push_back(first);
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Blanks at the end of the line are skipped before this test, so they do not produce an
        // extra empty argument.
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t k = 0;
                while (i < n && line[i] == '\\') {
                    ++k;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote. Two
                    // give one backslash and leave i on the quote, so the next round treats it as
                    // a toggle.
                    arg.append(k / 2, '\\');
                    if (k % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(k, '\\');
                }
                continue;
            }
            if (c == '"') {
                // This must come before the toggle below, or a doubled quote would close and
                // reopen quoting and its literal quote would be lost.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        // Stored even when empty: a lone pair of quotes starts an argument, toggles twice and adds
        // no character.
        out.push_back(arg);
    }
    return out;
}

struct QuoteCase {
    std::string arg;
    std::string expected;
};

TEST(CommandLineTest, QuotesEachArgumentByTheWindowsRules) {
    // A final backslash stays single in an unquoted argument but is doubled in a quoted one, where
    // it would otherwise escape the closing quote. In a\\"b the two backslashes become four and a
    // fifth escapes the quote.
    const std::vector<QuoteCase> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"new\nline", "\"new\nline\""},
        {"say\"hi", "say\\\"hi"},
        {"a \"quoted\" word", "\"a \\\"quoted\\\" word\""},
        {"C:\\path\\", "C:\\path\\"},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"\\\\server\\share", "\\\\server\\share"},
        {"a\\\\\"b", "a\\\\\\\\\\\"b"},
        {"end\\\\", "end\\\\"},
        {"with space\\\\", "\"with space\\\\\\\\\""},
        {"\"", "\\\""},
        {"h\xC3\xA9llo w\xC3\xB6rld", "\"h\xC3\xA9llo w\xC3\xB6rld\""},
        {"-Command", "-Command"},
        {"$x = 'a b'; Write-Output \"$x\"", "\"$x = 'a b'; Write-Output \\\"$x\\\"\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_quoted_argument(out, c.arg);
        EXPECT_EQ(out, c.expected) << "argument: " << c.arg;
    }
}

TEST(CommandLineTest, EveryArgumentComesBackUnchanged) {
    const std::vector<std::vector<std::string>> lists = {
        {},
        {""},
        {"", "", ""},
        {"a", "b c", "", "d"},
        {"\\", "\\\\", "\\\"", "\"\\", "\\\\\""},
        {"trailing\\", "trailing two\\\\", "\" \"", "\"\""},
        {"tab\t", "\ttab", " lead", "trail "},
        {"C:\\Program Files (x86)\\App\\app.exe", "/v", "Name with \"quotes\""},
        {"-NoProfile", "-Command", "Get-Item 'C:\\x y\\' | % { \"$_\" }"},
        {"\xE2\x80\x98typographic\xE2\x80\x99", "\xF0\x9F\x98\x80 emoji"},
    };
    const std::string program = "C:\\Windows\\System32\\where is.exe";
    for (const auto& args : lists) {
        auto line = build_command_line(program, args);
        ASSERT_TRUE(line.has_value()) << line.error();
        // The splitter returns the program as element 0, so it leads the expected list too.
        std::vector<std::string> expected{program};
        expected.insert(expected.end(), args.begin(), args.end());
        EXPECT_EQ(split_like_windows(*line), expected) << "command line: " << *line;
    }
}

TEST(CommandLineTest, ProgramIsAlwaysQuotedAndTheRawTailIsVerbatim) {
    const std::vector<std::string> args{"/S", "/C"};
    auto line =
        build_command_line("C:\\Windows\\System32\\cmd.exe", args, std::string_view("\"reg add \"HKCU\\X\" /f\""));
    ASSERT_TRUE(line.has_value());
    // The tail follows one blank and keeps its inner quotes unescaped, although the same text
    // passed as an argument would be escaped.
    EXPECT_EQ(*line, "\"C:\\Windows\\System32\\cmd.exe\" /S /C \"reg add \"HKCU\\X\" /f\"");
}

TEST(CommandLineTest, RefusesWhatWindowsWouldCutOrMisread) {
    // The explicit length 8 keeps the NUL and what follows it; without it the string would end at
    // "bad". The error message counts arguments from 1.
    const std::vector<std::string> with_nul{"ok", std::string("bad\0tail", 8)};
    auto line = build_command_line("C:\\x.exe", with_nul);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), "Argument 2 holds a NUL character");

    // argv[0] ends at the next double quote and has no escape for one, so a program path holding a
    // quote cannot be written.
    EXPECT_FALSE(build_command_line("C:\\a\"b.exe", {}).has_value());
    EXPECT_FALSE(build_command_line(std::string_view("C:\\a\0.exe", 9), {}).has_value());
    EXPECT_FALSE(build_command_line("C:\\x.exe", {}, std::string_view("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace od::platform
