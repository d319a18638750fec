// The adapter and Wi-Fi runners against real children: stand-ins for powershell and netsh in a
// temporary tools folder. The powershell stand-in decodes -EncodedCommand (Base64 of UTF-16LE)
// and answers by what the script asks; the adapter stand-in keeps its state in a file.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/text.h"
#include "network/adapter_config.h"
#include "network/adapter_runner.h"
#include "network/physical_adapters.h"
#include "network/wifi.h"
#include "platform/file_fixture.h"

namespace od::network {
namespace {

namespace fs = std::filesystem;
using platform::file_fixture::read_file;
using platform::file_fixture::TempDir;
using namespace std::chrono_literals;

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Tools {
    TempDir dir;
    std::shared_ptr<platform::ProcessRunner> runner = platform::make_process_runner({dir.path(), {}});
    fs::path path(const std::string& name) const { return dir.path() / name; }
    // Permissions come after the write because the file must exist first, and without the execute
    // bit the child could not be started. Calling this again with the same name swaps the
    // behaviour for the next run.
    void tool(const std::string& name, const std::string& body) {
        write(path(name), "#!/bin/sh\n" + body + "\n");
        fs::permissions(path(name), fs::perms::owner_all);
    }
    // powershell: the decoded script goes to script.ps1 (with -EncodedCommand), then the body runs.
    void powershell(const std::string& body) {
        // The loop shifts until one argument is left, so `$1` is the encoded command whatever
        // switches precede it. Each call overwrites script.ps1, and the body finds it through `S`.
        // A body can therefore grep the script to choose its answer, but must copy it to keep it
        // past the next call.
        tool("powershell",
             "while [ $# -gt 1 ]; do shift; done\n"
             "printf '%s' \"$1\" | base64 -d | iconv -f UTF-16LE -t UTF-8 > \"" +
                 path("script.ps1").string() +
                 "\"\n"
                 "S=\"" +
                 path("script.ps1").string() + "\"\n" + body);
    }
};

TEST(AdapterRunners, OutputExitCodesAndByteOrderMarks) {
    Tools t;
    // A non-zero exit code still gives a value, and the error stream stays out of it: only what
    // went to standard output is expected back.
    t.tool("netsh", "echo \"$@\"; echo 'to the error stream' >&2; exit 3");
    t.tool("ipconfig", "exit 0");
    // 100000 bytes exceed a common 64 KiB pipe buffer, so the output has to be drained while the
    // child runs; waiting for its exit first would stall both sides.
    t.tool("arp", "head -c 100000 /dev/zero | tr '\\0' 'x'");
    // In octal, `\357\273\277` is the UTF-8 byte order mark EF BB BF and `\377` is the byte FF,
    // which is never valid in UTF-8. The plain runner must hand all of them back untouched.
    t.tool("route", "printf '\\357\\273\\277\\357\\273\\277\\n  text\\377'");
    // Despite its name, the function starts whichever tool it is given and passes the arguments on
    // as separate words.
    EXPECT_EQ(run_powershell_with_timeout(*t.runner, "netsh", {"wlan", "show", "interfaces"}, 5s).value(),
              "wlan show interfaces\n");
    EXPECT_EQ(run_powershell_with_timeout(*t.runner, "ipconfig", {}, 5s).value(), "");
    EXPECT_EQ(run_powershell_with_timeout(*t.runner, "arp", {}, 5s).value(), std::string(100000, 'x'));
    EXPECT_EQ(run_powershell_with_timeout(*t.runner, "route", {}, 5s).value(), "\xEF\xBB\xBF\xEF\xBB\xBF\n  text\xFF");
    auto missing = run_powershell_with_timeout(*t.runner, "ping", {}, 5s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot start ping: ")) << missing.error();

    // Through the encoded form: the marks go, the invalid byte is replaced, nothing else changes.
    t.powershell("printf '\\357\\273\\277\\357\\273\\277\\n  text\\377'; exit 1");
    // Both leading marks are dropped, not just the first, while the newline and spaces after them
    // stay. FF becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(run_encoded_powershell(*t.runner, "anything", 5s).value(), "\n  text\xEF\xBF\xBD");
    t.powershell("exit 0");
    EXPECT_EQ(run_encoded_powershell(*t.runner, "", 5s).value(), "");
}

TEST(AdapterRunners, TheEncodedCommandCarriesThePreludeAndTheScript) {
    Tools t;
    t.powershell("echo \"ARGS $0\" > /dev/null; cat \"$S\"");
    EXPECT_EQ(run_encoded_powershell(*t.runner, "", 5s).value(), std::string(kEncodedPrelude));
    // The ñ is two bytes in UTF-8 but a single UTF-16 unit, so widening the script byte by byte
    // would fail here.
    EXPECT_EQ(run_encoded_powershell(*t.runner, "'Caño' | Write-Output", 5s).value(),
              std::string(kEncodedPrelude) + "'Caño' | Write-Output");
    // The switches in front of the command.
    t.tool("powershell", "for a in \"$@\"; do printf '%s|' \"$a\"; done");
    const std::string args = run_encoded_powershell(*t.runner, "", 5s).value();
    EXPECT_TRUE(args.starts_with("-NoProfile|-NonInteractive|-ExecutionPolicy|Bypass|-EncodedCommand|")) << args;
    EXPECT_EQ(args, "-NoProfile|-NonInteractive|-ExecutionPolicy|Bypass|-EncodedCommand|" +
                        encoded_adapter_command("") + "|");
}

TEST(AdapterRunners, AChildPastItsLimitIsKilled) {
    Tools t;
    // Killed with what it started: the marker is never written. Its 3 s leave a busy machine
    // ample time to end the tree after the 300 ms limit.
    t.tool("netsh", "echo started; (sleep 3; touch \"" + t.path("marker").string() + "\") & sleep 30");
    const auto began = std::chrono::steady_clock::now();
    auto late = run_powershell_with_timeout(*t.runner, "netsh", {"wlan"}, 300ms);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(late.error(), "netsh timed out");
    // The lower bound shows the child was given its whole limit; the upper one, below the 30 s
    // sleep, shows that the call did not wait for the child to end by itself.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 20s);
    // The background shell would write the marker 3 s after it started. Waiting 3.5 s after the
    // call returned passes that moment however quickly the kill came.
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(fs::exists(t.path("marker")));
    t.powershell("sleep 30");
    EXPECT_EQ(run_encoded_powershell(*t.runner, "x", 200ms).error(), "powershell timed out");
}

TEST(AdapterRunners, TheWifiSignalOfTheConfigurationList) {
    Tools t;
    EXPECT_EQ(read_wifi_signal(*t.runner), 100);  // no netsh
    // The exit code 1 is ignored as long as the output holds a signal line. `%%` is printf's
    // escape for one percent sign.
    t.tool("netsh", "printf '    Signal : 87%%\\r\\n'; exit 1");
    EXPECT_EQ(read_wifi_signal(*t.runner), 87);
    // A hung netsh no longer holds the command thread: the limit ends it like a failed start.
    t.tool("netsh", "sleep 30");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(read_wifi_signal(*t.runner, 300ms), 100);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(AdapterRunners, CodePage850WhenTheBytesAreNotUtf8) {
    Tools t;
    // Octal 244 is the byte A4, which is ñ in code page 850. Standing alone it is a stray
    // continuation byte in UTF-8, so decoding has to turn to the OEM page.
    t.tool("netsh", "printf 'Se\\244al : 80%%\\r\\n'");
    // The page is set through a free function and outlives `Tools`, so the old value is kept and
    // put back for later tests.
    const unsigned saved = text::oem_code_page();
    text::set_oem_code_page(850);
    auto bytes = run_powershell_with_timeout(*t.runner, "netsh", {}, 5s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decode_netsh_output(*bytes), "Señal : 80%\r\n");
    text::set_oem_code_page(saved);
}

// ---- The change flow with adapter state in a file ------------------------------------------

struct AdapterMachine : Tools {
    // state: "Up" or "Down"; the listing follows it; a change script sets it after `lag` listings.
    AdapterMachine() {
        // `calls` starts empty so that it can be read before the first script has run; each script
        // then appends one line, which makes it a record of order as well as of number.
        write(path("state"), "Up");
        write(path("calls"), "");
        // A script that mentions Get-NetRoute counts as a listing, any other as a change. A change
        // only writes `pending`; listings move it to `state`. With `lag` at 2, the first listing
        // lowers it to 1, the second to 0, both still showing the old state, and the third shows
        // the new one. The warning line before the JSON must be skipped by the reader. A change is
        // logged before its delay, so a test can see it while it is still running.
        powershell(
            "D=\"" + dir.path().string() +
            "\"\n"
            "if grep -q 'Get-NetRoute' \"$S\"; then\n"
            "  echo listing >> \"$D/calls\"\n"
            "  if [ -f \"$D/pending\" ]; then n=$(cat \"$D/lag\"); if [ \"$n\" -le 0 ]; then mv \"$D/pending\" "
            "\"$D/state\"; "
            "else echo $((n-1)) > \"$D/lag\"; fi; fi\n"
            "  st=$(cat \"$D/state\")\n"
            "  printf 'WARNING: noise\\r\\n{\"adapters\":[{\"name\":\"Ethernet\",\"description\":\"Intel(R) Ethernet\","
            "\"if_index\":7,\"admin\":\"%s\",\"media_state\":\"Connected\",\"status\":\"Up\",\"medium\":\"14\","
            "\"link_bps\":1000000000,\"is_virtual\":false,\"gateway\":\"192.168.1.1\",\"default_route\":true}]}\\r\\n' "
            "\"$st\"\n"
            "  exit 0\nfi\n"
            "echo change >> \"$D/calls\"\n"
            "sleep \"$(cat \"$D/change_delay\" 2>/dev/null || echo 0)\"\n"
            "if [ -f \"$D/fail\" ]; then echo \"ERR|$(cat \"$D/fail\")\"; exit 1; fi\n"
            "if grep -q 'Where-Object { \\[int\\]$_.ifIndex -eq 7 }' \"$S\"; then :; else echo 'ERR|Adapter not "
            "found'; exit 0; fi\n"
            "if grep -q 'Disable-NetAdapter' \"$S\"; then echo Down > \"$D/pending\"; else echo Up > \"$D/pending\"; "
            "fi\n"
            "echo OK\n");
    }
    std::string calls() { return read_file(path("calls")); }
    std::vector<std::chrono::milliseconds> sleeps;
    // The injected sleep only records its duration, so waiting for a change costs no real time.
    // The lambda holds `this`, so an instance must stay where it was built.
    PhysicalAdapters adapters{make_script_adapter_source(runner),
                              [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

TEST(AdapterChangeFlow, NoOpConfirmationThenDisableAndErrors) {
    AdapterMachine m;
    write(m.path("lag"), "0");
    // Already enabled: one listing, no script.
    auto same = m.adapters.set_enabled(7, true, false);
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE(same->at(0).enabled);
    EXPECT_EQ(m.calls(), "listing\n");
    // The connection carrier asks first, and nothing changes.
    EXPECT_EQ(m.adapters.set_enabled(7, false, false).error(), "CONFIRM_DISCONNECT");
    EXPECT_EQ(m.calls(), "listing\nlisting\n");
    // Confirmed: the change runs; Windows takes two more listings to report it.
    write(m.path("lag"), "2");
    auto off = m.adapters.set_enabled(7, false, true);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->at(0).enabled);
    EXPECT_FALSE(off->at(0).carries_internet);
    // The confirmed call adds one listing to check the current state, the change, then three
    // listings until the state reads Down. The two sleeps fall between those three.
    EXPECT_EQ(m.calls(), "listing\nlisting\nlisting\nchange\nlisting\nlisting\nlisting\n");
    EXPECT_EQ(m.sleeps.size(), 2u);
    // Enabling never asks; a failure of the cmdlet comes back as its message.
    write(m.path("fail"), "Access is denied.");
    EXPECT_EQ(m.adapters.set_enabled(7, true, false).error(), "Access is denied.");
    // The `fail` file is still there, so a change script would have answered "Access is denied.";
    // the different message shows that index 8, absent from the listing, is refused before one
    // runs.
    EXPECT_EQ(m.adapters.set_enabled(8, true, false).error(), "Only physical wired or Wi-Fi adapters can be changed");
}

TEST(AdapterChangeFlow, TwoChangesAtOnce) {
    AdapterMachine m;
    write(m.path("lag"), "0");
    write(m.path("change_delay"), "1");
    auto first = std::async(std::launch::async, [&] { return m.adapters.set_enabled(7, false, true); });
    // Wait until the first change is inside its script.
    for (int i = 0; i < 200 && m.calls().find("change") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m.adapters.set_enabled(7, false, true).error(), "Another adapter change is in progress");
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(done->at(0).enabled);
    // The lock is free again.
    EXPECT_TRUE(m.adapters.set_enabled(7, true, false));
}

// ---- The stability test with a netsh that drops and roams -----------------------------------

TEST(WifiStabilityRun, DropsRoamsAndStatistics) {
    Tools t;
    // The counter lets netsh answer differently each time: every call reads `n`, then stores
    // `n+1`.
    write(t.path("n"), "0");
    const std::string d = t.dir.path().string();
    // Listing 1: connected to AP 01 at 80%; 2: gone; 3 and later: AP 02 at 70%.
    t.tool("netsh",
           "D=\"" + d +
               "\"; n=$(cat \"$D/n\"); echo $((n+1)) > \"$D/n\"\n"
               "echo \"$@\" >> \"$D/netsh.log\"\n"
               "printf '    Name : Wi-Fi\\r\\n    State : connected\\r\\n'\n"
               "if [ \"$n\" -eq 0 ]; then printf '    SSID : HomeNet\\r\\n    AP BSSID : aa:bb:cc:dd:ee:01\\r\\n"
               "    Band : 5 GHz\\r\\n    Channel : 36\\r\\n    Signal : 80%%\\r\\n'; exit 0; fi\n"
               "if [ \"$n\" -eq 1 ]; then printf '    State : disconnected\\r\\n'; exit 0; fi\n"
               "printf '    SSID : HomeNet\\r\\n    AP BSSID : AA:BB:CC:DD:EE:02\\r\\n    Signal : 70%%\\r\\n'\n");
    // "WI-FI" here against netsh's "Wi-Fi" needs a match that ignores case, and the spaces around
    // the gateway need trimming. The ping script is copied to ping.ps1 because later calls
    // overwrite script.ps1. Its replies come in two bursts, leaving time for several netsh
    // listings in between.
    t.powershell(
        "if grep -q 'Get-NetRoute' \"$S\"; then\n"
        "  printf '{\"adapters\":[{\"name\":\"WI-FI\",\"description\":\"Intel Wi-Fi\",\"if_index\":5,\"admin\":\"Up\","
        "\"media_state\":\"Connected\",\"medium\":\"9\",\"gateway\":\" 192.168.1.1 \",\"default_route\":true},"
        "{\"name\":\"Ethernet\",\"description\":\"Intel "
        "Ethernet\",\"if_index\":6,\"admin\":\"Up\",\"media_state\":\"Connected\","
        "\"medium\":\"14\",\"gateway\":\" 192.168.1.1 \"}]}'\n"
        "  exit 0\nfi\n"
        "cp \"$S\" \"" +
        d +
        "/ping.ps1\"\n"
        "sleep 1; printf 'R:2\\r\\nR:5\\r\\n'; sleep 0.3; printf 'L\\r\\nR:3\\r\\n'\n");
    auto adapters =
        std::make_shared<PhysicalAdapters>(make_script_adapter_source(t.runner), [](std::chrono::milliseconds) {});
    WifiStabilityTest test(StabilityDeps{t.runner, [adapters] { return adapters->list(); },
                                         std::shared_ptr<platform::Clock>(platform::default_clock()), 100ms});
    // The second caller waits for the flag, so it is the one refused. The first run lasts over a
    // second, long enough for the 5 ms poll to see it.
    auto second = std::async(std::launch::async, [&] {
        while (!test.running()) std::this_thread::sleep_for(5ms);
        return test.run();
    });
    auto result = test.run();
    EXPECT_EQ(second.get().error(), "A stability test is already running");
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(test.running());
    EXPECT_EQ(result->gateway, "192.168.1.1");
    EXPECT_EQ(result->band, "5");
    EXPECT_EQ(result->ssid, "HomeNet");
    // Band and channel appear only in the first listing, so later ones without them must not clear
    // these values.
    EXPECT_EQ(result->channel, 36u);
    // R:2, R:5, L and R:3 are four sent and three received, so the loss is 1/4, or 25%. The
    // average is 10/3, rounded to 3.3. Jitter is the mean step between successive replies, (3 + 2)
    // / 2 = 2.5, with the lost one skipped.
    EXPECT_EQ(result->sent, 4u);
    EXPECT_EQ(result->received, 3u);
    EXPECT_DOUBLE_EQ(result->avg_ms, 3.3);
    EXPECT_DOUBLE_EQ(result->jitter_ms, 2.5);
    EXPECT_DOUBLE_EQ(result->loss_pct, 25);
    EXPECT_TRUE(result->dropped);
    // The access point is compared across the gap: 01 before the drop, 02 after it.
    EXPECT_TRUE(result->roamed);
    EXPECT_TRUE(result->wired_same_gateway);
    EXPECT_EQ(result->signal_max, 80);
    // The listing without a signal counts as a drop, not as 0%, or the minimum would be 0.
    EXPECT_EQ(result->signal_min, 70);
    EXPECT_GE(result->duration_s, 1.2);
    EXPECT_LT(result->duration_s, 10);
    EXPECT_NE(read_file(t.path("ping.ps1")).find("$p.Send('192.168.1.1', 1000, $buf)"), std::string::npos);
    EXPECT_TRUE(wifi_stability_json(*result).starts_with(
        R"({"band":"5","ssid":"HomeNet","channel":36,"gateway":"192.168.1.1","sent":4,"received":3,"avg_ms":3.3,)"));

    // The flag was cleared; a failing run clears it as well.
    t.tool("netsh", "printf '    Name : Wi-Fi\\r\\n    SSID : HomeNet\\r\\n'");
    // An SSID without a signal line is not enough to count as connected.
    EXPECT_EQ(test.run().error(), "Wi-Fi is not connected");
    t.tool("netsh", "printf '    Name : Wi-Fi\\r\\n    SSID : HomeNet\\r\\n    Signal : 60%%\\r\\n'");
    t.powershell(
        "printf "
        "'{\"adapters\":[{\"name\":\"Wi-Fi\",\"admin\":\"Up\",\"media_state\":\"1\",\"medium\":\"9\",\"gateway\":"
        "\"fe80::1\"}]}'");
    // The adapter is found, but its only gateway is an IPv6 address, so the run stops before
    // pinging.
    EXPECT_EQ(test.run().error(), "The Wi-Fi connection has no IPv4 gateway");
    t.powershell("printf '{\"adapters\":[{\"name\":\"Wi-Fi\",\"admin\":\"Down\",\"medium\":\"9\"}]}'");
    EXPECT_EQ(test.run().error(), "Wi-Fi adapter not found");
    t.powershell(
        "if grep -q 'Get-NetRoute' \"$S\"; then printf '{\"adapters\":[{\"name\":\"Other\",\"admin\":\"Up\","
        "\"media_state\":\"1\",\"medium\":\"9\",\"gateway\":\"10.0.0.1\"}]}'; exit 0; fi\necho nothing");
    // The adapter is named "Other", yet the run gets past the lookup, so a name that differs from
    // netsh's does not rule it out. The ping output has no R or L lines, and an empty sample set
    // is reported as an error instead of being averaged.
    EXPECT_EQ(test.run().error(), "The stability test produced no samples");
    EXPECT_FALSE(test.running());
}

}  // namespace
}  // namespace od::network
