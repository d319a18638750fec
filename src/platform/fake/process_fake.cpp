#include "platform/fake/process_fake.h"

#include <algorithm>

#include "platform/fake/powershell_capture.h"

namespace od::platform {

namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string short_lower(std::string name) {
    name = lower_ascii(std::move(name));
    if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

class FakeLineReader final : public LineReader {
public:
    explicit FakeLineReader(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> read_line() override {
        if (pos_ >= text_.size()) return std::nullopt;
        auto nl = text_.find('\n', pos_);
        if (nl == std::string::npos) nl = text_.size();
        std::string line = text_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

private:
    std::string text_;
    std::size_t pos_ = 0;
};

class FakeChild final : public ChildProcess {
public:
    FakeChild(std::uint32_t pid, FakeAnswer answer) : pid_(pid), answer_(std::move(answer)) {}

    std::uint32_t pid() const override { return pid_; }
    std::unique_ptr<LineReader> take_stdout() override {
        if (taken_) return nullptr;
        taken_ = true;
        return std::make_unique<FakeLineReader>(answer_.out);
    }
    std::expected<std::optional<int>, ProcessError> try_wait() override {
        if (killed_) return std::optional<int>(1);
        if (answer_.keeps_running) return std::optional<int>{};
        return std::optional<int>(answer_.exit_code);
    }
    std::expected<int, ProcessError> wait() override {
        if (killed_) return 1;
        if (answer_.keeps_running) {
            return std::unexpected(
                ProcessError{ProcessErrorKind::failed, "the scripted child runs until it is killed"});
        }
        return answer_.exit_code;
    }
    std::expected<void, ProcessError> kill() override {
        if (!answer_.keeps_running && !killed_) return {};  // ended already
        killed_ = true;
        return {};
    }

private:
    std::uint32_t pid_;
    FakeAnswer answer_;
    bool taken_ = false;
    bool killed_ = false;
};

}  // namespace

std::vector<std::string> Invocation::argv() const {
    std::vector<std::string> out;
    out.push_back(program_display_name(request.program));
    out.insert(out.end(), request.args.begin(), request.args.end());
    if (request.raw_tail) out.push_back(*request.raw_tail);
    return out;
}

std::string Invocation::command_text() const {
    std::string text;
    for (const auto& part : argv()) {
        if (!text.empty()) text.push_back(' ');
        text += part;
    }
    return text;
}

FakeAnswer FakeAnswer::exit(int code, std::string out, std::string err) {
    FakeAnswer a;
    a.exit_code = code;
    a.out = std::move(out);
    a.err = std::move(err);
    return a;
}

FakeAnswer FakeAnswer::failure(ProcessErrorKind kind, std::string message, std::uint32_t os_code) {
    FakeAnswer a;
    a.error = ProcessError{kind, std::move(message), os_code};
    return a;
}

RequestMatcher program_is(std::string name) {
    return [want = short_lower(std::move(name))](const ProcessRequest& r) {
        return short_lower(program_short_name(r.program)) == want;
    };
}

RequestMatcher command_is(std::string program, std::vector<std::string> args) {
    return both(program_is(std::move(program)),
                [args = std::move(args)](const ProcessRequest& r) { return r.args == args; });
}

RequestMatcher any_arg_contains(std::string text) {
    return [text = std::move(text)](const ProcessRequest& r) {
        if (r.raw_tail && r.raw_tail->find(text) != std::string::npos) return true;
        return std::any_of(r.args.begin(), r.args.end(),
                           [&](const std::string& a) { return a.find(text) != std::string::npos; });
    };
}

RequestMatcher both(RequestMatcher a, RequestMatcher b) {
    return [a = std::move(a), b = std::move(b)](const ProcessRequest& r) { return a(r) && b(r); };
}

FakeProcessRunner& FakeProcessRunner::on(RequestMatcher matcher, FakeAnswer answer, std::size_t times) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{std::move(matcher), std::move(answer), times});
    return *this;
}

FakeProcessRunner& FakeProcessRunner::otherwise(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    otherwise_ = std::move(answer);
    return *this;
}

FakeProcessRunner& FakeProcessRunner::windows_folder(std::string folder) {
    std::lock_guard lock(mutex_);
    windows_folder_ = std::move(folder);
    return *this;
}

std::expected<std::filesystem::path, ProcessError> FakeProcessRunner::system_tool_path(const SystemTool& tool) const {
    auto place = system_tool_location(tool.name);
    if (!place) return std::unexpected(ProcessError{ProcessErrorKind::refused, place.error()});
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = windows_folder_;
    }
    // Windows separators on every host, so that tests compare the text Windows would see.
    std::string relative = path_to_utf8(*place);
    std::replace(relative.begin(), relative.end(), '/', '\\');
    text += '\\';
    text += relative;
    return path_from_utf8(text);
}

