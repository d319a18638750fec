// Network tuning on fakes: the scan, the readers and setting steps, the profiles, restore and
// repair as golden journals, the game traffic priorities, the automatic gaming watcher on a fake
// clock, and the five commands through the fake shell.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/dispatcher.h"
#include "netopt_rig.h"
#include "network/network_commands.h"

namespace od::network::testing {
namespace {

using platform::Hive;
using platform::RegValue;
using Lines = std::vector<std::string>;
using Done = std::expected<void, std::string>;

// Full keys with the "HKLM\" prefix, the form set_dword and the readers expect.
const std::string kIfKey1 = interface_key(kIf1);
const std::string kIfKey2 = interface_key(kIf2);

// ---- Scan ----------------------------------------------------------------------------------

struct ScanCase {
    // One row of the scan table. Ids missing from expect are not compared, and a negative score
    // means the score is not compared, so a row can concentrate on the items it is about.
    const char* name;
    const char* state;  // the state script's output ("" prints nothing)
    std::function<void(Rig&)> setup;
    std::map<std::string, std::pair<std::string, bool>> expect;  // id -> (current, ok)
    int score;
};

void all_tuned(Rig& r) {
    r.set_dword(kSystemProfileKey, "NetworkThrottlingIndex", 0xFFFFFFFFu);
    r.set_dword(kSystemProfileKey, "SystemResponsiveness", 0);
    for (const auto& key : {kIfKey1, kIfKey2}) {
        r.set_dword(key, "TcpAckFrequency", 1);
        r.set_dword(key, "TCPNoDelay", 1);
    }
}

const char* const kGoodState =
    R"({"autotuning":"Normal","ecn":"Disabled","congestion":"CUBIC","rsc":[{"Name":"Ethernet","IPv4Enabled":true}],"mtu":1500})";

// The score is the met weight over the total of 95, in percent and rounded. With nothing readable,
// rsc, mtu and dnsnegcache still count as met with 5 each: 15 / 95 is 15.8, so 16. With autotuning
// alone it is 30 / 95, 31.6, so 32. ecn is met in the rows that check it but weighs 0.
TEST(NetoptScan, ItemsAndScoreFollowTheTable) {
    const std::vector<ScanCase> cases = {
        {"every item met",
         kGoodState,
         all_tuned,
         {{"autotuning", {"Normal", true}},
          {"throttle", {"0xffffffff", true}},
          {"responsiveness", {"0", true}},
          {"nagle", {"1/1,1/1", true}},
          {"congestion", {"cubic", true}},
          {"ecn", {"Disabled", true}},
          {"rsc", {"enabled", true}},
          {"mtu", {"1500", true}},
          {"dnsnegcache", {"5", true}}},
         100},
        {"nothing readable",
         "",
         nullptr,
         {{"autotuning", {"?", false}},
          {"throttle", {"0xa", false}},
          {"responsiveness", {"20", false}},
          {"nagle", {"default,default", false}},
          {"congestion", {"?", false}},
          {"ecn", {"?", true}},
          {"rsc", {"enabled", true}},
          {"mtu", {"0", true}},
          {"dnsnegcache", {"5", true}}},
         16},
        {"only autotuning",
         R"({"autotuning":"normal","congestion":"NewReno","rsc":[],"mtu":1400})",
         [](Rig& r) {
             // One above the upper end of the accepted range 0-10; the next row uses exactly 10,
             // which passes.
             r.set_dword(kSystemProfileKey, "SystemResponsiveness", 11);
             // One above the limit of 5, so the item fails; a missing value is shown as 5 and
             // passes.
             r.set_dword(kDnscacheKey, "MaxNegativeCacheTtl", 6);
         },
         {{"autotuning", {"normal", true}},
          {"responsiveness", {"11", false}},
          {"congestion", {"newreno", false}},
          {"rsc", {"disabled", false}},
          {"mtu", {"1400", false}},
          {"dnsnegcache", {"6", false}}},
         32},
        {"one interface tuned, rsc mixed, odd mtu",
         R"({"autotuning":"","rsc":[{"IPv4Enabled":false},{"Name":"x","IPv4Enabled":null}],"mtu":1500.5})",
         [](Rig& r) {
             // Tunes just one of the two interfaces. The text lists both, "1/1,default", and one
             // untuned interface is enough for the item to fail. The same row shows that an MTU of
             // 1500.5 is read as 0, which counts as met, and that an rsc list with a false and a
             // null entry reads as enabled, whereas an empty list reads as disabled.
             r.set_dword(kIfKey1, "TcpAckFrequency", 1);
             r.set_dword(kIfKey1, "TCPNoDelay", 1);
             r.set_dword(kSystemProfileKey, "SystemResponsiveness", 10);
         },
         {{"autotuning", {"?", false}},
          {"nagle", {"1/1,default", false}},
          {"rsc", {"enabled", true}},
          {"mtu", {"0", true}},
          {"responsiveness", {"10", true}}},
         -1},
        {"not an object, no interfaces",
         R"([1,2])",
         [](Rig& r) {
             // Without the interfaces key there is nothing to list, so nagle shows "n/a" and is
             // not met. The state is an array and not an object, so the fields it should hold are
             // treated as missing.
             ASSERT_TRUE(r.registry->delete_tree(Hive::local_machine, std::string(kInterfacesKey).substr(5)));
         },
         {{"nagle", {"n/a", false}}, {"rsc", {"enabled", true}}},
         -1},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per row, so registry values set by one row can't reach the next.
        Rig r;
        if (c.setup) c.setup(r);
        // Drops what the setup left in the journal, such as the deleted tree, because the journal
        // is compared in full at the end of the row.
        r.take();
        r.stack->state_output = c.state;
        NetoptScan scan = r.tuning->read_tcp_state();
        // Stops here on a wrong count, since the loop below indexes nine items.
        ASSERT_EQ(scan.items.size(), 9u);
        const char* order[] = {"autotuning", "throttle", "responsiveness", "nagle", "congestion", "ecn",
                               "rsc",        "mtu",      "dnsnegcache"};
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(scan.items[i].id, order[i]);
        for (const NetoptCheck& item : scan.items) {
            // The items are matched by id here, after the loop above has fixed their order.
            auto found = c.expect.find(item.id);
            if (found == c.expect.end()) continue;
            EXPECT_EQ(item.current, found->second.first) << item.id;
            EXPECT_EQ(item.ok, found->second.second) << item.id;
        }
        if (c.score >= 0) {
            EXPECT_EQ(scan.score, c.score);
        }
        EXPECT_EQ(scan.active_profile, "custom(unverified)");
        EXPECT_FALSE(scan.auto_game);
        EXPECT_TRUE(scan.can_apply);
        // One PowerShell run, the rest registry reads.
        EXPECT_EQ(r.take(), Lines{"ps: state"});
    }
}

// Nothing with a weight is met, and ecn, which is, weighs 0. The record must still carry its usual
// keys, with "?" for an ecn the state does not mention.
TEST(NetoptScan, OnlyEcnMetScoresZeroAndTheRecordKeepsItsKeys) {
    Rig r;
    // A state source set in the dependencies takes the place of the PowerShell script, so the
    // journal stays empty even though a scan ran.
    r.deps.state_source = [] {
        return json::parse(R"({"autotuning":"Disabled","congestion":"bbr","rsc":[{"IPv4Enabled":false}],"mtu":9000})")
            .value();
    };
    // The service was built from the dependencies as they were, so a change to them takes effect
    // by building it again.
    r.rebuild();
    r.set_dword(kDnscacheKey, "MaxNegativeCacheTtl", 30);
    // No rebuild is needed for this one: the service shares the environment object, and the scan
    // asks it for the rights. Scanning works without them and just reports can_apply as false.
    r.environment->set_elevated(false);
    const NetoptScan scan = r.tuning->read_tcp_state();
    EXPECT_EQ(scan.score, 0);
    EXPECT_EQ(json::to_json(scan.items[5]), R"({"id":"ecn","ok":true,"current":"?","optimal":"optional","weight":0})");
    EXPECT_EQ(r.take(), Lines{});  // the source replaced the script
    EXPECT_FALSE(scan.can_apply);
    EXPECT_EQ(json::to_json(scan.items[8]),
              "{\"id\":\"dnsnegcache\",\"ok\":false,\"current\":\"30\",\"optimal\":\"\xE2\x89\xA4"
              "5\",\"weight\":5}");
}

// ---- Readers -------------------------------------------------------------------------------

TEST(NetoptReaders, LenientReadersTable) {
    Rig r;
    // The writing helper takes the hive separately, so this path has none, while the readers below
    // get it as the first part of the key.
    const std::string key = "SOFTWARE\\Test";
    auto put = [&](const char* name, RegValue value) {
        ASSERT_TRUE(platform::write_value(*r.registry, Hive::local_machine, key, name, value));
    };
    put("multi", RegValue::multi_sz({"a", "b"}));
    // Four zero bytes are two UTF-16 null characters, a text that is empty once they are cut off.
    // The text reader reports that as no value.
    put("nuls", RegValue::raw(platform::RegType::sz, {0, 0, 0, 0}));
    // The variable must come back as "%TEMP%\x": the reader joins and trims but does not expand.
    put("expand", RegValue::expand_sz("%TEMP%\\x"));
    // A big-endian DWORD is a number for the DWORD readers, which return 7, but no text for the
    // text reader.
    put("big", RegValue::dword_big_endian(7));
    // Two bytes under a type that needs four. The lenient reader returns nothing instead of making
    // a number out of them.
    put("short", RegValue::raw(platform::RegType::dword, {1, 0}));
    put("qword", RegValue::qword(5));
    ASSERT_TRUE(platform::write_value(*r.registry, Hive::current_user, key, "user", RegValue::sz("u")));
    NetoptSystem& s = r.tuning->system();

    // Entries of a multi-string are joined with a line break, so a caller sees the whole list as
    // one text.
    EXPECT_EQ(s.read_registry_joined_text("HKLM\\SOFTWARE\\Test", "multi"), "a\nb");
    EXPECT_EQ(s.read_registry_joined_text("HKLM\\SOFTWARE\\Test", "nuls"), std::nullopt);
    EXPECT_EQ(s.read_registry_joined_text("HKLM\\SOFTWARE\\Test", "expand"), "%TEMP%\\x");
    EXPECT_EQ(s.read_registry_joined_text("HKLM\\SOFTWARE\\Test", "big"), std::nullopt);
    EXPECT_EQ(s.read_registry_joined_text("HKCU\\SOFTWARE\\Test", "user"), "u");
    // The hive prefix must match exactly: lower case, a longer word that starts with HKLM and the
    // long hive name are all refused, although the key and value exist.
    EXPECT_EQ(s.read_registry_joined_text("hklm\\SOFTWARE\\Test", "multi"), std::nullopt);
    EXPECT_EQ(s.read_registry_joined_text("HKLMX\\SOFTWARE\\Test", "multi"), std::nullopt);
    EXPECT_EQ(s.read_registry_joined_text("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test", "multi"), std::nullopt);
    EXPECT_EQ(s.get_registry_dword("HKLM\\SOFTWARE\\Test", "big"), 7u);
    EXPECT_EQ(s.get_registry_dword("HKLM\\SOFTWARE\\Test", "short"), std::nullopt);
    // A 64-bit value is not cut down to 32 bits, even when it would fit.
    EXPECT_EQ(s.get_registry_dword("HKLM\\SOFTWARE\\Test", "qword"), std::nullopt);
    EXPECT_EQ(s.get_registry_dword("HKLM\\SOFTWARE\\Missing", "x"), std::nullopt);

    // The strict reader: absent is a value, everything else unreadable is an error.
    EXPECT_EQ(s.read_hklm_dword("HKLM\\SOFTWARE\\Test", "big"), DwordRead(7u));
    // A missing value and a missing key are both a successful read of nothing. A backup depends on
    // this, since it has to remember that a value was absent in order to delete it again.
    EXPECT_EQ(s.read_hklm_dword("HKLM\\SOFTWARE\\Test", "none"), DwordRead(std::nullopt));
    EXPECT_EQ(s.read_hklm_dword("HKLM\\SOFTWARE\\Missing", "x"), DwordRead(std::nullopt));
    // The lenient reader would return nothing here. The strict one names the value it could not
    // back up, so that a wrong type is not mistaken for an absent value.
    EXPECT_EQ(s.read_hklm_dword("HKLM\\SOFTWARE\\Test", "expand"),
              DwordRead(std::unexpect, "Could not back up expand: The data is invalid. (os error 13)"));
    // The strict reader serves the machine hive alone. A path with no backslash has no hive part
    // to check, so it gets the other message.
    EXPECT_EQ(s.read_hklm_dword("HKCU\\SOFTWARE\\Test", "user"), DwordRead(std::unexpect, "Invalid registry hive"));
    EXPECT_EQ(s.read_hklm_dword("SOFTWARE", "x"), DwordRead(std::unexpect, "Invalid registry path"));
    // Makes the next opening of the key fail, so it has to come after the checks that read from
    // it. An access error must not look like a missing key.
    r.registry->fail(platform::RegistryOp::open, Hive::local_machine, key);
    EXPECT_EQ(s.read_hklm_dword("HKLM\\SOFTWARE\\Test", "big"),
              DwordRead(std::unexpect, "Access is denied. (os error 5)"));
}

TEST(NetoptReaders, InterfacesWithAnAddressInRegistryOrder) {
    Rig r;
    // The id already has braces and add_interface puts another pair around it. The list still
    // returns the bare id, so the braces are stripped however many there are.
    r.add_interface("{44444444-4444-4444-4444-444444444444}", "IPAddress", RegValue::multi_sz({"0.0.0.0", "10.1.1.1"}));
    // A placeholder alone means no address, so this interface is left out, as is the one with an
    // empty DHCP text.
    r.add_interface("00000000-0000-0000-0000-000000000000", "IPAddress", RegValue::multi_sz({"0.0.0.0"}));
    r.add_interface("55555555-5555-5555-5555-555555555555", "DhcpIPAddress", RegValue::sz(""));
    // The list is read joined: two placeholders are not the single "0.0.0.0" that means none.
    r.add_interface("66666666-6666-6666-6666-666666666666", "IPAddress", RegValue::multi_sz({"0.0.0.0", "0.0.0.0"}));
    EXPECT_EQ(r.tuning->system().list_tcpip_interfaces(),
              (Lines{kIf1, kIf2, "66666666-6666-6666-6666-666666666666", "44444444-4444-4444-4444-444444444444"}));
}

// The address rule over either reader: the first real entry of a multi-string (the platform's
// reader), or the whole list joined (the tuning's own, by which it lists interfaces).
TEST(NetoptReaders, InterfaceAddressRuleOverEitherReader) {
    // One row holds the two registry values, absent where nullopt, and the answer expected through
    // each of the two readers.
    struct Case {
        std::optional<RegValue> dhcp;
        std::optional<RegValue> fixed;
        bool first_entry;
        bool joined;
    };
    const Case cases[] = {
        {RegValue::sz("0.0.0.0"), RegValue::multi_sz({"0.0.0.0", "192.168.1.20"}), true, true},
        {RegValue::sz(""), std::nullopt, false, false},
        {RegValue::sz("10.1.2.3"), std::nullopt, true, true},
        {std::nullopt, RegValue::multi_sz({"0.0.0.0"}), false, false},
        {std::nullopt, RegValue::sz("not an address"), true, true},
        {std::nullopt, std::nullopt, false, false},
        {std::nullopt, RegValue::multi_sz({"0.0.0.0", "0.0.0.0"}), false, true},
        {std::nullopt, RegValue::multi_sz({"", "0.0.0.0"}), false, true},
    };
    Rig r;
    NetoptSystem& s = r.tuning->system();
    int n = 0;
    for (const auto& c : cases) {
        // A new key for each row, so a value from an earlier row can't stand in for one that this
        // row leaves absent.
        const std::string id = "A" + std::to_string(n++);
        if (c.dhcp) r.add_interface(id, "DhcpIPAddress", *c.dhcp);
        if (c.fixed) r.add_interface(id, "IPAddress", *c.fixed);
        const std::string path = interface_key(id);
        // The rule takes the reader as a function and asks it for value names, so the same rule
        // runs here over the platform's reader and below over the tuning's own.
        EXPECT_EQ(interface_has_address(
                      [&](std::string_view name) { return platform::read_registry_string(*r.registry, path, name); }),
                  c.first_entry)
            << id;
        EXPECT_EQ(interface_has_address([&](std::string_view name) { return s.read_registry_joined_text(path, name); }),
                  c.joined)
            << id;
    }
}

// ---- Setting steps ---------------------------------------------------------------------------

TEST(NetoptSettings, StepsAndTheirFailures) {
    Rig r;
    NetoptSystem& s = r.tuning->system();
    // An empty list succeeds without running a tool or touching the registry.
    EXPECT_TRUE(s.apply_network_settings({}));
    EXPECT_EQ(r.take(), Lines{});

    // The lead text of a failed step. Since steps run one after another and are not undone here,
    // it warns that some may already have taken effect.
    const std::string wrap =
        "Network changes were not completed. Some settings may have changed. Restore the backup before retrying. ";
    // Deleting under a key that does not exist creates nothing.
    EXPECT_TRUE(s.apply_network_settings({RegistrySetting{"HKLM\\SOFTWARE\\Nowhere", "X", false, 0}}));
    // Both checks are needed: a missing value could also mean an empty key was created, so the key
    // itself must not open either.
    EXPECT_FALSE(platform::read_dword(*r.registry, Hive::local_machine, "SOFTWARE\\Nowhere", "X"));
    EXPECT_FALSE(r.registry->open(Hive::local_machine, "SOFTWARE\\Nowhere", platform::key_access::read));
    // Setting steps are limited to the machine hive, and a user key is refused without a write.
    EXPECT_EQ(s.apply_network_settings({RegistrySetting{"HKCU\\SOFTWARE\\X", "X", true, 1}}),
              Done(std::unexpect, wrap + "Invalid registry path"));

    // A text value is replaced by the DWORD.
    ASSERT_TRUE(platform::write_value(*r.registry, Hive::local_machine, "SOFTWARE\\T", "V", RegValue::sz("x")));
    // Forgets the text value written as preparation, so the journal below starts with the step
    // that replaces it.
    r.take();
    EXPECT_TRUE(s.apply_network_settings({RegistrySetting{"HKLM\\SOFTWARE\\T", "V", true, 3}}));
    EXPECT_EQ(r.dword("HKLM\\SOFTWARE\\T", "V"), 3u);

    // The tool's answer has spaces in front and blank lines behind. The error quotes it trimmed,
    // after the name of the setting that was rejected.
    r.stack->overrides["netsh int tcp set supplemental Internet congestionprovider=cubic"] =
        platform::FakeAnswer::exit(1, "  The parameter is incorrect.\r\n\r\n");
    // The second step, rsc, must not run after the first was rejected; the journal further down
    // has no line for it.
    EXPECT_EQ(s.apply_network_settings(
                  {TcpSetting{"congestionprovider", "cubic", true}, TcpSetting{"rsc", "enabled", false}}),
              Done(std::unexpect, wrap + "Windows rejected congestionprovider: The parameter is incorrect."));
    // The refusal is set after the value 3 was written, so just the write of 4 fails.
    r.registry->fail(platform::RegistryOp::write, Hive::local_machine, "SOFTWARE\\T");
    EXPECT_EQ(s.apply_network_settings({RegistrySetting{"HKLM\\SOFTWARE\\T", "V", true, 4}}),
              Done(std::unexpect, wrap + "Access is denied. (os error 5)"));
    // Two lines for four steps: the write of 3 and the rejected netsh call. The step after the
    // rejected one did not run, and the refused write left no entry.
    EXPECT_EQ(r.take(), (Lines{"set HKLM\\SOFTWARE\\T \"V\" REG_DWORD 3",
                               "netsh int tcp set supplemental Internet congestionprovider=cubic"}));

    // Confirmation ignores ASCII case, and needs the script even for an empty list.
    r.stack->globals["autotuning"] = "Normal";
    EXPECT_TRUE(s.confirm_network_settings({TcpSetting{"autotuninglevel", "normal", false}}));
    // The message gives the expected value in lower case, as the step had it, and the read value
    // in the case the script printed.
    EXPECT_EQ(s.confirm_network_settings({TcpSetting{"timestamps", "disabled", false}}),
              Done(std::unexpect, "Windows did not confirm timestamps: expected disabled, read Allowed"));
    // The step says the value should be absent, but V still holds 3 from the step above, so the
    // state does not match.
    EXPECT_EQ(s.confirm_network_settings({RegistrySetting{"HKLM\\SOFTWARE\\T", "V", false, 0}}),
              Done(std::unexpect, "Registry state did not match: V"));
    r.stack->overrides["ps: globals"] = platform::FakeAnswer::exit(1, "", "Get-NetTCPSetting : Access denied");
    EXPECT_EQ(s.confirm_network_settings({}), Done(std::unexpect, std::string(kTcpConfigUnreadable)));
}

// ---- Profiles ----------------------------------------------------------------------------------

const std::string kSp = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
// The keys are spelled out here instead of being built with interface_key, so the journals below
// check the real paths and not the helper against itself.
const std::string kI1 = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{" + kIf1 + "}";
const std::string kI2 = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{" + kIf2 + "}";

// The order is part of the contract: read the globals for the backup, write the registry, run
// netsh, read the globals again to confirm, and lower the updaters' priority once the rest is
// verified. The third interface is missing because it has no address.
Lines gaming_journal() {
    return {
        "ps: globals",
        "set " + kSp + " \"NetworkThrottlingIndex\" REG_DWORD 4294967295",
        "set " + kSp + " \"SystemResponsiveness\" REG_DWORD 0",
        "set " + kI1 + " \"TcpAckFrequency\" REG_DWORD 1",
        "set " + kI1 + " \"TCPNoDelay\" REG_DWORD 1",
        "set " + kI1 + " \"TcpDelAckTicks\" REG_DWORD 0",
        "set " + kI2 + " \"TcpAckFrequency\" REG_DWORD 1",
        "set " + kI2 + " \"TCPNoDelay\" REG_DWORD 1",
        "set " + kI2 + " \"TcpDelAckTicks\" REG_DWORD 0",
        "netsh int tcp set supplemental Internet congestionprovider=cubic",
        "netsh int tcp set global ecncapability=disabled",
        "netsh int tcp set global rsc=disabled",
        "netsh int tcp set global autotuninglevel=normal",
        "netsh int tcp set global timestamps=disabled",
        "ps: globals",
        "apply_background_priority onedrive.exe,onedrivestandaloneupdater.exe,onedrivesetup.exe,dropbox.exe,"
        "dropboxupdate.exe,dropboxupdate_user.exe,googledrivesync.exe,googleupdate.exe,microsoftedgeupdate.exe,"
        "steamwebhelper.exe,battle.net.exe,battle.net.patcher.exe -1",
    };
}

TEST(NetoptProfiles, GamingThenDefaultOnTwoInterfaces) {
    Rig r;
    // Gives the second interface a value of its own before the apply. The backup must hold this 2,
    // while the gaming profile writes 0 over it.
    r.set_dword(kI2, "TcpDelAckTicks", 2);
    r.monitor->set_processes({"c:\\users\\me\\onedrive\\onedrive.exe", "c:\\tools\\editor.exe"});
    // The updater already has a policy with priority 0 and a receive limit of 5000. Lowering its
    // priority must change just that field, and the backup must keep the policy as it was before.
    r.monitor->set_policy("c:\\users\\me\\onedrive\\onedrive.exe", Policy{0, 5000, 0, 0, 0, false, false, true});
    // The rig's lock() supplies the guard for one call. It is a temporary, so the lock is free
    // again when the statement ends and the next apply can take it.
    auto applied = r.tuning->apply_tcp_profile(r.lock(), r.backup, "gaming");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(*applied, (NetoptProfileResult{{"verified"}, "gaming", true}));
    EXPECT_EQ(r.take(), gaming_journal());
    EXPECT_EQ(r.tuning->active_profile(), "gaming");

    auto saved = r.backup_file();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->status, "active");
    // The throttle value did not exist before, and the backup records that as absent and not as
    // the default of 10, so that a restore deletes it.
    EXPECT_EQ(saved->throttle, std::nullopt);
    // The stack said "Normal" and "CUBIC", but the backup holds lower case, the form its reader
    // accepts.
    EXPECT_EQ(saved->autotuning, "normal");
    EXPECT_EQ(saved->congestion, "cubic");
    EXPECT_EQ(saved->timestamps, "allowed");
    EXPECT_TRUE(saved->rsc);
    EXPECT_EQ(
        saved->nagle.at(kIf2),
        (InterfaceValues{{"TCPNoDelay", std::nullopt}, {"TcpAckFrequency", std::nullopt}, {"TcpDelAckTicks", 2u}}));
    EXPECT_EQ(saved->nagle.size(), 2u);
    // The updater held back keeps its limit; its earlier policy is what the backup keeps.
    EXPECT_EQ(r.monitor->policies().at("c:\\users\\me\\onedrive\\onedrive.exe").priority, -1);
    EXPECT_EQ(r.monitor->policies().at("c:\\users\\me\\onedrive\\onedrive.exe").recv_limit, 5000u);
    // Of the two running programs the editor is not an updater, so one policy is saved.
    ASSERT_EQ(saved->dynamic_policies.size(), 1u);
    EXPECT_EQ(saved->dynamic_policies[0].second.priority, 0);

