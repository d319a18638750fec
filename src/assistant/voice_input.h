#pragma once
// Spoken command phrases: the pages hand their Spanish and English phrase lists and a listening
// time to tessly_listen, and the program listens once on the default microphone, restricted to
// exactly those phrases, trying "es-ES" first and "en-US" second. Each attempt runs a recogniser
// that answers one protocol line: "NORECOG", "HEARD|<text>|<confidence>", "NOINPUT" or
// "ERR|<message>".
//
//   tessly_listen {request}            job; ListenResult or an error text
//   tessly_open_speech_settings {}     sync; starts the region and language settings, detached
//
// The attempt sits behind Recognizer: on Windows a generated PowerShell script over the system's
// speech recogniser; on Linux our own orvane-listen beside the program (pocketsphinx, US English
// only, so "es-ES" answers NORECOG). Both run through the process runner with a limit of T + 6 s,
// which drains the child's output and error streams while it runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "records/record.h"

namespace od::assistant {

inline constexpr std::size_t kMaxPhrases = 400;
inline constexpr std::string_view kListenTimeout = "listen timeout (killed powershell)";

struct ListenRequest {
    std::vector<std::string> phrases_es;
    std::vector<std::string> phrases_en;
    std::optional<std::uint32_t> timeout_sec;
};

constexpr auto describe(json::tag<ListenRequest>) {
    using json::field;
    return json::record<ListenRequest>("ListenRequest", field("phrases_es", &ListenRequest::phrases_es),
                                       field("phrases_en", &ListenRequest::phrases_en),
                                       field("timeout_sec", &ListenRequest::timeout_sec).with_default());
}

struct ListenResult {
    std::optional<std::string> heard;
    float confidence = 0;
    std::string culture;
    friend bool operator==(const ListenResult&, const ListenResult&) = default;
};

constexpr auto describe(json::tag<ListenResult>) {
    using json::field;
    return json::record<ListenResult>("ListenResult", field("heard", &ListenResult::heard),
                                      field("confidence", &ListenResult::confidence),
                                      field("culture", &ListenResult::culture));
}

struct ListenTiming {
    std::uint32_t listen_sec = 8;           // T: 3 to 20, 8 when not given
    std::uint32_t initial_silence_sec = 6;  // T - 2, at least 3
    std::chrono::milliseconds babble{2'000};
    std::chrono::milliseconds end_silence{900};
    std::chrono::seconds process_limit{14};  // T + 6
};

ListenTiming listen_timing(std::optional<std::uint32_t> timeout_sec);

// Keeps ASCII letters and digits, the space, "-" and non-ASCII letters and numerals.
std::string sanitize_phrase(std::string_view phrase);
// Sanitised, trimmed phrases of at least 2 bytes, the first 400 that pass.
std::vector<std::string> filter_phrases(const std::vector<std::string>& phrases);

// The PowerShell script of one attempt.
std::string build_listen_script(std::string_view culture, const std::vector<std::string>& phrases,
                                const ListenTiming& timing);

// A recogniser's output as text: UTF-8 (invalid sequences replaced), or UTF-16LE when that
// leaves nothing but white space, or when the bytes start with its byte-order mark or hold a NUL.
std::string decode_listen_output(std::string_view bytes);
// The first line with something besides white space, trimmed; empty when there is none.
std::string answer_line(std::string_view output);
// The result of a "HEARD|" line, given what follows "HEARD|".
ListenResult heard_result(std::string_view rest, std::string_view culture);

// One listening attempt for a culture and its filtered phrases: the recogniser's output as text,
// or the error of running it.
class Recognizer {
public:
    virtual ~Recognizer() = default;
    virtual std::expected<std::string, std::string> attempt(std::string_view culture,
                                                            const std::vector<std::string>& phrases,
                                                            const ListenTiming& timing) = 0;
};

// The generated script through "powershell.exe -NoProfile -NonInteractive -EncodedCommand".
class PowerShellRecognizer : public Recognizer {
public:
    // limit_override replaces T + 6 s (tests).
    explicit PowerShellRecognizer(std::shared_ptr<platform::ProcessRunner> runner,
                                  std::optional<std::chrono::milliseconds> limit_override = std::nullopt)
        : runner_(std::move(runner)), limit_override_(limit_override) {}
    std::expected<std::string, std::string> attempt(std::string_view culture, const std::vector<std::string>& phrases,
                                                    const ListenTiming& timing) override;

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
    std::optional<std::chrono::milliseconds> limit_override_;
};

// Our orvane-listen program:
//   orvane-listen --culture C --listen T --initial-silence S --babble-ms B --end-silence-ms E
//                 [--input-file WAV] -- PHRASE...
class ListenProgramRecognizer : public Recognizer {
public:
    ListenProgramRecognizer(std::shared_ptr<platform::ProcessRunner> runner, std::filesystem::path program,
                            std::optional<std::filesystem::path> input_file = std::nullopt)
        : runner_(std::move(runner)), program_(std::move(program)), input_file_(std::move(input_file)) {}
    std::expected<std::string, std::string> attempt(std::string_view culture, const std::vector<std::string>& phrases,
                                                    const ListenTiming& timing) override;

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
    std::filesystem::path program_;
    std::optional<std::filesystem::path> input_file_;
};

// This system's recogniser: PowerShell on Windows; orvane-listen beside the program elsewhere
// (voice_input_win.cpp, voice_input_linux.cpp).
std::unique_ptr<Recognizer> system_recognizer();

// The body of tessly_listen.
std::expected<ListenResult, std::string> listen(Recognizer& recognizer, const ListenRequest& request);

// The body of tessly_open_speech_settings: explorer.exe ms-settings:regionlanguage, not waited for.
std::expected<void, std::string> open_speech_settings(platform::ProcessRunner& runner);

}  // namespace od::assistant
