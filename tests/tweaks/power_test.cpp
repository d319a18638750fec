// Power plans and power settings against powercfg output of English and Spanish Windows: the
// readers on fixtures, the plan commands on a small simulated powercfg, the setting commands on
// scripted answers and the start-up switches on the fake registry.

#include "tweaks/power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/environment_fake.h"
#include "platform/file_fixture.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "tweaks/oem_output.h"
#include "tweaks/tweaks_commands.h"
#include "tweaks/power_query.h"

namespace od::tweaks {
namespace {

using platform::FakeAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Fixtures ----------------------------------------------------------------------------------

constexpr std::string_view kEnglishBlock =
    "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"
    "  GUID Alias: SCHEME_BALANCED\r\n"
    "  Subgroup GUID: 54533251-82be-4824-96c1-47b60b740d00  (Processor power management)\r\n"
    "    GUID Alias: SUB_PROCESSOR\r\n"
    "    Power Setting GUID: bc5038f7-23e0-4960-96da-33abaf5935ec  (Maximum processor state)\r\n"
    "      GUID Alias: PROCTHROTTLEMAX\r\n"
    "      Minimum Possible Setting: 0x00000000\r\n"
    "      Maximum Possible Setting: 0x00000064\r\n"
    "      Possible Settings increment: 0x00000001\r\n"
    "      Possible Settings units: %\r\n"
    "    Current AC Power Setting Index: 0x00000064\r\n"
    "    Current DC Power Setting Index: 0x00000032\r\n";

// Holds the same plan and values as the English block, but with bare line feeds and no alias
// lines. AC is 0x64, which is 100, and DC is 0x32, which is 50; the two differ so that a reader
// taking the wrong line gives a visibly wrong number.
constexpr std::string_view kSpanishBlock =
    "GUID de combinación de energía: 381b4222-f694-41f0-9685-ff5bb260df2e  (Equilibrado)\n"
    "  GUID de subgrupo: 54533251-82be-4824-96c1-47b60b740d00  (Administración de energía del procesador)\n"
    "    GUID de configuración de energía: bc5038f7-23e0-4960-96da-33abaf5935ec  (Estado máximo)\n"
    "      Valor mínimo: 0x00000000\n"
    "      Valor máximo: 0x00000064\n"
    "      Incremento: 0x00000001\n"
    "      Unidades: %\n"
    "    Índice de configuración de AC actual: 0x00000064\n"
    "    Índice de configuración de DC actual: 0x00000032\n";

// A block whose range lines the strict reader collects too: 0, 0x64, 1, then AC 5 and DC 5.
constexpr std::string_view kStrictBlock =
    "      Minimum Possible Setting: 0x00000000\n"
    "      Maximum Possible Setting: 0x00000064\n"
    "      Possible Settings increment: 0x00000001\n"
    "    Current AC Power Setting Index: 0x00000005\n"
    "    Current DC Power Setting Index: 0x00000005\n";

// Mixes the line shapes the readers must cope with: a GUID in upper case, a Bitsum plan, a plan
// named GUID, and a name without parentheses followed by a star and blanks. extract_plan_guids
// takes five GUIDs from it, while get_power_plans keeps three plans. Two lines carry the active
// mark, because the lines are judged one by one.
constexpr std::string_view kEnglishListing =
    "\r\nExisting Power Schemes (* Active)\r\n"
    "-----------------------------------\r\n"
    "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"
    "Power Scheme GUID: 8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C  (High performance) *\r\n"
    "Power Scheme GUID: 0a1b2c3d-0000-1111-2222-333344445555  (Bitsum Highest Performance)\r\n"
    "Power Scheme GUID: 11111111-2222-3333-4444-555555555555  (GUID)\r\n"
    "Power Scheme GUID: a1841308-3541-4fab-bc81-f71556f20b4a  Power saver *  \r\n";

// Stored as UTF-8 here. Tests pass it through cp850() first, so the reader meets single-byte
// accents as on a console and has to decode them.
constexpr std::string_view kSpanishListing =
    "Combinaciones de energía existentes (* Activo)\n"
    "-----------------------------------\n"
    "GUID de combinación de energía: 381b4222-f694-41f0-9685-ff5bb260df2e  (Equilibrado)\n"
    "GUID de combinación de energía: 6f91e8a2-cc77-4d28-9f9a-67813b7fb900  (Máximo rendimiento) *\n";

// The CP850 bytes of Spanish output, as a Spanish console writes them.
std::string cp850(std::string_view utf8) {
    // Each key is a two-byte UTF-8 sequence and each value is the single CP850 byte for the same
    // letter. A fixture that uses another accented letter needs a new row here, or its UTF-8 bytes
    // pass through unchanged.
    static const std::pair<std::string_view, char> kMap[] = {{"á", '\xA0'}, {"é", '\x82'}, {"í", '\xA1'},
                                                             {"ó", '\xA2'}, {"ú", '\xA3'}, {"Í", '\xD6'},
                                                             {"ñ", '\xA4'}, {"Á", '\xB5'}};
    std::string out;
    // The index moves by two bytes after a mapped letter and by one otherwise, so the loop header
    // has no increment. For "Índice" the first step consumes two bytes and writes 0xD6, and the
    // other five letters are copied.
    for (std::size_t i = 0; i < utf8.size();) {
        bool mapped = false;
        for (auto [from, to] : kMap) {
            if (utf8.substr(i).starts_with(from)) {
                out.push_back(to);
                i += from.size();
                mapped = true;
                break;
            }
        }
        if (!mapped) out.push_back(utf8[i++]);
    }
    return out;
}

// Switches the process-wide OEM code page for one scope and puts the old one back, also when an
// ASSERT leaves the test early. Without the restore, later tests in the same process would decode
// with the wrong page.
class OemCodePage {
public:
    // The initialiser list runs before the body, so saved_ holds the page that was in force before
    // the switch.
    explicit OemCodePage(unsigned page) : saved_(text::oem_code_page()) { text::set_oem_code_page(page); }
    ~OemCodePage() { text::set_oem_code_page(saved_); }

private:
    unsigned saved_;
};

// ---- Readers -----------------------------------------------------------------------------------

struct ReaderCase {
    const char* name;
    std::string_view output;
    // What read_filtered_value must return: the AC index found after skipping range lines, or
    // nothing.
    std::optional<std::uint32_t> filtered;
    // What read_strict_value must return. It differs from filtered in the plus_sign row, where
    // just the strict reader refuses the text.
    std::optional<std::uint32_t> strict;
    // AC first, DC second. A block with a single current line expects nothing here, although the
    // other two readers accept it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> indexes;
};

class Readers : public testing::TestWithParam<ReaderCase> {};

// Runs the three readers on the same text, so a row shows side by side where they agree and where
// they part.
TEST_P(Readers, GiveTheAcIndex) {
    const ReaderCase& c = GetParam();
    EXPECT_EQ(read_filtered_value(c.output), c.filtered);
    EXPECT_EQ(read_strict_value(c.output), c.strict);
    EXPECT_EQ(read_index_pair(c.output), c.indexes);
}

using Pair = std::pair<std::uint32_t, std::uint32_t>;
// The over_long_value row shows that digits past the eighth are cut off: 0x0000006400 is read as
// 0x00000064, which is 100. A bad digit inside that cut, as in 0x0000g064, makes the value
// unreadable instead of shortening it. The plus_sign row gives 0x1f, so 31, from the filtered
// reader alone.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Readers,
    testing::Values(
        ReaderCase{"english", kEnglishBlock, 100, 100, Pair{100, 50}},
        ReaderCase{"spanish", kSpanishBlock, 100, 100, Pair{100, 50}},
        ReaderCase{"strict_collects_ranges", kStrictBlock, 5, 5, Pair{5, 5}},
        ReaderCase{"one_current_line", "    Current AC Power Setting Index: 0x00000007\n", 7, 7, std::nullopt},
        ReaderCase{"no_current_line", "      GUID Alias: PROCTHROTTLEMAX\n      Possible Settings units: %\n",
                   std::nullopt, std::nullopt, std::nullopt},
        ReaderCase{"over_long_value", "Current AC Power Setting Index: 0x0000006400\n", 100, 100, std::nullopt},
        ReaderCase{"upper_case_0X", "Current AC Power Setting Index: 0X00000064\n", std::nullopt, std::nullopt,
                   std::nullopt},
        ReaderCase{"0x_without_digits", "Current AC Power Setting Index: 0x\n", std::nullopt, std::nullopt,
                   std::nullopt},
        ReaderCase{"not_hex_inside_the_cut", "Current AC Power Setting Index: 0x0000g064\n", std::nullopt, std::nullopt,
                   std::nullopt},
        ReaderCase{"plus_sign", "Current AC Power Setting Index: 0x+1f\n", 31, std::nullopt, std::nullopt},
        ReaderCase{"empty", "", std::nullopt, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// Takes accented text to CP850 and back, so a wrong code page or a byte passed through undecoded
// would change the result. The guard must be alive before the first decode.
TEST(PowerOutput, DecodesOemBytesAndKeepsEmptyEmpty) {
    OemCodePage spanish(850);
    EXPECT_EQ(decode_oem_output(""), "");
    EXPECT_EQ(decode_oem_output(cp850("Índice de configuración")), "Índice de configuración");
    // The Spanish range markers only match once the bytes are decoded in the right code page.
    EXPECT_EQ(read_filtered_value(decode_oem_output(cp850(kSpanishBlock))), 100u);
}

// The result keeps the order of the text, is in lower case whatever was printed, and includes
// plans that the plan list leaves out, such as the Bitsum one.
TEST(PowerOutput, ExtractsPlanGuids) {
    EXPECT_THAT(extract_plan_guids(kEnglishListing),
                ElementsAre("381b4222-f694-41f0-9685-ff5bb260df2e", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c",
                            "0a1b2c3d-0000-1111-2222-333344445555", "11111111-2222-3333-4444-555555555555",
                            "a1841308-3541-4fab-bc81-f71556f20b4a"));
    // Brackets and a trailing colon around a GUID are ignored, and a GUID that occurs twice is
    // returned twice; the caller gets no deduplication.
    EXPECT_THAT(extract_plan_guids("(381b4222-f694-41f0-9685-ff5bb260df2e) x: 381B4222-F694-41F0-9685-FF5BB260DF2E:"),
                ElementsAre("381b4222-f694-41f0-9685-ff5bb260df2e", "381b4222-f694-41f0-9685-ff5bb260df2e"));
    // The first word has the right shape but starts with g, which is no hex digit. The second also
    // has 36 characters, but its first hyphen comes after six digits instead of eight, so length
    // alone is not enough.
    EXPECT_THAT(extract_plan_guids("g81b4222-f694-41f0-9685-ff5bb260df2e 381b42-22f694-41f0-9685-ff5bb260df2e"),
                IsEmpty());
}

// Letters and digits stay; blanks, brackets, dashes and exclamation marks go. Lower-case accented
// vowels lose their accent, but the upper-case Á stays and ñ is kept as a letter of its own. The
// function does not change case, so a caller that compares names regardless of case has to lower
// them separately.
TEST(PowerOutput, PlanNameKeyFoldsAccentsAndDropsTheRest) {
    EXPECT_EQ(filter_plan_name_chars("máximo rendimiento"), "maximorendimiento");
    EXPECT_EQ(filter_plan_name_chars("ultimate performance (2)"), "ultimateperformance2");
    EXPECT_EQ(filter_plan_name_chars("Máximo"), "Maximo");
    EXPECT_EQ(filter_plan_name_chars("Á"), "Á");
    EXPECT_EQ(filter_plan_name_chars("año—plan!"), "añoplan");
}

struct ListingCase {
    const char* name;
    std::string_view line;
    // Empty for a line that must yield no plan. The two fields after it are not compared in that
    // case.
    std::optional<std::string> id;
    std::string plan_name;
    bool active;
};

// Tests plan_of_listing_line one line at a time, away from the powercfg run and the value queries
// that get_power_plans adds.
class ListingLines : public testing::TestWithParam<ListingCase> {};

TEST_P(ListingLines, NameThePlan) {
    const ListingCase& c = GetParam();
    auto plan = plan_of_listing_line(c.line);
    // An ASSERT, because the code below dereferences both optionals. Once they are known to agree,
    // the return on an empty plan covers the rejected lines.
    ASSERT_EQ(plan.has_value(), c.id.has_value());
    if (!plan) return;
    EXPECT_EQ(plan->id, *c.id);
    EXPECT_EQ(plan->name, c.plan_name);
    EXPECT_EQ(plan->is_active, c.active);
}

// The name runs from the first opening to the last closing bracket, so "(Plan (copy) )" gives
// "Plan (copy) " with its blank. Without a usable pair the rest of the line is the name, minus
// trailing blanks and stars. That is why "Odd) name (" survives whole: its closing bracket comes
// before the opening one. The id keeps the printed case, unlike the result of extract_plan_guids.
INSTANTIATE_TEST_SUITE_P(
    Lines, ListingLines,
    testing::Values(
        ListingCase{"active", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced) *",
                    "381b4222-f694-41f0-9685-ff5bb260df2e", "Balanced", true},
        ListingCase{"inactive", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)",
                    "381b4222-f694-41f0-9685-ff5bb260df2e", "Balanced", false},
        ListingCase{"case_as_printed", "Power Scheme GUID: 8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C  (High performance)",
                    "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C", "High performance", false},
        ListingCase{"inner_parentheses", "GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Plan (copy) )",
                    "381b4222-f694-41f0-9685-ff5bb260df2e", "Plan (copy) ", false},
        ListingCase{"no_parentheses", "Power Scheme GUID: a1841308-3541-4fab-bc81-f71556f20b4a  Power saver **  ",
                    "a1841308-3541-4fab-bc81-f71556f20b4a", "Power saver", true},
        // A "*" in the name itself is no active mark.
        ListingCase{"star_in_the_name", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Turbo*)",
                    "381b4222-f694-41f0-9685-ff5bb260df2e", "Turbo*", false},
        ListingCase{"star_in_the_active_name", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (*Turbo*) *",
                    "381b4222-f694-41f0-9685-ff5bb260df2e", "*Turbo*", true},
        ListingCase{"star_inside_a_bare_name", "GUID: a1841308-3541-4fab-bc81-f71556f20b4a  Turbo*Plan",
                    "a1841308-3541-4fab-bc81-f71556f20b4a", "Turbo*Plan", false},
        ListingCase{"close_before_open", "GUID: a1841308-3541-4fab-bc81-f71556f20b4a  Odd) name (",
                    "a1841308-3541-4fab-bc81-f71556f20b4a", "Odd) name (", false},
        ListingCase{"bitsum_any_case", "GUID: 0a1b2c3d-0000-1111-2222-333344445555  (BitSum Highest)", std::nullopt, "",
                    false},
        ListingCase{"named_guid", "GUID: 11111111-2222-3333-4444-555555555555  (GUID)", std::nullopt, "", false},
        ListingCase{"no_name", "GUID: 11111111-2222-3333-4444-555555555555 *", std::nullopt, "", true},
        ListingCase{"header", "Existing Power Schemes (* Active)", std::nullopt, "", false}),
    [](const testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

TEST(PowerOutput, UsbScanFindsTheSettingInEitherLanguage) {
    // Holds two traps beside the wanted line: a DC index of 1 in the disk subgroup before it, and
    // a "posible" index line inside the USB setting. Neither may be taken for the AC value.
    const std::string spanish =
        "GUID de subgrupo: 0012ee47-9041-4b5d-9b77-535fba8b1442  (Disco duro)\n"
        "      Índice de configuración de DC actual: 0x00000001\n"
        "GUID de subgrupo: 2a737441-1930-4402-8d77-b2bebba308a3  (Configuración de USB)\n"
        "    GUID de configuración de energía: 48e6b7a6-50f5-4782-a5d4-53bb8f07e226  (Suspensión selectiva de USB)\n"
        "      Índice de configuración posible: 000\n"
        "    Índice de configuración de AC actual: 0x0000000{AC}\n"
        "    Índice de configuración de DC actual: 0x00000000\n";
    // Replaces the four characters {AC} with one digit, which completes 0x0000000 to eight digits,
    // for example 0x00000001. It works on a copy, so the template can be filled again.
    const auto with_ac = [&](char ac) {
        std::string s = spanish;
        s.replace(s.find("{AC}"), 4, std::string(1, ac));
        return s;
    };
    EXPECT_TRUE(scan_usb_selective_suspend(with_ac('1')));
    EXPECT_FALSE(scan_usb_selective_suspend(with_ac('0')));
    // The DC value is 0 here, so the answer must come from the AC line. The subgroup that follows
    // also has USB in its name and no values; it must not undo what was found.
    EXPECT_TRUE(scan_usb_selective_suspend(
        "  Subgroup GUID: 2a737441-1930-4402-8d77-b2bebba308a3  (USB settings)\n"
        "    Power Setting GUID: 48e6b7a6-50f5-4782-a5d4-53bb8f07e226  (USB selective suspend setting)\n"
        "    Current AC Power Setting Index: 0x00000001\n"
        "    Current DC Power Setting Index: 0x00000000\n"
        "  Subgroup GUID: 2a737441-1930-4402-8d77-b2bebba308a4  (USB again)\n"));
    // Carries the GUID of the selective suspend setting and an AC index of 1, but under the
    // processor subgroup. The setting counts just within the USB subgroup.
    EXPECT_FALSE(
        scan_usb_selective_suspend("  Subgroup GUID: 54533251-82be-4824-96c1-47b60b740d00  (Processor)\n"
                                   "    Power Setting GUID: 48e6b7a6-50f5-4782-a5d4-53bb8f07e226  (Selective suspend)\n"
                                   "    Current AC Power Setting Index: 0x00000001\n"
                                   "    Current DC Power Setting Index: 0x00000001\n"));
}

// ---- A simulated powercfg for the plan commands ------------------------------------------------

constexpr std::string_view kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
// Also what the simulation resolves SCHEME_MIN to, which makes this plan the fallback source when
// the product plan is created.
constexpr std::string_view kPowerSaver = "a1841308-3541-4fab-bc81-f71556f20b4a";

// Keeps state between runs: one command changes plans or active, and a later listing or query
// shows the change. Tests can therefore check both what a command achieved and how it reacts when
// Windows did not do as told. The arguments alone choose the answer; the program name in the
// request is not looked at.
class SimulatedPowercfg : public platform::ProcessRunner {
public:
    struct Plan {
        // Must be in lower case, because find() lowers the id it is given and compares it with
        // this text as it stands.
        std::string guid;
        std::string name;
        std::map<std::string, Pair> values;  // by setting GUID
    };
    // The order is the order of the listing. Tests rely on index 0 being Balanced and index 1
    // being Power saver, as the constructor adds them, and on back() being the newest plan.
    std::vector<Plan> plans;
    // A GUID in lower case, not an alias. It must name an entry of plans when /getactivescheme is
    // run, since that answer also prints the plan's name.
    std::string active = std::string(kBalanced);
    // Read when a plan is added, not when it is queried. The constructor has already added two
    // plans with it true, so a test that turns it off must clear plans and add its own.
    bool idle_exposed = true;
    // Affects the listing alone, which is then also encoded in CP850; the other answers stay in
    // English. Tests that set it need the code page switched to 850 as well.
    bool spanish = false;
    // Takes setting GUIDs in lower case, not aliases such as CPMINCORES, because the check runs
    // after the alias has been resolved.
    std::vector<std::string> retained_wrong;  // settings whose writes Windows drops
    // The plan can still be found by its GUID, so it can be duplicated or activated while the
    // listing leaves it out.
    std::string hidden;                       // a plan that is not listed

    SimulatedPowercfg() {
        plans.push_back({std::string(kBalanced), "Balanced", default_values()});
        plans.push_back({std::string(kPowerSaver), "Power saver", default_values()});
    }

    // The plan starts with the default values, including the idle setting if idle_exposed is true
    // at this moment.
    void add_plan(std::string guid, std::string name) {
        plans.push_back({std::move(guid), std::move(name), default_values()});
    }

    // Returns a copy made under the lock, so a test can keep iterators into the result while
    // further commands are run.
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Entry i is the thread that made entry i of calls(), since run() appends to both lists under
    // one lock.
    std::vector<std::thread::id> callers() const {
        std::lock_guard lock(mutex_);
        return callers_;
    }
    // Counts runs whose first argument matches exactly, including runs that were answered with an
    // error. It takes no lock itself: calls() does, and the mutex is not recursive.
    std::size_t count(std::string_view first) const {
        std::size_t n = 0;
        for (const auto& c : calls()) n += !c.empty() && c[0] == first;
        return n;
    }

    std::expected<platform::ProcessOutput, platform::ProcessError> run(
        const platform::ProcessRequest& request) override {
        // Gives another thread the chance to step in before each run. If two creations were not
        // kept apart by the plan lock, their commands would be likely to mix here, which is what
        // OverlappingCreationsRunOneAfterTheOther looks for.
        std::this_thread::yield();
        // Held while the run is recorded and answered, so the order in calls_ is the order in
        // which the plans changed.
        std::lock_guard lock(mutex_);
        calls_.push_back(request.args);
        callers_.push_back(std::this_thread::get_id());
        return answer(request.args);
    }
    // This and the two overrides after it refuse with an error. The plan commands are expected to
    // go through run(), so a change to another way of starting powercfg would show up as a
    // failure.
    std::expected<std::uint32_t, platform::ProcessError> start_detached(const platform::ProcessRequest&) override {
        return std::unexpected(platform::ProcessError{});
    }
    std::expected<std::unique_ptr<platform::ChildProcess>, platform::ProcessError> spawn_piped(
        const platform::ProcessRequest&) override {
        return std::unexpected(platform::ProcessError{});
    }
    std::expected<std::filesystem::path, platform::ProcessError> system_tool_path(
        const platform::SystemTool&) const override {
        return std::unexpected(platform::ProcessError{});
    }

private:
    // Maps setting GUIDs to AC and DC values. The sleep value of 1799 seconds sits just below 30
    // minutes: cut to whole minutes it gives 29, which can be told from the default of 30 used
    // when nothing could be read.
    std::map<std::string, Pair> default_values() const {
        std::map<std::string, Pair> v{
            {"893dee8e-2bef-41e0-89c6-b55d0929964c", {5, 5}},   {"bc5038f7-23e0-4960-96da-33abaf5935ec", {100, 100}},
            {"0cc5b647-c1df-4637-891a-dec35c318583", {10, 10}}, {"ea0653f4-3343-4ad8-b336-41f88a1c43d5", {100, 100}},
            {"be337238-0d82-4146-a960-4f3749d470c7", {2, 2}},   {"29f6c1db-86da-48c5-9fdb-f2b67b1f44da", {1799, 900}}};
        // Without this entry, queries and writes for the idle setting get the "does not exist"
        // answer, as for a setting that Windows does not expose.
        if (idle_exposed) v["5d76a2ca-e8c0-402f-a133-2158492d58ad"] = {0, 0};
        return v;
    }
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which char can hold for non-ASCII bytes.
    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // Accepts an alias in upper case or a text of 36 characters, which is taken for a GUID without
    // a check of its form. Aliases outside the table, IDLEDISABLE among them, give nothing, so in
    // this simulation such a setting has to be addressed by GUID.
    static std::optional<std::string> setting_guid(const std::string& id) {
        static const std::map<std::string, std::string> kAliases{
            {"PROCTHROTTLEMIN", "893dee8e-2bef-41e0-89c6-b55d0929964c"},
            {"PROCTHROTTLEMAX", "bc5038f7-23e0-4960-96da-33abaf5935ec"},
            {"CPMINCORES", "0cc5b647-c1df-4637-891a-dec35c318583"},
            {"CPMAXCORES", "ea0653f4-3343-4ad8-b336-41f88a1c43d5"},
            {"STANDBYIDLE", "29f6c1db-86da-48c5-9fdb-f2b67b1f44da"}};
        if (auto it = kAliases.find(id); it != kAliases.end()) return it->second;
        if (id.size() == 36) return lower(id);
        return std::nullopt;
    }
    // Returns a pointer into plans, or null for an unknown plan. The pointer is good until plans
    // grows or shrinks, so a caller that adds a plan must finish with it first.
    Plan* find(const std::string& id) {
        const std::string g = id == "SCHEME_CURRENT"    ? active
                              : id == "SCHEME_MIN"      ? std::string(kPowerSaver)
                              : id == "SCHEME_BALANCED" ? std::string(kBalanced)
                                                        : lower(id);
        for (Plan& p : plans) {
            if (p.guid == g) return &p;
        }
        return nullptr;
    }
    // Puts the text on standard output and leaves standard error empty, also for failures. The
    // callers' error messages in these tests therefore come from the fallback to standard output.
    static platform::ProcessOutput out(std::string text, int code = 0) { return {code, std::move(text), {}}; }
    platform::ProcessOutput invalid() {
        return out("The power scheme, subgroup or setting specified does not exist.\r\n", 1);
    }
    std::string listing() const {
        std::string s =
            spanish ? "Combinaciones de energía existentes (* Activo)\n" : "Existing Power Schemes (* Active)\n";
        for (const Plan& p : plans) {
            if (p.guid == hidden) continue;
            // The active mark goes after the closing bracket, where the listing reader looks for
            // it; a star within the name would count as part of the name.
            s += (spanish ? "GUID de combinación de energía: " : "Power Scheme GUID: ") + p.guid + "  (" + p.name +
                 ")" + (p.guid == active ? " *" : "") + "\n";
        }
        return s;
    }

    // Runs with mutex_ already held by run(), so it must not call calls(), callers() or count(),
    // which would lock again. A missing argument makes at() throw, which fails the test instead of
    // giving a made-up answer.
    std::expected<platform::ProcessOutput, platform::ProcessError> answer(const std::vector<std::string>& a) {
        const std::string& verb = a.at(0);
        // Encoding happens here and not in listing(), so the listing is built in UTF-8 throughout.
        if (verb == "/l" || verb == "/list") return out(spanish ? cp850(listing()) : listing());
        if (verb == "/getactivescheme") {
            return out("Power Scheme GUID: " + active + "  (" + find(active)->name + ")\n");
        }
        // Stores the resolved GUID, so active stays a real GUID even when the command named an
        // alias.
        if (verb == "/setactive") {
            Plan* p = find(a.at(1));
            if (!p) return invalid();
            active = p->guid;
            return out("");
        }
        // Expects the new GUID as the third argument. The source may be an alias or a plan hidden
        // from the listing; an unknown one changes nothing and gives exit code 1.
        if (verb == "/duplicatescheme") {
            Plan* source = find(a.at(1));
            if (!source) return invalid();
            // A full copy is taken before push_back, which may move the vector's storage and leave
            // source dangling. The copy inherits the source's name and values, so it is listed
            // under the old name until /changename runs.
            Plan copy = *source;
            copy.guid = lower(a.at(2));
            plans.push_back(copy);
            return out("Power Scheme GUID: " + copy.guid + "  (" + copy.name + ")\n");
        }
        // Takes the new name from the third argument. The description that follows it is recorded
        // in calls_ but has no effect here.
        if (verb == "/changename") {
            Plan* p = find(a.at(1));
            if (!p) return invalid();
            p->name = a.at(2);
            return out("");
        }
        // The arguments are plan, subgroup, setting and value; the subgroup is not checked. Verbs
        // are matched in lower case, so the upper-case forms used by the settings commands would
        // fall through to the error at the end.
        if (verb == "/setacvalueindex" || verb == "/setdcvalueindex") {
            Plan* p = find(a.at(1));
            auto setting = setting_guid(a.at(3));
            if (!p || !setting || !p->values.contains(*setting)) return invalid();
            // stoul reads base 10 here, so "100" is one hundred. Queries print the same value in
            // hex, as 0x00000064.
            const auto v = static_cast<std::uint32_t>(std::stoul(a.at(4)));
            // The dropped write still reports success. A caller can notice it just by reading the
            // value back, which is what AValueWindowsDropsFailsTheCreation relies on.
            if (std::ranges::find(retained_wrong, *setting) != retained_wrong.end()) return out("");
            (verb == "/setacvalueindex" ? p->values[*setting].first : p->values[*setting].second) = v;
            return out("");
        }
        // Needs a setting as the fourth argument. A query for a whole plan or subgroup gets the
        // error answer, so this simulation does not serve the USB scan.
        if (verb == "/q" || verb == "/query") {
            Plan* p = find(a.at(1));
            auto setting = a.size() > 3 ? setting_guid(a.at(3)) : std::nullopt;
            if (!p || !setting || !p->values.contains(*setting)) return invalid();
            const Pair v = p->values[*setting];
            // 0x, eight hex digits and the terminating zero take 11 bytes, so 16 are enough for a
            // 32-bit value.
            char ac[16], dc[16];
            std::snprintf(ac, sizeof ac, "0x%08x", v.first);
            std::snprintf(dc, sizeof dc, "0x%08x", v.second);
            // Prints a range line ahead of the two current values, so that a reader has to tell a
            // possible minimum of 0 from the value in force.
            return out("Power Scheme GUID: " + p->guid + "  (" + p->name +
                       ")\n      Minimum Possible Setting: 0x00000000\n"
                       "    Current AC Power Setting Index: " +
                       ac + "\n    Current DC Power Setting Index: " + dc + "\n");
        }
        // Verbs the simulation does not know fail like an unknown plan does, so a new command in
        // the code under test needs a branch here.
        return invalid();
    }

    // Mutable so that the const accessors can lock it. It covers the two lists and the state that
    // answer() changes, but not the public fields that tests set directly; those are set while no
    // other thread is running commands.
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    std::vector<std::thread::id> callers_;
};

// Ties the plan commands to one simulated powercfg, one registry and one lock per test. State
// carries over between calls within a test, which is how the reuse of an existing plan is checked.
class PowerPlans : public ::testing::Test {
protected:
    // Each call builds a new context over the same simulation and lock, so concurrent calls still
    // meet at one lock, and a lock poisoned in the test is seen by the next command.
    PowerContext context() { return PowerContext{sim, registry, lock}; }
    std::expected<std::string, std::string> create() {
        auto c = context();
        return create_orvane_pro_plan(c);
    }
    std::expected<void, std::string> ultimate() {
        auto c = context();
        return enable_ultimate_performance(c);
    }

    SimulatedPowercfg sim;
    platform::FakeRegistry registry;
    PoisonMutex<> lock;
};

// The Bitsum plan is left out, so three plans give two entries. A plan whose values cannot be read
// is still listed, with 5, 100, false and 30 as defaults. A sleep time of 0 that was read stays 0
// and is not replaced by the default.
TEST_F(PowerPlans, ListsPlansWithTheirValuesAndDefaults) {
    sim.add_plan("0a1b2c3d-0000-1111-2222-333344445555", "bitsum max");
    sim.plans[1].values.clear();  // a plan whose values cannot be read
    sim.plans[0].values["29f6c1db-86da-48c5-9fdb-f2b67b1f44da"] = {0, 0};
    const auto plans = get_power_plans(sim);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(power_plans_json(plans),
              R"([{"id":"381b4222-f694-41f0-9685-ff5bb260df2e","name":"Balanced","is_active":true,"cpu_min":5,)"
              R"("cpu_max":100,"boost":true,"sleep_timeout":0},)"
              R"({"id":"a1841308-3541-4fab-bc81-f71556f20b4a","name":"Power saver","is_active":false,"cpu_min":5,)"
              R"("cpu_max":100,"boost":false,"sleep_timeout":30}])");
    // 1799 seconds are 29 full minutes and 59 seconds; the remainder is cut off, not rounded up to
    // 30.
    sim.plans[0].values["29f6c1db-86da-48c5-9fdb-f2b67b1f44da"] = {1799, 0};
    EXPECT_EQ(get_power_plans(sim)[0].sleep_timeout, 29u);
}

// Follows a Spanish listing from raw CP850 bytes to the plan name and to the search for the
// ultimate plan. The runner answers nothing but the listing, so plans must appear even when their
// values cannot be queried.
TEST_F(PowerPlans, ListsTheCp850SpanishListing) {
    OemCodePage spanish(850);
    platform::FakeProcessRunner runner;
    runner.on(platform::command_is("powercfg", {"/l"}), FakeAnswer::exit(0, cp850(kSpanishListing)));
    const auto plans = get_power_plans(runner);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1].name, "Máximo rendimiento");
    EXPECT_TRUE(plans[1].is_active);
    // The plan has the name "Máximo rendimiento" and no English name, so it must be recognised by
    // its Spanish one.
    EXPECT_EQ(find_ultimate_plan(plans)->id, "6f91e8a2-cc77-4d28-9f9a-67813b7fb900");
    EXPECT_EQ(power_plans_json({}), "[]");
    // A runner without answers makes the listing fail. The result is an empty list, which the
    // caller cannot tell from a listing that held no plans.
    platform::FakeProcessRunner missing;
    EXPECT_THAT(get_power_plans(missing), IsEmpty());
}

TEST_F(PowerPlans, SetPowerPlanAcceptsOnlyGuidsAndTheCurrentScheme) {
    struct Case {
        std::string guid;
        // Empty when the id must be accepted. Otherwise the exact message, and in that case no
        // powercfg run may have been started.
        std::optional<std::string> error;
    };
    // The rejected ids fail for different reasons: one digit short, a letter that is not hex, a
    // hyphen one place late at the right total length, a plan name, and a trailing blank that is
    // not trimmed away.
    const Case cases[] = {
        {"A1841308-3541-4FAB-BC81-F71556F20B4A", std::nullopt},
        {"scheme_current", std::nullopt},
        {"SCHEME_CURRENT", std::nullopt},
        {"a1841308-3541-4fab-bc81-f71556f20b4", "Invalid power plan ID"},
        {"g1841308-3541-4fab-bc81-f71556f20b4a", "Invalid power plan ID"},
        {"a18413083-541-4fab-bc81-f71556f20b4a", "Invalid power plan ID"},
        {"Power saver", "Invalid power plan ID"},
        {"SCHEME_CURRENT ", "Invalid power plan ID"},
    };
    for (const Case& c : cases) {
        const std::size_t before = sim.calls().size();
        auto result = set_power_plan(sim, c.guid);
        if (c.error) {
            EXPECT_EQ(result, std::unexpected(*c.error)) << c.guid;
            EXPECT_EQ(sim.calls().size(), before) << c.guid;
        } else {
            // GoogleTest evaluates the streamed text just when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(result) << c.guid << ": " << result.error();
        }
    }
    EXPECT_EQ(sim.active, kPowerSaver);
    // Pins the call order. A GUID is lowered, activated, and then checked with /getactivescheme.
    // For SCHEME_CURRENT the active plan is looked up first, at index 2, and its real GUID is
    // activated at index 3 instead of the alias.
    EXPECT_THAT(sim.calls()[0], ElementsAre("/setactive", "a1841308-3541-4fab-bc81-f71556f20b4a"));
    EXPECT_THAT(sim.calls()[2], ElementsAre("/getactivescheme"));
    EXPECT_THAT(sim.calls()[3], ElementsAre("/setactive", "a1841308-3541-4fab-bc81-f71556f20b4a"));
}

// Four runners give four failures: a refused activation, an activation that reported success but
// left Balanced active, an active plan that cannot be read, and a powercfg that cannot be run. The
// second shows that exit code 0 is not taken as proof.
TEST_F(PowerPlans, SetPowerPlanReportsWhatPowercfgSaid) {
    platform::FakeProcessRunner runner;
    runner.on(platform::command_is("powercfg", {"/setactive", "a1841308-3541-4fab-bc81-f71556f20b4a"}),
              FakeAnswer::exit(1));
    EXPECT_EQ(set_power_plan(runner, kPowerSaver),
              std::unexpected("powercfg /setactive: Windows rejected the power plan operation"));
    platform::FakeProcessRunner ignoring;
    ignoring.on(platform::program_is("powercfg"), FakeAnswer::exit(0, "Power Scheme GUID: " + std::string(kBalanced)));
    EXPECT_EQ(set_power_plan(ignoring, kPowerSaver),
              std::unexpected("Windows did not activate the selected power plan"));
    platform::FakeProcessRunner none;
    none.on(platform::program_is("powercfg"), FakeAnswer::exit(0, "nothing active\n"));
    EXPECT_EQ(set_power_plan(none, "SCHEME_CURRENT"), std::unexpected("Unable to identify the current power plan"));
    platform::FakeProcessRunner absent;
    EXPECT_TRUE(set_power_plan(absent, "SCHEME_CURRENT").error().starts_with("Unable to run powercfg: "));
}

// Blank standard error counts as no message, so standard output is used; when both have text,
// standard error wins. The message is trimmed and prefixed with the verb. On success the printed
// text itself is returned.
TEST_F(PowerPlans, RunPowercfgPrefersStandardErrorThenOutput) {
    platform::FakeProcessRunner runner;
    runner.on(platform::command_is("powercfg", {"/a"}), FakeAnswer::exit(1, "  explained on out \r\n"));
    runner.on(platform::command_is("powercfg", {"/b"}), FakeAnswer::exit(1, "out", " \n err \n"));
    runner.on(platform::command_is("powercfg", {"/c"}), FakeAnswer::exit(0, "fine"));
    EXPECT_EQ(run_powercfg(runner, {"/a"}), std::unexpected("powercfg /a: explained on out"));
    EXPECT_EQ(run_powercfg(runner, {"/b"}), std::unexpected("powercfg /b: err"));
    EXPECT_EQ(run_powercfg(runner, {"/c"}), "fine");
}

TEST_F(PowerPlans, CreatesTheProductPlanFromAFallbackSourceAndReusesItOnTheSecondRun) {
    auto first = create();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, kProductPlanGuid);
    EXPECT_EQ(sim.count("/duplicatescheme"), 2u);  // the ultimate source is missing, SCHEME_MIN works
    // A reference into sim.plans, so it must not be used after another plan has been added. The
    // second create() below comes after its last use.
    const auto& made = sim.plans.back();
    EXPECT_EQ(made.name, "Orvane PRO Plan");
    // The copy began with the minimum state at 5, so 100 for both AC and DC shows that the two
    // power sources were written. The idle setting likewise goes from 0 to 1.
    EXPECT_EQ(made.values.at("893dee8e-2bef-41e0-89c6-b55d0929964c"), Pair(100, 100));
    EXPECT_EQ(made.values.at("5d76a2ca-e8c0-402f-a133-2158492d58ad"), Pair(1, 1));
    EXPECT_EQ(sim.active, kProductPlanGuid);
    // Kept as a named copy because the iterator found next points into it; calls() returns a
    // temporary that would be gone by then.
    const auto calls = sim.calls();
    const auto changename = std::ranges::find_if(calls, [](auto& c) { return c[0] == "/changename"; });
    EXPECT_THAT(*changename, ElementsAre("/changename", std::string(kProductPlanGuid), "Orvane PRO Plan",
                                         std::string(kProductPlanDescription)));

