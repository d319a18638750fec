#include "base/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/panic.h"
#include "base/thread.h"

namespace {

struct QuietHook {
    QuietHook() {
        od::set_panic_hook([](const od::PanicInfo&) {});
    }
    ~QuietHook() { od::set_panic_hook(nullptr); }
};

TEST(PoisonMutex, GuardGivesTheValue) {
    od::PoisonMutex<std::vector<int>> queue;
    {
        auto guard = queue.lock();
        ASSERT_TRUE(guard);
        (*guard)->push_back(1);
        (**guard).push_back(2);
    }
    EXPECT_EQ(queue.with([](std::vector<int>& v) { return v.size(); }), 2u);
    EXPECT_FALSE(queue.is_poisoned());
}

TEST(PoisonMutex, AHolderThatFailsPoisonsForGood) {
    QuietHook quiet;
    od::PoisonMutex<int> counter(0);
    EXPECT_THROW(
        {
            auto guard = counter.lock();
            ASSERT_TRUE(guard);
            **guard = 1;
            od::panic("failed half way");
        },
        od::Panic);
    EXPECT_TRUE(counter.is_poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(counter.lock()) << attempt;
    EXPECT_FALSE(counter.with([](int& v) { return v; }));
}

TEST(PoisonMutex, AnyExceptionThroughTheGuardPoisons) {
    od::PoisonMutex<int> m;
    try {
        auto guard = m.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(m.is_poisoned());
}

TEST(PoisonMutex, AnExceptionHandledInsideTheHoldDoesNotPoison) {
    od::PoisonMutex<int> m;
    {
        auto guard = m.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {}
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_TRUE(m.lock());
}

// Locking from a destructor that runs while an unrelated failure unwinds is not a failure of
// the holder: the count of exceptions in flight is the same at lock and release.
TEST(PoisonMutex, LockTakenDuringSomeoneElsesUnwindingStaysClean) {
    od::PoisonMutex<int> m;
    struct TouchOnExit {
        od::PoisonMutex<int>& m;
        ~TouchOnExit() {
            if (auto guard = m.lock()) **guard += 1;
        }
    };
    try {
        TouchOnExit touch{m};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_EQ(m.with([](int& v) { return v; }), 1);
}

TEST(PoisonMutex, MovedGuardKeepsTheLockAndItsState) {
    od::PoisonMutex<std::string> m("a");
    {
        auto first = m.lock();
        ASSERT_TRUE(first);
        auto moved = std::move(*first);
        *moved += "b";
    }
    EXPECT_EQ(m.with([](std::string& s) { return s; }), "ab");
    EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, FailureOnAnotherThreadPoisons) {
    QuietHook quiet;
    od::PoisonMutex<int> shared(0);
    auto worker = od::spawn([&] {
        auto guard = shared.lock();
        if (guard) od::panic_message("worker failed while holding the lock");
    });
    ASSERT_TRUE(worker);
    EXPECT_FALSE(worker->join());
    EXPECT_TRUE(shared.is_poisoned());
    EXPECT_FALSE(shared.lock());
}

TEST(PoisonMutex, TryLockRefusesAtOnceWhileHeldAndForGoodAfterAFailure) {
    od::PoisonMutex<int> m(0);
    using Refusal = od::PoisonMutex<int>::Refusal;
    {
        auto held = m.try_lock();
        ASSERT_TRUE(held);
        // From another thread, as a second request would come: refused, not queued.
        Refusal seen = Refusal::poisoned;
        bool free_while_held = true;
        auto other = od::spawn([&] {
            auto second = m.try_lock();
            free_while_held = second.has_value();
            if (!second) seen = second.error();
            free_while_held = free_while_held || m.try_lock_ignoring_poison().has_value();
        });
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->join());
        EXPECT_FALSE(free_while_held);
        EXPECT_EQ(seen, Refusal::busy);
    }
    EXPECT_TRUE(m.try_lock());
    EXPECT_THROW(
        {
            auto guard = m.try_lock();
            ASSERT_TRUE(guard);
            throw std::runtime_error("holder fails");
        },
        std::runtime_error);
    auto after = m.try_lock();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), Refusal::poisoned);
    // The form that ignores poison still takes it: for locks that only keep two calls apart.
    EXPECT_TRUE(m.try_lock_ignoring_poison());
}

}  // namespace
