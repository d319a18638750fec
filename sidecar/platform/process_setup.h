#pragma once
// Process-wide settings made first thing in main, before anything is loaded or written (the
// arguments are platform::program_arguments of the main program's platform layer).

namespace od::kelvix::platform {

// Windows: libraries named without a path load only from the system folder, never from PATH, the
// current folder or the program's own folder (the program runs as administrator). Linux stand-in: SIGPIPE is
// ignored, so writing to a closed pipe fails with EPIPE instead of ending the process.
void prepare_process();

}  // namespace od::kelvix::platform
