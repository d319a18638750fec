#include "shell/win/single_instance.h"

#include "base/text.h"
#include "shell/launch_codec.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace od::shell {
namespace {

using namespace std::chrono_literals;

// A name of this test run only, so that runs and tests never meet.
std::string unique_identifier(std::string_view test) {
    return "od-test-" + std::string(test) + "-" + std::to_string(GetCurrentProcessId());
}

class Received {
public:
    std::function<void(SecondLaunch)> callback() {
        return [this](SecondLaunch launch) {
            std::lock_guard lock(mutex_);
            launches_.push_back(std::move(launch));
            changed_.notify_all();
        };
    }
    // Waits (bounded) for the n-th launch.
    std::optional<SecondLaunch> wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return launches_.size() >= n; })) return std::nullopt;
        return launches_[n - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return launches_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SecondLaunch> launches_;
};

std::wstring own_path() {
    wchar_t path[MAX_PATH]{};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Starts this test program as a second launch and gives its exit code (bounded wait).
std::optional<DWORD> run_second_launch(const std::string& identifier, const std::string& argument,
                                       const std::filesystem::path& working_dir) {
    std::wstring line =
        L"\"" + own_path() + L"\" --od-second-launch " + text::to_wide(identifier) + L" " + text::to_wide(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, working_dir.c_str(), &startup,
                        &info))
        return std::nullopt;
    CloseHandle(info.hThread);
    std::optional<DWORD> code;
    if (WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD c = 0;
        if (GetExitCodeProcess(info.hProcess, &c)) code = c;
    } else {
        TerminateProcess(info.hProcess, 1);
    }
    CloseHandle(info.hProcess);
    return code;
}

