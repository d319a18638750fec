#include "sidecar_folder.h"

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace od::hardware::test {

std::filesystem::path fake_sidecar_program() { return OD_FAKE_SIDECAR; }
std::filesystem::path real_sidecar_program() { return OD_REAL_SIDECAR; }

SidecarFolder::SidecarFolder(const std::filesystem::path& program, const std::filesystem::path& relative) {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("od-kelvix-test-" + std::to_string(rd()) + std::to_string(rd()));
    program_ = root_ / relative;
    std::filesystem::create_directories(program_.parent_path());
    std::filesystem::copy_file(program, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

SidecarFolder::~SidecarFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void SidecarFolder::set_mode(const std::string& mode) const {
    std::ofstream(program_.parent_path() / "mode") << mode << '\n';
}

std::vector<std::uint32_t> SidecarFolder::launches() const {
    std::vector<std::uint32_t> out;
    std::ifstream in(program_.parent_path() / "launches");
    for (std::uint32_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

std::vector<std::string> SidecarFolder::arguments() const {
    std::vector<std::string> out;
    std::ifstream in(program_.parent_path() / "arguments");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool process_alive(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state follows the command name, which is in parentheses and may hold blanks.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace od::hardware::test
