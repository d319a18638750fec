// Each test leaves one script in the capture folder, as a test handing it to a fake runner does;
// the second then fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void leave_script(const std::string& name) {
    const std::filesystem::path folder = std::getenv("OD_POWERSHELL_CAPTURE_DIR");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (name + ".ps1")) << "Write-Output '" << name << "'\n";
}

TEST(Scratch, Passes) { leave_script("passes"); }

TEST(Scratch, Fails) {
    leave_script("fails");
    FAIL() << "failing on purpose";
}

}  // namespace
