/*
 * Turns an uninstaller's exit code into an outcome, converts programs and outcomes to and from
 * JSON, and keeps a ledger of pending uninstalls in the current user's registry. outcome_of builds
 * the outcome and needs_ledger tells whether it belongs in the ledger. record_pending reads the
 * stored list, replaces one record and writes the whole list back, while load_ledger only reads.
 * Both take the same mutex around load_unlocked, and a stored list counts only for the boot time
 * it was saved with.
 */
#include "programs/managed_uninstall_outcome.h"

#include <mutex>
#include <utility>

#include "platform/files.h"
#include "records/record.h"

namespace od::programs {

// The field names must match the properties the inventory script writes. That script leaves out
// isOrphaned and noUninstaller, which is why they need defaults here.
constexpr auto describe(json::tag<InstalledProgram>) {
    using json::field;
    using P = InstalledProgram;
    return json::record<P>(
        "InstalledProgram", field("key", &P::key), field("displayName", &P::displayName),
        field("publisher", &P::publisher).with_default(), field("installLocation", &P::installLocation).with_default(),
        field("uninstallString", &P::uninstallString).with_default(),
        field("quietUninstallString", &P::quietUninstallString).with_default(),
        field("displayIcon", &P::displayIcon).with_default(), field("installDate", &P::installDate).with_default(),
        field("displayVersion", &P::displayVersion).with_default(),
        field("estimatedSizeKb", &P::estimatedSizeKb).with_default(),
        field("isOrphaned", &P::isOrphaned).with_default(), field("noUninstaller", &P::noUninstaller).with_default());
}

// These names are also stored inside each Pending record, so renaming one affects reading a ledger
// saved earlier in the same boot.
constexpr auto describe(json::tag<ManagedUninstallOutcome>) {
    using json::field;
    using O = ManagedUninstallOutcome;
    return json::record<O>("ManagedUninstallOutcome", field("exitCode", &O::exitCode),
                           field("rebootRequired", &O::rebootRequired), field("restartInitiated", &O::restartInitiated),
                           field("registrationRemoved", &O::registrationRemoved),
                           field("canScanLeftovers", &O::canScanLeftovers));
}

constexpr auto describe(json::tag<Pending>) {
    using json::field;
    return json::record<Pending>("Pending", field("install_location", &Pending::install_location),
                                 field("outcome", &Pending::outcome));
}

std::expected<std::vector<InstalledProgram>, std::string> read_installed_programs(std::string_view text) {
    return json::from_text<std::vector<InstalledProgram>>(text);
}

std::string installed_programs_json(const std::vector<InstalledProgram>& programs) { return json::to_json(programs); }

std::string outcome_json(const ManagedUninstallOutcome& outcome) { return json::to_json(outcome); }

std::string pending_list_json(const std::vector<Pending>& records) { return json::to_json(records); }

std::expected<std::vector<Pending>, std::string> read_pending_list(std::string_view text) {
    return json::from_text<std::vector<Pending>>(text);
}

// Windows Installer's success codes: 0 is plain success, 3010 needs a restart, 1641 has already
// started one. Others, such as 1602 for a cancelled run, are not success.
bool is_success_exit(std::int32_t code) { return code == 0 || code == 1641 || code == 3010; }

// For example, 3010 with the registration removed gives rebootRequired true, restartInitiated
// false and canScanLeftovers false; 1641 sets both restart flags.
ManagedUninstallOutcome outcome_of(std::int32_t exit_code, bool registration_removed) {
    ManagedUninstallOutcome o;
    o.exitCode = exit_code;
    o.rebootRequired = exit_code == 3010 || exit_code == 1641;
    o.restartInitiated = exit_code == 1641;
    o.registrationRemoved = registration_removed;
    // Files that an installer can only remove at the restart may still be present, so a scan
    // before it would report them as leftovers. The exit code's success plays no part here.
    o.canScanLeftovers = registration_removed && !o.rebootRequired;
    return o;
}

// For a result of outcome_of this is the exact opposite of canScanLeftovers: an uninstall is
// either ready for the scan or kept as pending.
bool needs_ledger(const ManagedUninstallOutcome& outcome) {
    return outcome.rebootRequired || !outcome.registrationRemoved;
}

namespace {

// Read, change and write of the ledger happen as one step.
std::mutex& ledger_lock() {
    static std::mutex m;
    return m;
}

// The caller must hold ledger_lock(). An empty list means nothing is pending for this boot; an
// error means the ledger may hold records that could not be read, and record_pending then stops
// instead of overwriting them.
std::expected<std::vector<Pending>, std::string> load_unlocked(platform::Registry& registry,
                                                               std::string_view boot_time) {
    using platform::Hive;
    auto key = registry.open(Hive::current_user, kLedgerKey, platform::key_access::read);
    if (!key) {
        if (key.error().not_found()) return std::vector<Pending>{};
        return std::unexpected(std::string(kLedgerUnavailable));
    }
    const auto version = (*key)->get_value("Version");
    const auto boot = (*key)->get_value("BootTime");
    // A missing or unreadable Version or BootTime counts as a mismatch. The boot time is compared
    // as exact text, so callers must pass the same form when saving and loading; after a restart
    // the old records no longer count.
    if (!version || version->as_dword() != kLedgerVersion || !boot || boot->as_string() != boot_time) {
        return std::vector<Pending>{};
    }
    auto records = (*key)->get_value("Records");
    if (!records) {
        if (records.error().not_found()) return std::vector<Pending>{};
        return std::unexpected(std::string(kLedgerUnavailable));
    }
    auto text = records->as_string();
    if (!text) return std::unexpected(std::string(kLedgerUnavailable));
    auto list = read_pending_list(*text);
    if (!list) return std::unexpected(std::string(kLedgerUnavailable));
    return list;
}

}  // namespace

std::expected<std::vector<Pending>, std::string> load_ledger(platform::Registry& registry, std::string_view boot_time) {
    std::lock_guard lock(ledger_lock());
    return load_unlocked(registry, boot_time);
}

std::expected<void, std::string> record_pending(platform::Registry& registry, std::string_view boot_time,
                                                Pending record) {
    std::lock_guard lock(ledger_lock());
    // load_ledger would lock the same mutex again, which std::mutex does not allow on one thread.
    auto records = load_unlocked(registry, boot_time);
    if (!records) return std::unexpected(records.error());
    // Keeps one record per install folder: a repeated uninstall replaces the earlier outcome. This
    // has to precede the push_back, which moves record away.
    std::erase_if(*records, [&](const Pending& p) {
        return platform::winpath::same_path(p.install_location, record.install_location);
    });
    records->push_back(std::move(record));
    const std::string text = pending_list_json(*records);
    // The size is checked before the key is opened for writing, so a list that is too large leaves
    // the stored ledger as it was. A text of exactly kLedgerCap bytes still fits.
    if (text.size() > kLedgerCap) return std::unexpected(std::string(kLedgerTooLarge));

    using platform::Hive;
    using platform::RegValue;
    auto key = registry.create(Hive::current_user, kLedgerKey, platform::key_access::all);
    auto fail = [](const platform::OsError& e) { return std::unexpected(std::string(kLedgerSaveFailed) + e.text()); };
    if (!key) return fail(key.error());
    // All three values are written each time, because the loaded list may be empty just because
    // the stored version or boot time differed. The first failed write ends the call with the
    // system's error text.
    if (auto w = (*key)->set_value("Version", RegValue::dword(kLedgerVersion)); !w) return fail(w.error());
    if (auto w = (*key)->set_value("BootTime", RegValue::sz(boot_time)); !w) return fail(w.error());
    if (auto w = (*key)->set_value("Records", RegValue::sz(text)); !w) return fail(w.error());
    return {};
}

}  // namespace od::programs
