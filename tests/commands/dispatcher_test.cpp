// Name matching, the synchronous command thread and the asynchronous path, through the fake shell.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "support.h"

namespace od::commands {
namespace {

using fake::FakeShell;
using testing::Gate;
using testing::ok;
using testing::rejected;

// Both names are nine bytes long, so a lookup that told names apart by length alone would send one
// call to the other's body. The two bodies return different text, which makes the reply show which
// entry ran.
TEST(NameMatching, EqualLengthNamesReachTheirOwnEntries) {
    CommandTable table;
    ASSERT_TRUE(table.sync("apply_dns", {"primary", "secondary"},
                           [](std::string p, std::string s) { return "dns " + p + " " + s; }));
    ASSERT_TRUE(table.sync("flush_dns", [] { return std::string("flushed"); }));
    // The table is moved into the dispatcher, so registration has to be finished before this line.
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    // The inner quotes belong to the expected text: a reply is JSON, so a returned string arrives
    // as a quoted JSON string.
    EXPECT_EQ(shell.call_and_wait("flush_dns"), ok(R"("flushed")"));
    EXPECT_EQ(shell.call_and_wait("apply_dns", R"({"primary":"1.1.1.1","secondary":"1.0.0.1"})"),
              ok(R"("dns 1.1.1.1 1.0.0.1")"));
}

// Names are matched byte for byte. A declined call yields no call number and no reply; the shell
// only records a rejection text.
TEST(NameMatching, UnknownAndNearMissNamesAreDeclinedWithoutAReply) {
    CommandTable table;
    ASSERT_TRUE(table.sync("apply_dns", {"primary", "secondary"}, [](std::string, std::string) { return true; }));
    ASSERT_TRUE(table.job("get_startup_collection_status", [] { return true; }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    // The registered names have 9 and 29 bytes, and most entries alter one of them slightly. The
    // embedded NUL entry needs its explicit length of 10: built from the bare literal, the string
    // would stop at the NUL and become the registered name itself.
    const std::vector<std::string> names = {
        "Apply_dns",                         // another letter case
        "apply_dns ",                        // a trailing blank
        " apply_dns",                        // a leading blank
        "apply",                             // cut short to its first word
        "apply_dn",                          // 8 bytes
        "get_startup_collection_status_xx",  // 32 bytes
        "get_startup_collection_statuS",     // same length, last byte differs
        std::string("apply_dns\0", 10),      // an embedded NUL
        "get_monitors",                      // in the catalogue, but not registered here
        "",
    };
    for (const auto& name : names) {
        auto number = shell.call(name, R"({"primary":"a","secondary":"b"})");
        EXPECT_FALSE(number.has_value()) << name;
    }
    // The text repeats the name unchanged, blanks and NUL included. Comparing the whole list also
    // proves that the rejections came in call order, one per name.
    std::vector<std::string> expected;
    for (const auto& name : names) expected.push_back("Command " + name + " not found");
    EXPECT_EQ(shell.rejections(), expected);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(shell.respond_count(i), 0u);

    // The real names still work afterwards.
    EXPECT_EQ(shell.call_and_wait("apply_dns", R"({"primary":"a","secondary":"b"})"), ok("true"));
    // This one takes the job path, so both a synchronous and an asynchronous entry are shown to
    // survive the declined calls.
    EXPECT_EQ(shell.call_and_wait("get_startup_collection_status"), ok("true"));
}

TEST(SynchronousCommands, RunOneAtATimeInArrivalOrderOffTheWindowThread) {
    // The body keeps its own reference to this log through a shared pointer. The two vectors are
    // guarded by the mutex, while the counters are atomic because they change outside the lock.
    struct Log {
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::atomic<int> running{0};
        std::atomic<int> most_at_once{0};
    };
    auto log = std::make_shared<Log>();
    CommandTable table;
    ASSERT_TRUE(table.sync("set_hybrid_policy", {"policy"}, [log](std::uint32_t policy) {
        // The value after the increment counts this body too, so it is 1 when no other body is
        // running and 2 or more on an overlap.
        int now = ++log->running;
        int seen = log->most_at_once.load();
        // Raises the recorded maximum to now. A failed exchange reloads seen with the current
        // maximum, so the loop ends once another thread has stored a value at least as high.
        // Without overlap it goes from 0 to 1 on the first call and is skipped afterwards.
        while (now > seen && !log->most_at_once.compare_exchange_weak(seen, now)) {}
        for (int i = 0; i < 50; ++i) std::this_thread::yield();  // leave room for an overlap
        {
            // The lock covers just the two vectors. Held over the whole body, it would keep the
            // bodies apart by itself and hide the overlap this test looks for.
            std::lock_guard lock(log->mutex);
            log->order.push_back(static_cast<int>(policy));
            log->threads.push_back(std::this_thread::get_id());
        }
        // Comes last, so that an overlap during the logging step would be counted as well.
        --log->running;
    }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    constexpr int kCalls = 200;
    for (int i = 0; i < kCalls; ++i) {
        // The policy number is the call's index, which lets the logged numbers be compared with
        // arrival order.
        ASSERT_TRUE(shell.call("set_hybrid_policy", "{\"policy\":" + std::to_string(i) + "}"));
    }
    // The log is read below without its mutex, so this wait has to come first: once 200 replies
    // are in, no body is left to write to it.
    ASSERT_TRUE(shell.wait_for_replies(kCalls, std::chrono::minutes(2)));  // 200 hops on a loaded machine

    std::vector<int> expected(kCalls);
    for (int i = 0; i < kCalls; ++i) expected[i] = i;
    EXPECT_EQ(log->order, expected);
    EXPECT_EQ(log->most_at_once.load(), 1);
    // One shared thread id is a stronger claim than one body at a time: it rules out bodies that
    // take turns on several threads.
    for (auto id : log->threads) {
        EXPECT_NE(id, shell.window_thread());
        EXPECT_EQ(id, log->threads.front());
    }
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(shell.respond_count(i), 1u);
}

// Two synchronous commands share one thread, and the first blocks it. The test thread itself opens
// the gate later, so a dispatcher that ran bodies inside the call would leave it waiting on its
// own gate.
TEST(SynchronousCommands, ALongBodyDoesNotHoldTheWindowThread) {
    auto gate = std::make_shared<Gate>();
    CommandTable table;
    ASSERT_TRUE(table.sync("netopt_bloat_test", [gate] { return gate->wait(); }));
    ASSERT_TRUE(table.sync("get_run_in_background", [] { return true; }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    // The dispatcher hands the call over and returns while the body is still waiting.
    auto slow = shell.call("netopt_bloat_test");
    ASSERT_TRUE(slow);
    // This body needs no gate, but it has to queue behind the blocked one.
    auto queued = shell.call("get_run_in_background");
    ASSERT_TRUE(queued);
    EXPECT_EQ(shell.replies(), 0u);

    gate->open();
    EXPECT_EQ(shell.wait_reply(*slow), ok("true"));
    EXPECT_EQ(shell.wait_reply(*queued), ok("true"));
    // Call order and reply order agree although the second body had nothing to wait for.
    EXPECT_EQ(shell.reply_order(), (std::vector<std::size_t>{*slow, *queued}));
}

TEST(AsynchronousCommands, TheDispatcherReturnsBeforeTheWorkStarts) {
    auto gate = std::make_shared<Gate>();
    // Atomic because the task thread writes it while the test thread reads it.
    auto started = std::make_shared<std::atomic<bool>>(false);
    CommandTable table;
    // One task thread, kept busy, so the second call's task cannot have started yet.
    ASSERT_TRUE(table.in_task("get_cleanup_sizes", [gate] { return gate->wait(); }));
    ASSERT_TRUE(table.in_task("get_pawnio_status", [started] {
        started->store(true);
        return true;
    }));
    RuntimeOptions options;
    options.task_threads = 1;
    Dispatcher dispatcher(std::move(table), options);
    FakeShell shell(dispatcher.handler());

    // This call has to go first: it occupies the single task thread, and the second task can only
    // queue behind it.
    auto busy = shell.call("get_cleanup_sizes");
    auto call = shell.call("get_pawnio_status");
    ASSERT_TRUE(busy && call);
    EXPECT_FALSE(started->load());
    EXPECT_EQ(shell.respond_count(*call), 0u);

    gate->open();
    EXPECT_EQ(shell.wait_reply(*call), ok("true"));
    // The store happens inside the body, before its result exists, so a received reply implies
    // that the flag is set.
    EXPECT_TRUE(started->load());
    EXPECT_EQ(shell.wait_reply(*busy), ok("true"));
}

// Mixes jobs on the blocking pool with bodies that run in their task, so replies may arrive in an
// order unlike that of the calls. Exactly one correct reply per call has to result all the same.
TEST(AsynchronousCommands, ConcurrentCallsEachGetExactlyOneReply) {
    CommandTable table;
    ASSERT_TRUE(table.job("get_folder_size", {"path"},
                          [](std::string path) { return static_cast<std::uint64_t>(path.size()); }));
    ASSERT_TRUE(table.in_task("get_sensor_backends", {"n"}, [](std::uint32_t n) { return n * 2; }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    constexpr std::size_t kCalls = 400;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kCalls; ++i) {
        // Even calls ask for the length of a path with i letters, odd calls for twice i. Call 4
        // therefore expects 4, call 3 expects 6, and call 0 sends an empty path and expects 0.
        if (i % 2 == 0) {
            std::string path(i, 'x');
            ASSERT_TRUE(shell.call("get_folder_size", "{\"path\":\"" + path + "\"}"));
            expected.push_back(std::to_string(i));
        } else {
            ASSERT_TRUE(shell.call("get_sensor_backends", "{\"n\":" + std::to_string(i) + "}"));
            expected.push_back(std::to_string(i * 2));
        }
    }
    ASSERT_TRUE(shell.wait_for_replies(kCalls, std::chrono::minutes(2)));  // 200 hops on a loaded machine
    for (std::size_t i = 0; i < kCalls; ++i) {
        // Call numbers start at zero and follow call order, so index i pairs a reply with its
        // expectation whatever order the work finished in.
        EXPECT_EQ(shell.wait_reply(i), ok(expected[i])) << i;
        EXPECT_EQ(shell.respond_count(i), 1u) << i;
    }
}

TEST(Arguments, TheFirstFailingArgumentInDeclarationOrderWins) {
    // Both bodies count into the same number, so a zero shows that neither has run.
    auto ran = std::make_shared<std::atomic<int>>(0);
    CommandTable table;
    ASSERT_TRUE(table.job("create_restore_point", {"description", "sizeGb"},
                          [ran](std::string, std::optional<std::uint32_t>) { ++*ran; }));
    ASSERT_TRUE(table.sync("set_display_mode", {"deviceId", "width", "height", "refreshRate"},
                           [ran](std::string, std::uint32_t, std::uint32_t, float) { ++*ran; }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    // Two things are wrong here: description is absent and sizeGb is negative. The reply names
    // description because it is declared first, not because of where the bad value stands in the
    // payload.
    EXPECT_EQ(shell.call_and_wait("create_restore_point", R"({"sizeGb":-3})"),
              rejected("invalid args `description` for command `create_restore_point`: command "
                       "create_restore_point missing required key description"));
    // After decoding the raw string and the JSON escapes, deviceId is a valid string. Width,
    // height and the absent refreshRate would all fail, and width comes first in the declaration.
    EXPECT_EQ(shell.call_and_wait("set_display_mode", R"({"deviceId":"\\\\.\\DISPLAY1","width":-1,"height":1.5})"),
              rejected("invalid args `width` for command `set_display_mode`: invalid value: "
                       "integer `-1`, expected u32"));
    EXPECT_EQ(
        shell.call_and_wait("set_display_mode", R"({"deviceId":"d","width":1920,"height":1.5,"refreshRate":"x"})"),
        rejected("invalid args `height` for command `set_display_mode`: invalid type: "
                 "floating point `1.5`, expected u32"));
    // Three calls have been refused by now, and an argument failure has to stop a call before its
    // body.
    EXPECT_EQ(ran->load(), 0);

    // An unknown key is ignored and the whole number 60 is accepted for a float argument. A body
    // that returns nothing answers null.
    EXPECT_EQ(shell.call_and_wait("set_display_mode",
                                  R"({"deviceId":"d","width":1920,"height":1080,"refreshRate":60,"extra":1})"),
              ok("null"));
    // An explicit null reads as an empty optional, just as an absent key does.
    EXPECT_EQ(shell.call_and_wait("create_restore_point", R"({"description":"before","sizeGb":null})"), ok("null"));
    EXPECT_EQ(ran->load(), 2);
}

TEST(Arguments, APayloadThatIsNotJsonIsRefusedBeforeAnyBody) {
    // Each of these bodies would run with every argument absent if a cut-off payload read as an
    // object without keys.
    auto ran = std::make_shared<std::atomic<int>>(0);
    CommandTable table;
    ASSERT_TRUE(table.in_task("set_pagefile_size", {"minMb", "maxMb"},
                              [ran](std::optional<std::uint32_t>, std::optional<std::uint32_t>) { ++*ran; }));
    ASSERT_TRUE(table.job("create_restore_point", {"description", "sizeGb"},
                          [ran](std::string, std::optional<std::uint32_t>) { ++*ran; }));
    ASSERT_TRUE(table.sync("set_numlock_on_startup", {"enabled"}, [ran](std::optional<bool>) { ++*ran; }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    // Each command is paired with its first declared argument, because that is the one the error
    // blames even when the broken text mentions a different key.
    const std::pair<const char*, const char*> commands[] = {
        {"set_pagefile_size", "minMb"}, {"create_restore_point", "description"}, {"set_numlock_on_startup", "enabled"}};
    const std::string bad_texts[] = {
        R"({"minMb":1024,"maxMb":40)",  // cut inside the last value
        R"({"minMb":1024,)",            // cut after a comma
        R"({"description":"bef)",       // cut inside a string
        "{",
        "",
        "undefined",
        R"({"enabled":true}})",  // trailing text
        R"({'enabled':true})",
        "\xff",  // not UTF-8
    };
    for (const auto& [command, first_key] : commands) {
        for (const std::string& text : bad_texts) {
            const Reply reply = shell.call_and_wait(command, text);
            ASSERT_FALSE(reply.has_value()) << command << " " << text;
            // Only the fixed part of the message is compared. What the JSON reader adds differs
            // from text to text, so the size check below merely asks that something follows the
            // prefix.
            const std::string prefix = "invalid args `" + std::string(first_key) + "` for command `" + command +
                                       "`: command " + command + " expected a value for key " + first_key +
                                       " but the IPC payload is not JSON: ";
            EXPECT_TRUE(reply.error().starts_with(prefix)) << reply.error();
            EXPECT_GT(reply.error().size(), prefix.size()) << "the reader's message is missing: " << text;
        }
    }
    // The cut-off text is 13 characters long: the brace, seven for the quoted key, the colon and
    // four digits. The reader therefore reports the end of input at column 13.
    EXPECT_EQ(shell.call_and_wait("set_pagefile_size", R"({"minMb":1024)"),
              rejected("invalid args `minMb` for command `set_pagefile_size`: command set_pagefile_size expected a "
                       "value for key minMb but the IPC payload is not JSON: EOF while parsing an object at line 1 "
                       "column 13"));
    EXPECT_EQ(ran->load(), 0);

    // What still reads: an object, and JSON that is not an object (no key in it).
    EXPECT_EQ(shell.call_and_wait("set_pagefile_size", "{}"), ok("null"));
    // An array is valid JSON without keys, so both optional arguments are empty and the body runs.
    // A required argument would be missing here.
    EXPECT_EQ(shell.call_and_wait("set_pagefile_size", "[]"), ok("null"));
    EXPECT_EQ(ran->load(), 2);
}

// With no argument to read, the payload is not parsed at all, so even bytes that are not JSON
// cannot make the call fail.
TEST(Arguments, ACommandWithoutArgumentsAcceptsAnyPayload) {
    CommandTable table;
    ASSERT_TRUE(table.job("scan_bloatware", [] { return std::vector<std::string>{}; }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    EXPECT_EQ(shell.call_and_wait("scan_bloatware", R"({"anything":[1,2]})"), ok("[]"));
    EXPECT_EQ(shell.call_and_wait("scan_bloatware", "[]"), ok("[]"));
    // The length is given because the text begins with a NUL, at which a plain literal would end.
    EXPECT_EQ(shell.call_bytes_and_wait("scan_bloatware", std::string("\0\xff", 2)), ok("[]"));
    EXPECT_EQ(shell.call_and_wait("scan_bloatware", R"({"cut)"), ok("[]"));
}

// Some argument types are supplied by the dispatcher instead of the payload. Their declared names
// still matter, since they appear in the error when nothing can be supplied.
TEST(Arguments, InjectedWindowApplicationAndStateReachTheBody) {
    struct LoopbackState {
        std::atomic<int> starts{0};
    };
    auto loopback = std::make_shared<LoopbackState>();
    CommandTable table;
    ASSERT_TRUE(table.sync("performance_overlay_snapshot", {"window"},
                           [](CallingWindow window) -> std::expected<std::string, std::string> {
                               if (window->label() != "performance-overlay") {
                                   return std::unexpected("Overlay snapshot is only available to the overlay window");
                               }
                               return std::string("snapshot");
                           }));
    ASSERT_TRUE(table.sync("oauth_loopback_start", {"app", "state", "attempt"},
                           [](AppRef app, State<LoopbackState> state, std::string attempt) {
                               // Changes the very object the test registered, which is why the
                               // count can be read back through loopback later.
                               ++state->starts;
                               auto dir = app->app_data_dir();
                               return attempt + (dir ? " " + dir->string() : " no dir");
                           }));
    ASSERT_TRUE(
        table.sync("take_pending_auth_links", {"state"}, [](State<std::vector<std::string>> links) { return *links; }));
    Dispatcher dispatcher(std::move(table));
    // Shared state is found by its type, and it has to be registered before a call that asks for
    // it.
    dispatcher.manage(loopback);
    FakeShell shell(dispatcher.handler());
    shell.app().set_app_data_dir("/data/com.orvanesuite.app");

    EXPECT_EQ(shell.call_and_wait("performance_overlay_snapshot", "{}", {"performance-overlay", true}),
              ok(R"("snapshot")"));
    EXPECT_EQ(shell.call_and_wait("performance_overlay_snapshot", "{}", {"main", true}),
              rejected("Overlay snapshot is only available to the overlay window"));
    // The label is the right one, but the second field says the view does not have its window to
    // itself. The window argument then fails, and the body's own label check is not reached.
    EXPECT_EQ(shell.call_and_wait("performance_overlay_snapshot", "{}", {"performance-overlay", false}),
              rejected("invalid args `window` for command `performance_overlay_snapshot`: the calling "
                       "web view shares its window `performance-overlay` with other views, so the "
                       "window cannot be supplied"));

    // The payload carries its own app and state values of unrelated types. They are ignored, and
    // only attempt is taken from it.
    EXPECT_EQ(shell.call_and_wait("oauth_loopback_start", R"({"attempt":"a","app":"x","state":1})"),
              ok(R"("a /data/com.orvanesuite.app")"));
    EXPECT_EQ(loopback->starts.load(), 1);

    // The registered LoopbackState does not satisfy a request for a list of strings.
    EXPECT_EQ(shell.call_and_wait("take_pending_auth_links"),
              rejected("invalid args `state` for command `take_pending_auth_links`: no shared "
                       "state of this type is registered with the application"));
    // State can be added while the dispatcher is already serving calls. The same command, refused
    // just above, now succeeds.
    dispatcher.manage(
        std::make_shared<std::vector<std::string>>(std::vector<std::string>{"orvanesuite://auth/callback?code=1"}));
    EXPECT_EQ(shell.call_and_wait("take_pending_auth_links"), ok(R"(["orvanesuite://auth/callback?code=1"])"));
}

}  // namespace
}  // namespace od::commands
