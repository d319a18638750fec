// Process priorities on the fakes: names, rules and the backup catalogue, the process list, set and
// restore with their rollbacks and lock, and the three commands as the pages call them.

#include "tweaks/process_priority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"
#include "tweaks/tweaks_commands.h"

namespace od::tweaks {
namespace {

using platform::FakeProcessList;
using platform::Hive;
using platform::OsError;
using platform::RegType;
using platform::RegValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace cls = platform::priority_class;

// Registered with the fake list as the suite's own process id, so the list test can expect that
// row to be blocked like pid 0 and pid 4.
constexpr std::uint32_t kOwnPid = 1000;
// These three sentences are compared whole with what the module returns, so rewording one in the
// module means changing it here too.
constexpr std::string_view kFormText = "Select a valid executable name, without a path or arguments";
constexpr std::string_view kSystemText = "Windows system processes and shared hosts cannot be configured here";
constexpr std::string_view kInvalidText = "Priority backup is invalid; preserve it for recovery";

std::string rule_path(std::string_view exe) { return rule_key_path(exe); }

// For 2 this gives type 4 with the bytes 2, 0, 0, 0, which is the same value that the JSON cases
// below spell out as {"kind":4,"bytes":[2,0,0,0]}.
Raw dword(std::uint32_t n) { return dword_rule_value(n); }

// The two optional values are easy to swap. The original is what stood in the registry before the
// first lasting set, and accepted is what the latest set replaced. An empty optional means that no
// value was there.
Backup record_of(std::string executable, std::optional<Raw> original, std::uint32_t applied,
                 std::optional<Raw> accepted, std::vector<LiveBackup> live = {}) {
    return Backup{std::move(executable), std::move(original), applied, std::move(accepted), std::move(live)};
}

// GoogleTest builds a new fixture for each test, so rules, records, processes and a lock broken by
// one test don't reach the next. The helpers put state straight into the fakes, call the module
// through context(), and then read the result back from the same fakes.
class Priorities : public ::testing::Test {
protected:
    Priorities() { processes.set_own_pid(kOwnPid); }

    PriorityContext context() { return PriorityContext{registry, processes, environment}; }

    // A configurable process: outside the Windows folder, with a name that validates.
    void game(std::uint32_t pid, std::string name = "game.exe", std::uint64_t created = 132000000000000000ULL,
              std::uint32_t priority = cls::normal) {
        // The default creation time must stay equal to the default text in set(). If one of them
        // changes alone, the plain set calls in the tests are refused as calls for a restarted
        // process.
        FakeProcessList::Process p;
        p.pid = pid;
        p.image = "D:\\Games\\" + name;
        p.created_at = created;
        p.priority_class = priority;
        processes.add(p);
    }

    // This goes around write_priority_rule so that a test can store types the module would not
    // choose itself. ASSERT_TRUE needs a void function, and on failure it leaves only this helper,
    // not the calling test.
    void put_rule(std::string_view exe, const RegValue& value) {
        ASSERT_TRUE(
            platform::write_value(registry, Hive::local_machine, rule_path(exe), std::string(kRuleValueName), value));
    }
    // Two different outcomes are folded into one here. A value that is absent gives an empty
    // optional, while a failed read also gives one but marks the test as failed first.
    std::optional<Raw> rule(std::string_view exe) {
        auto read = read_priority_rule(registry, exe);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : std::nullopt;
    }
    // The text is stored as given, without any check, so broken JSON or a record under the wrong
    // name can be planted as easily as a valid one.
    void put_record_text(std::string_view name, std::string_view text) {
        ASSERT_TRUE(
            platform::write_value(registry, Hive::local_machine, kBackupKey, std::string(name), RegValue::sz(text)));
    }
    // A catalogue that can't be read gives an empty vector, but the test is already marked as
    // failed by then, so an IsEmpty check can't pass by mistake.
    std::vector<Backup> records() {
        auto read = read_priority_backups(registry);
        EXPECT_TRUE(read) << read.error();
        return read ? *read : std::vector<Backup>{};
    }

    // The creation time is passed as text because that is how the module compares it and how the
    // pages send it.
    std::expected<PriorityList, std::string> set(std::uint32_t pid, Priority level, bool persistent,
                                                 std::string created = "132000000000000000") {
        return set_process_priority(context(), lock, pid, created, level, persistent);
    }
    std::expected<PriorityRestore, std::string> restore(std::string_view exe) {
        return process_priority_restore(context(), lock, exe);
    }

