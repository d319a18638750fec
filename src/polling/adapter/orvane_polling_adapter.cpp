// orvane-polling-adapter: the Linux stand-in of the Windows USB polling adapter. It speaks the
// same contract (a script on standard input, the request in ORVANE_POLLING_REQUEST, one JSON
// reply on standard output) and only ever reads sysfs; it changes nothing on the host.
//
//   orvane-polling-adapter [--root DIR]   (DIR replaces "/" for a test tree)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "polling/adapter/sysfs_inventory.h"

int main(int argc, char** argv) {
    std::filesystem::path root = "/";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0) root = argv[++i];
    }
    // The script is meant for PowerShell; drained so the writer never meets a closed pipe.
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {}
    const auto answer = od::polling::answer_polling_request(std::getenv("ORVANE_POLLING_REQUEST"), root);
    std::cout << answer.reply << '\n';
    std::cout.flush();
    return answer.exit_code;
}
