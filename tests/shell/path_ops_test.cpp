// The pages' path operations, by both rule sets, and the folders a page may name.
#include "shell/path_ops.h"

#include "base/log.h"
#include "records/json_writer.h"
#include "shell/app.h"

#include "shell_test_support.h"

#include <gtest/gtest.h>

namespace od::shell {
namespace {

using Style = PathStyle;

// Expected replies are JSON text, so a string result keeps its quotes, as in ok(R"("a")"), while a
// boolean is the bare word true or false.
commands::Reply ok(std::string_view json) { return std::string(json); }
commands::Reply err(std::string text) { return std::unexpected(std::move(text)); }

// Parses the arguments as JSON and runs one operation with a fixed folder lookup, so the outcome
// depends on the rule set passed in and not on the machine that runs the test.
commands::Reply call(std::string_view op, std::string_view args, Style style) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed && parsed->is_object()) << args;
    // The lookup has three kinds of answer: a folder, an error for a known name whose folder
    // cannot be found, and nullopt for a name it does not know. The last two must stay apart,
    // because "temp" gives back its own error text while "Home" gives "Unknown base directory:
    // Home".
    const BaseDirectoryLookup folders =
        [style](std::string_view name) -> std::optional<std::expected<std::string, std::string>> {
        if (name == "home") return style == Style::windows ? std::string("C:\\Users\\ana") : std::string("/home/ana");
        if (name == "temp") return std::unexpected(std::string("no temporary folder"));
        return std::nullopt;
    };
    return run_path_operation(op, parsed->as_object(), style, folders);
}

struct Case {
    Style style;
    std::string_view op;
    std::string_view args;
    commands::Reply expected;
};

// Compares whole replies, so error texts must match to the letter. A failed row does not stop the
// others, and the text streamed after it tells which operation, arguments and rule set it was.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.op, c.args, c.style), c.expected)
            << c.op << " " << c.args << (c.style == Style::windows ? " (windows)" : " (posix)");
    }
}

constexpr Style W = Style::windows;
constexpr Style P = Style::posix;

