// Game configurations on a real temporary tree standing for drive C: Steam and GTA V discovery,
// the catalogue's folders and installed tests, installs and restores of the configuration files,
// the guarded GTA V settings edit, and the three commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>

#include "base/log.h"
#include "folder_racer.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "games/game_catalogue.h"
#include "games/game_config.h"
#include "games/games_commands.h"
#include "games/games_system.h"
#include "games/gta_settings.h"
#include "games/steam_library.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/failing_file_system.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/linux/file_system_linux.h"

namespace od::games {
namespace {

namespace fs = std::filesystem;
using platform::FakeAnswer;
using platform::FsCall;

// A temporary folder as drive C, with the usual folder variables of user "ann".
struct Drive {
    fs::path root;
    std::unique_ptr<platform::WritableFileSystem> real;
    platform::FailingFileSystem files;
    platform::FakeRegistry registry;
    platform::FakeProcessRunner runner;
    platform::FakeProcessList processes;
    std::map<std::string, std::string> variables = simulated_windows_variables("ann");
    std::unique_ptr<FixedEnvironment> environment;
    std::optional<std::string> documents = "C:\\Users\\ann\\Documents";
    platform::FakeClock clock;
    std::vector<std::pair<log::Level, std::string>> logs;

    Drive()
        : root(make_root()),
          real(platform::make_mapped_writable_file_system({{'C', root}})),
          files(*real),
          environment(std::make_unique<FixedEnvironment>(variables, false)) {
        clear_steam_lookup_cache_for_tests();
    }
    ~Drive() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        clear_steam_lookup_cache_for_tests();
    }

    explicit Drive(const fs::path& base)
        : root(make_root(base)),
          real(platform::make_mapped_writable_file_system({{'C', root}})),
          files(*real),
          environment(std::make_unique<FixedEnvironment>(variables, false)) {
        clear_steam_lookup_cache_for_tests();
    }