    platform::FakeRegistry registry;
    FakeProcessList processes;
    // The Windows folder is taken from this variable. Images below C:\Windows are blocked, which
    // is why game() places its files on D:.
    platform::FakeEnvironment environment{{{"SystemRoot", "C:\\Windows"}}};
    // One lock serves all set and restore calls of a test, so a failure in one call can be seen in
    // the calls after it.
    PriorityLock lock;
};

// ---------------------------------------------------------------------------------------------
// Names, levels and rule values

TEST(ExecutableNames, AreLoweredInAsciiOnlyAndRefusedByFormOrAsSystemProcesses) {
    struct Case {
        std::string name;
        // The error is a view because it points at the constants above, which outlive the table.
        // The loop turns it into a string before comparing.
        std::expected<std::string, std::string_view> result;
    };
    const std::string long_ok = std::string(124, 'a') + ".exe";  // 128 bytes
    // The pairs mark the edges. 124 letters plus ".exe" make 128 bytes and pass, and one more
    // letter is refused. The bytes c3 84 stay as they are while the S before them is lowered, so
    // only ASCII letters change. The byte ff can't occur in UTF-8 and is refused. svchost2.exe
    // passes, which shows that system names are matched whole and not as prefixes.
    const Case cases[] = {
        {"Game.EXE", "game.exe"},
        {"a.exe", "a.exe"},
        {long_ok, long_ok},
        {"a" + long_ok, std::unexpected(kFormText)},
        {".exe", std::unexpected(kFormText)},
        {" game.exe", std::unexpected(kFormText)},
        {".game.exe", std::unexpected(kFormText)},
        {"game..x.exe", std::unexpected(kFormText)},
        {"game.exe ", std::unexpected(kFormText)},
        {"game.exe -fast", std::unexpected(kFormText)},
        {"C:\\Games\\game.exe", std::unexpected(kFormText)},
        {"\"game.exe\"", std::unexpected(kFormText)},
        {"game.com", std::unexpected(kFormText)},
        {"ga\xff"
         "me.exe",
         std::unexpected(kFormText)},
        {"Spiel \xc3\x84.exe", "spiel \xc3\x84.exe"},
        {"my-game_2 x.exe", "my-game_2 x.exe"},
        {"\xe6\xb8\xb8\xe6\x88\x8f.exe", "\xe6\xb8\xb8\xe6\x88\x8f.exe"},
        {"SvcHost.exe", std::unexpected(kSystemText)},
        {"PowerShell.exe", std::unexpected(kSystemText)},
        {"securityhealthservice.exe", std::unexpected(kSystemText)},
        {"svchost2.exe", "svchost2.exe"},
    };
    for (const auto& c : cases) {
        const auto got = validate_executable_name(c.name);
        if (c.result) {
            // The whole expected object is compared, so a name that is refused by mistake shows up
            // as a mismatch and is never dereferenced.
            EXPECT_EQ(got, (std::expected<std::string, std::string>(*c.result))) << c.name;
        } else {
            EXPECT_EQ(got, (std::expected<std::string, std::string>(std::unexpected(std::string(c.result.error())))))
                << c.name;
        }
    }
}

// Two numberings are in play. The process class uses flags such as 0x80 for high, while the
// registry rule uses small numbers, where high is 3. Mixing them up would store a rule that reads
// back as nothing.
TEST(PriorityLevels, MapBothWaysAndOnlyExactValuesReadBack) {
    EXPECT_EQ(windows_class(Priority::low), 0x40u);
    EXPECT_EQ(windows_class(Priority::below_normal), 0x4000u);
    EXPECT_EQ(windows_class(Priority::above_normal), 0x8000u);
    EXPECT_EQ(cpu_priority_number(Priority::below_normal), 5u);
    EXPECT_EQ(cpu_priority_number(Priority::high), 3u);
    EXPECT_EQ(priority_from_class(0x80), Priority::high);
    // 0x100 is the realtime class. It can be seen on a running process but has no level of its
    // own, so it maps to nothing instead of to high.
    EXPECT_EQ(priority_from_class(0x100), std::nullopt);
    EXPECT_EQ(priority_from_class(0), std::nullopt);

    EXPECT_EQ(priority_from_rule(dword(6)), Priority::above_normal);
    EXPECT_EQ(priority_from_rule(dword(1)), Priority::low);
    // 4 lies between valid rule numbers and still has no level, so the mapping can't be a plain
    // range check.
    for (std::uint32_t n : {0u, 4u, 7u, 0x100u}) EXPECT_EQ(priority_from_rule(dword(n)), std::nullopt) << n;
    EXPECT_EQ(priority_from_rule(Raw{5, {3, 0, 0, 0}}), std::nullopt);  // big-endian DWORD type
    // The number is 3 in this value as well, but the type and the length are those of a QWORD. The
    // next case has the right type and one byte too few. Type and length must both fit before the
    // number counts.
    EXPECT_EQ(priority_from_rule(Raw{11, {3, 0, 0, 0, 0, 0, 0, 0}}), std::nullopt);
    EXPECT_EQ(priority_from_rule(Raw{4, {3, 0, 0}}), std::nullopt);
    EXPECT_EQ(priority_from_rule(std::nullopt), std::nullopt);
}

// A rule counts as known when it is the applied number as a DWORD, or when it equals the original
// or the accepted value in both type and bytes. An absent rule follows the same comparison, so it
// matches when either saved value is absent too.
TEST(RuleMatching, AcceptsWhatTheProgramWroteOrFoundAndNothingElse) {
    const Raw qword3{11, {3, 0, 0, 0, 0, 0, 0, 0}};
    // This is the text "3" as the registry stores it, in UTF-16: two bytes for the digit and two
    // for the terminator.
    const Raw text_rule{1, {'3', 0, 0, 0}};
    struct Case {
        const char* what;
        std::optional<Raw> current;
        Backup record;
        bool matches;
    };
    // Take "qword 3 saved nowhere": the applied number is 3, but the current value is a QWORD and
    // both saved values are absent, so nothing equals it. In "same bytes other type" the bytes are
    // those of the saved DWORD, yet type 3 differs from type 4, and that is enough to refuse it.
    const Case cases[] = {
        {"applied dword", dword(3), record_of("g.exe", qword3, 3, text_rule), true},
        {"other dword", dword(6), record_of("g.exe", std::nullopt, 3, dword(2)), false},
        {"absent, no original", std::nullopt, record_of("g.exe", std::nullopt, 3, dword(2)), true},
        {"absent, none accepted", std::nullopt, record_of("g.exe", dword(2), 3, std::nullopt), true},
        {"absent, both present", std::nullopt, record_of("g.exe", dword(2), 3, dword(5)), false},
        {"qword equal to accepted", qword3, record_of("g.exe", std::nullopt, 3, qword3), true},
        {"qword equal to original", qword3, record_of("g.exe", qword3, 3, std::nullopt), true},
        {"qword 3 saved nowhere", qword3, record_of("g.exe", std::nullopt, 3, std::nullopt), false},
        {"same bytes other type", Raw{3, {3, 0, 0, 0}}, record_of("g.exe", dword(3), 1, dword(3)), false},
        {"dword equal to accepted", dword(5), record_of("g.exe", std::nullopt, 3, dword(5)), true},
    };
    for (const auto& c : cases) EXPECT_EQ(value_matches_priority_rule(c.current, c.record), c.matches) << c.what;
}

TEST(RawValues, AreWrittenOnlyWithinTheirLimits) {
    // 12 is one above the QWORD type, 11, which is still accepted below.
    EXPECT_EQ(registry_value_from_raw(Raw{12, {}}).error(), "Unsupported original registry type");
    EXPECT_EQ(registry_value_from_raw(Raw{3, std::vector<std::uint8_t>(4097)}).error(),
              "Original registry value exceeds the backup limit");
    // The limit is 4096 bytes, inclusive. The length isn't held against the type, so an oddly
    // sized QWORD is kept as found and can be put back exactly.
    EXPECT_EQ(registry_value_from_raw(Raw{11, std::vector<std::uint8_t>(4096, 7)}).value(),
              RegValue::raw(RegType::qword, std::vector<std::uint8_t>(4096, 7)));
}

// ---------------------------------------------------------------------------------------------
// Rules and the catalogue

TEST_F(Priorities, RuleValuesAreReadWrittenAndRemovedByteForByte) {
    // A saved original goes through the record's JSON form and back to the registry unchanged.
    const RegValue originals[] = {RegValue::sz("3 (high)"), RegValue::binary({0, 0xff, 3}),
                                  RegValue::qword(0x0102030405060708ULL)};
    // Each original is saved, sent through JSON and written back, and then compared as the
    // registry holds it, type included. A binary value with a zero byte inside shows that the
    // bytes aren't treated as text.
    for (const auto& original : originals) {
        put_rule("game.exe", original);
        const auto saved = rule("game.exe");
        ASSERT_TRUE(saved);
        const Backup record = record_of("game.exe", saved, 3, saved);
        auto reread = json::from_text<Backup>(json::to_json(record));
        ASSERT_TRUE(reread) << reread.error();
        // The applied value is written in between so that the next write has something to undo.
        // Without it the original would still be in place and the comparison would prove nothing.
        ASSERT_TRUE(write_priority_rule(registry, "game.exe", dword(3)));
        ASSERT_TRUE(write_priority_rule(registry, "game.exe", reread->original));
        auto key = registry.open(Hive::local_machine, rule_path("game.exe"), platform::key_access::read);
        ASSERT_TRUE(key);
        EXPECT_EQ((*key)->get_value(kRuleValueName).value(), original) << platform::describe(original);
    }

    // An empty optional removes the value and leaves its key, which may hold other settings for
    // the same program.
    ASSERT_TRUE(write_priority_rule(registry, "game.exe", std::nullopt));
    EXPECT_EQ(rule("game.exe"), std::nullopt);
    EXPECT_TRUE(registry.open(Hive::local_machine, rule_path("game.exe"), platform::key_access::read));

    registry.clear_writes();
    // Removing a rule that isn't there succeeds without creating the key. Otherwise a restore
    // could leave an empty key behind for a program that never had one.
    EXPECT_TRUE(write_priority_rule(registry, "other.exe", std::nullopt));
    EXPECT_THAT(registry.writes(), IsEmpty());
    EXPECT_FALSE(registry.open(Hive::local_machine, rule_path("other.exe"), platform::key_access::read));
}

TEST_F(Priorities, RuleReadsRefuseUnknownTypesAndWritesNeedAdministratorRights) {
    // Type 12 is outside the types that a backup can hold. The read fails instead of returning a
    // value that could not be written back later.
    put_rule("game.exe", RegValue::raw(static_cast<RegType>(12), {1}));
    EXPECT_EQ(read_priority_rule(registry, "game.exe").error(), platform::os_error(222).text());

    // The fake refuses to open this one key with error 5, access denied. The module adds the hint
    // about administrator rights in front of the system's text.
    registry.fail(platform::RegistryOp::open, Hive::local_machine, rule_path("new.exe"), 5);
    EXPECT_EQ(write_priority_rule(registry, "new.exe", dword(3)).error(),
              "Administrator rights are required: " + platform::os_error(5).text());
}

TEST_F(Priorities, BackupRecordsAreWrittenCompactInTheirKeyOrder) {
    const Backup record =
        record_of("game.exe", std::nullopt, 3, Raw{4, {2, 0, 0, 0}},
                  {LiveBackup{42, "133", "D:\\G\\\"x\".exe", 0x20, 0x80}, LiveBackup{43, "1", "p", 1, 2}});
    // The whole text is compared, so key order, missing spaces and the escaping of quotes and
    // backslashes are all fixed. 0x20 and 0x80 appear as 32 and 128.
    EXPECT_EQ(json::to_json(record),
              R"({"executable":"game.exe","original":null,"applied":3,"acceptedPrevious":{"kind":4,"bytes":[2,0,0,0]},)"
              R"("live":[{"pid":42,"createdAt":"133","path":"D:\\G\\\"x\".exe","class":32,"appliedClass":128},)"
              R"({"pid":43,"createdAt":"1","path":"p","class":1,"appliedClass":2}]})");
    // Absent values are written as null and an empty list as [], so a record written by this code
    // carries all five keys.
    EXPECT_EQ(json::to_json(record_of("a.exe", std::nullopt, 1, std::nullopt)),
              R"({"executable":"a.exe","original":null,"applied":1,"acceptedPrevious":null,"live":[]})");
    // The readers' own texts, which the catalogue turns into its single "invalid" sentence.
    EXPECT_THAT(json::from_text<Backup>(R"({"executable":"a.exe","applied":1,"live":[[1,"2","p",3]]})").error(),
                HasSubstr("struct LiveBackup with 5 elements"));
    EXPECT_THAT(json::from_text<Backup>(R"(["a.exe",null,1,null])").error(),
                HasSubstr("struct Backup with 5 elements"));
    // The original is missing here as well, but only live is reported, so original may be left out
    // and live may not.
    EXPECT_THAT(json::from_text<Backup>(R"({"executable":"a.exe","applied":1})").error(),
                HasSubstr("missing field `live`"));
    EXPECT_THAT(json::from_text<Backup>(R"({"executable":"a.exe","original":[4],"applied":1,"live":[]})").error(),
                HasSubstr("struct Raw with 2 elements"));
}

