#pragma once
// A games context over a real temporary folder standing for drive C (the Linux stand-in of the
// file system), with the fake registry, process names and clock, and the simulated user "ann".

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "games/games_context.h"
#include "games/games_system.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/file_system.h"

namespace od::games::testing {

class TempFolder {
public:
    // Below `base`, the system's temporary folder when empty.
    explicit TempFolder(const std::filesystem::path& base = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Counts the snapshots the features take.
class CountingProcessList : public platform::FakeProcessList {
public:
    std::expected<std::vector<platform::ProcessEntry>, platform::OsError> snapshot(std::size_t limit) override {
        ++snapshots;
        return FakeProcessList::snapshot(limit);
    }
    int snapshots = 0;
};

struct GamesRig {
    TempFolder drive;
    std::unique_ptr<platform::WritableFileSystem> mapped;
    platform::WritableFileSystem* files = nullptr;  // mapped unless a test wraps it
    platform::FakeRegistry registry;
    platform::FakeProcessRunner runner;
    CountingProcessList processes;
    std::unique_ptr<FixedEnvironment> environment;
    platform::FakeClock clock;
    std::vector<std::string> log;

    explicit GamesRig(bool with_local_app_data = true, const std::filesystem::path& base = {});
    GamesContext context();
    // The host path of a drive path (for checking what moved).
    std::filesystem::path host(std::string_view windows_path) const;
    void folder(std::string_view windows_path);
    void file(std::string_view windows_path, std::string_view bytes = "x");
};

inline constexpr std::string_view kLocal = "C:\\Users\\ann\\AppData\\Local";

}  // namespace od::games::testing
