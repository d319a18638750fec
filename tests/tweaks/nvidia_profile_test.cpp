/*
 * Checks how the refresh rate setting is applied, restored and queried, using an in-process driver
 * and registry that log what is done to them. Most expectations compare the exact sequence of
 * driver calls: open a session, do the work, save, reload, read back, close. The previous setting
 * must reach the registry before the driver is changed, and it is removed only after a restore has
 * been confirmed. Failures are injected at individual steps to show which message results, what is
 * still closed and whether the backup survives. The last tests cover the lock that keeps
 * operations from overlapping.
 */
#include "tweaks/nvidia_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fake/registry_fake.h"
#include "tweaks/fake/fake_nvapi.h"

namespace od::tweaks {
namespace {

using platform::Hive;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StartsWith;

using Calls = std::vector<std::string>;

// A successful opening logs exactly these calls and the session's end logs kClose, in reverse
// order of acquisition. Tests put the calls of the operation itself between the two.
const Calls kOpen = {"initialize", "create_session", "load_settings", "get_base_profile"};
const Calls kClose = {"destroy_session", "unload"};

// Concatenates the parts in order, so an expected log reads as opening, work, closing.
Calls join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class NvidiaProfile : public testing::Test {
protected:
    // Builds a new context for each operation, but it refers to the fixture's members, so driver
    // state, registry contents and a poisoned lock carry over from one call to the next within a
    // test.
    NvidiaContext ctx() { return NvidiaContext{nvapi, registry, &lock}; }

    // A missing key and a missing value both give nullopt; use backup_key_exists() to tell them
    // apart.
    std::optional<std::string> backup() {
        auto key = registry.open(Hive::current_user, kNvidiaBackupPath, platform::key_access::read);
        if (!key) return std::nullopt;
        auto value = (*key)->get_value(kNvidiaBackupValue);
        if (!value) return std::nullopt;
        return value->as_string();
    }

    // A failed ASSERT here returns from this helper only and the calling test goes on, since the
    // macro is just a return from a void function.
    void store_backup(const platform::RegValue& value) {
        ASSERT_TRUE(platform::write_value(registry, Hive::current_user, kNvidiaBackupPath, kNvidiaBackupValue, value));
    }

    bool backup_key_exists() {
        return registry.open(Hive::current_user, kNvidiaBackupPath, platform::key_access::read).has_value();
    }

    FakeNvapi nvapi;
    platform::FakeRegistry registry;
    PoisonMutex<> lock;
};

// ---- Opening and closing ------------------------------------------------------------------------

TEST_F(NvidiaProfile, LooksUpEveryInterfaceInOrderThenOpensAndClosesTheSession) {
    {
        auto session = open_nvidia_drs_session(nvapi);
        ASSERT_TRUE(session) << session.error();
        // Lookup is complete before the first driver call, so a driver that lacks one function is
        // turned away without having been initialized.
        EXPECT_THAT(nvapi.queried_interfaces(),
                    ElementsAre(0x0150E828u, 0x0694D52Eu, 0xDA8466A0u, 0xD22BDD7Eu, 0xDAD9CFF8u, 0x375DBD6Bu,
                                0xFCBC7E14u, 0x73BF8338u, 0x577DD202u, 0xE4A26362u));
        EXPECT_EQ(nvapi.calls(), kOpen);
        EXPECT_EQ(nvapi.libraries_released(), 0);
    }
    EXPECT_EQ(nvapi.calls(), join({kOpen, kClose}));
    EXPECT_EQ(nvapi.libraries_loaded(), 1);
    EXPECT_EQ(nvapi.libraries_released(), 1);
}

// Neither failure gets as far as a driver function, so the call log stays empty.
TEST_F(NvidiaProfile, LoadFailuresNameWhatIsMissing) {
    nvapi.library_present = false;
    EXPECT_EQ(open_nvidia_drs_session(nvapi).error(), "NVIDIA driver settings are unavailable on this PC.");
    nvapi.library_present = true;
    nvapi.export_present = false;
    EXPECT_EQ(open_nvidia_drs_session(nvapi).error(), "NVIDIA QueryInterface is unavailable.");
    EXPECT_THAT(nvapi.calls(), IsEmpty());
}

TEST_F(NvidiaProfile, AMissingInterfaceStopsTheLookupAndReleasesTheLibrary) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x0150E828, "NVIDIA DRS interface 0150E828 is unavailable."},
        {0x0694D52E, "NVIDIA DRS interface 0694D52E is unavailable."},
        {0xDA8466A0, "NVIDIA DRS interface DA8466A0 is unavailable."},
        {0xD22BDD7E, "NVIDIA DRS interface D22BDD7E is unavailable."},
        {0xDAD9CFF8, "NVIDIA DRS interface DAD9CFF8 is unavailable."},
        {0x375DBD6B, "NVIDIA DRS interface 375DBD6B is unavailable."},
        {0xFCBC7E14, "NVIDIA DRS interface FCBC7E14 is unavailable."},
        {0x73BF8338, "NVIDIA DRS interface 73BF8338 is unavailable."},
        {0x577DD202, "NVIDIA DRS interface 577DD202 is unavailable."},
        {0xE4A26362, "NVIDIA DRS interface E4A26362 is unavailable."},
    };
    int loads = 0;
    for (const auto& [id, text] : cases) {
        SCOPED_TRACE(text);
        // Assignment replaces the previous set, so exactly one interface is absent in each round.
        nvapi.missing_interfaces = {id};
        EXPECT_EQ(open_nvidia_drs_session(nvapi).error(), text);
        ++loads;
        // The absent id being the last one asked for shows that the lookup stops there instead of
        // going on through the rest.
        EXPECT_EQ(nvapi.queried_interfaces().back(), id);
        // The count accumulates over the rounds: each failed opening must have released its own
        // load, so after the third case it is 3.
        EXPECT_EQ(nvapi.libraries_released(), loads);
    }
    EXPECT_THAT(nvapi.calls(), IsEmpty());
}

