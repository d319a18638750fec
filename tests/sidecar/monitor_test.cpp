#include "sidecar/src/monitor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "hardware/sensor_record.h"
#include "records/record.h"
#include "sidecar/platform/fake/fakes.h"
#include "base/smbios_fixture.h"
#include "sidecar/platform/linux/proc_parsers.h"

namespace od::kelvix {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A platform of fakes. The raw pointers are to fakes that stay in `platform` for its life; the
// system reader and the register access are taken over and destroyed by the run, so the test
// holds their journals instead.
struct FakeMachine {
    Platform platform;
    fake::FirmwareTables* firmware = nullptr;
    std::shared_ptr<fake::SystemInfo::Journal> system;
    fake::ProcessToken* token = nullptr;
    fake::Clock* clock = nullptr;
    fake::Console* console = nullptr;
    fake::StopSignal* stop = nullptr;
    std::shared_ptr<fake::RegisterAccess::Journal> ring0;

    FakeMachine() {
        firmware = put<fake::FirmwareTables>(platform.firmware_tables);
        system = put<fake::SystemInfo>(platform.system_info)->journal;
        token = put<fake::ProcessToken>(platform.process_token);
        clock = put<fake::Clock>(platform.clock);
        console = put<fake::Console>(platform.console);
        stop = put<fake::StopSignal>(platform.stop_signal);
        ring0 = put<fake::RegisterAccess>(platform.register_access)->journal;
        system->identity = platform::ProcessorIdentity{"  AMD Ryzen 7 7800X3D 8-Core Processor   ", " AuthenticAMD "};
        system->refreshes = {{{0.0f, 4200}, {0.0f, 4200}}, {{25.0f, 4500}, {75.0f, 5000}}};
        system->memory = platform::MemoryStatus{32000000000ULL, 16000000000ULL};
        system->physical_cores = 8;
    }

    template <class Fake, class Interface>
    static Fake* put(std::unique_ptr<Interface>& slot) {
        auto fake = std::make_unique<Fake>();
        Fake* raw = fake.get();
        slot = std::move(fake);
        return raw;
    }

