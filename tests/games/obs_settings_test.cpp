// The streaming settings: the record's JSON forms, the INI reader and editor, the discovery of
// profiles and collections on a real folder standing for drive C, reading, applying with its
// copies and failures, the scene-collection filters, and the commands through the fake shell.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/dispatcher.h"
#include "folder_racer.h"
#include "commands/fake/fake_shell.h"
#include "games/games_system.h"
#include "games/obs_settings.h"
#include "games/games_commands.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/failing_file_system.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/files.h"
#include "platform/linux/file_system_linux.h"

namespace od::games {
namespace {

namespace fs = std::filesystem;

// The roaming folder as the code under test sees it, through APPDATA. Rig::roaming is the same
// folder as the test sees it on the host, because the mapped file system places drive C at root/C.
// The two have to name the same folders below the drive: put, read and has work on the host path,
// while win builds the path expected in results and messages. Changing one alone would make the
// code look in a folder the tests never fill.
constexpr std::string_view kRoaming = "C:\\Users\\ann\\AppData\\Roaming";

// A folder standing for drive C with the user's roaming folder on it, the real file system
// behind a failure-injecting wrapper, and fakes for everything else.
struct Rig {
    // Declared before roaming because members are initialised in order of declaration and roaming
    // is built from root.
    fs::path root = fs::temp_directory_path() / platform::unique_temp_name("od_streaming", "d");
    fs::path roaming = root / "C" / "Users" / "ann" / "AppData" / "Roaming";
    std::unique_ptr<platform::WritableFileSystem> real;
    // Wraps *real, so it is declared after it and destroyed before it. Tests ask this wrapper to
    // fail chosen calls on chosen paths, and the remaining calls reach the real folder.
    std::unique_ptr<platform::FailingFileSystem> files;
    platform::FakeRegistry registry;
    platform::FakeProcessRunner runner;
    // Points at the scripted runner unless a test puts a real one in its place. context() follows
    // the pointer when it is called, so the change has to come before that.
    platform::ProcessRunner* processes = &runner;
    platform::FakeProcessList list;
    FixedEnvironment environment{{{"APPDATA", std::string(kRoaming)}, {"PROGRAMDATA", "C:\\ProgramData"}}, true};
    platform::FakeClock clock;
    std::vector<std::string> logs;

