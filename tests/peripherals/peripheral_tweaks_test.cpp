// The peripheral tweak catalogue, the groups, the start-up check and the seven commands, over a
// runner that plays reg.exe on an in-memory registry (and sc and powercfg), plus one run of a real
// stand-in reg program in a tools folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "peripherals/peripheral_commands.h"
#include "platform/fake/system_parameters_fake.h"

namespace od::peripherals {
namespace {

using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::ProcessOutput;
using platform::ProcessRequest;

// Registry keys and value names ignore case on Windows, so the map keys are folded through this
// helper before any lookup. The simulator also uses it to print REG_BINARY data in capitals.
std::string upper(std::string_view text) { return od::text::to_upper(text); }

// reg.exe takes the short hive names but prints the long ones, so the query answer needs this
// expansion. HKCU and HKLM are both four letters, and substr(5) drops those and the backslash:
// HKCU\Control Panel becomes HKEY_CURRENT_USER\Control Panel. Other prefixes come back unchanged.
std::string full_hive(std::string_view key) {
    if (key.starts_with("HKCU\\")) return "HKEY_CURRENT_USER\\" + std::string(key.substr(5));
    if (key.starts_with("HKLM\\")) return "HKEY_LOCAL_MACHINE\\" + std::string(key.substr(5));
    return std::string(key);
}

// reg add/delete/query, sc config/stop/qc and powercfg over a map, with a journal of every
// change (queries left out) and scripted failures.
class ToolSim final : public platform::ProcessRunner {
public:
    // Data is held as the text that was passed to reg add. For a REG_DWORD that means decimal
    // digits, which are turned into hex when a query prints them.
    struct Value {
        std::string type, data;
    };
    // The key is the pair of registry key and value name, both in upper case. Go through put and
    // get, because a mixed-case pair inserted directly would never be found by run.
    std::map<std::pair<std::string, std::string>, Value> values;
    // The start type digit that sc qc prints: 2 until a config run disables the service, then 4. A
    // config run with another start word sets it back to 2.
    std::string sysmain_start = "2";
    // Commands (joined by "|") containing this text fail: exit 1, or the runner error.
    std::vector<std::pair<std::string, std::optional<ProcessError>>> failures;
    // Tool changes and SystemParametersInfoW calls land here in one sequence, which is what lets a
    // test check their order against each other. Rig::changes empties it.
    std::vector<std::string> journal;
    // One entry per run, where -1 ms stands for a request that carried no limit, so a forgotten
    // limit can't pass for a real one.
    std::vector<std::chrono::milliseconds> limits;
    // Filled in step with the list of all runs: index i here is the thread that issued run i
    // there.
    std::vector<std::thread::id> threads;
    // Every run, queries included, in the order they arrived. Rig::changes leaves it alone, so it
    // covers the whole life of the simulator.
    std::vector<std::string> all;
    // Held by run and by JournalParameters::set. The put and get helpers and Rig::changes don't
    // take it, so use those while no other thread is working on the simulator.
    std::mutex mutex;

    // Seeds a value without a journal entry, so a test's starting state doesn't show up among the
    // changes it checks. An existing value is replaced along with its type.
    void put(std::string key, std::string name, std::string type, std::string data) {
        values[{upper(key), upper(name)}] = {std::move(type), std::move(data)};
    }
    // Returns the stored text as it was written, not the form a query prints: a REG_DWORD of 20
    // reads here as 20, while a query shows 0x14. A missing value gives nothing.
    std::optional<std::string> get(std::string key, std::string name) {
        auto it = values.find({upper(key), upper(name)});
        if (it == values.end()) return std::nullopt;
        return it->second.data;
    }

    // The order matters: the run is recorded first, then the scripted failures are tried, and the
    // registry is touched last. A failing change is therefore in the journal but leaves the map as
    // it was.
    std::expected<ProcessOutput, ProcessError> run(const ProcessRequest& request) override {
        // Held to the end of the run, so a change and its journal entry can't be split by another
        // thread.
        std::lock_guard lock(mutex);
        const std::string tool = platform::program_short_name(request.program);
        // The tool and its arguments are joined with bars, as in sc|stop|SysMain. The golden texts
        // and the failure patterns are matched against this form.
        std::string line = tool;
        for (const auto& a : request.args) line += "|" + a;
        all.push_back(line);
        threads.push_back(std::this_thread::get_id());
        limits.push_back(request.time_limit.value_or(std::chrono::milliseconds(-1)));
        const auto& a = request.args;
        // Only reg query and sc qc count as reads. A powercfg run of whatever kind is journaled as
        // a change. Using at(0) makes a reg or sc run without arguments throw instead of reading
        // past the end.
        const bool query = (tool == "reg" && a.at(0) == "query") || (tool == "sc" && a.at(0) == "qc");
        if (!query) journal.push_back(line);
        // Matching is by plain substring and the first entry that fits wins. A short text such as
        // a value name hits the queries for that value as well as its writes, so a pattern has to
        // be longer to fail the write alone.
        for (const auto& [text, error] : failures) {
            if (line.find(text) == std::string::npos) continue;
            if (error) return std::unexpected(*error);
            // The trailing line break is part of the answer on purpose: the expected error texts
            // end at the full stop, so the code under test has to trim it.
            return ProcessOutput{1, "", "ERROR: Access is denied.\r\n"};
        }
        // The arguments are add, key, /v, name, /t, type, /d, data, /f, which puts the key at 1,
        // the name at 3, the type at 5 and the data at 7.
        if (tool == "reg" && a[0] == "add") {
            std::string data = a[7];
            put(a[1], a[3], a[5], data);
            return ProcessOutput{0, "The operation completed successfully.\r\n", ""};
        }
        if (tool == "reg" && a[0] == "delete") {
            // erase returns how many entries it removed, so deleting a value that isn't there
            // exits with 1.
            return ProcessOutput{values.erase({upper(a[1]), upper(a[3])}) ? 0 : 1, "", ""};
        }
        // A missing value is exit code 1 with text on the error stream, not a runner error, so
        // reading code has to handle a finished but unsuccessful run as an absent value.
        if (tool == "reg" && a[0] == "query") {
            auto it = values.find({upper(a[1]), upper(a[3])});
            if (it == values.end()) {
                return ProcessOutput{1, "",
                                     "ERROR: The system was unable to find the specified registry key or value.\r\n"};
            }
            std::string shown = it->second.data;
            // REG_DWORD data is written in decimal and shown in hex, so 20 comes back as 0x14 and
            // 4294967295 as 0xffffffff. Reading code that took decimal alone would miss every
            // number it wrote itself.
            if (it->second.type == "REG_DWORD") {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(shown));
                shown = hex;
            } else if (it->second.type == "REG_BINARY") {
                // The key map is written in lower case and shown in capitals, so the check that
                // reads it back must not depend on the case of the hex digits.
                shown = upper(shown);
            }
            // The answer has the key on a line of its own, then the name, type and data indented
            // and set apart by four spaces. Names such as Scancode Map hold a space themselves, so
            // splitting on single spaces wouldn't do.
            return ProcessOutput{
                0,
                "\r\n" + full_hive(a[1]) + "\r\n    " + a[3] + "    " + it->second.type + "    " + shown + "\r\n\r\n",
                ""};
        }
        // The words after the digit stay AUTO_START even when the digit is 4. The tweak must still
        // read as on then, so the state has to come from the number.
        if (tool == "sc" && a[0] == "qc") {
            return ProcessOutput{
                0,
                "[SC] QueryServiceConfig SUCCESS\r\n\r\nSERVICE_NAME: SysMain\r\n        TYPE               : "
                "20  WIN32_SHARE_PROCESS\r\n        START_TYPE         : " +
                    sysmain_start + "   AUTO_START\r\n",
                ""};
        }
        // The arguments are config, SysMain, start=, and the start word, so a[3] is disabled or
        // auto. sc stop and powercfg fall through to a plain success and keep no state.
        if (tool == "sc" && a[0] == "config") sysmain_start = a[3] == "disabled" ? "4" : "2";
        return ProcessOutput{0, "", ""};
    }
    // Refused, like spawn_piped below, so a tweak that started a tool in either of these ways
    // would fail instead of going unseen by the journal.
    std::expected<std::uint32_t, ProcessError> start_detached(const ProcessRequest&) override {
        return std::unexpected(ProcessError{ProcessErrorKind::refused, "no"});
    }
    std::expected<std::unique_ptr<platform::ChildProcess>, ProcessError> spawn_piped(const ProcessRequest&) override {
        return std::unexpected(ProcessError{ProcessErrorKind::refused, "no"});
    }
    // The path is built rather than looked up, so nothing has to exist on the machine running the
    // tests. run reduces the program to its short name again before comparing it.
    std::expected<std::filesystem::path, ProcessError> system_tool_path(
        const platform::SystemTool& tool) const override {
        return std::filesystem::path("C:\\Windows\\System32") / tool.name;
    }
};

// Records each SystemParametersInfoW call in the tool journal, so the order against the tool runs
// is visible.
class JournalParameters final : public platform::SystemParameters {
public:
    // Takes a share of the simulator, because the journal and the mutex that guards it both live
    // there.
    explicit JournalParameters(std::shared_ptr<ToolSim> sim) : sim_(std::move(sim)) {}
    // A call becomes spi, the action, the number, the three integers if there are any, and the
    // flags. With integers it reads spi|4|0|6,10,1|3, and without them that part is left out, as
    // in spi|32|400|3. Each call reports success.
    bool set(const platform::SystemParameterCall& c) override {
        std::string line = "spi|" + std::to_string(c.action) + "|" + std::to_string(c.number);
        if (c.integers) {
            line += "|" + std::to_string((*c.integers)[0]) + "," + std::to_string((*c.integers)[1]) + "," +
                    std::to_string((*c.integers)[2]);
        }
        line += "|" + std::to_string(c.flags);
        // This is the same mutex that run holds and it isn't recursive, so this method must not be
        // reached from inside a simulated run.
        std::lock_guard lock(sim_->mutex);
        sim_->journal.push_back(line);
        return true;
    }

private:
    std::shared_ptr<ToolSim> sim_;
};

// The simulator and the tools built on it, fresh for each scenario. The simulator has to stay
// declared first, since members are initialised in order and the tools copy its pointer.
struct Rig {
    std::shared_ptr<ToolSim> sim = std::make_shared<ToolSim>();
    // The last item is the time limit for a tool run. GoldenActionsOfEveryId checks that these 15
    // seconds arrive on the requests themselves.
    TweakTools tools{sim, std::make_shared<JournalParameters>(sim), std::chrono::seconds(15)};

