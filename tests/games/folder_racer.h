#pragma once
// Another program of the same user racing a change under one of its folders: it swaps the folder
// with a link to a stand-in for a system folder (C:\Windows\System32 on the simulated drive), as
// one atomic exchange, either blindly in a loop or the moment something is created in the folder
// (inotify on the folder, which follows it wherever it is renamed). After each round the link is
// taken away again and the system folder is compared with what it held: any change there is a
// write that left the folder.
//
// The outcome asked of a change is the same however the threads are scheduled: nothing ever
// lands in the system folder. Rounds are counted, never timed.

#include <filesystem>
#include <functional>
#include <string>

namespace od::games::testing {

struct RaceOutcome {
    int rounds = 0;
    int swapped = 0;    // rounds in which the racer had the link in place at least once
    int outside = 0;    // rounds after which the system folder had changed
    int succeeded = 0;  // rounds whose change answered success
};

// Where a racing test's drive folder goes: memory-backed when the system has such a folder.
std::filesystem::path racing_folder();

class FolderRacer {
public:
    // `folder`: the folder the change acts in (a host path); `victim`: the stand-in for the
    // system folder, made with one entry `sentinel`: a file holding "system", or with
    // `sentinel_folder` a folder holding such a file named "data" (for changes that move folders).
    FolderRacer(std::filesystem::path folder, std::filesystem::path victim, std::string sentinel,
                bool sentinel_folder = false);

    // Each round: `reset` puts the folder in its starting state, then `change` runs while the
    // racer swaps; `change` answers whether it succeeded.
    RaceOutcome blind(int rounds, const std::function<void()>& reset, const std::function<bool()>& change);
    RaceOutcome watcher(int rounds, const std::function<void()>& reset, const std::function<bool()>& change);

private:
    RaceOutcome run(int rounds, bool watch, const std::function<void()>& reset, const std::function<bool()>& change);
    bool victim_changed() const;
    void restore_victim() const;

    std::filesystem::path folder_;
    std::filesystem::path link_;  // beside the folder: the link that is swapped in
    std::filesystem::path victim_;
    std::string sentinel_;
    bool sentinel_folder_;
};

}  // namespace od::games::testing
