// The probe runner and the ping test against real children in a temporary tools folder: a
// "powershell" that checks its switches, decodes -EncodedCommand, drops the three prelude lines
// and runs the rest as a shell script, and a "ping" that logs every start and answers the fixture
// named by its host argument.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/text.h"
#include "network/connections.h"
#include "network/ping.h"
#include "platform/file_fixture.h"

namespace od::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::file_fixture::read_file;
using platform::file_fixture::TempDir;

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void tool(const TempDir& tools, const std::string& name, const std::string& body) {
    const fs::path path = tools.path() / name;
    write(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

struct Tools {
    TempDir tools;
    std::shared_ptr<platform::ProcessRunner> runner = platform::make_process_runner({tools.path(), {}});

    Tools() {
        // The decoded script is kept as <tools>/last.ps1 for the tests that compare it.
        tool(tools, "powershell",
             "[ \"$1 $2 $3 $4 $5 $6\" = '-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand' ]"
             " && [ $# -eq 7 ] || exit 97\n"
             "dir=$(dirname \"$0\"); t=$(mktemp \"$dir/run.XXXXXX\")\n"
             "printf %s \"$7\" | base64 -d | iconv -f UTF-16LE -t UTF-8 > \"$t\" || exit 98\n"
             "cp \"$t\" \"$dir/last.ps1\"\n"
             "tail -n +4 \"$t\" > \"$t.sh\"; rm -f \"$t\"\n"
             "exec sh \"$t.sh\" < /dev/null");
    }
    std::optional<std::string> probe(std::string_view script, std::chrono::milliseconds limit = kProbeTimeLimit) {
        return run_probe_output(*runner, script, limit);
    }
};

TEST(ProbeRunner, OutputRulesOnRealChildren) {
    Tools t;
    EXPECT_EQ(t.probe("\nprintf '\\357\\273\\277\\357\\273\\277\\r\\n\\r\\n{\"devices\":[]}\\r\\n\\n'"),
              "\r\n\r\n{\"devices\":[]}");
    EXPECT_EQ(run_probe_script(*t.runner, "\nprintf '\\357\\273\\277\\n\\n{\"devices\":[]}\\n  '", read_pcie_reply),
              PcieRaw{});
    // Standard error is not part of the answer.
    EXPECT_EQ(t.probe("\necho noise >&2; echo '{}'"), "{}");
    // A non-zero exit gives nothing even with a valid document.
    EXPECT_EQ(t.probe("\necho '{\"devices\":[]}'; exit 1"), std::nullopt);
    // The document followed by other text does not read; followed by white space it does.
    EXPECT_EQ(run_probe_script(*t.runner, "\necho '{\"devices\":[]} done'", read_pcie_reply), std::nullopt);
    EXPECT_EQ(run_probe_script(*t.runner, "\necho '{\"monitors\":[{\"Tech\":5}]}  '", read_displays_reply),
              (DisplaysRaw{{{std::nullopt, 5, std::nullopt}}}));
    // Invalid UTF-8 is replaced, not refused.
    EXPECT_EQ(t.probe("\nprintf '{\"a\":\"\\377\"}'"), "{\"a\":\"\xEF\xBF\xBD\"}");
    // Past 1 MiB the output is cut and no longer one document.
    EXPECT_EQ(run_probe_script(
                  *t.runner,
                  "\nprintf '{\"devices\":['; i=0; while [ $i -lt 60000 ]; do printf '{\"Name\":\"abcdefghij\"},'; "
                  "i=$((i+1)); done; printf '{}]}'",
                  read_pcie_reply),
              std::nullopt);
    // The whole text that reached PowerShell: the prelude, then the script as given.
    EXPECT_EQ(t.probe("\necho '{}'\n"), "{}");
    EXPECT_EQ(read_file(t.tools.path() / "last.ps1"), std::string(kProbePrelude) + "\necho '{}'\n");
}

// The limits are short beside the scripts' sleeps (two minutes), and long beside what a busy
// machine needs to start the stand-in, so the outcome does not depend on the machine's load.
TEST(ProbeRunner, LimitKillsTheTreeAndGivesNothing) {
    Tools t;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t.probe("\nsleep 120; echo '{}'", 1s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // A grandchild that keeps the output open past the script's exit holds the call only until
    // the limit; the script's own answer stands.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(t.probe("\n(sleep 120; echo late) & echo '{}'", 6s), "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(ProbeRunner, Base64OfOneTwoAndThreeBytes) {
    EXPECT_EQ(text::base64_encode(""), "");
    EXPECT_EQ(text::base64_encode("M"), "TQ==");
    EXPECT_EQ(text::base64_encode("Ma"), "TWE=");
    EXPECT_EQ(text::base64_encode("Man"), "TWFu");
    EXPECT_EQ(text::base64_encode(std::string_view("\xFF\xFE\x00", 3)), "//4A");
}

TEST(ProbeRunner, FourScriptsReachPowerShellWholeAndAnEmptyDocumentIsEmptySections) {
    Tools t;
    // Every script answers "{}" here; each must arrive as prelude + script, byte for byte.
    const ProbeSources sources = script_probe_sources(t.runner);
    const std::pair<std::string_view, std::function<bool()>> probes[] = {
        {kNetworkProbeScript, [&] { return sources.network() == NetRaw{}; }},
        {kUsbProbeScript, [&] { return sources.usb() == UsbRaw{}; }},
        {kPcieProbeScript, [&] { return sources.pcie() == PcieRaw{}; }},
        {kDisplayProbeScript, [&] { return sources.displays() == DisplaysRaw{}; }},
    };
    tool(t.tools, "powershell",
         "dir=$(dirname \"$0\"); printf %s \"$7\" | base64 -d | iconv -f UTF-16LE -t UTF-8 > \"$dir/last.ps1\"\n"
         "echo '{}'");
    for (const auto& [script, check] : probes) {
        EXPECT_TRUE(script.starts_with('\n'));
        EXPECT_TRUE(check());
        EXPECT_EQ(read_file(t.tools.path() / "last.ps1"), std::string(kProbePrelude) + std::string(script));
    }
}

// The slow probe's limit is short beside its sleep; the others' limits are long beside what a
// busy machine needs to run them, so only the slow one can be cut off.
TEST(ConnectionsJobProcesses, ASlowProbeIsNullAndTheOthersAreFilled) {
    Tools t;
    auto runner = t.runner;
    static constexpr std::chrono::milliseconds kAmple = 60s;
    ConnectionsDeps deps;
    deps.sources.network = [runner] {
        return run_probe_script(*runner,
                                "\necho '{\"adapters\":[{\"Name\":\"Wi-Fi\",\"Status\":\"Up\",\"Medium\":9,"
                                "\"Rx\":866000000,\"Tx\":866000000}],\"wifi\":\"802.11ac\"}'",
                                read_net_reply, kAmple);
    };
    deps.sources.usb = [runner] { return run_probe_script(*runner, "\nsleep 120; echo '{}'", read_usb_reply, 2s); };
    deps.sources.pcie = [runner] {
        return run_probe_script(*runner, "\necho '{\"devices\":[{\"Class\":\"Net\",\"Cs\":3}]}'", read_pcie_reply,
                                kAmple);
    };
    deps.sources.displays = [runner] { return run_probe_script(*runner, "\necho '{}'", read_displays_reply, kAmple); };
    const ConnectionsInfo info = get_connections_info(deps);
    EXPECT_EQ(connections_json(info),
              R"({"network":[{"name":"Wi-Fi","description":"","kind":"wifi","connected":true,"rx_bps":866000000,)"
              R"("tx_bps":866000000,"wifi_standard":"802.11ac"}],"usb_controllers":null,"usb_devices":null,)"
              R"("pcie":[{"name":"","class":"Net","current_gen":3,"current_width":null,"max_gen":null,)"
              R"("max_width":null}],"displays":[]})");
}

// ---- Ping ---------------------------------------------------------------------------------------------

TEST(PingProcesses, EnglishAndSpanishAnswersOfTheTool) {
    Tools t;
    tool(t.tools, "ping",
         "dir=$(dirname \"$0\"); { echo --; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> \"$dir/ping.log\"\n"
         "cat \"$dir/answers/$5\"");
    const auto answer = [&](std::string host, std::string_view output) {
        write(t.tools.path() / "answers" / host, output);
    };
    const std::string english_output =
        "\r\nPinging 8.8.8.8 with 32 bytes of data:\r\nReply from 8.8.8.8: bytes=32 time=14ms TTL=117\r\n";
    answer("en.example", english_output);
    answer("fast.example", "Reply from 10.0.0.1: bytes=32 time<1ms TTL=64\r\n");
    answer("es.example", "Respuesta desde 8.8.4.4: bytes=32 tiempo=23ms TTL=117\r\n");
    answer("half.example", "Reply from ::1: time=0.5ms TTL:64\n");
    answer("both.example", "Request timed out.\r\nReply from 1.1.1.1: bytes=32 time=9ms TTL=57\r\n");
    answer("timeout.example", "\r\nPinging 10.9.9.9 with 32 bytes of data:\r\nRequest timed out.\r\n");
    answer("espera.example", "Haciendo ping a 10.9.9.9:\r\ntiempo de espera agotado para esta solicitud.\r\n");
    answer("junk.example", "Reply from 1.1.1.1: bytes=32 time=fast TTL=57\r\nTTL=1 no word\r\n\xFF");
    answer("empty.example", "");
    std::vector<std::string> lines;
    const PingDebugSink debug = [&](std::string_view line) { lines.emplace_back(line); };
    const std::pair<std::string, PingResult> cases[] = {
        {"en.example", {"en.example", 14, "success"}},
        {"fast.example", {"fast.example", 1, "success"}},
        {"es.example", {"es.example", 23, "success"}},
        {"half.example", {"half.example", 1, "success"}},
        {"both.example", {"both.example", 9, "success"}},
        {"timeout.example", {"timeout.example", 1000, "timeout"}},
        {"espera.example", {"espera.example", 1000, "timeout"}},
        {"junk.example", {"junk.example", 0, "error"}},
        {"empty.example", {"empty.example", 0, "error"}},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(execute_ping_test(*t.runner, host, debug), expected) << host;
    EXPECT_TRUE(read_file(t.tools.path() / "ping.log").starts_with("--\n-n\n1\n-w\n1000\nen.example\n--\n-n\n"));

    const std::vector<std::string> english{"DEBUG: Pinging host: en.example",
                                           "DEBUG: Ping stdout length: " + std::to_string(english_output.size()),
                                           "DEBUG: Parsed ping time: 14ms"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), english);
    EXPECT_NE(std::ranges::find(lines, "DEBUG: Parsed ping time: 0.5ms"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "DEBUG: Ping timeout for espera.example"), lines.end());
    EXPECT_EQ(lines.back(), "DEBUG: Ping failed to find success pattern. Stdout: ");
    EXPECT_NE(std::ranges::find(lines,
                                "DEBUG: Ping failed to find success pattern. Stdout: Reply from 1.1.1.1: "
                                "bytes=32 time=fast TTL=57\r\nTTL=1 no word\r\n\xEF\xBF\xBD"),
              lines.end());

    // Hosts that could be read as switches or carry other text never start the tool; without a
    // ping in the tools folder the answer is an error.
    lines.clear();
    for (const std::string host : {"-t", "a b", "x\"y", "", "h/q"}) {
        EXPECT_EQ(execute_ping_test(*t.runner, host, debug), (PingResult{host, 0, "error"}));
    }
    EXPECT_EQ(lines.size(), 5u);
    const std::string log = read_file(t.tools.path() / "ping.log");
    std::size_t starts = 0;
    for (std::size_t at = log.find("--\n"); at != std::string::npos; at = log.find("--\n", at + 3)) ++starts;
    EXPECT_EQ(starts, std::size(cases)) << log;
    fs::remove(t.tools.path() / "ping");
    EXPECT_EQ(execute_ping_test(*t.runner, "en.example", debug), (PingResult{"en.example", 0, "error"}));
    EXPECT_EQ(lines.back(), "DEBUG: Ping command execution failed");
}

// A ping that never ends is killed at the tool's limit, and the test is an error instead of a
// worker held for good.
TEST(PingProcesses, AHungToolEndsAsAnError) {
    Tools t;
    tool(t.tools, "ping", "sleep 600");
    std::vector<std::string> lines;
    const PingDebugSink debug = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_EQ(execute_ping_test(*t.runner, "hung.example", debug), (PingResult{"hung.example", 0, "error"}));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"DEBUG: Pinging host: hung.example", "DEBUG: Ping command execution failed"}));
}

}  // namespace
}  // namespace od::network
