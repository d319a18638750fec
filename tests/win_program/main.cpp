// The Windows desktop's tests under Wine. Started with --od-second-launch <identifier> [args...],
// the program is a second launch instead: it claims the instance with those arguments and ends
// with 0 when it handed them over.

#include "shell/win/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--od-second-launch") {
        od::shell::SecondLaunch launch;
        launch.args.push_back(argv[0]);
        for (int i = 3; i < argc; ++i) launch.args.push_back(argv[i]);
        std::error_code ec;
        launch.working_dir = std::filesystem::current_path(ec).string();
        auto claim = od::shell::WinSingleInstance::claim(argv[2], launch, [](od::shell::SecondLaunch) {});
        if (!claim) return 2;
        return *claim ? 3 : 0;  // null: handed over
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