TEST(WinSingleInstance, ASecondLaunchHandsItsLinkAndFolderOverAndEnds) {
    const std::string id = unique_identifier("handover");
    Received received;
    auto first = WinSingleInstance::claim(id, SecondLaunch{{"first"}, "C:\\"}, received.callback());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first) << "not the primary instance";

    const auto folder = std::filesystem::temp_directory_path();
    const std::string link = "orvanesuite://auth/callback?code=abc";
    EXPECT_EQ(run_second_launch(id, link, folder), 0u) << "the second launch did not hand over and end";
    auto launch = received.wait(1);
    ASSERT_TRUE(launch);
    ASSERT_EQ(launch->args.size(), 2u);
    EXPECT_EQ(launch->args[1], link);
    auto normal = [](const std::filesystem::path& p) { return (p / "").lexically_normal().wstring(); };
    EXPECT_EQ(normal(launch->working_dir), normal(folder));

    // In the same process too (the mutex is what tells), and a second time: the listener goes on.
    auto again = WinSingleInstance::claim(id, SecondLaunch{{"p", "--hidden"}, "D:\\"}, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again) << "not handed over";
    auto second = received.wait(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->args, (std::vector<std::string>{"p", "--hidden"}));
    EXPECT_EQ(second->working_dir, "D:\\");

    // Once the first instance is gone, the next launch is the primary one.
    first->reset();
    auto next = WinSingleInstance::claim(id, SecondLaunch{{"n"}, "C:\\"}, {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(*next) << "not the primary instance";
}

// A peer that connects to the pipe itself, as any program of the user could.
HANDLE connect_raw(const std::wstring& name) {
    for (int i = 0; i < 200; ++i) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return pipe;
        }
        WaitNamedPipeW(name.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
}

// Whether the listener answered "ok" before it let the peer go.
bool acknowledged(HANDLE pipe) {
    char reply[16]{};
    DWORD got = 0;
    return ReadFile(pipe, reply, sizeof reply, &got, nullptr) && std::string(reply, got) == "ok";
}

TEST(WinSingleInstance, HostileHandOversAreRefusedAndTheListenerGoesOn) {
    const std::string id = unique_identifier("hostile");
    Received received;
    WinSingleInstance::Timing timing;
    timing.io = 300ms;
    auto first = WinSingleInstance::claim(id, SecondLaunch{{"first"}, ""}, received.callback(), timing);
    ASSERT_TRUE(first) << first.error();
    auto name = WinSingleInstance::pipe_name(id);
    ASSERT_TRUE(name) << name.error();

    SecondLaunch big{{"p", std::string(max_launch_message, 'x')}, ""};
    const std::string hostile[] = {
        "garbage",
        encode_launch(SecondLaunch{{"p", "orvanesuite://auth/callback?code=1"}, ""}) + "trailing",
        std::string("\xff\xff\xff\xff", 4),  // a count far beyond the limit
        encode_launch(big),                  // more than the listener reads
        "",                                  // connects and says nothing
    };
    for (const std::string& bytes : hostile) {
        HANDLE pipe = connect_raw(*name);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        if (!bytes.empty()) {
            // A write larger than the pipe's buffer ends when the listener gives up and lets go.
            DWORD written = 0;
            WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(acknowledged(pipe)) << bytes.size() << " bytes";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the listener waited without a bound";
        CloseHandle(pipe);
    }
    EXPECT_EQ(received.count(), 0u);

    // A well-formed hand-over right after them still gets through.
    auto handed = WinSingleInstance::claim(id, SecondLaunch{{"p", "x"}, "C:\\"}, {}, timing);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_FALSE(*handed) << "not handed over";
    ASSERT_TRUE(received.wait(1));
}

// A program of the user that connects and says nothing holds what it connected to for the whole
// read bound, as often as it likes; the launch after it still gets through at once, well inside a
// wait shorter than that bound.
TEST(WinSingleInstance, ASilentPeerDoesNotKeepALaunchOut) {
    const std::string id = unique_identifier("silent-peer");
    Received received;
    auto first = WinSingleInstance::claim(id, SecondLaunch{{"first"}, ""}, received.callback());
    ASSERT_TRUE(first) << first.error();
    auto name = WinSingleInstance::pipe_name(id);
    ASSERT_TRUE(name) << name.error();
    HANDLE silent = connect_raw(*name);
    ASSERT_NE(silent, INVALID_HANDLE_VALUE);

    WinSingleInstance::Timing impatient;
    impatient.connect = 1500ms;  // well under the 3 s the running instance gives the silent peer
    auto handed =
        WinSingleInstance::claim(id, SecondLaunch{{"p", "orvanesuite://auth/callback?code=2"}, "C:\\"}, {}, impatient);
    CloseHandle(silent);
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_FALSE(*handed) << "not handed over";
    auto launch = received.wait(1);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args.back(), "orvanesuite://auth/callback?code=2");
}

TEST(WinSingleInstance, DoesNotServeLaunchesThroughAPipeSomeoneElseMade) {
    const std::string id = unique_identifier("squatted");
    auto name = WinSingleInstance::pipe_name(id);
    ASSERT_TRUE(name) << name.error();
    // Another program took the name first.
    HANDLE squatter = CreateNamedPipeW(name->c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    auto claim = WinSingleInstance::claim(id, SecondLaunch{{"p"}, ""}, {});
    CloseHandle(squatter);
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().find("cannot create the single-instance pipe"), std::string::npos) << claim.error();
}

TEST(WinSingleInstance, ASecondLaunchGivesUpOnAnInstanceThatNeverAnswers) {
    const std::string id = unique_identifier("silent");
    // The mutex is held (an instance that hangs while starting) but no pipe ever comes.
    auto mutex = WinSingleInstance::mutex_name(id);
    ASSERT_TRUE(mutex) << mutex.error();
    HANDLE held = CreateMutexW(nullptr, FALSE, mutex->c_str());
    ASSERT_NE(held, nullptr);
    WinSingleInstance::Timing timing;
    timing.connect = 400ms;
    const auto start = std::chrono::steady_clock::now();
    auto claim = WinSingleInstance::claim(id, SecondLaunch{{"p"}, ""}, {}, timing);
    CloseHandle(held);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error(), "the running instance did not answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace od::shell
