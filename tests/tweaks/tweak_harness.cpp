/*
 * Runs tweaks against fakes and turns what they did into text lines a test can compare. The
 * context from ctx() sends registry work through a wrapper that forwards to the fake registry and
 * journals a change once it has succeeded. Process runs are journaled by the effect attached to
 * the scripted answers, and the NVIDIA step by its own callback. All of them append to the same
 * journal_, so the order across registry, processes and driver is kept. describe_request forms the
 * process lines, and fail_line matches on that same form.
 */
#include "tweak_harness.h"

#include "tweaks/child_limits.h"

namespace od::tweaks::testing {

// The cmd and PowerShell short forms demand the exact switches in the exact order. A request that
// differs in one switch falls through to the "run: " line, so the difference shows up in a journal
// comparison.
std::string describe_request(const platform::ProcessRequest& request) {
    const std::string program = platform::program_display_name(request.program);
    const std::vector<std::string> ps_args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"};
    // The size test keeps a lone quote from counting as both the opening and the closing one. Only
    // the outer pair is cut: the five characters "dir" become substr(1, 3), dir, and inner quotes
    // stay.
    if (program == "cmd.exe" && request.args == std::vector<std::string>{"/S", "/C"} && request.raw_tail &&
        request.raw_tail->size() >= 2 && request.raw_tail->front() == '"' && request.raw_tail->back() == '"')
        return "cmd: " + request.raw_tail->substr(1, request.raw_tail->size() - 2);
    // Five fixed switches plus the script make six. The size is tested before std::equal, which
    // would otherwise read past a shorter argument list.
    if (program == "powershell.exe" && request.args.size() == 6 &&
        std::equal(ps_args.begin(), ps_args.end(), request.args.begin()) && !request.raw_tail)
        return "ps: " + request.args.back();
    const std::vector<std::string> psh_args = {"-NoProfile", "-WindowStyle", "Hidden", "-Command"};
    if (program == "powershell.exe" && request.args.size() == 5 &&
        std::equal(psh_args.begin(), psh_args.end(), request.args.begin()) && !request.raw_tail)
        return "psh: " + request.args.back();
    if (program == "reg.exe" && !request.raw_tail) {
        std::string text = "reg:";
        for (const std::string& arg : request.args) text += " " + arg;
        return text;
    }
    platform::Invocation invocation{platform::Invocation::Kind::run, request};
    return "run: " + invocation.command_text();
}

// Only Kind::run is checked; other kinds of invocation are passed over. An empty result means
// every checked request had its expected limit.
std::vector<std::string> wrongly_bounded(const std::vector<platform::Invocation>& invocations) {
    std::vector<std::string> wrong;
    for (const platform::Invocation& invocation : invocations) {
        if (invocation.kind != platform::Invocation::Kind::run) continue;
        const platform::ProcessRequest& request = invocation.request;
        const std::string program = platform::program_short_name(request.program);
        const std::chrono::milliseconds expected = program == "cmd"          ? kCommandLineTimeLimit
                                                   : program == "powershell" ? kScriptTimeLimit
                                                                             : kToolTimeLimit;
        // An empty optional is unequal to any duration, so a request without a limit is reported
        // too.
        if (request.time_limit == expected) continue;
        wrong.push_back(describe_request(request) + " (limit: " +
                        (request.time_limit ? platform::describe_duration(*request.time_limit) : "none") + ")");
    }
    return wrong;
}

namespace {

// An empty path means the hive itself and gets no trailing backslash: HKCU alone, but
// HKCU\Software for "Software".
std::string key_text(platform::Hive hive, std::string_view path) {
    std::string text(platform::hive_short_name(hive));
    if (!path.empty()) {
        text += '\\';
        text += path;
    }
    return text;
}

// An open key that journals its changes under the path it was opened with.
class JournalingKey final : public platform::RegistryKey {
public:
    // The journal is held by reference, so it must outlive the key.
    JournalingKey(std::unique_ptr<platform::RegistryKey> inner, std::string shown, std::vector<std::string>& journal)
        : inner_(std::move(inner)), shown_(std::move(shown)), journal_(journal) {}

