/*
 * Turns the capture tool's CSV lines into frame statistics per swap chain. A header line sets the
 * column names and decides whether the rows after it count. Each accepted row becomes a
 * CaptureFrame that carries its swap chain's number and joins the ring in FrameBuffer, then frames
 * that are too old or too many leave at the front. Sampling reads the buffer without changing it
 * and reports the chain with the most frames. Nothing here takes a lock, so the caller holds the
 * buffer's mutex around both sides.
 */
#include "hardware/overlay_frames.h"

#include <charconv>
#include <cmath>
#include <algorithm>

namespace od::hardware {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr double kWindowS = 2.0;
constexpr std::size_t kGraphFrames = 45;

std::string_view strip_boms(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

std::optional<double> parse_number(std::string_view field) {
    // from_chars accepts neither a leading '+' nor white space, and reads "inf"/"nan", which the
    // finite test refuses below.
    double value = 0;
    const char* first = field.data();
    const char* last = field.data() + field.size();
    if (first != last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Trailing text fails as well: "12ms" stops at the "m" and gives nothing rather than 12. A
    // value outside the range of double is reported through ec.
    if (ec != std::errc{} || ptr != last) return std::nullopt;
    return value;
}

// Zero passes here, which suits a capture time; parse_presentmon_csv refuses a zero interval by a
// test of its own.
std::optional<double> nonnegative_finite(std::string_view field) {
    auto v = parse_number(field);
    if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
    return v;
}

// For the optional readings: both ends are excluded, and a refused value leaves only that reading
// empty while the frame is still kept.
std::optional<double> positive_below_limit(std::string_view field) {
    auto v = parse_number(field);
    if (!v || !std::isfinite(*v) || *v <= 0 || *v >= 10000) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_pid(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    for (char c : field)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // Digits alone can still overflow: 4294967296 does not fit 32 bits and gives nothing instead
    // of wrapping to 0.
    if (ec != std::errc{} || ptr != field.data() + field.size()) return std::nullopt;
    return value;
}

const std::string* column(const std::vector<std::string>& header, const std::vector<std::string>& row,
                          std::string_view name) {
    // With duplicate column names the first one wins. A row too short for the column gives null,
    // the same as an unknown name.
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i < row.size() ? &row[i] : nullptr;
    return nullptr;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

std::string normalize_capture_header_cell(std::string_view cell) {
    std::string out(strip_boms(cell));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::vector<std::string>> split_capture_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // A doubled quote inside quotes is one literal quote: "a""b" becomes a"b. A single
            // quote only switches the state and is dropped, so "x,y",z splits into x,y and z.
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            fields.push_back(std::move(field));
            // The field was just moved from, so it is cleared to a known empty state before reuse.
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (quoted) return std::nullopt;
    // The last field has no comma after it. An empty line therefore yields one empty field, and
    // callers may read field 0 of a successful split.
    fields.push_back(std::move(field));
    return fields;
}

std::uint32_t intern_swap_chain(FrameBuffer& b, std::string_view swap_chain) {
    if (const auto known = b.swap_chain_ids.find(swap_chain); known != b.swap_chain_ids.end()) {
        ++b.swap_chain_uses[known->second];
        return known->second;
    }
    std::uint32_t id = 0;
    // A freed number is taken before the table grows, so the table's size follows the chains held
    // at once and not those ever seen.
    if (!b.free_swap_ids.empty()) {
        id = b.free_swap_ids.back();
        b.free_swap_ids.pop_back();
        b.swap_chains[id] = std::string(swap_chain);
        b.swap_chain_uses[id] = 1;
    } else {
        id = static_cast<std::uint32_t>(b.swap_chains.size());
        b.swap_chains.emplace_back(swap_chain);
        b.swap_chain_uses.push_back(1);
    }
    b.swap_chain_ids.emplace(b.swap_chains[id], id);
    return id;
}

namespace {

// The front frame leaves the ring; a number no held frame uses any more is free again.
void drop_front_frame(FrameBuffer& b) {
    // The number is read before pop_front destroys the frame that holds it.
    const std::uint32_t id = b.frames.front().swap_id;
    b.frames.pop_front();
    if (id >= b.swap_chain_uses.size() || --b.swap_chain_uses[id] != 0) return;
    // The map entry is erased while the text is still there, because the text is its key; clearing
    // first would leave a stale entry pointing at a reused number.
    b.swap_chain_ids.erase(b.swap_chains[id]);
    b.swap_chains[id].clear();
    b.free_swap_ids.push_back(id);
}

}  // namespace

void parse_presentmon_csv(FrameBuffer& b, std::string_view line, MonotonicTime now) {
    if (line.size() > kCaptureLineLimit) return;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto fields = split_capture_fields(line);
    if (!fields) return;

    // The first cell marks a header, compared with its case intact. A later header replaces the
    // earlier columns, and frames already held stay.
    if (strip_boms((*fields)[0]) == "Application") {
        b.header.clear();
        for (const auto& f : *fields) b.header.push_back(normalize_capture_header_cell(f));
        // Without an interval and some time column no row can be used, so the flag turns all
        // following rows away until a better header comes.
        b.header_valid =
            has(b.header, "msbetweenpresents") && (has(b.header, "timeinseconds") || has(b.header, "timeinms"));
        return;
    }
    if (!b.header_valid || fields->size() != b.header.size()) return;
    const auto& row = *fields;

    const std::string* pid_field = column(b.header, row, "processid");
    if (!pid_field) return;
    auto pid = parse_pid(*pid_field);
    if (!pid || *pid != b.target_pid) return;

    std::optional<double> time_s;
    if (const std::string* s = column(b.header, row, "timeinseconds")) time_s = nonnegative_finite(*s);
    // Seconds are preferred; a missing or unreadable value falls back to milliseconds, where 1500
    // becomes 1.5.
    if (!time_s) {
        if (const std::string* ms = column(b.header, row, "timeinms"))
            if (auto v = nonnegative_finite(*ms)) time_s = *v / 1000.0;
    }
    if (!time_s) return;

    const std::string* between = column(b.header, row, "msbetweenpresents");
    if (!between) return;
    auto interval = nonnegative_finite(*between);
    // The interval is later averaged and divided into 1000, so zero must not get in. 10000 itself
    // is still accepted.
    if (!interval || *interval <= 0 || *interval > 10000) return;

    const std::string* swap = column(b.header, row, "swapchainaddress");
    if (!swap || swap->empty()) return;

    CaptureFrame frame;
    frame.time_s = *time_s;
    frame.ms_between_presents = *interval;
    frame.swap_chain = *swap;
    if (const std::string* f = column(b.header, row, "msuntildisplayed"))
        frame.until_displayed_ms = positive_below_limit(*f);
    if (const std::string* f = column(b.header, row, "mspclatency")) frame.pc_latency_ms = positive_below_limit(*f);
    if (const std::string* f = column(b.header, row, "msgpubusy")) frame.gpu_busy_ms = positive_below_limit(*f);

    // With the newest time at 10.0, a row at 7.9 is dropped and one at 8.1 is kept. This test
    // comes before interning, which counts a held frame, and before last_frame_at, so a stale row
    // neither leaks a use nor makes the stream look alive.
    if (b.newest_time_s - frame.time_s > kWindowS) return;
    frame.swap_id = intern_swap_chain(b, frame.swap_chain);
    // A row that arrives slightly late must not move the window's end backwards.
    b.newest_time_s = std::max(b.newest_time_s, frame.time_s);
    b.last_frame_at = now;
    b.frames.push_back(std::move(frame));
    while (!b.frames.empty() &&
           (b.frames.size() > kFrameRingLimit || b.frames.front().time_s + kWindowS < b.newest_time_s))
        drop_front_frame(b);
}

FrameStats sample_overlay_frames(const FrameBuffer& b, MonotonicTime now) {
    // This compares the program's own clock with the arrival of the last accepted row; capture
    // time stands still when the tool goes silent and could not show that.
    if (!b.last_frame_at || now - *b.last_frame_at > std::chrono::seconds(2)) return {};

    // One pass sums every swap chain by its number; the one with the most frames is shown.
    struct Sums {
        std::size_t n = 0, n_display = 0, n_latency = 0, n_busy = 0;
        double interval = 0, display = 0, latency = 0, busy = 0;
    };
    std::vector<Sums> chains(b.swap_chains.size());
    for (const auto& f : b.frames) {
        // The ring is trimmed only at its front, so after rows out of order an old frame can
        // remain behind a newer one and has to be skipped here.
        if (f.time_s + kWindowS < b.newest_time_s || f.swap_id >= chains.size()) continue;
        Sums& c = chains[f.swap_id];
        ++c.n;
        c.interval += f.ms_between_presents;
        if (f.until_displayed_ms) c.display += *f.until_displayed_ms, ++c.n_display;
        if (f.pc_latency_ms) c.latency += *f.pc_latency_ms, ++c.n_latency;
        if (f.gpu_busy_ms) c.busy += *f.gpu_busy_ms, ++c.n_busy;
    }
    // The comparison is strict, so on a tie the lowest number wins.
    std::uint32_t chosen = 0;
    for (std::size_t id = 1; id < chains.size(); ++id)
        if (chains[id].n > chains[chosen].n) chosen = static_cast<std::uint32_t>(id);
    if (chains.empty() || chains[chosen].n < 3) return {};
    const Sums& c = chains[chosen];

    FrameStats s;
    // The graph: the chosen chain's last frames, taken from the newest end.
    const std::size_t graph = std::min(c.n, kGraphFrames);
    s.frameTimesMs.resize(graph);
    std::size_t filled = 0;
    for (auto it = b.frames.rbegin(); it != b.frames.rend() && filled < graph; ++it) {
        if (it->swap_id != chosen || it->time_s + kWindowS < b.newest_time_s) continue;
        s.frameTimesMs[graph - 1 - filled++] = it->ms_between_presents;
    }
    const double sum = c.interval, display = c.display, latency = c.latency, busy = c.busy;
    const std::size_t n = c.n, n_display = c.n_display, n_latency = c.n_latency, n_busy = c.n_busy;
    // Intervals of 10, 20 and 30 ms give a mean of 20 ms and 50 fps. The rate comes from the mean
    // interval, not from averaging single rates.
    const double mean = sum / static_cast<double>(n);
    s.frameTimeMs = mean;
    s.fps = 1000.0 / mean;
    // Each optional reading is divided by the number of frames that carried it, so frames without
    // it do not pull the mean towards zero.
    if (n_display) s.presentToDisplayMs = display / static_cast<double>(n_display);
    if (n_latency) s.pcLatencyMs = latency / static_cast<double>(n_latency);
    if (n_busy) s.gpuBusyMs = busy / static_cast<double>(n_busy);
    s.sampleCount = n;
    return s;
}

}  // namespace od::hardware
