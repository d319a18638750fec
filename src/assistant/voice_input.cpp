/*
 * Listens for one of a list of spoken phrases by running a child process per language and reading
 * a one-line answer from its output. listen derives the timing, filters the phrase lists and asks
 * a Recognizer for one attempt per language, in order, until one gives a final answer. The two
 * recognizers differ only in the child they start, a generated PowerShell script or a separate
 * program; both go through run_attempt and must answer in the same line format: HEARD, NOINPUT,
 * NORECOG or ERR. Phrases must be filtered before they reach a script or a command line, and
 * listen does that first.
 */
#include "assistant/voice_input.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"

namespace od::assistant {
namespace {

// The order matters: listen pairs each entry by index with its phrase list and tries them in this
// order.
constexpr std::string_view kCultures[] = {"es-ES", "en-US"};

// One scalar value of well-formed UTF-8 at `at`, advancing past it; a broken sequence gives
// U+FFFD for its first byte.
char32_t next_scalar(std::string_view text, std::size_t& at) {
    // The caller must make sure that at is inside the text. The number of leading one bits in the
    // first byte gives the length of the sequence.
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xe  ? 3
                         : (lead >> 3) == 0x1e ? 4
                                               : 0;
    // A stray continuation byte or a sequence cut off by the end of the text advances by one byte
    // only, so the next call can pick up at the following character.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    // The shift drops the length bits: 0x1f remains for two bytes, 0x0f for three, 0x07 for four.
    // For C3 B1, 0xC3 gives 3, and 3 << 6 with 0x31 added is U+00F1.
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xc0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3f);
    }
    at += length;
    return c;
}

// The @...@ marks are filled in by build_listen_script. Whatever happens, the script is meant to
// print one status line: 'Stop' turns ordinary errors into exceptions, and the catch block
// flattens line breaks in the message because answer_line reads a single line. The comma before
// $phrases.ToArray() passes the array as one constructor argument; without it PowerShell would
// spread the phrases over several.
constexpr std::string_view kScript = R"ps($ErrorActionPreference = 'Stop'
try {
    Add-Type -AssemblyName System.Speech
    $culture = New-Object System.Globalization.CultureInfo('@CULTURE@')
    $recognizers = [System.Speech.Recognition.SpeechRecognitionEngine]::InstalledRecognizers() |
        Where-Object { $_.Culture.Name -eq '@CULTURE@' }
    if (-not $recognizers) {
        Write-Output 'NORECOG'
        exit 0
    }
    $engine = New-Object System.Speech.Recognition.SpeechRecognitionEngine($culture)
    $phrases = New-Object 'System.Collections.Generic.List[string]'
          @PHRASES@
    $choices = New-Object System.Speech.Recognition.Choices(,$phrases.ToArray())
    $builder = New-Object System.Speech.Recognition.GrammarBuilder($choices)
    $builder.Culture = $culture
    $grammar = New-Object System.Speech.Recognition.Grammar($builder)
    $grammar.Name = 'TesslyCommands'
    $engine.LoadGrammar($grammar)
    $engine.SetInputToDefaultAudioDevice()
    $engine.InitialSilenceTimeout = [TimeSpan]::FromSeconds(@INITIAL@)
    $engine.BabbleTimeout = [TimeSpan]::FromSeconds(2)
    $engine.EndSilenceTimeout = [TimeSpan]::FromMilliseconds(900)
    $result = $engine.Recognize([TimeSpan]::FromSeconds(@LISTEN@))
    if ($result) {
        # The invariant culture: under a comma-decimal culture the reader would see no number.
        $confidence = [string]::Format([System.Globalization.CultureInfo]::InvariantCulture, '{0:F3}', $result.Confidence)
        Write-Output ('HEARD|' + $result.Text + '|' + $confidence)
    } else {
        Write-Output 'NOINPUT'
    }
} catch {
    $message = $_.Exception.Message -replace "`r", ' ' -replace "`n", ' '
    Write-Output ('ERR|' + $message)
}
)ps";

// The search resumes behind the inserted value, so a value that contains the mark is not replaced
// again and cannot make the loop endless.
void replace_all(std::string& text, std::string_view mark, std::string_view value) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
}

// The texts differ by stage: killed at the limit, lost while waiting, and, for every other kind,
// never started.
std::string runner_error(const platform::ProcessError& error, std::string_view program) {
    using Kind = platform::ProcessErrorKind;
    if (error.kind == Kind::timed_out) return "listen timeout (killed " + std::string(program) + ")";
    if (error.kind == Kind::failed) return "wait failed: " + error.message;
    return "failed to spawn " + std::string(program) + ": " + error.message;
}

