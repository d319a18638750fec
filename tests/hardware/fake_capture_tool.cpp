// Plays the frame-capture tool for the overlay's process tests. Its settings are NAME=value lines
// of fake-capture.env beside it, since a child of the program gets no variables from the test.
// Every start appends its arguments to the file FAKE_CAPTURE_LOG names. A termination request
// (--terminate_existing_session) leaves a stop mark for its session in FAKE_CAPTURE_DIR, unless
// FAKE_CAPTURE_STOPPER_HANGS is set; a capture writes a header and then rows for its --process_id
// every 5 ms until its session's stop mark appears (ignored with FAKE_CAPTURE_IGNORE_STOP), after
// FAKE_CAPTURE_ROWS rows (then it exits), or, with FAKE_CAPTURE_OVERLONG, after a first row
// followed by a line of 20000 bytes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

std::map<std::string, std::string> settings;

const char* setting(const std::string& name) {
    const auto found = settings.find(name);
    return found == settings.end() ? nullptr : found->second.c_str();
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        const std::filesystem::path self = argv[0];
        std::ifstream in(self.parent_path() / "fake-capture.env");
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const char* log = setting("FAKE_CAPTURE_LOG");
    const char* dir = setting("FAKE_CAPTURE_DIR");
    if (log) {
        std::ofstream out(log, std::ios::app);
        for (std::size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
        out << "\n";
    }
    std::string session, pid;
    bool terminate = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--session_name" && i + 1 < args.size()) session = args[i + 1];
        if (args[i] == "--process_id" && i + 1 < args.size()) pid = args[i + 1];
        if (args[i] == "--terminate_existing_session") terminate = true;
    }
    const std::filesystem::path mark = std::filesystem::path(dir ? dir : "/nonexistent") / ("stop-" + session);
    if (terminate) {
        if (setting("FAKE_CAPTURE_STOPPER_HANGS")) std::this_thread::sleep_for(std::chrono::hours(1));
        std::ofstream(mark) << "stop\n";
        return 0;
    }
    const long rows = setting("FAKE_CAPTURE_ROWS") ? std::atol(setting("FAKE_CAPTURE_ROWS")) : -1;
    const bool ignore_stop = setting("FAKE_CAPTURE_IGNORE_STOP") != nullptr;
    std::printf("Application,ProcessID,SwapChainAddress,TimeInSeconds,MsBetweenPresents\n");
    std::fflush(stdout);
    for (long i = 0;; ++i) {
        if (rows >= 0 && i >= rows) return 0;
        if (!ignore_stop && std::filesystem::exists(mark)) return 0;
        std::printf("game.exe,%s,0x1,%.4f,5.0\n", pid.c_str(), 10.0 + static_cast<double>(i) * 0.005);
        if (i == 0 && setting("FAKE_CAPTURE_OVERLONG")) std::printf("%s\n", std::string(20000, 'x').c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
