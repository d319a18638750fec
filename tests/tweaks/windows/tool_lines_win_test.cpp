// The catalogue's command lines through the real cmd.exe, run under Wine by the Linux test tree.
//
// The test program doubles as the planted tool: copied as "reg.exe" into a folder put first on
// the children's PATH, it only leaves a marker beside itself when started under that name, and exits.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/child_environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

constexpr const wchar_t* kMarker = L"planted-reg-ran.txt";

fs::path own_path() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return fs::path(std::wstring(buffer, n));
}

const int planted_exit = [] {
    const fs::path self = own_path();
    if (_wcsicmp(self.filename().c_str(), L"reg.exe") == 0) {
        std::ofstream(self.parent_path() / kMarker) << "ran";
        ExitProcess(0);
    }
    return 0;
}();

// Starts every child with the folder first on its PATH, as on a machine whose PATH holds a folder
// the user can write: children get the system's search path otherwise, whatever this process has.
class PathAheadRunner final : public platform::ProcessRunner {
public:
    PathAheadRunner(std::unique_ptr<platform::ProcessRunner> inner, const fs::path& folder) : inner_(std::move(inner)) {
        auto system = platform::system_child_variables();
        std::string path;
        if (system) {
            for (const auto& [name, value] : *system)
                if (name == "PATH") path = value;
        }
        path_ = platform::path_to_utf8(folder) + ";" + path;
    }
    std::expected<platform::ProcessOutput, platform::ProcessError> run(
        const platform::ProcessRequest& request) override {
        return inner_->run(ahead(request));
    }
    std::expected<std::uint32_t, platform::ProcessError> start_detached(
        const platform::ProcessRequest& request) override {
        return inner_->start_detached(ahead(request));
    }
    std::expected<std::unique_ptr<platform::ChildProcess>, platform::ProcessError> spawn_piped(
        const platform::ProcessRequest& request) override {
        return inner_->spawn_piped(ahead(request));
    }
    std::expected<std::filesystem::path, platform::ProcessError> system_tool_path(
        const platform::SystemTool& tool) const override {
        return inner_->system_tool_path(tool);
    }

private:
    platform::ProcessRequest ahead(platform::ProcessRequest request) const {
        request.env.emplace_back("PATH", path_);
        return request;
    }
    std::unique_ptr<platform::ProcessRunner> inner_;
    std::string path_;
};

TEST(CatalogueToolLines, NeverRunARegExePlantedAheadOnPath) {
    const fs::path folder = fs::temp_directory_path() / ("od_planted_tool_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    fs::copy_file(own_path(), folder / "reg.exe", fs::copy_options::overwrite_existing);
    const fs::path marker = folder / kMarker;
    const std::string key = "Software\\OrvaneZuzudTests\\ToolLines";
    auto runner = std::make_unique<PathAheadRunner>(platform::make_process_runner(), folder);
    auto registry = platform::default_registry();
    {
        // What the lines are kept from: a bare "reg" in a cmd.exe line is the planted copy.
        ASSERT_TRUE(run_hidden_cmd(*runner, "reg query HKCU\\Software"));
        ASSERT_TRUE(fs::exists(marker));
        fs::remove(marker);

        auto added = reg_add_dword(*runner, "HKEY_CURRENT_USER\\" + key, "Planted", 7);
        ASSERT_TRUE(added) << added.error();
        EXPECT_FALSE(fs::exists(marker));
        // The system's reg.exe did the work.
        EXPECT_EQ(read_dword_in_hive(*registry, Hive::current_user, key, "Planted"), 7u);

        auto deleted = reg_delete_value(*runner, "HKEY_CURRENT_USER\\" + key, "Planted");
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(read_dword_in_hive(*registry, Hive::current_user, key, "Planted"), std::nullopt);
    }
    (void)registry->delete_tree(Hive::current_user, "Software\\OrvaneZuzudTests");
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace od::tweaks
