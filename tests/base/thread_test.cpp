#include "base/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

struct QuietHook {
    QuietHook() {
        od::set_panic_hook([](const od::PanicInfo&) {});
    }
    ~QuietHook() { od::set_panic_hook(nullptr); }
};

// Touches `bytes` of stack; with too small a stack this crashes the process.
[[gnu::noinline]] std::uint64_t use_stack(std::size_t bytes) {
    volatile unsigned char* block = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
    for (std::size_t i = 0; i < bytes; i += 4096) block[i] = static_cast<unsigned char>(i >> 12);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes; i += 4096) sum += block[i];
    return sum;
}

std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Spawn, JoinGivesTheValue) {
    auto handle = od::spawn([] { return 6 * 7; });
    ASSERT_TRUE(handle) << handle.error();
    auto value = handle->join();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);
}

TEST(Spawn, VoidBodies) {
    std::atomic<bool> ran{false};
    auto handle = od::spawn([&] { ran = true; });
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->join());
    EXPECT_TRUE(ran);
}

TEST(Spawn, FailuresComeBackAsPanicInfo) {
    QuietHook quiet;
    auto panicked = od::spawn([]() -> int { od::panic("no sensor"); });
    const unsigned spawn_line = __LINE__ + 1;
    auto threw = od::spawn([]() -> int { throw std::runtime_error("bad reading"); });
    ASSERT_TRUE(panicked && threw);

    auto a = panicked->join();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "no sensor");
    EXPECT_TRUE(a.error().static_message);

    auto b = threw->join();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "bad reading");
    EXPECT_FALSE(b.error().static_message);
    ASSERT_TRUE(b.error().location);
    EXPECT_EQ(b.error().location->line, spawn_line);  // where the thread was started
}

TEST(Spawn, NameAndStackSizeAreApplied) {
    // Well past the 8 MiB that threads get by default here.
    constexpr std::size_t kStack = 64u << 20;
    auto handle = od::spawn(
        [&] {
            use_stack(48u << 20);
            return current_thread_name();
        },
        {.name = "od-config", .stack_size = kStack});
    ASSERT_TRUE(handle) << handle.error();
    auto name = handle->join();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "od-config");
}

TEST(Spawn, LongNamesAreCutAtACharacterBoundary) {
    // 14 ASCII bytes and a two-byte letter: 16 bytes, one more than the kernel keeps.
    auto handle = od::spawn([] { return current_thread_name(); }, {.name = "abcdefghijklmn\xC3\xA9"});
    ASSERT_TRUE(handle);
    EXPECT_EQ(*handle->join(), "abcdefghijklmn");
}

TEST(Spawn, AThreadThatCannotStartIsAnErrorForTheCaller) {
    std::atomic<bool> ran{false};
    const std::size_t impossible = SIZE_MAX / 4;
    auto detached = od::spawn_detached([&] { ran = true; }, {.name = {}, .stack_size = impossible});
    ASSERT_FALSE(detached);
    EXPECT_NE(detached.error().find("Could not start a thread"), std::string::npos) << detached.error();
    auto joinable = od::spawn([&] { ran = true; }, {.name = {}, .stack_size = impossible});
    EXPECT_FALSE(joinable);
    EXPECT_FALSE(ran);
}

TEST(SpawnDetached, RunsTheBody) {
    std::promise<int> done;
    auto future = done.get_future();
    ASSERT_TRUE(od::spawn_detached([&done] { done.set_value(5); }, {.name = "detached"}));
    EXPECT_EQ(future.get(), 5);
}

TEST(Spawn, BodiesThatCanOnlyBeMoved) {
    std::promise<int> promise;
    auto future = promise.get_future();
    ASSERT_TRUE(od::spawn_detached([p = std::move(promise)]() mutable { p.set_value(9); }));
    EXPECT_EQ(future.get(), 9);

    auto owned = std::make_unique<int>(11);
    auto handle = od::spawn([o = std::move(owned)] { return *o; });
    ASSERT_TRUE(handle);
    EXPECT_EQ(*handle->join(), 11);
}

TEST(JoinHandle, DroppingWithoutJoinDetaches) {
    std::promise<void> release;
    std::promise<void> finished;
    auto finished_future = finished.get_future();
    {
        auto handle = od::spawn([gate = release.get_future().share(), &finished]() mutable {
            gate.wait();
            finished.set_value();
        });
        ASSERT_TRUE(handle);
    }
    release.set_value();
    finished_future.wait();
}

}  // namespace