    // At this level a name that is not a known profile means the default one; the check of names
    // belongs to netopt_apply_profile.
    auto defaults = r.tuning->apply_tcp_profile(r.lock(), r.backup, "whatever");
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(defaults->profile, "default");
    // The default profile writes 10 and 20 where the values were absent before the first apply,
    // and deletes the interface values, including the 2 set by hand. It is a fixed set of
    // defaults, not a restore. The policy of the updater goes back at the end, after the
    // confirmation.
    EXPECT_EQ(r.take(), (Lines{
                            "ps: globals",
                            "set " + kSp + " \"NetworkThrottlingIndex\" REG_DWORD 10",
                            "set " + kSp + " \"SystemResponsiveness\" REG_DWORD 20",
                            "delete_value " + kI1 + " \"TcpAckFrequency\"",
                            "delete_value " + kI1 + " \"TCPNoDelay\"",
                            "delete_value " + kI1 + " \"TcpDelAckTicks\"",
                            "delete_value " + kI2 + " \"TcpAckFrequency\"",
                            "delete_value " + kI2 + " \"TCPNoDelay\"",
                            "delete_value " + kI2 + " \"TcpDelAckTicks\"",
                            "netsh int tcp set supplemental Internet congestionprovider=cubic",
                            "netsh int tcp set global ecncapability=disabled",
                            "netsh int tcp set global rsc=enabled",
                            "netsh int tcp set global autotuninglevel=normal",
                            "netsh int tcp set global timestamps=enabled",
                            "ps: globals",
                            "restore_app_policies c:\\users\\me\\onedrive\\onedrive.exe=0",
                        }));
    // The pre-tuning values survive the second apply.
    EXPECT_EQ(r.backup_file()->nagle.at(kIf2).at("TcpDelAckTicks"), 2u);
    // The priority is back at the value it had before gaming lowered it to -1.
    EXPECT_EQ(r.monitor->policies().at("c:\\users\\me\\onedrive\\onedrive.exe").priority, 0);
}

TEST(NetoptProfiles, StreamingTwiceAndThroughput) {
    Rig r;
    ASSERT_TRUE(r.tuning->apply_tcp_profile(r.lock(), r.backup, "streaming"));
    // Kept to prove that later applies leave the active backup alone.
    const std::string first_stamp = r.backup_file()->timestamp;
    r.take();
    // Moves the wall clock to 21900 days after its epoch, late in 2029, years away from the fake
    // clock's start in 2024, so a record written now would carry a clearly different stamp.
    r.clock->set_wall(platform::Clock::Wall(std::chrono::hours(24 * 365 * 60)));
    ASSERT_TRUE(r.tuning->apply_tcp_profile(r.lock(), r.backup, "streaming"));
    // The backup was still active, so the second apply keeps it. Writing a new one would save the
    // tuned values as if they were the user's own.
    EXPECT_EQ(r.backup_file()->timestamp, first_stamp);
    EXPECT_EQ(r.backup_file()->autotuning, "normal");
    EXPECT_EQ(r.stack->globals.at("rsc"), "enabled");
    EXPECT_EQ(r.dword(kI1, "TcpDelAckTicks"), 0u);
    // Switching between profiles goes straight from one to the other. Throughput has to remove the
    // interface values that streaming wrote, so the value is absent afterwards.
    ASSERT_TRUE(r.tuning->apply_tcp_profile(r.lock(), r.backup, "throughput"));
    EXPECT_EQ(r.stack->globals.at("ecn"), "enabled");
    EXPECT_EQ(r.dword(kI1, "TcpAckFrequency"), std::nullopt);
    EXPECT_EQ(r.dword(kSp, "SystemResponsiveness"), 10u);
    // A restored backup is replaced by a fresh record with a new time stamp.
    Snapshot restored = *r.backup_file();
    // Once a backup is marked as restored, its values are back on the system, so the next apply
    // has to record the present state again.
    restored.status = "restored";
    r.write_backup(restored);
    ASSERT_TRUE(r.tuning->apply_tcp_profile(r.lock(), r.backup, "gaming"));
    EXPECT_NE(r.backup_file()->timestamp, first_stamp);
    // Throughput had set ecn to enabled, and the first backup held "disabled". Reading "enabled"
    // proves that the values were read anew and not just the stamp replaced.
    EXPECT_EQ(r.backup_file()->ecn, "enabled");
}

// One way for a gaming apply to fail. The setup breaks the rig, error is the start of the expected
// message, and profile_after tells how far it got: unverified when no step ran, partial when steps
// had begun.
struct FailureRow {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string error;
    bool backup_written;  // the file holds "applying" afterwards
    std::string profile_after;
};

TEST(NetoptProfiles, EveryFailureRowAndWhatItChanged) {
    const std::string wrap =
        "Network changes were not completed. Some settings may have changed. Restore the backup before retrying. ";
    const std::vector<FailureRow> rows = {
        {"not administrator", [](Rig& r) { r.environment->set_elevated(false); }, std::string(kAdminRequired), false,
         "custom(unverified)"},
        {"globals unreadable",
         [](Rig& r) { r.stack->overrides["ps: globals"] = platform::FakeAnswer::exit(0, "oops"); },
         std::string(kTcpConfigUnreadable), false, "custom(unverified)"},
        {"interface value unreadable",
         [](Rig& r) {
             // A text "1" is not a DWORD. The backup could not put it back as it was, so the apply
             // stops before the first change.
             ASSERT_TRUE(platform::write_value(*r.registry, Hive::local_machine, kI1.substr(5), "TCPNoDelay",
                                               RegValue::sz("1")));
         },
         "Could not back up TCPNoDelay: The data is invalid. (os error 13)", false, "custom(unverified)"},
        {"ecn allowed", [](Rig& r) { r.stack->globals["ecn"] = "Allowed"; },
         "Cannot safely back up TCP setting ecn: allowed", false, "custom(unverified)"},
        {"rsc missing", [](Rig& r) { r.stack->globals.erase("rsc"); }, "Cannot safely back up TCP setting rsc: ", false,
         "custom(unverified)"},
        {"throttle unreadable",
         [](Rig& r) {
             // The value must exist for its read to be refused. The failure is tied to this one
             // name with error 5, so the other reads under the same key still work.
             r.set_dword(kSp, "NetworkThrottlingIndex", 10);
             r.registry->fail(platform::RegistryOp::read, Hive::local_machine, kSp.substr(5), 5,
                              "NetworkThrottlingIndex");
         },
         "Could not back up NetworkThrottlingIndex: Access is denied. (os error 5)", false, "custom(unverified)"},
        {"backup unreadable", [](Rig& r) { std::ofstream(r.backup) << "{"; },
         "Invalid network backup: EOF while parsing an object at line 1 column 1", false, "custom(unverified)"},
        {"backup applying", [](Rig& r) { r.write_backup(sample_snapshot("applying")); },
         "A previous network change was incomplete. Restore the existing backup before applying another profile.", true,
         "custom(unverified)"},
        {"backup not writable",
         [](Rig& r) { std::filesystem::create_directories(pending_backup_path(r.backup) / "in-the-way"); },
         "Could not save network backup. The operation cannot be confirmed; keep the previous backup and review "
         "network "
         "settings: ",
         false, "custom(unverified)"},
        {"a registry write refused",
         [](Rig& r) { r.registry->fail(platform::RegistryOp::write, Hive::local_machine, kI2.substr(5)); },
         wrap + "Access is denied. (os error 5)", true, "custom(partial)"},
        {"netsh rejects",
         [](Rig& r) {
             // netsh wrote to the error stream alone, so that text is what the message quotes.
             // Registry writes and two netsh calls have gone through by then, which makes the
             // profile partial.
             r.stack->overrides["netsh int tcp set global rsc=disabled"] =
                 platform::FakeAnswer::exit(1, "", "Set global command failed on IPv4 The parameter is incorrect.\r\n");
         },
         wrap + "Windows rejected rsc: Set global command failed on IPv4 The parameter is incorrect.", true,
         "custom(partial)"},
        {"netsh missing",
         [](Rig& r) {
             // A tool that can't be started is reported in the same words as one that refused the
             // setting, with the runner's message as the reason.
             r.stack->overrides["netsh int tcp set supplemental Internet congestionprovider=cubic"] =
                 platform::FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                               "netsh is not available on this system");
         },
         wrap + "Windows rejected congestionprovider: netsh is not available on this system", true, "custom(partial)"},
        {"not confirmed", [](Rig& r) { r.stack->ignored_settings = {"timestamps"}; },
         "Windows did not confirm timestamps: expected disabled, read Allowed", true, "custom(partial)"},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        row.setup(r);
        // Drops the setup's own lines, so what remains belongs to the failed apply.
        r.take();
        auto applied = r.tuning->apply_tcp_profile(r.lock(), r.backup, "gaming");
        // Ends the whole test if a broken rig still applied, because the error read below would
        // not exist.
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().starts_with(row.error)) << applied.error();
        EXPECT_EQ(r.tuning->active_profile(), row.profile_after);
        auto file = r.backup_file();
        // A file that can't be loaded counts as not written, which fits the row whose backup is a
        // lone brace. In the "backup applying" row the file was there before and must stay as it
        // was.
        EXPECT_EQ(file.has_value() && file->status == "applying", row.backup_written);
        // Tests for a regular file and not for existence, since the "backup not writable" row puts
        // a folder at the pending path.
        EXPECT_FALSE(std::filesystem::is_regular_file(pending_backup_path(r.backup)));
        // Nothing on the system changed unless the step list had started.
        if (row.profile_after == "custom(unverified)") {
            // Reading scripts are allowed before the first change; a registry or netsh line would
            // mean the system was touched.
            for (const std::string& line : r.take()) EXPECT_TRUE(line.starts_with("ps: ")) << line;
        }
    }
}