    // Hands over the journal as text, one line per change, and empties it, so two calls in a row
    // give just what happened between them. No change at all gives an empty string.
    std::string changes() {
        std::string out;
        for (const auto& line : sim->journal) out += line + "\n";
        sim->journal.clear();
        return out;
    }
};

constexpr const char* kMouse = "HKCU\\Control Panel\\Mouse";
constexpr const char* kBackup = "HKCU\\Software\\OrvaneZuzud\\OptimizerBackup";

// Covers the text parsers on their own, with the odd forms of each number and line that the
// simulator never prints.
TEST(RegQueryParsing, RealisticOutput) {
    const std::string out =
        "\r\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Keyboard Layout\r\n"
        "    Scancode Map    REG_BINARY    00000000000000000300000000005BE000005CE000000000\r\n\r\n";
    // The data comes back with its capitals intact, and the space inside the value name doesn't
    // end the name early.
    EXPECT_EQ(parse_reg_query_output(out, "Scancode Map"), "00000000000000000300000000005BE000005CE000000000");
    // The token is returned as printed, still in hex. Turning it into a number is left to
    // parse_u32_token.
    EXPECT_EQ(
        parse_reg_query_output("    NetworkThrottlingIndex    REG_DWORD    0xffffffff\r\n", "NetworkThrottlingIndex"),
        "0xffffffff");
    // The first MenuShowDelay line has a type but no data, so the search goes on to the second
    // one. The space inside 40 0 belongs to the data and has to survive.
    EXPECT_EQ(parse_reg_query_output("HKEY_CURRENT_USER\\Control Panel\\Desktop\n    MenuShowDelay    REG_SZ    \n"
                                     "    MenuShowDelay    REG_SZ    40 0\n",
                                     "MenuShowDelay"),
              "40 0");
    // A line that ends after the type counts as no value, not as an empty string.
    EXPECT_EQ(parse_reg_query_output("    Flags    REG_SZ\r\n", "Flags"), std::nullopt);
    EXPECT_EQ(parse_reg_query_output("nothing here", "Flags"), std::nullopt);

    struct U32 {
        std::string token;
        std::optional<std::uint32_t> value;
    };
    // One plus sign is accepted, even after the hex prefix, so 0x+1f is 16 + 15 = 31. 0x100000000
    // and 4294967296 are both one past the largest 32-bit number and give nothing instead of
    // wrapping to 0. A bare prefix, trailing letters and a minus sign give nothing either.
    for (const auto& c : std::vector<U32>{{"0xffffffff", 0xFFFFFFFFu},
                                          {"0xA", 10u},
                                          {"0x+1f", 31u},
                                          {"+20", 20u},
                                          {"0x", std::nullopt},
                                          {"0x100000000", std::nullopt},
                                          {"4294967296", std::nullopt},
                                          {"12a", std::nullopt},
                                          {"-1", std::nullopt}}) {
        EXPECT_EQ(parse_u32_token(c.token), c.value) << c.token;
    }
    // The signed parser covers the whole 32-bit range: the lowest value is accepted, the first one
    // above the highest is rejected, and a lone sign isn't a number.
    EXPECT_EQ(parse_i32_value("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_i32_value("+31"), 31);
    EXPECT_EQ(parse_i32_value("2147483648"), std::nullopt);
    EXPECT_EQ(parse_i32_value("-"), std::nullopt);
    // Spaces between the bytes and lower-case digits are accepted. The second text has 5CE0
    // without 5BE0, and that isn't enough.
    EXPECT_TRUE(parse_scancode_map("0000 5b e0 0000"));
    EXPECT_FALSE(parse_scancode_map("00005CE0"));
    // A usable value is returned as the very text it came in, so +250 keeps its sign. Missing,
    // empty, non-numeric and too large texts become 500, and so does 100, the value the old tweak
    // left behind. That match is on the text, not the number: 0100 is kept.
    for (const auto& [in, out] :
         std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "500"},
                                                                         {"", "500"},
                                                                         {"100", "500"},
                                                                         {"+", "500"},
                                                                         {"-", "500"},
                                                                         {"abc", "500"},
                                                                         {"+250", "+250"},
                                                                         {"4294967295", "4294967295"},
                                                                         {"4294967296", "500"},
                                                                         {"0100", "0100"}}) {
        EXPECT_EQ(normalize_double_click_speed(in), out);
    }
    EXPECT_TRUE(parse_sc_start_type_disabled("        START_TYPE         : 4   DISABLED\r\n"));
    EXPECT_FALSE(parse_sc_start_type_disabled("        START_TYPE         : 2   AUTO_START\r\n"));
    // Lines with the label but no number after the colon count as not disabled.
    EXPECT_FALSE(parse_sc_start_type_disabled("START_TYPE :\nSTART_TYPE : x\n"));
}

// What each id writes, on and then off, from an empty registry (sc, powercfg and the
// SystemParametersInfoW calls included; reads left out).
TEST(PeripheralTweaks, GoldenActionsOfEveryId) {
    // Most prefixes end with the /v item, so a row adds the value name and the rest. SP stops at
    // the key because some rows go on into its Tasks\Games subkey before the /v.
    const std::string M = "reg|add|HKCU\\Control Panel\\Mouse|/v|";
    const std::string K = "reg|add|HKCU\\Control Panel\\Keyboard|/v|";
    const std::string SP = "reg|add|HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
    const std::string GCS = "reg|add|HKCU\\System\\GameConfigStore|/v|";
    const std::string GB = "reg|add|HKCU\\Software\\Microsoft\\GameBar|/v|";
    const std::string D = "reg|add|HKCU\\Control Panel\\Desktop|/v|";
    // PC sets the value for mains power and PD the one for battery. Rows append the 0 or 1 and the
    // line end.
    const std::string PC =
        "powercfg|/setacvalueindex|SCHEME_CURRENT|2a737441-1930-4402-8d77-b2bebba308a3|"
        "48e6b7a6-50f5-4782-a5d4-53bb8f07e226|";
    const std::string PD =
        "powercfg|/setdcvalueindex|SCHEME_CURRENT|2a737441-1930-4402-8d77-b2bebba308a3|"
        "48e6b7a6-50f5-4782-a5d4-53bb8f07e226|";
    // Ends right after the /d item, so a row supplies just the saved double-click time.
    const std::string B = "reg|add|HKCU\\Software\\OrvaneZuzud\\OptimizerBackup|/v|DoubleClickSpeed|/t|REG_SZ|/d|";
    // Both texts have the form Rig::changes returns: one journal line per change, each ending in a
    // line break.
    struct Golden {
        std::string id, on, off;
    };
    // Rows follow the order of kTweakIds. For mouse_accel the integers run threshold 1, threshold
    // 2, speed, so the registry values 1, 6 and 10 appear as 6,10,1. games_priority writes four
    // values on but three off, leaving GPU Priority as it is. double_click_fast saves 500 when no
    // time is set, and when turned off it writes that back before deleting the save.
    const std::vector<Golden> table = {
        {"mouse_accel",
         M + "MouseSpeed|/t|REG_SZ|/d|0|/f\n" + M + "MouseThreshold1|/t|REG_SZ|/d|0|/f\n" + M +
             "MouseThreshold2|/t|REG_SZ|/d|0|/f\nspi|4|0|0,0,0|3\n",
         M + "MouseSpeed|/t|REG_SZ|/d|1|/f\n" + M + "MouseThreshold1|/t|REG_SZ|/d|6|/f\n" + M +
             "MouseThreshold2|/t|REG_SZ|/d|10|/f\nspi|4|0|6,10,1|3\n"},
        {"mouse_sensitivity", M + "MouseSensitivity|/t|REG_SZ|/d|10|/f\n", M + "MouseSensitivity|/t|REG_SZ|/d|10|/f\n"},
        {"mouse_queue",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters|/v|MouseDataQueueSize|/t|REG_DWORD|/"
         "d|20|/f\n",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters|/v|MouseDataQueueSize|/t|REG_DWORD|/"
         "d|100|/f\n"},
        {"mouse_trails", M + "MouseTrails|/t|REG_SZ|/d|0|/f\n", M + "MouseTrails|/t|REG_SZ|/d|0|/f\n"},
        {"keyboard_repeat",
         K + "KeyboardDelay|/t|REG_SZ|/d|0|/f\n" + K + "KeyboardSpeed|/t|REG_SZ|/d|31|/f\nspi|11|31|3\nspi|23|0|3\n",
         K + "KeyboardDelay|/t|REG_SZ|/d|1|/f\n" + K + "KeyboardSpeed|/t|REG_SZ|/d|31|/f\nspi|11|31|3\nspi|23|1|3\n"},
        {"keyboard_queue",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Services\\kbdclass\\Parameters|/v|KeyboardDataQueueSize|/"
         "t|REG_DWORD|/d|20|/f\n",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Services\\kbdclass\\Parameters|/v|KeyboardDataQueueSize|/"
         "t|REG_DWORD|/d|100|/f\n"},
        {"filter_keys", "reg|add|HKCU\\Control Panel\\Accessibility\\Keyboard Response|/v|Flags|/t|REG_SZ|/d|122|/f\n",
         "reg|add|HKCU\\Control Panel\\Accessibility\\Keyboard Response|/v|Flags|/t|REG_SZ|/d|126|/f\n"},
        {"usb_suspend",
         PC + "0\n" + PD + "0\npowercfg|/setactive|SCHEME_CURRENT\n" +
             "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Services\\USB|/v|DisableSelectiveSuspend|/t|REG_DWORD|/d|1|/f\n",
         PC + "1\n" + PD + "1\npowercfg|/setactive|SCHEME_CURRENT\n" +
             "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Services\\USB|/v|DisableSelectiveSuspend|/t|REG_DWORD|/d|0|/"
             "f\n"},
        {"game_dvr",
         GCS + "GameDVR_Enabled|/t|REG_DWORD|/d|0|/f\n" +
             "reg|add|HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR|/v|AllowGameDVR|/t|REG_DWORD|/d|0|/f\n",
         GCS + "GameDVR_Enabled|/t|REG_DWORD|/d|1|/f\n" +
             "reg|add|HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR|/v|AllowGameDVR|/t|REG_DWORD|/d|1|/f\n"},
        {"game_mode", GB + "AutoGameModeEnabled|/t|REG_DWORD|/d|1|/f\n",
         GB + "AutoGameModeEnabled|/t|REG_DWORD|/d|0|/f\n"},
        {"sticky_keys", "reg|add|HKCU\\Control Panel\\Accessibility\\StickyKeys|/v|Flags|/t|REG_SZ|/d|506|/f\n",
         "reg|add|HKCU\\Control Panel\\Accessibility\\StickyKeys|/v|Flags|/t|REG_SZ|/d|510|/f\n"},
        {"toggle_keys", "reg|add|HKCU\\Control Panel\\Accessibility\\ToggleKeys|/v|Flags|/t|REG_SZ|/d|58|/f\n",
         "reg|add|HKCU\\Control Panel\\Accessibility\\ToggleKeys|/v|Flags|/t|REG_SZ|/d|62|/f\n"},
        {"system_responsiveness", SP + "|/v|SystemResponsiveness|/t|REG_DWORD|/d|0|/f\n",
         SP + "|/v|SystemResponsiveness|/t|REG_DWORD|/d|20|/f\n"},
        {"games_priority",
         SP + "\\Tasks\\Games|/v|Priority|/t|REG_DWORD|/d|6|/f\n" + SP +
             "\\Tasks\\Games|/v|Scheduling Category|/t|REG_SZ|/d|High|/f\n" + SP +
             "\\Tasks\\Games|/v|GPU Priority|/t|REG_DWORD|/d|8|/f\n" + SP +
             "\\Tasks\\Games|/v|SFIO Priority|/t|REG_SZ|/d|High|/f\n",
         SP + "\\Tasks\\Games|/v|Priority|/t|REG_DWORD|/d|2|/f\n" + SP +
             "\\Tasks\\Games|/v|Scheduling Category|/t|REG_SZ|/d|Medium|/f\n" + SP +
             "\\Tasks\\Games|/v|SFIO Priority|/t|REG_SZ|/d|Normal|/f\n"},
        {"game_bar",
         GB + "UseNexusForGameBarEnabled|/t|REG_DWORD|/d|0|/f\n" + GB + "ShowStartupPanel|/t|REG_DWORD|/d|0|/f\n",
         GB + "UseNexusForGameBarEnabled|/t|REG_DWORD|/d|1|/f\n" + GB + "ShowStartupPanel|/t|REG_DWORD|/d|1|/f\n"},
        {"fullscreen_opt",
         GCS + "GameDVR_FSEBehaviorMode|/t|REG_DWORD|/d|2|/f\n" + GCS +
             "GameDVR_HonorUserFSEBehaviorMode|/t|REG_DWORD|/d|1|/f\n" + GCS +
             "GameDVR_DXGIHonorFSEWindowsCompatible|/t|REG_DWORD|/d|1|/f\n",
         GCS + "GameDVR_FSEBehaviorMode|/t|REG_DWORD|/d|0|/f\n" + GCS +
             "GameDVR_HonorUserFSEBehaviorMode|/t|REG_DWORD|/d|0|/f\n" + GCS +
             "GameDVR_DXGIHonorFSEWindowsCompatible|/t|REG_DWORD|/d|0|/f\n"},
        {"foreground_boost",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\PriorityControl|/v|Win32PrioritySeparation|/t|REG_DWORD|/"
         "d|38|/f\n",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\PriorityControl|/v|Win32PrioritySeparation|/t|REG_DWORD|/"
         "d|2|/f\n"},
        {"instant_focus", D + "ForegroundLockTimeout|/t|REG_DWORD|/d|0|/f\n",
         D + "ForegroundLockTimeout|/t|REG_DWORD|/d|200000|/f\n"},
        {"instant_menus", D + "MenuShowDelay|/t|REG_SZ|/d|0|/f\n", D + "MenuShowDelay|/t|REG_SZ|/d|400|/f\n"},
        {"snap_cursor", M + "SnapToDefaultButton|/t|REG_SZ|/d|0|/f\n", M + "SnapToDefaultButton|/t|REG_SZ|/d|1|/f\n"},
        {"mouse_hover", M + "MouseHoverTime|/t|REG_SZ|/d|10|/f\n", M + "MouseHoverTime|/t|REG_SZ|/d|400|/f\n"},
        {"disable_winkey",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\Keyboard Layout|/v|Scancode Map|/t|REG_BINARY|/d|"
         "00000000000000000300000000005be000005ce000000000|/f\n",
         "reg|delete|HKLM\\SYSTEM\\CurrentControlSet\\Control\\Keyboard Layout|/v|Scancode Map|/f\n"},
        {"network_throttling", SP + "|/v|NetworkThrottlingIndex|/t|REG_DWORD|/d|4294967295|/f\n",
         SP + "|/v|NetworkThrottlingIndex|/t|REG_DWORD|/d|10|/f\n"},
        {"disable_animations", "reg|add|HKCU\\Control Panel\\Desktop\\WindowMetrics|/v|MinAnimate|/t|REG_SZ|/d|0|/f\n",
         "reg|add|HKCU\\Control Panel\\Desktop\\WindowMetrics|/v|MinAnimate|/t|REG_SZ|/d|1|/f\n"},
        {"drag_full_windows", D + "DragFullWindows|/t|REG_SZ|/d|0|/f\n", D + "DragFullWindows|/t|REG_SZ|/d|1|/f\n"},
        {"disable_power_throttling",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling|/v|PowerThrottlingOff|/t|REG_DWORD|/"
         "d|1|/f\n",
         "reg|delete|HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling|/v|PowerThrottlingOff|/f\n"},
        {"disable_sysmain", "sc|config|SysMain|start=|disabled\nsc|stop|SysMain\n", "sc|config|SysMain|start=|auto\n"},
        {"disable_transparency",
         "reg|add|HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize|/v|EnableTransparency|/"
         "t|REG_DWORD|/d|0|/f\n",
         "reg|add|HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize|/v|EnableTransparency|/"
         "t|REG_DWORD|/d|1|/f\n"},
        {"disable_hags",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers|/v|HwSchMode|/t|REG_DWORD|/d|1|/f\n",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers|/v|HwSchMode|/t|REG_DWORD|/d|2|/f\n"},
        {"disable_gamebar_tips", GB + "ShowStartupPanel|/t|REG_DWORD|/d|0|/f\n",
         GB + "ShowStartupPanel|/t|REG_DWORD|/d|1|/f\n"},
        {"disable_telemetry",
         "reg|add|HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection|/v|AllowTelemetry|/t|REG_DWORD|/d|0|/"
         "f\n",
         "reg|add|HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection|/v|AllowTelemetry|/t|REG_DWORD|/d|3|/"
         "f\n"},
        {"double_click_fast", B + "500|/f\n" + M + "DoubleClickSpeed|/t|REG_SZ|/d|400|/f\nspi|32|400|3\n",
         M + "DoubleClickSpeed|/t|REG_SZ|/d|500|/f\nspi|32|500|3\n"
             "reg|delete|HKCU\\Software\\OrvaneZuzud\\OptimizerBackup|/v|DoubleClickSpeed|/f\n"},
        {"timer_resolution",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session "
         "Manager\\kernel|/v|GlobalTimerResolutionRequests|/t|REG_DWORD|/d|1|/f\n",
         "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session "
         "Manager\\kernel|/v|GlobalTimerResolutionRequests|/t|REG_DWORD|/d|0|/f\n"},
    };
    // Stops the test before the loop indexes both lists, so a new tweak id has to get a golden row
    // here.
    ASSERT_EQ(table.size(), kTweakIds.size());
    // A fresh rig per row keeps one tweak's values from steering the next. Several rows share
    // values, such as ShowStartupPanel in game_bar and disable_gamebar_tips.
    for (std::size_t i = 0; i < table.size(); ++i) {
        Rig rig;
        ASSERT_EQ(table[i].id, kTweakIds[i]);
        EXPECT_EQ(set_peripheral_tweak(rig.tools, table[i].id, true), table[i].id + ":on");
        EXPECT_EQ(rig.changes(), table[i].on) << table[i].id << " on";
        // Runs on the registry the first half left behind. The deletes and the restored
        // double-click time in the golden texts depend on that.
        EXPECT_EQ(set_peripheral_tweak(rig.tools, table[i].id, false), table[i].id + ":off");
        EXPECT_EQ(rig.changes(), table[i].off) << table[i].id << " off";
    }
    // One change and one read are enough to send powercfg, reg and sc each through the limit
    // check.
    Rig rig;
    (void)apply_peripheral_tweak(rig.tools, "usb_suspend", true);
    (void)read_peripheral_tweak(rig.tools, "disable_sysmain");
    // A request without a limit was recorded as -1 ms and fails here too.
    for (auto limit : rig.sim->limits) EXPECT_EQ(limit, std::chrono::seconds(15));
}

// Ids are matched exactly: other case, an empty text and a trailing space are all unknown. The
// reply repeats the id as given.
TEST(PeripheralTweaks, UnknownAndCaseDifferentIdsChangeNothing) {
    Rig rig;
    for (std::string id : {"Mouse_Hover", "MOUSE_ACCEL", "", "mouse_hover "}) {
        EXPECT_EQ(set_peripheral_tweak(rig.tools, id, true), std::unexpected("Unknown tweak: " + id));
        EXPECT_FALSE(read_peripheral_tweak(rig.tools, id));
    }
    // Looks at the list of all runs, not the journal, so even a single query for an unknown id
    // would fail the test.
    EXPECT_TRUE(rig.sim->all.empty());
}

// Checks the status record on an empty registry, then with everything on, then with everything
// off, and last the limits that decide single states.
TEST(PeripheralTweaks, StateChecksAndTheGoldenStatusRecord) {
    Rig rig;
    // With nothing in the registry, mouse_trails is the one state that reads true, since an absent
    // value counts as on. The active count is still 0, so that tweak isn't part of it. The numbers
    // are defaults: 10, 100, 1, 31 and 100. The comparison is on the text, so field order matters
    // too.
    EXPECT_EQ(tweak_states_json(get_peripherals_status(rig.tools)),
              R"({"mouse_accel":false,"mouse_sensitivity":false,"mouse_queue":false,"mouse_trails":true,)"
              R"("keyboard_repeat":false,"keyboard_queue":false,"filter_keys":false,"usb_suspend":false,)"
              R"("game_dvr":false,"game_mode":false,"sticky_keys":false,"toggle_keys":false,)"
              R"("system_responsiveness":false,"games_priority":false,"game_bar":false,"fullscreen_opt":false,)"
              R"("foreground_boost":false,"instant_focus":false,"instant_menus":false,"snap_cursor":false,)"
              R"("mouse_hover":false,"disable_winkey":false,"network_throttling":false,"disable_animations":false,)"
              R"("drag_full_windows":false,"disable_power_throttling":false,"disable_sysmain":false,)"
              R"("disable_transparency":false,"disable_hags":false,"disable_gamebar_tips":false,)"
              R"("disable_telemetry":false,"double_click_fast":false,"timer_resolution":false,)"
              R"("mouse_sensitivity_val":10,"mouse_queue_val":100,"keyboard_delay_val":1,"keyboard_speed_val":31,)"
              R"("keyboard_queue_val":100,"mouse_optimized":false,"keyboard_optimized":false,)"
              R"("controller_optimized":false,"system_optimized":false,"active_count":0,"total_count":6})");

    // Every tweak turned on reads on, except the two whose on and off are the same and stay so.
    for (auto id : kTweakIds) ASSERT_TRUE(apply_peripheral_tweak(rig.tools, id, true)) << id;
    // Reads back through the simulator's query output, so what the tweaks write and what the
    // checks accept have to agree, hex numbers and capital hex digits included.
    auto on = get_peripherals_status(rig.tools);
    for (auto id : kTweakIds) EXPECT_TRUE(on[id]) << id;
    EXPECT_EQ(on.active_count, 6u);
    EXPECT_TRUE(on.mouse_optimized && on.keyboard_optimized && on.controller_optimized && on.system_optimized);
    EXPECT_EQ(on.keyboard_delay_val, 0);
    // The write was decimal 20 and the query shows 0x14, so this also covers the conversion back.
    EXPECT_EQ(on.mouse_queue_val, 20u);
    for (auto id : kTweakIds) ASSERT_TRUE(apply_peripheral_tweak(rig.tools, id, false)) << id;
    auto off = get_peripherals_status(rig.tools);
    for (auto id : kTweakIds) {
        // Both directions write the same data for these two, 10 for the sensitivity and 0 for the
        // trails, so turning them off leaves them reading as on.
        const bool same_both_ways = id == "mouse_sensitivity" || id == "mouse_trails";
        EXPECT_EQ(off[id], same_both_ways) << id;
    }

    struct Case {
        std::string key, name, type, data, id;
        bool expected;
    };
    // Pairs on either side of a limit: a queue of 50 is on and 51 is off, a keyboard speed of 30
    // is off and 40 is on. The checks aren't plain comparisons with the written data:
    // games_priority writes 6 yet accepts 8, and disable_winkey accepts a map other than its own.
    const std::vector<Case> cases = {
        {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters", "MouseDataQueueSize", "REG_DWORD", "50",
         "mouse_queue", true},
        {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters", "MouseDataQueueSize", "REG_DWORD", "51",
         "mouse_queue", false},
        {"HKCU\\Control Panel\\Keyboard", "KeyboardSpeed", "REG_SZ", "30", "keyboard_repeat", false},
        {"HKCU\\Control Panel\\Keyboard", "KeyboardSpeed", "REG_SZ", "fast", "keyboard_repeat", false},
        {"HKCU\\Control Panel\\Keyboard", "KeyboardSpeed", "REG_SZ", "+40", "keyboard_repeat", true},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", "NetworkThrottlingIndex",
         "REG_DWORD", "10", "network_throttling", false},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile", "NetworkThrottlingIndex",
         "REG_DWORD", "4294967295", "network_throttling", true},
        {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Keyboard Layout", "Scancode Map", "REG_BINARY",
         "0000000000000000020000003a0000005be0000000000000", "disable_winkey", true},
        {"HKCU\\Control Panel\\Mouse", "MouseTrails", "REG_SZ", "7", "mouse_trails", false},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games", "Priority",
         "REG_DWORD", "8", "games_priority", true},
    };
    Rig fresh;
    // keyboard_repeat looks at the delay as well as the speed. With the delay already at 0, the
    // speed alone decides the cases below.
    fresh.sim->put("HKCU\\Control Panel\\Keyboard", "KeyboardDelay", "REG_SZ", "0");
    for (const auto& c : cases) {
        // The rig is shared by all cases, and each put replaces the value of the case before, so
        // every read directly follows its own write.
        fresh.sim->put(c.key, c.name, c.type, c.data);
        EXPECT_EQ(read_peripheral_tweak(fresh.tools, c.id), c.expected) << c.id << " " << c.data;
    }
    fresh.sim->put("HKCU\\Control Panel\\Keyboard", "KeyboardSpeed", "REG_SZ", "fast");
    // A speed that isn't a number is reported as the default 31. The tweak itself reads as off for
    // the same text, so the state check doesn't fall back on that default.
    EXPECT_EQ(get_peripherals_status(fresh.tools).keyboard_speed_val, 31);
}

