#pragma once
// Process priorities: the class of a running process, and a lasting rule per executable that
// Windows applies to every later start of it (the CpuPriorityClass value under the executable's
// Image File Execution Options key).
//
// Before the program first changes a rule it saves what was there in a backup record under its
// own key (ProcessPriorityBackups), together with the running instances it changed, so that a
// restore puts back exactly what was found. A rule that holds neither what the program wrote nor
// what it found is somebody else's change: it is never overwritten and blocks further lasting
// changes of that executable until it is changed back.
//
// Sets and restores run under one process-wide lock that a failure inside leaves broken for
// good; the list takes no lock and may show the state between two writes of one operation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "platform/process_list.h"
#include "platform/registry.h"
#include "records/record.h"
#include "base/text.h"

namespace od::platform {
class Environment;
}  // namespace od::platform

namespace od::tweaks {

enum class Priority { low, below_normal, normal, above_normal, high };

constexpr auto describe(json::tag<Priority>) {
    return json::enumeration<Priority>("Priority", {{Priority::low, "low"},
                                                    {Priority::below_normal, "below_normal"},
                                                    {Priority::normal, "normal"},
                                                    {Priority::above_normal, "above_normal"},
                                                    {Priority::high, "high"}});
}

// The class SetPriorityClass takes for a level, and the CpuPriorityClass number a rule holds.
std::uint32_t windows_class(Priority level);
std::uint32_t cpu_priority_number(Priority level);
// Only the five classes of the levels give a level; real-time and anything else none.
std::optional<Priority> priority_from_class(std::uint32_t value);

// A registry value as saved: its type code and its bytes.
struct Raw {
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Raw&, const Raw&) = default;
};

// A rule value gives a level only as a REG_DWORD of exactly 4 bytes holding 1, 2, 3, 5 or 6.
std::optional<Priority> priority_from_rule(const std::optional<Raw>& value);

// One running instance that a lasting change altered, identified by id and creation time.
struct LiveBackup {
    std::uint32_t pid = 0;
    std::string createdAt;
    std::string path;
    std::uint32_t priority_class = 0;  // before the program first changed it
    std::uint32_t appliedClass = 0;    // the one the program set last
    friend bool operator==(const LiveBackup&, const LiveBackup&) = default;
};

struct Backup {
    std::string executable;  // the validated lower-case name, also the catalogue value's name
    std::optional<Raw> original;
    std::uint32_t applied = 0;
    std::optional<Raw> acceptedPrevious;
    std::vector<LiveBackup> live;
    friend bool operator==(const Backup&, const Backup&) = default;
};

struct LiveEntry {
    std::uint32_t pid = 0;
    std::optional<std::string> createdAt;
    std::string name;
    std::optional<std::string> path;
    std::optional<Priority> priority;
    std::optional<std::uint32_t> priorityRaw;
    std::optional<std::string> blockedReason;
    std::optional<Priority> persistent;
    friend bool operator==(const LiveEntry&, const LiveEntry&) = default;
};

struct PriorityRule {
    std::string executable;
    std::optional<Priority> priority;
    bool externallyChanged = false;
    friend bool operator==(const PriorityRule&, const PriorityRule&) = default;
};

struct PriorityList {
    std::vector<LiveEntry> processes;
    std::vector<PriorityRule> rules;
    friend bool operator==(const PriorityList&, const PriorityList&) = default;
};

struct PriorityRestore {
    PriorityList snapshot;
    std::vector<std::string> warnings;
};

constexpr auto describe(json::tag<Raw>) {
    using json::field;
    return json::record<Raw>("Raw", field("kind", &Raw::kind), field("bytes", &Raw::bytes));
}
constexpr auto describe(json::tag<LiveBackup>) {
    using json::field;
    return json::record<LiveBackup>("LiveBackup", field("pid", &LiveBackup::pid),
                                    field("createdAt", &LiveBackup::createdAt), field("path", &LiveBackup::path),
                                    field("class", &LiveBackup::priority_class),
                                    field("appliedClass", &LiveBackup::appliedClass));
}
constexpr auto describe(json::tag<Backup>) {
    using json::field;
    return json::record<Backup>("Backup", field("executable", &Backup::executable),
                                field("original", &Backup::original), field("applied", &Backup::applied),
                                field("acceptedPrevious", &Backup::acceptedPrevious), field("live", &Backup::live));
}
constexpr auto describe(json::tag<LiveEntry>) {
    using json::field;
    return json::record<LiveEntry>(
        "LiveEntry", field("pid", &LiveEntry::pid), field("createdAt", &LiveEntry::createdAt),
        field("name", &LiveEntry::name), field("path", &LiveEntry::path), field("priority", &LiveEntry::priority),
        field("priorityRaw", &LiveEntry::priorityRaw), field("blockedReason", &LiveEntry::blockedReason),
        field("persistent", &LiveEntry::persistent));
}
constexpr auto describe(json::tag<PriorityRule>) {
    using json::field;
    return json::record<PriorityRule>("PriorityRule", field("executable", &PriorityRule::executable),
                                      field("priority", &PriorityRule::priority),
                                      field("externallyChanged", &PriorityRule::externallyChanged));
}
constexpr auto describe(json::tag<PriorityList>) {
    using json::field;
    return json::record<PriorityList>("PriorityList", field("processes", &PriorityList::processes),
                                      field("rules", &PriorityList::rules));
}
constexpr auto describe(json::tag<PriorityRestore>) {
    using json::field;
    return json::record<PriorityRestore>("PriorityRestore", field("snapshot", &PriorityRestore::snapshot),
                                         field("warnings", &PriorityRestore::warnings));
}