// Cleanup mirrors how far the opening came. A failed initialize is followed by nothing, a failed
// create_session by unload alone, and later failures by destroy_session and then unload.
TEST_F(NvidiaProfile, AFailedOpeningStepClosesOnlyWhatWasOpened) {
    struct Case {
        const char* failing;
        const char* text;
        Calls calls;
    };
    const Case cases[] = {
        {"initialize", "NVIDIA initialize failed (NVAPI -3).", {"initialize"}},
        {"create_session", "NVIDIA create session failed (NVAPI -3).", {"initialize", "create_session", "unload"}},
        {"load_settings",
         "NVIDIA load settings failed (NVAPI -3).",
         {"initialize", "create_session", "load_settings", "destroy_session", "unload"}},
        {"get_base_profile",
         "NVIDIA get global profile failed (NVAPI -3).",
         {"initialize", "create_session", "load_settings", "get_base_profile", "destroy_session", "unload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // The member called nvapi does not get in the way here, because a name before :: is looked
        // up only among namespaces and types.
        nvapi::Status status = -3;
        nvapi.failing = {{c.failing, status}};
        // The fake's log is not reset between cases, so only the calls added after this point are
        // compared.
        const auto before = nvapi.calls().size();
        EXPECT_EQ(open_nvidia_drs_session(nvapi).error(), c.text);
        const auto calls = nvapi.calls();
        EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
        EXPECT_EQ(nvapi.libraries_released(), nvapi.libraries_loaded());
    }
}

// Zero alone is success. A positive status such as 7 is an error just as a negative one is.
TEST(NvapiStatus, NegativeStatusesAreWrittenSigned) {
    EXPECT_TRUE(check_nvapi_status(0, "save settings"));
    EXPECT_EQ(check_nvapi_status(-160, "read refresh rate").error(), "NVIDIA read refresh rate failed (NVAPI -160).");
    EXPECT_EQ(check_nvapi_status(7, "initialize").error(), "NVIDIA initialize failed (NVAPI 7).");
}

TEST(NvapiStandIn, ThisSystemHasNoNvapi) {
#ifndef _WIN32
    // Outside Windows the real loader must report the library as missing, not fail in some other
    // way.
    EXPECT_EQ(system_nvapi_loader().load().error(), NvapiLoadFailure::library_missing);
#endif
}

// ---- Records ----------------------------------------------------------------------------------

// Every byte outside the listed fields must be zero.
void expect_only(const nvapi::SettingRecord& record,
                 std::initializer_list<std::pair<std::size_t, std::uint32_t>> fields) {
    const auto* bytes = static_cast<const unsigned char*>(record.data());
    // Marks the four bytes of each listed field. With fields at 4100 and 4104, bytes 4100 to 4107
    // are covered, while 4099 and 4108 must be zero.
    std::vector<bool> covered(nvapi::kSettingRecordSize, false);
    for (const auto& [offset, value] : fields) {
        EXPECT_EQ(record.u32(offset), value) << "offset " << offset;
        for (std::size_t i = 0; i < 4; ++i) covered[offset + i] = true;
    }
    // The ASSERT inside leaves the helper at the first stray byte; with EXPECT a bad record could
    // print thousands of failures.
    for (std::size_t i = 0; i < nvapi::kSettingRecordSize; ++i) {
        if (!covered[i]) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
}

TEST_F(NvidiaProfile, RecordsCarryVersionIdTypeAndValueAtTheirOffsets) {
    // The driver sees the record as raw bytes at fixed offsets, so its size must not shift through
    // padding or an added member.
    static_assert(sizeof(nvapi::SettingRecord) == 12320);
    nvapi.stored_value = 3;
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));

    const auto gets = nvapi.get_records();
    // One read fetches the old setting for the backup, the other confirms the result. The logged
    // records show what was sent, not what came back: the stored 3 does not appear at 8220.
    ASSERT_EQ(gets.size(), 2u);
    for (const auto& record : gets) expect_only(record, {{0, 0x13020}, {4100, 0x0064B541}});

    const auto sets = nvapi.set_records();
    ASSERT_EQ(sets.size(), 1u);
    // The write adds the type, 0, at 4104 and the requested value, 1, at 8220.
    expect_only(sets[0], {{0, 0x13020}, {4100, 0x0064B541}, {4104, 0}, {8220, 1}});
}

TEST_F(NvidiaProfile, ReadsTheFieldsTheDriverFilledIn) {
    // A stored value makes the fake report the setting as user-set, so is_predefined() must be
    // false and the number must come from the current value field.
    nvapi.stored_value = 144;
    auto session = open_nvidia_drs_session(nvapi);
    ASSERT_TRUE(session);
    auto record = read_preferred_refresh_rate(*session);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->current_dword(), 144u);
    EXPECT_FALSE(record->is_predefined());
    EXPECT_EQ(record->setting_type(), 0u);
}