// Follows the saved double-click time through on, on again and off, then goes through the starting
// points that turning off has to cope with.
TEST(PeripheralTweaks, DoubleClickFlows) {
    Rig rig;
    rig.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", "500");
    EXPECT_TRUE(apply_peripheral_tweak(rig.tools, "double_click_fast", true));
    EXPECT_TRUE(apply_peripheral_tweak(rig.tools, "double_click_fast", true));
    EXPECT_EQ(rig.sim->get(kBackup, "DoubleClickSpeed"), "500");  // the second turn kept the first save
    EXPECT_EQ(rig.sim->get(kMouse, "DoubleClickSpeed"), "400");
    // Turning off writes the saved time back and then removes the save, so the next turn on can
    // save afresh.
    EXPECT_TRUE(apply_peripheral_tweak(rig.tools, "double_click_fast", false));
    EXPECT_EQ(rig.sim->get(kMouse, "DoubleClickSpeed"), "500");
    EXPECT_EQ(rig.sim->get(kBackup, "DoubleClickSpeed"), std::nullopt);

    // An absent live or saved text means the value isn't in the registry at all, which differs
    // from one that is there but unusable.
    struct Case {
        std::optional<std::string> live, saved;
        std::optional<std::string> live_after;
        std::string changes;
    };
    const std::string set_live = "reg|add|HKCU\\Control Panel\\Mouse|/v|DoubleClickSpeed|/t|REG_SZ|/d|";
    const std::string drop = "reg|delete|HKCU\\Software\\OrvaneZuzud\\OptimizerBackup|/v|DoubleClickSpeed|/f\n";
    // With no save, a live 100 becomes 500, while 250 or no value at all is left alone without a
    // single change. A save of fast or 100 can't be restored, so 500 is written instead. A save of
    // +300 goes back into the registry with its sign, but the system call gets the number 300.
    const std::vector<Case> off_cases = {
        {"100", std::nullopt, "500", set_live + "500|/f\nspi|32|500|3\n" + drop},
        {"250", std::nullopt, "250", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {"400", "fast", "500", set_live + "500|/f\nspi|32|500|3\n" + drop},
        {"400", "100", "500", set_live + "500|/f\nspi|32|500|3\n" + drop},
        {"400", "+300", "+300", set_live + "+300|/f\nspi|32|300|3\n" + drop},
    };
    for (const auto& c : off_cases) {
        Rig r;
        if (c.live) r.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", *c.live);
        if (c.saved) r.sim->put(kBackup, "DoubleClickSpeed", "REG_SZ", *c.saved);
        // Success is expected in all cases, even the first, where the delete of a save that never
        // existed exits with 1.
        EXPECT_TRUE(set_double_click_fast(r.tools, false));
        EXPECT_EQ(r.sim->get(kMouse, "DoubleClickSpeed"), c.live_after);
        EXPECT_EQ(r.changes(), c.changes) << c.live.value_or("-") << "/" << c.saved.value_or("-");
    }
}

// A tweak made of several steps doesn't stop at the first failure. The step count shows that the
// later ones ran, and the reply shows which failures matter.
TEST(PeripheralTweaks, EachFailingStepIsReportedAfterEveryStepRan) {
    struct Case {
        std::string id;
        bool enable;
        std::string fail_on;
        std::optional<std::string> error;  // nothing: the tweak still succeeds
        std::size_t changes;
    };
    // The message is built from the tool's short name, the exit code and the error text with its
    // line break trimmed.
    const std::string denied = "reg exited with code 1: ERROR: Access is denied.";
    // The counts include failed steps and system calls: mouse_accel has three writes and one call,
    // which makes 4. The powercfg pattern fails all three of its runs and usb_suspend still
    // succeeds. The last pattern goes on to the /t item so that it fails the write of the live
    // value and spares the query, which has the same key and name.
    const std::vector<Case> cases = {
        {"mouse_hover", true, "MouseHoverTime", "Could not change mouse_hover: " + denied, 1},
        {"mouse_accel", true, "MouseThreshold1", "Could not change mouse_accel: " + denied, 4},
        {"mouse_accel", true, "MouseSpeed", "Could not change mouse_accel: " + denied, 4},
        {"games_priority", false, "Scheduling Category", "Could not change games_priority: " + denied, 3},
        {"usb_suspend", true, "DisableSelectiveSuspend", "Could not change usb_suspend: " + denied, 4},
        {"usb_suspend", true, "powercfg", std::nullopt, 4},
        {"disable_sysmain", true, "config",
         "Could not change disable_sysmain: sc exited with code 1: ERROR: Access is denied.", 2},
        {"disable_sysmain", true, "stop", std::nullopt, 2},
        {"disable_winkey", false, "delete", std::nullopt, 1},
        {"double_click_fast", true, "OptimizerBackup", "Could not change double_click_fast: " + denied, 3},
        {"double_click_fast", true, "Control Panel\\Mouse|/v|DoubleClickSpeed|/t",
         "Could not change double_click_fast: " + denied, 3},
    };
    for (const auto& c : cases) {
        Rig rig;
        // Only double_click_fast looks at this value. It gives that tweak a time to save, so its
        // three changes are the save, the write and the system call.
        rig.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", "500");
        rig.sim->failures.push_back({c.fail_on, std::nullopt});
        auto reply = set_peripheral_tweak(rig.tools, c.id, c.enable);
        if (c.error) {
            EXPECT_EQ(reply, std::unexpected(*c.error)) << c.id << " " << c.fail_on;
        } else {
            EXPECT_EQ(reply, c.id + (c.enable ? ":on" : ":off")) << c.fail_on;
        }
        std::size_t n = 0;
        std::istringstream lines(rig.changes());
        // Each journal entry ends in one line break, so the number of lines is the number of
        // changes.
        for (std::string line; std::getline(lines, line);) ++n;
        EXPECT_EQ(n, c.changes) << c.id << " " << c.fail_on;
    }
    // A runner failure gives the runner's own words.
    Rig rig;
    // The pattern fits every reg run, queries included, which also sets up the unreadable registry
    // for the status check below.
    rig.sim->failures.push_back(
        {"reg", ProcessError{ProcessErrorKind::timed_out, "reg.exe did not finish within 15 seconds"}});
    EXPECT_EQ(
        set_peripheral_tweak(rig.tools, "timer_resolution", true),
        std::unexpected(std::string("Could not change timer_resolution: reg.exe did not finish within 15 seconds")));
    // Nothing readable: every state false (mouse_trails absent counts as on) and the defaults.
    TweakStates unreadable;
    // Index 3 is mouse_trails, the fourth id in kTweakIds.
    unreadable.tweaks[3] = true;
    // Compares the whole record, so the default numbers and the group flags are covered along with
    // the states.
    EXPECT_EQ(get_peripherals_status(rig.tools), unreadable);
}

// Every step of every action failing in turn: the later steps still run, and the change fails
// exactly when the failed step is a reg add or an sc config, with that step's reason.
TEST(PeripheralTweaks, EveryStepFailingInTurn) {
    for (auto id : kTweakIds) {
        for (bool enable : {true, false}) {
            // A run without failures supplies the list of steps, so new steps in a tweak are
            // covered here without touching the test.
            Rig clean;
            clean.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", "500");
            // With a saved time present, turning double_click_fast off has something to write back
            // and a save to delete, so both steps end up in the list.
            clean.sim->put(kBackup, "DoubleClickSpeed", "REG_SZ", "250");
            ASSERT_TRUE(apply_peripheral_tweak(clean.tools, id, enable));
            const auto steps = clean.sim->journal;
            for (const auto& step : steps) {
                // The scripted failures live in the tool runner, and the fake for these calls
                // reports success each time, so there is nothing to fail here.
                if (step.starts_with("spi|")) continue;
                Rig rig;
                // The start has to be the same as in the run without failures. Otherwise the steps
                // could differ and the pattern, which is a whole journal line, would not match.
                rig.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", "500");
                rig.sim->put(kBackup, "DoubleClickSpeed", "REG_SZ", "250");
                rig.sim->failures.push_back({step, std::nullopt});
                auto reply = set_peripheral_tweak(rig.tools, std::string(id), enable);
                // Everything else is allowed to fail without failing the change: reg delete, sc
                // stop and powercfg.
                const bool counted = step.starts_with("reg|add|") || step.starts_with("sc|config|");
                // The text before the first bar is the tool name that the error message starts its
                // reason with, reg or sc.
                const std::string tool = step.substr(0, step.find('|'));
                if (counted) {
                    EXPECT_EQ(reply, std::unexpected("Could not change " + std::string(id) + ": " + tool +
                                                     " exited with code 1: ERROR: Access is denied."))
                        << step;
                } else {
                    EXPECT_TRUE(reply) << step;
                }
                auto expected = steps;
                // The saved double-click time is dropped only after it was written back.
                if (id == "double_click_fast" && !enable && step.find("Control Panel\\Mouse") != std::string::npos) {
                    std::erase_if(expected, [](const std::string& s) { return s.starts_with("reg|delete|"); });
                }
                // Failed steps are journaled as well, so apart from the dropped delete the list
                // must be identical, order included.
                EXPECT_EQ(rig.sim->journal, expected) << step;
            }
        }
    }
}

// A group runs several tweaks and answers with one sentence. Checked here are its members and
// their order, the wording in both directions, and how failures of more than one member are
// combined.
TEST(PeripheralTweakGroups, AnswersAndFailures) {
    Rig rig;
    rig.sim->put("HKLM\\SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters", "MouseDataQueueSize", "REG_DWORD",
                 "100");
    rig.sim->put(kMouse, "MouseHoverTime", "REG_SZ", "400");
    rig.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", "500");
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::mouse, true), "Mouse optimized");
    // The mouse group is the queue, the hover time and the double-click time, in that order. The
    // live 500 is saved before 400 replaces it.
    EXPECT_EQ(rig.changes(),
              "reg|add|HKLM\\SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters|/v|MouseDataQueueSize|/"
              "t|REG_DWORD|/d|20|/f\n"
              "reg|add|HKCU\\Control Panel\\Mouse|/v|MouseHoverTime|/t|REG_SZ|/d|10|/f\n"
              "reg|add|HKCU\\Software\\OrvaneZuzud\\OptimizerBackup|/v|DoubleClickSpeed|/t|REG_SZ|/d|500|/f\n"
              "reg|add|HKCU\\Control Panel\\Mouse|/v|DoubleClickSpeed|/t|REG_SZ|/d|400|/f\n"
              "spi|32|400|3\n");
    EXPECT_TRUE(get_peripherals_status(rig.tools).mouse_optimized);
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::mouse, false), "Mouse restored");
    // The live value comes from the saved time and the save is gone afterwards, the same as when
    // the single tweak is turned off.
    EXPECT_EQ(rig.sim->get(kMouse, "DoubleClickSpeed"), "500");
    EXPECT_EQ(rig.sim->get(kMouse, "MouseHoverTime"), "400");
    EXPECT_EQ(rig.sim->get(kBackup, "DoubleClickSpeed"), std::nullopt);
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::keyboard, true), "Keyboard optimized");
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::keyboard, false), "Keyboard restored");
    // The two directions use different names here: Controller/USB when turned on, plain USB when
    // restored.
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::controller, true), "Controller/USB optimized");
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::controller, false), "USB restored");
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::latency, true), "System optimized");
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::latency, false), "System restored");

    Rig failing;
    // The first and last members of the mouse group fail for different reasons. The reply names
    // both ids, but gives the reason of the first failure alone.
    failing.sim->failures.push_back({"MouseDataQueueSize", std::nullopt});
    failing.sim->failures.push_back(
        {"Mouse|/v|DoubleClickSpeed|/t",
         ProcessError{ProcessErrorKind::not_available, "reg.exe is not available on this system"}});
    EXPECT_EQ(set_tweak_group(failing.tools, TweakGroup::mouse, true),
              std::unexpected(std::string("Could not change mouse_queue, double_click_fast: reg exited with code 1: "
                                          "ERROR: Access is denied.")));
    EXPECT_EQ(failing.sim->get(kMouse, "MouseHoverTime"), "10");  // the member between still ran
    Rig hags;
    // Fits the write and the query of this value, so the change fails and the state can't be read
    // either. One such member is enough to fail the group and to keep its flag false.
    hags.sim->failures.push_back({"HwSchMode", std::nullopt});
    EXPECT_FALSE(set_tweak_group(hags.tools, TweakGroup::latency, true));
    EXPECT_FALSE(get_peripherals_status(hags.tools).system_optimized);
}

