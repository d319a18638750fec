// The performance overlay's logic: the snapshot's JSON form, the reading filters, the capture
// tool's CSV and the frame statistics, the tool check, the foreground filter, the ping, the
// snapshot command, and the worker loop on a fake environment.

#include "base/log.h"
#include "base/text.h"
#include "config/sha256.h"
#include "hardware/overlay_records.h"
#include "hardware/overlay_worker.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/overlay_fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace od::hardware {
namespace {

using namespace std::chrono_literals;

// Gives an empty string for a success, so a comparison with an expected message fails as an
// ordinary mismatch; calling error() on a result that holds a value would be undefined.
template <class T>
std::string error_of(const std::expected<T, std::string>& e) {
    return e ? std::string() : e.error();
}
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- JSON form ----------------------------------------------------------------------------------

TEST(OverlaySnapshotJson, DefaultStateWritesEveryKeyInOrder) {
    // The whole text is compared, which pins the key order as well as the values. Absent optional
    // readings are written as null rather than left out, while the two memory byte counts are
    // plain numbers that start at 0.
    EXPECT_EQ(overlay_snapshot_json(default_overlay_state()),
              R"({"version":1,"sampledAt":0,"hardware":{"cpuUsage":null,"cpuTemperature":null,"cpuFrequencyMhz":null,)"
              R"("cpuPowerW":null,"ramUsedBytes":0,"ramTotalBytes":0,"gpuName":null,"gpuUsage":null,)"
              R"("gpuTemperature":null,"gpuPowerW":null,"gpuUsedBytes":null,"gpuTotalBytes":null},"target":null,)"
              R"("frameStatus":"waiting_for_app","frames":{"fps":null,"frameTimeMs":null,"presentToDisplayMs":null,)"
              R"("pcLatencyMs":null,"gpuBusyMs":null,"frameTimesMs":[],"sampleCount":0},"pingTarget":"1.1.1.1",)"
              R"("pingMs":null,"pingSampledAt":null})");
}

TEST(OverlaySnapshotJson, FilledSnapshotWithNonFiniteValuesAsNull) {
    OverlaySnapshot s;
    s.sampledAt = 1700000000123;
    s.hardware.cpuUsage = 12.5;
    // JSON has no infinity or NaN, so such a reading has to come out as null, the same as a
    // missing one.
    s.hardware.cpuTemperature = std::numeric_limits<double>::infinity();
    s.hardware.ramUsedBytes = 8;
    s.hardware.ramTotalBytes = 16;
    s.hardware.gpuName = "GPU \"X\"";
    s.hardware.gpuUsedBytes = 1;
    s.hardware.gpuTotalBytes = 2;
    s.target = OverlayTarget{1234, "game.exe"};
    s.frameStatus = "ready";
    s.frames.fps = 50;
    s.frames.frameTimeMs = 20;
    // The NaN in the middle becomes null in its place, so the list keeps its three entries and
    // still agrees with sampleCount.
    s.frames.frameTimesMs = {10, kNaN, 30};
    s.frames.sampleCount = 3;
    s.pingMs = 9;
    s.pingSampledAt = 1700000000000;
    EXPECT_EQ(overlay_snapshot_json(s),
              R"({"version":1,"sampledAt":1700000000123,"hardware":{"cpuUsage":12.5,"cpuTemperature":null,)"
              R"("cpuFrequencyMhz":null,"cpuPowerW":null,"ramUsedBytes":8,"ramTotalBytes":16,"gpuName":"GPU \"X\"",)"
              R"("gpuUsage":null,"gpuTemperature":null,"gpuPowerW":null,"gpuUsedBytes":1,"gpuTotalBytes":2},)"
              R"("target":{"pid":1234,"name":"game.exe"},"frameStatus":"ready","frames":{"fps":50.0,)"
              R"("frameTimeMs":20.0,"presentToDisplayMs":null,"pcLatencyMs":null,"gpuBusyMs":null,)"
              R"("frameTimesMs":[10.0,null,30.0],"sampleCount":3},"pingTarget":"1.1.1.1","pingMs":9,)"
              R"("pingSampledAt":1700000000000})");
}

// ---- Reading filters ---------------------------------------------------------------------------

