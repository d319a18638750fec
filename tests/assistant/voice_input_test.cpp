// Voice input: the timing and phrase-filter tables, the script, the culture loop and its
// protocol on a scripted recogniser, the PowerShell path against a fake powershell in a tools
// folder, and orvane-listen on spoken and silent recordings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "assistant_fixture.h"
#include "base/text.h"

namespace od::assistant {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempFolder;
using test::write_file;
using Listened = std::expected<ListenResult, std::string>;

TEST(VoiceInput, TimingFromTheListeningTime) {
    struct Case {
        std::optional<std::uint32_t> given;
        std::uint32_t listen, initial, limit;
    };
    // The rows fit three rules: the listening time is held between 3 and 20 seconds, the initial
    // silence is two seconds less but at least 3, and the process limit is six more. A given 6
    // yields 6, 4 and 12; a given 25 is cut to 20 and yields 18 and 26. No value at all counts as
    // 8.
    const Case cases[] = {{0, 3, 3, 9},  {1, 3, 3, 9},     {2, 3, 3, 9},     {5, 5, 3, 11},           {6, 6, 4, 12},
                          {8, 8, 6, 14}, {20, 20, 18, 26}, {25, 20, 18, 26}, {std::nullopt, 8, 6, 14}};
    for (const auto& c : cases) {
        auto t = listen_timing(c.given);
        // The 999 is only a label in the failure text, so that the row without a value can be told
        // from the others.
        EXPECT_EQ(t.listen_sec, c.listen) << c.given.value_or(999);
        EXPECT_EQ(t.initial_silence_sec, c.initial) << c.given.value_or(999);
        EXPECT_EQ(t.process_limit, std::chrono::seconds(c.limit)) << c.given.value_or(999);
        // Babble and end silence do not depend on the listening time, so the same two values are
        // expected for every row.
        EXPECT_EQ(t.babble, std::chrono::milliseconds(2000));
        EXPECT_EQ(t.end_silence, std::chrono::milliseconds(900));
    }
}

TEST(VoiceInput, PhraseFilter) {
    struct Case {
        const char* phrase;
        // No value means the phrase is dropped from the list altogether, not kept as an empty
        // string.
        std::optional<const char*> kept;
    };
    // Unwanted characters are removed without a space in their place, tabs included, so
    // "go_home\tnow" becomes one word; inner runs of spaces stay and outer ones go. The minimum
    // length is taken after that and in bytes: "a!!" shrinks to one byte and is dropped, while a
    // lone n with tilde is two bytes of UTF-8 and stays. The literals are split before "ber"
    // because b and e are hex digits and would be read into the escape.
    const Case cases[] = {
        {"abrir ajustes", "abrir ajustes"},
        {"  ir  a   inicio ", "ir  a   inicio"},
        {"what's new?", "whats new"},
        {"\"go\" home!", "go home"},
        {"wi-fi 5", "wi-fi 5"},
        {"se\xc3\xb1or \xc3\xbc"
         "ber",
         "se\xc3\xb1or \xc3\xbc"
         "ber"},
        {"\xc3\xb1", "\xc3\xb1"},
        {"\xd9\xa3\xd9\xa4", "\xd9\xa3\xd9\xa4"},  // Arabic-Indic digits
        {"a", std::nullopt},
        {"a!!", std::nullopt},
        {"?!.,;:'", std::nullopt},
        {"go_home\tnow", "gohomenow"},
        {"\xe2\x82\xac\xe2\x84\xa2 ok", "ok"},  // symbols dropped
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto kept = filter_phrases({c.phrase});
        if (c.kept) {
            EXPECT_EQ(kept, std::vector<std::string>{*c.kept}) << c.phrase;
        } else {
            EXPECT_TRUE(kept.empty()) << c.phrase;
        }
    }
    // The limit of 400 counts phrases that survive the filter. Every second entry here is dropped,
    // so a limit on the raw input would stop at "phrase 199" with 200 kept.
    std::vector<std::string> many;
    for (int i = 0; i < 500; ++i) {
        many.push_back("!");
        many.push_back("phrase " + std::to_string(i));
    }
    auto kept = filter_phrases(many);
    ASSERT_EQ(kept.size(), 400u);
    EXPECT_EQ(kept.front(), "phrase 0");
    EXPECT_EQ(kept.back(), "phrase 399");
    // Duplicates are neither merged nor dropped, so the result can hold the same phrase twice.
    EXPECT_EQ(filter_phrases({"go", "go"}).size(), 2u);
}

TEST(VoiceInput, TheScriptCarriesItsValues) {
    // A listening time of 5 gives an initial silence of 3, which is why the script is searched for
    // both FromSeconds(3) and FromSeconds(5).
    const std::string script = build_listen_script("es-ES", {"abrir ajustes", "ir a inicio"}, listen_timing(5));
    // The search text includes the line break and the ten spaces between the two calls, so a
    // change to the script's indentation fails here too.
    EXPECT_NE(script.find("$phrases.Add('abrir ajustes');\n          $phrases.Add('ir a inicio');"), std::string::npos);
    EXPECT_NE(script.find("CultureInfo('es-ES')"), std::string::npos);
    EXPECT_NE(script.find("$_.Culture.Name -eq 'es-ES'"), std::string::npos);
    EXPECT_NE(script.find("InitialSilenceTimeout = [TimeSpan]::FromSeconds(3)"), std::string::npos);
    EXPECT_NE(script.find("Recognize([TimeSpan]::FromSeconds(5))"), std::string::npos);
    EXPECT_NE(script.find("$grammar.Name = 'TesslyCommands'"), std::string::npos);
    // The confidence must be written with a decimal point whatever the machine's regional
    // settings, because listen() reads a value such as "0,912" as 0.
    EXPECT_NE(script.find("InvariantCulture, '{0:F3}'"), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos);
    // A quote that reached the script would be doubled inside its literal.
    EXPECT_NE(build_listen_script("en-US", {"it's"}, listen_timing(8)).find("$phrases.Add('it''s');"),
              std::string::npos);
}

TEST(VoiceInput, OutputDecodingAndTheAnswerLine) {
    // The first line that is not blank is the answer, with spaces and tabs trimmed from both ends.
    // Later lines are ignored, even a valid HEARD line.
    EXPECT_EQ(answer_line("\r\n   \r\n\tNOINPUT  \r\nHEARD|x|1"), "NOINPUT");
    EXPECT_EQ(answer_line(""), "");
    EXPECT_EQ(answer_line(" \n\r\n"), "");
    // UTF-16LE made by hand: each ASCII character is followed by a zero byte. This works only for
    // text below U+0100.
    std::string utf16;
    for (char c : std::string("\r\nHEARD|ir a inicio|0.5\r\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    // UTF-16 has to be noticed from the bytes alone here, as there is no byte order mark in front.
    EXPECT_EQ(answer_line(decode_listen_output(utf16)), "HEARD|ir a inicio|0.5");
    // The mark must not survive decoding. The text starts with a line break, so a leftover mark
    // would stand alone on the first line and be taken for the answer.
    EXPECT_EQ(answer_line(decode_listen_output("\xff\xfe" + utf16)), "HEARD|ir a inicio|0.5");
    // A final odd byte is a unit of its own; a lone surrogate is replaced.
    EXPECT_EQ(decode_listen_output(std::string("O\0K\0\x00\xd8!", 7)), "OK\xef\xbf\xbd!");
    // Without zero bytes the output is read as UTF-8, and an invalid byte becomes U+FFFD instead
    // of failing the whole answer. Line ends are kept; trimming is left to answer_line.
    EXPECT_EQ(decode_listen_output("NOINPUT\xff\r\n"), "NOINPUT\xef\xbf\xbd\r\n");
    EXPECT_EQ(decode_listen_output(""), "");
}

// Answers per culture, in order; a culture's attempts are recorded.
class ScriptedRecognizer : public Recognizer {
public:
    // The inner error stands for a child that could not be run or waited for. A recogniser that
    // ran and reported a problem is a normal value starting with "ERR|".
    std::map<std::string, std::expected<std::string, std::string>> answers;
    std::vector<std::pair<std::string, std::vector<std::string>>> attempts;

    std::expected<std::string, std::string> attempt(std::string_view culture, const std::vector<std::string>& phrases,
                                                    const ListenTiming&) override {
        // Recorded before the lookup, so a culture without a scripted answer still counts as
        // tried.
        attempts.emplace_back(std::string(culture), phrases);
        auto found = answers.find(std::string(culture));
        // A culture that is not in the map behaves like a child that printed nothing, which
        // listen() treats as a failed attempt and not as silence.
        if (found == answers.end()) return std::string();
        return found->second;
    }
};

TEST(VoiceInput, TheCultureLoop) {
    using R = Listened;
    struct Case {
        const char* what;
        std::vector<std::string> es, en;
        std::map<std::string, std::expected<std::string, std::string>> answers;
        R result;
        // The cultures expected to reach the recogniser, in order. A culture whose phrases are all
        // filtered out must not appear.
        std::vector<std::string> tried;
    };
    const std::vector<std::string> es = {"abrir ajustes"}, en = {"open settings"};
    // Spanish goes first, and HEARD or NOINPUT ends the loop at once. NORECOG, ERR, blank output
    // and a runner failure move on to English. If nothing settles it, a NORECOG from Spanish beats
    // a later error; otherwise the last error is reported, so "wait failed: x" replaces the
    // complaint about empty output. In "bars after the confidence" the phrase ends at the next bar
    // and the rest, "0.5|x", is not a number as a whole, so the confidence is 0.
    const Case cases[] = {
        {"es heard",
         es,
         en,
         {{"es-ES", "HEARD|abrir ajustes|0.912\r\n"}},
         R(ListenResult{"abrir ajustes", 0.912f, "es-ES"}),
         {"es-ES"}},
        {"es no input stops",
         es,
         en,
         {{"es-ES", "NOINPUT"}, {"en-US", "HEARD|open settings|1"}},
         R(ListenResult{std::nullopt, 0, "es-ES"}),
         {"es-ES"}},
        {"es without recogniser, en heard",
         es,
         en,
         {{"es-ES", "NORECOG"}, {"en-US", "HEARD|open settings|0.700"}},
         R(ListenResult{"open settings", 0.7f, "en-US"}),
         {"es-ES", "en-US"}},
        {"no recogniser wins over an error",
         es,
         en,
         {{"es-ES", "NORECOG"}, {"en-US", "ERR|audio device busy"}},
         R(std::unexpected("no-recognizer")),
         {"es-ES", "en-US"}},
        {"es error, en list empty",
         es,
         {"!"},
         {{"es-ES", "ERR|Object reference not set"}},
         R(std::unexpected("voice engine error: Object reference not set")),
         {"es-ES"}},
        {"es list empty: only en",
         {"?"},
         en,
         {{"en-US", "NOINPUT"}},
         R(ListenResult{std::nullopt, 0, "en-US"}),
         {"en-US"}},
        {"both lists empty", {}, {"x"}, {}, R(std::unexpected("voice engine error: ")), {}},
        {"comma confidence",
         es,
         en,
         {{"es-ES", "HEARD|abrir ajustes|0,912"}},
         R(ListenResult{"abrir ajustes", 0, "es-ES"}),
         {"es-ES"}},
        {"nothing after HEARD|", es, en, {{"es-ES", "HEARD|"}}, R(ListenResult{std::nullopt, 0, "es-ES"}), {"es-ES"}},
        {"no confidence",
         es,
         en,
         {{"es-ES", "HEARD| abrir ajustes "}},
         R(ListenResult{"abrir ajustes", 0, "es-ES"}),
         {"es-ES"}},
        {"bars after the confidence",
         es,
         en,
         {{"es-ES", "HEARD|abrir|0.5|x"}},
         R(ListenResult{"abrir", 0, "es-ES"}),
         {"es-ES"}},
        {"empty output, then the runner fails",
         es,
         en,
         {{"es-ES", ""}, {"en-US", std::unexpected("wait failed: x")}},
         R(std::unexpected("voice engine error: wait failed: x")),
         {"es-ES", "en-US"}},
        {"unexpected output",
         es,
         {},
         {{"es-ES", "\n\nhello\nNOINPUT"}},
         R(std::unexpected("voice engine error: unexpected recognizer output: hello")),
         {"es-ES"}},
        {"empty output",
         es,
         {},
         {{"es-ES", " \r\n"}},
         R(std::unexpected("voice engine error: unexpected recognizer output: ")),
         {"es-ES"}},
        {"empty ERR message", es, {}, {{"es-ES", "ERR|"}}, R(std::unexpected("voice engine error: ")), {"es-ES"}},
    };
    for (const auto& c : cases) {
        // A new recogniser for each row, since attempts would otherwise carry over from the row
        // before.
        ScriptedRecognizer recognizer;
        recognizer.answers = c.answers;
        // The phrase lists go in unfiltered; listen() applies the filter itself, which is what
        // makes the "!", "?" and "x" rows count as empty lists.
        EXPECT_EQ(listen(recognizer, ListenRequest{c.es, c.en, 8}), c.result) << c.what;
        std::vector<std::string> tried;
        for (const auto& [culture, phrases] : recognizer.attempts) tried.push_back(culture);
        EXPECT_EQ(tried, c.tried) << c.what;
    }
}

TEST(VoiceInput, ListenCommandReadsItsRequest) {
    test::Harness h;
    auto recognizer = std::make_shared<ScriptedRecognizer>();
    // 0.25 is exact in binary, so the float prints as 0.25 in the JSON reply without stray digits.
    recognizer->answers["en-US"] = "HEARD|open settings|0.250";
    // The recogniser is replaced before start(), so the shell is started with the scripted one in
    // place.
    h.services->recognizer = recognizer;
    auto& shell = h.start();
    // The request may be an array, read by position as Spanish then English, with the timeout left
    // out. The reply's culture, en-US, proves that the second list was taken as English.
    EXPECT_EQ(shell.call_and_wait("tessly_listen", R"({"request":[[],["open settings"]]})"),
              commands::Reply(R"({"heard":"open settings","confidence":0.25,"culture":"en-US"})"));
    // As an object the fields are found by name in any order, and a null timeout is accepted. With
    // no phrases at all nothing is attempted, so the text after the prefix is empty.
    EXPECT_EQ(
        shell.call_and_wait("tessly_listen", R"({"request":{"phrases_en":[],"phrases_es":[],"timeout_sec":null}})"),
        commands::Reply(std::unexpected("voice engine error: ")));
    EXPECT_EQ(shell.call_and_wait("tessly_listen", R"({"request":{"phrases_es":[1],"phrases_en":[]}})"),
              commands::Reply(std::unexpected("invalid args `request` for command `tessly_listen`: invalid type: "
                                              "integer `1`, expected a string")));
}

TEST(VoiceInput, SpeechSettingsStartExplorerDetached) {
    test::Harness h;
    h.processes->on(platform::program_is("explorer.exe"), platform::FakeAnswer::exit(0));
    auto& shell = h.start();
    EXPECT_EQ(shell.call_and_wait("tessly_open_speech_settings"), commands::Reply("null"));
    ASSERT_EQ(h.processes->invocations().size(), 1u);
    EXPECT_EQ(h.processes->invocations()[0].argv(),
              (std::vector<std::string>{"explorer.exe", "ms-settings:regionlanguage"}));
    // The kind is checked as well as the arguments: the settings window outlives the command,
    // which must not wait for it to close.
    EXPECT_EQ(h.processes->invocations()[0].kind, platform::Invocation::Kind::detached);

    // The Linux stand-in has no explorer in its tools folder.
    test::Harness none;
    none.services->processes = platform::make_process_runner();
    auto& other = none.start();
    auto reply = other.call_and_wait("tessly_open_speech_settings");
    ASSERT_FALSE(reply);
    // Only the prefix is compared, because the rest is the reason given for the failed start.
    EXPECT_TRUE(reply.error().starts_with("failed to open settings: ")) << reply.error();
}

// A powershell in a tools folder that decodes its encoded command into script-<culture> and
// answers with the file answer-<culture>, or hangs, or fills its error stream first.
class FakePowerShell : public ::testing::Test {
protected:
    FakePowerShell() {
        const fs::path tool = tools_.path() / "powershell";
        const std::string dir = work_.path().string();
        // The stream is a temporary, so the file is closed at the end of this statement; Linux
        // refuses to execute a file still open for writing. In the script, cut takes characters 14
        // to 18 because "CultureInfo('" is 13 long, which suits only five-character names such as
        // es-ES. args is overwritten by each run, while attempts grows.
        std::ofstream(tool)
            << "#!/bin/sh\n"
               "dir='"
            << dir
            << "'\n"
               "printf '%s\\n' \"$1\" \"$2\" \"$3\" > \"$dir/args\"\n"
               "printf '%s' \"$4\" | base64 -d | iconv -f UTF-16LE -t UTF-8 > \"$dir/script\"\n"
               "culture=$(grep -o \"CultureInfo('[a-zA-Z-]*')\" \"$dir/script\" | head -n 1 | cut -c14-18)\n"
               "mv \"$dir/script\" \"$dir/script-$culture\"\n"
               "echo \"$culture\" >> \"$dir/attempts\"\n"
               "[ -e \"$dir/hang-$culture\" ] && sleep 120\n"
               "[ -e \"$dir/chatty-$culture\" ] && head -c 2000000 /dev/zero >&2\n"
               "[ -e \"$dir/answer-$culture\" ] && cat \"$dir/answer-$culture\"\n"
               "exit 0\n";
        // A new file has no execute permission, and without it the runner could not start the
        // script.
        fs::permissions(tool, fs::perms::owner_all);
        platform::ProcessRunnerConfig config;
        config.tools_dir = tools_.path();
        runner_ = platform::make_process_runner(config);
    }
    // The bytes are written as given, so a test can supply UTF-16. A second call for the same
    // culture replaces the first answer.
    void answer(const std::string& culture, const std::string& bytes) {
        write_file(work_.path() / ("answer-" + culture), bytes);
    }
    // The script tests only that the file exists, so its content can stay empty.
    void mark(const std::string& what) { write_file(work_.path() / what, ""); }
    std::string attempts() { return read_file(work_.path() / "attempts"); }
    std::expected<ListenResult, std::string> run(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        PowerShellRecognizer recognizer(runner_, limit);
        return listen(recognizer, request_);
    }

    // Members are destroyed in reverse order, so the fixture lets go of its runner before the two
    // folders are removed.
    TempFolder tools_, work_;
    std::shared_ptr<platform::ProcessRunner> runner_;
    // Both lists are filled so that a failed Spanish attempt reaches English. Tests clear
    // phrases_en when the Spanish error itself has to be the result.
    ListenRequest request_{{"abrir ajustes", "ir a inicio"}, {"open settings"}, 5};
};

TEST_F(FakePowerShell, RunsTheEncodedScriptPerCulture) {
    answer("es-ES", "NORECOG\r\n");
    answer("en-US", "\r\n\r\nHEARD|open settings|0.875\r\n");
    EXPECT_EQ(run(), (ListenResult{"open settings", 0.875f, "en-US"}));
    EXPECT_EQ(attempts(), "es-ES\nen-US\n");
    // The script overwrites this file on every run, so this shows the arguments of the last one,
    // English. The fourth argument, the encoded script, is not written here.
    EXPECT_EQ(read_file(work_.path() / "args"), "-NoProfile\n-NonInteractive\n-EncodedCommand\n");
    // An exact match shows that the text came through UTF-16LE and base64 unchanged, and that the
    // request's 5 seconds went through listen_timing.
    EXPECT_EQ(read_file(work_.path() / "script-es-ES"),
              build_listen_script("es-ES", {"abrir ajustes", "ir a inicio"}, listen_timing(5)));
    EXPECT_EQ(read_file(work_.path() / "script-en-US"),
              build_listen_script("en-US", {"open settings"}, listen_timing(5)));
}

TEST_F(FakePowerShell, AnswerForms) {
    std::string utf16;
    for (char c : std::string("HEARD|ir a inicio|0.500\r\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    struct Case {
        const char* what;
        std::string es;
        Listened result;
    };
    const Case cases[] = {
        {"point decimal", "HEARD|abrir ajustes|0.912\n", ListenResult{"abrir ajustes", 0.912f, "es-ES"}},
        {"comma decimal", "HEARD|abrir ajustes|0,912\n", ListenResult{"abrir ajustes", 0, "es-ES"}},
        {"no input", "NOINPUT\r\n", ListenResult{std::nullopt, 0, "es-ES"}},
        {"UTF-16 output", utf16, ListenResult{"ir a inicio", 0.5f, "es-ES"}},
    };
    for (const auto& c : cases) {
        // Each of these answers settles the loop in Spanish, so the missing English answer file
        // does not matter yet.
        answer("es-ES", c.es);
        EXPECT_EQ(run(), c.result) << c.what;
    }
    answer("es-ES", "ERR|Cannot find the requested audio device.\r\n");
    // English now prints nothing, and its complaint about empty output hides the earlier audio
    // device error. Once the English list is cleared, the device error is the last one and is
    // reported.
    answer("en-US", "");
    EXPECT_EQ(run(), Listened(std::unexpected("voice engine error: unexpected recognizer output: ")));
    request_.phrases_en.clear();
    EXPECT_EQ(run(), Listened(std::unexpected("voice engine error: Cannot find the requested audio device.")));
}

TEST_F(FakePowerShell, AHangingChildIsKilledAndTheNextCultureTried) {
    mark("hang-es-ES");
    answer("en-US", "HEARD|open settings|0.300\n");
    // The limit is short beside the hang (two minutes) and long beside what a busy machine needs
    // to run the answering child.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(std::chrono::milliseconds(4'000)), (ListenResult{"open settings", 0.3f, "en-US"}));
    // Half the length of the hang. The sleep inherits the shell's output pipes, so a runner that
    // killed only the shell and then waited for those pipes to close would also miss this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    request_.phrases_en.clear();
    // No child has to answer in this run, so the limit can be much shorter. With English still in
    // the request its answer would win and the timeout would not be seen.
    EXPECT_EQ(run(std::chrono::milliseconds(500)),
              Listened(std::unexpected("voice engine error: listen timeout (killed powershell)")));
}

TEST_F(FakePowerShell, AChattyErrorStreamDoesNotStallTheChild) {
    // Two million bytes are far more than a pipe holds, and they are written before the answer. If
    // the error stream were not drained while the child runs, the child would block there, never
    // print NOINPUT and run into the limit.
    mark("chatty-es-ES");
    answer("es-ES", "NOINPUT\n");
    EXPECT_EQ(run(std::chrono::milliseconds(5'000)), (ListenResult{std::nullopt, 0, "es-ES"}));
}

TEST(VoiceInput, WithoutPowerShellTheAttemptFailsToSpawn) {
    TempFolder empty;
    platform::ProcessRunnerConfig config;
    config.tools_dir = empty.path();
    PowerShellRecognizer recognizer(platform::make_process_runner(config));
    // With no English phrases the Spanish failure is the last error and is what comes back.
    auto result = listen(recognizer, ListenRequest{{"abrir"}, {}, 3});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("voice engine error: failed to spawn powershell: ")) << result.error();
}

#if defined(OD_LISTEN_PROGRAM) && defined(OD_ESPEAK) && defined(OD_SOX)
// orvane-listen on recordings: a phrase spoken by espeak-ng among ten distinct phrases, and
// silence. Its real microphone path needs a capture device, which this machine does not have.
class ListenProgram : public ::testing::Test {
protected:
    fs::path speak(const std::string& phrase) {
        // The file names are fixed, so the returned recording is valid only until the next call of
        // speak().
        const fs::path raw = temp_.path() / "raw.wav", wav = temp_.path() / "phrase.wav";
        // The phrase is placed between single quotes in a shell command, so it must not contain
        // one itself.
        std::string speak = std::string(OD_ESPEAK) + " -v en-us -s 140 -w '" + raw.string() + "' '" + phrase + "'";
        // Converted to 16 kHz, mono, 16 bit, with half a second of silence before the phrase and
        // 1.5 seconds after it. The tail is longer than the 900 ms of end silence in
        // listen_timing.
        std::string convert =
            std::string(OD_SOX) + " '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' pad 0.5 1.5";
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a path.
        EXPECT_EQ(std::system(speak.c_str()), 0);
        EXPECT_EQ(std::system(convert.c_str()), 0);
        return wav;
    }
    fs::path silence() {
        const fs::path wav = temp_.path() / "silence.wav";
        std::string make = std::string(OD_SOX) + " -n -r 16000 -c 1 -b 16 '" + wav.string() + "' trim 0 5";
        EXPECT_EQ(std::system(make.c_str()), 0);
        return wav;
    }
    std::expected<ListenResult, std::string> hear(const fs::path& wav, std::vector<std::string> phrases) {
        platform::ProcessRunnerConfig config;
        config.allowed_folders.push_back(fs::path(OD_LISTEN_PROGRAM).parent_path());
        ListenProgramRecognizer recognizer(platform::make_process_runner(config), OD_LISTEN_PROGRAM, wav);
        // Spanish always has a phrase, so each call first goes through a Spanish attempt and
        // reaches English only because that one finds no recogniser.
        return listen(recognizer, ListenRequest{{"abrir ajustes"}, std::move(phrases), 8});
    }
    TempFolder temp_;
    const std::vector<std::string> phrases_ = {
        "open settings",    "go home",    "show the hardware page", "start cleanup",     "stop listening",
        "read my messages", "play music", "turn off the lights",    "check for updates", "new conversation"};
};

TEST_F(ListenProgram, RecognisesASpokenPhraseAmongTen) {
    for (const std::string phrase : {"check for updates", "go home", "show the hardware page"}) {
        auto result = hear(speak(phrase), phrases_);
        // The test must stop here on failure, since the lines below read through result. The
        // message calls error() only when the check fails, that is, when there is an error to
        // read.
        ASSERT_TRUE(result) << phrase << ": " << result.error();
        EXPECT_EQ(result->heard, phrase);
        EXPECT_EQ(result->culture, "en-US");
        // Only the range is checked; the exact score depends on the synthetic voice and the
        // recogniser.
        EXPECT_GE(result->confidence, 0.0f);
        EXPECT_LE(result->confidence, 1.0f);
    }
}

TEST_F(ListenProgram, SilenceIsNoInputAndSpanishHasNoRecogniser) {
    EXPECT_EQ(hear(silence(), phrases_), (ListenResult{std::nullopt, 0, "en-US"}));
    // Without English phrases only the Spanish attempt is left, so its missing recogniser becomes
    // the result although the recording is the same.
    EXPECT_EQ(hear(silence(), {}), Listened(std::unexpected("no-recognizer")));
}
#endif

}  // namespace
}  // namespace od::assistant