// The parts are joined and then normalized: "a/", "./b//" and ".." make a/b/.., which shrinks to
// a. Climbing stops at the root, so three ".." after C:\a still give C:\. Empty parts are skipped,
// and an empty list gives "." and not an error. The arguments are JSON inside raw strings, so each
// doubled backslash stands for one in the path.
TEST(PathOperations, Join) {
    check({
        {P, "join", R"({"paths":["/a","b","c.txt"]})", ok(R"("/a/b/c.txt")")},
        {P, "join", R"({"paths":["a/","./b//",".."]})", ok(R"("a")")},
        {P, "join", R"({"paths":["/a","/etc"]})", ok(R"("/etc")")},  // a rooted part starts over
        {P, "join", R"({"paths":["", "x"]})", ok(R"("x")")},
        {P, "join", R"({"paths":[]})", ok(R"(".")")},
        {W, "join", R"({"paths":["C:\\a","b/c"]})", ok(R"("C:\\a\\b\\c")")},
        {W, "join", R"({"paths":["C:\\a","D:\\x"]})", ok(R"("D:\\x")")},
        {W, "join", R"({"paths":["C:\\a","..","..",".."]})", ok(R"("C:\\")")},
        {W, "join", R"({"paths":["\\\\srv\\share","d"]})", ok(R"("\\\\srv\\share\\d")")},
        {P, "join", R"({"paths":"a"})",
         err("invalid args `paths` for command `path:join`: expected a list of strings")},
        {P, "join", R"({"paths":["a",1]})",
         err("invalid args `paths` for command `path:join`: expected a list of strings")},
    });
}

// Parts are combined as in join, but a result that is not absolute is an error. C:x and \x fail
// under the Windows rules because each would need a current folder or drive to complete it. The
// error quotes the combined path and not the input, which is why /etc/passwd comes back with
// backslashes.
TEST(PathOperations, ResolveNeverUsesTheWorkingFolder) {
    check({
        {P, "resolve", R"({"paths":["/a/b","../c","./d"]})", ok(R"("/a/c/d")")},
        {P, "resolve", R"({"paths":["/..",".."]})", ok(R"("/")")},
        {P, "resolve", R"({"paths":["a","b"]})",
         err("Cannot resolve \"a/b\": the result is not an absolute path, and no working folder is used")},
        {W, "resolve", R"({"paths":["C:\\x","y\\..\\z"]})", ok(R"("C:\\x\\z")")},
        {W, "resolve", R"({"paths":["C:x"]})",
         err("Cannot resolve \"C:x\": the result is not an absolute path, and no working folder is used")},
        {W, "resolve", R"({"paths":["\\x"]})",
         err("Cannot resolve \"\\x\": the result is not an absolute path, and no working folder is used")},
        {W, "resolve", R"({"paths":["/etc/passwd"]})",
         err("Cannot resolve \"\\etc\\passwd\": the result is not an absolute path, and no working folder is used")},
    });
}

// Normalizing keeps a ".." that has nothing left to cancel: in a\..\.. the first one removes a and
// the second stays. A path without a parent or file name is an error that quotes the path as
// given, so a/.. is reported unchanged. A name that is all extension stays whole: basename does
// not strip ".log" from a file called .log, and extname finds nothing in .profile. Dots in folder
// names do not count.
TEST(PathOperations, NormalizeDirnameBasenameExtname) {
    check({
        {P, "normalize", R"({"path":"/a//b/./../c/"})", ok(R"("/a/c")")},
        {P, "normalize", R"({"path":"../../a"})", ok(R"("../../a")")},
        {P, "normalize", R"({"path":""})", ok(R"(".")")},
        {W, "normalize", R"({"path":"c:/a/./b/../d"})", ok(R"("c:\\a\\d")")},
        {W, "normalize", R"({"path":"a\\..\\.."})", ok(R"("..")")},
        {P, "dirname", R"({"path":"/a/b.txt"})", ok(R"("/a")")},
        {P, "dirname", R"({"path":"/a"})", ok(R"("/")")},
        {P, "dirname", R"({"path":"/"})", err("The path has no parent folder: /")},
        {P, "dirname", R"({"path":"b.txt"})", err("The path has no parent folder: b.txt")},
        {W, "dirname", R"({"path":"C:\\Users\\ana\\Documents"})", ok(R"("C:\\Users\\ana")")},
        {W, "dirname", R"({"path":"C:\\"})", err("The path has no parent folder: C:\\")},
        {P, "basename", R"({"path":"/a/orvane_debug.log"})", ok(R"("orvane_debug.log")")},
        {P, "basename", R"({"path":"/a/orvane_debug.log","ext":".log"})", ok(R"("orvane_debug")")},
        {P, "basename", R"({"path":"/a/.log","ext":".log"})", ok(R"(".log")")},
        {P, "basename", R"({"path":"/a/b/"})", ok(R"("b")")},
        {P, "basename", R"({"path":"/"})", err("The path has no file name: /")},
        {P, "basename", R"({"path":"a/.."})", err("The path has no file name: a/..")},
        {W, "basename", R"({"path":"C:\\x\\Setup.EXE"})", ok(R"("Setup.EXE")")},
        {W, "basename", R"({"path":"C:/x/y"})", ok(R"("y")")},
        {P, "extname", R"({"path":"/a/b.tar.gz"})", ok(R"(".gz")")},
        {P, "extname", R"({"path":"/a/.profile"})", ok(R"("")")},
        {P, "extname", R"({"path":"/a.d/b"})", ok(R"("")")},
        {W, "extname", R"({"path":"C:\\a.d\\b"})", ok(R"("")")},
        {W, "extname", R"({"path":"C:\\x\\Setup.EXE"})", ok(R"(".EXE")")},
        {P, "extname", R"({})", err("invalid args `path` for command `path:extname`: expected a string")},
    });
}

// Windows paths need a drive with a separator, or a share, to be absolute; a drive alone or a
// leading slash alone is not enough. Under the posix rules C:\x is just a relative name.
TEST(PathOperations, IsAbsoluteByEachSystemsRules) {
    check({
        {P, "is_absolute", R"({"path":"/x"})", ok("true")},
        {P, "is_absolute", R"({"path":"x/y"})", ok("false")},
        {P, "is_absolute", R"({"path":"C:\\x"})", ok("false")},
        {W, "is_absolute", R"({"path":"C:\\x"})", ok("true")},
        {W, "is_absolute", R"({"path":"\\\\srv\\share\\x"})", ok("true")},
        {W, "is_absolute", R"({"path":"C:x"})", ok("false")},
        {W, "is_absolute", R"({"path":"\\x"})", ok("false")},
        {W, "is_absolute", R"({"path":"/x"})", ok("false")},
    });
}

// The optional path is added below the base folder and written with that system's separators. It
// may contain "..", but must not end up outside: a\..\..\b shrinks to ..\b and is refused. So are
// rooted paths and D:x, which names another drive. Base names are matched by case.
TEST(PathOperations, ResolveDirectoryKnowsOnlyTheProgramsFolders) {
    check({
        {P, "resolve_directory", R"({"directory":"home"})", ok(R"("/home/ana")")},
        {P, "resolve_directory", R"({"directory":"home","path":"Documents/orvane_debug.log"})",
         ok(R"("/home/ana/Documents/orvane_debug.log")")},
        {W, "resolve_directory", R"({"directory":"home","path":"Desktop/orvane_crash.log"})",
         ok(R"("C:\\Users\\ana\\Desktop\\orvane_crash.log")")},
        {P, "resolve_directory", R"({"directory":"home","path":"../bob"})",
         err("The path must lie inside the base directory: ../bob")},
        {P, "resolve_directory", R"({"directory":"home","path":"/etc"})",
         err("The path must lie inside the base directory: /etc")},
        {W, "resolve_directory", R"({"directory":"home","path":"D:x"})",
         err("The path must lie inside the base directory: D:x")},
        {W, "resolve_directory", R"({"directory":"home","path":"a\\..\\..\\b"})",
         err("The path must lie inside the base directory: a\\..\\..\\b")},
        {P, "resolve_directory", R"({"directory":"temp"})", err("no temporary folder")},
        {P, "resolve_directory", R"({"directory":"Home"})", err("Unknown base directory: Home")},
        {W, "resolve_directory", R"({"directory":"system32"})", err("Unknown base directory: system32")},
    });
}

// Through the application: every name a page may give is one the program answers, and only the
// main window may ask.
TEST(PathOperations, ReachTheProgramsFoldersFromTheMainWindowOnly) {
    testing::TempProfile profile;
    FakeDesktop desktop;
    desktop.data = profile.root() / "data";
    auto app = testing::assembled_app(desktop);
    config::WindowSettings overlay;
    overlay.label = "performance-overlay";
    // The script runs inside app->run below, so the locals it captures by reference are still
    // alive when it is called.
    desktop.script.push_back([&](FakeDesktop& d) {
        (void)d.create_window(overlay);
        for (std::string_view name : kBaseDirectoryNames) {
            const std::string args = R"({"directory":")" + std::string(name) + R"("})";
            // The answer has two layers, whether a reply came at all and whether it holds a value
            // or an error, and both are tested before the text is read.
            const auto answer = d.page_call(PageCall::Kind::shell, "main", "path:resolve_directory", args);
            ASSERT_TRUE(answer && answer->has_value()) << name << ": " << (answer ? answer->error() : "no reply");
            EXPECT_TRUE((*answer)->starts_with("\"/")) << name << ": " << **answer;
        }
        // Ties the folder names to the log module: home plus this relative path must be the very
        // file that debug_log_path names.
        EXPECT_EQ(d.page_call(PageCall::Kind::shell, "main", "path:resolve_directory",
                              R"({"directory":"home","path":"Documents/orvane_debug.log"})"),
                  ok(json::to_text(json::Value(od::log::debug_log_path()->string()))));
        // Joining looks up no folder, yet it is refused too, so the permission covers the command
        // itself and not just the folder lookups.
        EXPECT_EQ(d.page_call(PageCall::Kind::shell, "performance-overlay", "path:join", R"({"paths":["a"]})"),
                  err("Command path:join not allowed by ACL"));
        // Ends the run with the code that app->run is expected to return.
        d.exit(0);
    });
    EXPECT_EQ(app->run(nullptr), 0);
}

}  // namespace
}  // namespace od::shell