TEST(OverlayMetrics, RangeFiltersIncludeBothEnds) {
    struct Case {
        const char* what;
        std::function<void(HardwareInputs&)> set;
        std::function<bool(const OverlayMetrics&)> check;
    };
    auto cpu = [](float usage, std::uint64_t mhz) {
        platform::ProcessorSample p;
        p.usage_percent = usage;
        p.mhz = mhz;
        return p;
    };
    auto sensors = [](std::optional<float> temp, std::optional<float> power) {
        SensorReadings r;
        r.package_temp_c = temp;
        r.package_power_w = power;
        return r;
    };
    // Values at a limit are kept and those beyond it dropped: 150 degrees stays, 151 goes.
    // Processor usage above 100 is dropped, but a graphics usage of 140 is capped to 100.
    // Processors at 10 and 30 percent with 1000 and 3000 MHz average to 20 percent and 2000 MHz.
    // The 0.1 power is compared with a tolerance because 0.1f widened to double is not exactly
    // 0.1. The stale case is expressed by leaving the sensors unset.
    const std::vector<Case> cases = {
        {"usage 100 kept", [&](auto& in) { in.processors = {cpu(100, 3000)}; },
         [](auto& m) { return m.cpuUsage == 100.0; }},
        {"usage 100.5 dropped", [&](auto& in) { in.processors = {cpu(100.5f, 3000)}; },
         [](auto& m) { return !m.cpuUsage; }},
        {"usage NaN dropped", [&](auto& in) { in.processors = {cpu(NAN, 3000)}; }, [](auto& m) { return !m.cpuUsage; }},
        {"frequency is the mean", [&](auto& in) { in.processors = {cpu(10, 1000), cpu(30, 3000)}; },
         [](auto& m) { return m.cpuFrequencyMhz == 2000.0 && m.cpuUsage == 20.0; }},
        {"frequency 0 dropped", [&](auto& in) { in.processors = {cpu(10, 0)}; },
         [](auto& m) { return !m.cpuFrequencyMhz; }},
        {"no processors", [](auto&) {}, [](auto& m) { return !m.cpuUsage && !m.cpuFrequencyMhz; }},
        {"temperature 1 and power 0.1 kept", [&](auto& in) { in.sensors = sensors(1.0f, 0.1f); },
         [](auto& m) { return m.cpuTemperature == 1.0 && m.cpuPowerW && std::abs(*m.cpuPowerW - 0.1) < 1e-6; }},
        {"temperature 150 kept", [&](auto& in) { in.sensors = sensors(150.0f, std::nullopt); },
         [](auto& m) { return m.cpuTemperature == 150.0 && !m.cpuPowerW; }},
        {"temperature 0.5 and power 0.05 dropped", [&](auto& in) { in.sensors = sensors(0.5f, 0.05f); },
         [](auto& m) { return !m.cpuTemperature && !m.cpuPowerW; }},
        {"temperature 151 dropped", [&](auto& in) { in.sensors = sensors(151.0f, 2000.0f); },
         [](auto& m) { return !m.cpuTemperature && m.cpuPowerW == 2000.0; }},
        {"a stale sensor record gives no processor readings", [&](auto& in) { in.processors = {cpu(5, 2000)}; },
         [](auto& m) { return !m.cpuTemperature && !m.cpuPowerW && m.cpuUsage == 5.0; }},
        {"memory used is total minus available", [](auto& in) { in.memory = {16, 6}; },
         [](auto& m) { return m.ramUsedBytes == 10 && m.ramTotalBytes == 16; }},
        {"gpu usage capped at 100", [](auto& in) { in.gpu.usage = 140, in.gpu.available = true; },
         [](auto& m) { return m.gpuUsage == 100.0; }},
        {"gpu usage needs the available flag", [](auto& in) { in.gpu.usage = 40; },
         [](auto& m) { return !m.gpuUsage; }},
        {"gpu named Unknown", [](auto& in) { in.gpu.name = "Unknown"; }, [](auto& m) { return !m.gpuName; }},
        {"gpu named unknown", [](auto& in) { in.gpu.name = "unknown"; },
         [](auto& m) { return m.gpuName == "unknown"; }},
        {"gpu temperature and power at their ends", [](auto& in) { in.gpu.temperature = 150, in.gpu.power_usage = 1; },
         [](auto& m) { return m.gpuTemperature == 150.0 && m.gpuPowerW == 1.0; }},
        {"gpu temperature 0 and power 2001 dropped",
         [](auto& in) { in.gpu.temperature = 0, in.gpu.power_usage = 2001; },
         [](auto& m) { return !m.gpuTemperature && !m.gpuPowerW; }},
        {"gpu memory total 0", [](auto& in) { in.gpu.memory_used = 5; },
         [](auto& m) { return !m.gpuUsedBytes && !m.gpuTotalBytes; }},
    };
    for (const auto& c : cases) {
        HardwareInputs in;
        c.set(in);
        EXPECT_TRUE(c.check(overlay_metrics_from(in))) << c.what;
    }
}

// ---- CSV ---------------------------------------------------------------------------------------

const MonotonicTime t0{std::chrono::seconds(1000)};
// Eight columns. A row must have as many fields as the header in force, so this and row() have to
// change together.
constexpr std::string_view kHeader =
    "Application,ProcessID,SwapChainAddress,TimeInSeconds,MsBetweenPresents,"
    "MsUntilDisplayed,MsPCLatency,MsGPUBusy";

// Fills the columns of kHeader in order; extra lands in MsPCLatency, and the closing comma leaves
// MsGPUBusy empty. Pid 7, time 1.0 and interval 16 give game.exe,7,0x1,1.0,16,,, which has seven
// commas and so eight fields.
std::string row(std::string_view pid, std::string_view time, std::string_view interval, std::string_view swap = "0x1",
                std::string_view display = "", std::string_view extra = "") {
    return "game.exe," + std::string(pid) + "," + std::string(swap) + "," + std::string(time) + "," +
           std::string(interval) + "," + std::string(display) + "," + std::string(extra) + ",";
}