// ---- Apply, restore and the backup --------------------------------------------------------------

TEST_F(NvidiaProfile, WithoutTheLibraryEveryOperationFailsAndNoBackupKeyIsCreated) {
    // The session is opened before the registry is touched, so a machine without the driver gets
    // no empty backup key from a failed attempt.
    nvapi.library_present = false;
    const std::string text = "NVIDIA driver settings are unavailable on this PC.";
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), true).error(), text);
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), false).error(), text);
    EXPECT_EQ(get_nvidia_refresh_status(ctx()).error(), text);
    EXPECT_FALSE(backup_key_exists());
    EXPECT_THAT(registry.writes(), IsEmpty());
}

TEST_F(NvidiaProfile, FirstApplySavesTheDefaultThenSetsHighestAvailable) {
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    // The first get_setting supplies the backup. The reload before the second one discards the
    // working copy, so the read-back shows what was really saved and not just what was set.
    EXPECT_EQ(nvapi.calls(),
              join({kOpen, {"get_setting", "set_setting", "save_settings", "load_settings", "get_setting"}, kClose}));
    // Checked before backup() is called, because that helper opens the key as well.
    ASSERT_EQ(registry.opens().size(), 1u);
    EXPECT_EQ(registry.opens()[0].access, platform::key_access::all);
    EXPECT_EQ(registry.opens()[0].hive, Hive::current_user);
    EXPECT_EQ(backup(), "null");
    EXPECT_EQ(nvapi.stored_value, 1u);
}