    Rig() : Rig(fs::temp_directory_path()) {}
    // The base can be chosen because the test with swapped folders needs its rig in a particular
    // place. The other tests use the system's temporary folder.
    explicit Rig(const fs::path& base)
        : root(base / platform::unique_temp_name("od_streaming", "d")),
          roaming(root / "C" / "Users" / "ann" / "AppData" / "Roaming") {
        fs::create_directories(roaming);
        real = platform::make_mapped_writable_file_system({{'C', root / "C"}});
        files = std::make_unique<platform::FailingFileSystem>(*real);
        // Programs a test does not script succeed with exit code 0. Without this, each test that
        // applies settings would have to script the three taskkill calls itself.
        runner.otherwise(platform::FakeAnswer::exit(0));
    }
    ~Rig() {
        // The overload with an error code does not throw when something cannot be removed. An
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    GamesContext context() {
        return GamesContext{registry,
                            *processes,
                            list,
                            *files,
                            environment,
                            [] { return std::string("C:\\Users\\ann\\Documents"); },
                            clock,
                            [this](log::Level, std::string_view m) { logs.emplace_back(m); },
                            [] { return std::string("C:\\ProgramData"); }};
    }
    // rel uses '/'; the file's last write time is `age` seconds before a fixed instant.
    void put(const std::string& rel, std::string_view bytes, int age = 100) {
        const fs::path path = roaming / rel;
        // Parent folders are made on demand, so a test names only the files it cares about.
        fs::create_directories(path.parent_path());
        // The stream is a temporary and is closed at the end of this statement. It has to be
        // closed before the time is set below, because bytes flushed later would move the write
        // time to now.
        std::ofstream(path, std::ios::binary) << bytes;
        // A larger age means an older file: age 10 gives 1699999990 and counts as newer than age
        // 300, which gives 1699999700. Fixed times keep the order independent of how fast the test
        // runs.
        const std::chrono::sys_seconds when{std::chrono::seconds(1'700'000'000 - age)};
        fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
    }
    // Binary mode keeps line endings and the byte order mark visible to the comparisons. A missing
    // file reads as an empty text, so whether a file exists has to be asked with has().
    std::string read(const std::string& rel) const {
        std::ifstream in(roaming / rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // fs::exists follows links, so a link that leads nowhere counts as absent here.
    bool has(const std::string& rel) const { return fs::exists(roaming / rel); }
    static std::string win(std::string rel) {
        for (char& c : rel)
            if (c == '/') c = '\\';
        return std::string(kRoaming) + "\\" + rel;
    }
};

// The same reading for files outside the roaming folder, given by their full host path.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The record with none of its 21 values given. Unset values are written as null and not left out,
// so a reader finds every key.
constexpr std::string_view kAllNull =
    R"({"bit_rate":null,"encoder":null,"preset":null,"rate_control":null,"keyframe_interval":null,)"
    R"("profile":null,"sample_rate":null,"channels":null,"desktop_audio":null,"mic_audio":null,)"
    R"("noise_suppression":null,"noise_gate":null,"process_priority":null,"renderer":null,)"
    R"("color_format":null,"color_space":null,"base_resolution":null,"output_resolution":null,)"
    R"("fps":null,"dynamic_bitrate":null,"enforce_streaming":null})";

// Takes the two steps an argument goes through, parsing the text and then turning the tree into
// the record, and returns the error of whichever step failed first.
std::expected<ObsSettingsPayload, std::string> read_argument(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    return json::from_value<ObsSettingsPayload>(*value);
}

TEST(ObsSettingsRecord, WrittenWithEveryKeyInOrder) {
    EXPECT_EQ(obs_settings_to_json(ObsSettingsPayload{}), kAllNull);
    ObsSettingsPayload some;
    // The largest value of 32 unsigned bits, which would come out as -1 if it passed through a
    // signed number on the way.
    some.bit_rate = 4294967295u;
    some.encoder = "x264";
    some.desktop_audio = false;
    some.enforce_streaming = true;
    const std::string text = obs_settings_to_json(some);
    EXPECT_TRUE(text.starts_with(R"({"bit_rate":4294967295,"encoder":"x264",)")) << text;
    EXPECT_NE(text.find(R"("desktop_audio":false,)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("enforce_streaming":true})")) << text;
    // What is written has to be readable again without loss, nulls included.
    EXPECT_EQ(read_argument(text), some);
}

TEST(ObsSettingsRecord, ReadFromObjectOrArray) {
    // Builds arrays of 20, 21 and 22 nulls from one text. After the loop nulls21 holds 21 elements
    // but no closing bracket. The shorter one drops the last five characters, ",null", and the
    // longer one adds them again, so both have to be made before the bracket is appended.
    std::string nulls21 = "[null";
    for (int i = 1; i < 21; ++i) nulls21 += ",null";
    const std::string nulls20 = nulls21.substr(0, nulls21.size() - 5) + "]";
    const std::string nulls22 = nulls21 + ",null]";
    nulls21 += "]";
    struct Case {
        std::string text;
        std::string error_part;  // empty: accepted
    };
    // Unknown keys are ignored, and a missing key equals null. Numbers are strict: 6000.0 is
    // refused although it is whole, and 4294967296 is one more than 32 bits can hold. Booleans and
    // texts are not converted either. An array needs exactly 21 elements, and one too few is
    // reported differently from one too many.
    const Case cases[] = {
        {"{}", ""},
        {R"({"bit_rate":6000,"encoder":"x264","surprise":[1]})", ""},
        {R"({"bit_rate":4294967295})", ""},
        {R"({"bit_rate":null,"encoder":""})", ""},
        {nulls21, ""},
        {R"({"bit_rate":6000.0})", "floating point"},
        {R"({"bit_rate":-1})", "-1"},
        {R"({"bit_rate":4294967296})", "4294967296"},
        {R"({"bit_rate":"6000"})", "string"},
        {R"({"desktop_audio":"true"})", "string"},
        {R"({"fps":1e2})", "floating point"},
        {R"({"renderer":5})", "integer"},
        {nulls20, "struct ObsSettingsPayload with 21 elements"},
        {nulls22, "fewer elements in array"},
        {"null", "struct ObsSettingsPayload"},
        {R"("x264")", "struct ObsSettingsPayload"},
    };
    for (const auto& c : cases) {
        auto read = read_argument(c.text);
        if (c.error_part.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << ": " << read.error();
        }
    }
    auto two = read_argument(R"({"bit_rate":6000,"encoder":"x264","surprise":1})");
    ObsSettingsPayload expected;
    expected.bit_rate = 6000;
    expected.encoder = "x264";
    EXPECT_EQ(two, expected);
    // An array of nulls has to equal the empty record, just as an object without keys does.
    EXPECT_EQ(read_argument(nulls21), ObsSettingsPayload{});
}

TEST(ObsSettingsRecord, TextThatWouldAddLinesIsRefused) {
    struct Case {
        std::string value;
        bool refused;
    };
    // Refused are the control characters, including 7F and the two-byte C2 85, which is U+0085. E2
    // 80 A8 is U+2028, a line separator outside the control range, and passes. The null byte is
    // built with a count because the literal "\0" would convert to an empty string.
    const Case cases[] = {
        {"d3d11", false},
        {"caf\xC3\xA9 \xE2\x80\xA8", false},
        {"", false},
        {"a\nb", true},
        {"a\r", true},
        {"\tx", true},
        {"x\x7F", true},
        {"\xC2\x85", true},
        {std::string(1, '\0'), true},
    };
    for (const auto& c : cases) {
        ObsSettingsPayload s;
        s.renderer = c.value;
        auto refused = refuse_unsafe_text(s);
        EXPECT_EQ(refused.has_value(), c.refused) << c.value;
        // The message names the field by its JSON key, and the second check further down shows
        // that it follows the field and is not fixed to renderer.
        if (refused) {
            EXPECT_EQ(*refused, "renderer must not contain line breaks or control characters");
        }
    }
    // Written into an INI file as it stands, this one value would close its own line, open a
    // [General] section and set ProcessPriority there.
    ObsSettingsPayload resolution;
    resolution.base_resolution = "1920x1080\r\n[General]\r\nProcessPriority=Realtime";
    EXPECT_EQ(refuse_unsafe_text(resolution), "base_resolution must not contain line breaks or control characters");
}

TEST(NoiseFilters, CountEnabledFiltersByExactId) {
    struct Case {
        std::string filters;
        bool suppress, gate;
    };
    // A filter counts unless its enabled member is the boolean false. A missing member, the number
    // 0 and the text "false" all leave it counting, which is why the fourth row is true through
    // its second filter. Ids are compared exactly, so another case or the id without _v2 does not
    // match. Entries that are no objects, or whose id is no text, are passed over.
    const Case cases[] = {
        {"[]", false, false},
        {R"([{"id":"noise_suppress_filter_v2"}])", true, false},
        {R"([{"id":"noise_suppress_filter_v2","enabled":false}])", false, false},
        {R"([{"id":"noise_suppress_filter_v2","enabled":false},{"id":"noise_suppress_filter_v2","enabled":0}])", true,
         false},
        {R"([{"id":"noise_gate_filter","enabled":"false"}])", false, true},
        {R"([{"id":"Noise_Gate_Filter"},{"id":5},{"enabled":true},"noise_gate_filter",null])", false, false},
        {R"([{"id":"noise_suppress_filter"},{"id":"noise_gate_filter","enabled":true}])", false, true},
    };
    for (const auto& c : cases) {
        auto filters = json::parse(c.filters);
        ASSERT_TRUE(filters) << c.filters;
        EXPECT_EQ(has_noise_suppress_filter(filters->as_array()), c.suppress) << c.filters;
        EXPECT_EQ(has_noise_gate_filter(filters->as_array()), c.gate) << c.filters;
    }
}

TEST(IniText, ReadValue) {
    struct Case {
        std::string text, section, key;
        std::optional<std::string> value;
    };
    // The line is trimmed as a whole, also of the wide spaces C2 A0 and E3 80 80, but the parts
    // around the equals sign are not. "FPSCommon = 60" is therefore not this key, and "FPSCommon=
    // 60 " gives " 60". The first match in the first section of that name decides, and a second
    // [Video] is not searched. An empty value is a value and differs from a missing key.
    const Case cases[] = {
        {"[Video]\nFPSCommon=60\n", "Video", "FPSCommon", "60"},
        {"[Video]\r\nFPSCommon=60\r\n", "Video", "FPSCommon", "60"},
        {"[Video]\nFPSCommon = 60", "Video", "FPSCommon", std::nullopt},
        {"[Video]\nFPSCommon= 60 ", "Video", "FPSCommon", " 60"},
        {"[Video]\nFPSCommon=a=b", "Video", "FPSCommon", "a=b"},
        {"  [Video]  \n\xC2\xA0 FPSCommon=30\xE3\x80\x80", "Video", "FPSCommon", "30"},
        {"[video]\nFPSCommon=60", "Video", "FPSCommon", std::nullopt},
        {"[Video]\nfpscommon=60", "Video", "FPSCommon", std::nullopt},
        {"[Audio]\nFPSCommon=1\n[Video]\nX=1\nFPSCommon=2\nFPSCommon=3", "Video", "FPSCommon", "2"},
        {"[Video]\nX=1\n[Video]\nFPSCommon=2", "Video", "FPSCommon", std::nullopt},
        {"FPSCommon=1\n[Video]", "Video", "FPSCommon", std::nullopt},
        {"[Video]\nFPSCommonX=1\nFPSCommon=", "Video", "FPSCommon", ""},
        {"", "Video", "FPSCommon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ini_value(c.text, c.section, c.key), c.value) << c.text;
}

TEST(IniText, SetValue) {
    struct Case {
        std::string text, section, key, value, expected;
    };
    // An edited text comes back with CRLF line ends, without a byte order mark and without a final
    // line end. An existing key is replaced where it stands, and only its first occurrence. A new
    // key goes directly before the next section header, so after the blank line that ends the
    // section in the second row. A missing section is appended after a blank line, which for an
    // empty text leaves a line end at the very start.
    const Case cases[] = {
        {"[Video]\nFPSCommon=30\n", "Video", "FPSCommon", "60", "[Video]\r\nFPSCommon=60"},
        {"\xEF\xBB\xBF[Video]\r\nA=1\r\n\r\n[Audio]\r\nB=2", "Video", "FPSCommon", "60",
         "[Video]\r\nA=1\r\n\r\nFPSCommon=60\r\n[Audio]\r\nB=2"},
        {"[Video]\nA=1", "Video", "FPSCommon", "60", "[Video]\r\nA=1\r\nFPSCommon=60"},
        {"[General]\nA=1\n", "Audio", "ChannelSetup", "Mono", "[General]\r\nA=1\r\n\r\n[Audio]\r\nChannelSetup=Mono"},
        {"", "Audio", "ChannelSetup", "Mono", "\r\n[Audio]\r\nChannelSetup=Mono"},
        {"[Video]\n   FPSCommon=30  \nB=2", "Video", "FPSCommon", "60", "[Video]\r\nFPSCommon=60\r\nB=2"},
        {"[Video]\nFPSCommon = 30", "Video", "FPSCommon", "60", "[Video]\r\nFPSCommon = 30\r\nFPSCommon=60"},
        {"[Video]\nFPSCommon=1\nFPSCommon=2", "Video", "FPSCommon", "3", "[Video]\r\nFPSCommon=3\r\nFPSCommon=2"},
        {"[Video]\nA=1\n[Video]\nFPSCommon=2", "Video", "FPSCommon", "3",
         "[Video]\r\nA=1\r\nFPSCommon=3\r\n[Video]\r\nFPSCommon=2"},
        {"  keep \t\n[Video]\n\tA=1 ", "Video", "B", "2", "  keep \t\r\n[Video]\r\n\tA=1 \r\nB=2"},
    };
    for (const auto& c : cases) {
        const std::string out = set_ini_value(c.text, c.section, c.key, c.value);
        EXPECT_EQ(out, c.expected) << c.text;
        // The writer and the reader have to agree on which line is the key. After "FPSCommon = 30"
        // the writer adds a second line, and the reader passes over the first and finds the new
        // one.
        EXPECT_EQ(read_ini_value(out, c.section, c.key), c.value) << c.text;
    }
}

TEST(StreamingDiscovery, ProfilesInPathOrderCollectionsNewestFirst) {
    Rig rig;
    // Created before "Stream" so that the order of creation cannot produce the expected list by
    // chance.
    rig.put("obs-studio/basic/profiles/Stream 2/basic.ini", "a");
    rig.put("obs-studio/basic/profiles/Stream/basic.ini", "a");
    rig.put("obs-studio/basic/profiles/Gaming/basic.ini", "a");
    rig.put("obs-studio/basic/profiles/gaming/basic.ini", "a");
    // This file and the next are not profiles: one has the wrong name, and the other lies directly
    // in the profiles folder instead of one folder below it.
    rig.put("obs-studio/basic/profiles/Empty/other.ini", "a");
    rig.put("obs-studio/basic/profiles/basic.ini", "a");
    // A folder with the name of a profile file. It is expected in the list below, so the search
    // goes by the name and leaves it to the later read to fail.
    fs::create_directories(rig.roaming / "obs-studio/basic/profiles/Folder/basic.ini");
    rig.put("slobs-client/basic/profiles/Default/basic.ini", "a");
    rig.put("slobs-client/other/profiles/Lost/basic.ini", "a");
    // Sorted folder by folder and not as one text: "Stream" precedes "Stream 2", although a space
    // sorts before a backslash when whole paths are compared. Upper case comes before lower case,
    // which places "gaming" after "Stream 2".
    const std::vector<std::string> profiles = {
        Rig::win("obs-studio/basic/profiles/Folder/basic.ini"),
        Rig::win("obs-studio/basic/profiles/Gaming/basic.ini"),
        Rig::win("obs-studio/basic/profiles/Stream/basic.ini"),
        Rig::win("obs-studio/basic/profiles/Stream 2/basic.ini"),
        Rig::win("obs-studio/basic/profiles/gaming/basic.ini"),
        Rig::win("slobs-client/basic/profiles/Default/basic.ini"),
    };
    EXPECT_EQ(find_profile_inis(rig.context()), profiles);

    // Several of the files that must not be listed get age 1, so they would come first if they
    // were wrongly taken. The ending has to be .json in lower case, with a name before it.
    rig.put("obs-studio/basic/scenes/Old.json", "{}", 300);
    rig.put("obs-studio/basic/scenes/Same.json", "{}", 200);
    rig.put("obs-studio/basic/scenes/Upper.JSON", "{}", 1);
    rig.put("obs-studio/basic/scenes/Copy.json.orvane_backup", "{}", 1);
    rig.put("obs-studio/basic/scenes/.json", "{}", 1);
    // The same age as Same.json. Files of equal age keep their earlier order, in which obs-studio
    // precedes slobs-client.
    rig.put("slobs-client/basic/scenes/Also.json", "{}", 200);
    rig.put("slobs-client/basic/scenes/New.json", "{}", 10);
    rig.put("slobs-client/Elsewhere.json", "{}", 1);
    // Unlike a folder named basic.ini, a folder named like a collection is left out.
    fs::create_directories(rig.roaming / "slobs-client/basic/scenes/Dir.json");
    const std::vector<std::string> scenes = {
        Rig::win("slobs-client/basic/scenes/New.json"),
        Rig::win("obs-studio/basic/scenes/Same.json"),
        Rig::win("slobs-client/basic/scenes/Also.json"),
        Rig::win("obs-studio/basic/scenes/Old.json"),
    };
    EXPECT_EQ(find_scene_collections(rig.context()), scenes);

    // Unreadable times count as 1970: after every readable file, in their earlier order.
    rig.files->fail(platform::FsCall::followed_metadata, platform::kErrorAccessDenied,
                    Rig::win("slobs-client/basic/scenes/New.json"));
    // scenes[0] is New.json, the newest until its time can no longer be read. It moves to the end,
    // and the other three keep their order: 1, 2, 3, 0.
    std::vector<std::string> resorted = scenes;
    sort_newest_first(rig.context(), resorted);
    EXPECT_EQ(resorted, (std::vector<std::string>{scenes[1], scenes[2], scenes[3], scenes[0]}));

    // An APPDATA that is empty counts as no folder at all. Both searches then return empty lists
    // instead of looking below some other path.
    FixedEnvironment unset({{"APPDATA", ""}}, false);
    GamesContext without{rig.registry, rig.runner, rig.list, *rig.files, unset, {}, rig.clock, {}};
    EXPECT_TRUE(find_profile_inis(without).empty());
    EXPECT_TRUE(find_scene_collections(without).empty());
}

// A profile full of values that are nearly right: a bit rate with a unit, a frame rate with a
// fraction, "True" and "Disabled" with capitals, a key interval that is no number, and a second
// [Video] section. Each shows how strictly its key is read in the result expected below.
constexpr std::string_view kProfile =
    "\xEF\xBB\xBF[General]\nName=Stream\nProcessPriority=AboveNormal\n\n[Output]\nMode=Simple\nDynamicBitrate=True\n\n"
    "[SimpleOutput]\nVBitrate=6000kbps\nStreamEncoder=obs_x264\nPreset=veryfast\nNVENCPreset2=p5\nRateControl=CBR\n"
    "x264KeyframeInt=2\nx264Profile=high\nEnforceStreamingServiceBitrate=true\n\n[AdvOut]\nBitrate=8000\n"
    "Encoder=jim_nvenc\nRecKeyframeInt=x\n\n[Audio]\nSampleRate=48000\nChannelSetup=Stereo\nDesktopDevice1=Disabled\n"
    "MicDevice1=disabled\n\n[Video]\nBaseCX=1920\nBaseCY=1080\nOutputCX=1280\nFPSCommon=29.97\nRenderer=Direct3D 11\n"
    "ColorFormat=NV12\nColorSpace=709\n\n[Video]\nOutputCY=720\n";

TEST(StreamingRead, CurrentProfileAndNewestCollection) {
    Rig rig;
    // An older profile with a plain bit rate of 1. If it were consulted at all, the null bit rate
    // expected below would be 1.
    rig.put("obs-studio/basic/profiles/Old/basic.ini", "[SimpleOutput]\nVBitrate=1\n", 500);
    rig.put("slobs-client/basic/profiles/Stream/basic.ini", kProfile, 5);
    rig.put("obs-studio/basic/scenes/Old.json", R"({"AuxAudioDevice1":{"filters":[{"id":"noise_gate_filter"}]}})", 400);
    rig.put("slobs-client/basic/scenes/New.json",
            "\xEF\xBB\xBF{\"AuxAudioDevice1\":{\"filters\":[{\"id\":\"noise_suppress_filter_v2\",\"enabled\":false},"
            "{\"id\":\"noise_gate_filter\"}]}}",
            50);
    // The newest profile and the newest collection are used, whichever program they belong to.
    // With x264 the preset comes from Preset and not from NVENCPreset2. Only the lower-case words
    // count: "Disabled" leaves the desktop audio on while "disabled" turns the microphone off, and
    // "True" reads as false. OutputCY stands in the second [Video] section, which is not searched,
    // so the output resolution stays null.
    auto read = get_obs_settings(rig.context());
    ASSERT_TRUE(read) << read.error();
    // The chain stops at the first value found (VBitrate), even when that is not a number.
    EXPECT_EQ(obs_settings_to_json(*read),
              R"({"bit_rate":null,"encoder":"x264","preset":"veryfast","rate_control":"CBR",)"
              R"("keyframe_interval":null,"profile":"high","sample_rate":48000,"channels":"Stereo",)"
              R"("desktop_audio":true,"mic_audio":false,"noise_suppression":false,"noise_gate":true,)"
              R"("process_priority":"AboveNormal","renderer":"Direct3D 11","color_format":"NV12",)"
              R"("color_space":"709","base_resolution":"1920x1080","output_resolution":null,"fps":null,)"
              R"("dynamic_bitrate":false,"enforce_streaming":true})");

    struct Case {
        std::string profile;
        std::string expected_part;
    };
    // A plus sign is accepted, while a minus sign or more than 32 bits gives null. With
    // Mode=ADVANCED, in any case, the [AdvOut] rate is preferred, so 2 wins over 1. Without it
    // [SimpleOutput] comes first, and [AdvOut] steps in when the key is missing there. An unknown
    // encoder is kept in lower case, and its preset, like that of a missing encoder, is looked up
    // under the NVENC keys.
    const Case cases[] = {
        {"[SimpleOutput]\nVBitrate=+6000", R"("bit_rate":6000,)"},
        {"[SimpleOutput]\nVBitrate=-1", R"("bit_rate":null,)"},
        {"[SimpleOutput]\nVBitrate=4294967296", R"("bit_rate":null,)"},
        {"[SimpleOutput]\nVBitrate=", R"("bit_rate":null,)"},
        {"[SimpleOutput]\n[AdvOut]\nBitrate=8000", R"("bit_rate":8000,)"},
        {"[Output]\nMode=ADVANCED\n[SimpleOutput]\nVBitrate=1\n[AdvOut]\nBitrate=2", R"("bit_rate":2,)"},
        {"[SimpleOutput]\nStreamEncoder=Obs_X265\nNVENCPreset=p7\nPreset=fast",
         R"("encoder":"obs_x265","preset":"p7",)"},
        {"[SimpleOutput]\nStreamEncoder=obs_qsv11\nQSVPreset=speed", R"("encoder":"quicksync","preset":"speed",)"},
        {"[AdvOut]\nEncoder=h264_texture_amf\nAMFPreset=balanced", R"("encoder":"amd","preset":"balanced",)"},
        {"[AdvOut]\nNVENCPreset=p4", R"("encoder":null,"preset":"p4",)"},
        {"[AdvOut]\nRecKeyframeInt=x\nKeyframeInt=2", R"("keyframe_interval":null,)"},
        {"[Video]\nFPSCommon=60", R"("fps":60,)"},
    };
    for (const auto& c : cases) {
        // The same path and age on each round, so this stays the current profile ahead of the one
        // with age 500.
        rig.put("slobs-client/basic/profiles/Stream/basic.ini", c.profile, 5);
        auto got = get_obs_settings(rig.context());
        ASSERT_TRUE(got) << c.profile;
        EXPECT_NE(obs_settings_to_json(*got).find(c.expected_part), std::string::npos) << c.profile << "\n"
                                                                                       << obs_settings_to_json(*got);
    }

    // The current profile decides alone: when it cannot be read, no older one stands in.
    rig.put("slobs-client/basic/profiles/Stream/basic.ini", "[Video]\nRenderer=\xFF", 5);
    EXPECT_EQ(get_obs_settings(rig.context()), std::unexpected(std::string("the file is not valid UTF-8 text")));
    // No profile at all is an error, not a record full of nulls.
    Rig empty;
    EXPECT_EQ(get_obs_settings(empty.context()), std::unexpected(std::string("No OBS or Streamlabs profiles found.")));
}

struct ApplyCase {
    std::string name;
    std::string settings;  // the argument as the page sends it
    std::string before, after;
};

TEST(StreamingApply, ProfilesByteExactWithCopies) {
    // A value alone does not mean a write: a sample rate is ignored, and an empty record leaves
    // even the byte order mark and line ends as they were. Texts are normalised first, so "MONO"
    // becomes Mono, "5.1" becomes Stereo and "Quality" becomes quality. A resolution is split at a
    // lower-case x: "1920X1080" and "1920x1080x2" write nothing, while "1280x" writes 1280 and an
    // empty height. In the quicksync row QSVPreset follows a blank line because [AdvOut] had been
    // appended with one before that key was set.
    const ApplyCase cases[] = {
        {"fps only", R"({"fps":60})", "[Video]\nBaseCX=1920\n\n\n[Audio]\nSampleRate=48000\n",
         "[Video]\r\nBaseCX=1920\r\n\r\n\r\nFPSCommon=60\r\n[Audio]\r\nSampleRate=48000"},
        {"nothing given", "{}", "\xEF\xBB\xBF[Video]\nA=1\n", "\xEF\xBB\xBF[Video]\nA=1\n"},
        {"sample rate is never written", R"({"sample_rate":44100})", "[Audio]\nSampleRate=48000",
         "[Audio]\nSampleRate=48000"},
        {"audio section appended", R"({"channels":"MONO","desktop_audio":false,"mic_audio":true})",
         "\xEF\xBB\xBF[General]\nName=A\n",
         "[General]\r\nName=A\r\n\r\n[Audio]\r\nChannelSetup=Mono\r\nDesktopDevice1=disabled\r\nMicDevice1=default"},
        {"quicksync", R"({"encoder":"QuickSync","preset":"Quality","channels":"5.1"})", "[SimpleOutput]\n  Preset=x\n",
         "[SimpleOutput]\r\n  "
         "Preset=x\r\nStreamEncoder=obs_qsv11_v2\r\nRecEncoder=obs_qsv11_v2\r\n\r\nQSVPreset=quality\r\n"
         "[AdvOut]\r\nEncoder=obs_qsv11_v2\r\nRecEncoder=obs_qsv11_v2\r\nQSVPreset=quality\r\n\r\n[Audio]\r\n"
         "ChannelSetup=Stereo"},
        {"unknown encoder kept, preset to the NVENC keys", R"({"encoder":"obs_x264","preset":"Fast"})",
         "[SimpleOutput]\n[AdvOut]\n",
         "[SimpleOutput]\r\nStreamEncoder=obs_x264\r\nRecEncoder=obs_x264\r\nNVENCPreset=fast\r\nNVENCPreset2=fast\r\n"
         "[AdvOut]\r\nEncoder=obs_x264\r\nRecEncoder=obs_x264\r\nNVENCPreset=fast\r\nNVENCPreset2=fast"},
        {"resolutions", R"({"base_resolution":"1920X1080","output_resolution":"1280x"})", "[Video]\n",
         "[Video]\r\nOutputCX=1280\r\nOutputCY="},
        {"every other row",
         R"({"bit_rate":6000,"rate_control":"CBR","keyframe_interval":2,"profile":"high","process_priority":"High",)"
         R"("renderer":"Direct3D 11","dynamic_bitrate":true,"enforce_streaming":false,"color_format":"NV12",)"
         R"("color_space":"709","base_resolution":"1920x1080x2"})",
         "[General]\n[Output]\nMode=Advanced\n[SimpleOutput]\n[AdvOut]\n[Video]",
         "[General]\r\nProcessPriority=High\r\n[Output]\r\nMode=Advanced\r\nDynamicBitrate=true\r\n[SimpleOutput]\r\n"
         "VBitrate=6000\r\nRateControl=CBR\r\nNVENCKeyframeInt=2\r\nx264KeyframeInt=2\r\nNVENCProfile=high\r\n"
         "x264Profile=high\r\nEnforceStreamingServiceBitrate=false\r\n[AdvOut]\r\nBitrate=6000\r\nRecRateControl="
         "CBR\r\n"
         "AMFRateControl=CBR\r\nRecKeyframeInt=2\r\nKeyframeInt=2\r\nRecProfile=high\r\n[Video]\r\nRenderer=Direct3D "
         "11\r\n"
         "ColorFormat=NV12\r\nColorSpace=709"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.put("obs-studio/basic/profiles/A/basic.ini", c.before);
        // The same text under the other program as well. Reading uses only the newest profile, but
        // applying has to edit each one found.
        rig.put("slobs-client/basic/profiles/B/basic.ini", c.before);
        auto settings = read_argument(c.settings);
        ASSERT_TRUE(settings) << c.name;
        auto applied = apply_obs_settings(rig.context(), *settings);
        ASSERT_TRUE(applied) << c.name << ": " << applied.error();
        for (std::string profile :
             {"obs-studio/basic/profiles/A/basic.ini", "slobs-client/basic/profiles/B/basic.ini"}) {
            EXPECT_EQ(rig.read(profile), c.after) << c.name;
            // The copy for undo goes with a change of bytes, so a profile that is left as it was
            // must not gain one. When there is a copy it holds the exact earlier bytes, including
            // line ends and byte order mark.
            const bool changed = c.before != c.after;
            EXPECT_EQ(rig.has(profile + ".orvane_backup"), changed) << c.name;
            if (changed) {
                EXPECT_EQ(rig.read(profile + ".orvane_backup"), c.before) << c.name;
            }
        }
        // The programs are closed even when nothing will change, as in the row without settings.
        // /F forces the end, and /T takes the child processes too.
        EXPECT_EQ(rig.runner.command_texts(),
                  (std::vector<std::string>{"taskkill.exe /F /IM obs64.exe /T", "taskkill.exe /F /IM obs32.exe /T",
                                            "taskkill.exe /F /IM Streamlabs Desktop.exe /T"}))
            << c.name;
        // One pause of half a second for all three programs. The fake clock only records it, so
        // the test does not wait.
        EXPECT_EQ(rig.clock.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500)});
    }
}

TEST(StreamingApply, FirstCopyKeptAndUnusableFilesNamed) {
    Rig rig;
    // Four profiles with four outcomes: A can be changed, B is not valid UTF-8, C cannot be
    // written, and D cannot get its copy. A failing one must not stop the others, whatever its
    // place in the order.
    rig.put("obs-studio/basic/profiles/A/basic.ini", "[Video]\nFPSCommon=30\n");
    rig.put("obs-studio/basic/profiles/B/basic.ini", "[Video]\nFPSCommon=\xFF\n");
    rig.put("obs-studio/basic/profiles/C/basic.ini", "[Video]\nFPSCommon=25");
    rig.put("obs-studio/basic/profiles/D/basic.ini", "[Video]\nFPSCommon=24");
    ObsSettingsPayload sixty;
    sixty.fps = 60;
    rig.files->deny(platform::FsCall::write_file_atomic, Rig::win("obs-studio/basic/profiles/C/basic.ini"));
    // A copy's name taken by a link (here one leading nowhere) is never written through.
    fs::create_symlink(rig.root / "gone", rig.roaming / "obs-studio/basic/profiles/D/basic.ini.orvane_backup");
    auto first = apply_obs_settings(rig.context(), sixty);
    // The result is an error as soon as one file was left unchanged, although A has been changed
    // by then.
    ASSERT_FALSE(first);
    const std::string b = Rig::win("obs-studio/basic/profiles/B/basic.ini");
    const std::string c = Rig::win("obs-studio/basic/profiles/C/basic.ini");
    const std::string d = Rig::win("obs-studio/basic/profiles/D/basic.ini");
    // Failures are joined by "; " in the order of the profiles. The comparison stops after "could
    // not be written: " because the system's own words follow.
    EXPECT_TRUE(first.error().starts_with("Some streaming files were left unchanged: " + b +
                                          ": the file is not valid UTF-8 text; " + c + ": could not be written: "))
        << first.error();
    EXPECT_NE(first.error().find("; " + d + ": no copy could be kept at " + d + ".orvane_backup: " + d +
                                 ".orvane_backup is a link or junction"),
              std::string::npos)
        << first.error();
    // If the copy had been written through the link, this file would now exist. D itself is
    // unchanged as well: without a copy the profile is not edited.
    EXPECT_FALSE(fs::exists(rig.root / "gone"));
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/A/basic.ini"), "[Video]\r\nFPSCommon=60");
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/B/basic.ini"), "[Video]\nFPSCommon=\xFF\n");
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/C/basic.ini"), "[Video]\nFPSCommon=25");
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/D/basic.ini"), "[Video]\nFPSCommon=24");
    EXPECT_FALSE(rig.has("obs-studio/basic/profiles/D/basic.ini.orvane_backup"));

    // The second apply returns A to the frame rate it began with, but the bytes still differ from
    // the original in their line ends.
    ObsSettingsPayload thirty;
    thirty.fps = 30;
    auto second = apply_obs_settings(rig.context(), thirty);
    EXPECT_FALSE(second);
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/A/basic.ini"), "[Video]\r\nFPSCommon=30");
    // The copy still holds the very first text with its LF line ends. Had the second apply made a
    // new copy, it would contain the state with 60, and the user's own settings would be lost.
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/A/basic.ini.orvane_backup"), "[Video]\nFPSCommon=30\n");
    // The error returned to the caller is also the last line of the log, word for word.
    EXPECT_EQ(rig.logs.back(), second.error());

    Rig none;
    EXPECT_EQ(apply_obs_settings(none.context(), sixty),
              std::unexpected(std::string(
                  "No OBS or Streamlabs profiles found. Please open the software once to generate a profile.")));
    EXPECT_EQ(none.runner.command_texts().size(), 3u) << "the programs are closed first";

    // The check of the texts comes before the programs are closed. The count therefore stays at
    // the three calls of the previous apply.
    ObsSettingsPayload unsafe;
    unsafe.profile = "high\n[General]";
    EXPECT_EQ(apply_obs_settings(none.context(), unsafe),
              std::unexpected(std::string("profile must not contain line breaks or control characters")));
    EXPECT_EQ(none.runner.command_texts().size(), 3u) << "nothing is closed for a refused record";
}

TEST(StreamingApply, ACopyCutShortNeverCountsAsTheKeptCopy) {
    Rig rig;
    const std::string a = "obs-studio/basic/profiles/A/basic.ini";
    rig.put(a, "[Video]\nFPSCommon=30\n");
    ObsSettingsPayload sixty;
    sixty.fps = 60;
    // The copy's bytes are written but it never gets its name, as when the program is killed
    // in between: the file stays as it was and no copy counts.
    rig.files->fail(platform::FsCall::rename_no_replace, platform::kErrorAccessDenied, "", 1);
    // The order of steps matters here: the copy has to exist under its final name before the
    // profile is touched, so a failure at that point leaves both as they were. The injected
    // failure does not last, since the same apply succeeds below.
    ASSERT_FALSE(apply_obs_settings(rig.context(), sixty));
    EXPECT_EQ(rig.read(a), "[Video]\nFPSCommon=30\n");
    EXPECT_FALSE(rig.has(a + ".orvane_backup"));
    // A killed run's partial copy under its temporary name: never taken for the copy, and swept.
    rig.put("obs-studio/basic/profiles/A/.basic.ini.orvane_backup_9_9_9.tmp", "[Vid");
    ASSERT_TRUE(apply_obs_settings(rig.context(), sixty));
    EXPECT_EQ(rig.read(a + ".orvane_backup"), "[Video]\nFPSCommon=30\n");
    EXPECT_FALSE(rig.has("obs-studio/basic/profiles/A/.basic.ini.orvane_backup_9_9_9.tmp"));
    // A whole new profile left under the atomic write's temporary name by a killed apply is swept
    // by the next finished one; a user's own ".tmp" beside it stays.
    rig.put("obs-studio/basic/profiles/A/.basic.ini_100_1700000000000000000_7.tmp", "[Video]\nFPSCommon=60\n");
    // Differs from the leftover above only in the part after basic.ini_: a word instead of
    // numbers. The clean-up has to look at the whole pattern and not just at the start and the
    // ending.
    rig.put("obs-studio/basic/profiles/A/.basic.ini_mine.tmp", "mine");
    // The profile now says 60, so 30 makes this apply a real change instead of one with nothing to
    // write.
    ObsSettingsPayload thirty;
    thirty.fps = 30;
    ASSERT_TRUE(apply_obs_settings(rig.context(), thirty));
    EXPECT_FALSE(rig.has("obs-studio/basic/profiles/A/.basic.ini_100_1700000000000000000_7.tmp"));
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/A/.basic.ini_mine.tmp"), "mine");
    // A profile that is itself a link is refused, not rewritten through it.
    rig.put("elsewhere.ini", "[Video]\nFPSCommon=24\n");
    fs::create_directories(rig.roaming / "obs-studio/basic/profiles/L");
    fs::create_symlink(rig.roaming / "elsewhere.ini", rig.roaming / "obs-studio/basic/profiles/L/basic.ini");
    auto linked = apply_obs_settings(rig.context(), sixty);
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("L\\basic.ini is a link or junction"), std::string::npos) << linked.error();
    EXPECT_EQ(rig.read("elsewhere.ini"), "[Video]\nFPSCommon=24\n");
}

// A link anywhere on the way to a profile or a scene collection leads wherever its maker chose: what
// lies there is neither listed nor changed, and no copy is left there, with no race at all.
TEST(StreamingApply, AProfileOrCollectionReachedThroughALinkIsNeitherListedNorChanged) {
    const std::string profile = "[Video]\nFPSCommon=30\n";
    const std::string scene = R"({"AuxAudioDevice1":{"filters":[]}})";
    struct Case {
        const char* link;    // the entry that is a link, below the roaming folder
        const char* inside;  // where the link's target holds the streaming files, below it
    };
    // The link moves one level further down with each of the first four rows, and the last row
    // does the same for the scenes folder. Checking just the final folder would miss the upper
    // ones.
    const Case cases[] = {
        {"obs-studio", ""},
        {"obs-studio/basic", "basic"},
        {"obs-studio/basic/profiles", "basic/profiles"},
        {"obs-studio/basic/profiles/Linked", "basic/profiles/Linked"},
        {"obs-studio/basic/scenes", "basic/scenes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        Rig rig;
        // A plain profile of the other program, so an apply has something to do.
        rig.put("slobs-client/basic/profiles/Plain/basic.ini", profile);
        // The target lies on the mapped drive C, so the code under test could reach it. It always
        // holds the whole tree, and c.inside picks the part that fits below the link: for
        // obs-studio/basic that is target/basic, which makes the path through the link complete.
        const fs::path target = rig.root / "C" / "Windows" / "System32" / "obs-studio";
        for (const char* file : {"basic/profiles/Linked/basic.ini", "basic/scenes/Main.json"}) {
            fs::create_directories((target / file).parent_path());
            std::ofstream(target / file, std::ios::binary)
                << (std::string_view(file).ends_with("json") ? scene : profile);
        }
        const fs::path link = rig.roaming / c.link;
        // Only the parent is created, since the link itself has to take the last name.
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(target / c.inside, link);

        // The target's profile folder is called Linked in every row, so its name appears in the
        // path whichever level is the link. The plain profile's path does not contain it.
        for (const auto& path : find_profile_inis(rig.context())) {
            EXPECT_EQ(path.find("Linked"), std::string::npos) << path;
        }
        EXPECT_TRUE(find_scene_collections(rig.context()).empty());
        ObsSettingsPayload sixty;
        sixty.fps = 60;
        sixty.noise_suppression = true;
        // Folders reached through a link are passed over as if they were absent, so the apply
        // succeeds. That differs from a real profile folder whose basic.ini is a link, which is
        // reported as a failure.
        EXPECT_TRUE(apply_obs_settings(rig.context(), sixty));
        EXPECT_EQ(rig.read("slobs-client/basic/profiles/Plain/basic.ini"), "[Video]\r\nFPSCommon=60");
        EXPECT_EQ(file_text(target / "basic/profiles/Linked/basic.ini"), profile);
        EXPECT_EQ(file_text(target / "basic/scenes/Main.json"), scene);
        // The unchanged contents above would not reveal an extra file, so the whole target is
        // searched for copies.
        for (const auto& entry : fs::recursive_directory_iterator(target)) {
            EXPECT_EQ(entry.path().string().find(".orvane_backup"), std::string::npos) << entry.path();
        }
    }
}

// Another program of the user swaps a profile folder with a link to the system folder while
// applies run, blindly and the moment the copy kept for undo is being written: each apply is made
// in the folder it held.
TEST(StreamingApply, AProfileFolderSwappedForALinkDuringAppliesIsNeverWrittenThrough) {
    Rig rig(testing::racing_folder());
    const fs::path folder = rig.roaming / "obs-studio" / "basic" / "profiles" / "Stream";
    fs::create_directories(folder);
    testing::FolderRacer racer(folder, rig.root / "C" / "Windows" / "System32", "basic.ini");
    // Starts a round with a single profile at 30 and no copy beside it. Without the clean-up the
    // first copy would be kept and the value would already be 60, so later rounds would have
    // nothing left to write.
    const auto reset = [&] {
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
        std::ofstream(folder / "basic.ini", std::ios::binary) << "[Video]\nFPSCommon=30\n";
    };
    ObsSettingsPayload sixty;
    sixty.fps = 60;
    // Only success or failure is passed on. An apply may well fail in a round in which the folder
    // was swapped, and that is acceptable here.
    const auto apply = [&] { return apply_obs_settings(rig.context(), sixty).has_value(); };
    const auto blind = racer.blind(1000, reset, apply);
    // Only the outside count is asserted. How many rounds were swapped or succeeded depends on
    // timing, so those numbers are just printed to help with a failure.
    EXPECT_EQ(blind.outside, 0) << blind.swapped << " rounds swapped, " << blind.succeeded << " succeeded";
    const auto watched = racer.watcher(100, reset, apply);
    EXPECT_EQ(watched.outside, 0) << watched.swapped << " rounds swapped, " << watched.succeeded << " succeeded";
}

TEST(SceneFilters, EditCases) {
    struct Case {
        std::string name, before;
        // An empty optional leaves that filter alone, true adds it if the list has none, and false
        // removes one.
        std::optional<bool> suppress, gate;
        std::string after;  // compact form of the result; "untouched" or "not json"
    };
    // The filters as they are added, with the keys in sorted order because that is how the result
    // is written. The expected texts are put together from these two.
    const std::string ns =
        R"({"enabled":true,"id":"noise_suppress_filter_v2","name":"Noise Suppression","settings":{"method":"rnnoise"}})";
    const std::string ng = R"({"enabled":true,"id":"noise_gate_filter","name":"Noise Gate","settings":{}})";
    // A missing or null source, or missing filters, is filled in, but a filters member of another
    // type stays as it is. An existing filter counts even when it is disabled, so none is added
    // and it stays disabled. Removal takes the first match only: of a:1 and a:2 the second
    // remains. Without the source the text is still rewritten with sorted keys, while a source
    // that is a text or a list leaves it untouched. Integers beyond 64 bits keep their digits, and
    // -0 becomes -0.0.
    const Case cases[] = {
        {"no filters member", R"({"AuxAudioDevice1":{"name":"Mic"}})", true, std::nullopt,
         R"({"AuxAudioDevice1":{"filters":[)" + ns + R"(],"name":"Mic"}})"},
        {"null source", R"({"AuxAudioDevice1":null})", std::nullopt, true,
         R"({"AuxAudioDevice1":{"filters":[)" + ng + "]}}"},
        {"disabled one stays", R"({"AuxAudioDevice1":{"filters":[{"id":"noise_suppress_filter_v2","enabled":false}]}})",
         true, std::nullopt, R"({"AuxAudioDevice1":{"filters":[{"enabled":false,"id":"noise_suppress_filter_v2"}]}})"},
        {"only the first removed",
         R"({"AuxAudioDevice1":{"filters":[{"id":"x"},{"id":"noise_suppress_filter_v2","a":1},{"id":"noise_suppress_filter_v2","a":2}]}})",
         false, false, R"({"AuxAudioDevice1":{"filters":[{"id":"x"},{"a":2,"id":"noise_suppress_filter_v2"}]}})"},
        {"gate after suppression", R"({"AuxAudioDevice1":{"filters":[{"id":"noise_suppress_filter_v2"}]}})",
         std::nullopt, true, R"({"AuxAudioDevice1":{"filters":[{"id":"noise_suppress_filter_v2"},)" + ng + "]}}"},
        {"filters not a list", R"({"AuxAudioDevice1":{"filters":{"id":"noise_gate_filter"}}})", true, true,
         R"({"AuxAudioDevice1":{"filters":{"id":"noise_gate_filter"}}})"},
        {"no source: sorted only", R"({"z":1,"a":[1.5,-2,{}]})", true, true, R"({"a":[1.5,-2,{}],"z":1})"},
        {"integers wider than 64 bits keep their digits",
         R"({"id":18446744073709551616,"n":-9223372036854775809,"m":-0,"x":123456789012345678901234567890})", true,
         true, R"({"id":18446744073709551616,"m":-0.0,"n":-9223372036854775809,"x":123456789012345678901234567890})"},
        {"source a text", R"({"AuxAudioDevice1":"mic"})", true, true, "untouched"},
        {"source a list", R"({"AuxAudioDevice1":[]})", true, true, "untouched"},
        {"not json", R"({"AuxAudioDevice1":)", true, true, "not json"},
    };
    for (const auto& c : cases) {
        FilterEdit edit = edit_scene_collection(c.before, c.suppress, c.gate);
        if (c.after == "untouched") {
            EXPECT_EQ(edit.outcome, FilterEdit::Outcome::untouched) << c.name;
        } else if (c.after == "not json") {
            EXPECT_EQ(edit.outcome, FilterEdit::Outcome::not_json) << c.name;
            EXPECT_FALSE(edit.error.empty());
        } else {
            ASSERT_EQ(edit.outcome, FilterEdit::Outcome::rewritten) << c.name;
            // Parsed again and written compactly, so these rows compare content only. Indentation
            // and line ends are covered by the test of the written form.
            auto tree = json::parse(edit.text);
            ASSERT_TRUE(tree) << c.name;
            EXPECT_EQ(json::to_text(*tree), c.after) << c.name;
        }
    }
}

TEST(SceneFilters, GoldenWrittenForm) {
    // Pins the layout byte by byte: two spaces of indentation, empty lists and objects on one
    // line, no byte order mark and no final line end. Keys are sorted by byte value, so
    // "AuxAudioDevice1" precedes "a". Removing the suppression from a source without filters does
    // nothing, and the gate then creates the list.
    FilterEdit edit =
        edit_scene_collection("\xEF\xBB\xBF{\"b\":[],\"AuxAudioDevice1\":{\"x\":{}},\"a\":-0.5}", false, true);
    EXPECT_EQ(edit.text,
              "{\n"
              "  \"AuxAudioDevice1\": {\n"
              "    \"filters\": [\n"
              "      {\n"
              "        \"enabled\": true,\n"
              "        \"id\": \"noise_gate_filter\",\n"
              "        \"name\": \"Noise Gate\",\n"
              "        \"settings\": {}\n"
              "      }\n"
              "    ],\n"
              "    \"x\": {}\n"
              "  },\n"
              "  \"a\": -0.5,\n"
              "  \"b\": []\n"
              "}");
}

TEST(SceneFilters, EveryCollectionTriedAndFailuresNamed) {
    Rig rig;
    // A profile has to exist, because an apply that finds none ends with an error of its own. It
    // contains nothing that this record would change.
    rig.put("obs-studio/basic/profiles/A/basic.ini", "[Video]\r\nFPSCommon=60");
    const std::string source = R"({"AuxAudioDevice1":{"filters":[]}})";
    // The ages fix the order of the work, newest first. Locked.json comes second, so Third.json
    // proves that the work goes on after a failure, and in the error Locked.json is named before
    // Broken.json.
    rig.put("obs-studio/basic/scenes/First.json", source, 10);
    rig.put("obs-studio/basic/scenes/Locked.json", source, 20);
    rig.put("obs-studio/basic/scenes/Third.json", source, 30);
    rig.put("obs-studio/basic/scenes/Broken.json", "{", 40);
    rig.put("obs-studio/basic/scenes/Text.json", R"({"AuxAudioDevice1":"mic"})", 50);
    // Reading this one file fails as it would while another program holds it open. The contents
    // stay intact and are compared below.
    rig.files->sharing_violation(platform::FsCall::read_head, Rig::win("obs-studio/basic/scenes/Locked.json"));
    ObsSettingsPayload on;
    on.noise_suppression = true;
    auto applied = apply_obs_settings(rig.context(), on);
    ASSERT_FALSE(applied);
    const std::string locked = Rig::win("obs-studio/basic/scenes/Locked.json");
    const std::string broken = Rig::win("obs-studio/basic/scenes/Broken.json");
    EXPECT_TRUE(applied.error().starts_with("Some streaming files were left unchanged: " + locked + ": "))
        << applied.error();
    EXPECT_NE(applied.error().find("; " + broken + ": not JSON: "), std::string::npos) << applied.error();
    for (std::string done : {"First", "Third"}) {
        const std::string rel = "obs-studio/basic/scenes/" + done + ".json";
        EXPECT_NE(rig.read(rel).find("noise_suppress_filter_v2"), std::string::npos) << done;
        EXPECT_EQ(rig.read(rel + ".orvane_backup"), source) << done;
    }
    EXPECT_EQ(rig.read("obs-studio/basic/scenes/Locked.json"), source);
    EXPECT_EQ(rig.read("obs-studio/basic/scenes/Broken.json"), "{");
    EXPECT_EQ(rig.read("obs-studio/basic/scenes/Text.json"), R"({"AuxAudioDevice1":"mic"})");
    // A collection whose source is a text is left untouched, so there is nothing to undo and no
    // copy is made.
    EXPECT_FALSE(rig.has("obs-studio/basic/scenes/Text.json.orvane_backup"));
    // The profile did not change, so it needed no copy.
    EXPECT_FALSE(rig.has("obs-studio/basic/profiles/A/basic.ini.orvane_backup"));

    // The filters read back from the newest collection.
    auto read = get_obs_settings(rig.context());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->noise_suppression, true);
    // The collection could be read and has no gate, which gives false and not null.
    EXPECT_EQ(read->noise_gate, false);
}

// Real children: a stand-in taskkill in a tools folder records its arguments, one line per run,
// and fails for one image, which changes nothing.
TEST(StreamingApply, TaskkillThroughTheToolsFolder) {
    Rig rig;
    const fs::path tools = rig.root / "tools";
    fs::create_directories(tools);
    {
        // The inner block closes the script before it is run. Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream script(tools / "taskkill");
        // Prints each argument in angle brackets so that one with a space inside is told apart
        // from two. The arguments are /F, /IM, the image and /T, so $3 is the image, and the run
        // for obs32.exe ends with code 128.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done >> \"" << (tools / "calls").string()
               << "\"\necho >> \"" << (tools / "calls").string() << "\"\n[ \"$3\" = obs32.exe ] && exit 128\nexit 0\n";
    }
    fs::permissions(tools / "taskkill", fs::perms::owner_all);
    auto runner = platform::make_process_runner({tools, {}});
    // Set before the first context() call, which takes the runner from this pointer.
    rig.processes = runner.get();
    rig.put("obs-studio/basic/profiles/A/basic.ini", "[Video]\n");
    ObsSettingsPayload sixty;
    sixty.fps = 60;
    // The apply succeeds although one taskkill ended with 128. A program that could not be closed
    // does not stop the settings from being written.
    ASSERT_TRUE(apply_obs_settings(rig.context(), sixty));
    std::ifstream in(tools / "calls");
    std::stringstream calls;
    calls << in.rdbuf();
    // Three lines in this order, with "Streamlabs Desktop.exe" arriving as one argument.
    EXPECT_EQ(calls.str(),
              "</F></IM><obs64.exe></T>\n</F></IM><obs32.exe></T>\n</F></IM><Streamlabs Desktop.exe></T>\n");
    // The log shows the command in readable form: taskkill without its ending, and quotes around
    // the one argument with a space. Those quotes are not part of what the program receives.
    EXPECT_EQ(rig.logs, (std::vector<std::string>{"Executing CMD: taskkill /F /IM obs64.exe /T",
                                                  "Executing CMD: taskkill /F /IM obs32.exe /T",
                                                  "Executing CMD: taskkill /F /IM 'Streamlabs Desktop.exe' /T"}));
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/A/basic.ini"), "[Video]\r\nFPSCommon=60");
}

TEST(StreamingCommands, SettingsThroughTheShell) {
    Rig rig;
    rig.put("obs-studio/basic/profiles/A/basic.ini", "[Video]\nFPSCommon=30\n");
    commands::CommandTable table;
    // The table is given a function and not a finished context, so a context can be made when a
    // command needs one. The lambda refers to the rig, which therefore has to outlive the shell.
    ASSERT_TRUE(register_streaming_commands(table, [&rig] { return rig.context(); }));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());

    auto got = shell.call_and_wait("get_obs_settings");
    ASSERT_TRUE(got) << got.error();
    EXPECT_NE(got->find(R"("fps":30,)"), std::string::npos) << *got;
    // The unknown key beside fps is ignored here too, as when the record is read directly. Success
    // without a value reaches the page as the text null.
    EXPECT_EQ(shell.call_and_wait("apply_obs_settings", R"({"settings":{"fps":60,"unknown":true}})"),
              commands::Reply(std::string("null")));
    EXPECT_EQ(rig.read("obs-studio/basic/profiles/A/basic.ini"), "[Video]\r\nFPSCommon=60");

    // Errors in the argument itself get a prefix naming the argument and the command. The refusal
    // of a line break further down comes from the apply and is passed on without that prefix.
    auto fraction = shell.call_and_wait("apply_obs_settings", R"({"settings":{"bit_rate":6000.5}})");
    ASSERT_FALSE(fraction);
    EXPECT_TRUE(fraction.error().starts_with("invalid args `settings` for command `apply_obs_settings`: "))
        << fraction.error();
    auto missing = shell.call_and_wait("apply_obs_settings", "{}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("`settings`"), std::string::npos);
    EXPECT_EQ(
        shell.call_and_wait("apply_obs_settings", R"({"settings":{"renderer":"a\nb"}})"),
        commands::Reply(std::unexpected(std::string("renderer must not contain line breaks or control characters"))));

    // The apply above ran taskkill through the same runner. Without clearing those calls, the
    // check that nothing was run for an unknown plugin would fail.
    rig.runner.clear_invocations();
    EXPECT_EQ(shell.call_and_wait("install_obs_plugin", R"({"pluginId":"Aitum"})"),
              commands::Reply(std::unexpected(std::string("Unknown plugin: Aitum"))));
    EXPECT_TRUE(rig.runner.invocations().empty());
    // This one answer serves the detection and the three installs after it, since they all start
    // PowerShell. The installs look only at the exit code and ignore the JSON.
    rig.runner.on(platform::program_is("powershell"),
                  platform::FakeAnswer::exit(
                      0, "{\"obs\":true,\"streamlabs\":false,\"aitum\":false,\"streamelements\":true}\r\n"));
    // The reply lists the keys in sorted order, not in the order the script printed them, and
    // without the trailing line end.
    EXPECT_EQ(shell.call_and_wait("check_obs_installations"),
              commands::Reply(std::string(R"({"aitum":false,"obs":true,"streamelements":true,"streamlabs":false})")));
    EXPECT_EQ(shell.call_and_wait("install_obs"), commands::Reply(std::string("null")));
    EXPECT_EQ(shell.call_and_wait("install_streamlabs"), commands::Reply(std::string("null")));
    EXPECT_EQ(shell.call_and_wait("install_obs_plugin", R"({"pluginId":"streamelements"})"),
              commands::Reply(std::string("null")));
}

}  // namespace
}  // namespace od::games