    // The plan now exists, so the second run duplicates nothing. It does write the name and
    // description again, which brings the count of /changename to 2.
    EXPECT_EQ(create(), std::string(kProductPlanGuid));
    EXPECT_EQ(sim.count("/duplicatescheme"), 2u);
    EXPECT_EQ(sim.count("/changename"), 2u);
}

// The plan has another GUID and odd capitals, so it is matched by name regardless of case. It
// keeps its GUID, which is returned in place of kProductPlanGuid, and gets its proper name back.
TEST_F(PowerPlans, RenamedProductPlanIsFoundByItsNameAndRenamedBack) {
    sim.add_plan("12345678-aaaa-bbbb-cccc-1234567890ab", "orvane pro PLAN");
    EXPECT_EQ(create(), std::string("12345678-aaaa-bbbb-cccc-1234567890ab"));
    EXPECT_EQ(sim.count("/duplicatescheme"), 0u);
    EXPECT_EQ(sim.plans.back().name, "Orvane PRO Plan");
}

TEST_F(PowerPlans, WithoutTheIdleSettingNothingIsWrittenToIt) {
    // Comes before the new plans are added, because the flag takes effect in add_plan. The plans
    // from the constructor are cleared because they already contain the idle setting.
    sim.idle_exposed = false;
    sim.plans.clear();
    sim.add_plan(std::string(kBalanced), "Balanced");
    sim.add_plan(std::string(kUltimateSourceGuid), "Ultimate Performance");
    ASSERT_TRUE(create());
    // Contains("1") compares whole arguments, so "100" does not match. An attempt to disable
    // idling would pass exactly "1" as its value.
    for (const auto& c : sim.calls()) EXPECT_THAT(c, testing::Not(testing::Contains("1"))) << c[0];
}

