#include "assistant/voice_input.h"
#include "platform/environment.h"

namespace od::assistant {

std::unique_ptr<Recognizer> system_recognizer() {
    // Our own program beside this one, the only folder the runner may start it from.
    auto exe = platform::current_exe_path();
    std::filesystem::path folder = exe ? exe->parent_path() : std::filesystem::path();
    platform::ProcessRunnerConfig config;
    if (!folder.empty()) config.allowed_folders.push_back(folder);
    std::shared_ptr<platform::ProcessRunner> runner = platform::make_process_runner(std::move(config));
    return std::make_unique<ListenProgramRecognizer>(std::move(runner), folder / "orvane-listen");
}

}  // namespace od::assistant