TEST(NetoptProfiles, AdaptersChangingBetweenTheTwoListings) {
    const std::string kIf4 = "44444444-4444-4444-4444-444444444444";
    {
        // One that goes away before the backup is read: the backup lacks it and the apply stops.
        Rig r;
        bool first = true;
        // The interfaces are listed once before the globals script and once more for the backup.
        // Replacing the runner's hook lets the test change the registry exactly between the two,
        // and the exchange makes it happen on the first script run, not on the confirming one.
        r.stack->on_run = [&](const std::string& line) {
            if (line == "ps: globals" && std::exchange(first, false)) {
                ASSERT_TRUE(r.registry->delete_tree(Hive::local_machine, kI2.substr(5)));
            }
        };
        auto applied = r.tuning->apply_tcp_profile(r.lock(), r.backup, "gaming");
        EXPECT_EQ(applied.error(),
                  "Network adapters changed while creating the backup. Restore the backup, then retry.");
        // The backup was written before the mismatch was noticed and stays marked as applying,
        // which blocks another apply until it is restored. No step has run, so the profile is
        // still the unverified one.
        EXPECT_EQ(r.backup_file()->status, "applying");
        EXPECT_EQ(r.tuning->active_profile(), "custom(unverified)");
    }
    {
        // One that shows up: recorded in the backup, but no step changes it.
        Rig r;
        bool first = true;
        r.stack->on_run = [&](const std::string& line) {
            // The same moment as above, but now an interface is added, so the second listing has
            // one more than the first.
            if (line == "ps: globals" && std::exchange(first, false)) {
                r.add_interface(kIf4, "DhcpIPAddress", RegValue::sz("10.2.2.2"));
            }
        };
        ASSERT_TRUE(r.tuning->apply_tcp_profile(r.lock(), r.backup, "gaming"));
        EXPECT_TRUE(r.backup_file()->nagle.contains(kIf4));
        // Steps are made from the first listing, so the new interface is left untouched while the
        // second one is tuned as usual. An extra entry in the backup does no harm to this apply.
        EXPECT_EQ(r.dword(interface_key(kIf4), "TCPNoDelay"), std::nullopt);
        EXPECT_EQ(r.dword(kI2, "TCPNoDelay"), 1u);
    }
}