// The writes report success but the values stay as they were, CPMINCORES at 10 and the idle
// setting at 0. Creation must notice by reading back. The second attempt runs with the copy from
// the first still in place, because the simulation has no command that deletes plans.
TEST_F(PowerPlans, AValueWindowsDropsFailsTheCreation) {
    sim.retained_wrong = {"0cc5b647-c1df-4637-891a-dec35c318583"};
    EXPECT_EQ(create(), std::unexpected("Windows did not retain CPMINCORES for the imported plan"));
    sim.retained_wrong = {"5d76a2ca-e8c0-402f-a133-2158492d58ad"};
    EXPECT_EQ(create(), std::unexpected("Windows did not retain the processor idle setting"));
}

// Goes through the three ways to an ultimate plan in turn: use a listed one, fail when there is
// nothing to copy, and copy the built-in scheme. The copy is then found again on the last run.
TEST_F(PowerPlans, UltimatePerformanceUsesTheSpanishPlanOrMakesOne) {
    OemCodePage console(850);
    sim.spanish = true;
    sim.add_plan("6f91e8a2-cc77-4d28-9f9a-67813b7fb900", "Máximo rendimiento");
    ASSERT_TRUE(ultimate());
    EXPECT_EQ(sim.active, "6f91e8a2-cc77-4d28-9f9a-67813b7fb900");
    EXPECT_EQ(sim.count("/duplicatescheme"), 0u);

    // Takes away the Spanish plan, so neither a listed plan nor the built-in source is left. The
    // duplication fails, and its message comes from standard output with the line end trimmed.
    sim.plans.pop_back();
    EXPECT_EQ(ultimate(), std::unexpected("powercfg /duplicatescheme: The power scheme, subgroup or setting specified "
                                          "does not exist."));
    // Windows keeps the built-in scheme out of the listing until it is duplicated.
    sim.add_plan(std::string(kUltimateSourceGuid), "Ultimate Performance");
    sim.hidden = std::string(kUltimateSourceGuid);
    ASSERT_TRUE(ultimate());
    EXPECT_EQ(sim.active, kUltimateCopyGuid);
    // One is the failed attempt above, the other made the copy. The count stays at 2 after the
    // next call, because the copy is listed and is activated directly.
    EXPECT_EQ(sim.count("/duplicatescheme"), 2u);
    ASSERT_TRUE(ultimate());
    EXPECT_EQ(sim.count("/duplicatescheme"), 2u);
}

