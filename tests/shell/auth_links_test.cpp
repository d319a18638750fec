/*
 * Feeds sign-in links to the application by three routes (a direct call, a second launch and a
 * deep-link event) and checks the traces each leaves: an event to the main window, a line in the
 * debug log and an entry in the pending queue. The fixture shares the queue with the application,
 * so a test can take from it or poison it directly. Time comes from a clock that only the tests
 * advance, which makes expiry exact. Taking empties the queue, and the desktop's log grows until
 * it is cleared, so the order of checks within a test matters.
 */
#include "shell/auth_links.h"

#include "records/json_value.h"
#include "records/json_writer.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

namespace od::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempProfile;

// Already in the form the parser writes, so a link built from it with plain characters comes out
// unchanged.
const std::string cb = "orvanesuite://auth/callback?code=";

// Sign-in callbacks handled on an application assembled as at start-up, with a clock the test
// moves.
class AuthLinks : public ::testing::Test {
protected:
    // The queue is handed over and the services are added before build, as at start-up. The
    // second-launch handler set here is what later carries a second launch's arguments to the link
    // handling.
    AuthLinks() {
        app_ = std::make_shared<App>(desktop_);
        app_->manage(links_);
        app_->add_service(Service::single_instance);
        app_->add_service(Service::deep_link);
        app_->set_second_launch_handler(
            [](App& a, const SecondLaunch& l) { on_second_instance(a, l.args, l.working_dir); });
        (void)app_->build(config::generate_context(config::PackedAssetStore{}), SecondLaunch{{"/opt/o"}, "/"});
        // Listeners on the main window, as the page registers them.
        config::WindowSettings main;
        main.label = "main";
        (void)desktop_.create_window(main);
        // Registered straight on the application, with no page involved. Without a listener
        // events() would stay empty whatever was emitted.
        app_->add_listener("main", "deep-link-auth", 1);
        desktop_.log.clear();
    }

    // Empties the queue, so a second call shows only what was added since. A failed take fails the
    // test and yields an empty list.
    std::vector<std::string> take() {
        auto r = take_pending_auth_links(*links_);
        EXPECT_TRUE(r.has_value());
        return r.value_or(std::vector<std::string>{});
    }
    // Delivers pending events first, then returns the payloads as JSON text. It reads the whole
    // log each time, so earlier events show up again unless the log was cleared.
    std::vector<std::string> events() {
        desktop_.drain();
        std::vector<std::string> out;
        for (const auto& l : desktop_.log) {
            // 26 is the length of the prefix tested here; what remains is the payload alone.
            if (l.starts_with("event main deep-link-auth ")) out.push_back(l.substr(26));
        }
        return out;
    }

    TempProfile profile_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
    // The queue reads now_ through this lambda at each call, so adding to now_ ages the entries
    // without any waiting.
    std::shared_ptr<PendingAuthLinks> links_ = std::make_shared<PendingAuthLinks>([this] { return now_; });
    FakeDesktop desktop_;
    std::shared_ptr<App> app_;
};

TEST_F(AuthLinks, AcceptedLinkIsQueuedLoggedAndSentAsChecked) {
    handle_auth_deep_link(*app_, "ORVANESUITE://auth/callback?code=1");
    EXPECT_EQ(events(), std::vector<std::string>{"\"orvanesuite://auth/callback?code=1\""});
    // The log line says only that a callback came; the link, which carries the sign-in code, stays
    // out of it.
    EXPECT_EQ(profile_.debug_lines(), std::vector<std::string>{"Authentication callback received"});
    EXPECT_EQ(take(), std::vector<std::string>{"orvanesuite://auth/callback?code=1"});
    EXPECT_EQ(take(), std::vector<std::string>{});
}