// The registry values and TCP settings of each profile, interface values as seen on one of the two.
TEST(NetoptProfiles, EachProfileOnTwoInterfaces) {
    // Flattens a step list into one line so that a profile can be compared at a glance. "(s)"
    // marks a supplemental TCP setting, "1:" and "2:" the interface, and "-" a value to delete. A
    // zero prints as "0" and stays distinct from a deleted value.
    auto describe_steps = [](const std::vector<NetworkSetting>& steps) {
        std::string out;
        for (const NetworkSetting& step : steps) {
            if (const auto* tcp = std::get_if<TcpSetting>(&step)) {
                out += " " + tcp->setting + (tcp->supplemental ? "(s)=" : "=") + tcp->value;
            } else {
                const auto& reg = std::get<RegistrySetting>(step);
                // A key that is neither the system profile nor the first interface is labelled as
                // the second, which holds for the two ids passed in below.
                const std::string where = reg.key == kSp ? "" : (reg.key == kI1 ? "1:" : "2:");
                out += " " + where + reg.name + "=" + (reg.present ? std::to_string(reg.value) : "-");
            }
        }
        return out;
    };
    // Shared by gaming and streaming, which both write the interface values.
    const std::string gaming_like =
        " 1:TcpAckFrequency=1 1:TCPNoDelay=1 1:TcpDelAckTicks=0 2:TcpAckFrequency=1 "
        "2:TCPNoDelay=1 2:TcpDelAckTicks=0";
    // Shared by throughput and default, which delete the three values on both interfaces instead
    // of writing them.
    const std::string removed =
        " 1:TcpAckFrequency=- 1:TCPNoDelay=- 1:TcpDelAckTicks=- 2:TcpAckFrequency=- "
        "2:TCPNoDelay=- 2:TcpDelAckTicks=-";
    // Streaming differs from gaming in two values: responsiveness 10 instead of 0, and rsc
    // enabled. Throughput differs from streaming by the deleted interface values and by ecn and
    // timestamps being enabled. All four set the same congestion provider and autotuning level.
    const std::map<std::string, std::string> expected = {
        {"gaming", " NetworkThrottlingIndex=4294967295 SystemResponsiveness=0" + gaming_like +
                       " congestionprovider(s)=cubic ecncapability=disabled rsc=disabled autotuninglevel=normal "
                       "timestamps=disabled"},
        {"streaming", " NetworkThrottlingIndex=4294967295 SystemResponsiveness=10" + gaming_like +
                          " congestionprovider(s)=cubic ecncapability=disabled rsc=enabled autotuninglevel=normal "
                          "timestamps=disabled"},
        {"throughput", " NetworkThrottlingIndex=4294967295 SystemResponsiveness=10" + removed +
                           " congestionprovider(s)=cubic ecncapability=enabled rsc=enabled autotuninglevel=normal "
                           "timestamps=enabled"},
        {"default", " NetworkThrottlingIndex=10 SystemResponsiveness=20" + removed +
                        " congestionprovider(s)=cubic ecncapability=disabled rsc=enabled autotuninglevel=normal "
                        "timestamps=enabled"},
    };
    for (const auto& [profile, steps] : expected) {
        // Checks the list without running it; the apply below then proves that the same list
        // passes the confirmation on a new rig.
        EXPECT_EQ(describe_steps(profile_settings(profile, {kIf1, kIf2})), steps) << profile;
        // What the stack holds after a verified apply of the profile.
        Rig r;
        auto applied = r.tuning->apply_tcp_profile(r.lock(), r.backup, profile);
        ASSERT_TRUE(applied) << profile << ": " << applied.error();
        EXPECT_EQ(r.tuning->active_profile(), profile);
    }
}

