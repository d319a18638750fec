#pragma once
// A private X server and the program started on it, for the end-to-end test and the benchmark:
// Xvfb picks a free display itself (-displayfd); the program runs with its own home, profile and
// runtime folders under a temporary root, its standard error captured in a file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

namespace od::shell::e2e {

class Xvfb {
public:
    Xvfb();  // check started() afterwards
    ~Xvfb();
    bool started() const { return display_ >= 0; }
    std::string display() const { return ":" + std::to_string(display_); }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    int display_ = -1;
    std::string error_;
};

class ProgramRun {
public:
    // env: "NAME=value" entries that replace or add to the program's environment.
    ProgramRun(const std::filesystem::path& program, const std::string& display, std::filesystem::path root,
               std::vector<std::string> args = {}, std::vector<std::string> env = {});
    ~ProgramRun();  // ends the program if it still runs
    pid_t pid() const { return pid_; }
    const std::filesystem::path& root() const { return root_; }
    std::string log() const;        // what the program wrote to standard error
    std::string debug_log() const;  // the debug log in the profile's Documents folder
    // Waits until the standard error holds the text (or the time is up); gives the line holding it.
    std::optional<std::string> wait_for(const std::string& text, std::chrono::milliseconds limit) const;
    // Waits for the program to end by itself; its exit code, or nothing when the time is up.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void terminate();
    // Asks the program to quit (SIGTERM, as when the session ends) and gives its exit code.
    std::optional<int> stop(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::filesystem::path root_;
};

// Starts another launch of the program with the same folders and waits for it to end.
std::optional<int> run_to_end(const std::filesystem::path& program, const std::string& display,
                              const std::filesystem::path& root, std::vector<std::string> args,
                              std::chrono::milliseconds limit);

// A process and every process under it (children, their children, ...), the first one first.
std::vector<pid_t> process_tree(pid_t pid);

// Memory of a process and every process under it, summed from each one's smaps_rollup: the
// proportional share of every page (PSS) and the pages no other process maps (private).
struct TreeMemory {
    long pss_kib = 0;
    long private_kib = 0;
    int processes = 0;
};
TreeMemory tree_memory(pid_t pid);

// Waits until the viewable top-level window with this name shows something: its picture holds
// more than one colour, where a window nothing has drawn into yet is its background alone. Gives
// the moment it was seen (milliseconds since the Unix epoch), or nothing when the time is up.
std::optional<double> wait_for_content(const std::string& display, const std::string& name,
                                       std::chrono::milliseconds limit);

// The size of the viewable top-level window with this name on the display.
std::optional<std::pair<int, int>> top_level_size(const std::string& display, const std::string& name);

// Asks the viewable top-level window with this name to close, as a window manager's close button
// does; false when there is no such window.
bool request_close(const std::string& display, const std::string& name);

// Input as a user gives it (XTest): a click at a point of the named top-level window (button 1 the
// left button, 5 a turn of the wheel down), and a key (a keysym), with Control held when asked.
bool click_in_window(const std::string& display, const std::string& name, int x, int y, unsigned button = 1);
void press_key(const std::string& display, unsigned long keysym, bool with_control = false);

// Waits until the named window's picture stops changing (a scroll has come to rest).
bool wait_until_still(const std::string& display, const std::string& name, std::chrono::milliseconds limit);

// The text on the clipboard (CLIPBOARD as UTF-8), empty when nobody offers one.
std::string clipboard_text(const std::string& display);

// Writes the whole screen of the display as a PNG file.
bool save_screenshot(const std::string& display, const std::filesystem::path& file);

// Milliseconds since the Unix epoch.
double epoch_ms_now();

}  // namespace od::shell::e2e