const std::vector<Invocation>& FakeProcessRunner::invocations() const {
    std::lock_guard lock(mutex_);
    // A new copy only when something was asked or cleared since the last one, so that a test
    // polling for a request does not pile up copies.
    if (!last_handed_out_current_) {
        handed_out_.push_back(invocations_);
        last_handed_out_current_ = true;
    }
    return handed_out_.back();
}

std::vector<std::string> FakeProcessRunner::command_texts() const {
    std::vector<std::string> out;
    for (const auto& inv : invocations()) out.push_back(inv.command_text());
    return out;
}

void FakeProcessRunner::clear_invocations() {
    std::lock_guard lock(mutex_);
    invocations_.clear();
    last_handed_out_current_ = false;
}

std::expected<FakeAnswer, ProcessError> FakeProcessRunner::answer_for(Invocation::Kind kind,
                                                                      const ProcessRequest& request) {
    capture_powershell_script(request);
    std::optional<FakeAnswer> answer;
    Invocation inv{kind, request};
    {
        std::lock_guard lock(mutex_);
        invocations_.push_back(inv);
        last_handed_out_current_ = false;
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            if (!it->matcher(request)) continue;
            answer = it->answer;
            if (it->remaining == 1) {
                rules_.erase(it);
            } else if (it->remaining > 1) {
                --it->remaining;
            }
            break;
        }
        if (!answer && otherwise_) answer = otherwise_;
    }
    if (!answer) {
        return std::unexpected(
            ProcessError{ProcessErrorKind::not_available, "no scripted answer for: " + inv.command_text()});
    }
    // Outside the lock: an effect may look at the invocations itself.
    if (answer->effect) answer->effect(request);
    if (answer->error) return std::unexpected(*answer->error);
    return *answer;
}

std::expected<ProcessOutput, ProcessError> FakeProcessRunner::run(const ProcessRequest& request) {
    auto answer = answer_for(Invocation::Kind::run, request);
    if (!answer) return std::unexpected(answer.error());
    ProcessOutput out;
    out.exit_code = answer->exit_code;
    auto keep = [&](const std::string& bytes, Output mode, std::string& into, bool& truncated) {
        if (mode == Output::discard) return;
        into = bytes.substr(0, std::min(bytes.size(), request.output_cap));
        truncated = bytes.size() > request.output_cap;
    };
    keep(answer->out, request.out, out.out, out.out_truncated);
    keep(answer->err, request.err, out.err, out.err_truncated);
    return out;
}

std::expected<std::uint32_t, ProcessError> FakeProcessRunner::start_detached(const ProcessRequest& request) {
    auto answer = answer_for(Invocation::Kind::detached, request);
    if (!answer) return std::unexpected(answer.error());
    std::lock_guard lock(mutex_);
    return next_pid_++;
}

namespace {

class FakeTreeChild final : public TreeChild {
public:
    FakeTreeChild(std::uint32_t pid, FakeAnswer answer) : pid_(pid), answer_(std::move(answer)) {}
    std::uint32_t pid() const override { return pid_; }
    std::expected<std::optional<int>, ProcessError> poll_tree() override {
        if (answer_.keeps_running) return std::optional<int>{};
        if (answer_.running_polls > 0) {
            --answer_.running_polls;
            return std::optional<int>{};
        }
        return std::optional<int>(answer_.exit_code);
    }

private:
    std::uint32_t pid_;
    FakeAnswer answer_;
};

}  // namespace

std::expected<std::unique_ptr<TreeChild>, ProcessError> FakeProcessRunner::spawn_tree(const ProcessRequest& request) {
    auto answer = answer_for(Invocation::Kind::tree, request);
    if (!answer) return std::unexpected(answer.error());
    std::uint32_t pid;
    {
        std::lock_guard lock(mutex_);
        pid = next_pid_++;
    }
    return std::make_unique<FakeTreeChild>(pid, std::move(*answer));
}

std::expected<std::unique_ptr<ChildProcess>, ProcessError> FakeProcessRunner::spawn_piped(
    const ProcessRequest& request) {
    auto answer = answer_for(Invocation::Kind::piped, request);
    if (!answer) return std::unexpected(answer.error());
    std::uint32_t pid;
    {
        std::lock_guard lock(mutex_);
        pid = next_pid_++;
    }
    return std::make_unique<FakeChild>(pid, std::move(*answer));
}

}  // namespace od::platform