TEST_F(PowerPlans, APoisonedLockRefusesBothCreatingCommands) {
    // The guard is destroyed while the exception unwinds the stack, and that is what marks the
    // lock as poisoned. Catching the exception here does not lift the mark.
    try {
        auto guard = lock.lock();
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(create(), std::unexpected("Power plan import is unavailable"));
    EXPECT_EQ(ultimate(), std::unexpected("Power plan import is unavailable"));
    // The refusal comes before powercfg is touched, so a failed import cannot be followed by
    // commands on half-changed plans.
    EXPECT_THAT(sim.calls(), IsEmpty());
}

TEST_F(PowerPlans, OverlappingCreationsRunOneAfterTheOther) {
    // Each thread writes its own variable, and both are read after the joins, so they need no
    // lock.
    std::expected<std::string, std::string> a, b;
    std::thread first([&] { a = create(); });
    std::thread second([&] { b = create(); });
    first.join();
    second.join();
    EXPECT_EQ(a, std::string(kProductPlanGuid));
    EXPECT_EQ(b, std::string(kProductPlanGuid));
    // The first creation needs two attempts, the missing ultimate source and then SCHEME_MIN. The
    // second finds the finished plan; had both started from an empty listing, the count would be
    // higher.
    EXPECT_EQ(sim.count("/duplicatescheme"), 2u);
    // Each creation's runs form one unbroken stretch.
    const auto callers = sim.callers();
    // Counts changes of thread between neighbouring runs. The order A A A B B gives 1, whichever
    // thread went first, while A B A gives 2.
    std::size_t switches = 0;
    for (std::size_t i = 1; i < callers.size(); ++i) switches += callers[i] != callers[i - 1];
    EXPECT_EQ(switches, 1u);
}

// ---- Settings of the active plan ---------------------------------------------------------------

class PowerSettings : public ::testing::Test {
protected:
    // Scripts an answer for one exact argument list. Aliases, GUIDs and the case of the verb must
    // match what the code passes.
    void answer(std::vector<std::string> args, FakeAnswer a) {
        runner.on(platform::command_is("powercfg", std::move(args)), std::move(a));
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> m;
        for (const auto& r : capture.records()) m.push_back(r.message);
        return m;
    }
    // Gives the command lines in the order they ran, including those that were answered with a
    // failure.
    std::vector<std::string> commands() const {
        std::vector<std::string> c;
        for (const auto& i : runner.invocations()) c.push_back(i.command_text());
        return c;
    }

    platform::FakeProcessRunner runner;
    // Collects log messages for the whole test. It is not emptied by clear_invocations(), so a
    // test with several runs sees the messages of earlier ones too.
    log::CaptureSink capture;
};

// Builds a query answer with the given value for both AC and DC. The part of kStrictBlock before
// the current lines is kept, so the strict reader still finds the three range lines it expects.
// For example, 600 is printed as 0x00000258.
std::string block_with(std::uint32_t ac) {
    char line[64];
    std::snprintf(line, sizeof line, "0x%08x", ac);
    return std::string(kStrictBlock.substr(0, kStrictBlock.find("    Current AC"))) +
           "    Current AC Power Setting Index: " + line + "\n    Current DC Power Setting Index: " + line + "\n";
}

// No answer is scripted, so the queries fail and the structures show their defaults. These are
// fixed values, not readings; for the hybrid settings, is_supported is false in that case.
TEST_F(PowerSettings, DefaultsWithoutPowercfg) {
    EXPECT_EQ(advanced_power_settings_json(get_advanced_power_settings(runner)),
              R"({"processor_min":0,"processor_max":100,"pcie_link_state":0,"disk_timeout":20,"display_timeout":10,)"
              R"("sleep_timeout":30,"usb_selective_suspend":false,"wireless_power_mode":0,"core_parking_min":100})");
    EXPECT_EQ(hybrid_power_settings_json(get_hybrid_power_settings(runner)),
              R"({"scheduling_policy":0,"p_core_boost":0,"e_core_max":100,"p_core_max":100,"is_supported":false})");
}

// Powercfg reports seconds: 600 gives 10 minutes, 59 gives 0, and a 0 that was read stays 0
// instead of becoming the default of 30. The query for the USB setting itself is not scripted, so
// the true value must come from the listing of the whole plan.
TEST_F(PowerSettings, TimeOutsAreWholeMinutesAndUsbFallsBackToTheWholePlan) {
    answer({"/q", "SCHEME_CURRENT", "SUB_VIDEO", "VIDEOIDLE"}, FakeAnswer::exit(0, block_with(600)));
    answer({"/q", "SCHEME_CURRENT", "SUB_DISK", "DISKIDLE"}, FakeAnswer::exit(0, block_with(59)));
    answer({"/q", "SCHEME_CURRENT", "SUB_SLEEP", "STANDBYIDLE"}, FakeAnswer::exit(0, block_with(0)));
    answer({"/q", "SCHEME_CURRENT", "SUB_PROCESSOR", "PROCTHROTTLEMIN"}, FakeAnswer::exit(1, block_with(7)));
    answer({"/q", "SCHEME_CURRENT"},
           FakeAnswer::exit(0,
                            "  Subgroup GUID: 2a737441-1930-4402-8d77-b2bebba308a3  (USB settings)\n"
                            "    Power Setting GUID: 48e6b7a6-50f5-4782-a5d4-53bb8f07e226  (USB selective "
                            "suspend setting)\n"
                            "    Current AC Power Setting Index: 0x00000001\n"
                            "    Current DC Power Setting Index: 0x00000001\n"));
    const AdvancedPowerSettings s = get_advanced_power_settings(runner);
    EXPECT_EQ(s.display_timeout, 10u);
    EXPECT_EQ(s.disk_timeout, 0u);
    EXPECT_EQ(s.sleep_timeout, 0u);
    EXPECT_EQ(s.processor_min, 0u);  // the strict reader wants exit code 0
    EXPECT_TRUE(s.usb_selective_suspend);
}

// Policy 2 writes 2 to the first setting and 1 to the second. Policy 0 writes 0 to both: the value
// is unsigned, so taking one away would wrap to 4294967295.
TEST_F(PowerSettings, HybridPolicyWritesPolicyAndOneLessFlooredAtZero) {
    runner.otherwise(FakeAnswer::exit(0));
    for (std::uint32_t policy : {0u, 2u}) {
        // Leaves just this pass's commands for the exact comparison below. The log is not cleared,
        // so the check after the loop finds a message from both passes.
        runner.clear_invocations();
        ASSERT_TRUE(set_hybrid_policy(runner, policy));
        const std::string p = std::to_string(policy), q = std::to_string(policy == 0 ? 0 : policy - 1);
        const std::string sub = " SCHEME_CURRENT 54533251-82be-4824-96c1-47b60b740d00 ";
        EXPECT_THAT(commands(),
                    ElementsAre("powercfg.exe /SETACVALUEINDEX" + sub + "93b8b6dc-0698-4d1c-9ee4-0644e900c85d " + p,
                                "powercfg.exe /SETDCVALUEINDEX" + sub + "93b8b6dc-0698-4d1c-9ee4-0644e900c85d " + p,
                                "powercfg.exe /SETACVALUEINDEX" + sub + "bae08b81-2d5e-4688-ad6a-13243356654b " + q,
                                "powercfg.exe /SETDCVALUEINDEX" + sub + "bae08b81-2d5e-4688-ad6a-13243356654b " + q,
                                "powercfg.exe /setactive SCHEME_CURRENT"));
    }
    EXPECT_THAT(messages(), ElementsAre("Executing CMD: powercfg heterogeneous policy = 0",
                                        "Executing CMD: powercfg heterogeneous policy = 2"));
}

// Both value writes fail with different texts and the first one is reported. The plan is still
// reactivated at the end, so that a write that did succeed, say DC without AC, takes effect.
TEST_F(PowerSettings, AFailedValueWriteIsReportedAfterEveryStepRan) {
    answer({"/SETACVALUEINDEX", "SCHEME_CURRENT", "SUB_BOGUS", "X", "3"},
           FakeAnswer::exit(1, "Invalid Parameters -- try \"/?\" for help\r\n"));
    answer({"/SETDCVALUEINDEX", "SCHEME_CURRENT", "SUB_BOGUS", "X", "3"}, FakeAnswer::exit(1, "", "second"));
    runner.otherwise(FakeAnswer::exit(0));
    EXPECT_EQ(set_advanced_power_setting(runner, "SUB_BOGUS", "X", 3),
              std::unexpected("powercfg /SETACVALUEINDEX: Invalid Parameters -- try \"/?\" for help"));
    EXPECT_EQ(commands().back(), "powercfg.exe /setactive SCHEME_CURRENT");
    EXPECT_THAT(messages(), ElementsAre("Executing CMD: powercfg /SETACVALUEINDEX SCHEME_CURRENT SUB_BOGUS X 3",
                                        "Executing CMD: powercfg /SETDCVALUEINDEX SCHEME_CURRENT SUB_BOGUS X 3",
                                        "Executing CMD: powercfg /setactive SCHEME_CURRENT"));

    runner.clear_invocations();
    answer({"/SETACVALUEINDEX", "SCHEME_CURRENT", "SUB_SLEEP", "HYBRIDSLEEP", "1"}, FakeAnswer::exit(5, "", "denied"));
    EXPECT_EQ(set_hybrid_sleep(runner, true), std::unexpected("powercfg /SETACVALUEINDEX: denied"));
    // The AC write, the DC write and the reactivation, although the first of them already failed.
    EXPECT_EQ(runner.invocations().size(), 3u);
}

// Unlike run_powercfg, reactivation passes on standard error as it is, with its blanks and line
// end. Standard output is not consulted, so a failure that printed there alone gives an empty
// message. Callers must test the result and not the text.
TEST_F(PowerSettings, ReactivationErrorIsStandardErrorUntrimmed) {
    answer({"/setactive", "SCHEME_CURRENT"}, FakeAnswer::exit(1, "ignored", ""));
    runner.otherwise(FakeAnswer::exit(0));
    EXPECT_EQ(set_advanced_power_setting(runner, "SUB_PROCESSOR", "PROCTHROTTLEMAX", 99), std::unexpected(""));
    platform::FakeProcessRunner refusing;
    refusing.on(platform::program_is("powercfg"), FakeAnswer::exit(1, "", " no \n"));
    EXPECT_EQ(reactivate_current_plan(refusing), std::unexpected(" no \n"));
}

// Failed writes do not decide the outcome; the value read back does. The first run reads 50 and
// fails. The second reads 100 and succeeds, although the same two writes fail again.
TEST_F(PowerSettings, UnparkWithoutIdleSettingWritesThreeAndVerifiesParking) {
    const std::string active = "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\n";
    answer({"/getactivescheme"}, FakeAnswer::exit(0, active));
    // The failing query is what marks the idle setting as not exposed. It is then neither written
    // nor checked.
    answer({"/q", std::string(kBalanced), "SUB_PROCESSOR", "IDLEDISABLE"}, FakeAnswer::exit(1, "Invalid\n"));
    // A process that could not be started has no exit code and is logged as None. The exit code 2
    // scripted after it is logged as Some(2).
    answer({"/SETACVALUEINDEX", "SCHEME_CURRENT", "SUB_PROCESSOR", "CPMAXCORES", "100"},
           FakeAnswer::failure(platform::ProcessErrorKind::start_failed, "gone"));
    answer({"/SETDCVALUEINDEX", "SCHEME_CURRENT", "SUB_PROCESSOR", "CPMINCORES", "100"}, FakeAnswer::exit(2));
    // The final argument limits this rule to one answer. It is registered ahead of the general
    // rule for the same query, so the first read gives 50 and later ones give 100.
    runner.on(platform::command_is("powercfg", {"/q", std::string(kBalanced), "SUB_PROCESSOR", "CPMINCORES"}),
              FakeAnswer::exit(0, block_with(50)), 1);
    answer({"/q", std::string(kBalanced), "SUB_PROCESSOR", "CPMINCORES"}, FakeAnswer::exit(0, block_with(100)));
    runner.otherwise(FakeAnswer::exit(0));

    EXPECT_EQ(unpark_cores(runner),
              std::unexpected("Core parking quedó en 50% (esperado 100%). ¿La app se ejecuta como administrador?"));
    const auto writes =
        std::ranges::count_if(commands(), [](const std::string& c) { return c.contains("VALUEINDEX"); });
    EXPECT_EQ(writes, 8);  // six by alias, two retried by GUID
    EXPECT_THAT(commands(), testing::Contains("powercfg.exe /SETDCVALUEINDEX SCHEME_CURRENT "
                                              "54533251-82be-4824-96c1-47b60b740d00 "
                                              "0cc5b647-c1df-4637-891a-dec35c318583 100"));
    // One line for each write by alias, with its exit code. The two retries by GUID are not
    // logged, so the log shows six writes where eight were run.
    EXPECT_THAT(messages(), ElementsAre("unpark: IDLEDISABLE not exposed by this system — parking + min state only",
                                        "unpark: powercfg /SETACVALUEINDEX SUB_PROCESSOR CPMINCORES 100 (Some(0))",
                                        "unpark: powercfg /SETDCVALUEINDEX SUB_PROCESSOR CPMINCORES 100 (Some(2))",
                                        "unpark: powercfg /SETACVALUEINDEX SUB_PROCESSOR CPMAXCORES 100 (None)",
                                        "unpark: powercfg /SETDCVALUEINDEX SUB_PROCESSOR CPMAXCORES 100 (Some(0))",
                                        "unpark: powercfg /SETACVALUEINDEX SUB_PROCESSOR PROCTHROTTLEMIN 100 (Some(0))",
                                        "unpark: powercfg /SETDCVALUEINDEX SUB_PROCESSOR PROCTHROTTLEMIN 100 (Some(0))",
                                        "Executing CMD: powercfg /setactive SCHEME_CURRENT"));

    EXPECT_TRUE(unpark_cores(runner));
    EXPECT_EQ(messages().back(), "unpark_cores: verificado — parking=100%, idle disable=N/A (no soportado)");
}

TEST_F(PowerSettings, UnparkChecksTheIdleSettingWhereItExists) {
    answer({"/getactivescheme"}, FakeAnswer::exit(0, "GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\n"));
    // Answers 0 twice, which covers the first run's probe for the setting and its check after the
    // writes. Later reads fall to the rule below and give 1, so the second run passes.
    runner.on(platform::command_is("powercfg", {"/q", std::string(kBalanced), "SUB_PROCESSOR", "IDLEDISABLE"}),
              FakeAnswer::exit(0, block_with(0)), 2);
    answer({"/q", std::string(kBalanced), "SUB_PROCESSOR", "IDLEDISABLE"}, FakeAnswer::exit(0, block_with(1)));
    answer({"/q", std::string(kBalanced), "SUB_PROCESSOR", "CPMINCORES"}, FakeAnswer::exit(0, block_with(100)));
    runner.otherwise(FakeAnswer::exit(0));
    EXPECT_EQ(unpark_cores(runner),
              std::unexpected("No se pudo desactivar el reposo del procesador (IDLEDISABLE=0, esperado 1)"));
    EXPECT_TRUE(unpark_cores(runner));
    EXPECT_EQ(messages().back(), "unpark_cores: verificado — parking=100%, idle disable=ON");
}

TEST_F(PowerSettings, HibernateFailsWithWhatPowercfgPrinted) {
    struct Case {
        bool enabled;
        FakeAnswer reply;
        std::expected<void, std::string> expected;
    };
    // Standard error with text is passed on as it is, including its line end. If it is blank,
    // trimmed standard output is used, and if that is blank too, a fixed sentence. A powercfg that
    // could not be run has a message of its own without the on or off part.
    const Case cases[] = {
        {true, FakeAnswer::exit(0), {}},
        {true, FakeAnswer::exit(1, "", "The request is not supported.\r\n"),
         std::unexpected("powercfg /hibernate on failed: The request is not supported.\r\n")},
        {false, FakeAnswer::exit(1, "  Hibernation failed: access denied.\r\n", " \r\n"),
         std::unexpected("powercfg /hibernate off failed: Hibernation failed: access denied.")},
        {false, FakeAnswer::exit(1, "", "  "),
         std::unexpected("powercfg /hibernate off failed: Windows rejected the power plan operation")},
        {true, FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not here"),
         std::unexpected("Failed to run powercfg: not here")},
    };
    for (const Case& c : cases) {
        // A new runner for each case, so that invocation 0 belongs to this case and no earlier
        // rule can answer.
        platform::FakeProcessRunner r;
        r.on(platform::program_is("powercfg"), c.reply);
        EXPECT_EQ(set_hibernate(r, c.enabled), c.expected);
        EXPECT_THAT(r.invocations().at(0).request.args, ElementsAre("/hibernate", c.enabled ? "on" : "off"));
    }
    EXPECT_EQ(messages().front(), "Executing CMD: powercfg /hibernate on");
}

// ---- Start-up switches -------------------------------------------------------------------------

constexpr std::string_view kSessionPower = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
// Holds the page file switch. It is a different key from kSessionPower, so the two switches can
// fail independently.
constexpr std::string_view kMemory = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

class StartupSwitches : public ::testing::Test {
protected:
    // Takes a fresh reading each time. The hybrid sleep state comes from powercfg and the other
    // four from the registry, so the context needs both fakes.
    StartupSettings read() {
        PowerContext context{runner, registry, lock};
        return get_startup_settings(context);
    }
    // Creates the key if it is missing, unlike the switches under test. A failed ASSERT leaves
    // just this helper and not the calling test, which then goes on and fails at its own checks.
    void put(platform::Hive hive, std::string_view path, std::string_view name, const platform::RegValue& value) {
        ASSERT_TRUE(platform::write_value(registry, hive, path, name, value));
    }

    platform::FakeProcessRunner runner;
    platform::FakeRegistry registry;
    PoisonMutex<> lock;
};

TEST_F(StartupSwitches, ReadingsAndTheirDefaults) {
    using platform::Hive;
    using platform::RegValue;
    // With an empty registry and no powercfg answers, fast start-up is reported as on and the
    // other four as off.
    EXPECT_EQ(startup_settings_json(read()),
              R"({"fast_startup":true,"hibernate":false,"hybrid_sleep":false,"clear_pagefile_on_shutdown":false,)"
              R"("numlock_on_startup":false})");

    // Each value is set to the opposite of its default, so a reading that fell back to the default
    // would be noticed. The page file switch is the exception: its QWORD must be ignored.
    put(Hive::local_machine, kSessionPower, "HiberbootEnabled", RegValue::dword(0));
    put(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Power", "HibernateEnabled",
        RegValue::dword_big_endian(1));
    put(Hive::local_machine, kMemory, "ClearPageFileAtShutdown", RegValue::qword(1));
    runner.on(platform::command_is("powercfg", {"/q", "SCHEME_CURRENT", "SUB_SLEEP", "HYBRIDSLEEP"}),
              FakeAnswer::exit(0, block_with(1)));
    const StartupSettings s = read();
    EXPECT_FALSE(s.fast_startup);
    EXPECT_TRUE(s.hibernate);
    EXPECT_TRUE(s.hybrid_sleep);
    EXPECT_FALSE(s.clear_pagefile_on_shutdown);  // a QWORD is not a number here

    struct Numlock {
        RegValue value;
        bool on;
    };
    // The value must be text. "2" counts as on as REG_SZ and as REG_EXPAND_SZ, but a DWORD 2 does
    // not, nor does "2 " with a trailing blank.
    for (const Numlock& n : {Numlock{RegValue::sz("2"), true}, Numlock{RegValue::sz("80000002"), true},
                             Numlock{RegValue::expand_sz("2"), true}, Numlock{RegValue::sz("0"), false},
                             Numlock{RegValue::sz("2147483650"), false}, Numlock{RegValue::sz("2 "), false},
                             Numlock{RegValue::dword(2), false}}) {
        put(Hive::current_user, "Control Panel\\Keyboard", "InitialKeyboardIndicators", n.value);
        EXPECT_EQ(read().numlock_on_startup, n.on) << describe(n.value);
    }
}

// First shows that the switches refuse when their key is missing and leave no write behind, then
// that they write the expected type and data once the key exists.
TEST_F(StartupSwitches, SwitchesWriteExistingKeysOnly) {
    using platform::Hive;
    const std::string missing = set_fast_startup(registry, true).error();
    EXPECT_TRUE(missing.starts_with("Failed to open registry key: ")) << missing;
    EXPECT_TRUE(missing.ends_with("(os error 2). Are you running as administrator?")) << missing;
    EXPECT_TRUE(set_clear_pagefile_on_shutdown(registry, true).error().starts_with("Registry error: "));
    EXPECT_TRUE(set_numlock_on_startup(registry, true).error().starts_with("Registry error: "));
    EXPECT_THAT(registry.writes(), IsEmpty());

    ASSERT_TRUE(registry.create(Hive::local_machine, kSessionPower, platform::key_access::all));
    ASSERT_TRUE(registry.create(Hive::local_machine, kMemory, platform::key_access::all));
    ASSERT_TRUE(registry.create(Hive::current_user, "Control Panel\\Keyboard", platform::key_access::all));
    // Creating the keys belongs to the setup, so its trace is removed before the writes are
    // compared. The log capture also starts after the failed calls, which keeps their messages out
    // of the later list.
    registry.clear_writes();
    log::CaptureSink capture;
    EXPECT_TRUE(set_fast_startup(registry, false));
    EXPECT_TRUE(set_clear_pagefile_on_shutdown(registry, true));
    EXPECT_TRUE(set_numlock_on_startup(registry, false));
    // The NumLock switch is written as the text "0", while the other two are DWORD values. The
    // reader accepts no DWORD for NumLock, so the type matters.
    EXPECT_THAT(registry.writes(),
                ElementsAre(R"(set HKLM\)" + std::string(kSessionPower) + R"( "HiberbootEnabled" REG_DWORD 0)",
                            R"(set HKLM\)" + std::string(kMemory) + R"( "ClearPageFileAtShutdown" REG_DWORD 1)",
                            R"(set HKCU\Control Panel\Keyboard "InitialKeyboardIndicators" REG_SZ "0")"));
    std::vector<std::string> logged;
    for (const auto& r : capture.records()) logged.push_back(r.message);
    EXPECT_THAT(logged, ElementsAre("Set Fast Startup (HiberbootEnabled) = 0", "Set ClearPageFileAtShutdown = 1",
                                    "Set NumLock on startup = false"));
    // The keys were created above with full access, so the filter on write access picks out the
    // opens made by the switches. None of them may have created a key.
    for (const auto& open : registry.opens()) {
        if (open.access == platform::key_access::write) {
            EXPECT_FALSE(open.created);
        }
    }

    // Makes the write fail while the key can still be opened. The message must then name the
    // value, not the opening of the key as in the first part.
    registry.fail(platform::RegistryOp::write, Hive::local_machine, kSessionPower, 5);
    EXPECT_TRUE(set_fast_startup(registry, true).error().starts_with("Failed to set HiberbootEnabled: "));
}

// ---- The commands ------------------------------------------------------------------------------

TEST(PowerCommands, ArgumentsAreCheckedBeforePowercfgRuns) {
    auto processes = std::make_shared<platform::FakeProcessRunner>();
    auto registry = std::make_shared<platform::FakeRegistry>();
    // Every powercfg run would succeed, so an argument that slipped through the checks could not
    // be hidden by a failing process.
    processes->otherwise(FakeAnswer::exit(0));
    OptimizerServices services{registry, processes,
                               std::make_shared<platform::FakeEnvironment>(std::map<std::string, std::string>{}),
                               nullptr};
    commands::CommandTable table;
    ASSERT_TRUE(register_power_commands(table, services));
    commands::Dispatcher dispatcher(std::move(table));
    {
        // The shell uses the dispatcher's handler, so the inner scope ends its life before the
        // dispatcher is shut down.
        commands::fake::FakeShell shell(dispatcher.handler());
        // A negative number, a fraction and a missing field must be refused, since a policy is an
        // unsigned whole number.
        for (std::string_view payload : {R"({"policy":-1})", R"({"policy":1.5})", R"({})"}) {
            EXPECT_FALSE(shell.call_and_wait("set_hybrid_policy", std::string(payload))) << payload;
        }
        EXPECT_EQ(shell.call_and_wait("set_power_plan", R"({"guid":"balanced"})"),
                  commands::Reply(std::unexpected("Invalid power plan ID")));
        // Must stand before the calls below, because those do run powercfg.
        EXPECT_THAT(processes->invocations(), IsEmpty());
        const auto numlock = shell.call_and_wait("set_numlock_on_startup", R"({"enabled":true})");
        ASSERT_FALSE(numlock);
        EXPECT_TRUE(numlock.error().starts_with("Registry error: ")) << numlock.error();
        // The scripted powercfg succeeds but prints nothing, so no plan is found and the reply is
        // an empty array. A command without a result, such as the next one, replies with null.
        EXPECT_EQ(shell.call_and_wait("get_power_plans", "{}"), commands::Reply("[]"));
        EXPECT_EQ(shell.call_and_wait("set_hybrid_policy", R"({"policy":1})"), commands::Reply("null"));
    }
    dispatcher.shutdown();
}

// ---- A real child process ---------------------------------------------------------------------

#ifndef _WIN32
// A stand-in powercfg in a tools folder: it records its arguments and answers from fixture files
// named by them.
TEST(PowercfgChild, ListsAndActivatesThroughTheRealRunner) {
    platform::file_fixture::TempDir tools;
    const std::filesystem::path dir = tools.path();
    // Binary mode keeps the line ends of the fixture as they are, so the CRLF listing reaches the
    // reader unchanged.
    const auto write = [&](const std::string& name, std::string_view body) {
        std::ofstream(dir / name, std::ios::binary) << body;
    };
    write("listing.txt", kEnglishListing);
    write("active.txt", "381b4222-f694-41f0-9685-ff5bb260df2e");
    // The script builds this name from its third and fourth arguments, the subgroup and the
    // setting. The plan GUID is not part of it, so the listed plans all get the same values.
    write("q-SUB_PROCESSOR-PROCTHROTTLEMIN.txt", block_with(50));
    write("q-SUB_SLEEP-STANDBYIDLE.txt", block_with(600));
    // Logs one line per run with a bar after each argument, which keeps blanks within an argument
    // visible. /setactive stores the GUID that /getactivescheme prints later, so the check after
    // an activation sees a real change.
    write("powercfg",
          "#!/bin/sh\n"
          "dir='" +
              dir.string() +
              "'\n"
              "printf '%s|' \"$@\" >> \"$dir/calls.log\"; echo >> \"$dir/calls.log\"\n"
              "case \"$1\" in\n"
              "  /l) exec cat \"$dir/listing.txt\" ;;\n"
              "  /setactive) printf '%s' \"$2\" > \"$dir/active.txt\" ;;\n"
              "  /getactivescheme) printf 'Power Scheme GUID: %s  (Active)\\n' \"$(cat \"$dir/active.txt\")\" ;;\n"
              "  /q) f=\"$dir/q-$3-$4.txt\"; [ -f \"$f\" ] && exec cat \"$f\"\n"
              "      echo 'The power scheme, subgroup or setting specified does not exist.'; exit 1 ;;\n"
              "  *) echo 'Invalid Parameters'; exit 1 ;;\n"
              "esac\n");
    // The file is written without the execute bit, and the runner could not start it as a program
    // without this.
    std::filesystem::permissions(dir / "powercfg", std::filesystem::perms::owner_all);

    auto runner = platform::make_process_runner({dir, {}});
    const auto plans = get_power_plans(*runner);
    // Five listed plans give three, since the Bitsum plan and the one named GUID are left out.
    // Power saver therefore sits at index 2.
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].name, "Balanced");
    EXPECT_EQ(plans[0].cpu_min, 50u);
    // There is no file for PROCTHROTTLEMAX, so the script exits with 1 and the default of 100 is
    // used. The minimum of 50 and the 600 seconds, shown as 10 minutes, come from files.
    EXPECT_EQ(plans[0].cpu_max, 100u);
    EXPECT_EQ(plans[0].sleep_timeout, 10u);
    EXPECT_EQ(plans[2].name, "Power saver");
    EXPECT_TRUE(plans[2].is_active);

    ASSERT_TRUE(set_power_plan(*runner, "A1841308-3541-4FAB-BC81-F71556F20B4A"));
    EXPECT_EQ(platform::file_fixture::read_file(dir / "active.txt"), "a1841308-3541-4fab-bc81-f71556f20b4a");
    const std::string calls = platform::file_fixture::read_file(dir / "calls.log");
    // The log shows that the listing comes first and is followed by a query with the plan's GUID,
    // not with SCHEME_CURRENT.
    EXPECT_TRUE(calls.starts_with("/l|\n/q|381b4222-f694-41f0-9685-ff5bb260df2e|SUB_PROCESSOR|PROCTHROTTLEMIN|\n"))
        << calls;
    EXPECT_TRUE(calls.ends_with("/setactive|a1841308-3541-4fab-bc81-f71556f20b4a|\n/getactivescheme|\n")) << calls;

    EXPECT_EQ(run_powercfg(*runner, {"/bogus"}), std::unexpected("powercfg /bogus: Invalid Parameters"));
}

// Readers and commands treat a missing powercfg differently: the readers fall back to an empty
// list or default values without an error, while a command that should change something reports
// why it could not.
TEST(PowercfgChild, WithoutAToolsFolderReadersGiveDefaultsAndCommandsSayWhy) {
    auto runner = platform::make_process_runner({});
    EXPECT_THAT(get_power_plans(*runner), IsEmpty());
    EXPECT_EQ(get_advanced_power_settings(*runner).sleep_timeout, 30u);
    const auto refused = set_power_plan(*runner, "SCHEME_CURRENT");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Unable to run powercfg: ")) << refused.error();
}
#endif

}  // namespace
}  // namespace od::tweaks