// The start-up check acts on a live value of exactly 100. Other values and a missing one must
// cause neither a change nor a log line.
TEST(PeripheralStartupCheck, MovesOnlyTheOld100Ms) {
    for (std::optional<std::string> value :
         {std::optional<std::string>("400"), std::optional<std::string>("500"), std::optional<std::string>()}) {
        Rig rig;
        if (value) rig.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", *value);
        // Created before the check runs, so that whatever it logs is caught.
        od::log::CaptureSink capture;
        migrate_double_click_speed(rig.tools);
        EXPECT_EQ(rig.changes(), "");
        EXPECT_TRUE(capture.records().empty());
    }
    Rig rig;
    rig.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", "100");
    od::log::CaptureSink capture;
    migrate_double_click_speed(rig.tools);
    EXPECT_EQ(rig.sim->get(kMouse, "DoubleClickSpeed"), "400");
    // The save holds 500 and not the 100 that was live, because 100 is itself the old tweak and
    // restoring it would bring the old tweak back.
    EXPECT_EQ(rig.sim->get(kBackup, "DoubleClickSpeed"), "500");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].target, "orvanesuite::peripherals");
    EXPECT_EQ(capture.records()[0].message, "Double-click time: replacing the old 100 ms tweak with 400 ms");
    // Shows that the check leaves the same state as turning the tweak on, so the ordinary way back
    // works from it.
    EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::mouse, false), "Mouse restored");
    EXPECT_EQ(rig.sim->get(kMouse, "DoubleClickSpeed"), "500");
}

