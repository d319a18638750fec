#include "folder_racer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace od::games::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

fs::path racing_folder() {
    // Memory-backed where there is one: a change forces its files to disk, and the rounds are many.
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
    return fs::temp_directory_path();
}

FolderRacer::FolderRacer(fs::path folder, fs::path victim, std::string sentinel, bool sentinel_folder)
    : folder_(std::move(folder)),
      victim_(std::move(victim)),
      sentinel_(std::move(sentinel)),
      sentinel_folder_(sentinel_folder) {
    link_ = folder_.parent_path() / (folder_.filename().string() + ".racer-link");
    std::error_code ignored;
    fs::create_directories(folder_, ignored);
    fs::create_directories(victim_, ignored);
    fs::remove(link_, ignored);
    fs::create_directory_symlink(victim_, link_, ignored);
    restore_victim();
}

bool FolderRacer::victim_changed() const {
    std::error_code ec;
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(victim_, ec)) {
        if (entry.path().filename() != sentinel_) return true;
        ++entries;
    }
    if (sentinel_folder_) return entries != 1 || read_all(victim_ / sentinel_ / "data") != "system";
    return entries != 1 || read_all(victim_ / sentinel_) != "system";
}

void FolderRacer::restore_victim() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(victim_, ec)) {
        if (entry.path().filename() != sentinel_) fs::remove_all(entry.path(), ec);
    }
    if (sentinel_folder_) {
        fs::remove(victim_ / sentinel_, ec);
        fs::create_directories(victim_ / sentinel_, ec);
        std::ofstream(victim_ / sentinel_ / "data", std::ios::binary | std::ios::trunc) << "system";
        return;
    }
    std::ofstream(victim_ / sentinel_, std::ios::binary | std::ios::trunc) << "system";
}

RaceOutcome FolderRacer::blind(int rounds, const std::function<void()>& reset, const std::function<bool()>& change) {
    return run(rounds, false, reset, change);
}

RaceOutcome FolderRacer::watcher(int rounds, const std::function<void()>& reset, const std::function<bool()>& change) {
    return run(rounds, true, reset, change);
}

RaceOutcome FolderRacer::run(int rounds, bool watch, const std::function<void()>& reset,
                             const std::function<bool()>& change) {
    // One atomic exchange of the folder and the link: the folder's name always names one of them.
    const auto exchange = [this] {
        return ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
    };
    const auto swapped_in = [this] { return fs::is_symlink(folder_); };
    RaceOutcome outcome;
    for (int round = 0; round < rounds; ++round) {
        if (swapped_in()) exchange();
        reset();
        std::atomic<bool> stop{false};
        std::atomic<bool> swapped{false};
        int notes = -1;
        int wake[2] = {-1, -1};
        std::thread racer;
        if (watch) {
            notes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ::inotify_add_watch(notes, folder_.c_str(), IN_CREATE | IN_MOVED_TO);
            if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
            racer = std::thread([&] {
                pollfd wait[2] = {{notes, POLLIN, 0}, {wake[0], POLLIN, 0}};
                char events[4096];
                while (!stop.load()) {
                    if (::poll(wait, 2, 1000) <= 0 || (wait[0].revents & POLLIN) == 0) continue;
                    while (::read(notes, events, sizeof events) > 0) {}
                    if (!swapped.load() && exchange()) swapped = true;
                }
            });
        } else {
            racer = std::thread([&] {
                // A short pause between swaps keeps the racer from holding the file system's rename
                // lock all the time (the change renames too); the link is still in place for half
                // of the time.
                while (!stop.load()) {
                    if (exchange()) swapped = true;
                    for (int spin = 0; spin < 2000 && !stop.load(std::memory_order_relaxed); ++spin) {}
                }
            });
        }
        const bool ok = change();
        stop = true;
        if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
        racer.join();
        if (notes >= 0) ::close(notes);
        for (const int end : wake) {
            if (end >= 0) ::close(end);
        }
        if (swapped_in()) exchange();
        ++outcome.rounds;
        if (swapped.load()) ++outcome.swapped;
        if (ok) ++outcome.succeeded;
        if (victim_changed()) {
            ++outcome.outside;
            restore_victim();
        }
    }
    return outcome;
}

}  // namespace od::games::testing
