/*
 * Lets start-up tests run against scripted processes, folders and file data while the few real
 * files stay in a temporary folder. A test fills the fakes and passes Fixture's context to the
 * code under test, whose callbacks then read the fixture's clock and count its refreshes. The
 * context refers to the fixture, which therefore has to outlive it. The free functions read and
 * write test files, find arguments and build autorun entries.
 */
#pragma once
// A start-up context on the platform fakes, with the private folders of its script runs in a test
// folder.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include "maintenance/autoruns.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/file_fixture.h"

namespace od::maintenance::testing {

// Returns the argument after the first match. A missing name and a name in last place both give an
// empty text.
inline std::string arg_after(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return {};
}

inline std::string slurp(const std::filesystem::path& path) { return platform::file_fixture::read_file(path); }

// Creates missing parent folders and replaces earlier contents. The stream is a temporary, so the
// file is flushed and closed before the function returns.
inline void spit(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A folder that cannot be opened gives an empty list, so an empty result does not prove that the
// folder exists. Names are sorted because directory order is unspecified.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The folder comes first because temp and folders are initialised from it.
struct Fixture {
    platform::file_fixture::TempDir dir;
    std::filesystem::path temp = dir.path() / "tmp";
    platform::FakeProcessRunner runner;
    platform::FakeEnvironment environment{{{"ProgramData", "C:\\ProgramData"}}};
    platform::FakeFolders folders{dir.path() / "known"};
    platform::FakeRecycleBin bin;
    platform::FakeFileMetadata files;
    // Stays fixed until a test changes it; a context already handed out sees the change.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    int refreshes = 0;

    Fixture() {
        std::filesystem::create_directories(temp);
        folders.set(platform::KnownFolder::startup, "C:\\Users\\u\\Start Menu\\Programs\\Startup");
    }

    AutorunsContext context() {
        AutorunsContext c{runner,
                          environment,
                          folders,
                          bin,
                          files,
                          [this](std::string_view stem) { return platform::PrivateDir::create_in(temp, stem); },
                          [this] { return now; },
                          {}};
        // Stands in for the collector: it counts the call and succeeds without looking at the
        // entries.
        c.refresh_collector = [this](const std::vector<AutorunEntry>&) -> std::expected<void, std::string> {
            ++refreshes;
            return {};
        };
        return c;
    }
};

// The id is origin, bar and name, such as "HKCU\Run|Tool". exe_path is left for the caller to set.
inline AutorunEntry registry_entry(std::string origin, std::string hive, std::string key, std::string name) {
    AutorunEntry e;
    e.origin = origin;
    e.id = origin + "|" + name;
    e.kind = "registry";
    e.hive = hive;
    e.origin_path = hive + "\\" + key;
    e.name = name;
    e.command = "C:\\App\\app.exe";
    e.status = "enabled";
    return e;
}

inline AutorunEntry hkcu_run(std::string name) {
    return registry_entry("HKCU\\Run", "HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", std::move(name));
}

// For a folder entry the command is the path itself, and the name is its last part.
inline AutorunEntry folder_entry(std::string path) {
    AutorunEntry e;
    e.origin = "Startup (user)";
    e.kind = "folder";
    e.command = path;
    e.name = platform::winpath::file_name(path);
    e.id = e.origin + "|" + e.name;
    e.status = "enabled";
    return e;
}

}  // namespace od::maintenance::testing
