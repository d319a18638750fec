#pragma once
// A scripted ProcessRunner for tests of feature code: it records every request and answers from
// a list of rules (which request -> which exit code and output, or which failure). Nothing is
// ever started.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace od::platform {

struct Invocation {
    enum class Kind { run, detached, piped, tree };
    Kind kind = Kind::run;
    ProcessRequest request;

    // The program's display name followed by each argument (and the raw tail), for exact
    // comparisons of argument lists.
    std::vector<std::string> argv() const;
    // argv() joined by single blanks: "reg.exe add HKCU\Software\X /v Y /f".
    std::string command_text() const;
};

struct FakeAnswer {
    int exit_code = 0;
    std::string out;  // standard output (a piped child's lines, separated by "\n")
    std::string err;
    // Set: the run fails this way instead (start failure, time-out, ...).
    std::optional<ProcessError> error;
    // Runs before the answer is given, with the request: writes the result file a script would
    // have written, checks the stdin bytes, ...
    std::function<void(const ProcessRequest&)> effect;
    // Piped children only: keep running after the output is read, until kill().
    bool keeps_running = false;
    // Tree children only: how many polls find the tree still running before it ends with
    // exit_code; keeps_running: every poll does.
    std::size_t running_polls = 0;

    static FakeAnswer exit(int code, std::string out = {}, std::string err = {});
    static FakeAnswer failure(ProcessErrorKind kind, std::string message, std::uint32_t os_code = 0);
};

using RequestMatcher = std::function<bool(const ProcessRequest&)>;

// Matches a SystemTool by name without regard to ASCII case or a ".exe" ending
// ("powershell" matches "PowerShell.exe"), or a ProgramPath by its file name the same way.
RequestMatcher program_is(std::string name);
// The program as above and exactly these arguments.
RequestMatcher command_is(std::string program, std::vector<std::string> args);
// Some argument (or the raw tail) contains the text.
RequestMatcher any_arg_contains(std::string text);
// Both matchers.
RequestMatcher both(RequestMatcher a, RequestMatcher b);

class FakeProcessRunner : public ProcessRunner {
public:
    // Adds a rule. Rules are tried in the order they were added; the first that matches answers.
    // `times` limits how often the rule answers (0: every time).
    FakeProcessRunner& on(RequestMatcher matcher, FakeAnswer answer, std::size_t times = 0);
    // A request that no rule matches gets this answer. Unset: a failure of kind not_available
    // with the text "no scripted answer for: <command text>".
    FakeProcessRunner& otherwise(FakeAnswer answer);

    // The Windows folder that system_tool_path places the tools under; "C:\Windows" unless set.
    FakeProcessRunner& windows_folder(std::string folder);

    // What was asked so far, oldest first, as a copy that is kept unchanged until the runner is
    // destroyed: a reference into it (one request, one argument) stays good for the whole test,
    // while the code under test goes on asking, and after clear_invocations().
    const std::vector<Invocation>& invocations() const;
    std::vector<std::string> command_texts() const;
    void clear_invocations();

    std::expected<ProcessOutput, ProcessError> run(const ProcessRequest& request) override;
    std::expected<std::uint32_t, ProcessError> start_detached(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<ChildProcess>, ProcessError> spawn_piped(const ProcessRequest& request) override;
    std::expected<std::unique_ptr<TreeChild>, ProcessError> spawn_tree(const ProcessRequest& request) override;
    // "<Windows folder>\<place of the tool>" ("C:\Windows\System32\reg.exe"); refused for a
    // name that is not a plain file name. Nothing is recorded.
    std::expected<std::filesystem::path, ProcessError> system_tool_path(const SystemTool& tool) const override;

private:
    struct Rule {
        RequestMatcher matcher;
        FakeAnswer answer;
        std::size_t remaining;  // 0: unlimited
    };
    std::expected<FakeAnswer, ProcessError> answer_for(Invocation::Kind kind, const ProcessRequest& request);

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::optional<FakeAnswer> otherwise_;
    std::string windows_folder_ = "C:\\Windows";
    std::vector<Invocation> invocations_;
    // Every copy invocations() handed out; a deque, so that taking another moves none of them.
    mutable std::deque<std::vector<Invocation>> handed_out_;
    mutable bool last_handed_out_current_ = false;
    std::uint32_t next_pid_ = 4000;
};

}  // namespace od::platform