TEST_F(Priorities, CatalogueReadsAcceptBothFormsAndFailWholeOnTheFirstFault) {
    // This record has spaces around it, keys in another order, an unknown key with nested content,
    // and neither of the two optional values. It must still be read.
    put_record_text("a.exe", R"( {"live":[],"applied":1,"executable":"a.exe","x":[1,{}]} )");
    // In the array form the position gives the meaning: executable, original, applied, accepted
    // value, live. Each live entry is an array too, in the order pid, creation time, path, class,
    // applied class.
    put_record_text("b.exe", R"(["b.exe",{"kind":4,"bytes":[2,0,0,0]},3,null,[[7,"9","p",32,128]]])");
    const auto read = records();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], record_of("a.exe", std::nullopt, 1, std::nullopt));
    EXPECT_EQ(read[1], record_of("b.exe", dword(2), 3, std::nullopt, {LiveBackup{7, "9", "p", 32, 128}}));
    // Read without the member, written back with it as null.
    EXPECT_THAT(json::to_json(read[0]), HasSubstr(R"("acceptedPrevious":null)"));

    struct Case {
        const char* what;
        std::string name;
        std::string text;
        std::string error;
    };
    // Most faults end in the one general sentence. The last two are valid JSON and fail on the
    // name instead. "Game.exe" as the value name isn't the lowered "game.exe" in its record, and
    // cmd.exe is refused as a system program even though both names agree.
    const Case cases[] = {
        {"no live", "c.exe", R"({"executable":"c.exe","applied":1})", std::string(kInvalidText)},
        {"trailing text", "c.exe", R"({"executable":"c.exe","applied":1,"live":[]}x)", std::string(kInvalidText)},
        {"duplicate", "c.exe", R"({"executable":"c.exe","applied":1,"applied":1,"live":[]})",
         std::string(kInvalidText)},
        {"short array", "c.exe", R"(["c.exe",null,1,null])", std::string(kInvalidText)},
        {"byte out of range", "c.exe",
         R"({"executable":"c.exe","original":{"kind":3,"bytes":[256]},"applied":1,"live":[]})",
         std::string(kInvalidText)},
        {"live entry short", "c.exe", R"({"executable":"c.exe","applied":1,"live":[[1,"2","p",3]]})",
         std::string(kInvalidText)},
        {"identity", "Game.exe", R"({"executable":"game.exe","applied":1,"live":[]})",
         "Priority backup identity mismatch"},
        {"system name", "cmd.exe", R"({"executable":"cmd.exe","applied":1,"live":[]})", std::string(kSystemText)},
    };
    for (const auto& c : cases) {
        platform::FakeRegistry fresh;
        // A valid record is stored beside each broken one. The read must still return an error and
        // not a list with one entry, because a partial list would hide that a backup is damaged.
        ASSERT_TRUE(platform::write_value(fresh, Hive::local_machine, kBackupKey, "a.exe",
                                          RegValue::sz(R"({"executable":"a.exe","applied":1,"live":[]})")));
        ASSERT_TRUE(platform::write_value(fresh, Hive::local_machine, kBackupKey, c.name, RegValue::sz(c.text)));
        const auto before = fresh.writes();
        EXPECT_EQ(read_priority_backups(fresh),
                  (std::expected<std::vector<Backup>, std::string>(std::unexpected(c.error))))
            << c.what;
        // Reading must leave the broken record as it is, since it may be the only trace of the
        // user's original value.
        EXPECT_EQ(fresh.writes(), before) << "nothing repaired: " << c.what;
    }

    platform::FakeRegistry binary;
    // The byte is an opening brace, but the value is binary and not text, so it is refused by its
    // type with the system error for it.
    ASSERT_TRUE(platform::write_value(binary, Hive::local_machine, kBackupKey, "a.exe", RegValue::binary({'{'})));
    EXPECT_EQ(read_priority_backups(binary).error(), platform::os_error(222).text());
}