// The check and the group both read the double-click time and then write it. If their steps mixed,
// one could save a value the other had just written, so each must finish its part before the other
// begins.
TEST(PeripheralStartupCheck, NeverInterleavesWithTheMouseGroup) {
    // The order of the two threads is up to the scheduler, so several rounds give both orders a
    // chance.
    for (int round = 0; round < 20; ++round) {
        Rig rig;
        rig.sim->put(kMouse, "DoubleClickSpeed", "REG_SZ", "100");
        // The thread holds a reference to the rig, so it has to be joined before the rig goes away
        // and before the simulator's lists are read without the lock.
        std::thread check([&] { migrate_double_click_speed(rig.tools); });
        EXPECT_EQ(set_tweak_group(rig.tools, TweakGroup::mouse, true), "Mouse optimized");
        check.join();
        // Both orders end the same. If the check goes first, it saves 500 and writes 400, and the
        // group keeps that save. If the group goes first, it turns the live 100 into a save of
        // 500, and the check then finds 400 and does nothing.
        EXPECT_EQ(rig.sim->get(kMouse, "DoubleClickSpeed"), "400");
        EXPECT_EQ(rig.sim->get(kBackup, "DoubleClickSpeed"), "500");
        // Every run that touches the double-click time comes in one unbroken block per thread.
        std::vector<std::thread::id> order;
        for (std::size_t i = 0; i < rig.sim->all.size(); ++i) {
            // The group's other members may fall between the two blocks, so runs that don't
            // concern the double-click time are skipped.
            if (rig.sim->all[i].find("DoubleClickSpeed") == std::string::npos) continue;
            // Adds an entry just when the thread changes, so an unbroken block counts once. Two
            // blocks give 2, while a run of the check in the middle of the group's steps would
            // give 3.
            if (order.empty() || order.back() != rig.sim->threads[i]) order.push_back(rig.sim->threads[i]);
        }
        EXPECT_LE(order.size(), 2u);
    }
}