// Runs one attempt's child: null input, both streams drained while it runs (a child that fills
// its error pipe would otherwise stall until killed), killed with its tree at the limit.
std::expected<std::string, std::string> run_attempt(platform::ProcessRunner& runner, platform::Program program,
                                                    std::vector<std::string> args, std::chrono::milliseconds limit,
                                                    std::string_view name) {
    platform::ProcessRequest request;
    request.program = std::move(program);
    request.args = std::move(args);
    request.out = platform::Output::capture;
    request.err = platform::Output::capture;
    // One mebibyte, far more than the single status line that is expected.
    request.output_cap = 1u << 20;
    request.time_limit = limit;
    auto output = runner.run(request);
    if (!output) return std::unexpected(runner_error(output.error(), name));
    // Only standard output is decoded. The error stream is captured but not passed on, and the
    // exit code is not looked at: the status line alone decides.
    return decode_listen_output(output->out);
}

}  // namespace

ListenTiming listen_timing(std::optional<std::uint32_t> timeout_sec) {
    ListenTiming timing;
    // Clamping comes first, so the subtraction below cannot wrap around. No value gives 8 s of
    // listening, 6 s of initial silence and a 14 s limit; 1 gives 3, 3 and 9; 60 gives 20, 18 and
    // 26.
    timing.listen_sec = timeout_sec ? std::clamp<std::uint32_t>(*timeout_sec, 3, 20) : 8;
    timing.initial_silence_sec = std::max<std::uint32_t>(timing.listen_sec - 2, 3);
    // The extra six seconds are needed because the limit covers the child's whole life, with its
    // start-up and the loading of the grammar, and not just the listening.
    timing.process_limit = std::chrono::seconds(timing.listen_sec + 6);
    return timing;
}

std::string sanitize_phrase(std::string_view phrase) {
    std::string out;
    std::size_t at = 0;
    while (at < phrase.size()) {
        std::size_t start = at;
        char32_t c = next_scalar(phrase, at);
        // An allow list: quotes, $, ;, | and line breaks are dropped, and so are broken bytes,
        // which arrive as U+FFFD. Accented letters stay, so "¿abrir, año?" becomes "abrir año".
        bool keep = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == ' ' || c == '-')
                             : c != 0xFFFD && od::text::is_alphanumeric(c);
        // The original bytes are copied, so a kept character needs no encoding again.
        if (keep) out.append(phrase.substr(start, at - start));
    }
    return out;
}

std::vector<std::string> filter_phrases(const std::vector<std::string>& phrases) {
    std::vector<std::string> kept;
    for (const auto& phrase : phrases) {
        // The cap counts phrases that were kept; those that were dropped do not use up a place.
        if (kept.size() == kMaxPhrases) break;
        // Trimming follows the clean-up because removed punctuation can leave a space at the edge:
        // "! ok" first becomes " ok".
        std::string clean(od::text::trim(sanitize_phrase(phrase)));
        // The length is in bytes, so "a" is dropped. This also removes phrases of which nothing is
        // left.
        if (clean.size() >= 2) kept.push_back(std::move(clean));
    }
    return kept;
}

std::string build_listen_script(std::string_view culture, const std::vector<std::string>& phrases,
                                const ListenTiming& timing) {
    std::string lines;
    for (const auto& phrase : phrases) {
        // The first line takes its indent from the template, where the mark already stands
        // indented; the others bring the same ten spaces with them.
        if (!lines.empty()) lines += "\n          ";
        lines += "$phrases.Add(" + platform::ps_quote(phrase) + ");";
    }
    std::string script(kScript);
    // The culture goes in as it is, between single quotes of the template, so it must be a plain
    // culture name such as the entries of kCultures.
    replace_all(script, "@CULTURE@", culture);
    replace_all(script, "@INITIAL@", std::to_string(timing.initial_silence_sec));
    replace_all(script, "@LISTEN@", std::to_string(timing.listen_sec));
    // Last: phrase text never passes through another replacement.
    replace_all(script, "@PHRASES@", lines);
    return script;
}

std::string decode_listen_output(std::string_view bytes) {
    // PowerShell writes UTF-16 when its output encoding says so. Such bytes read as UTF-8 are not
    // blank (every ASCII character comes with a NUL), so a byte-order mark or a NUL byte, which
    // UTF-8 text from the script never holds, marks them as UTF-16 too.
    bool utf16 = bytes.starts_with("\xff\xfe") || bytes.find('\0') != std::string_view::npos;
    if (!utf16) {
        std::string text = od::text::utf8_lossy(bytes);
        if (!od::text::trim(text).empty()) return text;
    }
    // The mark is removed before pairing; otherwise it would become a first character U+FEFF and
    // the answer line would not begin with its status word.
    if (bytes.starts_with("\xff\xfe")) bytes.remove_prefix(2);
    std::u16string units;
    units.reserve((bytes.size() + 1) / 2);
    // The low byte comes first: 0x48 0x00 gives 'H'. An odd last byte is paired with a zero high
    // byte, so nothing is read past the end.
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        auto low = static_cast<unsigned char>(bytes[i]);
        auto high = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        units.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return od::text::utf16_to_utf8_lossy(units);
}

// Takes the first line that is not blank and ignores the rest, so leading empty lines do no harm.
// Output without any text gives an empty string, which listen reports as unexpected output.
std::string answer_line(std::string_view output) {
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view trimmed = od::text::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
        // The last line may lack a newline. This exit is needed: npos + 1 wraps to 0, nothing
        // would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return {};
}

