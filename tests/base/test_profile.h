/*
 * Swaps an environment variable for the length of a scope: the constructor creates the folder and
 * then redirects the variable, the destructor restores it and deletes the folder with all its
 * content. The variable belongs to the whole process, so objects that overlap must be destroyed in
 * reverse order of creation.
 */
#pragma once
// A throw-away user profile folder for tests of the debug and crash logs: USERPROFILE points at a
// fresh temporary folder (with Documents and Desktop unless asked otherwise) while the object
// lives.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace od::testing {

class TestProfile {
public:
    explicit TestProfile(bool with_documents = true, bool with_desktop = true) {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("od_base_profile_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        if (with_documents) std::filesystem::create_directory(root_ / "Documents");
        if (with_desktop) std::filesystem::create_directory(root_ / "Desktop");
        // Copied because setenv may invalidate the pointer from getenv. Staying nullopt records
        // that the variable was unset, which differs from being empty.
        if (const char* old = std::getenv("USERPROFILE")) previous_ = old;
        ::setenv("USERPROFILE", root_.c_str(), 1);
    }
    ~TestProfile() {
        if (previous_)
            ::setenv("USERPROFILE", previous_->c_str(), 1);
        else
            ::unsetenv("USERPROFILE");
        // With an error code the removal does not throw on a file system error, which in a
        // destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would restore the variable and delete the folder a second time.
    TestProfile(const TestProfile&) = delete;
    TestProfile& operator=(const TestProfile&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path debug_log() const { return root_ / "Documents" / "orvane_debug.log"; }
    std::filesystem::path crash_log() const { return root_ / "Desktop" / "orvane_crash.log"; }

    // A file that does not exist reads as an empty string.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
};

}  // namespace od::testing
