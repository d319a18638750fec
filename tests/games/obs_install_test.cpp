// Detecting the streaming programs and installing them, through a scripted powershell: what each
// answer of the script becomes, and what each row's script asks of PowerShell. Nothing here
// downloads anything.

#include <gtest/gtest.h>

#include "games/games_system.h"
#include "games/obs_install.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/file_system_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"

namespace od::games {
namespace {

// Everything a context needs, so that a test scripts the runner, makes the call, and then reads
// back the invocations and the log lines. The two lambdas in the context capture this object, so
// it has to stay in place and outlive a context made from it. The tests make a fresh one for each
// case, which is why the counts of calls and log lines start at zero.
struct Fakes {
    platform::FakeRegistry registry;
    platform::FakeProcessRunner runner;
    platform::FakeProcessList list;
    platform::FakeFileSystem files;
    // Any program of the user can set the variable; the download never goes by it.
    FixedEnvironment environment{{{"PROGRAMDATA", "C:\\Users\\Public\\Planted"}}, true};
    platform::FakeClock clock;
    std::vector<std::string> logs;
    // An empty optional stands for a lookup that failed and becomes an error in the context's
    // function. A text is handed over as it is, so a test can also supply a value that is no full
    // path.
    std::optional<std::string> program_data = "C:\\ProgramData";
    GamesContext context() {
        // The function for the program data folder reads the member when it is called, not when
        // the context is built. A test may therefore change the member first and then call
        // context(). The folder it returns differs from the planted variable, so a script that
        // used the variable would show the wrong path.
        return GamesContext{registry,
                            runner,
                            list,
                            files,
                            environment,
                            {},
                            clock,
                            [this](log::Level, std::string_view m) { logs.emplace_back(m); },
                            [this]() -> std::expected<std::string, std::string> {
                                if (!program_data) return std::unexpected(std::string("unknown"));
                                return *program_data;
                            }};
    }
};

// An answer is accepted when the exit code is 0 and the whole output, apart from white space
// around it, is one JSON object of booleans. Anything else has to become an error that tells a
// failed start, a failed script and an unreadable answer apart.
TEST(StreamingDetection, ScriptAnswers) {
    struct Case {
        platform::FakeAnswer answer;
        std::string reply;  // "ok:" and the object, or the error's start
    };
    // Keys may be missing, as in the second row, but a line before or after the object spoils the
    // answer, and so does the text "yes" where a boolean belongs. The byte FF is not valid UTF-8
    // and comes back as EF BF BD, the replacement character, so the message stays valid text.
    const Case cases[] = {
        {platform::FakeAnswer::exit(
             0, "{\"obs\":false,\"streamlabs\":false,\"aitum\":false,\"streamelements\":false}\r\n"),
         "ok"},
        {platform::FakeAnswer::exit(0, "  {\"obs\":true}  "), "ok"},
        {platform::FakeAnswer::exit(0, "WARNING: x\n{\"obs\":true}"), "Failed to parse detection results: "},
        {platform::FakeAnswer::exit(0, "{\"obs\":true}\nmore"), "Failed to parse detection results: "},
        {platform::FakeAnswer::exit(0, "{\"obs\":\"yes\"}"), "Failed to parse detection results: "},
        {platform::FakeAnswer::exit(0, ""), "Failed to parse detection results: "},
        {platform::FakeAnswer::exit(1, "{}", "Access \xFF denied"), "Detection failed: Access \xEF\xBF\xBD denied"},
        {platform::FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                       "powershell is not available on this system"),
         "Failed to execute powershell: powershell is not available on this system"},
    };
    for (const auto& c : cases) {
        Fakes fakes;
        fakes.runner.on(platform::program_is("powershell"), c.answer);
        auto found = check_obs_installations(fakes.context());
        // For these rows it is enough that the answer was read. The values themselves are compared
        // once, after the loop.
        if (c.reply == "ok") {
            ASSERT_TRUE(found) << found.error();
        } else {
            ASSERT_FALSE(found) << c.answer.out;
            // Only the start is compared, because the parser's own words follow the prefix.
            EXPECT_TRUE(found.error().starts_with(c.reply)) << found.error();
        }
        // The size is asserted before the first element is used, since indexing an empty list is
        // undefined. One call also means that a failed answer is not tried again.
        const auto calls = fakes.runner.invocations();
        ASSERT_EQ(calls.size(), 1u);
        // The whole script travels as a single argument after -Command, so no further quoting of
        // it on a command line shows up here.
        EXPECT_EQ(calls[0].argv(),
                  (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                            "-Command", std::string(detection_script())}));
    }
    Fakes fakes;
    fakes.runner.on(
        platform::program_is("powershell"),
        platform::FakeAnswer::exit(0, R"({"obs":true,"streamlabs":false,"aitum":true,"streamelements":false})"));
    auto found = check_obs_installations(fakes.context());
    ASSERT_TRUE(found);
    // The map keeps its keys sorted, so the order in which the script names the programs has no
    // influence on the result.
    EXPECT_EQ(*found, (std::map<std::string, bool>{
                          {"aitum", true}, {"obs", true}, {"streamelements", false}, {"streamlabs", false}}));
}

