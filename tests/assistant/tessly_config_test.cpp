// The assistant's settings: the file's exact form with the key sealed, the reading rules and
// their defaults, the set command's trimming, clamps and refusals, and that neither the replies
// nor the log ever hold the key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant_fixture.h"
#include "base/log.h"
#include "base/text.h"

namespace od::assistant {
namespace {

using test::Harness;
using test::read_file;
using test::write_file;

// Lets a test work out the sealed form on its own. Comparing it with a saved file relies on the
// fake giving the same bytes for the same user and key, and the default user has to match the
// harness's protection.
std::string sealed_b64(std::string_view key, std::string user = "tester") {
    return od::text::base64_encode(*platform::FakeDataProtection(std::move(user)).protect(key));
}

// Spells out the exact saved form: two-space indent, this member order and no line break at the
// end. The arguments go in without JSON escaping, which also lets a test plant a bad byte.
std::string file_text(std::string_view key_member, std::string_view model = "glm-5.3-flash", int limit = 40,
                      bool enabled = true) {
    return "{\n  \"key\": \"" + std::string(key_member) + "\",\n  \"model\": \"" + std::string(model) +
           "\",\n  \"daily_limit\": " + std::to_string(limit) + ",\n  \"enabled\": " + (enabled ? "true" : "false") +
           "\n}";
}

// The reply to a missing or unreadable file. It says only whether a key is set, never the key.
constexpr const char* kDefaults = R"({"configured":false,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})";

TEST(AssistantSettings, NoFileGivesTheDefaults) {
    Harness h;
    auto& shell = h.start();
    EXPECT_EQ(shell.call_and_wait("tessly_ai_get_config"), commands::Reply(kDefaults));
    // Reading the settings must not create the file.
    EXPECT_FALSE(std::filesystem::exists(h.config_file()));
}

TEST(AssistantSettings, SavesThePrettyFileWithTheKeySealed) {
    Harness h;
    auto& shell = h.start();
    // Key and model are trimmed before saving, and the limit that was not given takes its default
    // of 40.
    EXPECT_EQ(
        shell.call_and_wait("tessly_ai_set_config", R"({"key":"  sk-live-1  ","model":" glm-x ","enabled":false})"),
        commands::Reply(R"({"configured":true,"model":"glm-x","daily_limit":40,"enabled":false})"));
    // The expected text seals the trimmed key, so sealing before trimming would fail here.
    EXPECT_EQ(read_file(h.config_file()), file_text(sealed_b64("sk-live-1"), "glm-x", 40, false));
    // An empty call rewrites the same settings.
    EXPECT_EQ(shell.call_and_wait("tessly_ai_set_config", "{}"),
              commands::Reply(R"({"configured":true,"model":"glm-x","daily_limit":40,"enabled":false})"));
    // After two saves the key still opens to its plain text, so the empty call sealed it once and
    // did not seal the sealed form again.
    EXPECT_EQ(load_config(h.shell->app(), *h.protection).key, "sk-live-1");
}

// Each row starts from a saved key and sends one change. The same reply is expected from the set
// command and from the get after it, which shows that the adjusted value was stored and not just
// reported.
TEST(AssistantSettings, SetTrimsClampsAndKeepsWhatIsNotGiven) {
    struct Case {
        const char* payload;
        const char* reply;
    };
    // The limit is held to 1..500: 0 becomes 1, 501 becomes 500, and so does 4294967295, the
    // largest u32. A null key means "not given" and keeps the old one, while an empty or blank key
    // removes it. A blank model never reaches the file as blank.
    const Case cases[] = {
        {R"({"dailyLimit":0})", R"({"configured":true,"model":"glm-5.3-flash","daily_limit":1,"enabled":true})"},
        {R"({"dailyLimit":1})", R"({"configured":true,"model":"glm-5.3-flash","daily_limit":1,"enabled":true})"},
        {R"({"dailyLimit":500})", R"({"configured":true,"model":"glm-5.3-flash","daily_limit":500,"enabled":true})"},
        {R"({"dailyLimit":501})", R"({"configured":true,"model":"glm-5.3-flash","daily_limit":500,"enabled":true})"},
        {R"({"dailyLimit":4294967295})",
         R"({"configured":true,"model":"glm-5.3-flash","daily_limit":500,"enabled":true})"},
        {R"({"model":"   "})", R"({"configured":true,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})"},
        {R"({"model":"  m-2 ","key":null})", R"({"configured":true,"model":"m-2","daily_limit":40,"enabled":true})"},
        {R"({"key":"   "})", R"({"configured":false,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})"},
        {R"({"key":""})", R"({"configured":false,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})"},
        // Line breaks around the key are white space and go with the trimming.
        {R"({"key":"\n sk-2 \r\n"})", R"({"configured":true,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto& shell = h.start();
        ASSERT_TRUE(shell.call_and_wait("tessly_ai_set_config", R"({"key":"sk-1"})"));
        EXPECT_EQ(shell.call_and_wait("tessly_ai_set_config", c.payload), commands::Reply(c.reply)) << c.payload;
        EXPECT_EQ(shell.call_and_wait("tessly_ai_get_config"), commands::Reply(c.reply)) << c.payload;
    }
}

TEST(AssistantSettings, RefusesKeysWithControlCharactersAndBadArgumentsWithoutWriting) {
    struct Case {
        const char* payload;
        std::string error;
    };
    const std::string control = "The key contains line breaks or control characters; paste it again";
    const Case cases[] = {
        {R"({"key":"sk-1\nX-Admin: 1"})", control},
        {R"({"key":"sk-1\r\nHost: elsewhere"})", control},
        {R"({"key":"sk\u0000-1"})", control},
        {R"({"key":"sk\u0007-1"})", control},
        {R"({"key":"sk\u007f-1"})", control},
        {R"({"key":"sk\u0085-1"})", control},
        {R"({"key":"sk\u2028-1"})", control},
        {R"({"key":"sk\t-1"})", control},
        {R"({"dailyLimit":-1})",
         "invalid args `dailyLimit` for command `tessly_ai_set_config`: invalid value: "
         "integer `-1`, expected u32"},
        {R"({"key":5})",
         "invalid args `key` for command `tessly_ai_set_config`: invalid type: integer `5`, "
         "expected a string"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto& shell = h.start();
        // The limit of 7 differs from the default, so a refusal that rewrote the file with
        // defaults would show in the comparison below.
        ASSERT_TRUE(shell.call_and_wait("tessly_ai_set_config", R"({"key":"sk-old","dailyLimit":7})"));
        const std::string before = read_file(h.config_file());
        EXPECT_EQ(shell.call_and_wait("tessly_ai_set_config", c.payload), commands::Reply(std::unexpected(c.error)))
            << c.payload;
        EXPECT_EQ(read_file(h.config_file()), before) << c.payload;
    }
}

// Reading is all or nothing: one bad member costs the whole file, key included, and the defaults
// are used. A key that cannot be opened is the exception, where only the key is lost and the other
// members stand.
TEST(AssistantSettings, ReadingRulesAndTheirDefaults) {
    struct Case {
        const char* what;
        std::string text;
        std::string key;
        std::string reply;
    };
    const std::string foreign = sealed_b64("sk-theirs", "someone-else");
    // The clamps belong to the set command, so 1000 and 0 come back as stored. The limit must be
    // written as an integer, which makes 40.0 as bad as -1. A key that is not in sealed form is
    // taken as plain text. A repeated member is refused instead of letting one of the two win.
    const Case cases[] = {
        {"sealed key", file_text(sealed_b64("sk-1")), "sk-1",
         R"({"configured":true,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})"},
        {"plain key still read", file_text("sk-plain"), "sk-plain",
         R"({"configured":true,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})"},
        {"another user's sealed key is no key", file_text(foreign), "",
         R"({"configured":false,"model":"glm-5.3-flash","daily_limit":40,"enabled":true})"},
        {"no clamping on read", file_text("k", "m", 1000), "k",
         R"({"configured":true,"model":"m","daily_limit":1000,"enabled":true})"},
        {"zero limit kept", file_text("k", "m", 0, false), "k",
         R"({"configured":true,"model":"m","daily_limit":0,"enabled":false})"},
        {"members in any order, extra ones skipped",
         R"({"enabled":false,"extra":[1],"daily_limit":3,"model":"m","key":"k"})", "k",
         R"({"configured":true,"model":"m","daily_limit":3,"enabled":false})"},
        {"array form", R"(["k","m",3,false])", "k",
         R"({"configured":true,"model":"m","daily_limit":3,"enabled":false})"},
        {"missing member", R"({"key":"sk-1","model":"m","daily_limit":3})", "", kDefaults},
        {"duplicate member", R"({"key":"sk-1","key":"sk-2","model":"m","daily_limit":3,"enabled":true})", "",
         kDefaults},
        {"fractional limit", R"({"key":"sk-1","model":"m","daily_limit":40.0,"enabled":true})", "", kDefaults},
        {"negative limit", R"({"key":"sk-1","model":"m","daily_limit":-1,"enabled":true})", "", kDefaults},
        {"second value after", file_text("sk-1") + " {}", "", kDefaults},
        {"short array", R"(["k","m",3])", "", kDefaults},
        {"not UTF-8", file_text("sk-\xff"), "", kDefaults},
        {"a torn file", file_text("sk-1").substr(0, 30), "", kDefaults},
    };
    for (const auto& c : cases) {
        Harness h;
        auto& shell = h.start();
        write_file(h.config_file(), c.text);
        // The command's reply shows only that a key is present, so its value is checked through
        // load_config.
        EXPECT_EQ(load_config(shell.app(), *h.protection).key, c.key) << c.what;
        EXPECT_EQ(shell.call_and_wait("tessly_ai_get_config"), commands::Reply(c.reply)) << c.what;
    }
}

TEST(AssistantSettings, APlainKeyIsSealedAndExtraMembersDroppedAtTheNextSave) {
    Harness h;
    auto& shell = h.start();
    write_file(h.config_file(), R"({"key":"sk-plain","model":"m","daily_limit":3,"enabled":true,"note":"x"})");
    // The call names neither key, model nor limit, yet the whole file is written anew from what
    // was read. That is how the plain key gets sealed and "note" disappears, while the limit of 3
    // stays.
    ASSERT_TRUE(shell.call_and_wait("tessly_ai_set_config", R"({"enabled":true})"));
    EXPECT_EQ(read_file(h.config_file()), file_text(sealed_b64("sk-plain"), "m", 3, true));
}

TEST(AssistantSettings, FolderAndWriteFailures) {
    {
        Harness h;
        auto& shell = h.start();
        // Without a data folder reading falls back to the defaults, but saving has to report the
        // failure.
        shell.app().set_app_data_dir(std::nullopt);
        EXPECT_EQ(shell.call_and_wait("tessly_ai_get_config"), commands::Reply(kDefaults));
        EXPECT_EQ(shell.call_and_wait("tessly_ai_set_config", R"({"key":"sk-1"})"),
                  commands::Reply(std::unexpected("no app data dir: unknown path")));
    }
    {
        Harness h;
        auto& shell = h.start();
        // Puts a plain file at "roaming", one level above the data folder, so that creating the
        // folder fails. Only the prefix is checked below, as the rest is the system's own text.
        write_file(h.data_dir().parent_path(), "a file where the folder belongs");
        auto reply = shell.call_and_wait("tessly_ai_set_config", R"({"key":"sk-1"})");
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with("mkdir failed: ")) << reply.error();
    }
    {
        Harness h;
        auto& shell = h.start();
        // The services share this same object, so the failure set here reaches the command.
        h.protection->fail_protect(platform::kErrorAccessDenied);
        auto reply = shell.call_and_wait("tessly_ai_set_config", R"({"key":"sk-1"})");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "write failed: Access is denied. (os error 5)");
        // Sealing comes before the file is touched, so a failure there leaves nothing behind.
        EXPECT_FALSE(std::filesystem::exists(h.config_file()));
        // Without a key nothing needs sealing.
        EXPECT_TRUE(shell.call_and_wait("tessly_ai_set_config", R"({"model":"m"})"));
    }
}

TEST(AssistantSettings, NoReplyAndNoLogRecordHoldsTheKey) {
    const std::string key = "sk-very-secret-42";
    // Created outside the inner block, so it also catches what is logged while the harness is torn
    // down.
    od::log::CaptureSink sink;
    std::vector<std::string> replies;
    {
        Harness h;
        auto& shell = h.start();
        for (const char* payload : {R"({"key":"sk-very-secret-42"})", R"({"model":"m"})", "{}"}) {
            auto reply = shell.call_and_wait("tessly_ai_set_config", payload);
            // Successes and failures are both collected, since an error text could quote the key
            // as easily as a reply.
            replies.push_back(reply ? *reply : reply.error());
        }
        auto got = shell.call_and_wait("tessly_ai_get_config");
        replies.push_back(got ? *got : got.error());
        // Files the reader refuses, one quoting the key, one holding another user's sealed key.
        const std::vector<std::string> refused_files = {R"({"key":"sk-very-secret-42","model":5})",
                                                        file_text(sealed_b64(key, "someone-else"))};
        // The first text breaks on its model, so a parse error that quoted its input would expose
        // the key. The second parses, but its key belongs to another user.
        for (const std::string& text : refused_files) {
            write_file(h.config_file(), text);
            auto reply = shell.call_and_wait("tessly_ai_get_config");
            replies.push_back(reply ? *reply : reply.error());
        }
        auto refused = shell.call_and_wait("tessly_ai_set_config", R"({"key":"sk-very-secret-42\n"})");
        replies.push_back(refused ? *refused : refused.error());
        auto control = shell.call_and_wait("tessly_ai_set_config", R"({"key":"sk-very-secret-42\u0001"})");
        replies.push_back(control ? *control : control.error());
    }
    const std::string sealed = sealed_b64(key);
    for (const auto& reply : replies) {
        // Searching for "secret", a piece from the middle of the key, also catches a shortened or
        // partly masked one.
        EXPECT_EQ(reply.find("secret"), std::string::npos) << reply;
    }
    // With no records the loop below would pass without checking anything.
    ASSERT_FALSE(sink.records().empty());
    for (const auto& record : sink.records()) {
        EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
        // The sealed form must stay out of the log as well, not just the plain key.
        EXPECT_EQ(record.message.find(sealed), std::string::npos) << record.message;
    }
}

}  // namespace
}  // namespace od::assistant