TEST_F(NvidiaProfile, ApplyingTwiceKeepsTheFirstBackupAndRestoreConsumesIt) {
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    const auto first_calls = nvapi.calls().size();
    // By now the driver holds 1. Backing up again would replace the original setting with our own
    // value and the restore would lead nowhere.
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    // No reading for a backup the second time.
    const auto calls = nvapi.calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(first_calls), calls.end()),
              join({kOpen, {"set_setting", "save_settings", "load_settings", "get_setting"}, kClose}));
    EXPECT_EQ(backup(), "null");

    const auto before_restore = nvapi.calls().size();
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), false));
    const auto all = nvapi.calls();
    // Only the part of the log after before_restore belongs to the restore. It calls
    // restore_default where an apply calls set_setting, then saves and verifies in the same way.
    EXPECT_EQ(Calls(all.begin() + static_cast<std::ptrdiff_t>(before_restore), all.end()),
              join({kOpen, {"restore_default", "save_settings", "load_settings", "get_setting"}, kClose}));
    EXPECT_EQ(nvapi.stored_value, std::nullopt);
    EXPECT_EQ(backup(), std::nullopt);
    // Restoring deletes the value but leaves its key in place.
    EXPECT_TRUE(backup_key_exists());
}

TEST_F(NvidiaProfile, AUserValueIsSavedAndSetAgainOnRestore) {
    // A user's 0 must not be confused with the default: it is backed up as "0" rather than "null",
    // and the restore writes it with set_setting instead of calling restore_default.
    nvapi.stored_value = 0;
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    EXPECT_EQ(backup(), "0");
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), false));
    EXPECT_EQ(nvapi.stored_value, 0u);
    const auto sets = nvapi.set_records();
    ASSERT_EQ(sets.size(), 2u);
    // sets[0] is the apply's write of 1; this second record is the restore putting 0 back.
    EXPECT_EQ(sets[1].current_dword(), 0u);
    EXPECT_EQ(backup(), std::nullopt);
}

// With nothing recorded there is no earlier number to return to, so even a stored 1 is cleared to
// the default.
TEST_F(NvidiaProfile, RestoreWithoutBackupGivesTheDriverDefault) {
    nvapi.stored_value = 1;
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), false));
    EXPECT_EQ(nvapi.stored_value, std::nullopt);
    EXPECT_THAT(nvapi.calls(), testing::Contains("restore_default"));
}

TEST_F(NvidiaProfile, AnUnreadableBackupStopsTheRestoreBeforeTheDriverIsTouched) {
    // A backup must be "null" or a whole number that fits 32 bits. 4294967296 is one more than the
    // largest such number, and the quoted 60 is text, not a number.
    for (const char* text : {"60abc", "-1", "1.5", "4294967296", "\"60\"", "true", ""}) {
        SCOPED_TRACE(text);
        store_backup(platform::RegValue::sz(text));
        auto restored = apply_nvidia_refresh_rate(ctx(), false);
        ASSERT_FALSE(restored);
        EXPECT_THAT(restored.error(), StartsWith("Invalid NVIDIA backup: "));
        // The message must go on after the prefix, giving some reason for the refusal.
        EXPECT_GT(restored.error().size(), std::string("Invalid NVIDIA backup: ").size());
        // The refused text stays in the registry, so nothing is lost by the failed attempt.
        EXPECT_EQ(backup(), text);
    }
    // A session may well have been opened in these rounds, so the checks look for changing calls
    // and do not demand an empty log.
    EXPECT_THAT(nvapi.set_records(), IsEmpty());
    EXPECT_THAT(nvapi.calls(), testing::Not(testing::Contains("restore_default")));
    EXPECT_THAT(nvapi.calls(), testing::Not(testing::Contains("save_settings")));
}

// A DWORD is not the text form that backups are written in. The apply therefore treats it as
// absent, reads the driver and replaces it with "2".
TEST_F(NvidiaProfile, ABackupOfAnotherKindCountsAsNone) {
    store_backup(platform::RegValue::dword(60));
    nvapi.stored_value = 2;
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    EXPECT_EQ(backup(), "2");
}

// Without a stored backup the old setting could not be brought back, so the apply must give up
// after reading it and before set_setting. The session is still closed.
TEST_F(NvidiaProfile, AFailedBackupWriteChangesNothingInTheDriver) {
    registry.fail(platform::RegistryOp::write, Hive::current_user, kNvidiaBackupPath);
    auto applied = apply_nvidia_refresh_rate(ctx(), true);
    EXPECT_EQ(applied.error(), platform::os_error(5).text());
    EXPECT_THAT(nvapi.set_records(), IsEmpty());
    EXPECT_EQ(nvapi.calls(), join({kOpen, {"get_setting"}, kClose}));
}