TEST(StreamingDetection, ScriptLooksWhereThePartsSay) {
    const std::string script(detection_script());
    // Each piece is looked up as plain text anywhere in the script. The test notices a place that
    // is no longer searched, but not a change in the order of the searches. A doubled backslash
    // here is one backslash in the script.
    for (std::string_view part : {
             "Get-Command 'obs64.exe'",
             "$env:ProgramFiles\\obs-studio\\bin\\64bit\\obs64.exe",
             "'*OBS Studio*'",
             "$env:LocalAppData\\Programs\\Streamlabs Desktop\\Streamlabs Desktop.exe",
             "$env:AppData\\slobs-client",
             "Test-UninstallName $userUninstall '*Streamlabs*'",
             "Test-UninstallName $machineUninstall '*Streamlabs*'",
             "'aitum-vertical.dll'",
             "-Filter 'aitum*.dll'",
             "'*Aitum*'",
             "$env:AppData\\StreamElements",
             "'obs-browser-streamelements.dll'",
             "'*StreamElements*'",
             "ConvertTo-Json",
         }) {
        EXPECT_NE(script.find(part), std::string::npos) << part;
    }
}

TEST(StreamingInstallers, EachRowsScript) {
    struct Case {
        // The file and publisher texts include their PowerShell quotes, so they match only as
        // complete literals. A quote at the end of url_path likewise says that the address ends
        // there.
        std::string_view id, url_path, file, arguments_line, publisher;
        bool redirects_limited;
        // Empty means that the script must not mention a fallback address at all.
        std::string_view fallback;
    };
    const Case cases[] = {
        {"obs", "/downloads/OBS-Studio-30.0.2-Full-Installer-x64.exe", "'obs_installer.exe'",
         "Start-Process -FilePath $output -ArgumentList '/S' -Wait", "'Open Broadcast Software'", false, ""},
        {"streamlabs", "/Streamlabs+Desktop+Setup+1.17.0.exe", "'streamlabs_installer.exe'",
         "Start-Process -FilePath $output -Wait", "'General Workings Inc.'", true, "/sl-download/win'"},
        {"streamelements", "/obs-live/StreamElements.OBS.Live.exe", "'se_installer.exe'",
         "Start-Process -FilePath $output -ArgumentList '/S' -Wait", "'StreamElements Inc.'", true, ""},
        {"aitum", "/download/vertical/windows'", "'aitum_installer.exe'", "Start-Process -FilePath $output -Wait",
         "'Aitum B.V.'", true, ""},
    };
    for (const auto& c : cases) {
        const InstallerRow* row = installer_row(c.id);
        ASSERT_NE(row, nullptr) << c.id;
        // The apostrophe is there on purpose. Inside a single-quoted PowerShell string a quote is
        // written twice, so it's_1 has to appear as it''s_1. Left single, it would end the string
        // in the middle of the path.
        const std::string folder = "C:\\ProgramData\\OrvaneZuzud\\downloads\\it's_1";
        const std::string script = installer_script(*row, folder);
        EXPECT_TRUE(row->url.starts_with("https://")) << c.id;
        // The closing quote belongs to the script and not to the row's address, so it is cut off
        // for this comparison. For "/download/vertical/windows'" that leaves the first 26 of 27
        // characters.
        EXPECT_TRUE(row->url.ends_with(c.url_path.substr(0, c.url_path.size() - (c.url_path.ends_with('\'') ? 1 : 0))));
        // These pieces are expected for every row: how the folder is made and its owner checked,
        // the signature check, the clean-up and the failing exit. The literals are wrapped in
        // string_view because a braced list in a range-for needs one element type, and the row's
        // own fields already are string_views.
        for (std::string_view part : {
                 std::string_view("$ProgressPreference = 'SilentlyContinue'"),
                 std::string_view("[Net.SecurityProtocolType]::Tls12"),
                 std::string_view("$folder = 'C:\\ProgramData\\OrvaneZuzud\\downloads\\it''s_1'"),
                 c.file,
                 c.url_path,
                 c.arguments_line,
                 c.publisher,
                 std::string_view("'S-1-5-32-544', 'S-1-5-18'"),
                 std::string_view("SetAccessRuleProtection($true, $false)"),
                 std::string_view("Get-AuthenticodeSignature -LiteralPath $output"),
                 std::string_view("foreach ($parent in @((Split-Path -Parent $dataFolder), $dataFolder, $downloads))"),
                 std::string_view("[System.IO.FileAttributes]::ReparsePoint"),
                 std::string_view("if ($admins -notcontains $owner)"),
                 std::string_view("[System.IO.FileShare]::Read)"),
                 std::string_view("function Get-SignerOrganisation($certificate)"),
                 std::string_view("$organisation = Get-SignerOrganisation $signature.SignerCertificate"),
                 std::string_view(
                     "$signature.Status -ne 'Valid' -or -not (Test-SignerIsPublisher $organisation $publisher)"),
                 std::string_view("The downloaded installer is not signed by $publisher; it was deleted and not run."),
                 std::string_view("throw 'File was not downloaded'"),
                 std::string_view("-UseBasicParsing"),
                 std::string_view("Remove-Item -LiteralPath $folder -Recurse -Force"),
                 std::string_view("exit 1"),
                 std::string_view("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"),
             }) {
            EXPECT_NE(script.find(part), std::string::npos) << c.id << ": " << part;
        }
        // Both sides are booleans, so the check works in both directions: the obs script has to
        // lack the limit just as the other three have to carry it.
        EXPECT_EQ(script.find("-MaximumRedirection 10") != std::string::npos, c.redirects_limited) << c.id;
        EXPECT_EQ(script.find("$fallbackUrl") != std::string::npos, !c.fallback.empty()) << c.id;
        if (!c.fallback.empty()) {
            EXPECT_NE(script.find(c.fallback), std::string::npos);
        }
        // The installer belongs in the folder that was passed in. A mention of the user's
        // temporary folder would mean that some step works elsewhere.
        EXPECT_EQ(script.find("$env:TEMP"), std::string::npos) << c.id;
    }
    // Ids are compared with their case, so "Aitum" does not find the row "aitum". An unknown id
    // gives a null pointer, which a caller has to check before using the row.
    EXPECT_EQ(installer_row("Aitum"), nullptr);
    EXPECT_EQ(installer_row(""), nullptr);
}