    int run(Settings settings) { return run_monitor(settings, platform); }
};

TEST(ReadSmbios, FirmwareAnswersThatDoNotFitGiveNothing) {
    using namespace smbios::testing;
    using smbios::SmbiosInfo;
    const Bytes table = concat({baseboard("M", "P"), end_of_table()});
    fake::FirmwareTables none;
    EXPECT_EQ(read_smbios(none), SmbiosInfo{});

    fake::FirmwareTables grew;  // the table grew between the size query and the read
    grew.answer = rsmb_answer(table);
    grew.claimed_size = static_cast<std::uint32_t>(grew.answer.size() - 1);
    EXPECT_EQ(read_smbios(grew), SmbiosInfo{});
    EXPECT_EQ(grew.calls, 2);

    fake::FirmwareTables header_only;
    header_only.answer = {0, 3, 3, 0, 0, 0, 0};
    EXPECT_EQ(read_smbios(header_only), SmbiosInfo{});

    fake::FirmwareTables fine;
    fine.answer = rsmb_answer(table);
    EXPECT_EQ(read_smbios(fine).board_product, "P");
}

const platform::WriteFailure kBrokenPipe{true, "Broken pipe (os error 32)"};
const platform::WriteFailure kDiskFull{false, "No space left on device (os error 28)"};

TEST(StartMonitor, OpensEverythingOnce) {
    FakeMachine m;
    m.firmware->answer = smbios::testing::rsmb_answer(
        smbios::testing::concat({smbios::testing::bios("AMI", "1.2", "05/06/2023"),
                                 smbios::testing::baseboard("ASRock", "B650M"), smbios::testing::end_of_table()}));
    m.token->elevated = true;
    MonitorState state = start_monitor(m.platform);
    EXPECT_EQ(state.cpu_name, "AMD Ryzen 7 7800X3D 8-Core Processor");
    EXPECT_EQ(state.cpu_vendor, "AuthenticAMD");
    EXPECT_EQ(state.physical_cores, 8u);
    EXPECT_TRUE(state.elevated);
    EXPECT_FALSE(state.ring0_active);
    EXPECT_EQ(m.ring0->init_calls, 1);
    EXPECT_EQ(m.system->refresh_count, 1);  // the base of the first sample's load
    EXPECT_EQ(state.motherboard.manufacturer, "ASRock");
    EXPECT_EQ(state.motherboard.product, "B650M");
    EXPECT_EQ(state.motherboard.bios_version, "1.2");
    EXPECT_EQ(state.motherboard.bios_date, "05/06/2023");
    EXPECT_EQ(state.motherboard.superio_chip, "");
    shutdown_monitor(state);
    EXPECT_EQ(m.ring0->shutdown_calls, 0);  // nothing was open
}

TEST(StartMonitor, WithoutProcessorsTheNameIsEmpty) {
    FakeMachine m;
    m.system->identity.reset();
    MonitorState state = start_monitor(m.platform);
    EXPECT_EQ(state.cpu_name, "");
    EXPECT_EQ(state.cpu_vendor, "");
}

// The machine's texts come in whatever encoding it keeps them, here Latin-1 in every one of them:
// procfs cpuinfo, the firmware tables and the register-access library. One raw byte of it in a
// record would make every line unreadable to the program, which then ends the sidecar as silent.
TEST(RunMonitor, Latin1TextsFromTheMachineGiveRecordsTheProgramReads) {
    FakeMachine m;
    m.system->identity = platform::linux_host::parse_cpuinfo_identity(
        "processor\t: 0\nvendor_id\t: Authe\xE9nticAMD\nmodel name\t: AMD Ryzen\xAE 7 Prozessor \xB5P \n\n");
    ASSERT_TRUE(m.system->identity);
    smbios::testing::MemoryDevice module;
    module.size = 8192;
    module.manufacturer = "Hynix \xC9lectronique";
    m.firmware->answer = smbios::testing::rsmb_answer(smbios::testing::concat(
        {smbios::testing::bios("AMI", "F\xE9", "05/06/2023"), smbios::testing::baseboard("Gigabyte \xA9", "B650"),
         smbios::testing::memory_device(module), smbios::testing::end_of_table()}));
    m.ring0->init_result = true;
    m.ring0->status_text = "PawnIO [AMD-SMN, SIO ITE IT8689\xE9]";
    m.ring0->chip = "ITE IT8689\xE9";
    m.ring0->superio = {{0, 41.5, "CPU \xB0"}, {1, 900.0, "Ventilateur \xE0"}, {2, 1.2, "Vc\xF6re"}};
    m.console->on_write = [&] { m.stop->raise(); };
    ASSERT_EQ(m.run({.json = true, .once = false, .interval_ms = 1000}), 0);
    ASSERT_FALSE(m.console->writes.empty());
    const std::string& line = m.console->writes[0];

    // As the program's stream reader takes it.
    const auto read = hardware::parse_sensor_snapshot(text::trim(line));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->backends.ring0, "PawnIO [AMD-SMN, SIO ITE IT8689\uFFFD]");
    EXPECT_EQ(read->motherboard.temps_c.count("CPU \uFFFD"), 1u);
    EXPECT_EQ(read->motherboard.fans_rpm.count("Ventilateur \uFFFD"), 1u);
    EXPECT_EQ(read->motherboard.voltages_v.count("Vc\uFFFDre"), 1u);

    // Every text in full, each invalid byte replaced and the rest kept.
    const auto full = json::from_text<SensorSnapshot>(line);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->cpu.name, "AMD Ryzen\uFFFD 7 Prozessor \uFFFDP");
    EXPECT_EQ(full->cpu.vendor, "Authe\uFFFDnticAMD");
    EXPECT_EQ(full->motherboard.manufacturer, "Gigabyte \uFFFD");
    EXPECT_EQ(full->motherboard.bios_version, "F\uFFFD");
    EXPECT_EQ(full->motherboard.superio_chip, "ITE IT8689\uFFFD");
    ASSERT_EQ(full->ram.modules.size(), 1u);
    EXPECT_EQ(full->ram.modules[0].manufacturer, "Hynix \uFFFDlectronique");
}