TEST(NetoptProfiles, TheCommandChecksNameAndRightsFirst) {
    Rig r;
    // Names are compared with case, and "custom", which begins the labels the service reports for
    // itself, can't be asked for.
    for (const char* name : {"Gaming", "custom", ""}) {
        EXPECT_EQ(r.tuning->netopt_apply_profile(*r.app, name).error(), "unknown profile");
    }
    // Without rights, even a wrong name gets the message about rights, so that check comes first.
    // The journal stays empty through all four refusals.
    r.environment->set_elevated(false);
    EXPECT_EQ(r.tuning->netopt_apply_profile(*r.app, "nonsense").error(), kAdminRequired);
    EXPECT_EQ(r.take(), Lines{});
    r.environment->set_elevated(true);
    ASSERT_TRUE(r.tuning->netopt_apply_profile(*r.app, "gaming"));
    // The command takes its backup path from the app's data folder, which the rig points at its
    // temporary folder.
    EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "netopt_backup_v2.json"));
}

// ---- Restore -----------------------------------------------------------------------------------

TEST(NetoptRestore, PutsBackEveryValueWithThrottleNull) {
    Rig r;
    // No programs are running, so the backup holds no saved policies and the restore below has no
    // monitor line.
    ASSERT_TRUE(r.tuning->apply_tcp_profile(r.lock(), r.backup, "gaming"));
    r.take();
    // The command finds the backup through the app, and the result names the profile "restored"
    // although no profile was applied.
    auto restored = r.tuning->netopt_restore_snapshot(*r.app);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, (NetoptProfileResult{{"verified"}, "restored", true}));
    // Values that were absent before the apply are deleted, not set to a default, which includes
    // the throttle saved as null. The TCP settings go back in a different order from an apply,
    // with autotuning first, and timestamps return to "allowed". One script run at the end
    // confirms; no state is read in advance.
    EXPECT_EQ(r.take(), (Lines{
                            "delete_value " + kSp + " \"NetworkThrottlingIndex\"",
                            "delete_value " + kSp + " \"SystemResponsiveness\"",
                            "delete_value " + kI1 + " \"TcpAckFrequency\"",
                            "delete_value " + kI1 + " \"TCPNoDelay\"",
                            "delete_value " + kI1 + " \"TcpDelAckTicks\"",
                            "delete_value " + kI2 + " \"TcpAckFrequency\"",
                            "delete_value " + kI2 + " \"TCPNoDelay\"",
                            "delete_value " + kI2 + " \"TcpDelAckTicks\"",
                            "netsh int tcp set global autotuninglevel=normal",
                            "netsh int tcp set supplemental Internet congestionprovider=cubic",
                            "netsh int tcp set global ecncapability=disabled",
                            "netsh int tcp set global rsc=enabled",
                            "netsh int tcp set global timestamps=allowed",
                            "ps: globals",
                        }));
    EXPECT_EQ(r.backup_file()->status, "restored");
    r.stack->state_output = kGoodState;
    const NetoptScan scan = r.tuning->read_tcp_state();
    EXPECT_EQ(scan.active_profile, "custom(restored)");
    // The deleted throttle value is shown by its default again, the same text a scan gives on an
    // untouched machine.
    EXPECT_EQ(scan.items[1].current, "0xa");
    EXPECT_FALSE(scan.auto_game);
    // A restored backup restores again.
    EXPECT_TRUE(r.tuning->netopt_restore_snapshot(*r.app));
}