    std::expected<platform::RegValue, platform::OsError> get_value(std::string_view name) const override {
        return inner_->get_value(name);
    }
    // The line is added after the inner call and only on success, so a refused write leaves no
    // trace in the journal. The other changing methods do the same.
    std::expected<void, platform::OsError> set_value(std::string_view name, const platform::RegValue& value) override {
        auto done = inner_->set_value(name, value);
        if (done) journal_.push_back("set " + shown_ + " \"" + std::string(name) + "\" " + platform::describe(value));
        return done;
    }
    std::expected<void, platform::OsError> delete_value(std::string_view name) override {
        auto done = inner_->delete_value(name);
        if (done) journal_.push_back("delete_value " + shown_ + " \"" + std::string(name) + "\"");
        return done;
    }
    std::expected<std::vector<std::string>, platform::OsError> subkey_names() const override {
        return inner_->subkey_names();
    }
    std::expected<std::vector<platform::NamedRegValue>, platform::OsError> values() const override {
        return inner_->values();
    }
    std::expected<void, platform::OsError> flush() override {
        auto done = inner_->flush();
        if (done) journal_.push_back("flush " + shown_);
        return done;
    }

private:
    std::unique_ptr<platform::RegistryKey> inner_;
    std::string shown_;
    std::vector<std::string>& journal_;
};

}  // namespace

// Hands out keys wrapped so that later changes through them reach the same journal. It owns
// neither the registry nor the journal.
class TweakHarness::JournalingRegistry final : public platform::Registry {
public:
    JournalingRegistry(platform::Registry& inner, std::vector<std::string>& journal)
        : inner_(inner), journal_(journal) {}

    std::expected<std::unique_ptr<platform::RegistryKey>, platform::OsError> open(
        platform::Hive hive, std::string_view path, platform::RegistryAccess access,
        platform::RegistryView view) override {
        return wrap(inner_.open(hive, path, access, view), hive, path);
    }
    std::expected<std::unique_ptr<platform::RegistryKey>, platform::OsError> create(
        platform::Hive hive, std::string_view path, platform::RegistryAccess access,
        platform::RegistryView view) override {
        return wrap(inner_.create(hive, path, access, view), hive, path);
    }
    std::expected<void, platform::OsError> delete_tree(platform::Hive hive, std::string_view path,
                                                       platform::RegistryView view) override {
        auto done = inner_.delete_tree(hive, path, view);
        if (done) journal_.push_back("delete_tree " + key_text(hive, path));
        return done;
    }

private:
    std::expected<std::unique_ptr<platform::RegistryKey>, platform::OsError> wrap(
        std::expected<std::unique_ptr<platform::RegistryKey>, platform::OsError> key, platform::Hive hive,
        std::string_view path) {
        // An error is passed on as it came; there is no key to move out of it.
        if (!key) return key;
        return std::make_unique<JournalingKey>(std::move(*key), key_text(hive, path), journal_);
    }

    platform::Registry& inner_;
    std::vector<std::string>& journal_;
};

// The wrapper binds references to registry and journal_, which the class declares before
// journaling_, so both exist by now and outlast it.
TweakHarness::TweakHarness() : journaling_(std::make_unique<JournalingRegistry>(registry, journal_)) {
    processes.otherwise(answer(0, ""));
}

// Defined here because the unique_ptr needs the complete JournalingRegistry to delete it.
TweakHarness::~TweakHarness() = default;

// The callbacks capture this and read nvidia_failure and ssd when called, so a test may change
// them after taking the context. The context must not outlive the harness.
TweakContext TweakHarness::ctx() {
    return TweakContext{*journaling_, processes, environment,
                        [this](bool enable) -> Outcome {
                            // Journaled before the failure check: a failed NVIDIA step still
                            // leaves its line, unlike a failed registry change.
                            journal_.push_back(enable ? "nvidia: on" : "nvidia: off");
                            if (!nvidia_failure.empty()) return std::unexpected(nvidia_failure);
                            return {};
                        },
                        [this] { return ssd; }};
}

platform::FakeAnswer TweakHarness::answer(int exit_code, std::string err) {
    platform::FakeAnswer a = platform::FakeAnswer::exit(exit_code, "", std::move(err));
    a.effect = [this](const platform::ProcessRequest& request) { journal_.push_back(describe_request(request)); };
    return a;
}

// Matches either a last argument equal to the text, as with an inline script, or a raw tail that
// is the text in quotes, as with a cmd.exe line.
void TweakHarness::fail_process(const std::string& text, std::string err) {
    processes.on(
        [text](const platform::ProcessRequest& request) {
            if (!request.args.empty() && request.args.back() == text) return true;
            return request.raw_tail && *request.raw_tail == "\"" + text + "\"";
        },
        answer(1, std::move(err)), 1);
}

// Needs the prefix as well, so it can tell a "ps: " run from a "psh: " run of the same script.
void TweakHarness::fail_line(const std::string& line, std::string err, int exit_code) {
    processes.on([line](const platform::ProcessRequest& request) { return describe_request(request) == line; },
                 answer(exit_code, std::move(err)), 1);
}

std::vector<std::string> TweakHarness::journal() { return journal_; }

// Both records are emptied together so they cover the same span. Registry contents stay.
void TweakHarness::clear() {
    journal_.clear();
    processes.clear_invocations();
}

std::optional<std::uint32_t> TweakHarness::state(std::string_view id) {
    return read_dword_in_hive(registry, platform::Hive::current_user, kOptimizerStatePath, id);
}

}  // namespace od::tweaks::testing