ListenResult heard_result(std::string_view rest, std::string_view culture) {
    ListenResult result;
    result.culture = std::string(culture);
    // The input is what follows "HEARD|". "abrir agenda|0.873" splits into the phrase and 0.873;
    // filtered phrases hold no bar, so the first one is the separator.
    std::size_t bar = rest.find('|');
    // Without a bar the whole rest is the phrase. A blank phrase leaves heard unset.
    std::string_view phrase = od::text::trim(rest.substr(0, bar));
    if (!phrase.empty()) result.heard = std::string(phrase);
    if (bar != std::string_view::npos) {
        std::string_view number = od::text::trim(rest.substr(bar + 1));
        float value = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The number counts only if it was read to its end. from_chars ignores the locale and
        // expects a point, so "0,873" stops at the comma and the confidence keeps its initial
        // value.
        if (!number.empty() && error == std::errc() && end == number.data() + number.size()) result.confidence = value;
    }
    return result;
}

std::expected<std::string, std::string> PowerShellRecognizer::attempt(std::string_view culture,
                                                                      const std::vector<std::string>& phrases,
                                                                      const ListenTiming& timing) {
    std::string script = build_listen_script(culture, phrases, timing);
    // -EncodedCommand takes the script as Base64, so its quotes and line breaks need no escaping
    // on the command line. -NoProfile keeps the user's profile from adding output or delay.
    std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                                     platform::encode_powershell_command(script)};
    // An override replaces only the time after which the child is killed; the listening times
    // inside the script stay as derived.
    auto limit = limit_override_.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(timing.process_limit));
    return run_attempt(*runner_, platform::SystemTool{"powershell.exe"}, std::move(args), limit, "powershell");
}

std::expected<std::string, std::string> ListenProgramRecognizer::attempt(std::string_view culture,
                                                                         const std::vector<std::string>& phrases,
                                                                         const ListenTiming& timing) {
    // The values the script has filled in or written out are passed as options here, so that both
    // recognizers can follow the same ListenTiming.
    std::vector<std::string> args = {"--culture",         std::string(culture),
                                     "--listen",          std::to_string(timing.listen_sec),
                                     "--initial-silence", std::to_string(timing.initial_silence_sec),
                                     "--babble-ms",       std::to_string(timing.babble.count()),
                                     "--end-silence-ms",  std::to_string(timing.end_silence.count())};
    if (input_file_) {
        args.push_back("--input-file");
        args.push_back(platform::path_to_utf8(*input_file_));
    }
    // Ends the options. Filtered phrases may still begin with a hyphen, and after this mark they
    // are not meant to be read as options.
    args.push_back("--");
    args.insert(args.end(), phrases.begin(), phrases.end());
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timing.process_limit);
    return run_attempt(*runner_, platform::ProgramPath{program_}, std::move(args), limit, "orvane-listen");
}

std::expected<ListenResult, std::string> listen(Recognizer& recognizer, const ListenRequest& request) {
    const ListenTiming timing = listen_timing(request.timeout_sec);
    const std::vector<std::string> lists[] = {filter_phrases(request.phrases_es), filter_phrases(request.phrases_en)};
    std::string last_error;
    bool no_recognizer = false;
    for (std::size_t row = 0; row < 2; ++row) {
        // A language without usable phrases starts no child. The attempts run one after another,
        // so two that both reach the default limit of 14 s take about 28 s.
        if (lists[row].empty()) continue;
        const std::string_view culture = kCultures[row];
        auto output = recognizer.attempt(culture, lists[row], timing);
        if (!output) {
            last_error = std::move(output.error());
            // A failed attempt does not end the call: the other language may still work. Only the
            // latest error is kept.
            continue;
        }
        std::string line = answer_line(*output);
        if (line == "NORECOG") {
            no_recognizer = true;
        } else if (line.starts_with("HEARD|")) {
            // 6 is the length of "HEARD|". The result holds its own strings, so it may outlive
            // line.
            return heard_result(std::string_view(line).substr(6), culture);
        } else if (line == "NOINPUT") {
            // Silence is a final answer, not an error: the user said nothing, so the next language
            // is not tried.
            return ListenResult{std::nullopt, 0, std::string(culture)};
        } else if (line.starts_with("ERR|")) {
            last_error = line.substr(4);
        } else {
            last_error = "unexpected recognizer output: " + line;
        }
    }
    // A missing recognizer takes precedence over any other error, and its fixed text carries no
    // prefix, so a caller can compare it exactly.
    if (no_recognizer) return std::unexpected("no-recognizer");
    return std::unexpected("voice engine error: " + last_error);
}

std::expected<void, std::string> open_speech_settings(platform::ProcessRunner& runner) {
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"explorer.exe"};
    request.args = {"ms-settings:regionlanguage"};
    // The settings page is opened without waiting for it, so success means only that explorer.exe
    // was started.
    auto started = runner.start_detached(request);
    if (!started) return std::unexpected("failed to open settings: " + started.error().message);
    return {};
}

}  // namespace od::assistant
