// The Win32 process list: processes are found by the file of their image, and ending by file
// ends the processes of that file and none of a copy of it with the same name. The children are
// copies of this test program, started with its --od-sleep switch (process_test.cpp).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/process.h"
#include "platform/process_list.h"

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
    ChildProcess* start(const fs::path& program) {
        ProcessRequest request;
        request.program = ProgramPath{program};
        request.args = {"--od-sleep"};
        auto child = runner->spawn_piped(request);
        EXPECT_TRUE(child) << child.error().text();
        if (!child) return nullptr;
        children.push_back(std::move(*child));
        return children.back().get();
    }

    fs::path root, ours, other;
    std::unique_ptr<ProcessRunner> runner = make_process_runner();
    std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(WinProcessList, EndsTheProcessesOfOneFileOnly) {
    ChildProcess* a = start(ours);
    ChildProcess* b = start(other);
    ASSERT_TRUE(a && b);

    auto list = default_process_list();
    auto running = list->list();
    ASSERT_TRUE(running) << running.error().text();
    const auto found = [&](std::uint32_t pid) {
        return std::any_of(running->begin(), running->end(),
                           [&](const RunningProcess& p) { return p.pid == pid && p.image.filename() == "kelvix.exe"; });
    };
    EXPECT_TRUE(found(a->pid()));
    EXPECT_TRUE(found(b->pid()));

    // Another spelling of the same file.
    fs::path spelled = ours.parent_path() / "KELVIX.EXE";
    auto gone = list->end_by_image(spelled, 1);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_EQ(*gone, (std::vector<std::uint32_t>{a->pid()}));
    auto code = a->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    auto still = b->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value());
}

TEST_F(WinProcessList, AMissingFileIsAnError) {
    auto gone = default_process_list()->end_by_image(root / "missing" / "kelvix.exe", 1);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found()) << gone.error().text();
}

}  // namespace
}  // namespace od::platform