TEST_F(Priorities, CatalogueHoldsAtMost256RecordsOfAtMost128KiB) {
    // 256 records are still accepted, so the limit is inclusive.
    for (int i = 0; i < 256; ++i) {
        const std::string name = "g" + std::to_string(i) + ".exe";
        put_record_text(name, json::to_json(record_of(name, std::nullopt, 3, std::nullopt)));
    }
    EXPECT_EQ(records().size(), 256u);
    // The 257th value isn't even JSON, yet the answer names the limit. The count is therefore
    // judged before this text is parsed.
    put_record_text("zz.exe", "not even a record");
    EXPECT_EQ(read_priority_backups(registry).error(), "Priority backup catalog exceeds its limit");

    platform::FakeRegistry big;
    std::string text = R"({"executable":"a.exe","applied":1,"live":[],"pad":")";
    // The filler is the limit less the opening part less the two closing characters, so the whole
    // text comes to exactly kMaxBackupBytes. The check that follows guards this sum in case the
    // opening part is edited.
    text += std::string(kMaxBackupBytes - text.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), kMaxBackupBytes);
    ASSERT_TRUE(platform::write_value(big, Hive::local_machine, kBackupKey, "a.exe", RegValue::sz(text)));
    EXPECT_EQ(read_priority_backups(big).value().size(), 1u);
    // One more x goes in before the closing quote and brace, which leaves valid JSON that is a
    // single byte too long.
    text.insert(text.size() - 2, "x");
    ASSERT_TRUE(platform::write_value(big, Hive::local_machine, kBackupKey, "a.exe", RegValue::sz(text)));
    EXPECT_EQ(read_priority_backups(big).error(), "Priority backup catalog exceeds its limit");
}

TEST_F(Priorities, BackupWritesAreFlushedAndRefusedWhenTooLarge) {
    const Backup record = record_of("game.exe", std::nullopt, 3, std::nullopt);
    ASSERT_TRUE(write_priority_backup(registry, record));
    ASSERT_FALSE(registry.writes().empty());
    // The flush has to be the last step of saving. The record must be stored before any priority
    // is touched, or a crash could leave a changed rule without its original.
    EXPECT_EQ(registry.writes().back(), "flush HKLM\\" + std::string(kBackupKey));
    EXPECT_THAT(records(), ElementsAre(record));

    // When the flush fails, the caller is told that no priority was changed, so set must treat
    // this error as a reason to stop before it writes the rule.
    registry.fail(platform::RegistryOp::flush, Hive::local_machine, kBackupKey, 1009);
    EXPECT_EQ(write_priority_backup(registry, record).error(), "Could not flush the original priority backup (" +
                                                                   platform::os_error(1009).text() +
                                                                   "); no priority was changed");

    Backup huge = record;
    // The path alone is as long as the limit allows, so the JSON around it is certain to push the
    // record over. No write is logged, which means that the size is checked before the registry is
    // touched.
    huge.live.assign(1, LiveBackup{1, "1", std::string(kMaxBackupBytes, 'p'), 1, 1});
    registry.clear_writes();
    EXPECT_EQ(write_priority_backup(registry, huge).error(),
              "Priority backup exceeds its size limit; no priority was changed");
    EXPECT_THAT(registry.writes(), IsEmpty());

    // Deleting a record that doesn't exist is an error, with code 2 for not found, and not a
    // silent success.
    EXPECT_EQ(delete_priority_backup(registry, "none.exe").error(), platform::os_error(2).text());
    EXPECT_TRUE(delete_priority_backup(registry, "game.exe"));
}