TEST(StreamingInstallers, OutcomesAndLogs) {
    struct Case {
        std::string_view id;
        platform::FakeAnswer answer;
        // A successful install carries no value, so the comparison below writes it as "null".
        std::string result;  // "null" or the error
    };
    // On exit code 0 the output is ignored. On exit code 1 the error text follows the row's own
    // prefix unchanged, line ending included, apart from bytes that are not UTF-8. When PowerShell
    // cannot be started at all, the prefix names PowerShell instead of the installer.
    const Case cases[] = {
        {"obs", platform::FakeAnswer::exit(0, "ignored"), "null"},
        {"obs", platform::FakeAnswer::exit(1, "", "The downloaded installer is not signed by Open Broadcast Software"),
         "OBS Installer failed: The downloaded installer is not signed by Open Broadcast Software"},
        {"streamlabs", platform::FakeAnswer::exit(1, "", "File was not downloaded\r\n"),
         "Streamlabs Installer failed: File was not downloaded\r\n"},
        {"aitum", platform::FakeAnswer::exit(1, "", "bad \xFF"), "Plugin installation failed: bad \xEF\xBF\xBD"},
        {"streamelements",
         platform::FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                       "powershell is not available on this system"),
         "Failed to execute powershell: powershell is not available on this system"},
    };
    for (const auto& c : cases) {
        Fakes fakes;
        fakes.runner.on(platform::program_is("powershell"), c.answer);
        std::expected<void, std::string> result;
        // The two programs have functions of their own. The remaining ids in the table, aitum and
        // streamelements, are plugins and go through the function that takes an id.
        if (c.id == "obs") {
            result = install_obs(fakes.context());
        } else if (c.id == "streamlabs") {
            result = install_streamlabs(fakes.context());
        } else {
            result = install_obs_plugin(fakes.context(), c.id);
        }
        EXPECT_EQ(result ? std::string("null") : result.error(), c.result) << c.id;
        const auto calls = fakes.runner.invocations();
        ASSERT_EQ(calls.size(), 1u);
        const auto argv = calls[0].argv();
        // Six fixed arguments and then the script at index 6. This has to hold before the range
        // begin() to begin() + 6 and argv[6] are used below.
        ASSERT_EQ(argv.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
                  (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                            "-Command"}));
        // A fresh folder per install under the program's data folder.
        EXPECT_NE(argv[6].find("$folder = 'C:\\ProgramData\\OrvaneZuzud\\downloads\\" + std::string(c.id) + "_"),
                  std::string::npos);
        // One log line per install, made of the row's text followed directly by the complete
        // script, so the log shows exactly what was run.
        ASSERT_EQ(fakes.logs.size(), 1u);
        EXPECT_EQ(fakes.logs[0], std::string(installer_row(c.id)->log_text) + argv[6]);
    }
    // A lookup that failed and a folder without a drive, "ProgramData", have to end in the same
    // way: with the same message and without PowerShell being started.
    for (std::optional<std::string> unknown :
         {std::optional<std::string>(), std::optional<std::string>("ProgramData")}) {
        Fakes fakes;
        fakes.program_data = unknown;
        EXPECT_EQ(install_obs(fakes.context()),
                  std::unexpected(std::string("OBS Installer failed: The ProgramData folder is unknown.")));
        EXPECT_TRUE(fakes.runner.invocations().empty());
    }
    // "obs" has an installer row but is no plugin, so finding a row is not enough for
    // install_obs_plugin. Both refusals come before anything is run or logged, as the last two
    // checks show.
    Fakes fakes;
    EXPECT_EQ(install_obs_plugin(fakes.context(), "Aitum"), std::unexpected(std::string("Unknown plugin: Aitum")));
    EXPECT_EQ(install_obs_plugin(fakes.context(), "obs"), std::unexpected(std::string("Unknown plugin: obs")));
    EXPECT_TRUE(fakes.runner.invocations().empty());
    EXPECT_TRUE(fakes.logs.empty());
}

}  // namespace
}  // namespace od::games