TEST(CaptureCsv, LinesTakenOrDropped) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::size_t frames;
        bool header_valid = true;
    };
    // Pid 4294967303 is 2^32 + 7: cut to 32 bits it would become 7 and pass as the watched
    // process. The long line is a good row followed by 16384 spaces, so its length is all that is
    // wrong. A step back in time of up to 2 s keeps both frames, while going from 5.0 to 2.5
    // empties the ring before the new frame is added, leaving 1. A step forward from 1.0 to 3.5
    // also leaves 1, because the first frame is then 2.5 s old.
    const std::vector<Case> cases = {
        {"header with a byte-order mark", {"\xEF\xBB\xBF" + std::string(kHeader), row("7", "1.0", "16")}, 1},
        {"lower-case application is no header", {"application,ProcessID,TimeInSeconds,MsBetweenPresents"}, 0, false},
        {"header names matched after lower-casing",
         {"Application,PROCESSID,SwapChainAddress,TIMEINMS,msBetweenPresents", "g,7,0x1,1500,16"},
         1},
        {"header without a time column",
         {"Application,ProcessID,SwapChainAddress,MsBetweenPresents", "g,7,0x1,16"},
         0,
         false},
        {"row with one field more", {std::string(kHeader), row("7", "1.0", "16") + ","}, 0},
        {"row with one field less", {std::string(kHeader), "game.exe,7,0x1,1.0,16,,"}, 0},
        {"pid with a leading plus", {std::string(kHeader), row("+7", "1.0", "16")}, 1},
        {"pid with a leading minus", {std::string(kHeader), row("-7", "1.0", "16")}, 0},
        {"another process", {std::string(kHeader), row("8", "1.0", "16")}, 0},
        {"pid beyond 32 bits", {std::string(kHeader), row("4294967303", "1.0", "16")}, 0},
        {"interval 10000 kept", {std::string(kHeader), row("7", "1.0", "10000")}, 1},
        {"interval 10000.1 dropped", {std::string(kHeader), row("7", "1.0", "10000.1")}, 0},
        {"interval 0 dropped", {std::string(kHeader), row("7", "1.0", "0")}, 0},
        {"interval NaN dropped", {std::string(kHeader), row("7", "1.0", "nan")}, 0},
        {"no swap chain", {std::string(kHeader), row("7", "1.0", "16", "")}, 0},
        {"quoted fields with commas and quotes", {std::string(kHeader), R"("a,""b""",7,"0x1",1.0,16,,,)"}, 1},
        {"line ending inside quotes", {std::string(kHeader), R"("a,7,0x1,1.0,16,,,)"}, 0},
        {"carriage return and line feed removed", {std::string(kHeader) + "\r\n", row("7", "1.0", "16") + "\r\n"}, 1},
        {"line over 16384 bytes", {std::string(kHeader), row("7", "1.0", "16") + std::string(16384, ' ')}, 0},
        {"data row before any header", {row("7", "1.0", "16")}, 0, false},
        {"time runs back 1.5 s", {std::string(kHeader), row("7", "5.0", "16"), row("7", "3.5", "16")}, 2},
        {"time runs back exactly 2 s", {std::string(kHeader), row("7", "5.0", "16"), row("7", "3.0", "16")}, 2},
        {"time runs back 2.5 s", {std::string(kHeader), row("7", "5.0", "16"), row("7", "2.5", "16")}, 1},
        {"frames exactly 2 s apart both stay", {std::string(kHeader), row("7", "1.0", "16"), row("7", "3.0", "16")}, 2},
        {"frames older than 2 s leave the ring",
         {std::string(kHeader), row("7", "1.0", "16"), row("7", "3.5", "16")},
         1},
        {"a data row named Application is a new header",
         {std::string(kHeader), "Application,7,0x1,1.0,16,,,"},
         0,
         false},
    };
    for (const auto& c : cases) {
        FrameBuffer b(7);
        // Order matters, since a row is understood through the last header before it. The lines
        // share the arrival time t0, so the time cases depend on the rows' own time column alone.
        for (const auto& line : c.lines) parse_presentmon_csv(b, line, t0);
        EXPECT_EQ(b.frames.size(), c.frames) << c.what;
        EXPECT_EQ(b.header_valid, c.header_valid) << c.what;
    }
}

TEST(CaptureCsv, FieldsOfAnAcceptedRow) {
    // Shows that a later header replaces the column layout: the row has seven fields, which fits
    // the second header and not the eight-column kHeader.
    FrameBuffer b(7);
    parse_presentmon_csv(b, kHeader, t0);
    // A negative time in seconds falls back to the milliseconds column.
    parse_presentmon_csv(
        b, "Application,ProcessID,SwapChainAddress,TimeInSeconds,TimeInMs,MsBetweenPresents,MsUntilDisplayed", t0);
    // TimeInSeconds is -1, so the time comes from TimeInMs: 2500 ms is 2.5 s.
    parse_presentmon_csv(b, "g,7,0xA,-1,2500,16.5,10000", t0);
    ASSERT_EQ(b.frames.size(), 1u);
    EXPECT_DOUBLE_EQ(b.frames[0].time_s, 2.5);
    EXPECT_DOUBLE_EQ(b.frames[0].ms_between_presents, 16.5);
    EXPECT_EQ(b.frames[0].swap_chain, "0xA");
    EXPECT_FALSE(b.frames[0].until_displayed_ms);  // exactly 10000 is out
    EXPECT_EQ(b.last_frame_at, t0);
}

TEST(CaptureCsv, RingHoldsAtMost8192Frames) {
    FrameBuffer b(7);
    parse_presentmon_csv(b, kHeader, t0);
    // The rows are 10 microseconds apart, 0.09 s in total, so the 2 s age limit removes nothing
    // and the size limit alone cuts 9000 to 8192. std::to_string keeps six decimals, enough for
    // such steps.
    for (int i = 0; i < 9000; ++i) parse_presentmon_csv(b, row("7", std::to_string(1.0 + i * 1e-5), "0.01"), t0);
    EXPECT_EQ(b.frames.size(), 8192u);
}

TEST(CaptureCsv, SwapChainNumbersFollowTheFramesHeld) {
    FrameBuffer b(7);
    parse_presentmon_csv(b, kHeader, t0);
    // Every other row names a chain never seen before; the game's own chain is in the rest.
    for (int i = 0; i < 20000; ++i) {
        // The ring ends up with the last 8192 rows: 4096 of 0xGAME and 4096 chains with one frame
        // apiece, so 4097 names are in use at that point.
        const std::string swap = i % 2 == 0 ? "0xGAME" : "0x" + std::to_string(i);
        parse_presentmon_csv(b, row("7", std::to_string(1.0 + i * 1e-5), "1", swap), t0);
    }
    // Recounts the table from the frames themselves. Every held frame must carry a valid number
    // whose entry has its name, the use counts must add up to the frames, and the name lookup must
    // have no entry for a chain whose last frame is gone.
    const auto check_table = [&] {
        std::set<std::string> held;
        std::size_t uses = 0;
        for (const auto& f : b.frames) {
            // ASSERT rather than EXPECT, because the next line indexes with this number. Inside a
            // lambda it returns from the lambda only, and the test goes on.
            ASSERT_LT(f.swap_id, b.swap_chains.size());
            EXPECT_EQ(b.swap_chains[f.swap_id], f.swap_chain);
            held.insert(f.swap_chain);
        }
        for (const auto n : b.swap_chain_uses) uses += n;
        EXPECT_EQ(uses, b.frames.size());
        EXPECT_EQ(b.swap_chain_ids.size(), held.size());
        EXPECT_LE(b.swap_chains.size(), kFrameRingLimit + 1);  // numbers are reused, never piled up
    };
    ASSERT_EQ(b.frames.size(), kFrameRingLimit);
    check_table();
    // Statistics follow one chain, the one with the most frames: 0xGAME has half of the ring,
    // 4096, while the others have 1.
    EXPECT_EQ(sample_overlay_frames(b, t0).sampleCount, kFrameRingLimit / 2);

    // A jump of 5 s empties the ring but for the new frame; its chain may take a freed number.
    parse_presentmon_csv(b, row("7", "6.3", "1", "0xNEW"), t0);
    ASSERT_EQ(b.frames.size(), 1u);
    check_table();
    // Two more frames bring the chain to three, the fewest the statistics accept.
    for (int i = 1; i < 3; ++i) parse_presentmon_csv(b, row("7", std::to_string(6.3 + i * 0.01), "2", "0xNEW"), t0);
    EXPECT_EQ(sample_overlay_frames(b, t0).sampleCount, 3u);
    // Intervals of 1, 2 and 2 ms average to 5/3; a number still tied to an old chain could mix in
    // or lose frames.
    EXPECT_DOUBLE_EQ(*sample_overlay_frames(b, t0).frameTimeMs, 5.0 / 3.0);
}

// ---- Statistics --------------------------------------------------------------------------------

FrameBuffer buffer_of(const std::vector<std::string>& rows) {
    FrameBuffer b(7);
    parse_presentmon_csv(b, kHeader, t0);
    for (const auto& r : rows) parse_presentmon_csv(b, r, t0);
    return b;
}

TEST(FrameStatistics, Table) {
    std::vector<std::string> hundred;
    // Frame i lasts i + 1 ms, which makes its position readable from its value. The rows span 0.99
    // s, so the age limit leaves the hundred whole.
    for (int i = 0; i < 100; ++i) hundred.push_back(row("7", std::to_string(1.0 + i * 0.01), std::to_string(i + 1)));
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        std::chrono::milliseconds later;
        std::function<void(const FrameStats&)> check;
    };
    // Three frames are the minimum, so two give an empty result. Intervals 10, 20 and 30 average
    // to 20 ms, and 1000 / 20 is 50 fps. Optional columns are averaged over the frames that have
    // them: display times 4 and 6 give 5, and the single latency 8 stays 8 instead of being
    // divided by three. The limit on arrival age is inclusive: 2000 ms counts, 2001 does not.
    const std::vector<Case> cases = {
        {"2 frames give nothing",
         {row("7", "1.0", "10"), row("7", "1.01", "10")},
         0ms,
         [](const FrameStats& s) { EXPECT_EQ(s, FrameStats{}); }},
        {"10, 20 and 30 ms",
         {row("7", "1.0", "10", "0x1", "4", "8"), row("7", "1.02", "20"), row("7", "1.05", "30", "0x1", "6")},
         0ms,
         [](const FrameStats& s) {
             EXPECT_EQ(s.frameTimeMs, 20.0);
             EXPECT_EQ(s.fps, 50.0);
             EXPECT_EQ(s.presentToDisplayMs, 5.0);
             EXPECT_EQ(s.pcLatencyMs, 8.0);
             EXPECT_FALSE(s.gpuBusyMs);
             EXPECT_EQ(s.frameTimesMs, (std::vector<double>{10, 20, 30}));
             EXPECT_EQ(s.sampleCount, 3u);
         }},
        {"100 frames graph the last 45", hundred, 0ms,
         [](const FrameStats& s) {
             ASSERT_EQ(s.frameTimesMs.size(), 45u);
             // Frames 56 to 100 are the last 45 of 100, oldest first.
             EXPECT_EQ(s.frameTimesMs.front(), 56.0);
             EXPECT_EQ(s.frameTimesMs.back(), 100.0);
             EXPECT_EQ(s.sampleCount, 100u);
         }},
        {"the swap chain with more frames wins",
         {row("7", "1.0", "10", "0xA"), row("7", "1.0", "40", "0xB"), row("7", "1.1", "10", "0xA"),
          row("7", "1.1", "40", "0xB"), row("7", "1.2", "40", "0xB"), row("7", "1.3", "10", "0xA"),
          row("7", "1.4", "40", "0xB")},
         0ms,
         [](const FrameStats& s) {
             // 0xB has four frames and 0xA three; mixing the chains would give 190 / 7, about 27
             // ms, instead of 40.
             EXPECT_EQ(s.frameTimeMs, 40.0);
             EXPECT_EQ(s.sampleCount, 4u);
         }},
        {"nothing accepted for over 2 s",
         {row("7", "1.0", "10"), row("7", "1.01", "10"), row("7", "1.02", "10")},
         2001ms,
         [](const FrameStats& s) { EXPECT_EQ(s, FrameStats{}); }},
        {"exactly 2 s after the last frame still counts",
         {row("7", "1.0", "10"), row("7", "1.01", "10"), row("7", "1.02", "10")},
         2000ms,
         [](const FrameStats& s) { EXPECT_EQ(s.sampleCount, 3u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(sample_overlay_frames(buffer_of(c.rows), t0 + c.later));
    }
}

// ---- The tool check ----------------------------------------------------------------------------

class MemoryToolFile final : public platform::ToolFile {
public:
    // Size and contents fail independently, so each step of the check can be broken with the one
    // before it still working.
    MemoryToolFile(std::string bytes, bool fail_size, bool fail_read)
        : bytes_(std::move(bytes)), fail_size_(fail_size), fail_read_(fail_read) {}
    const std::filesystem::path& path() const override { return path_; }
    std::expected<std::uint64_t, platform::OsError> size() override {
        if (fail_size_) return std::unexpected(platform::os_error(5));
        return bytes_.size();
    }
    std::expected<std::string, platform::OsError> read_all() override {
        if (fail_read_) return std::unexpected(platform::os_error(5));
        return bytes_;
    }
    std::expected<std::unique_ptr<platform::ToolFile>, platform::OsError> duplicate() override {
        return std::make_unique<MemoryToolFile>(bytes_, fail_size_, fail_read_);
    }
    std::intptr_t native() const override { return -1; }

private:
    std::filesystem::path path_ = "tool.exe";
    std::string bytes_;
    bool fail_size_, fail_read_;
};

TEST(CaptureToolCheck, Statuses) {
    const std::string genuine = "genuine tool bytes";
    const auto digest = config::sha256(genuine);
    const std::string hex =
        text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // The four flags are set by position in the table: missing, fail_size, fail_read, fail_hash.
    // Reordering them would change the cases without a compiler error.
    struct Case {
        const char* what;
        std::string bytes;
        bool missing = false, fail_size = false, fail_read = false, fail_hash = false;
        std::optional<std::uint64_t> size;
        std::string sha;
        std::string expected;  // empty: verified
    };
    // A file that cannot be opened, measured or read counts as missing; wrong content is a
    // mismatch; a failure of the hash function itself is a verification failure. The text with the
    // capital G differs from the genuine one in a single letter at the same 18 bytes, so the size
    // test passes and the hash has to catch it.
    const std::vector<Case> cases = {
        {"genuine", genuine, false, false, false, false, genuine.size(), hex, ""},
        {"unset build values fail every file", genuine, false, false, false, false, std::nullopt, "",
         "backend_hash_mismatch"},
        {"missing", genuine, true, false, false, false, genuine.size(), hex, "missing_backend"},
        {"size unreadable", genuine, false, true, false, false, genuine.size(), hex, "missing_backend"},
        {"contents unreadable", genuine, false, false, true, false, genuine.size(), hex, "missing_backend"},
        {"other size", genuine + "!", false, false, false, false, genuine.size(), hex, "backend_hash_mismatch"},
        {"same size, other bytes", "Genuine tool bytes", false, false, false, false, genuine.size(), hex,
         "backend_hash_mismatch"},
        {"hashing fails", genuine, false, false, false, true, genuine.size(), hex, "backend_verification_failed"},
    };
    for (const auto& c : cases) {
        ToolCheck check;
        // Left unset when the case has no size, and then even the genuine bytes must be refused: a
        // missing expectation is not taken as a pass.
        if (c.size) check.digest = platform::FileDigest{*c.size, c.sha};
        check.open =
            [&c](
                const std::filesystem::path&) -> std::expected<std::unique_ptr<platform::ToolFile>, platform::OsError> {
            if (c.missing) return std::unexpected(platform::os_error(2));
            return std::make_unique<MemoryToolFile>(c.bytes, c.fail_size, c.fail_read);
        };
        // The message returned here must not come through: the expected result is the fixed status
        // backend_verification_failed.
        check.sha256 = [&c](std::string_view bytes) -> std::expected<std::array<std::uint8_t, 32>, std::string> {
            if (c.fail_hash) return std::unexpected("BCryptCreateHash failed");
            return config::sha256(bytes);
        };
        auto verified = verify_capture_tool("tool.exe", check);
        if (c.expected.empty()) {
            // Success has to bring the open file along too, since a capture is started from the
            // file that was checked and not from its path again.
            EXPECT_TRUE(verified && verified->file) << c.what;
        } else {
            EXPECT_EQ(error_of(verified), c.expected) << c.what;
        }
    }
}

// ---- Foreground and ping -----------------------------------------------------------------------

TEST(ForegroundTarget, DesktopProcessesAreNeverTargets) {
    platform::FakeForeground fg;
    fg.window = platform::ForegroundWindow{40, platform::WorkArea{0, 0, 1920, 1040}};
    // The same window and pid serve for the four names, so the name alone decides. Explorer.EXE
    // here and explorer.exe in Rig::desktop are both refused, so the match ignores case.
    for (const char* name : {"Explorer.EXE", "SearchHost.exe", "dwm.exe", "msedgewebview2.exe"}) {
        fg.processes[40] = {name, 1};
        EXPECT_FALSE(foreground_target(fg)) << name;
    }
    fg.processes[40] = {"Game.exe", 77};
    auto t = foreground_target(fg);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->image_name, "Game.exe");
    // The creation time travels with the pid, because a pid can be reused by a later process; the
    // loop has to tell the two apart.
    EXPECT_EQ(t->created, 77u);
    EXPECT_EQ(t->pid, 40u);
    fg.window->work_area.reset();
    EXPECT_FALSE(foreground_target(fg));
}

TEST(OverlayPing, OnlyASuccessfulReplyFromTheTargetCounts) {
    platform::FakeIcmp icmp;
    // Three layers: an error means the request could not be made, an empty optional means no reply
    // came, and a reply carries its address, status and round-trip time in that order.
    icmp.answer = std::optional<platform::EchoReply>{platform::EchoReply{"127.0.0.1", 0, 3}};
    EXPECT_EQ(measure_ping(icmp, "127.0.0.1"), 3u);
    ASSERT_EQ(icmp.requests.size(), 1u);
    EXPECT_EQ(icmp.requests[0].data, "OrvanePing");
    EXPECT_EQ(icmp.requests[0].timeout, 800ms);
    // A reply from another address is refused though its status is good; the next case has the
    // right address and a bad status. Both conditions must hold.
    icmp.answer = std::optional<platform::EchoReply>{platform::EchoReply{"127.0.0.2", 0, 3}};
    EXPECT_FALSE(measure_ping(icmp, "127.0.0.1"));
    icmp.answer = std::optional<platform::EchoReply>{platform::EchoReply{"127.0.0.1", 11010, 3}};
    EXPECT_FALSE(measure_ping(icmp, "127.0.0.1"));
    icmp.answer = std::optional<platform::EchoReply>{};
    EXPECT_FALSE(measure_ping(icmp, "127.0.0.1"));
    icmp.answer = std::unexpected("no ICMP socket");
    EXPECT_FALSE(measure_ping(icmp, "127.0.0.1"));
}

TEST(OverlayPing, LoopbackOverARealSocket) {
    auto icmp = platform::default_icmp_echo();
    auto reply = icmp->echo("127.0.0.1", "OrvanePing", 800ms);
    // Some hosts do not let an ordinary process open an ICMP socket, which says nothing about the
    // code, so the test is skipped. Once the socket works, a missing reply is a failure.
    if (!reply) GTEST_SKIP() << "this host allows no ICMP socket: " << reply.error();
    ASSERT_TRUE(*reply) << "no reply from the loopback address";
    EXPECT_EQ((*reply)->address, "127.0.0.1");
    EXPECT_EQ((*reply)->status, 0u);
    EXPECT_TRUE(measure_ping(*icmp, "127.0.0.1"));
}

// ---- The command ------------------------------------------------------------------------------

TEST(OverlaySnapshotCommand, AnswersTheOverlayWindowOnly) {
    PoisonMutex<OverlaySnapshot> store{default_overlay_state()};
    EXPECT_EQ(error_of(overlay_snapshot_reply("main", store)),
              "Overlay snapshot is only available to the overlay window");
    EXPECT_EQ(overlay_snapshot_reply("performance-overlay", store).value_or(""),
              overlay_snapshot_json(default_overlay_state()));
    // The exception unwinds the stack while guard holds the lock, and that is what poisons the
    // mutex. The guard must be alive at the throw; released earlier, the store would stay usable.
    try {
        auto guard = store.lock();
        throw std::runtime_error("failed while holding it");
    } catch (const std::runtime_error&) {}
    // A poisoned store is reported as unavailable, since the snapshot in it may be half written.
    EXPECT_EQ(error_of(overlay_snapshot_reply("performance-overlay", store)), "Overlay snapshot unavailable");
}

// ---- The loop ----------------------------------------------------------------------------------

struct ChildState {
    bool ended = false;
    int kills = 0;
};

class ScriptedChild final : public platform::ChildProcess {
public:
    // The state is shared with the Start record, so a test can end the child from outside and read
    // its kills after the loop has destroyed it.
    explicit ScriptedChild(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}
    std::uint32_t pid() const override { return 99; }
    // No output to read: frames reach the buffer through Rig::feed instead of a reader.
    std::unique_ptr<platform::LineReader> take_stdout() override { return nullptr; }
    std::expected<std::optional<int>, platform::ProcessError> try_wait() override {
        return s_->ended ? std::optional<int>(0) : std::nullopt;
    }
    std::expected<int, platform::ProcessError> wait() override { return 0; }
    std::expected<void, platform::ProcessError> kill() override {
        ++s_->kills;
        // A killed child counts as ended, so a later try_wait does not find it running.
        s_->ended = true;
        return {};
    }

private:
    std::shared_ptr<ChildState> s_;
};

class ScriptedHost final : public OverlayHost {
public:
    bool is_exiting = false, is_visible = true, window = false, fail_build = false;
    int builds = 0, destroys = 0, ignores = 0, shows = 0;
    // The width enters the expected positions: on a work area ending at 1920 with a 16 px margin,
    // the left edge is 1920 - 306 - 16 = 1598.
    std::pair<int, int> size{306, 480};
    std::optional<std::pair<int, int>> position;
    std::vector<std::string> emitted;
    bool exiting() override { return is_exiting; }
    bool visible() override { return is_visible; }
    void clear_visible() override { is_visible = false; }
    bool window_exists() override { return window; }
    std::expected<void, std::string> build_window() override {
        ++builds;
        if (fail_build) return std::unexpected("no display");
        window = true;
        return {};
    }
    void ignore_cursor_events() override { ++ignores; }
    std::optional<std::pair<int, int>> outer_size() override {
        if (!window) return std::nullopt;
        return size;
    }
    void set_position(int x, int y) override { position = {x, y}; }
    void show() override { ++shows; }
    void destroy() override {
        ++destroys;
        window = false;
    }
    std::expected<std::filesystem::path, std::string> resource_dir() override { return std::filesystem::path("/res"); }
    void emit_overlay(std::string_view payload) override { emitted.emplace_back(payload); }
};

// One entry per capture started, in order. It shares the child's state and the buffer with the
// capture given to the loop, so a test can feed frames or end the process after the capture itself
// has been moved away.
struct Start {
    std::uint32_t pid;
    bool basic;
    std::shared_ptr<ChildState> child;
    SharedFrameBuffer buffer;
};

// The loop over scripted parts; `step(n)` runs after the n-th sleep, and the loop ends after `limit`.
struct Rig {
    // The loop's sleeps move this clock forward without real waiting, so 8 s of loop time costs
    // next to nothing and the time limits can be hit exactly.
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    ScriptedHost host;
    platform::FakeForeground fg;
    CaptureSlot slot;
    PoisonMutex<OverlaySnapshot> store{default_overlay_state()};
    std::vector<Start> starts;
    std::string backend;  // a verification status, or empty for a verified tool
    std::vector<std::filesystem::path> verified_paths;
    // Holds pointers to the members above and lambdas that capture this, so a Rig must stay where
    // it was built and must outlive the run.
    OverlayEnvironment env;
    int iteration = 0;
    int pings = 0;

    Rig() {
        env.host = &host;
        env.clock = clock;
        env.foreground = &fg;
        env.verify = [this](const std::filesystem::path& p) -> std::expected<VerifiedTool, std::string> {
            verified_paths.push_back(p);
            if (!backend.empty()) return std::unexpected(backend);
            // Carries no open file, which is enough because start_capture below ignores it.
            return VerifiedTool{};
        };
        env.slot = &slot;
        env.start_capture = [this](const VerifiedTool&, std::uint32_t pid,
                                   bool basic) -> std::expected<FrameCapture, std::string> {
            FrameCapture c;
            auto state = std::make_shared<ChildState>();
            c.child = std::make_unique<ScriptedChild>(state);
            c.buffer = std::make_shared<PoisonMutex<FrameBuffer>>(FrameBuffer(pid));
            c.basic = basic;
            c.started = clock->now();
            starts.push_back({pid, basic, state, c.buffer});
            return c;
        };
        env.sample_hardware = [] {
            OverlayMetrics m;
            m.cpuUsage = 1;
            return m;
        };
        env.ping = [this] {
            ++pings;
            return std::optional<std::uint32_t>(7);
        };
        env.store = &store;
    }
    // The hook runs inside the sleep that closes an iteration. While the overlay is visible,
    // iteration n therefore works at (n - 1) * 0.2 s, and what step(n) changes is first seen by
    // iteration n + 1. With a limit of 41 the last pass is at 8.0 s.
    void run(int limit, std::function<void(Rig&, int)> step = {}) {
        clock->on_sleep([this, limit, step](std::chrono::nanoseconds) {
            ++iteration;
            if (step) step(*this, iteration);
            if (iteration >= limit) host.is_exiting = true;
        });
        run_performance_overlay(env);
    }
    OverlaySnapshot published() { return **store.lock(); }
    // Frames for the tracked capture: a header and rows, accepted now.
    void feed(const Start& s) {
        auto b = s.buffer->lock();
        parse_presentmon_csv(**b, kHeader, clock->now());
        // Five rows clear the minimum of three; they are 16 ms apart and carry the capture's own
        // pid. A second feed sets the time back by 64 ms, well within the 2 s beyond which the
        // ring is emptied.
        for (int i = 0; i < 5; ++i)
            parse_presentmon_csv(**b, row(std::to_string(s.pid), std::to_string(100.0 + i * 0.016), "16"),
                                 clock->now());
    }
    // The default area is a second monitor to the right, 1920 to 3840, so the overlay's position
    // shows whether it followed the game or the desktop.
    void game(std::uint32_t pid, std::uint64_t created, platform::WorkArea area = {1920, 0, 3840, 1040}) {
        fg.processes[pid] = {"Game.exe", created};
        fg.window = platform::ForegroundWindow{pid, area};
    }
    // A game's process entry is left in place: this is switching away, not exiting. To end a game,
    // a test also erases its pid.
    void desktop() {
        fg.processes[5] = {"explorer.exe", 1};
        fg.window = platform::ForegroundWindow{5, platform::WorkArea{0, 0, 1920, 1040}};
    }
};

TEST(OverlayLoop, Cases) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> run;
    };
    // What a case reads from published() can be up to a second old: with the overlay visible,
    // publications fall on iterations 1, 6, 11 and so on, so the length of a run decides which
    // snapshot is seen.
    const std::vector<Case> cases = {
        {"desktop in front: no target, top right of its work area",
         [](Rig& r) {
             r.desktop();
             r.run(1);
             EXPECT_EQ(r.host.builds, 1);
             EXPECT_EQ(r.host.ignores, 1);
             EXPECT_EQ(r.host.position, (std::pair<int, int>{1920 - 306 - 16, 16}));
             EXPECT_EQ(r.published().frameStatus, "waiting_for_app");
             EXPECT_FALSE(r.published().target);
             EXPECT_EQ(r.published().hardware.cpuUsage, 1.0);
             EXPECT_EQ(r.published().pingMs, 7u);
             EXPECT_TRUE(r.starts.empty());
             ASSERT_EQ(r.verified_paths.size(), 1u);
             EXPECT_EQ(r.verified_paths[0],
                       std::filesystem::path("/res/resources/presentmon/PresentMon-2.6.0-x64.exe"));
         }},
        {"a game gets a full capture at once, then frames",
         [](Rig& r) {
             r.game(20, 111);
             r.run(2, [](Rig& r, int n) {
                 if (n == 1) r.feed(r.starts.at(0));
             });
             ASSERT_EQ(r.starts.size(), 1u);
             EXPECT_FALSE(r.starts[0].basic);
             EXPECT_EQ(r.starts[0].pid, 20u);
             EXPECT_EQ(r.host.position, (std::pair<int, int>{3840 - 306 - 16, 16}));
             EXPECT_EQ(r.published().target, (OverlayTarget{20, "Game.exe"}));
             EXPECT_EQ(r.published().frameStatus, "waiting_for_frames");  // published in iteration 1
         }},
        {"switching to the desktop keeps the game, its capture and its monitor",
         [](Rig& r) {
             r.game(20, 111);
             // Eight iterations reach the second publication at 1.0 s, the first to include the
             // frames fed after iteration 1.
             r.run(8, [](Rig& r, int n) {
                 if (n != 1) return;
                 r.desktop();
                 r.feed(r.starts.at(0));
             });
             EXPECT_EQ(r.starts.size(), 1u);
             EXPECT_EQ(r.host.position, (std::pair<int, int>{3840 - 306 - 16, 16}));
             EXPECT_EQ(r.published().frameStatus, "ready");
             EXPECT_EQ(r.published().target, (OverlayTarget{20, "Game.exe"}));
             EXPECT_EQ(r.published().frames.sampleCount, 5u);
         }},
        {"the game exits: capture stopped, target cleared within one iteration",
         [](Rig& r) {
             r.game(20, 111);
             r.run(6, [](Rig& r, int n) {
                 if (n == 1) {
                     // Without the erase the game would count as still running behind the desktop,
                     // as in the case before.
                     r.fg.processes.erase(20);
                     r.desktop();
                 }
             });
             EXPECT_EQ(r.starts.at(0).child->kills, 1);
             EXPECT_FALSE(**r.slot.lock());
             EXPECT_EQ(r.published().frameStatus, "waiting_for_app");
             EXPECT_EQ(r.host.position, (std::pair<int, int>{1920 - 306 - 16, 16}));
         }},
        {"a reused process id is another process",
         [](Rig& r) {
             r.game(20, 111);
             r.run(2, [](Rig& r, int n) {
                 // Same pid and name; the creation time, 222 instead of 111, is the one sign of a
                 // new process.
                 if (n == 1) r.game(20, 222);
             });
             ASSERT_EQ(r.starts.size(), 2u);
             EXPECT_EQ(r.starts[0].child->kills, 1);
         }},
        {"a full capture without frames for 8 s turns basic, then ready_basic",
         [](Rig& r) {
             r.game(20, 111);
             // The basic capture starts in iteration 41 and is fed from then on. The next
             // publication is at 9.0 s, iteration 46, so 48 iterations are enough to see
             // ready_basic.
             r.run(48, [](Rig& r, int) {
                 if (r.starts.size() == 2) r.feed(r.starts[1]);
             });
             ASSERT_EQ(r.starts.size(), 2u);
             EXPECT_TRUE(r.starts[1].basic);
             EXPECT_EQ(r.starts[0].child->kills, 1);
             EXPECT_EQ(r.published().frameStatus, "ready_basic");
         }},
        // The loop runs every 200 ms on the injected clock: its 40th iteration is the first at 8.0 s.
        {"a full capture without frames is kept at 7.8 s",
         [](Rig& r) {
             r.game(20, 111);
             // Forty passes, the first at 0 s, put the last one at 39 * 200 ms = 7.8 s, one step
             // short of the limit.
             r.run(40);
             ASSERT_EQ(r.starts.size(), 1u);
             EXPECT_EQ(r.starts[0].child->kills, 0);
         }},
        {"a full capture without frames turns basic at 8.0 s",
         [](Rig& r) {
             r.game(20, 111);
             // One pass more, at 40 * 200 ms = 8.0 s, reaches the limit, which is inclusive.
             r.run(41);
             ASSERT_EQ(r.starts.size(), 2u);
             EXPECT_TRUE(r.starts[1].basic);
             EXPECT_EQ(r.starts[0].child->kills, 1);
         }},
        {"a capture that ends (its 300 s) is replaced in the same iteration",
         [](Rig& r) {
             r.game(20, 111);
             r.run(30, [](Rig& r, int n) {
                 // Pass 30 is at 5.8 s, more than 5 s after the first start, so the retry delay of
                 // the next case does not hold the replacement back.
                 if (n == 29) r.starts.at(0).child->ended = true;
             });
             ASSERT_EQ(r.starts.size(), 2u);
             EXPECT_FALSE(r.starts[1].basic);
             EXPECT_EQ(r.published().frames, FrameStats{});
         }},
        {"a capture that ends at once is retried no sooner than 5 s later",
         [](Rig& r) {
             r.game(20, 111);
             // The last pass is at 3.8 s. Without the delay the loop would start a new capture in
             // each pass, since the step ends them at once.
             r.run(20, [](Rig& r, int) {
                 for (auto& s : r.starts) s.child->ended = true;
             });
             // The next start would be due at 5 s, after this 4 s run.
             EXPECT_EQ(r.starts.size(), 1u);
             EXPECT_EQ(r.published().frameStatus, "capture_unavailable");
         }},
        {"a window wider than the work area sits 8 px from its left edge",
         [](Rig& r) {
             r.desktop();
             // 1920 - 2000 - 16 is -96, left of the work area, so the lower bound of 8 applies.
             r.host.size = {2000, 480};
             r.run(1);
             EXPECT_EQ(r.host.position, (std::pair<int, int>{8, 16}));
         }},
        {"hiding destroys the window, stops the capture and resets the state",
         [](Rig& r) {
             r.game(20, 111);
             r.run(4, [](Rig& r, int n) {
                 // Passes 2 to 4 run hidden, yet the window is destroyed and the capture killed
                 // once: the later ones find nothing left to stop.
                 if (n == 1) r.host.is_visible = false;
             });
             EXPECT_EQ(r.host.destroys, 1);
             EXPECT_EQ(r.starts.at(0).child->kills, 1);
             EXPECT_FALSE(**r.slot.lock());
             EXPECT_EQ(r.clock->sleeps().back(), 150ms);
             EXPECT_EQ(r.published().target, (OverlayTarget{20, "Game.exe"}));  // the store keeps the last one
         }},
        {"a failed window build turns the overlay off at once",
         [](Rig& r) {
             log::CaptureSink sink;
             r.host.fail_build = true;
             r.run(1);
             EXPECT_FALSE(r.host.is_visible);
             EXPECT_EQ(r.host.builds, 1);
             EXPECT_EQ(r.clock->sleeps().front(), 150ms);  // the next iteration is a hidden one
             bool logged = false;
             for (const auto& rec : sink.records())
                 logged |= rec.message == "Performance overlay window could not be created";
             EXPECT_TRUE(logged);
         }},
        {"a backend error is the status and nothing is started",
         [](Rig& r) {
             r.backend = "backend_hash_mismatch";
             r.game(20, 111);
             r.run(3);
             EXPECT_TRUE(r.starts.empty());
             // The verdict is kept: three passes with a game in front ask once.
             EXPECT_EQ(r.verified_paths.size(), 1u);
             EXPECT_EQ(r.published().frameStatus, "backend_hash_mismatch");
         }},
        {"publications once a second, pings every 5 s",
         [](Rig& r) {
             r.desktop();
             // 26 passes end exactly at 25 * 200 ms = 5.0 s, so the publication and the ping due
             // then are both included.
             r.run(26);
             EXPECT_EQ(r.host.emitted.size(), 6u);  // 0, 1, 2, 3, 4, 5 s
             EXPECT_EQ(r.pings, 2);                 // 0, 5 s
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.run(rig);
    }
}

}  // namespace
}  // namespace od::hardware
