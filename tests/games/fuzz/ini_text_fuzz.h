#pragma once
// The promises of the profile editor that every input must keep: the first byte picks the
// section, key and value, the rest is the profile text. Nothing crashes; for UTF-8 text the
// result has no byte-order mark, CR LF line ends only, every other line of the input in its order
// and unchanged, and the value reads back. A broken promise aborts, which both the libFuzzer run
// and the corpus replay report.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "games/ini_text.h"

namespace od::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

inline std::vector<std::string_view> ini_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

inline void exercise_ini_text(std::string_view bytes) {
    if (bytes.empty()) return;
    struct Pick {
        std::string_view section, key, value;
    };
    constexpr Pick kPicks[] = {
        {"Video", "FPSCommon", "60"},         {"Audio", "ChannelSetup", "Mono"},
        {"SimpleOutput", "VBitrate", "6000"}, {"Video", "BaseCX", ""},
        {"AdvOut", "Encoder", "jim_nvenc"},   {"General", "ProcessPriority", "High"},
        {"Output", "DynamicBitrate", "a=b"},  {"V", "K", "x y"},
    };
    const Pick& pick = kPicks[static_cast<unsigned char>(bytes[0]) % std::size(kPicks)];
    const std::string_view text = bytes.substr(1);

    (void)games::read_ini_value(text, pick.section, pick.key);
    const std::string out = games::set_ini_value(text, pick.section, pick.key, pick.value);
    if (!text::is_valid_utf8(text)) return;

    require(!out.starts_with("\xEF\xBB\xBF"));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') require(i > 0 && out[i - 1] == '\r');
    }
    require(games::read_ini_value(out, pick.section, pick.key) == std::string(pick.value));

    // The input's other lines stay, unchanged and in order: one key line replaced, or the key
    // line inserted, or an empty line, the header and the key line appended.
    std::string_view body = text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    const auto before = ini_lines(body);
    // The result's lines are joined by CR LF, so splitting at each CR LF gives them back exactly.
    std::vector<std::string_view> after;
    for (std::string_view rest = out;;) {
        const auto end = rest.find("\r\n");
        after.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    const std::string key_line = std::string(pick.key) + "=" + std::string(pick.value);
    if (after.size() == before.size()) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (after[i] != before[i]) {
                ++differing;
                require(after[i] == key_line);
            }
        }
        require(differing <= 1);
    } else if (after.size() == before.size() + 1) {
        std::size_t k = 0;
        while (k < before.size() && after[k] == before[k]) ++k;
        require(after[k] == key_line);
        for (std::size_t i = k; i < before.size(); ++i) require(after[i + 1] == before[i]);
    } else {
        require(after.size() == before.size() + 3);
        for (std::size_t i = 0; i < before.size(); ++i) require(after[i] == before[i]);
        require(after[before.size()].empty());
        require(after[before.size() + 1] == "[" + std::string(pick.section) + "]");
        require(after[before.size() + 2] == key_line);
    }
}

}  // namespace od::fuzz
