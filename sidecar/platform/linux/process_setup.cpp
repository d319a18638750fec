#include "sidecar/platform/process_setup.h"

#include <csignal>

#include "base/text.h"

namespace od::kelvix::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.push_back(text::utf8_lossy(argv[i]));
    return args;
}

}  // namespace od::kelvix::platform
