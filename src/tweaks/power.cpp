/*
 * Reads and changes Windows power behaviour through powercfg and, for some start-up and shutdown
 * switches, through the registry. Plan functions turn powercfg listings into PowerPlan records and
 * find, copy, tune and activate plans; the two that create plans hold context.plan_lock for their
 * whole run. Changes to the active plan are written for mains and battery, and the plan is then
 * activated again so that they apply. Plan creation and activation are confirmed by reading the
 * state back. Getters replace missing answers with defaults, while setters return an error text.
 * The last functions turn the result records into JSON.
 */
#include "tweaks/power.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "records/record.h"
#include "tweaks/oem_output.h"
#include "tweaks/power_query.h"

namespace od::tweaks {
namespace {

constexpr std::string_view kLogTarget = "orvanesuite::power";
// Returned when plan_lock.lock() yields no guard, before powercfg has been run.
constexpr std::string_view kPlanLockPoisoned = "Power plan import is unavailable";

// Folds only A to Z, so the bytes of accented letters have to match exactly. Texts of different
// length are unequal, and two empty ones are equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

using text::ascii_lower;

// The comparison is case-sensitive, so a GUID in another letter case counts as absent;
// create_orvane_pro_plan lowers its GUID before asking.
bool contains_guid(const std::vector<std::string>& guids, std::string_view guid) {
    return std::ranges::find(guids, guid) != guids.end();
}

// The first of two reads that gives a value.
std::optional<std::uint32_t> either(std::optional<std::uint32_t> first, auto second) {
    // second is a callable that runs only when first is empty. In get_power_plans that saves the
    // query by GUID whenever the query by alias has given a value, and a value of 0 counts as
    // given.
    return first ? first : second();
}

// Collects the outcome of value writes that all run whatever the others gave, keeping the first
// failure: a write Windows refused must not be reported as a success.
class Writes {
public:
    void run(platform::ProcessRunner& runner, std::vector<std::string> args) {
        auto outcome = run_powercfg(runner, std::move(args));
        // Later errors are dropped, but their writes have still been tried: a refused mains value
        // does not keep the battery value from being written.
        if (!outcome && !first_error_) first_error_ = outcome.error();
    }
    // The first failed write's text, else the re-activation's outcome.
    std::expected<void, std::string> then(std::expected<void, std::string> reactivation) const {
        // Callers pass the re-activation as an argument, so it has already run when this line is
        // reached, even after a failed write. The values that were accepted are therefore still
        // applied. If both went wrong, the write's text is the one returned.
        if (first_error_) return std::unexpected(*first_error_);
        return reactivation;
    }

private:
    std::optional<std::string> first_error_;
};

// Builds the arguments in the order powercfg expects: flag, scheme, subgroup, setting, value, for
// example /setacvalueindex SCHEME_CURRENT SUB_PROCESSOR CPMINCORES 100. Subgroup and setting may
// each be an alias or a GUID.
std::vector<std::string> value_write(std::string_view flag, std::string_view scheme, std::string_view sub,
                                     std::string_view setting, std::string value) {
    return {std::string(flag), std::string(scheme), std::string(sub), std::string(setting), std::move(value)};
}

// ---- Listing -----------------------------------------------------------------------------------

std::string_view strip_wrapping(std::string_view piece) {
    // Both ends are stripped repeatedly, so "(abc):" becomes "abc". A piece made only of these
    // characters ends up empty and then fails the length test in plan_of_listing_line. The result
    // is a view into the caller's text, not a copy.
    const auto wrapping = [](char c) { return c == ':' || c == '(' || c == ')'; };
    while (!piece.empty() && wrapping(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && wrapping(piece.back())) piece.remove_suffix(1);
    return piece;
}

// name is a copy, but after is a view into the listing line and can be used only while that line's
// buffer lives.
struct ListedName {
    std::string name;
    std::string_view after;  // the rest of the line behind the name, where the active mark stands
};

// The name runs from the first "(" to the last ")", so parentheses inside it survive: for "(Game
// (quiet)) *" the name is "Game (quiet)" and after is " *". An empty pair gives an empty name,
// which rejected_name turns down. candidate has to be a part of line, because the fallback uses
// the result of find without a check.
ListedName name_of_listed_plan(std::string_view line, std::string_view candidate) {
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        return {std::string(line.substr(open + 1, close - open - 1)), line.substr(close + 1)};
    }
    // No parentheses, or a ")" before the first "(" (a name that is cut or garbled): the rest of
    // the line after the GUID, without the active mark.
    std::string_view rest = line.substr(line.find(candidate) + candidate.size());
    rest = text::trim(rest);
    std::string_view name = rest;
    while (name.ends_with('*')) name.remove_suffix(1);
    name = text::trim(name);
    // name still points into line, so the distance between the two data pointers is its offset.
    // Starting after at the end of the name brings the removed stars back into view: for a rest of
    // "Gaming *" the name is "Gaming" and after is " *".
    const std::size_t name_end = static_cast<std::size_t>(name.data() - line.data()) + name.size();
    return {std::string(name), line.substr(name_end)};
}

// A line whose name is rejected yields no PowerPlan, so such a plan is also invisible to the name
// searches that work on get_power_plans. The "GUID" test is case-sensitive, while the fragment
// test runs on the lowered name.
bool rejected_name(std::string_view name) {
    return name.empty() || name == "GUID" || text::to_lower(name).contains("bitsum");
}

// ---- Product plan ------------------------------------------------------------------------------

struct PlanSetting {
    // powercfg is given the alias first; the GUID names the same setting and is the second try
    // when the alias is refused or gives no reading.
    std::string_view alias;
    std::string_view guid;
};

// write_and_check_product_setting writes and expects 100 for each entry, on mains and on battery,
// so only settings whose wanted value is 100 belong in this table.
constexpr std::array<PlanSetting, 3> kProductSettings{{
    {"PROCTHROTTLEMIN", power_ids::procthrottlemin_guid},
    {"CPMINCORES", power_ids::cpmincores_guid},
    {"CPMAXCORES", power_ids::cpmaxcores_guid},
}};

// Mains comes before battery. If the second write fails, the first one stays in the plan, since
// nothing here rolls it back.
constexpr std::array<std::string_view, 2> kValueFlags{"/setacvalueindex", "/setdcvalueindex"};

// Writes 100 for both power sources, by alias and, where powercfg refuses that, by GUID; only a
// failed GUID write ends the attempt early. Success is then decided by reading both indexes back,
// not by the writes having been accepted: a pair of 100 and 5 is reported as not retained.
std::expected<void, std::string> write_and_check_product_setting(platform::ProcessRunner& runner,
                                                                 const std::string& plan, const PlanSetting& setting) {
    for (std::string_view flag : kValueFlags) {
        if (run_powercfg(runner, value_write(flag, plan, power_ids::sub_processor, setting.alias, "100"))) continue;
        auto by_guid =
            run_powercfg(runner, value_write(flag, plan, power_ids::sub_processor_guid, setting.guid, "100"));
        if (!by_guid) return std::unexpected(by_guid.error());
    }
    auto pair = query_setting_indexes(runner, plan, power_ids::sub_processor, setting.alias);
    if (!pair) pair = query_setting_indexes(runner, plan, power_ids::sub_processor_guid, setting.guid);
    if (!pair || pair->first != 100 || pair->second != 100) {
        return std::unexpected("Windows did not retain " + std::string(setting.alias) + " for the imported plan");
    }
    return {};
}

// The query comes first because a setting the plan does not expose counts as success and must not
// stop the creation of the product plan. Where it is exposed, 1 has to be written and read back
// for both mains and battery.
std::expected<void, std::string> write_and_check_idle(platform::ProcessRunner& runner, const std::string& plan) {
    if (!query_setting_indexes(runner, plan, power_ids::sub_processor_guid, power_ids::idledisable_guid)) {
        return {};  // this machine's plans do not expose the idle setting
    }
    for (std::string_view flag : kValueFlags) {
        auto written = run_powercfg(
            runner, value_write(flag, plan, power_ids::sub_processor_guid, power_ids::idledisable_guid, "1"));
        if (!written) return std::unexpected(written.error());
    }
    auto pair = query_setting_indexes(runner, plan, power_ids::sub_processor_guid, power_ids::idledisable_guid);
    if (!pair || pair->first != 1 || pair->second != 1) {
        return std::unexpected("Windows did not retain the processor idle setting");
    }
    return {};
}

// ---- USB scan ----------------------------------------------------------------------------------

bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> fragments) {
    // The search folds nothing, so both the text and the fragments have to be in lower case
    // already. The fragments are alternatives, and one hit is enough.
    return std::ranges::any_of(fragments, [&](std::string_view f) { return lowered.contains(f); });
}

// ---- Registry ----------------------------------------------------------------------------------

constexpr std::string_view kSessionPowerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
constexpr std::string_view kPowerKey = "SYSTEM\\CurrentControlSet\\Control\\Power";
constexpr std::string_view kMemoryKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
// Opened under the current user's hive, while the three keys above belong to the local machine.
constexpr std::string_view kKeyboardKey = "Control Panel\\Keyboard";

// A key that cannot be opened and a value that cannot be read both give nullopt, so a caller
// cannot tell a missing value from a denied one.
std::optional<platform::RegValue> read_value(platform::Registry& registry, platform::Hive hive, std::string_view path,
                                             std::string_view name) {
    auto key = registry.open(hive, path, platform::key_access::read);
    if (!key) return std::nullopt;
    auto value = (*key)->get_value(name);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A value that as_dword cannot give as a number is reported just like a missing one.
std::optional<std::uint32_t> read_number(platform::Registry& registry, platform::Hive hive, std::string_view path,
                                         std::string_view name) {
    auto value = read_value(registry, hive, path, name);
    return value ? value->as_dword() : std::nullopt;
}

// The two open_ texts are put around the system's error when the key cannot be opened; a failed
// write gets its own wording in write_switch. The views must refer to text that outlives the call,
// which holds for the literals and constants the setters below pass.
struct RegistrySwitch {
    platform::Hive hive;
    std::string_view path;
    std::string_view value_name;
    std::string_view open_prefix;
    std::string_view open_suffix;
};

// Opens the existing key for writing only: a switch never creates a key Windows does not have.
std::expected<void, std::string> write_switch(platform::Registry& registry, const RegistrySwitch& where,
                                              const platform::RegValue& value) {
    auto key = registry.open(where.hive, where.path, platform::key_access::write);
    if (!key) {
        return std::unexpected(std::string(where.open_prefix) + key.error().text() + std::string(where.open_suffix));
    }
    auto written = (*key)->set_value(where.value_name, value);
    if (!written) {
        return std::unexpected("Failed to set " + std::string(where.value_name) + ": " + written.error().text());
    }
    return {};
}

}  // namespace

// The static is created once, on first use, even when several threads arrive together, and each
// caller gets the same lock. Work that creates plans has to share one lock, because separate locks
// would not keep two creations apart.
PoisonMutex<>& process_plan_lock() {
    static PoisonMutex<> lock;
    return lock;
}

// ---- Plans -------------------------------------------------------------------------------------

std::optional<PowerPlan> plan_of_listing_line(std::string_view line) {
    // A piece is taken for the GUID by its shape alone: 36 characters with exactly four hyphens
    // once colons and parentheses are stripped. The words printed around it are not looked at, so
    // they may be in any display language. A line without such a piece, such as a heading, gives
    // nullopt.
    for (std::string_view piece : white_space_pieces(line)) {
        const std::string_view candidate = strip_wrapping(piece);
        if (candidate.size() != 36 || std::ranges::count(candidate, '-') != 4) continue;
        ListedName listed = name_of_listed_plan(line, candidate);
        if (rejected_name(listed.name)) continue;
        PowerPlan plan;
        // The id keeps the letter case of the listing, so code that compares it has to fold case
        // itself.
        plan.id = std::string(candidate);
        plan.name = std::move(listed.name);
        // Only behind the name: a plan may be named with a "*" of its own.
        plan.is_active = listed.after.find('*') != std::string_view::npos;
        return plan;
    }
    return std::nullopt;
}

std::vector<PowerPlan> get_power_plans(platform::ProcessRunner& runner) {
    std::vector<PowerPlan> plans;
    auto listing = start_powercfg(runner, {"/l"});
    // A listing that cannot be started looks the same to the caller as a machine without plans.
    if (!listing) return plans;
    const std::string text = decode_oem_output(listing->out);
    for (std::string_view line : output_lines(text)) {
        auto plan = plan_of_listing_line(line);
        if (!plan) continue;
        // id and the read lambda refer to the PowerPlan held by the optional, so neither may be
        // used after that plan has been moved into plans at the end of the pass.
        const std::string& id = plan->id;
        const auto read = [&](std::string_view sub, std::string_view setting) {
            return parse_powercfg_query(runner, id, sub, setting);
        };
        plan->cpu_min = either(read(power_ids::sub_processor, "PROCTHROTTLEMIN"), [&] {
                            return read(power_ids::sub_processor_guid, power_ids::procthrottlemin_guid);
                        }).value_or(5);
        plan->cpu_max = either(read(power_ids::sub_processor, "PROCTHROTTLEMAX"), [&] {
                            return read(power_ids::sub_processor_guid, power_ids::procthrottlemax_guid);
                        }).value_or(100);
        // The setting is a mode number, and each mode other than 0 counts as boost being on.
        plan->boost = read(power_ids::sub_processor_guid, power_ids::boost_mode_guid).value_or(0) != 0;
        const auto sleep = either(read(power_ids::sub_sleep, "STANDBYIDLE"),
                                  [&] { return read(power_ids::sub_sleep_guid, power_ids::standbyidle_guid); });
        // powercfg gives seconds and the field holds whole minutes: 1800 becomes 30, 90 becomes 1
        // and 0 stays 0. The fallback of 30 is already in minutes and must not be divided.
        plan->sleep_timeout = sleep ? *sleep / 60 : 30;
        plans.push_back(std::move(*plan));
    }
    return plans;
}

// Accepts a GUID or the current-scheme alias in any letter case and refuses other text before
// powercfg changes anything. After the switch it asks for the active plan again, because success
// means that Windows really reports the target and not merely that the command was accepted.
std::expected<void, std::string> set_power_plan(platform::ProcessRunner& runner, std::string_view guid) {
    std::string target;
    // The alias is replaced by the active plan's GUID, because the check at the end compares GUIDs
    // and would never match the alias itself.
    if (guid.size() == power_ids::scheme_current.size() && ascii_iequals(guid, power_ids::scheme_current)) {
        auto active = run_powercfg(runner, {"/getactivescheme"});
        if (!active) return std::unexpected(active.error());
        const auto guids = extract_plan_guids(*active);
        if (guids.empty()) return std::unexpected("Unable to identify the current power plan");
        target = guids.front();
    } else if (is_guid_text(guid)) {
        // The check at the end is an exact comparison, so a GUID given in upper case has to be
        // lowered here.
        target = ascii_lower(guid);
    } else {
        return std::unexpected("Invalid power plan ID");
    }
    if (auto set = run_powercfg(runner, {"/setactive", target}); !set) return std::unexpected(set.error());
    auto active = run_powercfg(runner, {"/getactivescheme"});
    if (!active) return std::unexpected(active.error());
    const auto guids = extract_plan_guids(*active);
    if (guids.empty() || guids.front() != target) {
        return std::unexpected("Windows did not activate the selected power plan");
    }
    return {};
}

// Can be repeated: a target that is already listed is not copied again, so its settings stay as
// they are. The list is read a second time in either case, since only a listed target counts as
// success. source may be an alias such as SCHEME_MIN, but target is looked up among the extracted
// GUIDs and has to be one itself.
std::expected<void, std::string> duplicate_plan(platform::ProcessRunner& runner, std::string_view source,
                                                std::string_view target) {
    auto listed = run_powercfg(runner, {"/list"});
    if (!listed) return std::unexpected(listed.error());
    if (!contains_guid(extract_plan_guids(*listed), target)) {
        auto duplicated = run_powercfg(runner, {"/duplicatescheme", std::string(source), std::string(target)});
        if (!duplicated) return std::unexpected(duplicated.error());
    }
    auto relisted = run_powercfg(runner, {"/list"});
    if (!relisted) return std::unexpected(relisted.error());
    if (!contains_guid(extract_plan_guids(*relisted), target)) {
        return std::unexpected("Windows did not register the imported power plan");
    }
    return {};
}

// Reduces a name to its letters and digits, so spaces, hyphens and acute accents do not matter:
// "máximo rendimiento" becomes "maximorendimiento". Only the five lower-case acute vowels are
// folded, which is why the caller lowers the name first. The text is decoded character by
// character because each of these vowels takes two bytes in UTF-8.
std::string filter_plan_name_chars(std::string_view lowered) {
    std::string key;
    key.reserve(lowered.size());
    text::Utf8Decoder decoder(lowered);
    while (!decoder.done()) {
        char32_t c = decoder.next();
        switch (c) {
            case U'\u00e1': c = U'a'; break;
            case U'\u00e9': c = U'e'; break;
            case U'\u00ed': c = U'i'; break;
            case U'\u00f3': c = U'o'; break;
            case U'\u00fa': c = U'u'; break;
            default: break;
        }
        if (text::is_alphanumeric(c)) text::append_utf8(key, c);
    }
    return key;
}

// Returns the first match in listing order. The two known GUIDs find a plan that has been renamed,
// and the reduced English and Spanish names find a copy that has a GUID of its own.
std::optional<PowerPlan> find_ultimate_plan(const std::vector<PowerPlan>& plans) {
    for (const PowerPlan& plan : plans) {
        const bool known_id = plan.id.size() == 36 && (ascii_iequals(plan.id, kUltimateCopyGuid) ||
                                                       ascii_iequals(plan.id, kUltimateSourceGuid));
        const std::string key = filter_plan_name_chars(text::to_lower(plan.name));
        if (known_id || key == "ultimateperformance" || key == "maximorendimiento") return plan;
    }
    return std::nullopt;
}

// Reuses or creates the product plan, tunes it and returns its GUID. Activation comes last, so an
// earlier failure returns without switching plans. A plan that was created or partly tuned by then
// stays in Windows, and the next call can pick it up again by its name or GUID.
std::expected<std::string, std::string> create_orvane_pro_plan(PowerContext& context) {
    auto guard = context.plan_lock.lock();
    if (!guard) return std::unexpected(std::string(kPlanLockPoisoned));
    platform::ProcessRunner& runner = context.processes;

    // The fixed GUID is only the default. A listed plan that already has the product name replaces
    // it, so that plan is tuned in place and no second one is made.
    std::string plan(kProductPlanGuid);
    for (const PowerPlan& listed : get_power_plans(runner)) {
        if (ascii_iequals(listed.name, kProductPlanName)) {
            plan = listed.id;
            break;
        }
    }

    // Listed again through run_powercfg because get_power_plans reports no error. Without this, a
    // failed listing would look like a missing plan and start a copy.
    auto listing = run_powercfg(runner, {"/list"});
    if (!listing) return std::unexpected(listing.error());
    if (!contains_guid(extract_plan_guids(*listing), ascii_lower(plan))) {
        std::expected<void, std::string> made;
        // The sources are tried in this order until a copy is registered, so a machine that lacks
        // the first can still use a later one. If all three fail, the text of the last attempt is
        // returned. The initial success value of made never counts, because the loop overwrites
        // it.
        for (std::string_view source :
             {kUltimateSourceGuid, std::string_view("SCHEME_MIN"), std::string_view("SCHEME_BALANCED")}) {
            made = duplicate_plan(runner, source, plan);
            if (made) break;
        }
        if (!made) return std::unexpected(made.error());
    }

    auto named = run_powercfg(
        runner, {"/changename", plan, std::string(kProductPlanName), std::string(kProductPlanDescription)});
    if (!named) return std::unexpected(named.error());

    for (const PlanSetting& setting : kProductSettings) {
        if (auto kept = write_and_check_product_setting(runner, plan, setting); !kept) {
            return std::unexpected(kept.error());
        }
    }
    if (auto idle = write_and_check_idle(runner, plan); !idle) return std::unexpected(idle.error());
    if (auto active = set_power_plan(runner, plan); !active) return std::unexpected(active.error());
    return plan;
}

// Looks for an existing plan before copying, so repeated calls do not pile up copies. The guard
// covers search, copy and activation; without it, two callers could both find nothing and both try
// to create the same target GUID.
std::expected<void, std::string> enable_ultimate_performance(PowerContext& context) {
    auto guard = context.plan_lock.lock();
    if (!guard) return std::unexpected(std::string(kPlanLockPoisoned));
    platform::ProcessRunner& runner = context.processes;
    if (auto found = find_ultimate_plan(get_power_plans(runner))) return set_power_plan(runner, found->id);
    if (auto made = duplicate_plan(runner, kUltimateSourceGuid, kUltimateCopyGuid); !made) return made;
    return set_power_plan(runner, kUltimateCopyGuid);
}

// ---- The active plan ---------------------------------------------------------------------------

std::expected<void, std::string> reactivate_current_plan(platform::ProcessRunner& runner) {
    // Activating the plan that is already active makes Windows apply index values written since
    // the last activation; the value writes alone only store them in the plan.
    auto run = start_powercfg(runner, {"/setactive", std::string(power_ids::scheme_current)});
    if (!run) return std::unexpected(run.error().text());
    // A run that ended with a failing exit code still arrives as a result, so the code has to be
    // tested separately from the start error above.
    if (run->exit_code != 0) return std::unexpected(text::utf8_lossy(run->err));
    return {};
}

// Finds the USB selective suspend value in the text of a whole plan, for use when the direct query
// gives nothing. in_usb limits the search to the USB subgroup, and in_setting skips its lines
// until the wanted header appears. The values gathered from there are judged at the battery line;
// text that ends before that gives false.
bool scan_usb_selective_suspend(std::string_view listing) {
    bool in_usb = false;
    bool in_setting = false;
    std::vector<std::uint32_t> values;
    for (std::string_view line : output_lines(listing)) {
        const std::string lowered = text::to_lower(line);
        if (contains_any(lowered, {"subgroup guid:", "guid de subgrupo:"})) {
            // A new subgroup discards what was gathered, so numbers from another subgroup cannot
            // be taken for USB values.
            values.clear();
            in_setting = false;
            in_usb = lowered.contains("usb");
            continue;
        }
        if (!in_usb) continue;
        // Both a setting heading and the name of the setting have to be on the line. The Spanish
        // heading is cut before its accented letter, so the match does not depend on how that
        // character was decoded.
        const bool header = contains_any(lowered, {"power setting guid:", "guid de configuraci"}) &&
                            contains_any(lowered, {"selective suspend", "selectiv"});
        if (header) {
            values.clear();
        } else if (!in_setting) {
            continue;
        }
        in_setting = true;
        if (auto value = scan_line_value(line)) {
            values.push_back(*value);
        }
        // powercfg prints the mains value before the battery value, so both have been gathered by
        // now; the battery line's own value was added just above. That makes this the place to
        // choose and stop.
        if (contains_any(lowered, {"current dc", "dc actual"}) && !values.empty()) {
            return select_value(values) == 1u;
        }
    }
    return false;
}

AdvancedPowerSettings get_advanced_power_settings(platform::ProcessRunner& runner) {
    AdvancedPowerSettings s;
    // The fallback stands in only for a query without an answer; an answer of 0 is kept.
    const auto read = [&](std::string_view sub, std::string_view setting, std::uint32_t fallback) {
        return query_current_setting(runner, sub, setting).value_or(fallback);
    };
    // The stored timeouts are in seconds while the fields and fallbacks are in minutes, so only
    // the stored value is divided: 1200 becomes 20 and 59 becomes 0.
    const auto minutes = [&](std::string_view sub, std::string_view setting, std::uint32_t fallback) {
        auto seconds = query_current_setting(runner, sub, setting);
        return seconds ? *seconds / 60 : fallback;
    };
    s.processor_min = read(power_ids::sub_processor, "PROCTHROTTLEMIN", 0);
    s.processor_max = read(power_ids::sub_processor, "PROCTHROTTLEMAX", 100);
    s.pcie_link_state = read("SUB_PCIEXPRESS", "ASPM", 0);
    s.disk_timeout = minutes("SUB_DISK", "DISKIDLE", 20);
    s.display_timeout = minutes("SUB_VIDEO", "VIDEOIDLE", 10);
    s.sleep_timeout = minutes(power_ids::sub_sleep, "STANDBYIDLE", 30);
    // The scan of the whole plan runs only when the direct query has no answer. If powercfg cannot
    // be started for it either, the field keeps the default it has in AdvancedPowerSettings.
    if (auto usb = query_current_setting(runner, power_ids::sub_usb_guid, power_ids::usb_selective_suspend_guid)) {
        s.usb_selective_suspend = *usb == 1;
    } else if (auto whole = start_powercfg(runner, {"/q", std::string(power_ids::scheme_current)})) {
        s.usb_selective_suspend = scan_usb_selective_suspend(decode_oem_output(whole->out));
    }
    s.wireless_power_mode = read(power_ids::sub_wireless_guid, power_ids::wireless_mode_guid, 0);
    s.core_parking_min = read(power_ids::sub_processor, "CPMINCORES", 100);
    return s;
}

// sub and set are handed to powercfg as given, and the same number is written for mains and
// battery. The value is not read back: the result is the first refused write or, if there was
// none, the outcome of the re-activation.
std::expected<void, std::string> set_advanced_power_setting(platform::ProcessRunner& runner, std::string_view sub,
                                                            std::string_view set, std::uint32_t value) {
    Writes writes;
    const std::string number = std::to_string(value);
    for (std::string_view flag : {"/SETACVALUEINDEX", "/SETDCVALUEINDEX"}) {
        log::info(kLogTarget, "Executing CMD: powercfg " + std::string(flag) + " SCHEME_CURRENT " + std::string(sub) +
                                  " " + std::string(set) + " " + number);
        writes.run(runner, value_write(flag, power_ids::scheme_current, sub, set, number));
    }
    log::info(kLogTarget, "Executing CMD: powercfg /setactive SCHEME_CURRENT");
    return writes.then(reactivate_current_plan(runner));
}

HybridPowerSettings get_hybrid_power_settings(platform::ProcessRunner& runner) {
    HybridPowerSettings s;
    const auto policy = query_processor_setting(runner, power_ids::hetero_policy_guid);
    s.scheduling_policy = policy.value_or(0);
    // Support is judged by whether the setting answers, not by its value. A stored policy of 0 is
    // supported, while the 0 that stands in for a missing answer is not.
    s.is_supported = policy.has_value();
    s.p_core_boost = query_processor_setting(runner, power_ids::hetero_short_policy_guid).value_or(0);
    s.p_core_max = query_processor_setting(runner, power_ids::procthrottlemax_guid).value_or(100);
    s.e_core_max = query_processor_setting(runner, power_ids::procthrottlemax_guid).value_or(100);
    return s;
}

std::expected<void, std::string> set_hybrid_policy(platform::ProcessRunner& runner, std::uint32_t policy) {
    log::info(kLogTarget, "Executing CMD: powercfg heterogeneous policy = " + std::to_string(policy));
    Writes writes;
    // The second setting gets the policy one step lower: 4 gives 3 and 1 gives 0. The type is
    // unsigned, so 0 is handled apart; subtracting from it would wrap round to 4294967295.
    const std::uint32_t short_policy = policy == 0 ? 0 : policy - 1;
    // Two settings for two power sources make four writes, all of which are tried before the
    // single re-activation.
    for (auto [setting, value] : {std::pair{power_ids::hetero_policy_guid, policy},
                                  std::pair{power_ids::hetero_short_policy_guid, short_policy}}) {
        for (std::string_view flag : {"/SETACVALUEINDEX", "/SETDCVALUEINDEX"}) {
            writes.run(runner, value_write(flag, power_ids::scheme_current, power_ids::sub_processor_guid, setting,
                                           std::to_string(value)));
        }
    }
    return writes.then(reactivate_current_plan(runner));
}

// Writes the rows of kRows to the active plan, activates it again and judges the outcome by what
// can then be read back. A refused write is therefore no error by itself; the core parking minimum
// and, where it is exposed, the idle switch have to show the wanted values at the end.
std::expected<void, std::string> unpark_cores(platform::ProcessRunner& runner) {
    struct Row {
        std::string_view alias;
        std::string_view guid;
        std::string_view value;
    };
    constexpr std::array<Row, 4> kRows{{
        {"CPMINCORES", power_ids::cpmincores_guid, "100"},
        {"CPMAXCORES", power_ids::cpmaxcores_guid, "100"},
        {"PROCTHROTTLEMIN", power_ids::procthrottlemin_guid, "100"},
        {"IDLEDISABLE", power_ids::idledisable_guid, "1"},
    }};
    // Asked once, before the writes, because the answer decides both whether the idle row is
    // written and whether it is checked. A machine without the setting would otherwise fail the
    // check at the end.
    const bool idle_exposed = query_active_processor_setting(runner, "IDLEDISABLE").has_value();
    if (!idle_exposed) {
        log::info(kLogTarget, "unpark: IDLEDISABLE not exposed by this system — parking + min state only");
    }
    for (const Row& row : kRows) {
        if (row.alias == "IDLEDISABLE" && !idle_exposed) continue;
        for (std::string_view flag : {"/SETACVALUEINDEX", "/SETDCVALUEINDEX"}) {
            auto first = start_powercfg(runner, value_write(flag, power_ids::scheme_current, power_ids::sub_processor,
                                                            row.alias, std::string(row.value)));
            // The GUID form is tried when the alias run could not be started or was refused. Its
            // outcome is ignored here because the values are read back after the loop.
            if (!first || first->exit_code != 0) {
                (void)start_powercfg(runner, value_write(flag, power_ids::scheme_current, power_ids::sub_processor_guid,
                                                         row.guid, std::string(row.value)));
            }
            // Describes the alias attempt only: "Some(0)" when it was accepted, "Some(1)" for an
            // exit code of 1 and "None" when it could not be started.
            const std::string status = first ? "Some(" + std::to_string(first->exit_code) + ")" : "None";
            log::info(kLogTarget, "unpark: powercfg " + std::string(flag) + " SUB_PROCESSOR " + std::string(row.alias) +
                                      " " + std::string(row.value) + " (" + status + ")");
        }
    }
    log::info(kLogTarget, "Executing CMD: powercfg /setactive SCHEME_CURRENT");
    (void)start_powercfg(runner, {"/setactive", std::string(power_ids::scheme_current)});

    // An unreadable value becomes 0 and so fails the comparison with 100, which keeps a missing
    // answer from passing as success. The idle check below works the same way with 1.
    const std::uint32_t parking = query_active_processor_setting(runner, "CPMINCORES").value_or(0);
    if (parking != 100) {
        return std::unexpected("Core parking quedó en " + std::to_string(parking) +
                               "% (esperado 100%). ¿La app se ejecuta como administrador?");
    }
    std::string idle_state = "N/A (no soportado)";
    if (idle_exposed) {
        const std::uint32_t idle = query_active_processor_setting(runner, "IDLEDISABLE").value_or(0);
        if (idle != 1) {
            return std::unexpected("No se pudo desactivar el reposo del procesador (IDLEDISABLE=" +
                                   std::to_string(idle) + ", esperado 1)");
        }
        idle_state = "ON";
    }
    log::info(kLogTarget, "unpark_cores: verificado — parking=100%, idle disable=" + idle_state);
    return {};
}

// ---- Start-up and shutdown ---------------------------------------------------------------------

StartupSettings get_startup_settings(PowerContext& context) {
    using platform::Hive;
    StartupSettings s;
    platform::Registry& registry = context.registry;
    if (auto v = read_number(registry, Hive::local_machine, kSessionPowerKey, "HiberbootEnabled"))
        s.fast_startup = *v == 1;
    // Comparing an empty optional with 1u gives false, so an unreadable value shows as off. Fast
    // start-up above differs: without a readable number it keeps the default of StartupSettings.
    s.hibernate = read_number(registry, Hive::local_machine, kPowerKey, "HibernateEnabled") == 1u;
    // Hybrid sleep is a setting of the active power plan, so it comes from powercfg and can change
    // when another plan is activated.
    s.hybrid_sleep = query_current_setting(context.processes, power_ids::sub_sleep, "HYBRIDSLEEP") == 1u;
    s.clear_pagefile_on_shutdown =
        read_number(registry, Hive::local_machine, kMemoryKey, "ClearPageFileAtShutdown") == 1u;
    if (auto value = read_value(registry, Hive::current_user, kKeyboardKey, "InitialKeyboardIndicators")) {
        // The value is text, so it is compared as a whole string and not as a number.
        // set_numlock_on_startup writes "2" for on, which is one of the two spellings accepted
        // here.
        const auto text = value->as_text();
        s.numlock_on_startup = text == "2" || text == "80000002";
    }
    return s;
}

// The administrator hint is attached only when the key cannot be opened. A refused value gives
// "Failed to set HiberbootEnabled: " and the system's text instead. The log line is written only
// after the value has been stored.
std::expected<void, std::string> set_fast_startup(platform::Registry& registry, bool enabled) {
    auto done = write_switch(registry,
                             {platform::Hive::local_machine, kSessionPowerKey, "HiberbootEnabled",
                              "Failed to open registry key: ", ". Are you running as administrator?"},
                             platform::RegValue::dword(enabled ? 1 : 0));
    if (done) log::info(kLogTarget, std::string("Set Fast Startup (HiberbootEnabled) = ") + (enabled ? "1" : "0"));
    return done;
}

// Stores a DWORD of 1 or 0, the form get_startup_settings reads back with read_number.
std::expected<void, std::string> set_clear_pagefile_on_shutdown(platform::Registry& registry, bool enabled) {
    auto done = write_switch(
        registry, {platform::Hive::local_machine, kMemoryKey, "ClearPageFileAtShutdown", "Registry error: ", ""},
        platform::RegValue::dword(enabled ? 1 : 0));
    if (done) log::info(kLogTarget, std::string("Set ClearPageFileAtShutdown = ") + (enabled ? "1" : "0"));
    return done;
}

// Stored as a string, since get_startup_settings reads this value as text. The key is in the
// current user's hive, so the change concerns only the account the program runs under, unlike the
// two machine-wide switches above.
std::expected<void, std::string> set_numlock_on_startup(platform::Registry& registry, bool enabled) {
    auto done = write_switch(
        registry, {platform::Hive::current_user, kKeyboardKey, "InitialKeyboardIndicators", "Registry error: ", ""},
        platform::RegValue::sz(enabled ? "2" : "0"));
    if (done) log::info(kLogTarget, std::string("Set NumLock on startup = ") + (enabled ? "true" : "false"));
    return done;
}

// Hibernation is switched through powercfg, while get_startup_settings reads its state from the
// registry. A powercfg that cannot be started and one that refuses give different texts, and the
// second includes the argument used.
std::expected<void, std::string> set_hibernate(platform::ProcessRunner& runner, bool enabled) {
    const std::string argument = enabled ? "on" : "off";
    log::info(kLogTarget, "Executing CMD: powercfg /hibernate " + argument);
    auto run = start_powercfg(runner, {"/hibernate", argument});
    if (!run) return std::unexpected("Failed to run powercfg: " + run.error().text());
    if (run->exit_code == 0) return {};
    // powercfg explains a refusal on standard output as often as on standard error.
    std::string detail = text::utf8_lossy(run->err);
    // Standard error is preferred. If it holds nothing but white space, the trimmed standard
    // output takes its place, decoded from the OEM code page. Only when both are blank does the
    // general text below appear, so the message never ends without a reason.
    if (text::trim(detail).empty()) detail = std::string(text::trim(decode_oem_output(run->out)));
    if (detail.empty()) detail = "Windows rejected the power plan operation";
    return std::unexpected("powercfg /hibernate " + argument + " failed: " + detail);
}

// Writes the setting for mains and battery in the active plan only; other plans keep their own
// value. Both writes are tried, and the first refusal is returned even if the re-activation
// succeeds.
std::expected<void, std::string> set_hybrid_sleep(platform::ProcessRunner& runner, bool enabled) {
    Writes writes;
    for (std::string_view flag : {"/SETACVALUEINDEX", "/SETDCVALUEINDEX"}) {
        writes.run(runner, value_write(flag, power_ids::scheme_current, power_ids::sub_sleep, "HYBRIDSLEEP",
                                       enabled ? "1" : "0"));
    }
    return writes.then(reactivate_current_plan(runner));
}

// ---- Replies -----------------------------------------------------------------------------------

constexpr auto describe(json::tag<PowerPlan>) {
    using json::field;
    // The quoted names are the keys of the JSON reply, so changing one changes what the receiver
    // of the reply sees, even if the C++ member keeps its name. The same holds for the three
    // descriptions below.
    return json::record<PowerPlan>("PowerPlan", field("id", &PowerPlan::id), field("name", &PowerPlan::name),
                                   field("is_active", &PowerPlan::is_active), field("cpu_min", &PowerPlan::cpu_min),
                                   field("cpu_max", &PowerPlan::cpu_max), field("boost", &PowerPlan::boost),
                                   field("sleep_timeout", &PowerPlan::sleep_timeout));
}

constexpr auto describe(json::tag<AdvancedPowerSettings>) {
    using json::field;
    using S = AdvancedPowerSettings;
    return json::record<S>(
        "AdvancedPowerSettings", field("processor_min", &S::processor_min), field("processor_max", &S::processor_max),
        field("pcie_link_state", &S::pcie_link_state), field("disk_timeout", &S::disk_timeout),
        field("display_timeout", &S::display_timeout), field("sleep_timeout", &S::sleep_timeout),
        field("usb_selective_suspend", &S::usb_selective_suspend),
        field("wireless_power_mode", &S::wireless_power_mode), field("core_parking_min", &S::core_parking_min));
}

constexpr auto describe(json::tag<HybridPowerSettings>) {
    using json::field;
    using S = HybridPowerSettings;
    return json::record<S>("HybridPowerSettings", field("scheduling_policy", &S::scheduling_policy),
                           field("p_core_boost", &S::p_core_boost), field("e_core_max", &S::e_core_max),
                           field("p_core_max", &S::p_core_max), field("is_supported", &S::is_supported));
}

constexpr auto describe(json::tag<StartupSettings>) {
    using json::field;
    using S = StartupSettings;
    return json::record<S>("StartupSettings", field("fast_startup", &S::fast_startup),
                           field("hibernate", &S::hibernate), field("hybrid_sleep", &S::hybrid_sleep),
                           field("clear_pagefile_on_shutdown", &S::clear_pagefile_on_shutdown),
                           field("numlock_on_startup", &S::numlock_on_startup));
}

// These four functions have to stay below the describe overloads: their return types are deduced,
// so each must be defined before json::to_json makes use of it.
std::string power_plans_json(const std::vector<PowerPlan>& plans) { return json::to_json(plans); }
std::string advanced_power_settings_json(const AdvancedPowerSettings& settings) { return json::to_json(settings); }
std::string hybrid_power_settings_json(const HybridPowerSettings& settings) { return json::to_json(settings); }
std::string startup_settings_json(const StartupSettings& settings) { return json::to_json(settings); }

}  // namespace od::tweaks
