#include "tweak_harness.h"

namespace od::tweaks::testing {

std::string describe_request(const platform::ProcessRequest& request) {
    const std::string program = platform::program_display_name(request.program);
    const std::vector<std::string> ps_args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"};
    if (program == "cmd.exe" && request.args == std::vector<std::string>{"/S", "/C"} && request.raw_tail &&
        request.raw_tail->size() >= 2 && request.raw_tail->front() == '"' && request.raw_tail->back() == '"')
        return "cmd: " + request.raw_tail->substr(1, request.raw_tail->size() - 2);
    if (program == "powershell.exe" && request.args.size() == 6 &&
        std::equal(ps_args.begin(), ps_args.end(), request.args.begin()) && !request.raw_tail)
        return "ps: " + request.args.back();
    platform::Invocation invocation{platform::Invocation::Kind::run, request};
    return "run: " + invocation.command_text();
}

std::string fold_key_path(std::string line) {
    if (line.rfind("set ", 0) != 0 && line.rfind("delete_value ", 0) != 0) return line;
    const std::size_t end = line.find(" \"");
    for (std::size_t i = 0; i < end && i < line.size(); ++i)
        if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] - 'A' + 'a');
    return line;
}

TweakHarness::TweakHarness() { processes.otherwise(answer(0, "")); }

TweakContext TweakHarness::ctx() {
    return TweakContext{registry, processes, environment, [this](bool enable) -> Outcome {
                            take_registry_writes();
                            journal_.push_back(enable ? "nvidia: on" : "nvidia: off");
                            if (!nvidia_failure.empty()) return std::unexpected(nvidia_failure);
                            return {};
                        }};
}

platform::FakeAnswer TweakHarness::answer(int exit_code, std::string err) {
    platform::FakeAnswer a = platform::FakeAnswer::exit(exit_code, "", std::move(err));
    a.effect = [this](const platform::ProcessRequest& request) {
        take_registry_writes();
        journal_.push_back(describe_request(request));
    };
    return a;
}

void TweakHarness::fail_process(const std::string& text, std::string err) {
    processes.on(
        [text](const platform::ProcessRequest& request) {
            if (!request.args.empty() && request.args.back() == text) return true;
            return request.raw_tail && *request.raw_tail == "\"" + text + "\"";
        },
        answer(1, std::move(err)), 1);
}

void TweakHarness::take_registry_writes() {
    const auto writes = registry.writes();
    for (; registry_seen_ < writes.size(); ++registry_seen_) {
        const std::string& line = writes[registry_seen_];
        if (line.rfind("create ", 0) == 0) continue;
        journal_.push_back(fold_key_path(line));
    }
}

std::vector<std::string> TweakHarness::journal() {
    take_registry_writes();
    return journal_;
}

void TweakHarness::clear() {
    take_registry_writes();
    journal_.clear();
    processes.clear_invocations();
}

std::optional<std::uint32_t> TweakHarness::state(std::string_view id) {
    return read_dword_in_hive(registry, platform::Hive::current_user, kOptimizerStatePath, id);
}

}  // namespace od::tweaks::testing