TEST(NetoptRestore, RefusalsAndAMismatch) {
    Rig r;
    // A missing backup stops the restore before a tool runs or a value changes.
    auto missing = r.tuning->netopt_restore_snapshot(*r.app);
    EXPECT_TRUE(missing.error().starts_with("Could not read network backup: ")) << missing.error();
    EXPECT_EQ(r.take(), Lines{});

    // A backup made by hand, so the restore has values to write that differ from the stack: ecn is
    // saved as enabled while the stack says Disabled.
    Snapshot backup = sample_snapshot("active");
    backup.nagle.clear();
    backup.ecn = "enabled";
    backup.dynamic_policies = {{"c:\\x\\dropbox.exe", Policy{}}};
    r.write_backup(backup);
    // netsh will accept the ecn setting and not keep it, so the steps succeed and just the
    // confirmation fails.
    r.stack->ignored_settings = {"ecncapability"};
    auto mismatch = r.tuning->netopt_restore_snapshot(*r.app);
    EXPECT_EQ(mismatch.error(), "Windows did not confirm ecncapability: expected enabled, read Disabled");
    // A restore marks the backup as applying and changes that to restored only after the
    // confirmation. The mark stays after a mismatch, so the restore can be tried again while an
    // apply is refused.
    EXPECT_EQ(r.backup_file()->status, "applying");
    EXPECT_EQ(r.tuning->active_profile(), "custom(partial)");
    // An empty nagle: two multimedia values and five TCP settings; the saved policies went back.
    EXPECT_EQ(r.take(), (Lines{
                            "restore_app_policies c:\\x\\dropbox.exe=-",
                            "set " + kSp + " \"NetworkThrottlingIndex\" REG_DWORD 10",
                            "set " + kSp + " \"SystemResponsiveness\" REG_DWORD 20",
                            "netsh int tcp set global autotuninglevel=normal",
                            "netsh int tcp set supplemental Internet congestionprovider=cubic",
                            "netsh int tcp set global ecncapability=enabled",
                            "netsh int tcp set global rsc=enabled",
                            "netsh int tcp set global timestamps=allowed",
                            "ps: globals",
                        }));
    r.environment->set_elevated(false);
    EXPECT_EQ(r.tuning->netopt_restore_snapshot(*r.app).error(), kAdminRequired);
}

// ---- Repair ----------------------------------------------------------------------------------

TEST(NetoptRepair, StepsInOrderStoppingAtTheFirstFailure) {
    // One row holds the two switches of the command, the tool line that fails or null, the
    // expected result, and the lines that must have run.
    struct Case {
        bool winsock, ip;
        const char* failing;
        std::expected<RepairResult, std::string> expect;
        Lines ran;
    };
    // Flushing the DNS cache runs even when both switches are off, and by itself needs no reboot.
    // When the reset fails, the steps finished so far are listed and the IP reset is not tried. A
    // failed flush reports "none" and still mentions the reboot.
    const std::vector<Case> cases = {
        {false, false, nullptr, RepairResult{{"flushdns"}, false}, {"ipconfig /flushdns"}},
        {true,
         true,
         nullptr,
         RepairResult{{"flushdns", "winsock reset", "tcp/ip reset"}, true},
         {"ipconfig /flushdns", "netsh winsock reset", "netsh int ip reset"}},
        {true,
         true,
         "netsh winsock reset",
         std::unexpected(std::string("Network repair stopped at winsock reset. Completed: flushdns. A reboot may be "
                                     "required. Access is denied.")),
         {"ipconfig /flushdns", "netsh winsock reset"}},
        {false,
         true,
         "ipconfig /flushdns",
         std::unexpected(std::string(
             "Network repair stopped at flushdns. Completed: none. A reboot may be required. Access is denied.")),
         {"ipconfig /flushdns"}},
    };
    for (const Case& c : cases) {
        Rig r;
        // The override's text has line breaks and a space around it; the expected message contains
        // it trimmed.
        if (c.failing) r.stack->overrides[c.failing] = platform::FakeAnswer::exit(1, "\r\n Access is denied.\r\n");
        EXPECT_EQ(r.tuning->netopt_repair(c.winsock, c.ip), c.expect);
        EXPECT_EQ(r.take(), c.ran);
    }
    Rig r;
    // Rights are checked before the first step, so not even the DNS cache is flushed.
    r.environment->set_elevated(false);
    EXPECT_EQ(r.tuning->netopt_repair(true, true).error(), kAdminRequired);
    EXPECT_EQ(r.take(), Lines{});
}

// ---- Game traffic priorities --------------------------------------------------------------

TEST(NetoptPriorities, SavedOnceUntilRevertedFirstPolicyWins) {
    Rig r;
    // No updater running yet: nothing saved, so the next call tries again.
    r.tuning->prioritize_game_traffic(std::nullopt);
    // Two programs share the name game.exe. The priority is set by file name, so both copies are
    // raised and both earlier policies have to be saved.
    r.monitor->set_processes({"c:\\a\\steamapps\\common\\g\\game.exe", "d:\\copy\\game.exe", "c:\\p\\dropbox.exe",
                              "c:\\p\\googleupdate.exe"});
    // This updater already has priority -1. Nothing changes for it, so it is not among the three
    // policies counted below.
    r.monitor->set_policy("c:\\p\\googleupdate.exe", Policy{-1, 0, 0, 0, 0, false, false, false});
    // A blocked program: raising its priority must leave the block in place, and the revert must
    // bring back the whole policy.
    r.monitor->set_policy("d:\\copy\\game.exe", Policy{0, 0, 0, 0, 0, true, false, false});
    // The path is cut to its file name for the monitor, while policies are saved under full paths.
    r.tuning->prioritize_game_traffic("c:\\a\\steamapps\\common\\g\\game.exe");
    auto policies = r.monitor->policies();
    EXPECT_EQ(policies.at("c:\\a\\steamapps\\common\\g\\game.exe").priority, 1);
    EXPECT_EQ(policies.at("d:\\copy\\game.exe"), (Policy{1, 0, 0, 0, 0, true, false, false}));
    EXPECT_EQ(policies.at("c:\\p\\dropbox.exe").priority, -1);

    // Already favoured and held back: no more monitor changes until a revert.
    r.monitor->set_processes({"c:\\b\\steamapps\\other.exe", "c:\\p\\onedrive.exe"});
    r.take();
    r.tuning->prioritize_game_traffic("c:\\b\\steamapps\\other.exe");
    EXPECT_EQ(r.take(), Lines{});

    Snapshot snapshot = sample_snapshot();
    // The backup already has an entry for one program, with a limit of 7 that the live policy does
    // not have. The merge must keep it, because the older entry is closer to the state before
    // tuning.
    snapshot.dynamic_policies = {{"c:\\p\\dropbox.exe", Policy{0, 7, 0, 0, 0, false, false, false}}};
    r.tuning->merge_dynamic_policies(snapshot);
    // One entry from the backup plus the two copies of the game. The updater that was saved a
    // second time is not added again.
    ASSERT_EQ(snapshot.dynamic_policies.size(), 3u);
    EXPECT_EQ(snapshot.dynamic_policies[0].second.recv_limit, 7u);  // the earlier entry stays
    EXPECT_EQ(snapshot.dynamic_policies[1].first, "c:\\a\\steamapps\\common\\g\\game.exe");
    EXPECT_EQ(snapshot.dynamic_policies[2].second, (Policy{0, 0, 0, 0, 0, true, false, false}));

    r.tuning->revert_game_traffic();
    // Updaters go back first and the game second, as two monitor calls. "-" means there was no
    // policy before, and the program's entry disappears; the blocked copy returns to priority 0
    // and stays blocked.
    EXPECT_EQ(r.take(), (Lines{"restore_app_policies c:\\p\\dropbox.exe=-",
                               "restore_app_policies c:\\a\\steamapps\\common\\g\\game.exe=- d:\\copy\\game.exe=0"}));
    EXPECT_EQ(r.monitor->policies().count("c:\\p\\dropbox.exe"), 0u);
    EXPECT_EQ(r.monitor->policies().at("d:\\copy\\game.exe").blocked, true);
    // The saved policies were used up by the first revert, so a second one makes no monitor call.
    r.tuning->revert_game_traffic();
    EXPECT_EQ(r.take(), Lines{});
}

