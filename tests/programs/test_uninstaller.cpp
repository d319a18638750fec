// A stand-in uninstaller: hands part of its work to a helper that outlives it, as real
// uninstallers do, then exits with the code it is told.
//
//   test_uninstaller <own ms> <helper ms> <exit code> [file the helper writes when done]
//
// The words may also come as one argument: the Linux runner hands a registered command line's
// tail over as it is, and a Windows program would split it itself.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::istringstream split(argv[i]);
        for (std::string w; split >> w;) words.push_back(w);
    }
    if (words.size() < 3) return 2;
    const int own_ms = std::atoi(words[0].c_str());
    const int helper_ms = std::atoi(words[1].c_str());
    const int code = std::atoi(words[2].c_str());
    const std::string done = words.size() > 3 ? words[3] : "";
    if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(helper_ms));
        if (!done.empty()) std::ofstream(done) << "helper done";
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(own_ms));
    return code;
}