TEST(RunMonitor, OnceInJsonWritesThePrettySecondSample) {
    FakeMachine m;
    EXPECT_EQ(m.run({.json = true, .once = true, .interval_ms = 200}), 0);
    ASSERT_EQ(m.console->writes.size(), 1u);
    const std::string& out = m.console->writes[0];
    EXPECT_TRUE(out.starts_with("{\n  \"ts_unix_ms\": ")) << out;
    EXPECT_TRUE(out.ends_with("\n  }\n}\n")) << out;
    // The second refresh's loads: the first sample only set the base.
    EXPECT_NE(out.find("\"usage_percent\": 50.0"), std::string::npos) << out;
    EXPECT_EQ(m.clock->sleeps, (std::vector<nanoseconds>{200ms}));
    EXPECT_EQ(m.system->refresh_count, 3);  // start-up, base sample, written sample
    EXPECT_TRUE(m.console->err.empty());
}

TEST(RunMonitor, OnceWaitsAtMostOneSecond) {
    for (const auto& [interval, wait] :
         {std::pair{5000ull, nanoseconds(1s)}, {1000ull, nanoseconds(1s)}, {50ull, nanoseconds(50ms)}}) {
        FakeMachine m;
        EXPECT_EQ(m.run({.json = false, .once = true, .interval_ms = interval}), 0);
        EXPECT_EQ(m.clock->sleeps, (std::vector<nanoseconds>{wait}));
        ASSERT_EQ(m.console->writes.size(), 1u);
        EXPECT_TRUE(m.console->writes[0].starts_with("\033[2J\033[H"));
        EXPECT_TRUE(m.console->writes[0].ends_with("Ctrl+C to quit\033[0m\n"));  // no reset written after it
    }
}