// The key is opened after the session but before the setting is read, hence no get_setting between
// opening and closing.
TEST_F(NvidiaProfile, ABackupKeyThatCannotBeOpenedIsTheSystemsError) {
    registry.fail(platform::RegistryOp::open, Hive::current_user, kNvidiaBackupPath);
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), true).error(), platform::os_error(5).text());
    EXPECT_EQ(nvapi.calls(), join({kOpen, kClose}));
}

// The driver is put back first and the backup deleted last. An error from the deletion therefore
// does not mean that the restore itself failed.
TEST_F(NvidiaProfile, AFailedBackupRemovalIsReportedAfterTheDriverWasRestored) {
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    registry.fail(platform::RegistryOp::delete_value, Hive::current_user, kNvidiaBackupPath);
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), false).error(), platform::os_error(5).text());
    EXPECT_EQ(nvapi.stored_value, std::nullopt);
}

// The backup is written ahead of set_setting, so it is already there when that call fails. The
// next apply finds 75 and keeps it.
TEST_F(NvidiaProfile, AFailureAfterTheBackupWasWrittenKeepsIt) {
    nvapi.stored_value = 75;
    nvapi.failing = {{"set_setting", -5}};
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), true).error(), "NVIDIA set refresh rate failed (NVAPI -5).");
    EXPECT_EQ(backup(), "75");
    nvapi.failing.clear();
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    EXPECT_EQ(backup(), "75");
}

// One row of the table below. The enable flag picks apply or restore, and failing names the driver
// call to break, with "#2" meaning its second occurrence.
struct FailingCall {
    const char* name;
    bool enable;
    const char* failing;
    const char* text;
};

// Each row runs on a fresh fixture, so call logs and load counts start from zero.
class NvidiaFailingCall : public NvidiaProfile, public testing::WithParamInterface<FailingCall> {};

TEST_P(NvidiaFailingCall, EndsTheOperationWithItsTextAndClosesTheSession) {
    const auto& c = GetParam();
    nvapi.failing = {{c.failing, FakeNvapi::kSettingNotFound}};
    auto outcome = apply_nvidia_refresh_rate(ctx(), c.enable);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.text);
    const auto calls = nvapi.calls();
    // The last two entries must be the closing calls whichever step failed. Stepping back two is
    // valid because the opening alone logs four calls.
    EXPECT_EQ(Calls(calls.end() - 2, calls.end()), kClose);
    EXPECT_EQ(nvapi.libraries_released(), 1);
}

// load_settings#2 is the reload, since the first one belongs to the opening. get_setting#1 is the
// backup read in an apply but the read-back in a restore, which takes no backup reading. The name
// field becomes the test's suffix, so it must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, NvidiaFailingCall,
    testing::Values(
        FailingCall{"backup_read", true, "get_setting#1", "NVIDIA read refresh rate failed (NVAPI -160)."},
        FailingCall{"set", true, "set_setting", "NVIDIA set refresh rate failed (NVAPI -160)."},
        FailingCall{"save", true, "save_settings", "NVIDIA save settings failed (NVAPI -160)."},
        FailingCall{"reload", true, "load_settings#2", "NVIDIA reload settings failed (NVAPI -160)."},
        FailingCall{"read_back", true, "get_setting#2", "NVIDIA read refresh rate failed (NVAPI -160)."},
        FailingCall{"restore", false, "restore_default", "NVIDIA restore default refresh rate failed (NVAPI -160)."},
        FailingCall{"restore_save", false, "save_settings", "NVIDIA save settings failed (NVAPI -160)."},
        FailingCall{"restore_reload", false, "load_settings#2", "NVIDIA reload settings failed (NVAPI -160)."},
        FailingCall{"restore_read_back", false, "get_setting#1", "NVIDIA read refresh rate failed (NVAPI -160)."}),
    [](const testing::TestParamInfo<FailingCall>& info) { return info.param.name; });

// The type is checked on reading. An apply meets it while fetching the backup value, so it stops
// before anything is written.
TEST_F(NvidiaProfile, ASettingOfAnotherTypeIsRefused) {
    nvapi.setting_type = 1;
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), true).error(), "NVIDIA refresh rate is not a DWORD setting.");
    EXPECT_EQ(get_nvidia_refresh_status(ctx()).error(), "NVIDIA refresh rate is not a DWORD setting.");
    EXPECT_THAT(nvapi.set_records(), IsEmpty());
}

