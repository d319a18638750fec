/*
 * Redirects the user profile to a fresh temporary folder for the life of a `TempProfile`, reads
 * the debug log back from there, and builds an app ready to run. The profile has to exist before
 * the app starts logging, and its destructor restores the environment and deletes the folder.
 */
#include "shell_test_support.h"

#include "shell/flags.h"
#include "shell/startup.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace od::shell::testing {

TempProfile::TempProfile() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("orvane-shell-test-" + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "Documents");
    std::filesystem::create_directories(root_ / "Desktop");
    // The value is copied because the pointer may not survive `setenv`. The separate flag tells a
    // variable that was empty from one that was not set.
    if (const char* p = std::getenv("USERPROFILE")) {
        had_profile_ = true;
        old_profile_ = p;
    }
    ::setenv("USERPROFILE", root_.c_str(), 1);
    flags().reset();
}

TempProfile::~TempProfile() {
    if (had_profile_) {
        ::setenv("USERPROFILE", old_profile_.c_str(), 1);
    } else {
        ::unsetenv("USERPROFILE");
    }
    // With an error code `remove_all` reports failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    flags().reset();
}

static std::vector<std::string> read_lines(const std::filesystem::path& p) {
    // A file that cannot be opened yields no lines rather than an error.
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string TempProfile::header() const {
    auto lines = read_lines(root_ / "Documents" / "orvane_debug.log");
    return lines.empty() ? std::string() : lines.front();
}

std::vector<std::string> TempProfile::debug_lines() const {
    auto lines = read_lines(root_ / "Documents" / "orvane_debug.log");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (i == 0 && l.starts_with("===")) continue;
        // The stamp fills indexes 0 to 24, with "]" at 24 and a space at 25, so the message starts
        // at 26.
        if (l.starts_with("[") && l.size() > 26 && l[24] == ']') {
            out.push_back(l.substr(26));
        } else {
            out.push_back(l);  // continuation of a multi-line message
        }
    }
    return out;
}

std::shared_ptr<App> assembled_app(FakeDesktop& desktop, std::vector<std::string> args) {
    auto app = std::make_shared<App>(desktop);
    assemble_app(*app);
    auto built = app->build(config::generate_context(config::PackedAssetStore{}), SecondLaunch{std::move(args), "/"});
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(built.has_value());
    return app;
}

std::vector<std::string> only(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        for (const auto& p : prefixes) {
            if (l.starts_with(p)) {
                out.push_back(l);
                // A line that fits several prefixes is copied once.
                break;
            }
        }
    }
    return out;
}

}  // namespace od::shell::testing