// ---- Automatic gaming ----------------------------------------------------------------------

TEST(NetoptAutoGame, FindsGamesByLibraryFolder) {
    // Folder names are matched without regard to case, but the path is returned as it was given.
    EXPECT_EQ(find_game_path({"c:\\windows\\explorer.exe", "D:\\SteamLibrary\\SteamApps\\common\\x\\x.exe"}),
              "D:\\SteamLibrary\\SteamApps\\common\\x\\x.exe");
    // Both paths belong to games; the one that comes first in the list is taken.
    EXPECT_EQ(find_game_path({"c:\\program files\\epic games\\f\\f.exe", "c:\\xboxgames\\h\\h.exe"}),
              "c:\\program files\\epic games\\f\\f.exe");
    // A path can also qualify without a known library, through the folders "binaries\win64".
    EXPECT_EQ(find_game_path({"c:\\u\\game\\binaries\\win64\\g.exe"}), "c:\\u\\game\\binaries\\win64\\g.exe");
    // The library name has to be a whole folder: "steamapps.exe" is a file and "riot gamesx" just
    // starts like a library.
    EXPECT_EQ(find_game_path({"c:\\steamapps.exe", "c:\\riot gamesx\\a.exe"}), std::nullopt);
}

// One pass at a time with the watcher's flag set by hand.
class AutoGameCycle : public ::testing::Test {
protected:
    // A game and an updater run from the start, so a first pass has one program to raise and one
    // to lower.
    void SetUp() override {
        r.monitor->set_processes({"c:\\s\\steamapps\\common\\g\\game.exe", "c:\\p\\dropbox.exe"});
        enable_flag();
    }
    void enable_flag() {
        // A watcher whose thread never runs: the flags as enable leaves them.
        r.deps.start_thread = [](std::function<void()>) -> std::expected<WatcherHandle, std::string> {
            // Ignores the watcher's body and starts a thread that ends at once. Passes then happen
            // when a test calls pass(), with no second thread working on the rig.
            return od::spawn([] {});
        };
        // start_thread is part of the dependencies, so the service must be built again before the
        // enable can use it.
        r.rebuild();
        ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
        r.take();
    }
    // Runs one pass with the real grace period. True means the watcher would go on, false that
    // automatic mode has to end.
    bool pass() { return r.tuning->run_auto_game_cycle(r.backup, kGameGrace); }
    Rig r;
};

TEST_F(AutoGameCycle, GameAppliesGamingOnceThenRestoresAfterMoreThanSixtySeconds) {
    ASSERT_TRUE(pass());
    Lines first = r.take();
    // Makes sure that there is a first and a last line to look at.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first.front(), "ps: globals");
    // The game's priority is the last thing a pass does, after the profile has been applied and
    // confirmed.
    EXPECT_EQ(first.back(), "apply_game_priority game.exe 1");
    EXPECT_EQ(r.tuning->current_game(), "c:\\s\\steamapps\\common\\g\\game.exe");
    // The policies of the updater and the game were both saved into the backup, so a restore can
    // return them even without this service's memory.
    EXPECT_EQ(r.backup_file()->dynamic_policies.size(), 2u);
    ASSERT_TRUE(pass());
    EXPECT_EQ(r.take(), Lines{});  // gaming already in force; the slots are filled

    r.monitor->set_processes({});
    // Exactly 60 seconds since the game was last seen is still within the grace period; one more
    // second exceeds it. A short restart of a game therefore doesn't cause a restore.
    r.clock->advance(std::chrono::seconds(60));
    ASSERT_TRUE(pass());
    EXPECT_EQ(r.take(), Lines{});
    EXPECT_TRUE(r.tuning->current_game());
    r.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(pass());
    Lines restore = r.take();
    ASSERT_FALSE(restore.empty());
    // The policies are returned before the profile is restored, updaters first. Neither program
    // had a policy before, hence the dashes.
    EXPECT_EQ(restore.front(), "restore_app_policies c:\\p\\dropbox.exe=-");
    EXPECT_EQ(restore[1], "restore_app_policies c:\\s\\steamapps\\common\\g\\game.exe=-");
    EXPECT_EQ(r.tuning->current_game(), std::nullopt);
    EXPECT_EQ(r.tuning->active_profile(), "custom(restored)");
    EXPECT_EQ(r.backup_file()->status, "restored");
}

TEST_F(AutoGameCycle, AGameThatReturnsOrSwitchesKeepsTheFirstPriority) {
    ASSERT_TRUE(pass());
    r.monitor->set_processes({});
    // The game has been gone for 59 seconds, so the gaming profile is still in force when another
    // one starts.
    r.clock->advance(std::chrono::seconds(59));
    ASSERT_TRUE(pass());
    r.monitor->set_processes({"c:\\riot games\\v\\v.exe"});
    r.take();
    ASSERT_TRUE(pass());
    // The second game takes over as the current one and ends the wait. The profile is in force
    // already and the priority slot is still held by the first game, so nothing is sent.
    EXPECT_EQ(r.take(), Lines{});  // no new apply, no priority for the second game
    EXPECT_EQ(r.tuning->current_game(), "c:\\riot games\\v\\v.exe");
    EXPECT_EQ(r.tuning->active_profile(), "gaming");
}

TEST_F(AutoGameCycle, ABackupLeftApplyingEndsAutomaticMode) {
    // An unfinished change makes the apply refuse, and the pass reports that by returning false.
    // The backup must keep its mark so the user can still restore it.
    r.write_backup(sample_snapshot("applying"));
    EXPECT_FALSE(pass());
    EXPECT_EQ(r.backup_file()->status, "applying");
    // With a usable backup the pass now fails for lack of rights instead, so both causes end
    // automatic mode.
    r.environment->set_elevated(false);
    r.write_backup(sample_snapshot("active"));
    EXPECT_FALSE(pass());
}

TEST_F(AutoGameCycle, NoMonitorNoGameNothingChanges) {
    r.monitor->set_processes({});
    // Two passes, so that neither the first look nor a repeated one changes anything while no game
    // was found.
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(r.take(), Lines{});
    // The backup is made by the first apply, not by switching automatic mode on.
    EXPECT_FALSE(std::filesystem::exists(r.backup));
}