// Every driver call succeeds here, yet the value does not change. Only the read-back after the
// reload can notice that.
TEST_F(NvidiaProfile, ADriverThatIgnoresTheWriteIsReported) {
    nvapi.keeps_writes = false;
    const std::string text = "NVIDIA did not retain the requested refresh rate setting.";
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), true).error(), text);
    nvapi.stored_value = 5;  // a restore that does not take leaves a user value
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), false).error(), text);
    // The backup outlives the failed restore, because it is deleted only once the read-back has
    // confirmed the result.
    EXPECT_EQ(backup(), "null");
}

TEST_F(NvidiaProfile, StatusFollowsTheCurrentValue) {
    EXPECT_EQ(get_nvidia_refresh_status(ctx()), false);
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), true));
    EXPECT_EQ(get_nvidia_refresh_status(ctx()), true);
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx(), false));
    EXPECT_EQ(get_nvidia_refresh_status(ctx()), false);
    // Nothing is stored now, but the default itself is 1. The status goes by the current value,
    // not by whether a user set it or a backup exists.
    nvapi.default_value = 1;
    EXPECT_EQ(get_nvidia_refresh_status(ctx()), true);
    EXPECT_EQ(backup(), std::nullopt);
}

// A status query neither saves nor reloads, and it leaves the registry alone.
TEST_F(NvidiaProfile, StatusOpensReadsAndCloses) {
    ASSERT_TRUE(get_nvidia_refresh_status(ctx()));
    EXPECT_EQ(nvapi.calls(), join({kOpen, {"get_setting"}, kClose}));
    EXPECT_THAT(registry.opens(), IsEmpty());
}

// An exception thrown while the lock is held poisons it. Later operations must then return an
// error before loading settings or making any other driver call.
TEST_F(NvidiaProfile, APoisonedLockRefusesEveryOperation) {
    try {
        (void)lock.with([](std::monostate&) { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {}
    ASSERT_TRUE(lock.is_poisoned());
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), true).error(), "NVIDIA settings lock failed");
    EXPECT_EQ(apply_nvidia_refresh_rate(ctx(), false).error(), "NVIDIA settings lock failed");
    EXPECT_EQ(get_nvidia_refresh_status(ctx()).error(), "NVIDIA settings lock failed");
    EXPECT_THAT(nvapi.calls(), IsEmpty());
}

TEST_F(NvidiaProfile, AStatusRequestWaitsForARunningApply) {
    std::atomic<bool> apply_inside{false};
    std::atomic<bool> status_started{false};
    nvapi.on_call = [&](std::string_view call) {
        // The exchange lets only the first set_setting wait here. At that moment the apply holds
        // the lock, has written its backup and has not yet saved.
        if (call == "set_setting" && !apply_inside.exchange(true)) {
            while (!status_started.load()) std::this_thread::yield();
            // Give the status request every chance to overtake if the lock were missing.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    // The reader is started only after the apply is inside the driver, so the order of the two is
    // fixed and does not depend on thread scheduling.
    std::thread apply([&] { EXPECT_TRUE(apply_nvidia_refresh_rate(ctx(), true)); });
    while (!apply_inside.load()) std::this_thread::yield();
    // Starts as an error so that a reader that never stored its result could not pass for a
    // success.
    std::expected<bool, std::string> status = std::unexpected(std::string("not run"));
    std::thread reader([&] {
        // Set just before the query, because the query itself should block on the lock and the
        // apply is waiting for this flag.
        status_started.store(true);
        status = get_nvidia_refresh_status(ctx());
    });
    // Joining both threads first makes it valid to read status without further synchronization,
    // and keeps the locals captured by reference alive for as long as they are used.
    apply.join();
    reader.join();
    EXPECT_EQ(status, true);
    const Calls apply_calls =
        join({kOpen, {"get_setting", "set_setting", "save_settings", "load_settings", "get_setting"}, kClose});
    // The apply's calls must form one unbroken run with the whole query after it. An overlap would
    // put the reader's initialize among them.
    EXPECT_EQ(nvapi.calls(), join({apply_calls, kOpen, {"get_setting"}, kClose}));
}

}  // namespace
}  // namespace od::tweaks
