#pragma once
// Shared pieces of the shell tests: a temporary user profile (so the debug and crash logs land in
// a folder the test owns), reading the debug log back without its time stamps, and an application
// assembled on the recording fake the way start-up assembles it.

#include "shell/app.h"
#include "shell/fake/fake_desktop.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace od::shell::testing {

class TempProfile {
public:
    TempProfile();
    ~TempProfile();
    const std::filesystem::path& root() const { return root_; }
    // The debug log's lines after the header, without "[time] ".
    std::vector<std::string> debug_lines() const;
    std::string header() const;

private:
    std::filesystem::path root_;
    std::string old_profile_;
    bool had_profile_ = false;
};

// App on the fake with the state, services and handlers of start-up, and the given config.
std::shared_ptr<App> assembled_app(FakeDesktop& desktop, std::vector<std::string> args = {"/opt/orvane/orvanesuite"});

// Lines of `lines` that start with one of the prefixes, in order.
std::vector<std::string> only(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes);

}  // namespace od::shell::testing
