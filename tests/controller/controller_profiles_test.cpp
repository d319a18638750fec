/*
 * Checks controller profiles from the rules on a single record up to the commands that use them.
 * Profiles are first validated in memory, then turned into JSON text and back, then saved to and
 * listed from a folder inside a TempDir. The command tests send JSON payloads through a fake shell
 * and a dispatcher into ControllerInput and VirtualController objects that sit on fake devices.
 * State carries over between the calls of one rig: a calibration needs the virtual output stopped,
 * and a start needs a connected slot and an installed vJoy driver. Errors are compared as text, so
 * rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <fstream>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "controller/controller_commands.h"
#include "controller/controller_profiles.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/controller_fakes.h"
#include "platform/file_fixture.h"

namespace od::controller {
namespace {

namespace fs = std::filesystem;
using platform::file_fixture::TempDir;

// Starts from the default profile, which passes validation, so an error on the result can come
// only from the id or the name.
Profile named(std::string id, std::string name) {
    Profile profile = default_controller_profile();
    profile.id = std::move(id);
    profile.name = std::move(name);
    return profile;
}

// Puts bytes on disk without save_controller_profile, so a test can plant files that a save would
// refuse. Binary mode keeps the byte count exact, which the 64 KiB check depends on. The stream is
// a temporary: the file is closed when the statement ends and can be read straight after. The
// parent folder must exist already.
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// ---- Validation and the record forms ------------------------------------------------------------------

TEST(ProfileRules, ValidationEdges) {
    struct Case {
        const char* what;
        std::function<void(Profile&)> change;
        std::string error;  // empty: valid
    };
    // One message covers a whole group of rules. A stick error reads the same for either stick and
    // any parameter, so a case has to isolate the value it means to test.
    const std::string id = "Invalid profile ID", name = "Invalid profile name",
                      stick = "Invalid stick profile parameters", map = "Button mapping must be between 0 and 14";
    // Most limits are tried from both sides: 48 id bytes pass and 49 fail, 100 name bytes pass and
    // 101 fail, exponent 3.0 passes and 3.0001 fails. Dead zone 0.41 is refused although the
    // default outer of 1.0 lies far above it, so the dead zone has a limit of its own. In names
    // the control characters tab and U+0085 are refused, while the no-break space U+00A0 may stand
    // inside.
    const Case cases[] = {
        {"the default", [](Profile&) {}, ""},
        {"id of 48", [](Profile& p) { p.id = std::string(48, 'a'); }, ""},
        {"id of 49", [](Profile& p) { p.id = std::string(49, 'a'); }, id},
        {"empty id", [](Profile& p) { p.id = ""; }, id},
        {"id with a blank", [](Profile& p) { p.id = "fps aim"; }, id},
        {"id with an accented e", [](Profile& p) { p.id = "caf\u00e9"; }, id},
        {"id with ..", [](Profile& p) { p.id = ".."; }, id},
        {"id with a separator", [](Profile& p) { p.id = "a/b"; }, id},
        {"id with a backslash", [](Profile& p) { p.id = "a\\b"; }, id},
        {"id of dashes and underscores", [](Profile& p) { p.id = "fps-aim_2"; }, ""},
        {"name of three blanks", [](Profile& p) { p.name = "   "; }, name},
        {"name of 100 bytes", [](Profile& p) { p.name = std::string(100, 'n'); }, ""},
        {"name of 101 bytes", [](Profile& p) { p.name = std::string(101, 'n'); }, name},
        {"name with a tab", [](Profile& p) { p.name = "a\tb"; }, name},
        {"name with U+0085", [](Profile& p) { p.name = "a\u0085b"; }, name},
        {"name with U+00A0 inside", [](Profile& p) { p.name = "a\u00a0b"; }, ""},
        {"outer 0.5 over dead zone 0.4", [](Profile& p) { p.left.outer = 0.5, p.left.deadzone = 0.4; }, ""},
        {"dead zone 0.41", [](Profile& p) { p.right.deadzone = 0.41; }, stick},
        {"outer equal to the dead zone", [](Profile& p) { p.left.outer = 0.5, p.left.deadzone = 0.5; }, stick},
        {"exponent 3.0", [](Profile& p) { p.left.exponent = 3.0; }, ""},
        {"exponent 3.0001", [](Profile& p) { p.left.exponent = 3.0001; }, stick},
        {"sensitivity 0.19", [](Profile& p) { p.right.sensitivity = 0.19; }, stick},
        {"centre [0.4, -0.4]", [](Profile& p) { p.left.center = {0.4, -0.4}; }, ""},
        {"centre not a number", [](Profile& p) { p.left.center = {std::nan(""), 0}; }, stick},
        {"infinite outer", [](Profile& p) { p.left.outer = INFINITY; }, stick},
        {"button 15", [](Profile& p) { p.buttons[3] = 15; }, map},
        {"button 0", [](Profile& p) { p.buttons[3] = 0; }, ""},
    };
    for (const Case& c : cases) {
        Profile profile = default_controller_profile();
        c.change(profile);
        auto valid = validate_controller_profile(profile);
        // A valid result is turned into the empty string, so success and failure compare against
        // the same column.
        EXPECT_EQ(valid ? "" : valid.error(), c.error) << c.what;
    }
}

TEST(ProfileRecord, WrittenAndReadInBothForms) {
    const Profile profile = default_controller_profile();
    const std::string compact = json::to_json(profile);
    // Compared byte for byte, which makes field order and number style part of the format: stick
    // values are written as 1.0, buttons as plain integers.
    EXPECT_EQ(compact,
              R"({"id":"default","name":"Default","left":{"center":[0.0,0.0],"deadzone":0.08,"outer":1.0,)"
              R"("sensitivity":1.0,"exponent":1.0,"invertY":false},"right":{"center":[0.0,0.0],"deadzone":0.08,)"
              R"("outer":1.0,"sensitivity":1.0,"exponent":1.0,"invertY":false},)"
              R"("buttons":[1,2,3,4,5,6,7,8,9,10,11,12,13,14]})");
    EXPECT_EQ(*read_profile_file(json::to_json(profile, json::Style::pretty)), profile);
    // The positional form gives the fields in the order in which they are written. Both forms may
    // be mixed in one record, here an array for the left stick and an object for the right. A
    // whole number such as 1 is accepted for 1.0, and a blank after the end is allowed, unlike the
    // x in the last refused case.
    EXPECT_EQ(
        *read_profile_file(R"(["default","Default",[[0,0],0.08,1,1,1,false],{"center":[0,0],"deadzone":0.08,"outer":1,)"
                           R"("sensitivity":1,"exponent":1,"invertY":false},[1,2,3,4,5,6,7,8,9,10,11,12,13,14]] )"),
        profile);
    struct Case {
        std::string text;
        std::string contains;
    };
    // The substr calls cut the text just before the button list so that another list can be
    // attached. One has 13 entries, one too few; the other has 14 but ends in 256, one more than a
    // byte can hold, and fails while being read, before the 0 to 14 rule is applied. The first
    // case also lacks a name, yet the unknown field is what gets reported.
    const Case refused[] = {
        {R"({"comment":1,"id":"a"})", "unknown field `comment`"},
        {R"({"id":"a"})", "missing field `name`"},
        {"", "EOF"},
        {R"(["a","b"])", "struct Profile with 5 elements"},
        {compact.substr(0, compact.find("[1,2")) + "[1,2,3,4,5,6,7,8,9,10,11,12,13]}", "an array of length 14"},
        {compact.substr(0, compact.find("[1,2")) + "[1,2,3,4,5,6,7,8,9,10,11,12,13,256]}", "256"},
        {compact + " x", "trailing"},
    };
    for (const Case& c : refused) {
        auto read = read_profile_file(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(c.contains), std::string::npos) << read.error();
    }
}

// ---- Storage -----------------------------------------------------------------------------------------------

TEST(ProfileStorage, ListingRules) {
    TempDir dir;
    const fs::path folder = dir.path() / "controller-profiles";
    // A missing folder is no error: the list is then the built-in default alone.
    EXPECT_EQ(*list_controller_profiles(folder), std::vector<Profile>{default_controller_profile()});
    EXPECT_FALSE(fs::exists(folder));  // nothing was written

    fs::create_directories(folder);
    // Three names the listing passes over: an extension in capitals, a further .tmp suffix, and
    // nothing before the extension. Their content would not parse, so a listing that succeeds
    // shows that such files are left out by name.
    write(folder / "B.JSON", "junk");
    write(folder / "x.json.tmp", "junk");
    write(folder / ".json", "junk");
    EXPECT_EQ(*list_controller_profiles(folder), std::vector<Profile>{default_controller_profile()});

    // Saved in the reverse of the expected order, so the order checked below must come from the
    // listing. The first pair spells out its type because the type of a braced list cannot be
    // deduced from bare inner braces.
    for (auto [id, name] : {std::pair{"b", "beta"}, {"a2", "alpha"}, {"a1", "Alpha"}}) {
        ASSERT_TRUE(save_controller_profile(folder, named(id, name)));
    }
    std::vector<std::string> names;
    const auto listed = list_controller_profiles(folder);
    ASSERT_TRUE(listed) << listed.error();
    for (const Profile& p : *listed) names.push_back(p.name);
    // The built-in default no longer appears once the folder holds a saved profile.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    EXPECT_EQ(read_profile_file(platform::file_fixture::read_file(folder / "a1.json")).value(), named("a1", "Alpha"));
    EXPECT_NE(platform::file_fixture::read_file(folder / "a1.json").find("\n  \"name\": \"Alpha\""), std::string::npos);
    EXPECT_FALSE(platform::file_fixture::read_file(folder / "a1.json").ends_with('\n'));

    // The largest file read is 64 KiB, white space filling it out.
    const std::string base = json::to_json(named("big", "Big"));
    // JSON allows blanks after the value, so padding changes the size and not the profile. The
    // file is filled to exactly 65536 bytes and accepted; one blank more makes 65537 and fails the
    // whole listing, although the other three files are still good.
    write(folder / "big.json", base + std::string(65536 - base.size(), ' '));
    EXPECT_TRUE(list_controller_profiles(folder));
    write(folder / "big.json", base + std::string(65537 - base.size(), ' '));
    EXPECT_EQ(list_controller_profiles(folder).error(), "Controller profile is too large");

    struct Case {
        std::string bytes;
        std::string starts;
    };
    // A file with a proper name is not passed over when its content is bad. Text that cannot be
    // parsed gets the prefix "Invalid controller profile: ", while a record that parses but breaks
    // a rule gives the bare validation message.
    const Case bad[] = {
        {"", "Invalid controller profile: EOF"},
        {R"({"id":"a"})", "Invalid controller profile: missing field `name`"},
        {json::to_json(named("has space", "x")), "Invalid profile ID"},
    };
    for (const Case& c : bad) {
        // Opening the stream truncates the file, so each case replaces the one before and is the
        // only bad file in the folder.
        write(folder / "big.json", c.bytes);
        auto listed = list_controller_profiles(folder);
        ASSERT_FALSE(listed) << c.bytes;
        EXPECT_TRUE(listed.error().starts_with(c.starts)) << listed.error();
    }
}

TEST(ProfileStorage, AtMostThirtyTwo) {
    TempDir dir;
    const fs::path folder = dir.path() / "deep/controller-profiles";
    // The folder lies two levels below the TempDir and neither level exists yet, so the first save
    // has to create both.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(save_controller_profile(folder, named("p" + std::to_string(i), "P")));
    write(folder / "B.JSON", "not counted");
    ASSERT_TRUE(save_controller_profile(folder, named("p7", "Again")));  // a replacement
    // The folder is full, yet saving p7 again worked because it adds no file. Only a new id meets
    // the limit.
    EXPECT_EQ(save_controller_profile(folder, named("p32", "New")).error(),
              "At most 32 controller profiles are supported");
    EXPECT_EQ(list_controller_profiles(folder)->size(), 32u);
    // Written by hand, the 33rd profile gets past the check in the save. The listing then refuses
    // as a whole and does not return the first 32.
    write(folder / "p32.json", json::to_json(named("p32", "Sneaked in")));
    EXPECT_EQ(list_controller_profiles(folder).error(), "At most 32 controller profiles are supported");
    // Nothing but the profiles and the planted files: no temporary file was left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    // 32 saved profiles plus B.JSON and p32.json make 34; the second save of p7 replaced its file.
    EXPECT_EQ(entries, 34u);
}

TEST(ProfileStorage, AnIdNeverNamesAPathOutsideTheFolder) {
    TempDir dir;
    const fs::path folder = dir.path() / "controller-profiles";
    // Device names open the device on Windows, whatever the case and extension.
    for (const char* id : {"..", "../escape", "a/b", "a\\b", "/abs", "CON", "nul", "Prn", "aux", "COM1", "lpt9"}) {
        EXPECT_EQ(save_controller_profile(folder, named(id, "x")).error(), "Invalid profile ID") << id;
    }
    EXPECT_FALSE(fs::exists(folder));
    // Looks in the parent folder, because ../escape joined to the profile folder would land there.
    // The count of 0 also shows that the id is checked before any folder is created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// ---- The commands --------------------------------------------------------------------------------------

// XInput that fails inside its caller once when told to, as a fault inside a command's job.
class FaultyXInput final : public platform::XInput {
public:
    explicit FaultyXInput(std::shared_ptr<platform::FakeXInput> inner) : inner_(std::move(inner)) {}
    std::uint32_t get_state(std::uint32_t index, platform::XInputPadState& state) override {
        // Reads and clears the flag in one step, so exactly one call throws even if several
        // threads poll, and later calls reach the inner fake again.
        if (fail_once.exchange(false)) throw std::runtime_error("reader fault");
        return inner_->get_state(index, state);
    }
    std::atomic<bool> fail_once{false};

private:
    std::shared_ptr<platform::FakeXInput> inner_;
};

// Members are built in the order they are declared, and later initialisers use earlier ones:
// faulty wraps xinput, services takes faulty and vjoy, the dispatcher takes services, and the
// shell takes the dispatcher's handler. Moving one above what it uses would read an object that is
// not built yet. Destruction runs the other way, so the data folder goes last.
struct CommandRig {
    TempDir data;
    // Tests set pad states on this object directly, while the services read the same states
    // through faulty.
    std::shared_ptr<platform::FakeXInput> xinput = std::make_shared<platform::FakeXInput>();
    std::shared_ptr<FaultyXInput> faulty = std::make_shared<FaultyXInput>(xinput);
    // Begins as a machine without the vJoy driver. A test that needs output calls configure({})
    // later on.
    std::shared_ptr<platform::FakeVjoy> vjoy = [] {
        platform::FakeVjoyConfig absent;
        absent.located = std::unexpected(platform::VjoyLocateError::not_installed);
        return std::make_shared<platform::FakeVjoy>(absent);
    }();
    std::shared_ptr<ControllerServices> services = [&] {
        auto made = std::make_shared<ControllerServices>();
        made->input = std::make_shared<ControllerInput>(faulty, std::make_shared<platform::FakeHidDevices>(),
                                                        std::make_shared<platform::FakeClock>());
        // Takes the same input object as the commands, so the virtual output and the snapshots
        // read the same pads.
        made->output = std::make_shared<VirtualController>(vjoy, made->input,
                                                           std::shared_ptr<platform::Clock>(platform::default_clock()));
        made->sleeper = std::make_shared<platform::FakeClock>();
        return made;
    }();
    std::unique_ptr<commands::Dispatcher> dispatcher = [&] {
        commands::CommandTable table;
        // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this lambda
        // has to return a pointer.
        EXPECT_TRUE(register_controller_commands(table, services));
        return std::make_unique<commands::Dispatcher>(std::move(table));
    }();
    commands::fake::FakeShell shell{dispatcher->handler()};

    CommandRig() { shell.app().set_app_data_dir(data.path()); }
    commands::Reply call(std::string_view name, std::string payload = "{}") {
        return shell.call_and_wait(name, std::move(payload));
    }
};

// The output status while no worker runs. It is a whole reply for a stop and a nested part of
// others, so the null fields must be present and in this order.
const std::string kIdle = R"({"running":false,"slot":null,"device":null,"error":null,"profile":null})";

TEST(ControllerCommands, WithNothingConnected) {
    CommandRig rig;
    const std::string profile = json::to_json(default_controller_profile());
    EXPECT_EQ(rig.call("controller_list"), commands::Reply("[]"));
    EXPECT_EQ(rig.call("controller_environment"), commands::Reply(R"({"vjoyInstalled":false,"output":)" + kIdle + "}"));
    EXPECT_EQ(rig.call("controller_stop"), commands::Reply(kIdle));
    // Slots count from 0 in the payload but from 1 in the message, so 8 is the first slot out of
    // range.
    EXPECT_EQ(rig.call("controller_snapshot", R"({"slot":8,"profile":)" + profile + "}"),
              commands::Reply(std::unexpected("Choose a controller slot from 1 to 8")));
    // The slot is out of range here too, but the profile's error comes back: the profile is
    // checked first.
    EXPECT_EQ(rig.call("controller_snapshot", R"({"slot":8,"profile":)" + json::to_json(named("", "x")) + "}"),
              commands::Reply(std::unexpected("Invalid profile ID")));
    // A negative slot fails while the arguments are decoded, so the error names the argument and
    // the command instead of giving the range.
    auto negative = rig.call("controller_snapshot", R"({"slot":-1,"profile":)" + profile + "}");
    ASSERT_FALSE(negative);
    EXPECT_TRUE(negative.error().starts_with("invalid args `slot` for command `controller_snapshot`"))
        << negative.error();
    // Devices count from 1, so 0 and 17 are the nearest values outside. No pad is connected, which
    // shows that the device number is checked before the connection.
    for (const char* device : {"0", "17"}) {
        EXPECT_EQ(rig.call("controller_start",
                           std::string(R"({"slot":0,"device":)") + device + R"(,"profile":)" + profile + "}"),
                  commands::Reply(std::unexpected("Choose a vJoy device from 1 to 16")));
    }
    // Both the pad and the driver are missing at this point, and the pad is reported first.
    EXPECT_EQ(rig.call("controller_start", R"({"slot":0,"device":1,"profile":)" + profile + "}"),
              commands::Reply(std::unexpected("Controller disconnected")));
    EXPECT_EQ(rig.call("controller_calibrate", R"({"slot":3})"),
              commands::Reply(std::unexpected("Controller disconnected")));
}

TEST(ControllerCommands, SnapshotStartAndCalibrate) {
    CommandRig rig;
    // The fields are the packet number, the buttons, two triggers and four stick axes. 0x2000 is
    // XInput's B button and appears as 8192 in the reply; the last axis, 32767, is the right stick
    // fully up and becomes 1.0.
    rig.xinput->set_state(2, {9, 0x2000, 0, 0, 0, 0, 0, 32767});
    Profile profile = default_controller_profile();
    // The index counts physical buttons from 0 and the value counts outputs from 1. Index 1 with
    // value 7 therefore sets the seventh flag of mappedButtons, and the second flag stays false
    // although B is held.
    profile.buttons[1] = 7;  // B drives output 7
    const std::string text = json::to_json(profile);
    EXPECT_EQ(rig.call("controller_snapshot", R"({"slot":2,"profile":)" + text + "}"),
              commands::Reply(R"({"raw":{"slot":2,"packet":9,"left":[0.0,0.0],"right":[0.0,1.0],"triggers":[0.0,0.0],)"
                              R"("buttons":8192,"kind":"xinput","name":"Xbox / XInput","bluetooth":false},)"
                              R"("left":[0.0,0.0],"right":[0.0,1.0],"mappedButtons":[false,false,false,false,false,)"
                              R"(false,true,false,false,false,false,false,false,false],"output":)" +
                              kIdle + "}"));
    // The right stick is still held fully up by the state set above, so no centre can be taken
    // from it.
    EXPECT_EQ(rig.call("controller_calibrate", R"({"slot":2})"),
              commands::Reply(std::unexpected(
                  "Release both sticks and retry. Movement or severe drift prevents a reliable center calibration.")));
    rig.xinput->set_state(2, {10, 0, 0, 0, 0, 0, 0, 0});
    auto calibrated = rig.call("controller_calibrate", R"({"slot":2})");
    ASSERT_TRUE(calibrated) << calibrated.error();
    // With every sample at rest the jitter is 0.0, yet the suggested dead zone is 0.02 and not
    // zero.
    EXPECT_NE(calibrated->find(R"("right":{"center":[0.0,0.0],"deadzone":0.02,"peakJitter":0.0,"samples":300})"),
              std::string::npos)
        << *calibrated;

    EXPECT_EQ(rig.call("controller_start", R"({"slot":2,"device":1,"profile":)" + text + "}"),
              commands::Reply(
                  std::unexpected("Install the official 64-bit vJoy driver to enable virtual controller output")));
    // Installs the driver on the same rig. The start refused just before must not have left a
    // lasting "not installed" answer behind.
    rig.vjoy->configure({});
    const std::string running = R"({"running":true,"slot":2,"device":16,"error":null,"profile":)" + text + "}";
    EXPECT_EQ(rig.call("controller_start", R"({"slot":2,"device":16,"profile":)" + text + "}"),
              commands::Reply(running));
    // A refused start leaves the running worker as it was.
    EXPECT_EQ(rig.call("controller_start", R"({"slot":2,"device":17,"profile":)" + text + "}"),
              commands::Reply(std::unexpected("Choose a vJoy device from 1 to 16")));
    EXPECT_EQ(rig.call("controller_environment"),
              commands::Reply(R"({"vjoyInstalled":true,"output":)" + running + "}"));
    EXPECT_EQ(rig.call("controller_calibrate", R"({"slot":2})"),
              commands::Reply(std::unexpected("Stop virtual output before calibrating")));
    EXPECT_EQ(rig.call("controller_stop"), commands::Reply(kIdle));
}

TEST(ControllerCommands, AFaultInAJobLeavesTheNextCallsWorking) {
    CommandRig rig;
    rig.xinput->set_state(0, {});
    rig.faulty->fail_once = true;
    auto failed = rig.call("controller_calibrate", R"({"slot":0})");
    ASSERT_FALSE(failed);
    // The exception ends as an error reply and does not escape the command. The task number can
    // differ between runs, so only the text on either side of it is compared.
    EXPECT_TRUE(failed.error().starts_with("task ")) << failed.error();
    EXPECT_NE(failed.error().find(R"(panicked with message "reader fault")"), std::string::npos) << failed.error();
    // Nothing stays locked by the failed calibration.
    EXPECT_TRUE(rig.call("controller_calibrate", R"({"slot":0})"));
    // A running output and a calibration exclude each other, so a start is tried as well to show
    // that the failed calibration no longer counts as under way.
    rig.vjoy->configure({});
    const std::string profile = json::to_json(default_controller_profile());
    EXPECT_TRUE(rig.call("controller_start", R"({"slot":0,"device":2,"profile":)" + profile + "}"));
    EXPECT_EQ(rig.call("controller_stop"), commands::Reply(kIdle));
}

TEST(ControllerCommands, ProfilesSavedAndListed) {
    CommandRig rig;
    Profile profile = named("fps-aim", "FPS aim");
    const std::string text = json::to_json(profile);
    EXPECT_EQ(rig.call("controller_profiles"),
              commands::Reply("[" + json::to_json(default_controller_profile()) + "]"));
    EXPECT_EQ(rig.call("controller_save_profile", R"({"profile":)" + text + "}"), commands::Reply("null"));
    // The id is the file name, which is why an id such as ../x has to be refused below.
    EXPECT_TRUE(fs::exists(rig.data.path() / "controller-profiles/fps-aim.json"));
    EXPECT_EQ(rig.call("controller_profiles"), commands::Reply("[" + text + "]"));
    EXPECT_EQ(rig.call("controller_save_profile", R"({"profile":)" + json::to_json(named("../x", "x")) + "}"),
              commands::Reply(std::unexpected("Invalid profile ID")));
    // This record also lacks most of its fields, but the unknown one is reported, while the
    // arguments are still being decoded.
    auto extra = rig.call("controller_save_profile", R"({"profile":{"id":"a","comment":1}})");
    ASSERT_FALSE(extra);
    EXPECT_NE(extra.error().find("unknown field `comment`"), std::string::npos) << extra.error();
    // Without an app data folder the listing fails; it does not fall back to the default profile
    // as it does for a missing folder.
    rig.shell.app().set_app_data_dir(std::nullopt);
    EXPECT_EQ(rig.call("controller_profiles"), commands::Reply(std::unexpected("unknown path")));
}

}  // namespace
}  // namespace od::controller