// Windows reuses process ids, so the id alone doesn't identify an instance. Creation times are
// compared as text, which is why "0100" doesn't find "100".
TEST(LiveEntries, AreFoundByIdAndCreationTimeTogether) {
    std::vector<LiveBackup> live{{7, "100", "a", 1, 2}, {7, "200", "b", 3, 4}, {7, "200", "c", 5, 6}};
    // Two entries share this id and time, and the first one wins. The result points into the
    // vector, so it becomes invalid when the vector grows.
    EXPECT_EQ(find_live_entry(live, 7, "200"), &live[1]);
    EXPECT_EQ(find_live_entry(live, 7, "100"), &live[0]);
    EXPECT_EQ(find_live_entry(live, 7, "0100"), nullptr);
    EXPECT_EQ(find_live_entry(live, 8, "100"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The process list

TEST_F(Priorities, ListBlocksProtectedAndSystemProcessesWithTheirReasons) {
    processes.add(FakeProcessList::Process{.pid = 0, .name = "[System Process]"});
    processes.add(FakeProcessList::Process{.pid = 4, .name = "System"});
    processes.add(FakeProcessList::Process{.pid = kOwnPid, .image = "D:\\Orvane\\orvanesuite.exe"});
    // This image is in the Windows folder and also has a system name. It is refused for its name,
    // while notepad.exe in the same folder is refused for its place. Both paths are written in a
    // different case from SystemRoot.
    processes.add(FakeProcessList::Process{.pid = 600, .image = "C:\\WINDOWS\\System32\\svchost.exe"});
    processes.add(FakeProcessList::Process{.pid = 601, .image = "c:\\windows\\notepad.exe"});
    processes.add(FakeProcessList::Process{.pid = 602, .image = "D:\\x\\crit.exe", .critical = true});
    processes.add(FakeProcessList::Process{
        .pid = 603, .image = "D:\\x\\locked.exe", .open_error = OsError{5, "Access is denied."}});
    processes.add(FakeProcessList::Process{.pid = 604, .image = "D:\\x\\tool", .name = "tool"});
    // The path ends in a backslash, so no file name is left to check, and the row gets its own
    // reason instead of the one for bad names.
    processes.add(FakeProcessList::Process{.pid = 605, .image = "D:\\x\\", .name = "odd.exe"});
    // A realtime process isn't blocked. Its row shows the raw class 256 and no level, because none
    // of the offered levels stands for it.
    game(700, "Zed.exe", 5, cls::realtime);

    const auto list = process_priority_list(context());
    ASSERT_TRUE(list) << list.error();
    std::vector<std::pair<std::uint32_t, std::string>> blocked;
    for (const auto& row : list->processes) {
        // A blocked row must not carry a creation time or a class. The creation time is what a set
        // call needs, so a page can't build a valid request from such a row.
        if (row.blockedReason) {
            EXPECT_EQ(row.createdAt, std::nullopt);
            EXPECT_EQ(row.priorityRaw, std::nullopt);
            blocked.emplace_back(row.pid, *row.blockedReason);
        }
    }
    // The order is part of the expectation: blocked rows are sorted by lowered name. "[" comes
    // before the small letters, and "System" follows "svchost.exe" because it is compared as
    // "system".
    EXPECT_THAT(blocked, ElementsAre(std::pair<std::uint32_t, std::string>{0, "This process is protected"},
                                     std::pair<std::uint32_t, std::string>{602, "Critical or protected process"},
                                     std::pair<std::uint32_t, std::string>{
                                         603,
                                         "Cannot access this process; it may have exited or require "
                                         "administrator rights: Access is denied. (os error 5)"},
                                     std::pair<std::uint32_t, std::string>{601,
                                                                           "Windows system executables cannot be "
                                                                           "configured here"},
                                     std::pair<std::uint32_t, std::string>{605, "Invalid executable path"},
                                     std::pair<std::uint32_t, std::string>{kOwnPid, "This process is protected"},
                                     std::pair<std::uint32_t, std::string>{600, std::string(kSystemText)},
                                     std::pair<std::uint32_t, std::string>{4, "This process is protected"},
                                     std::pair<std::uint32_t, std::string>{604, std::string(kFormText)}));
    // Zed.exe would be last by name but is first here, since accessible rows come before blocked
    // ones.
    ASSERT_FALSE(list->processes.front().blockedReason);
    EXPECT_EQ(list->processes.front(),
              (LiveEntry{700, "5", "Zed.exe", "D:\\Games\\Zed.exe", std::nullopt, 256, std::nullopt, std::nullopt}));
}

TEST_F(Priorities, ListSortsAccessibleRowsByLoweredNameThenId) {
    // The processes are added out of order on purpose, and the two spellings of game.exe with the
    // higher id first.
    game(30, "game.exe");
    game(20, "Game.exe");
    game(10, "abc.exe");
    game(11, "ab.exe");
    game(12, "alpha.exe");
    game(13, "Zed.exe");
    processes.add(FakeProcessList::Process{.pid = 1, .name = "aaa.exe"});
    const auto list = process_priority_list(context());
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> order;
    for (const auto& row : list->processes) order.push_back(row.name + "/" + std::to_string(row.pid));
    // "ab.exe" precedes "abc.exe" because the dot sorts before the letter c. Game.exe and game.exe
    // are equal once lowered, so the ids 20 and 30 decide. aaa.exe was added without an image and
    // goes to the end despite its name.
    EXPECT_THAT(order, ElementsAre("ab.exe/11", "abc.exe/10", "alpha.exe/12", "Game.exe/20", "game.exe/30",
                                   "Zed.exe/13", "aaa.exe/1"));
}

TEST_F(Priorities, ListShowsRulesAndLevelsOfTheRegistryNotOfTheRecord) {
    game(40, "Game.exe");
    game(41, "text.exe");
    game(42, "four.exe");
    // The registry says 6 while the record below says 3 was applied. The list must show what is in
    // force, so it reports above_normal and marks the rule as changed from outside.
    put_rule("game.exe", RegValue::dword(6));
    put_rule("text.exe", RegValue::sz("3"));
    put_rule("four.exe", RegValue::dword(4));
    put_record_text("game.exe", json::to_json(record_of("game.exe", std::nullopt, 3, std::nullopt)));
    // The text "3" is the saved original of this program, so it counts as unchanged. It isn't a
    // DWORD, though, and therefore shows no level.
    put_record_text("text.exe", json::to_json(record_of("text.exe", Raw{1, {'3', 0, 0, 0}}, 1, std::nullopt)));
    const auto list = process_priority_list(context());
    ASSERT_TRUE(list) << list.error();
    // four.exe has a rule but no record, so it isn't listed. The rules shown are those that have a
    // backup to restore.
    EXPECT_THAT(list->rules, ElementsAre(PriorityRule{"game.exe", Priority::above_normal, true},
                                         PriorityRule{"text.exe", std::nullopt, false}));
    ASSERT_EQ(list->processes.size(), 3u);
    EXPECT_EQ(list->processes[0].persistent, std::nullopt);  // four.exe: REG_DWORD 4
    EXPECT_EQ(list->processes[1].persistent, Priority::above_normal);
    EXPECT_EQ(list->processes[2].persistent, std::nullopt);  // text.exe: REG_SZ
}

TEST_F(Priorities, ListStopsAfter2048ProcessesAndFailsWholeOnAnInvalidRecord) {
    // This adds the ids 5000 to 7048, one more than the limit. The last one kept is 7047, and 7048
    // must be missing.
    for (std::uint32_t pid = 5000; pid < 5000 + 2049; ++pid) game(pid, "p" + std::to_string(pid) + ".exe");
    const auto list = process_priority_list(context());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->processes.size(), 2048u);
    EXPECT_EQ(list->processes.back().name, "p7047.exe");
    for (const auto& row : list->processes) EXPECT_NE(row.pid, 7048u);

    put_record_text("bad.exe", "{");
    EXPECT_EQ(process_priority_list(context()).error(), kInvalidText);

    // A separate registry is needed for this step. The broken record above would make the list
    // fail as well, and the two causes could not be told apart.
    platform::FakeRegistry clean;
    processes.fail_with(OsError{5, "Access is denied."});
    EXPECT_EQ(process_priority_list(PriorityContext{clean, processes, environment}).error(),
              "Cannot list processes: Access is denied. (os error 5)");
}

TEST_F(Priorities, InspectionNeedsTheWindowsFolderAndReadsEachFactInOrder) {
    game(50);
    // Without the Windows folder nobody can tell whether an image belongs to the system, so the
    // inspection fails instead of going on without that check.
    platform::FakeEnvironment no_root;
    EXPECT_EQ(inspect_process(PriorityContext{registry, processes, no_root}, 50, false).error(),
              "Windows directory is unavailable");
    // SystemRoot ends in two backslashes here. They must not keep D:\Games\game.exe from being
    // recognised as inside that folder.
    platform::FakeEnvironment slashes{{{"SystemRoot", "D:\\Games\\\\"}}};
    EXPECT_EQ(inspect_process(PriorityContext{registry, processes, slashes}, 50, false).error(),
              "Windows system executables cannot be configured here");

    const OsError gone{6, "The handle is invalid."};
    FakeProcessList::Process p{.pid = 51, .image = "D:\\a.exe", .image_error = gone};
    processes.add(p);
    // One process description is reused, and each step clears the previous error before it sets
    // the next, so every copy fails in exactly one query.
    p.pid = 52, p.image_error.reset(), p.times_error = gone;
    processes.add(p);
    p.pid = 53, p.times_error.reset(), p.class_error = gone;
    processes.add(p);
    p.pid = 54, p.class_error.reset(), p.critical_error = gone;
    processes.add(p);
    EXPECT_EQ(inspect_process(context(), 51, false).error(),
              "Cannot identify the process executable: The handle is invalid. (os error 6)");
    EXPECT_EQ(inspect_process(context(), 52, false).error(),
              "Cannot identify the process instance: The handle is invalid. (os error 6)");
    EXPECT_EQ(inspect_process(context(), 53, false).error(),
              "Cannot read current priority: The handle is invalid. (os error 6)");
    // When the query for the critical flag fails, the process is treated as critical. Not knowing
    // has to block the change, because ending or slowing such a process can bring the system down.
    EXPECT_EQ(inspect_process(context(), 54, false).error(), "Critical or protected process");
}

// ---------------------------------------------------------------------------------------------
// Set and restore

TEST_F(Priorities, FirstAndSecondPersistentSetsKeepTheOriginalAndTheFirstClass) {
    game(77, "Game.exe", 132000000000000000ULL, cls::normal);
    auto first = set(77, Priority::high, true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(rule("game.exe"), dword(3));
    // There was no rule before, so the original is absent and a restore will have to remove the
    // value. The record is kept under the lowered name, while the path keeps its spelling.
    EXPECT_THAT(records(), ElementsAre(record_of(
                               "game.exe", std::nullopt, 3, std::nullopt,
                               {LiveBackup{77, "132000000000000000", "D:\\Games\\Game.exe", cls::normal, cls::high}})));
    EXPECT_EQ(first->processes.at(0).persistent, Priority::high);
    EXPECT_EQ(first->processes.at(0).priority, Priority::high);
    EXPECT_THAT(first->rules, ElementsAre(PriorityRule{"game.exe", Priority::high, false}));

    ASSERT_TRUE(set(77, Priority::low, true));
    EXPECT_EQ(rule("game.exe"), dword(1));
    // The second set moves the applied number to 1 and keeps the 3 it replaced as the accepted
    // value. The original stays absent and the live entry still has normal as its first class.
    // Overwriting either one would make a restore return to high, which the program set itself.
    EXPECT_THAT(records(), ElementsAre(record_of(
                               "game.exe", std::nullopt, 1, dword(3),
                               {LiveBackup{77, "132000000000000000", "D:\\Games\\Game.exe", cls::normal, cls::idle}})));
    EXPECT_EQ(processes.class_of(77), cls::idle);
}

TEST_F(Priorities, LiveOnlySetsWriteNothingAndARestartedProcessIsLeftAlone) {
    game(77);
    registry.clear_writes();
    ASSERT_TRUE(set(77, Priority::above_normal, false));
    EXPECT_EQ(processes.class_of(77), cls::above_normal);
    EXPECT_THAT(registry.writes(), IsEmpty());
    // A live-only set leaves no record, so there is nothing that a restore could bring back.
    EXPECT_EQ(restore("game.exe").error(), "No Orvane backup exists for this executable");

    // The creation time is one less than the real one. That stands for a process which ended and
    // whose id now belongs to a new one, so neither the class nor the registry may change.
    EXPECT_EQ(set(77, Priority::high, true, "131999999999999999").error(),
              "The process restarted. Refresh the list before applying a priority");
    EXPECT_EQ(processes.class_of(77), cls::above_normal);
    EXPECT_THAT(registry.writes(), IsEmpty());

    // The broken record belongs to another program, and the set doesn't even want to write. It is
    // refused all the same, because the catalogue is read as a whole before the class is touched.
    put_record_text("other.exe", "[]");
    registry.clear_writes();
    EXPECT_EQ(set(77, Priority::high, false).error(), kInvalidText);
    EXPECT_EQ(processes.class_of(77), cls::above_normal);
    EXPECT_THAT(registry.writes(), IsEmpty());
}

TEST_F(Priorities, AnOutsideChangeBlocksLastingSetsAndRestoresButNotLiveOnes) {
    game(77);
    ASSERT_TRUE(set(77, Priority::high, true));
    // The record holds 3 as applied and nothing as original or accepted value, so 6 matches none
    // of them and counts as someone else's change.
    put_rule("game.exe", RegValue::dword(6));
    registry.clear_writes();
    EXPECT_EQ(set(77, Priority::low, true).error(),
              "Priority was changed outside Orvane; restore or review that change first");
    EXPECT_EQ(restore("game.exe").error(),
              "Priority was changed outside Orvane. The original backup is preserved; no external change was "
              "overwritten");
    EXPECT_THAT(registry.writes(), IsEmpty());
    // A live-only set doesn't touch the rule, so the conflict doesn't concern it. The outside
    // value stays at 6 and is still marked as changed.
    auto live = set(77, Priority::low, false);
    ASSERT_TRUE(live) << live.error();
    EXPECT_THAT(live->rules, ElementsAre(PriorityRule{"game.exe", Priority::above_normal, true}));
    EXPECT_EQ(rule("game.exe"), dword(6));
}

TEST_F(Priorities, LastingSetsRefuseA129thInstanceAndA257thRecordBeforeWriting) {
    std::vector<LiveBackup> live;
    for (std::uint32_t i = 0; i < 128; ++i) live.push_back(LiveBackup{9000 + i, "1", "D:\\Games\\game.exe", 32, 128});
    put_record_text("game.exe", json::to_json(record_of("game.exe", std::nullopt, 3, std::nullopt, live)));
    // The rule matches the applied number, so the set can't be refused as an outside change and
    // the limit on instances is what stops it.
    put_rule("game.exe", RegValue::dword(3));
    game(77);
    registry.clear_writes();
    EXPECT_EQ(set(77, Priority::high, true).error(), "Too many saved process instances; restore this rule first");
    EXPECT_THAT(registry.writes(), IsEmpty());
    // A saved instance is updated in place, not counted again.
    game(9000, "game.exe", 1);
    EXPECT_TRUE(set(9000, Priority::low, true, "1"));

    // None of these 256 records is for game.exe, so a lasting set would need a 257th. The
    // live-only set at the end needs no record and isn't held back.
    platform::FakeRegistry full;
    for (int i = 0; i < 256; ++i) {
        const std::string name = "g" + std::to_string(i) + ".exe";
        ASSERT_TRUE(platform::write_value(full, Hive::local_machine, kBackupKey, name,
                                          RegValue::sz(json::to_json(record_of(name, std::nullopt, 3, std::nullopt)))));
    }
    full.clear_writes();
    EXPECT_EQ(set_process_priority(PriorityContext{full, processes, environment}, lock, 77, "132000000000000000",
                                   Priority::high, true)
                  .error(),
              "Too many saved priority rules; restore one first");
    EXPECT_THAT(full.writes(), IsEmpty());
    EXPECT_TRUE(set_process_priority(PriorityContext{full, processes, environment}, lock, 77, "132000000000000000",
                                     Priority::high, false));
}

TEST_F(Priorities, ARefusedFirstSetRemovesItsRuleAndRecordAgain) {
    game(77);
    // The steps script how the fake answers successive set calls. Here the first call is refused
    // with access denied, after the module has already stored the record and the rule.
    FakeProcessList::Process refused{.pid = 78,
                                     .image = "D:\\Games\\game.exe",
                                     .created_at = 5,
                                     .priority_class = cls::normal,
                                     .set_steps = {{.refuse = OsError{5, "Access is denied."}}}};
    processes.add(refused);
    EXPECT_EQ(set(78, Priority::high, true, "5").error(),
              "Windows refused the priority change: Access is denied. (os error 5)");
    EXPECT_EQ(rule("game.exe"), std::nullopt);
    EXPECT_THAT(records(), IsEmpty());
    EXPECT_EQ(processes.class_of(78), cls::normal);

    // With a record already there, the record as it was read is written back.
    put_rule("game.exe", RegValue::sz("mine"));
    ASSERT_TRUE(set(77, Priority::high, true));
    const auto before = records();
    // The copy comes from the local description and not from the fake, so its refusal hasn't been
    // used up yet.
    FakeProcessList::Process again = refused;
    again.pid = 79;
    processes.add(again);
    EXPECT_THAT(set(79, Priority::low, true, "5").error(), HasSubstr("Windows refused the priority change"));
    EXPECT_EQ(rule("game.exe"), dword(3));
    // The record must be free of process 79 and must still name 3 as applied, although the refused
    // set asked for low.
    EXPECT_EQ(records(), before);
}

TEST_F(Priorities, AClassNotRetainedIsRolledBackOrReportedWhenItCannotBe) {
    const OsError denied{5, "Access is denied."};
    processes.add(FakeProcessList::Process{.pid = 80,
                                           .image = "D:\\Games\\game.exe",
                                           .created_at = 5,
                                           .priority_class = cls::normal,
                                           .set_steps = {{.lands_as = cls::above_normal}}});
    EXPECT_EQ(set(80, Priority::high, true, "5").error(), "Windows did not retain the requested priority");
    // The script has no second step, so the call that puts the old class back works normally. The
    // rule and the record disappear with it.
    EXPECT_EQ(processes.class_of(80), cls::normal);
    EXPECT_EQ(rule("game.exe"), std::nullopt);
    EXPECT_THAT(records(), IsEmpty());

    // Here the rollback is refused too, so the process stays at above_normal. The message has to
    // say so, since the caller would otherwise assume that nothing changed.
    processes.add(FakeProcessList::Process{.pid = 81,
                                           .image = "D:\\Games\\game.exe",
                                           .created_at = 5,
                                           .priority_class = cls::normal,
                                           .set_steps = {{.lands_as = cls::above_normal}, {.refuse = denied}}});
    EXPECT_EQ(set(81, Priority::high, false, "5").error(),
              "Windows did not retain the requested priority. Live priority could not be restored; refresh the "
              "process state");
    EXPECT_EQ(processes.class_of(81), cls::above_normal);
}

TEST_F(Priorities, ARuleChangedDuringASetIsLeftWithItsBackup) {
    // The first set call behaves normally, and the second lands as normal although low was asked
    // for. That covers the conflict once after a successful change and once during a rollback.
    processes.add(FakeProcessList::Process{.pid = 82,
                                           .image = "D:\\Games\\game.exe",
                                           .created_at = 5,
                                           .priority_class = cls::normal,
                                           .set_steps = {{}, {.lands_as = cls::normal}}});
    // The callback runs while the class is being set and writes 2 over the new rule, as another
    // program could do between the module's write and its final check.
    processes.on_set(
        [&](const FakeProcessList::SetRequest&) { ASSERT_TRUE(write_priority_rule(registry, "game.exe", dword(2))); });
    EXPECT_EQ(set(82, Priority::high, true, "5").error(),
              "Persistent priority was changed concurrently; backup retained");
    // The class stays high and the record is kept. Deleting the record here would lose the
    // original, and writing the rule back would destroy the other program's value.
    EXPECT_EQ(processes.class_of(82), cls::high);
    EXPECT_EQ(records().size(), 1u);

    // Back to the applied number, or the next set would be refused at once as an outside change
    // and never reach the second step.
    ASSERT_TRUE(write_priority_rule(registry, "game.exe", dword(3)));
    EXPECT_EQ(set(82, Priority::low, true, "5").error(),
              "Windows did not retain the requested priority. Registry changed concurrently; backup retained for "
              "recovery");
    // The rollback finds 2 where it had written 1, so it leaves the value alone. The record stays
    // in its new form with 1 as applied and isn't turned back to 3.
    EXPECT_EQ(rule("game.exe"), dword(2));
    EXPECT_EQ(records().at(0).applied, 1u);
}

TEST_F(Priorities, RestorePutsTheOriginalBackAndEachInstanceWithItsWarning) {
    // The original is neither a DWORD nor a usable priority. It must come back exactly, whatever
    // it means.
    put_rule("game.exe", RegValue::binary({9, 9}));
    game(90, "game.exe", 1);
    game(91, "game.exe", 2);
    game(92, "game.exe", 3);
    game(93, "game.exe", 4);
    game(94, "game.exe", 5);
    for (std::uint32_t pid = 90; pid <= 94; ++pid) {
        // The creation times are 1 to 5 for the ids 90 to 94, so subtracting 89 gives the matching
        // text.
        ASSERT_TRUE(set(pid, Priority::high, true, std::to_string(pid - 89)));
    }
    processes.remove(90);  // exited
    processes.remove(91);  // id reused by another program
    // The id and even the creation time are those of the saved entry, but the path differs. The
    // process is another program and is skipped without a warning.
    processes.add(FakeProcessList::Process{.pid = 91, .image = "D:\\Other\\game.exe", .created_at = 2});
    ASSERT_TRUE(set(92, Priority::normal, false, "3"));  // back where it was: nothing to do
    ASSERT_TRUE(set(93, Priority::low, false, "4"));     // changed by someone else
    processes.remove(94);                                // cannot be set back
    // The path differs from the saved one only in case and must still count as the same program.
    // Otherwise 94 would be skipped like 91 and its warning would be missing.
    processes.add(FakeProcessList::Process{.pid = 94,
                                           .image = "D:\\GAMES\\GAME.EXE",
                                           .created_at = 5,
                                           .priority_class = cls::high,
                                           .set_steps = {{.refuse = OsError{5, "Access is denied."}}}});

    // The name is lowered before the lookup, so any spelling finds the record.
    auto restored = restore("Game.exe");
    ASSERT_TRUE(restored) << restored.error();
    // 91 and 92 are absent because nothing had to be done for them. 93 is at low, which is neither
    // the applied high nor the saved normal, so it was changed by someone else and is left alone.
    EXPECT_THAT(restored->warnings,
                ElementsAre("90: exited or inaccessible; no live process was changed",
                            "93: live priority changed outside Orvane; it was preserved",
                            "94: could not restore this running process; restarting it uses the restored rule"));
    EXPECT_EQ(rule("game.exe"), (Raw{3, {9, 9}}));
    // The record survives only because of 94, the one instance that may still be put back. The
    // others are dropped, and the accepted value is now the restored original.
    EXPECT_THAT(records(),
                ElementsAre(record_of("game.exe", Raw{3, {9, 9}}, 3, Raw{3, {9, 9}},
                                      {LiveBackup{94, "5", "D:\\Games\\game.exe", cls::normal, cls::high}})));
    EXPECT_EQ(processes.class_of(93), cls::idle);
    EXPECT_THAT(restored->snapshot.rules, ElementsAre(PriorityRule{"game.exe", std::nullopt, false}));

    // The next restore finds the original in place and retries the kept instance.
    auto again = restore("game.exe");
    ASSERT_TRUE(again) << again.error();
    EXPECT_THAT(again->warnings, IsEmpty());
    EXPECT_EQ(processes.class_of(94), cls::normal);
    EXPECT_THAT(records(), IsEmpty());
}

TEST_F(Priorities, RestoreWhoseInstancesAllExitedRemovesTheRecord) {
    game(90, "game.exe", 1);
    game(91, "game.exe", 2);
    ASSERT_TRUE(set(90, Priority::high, true, "1"));
    ASSERT_TRUE(set(91, Priority::high, true, "2"));
    processes.remove(90);
    processes.remove(91);
    auto restored = restore("game.exe");
    ASSERT_TRUE(restored) << restored.error();
    // An exited process can't be put back later, so it gives a warning but doesn't keep the record
    // alive. 94 in the test above did, because it was still running.
    EXPECT_THAT(restored->warnings, ElementsAre("90: exited or inaccessible; no live process was changed",
                                                "91: exited or inaccessible; no live process was changed"));
    EXPECT_EQ(rule("game.exe"), std::nullopt);
    EXPECT_THAT(records(), IsEmpty());
    // The name is checked before the catalogue is searched, so the answer is the refusal of a
    // system program and not that no backup exists.
    EXPECT_EQ(restore("cmd.exe").error(), kSystemText);
}

TEST_F(Priorities, AFailureInsideTheLockBreaksItForGood) {
    game(77);
    // The exception is thrown from inside the set call, while the lock is held. The module can't
    // know how far the change got, so it refuses further changes.
    processes.on_set([](const FakeProcessList::SetRequest&) { throw std::runtime_error("boom"); });
    EXPECT_THROW((void)set(77, Priority::high, false), std::runtime_error);
    // The callback is removed first, so the refusals below can come only from the broken lock and
    // not from another exception.
    processes.on_set(nullptr);
    EXPECT_EQ(set(77, Priority::high, false).error(), "Priority operation is unavailable");
    EXPECT_EQ(restore("game.exe").error(), "Priority operation is unavailable");
    // The list changes nothing and still works, so the page can go on showing the current state.
    EXPECT_TRUE(process_priority_list(context()));
}

TEST_F(Priorities, ConcurrentOperationsNeverOverlap) {
    game(77);
    game(78, "tool.exe", 132000000000000000ULL);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    processes.on_set([&](const FakeProcessList::SetRequest&) {
        // fetch_add returns the count before the increment, so anything but 0 means that the other
        // thread is in the middle of a change. The yields below stretch that moment to make an
        // overlap likely to show.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        inside.fetch_sub(1);
    });
    auto worker = [&](std::uint32_t pid) {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(set(pid, i % 2 ? Priority::high : Priority::low, true));
            // A restore follows the tenth, twentieth and every further tenth set, five per thread.
            // A set comes right before each one, so there is a record to restore and the call must
            // succeed.
            if (i % 10 == 9) {
                EXPECT_TRUE(restore(pid == 77 ? "game.exe" : "tool.exe"));
            }
        }
    };
    std::thread a(worker, 77u), b(worker, 78u);
    // Both threads use the counters and the fixture by reference, so they must be joined before
    // the count is read and the test returns.
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// The commands

class PriorityCommands : public Priorities {
protected:
    PriorityCommands() {
        commands::CommandTable table;
        // The services take shared pointers, but the fixture owns the fakes as plain members. The
        // empty deleters keep the last pointer from deleting an object that isn't on the heap.
        std::shared_ptr<platform::Registry> reg(&registry, [](auto*) {});
        std::shared_ptr<platform::ProcessList> list(&processes, [](auto*) {});
        std::shared_ptr<platform::Environment> env(&environment, [](auto*) {});
        EXPECT_TRUE(register_priority_commands(table, PriorityServices{reg, list, env, &lock}));
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        // The shell gets its handler from the dispatcher, so the dispatcher has to exist first.
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
    }
    ~PriorityCommands() override {
        // The shell goes first, since it calls into the dispatcher. Then the dispatcher is shut
        // down, all before the base class destroys the fakes and the lock that the commands use.
        shell.reset();
        dispatcher->shutdown();
    }
    commands::Reply call(std::string_view name, std::string payload) {
        return shell->call_and_wait(name, std::move(payload));
    }

    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

TEST_F(PriorityCommands, RepliesCarryTheListsInTheirKeyOrder) {
    game(77, "Game.exe", 17);
    processes.add(FakeProcessList::Process{.pid = 4, .name = "System"});
    // The whole reply is compared, including key order and nulls. The creation time is a JSON
    // string because file times of today's size exceed what a JavaScript number holds exactly.
    EXPECT_EQ(
        call("process_priority_list", "{}"),
        commands::Reply(
            R"({"processes":[{"pid":77,"createdAt":"17","name":"Game.exe","path":"D:\\Games\\Game.exe","priority":"normal","priorityRaw":32,"blockedReason":null,"persistent":null},)"
            R"({"pid":4,"createdAt":null,"name":"System","path":null,"priority":null,"priorityRaw":null,"blockedReason":"This process is protected","persistent":null}],"rules":[]})"));
    EXPECT_EQ(
        call("process_priority_set", R"({"pid":77,"createdAt":"17","priority":{"high":null},"persistent":true})")
            .value(),
        R"({"processes":[{"pid":77,"createdAt":"17","name":"Game.exe","path":"D:\\Games\\Game.exe","priority":"high","priorityRaw":128,"blockedReason":null,"persistent":"high"},)"
        R"({"pid":4,"createdAt":null,"name":"System","path":null,"priority":null,"priorityRaw":null,"blockedReason":"This process is protected","persistent":null}],)"
        R"("rules":[{"executable":"game.exe","priority":"high","externallyChanged":false}]})");
    // The process is gone before the restore, so the reply shows a warning beside a snapshot
    // without the process and without its rule.
    processes.remove(77);
    EXPECT_EQ(
        call("process_priority_restore", R"({"executable":"game.exe"})").value(),
        R"({"snapshot":{"processes":[{"pid":4,"createdAt":null,"name":"System","path":null,"priority":null,"priorityRaw":null,"blockedReason":"This process is protected","persistent":null}],"rules":[]},)"
        R"("warnings":["77: exited or inaccessible; no live process was changed"]})");
}

TEST_F(PriorityCommands, ArgumentsAreTakenInOrderAndThePriorityAsItsText) {
    game(77, "game.exe", 17);
    const auto set_with = [&](std::string payload) { return call("process_priority_set", std::move(payload)); };
    EXPECT_EQ(set_with(R"({"createdAt":"17","priority":"low","persistent":false})"),
              commands::Reply(std::unexpected(commands::invalid_args(
                  "pid", "process_priority_set", "command process_priority_set missing required key pid"))));
    // Level names are case-sensitive, so "Low" is an unknown variant and isn't lowered as
    // executable names are.
    EXPECT_THAT(set_with(R"({"pid":77,"createdAt":"17","priority":"Low","persistent":false})").error(),
                HasSubstr("invalid args `priority` for command `process_priority_set`: unknown variant `Low`"));
    EXPECT_THAT(set_with(R"({"pid":77,"createdAt":"17","priority":2,"persistent":false})").error(),
                HasSubstr("expected string or map"));
    // Two things are wrong here: createdAt is a number and persistent is missing. The error names
    // createdAt, because the arguments are taken in their order and the first fault ends the call.
    EXPECT_THAT(set_with(R"({"pid":77,"createdAt":17,"priority":"low"})").error(),
                HasSubstr("invalid args `createdAt`"));
    EXPECT_THAT(set_with(R"({"pid":77,"createdAt":"17","priority":"low"})").error(),
                HasSubstr("invalid args `persistent`"));
    // None of the faulty calls may have reached the process list. The valid call after this shows
    // that the same process could have been changed.
    EXPECT_THAT(processes.set_requests(), IsEmpty());
    EXPECT_TRUE(set_with(R"({"pid":77,"createdAt":"17","priority":"low","persistent":false})"));
    EXPECT_EQ(processes.class_of(77), cls::idle);
}

}  // namespace
}  // namespace od::tweaks