// The watcher thread on a fake clock: every sleep really waits a little, so the thread does not
// spin, and the number of sleeps says how long it took.
class AutoGameWatcher : public ::testing::Test {
protected:
    AutoGameWatcher() {
        r.clock->on_sleep([this](std::chrono::nanoseconds) {
            ++sleeps;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        // Counts the attempt before deciding, so a refused start is counted as well. Otherwise the
        // real body runs on a real thread.
        r.deps.start_thread = [this](std::function<void()> body) -> std::expected<WatcherHandle, std::string> {
            ++starts;
            if (refuse_start) return std::unexpected(std::string("Resource temporarily unavailable"));
            return od::spawn(std::move(body));
        };
        r.rebuild();
    }
    // Polls until the condition holds or the time is up, because the watcher reaches its states on
    // its own thread. The condition is checked once more after the deadline, in case it came true
    // during the last sleep.
    template <class Pred>
    bool eventually(Pred pred) {
        // A minute: the watcher's thread may wait long for a core on a busy machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
    }
    Rig r;
    // Atomic because the watcher's thread counts the sleeps while the test reads them.
    std::atomic<int> sleeps{0};
    std::atomic<int> starts{0};
    bool refuse_start = false;
};

TEST_F(AutoGameWatcher, EnableTwiceStartsOneAndStopTakesEffectBeforeTheNextSleep) {
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    // A second enable succeeds but finds the watcher running, so no second thread is started.
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    EXPECT_EQ(starts.load(), 1);
    ASSERT_TRUE(eventually([&] { return sleeps.load() > 60; }));  // past its second pass
    EXPECT_TRUE(r.tuning->read_tcp_state().auto_game);
    // The flag is read before every sleep: at most the sleep under way finishes after the stop.
    const int before = sleeps.load();
    // Returns after the watcher has ended, so the sleep count read on the next line is final.
    r.tuning->stop_auto_game_watcher();
    EXPECT_LE(sleeps.load() - before, 1);
    EXPECT_FALSE(r.tuning->watcher_running());
    EXPECT_FALSE(r.tuning->auto_game());
    r.tuning->stop_auto_game_watcher();  // nothing left to stop
}

TEST_F(AutoGameWatcher, DisableWhileGamingRestoresAndInWatchingDoesNot) {
    r.monitor->set_processes({"c:\\s\\steamapps\\g.exe"});
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    // Waits until the watcher has noticed the game, so the disable below meets it in the gaming
    // state.
    ASSERT_TRUE(eventually([&] { return r.tuning->current_game().has_value(); }));
    // Switching off while a game is active restores the backup before the command returns, so the
    // checks that follow need no waiting.
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, false));
    EXPECT_EQ(r.tuning->active_profile(), "custom(restored)");
    EXPECT_EQ(r.backup_file()->status, "restored");
    // The game had no policy before, so returning it leaves the monitor with none.
    EXPECT_TRUE(r.monitor->policies().empty());

    r.monitor->set_processes({});
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    // Lets the watcher go through some sleeps without a game, so it is truly in its watching state
    // when it is switched off.
    ASSERT_TRUE(eventually([&] { return sleeps.load() > 10; }));
    r.take();
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, false));
    // Nothing was applied this time, so there is nothing to restore; the profile label is still
    // the one from the first half.
    EXPECT_EQ(r.take(), Lines{});
    EXPECT_EQ(r.tuning->active_profile(), "custom(restored)");
}

TEST_F(AutoGameWatcher, ManualApplySwitchesAutomaticModeOff) {
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    // A profile chosen by hand has to win, so the command stops the watcher first. Left running,
    // it could replace the choice when a game starts or ends.
    ASSERT_TRUE(r.tuning->netopt_apply_profile(*r.app, "streaming"));
    EXPECT_FALSE(r.tuning->auto_game());
    EXPECT_FALSE(r.tuning->watcher_running());
}

TEST_F(AutoGameWatcher, AFailingPassSwitchesItselfOffAndTheScanSaysSo) {
    // The unfinished backup must be there before the enable, so the first pass that finds the game
    // fails on it.
    r.write_backup(sample_snapshot("applying"));
    r.monitor->set_processes({"c:\\s\\steamapps\\g.exe"});
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    // The failed pass ends the thread without a call from outside, so the test has to wait for it.
    ASSERT_TRUE(eventually([&] { return !r.tuning->watcher_running(); }));
    EXPECT_FALSE(r.tuning->read_tcp_state().auto_game);
}

TEST_F(AutoGameWatcher, EnableDuringTheExitStepsLeavesAWatcherRunning) {
    // Hold the watcher inside its exit steps (the monitor restore) while an enable arrives.
    std::atomic<bool> in_exit{false};
    std::atomic<bool> release{false};
    r.monitor->set_processes({"c:\\s\\steamapps\\g.exe", "c:\\p\\dropbox.exe"});
    // Replaces the monitor's hook. It runs on the thread that makes the monitor call, so looping
    // in it holds the watcher in the middle of its exit steps until release is set.
    r.monitor->on_call = [&](const std::string& line) {
        if (line.starts_with("restore_app_policies") && !release.load()) {
            in_exit.store(true);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    ASSERT_TRUE(eventually([&] { return r.tuning->current_game().has_value(); }));
    r.monitor->set_processes({});
    // A watcher pass that fails (rights gone) sends it into its exit steps.
    r.environment->set_elevated(false);
    // Confirms that the watcher is held before the rights come back; otherwise a later pass could
    // succeed again and the exit would not happen.
    ASSERT_TRUE(eventually([&] { return in_exit.load(); }));
    r.environment->set_elevated(true);
    // The release comes from another thread because the enable below may have to wait for the old
    // watcher to finish. Setting it after the enable on this thread could then block for good.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.store(true);
    });
    ASSERT_TRUE(r.tuning->netopt_auto_game(r.app, true));
    releaser.join();
    // Two starts: the enable did not take the leaving watcher for a running one. Its last steps
    // must not clear the flags of the new watcher either.
    EXPECT_EQ(starts.load(), 2);
    EXPECT_TRUE(r.tuning->auto_game());
    EXPECT_TRUE(r.tuning->watcher_running());
}

TEST_F(AutoGameWatcher, AThreadThatCannotStartLeavesBothFlagsClear) {
    // Simulates a system that can't create a thread. Both flags are checked afterwards, because a
    // flag left set would make the next enable believe that a watcher exists.
    refuse_start = true;
    EXPECT_EQ(r.tuning->netopt_auto_game(r.app, true).error(),
              "Could not start the automatic gaming watcher: Resource temporarily unavailable");
    EXPECT_FALSE(r.tuning->auto_game());
    EXPECT_FALSE(r.tuning->watcher_running());
    r.environment->set_elevated(false);
    // The start is still refused here, yet the error is about rights, so these are checked before
    // a thread is asked for.
    EXPECT_EQ(r.tuning->netopt_auto_game(r.app, true).error(), kAdminRequired);
    EXPECT_TRUE(r.tuning->netopt_auto_game(r.app, false));  // no rights needed to switch it off
}

// ---- Commands ------------------------------------------------------------------------------

TEST(NetoptCommands, TheFiveCommandsThroughTheShell) {
    Rig r;
    r.stack->state_output = kGoodState;
    commands::CommandTable table;
    // The commands share ownership of the service with the rig, so the test can still look at it
    // directly.
    ASSERT_TRUE(register_netopt_commands(table, r.tuning));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    // The shell has an app object of its own, so it must be pointed at the rig's folder for the
    // backup to land there.
    shell.app().set_app_data_dir(r.dir.path());

    auto scan = shell.call_and_wait("netopt_scan");
    ASSERT_TRUE(scan) << scan.error();
    // Checks the start and the end of the reply; the items between them are covered by the scan
    // tests.
    EXPECT_TRUE(scan->starts_with(
        R"x({"items":[{"id":"autotuning","ok":true,"current":"Normal","optimal":"Normal","weight":30},)x"))
        << *scan;
    EXPECT_TRUE(scan->ends_with(R"x("active_profile":"custom(unverified)","auto_game":false,"can_apply":true})x"))
        << *scan;
    // Errors reach the caller as plain text, while a successful reply is JSON.
    EXPECT_EQ(shell.call_and_wait("netopt_apply_profile", R"({"profile":"Gaming"})"),
              commands::Reply(std::unexpect, "unknown profile"));
    EXPECT_EQ(shell.call_and_wait("netopt_apply_profile", R"({"profile":"gaming"})"),
              commands::Reply(R"({"applied":["verified"],"profile":"gaming","snapshot_saved":true})"));
    EXPECT_EQ(shell.call_and_wait("netopt_restore_snapshot"),
              commands::Reply(R"({"applied":["verified"],"profile":"restored","snapshot_saved":true})"));
    // The arguments are named in camel case, but the fields of the reply use underscores. Callers
    // depend on both.
    EXPECT_EQ(shell.call_and_wait("netopt_repair", R"({"doWinsock":false,"doIpReset":false})"),
              commands::Reply(R"({"actions":["flushdns"],"reboot_required":false})"));
    // The number 1 is not accepted as a boolean, and the error names the argument, so a caller can
    // see which one was wrong.
    auto bad = shell.call_and_wait("netopt_repair", R"({"doWinsock":1,"doIpReset":false})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("doWinsock"), std::string::npos) << bad.error();
    // A command without a result answers with the JSON value null. Switching off also works when
    // no watcher was started.
    EXPECT_EQ(shell.call_and_wait("netopt_auto_game", R"({"enable":false})"), commands::Reply("null"));
    // Stops the dispatcher while the service and the rig it works on still exist.
    dispatcher.shutdown();
}

}  // namespace
}  // namespace od::network::testing
