// The Win32 process list: processes are found by the file of their image, and ending leftovers
// ends the processes of that file whose parent has ended, none of a copy of it with the same name
// and none whose parent runs. The children are copies of this test program, started with its
// --od-sleep switch, orphans through its --od-orphan switch (process_win_test.cpp).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_list.h"
#include "platform_windows/win_system.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path own_program() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return fs::path(std::wstring(buffer, n));
}

class WinProcessList : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("od-process-list-" + std::to_string(rd()));
        fs::create_directories(root / "ours");
        fs::create_directories(root / "other");
        ours = root / "ours" / "kelvix.exe";
        other = root / "other" / "kelvix.exe";
        fs::copy_file(own_program(), ours);
        fs::copy_file(own_program(), other);
    }
    void TearDown() override {
        for (HANDLE orphan : orphans) {
            TerminateProcess(orphan, 1);
            WaitForSingleObject(orphan, 5000);
            CloseHandle(orphan);
        }
        for (auto& child : children) {
            if (child) {
                (void)child->kill();
                (void)child->wait();
            }
        }
        children.clear();
        std::error_code ec;
        for (int i = 0; i < 50 && fs::exists(root, ec); ++i) {
            fs::remove_all(root, ec);
            if (ec) std::this_thread::sleep_for(100ms);
        }
    }
    ChildProcess* start(const fs::path& program, std::vector<std::string> args = {"--od-sleep"}) {
        ProcessRequest request;
        request.program = ProgramPath{program};
        request.args = std::move(args);
        auto child = runner->spawn_piped(request);
        EXPECT_TRUE(child) << child.error().text();
        if (!child) return nullptr;
        children.push_back(std::move(*child));
        return children.back().get();
    }

    // Starts `program` through a go-between that ends at once; gives a handle to the orphan.
    HANDLE start_orphan(const fs::path& program) {
        const fs::path pid_file = root / ("orphan-" + std::to_string(orphans.size()) + ".txt");
        ChildProcess* between = start(own_program(), {"--od-orphan", program.string(), pid_file.string()});
        if (between == nullptr) return nullptr;
        const auto code = between->wait();
        EXPECT_TRUE(code && *code == 0);
        DWORD pid = 0;
        std::ifstream(pid_file) >> pid;
        HANDLE orphan = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        EXPECT_NE(orphan, nullptr) << pid;
        if (orphan != nullptr) orphans.push_back(orphan);
        return orphan;
    }

    fs::path root, ours, other;
    std::vector<HANDLE> orphans;
    std::unique_ptr<ProcessRunner> runner = make_process_runner();
    std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(WinProcessList, EndsTheLeftoversOfOneFileOnly) {
    HANDLE leftover = start_orphan(ours);
    HANDLE copy_leftover = start_orphan(other);
    ChildProcess* with_parent = start(ours);
    ASSERT_TRUE(leftover && copy_leftover && with_parent);

    auto list = default_process_list();
    auto running = list->list();
    ASSERT_TRUE(running) << running.error().text();
    const auto found = [&](std::uint32_t pid) {
        return std::any_of(running->begin(), running->end(),
                           [&](const RunningProcess& p) { return p.pid == pid && p.image.filename() == "kelvix.exe"; });
    };
    EXPECT_TRUE(found(GetProcessId(leftover)));
    EXPECT_TRUE(found(GetProcessId(copy_leftover)));
    EXPECT_TRUE(found(with_parent->pid()));

    // Another spelling of the same file.
    fs::path spelled = ours.parent_path() / "KELVIX.EXE";
    auto gone = list->end_leftovers(spelled, 1);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_EQ(*gone, (std::vector<std::uint32_t>{GetProcessId(leftover)}));
    ASSERT_EQ(WaitForSingleObject(leftover, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(leftover, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(WaitForSingleObject(copy_leftover, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a copy's process was ended";
    auto still = with_parent->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "a process with a parent was ended";
}

TEST_F(WinProcessList, EndsWhatRunsInsideAFolderAndNothingBesideIt) {
    // "ours2" starts with the folder's name but is another folder.
    fs::create_directories(root / "ours2" / "bin");
    const fs::path beside = root / "ours2" / "bin" / "tool.exe";
    fs::copy_file(own_program(), beside);
    fs::create_directories(root / "ours" / "bin");
    const fs::path deeper = root / "ours" / "bin" / "tool.exe";
    fs::copy_file(own_program(), deeper);
    ChildProcess* inside = start(deeper);
    ChildProcess* outside = start(beside);
    ASSERT_TRUE(inside && outside);

    auto gone = default_process_list()->end_in_folder(root / "OURS", 1);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_EQ(*gone, (std::vector<std::uint32_t>{inside->pid()}));
    auto still = outside->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "a process beside the folder was ended";
    EXPECT_FALSE(default_process_list()->end_in_folder(root / "missing", 1));
}

// The forced removal opens the folder once as itself: a link in its place is refused, the held
// folder is the one its identity and final path name, and it cannot be renamed away meanwhile.
TEST_F(WinProcessList, HoldsAFolderAsItselfAndRefusesALinkInItsPlace) {
    fs::create_directories(root / "ours" / "bin");
    fs::create_directories(root / "system" / "bin");
    const fs::path victim = root / "system" / "bin" / "tool.exe";
    fs::copy_file(own_program(), victim);
    auto list = default_process_list();

    auto held = list->hold_folder(root / "OURS");
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_TRUE((*held)->is(root / "ours"));
    EXPECT_FALSE((*held)->is(root / "system"));
    EXPECT_EQ((*held)->final_path().filename(), fs::path("ours"));
    if (test::running_under_wine()) {
        // Wine renames a folder whatever its open handles share.
        std::cout << "[ SKIPPED  ] rename of the held folder: Wine does not keep a folder's handles' sharing\n";
    } else {
        EXPECT_FALSE(MoveFileW((root / "ours").c_str(), (root / "moved").c_str())) << "the held folder was renamed";
    }
    held->reset();

    auto file = list->hold_folder(victim);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, kErrorBadFileType);

    // A junction: what any program of the user can put where the folder was.
    const fs::path link = root / "linked";
    if (!test::make_junction(link, root / "system")) {
        std::cout << "[ NOTE     ] this system makes no junctions (error " << GetLastError() << ")\n";
        return;
    }
    ChildProcess* inside = start(victim);
    ASSERT_TRUE(inside);
    auto linked = list->hold_folder(link);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, kErrorAccessDenied) << linked.error().text();
    EXPECT_FALSE(list->end_in_folder(link, 1));
    auto still = inside->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "a process behind the link was ended";
}

TEST_F(WinProcessList, OpensItsOwnChildAndSetsItsPriorityClass) {
    const fs::path game = root / "ours" / "game.exe";
    fs::copy_file(own_program(), game);
    ChildProcess* child = start(game);
    ASSERT_TRUE(child);
    const std::uint32_t pid = child->pid();
    auto list = default_process_list();
    EXPECT_EQ(list->own_pid(), GetCurrentProcessId());

    const auto rows = list->snapshot(2048);
    ASSERT_TRUE(rows) << rows.error().text();
    const auto row = std::find_if(rows->begin(), rows->end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->name, "game.exe");
    EXPECT_LE(list->snapshot(1).value().size(), 1u);

    auto process = list->open(pid, true);
    ASSERT_TRUE(process) << process.error().text();
    const auto path = (*process)->image_path();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(fs::equivalent(fs::path(*path), game)) << *path;
    const auto created = (*process)->creation_time();
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(list->open(pid, false).value()->creation_time(), created);
    EXPECT_EQ((*process)->priority_class(), priority_class::normal);
    const auto critical = (*process)->is_critical();
    if (critical) {
        EXPECT_FALSE(*critical);
    }

    ASSERT_TRUE((*process)->set_priority_class(priority_class::below_normal));
    EXPECT_EQ((*process)->priority_class(), priority_class::below_normal);

    // Opened for query only, the class cannot be set.
    auto reader = list->open(pid, false);
    ASSERT_TRUE(reader);
    EXPECT_FALSE((*reader)->set_priority_class(priority_class::normal));
    EXPECT_FALSE(list->open(0xFFFFFFF0u, false));
}

TEST_F(WinProcessList, AMissingFileIsAnError) {
    auto gone = default_process_list()->end_leftovers(root / "missing" / "kelvix.exe", 1);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found()) << gone.error().text();
}

}  // namespace
}  // namespace od::platform
