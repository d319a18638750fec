/*
 * Gives a test its own temporary folder, command services built on fakes, and a shell to call them
 * through. The Harness constructor fills the services, the test may then change them, and start()
 * registers the commands, moves the table into a dispatcher and points the shell's data folder
 * into the temporary one. The shell pointer is null until start() has run, but the folder paths
 * work from construction, so a settings file can be written before or after it.
 */
#pragma once
// The assistant's commands on a fake shell whose data folder is a fresh temporary folder, with the
// fake data protection and whatever chat service and recogniser a test gives.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "assistant/assistant_commands.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/data_protection_fake.h"
#include "platform/fake/process_fake.h"

namespace od::assistant::test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "od-assistant-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // With an error_code a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A missing file reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Harness {
    // Declared first and so destroyed last, after the shell and the dispatcher.
    TempFolder temp;
    std::shared_ptr<platform::FakeDataProtection> protection = std::make_shared<platform::FakeDataProtection>();
    std::shared_ptr<platform::FakeProcessRunner> processes = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<AssistantServices> services = std::make_shared<AssistantServices>();
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;

    Harness() {
        services->protection = protection;
        services->processes = processes;
        services->chat.make_client = [] { return platform::make_http_client(); };
    }
    // Builds the table; services may be changed up to here.
    commands::fake::FakeShell& start() {
        commands::CommandTable table;
        auto added = register_assistant_commands(table, services);
        if (!added) throw std::runtime_error(added.error());
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
        shell->app().set_app_data_dir(data_dir());
        return *shell;
    }
    std::filesystem::path data_dir() const { return temp.path() / "roaming" / "com.orvanesuite.app"; }
    std::filesystem::path config_file() const { return data_dir() / "tessly-ai.json"; }
};

}  // namespace od::assistant::test