    static fs::path make_root(const fs::path& base = fs::temp_directory_path()) {
        static int counter = 0;
        fs::path dir = base / ("od-gameconf-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }
    void set_variables(std::map<std::string, std::string> v) {
        variables = std::move(v);
        environment = std::make_unique<FixedEnvironment>(variables, false);
    }
    fs::path host(std::string_view windows) const {
        fs::path out = root;
        for (const std::string& part : platform::winpath::components(windows)) out /= part;
        return out;
    }
    void put(std::string_view windows, std::string_view bytes) const {
        fs::create_directories(host(windows).parent_path());
        std::ofstream(host(windows), std::ios::binary) << bytes;
    }
    void mkdir(std::string_view windows) const { fs::create_directories(host(windows)); }
    bool has(std::string_view windows) const { return fs::exists(host(windows)); }
    std::string read(std::string_view windows) const {
        std::ifstream in(host(windows), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> names(std::string_view windows) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(host(windows))) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void reg(platform::Hive hive, std::string_view path, std::string_view name, const platform::RegValue& value,
             platform::RegistryView view = platform::RegistryView::view64) {
        auto key = registry.create(hive, path, platform::key_access::all, view);
        ASSERT_TRUE(key);
        ASSERT_TRUE((*key)->set_value(name, value));
    }
    GamesContext context() {
        auto docs = documents;
        return GamesContext{registry,
                            runner,
                            processes,
                            files,
                            *environment,
                            [docs]() -> std::expected<std::string, std::string> {
                                if (!docs) return std::unexpected(std::string("unavailable"));
                                return *docs;
                            },
                            clock,
                            [this](log::Level level, std::string_view m) { logs.emplace_back(level, m); }};
    }
};

constexpr std::string_view kSteam = "C:\\Program Files (x86)\\Steam";
const std::string kLocal = "C:\\Users\\ann\\AppData\\Local";

// ---- Steam --------------------------------------------------------------------------------------

TEST(SteamLibrary, RootAndLibraryFolders) {
    struct Case {
        std::string name;
        std::optional<std::string> steam_path;    // HKCU SteamPath
        std::optional<std::string> install_path;  // HKLM InstallPath
        std::optional<std::string> vdf;           // libraryfolders.vdf (under the root found)
        std::vector<std::string> folders;         // made on the drive
        std::vector<std::string> expected;
    };
    const std::string lib = "C:\\SteamLibrary";
    const Case cases[] = {
        {"per-user value with forward slashes",
         "c:/games/steam",
         std::nullopt,
         std::nullopt,
         {"C:\\games\\steam"},
         {"c:\\games\\steam"}},
        {"machine value only",
         std::nullopt,
         "C:\\games\\steam",
         std::nullopt,
         {"C:\\games\\steam"},
         {"C:\\games\\steam"}},
        {"the usual folder", std::nullopt, std::nullopt, std::nullopt, {std::string(kSteam)}, {std::string(kSteam)}},
        {"per-user value that climbs out falls back to the machine value",
         "C:/Users/ann/../../Windows",
         "C:\\games\\steam",
         std::nullopt,
         {"C:\\Users\\ann", "C:\\Windows", "C:\\games\\steam"},
         {"C:\\games\\steam"}},
        {"values Windows would read as another name fall back to the usual folder",
         "C:\\Windows.",
         "C:\\games\\steam\\.",
         std::nullopt,
         {"C:\\Windows", "C:\\games\\steam", std::string(kSteam)},
         {std::string(kSteam)}},
        {"no Steam at all", std::nullopt, std::nullopt, std::nullopt, {}, {}},
        {"first library is Steam itself, then others in file order",
         std::nullopt,
         std::nullopt,
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files "
         "(x86)\\\\Steam\"\n\t}\n\t\"1\"\n\t{\n"
         "\t\t\"path\"\t\t\"C:\\\\SteamLibrary\"\r\n\t}\n}\n",
         {std::string(kSteam), lib},
         {std::string(kSteam), lib}},
        {"differently cased spelling stays",
         std::nullopt,
         std::nullopt,
         "\"path\" \"C:\\\\program files (x86)\\\\steam\"\n",
         {std::string(kSteam)},
         {std::string(kSteam), "C:\\program files (x86)\\steam"}},
        {"empty value, missing folder and no closing quote add nothing",
         std::nullopt,
         std::nullopt,
         "\"path\" \"\"\n\"path\" \"C:\\\\Nowhere\"\n\"path\" \"C:\\\\SteamLibrary\n\"path\"\n",
         {std::string(kSteam), lib},
         {std::string(kSteam)}},
        {"a relative library, one that climbs out and a spelling Windows shortens add nothing",
         std::nullopt,
         std::nullopt,
         "\"path\" \"SteamLibrary\"\n\"path\" \"C:\\\\SteamLibrary\\\\..\\\\Windows\"\n\"path\" \"C:\\\\Windows.\"\n",
         {std::string(kSteam), lib, "C:\\Windows"},
         {std::string(kSteam)}},
        {"invalid UTF-8 file is unreadable",
         std::nullopt,
         std::nullopt,
         "\"path\" \"C:\\\\SteamLibrary\"\n\xFF\xFE",
         {std::string(kSteam), lib},
         {std::string(kSteam)}},
        {"binary, truncated and long lines",
         std::nullopt,
         std::nullopt,
         std::string("\0\1\2\"pa", 6) + "\n" + std::string(200000, '"') + "\n\t\"path\"\t\"C:\\\\SteamLibrary\"",
         {std::string(kSteam), lib},
         {std::string(kSteam), lib}},
    };
    for (const Case& c : cases) {
        Drive d;
        for (const auto& f : c.folders) d.mkdir(f);
        if (c.steam_path)
            d.reg(platform::Hive::current_user, "Software\\Valve\\Steam", "SteamPath",
                  platform::RegValue::sz(*c.steam_path));
        if (c.install_path)
            d.reg(platform::Hive::local_machine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath",
                  platform::RegValue::sz(*c.install_path));
        auto context = d.context();
        if (c.vdf) d.put(std::string(kSteam) + "\\steamapps\\libraryfolders.vdf", *c.vdf);
        EXPECT_EQ(steam_library_folders(context), c.expected) << c.name;
    }
}

TEST(SteamLibrary, QuotedValuesAndNames) {
    EXPECT_EQ(vdf_quoted_value("\t\"name\"\t\t\"Counter-Strike 2\"", "name"), "Counter-Strike 2");
    EXPECT_EQ(vdf_quoted_value("\"name\" {", "name"), std::nullopt);
    EXPECT_EQ(vdf_quoted_value("\"name\" \"open", "name"), std::nullopt);
    EXPECT_EQ(vdf_quoted_value("\"path\" \"D:\\\\SteamLibrary\"", "path"), "D:\\SteamLibrary");
    EXPECT_EQ(vdf_quoted_value("\"name\" \"a\" \"name\" \"b\"", "name"), "a");
    EXPECT_EQ(vdf_quoted_value("name \"a\"", "name"), std::nullopt);
    EXPECT_EQ(normalize_game_name("Counter-Strike 2"), "counterstrike2");
    EXPECT_EQ(normalize_game_name("Caf\xC3\xA9 \xE2\x84\xA2!"), "caf");
    EXPECT_TRUE(same_folder_components("c:\\Games\\x", "C:\\Games\\x"));
    EXPECT_FALSE(same_folder_components("C:\\games\\x", "C:\\Games\\x"));
}

TEST(SteamLibrary, GameDirMatchesAndIsCachedFoundOrNot) {
    Drive d;
    const std::string apps = std::string(kSteam) + "\\steamapps";
    d.put(apps + "\\appmanifest_1.acf", "\"AppState\"\n{\n\t\"name\"\t\t\"Marvel Rivals\"\n}\n");  // no installdir
    d.put(apps + "\\appmanifest_2.acf",
          "\"AppState\"\n{\n\t\"name\"\t\t\"Marvel Rivals\"\n\t\"installdir\"\t\t\"MarvelRivals\"\n}\n");
    d.put(apps + "\\appmanifest_3.acf", std::string("\"name\" \"\xFF\xFE\"\n", 12));
    d.put(apps + "\\AppManifest_4.ACF", "\"installdir\" \"Counter-Strike Global Offensive\"\n");
    d.put(apps + "\\appmanifest_5.acf",
          "\"name\" \"Counter-Strike 2\"\n\"installdir\" \"Counter-Strike Global Offensive\"\n");
    d.mkdir(apps + "\\common\\MarvelRivals");
    d.mkdir(apps + "\\common\\Counter-Strike Global Offensive");
    auto context = d.context();
    EXPECT_EQ(steam_game_dir(context, "marvel rivals"), apps + "\\common\\MarvelRivals");
    EXPECT_EQ(steam_game_dir(context, "counter-strike 2"), apps + "\\common\\Counter-Strike Global Offensive");
    EXPECT_EQ(steam_game_dir(context, "half life"), std::nullopt);
    EXPECT_EQ(steam_game_dir(context, "!!"), std::nullopt);
    // Once asked, the answer comes from the cache: nothing is read again, found or not.
    const std::size_t before = d.files.journal().size();
    EXPECT_EQ(steam_game_dir(context, "Marvel Rivals"), apps + "\\common\\MarvelRivals");
    EXPECT_EQ(steam_game_dir(context, "Half-Life"), std::nullopt);
    EXPECT_EQ(d.files.journal().size(), before);
}

TEST(SteamLibrary, AManifestWhoseFolderIsNotAPlainNameGivesNothing) {
    const std::string apps = std::string(kSteam) + "\\steamapps";
    const char* refused[] = {
        "..\\\\..\\\\..\\\\..\\\\Windows\\\\System32",
        "C:\\\\Windows\\\\System32",
        "\\\\Windows\\\\System32",
        "Game.",
        "Game ",
        "Game::$INDEX_ALLOCATION",
        "Game\\\\..\\\\..\\\\..\\\\..\\\\Windows",
        "CON",
    };
    for (const char* installdir : refused) {
        SCOPED_TRACE(installdir);
        Drive d;
        d.mkdir("C:\\Windows\\System32");
        d.mkdir(apps + "\\common\\Game");
        d.put(apps + "\\appmanifest_1.acf",
              std::string("\"name\" \"Resident Evil Requiem\"\n\"installdir\" \"") + installdir + "\"\n");
        auto context = d.context();
        EXPECT_EQ(steam_game_dir(context, "Resident Evil Requiem"), std::nullopt);
    }
}

// A manifest matches when its normalised install folder or name equals the wanted name, contains
// it, or is contained in it; the folder is tried first.
TEST(SteamLibrary, NameRuleEqualsContainsOrIsContained) {
    struct Case {
        const char* what;
        std::string manifest;
        std::string folder;
        bool found;
    };
    const Case cases[] = {
        {"the folder contains the name", "\"installdir\" \"MarvelRivalsBeta\"\n", "MarvelRivalsBeta", true},
        {"the folder is contained in the name", "\"installdir\" \"Rivals\"\n", "Rivals", true},
        {"the name is contained in the wanted one", "\"name\" \"Marvel\"\n\"installdir\" \"MR2\"\n", "MR2", true},
        {"neither", "\"name\" \"Marvel Heroes\"\n\"installdir\" \"MH\"\n", "MH", false},
    };
    for (const auto& c : cases) {
        Drive d;
        const std::string apps = std::string(kSteam) + "\\steamapps";
        d.put(apps + "\\appmanifest_1.acf", c.manifest);
        d.mkdir(apps + "\\common\\" + c.folder);
        auto context = d.context();
        EXPECT_EQ(steam_game_dir(context, "marvel rivals"),
                  c.found ? std::optional<std::string>(apps + "\\common\\" + c.folder) : std::nullopt)
            << c.what;
    }
}

TEST(SteamLibrary, OneStatusListingReadsEachManifestOnce) {
    Drive d;
    const std::string apps = std::string(kSteam) + "\\steamapps";
    d.put(apps + "\\appmanifest_1.acf", "\"name\" \"Marvel Rivals\"\n\"installdir\" \"MR\"\n");
    d.put(apps + "\\appmanifest_2.acf", "\"name\" \"Other\"\n\"installdir\" \"O\"\n");
    d.mkdir(apps + "\\common\\MR");
    const std::string item = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests\\a.item";
    d.put(item, "{\"DisplayName\": \"Fortnite\"}");
    auto context = d.context();
    auto list = get_games_status(context);
    EXPECT_TRUE(list[5].installed);
    EXPECT_TRUE(list[4].installed);
    for (const std::string& path : {apps + "\\appmanifest_1.acf", apps + "\\appmanifest_2.acf", item}) {
        int reads = 0;
        for (const std::string& line : d.files.journal()) reads += line == "read_head " + path ? 1 : 0;
        EXPECT_EQ(reads, 1) << path;
    }
}

TEST(SteamLibrary, Cs2UserdataFirstAccountWithConfig) {
    Drive d;
    auto context = d.context();
    EXPECT_EQ(cs2_userdata_cfg(context), std::nullopt);
    d.mkdir(std::string(kSteam) + "\\userdata\\111\\730\\local\\cfg");
    d.put(std::string(kSteam) + "\\userdata\\file", "x");
    EXPECT_EQ(cs2_userdata_cfg(context), std::string(kSteam) + "\\userdata\\111\\730\\local\\cfg");
}

// ---- Catalogue ----------------------------------------------------------------------------------

TEST(GameCatalogue, DefaultFolders) {
    Drive d;
    auto context = d.context();
    EXPECT_EQ(game_config_path(context, "valorant"), kLocal + "\\VALORANT\\Saved\\Config\\WindowsClient");
    EXPECT_EQ(game_config_path(context, "Valorant"), std::nullopt);
    EXPECT_EQ(game_config_path(context, "cs2"), kLocal + "\\Counter-Strike 2\\cfg");
    EXPECT_EQ(game_config_path(context, "resident_evil_requiem"),
              "C:\\Program Files (x86)\\Steam\\steamapps\\common\\RESIDENT EVIL requiem BIOHAZARD requiem");
    EXPECT_EQ(game_config_path(context, "gta_v_legacy"), "C:\\Users\\ann\\Documents\\Rockstar Games\\GTAV");
    EXPECT_EQ(game_config_path(context, "gta_v_enhanced"), "C:\\Users\\ann\\Documents\\Rockstar Games\\GTAV Enhanced");
    // The CS2 userdata folder is first, unless only the other exists.
    const std::string userdata = std::string(kSteam) + "\\userdata\\1\\730\\local\\cfg";
    d.mkdir(userdata);
    EXPECT_EQ(game_config_path(context, "cs2"), userdata);
    d.mkdir(kLocal + "\\Counter-Strike 2\\cfg");
    EXPECT_EQ(game_config_path(context, "cs2"), userdata);

    Drive unset;
    unset.set_variables({});
    unset.documents = std::nullopt;
    auto bare = unset.context();
    EXPECT_EQ(game_config_path(bare, "overwatch"), "Documents\\Overwatch\\Settings");
    EXPECT_EQ(game_config_path(bare, "valorant"), "AppData\\Local\\VALORANT\\Saved\\Config\\WindowsClient");
    EXPECT_EQ(game_config_path(bare, "gta_v_legacy"), std::nullopt);
    EXPECT_FALSE(is_game_installed(bare, "fortnite"));
}

TEST(GameCatalogue, InstalledTests) {
    struct Case {
        std::string name;
        std::string game;
        std::vector<std::pair<std::string, std::string>> files;  // path, content ("/" = folder)
        bool installed;
    };
    const std::string manifests = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests";
    const Case cases[] = {
        {"nothing", "fortnite", {}, false},
        {"epic manifest after DisplayName, any case",
         "fortnite",
         {{manifests + "\\A.ITEM", "{\"DisplayName\": \"FORTNITE\"}"}},
         true},
        {"epic needle before DisplayName does not count",
         "fortnite",
         {{manifests + "\\a.item", "{\"App\": \"Fortnite\", \"DisplayName\": \"x\"}"}},
         false},
        {"epic manifest not .item", "fortnite", {{manifests + "\\a.json", "{\"DisplayName\": \"Fortnite\"}"}}, false},
        {"epic invalid UTF-8", "rocket_league", {{manifests + "\\a.item", "\"DisplayName\" rocket league\xFF"}}, false},
        {"riot metadata", "valorant", {{"C:\\ProgramData\\Riot Games\\Metadata\\valorant.live", "/"}}, true},
        {"folder fallback", "marvel_rivals", {{kLocal + "\\Marvel\\Saved\\Config\\Windows", "/"}}, true},
        {"capitals are not an id", "Marvel_Rivals", {{kLocal + "\\Marvel", "/"}}, false},
        {"overwatch documents folder", "overwatch", {{"C:\\Users\\ann\\Documents\\Overwatch", "/"}}, true},
        {"requiem only through Steam", "resident_evil_requiem", {{kLocal + "\\x", "/"}}, false},
    };
    for (const Case& c : cases) {
        Drive d;
        for (const auto& [path, content] : c.files) {
            if (content == "/")
                d.mkdir(path);
            else
                d.put(path, content);
        }
        auto context = d.context();
        EXPECT_EQ(is_game_installed(context, c.game), c.installed) << c.name;
    }
}

TEST(GtaEditions, FinderSources) {
    using platform::Hive;
    using platform::RegValue;
    struct Case {
        std::string name;
        std::string game;
        std::function<void(Drive&)> setup;
        std::optional<std::string> expected;
    };
    const std::string common = std::string(kSteam) + "\\steamapps\\common";
    const std::string manifests = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests";
    const Case cases[] = {
        {"steam manifest", "gta_v_legacy",
         [&](Drive& d) {
             d.put(std::string(kSteam) + "\\steamapps\\appmanifest_271590.acf",
                   "\"installdir\" \"Grand Theft Auto V\"\n");
             d.put(common + "\\Grand Theft Auto V\\GTA5.exe", "x");
         },
         common + "\\Grand Theft Auto V"},
        {"first installdir with .. is refused, later lines ignored", "gta_v_legacy",
         [&](Drive& d) {
             d.put(std::string(kSteam) + "\\steamapps\\appmanifest_271590.acf",
                   "\"installdir\" \"..\\\\GTA\"\n\"installdir\" \"GTA\"\n");
             d.put(common + "\\GTA\\GTA5.exe", "x");
         },
         std::nullopt},
        {"absolute installdir is refused", "gta_v_enhanced",
         [&](Drive& d) {
             d.put(std::string(kSteam) + "\\steamapps\\appmanifest_3240220.acf", "\"installdir\" \"C:\\\\GTA\"\n");
             d.put("C:\\GTA\\GTA5_Enhanced.exe", "x");
         },
         std::nullopt},
        {"steam folder without the executable, then the program-files folder", "gta_v_legacy",
         [&](Drive& d) {
             d.put(std::string(kSteam) + "\\steamapps\\appmanifest_271590.acf", "\"installdir\" \"GTAV\"\n");
             d.mkdir(common + "\\GTAV");
             d.put("C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe", "x");
         },
         "C:\\Program Files\\Rockstar Games\\GTAV"},
        {"epic incomplete install passed over", "gta_v_legacy",
         [&](Drive& d) {
             d.put(manifests + "\\a.item", R"({"bIsIncompleteInstall": true, "InstallLocation": "C:\\Epic\\GTAV"})");
             d.put("C:\\Epic\\GTAV\\GTA5.exe", "x");
         },
         std::nullopt},
        {"epic text true is not JSON true", "gta_v_legacy",
         [&](Drive& d) {
             d.put(manifests + "\\a.item", R"({"bIsIncompleteInstall": "true", "InstallLocation": "C:\\Epic\\GTAV"})");
             d.put(manifests + "\\b.item", "{\"InstallLocation\": \"C:\\\\Epic");  // truncated
             d.put("C:\\Epic\\GTAV\\GTA5.exe", "x");
         },
         "C:\\Epic\\GTAV"},
        {"registry relative value passed over, 32-bit view found", "gta_v_legacy",
         [&](Drive& d) {
             d.reg(Hive::local_machine, "SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "InstallFolder",
                   RegValue::sz("GTAV"));
             d.reg(Hive::current_user, "SOFTWARE\\Rockstar Games\\GTA V", "InstallLocation",
                   RegValue::sz("C:\\R\\GTAV"), platform::RegistryView::view32);
             d.put("C:\\R\\GTAV\\GTA5.exe", "x");
         },
         "C:\\R\\GTAV"},
        {"a folder named like the executable does not count", "gta_v_legacy",
         [&](Drive& d) { d.mkdir("C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe"); }, std::nullopt},
        {"legacy executable in the Enhanced folder name", "gta_v_legacy",
         [&](Drive& d) { d.put("C:\\Program Files\\Rockstar Games\\Grand Theft Auto V Enhanced\\GTA5.exe", "x"); },
         "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V Enhanced"},
        {"installed-program entry", "gta_v_enhanced",
         [&](Drive& d) {
             d.reg(Hive::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X", "DisplayName",
                   RegValue::sz("Grand Theft Auto V Enhanced"));
             d.reg(Hive::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\X", "InstallLocation",
                   RegValue::sz("C:\\Games\\G"));
             d.put("C:\\Games\\G\\GTA5_Enhanced.exe", "x");
         },
         "C:\\Games\\G"},
        {"id with capitals", "GTA_V_LEGACY",
         [&](Drive& d) { d.put("C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe", "x"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        Drive d;
        c.setup(d);
        auto context = d.context();
        EXPECT_EQ(find_gta_edition(context, c.game), c.expected) << c.name;
    }
    EXPECT_EQ(filter_gta_installs({{"Grand Theft AUTO V", "A"}, {"Other", "B"}, {"grand theft auto", "C"}}),
              (std::vector<std::string>{"A", "C"}));
}

// ---- Install, restore and status ----------------------------------------------------------------

struct Resources {
    fs::path dir = Drive::make_root();
    Resources() {
        for (std::string_view id : game_ids()) {
            auto entry = game_config_entry(id);
            if (!entry || entry->id.empty()) continue;
            const fs::path file = game_config_resource_path(dir, *entry, entry->files.front());
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << "optimised " << id;
        }
    }
    ~Resources() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

TEST(GameConfig, InstallRestoreLifecycle) {
    Drive d;
    Resources res;
    auto context = d.context();
    const std::string folder = kLocal + "\\VALORANT\\Saved\\Config\\WindowsClient";
    const std::string file = folder + "\\GameUserSettings.ini";
    d.put(file, "own");

    auto first = install_optimized_game_config(context, res.dir, "valorant", std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first,
              (GameConfigResult{true, "Config optimized successfully for 'valorant'", file + ".orvane_backup"}));
    EXPECT_EQ(d.read(file), "optimised valorant");
    d.put(file, "changed in game");
    auto second = install_optimized_game_config(context, res.dir, "valorant", std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->backup_path, file + ".orvane_backup");
    EXPECT_EQ(d.read(file + ".orvane_backup"), "own");
    EXPECT_TRUE(is_game_optimized(context, "valorant", std::nullopt));

    auto restored = restore_backed_up_game_config(context, "valorant", "  ");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, (GameConfigResult{true, "Original config restored for 'valorant'", std::nullopt}));
    EXPECT_EQ(d.read(file), "own");
    EXPECT_EQ(d.names(folder), std::vector<std::string>{"GameUserSettings.ini"});
    EXPECT_EQ(restore_backed_up_game_config(context, "valorant", std::nullopt),
              std::unexpected("No backup found at: " + folder));
    // Every copy over the game's file is an atomic write, never an in-place copy.
    for (const std::string& line : d.files.journal()) EXPECT_FALSE(line.starts_with("copy_file")) << line;
}

TEST(GameConfig, InstallIntoEmptyFolderIsMarkedAndUndone) {
    Drive d;
    Resources res;
    auto context = d.context();
    const std::string folder = "C:\\Games\\Cfg";
    auto done = install_optimized_game_config(context, res.dir, "cs2", "  " + folder + "\t");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->backup_path, std::nullopt);
    EXPECT_EQ(d.names(folder), (std::vector<std::string>{"cs2_video.txt", "cs2_video.txt.orvane_created"}));
    EXPECT_TRUE(is_game_optimized(context, "cs2", folder));
    // A second install does not take our own copy for the game's file.
    ASSERT_TRUE(install_optimized_game_config(context, res.dir, "cs2", folder));
    EXPECT_FALSE(d.has(folder + "\\cs2_video.txt.orvane_backup"));
    ASSERT_TRUE(restore_backed_up_game_config(context, "cs2", folder));
    EXPECT_TRUE(d.names(folder).empty());
    EXPECT_FALSE(is_game_optimized(context, "cs2", folder));
    bool logged = false;
    for (const auto& [level, line] : d.logs) logged = logged || line == "Game 'cs2': using custom path: " + folder;
    EXPECT_TRUE(logged);
}

TEST(GameConfig, TargetFolderRules) {
    Drive d;
    Resources res;
    auto context = d.context();
    const std::string relative = "Choose a full folder path, for example D:\\Games\\Config";
    EXPECT_EQ(install_optimized_game_config(context, res.dir, "cs2", "Games\\Cfg"), std::unexpected(relative));
    EXPECT_EQ(restore_backed_up_game_config(context, "cs2", "..\\x"), std::unexpected(relative));
    EXPECT_EQ(install_optimized_game_config(context, res.dir, "Cs2", std::nullopt),
              std::unexpected(std::string("Unknown game id: Cs2")));
    EXPECT_EQ(restore_backed_up_game_config(context, "nope", std::nullopt),
              std::unexpected(std::string("Unknown game id: nope")));
    // Blank means the default folder, created with its whole chain.
    ASSERT_TRUE(install_optimized_game_config(context, res.dir, "fortnite", " "));
    EXPECT_TRUE(d.has(kLocal + "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini"));

    // An ancestor that cannot be written: nothing is created.
    d.files.deny(FsCall::write_file_atomic, "C:\\Locked\\.orvane_writetest");
    d.mkdir("C:\\Locked");
    EXPECT_EQ(
        install_optimized_game_config(context, res.dir, "cs2", "C:\\Locked\\a\\b"),
        std::unexpected(std::string("No write permission for target path 'C:\\Locked\\a\\b'. Parent 'C:\\Locked' is "
                                    "not writable. Try running the application as administrator or choose a "
                                    "different path.")));
    EXPECT_FALSE(d.has("C:\\Locked\\a"));
    EXPECT_TRUE(dir_is_writable(context, "C:\\Open\\x\\y"));
    EXPECT_FALSE(d.has("C:\\.orvane_writetest"));
}

TEST(GameConfig, MissingResourceFailsFirst) {
    Drive d;
    Resources res;
    fs::remove(res.dir / "resources" / "game_configs" / "overwatch" / "Settings_v0.ini");
    auto context = d.context();
    auto result = install_optimized_game_config(context, res.dir, "overwatch", "relative");
    const std::string source = (res.dir / "resources" / "game_configs" / "overwatch" / "Settings_v0.ini").string();
    const std::string message = "Optimized config not found at: " + source +
                                " (target Settings_v0.ini). The application resources may be incomplete.";
    EXPECT_EQ(result, std::unexpected(message));
    ASSERT_FALSE(d.logs.empty());
    EXPECT_EQ(d.logs.back(), std::make_pair(log::Level::error, "Game 'overwatch': " + message));
}

TEST(GameConfig, WarzoneFiles) {
    struct Case {
        std::string name;
        std::vector<std::string> present;
        std::vector<std::string> after;  // folder contents after the install
        bool backup_path;
    };
    const Case cases[] = {
        {"only an alternate",
         {"s.1.0.bt.cod26.txt0"},
         {"s.1.0.bt.cod26.txt0", "s.1.0.bt.cod26.txt0.orvane_backup"},
         false},
        {"main and an alternate",
         {"s.1.0.cod26.txt", "s.1.0.cod26.txt1"},
         {"s.1.0.cod26.txt", "s.1.0.cod26.txt.orvane_backup", "s.1.0.cod26.txt1", "s.1.0.cod26.txt1.orvane_backup"},
         true},
        {"nothing there", {}, {"s.1.0.cod26.txt", "s.1.0.cod26.txt.orvane_created"}, false},
    };
    const std::string folder = kLocal + "\\Activision\\Call of Duty\\players";
    for (const Case& c : cases) {
        Drive d;
        Resources res;
        d.mkdir(folder);
        for (const std::string& name : c.present) d.put(folder + "\\" + name, "own " + name);
        auto context = d.context();
        auto done = install_optimized_game_config(context, res.dir, "warzone", std::nullopt);
        ASSERT_TRUE(done) << c.name << ": " << done.error();
        EXPECT_EQ(done->backup_path.has_value(), c.backup_path) << c.name;
        EXPECT_EQ(d.names(folder), c.after) << c.name;
        for (const std::string& name : c.present)
            EXPECT_EQ(d.read(folder + "\\" + name), "optimised warzone") << c.name;
        EXPECT_TRUE(is_game_optimized(context, "warzone", std::nullopt)) << c.name;
        EXPECT_TRUE(config_folder_state(context, "warzone", std::nullopt).second) << c.name;
        // Older files' backups are restored too and counted.
        d.put(folder + "\\s.1.0.cod25.txt0.orvane_backup", "old");
        ASSERT_TRUE(restore_backed_up_game_config(context, "warzone", std::nullopt)) << c.name;
        const std::size_t count = c.present.size() + (c.present.empty() ? 1 : 0) + 1;
        EXPECT_EQ(d.logs.back().second,
                  "Game 'warzone': restored original config from backup (" + std::to_string(count) + " files)")
            << c.name;
        for (const std::string& name : c.present) EXPECT_EQ(d.read(folder + "\\" + name), "own " + name) << c.name;
        EXPECT_EQ(d.read(folder + "\\s.1.0.cod25.txt0"), "old");
    }
}

TEST(GameConfig, FailuresLeaveTheGameFile) {
    Drive d;
    Resources res;
    auto context = d.context();
    const std::string folder = "C:\\G";
    d.put(folder + "\\cs2_video.txt", "own");
    // The backup's first step: its bytes under a temporary name.
    d.files.sharing_violation(FsCall::create_new_file, "", 1);
    auto failed = install_optimized_game_config(context, res.dir, "cs2", folder);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to backup existing config at C:\\G\\cs2_video.txt: "))
        << failed.error();
    EXPECT_EQ(d.read(folder + "\\cs2_video.txt"), "own");
    d.files.deny(FsCall::write_file_atomic, folder + "\\cs2_video.txt");
    failed = install_optimized_game_config(context, res.dir, "cs2", folder);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to copy optimized config to 'C:\\G\\cs2_video.txt'. Error: "))
        << failed.error();
    EXPECT_EQ(d.read(folder + "\\cs2_video.txt"), "own");
    failed = restore_backed_up_game_config(context, "cs2", folder);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to restore backup: ")) << failed.error();
    EXPECT_TRUE(d.has(folder + "\\cs2_video.txt.orvane_backup"));
}

TEST(GameConfig, LinkedBackupsAndGameFilesAreRefusedBeforeAnythingChanges) {
    const std::string folder = "C:\\G";
    const std::string file = folder + "\\cs2_video.txt";
    const std::string backup = file + ".orvane_backup";
    const std::string linked = " is a link or junction; the program does not follow links there (os error 5)";
    struct Case {
        const char* what;
        std::string link;     // the drive path that is made a link
        bool dangling;        // leading nowhere, else to C:\\Elsewhere\\victim
        std::string install;  // the install's error
        std::string restore;  // the restore's error
    };
    const Case cases[] = {
        {"backup linked to another file", backup, false,
         "Failed to backup existing config at " + file + ": " + backup + linked,
         "Failed to restore backup: " + backup + linked},
        {"dangling backup link", backup, true, "Failed to backup existing config at " + file + ": " + backup + linked,
         "Failed to restore backup: " + backup + linked},
        {"game file linked elsewhere", file, false,
         "Failed to backup existing config at " + file + ": " + file + linked, "No backup found at: " + folder},
        {"creation note linked", file + ".orvane_created", true,
         "Failed to backup existing config at " + file + ": " + file + ".orvane_created" + linked,
         "Failed to restore backup: " + file + ".orvane_created" + linked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Drive d;
        Resources res;
        auto context = d.context();
        d.put("C:\\Elsewhere\\victim", "victim");
        if (c.link != file) d.put(file, "own");
        d.mkdir(folder);
        fs::create_symlink(c.dangling ? d.host("C:\\Elsewhere\\gone") : d.host("C:\\Elsewhere\\victim"),
                           d.host(c.link));
        EXPECT_EQ(install_optimized_game_config(context, res.dir, "cs2", folder), std::unexpected(c.install));
        EXPECT_EQ(restore_backed_up_game_config(context, "cs2", folder), std::unexpected(c.restore));
        EXPECT_EQ(d.read("C:\\Elsewhere\\victim"), "victim");
        EXPECT_FALSE(d.has("C:\\Elsewhere\\gone"));
        if (c.link != file) {
            EXPECT_EQ(d.read(file), "own");
        }
        EXPECT_TRUE(fs::is_symlink(d.host(c.link)));
    }
}

TEST(GameConfig, ABackupIsWholeBeforeItHasItsNameAndLeftoversAreSwept) {
    Drive d;
    Resources res;
    auto context = d.context();
    const std::string folder = "C:\\G";
    const std::string file = folder + "\\cs2_video.txt";
    d.put(file, "own");
    // A run that stopped between the copy's bytes and its name: nothing under the backup's name,
    // and the game's file untouched.
    d.files.fail(FsCall::rename_no_replace, platform::kErrorAccessDenied, "", 1);
    ASSERT_FALSE(install_optimized_game_config(context, res.dir, "cs2", folder));
    EXPECT_EQ(d.names(folder), std::vector<std::string>{"cs2_video.txt"});
    // One killed before its rename left its temporary copy: the next install sweeps it.
    d.put(folder + "\\.cs2_video.txt.orvane_backup_1_2_3.tmp", "ow");
    ASSERT_TRUE(install_optimized_game_config(context, res.dir, "cs2", folder));
    EXPECT_EQ(d.names(folder), (std::vector<std::string>{"cs2_video.txt", "cs2_video.txt.orvane_backup"}));
    EXPECT_EQ(d.read(file + ".orvane_backup"), "own");
    for (const std::string& line : d.files.journal()) {
        EXPECT_FALSE(line.starts_with("create_new_file " + file + ".orvane_backup")) << line;
    }
}

// A folder found from outside is acted on only when it and every folder up to its library, Steam's
// folder or its fixed root are plain folders: a junction there to a system folder makes the game
// "not found", and nothing is written where it leads.
TEST(GameConfig, AGameFolderReachedThroughALinkIsNotFound) {
    const std::string lib = "C:\\SteamLibrary";
    const std::string fixed = std::string(kSteam) + "\\steamapps\\common\\RESIDENT EVIL requiem BIOHAZARD requiem";
    const std::string system = "C:\\Windows\\System32";
    struct Case {
        std::string name;
        std::string game;
        std::function<void(Drive&)> setup;
        std::optional<std::string> folder;  // the default folder then
        std::string victim;                 // where the link leads: nothing may appear there
    };
    const auto link = [](Drive& d, const std::string& at, const std::string& to) {
        d.mkdir(to);
        fs::create_directories(d.host(at).parent_path());
        fs::create_directory_symlink(d.host(to), d.host(at));
    };
    const auto library = [&](Drive& d) {
        d.put(std::string(kSteam) + "\\steamapps\\libraryfolders.vdf", "\"path\" \"C:\\\\SteamLibrary\"\n");
        d.put(lib + "\\steamapps\\appmanifest_1.acf", "\"name\" \"Resident Evil Requiem\"\n\"installdir\" \"RE\"\n");
    };
    const Case cases[] = {
        {"the game's folder in a library is a link", "resident_evil_requiem",
         [&](Drive& d) {
             library(d);
             link(d, lib + "\\steamapps\\common\\RE", system);
         },
         fixed, system},
        {"the library's common folder is a link", "resident_evil_requiem",
         [&](Drive& d) {
             library(d);
             d.mkdir("C:\\Elsewhere\\RE");
             link(d, lib + "\\steamapps\\common", "C:\\Elsewhere");
         },
         fixed, "C:\\Elsewhere\\RE"},
        {"the fixed folder is a link", "resident_evil_requiem", [&](Drive& d) { link(d, fixed, system); }, std::nullopt,
         system},
        {"a Steam account folder is a link", "cs2",
         [&](Drive& d) {
             d.mkdir(system + "\\730\\local\\cfg");
             link(d, std::string(kSteam) + "\\userdata\\111", system);
         },
         kLocal + "\\Counter-Strike 2\\cfg", system + "\\730\\local\\cfg"},
        {"the account's cfg folder is a link", "cs2",
         [&](Drive& d) {
             d.mkdir(std::string(kSteam) + "\\userdata\\111\\730\\local");
             link(d, std::string(kSteam) + "\\userdata\\111\\730\\local\\cfg", system);
         },
         kLocal + "\\Counter-Strike 2\\cfg", system},
        {"a folder under local app data is a link", "valorant",
         [&](Drive& d) {
             d.mkdir(system + "\\Saved\\Config\\WindowsClient");
             link(d, kLocal + "\\VALORANT", system);
         },
         std::nullopt, system + "\\Saved\\Config\\WindowsClient"},
        {"the game's own folder under local app data is a link", "fortnite",
         [&](Drive& d) { link(d, kLocal + "\\FortniteGame\\Saved\\Config\\WindowsClient", system); }, std::nullopt,
         system},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d;
        Resources res;
        d.mkdir(std::string(kSteam));
        d.mkdir(system);
        c.setup(d);
        const auto before = d.names(c.victim);
        auto context = d.context();
        EXPECT_EQ(game_config_path(context, c.game), c.folder);
        EXPECT_EQ(steam_game_dir(context, "resident evil requiem"), std::nullopt);
        auto installed = install_optimized_game_config(context, res.dir, c.game, std::nullopt);
        if (c.folder) {
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_TRUE(d.has(*c.folder + "\\" + std::string(game_config_entry(c.game)->files.front().target_name)));
        } else {
            EXPECT_EQ(installed, std::unexpected("No default path for game: " + c.game));
        }
        EXPECT_EQ(d.names(c.victim), before);
        EXPECT_EQ(get_games_status(context).size(), 11u);
        EXPECT_EQ(d.names(c.victim), before);
    }

    // A library that is itself a link is the place Steam was given: its games are found there.
    Drive d;
    Resources res;
    d.mkdir(std::string(kSteam));
    d.mkdir("C:\\Games\\Lib\\steamapps\\common\\RE");
    fs::create_directory_symlink(d.host("C:\\Games\\Lib"), d.host(lib));
    library(d);
    auto context = d.context();
    EXPECT_EQ(steam_game_dir(context, "resident evil requiem"), lib + "\\steamapps\\common\\RE");
    ASSERT_TRUE(install_optimized_game_config(context, res.dir, "resident_evil_requiem", std::nullopt));
    EXPECT_TRUE(d.has("C:\\Games\\Lib\\steamapps\\common\\RE\\config.ini"));
}

// A change killed between writing a whole temporary file and renaming it leaves that file beside
// the game's; the next finished install or restore removes it, and only files of the writers'
// own temporary form: a user's file, or a link of that form, stays.
TEST(GameConfig, WhatAKilledChangeLeftIsSweptByTheNextOne) {
    Drive d;
    Resources res;
    auto context = d.context();
    const std::string folder = "C:\\G";
    const std::string file = folder + "\\cs2_video.txt";
    d.put(file, "own");
    d.put("C:\\Elsewhere\\victim", "victim");
    fs::create_symlink(d.host("C:\\Elsewhere\\victim"), d.host(folder + "\\.cs2_video.txt_7_8_9.tmp"));
    d.put(folder + "\\.cs2_video.txt_mine.tmp", "mine");
    const auto plant = [&] {
        d.put(folder + "\\.cs2_video.txt_100_1700000000000000000_4.tmp", std::string(4096, 'x'));
        d.put(folder + "\\.cs2_video.txt.orvane_backup_100_1700000000000000001_5.tmp", "own");
    };
    const std::vector<std::string> stays = {".cs2_video.txt_7_8_9.tmp", ".cs2_video.txt_mine.tmp"};

    plant();
    ASSERT_TRUE(install_optimized_game_config(context, res.dir, "cs2", folder));
    auto expected = stays;
    expected.insert(expected.end(), {"cs2_video.txt", "cs2_video.txt.orvane_backup"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(d.names(folder), expected);

    plant();
    ASSERT_TRUE(restore_backed_up_game_config(context, "cs2", folder));
    expected = stays;
    expected.push_back("cs2_video.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(d.names(folder), expected);
    EXPECT_EQ(d.read(file), "own");
    EXPECT_EQ(d.read("C:\\Elsewhere\\victim"), "victim");
}

// Another program of the user swaps the game's folder with a link to the system folder while
// installs run: blindly in a loop, and the moment something is created in the folder (the
// creation note of an install into an empty folder, or a backup's temporary file). Each install is
// made in the folder it held, so nothing ever lands in the system folder, whoever wins the race.
TEST(GameConfig, AFolderSwappedForALinkDuringInstallsIsNeverWrittenThrough) {
    const std::string system = "C:\\Windows\\System32";
    struct Case {
        const char* name;
        std::string game;
        std::string folder;
        std::string file;
        std::function<void(Drive&)> setup;
    };
    const std::string cfg = std::string(kSteam) + "\\userdata\\111\\730\\local\\cfg";
    const Case cases[] = {
        {"a game folder under local app data", "valorant", kLocal + "\\VALORANT\\Saved\\Config\\WindowsClient",
         "GameUserSettings.ini", [](Drive&) {}},
        {"CS2's cfg folder in Steam's userdata", "cs2", cfg, "cs2_video.txt",
         [](Drive& d) {
             d.reg(platform::Hive::current_user, "Software\\Valve\\Steam", "SteamPath",
                   platform::RegValue::sz(std::string(kSteam)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d(testing::racing_folder());
        Resources res;
        d.mkdir(c.folder);
        c.setup(d);
        auto context = d.context();
        ASSERT_EQ(game_config_path(context, c.game), c.folder);
        testing::FolderRacer racer(d.host(c.folder), d.host(system), c.file);
        const fs::path folder = d.host(c.folder);
        const auto install = [&] {
            return install_optimized_game_config(context, res.dir, c.game, std::nullopt).has_value();
        };
        int round = 0;
        // Every other round starts with the game's own file, so a backup is made too.
        const auto reset = [&] {
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
            if (++round % 2 == 0) std::ofstream(folder / c.file, std::ios::binary) << "own";
        };
        const auto blind = racer.blind(1000, reset, install);
        EXPECT_EQ(blind.outside, 0) << blind.swapped << " rounds swapped, " << blind.succeeded << " succeeded";
        const auto empty = [&] {
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
        };
        const auto watched = racer.watcher(100, empty, install);
        EXPECT_EQ(watched.outside, 0) << watched.swapped << " rounds swapped, " << watched.succeeded << " succeeded";
    }
}

// An install and a restore of the same folder at once: the second waits for the first instead of
// taking its files in flight. The install is stopped inside (at its first write) until the restore
// has either found the lock taken or gone on to touch the folder.
TEST(GameConfig, AnInstallAndARestoreAtOnceRunOneAfterTheOther) {
    Drive d;
    Resources res;
    const std::string folder = kLocal + "\\VALORANT\\Saved\\Config\\WindowsClient";
    d.put(folder + "\\GameUserSettings.ini", "own");
    auto context = d.context();
    ASSERT_TRUE(install_optimized_game_config(context, res.dir, "valorant", std::nullopt));

    std::mutex mutex;
    std::condition_variable changed;
    bool restore_waits = false;
    bool restore_acted = false;
    set_game_config_wait_hook([&] {
        const std::lock_guard guard(mutex);
        restore_waits = true;
        changed.notify_all();
    });
    // The restore runs on its own wrapper, so its first look at the folder is known.
    platform::FailingFileSystem restore_files(*d.real);
    for (FsCall call : {FsCall::info, FsCall::exists, FsCall::hold_folder, FsCall::list}) {
        restore_files.before(call, 1, [&](platform::WritableFileSystem&) {
            const std::lock_guard guard(mutex);
            restore_acted = true;
            changed.notify_all();
        });
    }
    GamesContext restore_context{d.registry,     d.runner,          d.processes, restore_files,
                                 *d.environment, context.documents, d.clock,     context.logger};
    std::thread restorer;
    std::vector<std::string> order;
    // The first install made one atomic write; the hook stops the second at its own.
    d.files.before(FsCall::write_file_atomic, 2, [&](platform::WritableFileSystem&) {
        restorer = std::thread([&] {
            auto restored = restore_backed_up_game_config(restore_context, "valorant", std::nullopt);
            const std::lock_guard guard(mutex);
            order.push_back(restored ? "restore" : "restore failed: " + restored.error());
        });
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return restore_waits || restore_acted; });
    });
    d.put(folder + "\\GameUserSettings.ini", "changed in game");
    auto installed = install_optimized_game_config(context, res.dir, "valorant", std::nullopt);
    {
        const std::lock_guard guard(mutex);
        order.push_back(installed ? "install" : "install failed");
    }
    ASSERT_TRUE(restorer.joinable());
    restorer.join();
    set_game_config_wait_hook({});
    EXPECT_TRUE(restore_waits);
    EXPECT_FALSE(restore_acted && !restore_waits);
    EXPECT_EQ(order, (std::vector<std::string>{"install", "restore"}));
    EXPECT_EQ(d.read(folder + "\\GameUserSettings.ini"), "own");
}

TEST(GameConfig, StatusListsElevenInOrder) {
    Drive d;
    d.put(kLocal + "\\Marvel\\Saved\\Config\\Windows\\GameUserSettings.ini.orvane_backup", "own");
    auto context = d.context();
    auto list = get_games_status(context);
    ASSERT_EQ(list.size(), 11u);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].game_id, game_ids()[i]);
    EXPECT_EQ(list[5], (GameConfigStatus{"marvel_rivals", true, true, kLocal + "\\Marvel\\Saved\\Config\\Windows", true,
                                         false}));
    EXPECT_EQ(list[9], (GameConfigStatus{"gta_v_legacy", false, false,
                                         "C:\\Users\\ann\\Documents\\Rockstar Games\\GTAV", false, false}));
    EXPECT_EQ(to_json(GameConfigResult{true, "m", std::nullopt}),
              R"({"success":true,"message":"m","backup_path":null})");
    EXPECT_TRUE(
        to_json(list).starts_with(R"([{"game_id":"valorant","installed":false,"optimized":false,"default_path":")"));
    d.mkdir("C:\\F\\cs2_video.txt");
    EXPECT_FALSE(any_path_matches(context, "C:\\F", {"cs2_video.txt"}));
    EXPECT_FALSE(any_path_matches(context, "C:\\F", {}));
    d.put("C:\\F\\b", "x");
    EXPECT_TRUE(any_path_matches(context, "C:\\F", {"a", "b"}));
}

// ---- GTA V --------------------------------------------------------------------------------------

const std::string kGtaFolder = "C:\\Users\\ann\\Documents\\Rockstar Games\\GTAV";
const std::string kGtaSettings = kGtaFolder + "\\settings.xml";
const std::string kOriginal =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n  <graphics>\n"
    "    <ShadowQuality value=\"3\" />\n  </graphics>\n</Settings>\n";
const std::string kEdited =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n  <graphics>\n"
    "    <ShadowQuality value=\"0\" />\n  </graphics>\n</Settings>\n";

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"\r\n";
}

// An installed Legacy edition with its settings file and an editor answering `answer`.
void gta_setup(Drive& d, std::optional<FakeAnswer> answer) {
    d.put("C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe", "x");
    d.put(kGtaSettings, kOriginal);
    if (answer) d.runner.on(platform::program_is("powershell"), std::move(*answer));
}

TEST(GtaSettings, ChangeAndRestoreRoundTrip) {
    Drive d;
    gta_setup(d, FakeAnswer::exit(0, json_string(kEdited)));
    auto context = d.context();
    auto changed = change_gta_settings(context, "gta_v_legacy", std::nullopt, false);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->message,
              "GTAV: reduced supported shadow, reflection, grass and MSAA settings. Resolution, ray "
              "tracing, upscaling and Profiles were preserved. FPS improvement is not guaranteed.");
    EXPECT_EQ(changed->backup_path, kGtaSettings + ".orvane_backup");
    EXPECT_EQ(d.read(kGtaSettings), kEdited);
    EXPECT_EQ(d.names(kGtaFolder), (std::vector<std::string>{"settings.xml", "settings.xml.orvane_backup"}));
    auto invocations = d.runner.invocations();
    ASSERT_EQ(invocations.size(), 1u);
    const auto& request = invocations[0].request;
    EXPECT_EQ(request.args.size(), 4u);
    EXPECT_EQ(request.args[2], "-Command");
    EXPECT_EQ(request.args[3], kGtaEditorScript);
    ASSERT_EQ(request.env.size(), 1u);
    EXPECT_EQ(request.env[0].first, "ORVANE_GTA_SETTINGS");
    EXPECT_EQ(request.env[0].second, d.host(kGtaSettings).string());
    EXPECT_EQ(request.stdin_bytes, std::nullopt);

    // A second change finds nothing to do and keeps the first backup.
    auto again = change_gta_settings(context, "gta_v_legacy", std::nullopt, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->message, "The supported graphics settings already have the selected values; nothing changed");
    EXPECT_EQ(d.read(kGtaSettings + ".orvane_backup"), kOriginal);

    auto restored = change_gta_settings(context, "gta_v_legacy", std::string("  "), true);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, (GameConfigResult{true, "Original GTAV settings restored", std::nullopt}));
    EXPECT_EQ(d.read(kGtaSettings), kOriginal);
    EXPECT_EQ(d.names(kGtaFolder), std::vector<std::string>{"settings.xml"});
    auto none = change_gta_settings(context, "gta_v_legacy", std::nullopt, true);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("Cannot read " + kGtaSettings + ".orvane_backup: ")) << none.error();
}

// Another program of the user swaps the edition's Documents folder with a link to the system
// folder while changes run, blindly and the moment the backup is being written: each change is
// made in the folder it held.
TEST(GtaSettings, ASettingsFolderSwappedForALinkDuringChangesIsNeverWrittenThrough) {
    Drive d(testing::racing_folder());
    gta_setup(d, FakeAnswer::exit(0, json_string(kEdited)));
    auto context = d.context();
    const fs::path folder = d.host(kGtaFolder);
    testing::FolderRacer racer(folder, d.host("C:\\Windows\\System32"), "settings.xml");
    const auto reset = [&] {
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
        std::ofstream(folder / "settings.xml", std::ios::binary) << kOriginal;
    };
    const auto change = [&] { return change_gta_settings(context, "gta_v_legacy", std::nullopt, false).has_value(); };
    const auto blind = racer.blind(1000, reset, change);
    EXPECT_EQ(blind.outside, 0) << blind.swapped << " rounds swapped, " << blind.succeeded << " succeeded";
    const auto watched = racer.watcher(100, reset, change);
    EXPECT_EQ(watched.outside, 0) << watched.swapped << " rounds swapped, " << watched.succeeded << " succeeded";
}

// The edition's folder below Documents is a folder from outside like any other: a link at
// "Rockstar Games" or at the edition's folder is refused, and what it leads to is left as it was.
TEST(GtaSettings, ALinkOnTheWayFromDocumentsIsRefused) {
    for (const std::string& linked : {std::string("C:\\Users\\ann\\Documents\\Rockstar Games"), kGtaFolder}) {
        SCOPED_TRACE(linked);
        Drive d;
        gta_setup(d, FakeAnswer::exit(0, json_string(kEdited)));
        const std::string victim = "C:\\Windows\\System32\\Linked";
        const std::string inside = linked == kGtaFolder ? victim : victim + "\\GTAV";
        d.put(inside + "\\settings.xml", kOriginal);
        fs::remove_all(d.host(linked));
        fs::create_directory_symlink(d.host(victim), d.host(linked));
        auto context = d.context();
        for (bool restore : {false, true}) {
            auto changed = change_gta_settings(context, "gta_v_legacy", std::nullopt, restore);
            ASSERT_FALSE(changed) << restore;
            EXPECT_NE(changed.error().find("is a link or junction"), std::string::npos) << changed.error();
        }
        EXPECT_EQ(d.read(inside + "\\settings.xml"), kOriginal);
        EXPECT_EQ(d.names(inside), std::vector<std::string>{"settings.xml"});
    }
}

TEST(GtaSettings, RefusalsBeforeAnythingChanges) {
    struct Case {
        std::string name;
        std::function<void(Drive&)> setup;
        std::string game;
        std::optional<std::string> custom;
        bool restore;
        std::string error;
    };
    const Case cases[] = {
        {"unknown edition", [](Drive&) {}, "GTA_V_LEGACY", std::nullopt, false, "Unknown GTA edition"},
        {"not installed",
         [](Drive& d) { (void)d.files.delete_file("C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe"); },
         "gta_v_legacy", std::nullopt, false, "The selected GTA edition executable was not found"},
        {"companion running", [](Drive& d) { d.processes.add_names({"gta5_be.EXE"}); }, "gta_v_enhanced", std::nullopt,
         true, "Close both GTA V editions before changing their settings"},
        {"no documents", [](Drive& d) { d.documents = std::nullopt; }, "gta_v_legacy", std::nullopt, false,
         "Cannot resolve the Windows Documents folder"},
        {"another folder", [](Drive& d) { d.mkdir("C:\\Other"); }, "gta_v_legacy", "C:\\Other", false,
         "Select this edition's actual Documents/Rockstar Games/GTAV folder"},
        {"missing custom folder", [](Drive&) {}, "gta_v_legacy", "C:\\Missing", false,
         "Select this edition's actual Documents/Rockstar Games/GTAV folder"},
        {"never launched", [](Drive& d) { (void)d.files.delete_file(kGtaSettings); }, "gta_v_legacy", std::nullopt,
         false, "Launch this GTA edition once, save its graphics settings and close it first"},
        {"linked settings",
         [](Drive& d) {
             d.put("C:\\elsewhere.xml", kOriginal);
             fs::remove(d.host(kGtaSettings));
             fs::create_symlink(d.host("C:\\elsewhere.xml"), d.host(kGtaSettings));
         },
         "gta_v_legacy", std::nullopt, true, kGtaSettings + " is a link or junction"},
        {"dangling link as the backup",
         [](Drive& d) { fs::create_symlink(d.host("C:\\gone.xml"), d.host(kGtaSettings + ".orvane_backup")); },
         "gta_v_legacy", std::nullopt, true, kGtaSettings + ".orvane_backup is a link or junction"},
        {"folder as the backup", [](Drive& d) { d.mkdir(kGtaSettings + ".orvane_backup"); }, "gta_v_legacy",
         std::nullopt, false, kGtaSettings + ".orvane_backup is not a plain file"},
        {"too large", [](Drive& d) { d.put(kGtaSettings, std::string(kGtaSettingsLimit + 1, ' ')); }, "gta_v_legacy",
         std::nullopt, false, "GTA settings exceed the supported size"},
        {"editor refuses",
         [](Drive& d) {
             d.runner.on(
                 platform::program_is("powershell"),
                 FakeAnswer::exit(1, "", " No supported graphics settings found; use the in-game Graphics menu\r\n"));
         },
         "gta_v_legacy", std::nullopt, false,
         "GTA settings unchanged: No supported graphics settings found; use the in-game Graphics menu"},
        {"editor answers no string",
         [](Drive& d) { d.runner.on(platform::program_is("powershell"), FakeAnswer::exit(0, "{}")); }, "gta_v_legacy",
         std::nullopt, false, "Invalid XML parser response: invalid type, expected a string"},
        {"game rewrites during the editor run",
         [](Drive& d) {
             d.runner.on(platform::program_is("powershell"),
                         FakeAnswer{0, json_string(kEdited), "", std::nullopt,
                                    [&d](const platform::ProcessRequest&) { d.put(kGtaSettings, "new"); }});
         },
         "gta_v_legacy", std::nullopt, false, "Settings changed while reading; close the game and retry"},
    };
    for (const Case& c : cases) {
        Drive d;
        gta_setup(d, std::nullopt);
        c.setup(d);
        d.runner.on(platform::program_is("powershell"), FakeAnswer::exit(0, json_string(kEdited)));
        const std::string before = d.has(kGtaSettings) ? d.read(kGtaSettings) : "";
        auto context = d.context();
        auto result = change_gta_settings(context, c.game, c.custom, c.restore);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
        // The game's own rewrite stands; nothing of ours replaced it.
        if (d.has(kGtaSettings) && !fs::is_symlink(d.host(kGtaSettings)) &&
            c.name.find("rewrites") == std::string::npos) {
            EXPECT_EQ(d.read(kGtaSettings), before) << c.name;
        }
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(d.host(kGtaSettings + ".orvane_backup")))) << c.name;
    }
}

// A change killed before one of its renames (the one that names the backup, the one that puts
// the new settings in place) blocks nothing: the next change keeps a whole backup and leaves no
// temporary file behind.
TEST(GtaSettings, AChangeKilledBeforeARenameBlocksNothing) {
    struct Case {
        const char* name;
        FsCall killed_at;
        bool backup_kept;
    };
    const Case cases[] = {
        {"naming the backup", FsCall::rename_no_replace, false},
        {"putting the settings in place", FsCall::rename_replace_file, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d;
        gta_setup(d, FakeAnswer::exit(0, json_string(kEdited)));
        auto context = d.context();
        EXPECT_EXIT(
            {
                d.files.before(c.killed_at, 1, [](platform::WritableFileSystem&) { std::_Exit(0); });
                (void)change_gta_settings(context, "gta_v_legacy", std::nullopt, false);
                std::_Exit(1);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(d.read(kGtaSettings), kOriginal);
        EXPECT_EQ(d.has(kGtaSettings + ".orvane_backup"), c.backup_kept);
        auto changed = change_gta_settings(context, "gta_v_legacy", std::nullopt, false);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(d.read(kGtaSettings), kEdited);
        EXPECT_EQ(d.read(kGtaSettings + ".orvane_backup"), kOriginal);
        EXPECT_EQ(d.names(kGtaFolder), (std::vector<std::string>{"settings.xml", "settings.xml.orvane_backup"}));
    }
}

TEST(GtaSettings, SizeBoundaryAndCustomFolderCase) {
    Drive d;
    const std::string big = "<Settings>" + std::string(kGtaSettingsLimit - 22, ' ') + "</Settings>\n";
    ASSERT_EQ(big.size(), kGtaSettingsLimit);
    gta_setup(d, FakeAnswer::exit(0, json_string("<Settings/>")));
    d.put(kGtaSettings, big);
    auto context = d.context();
    auto changed =
        change_gta_settings(context, "gta_v_legacy", " C:\\users\\ANN\\Documents\\Rockstar Games\\gtav ", false);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(d.read(kGtaSettings + ".orvane_backup"), big);
}

TEST(GtaSettings, GameRewritesBeforeCommitKeepsBackup) {
    Drive d;
    gta_setup(d, FakeAnswer::exit(0, json_string(kEdited)));
    // Reads of settings.xml: size check is metadata; 1 prior, 2 after the editor, 3 before the rename.
    d.files.before(FsCall::read_head, 3, [](platform::WritableFileSystem& fs) {
        (void)fs.write_file_atomic(kGtaSettings, "rewritten by the game");
    });
    auto context = d.context();
    auto result = change_gta_settings(context, "gta_v_legacy", std::nullopt, false);
    EXPECT_EQ(result, std::unexpected(std::string(
                          "Settings changed before commit; original backup retained, retry after closing the game")));
    EXPECT_EQ(d.read(kGtaSettings), "rewritten by the game");
    EXPECT_EQ(d.read(kGtaSettings + ".orvane_backup"), kOriginal);
    EXPECT_EQ(d.names(kGtaFolder), (std::vector<std::string>{"settings.xml", "settings.xml.orvane_backup"}));
}

TEST(GtaSettings, ReadBackMismatchKeepsTheBackup) {
    Drive d;
    gta_setup(d, FakeAnswer::exit(0, json_string(kEdited)));
    // The fourth read of settings.xml is the read-back after the rename.
    d.files.before(FsCall::read_head, 4, [](platform::WritableFileSystem& fs) {
        (void)fs.write_file_atomic(kGtaSettings, "rewritten right after");
    });
    auto context = d.context();
    EXPECT_EQ(change_gta_settings(context, "gta_v_legacy", std::nullopt, false),
              std::unexpected(std::string("Settings read-back failed; the original backup remains available")));
    EXPECT_EQ(d.read(kGtaSettings + ".orvane_backup"), kOriginal);
    EXPECT_EQ(d.names(kGtaFolder), (std::vector<std::string>{"settings.xml", "settings.xml.orvane_backup"}));
}

TEST(GtaSettings, LockRefusesWhileHeldAndAfterAFailedHolder) {
    Drive d;
    gta_setup(d, FakeAnswer::exit(0, json_string(kEdited)));
    auto context = d.context();
    const std::string busy = "Another GTA configuration operation is in progress";
    {
        auto held = gta_settings_lock().try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(change_gta_settings(context, "gta_v_enhanced", std::nullopt, true), std::unexpected(busy));
    }
    EXPECT_TRUE(change_gta_settings(context, "gta_v_legacy", std::nullopt, false));
    // A holder that failed leaves the lock refused for good; checked in a child process so the
    // rest of this program keeps a sound lock.
    EXPECT_EXIT(
        {
            try {
                auto guard = gta_settings_lock().try_lock();
                throw std::runtime_error("failed while holding");
            } catch (const std::runtime_error&) {}
            std::_Exit(change_gta_settings(context, "gta_v_legacy", std::nullopt, true) == std::unexpected(busy) ? 0
                                                                                                                 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The editor with real children --------------------------------------------------------------

struct ToolsFolder {
    fs::path dir = Drive::make_root();
    explicit ToolsFolder(std::string_view script) {
        const fs::path tool = dir / "powershell";
        std::ofstream(tool) << "#!/bin/sh\n" << script;
        fs::permissions(tool, fs::perms::owner_all);
    }
    ~ToolsFolder() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

TEST(GtaEditorRun, RealChildren) {
    struct Case {
        std::string name;
        std::string script;
        std::optional<std::string> error;
        std::string out;
        std::uint32_t exit_code = 0;
        // Short only where the child must run past it; elsewhere ample for a busy machine.
        std::chrono::milliseconds limit{60'000};
    };
    const Case cases[] = {
        {"prints a JSON string", "printf '\"<a/>\"\\n'\n", std::nullopt, "\"<a/>\"\n", 0},
        {"exits 1 with a reason", "echo 'Unsupported GTA XML root' >&2\nexit 1\n", std::nullopt, "", 1},
        {"sleeps past the limit", "sleep 120\n", "GTA XML parser timed out; settings were not changed", "", 0,
         std::chrono::milliseconds(500)},
        {"16 MiB plus one byte", "head -c 16777217 /dev/zero\n", "GTA XML parser response exceeded the size limit", ""},
        {"16 MiB exactly", "head -c 16777216 /dev/zero\n", std::nullopt, std::string(16777216, '\0'), 0},
        {"64 KiB plus one of errors", "head -c 65537 /dev/zero >&2\n",
         "GTA XML parser response exceeded the size limit", ""},
    };
    for (const Case& c : cases) {
        ToolsFolder tools(c.script);
        auto runner = platform::make_process_runner({tools.dir, {}});
        Drive d;
        platform::FakeProcessRunner unused;
        auto context = d.context();
        GamesContext real{context.registry,    *runner,           context.process_list, context.files,
                          context.environment, context.documents, context.clock,        context.logger};
        auto ran = run_gta_xml_parser(real, kGtaSettings, GtaEditorOptions{c.limit});
        if (c.error) {
            EXPECT_EQ(ran, std::unexpected(*c.error)) << c.name;
            continue;
        }
        ASSERT_TRUE(ran) << c.name << ": " << ran.error();
        EXPECT_EQ(ran->exit_code, c.exit_code) << c.name;
        EXPECT_TRUE(ran->out == c.out) << c.name;
        if (c.exit_code == 1) {
            EXPECT_EQ(ran->err, "Unsupported GTA XML root\n");
        }
    }
    // The arguments and the settings path arrive in the child.
    ToolsFolder recorder("printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" \"$ORVANE_GTA_SETTINGS\"\n");
    auto runner = platform::make_process_runner({recorder.dir, {}});
    Drive d;
    auto base = d.context();
    GamesContext real{base.registry,    *runner,        base.process_list, base.files,
                      base.environment, base.documents, base.clock,        base.logger};
    auto ran = run_gta_xml_parser(real, kGtaSettings);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "4\n-NoProfile\n-NonInteractive\n-Command\n" + d.host(kGtaSettings).string() + "\n");
    // Without the tool the edit answers that PowerShell is missing, and nothing changes.
    Drive missing;
    auto none_runner = platform::make_process_runner({});
    missing.put("C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe", "x");
    missing.put(kGtaSettings, kOriginal);
    auto mc = missing.context();
    GamesContext bare{mc.registry,    *none_runner, mc.process_list, mc.files,
                      mc.environment, mc.documents, mc.clock,        mc.logger};
    auto refused = change_gta_settings(bare, "gta_v_legacy", std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot parse GTA settings: ")) << refused.error();
    EXPECT_EQ(missing.names(kGtaFolder), std::vector<std::string>{"settings.xml"});
}

TEST(GtaEditorScript, StaticChecks) {
    for (unsigned char c : kGtaEditorScript) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c);
    }
    for (std::string_view message :
         {"Unsupported GTA XML root", "Ambiguous GTA graphics schema", "Unsupported graphics value",
          "No supported graphics settings found; use the in-game Graphics menu", "ORVANE_GTA_SETTINGS",
          "DtdProcessing]::Prohibit", "'ShadowQuality', 'ReflectionQuality', 'GrassQuality', 'MSAA', 'ReflectionMSAA'",
          "'^\\d+$'", "exit 1", "'utf-8'"}) {
        EXPECT_NE(kGtaEditorScript.find(message), std::string_view::npos) << message;
    }
    for (std::string_view write : {"Set-Content", "Out-File", ".Save(", "WriteAllText", "WriteAllBytes", "Add-Content",
                                   "Remove-Item", "Move-Item", "Copy-Item"}) {
        EXPECT_EQ(kGtaEditorScript.find(write), std::string_view::npos) << write;
    }
}

// ---- Commands -----------------------------------------------------------------------------------

TEST(GameConfigCommands, ThroughTheFakeShell) {
    Drive d;
    Resources res;
    auto context = std::make_shared<const GamesContext>(d.context());
    commands::CommandTable table;
    ASSERT_TRUE(register_game_config_commands(table, context));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    const std::string folder = "C:\\G";
    d.put(folder + "\\cs2_video.txt", "own");

    // A malformed call is refused before the resource folder is looked up.
    auto missing = shell.call_and_wait("optimize_game_config", "{}");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("invalid args `gameId` for command `optimize_game_config`"))
        << missing.error();
    EXPECT_EQ(shell.call_and_wait("optimize_game_config", R"({"gameId":"cs2","customPath":"C:\\G"})"),
              commands::Reply(std::unexpected(std::string("Cannot resolve resource dir: unknown path"))));
    EXPECT_EQ(d.read(folder + "\\cs2_video.txt"), "own");

    shell.app().set_resource_dir(res.dir);
    EXPECT_EQ(
        shell.call_and_wait("optimize_game_config", R"({"gameId":"cs2","customPath":"C:\\G"})"),
        commands::Reply(
            R"({"success":true,"message":"Config optimized successfully for 'cs2'","backup_path":"C:\\G\\cs2_video.txt.orvane_backup"})"));
    shell.app().set_resource_dir(std::nullopt);
    EXPECT_EQ(shell.call_and_wait("restore_game_config", R"({"gameId":"cs2","customPath":"C:\\G"})"),
              commands::Reply(R"({"success":true,"message":"Original config restored for 'cs2'","backup_path":null})"));
    EXPECT_EQ(shell.call_and_wait("restore_game_config", R"({"gameId":"Cs2","customPath":null})"),
              commands::Reply(std::unexpected(std::string("Unknown game id: Cs2"))));
    auto status = shell.call_and_wait("get_games_status", "{}");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with(R"([{"game_id":"valorant",)")) << *status;
}

}  // namespace
}  // namespace od::games
