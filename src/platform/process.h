#pragma once
// Starting other programs.
//
// Feature code never names a program by a bare name that the system would look up along the
// search path: the program runs as administrator, so a planted "reg.exe" in the current folder,
// beside the program or early on PATH would run with those rights. A program is either
//  - a SystemTool, named by its file name ("reg.exe", "powershell.exe", "schtasks.exe"): the
//    runner resolves it to its fixed place in the Windows system folder (the Linux stand-in to
//    its configured tools folder), or
//  - a ProgramPath, an absolute path that runs as given (our own kelvix.exe, for example).
//
// Every child starts without a console window. Arguments are passed as a list; the Windows
// runner quotes them (platform/command_line.h) so that the child sees exactly that list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace od::platform {

// A tool of the operating system, by file name: "reg.exe", "powershell.exe", "wmic.exe". The
// ".exe" may be left out. Never a path: the runner decides where the tool lives.
struct SystemTool {
    std::string name;
    friend bool operator==(const SystemTool&, const SystemTool&) = default;
};

// How this system's program files end: ".exe" on Windows, nothing on Linux.
#ifdef _WIN32
inline constexpr std::string_view kProgramFileSuffix = ".exe";
#else
inline constexpr std::string_view kProgramFileSuffix = "";
#endif

// A program at an absolute path.
struct ProgramPath {
    std::filesystem::path path;
    friend bool operator==(const ProgramPath&, const ProgramPath&) = default;
};

using Program = std::variant<SystemTool, ProgramPath>;

// The tool's name or the path, for messages and logs (UTF-8).
std::string program_display_name(const Program& program);

// A path as UTF-8 for messages, logs and command lines; what cannot be converted is replaced.
std::string path_to_utf8(const std::filesystem::path& path);
// A path as UTF-8 that names it exactly: nothing when the system's form holds bytes (Linux) or
// units (Windows) that are not text.
std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path);
// UTF-8 text as a path (on Windows, converted to the wide form).
std::filesystem::path path_from_utf8(std::string_view text);

// The tool name without a trailing ".exe" (any case): "reg.exe" -> "reg". Paths give their file
// name without the extension.
std::string program_short_name(const Program& program);

enum class Output {
    capture,  // read into the result (up to the request's byte cap)
    discard,  // the null device
};

struct ProcessRequest {
    Program program;
    std::vector<std::string> args;  // UTF-8, one entry per argument
    // Text appended to the Windows command line exactly as written, after the quoted arguments,
    // for programs that parse their command line by their own rules (cmd.exe /C). Elsewhere it is
    // passed as one more argument.
    std::optional<std::string> raw_tail;
    std::optional<std::filesystem::path> working_dir;
    // Entries added to the environment the runner builds for the child (child_environment.h),
    // never to an inherited one; a value replaces a built one of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    // nullopt: standard input is the null device. A value: a pipe that receives these bytes and
    // is then closed.
    std::optional<std::string> stdin_bytes;
    Output out = Output::capture;
    Output err = Output::capture;
    // Bytes kept per captured stream; the rest is read and dropped so the child never stalls on
    // a full pipe.
    std::size_t output_cap = 64u << 20;
    // nullopt: wait however long it takes. Otherwise the whole process tree is killed when the
    // limit passes.
    std::optional<std::chrono::milliseconds> time_limit;
    // Linux stand-in: start the ProgramPath's file from this open descriptor of it (a checked
    // platform::ToolFile) rather than by its path, so a file swapped after the check never runs.
    // Windows starts the path; the caller holds the file open with read-only sharing instead.
    std::optional<std::intptr_t> open_program_file;
};

struct ProcessOutput {
    // The exit code. On Windows the 32-bit code reinterpreted as signed (0xC0000005 is
    // -1073741819); the Linux stand-in gives 128 + the signal number for a killed child.
    int exit_code = 0;
    std::string out;  // standard output bytes
    std::string err;  // standard error bytes
    bool out_truncated = false;
    bool err_truncated = false;

    bool success() const { return exit_code == 0; }
};

enum class ProcessErrorKind {
    not_available,  // the tool or program does not exist here
    refused,        // the request itself is not acceptable (a NUL in an argument, a path outside
                    // the allowed folders, ...)
    start_failed,   // the system refused to start it
    timed_out,      // the time limit passed; the process tree was killed
    failed,         // waiting for or talking to the child failed
};

struct ProcessError {
    ProcessErrorKind kind = ProcessErrorKind::failed;
    // An English text; for start_failed and failed the system's message in the form
    // "<message> (os error <code>)".
    std::string message;
    std::uint32_t os_code = 0;  // the Windows error code where there is one

    const std::string& text() const { return message; }
};

// Lines of a child's standard output, as bytes without the line end ("\n" or "\r\n"). Owns the
// read end of the pipe, so it may live on another thread than the child it came from.
class LineReader {
public:
    virtual ~LineReader() = default;
    // The next line; nullopt at the end of the stream or on a read error. A last line without a
    // line end is still given.
    virtual std::optional<std::string> read_line() = 0;
};

// A started child whose standard output is a pipe (spawn_piped).
//
// Not safe for concurrent use: callers that share one keep it behind a lock. Its LineReader,
// once taken, is independent. Destroying a ChildProcess releases it without stopping it.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual std::uint32_t pid() const = 0;
    // The output reader; null when there is no pipe or it was taken already.
    virtual std::unique_ptr<LineReader> take_stdout() = 0;
    // The exit code when the child has ended, nullopt while it runs.
    virtual std::expected<std::optional<int>, ProcessError> try_wait() = 0;
    virtual std::expected<int, ProcessError> wait() = 0;
    // Kills the child and everything it started. Killing one that has already ended succeeds.
    virtual std::expected<void, ProcessError> kill() = 0;
};

