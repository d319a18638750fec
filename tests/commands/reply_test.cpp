// Results to replies, and events to the pages.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/events.h"
#include "commands/fake/fake_shell.h"
#include "records/results.h"
#include "support.h"

namespace od::commands {
namespace {

using fake::FakeShell;
using testing::ok;
using testing::Point;
using testing::rejected;

// Covers the conversion from a body's return value to reply text. A plain value becomes its JSON,
// while an expected that holds an error becomes a rejection carrying that error's text.
TEST(Replies, EachKindOfResultBecomesItsReply) {
    CommandTable table;
    // One command per kind of result; the catalogue kinds decide sync or job.
    ASSERT_TRUE(table.sync("set_hibernate", {"enabled"}, [](bool) {}));
    // Success has no value to write, so it answers null just like a plain void body; only the
    // error branch produces text.
    ASSERT_TRUE(table.sync("set_fast_startup", {"enabled"}, [](bool enabled) -> std::expected<void, std::string> {
        if (!enabled) return std::unexpected("Failed to set HiberbootEnabled: denied");
        return {};
    }));
    ASSERT_TRUE(table.sync("check_gpu_available", [] { return false; }));
    ASSERT_TRUE(table.job("get_restore_max_storage_gb", [] { return std::uint32_t{10}; }));
    // A floating-point result keeps its fraction, so 3.0 is written as 3.0 and not as 3.
    ASSERT_TRUE(table.job("get_drive_fragmentation", {"driveLetter"}, [](std::string) { return 3.0; }));
    ASSERT_TRUE(table.sync("set_peripheral_tweak", {"tweak", "enable"},
                           [](std::string tweak, bool enable) -> std::expected<std::string, std::string> {
                               if (tweak != "game_dvr") return std::unexpected("Unknown tweak: " + tweak);
                               return tweak + (enable ? ":on" : ":off");
                           }));
    ASSERT_TRUE(
        table.sync("flush_dns", [] { return records::ActionResult{true, "DNS cache flushed successfully", false}; }));
    ASSERT_TRUE(table.job("get_backups", [] { return std::vector<Point>{{1, 2}, {3, 4}}; }));
    // The map orders its keys, which is why aitum precedes obs in the reply although it is listed
    // second here.
    ASSERT_TRUE(table.job("check_obs_installations",
                          [] { return std::map<std::string, bool>{{"obs", true}, {"aitum", false}}; }));
    ASSERT_TRUE(table.job("get_wifi_bands", [] { return std::optional<Point>(); }));
    // The text is passed on as it stands. Returned as a plain string, it would arrive quoted and
    // escaped.
    ASSERT_TRUE(table.job("netopt_residue_audit", [] { return RawJson{R"({"already":"json"})"}; }));
    // The members are given as b then a, but the reply lists a first. The default-constructed
    // value is written as null.
    ASSERT_TRUE(
        table.job("get_connections_info", [] { return json::Value(json::Object{{"b", 1}, {"a", json::Value()}}); }));
    // A writer failure: a path that is not UTF-8 cannot be written as JSON.
    ASSERT_TRUE(table.job("get_folder_size", [] { return std::filesystem::path(std::string("C:\\\xff")); }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());

    EXPECT_EQ(shell.call_and_wait("set_hibernate", R"({"enabled":true})"), ok("null"));
    EXPECT_EQ(shell.call_and_wait("set_fast_startup", R"({"enabled":true})"), ok("null"));
    EXPECT_EQ(shell.call_and_wait("set_fast_startup", R"({"enabled":false})"),
              rejected("Failed to set HiberbootEnabled: denied"));
    EXPECT_EQ(shell.call_and_wait("check_gpu_available"), ok("false"));
    EXPECT_EQ(shell.call_and_wait("get_restore_max_storage_gb"), ok("10"));
    EXPECT_EQ(shell.call_and_wait("get_drive_fragmentation", R"({"driveLetter":"C"})"), ok("3.0"));
    EXPECT_EQ(shell.call_and_wait("set_peripheral_tweak", R"({"tweak":"game_dvr","enable":false})"),
              ok(R"("game_dvr:off")"));
    EXPECT_EQ(shell.call_and_wait("set_peripheral_tweak", R"({"tweak":"nope","enable":true})"),
              rejected("Unknown tweak: nope"));
    EXPECT_EQ(shell.call_and_wait("flush_dns"),
              ok(R"({"success":true,"message":"DNS cache flushed successfully","needs_reboot":false})"));
    EXPECT_EQ(shell.call_and_wait("get_backups"), ok(R"([{"x":1,"y":2},{"x":3,"y":4}])"));
    EXPECT_EQ(shell.call_and_wait("check_obs_installations"), ok(R"({"aitum":false,"obs":true})"));
    EXPECT_EQ(shell.call_and_wait("get_wifi_bands"), ok("null"));
    EXPECT_EQ(shell.call_and_wait("netopt_residue_audit"), ok(R"({"already":"json"})"));
    EXPECT_EQ(shell.call_and_wait("get_connections_info"), ok(R"({"a":null,"b":1})"));
    // The body itself succeeded. The failure arises while its result is being written, and the
    // caller still gets a rejection instead of no reply.
    EXPECT_EQ(shell.call_and_wait("get_folder_size"), rejected("path contains invalid UTF-8 characters"));
}

// One thread per event name sends at the same time as the others, so the application object has to
// accept concurrent events without losing or mixing them.
TEST(Events, TheFiveEventsReachTheApplicationFromAnyThread) {
    fake::FakeApp app;
    const std::vector<std::string_view> names = {events::speed_progress, events::maintenance_output,
                                                 events::dism_progress, events::performance_overlay_update,
                                                 events::deep_link_auth};
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The name and index are copied into the thread because the loop moves on before the
        // thread may have started. The application can be captured by reference, since the threads
        // are joined before it goes away.
        senders.emplace_back([&app, name = names[i], i] {
            auto sent = emit(app, name, Point{static_cast<std::uint32_t>(i), 7});
            EXPECT_TRUE(sent.has_value()) << name;
        });
    }
    // The stored events are examined only after this point, when no sender is running.
    for (auto& t : senders) t.join();

    for (std::size_t i = 0; i < names.size(); ++i) {
        auto got = app.events_named(names[i]);
        ASSERT_EQ(got.size(), 1u) << names[i];
        // The index in the payload ties an event to its sender: the third name has to carry x as 2
        // and y as 7.
        EXPECT_EQ(got[0].payload_json, "{\"x\":" + std::to_string(i) + ",\"y\":7}");
    }
    // This name already holds the event sent by its thread, so the check below takes the last
    // entry. A string payload is written as a quoted JSON string.
    EXPECT_TRUE(emit(app, events::maintenance_output, std::string("line 1")).has_value());
    EXPECT_EQ(app.events_named(events::maintenance_output).back().payload_json, R"("line 1")");
}

TEST(Events, ABadNameSendsNothingAndAShellFailureIsReturned) {
    fake::FakeApp app;
    for (std::string_view name : {"", "speed progress", "speed.progress", "a\xff", "über-ok"}) {
        // Takes JSON text that is already written, so only the name can be at fault here.
        auto sent = emit_json(app, name, "1");
        if (name == "über-ok") {
            EXPECT_TRUE(sent.has_value()) << name;  // letters beyond ASCII are letters
        } else {
            ASSERT_FALSE(sent.has_value()) << name;
            // The error has to quote the refused name, so that a caller can tell which event was
            // not sent.
            EXPECT_NE(sent.error().find(std::string(name)), std::string::npos) << sent.error();
        }
    }
    // Five names were tried and one was accepted, so a single stored event proves that the refused
    // ones did not reach the application.
    EXPECT_EQ(app.events().size(), 1u);

    // From here on the fake application refuses events. The name and payload below are valid,
    // which leaves the shell as the only source of the error, and its text has to come back
    // unchanged.
    app.fail_emits_with("window is gone");
    auto failed = emit(app, events::dism_progress, 42);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "window is gone");
}

}  // namespace
}  // namespace od::commands
