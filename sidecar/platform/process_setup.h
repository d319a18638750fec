#pragma once
// Process-wide settings made first thing in main, before anything is loaded or written, and the
// program's arguments.

#include <string>
#include <vector>

namespace od::kelvix::platform {

// Windows: libraries load only from the system folder or the program's own folder, never from
// PATH or the current folder (the program runs as administrator). Linux stand-in: SIGPIPE is
// ignored, so writing to a closed pipe fails with EPIPE instead of ending the process.
void prepare_process();

// The program's arguments as UTF-8, its own name first. Windows takes them from the wide command
// line; text that is not valid Unicode has each bad part replaced by U+FFFD.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace od::kelvix::platform