TEST(RunMonitor, OnceFailingToWriteEndsAbnormally) {
    FakeMachine m;
    m.console->outcome = [](std::size_t) { return std::unexpected(kBrokenPipe); };
    EXPECT_NE(m.run({.json = true, .once = true, .interval_ms = 1000}), 0);
    EXPECT_EQ(m.console->err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

TEST(RunMonitor, LoopWritesOneLinePerSampleAndStopsWithinASlice) {
    FakeMachine m;
    // Ctrl+C arrives 250 ms into the third wait.
    int sleeps = 0;
    m.clock->on_sleep = [&] {
        if (++sleeps == 23) m.stop->raise();
    };
    EXPECT_EQ(m.run({.json = true, .once = false, .interval_ms = 1000}), 0);
    ASSERT_EQ(m.console->writes.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        const std::string& line = m.console->writes[i];
        EXPECT_TRUE(line.starts_with("{\"ts_unix_ms\":")) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    EXPECT_EQ(m.console->writes[3], "\033[0m");
    // Ten slices of 100 ms per interval; the stop is seen before the next slice.
    EXPECT_EQ(m.clock->sleeps.size(), 23u);
    for (const auto slice : m.clock->sleeps) EXPECT_EQ(slice, 100ms);
    EXPECT_TRUE(m.console->err.empty());
}

TEST(RunMonitor, SamplingTimeIsTakenOffTheWait) {
    FakeMachine m;
    m.console->on_write = [&] { m.clock->now += 130ms; };  // each sample takes 130 ms
    int sleeps = 0;
    m.clock->on_sleep = [&] {
        if (++sleeps == 2) m.stop->raise();
    };
    EXPECT_EQ(m.run({.json = true, .once = false, .interval_ms = 250}), 0);
    EXPECT_EQ(m.clock->sleeps, (std::vector<nanoseconds>{100ms, 20ms}));
}

TEST(RunMonitor, ALateSampleIsFollowedAtOnce) {
    FakeMachine m;
    int writes = 0;
    m.console->on_write = [&] {
        m.clock->now += 80ms;  // longer than the interval
        if (++writes == 3) m.stop->raise();
    };
    EXPECT_EQ(m.run({.json = true, .once = false, .interval_ms = 50}), 0);
    EXPECT_TRUE(m.clock->sleeps.empty());
    EXPECT_EQ(m.console->writes.size(), 4u);  // three samples and the reset
}

TEST(RunMonitor, AClockThatGoesBackCountsAsNoTimeTaken) {
    FakeMachine m;
    m.clock->now = 10s;
    m.console->on_write = [&] {
        m.clock->now -= 5s;
        m.stop->raise();
    };
    EXPECT_EQ(m.run({.json = true, .once = false, .interval_ms = 50}), 0);
    EXPECT_TRUE(m.clock->sleeps.empty());  // the stop is seen before the first slice
}

TEST(RunMonitor, JsonLoopEndsWhenItsReaderIsGone) {
    FakeMachine m;
    m.ring0->init_result = true;
    m.console->outcome = [](std::size_t index) -> std::expected<void, platform::WriteFailure> {
        if (index >= 2) return std::unexpected(kBrokenPipe);
        return {};
    };
    EXPECT_EQ(m.run({.json = true, .once = false, .interval_ms = 1000}), 0);
    // Two records arrived, the third found the pipe closed; no reset is sent to nobody.
    EXPECT_EQ(m.console->writes.size(), 3u);
    EXPECT_TRUE(m.console->writes.back().starts_with("{"));
    EXPECT_EQ(m.ring0->shutdown_calls, 1);  // the usual shut-down ran
    EXPECT_TRUE(m.console->err.empty());
    EXPECT_EQ(m.clock->sleeps.size(), 20u);
}

TEST(RunMonitor, JsonLoopIgnoresOtherWriteFailures) {
    FakeMachine m;
    m.console->outcome = [](std::size_t index) -> std::expected<void, platform::WriteFailure> {
        if (index < 3) return std::unexpected(kDiskFull);
        return {};
    };
    m.console->on_write = [&] {
        if (m.console->writes.size() == 4) m.stop->raise();
    };
    EXPECT_EQ(m.run({.json = true, .once = false, .interval_ms = 1000}), 0);
    EXPECT_EQ(m.console->writes.size(), 5u);
    EXPECT_EQ(m.console->writes.back(), "\033[0m");
}

TEST(RunMonitor, DashboardKeepsRunningWithoutItsReader) {
    FakeMachine m;
    m.console->outcome = [](std::size_t) -> std::expected<void, platform::WriteFailure> {
        return std::unexpected(kBrokenPipe);
    };
    m.console->on_write = [&] {
        if (m.console->writes.size() == 5) m.stop->raise();
    };
    // The final reset fails as well, which is an abnormal end.
    EXPECT_NE(m.run({.json = false, .once = false, .interval_ms = 1000}), 0);
    EXPECT_EQ(m.console->writes.size(), 6u);
    EXPECT_EQ(m.console->writes.back(), "\033[0m");
    EXPECT_EQ(m.console->err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

// A closed console on Windows ends the process once its handler hears that the stop is over: only
// after the reset and the shut-down.
TEST(RunMonitor, TheStopIsOverOnlyAfterTheResetAndTheShutDown) {
    for (const bool once : {false, true}) {
        SCOPED_TRACE(once);
        FakeMachine m;
        m.ring0->init_result = true;
        m.console->on_write = [&] { m.stop->raise(); };
        std::size_t writes_when_over = 0;
        int shutdowns_when_over = -1;
        m.stop->on_stopped = [&] {
            writes_when_over = m.console->writes.size();
            shutdowns_when_over = m.ring0->shutdown_calls;
        };
        EXPECT_EQ(m.run({.json = true, .once = once, .interval_ms = 1000}), 0);
        EXPECT_EQ(m.stop->stopped_calls, 1);
        EXPECT_EQ(writes_when_over, m.console->writes.size());
        EXPECT_EQ(writes_when_over, once ? 1u : 2u);  // the loop's record and its reset
        EXPECT_EQ(shutdowns_when_over, 1);
    }
}

TEST(RunMonitor, StopBeforeTheFirstSampleStillResets) {
    FakeMachine m;
    m.ring0->init_result = true;
    Settings settings{.json = false, .once = false, .interval_ms = 1000};
    // The handler is registered at the end of start-up; a stop right then ends the loop before
    // any sample.
    struct RaiseOnInstall final : platform::StopSignal {
        void install(std::shared_ptr<std::atomic<bool>> flag) override { flag->store(false); }
        void stopped() override {}
    };
    m.platform.stop_signal = std::make_unique<RaiseOnInstall>();
    EXPECT_EQ(m.run(settings), 0);
    EXPECT_EQ(m.console->writes, (std::vector<std::string>{"\033[0m"}));
    EXPECT_EQ(m.ring0->shutdown_calls, 1);
}

}  // namespace
}  // namespace od::kelvix