// Sends all seven commands through the dispatcher and compares the JSON that comes back, including
// the replies to arguments of the wrong type.
TEST(PeripheralCommands, ThroughTheShell) {
    auto services = std::make_shared<PeripheralServices>();
    Rig rig;
    // The copy shares the rig's simulator, so the commands work on its registry and one command
    // sees what an earlier one wrote.
    services->tools = rig.tools;
    // Stands in for the device queries with one controller and a battery reading under the same
    // name. The matching name is what ties the 88 percent to the device.
    struct Fixed final : DeviceSource {
        std::optional<std::string> device_reply() override {
            // The manufacturer is empty here, yet the expected reply says Microsoft. The vendor
            // and product ids are taken out of the device id and put into lower case.
            return R"({"Name":"Xbox Wireless Controller","Manufacturer":"","PNPDeviceID":"USB\\VID_045E&PID_0B12\\1","PNPClass":"HIDClass"})";
        }
        std::optional<std::string> battery_reply() override { return battery_line({"Xbox Wireless Controller", 88}); }
    };
    services->devices = std::make_shared<Fixed>();
    commands::CommandTable table;
    ASSERT_TRUE(register_peripheral_commands(table, services));
    // The table is moved in, so the commands have to be registered before this point.
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    EXPECT_EQ(shell.call_and_wait("get_peripherals_devices"),
              commands::Reply(std::string(
                  R"({"mouse":[],"keyboard":[],"controller":[{"kind":"controller","name":"Xbox Wireless Controller",)"
                  R"("manufacturer":"Microsoft","vid":"045e","pid":"0b12","connection":"USB","connected":true,)"
                  R"("battery_percent":88,"is_wireless":true}],"audio":[]})")));
    // A text reply is a JSON string, so the quotes are part of what is compared. Error replies
    // carry the bare text.
    EXPECT_EQ(shell.call_and_wait("set_peripheral_tweak", R"({"tweak":"game_dvr","enable":false})"),
              commands::Reply(std::string(R"("game_dvr:off")")));
    EXPECT_EQ(shell.call_and_wait("set_peripheral_tweak", R"({"tweak":"MOUSE_ACCEL","enable":true})"),
              commands::Reply(std::unexpected(std::string("Unknown tweak: MOUSE_ACCEL"))));
    // The tweak has the wrong type and enable is missing. The error has to name the first of
    // these, and the exact wording is left open.
    auto missing = shell.call_and_wait("set_peripheral_tweak", R"({"tweak":5})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("tweak"), std::string::npos);
    EXPECT_EQ(shell.call_and_wait("set_mouse_optimization", R"({"enable":false})"),
              commands::Reply(std::string(R"("Mouse restored")")));
    // A text is not taken for a boolean, so this fails instead of turning the group on.
    auto texty = shell.call_and_wait("set_mouse_optimization", R"({"enable":"yes"})");
    ASSERT_FALSE(texty);
    EXPECT_NE(texty.error().find("enable"), std::string::npos);
    EXPECT_EQ(shell.call_and_wait("set_controller_optimization", R"({"enable":false})"),
              commands::Reply(std::string(R"("USB restored")")));
    EXPECT_EQ(shell.call_and_wait("set_keyboard_optimization", R"({"enable":true})"),
              commands::Reply(std::string(R"("Keyboard optimized")")));
    EXPECT_EQ(shell.call_and_wait("set_latency_optimization", R"({"enable":true})"),
              commands::Reply(std::string(R"("System optimized")")));
    auto status = shell.call_and_wait("get_peripherals_status");
    ASSERT_TRUE(status);
    // Follows from the commands above: keyboard and latency were turned on, the controller group
    // was restored. The active count is not the number of group flags, since four true flags gave
    // 6 in the status test.
    EXPECT_NE(
        status->find(
            R"("keyboard_optimized":true,"controller_optimized":false,"system_optimized":true,"active_count":3,)"),
        std::string::npos);
}

// A real stand-in reg program in a tools folder: the arguments reach the child as separate items,
// and a tool that hangs is ended at the limit and counts as a failed step.
class RealTools : public ::testing::Test {
protected:
    // The process id and the test name in the folder name keep tests that run at the same time
    // apart. The folder is cleared first because a process id can come round again after a run
    // that left its folder behind.
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("od-periph-tools-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Writes a shell script that plays the tool. The temporary stream closes at the end of its
    // statement, which has to come before the script is started, as Linux refuses to execute a
    // file that is still open for writing.
    void tool(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // A new file has no execute permission, and without it the runner couldn't start the
        // script.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // Uses the real process runner on the test's folder, but keeps the fake for system parameters,
    // so no setting of the machine is changed.
    TweakTools tools(std::chrono::milliseconds limit) {
        platform::ProcessRunnerConfig config;
        config.tools_dir = dir_;
        TweakTools t{platform::make_process_runner(config), std::make_shared<platform::FakeSystemParameters>(), limit};
        t.tool_limit = limit;
        return t;
    }
    std::filesystem::path dir_;
};

TEST_F(RealTools, ArgumentsArriveAsSeparateItems) {
    // Puts brackets around each argument and ends the run with a line break. An argument split at
    // a space would show up as two pairs of brackets. The log goes next to the script, whatever
    // the working directory is.
    tool("reg",
         "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$(dirname \"$0\")/reg.log\"; echo >> \"$(dirname "
         "\"$0\")/reg.log\"\n");
    tool("sc",
         "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$(dirname \"$0\")/sc.log\"; echo >> \"$(dirname "
         "\"$0\")/sc.log\"\n");
    auto t = tools(std::chrono::seconds(10));
    EXPECT_EQ(set_peripheral_tweak(t, "disable_winkey", true), "disable_winkey:on");
    EXPECT_EQ(set_peripheral_tweak(t, "disable_sysmain", true), "disable_sysmain:on");
    // Opened after both changes have returned, when the scripts have finished and their logs are
    // complete.
    std::ifstream reg(dir_ / "reg.log"), sc(dir_ / "sc.log");
    std::string line;
    std::getline(reg, line);
    // The key and the value name both hold a space and have to arrive in one piece, without added
    // quotes.
    EXPECT_EQ(line,
              "[add][HKLM\\SYSTEM\\CurrentControlSet\\Control\\Keyboard Layout][/v][Scancode Map][/t][REG_BINARY][/d]"
              "[00000000000000000300000000005be000005ce000000000][/f]");
    // Only the first run is read. start= and disabled must be two items, which is how sc expects
    // them.
    std::getline(sc, line);
    EXPECT_EQ(line, "[config][SysMain][start=][disabled]");
}

TEST_F(RealTools, AHungToolIsEndedAtTheLimit) {
    // Sleeps far longer than the limit and the bound below, so the test can't pass by the script
    // ending on its own.
    tool("reg", "sleep 30\n");
    auto t = tools(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    auto reply = set_peripheral_tweak(t, "mouse_hover", true);
    // The limit is 300 ms and the script needs 30 seconds. Ten seconds leaves room for a busy
    // machine and still shows that the tool was cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Could not change mouse_hover: ")) << reply.error();
    EXPECT_NE(reply.error().find("did not finish"), std::string::npos) << reply.error();
    // The read runs into the same hanging script, so a query that times out has to count as off.
    EXPECT_FALSE(read_peripheral_tweak(t, "mouse_hover"));
}

// An empty configuration names no tools folder, so the real runner has no reg to start. The change
// must give its reason, and reading must fall back to the defaults instead of failing.
TEST(PeripheralTweaks, WithoutAToolsFolderEveryChangeFailsWithTheRunnersText) {
    TweakTools t{platform::make_process_runner({}), std::make_shared<platform::FakeSystemParameters>(),
                 std::chrono::seconds(15)};
    auto reply = set_peripheral_tweak(t, "instant_menus", true);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Could not change instant_menus: ")) << reply.error();
    EXPECT_NE(reply.error().find("not available on this system"), std::string::npos) << reply.error();
    TweakStates unreadable;
    // The same record as for a registry where every query fails: mouse_trails on, everything else
    // at its default.
    unreadable.tweaks[3] = true;
    EXPECT_EQ(get_peripherals_status(t), unreadable);
}

}  // namespace
}  // namespace od::peripherals
