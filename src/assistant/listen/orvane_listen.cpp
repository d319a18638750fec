// orvane-listen: listens once for one of the given phrases and answers one protocol line on
// standard output, as the system's recogniser script does on Windows:
//   NORECOG            no recogniser for the culture (only US English is packaged here)
//   HEARD|text|0.873   a phrase was recognised, its confidence with a decimal point
//   NOINPUT            silence, speech that matched nothing, or the time ran out
//   ERR|message        no capture device, no usable phrase, or the recogniser failed
//
//   orvane-listen --culture en-US --listen T --initial-silence S --babble-ms B --end-silence-ms E
//                 [--input-file recording.wav] -- PHRASE...
//
// The recogniser is pocketsphinx with its US English model and a grammar of exactly the phrases
// whose words its dictionary knows. --input-file (16 kHz, 16-bit mono PCM WAV) replaces the
// microphone for tests; its time counts by samples, not by the clock.

#include <pocketsphinx.h>
#include <sphinxbase/ad.h>
#include <sphinxbase/err.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 16000;

struct Options {
    std::string culture;
    double listen = 8;
    double initial_silence = 6;
    double babble = 2;
    double end_silence = 0.9;
    std::string input_file;
    std::vector<std::string> phrases;
};

int answer(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

bool parse(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (arg == "--culture")
            options.culture = value;
        else if (arg == "--listen")
            options.listen = std::atof(value.c_str());
        else if (arg == "--initial-silence")
            options.initial_silence = std::atof(value.c_str());
        else if (arg == "--babble-ms")
            options.babble = std::atof(value.c_str()) / 1000;
        else if (arg == "--end-silence-ms")
            options.end_silence = std::atof(value.c_str()) / 1000;
        else if (arg == "--input-file")
            options.input_file = value;
        else
            return false;
    }
    for (; i < argc; ++i) options.phrases.emplace_back(argv[i]);
    return true;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::vector<std::string> words_of(const std::string& phrase) {
    std::vector<std::string> words;
    std::string word;
    for (char c : phrase + " ") {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// The samples of a 16 kHz, 16-bit mono PCM WAV file.
bool read_wav(const std::string& path, std::vector<int16_t>& samples, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return why = "cannot read the input file", false;
    auto u32 = [&](std::size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    auto u16 = [&](std::size_t at) {
        return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                 << 8);
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return why = "the input file is not a WAV file", false;
    }
    bool format_ok = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = u32(at + 4);
        std::size_t body = at + 8;
        if (body + size > bytes.size()) size = static_cast<uint32_t>(bytes.size() - body);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == kRate && u16(body + 14) == 16;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            if (!format_ok) return why = "the input file is not 16 kHz 16-bit mono PCM", false;
            samples.resize(size / 2);
            for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<int16_t>(u16(body + 2 * k));
            return true;
        }
        at = body + size + (size & 1);
    }
    return why = "the input file has no sound data", false;
}

// Where the sound comes from: the default capture device or a recording.
class Source {
public:
    virtual ~Source() = default;
    // Samples read into buffer; 0 when none are ready yet; negative at the end or on an error.
    virtual int read(int16_t* buffer, int max) = 0;
};

class FileSource : public Source {
public:
    explicit FileSource(std::vector<int16_t> samples) : samples_(std::move(samples)) {}
    int read(int16_t* buffer, int max) override {
        if (at_ >= samples_.size()) return -1;
        int n = static_cast<int>(std::min<std::size_t>(max, samples_.size() - at_));
        std::memcpy(buffer, samples_.data() + at_, n * sizeof(int16_t));
        at_ += n;
        return n;
    }

private:
    std::vector<int16_t> samples_;
    std::size_t at_ = 0;
};

class DeviceSource : public Source {
public:
    explicit DeviceSource(ad_rec_t* device) : device_(device) {}
    ~DeviceSource() override {
        ad_stop_rec(device_);
        ad_close(device_);
    }
    int read(int16_t* buffer, int max) override { return ad_read(device_, buffer, max); }

private:
    ad_rec_t* device_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) return answer("ERR|bad arguments"), 2;
    if (options.culture != "en-US") return answer("NORECOG");

    err_set_logfp(nullptr);
    cmd_ln_t* config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", OD_POCKETSPHINX_MODELDIR "/en-us/en-us", "-dict",
                    OD_POCKETSPHINX_MODELDIR "/en-us/cmudict-en-us.dict", "-logfn", "/dev/null", nullptr);
    if (!config) return answer("ERR|the recogniser's settings are not accepted");
    ps_decoder_t* ps = ps_init(config);
    if (!ps) return answer("ERR|the US English model cannot be loaded");

    // Only phrases whose every word the dictionary knows: one unknown word would void the grammar.
    std::map<std::string, std::string> by_words;
    std::string alternatives;
    for (const auto& phrase : options.phrases) {
        std::vector<std::string> words = words_of(lower_ascii(phrase));
        if (words.empty()) continue;
        bool known = true;
        std::string joined;
        for (const auto& word : words) {
            char* pronunciation = ps_lookup_word(ps, word.c_str());
            if (!pronunciation) {
                known = false;
                break;
            }
            std::free(pronunciation);
            joined += (joined.empty() ? "" : " ") + word;
        }
        if (!known || by_words.count(joined)) continue;
        by_words[joined] = phrase;
        alternatives += std::string(alternatives.empty() ? "" : " | ") + "( " + joined + " )";
    }
    if (by_words.empty()) return answer("ERR|none of the phrases can be recognised in en-US");
    std::string grammar = "#JSGF V1.0;\ngrammar tessly;\npublic <command> = " + alternatives + " ;\n";
    if (ps_set_jsgf_string(ps, "tessly", grammar.c_str()) != 0 || ps_set_search(ps, "tessly") != 0) {
        return answer("ERR|the phrase grammar is not accepted");
    }

    std::unique_ptr<Source> source;
    bool live = options.input_file.empty();
    if (live) {
        ad_rec_t* device = ad_open_dev(nullptr, kRate);
        if (!device) return answer("ERR|no capture device: the default capture device cannot be opened");
        if (ad_start_rec(device) < 0) {
            ad_close(device);
            return answer("ERR|no capture device: recording cannot start");
        }
        source = std::make_unique<DeviceSource>(device);
    } else {
        std::vector<int16_t> samples;
        std::string why;
        if (!read_wav(options.input_file, samples, why)) return answer("ERR|" + why);
        source = std::make_unique<FileSource>(std::move(samples));
    }

    ps_start_utt(ps);
    int16_t buffer[1024];
    std::uint64_t samples_seen = 0;
    bool speech = false;
    double speech_start = 0;
    double last_speech = 0;
    bool ended = false;
    while (!ended) {
        int n = source->read(buffer, 1024);
        if (n < 0) {
            if (live) return answer("ERR|no capture device: reading from it failed");
            break;
        }
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ps_process_raw(ps, buffer, n, FALSE, FALSE);
        samples_seen += n;
        double now = static_cast<double>(samples_seen) / kRate;
        bool in_speech = ps_get_in_speech(ps) != 0;
        if (in_speech) {
            if (!speech) speech_start = now;
            speech = true;
            last_speech = now;
        }
        if (!speech && now >= options.initial_silence) return ps_end_utt(ps), answer("NOINPUT");
        if (speech && !in_speech && now - last_speech >= options.end_silence) ended = true;
        // Sound that has gone on for the babble time without matching the start of any phrase.
        if (speech && now - speech_start >= options.babble) {
            int32 partial_score = 0;
            const char* partial = ps_get_hyp(ps, &partial_score);
            if (!partial || !*partial) return ps_end_utt(ps), answer("NOINPUT");
        }
        if (now >= options.listen) ended = true;
    }
    ps_end_utt(ps);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    if (!hyp || !*hyp) return answer("NOINPUT");
    auto found = by_words.find(hyp);
    std::string text = found != by_words.end() ? found->second : std::string(hyp);
    double confidence = logmath_exp(ps_get_logmath(ps), ps_get_prob(ps));
    if (!(confidence >= 0 && confidence <= 1)) confidence = 0;
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", confidence);  // the C locale: a decimal point
    return answer("HEARD|" + one_line(text) + "|" + number);
}