// Texts that pass the checks only once the parser has read them: what the pages get, by the
// second launch and by the deep-link event alike, is the URL the parser read, in ASCII.
TEST_F(AuthLinks, WhatIsQueuedAndSentIsTheSerialisedUrl) {
    struct Case {
        const char* name;
        std::string text;
        std::string sent;
    };
    // The parser drops tabs and line breaks anywhere, trims blanks at the ends and resolves dot
    // steps. Control characters, inner blanks and bytes outside ASCII are percent-encoded, byte by
    // byte: "\xc3\xa9" becomes "%C3%A9".
    const Case cases[] = {
        {"capitals in the scheme", "ORVANESUITE://auth/callback?code=1", cb + "1"},
        {"line break at the end", cb + "1\r\n", cb + "1"},
        {"line break inside", "orvanesuite://auth/call\nback?code=1", cb + "1"},
        {"blanks at the ends", "  " + cb + "1 ", cb + "1"},
        {"tab", cb + "\t1", cb + "1"},
        {"dot steps", "orvanesuite://auth/x/../callback?code=1", cb + "1"},
        {"escape", cb + "\x1b[31m", cb + "%1B[31m"},
        {"nul", cb + std::string("a\0b", 3), cb + "a%00b"},
        {"delete", cb + "a\x7f", cb + "a%7F"},
        {"blank inside", cb + "a b", cb + "a%20b"},
        {"not UTF-8", cb + "\xff\xfe\xc3", cb + "%FF%FE%C3"},
        {"UTF-8", cb + "\xc3\xa9", cb + "%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sent_json = json::to_text(json::Value(c.sent));
        // The first argument is the program's own path, as in a real command line; the link
        // follows it.
        app_->on_second_launch(SecondLaunch{{"/opt/o", c.text}, "/"});
        EXPECT_EQ(events(), std::vector<std::string>{sent_json});
        // Cleared so that the check of the second route below counts only its own event.
        desktop_.log.clear();
        EXPECT_EQ(take(), std::vector<std::string>{c.sent});
        // The event's payload is JSON, which carries only UTF-8 text.
        const std::string payload = json::to_text(json::Value(json::Array{json::Value(c.text)}));
        // For the case that is not UTF-8 the payload cannot be parsed, so only the second-launch
        // route applies to it.
        if (!json::parse(payload)) continue;
        handle_deep_link_event(*app_, payload);
        EXPECT_EQ(events(), std::vector<std::string>{sent_json});
        desktop_.log.clear();
        EXPECT_EQ(take(), std::vector<std::string>{c.sent});
    }
}

// A link that is not UTF-8 beside a good one: the take reply stays JSON and holds both.
TEST_F(AuthLinks, TakeReplyStaysJsonWhateverTheLinksHeld) {
    handle_auth_deep_link(*app_, cb + "\xff");
    handle_auth_deep_link(*app_, cb + "good");
    const auto reply = take_pending_auth_links_reply(*links_);
    ASSERT_TRUE(reply);
    const auto parsed = json::parse(*reply);
    ASSERT_TRUE(parsed && parsed->is_array()) << *reply;
    EXPECT_EQ(*reply, "[\"" + cb + "%FF\",\"" + cb + "good\"]");
}

TEST_F(AuthLinks, RefusedLinkLeavesNoTrace) {
    // A fragment where the query should be is refused, and so is the overlong query on the next
    // line.
    handle_auth_deep_link(*app_, "orvanesuite://auth/callback#x");
    handle_auth_deep_link(*app_, "orvanesuite://auth/callback?" + std::string(9000, 'a'));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(profile_.debug_lines().empty());
    EXPECT_TRUE(take().empty());
}

TEST_F(AuthLinks, DuplicateIsAnnouncedAgainButQueuedOnce) {
    handle_auth_deep_link(*app_, cb + "1");
    // Ten seconds is well within an entry's life, so the second link meets a live copy of itself.
    now_ += 10s;
    handle_auth_deep_link(*app_, cb + "1");
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(profile_.debug_lines().size(), 2u);
    EXPECT_EQ(take(), std::vector<std::string>{cb + "1"});
}

TEST_F(AuthLinks, DeadCopyAllowsTheSameLinkAgain) {
    handle_auth_deep_link(*app_, cb + "1");
    // At exactly 600 s the first copy no longer counts. If it still did, the second link would be
    // dropped as a duplicate and the take would come back empty.
    now_ += 600s;
    handle_auth_deep_link(*app_, cb + "1");
    const auto taken = take();
    EXPECT_EQ(taken, std::vector<std::string>{cb + "1"});  // the dead copy was dropped, the new one queued
}

TEST_F(AuthLinks, EntriesLiveBelowSixHundredSeconds) {
    handle_auth_deep_link(*app_, cb + "old");
    now_ += 1s;
    handle_auth_deep_link(*app_, cb + "young");
    now_ += 599s;  // "old" is now 600 s old, "young" 599 s
    EXPECT_EQ(take(), std::vector<std::string>{cb + "young"});
}

TEST_F(AuthLinks, SeventeenthDistinctLinkPushesOutTheOldest) {
    // Codes 0 to 16 arrive one second apart. That is far too short for any to expire, so only the
    // limit of 16 can remove "0"; the rest stay in order of arrival, "1" first and "16" last.
    for (int i = 0; i < 17; ++i) {
        handle_auth_deep_link(*app_, cb + std::to_string(i));
        now_ += 1s;
    }
    const auto taken = take();
    ASSERT_EQ(taken.size(), 16u);
    EXPECT_EQ(taken.front(), cb + "1");
    EXPECT_EQ(taken.back(), cb + "16");
}

TEST_F(AuthLinks, PoisonedQueueStillAnnouncesAndTakeReportsIt) {
    // An exception thrown while the queue is held poisons it and still passes out to the caller,
    // hence the catch.
    try {
        (void)links_->entries.with([](auto&) { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {}
    ASSERT_TRUE(links_->entries.is_poisoned());
    // The event and the log line do not depend on the queue, so a page that is listening still
    // learns of the sign-in.
    handle_auth_deep_link(*app_, cb + "1");
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(profile_.debug_lines(), std::vector<std::string>{"Authentication callback received"});
    // A poisoned queue gives an error rather than an empty list, which would look like "nothing
    // pending".
    auto r = take_pending_auth_links(*links_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Authentication callback queue unavailable");
    EXPECT_EQ(take_pending_auth_links_reply(*links_).error(), "Authentication callback queue unavailable");
}

TEST_F(AuthLinks, TakeReplyIsAJsonArray) {
    EXPECT_EQ(take_pending_auth_links_reply(*links_).value(), "[]");
    // A quote goes percent-encoded; a backslash is left in the query and escaped in the JSON.
    handle_auth_deep_link(*app_, cb + "\"q\\");
    // Read without the C++ escapes, the reply ends in %22q\\"], where JSON turns the two
    // backslashes back into one.
    EXPECT_EQ(take_pending_auth_links_reply(*links_).value(), "[\"" + cb + "%22q\\\\\"]");
}

TEST_F(AuthLinks, SecondLaunchQueuesItsCallbackAndShowsTheWindow) {
    // A launch without a link queues nothing but still brings the window forward, which accounts
    // for the first three window entries below.
    app_->on_second_launch(SecondLaunch{{"/opt/o", "--hidden"}, "/home"});
    EXPECT_TRUE(take().empty());
    app_->on_second_launch(SecondLaunch{{"/opt/o", cb + "2"}, "/home"});
    EXPECT_EQ(take(), std::vector<std::string>{cb + "2"});
    EXPECT_EQ(testing::only(desktop_.log, {"window main"}),
              (std::vector<std::string>{"window main unminimize", "window main show", "window main focus",
                                        "window main unminimize", "window main show", "window main focus"}));
    EXPECT_EQ(profile_.debug_lines(), (std::vector<std::string>{"Single-instance: duplicate launch detected",
                                                                "Single-instance: duplicate launch detected",
                                                                "Authentication callback received"}));
}

TEST_F(AuthLinks, DeepLinkEventNormalisesEachUrlAndShowsTheWindowForEach) {
    // The first URL is valid but no sign-in callback: it is not queued, yet the window is shown
    // for it too. The second loses its "./" step and its capitals.
    handle_deep_link_event(*app_, R"(["https://example.com/x", "ORVANESUITE://auth/./callback?c=1"])");
    EXPECT_EQ(take(), std::vector<std::string>{"orvanesuite://auth/callback?c=1"});
    EXPECT_EQ(testing::only(desktop_.log, {"window main show"}).size(), 2u);
    // The notification is logged once for the event, not once for each URL.
    EXPECT_EQ(profile_.debug_lines(),
              (std::vector<std::string>{"Deep-link notification received", "Authentication callback received"}));
}

TEST_F(AuthLinks, MalformedDeepLinkEventIsDroppedWhole) {
    // In turn: a good link beside a text that is no URL, a bare string instead of an array, text
    // after the array, a number as an entry, and JSON that breaks off. The good links among them
    // are not handled either, so the payload must be checked in full before the first link is
    // acted on.
    for (std::string_view payload :
         {R"(["orvanesuite://auth/callback", "not a url"])", R"("orvanesuite://auth/callback")",
          R"(["orvanesuite://auth/callback"] x)", R"([1])", "{"}) {
        handle_deep_link_event(*app_, payload);
    }
    EXPECT_TRUE(take().empty());
    // Even the line saying that a notification was received is missing, and the window is not
    // touched.
    EXPECT_TRUE(profile_.debug_lines().empty());
    EXPECT_TRUE(testing::only(desktop_.log, {"window"}).empty());
}

TEST(AuthLinkQueue, DuplicateMeansTheSameBytes) {
    // The times are left at their default, as only the texts are compared here. Case and a
    // trailing blank both count as differences, so links have to be normalised before they are
    // compared.
    const std::deque<AuthLinkEntry> queue{{{}, "orvanesuite://auth/callback?code=a"},
                                          {{}, "orvanesuite://auth/callback?code=b"}};
    EXPECT_TRUE(any_name_matches(queue, "orvanesuite://auth/callback?code=b"));
    EXPECT_FALSE(any_name_matches(queue, "orvanesuite://auth/callback?code=B"));
    EXPECT_FALSE(any_name_matches(queue, "orvanesuite://auth/callback?code=b "));
    EXPECT_FALSE(any_name_matches({}, "x"));
}

}  // namespace
}  // namespace od::shell
