/*
 * Gives a test a throw-away folder with a copied sidecar program, and starts, inspects and kills
 * processes through fork() and /proc. The folder and the process helpers share no state: a test
 * passes the copied program's path and a process id between them. The mode, launches and arguments
 * files sit beside the copy, which need not be the root. start_orphan forks twice, gets the
 * grandchild's id through a pipe and returns once /proc shows the program running; end_orphan
 * makes the same image check before it kills.
 */
#include "sidecar_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // With an error code a failed removal is dropped; a destructor that throws would end the test
    // program.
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
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // 0.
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
    // In "42 (a b) S 1" the last parenthesis is followed by a blank, so the state letter stands
    // two places after it.
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

namespace {

std::optional<std::filesystem::path> image_of(std::uint32_t pid) {
    std::error_code ec;
    auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return image;
}

}  // namespace

std::optional<std::uint32_t> start_orphan(const std::filesystem::path& program, const std::filesystem::path& folder,
                                          std::optional<std::uint32_t> uid) {
    int fds[2];
    // Close-on-exec drops the orphan's pipe ends when it becomes the program.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Only async-signal-safe calls after fork(): the test process has other threads.
    const char* path = program.c_str();
    const char* dir = folder.c_str();
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            if (::chdir(dir) != 0) ::_exit(126);
            // The user goes last: after setuid() the process may no longer change its groups.
            if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(125);
            ::execl(path, path, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(fds[1], &orphan, sizeof orphan);
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t orphan = -1;
    // A short read means the go-between ended without reporting; a failed second fork arrives as
    // -1 and is caught below.
    const bool told = middle > 0 && ::read(fds[0], &orphan, sizeof orphan) == static_cast<ssize_t>(sizeof orphan);
    ::close(fds[0]);
    if (middle > 0) ::waitpid(middle, nullptr, 0);
    if (!told || orphan <= 0) return std::nullopt;
    const auto pid = static_cast<std::uint32_t>(orphan);
    // Until it runs the program (a failed switch of user ends it instead).
    std::error_code ec;
    // /proc gives the resolved path, so links in the given one must be resolved before comparing.
    const auto running = std::filesystem::canonical(program, ec);
    const auto runs_it = [&] { return image_of(pid) == running; };
    // The image is read again after the wait, because a dead process also ends it.
    if (!wait_until([&] { return runs_it() || !process_alive(pid); }, std::chrono::seconds(10)) || !runs_it()) {
        return std::nullopt;
    }
    return pid;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    std::uint32_t parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

void end_orphan(std::uint32_t pid, const std::filesystem::path& program) {
    std::error_code ec;
    // If the process is gone, image_of gives nullopt, which equals no path, and nothing is killed.
    if (image_of(pid) == std::filesystem::canonical(program, ec)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace od::hardware::test