// A started child with null standard streams, watched together with everything it starts (a
// job object on Windows, its process group on the Linux stand-in), for programs that hand their
// work to helpers and exit early, as uninstallers do. Destroying it releases the child and its
// tree without stopping them.
class TreeChild {
public:
    virtual ~TreeChild() = default;
    virtual std::uint32_t pid() const = 0;
    // Nothing while the child or anything it started still runs; once the whole tree has ended,
    // the child's own exit code.
    virtual std::expected<std::optional<int>, ProcessError> poll_tree() = 0;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Starts the program, feeds its standard input, collects its output and waits for it.
    // A time-out kills the whole process tree and gives ProcessErrorKind::timed_out. When the
    // program ends but something it started still holds its output open, reading goes on until
    // that closes too, or until the time limit, which then kills the rest of the tree.
    virtual std::expected<ProcessOutput, ProcessError> run(const ProcessRequest& request) = 0;

    // Starts the program and returns at once; nothing waits for it or kills it. Standard streams
    // are the null device (the request's stdin_bytes, out, err, output_cap and time_limit are not
    // used). Gives the process id.
    virtual std::expected<std::uint32_t, ProcessError> start_detached(const ProcessRequest& request) = 0;

    // Starts a long-lived child whose standard output is read line by line. request.out must be
    // capture; standard input and standard error are the null device (nobody would read a
    // captured error stream while the child runs, and a full pipe would stall the child), so
    // stdin_bytes, err, output_cap and time_limit are not used.
    virtual std::expected<std::unique_ptr<ChildProcess>, ProcessError> spawn_piped(const ProcessRequest& request) = 0;

    // Starts the program with null standard streams and returns at once with a TreeChild (the
    // request's stdin_bytes, out, err, output_cap and time_limit are not used). Runners that
    // cannot watch a tree refuse.
    virtual std::expected<std::unique_ptr<TreeChild>, ProcessError> spawn_tree(const ProcessRequest& request);

    // The absolute path this runner starts the system tool from: under the Windows folder, or on
    // the Linux stand-in the tool's file in its tools folder. For text that names a tool itself
    // (a cmd.exe line), so that the tool it names is the one a SystemTool would start. Errors as
    // starting it: refused for a name that is not a plain file name, not_available where the
    // stand-in has no such tool.
    virtual std::expected<std::filesystem::path, ProcessError> system_tool_path(const SystemTool& tool) const = 0;
};

// ---- Helpers shared by the implementations ------------------------------------------------

// Where a system tool lives relative to the Windows folder (C:\Windows): "System32\reg.exe",
// "System32\WindowsPowerShell\v1.0\powershell.exe", "System32\wbem\WMIC.exe",
// "explorer.exe". The name is matched without regard to ASCII case and ".exe" is added when it
// is missing. Refused: an empty name and anything that is not a plain file name (separators,
// drive colons, "." and "..", NUL, wildcards).
std::expected<std::filesystem::path, std::string> system_tool_location(std::string_view name);

// Whether the name is acceptable as a SystemTool name (see system_tool_location).
bool is_plain_tool_name(std::string_view name);

// "12 seconds", "1.5 seconds", "250 ms": how long a limit was, for messages.
std::string describe_duration(std::chrono::milliseconds limit);

// The text of a time-out: "<program> did not finish within <duration>".
std::string timed_out_message(const Program& program, std::chrono::milliseconds limit);

// Splits a byte stream into lines (the LineReader contract) over a source of bytes.
class BufferedLineReader : public LineReader {
public:
    // Longest line kept; longer lines are cut there and the rest up to the line end is dropped.
    explicit BufferedLineReader(std::size_t max_line = 16u << 20) : max_line_(max_line) {}
    std::optional<std::string> read_line() override;

protected:
    // Reads up to `size` bytes; 0 at the end of the stream, negative on an error.
    virtual long long read_some(char* buffer, std::size_t size) = 0;

private:
    std::size_t max_line_;
    std::string pending_;
    std::size_t scanned_ = 0;
    bool finished_ = false;
};

// ---- The runner of this system ---------------------------------------------------------------

struct ProcessRunnerConfig {
    // Linux stand-in only: the folder whose programs stand in for the Windows tools ("reg.exe"
    // runs <tools_dir>/reg.exe or <tools_dir>/reg). Without one, every SystemTool is reported as
    // not available; so it is, with the reason after the sentence, when the folder given is
    // relative or cannot be resolved. Taken by the program's entry from ORVANE_TOOLS_DIR.
    std::optional<std::filesystem::path> tools_dir;
    // Linux stand-in only: folders whose programs may be started by absolute path (the program's
    // own folder, for the sidecar). Windows starts any absolute path.
    std::vector<std::filesystem::path> allowed_folders;
};

// The Win32 runner on Windows, the host stand-in elsewhere.
std::unique_ptr<ProcessRunner> make_process_runner(ProcessRunnerConfig config = {});

// The value of ORVANE_TOOLS_DIR when it is set and not empty.
std::optional<std::filesystem::path> tools_dir_from_environment();

// The runner that feature commands start the system's tools with: on Linux limited to the tools
// folder named by ORVANE_TOOLS_DIR.
std::unique_ptr<ProcessRunner> make_system_tool_runner();

// The name a tool's output file argument takes to throw its output away.
#ifdef _WIN32
inline constexpr std::string_view kNullDevice = "NUL";
#else
inline constexpr std::string_view kNullDevice = "/dev/null";
#endif

}  // namespace od::platform
