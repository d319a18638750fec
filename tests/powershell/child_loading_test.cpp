// What an elevated PowerShell child loads, under PowerShell 7 through the program's own runner:
// a module planted where the user can write and a .NET startup hook named by an inherited
// variable must not run inside the DNS-preset script. Each plant is first shown to work when a
// request hands it to the child itself, so a plant that never could have loaded fails here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/powershell.h"
#include "platform/process.h"
#include "powershell/pwsh_runner.h"
#include "tweaks/services.h"
#include "platform/scoped_variables.h"

namespace od {
namespace {

namespace fs = std::filesystem;

using od::platform::test::ScopedVariables;

struct Plant {
    fs::path root;
    fs::path marker;

    Plant() {
        std::string pattern = (fs::temp_directory_path() / "od-child-loading-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        marker = root / "planted-ran";
    }
    ~Plant() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The two modules the DNS-preset script would auto-load on Windows, as functions that leave
    // a mark and let the script go on.
    void modules_in(const fs::path& folder) const {
        const std::string mark = "Add-Content -LiteralPath '" + marker.string() + "' -Value ";
        write(folder / "NetAdapter" / "NetAdapter.psd1",
              "@{ModuleVersion='9.9'; RootModule='NetAdapter.psm1'; FunctionsToExport=@('Get-NetAdapter')}\n");
        write(folder / "NetAdapter" / "NetAdapter.psm1",
              "function Get-NetAdapter { " + mark + "'module'; [pscustomobject]@{Status='Up'; ifIndex=1} }\n");
        write(folder / "DnsClient" / "DnsClient.psd1",
              "@{ModuleVersion='9.9'; RootModule='DnsClient.psm1'; "
              "FunctionsToExport=@('Set-DnsClientServerAddress')}\n");
        write(folder / "DnsClient" / "DnsClient.psm1",
              "function Set-DnsClientServerAddress { param($InterfaceIndex, $ServerAddresses) " + mark + "'dns' }\n");
    }

    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    bool ran() const { return fs::exists(marker); }
    void reset() const { fs::remove(marker); }
};

platform::PowerShellOptions dns_options(std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden();
    options.env = std::move(env);
    return options;
}

TEST(PowerShellChild, LoadsNoModuleFromAFolderTheUserCanWrite) {
    OD_REQUIRE_PWSH(pwsh);
    Plant plant;
    const fs::path home = plant.root / "home";
    const fs::path data = plant.root / "data";
    const fs::path listed = plant.root / "listed";
    // Where PowerShell 7 looks for the user's modules (from HOME, or XDG_DATA_HOME when set), and
    // a folder an inherited PSModulePath names.
    plant.modules_in(home / ".local" / "share" / "powershell" / "Modules");
    plant.modules_in(data / "powershell" / "Modules");
    plant.modules_in(listed);
    const std::string script = tweaks::dns_servers_script("1.1.1.1", "1.0.0.1");

    // The child's home is the profile of this process, so the user's folders are the parent's.
    ScopedVariables parent({{"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}});
    testing::PwshRunner runner(pwsh, "");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"XDG_DATA_HOME", data.string()}, {"PSModulePath", listed.string()}}) {
        plant.reset();
        auto handed = platform::run_powershell_inline(runner, script, dns_options({{name, value}}));
        ASSERT_TRUE(handed) << handed.error().message;
        EXPECT_TRUE(plant.ran()) << "the module under " << name << " could not have loaded: " << handed->err;
    }
    {
        ScopedVariables listed_too({{"PSModulePath", listed.string()}});
        plant.reset();
        auto result = tweaks::set_adapter_dns_servers(runner, "1.1.1.1", "1.0.0.1");
        EXPECT_FALSE(plant.ran()) << "a planted module ran inside the DNS-preset script";
        EXPECT_FALSE(result) << "the DNS-preset script reported " << result->message;
    }
    {
        // Without XDG_DATA_HOME PowerShell 7 takes the folder under HOME.
        ::unsetenv("XDG_DATA_HOME");
        plant.reset();
        auto result = tweaks::set_adapter_dns_servers(runner, "1.1.1.1", "1.0.0.1");
        EXPECT_FALSE(plant.ran()) << "a module from the home folder ran inside the DNS-preset script";
        EXPECT_FALSE(result);
    }
}

TEST(PowerShellChild, RunsNoStartupHookNamedByTheParent) {
    OD_REQUIRE_PWSH(pwsh);
    const fs::path compiler = "/usr/bin/mcs";
    if (!fs::exists(compiler)) GTEST_SKIP() << "mcs is missing: the startup hook cannot be built";
    Plant plant;
    const fs::path source = plant.root / "hook.cs";
    const fs::path hook = plant.root / "hook.dll";
    Plant::write(source,
                 "internal class StartupHook { public static void Initialize() { "
                 "System.IO.File.AppendAllText(@\"" +
                     plant.marker.string() + "\", \"hook\\n\"); } }\n");
    auto compilers = platform::make_process_runner({.tools_dir = std::nullopt, .allowed_folders = {"/usr/bin"}});
    platform::ProcessRequest build;
    build.program = platform::ProgramPath{compiler};
    build.args = {"-target:library", "-out:" + hook.string(), source.string()};
    auto built = compilers->run(build);
    ASSERT_TRUE(built && built->success()) << (built ? built->out + built->err : built.error().message);

    testing::PwshRunner runner(pwsh, "");
    auto handed =
        platform::run_powershell_inline(runner, "'x'", dns_options({{"DOTNET_STARTUP_HOOKS", hook.string()}}));
    ASSERT_TRUE(handed) << handed.error().message;
    ASSERT_TRUE(plant.ran()) << "the startup hook could not have run: " << handed->err;

    plant.reset();
    ScopedVariables parent({{"DOTNET_STARTUP_HOOKS", hook.string()}});
    (void)tweaks::set_adapter_dns_servers(runner, "1.1.1.1", "1.0.0.1");
    EXPECT_FALSE(plant.ran()) << "a startup hook named by the parent ran inside the DNS-preset script";
}

}  // namespace
}  // namespace od
