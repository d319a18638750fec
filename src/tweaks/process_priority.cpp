#include "tweaks/process_priority.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "platform/environment.h"

namespace od::tweaks {
namespace {

using platform::OsError;
using platform::RegType;
using platform::RegValue;
namespace key_access = platform::key_access;

constexpr std::uint32_t kHighestRegType = 11;
constexpr std::size_t kMaxRawBytes = 4096;

struct LevelRow {
    Priority level;
    std::uint32_t windows_class;
    std::uint32_t number;
};

constexpr std::array<LevelRow, 5> kLevels{{
    {Priority::low, platform::priority_class::idle, 1},
    {Priority::below_normal, platform::priority_class::below_normal, 5},
    {Priority::normal, platform::priority_class::normal, 2},
    {Priority::above_normal, platform::priority_class::above_normal, 6},
    {Priority::high, platform::priority_class::high, 3},
}};

constexpr std::array<std::string_view, 21> kRefusedNames{
    "smss.exe",       "csrss.exe",       "lsass.exe",
    "system.exe",     "registry.exe",    "wininit.exe",
    "services.exe",   "winlogon.exe",    "svchost.exe",
    "explorer.exe",   "rundll32.exe",    "dllhost.exe",
    "pwsh.exe",       "msmpeng.exe",     "dwm.exe",
    "cmd.exe",        "fontdrvhost.exe", "sihost.exe",
    "powershell.exe", "taskhostw.exe",   "securityhealthservice.exe",
};

const LevelRow& row_of(Priority level) {
    for (const auto& row : kLevels) {
        if (row.level == level) return row;
    }
    return kLevels[2];
}

Raw raw_of(const RegValue& value) { return Raw{static_cast<std::uint32_t>(value.type), value.data}; }

std::optional<std::uint32_t> dword_of(const std::optional<Raw>& value) {
    if (!value || value->kind != static_cast<std::uint32_t>(RegType::dword) || value->bytes.size() != 4) {
        return std::nullopt;
    }
    const auto& b = value->bytes;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// The part after the last separator; Windows takes either slash.
std::string_view file_name_of(std::string_view path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string with_error(std::string_view context, const OsError& error) {
    return std::string(context) + ": " + error.text();
}

bool name_character_allowed(char32_t c) {
    return c == U' ' || c == U'-' || c == U'.' || c == U'_' || text::is_alphanumeric(c);
}

LiveEntry blocked_row(const platform::ProcessEntry& entry, std::string reason) {
    LiveEntry row;
    row.pid = entry.pid;
    row.name = entry.name;
    row.blockedReason = std::move(reason);
    return row;
}

}  // namespace

std::uint32_t windows_class(Priority level) { return row_of(level).windows_class; }
std::uint32_t cpu_priority_number(Priority level) { return row_of(level).number; }

std::optional<Priority> priority_from_class(std::uint32_t value) {
    for (const auto& row : kLevels) {
        if (row.windows_class == value) return row.level;
    }
    return std::nullopt;
}

std::optional<Priority> priority_from_rule(const std::optional<Raw>& value) {
    const auto number = dword_of(value);
    if (!number) return std::nullopt;
    for (const auto& row : kLevels) {
        if (row.number == *number) return row.level;
    }
    return std::nullopt;
}

std::string rule_key_path(std::string_view executable) {
    std::string path(kRuleBaseKey);
    path += '\\';
    path += executable;
    path += "\\PerfOptions";
    return path;
}

std::expected<std::string, std::string> validate_executable_name(std::string_view name) {
    static constexpr std::string_view form_text = "Select a valid executable name, without a path or arguments";
    std::string lowered = ascii_lower(name);
    bool ok = lowered.size() >= 5 && lowered.size() <= 128 && lowered.ends_with(".exe") &&
              lowered.find("..") == std::string::npos && lowered.front() != ' ' && lowered.front() != '.';
    // An ill-formed byte decodes as U+FFFD, which is no letter or digit.
    for (text::Utf8Decoder decoder(lowered); ok && !decoder.done();) ok = name_character_allowed(decoder.next());
    if (!ok) return std::unexpected(std::string(form_text));
    if (std::ranges::find(kRefusedNames, std::string_view(lowered)) != kRefusedNames.end()) {
        return std::unexpected(std::string("Windows system processes and shared hosts cannot be configured here"));
    }
    return lowered;
}

std::expected<std::optional<Raw>, std::string> read_priority_rule(platform::Registry& registry,
                                                                  std::string_view executable) {
    auto key = registry.open(platform::Hive::local_machine, rule_key_path(executable), key_access::read);
    if (!key) {
        if (key.error().code == platform::kErrorFileNotFound) return std::optional<Raw>();
        return std::unexpected(key.error().text());
    }
    auto value = (*key)->get_value(kRuleValueName);
    if (!value) {
        if (value.error().code == platform::kErrorFileNotFound) return std::optional<Raw>();
        return std::unexpected(value.error().text());
    }
    if (static_cast<std::uint32_t>(value->type) > kHighestRegType) {
        return std::unexpected(platform::os_error(platform::kErrorBadFileType).text());
    }
    return std::optional<Raw>(raw_of(*value));
}

std::expected<void, std::string> write_priority_rule(platform::Registry& registry, std::string_view executable,
                                                     const std::optional<Raw>& value) {
    const std::string path = rule_key_path(executable);
    if (value) {
        auto key = registry.create(platform::Hive::local_machine, path, key_access::read_write);
        if (!key) return std::unexpected("Administrator rights are required: " + key.error().text());
        auto data = registry_value_from_raw(*value);
        if (!data) return std::unexpected(std::move(data.error()));
        if (auto set = (*key)->set_value(kRuleValueName, *data); !set) return std::unexpected(set.error().text());
        return {};
    }
    auto key = registry.open(platform::Hive::local_machine, path, key_access::set_value);
    if (!key) {
        if (key.error().code == platform::kErrorFileNotFound) return {};
        return std::unexpected(key.error().text());
    }
    if (auto removed = (*key)->delete_value(kRuleValueName);
        !removed && removed.error().code != platform::kErrorFileNotFound) {
        return std::unexpected(removed.error().text());
    }
    return {};
}

Raw dword_rule_value(std::uint32_t number) {
    return Raw{static_cast<std::uint32_t>(RegType::dword),
               {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

std::expected<RegValue, std::string> registry_value_from_raw(const Raw& raw) {
    if (raw.kind > kHighestRegType) return std::unexpected(std::string("Unsupported original registry type"));
    if (raw.bytes.size() > kMaxRawBytes) {
        return std::unexpected(std::string("Original registry value exceeds the backup limit"));
    }
    return RegValue::raw(static_cast<RegType>(raw.kind), raw.bytes);
}

bool value_matches_priority_rule(const std::optional<Raw>& current, const Backup& record) {
    if (const auto number = dword_of(current); number && *number == record.applied) return true;
    if (!current) return !record.acceptedPrevious || !record.original;
    return current == record.acceptedPrevious || current == record.original;
}

std::expected<std::vector<Backup>, std::string> read_priority_backups(platform::Registry& registry) {
    std::vector<Backup> records;
    auto key = registry.open(platform::Hive::local_machine, kBackupKey, key_access::read);
    if (!key) {
        if (key.error().code == platform::kErrorFileNotFound) return records;
        return std::unexpected(key.error().text());
    }
    auto values = (*key)->values();
    if (!values) return std::unexpected(values.error().text());
    for (const auto& [name, value] : *values) {
        const auto type = value.type;
        if (type != RegType::sz && type != RegType::expand_sz && type != RegType::multi_sz) {
            return std::unexpected(platform::os_error(platform::kErrorBadFileType).text());
        }
        const std::string data = value.as_text().value_or(std::string());
        if (data.size() > kMaxBackupBytes || records.size() >= kMaxBackupRecords) {
            return std::unexpected(std::string("Priority backup catalog exceeds its limit"));
        }
        auto record = json::from_text<Backup>(data);
        if (!record) return std::unexpected(std::string("Priority backup is invalid; preserve it for recovery"));
        auto validated = validate_executable_name(record->executable);
        if (!validated) return std::unexpected(std::move(validated.error()));
        if (*validated != name) return std::unexpected(std::string("Priority backup identity mismatch"));
        records.push_back(std::move(*record));
    }
    return records;
}

const Backup* find_rule_by_executable(const std::vector<Backup>& records, std::string_view executable) {
    for (const auto& record : records) {
        if (record.executable == executable) return &record;
    }
    return nullptr;
}

std::expected<void, std::string> write_priority_backup(platform::Registry& registry, const Backup& record) {
    const std::string text = json::to_json(record);
    if (text.size() > kMaxBackupBytes) {
        return std::unexpected(std::string("Priority backup exceeds its size limit; no priority was changed"));
    }
    auto key = registry.create(platform::Hive::local_machine, kBackupKey, key_access::read_write);
    if (!key) return std::unexpected("Administrator rights are required: " + key.error().text());
    if (auto set = (*key)->set_value(record.executable, RegValue::sz(text)); !set) {
        return std::unexpected(set.error().text());
    }
    if (auto flushed = (*key)->flush(); !flushed) {
        return std::unexpected("Could not flush the original priority backup (" + flushed.error().text() +
                               "); no priority was changed");
    }
    return {};
}

std::expected<void, std::string> delete_priority_backup(platform::Registry& registry, std::string_view executable) {
    auto key = registry.open(platform::Hive::local_machine, kBackupKey, key_access::set_value);
    if (!key) return std::unexpected(key.error().text());
    if (auto removed = (*key)->delete_value(executable); !removed) return std::unexpected(removed.error().text());
    return {};
}

LiveBackup* find_live_entry(std::vector<LiveBackup>& live, std::uint32_t pid, std::string_view createdAt) {
    for (auto& entry : live) {
        if (entry.pid == pid && entry.createdAt == createdAt) return &entry;
    }
    return nullptr;
}

std::expected<InspectedProcess, std::string> inspect_process(const PriorityContext& context, std::uint32_t pid,
                                                             bool write) {
    if (pid < 5 || pid == context.processes.own_pid()) {
        return std::unexpected(std::string("This process is protected"));
    }
    auto opened = context.processes.open(pid, write);
    if (!opened) {
        return std::unexpected(with_error(
            "Cannot access this process; it may have exited or require administrator rights", opened.error()));
    }
    auto& process = **opened;
    if (auto critical = process.is_critical(); !critical || *critical) {
        return std::unexpected(std::string("Critical or protected process"));
    }
    auto path = process.image_path();
    if (!path) return std::unexpected(with_error("Cannot identify the process executable", path.error()));
    const auto file_name = file_name_of(*path);
    if (file_name.empty()) return std::unexpected(std::string("Invalid executable path"));
    if (auto validated = validate_executable_name(file_name); !validated) {
        return std::unexpected(std::move(validated.error()));
    }
    const auto windows_dir = context.environment.get("SystemRoot");
    if (!windows_dir || !text::is_valid_utf8(*windows_dir)) {
        return std::unexpected(std::string("Windows directory is unavailable"));
    }
    std::string prefix = ascii_lower(*windows_dir);
    while (prefix.ends_with('\\')) prefix.pop_back();
    prefix += '\\';
    if (ascii_lower(*path).starts_with(prefix)) {
        return std::unexpected(std::string("Windows system executables cannot be configured here"));
    }
    auto created = process.creation_time();
    if (!created) return std::unexpected(with_error("Cannot identify the process instance", created.error()));
    auto current = process.priority_class();
    if (!current) return std::unexpected(with_error("Cannot read current priority", current.error()));
    return InspectedProcess{std::move(*path), std::to_string(*created), std::move(*opened), *current};
}

std::expected<void, std::string> set_priority_class_verified(platform::OpenedProcess& process, Priority level) {
    const std::uint32_t wanted = windows_class(level);
    if (auto set = process.set_priority_class(wanted); !set) {
        return std::unexpected(with_error("Windows refused the priority change", set.error()));
    }
    if (auto now = process.priority_class(); !now || *now != wanted) {
        return std::unexpected(std::string("Windows did not retain the requested priority"));
    }
    return {};
}

std::expected<PriorityList, std::string> process_priority_list(const PriorityContext& context) {
    auto records = read_priority_backups(context.registry);
    if (!records) return std::unexpected(std::move(records.error()));
    PriorityList list;
    list.rules.reserve(records->size());
    for (const auto& record : *records) {
        auto rule = read_priority_rule(context.registry, record.executable);
        if (!rule) return std::unexpected(std::move(rule.error()));
        list.rules.push_back(
            PriorityRule{record.executable, priority_from_rule(*rule), !value_matches_priority_rule(*rule, record)});
    }

    auto entries = context.processes.snapshot(kMaxListedProcesses);
    if (!entries) return std::unexpected(with_error("Cannot list processes", entries.error()));
    list.processes.reserve(entries->size());
    for (const auto& entry : *entries) {
        auto inspected = inspect_process(context, entry.pid, false);
        if (!inspected) {
            list.processes.push_back(blocked_row(entry, std::move(inspected.error())));
            continue;
        }
        auto rule = read_priority_rule(context.registry, ascii_lower(entry.name));
        if (!rule) return std::unexpected(std::move(rule.error()));
        LiveEntry row;
        row.pid = entry.pid;
        row.createdAt = std::move(inspected->createdAt);
        row.name = entry.name;
        row.path = std::move(inspected->path);
        row.priority = priority_from_class(inspected->priorityClass);
        row.priorityRaw = inspected->priorityClass;
        row.persistent = priority_from_rule(*rule);
        list.processes.push_back(std::move(row));
    }

    // Lowered once per row rather than once per comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(list.processes.size());
    for (std::size_t i = 0; i < list.processes.size(); ++i) keys.emplace_back(ascii_lower(list.processes[i].name), i);
    std::ranges::stable_sort(keys, [&](const auto& a, const auto& b) {
        const auto& ra = list.processes[a.second];
        const auto& rb = list.processes[b.second];
        const bool blocked_a = ra.blockedReason.has_value();
        const bool blocked_b = rb.blockedReason.has_value();
        if (blocked_a != blocked_b) return !blocked_a;
        if (a.first != b.first) return a.first < b.first;
        return ra.pid < rb.pid;
    });
    std::vector<LiveEntry> sorted;
    sorted.reserve(keys.size());
    for (const auto& key : keys) sorted.push_back(std::move(list.processes[key.second]));
    list.processes = std::move(sorted);
    return list;
}

PriorityLock& priority_operation_lock() {
    static PriorityLock lock;
    return lock;
}

namespace {

constexpr std::string_view kLockBroken = "Priority operation is unavailable";

bool holds_dword(const std::optional<Raw>& value, std::uint32_t number) {
    const auto held = dword_of(value);
    return held && *held == number;
}

std::expected<PriorityList, std::string> set_locked(const PriorityContext& context, std::uint32_t pid,
                                                    std::string_view createdAt, Priority level, bool persistent) {
    const std::uint32_t number = cpu_priority_number(level);
    const std::uint32_t wanted = windows_class(level);

    auto inspected = inspect_process(context, pid, true);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    auto& process = *inspected->handle;
    const std::uint32_t before = inspected->priorityClass;
    if (inspected->createdAt != createdAt) {
        return std::unexpected(std::string("The process restarted. Refresh the list before applying a priority"));
    }
    const auto file_name = file_name_of(inspected->path);
    if (file_name.empty()) return std::unexpected(std::string("Invalid executable"));
    auto executable = validate_executable_name(file_name);
    if (!executable) return std::unexpected(std::move(executable.error()));

    auto current = read_priority_rule(context.registry, *executable);
    if (!current) return std::unexpected(std::move(current.error()));
    auto records = read_priority_backups(context.registry);
    if (!records) return std::unexpected(std::move(records.error()));
    const Backup* found = find_rule_by_executable(*records, *executable);

    if (persistent) {
        if (found && !value_matches_priority_rule(*current, *found)) {
            return std::unexpected(
                std::string("Priority was changed outside Orvane; restore or review that change first"));
        }
        if (*current) {
            if (auto writable = registry_value_from_raw(**current); !writable) {
                return std::unexpected(std::move(writable.error()));
            }
        }
        // A 257th record would make the whole catalogue unreadable, locking the list, every set
        // and every restore until somebody removed a value by hand: refused before anything is
        // written.
        if (!found && records->size() >= kMaxBackupRecords) {
            return std::unexpected(std::string("Too many saved priority rules; restore one first"));
        }
        Backup record = found ? *found : Backup{*executable, *current, number, *current, {}};
        if (auto* entry = find_live_entry(record.live, pid, createdAt)) {
            entry->appliedClass = wanted;
        } else if (record.live.size() >= kMaxLiveInstances) {
            return std::unexpected(std::string("Too many saved process instances; restore this rule first"));
        } else {
            record.live.push_back(LiveBackup{pid, std::string(createdAt), inspected->path, before, wanted});
        }
        record.acceptedPrevious = *current;
        record.applied = number;
        if (auto written = write_priority_backup(context.registry, record); !written) {
            return std::unexpected(std::move(written.error()));
        }
        if (auto written = write_priority_rule(context.registry, *executable, dword_rule_value(number)); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }

    auto applied = set_priority_class_verified(process, level);
    if (applied) {
        if (persistent) {
            auto now = read_priority_rule(context.registry, *executable);
            if (!now) return std::unexpected(std::move(now.error()));
            if (!holds_dword(*now, number)) {
                return std::unexpected(std::string("Persistent priority was changed concurrently; backup retained"));
            }
        }
        return process_priority_list(context);
    }

    const std::string& failure = applied.error();
    bool live_restored = false;
    if (auto now = process.priority_class(); now && *now == before) {
        live_restored = true;
    } else {
        live_restored = process.set_priority_class(before).has_value();
    }
    if (persistent) {
        auto now = read_priority_rule(context.registry, *executable);
        if (!now) return std::unexpected(std::move(now.error()));
        if (!holds_dword(*now, number)) {
            return std::unexpected(failure + ". Registry changed concurrently; backup retained for recovery");
        }
        if (auto put = write_priority_rule(context.registry, *executable, *current); !put) {
            return std::unexpected(std::move(put.error()));
        }
        auto undone = found ? write_priority_backup(context.registry, *found)
                            : delete_priority_backup(context.registry, *executable);
        if (!undone) return std::unexpected(std::move(undone.error()));
    }
    if (live_restored) return std::unexpected(failure);
    return std::unexpected(failure + ". Live priority could not be restored; refresh the process state");
}

std::expected<PriorityRestore, std::string> restore_locked(const PriorityContext& context, std::string_view requested) {
    auto executable = validate_executable_name(requested);
    if (!executable) return std::unexpected(std::move(executable.error()));
    auto records = read_priority_backups(context.registry);
    if (!records) return std::unexpected(std::move(records.error()));
    const Backup* found = find_rule_by_executable(*records, *executable);
    if (!found) return std::unexpected(std::string("No Orvane backup exists for this executable"));
    const Backup& record = *found;

    auto current = read_priority_rule(context.registry, *executable);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!value_matches_priority_rule(*current, record)) {
        return std::unexpected(
            std::string("Priority was changed outside Orvane. The original backup is preserved; no external change was "
                        "overwritten"));
    }
    if (auto put = write_priority_rule(context.registry, *executable, record.original); !put) {
        return std::unexpected(std::move(put.error()));
    }
    auto now = read_priority_rule(context.registry, *executable);
    if (!now) return std::unexpected(std::move(now.error()));
    if (*now != record.original) {
        return std::unexpected(std::string("Could not verify registry restoration; backup retained"));
    }

    std::vector<std::string> warnings;
    std::vector<LiveBackup> kept;
    for (const auto& saved : record.live) {
        const std::string id = std::to_string(saved.pid);
        auto inspected = inspect_process(context, saved.pid, true);
        if (!inspected) {
            warnings.push_back(id + ": exited or inaccessible; no live process was changed");
            continue;
        }
        // The id now names another process: the saved instance is gone.
        if (inspected->createdAt != saved.createdAt || ascii_lower(inspected->path) != ascii_lower(saved.path)) {
            continue;
        }
        const std::uint32_t seen = inspected->priorityClass;
        if (seen == saved.priority_class) continue;
        if (seen == saved.appliedClass) {
            auto& process = *inspected->handle;
            const bool put_back = process.set_priority_class(saved.priority_class).has_value();
            const auto reread = process.priority_class();
            if (!put_back || !reread || *reread != saved.priority_class) {
                warnings.push_back(id +
                                   ": could not restore this running process; restarting it uses the restored rule");
                kept.push_back(saved);
            }
            continue;
        }
        warnings.push_back(id + ": live priority changed outside Orvane; it was preserved");
    }

    if (!kept.empty()) {
        Backup rewritten{*executable, record.original, record.applied, record.original, std::move(kept)};
        if (auto written = write_priority_backup(context.registry, rewritten); !written) {
            return std::unexpected(std::move(written.error()));
        }
    } else if (auto removed = delete_priority_backup(context.registry, *executable); !removed) {
        return std::unexpected(std::move(removed.error()));
    }

    auto list = process_priority_list(context);
    if (!list) return std::unexpected(std::move(list.error()));
    return PriorityRestore{std::move(*list), std::move(warnings)};
}

}  // namespace

std::expected<PriorityList, std::string> set_process_priority(const PriorityContext& context, PriorityLock& lock,
                                                              std::uint32_t pid, std::string_view createdAt,
                                                              Priority level, bool persistent) {
    auto held = lock.lock();
    if (!held) return std::unexpected(std::string(kLockBroken));
    return set_locked(context, pid, createdAt, level, persistent);
}

std::expected<PriorityRestore, std::string> process_priority_restore(const PriorityContext& context, PriorityLock& lock,
                                                                     std::string_view executable) {
    auto held = lock.lock();
    if (!held) return std::unexpected(std::string(kLockBroken));
    return restore_locked(context, executable);
}

}  // namespace od::tweaks