inline constexpr std::string_view kRuleBaseKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
inline constexpr std::string_view kRuleValueName = "CpuPriorityClass";
inline constexpr std::string_view kBackupKey = "SOFTWARE\\OrvaneZuzud\\ProcessPriorityBackups";
inline constexpr std::size_t kMaxBackupRecords = 256;
inline constexpr std::size_t kMaxBackupBytes = 131072;
inline constexpr std::size_t kMaxLiveInstances = 128;
inline constexpr std::size_t kMaxListedProcesses = 2048;

// "...\Image File Execution Options\<executable>\PerfOptions"
std::string rule_key_path(std::string_view executable);

using text::ascii_lower;

// Every executable name that enters the module passes here: the lowered name, or why not.
std::expected<std::string, std::string> validate_executable_name(std::string_view name);

std::expected<std::optional<Raw>, std::string> read_priority_rule(platform::Registry& registry,
                                                                  std::string_view executable);
// Without a value the rule is removed; keys are never deleted and a missing one is not created.
std::expected<void, std::string> write_priority_rule(platform::Registry& registry, std::string_view executable,
                                                     const std::optional<Raw>& value);
Raw dword_rule_value(std::uint32_t number);
std::expected<platform::RegValue, std::string> registry_value_from_raw(const Raw& raw);
// Whether the rule now in place is one the program produced or accepted for this record.
bool value_matches_priority_rule(const std::optional<Raw>& current, const Backup& record);

// The whole catalogue or the first failure: nothing is repaired or skipped.
std::expected<std::vector<Backup>, std::string> read_priority_backups(platform::Registry& registry);
const Backup* find_rule_by_executable(const std::vector<Backup>& records, std::string_view executable);
// Written and flushed, so a rule is only ever changed on the strength of a durable backup.
std::expected<void, std::string> write_priority_backup(platform::Registry& registry, const Backup& record);
std::expected<void, std::string> delete_priority_backup(platform::Registry& registry, std::string_view executable);
// The first saved instance of that id and creation time (both compared exactly), or none.
LiveBackup* find_live_entry(std::vector<LiveBackup>& live, std::uint32_t pid, std::string_view createdAt);

// What the priority operations work with.
struct PriorityContext {
    platform::Registry& registry;
    platform::ProcessList& processes;
    platform::Environment& environment;
};

struct InspectedProcess {
    std::string path;
    std::string createdAt;
    std::unique_ptr<platform::OpenedProcess> handle;
    std::uint32_t priorityClass = 0;
};

// Opens one process and tells whether it may be configured, in an order that decides the text
// shown: protected ids and the program itself, access, critical processes, the executable's
// name, then the Windows folder.
std::expected<InspectedProcess, std::string> inspect_process(const PriorityContext& context, std::uint32_t pid,
                                                             bool write);
std::expected<void, std::string> set_priority_class_verified(platform::OpenedProcess& process, Priority level);
// At most 2,048 processes: accessible ones first, then by ASCII-lowered name and id.
std::expected<PriorityList, std::string> process_priority_list(const PriorityContext& context);

using PriorityLock = PoisonMutex<>;
// The one lock of this process that serialises sets and restores.
PriorityLock& priority_operation_lock();

std::expected<PriorityList, std::string> set_process_priority(const PriorityContext& context, PriorityLock& lock,
                                                              std::uint32_t pid, std::string_view createdAt,
                                                              Priority level, bool persistent);
std::expected<PriorityRestore, std::string> process_priority_restore(const PriorityContext& context, PriorityLock& lock,
                                                                     std::string_view executable);

}  // namespace od::tweaks
