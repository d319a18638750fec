/*
 * Runs a program under test on a private X server and lets a test drive it and look at it from
 * outside. An Xvfb object starts the server and learns its display number. ProgramRun then starts
 * the program with folders of its own under one root, and its stderr goes to a file that the waits
 * read back. The window helpers find a window by its title and open and close a display connection
 * in each call, so they share no X state. The process helpers read /proc. Apart from one wait on
 * the server's pipe, waiting is done by polling up to a time limit, and failure comes back as
 * false, an empty value or error_ text.
 */
#include "xvfb_session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace od::shell::e2e {
namespace {

// A file that cannot be opened gives an empty string, not an error, so callers can poll a log
// before it exists and read the stat of a process that has just ended.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the program's whole environment: nothing is inherited from the test process, so a
// variable the program needs has to be listed here or passed in overrides.
std::vector<std::string> program_env(const std::string& display, const std::filesystem::path& root,
                                     const std::vector<std::string>& overrides = {}) {
    std::vector<std::string> env = {
        "DISPLAY=" + display,
        "HOME=" + (root / "home").string(),
        // No USERPROFILE, as in a Linux session: the program takes its home folder as the profile.
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8",
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
    };
    for (const std::string& o : overrides) {
        // The name keeps its '=', so an override of HOME= cannot remove a longer name that starts
        // with HOME. For example LANG=C gives "LANG=", which drops LANG=C.UTF-8 before LANG=C is
        // added; without the removal the program would get the variable twice.
        const std::string name = o.substr(0, o.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(o);
    }
    return env;
}

pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::filesystem::path& err_file) {
    // The argument and environment pointers point into these string vectors. They are taken only
    // once each vector is complete, because growing it could move the strings, and the vectors
    // must live until posix_spawn returns.
    std::vector<std::string> argv_s = {program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // O_TRUNC empties the file at each start, so a search of the log cannot match a line left by
    // an earlier run in the same root.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // The program path is used as it stands, with no PATH search. posix_spawn returns an error
    // number, and pid means something only when that is 0.
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Polls every 20 ms for the child's end and reaps it, after which the pid must not be used again.
// No value means either that the limit passed or that waitpid failed, for instance because the
// child was already reaped.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An exit gives its own code and a death by signal gives 128 plus the signal, as shells
        // report it: exit(3) gives 3 and SIGKILL (9) gives 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The viewable top-level window with this name, searched from the root.
std::optional<Window> find_window(Display* dpy, Window w, const std::string& name) {
    // The title is checked on the window itself before its children, at any depth. A window with
    // the right title that is not viewable does not end the search, since one below it or beside
    // it may still match.
    char* title = nullptr;
    if (XFetchName(dpy, w, &title) && title) {
        const bool match = name == title;
        XFree(title);
        if (match) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) return w;
        }
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], name);
    if (children) XFree(children);
    return found;
}

// GDK connects to the display named by DISPLAY, so the variable and the allowed backend have to be
// set before gdk_init_check. The variable stays changed in this process afterwards.
bool save_screenshot_impl(const std::string& display, const std::filesystem::path& file) {
    ::setenv("DISPLAY", display.c_str(), 1);
    gdk_set_allowed_backends("x11");
    if (!gdk_init_check(nullptr, nullptr)) return false;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) return false;
    const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return saved;
}

}  // namespace

// Width and height are in pixels without the border. No value stands for a display that cannot be
// opened as well as for a window that is not shown.
std::optional<std::pair<int, int>> top_level_size(const std::string& display, const std::string& name) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    std::optional<std::pair<int, int>> size;
    XWindowAttributes a{};
    if (auto w = find_window(dpy, DefaultRootWindow(dpy), name); w && XGetWindowAttributes(dpy, *w, &a)) {
        size = std::pair(a.width, a.height);
    }
    XCloseDisplay(dpy);
    return size;
}

// True says only that the window was found and the request sent. The program may take its time or
// refuse, so its end has to be waited for separately.
bool request_close(const std::string& display, const std::string& name) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const auto w = find_window(dpy, DefaultRootWindow(dpy), name);
    if (w) {
        // What a window manager sends when the user clicks the close button.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = *w;
        e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events that client selected.
        XSendEvent(dpy, *w, False, NoEventMask, &e);
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    return w.has_value();
}

bool click_in_window(const std::string& display, const std::string& name, int x, int y, unsigned button) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    const auto w = find_window(dpy, DefaultRootWindow(dpy), name);
    if (w) {
        int root_x = 0, root_y = 0;
        Window child = 0;
        // XTest moves the pointer in root coordinates, so the point is translated from the
        // window's own: with the window at (100, 50), the point (10, 20) becomes (110, 70). The
        // click lands on whatever is topmost there, so another window covering that point would
        // receive it.
        XTranslateCoordinates(dpy, *w, DefaultRootWindow(dpy), x, y, &root_x, &root_y, &child);
        XTestFakeMotionEvent(dpy, DefaultScreen(dpy), root_x, root_y, CurrentTime);
        XTestFakeButtonEvent(dpy, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    return w.has_value();
}

// The key goes to whichever window has the keyboard focus; none is chosen here. Only Control can
// be held, so a keysym that needs Shift yields its key's unshifted character. Control is pressed
// first and released last so that it is down for the whole stroke.
void press_key(const std::string& display, unsigned long keysym, bool with_control) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
    const KeyCode key = XKeysymToKeycode(dpy, keysym);
    if (with_control) XTestFakeKeyEvent(dpy, control, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    if (with_control) XTestFakeKeyEvent(dpy, control, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// The clipboard's content is held by the client that owns it, not by the server. This asks the
// owner to convert it to UTF-8 and to store it in a property of an invisible window, then waits up
// to 5 seconds for the notice that it is there. An owner that does not answer gives an empty
// string.
std::string clipboard_text(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return {};
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom target = XInternAtom(dpy, "OD_E2E_CLIPBOARD", False);
    XConvertSelection(dpy, clipboard, utf8, target, w, CurrentTime);
    XFlush(dpy);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        XEvent e{};
        if (!XCheckTypedWindowEvent(dpy, w, SelectionNotify, &e)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // None means that there is no owner or that it cannot supply UTF-8, so the result is
        // empty, just as for an empty clipboard.
        if (e.xselection.property == None) break;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so 1 << 24 allows 64 MiB. True deletes the
        // property once it has been read to its end.
        if (XGetWindowProperty(dpy, w, target, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            text.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        break;
    }
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    return text;
}

// Takes a picture every 150 ms until two in a row are byte for byte equal. The first is compared
// with an empty string and so cannot match, which makes about 300 ms the shortest successful wait.
// The size is read once, so the window should keep it meanwhile.
bool wait_until_still(const std::string& display, const std::string& name, std::chrono::milliseconds limit) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    bool still = false;
    if (const auto w = find_window(dpy, DefaultRootWindow(dpy), name)) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy, *w, &a);
        std::string before;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!still && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            XImage* image = XGetImage(dpy, *w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
            if (!image) break;
            std::string now(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height);
            XDestroyImage(image);
            still = now == before;
            before = std::move(now);
        }
    }
    XCloseDisplay(dpy);
    return still;
}

bool save_screenshot(const std::string& display, const std::filesystem::path& file) {
    return save_screenshot_impl(display, file);
}

// The server picks a free display number itself and writes it to descriptor 3 when it is ready for
// clients, so the test neither guesses a number nor sleeps. Failures are left in error_ and do not
// throw.
Xvfb::Xvfb() {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs started from this process; the
    // server gets its end through the duplicate at 3, which does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char prog[] = "/usr/bin/Xvfb";
    // -noreset: by default the server resets when its last client leaves, and a client that
    // connects during that reset is dropped; one server serves launch after launch here, and a
    // program started just as the one before it ends would then fail to open the display.
    char a1[] = "-displayfd", a2[] = "3", a3[] = "-screen", a4[] = "0", a5[] = "1920x1080x24", a6[] = "-nolisten",
         a7[] = "tcp", a8[] = "-noreset";
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
    const int rc = posix_spawn(&pid_, prog, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(fds[0]);
        error_ = "cannot start /usr/bin/Xvfb";
        return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(&p, 1, 200) > 0) {
            char buf[16];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            // This process has closed its own write end by now, so a server that dies early gives
            // end of file here and the wait stops at once instead of lasting 15 seconds.
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
            // The number may arrive in pieces, and only the newline shows that it is whole: "1"
            // followed by "2\n" is display 12, not 1.
            if (number.find('\n') != std::string::npos) break;
        }
    }
    ::close(fds[0]);
    try {
        display_ = std::stoi(number);
    } catch (...) {
        // An empty reply makes stoi throw and ends up here. pid_ stays set, so the destructor
        // still stops a server that runs but never answered.
        error_ = "Xvfb did not report its display";
    }
}

// SIGTERM comes first because it lets the server remove its lock file and socket; SIGKILL would
// leave them behind and is used only after 5 seconds.
Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_pid(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            (void)wait_pid(pid_, std::chrono::seconds(5));
        }
    }
}

// The folders come before the start because the environment names them and the stderr file is
// opened inside the root. Existing content is kept, so a second run on the same root finds the
// data of the first.
ProgramRun::ProgramRun(const std::filesystem::path& program, const std::string& display, std::filesystem::path root,
                       std::vector<std::string> args, std::vector<std::string> env)
    : root_(std::move(root)) {
    for (const char* d : {"home/Documents", "home/Desktop", "runtime", "data", "config", "cache"}) {
        std::filesystem::create_directories(root_ / d);
    }
    // A runtime folder is expected to be accessible to its owner alone, whatever the umask made of
    // it.
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    pid_ = spawn(program, args, program_env(display, root_, env), root_ / "stderr.log");
}

ProgramRun::~ProgramRun() { terminate(); }

// Can be called repeatedly: once the program is gone pid_ is -1 and further calls, the
// destructor's included, do nothing.
void ProgramRun::terminate() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_pid(pid_, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        (void)wait_pid(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
}

// Unlike terminate, this reports the exit code and never resorts to SIGKILL. If the limit passes,
// pid_ is kept, so the caller can wait again and the destructor can still end the program.
std::optional<int> ProgramRun::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    return wait_exit(limit);
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto code = wait_pid(pid_, limit);
    // A reaped pid can be given to another process, so it is forgotten here; otherwise the
    // destructor could signal a stranger.
    if (code) pid_ = -1;
    return code;
}

std::string ProgramRun::log() const { return read_file(root_ / "stderr.log"); }
std::string ProgramRun::debug_log() const { return read_file(root_ / "home" / "Documents" / "orvane_debug.log"); }

// Returns the whole line holding the first match. The log is read before the time is checked, so
// even a limit of zero looks once. If the line is still being written, the result ends where the
// log does.
std::optional<std::string> ProgramRun::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        const std::string all = log();
        if (const auto at = all.find(text); at != std::string::npos) {
            // In "a\nready 5\n" the text "ready" is at 2, the newline before it at 1 and the one
            // after it at 9, so 7 characters from 2 are taken: "ready 5". With no newline before
            // it, the line starts at 0.
            const auto begin = all.rfind('\n', at);
            const auto stop = all.find('\n', at);
            return all.substr(
                begin == std::string::npos ? 0 : begin + 1,
                stop == std::string::npos ? std::string::npos : stop - (begin == std::string::npos ? 0 : begin + 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

std::optional<int> run_to_end(const std::filesystem::path& program, const std::string& display,
                              const std::filesystem::path& root, std::vector<std::string> args,
                              std::chrono::milliseconds limit) {
    // A separate stderr file keeps this launch from truncating the log of a ProgramRun using the
    // same root. No folders are made here, so the root has to exist already.
    const pid_t pid = spawn(program, args, program_env(display, root), root / "second-stderr.log");
    if (pid <= 0) return std::nullopt;
    auto code = wait_pid(pid, limit);
    if (!code) {
        ::kill(pid, SIGKILL);
        (void)wait_pid(pid, std::chrono::seconds(5));
    }
    return code;
}

// Returns pid first, then its descendants level by level. A process whose parent has ended is
// handed to another parent by the kernel and is no longer found here.
std::vector<pid_t> process_tree(pid_t pid) {
    // Every process's parent, from the field after the name; the name is in parentheses and may
    // hold anything, so the fields are counted from its last ')'.
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(it->path() / "stat");
        const auto close = stat.rfind(')');
        // A process that ended after the folder was listed gives an empty stat, which has no
        // parenthesis, and is skipped.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        // For "42 (a) b) S 7" the text after the last parenthesis is " S 7", so the state is S and
        // the parent of 42 is 7.
        if (rest >> state >> parent) parents.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
    }
    std::vector<pid_t> tree = {pid};
    // The list grows while it is walked, so it is indexed: push_back may invalidate iterators.
    // Starting from 10, with 11 under 10 and 12 under 11, it becomes 10, 11 and then 10, 11, 12.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [child, parent] : parents) {
            if (parent == tree[i]) tree.push_back(child);
        }
    }
    return tree;
}

// Pss divides each shared page among the processes that map it, so adding it up over the tree does
// not count shared pages several times, as adding resident sizes would. Private pages belong to
// one process and add up directly.
TreeMemory tree_memory(pid_t pid) {
    TreeMemory m;
    for (const pid_t p : process_tree(pid)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        bool counted = false;
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = line.substr(0, colon);
            long kib = 0;
            try {
                // stol skips the padding and stops at the unit, so "Pss:   123 kB" gives 123.
                kib = std::stol(line.substr(colon + 1));
            } catch (...) {
                continue;
            }
            // The whole key is compared, so detailed lines such as Pss_Anon are not added on top
            // of the total. A process that has ended or cannot be read has no Pss line and is not
            // counted.
            if (key == "Pss") {
                m.pss_kib += kib;
                counted = true;
            } else if (key == "Private_Clean" || key == "Private_Dirty") {
                m.private_kib += kib;
            }
        }
        if (counted) ++m.processes;
    }
    return m;
}

// Returns the wall-clock time at which a picture of the window first held more than one colour.
// That is when the scan noticed it, so slightly after the drawing itself. The error handler
// applies to the whole process, so every way out of the loop has to reach the line that restores
// it.
std::optional<double> wait_for_content(const std::string& display, const std::string& name,
                                       std::chrono::milliseconds limit) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    // A window unmapped or resized between the look-up and the picture makes XGetImage fail with
    // BadMatch, which would otherwise end this process.
    XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    std::optional<double> seen;
    Window w = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!seen && std::chrono::steady_clock::now() < end) {
        // The window found is kept between rounds, which saves walking the window tree every 5 ms.
        if (!w) w = find_window(dpy, DefaultRootWindow(dpy), name).value_or(0);
        XWindowAttributes a{};
        XImage* image = w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable
                            ? XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)
                            : nullptr;
        if (image) {
            // Every pixel is compared with the top-left one, so any single colour counts as blank,
            // even one the program painted itself. If the corner is what was drawn on, the rest
            // differs from it and content is still seen.
            const unsigned long background = XGetPixel(image, 0, 0);
            bool uniform = true;
            // Reading 32-bit pixels straight from the rows avoids a call per pixel on a large
            // window. The top byte carries no colour and is masked off, so 0xff202020 and
            // 0x00202020 are equal.
            if (image->bits_per_pixel == 32) {
                const auto first = static_cast<std::uint32_t>(background) & 0xffffffu;
                for (int y = 0; uniform && y < image->height; ++y) {
                    const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
                    for (int x = 0; x < image->width; ++x) {
                        if ((row[x] & 0xffffffu) != first) {
                            uniform = false;
                            break;
                        }
                    }
                }
            } else {
                for (int y = 0; uniform && y < image->height; ++y) {
                    for (int x = 0; x < image->width; ++x) {
                        if (XGetPixel(image, x, y) != background) {
                            uniform = false;
                            break;
                        }
                    }
                }
            }
            XDestroyImage(image);
            if (!uniform) {
                seen = epoch_ms_now();
                break;
            }
        } else if (w) {
            w = 0;  // gone or not shown: look it up again
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return seen;
}

// Uses the system clock, not the steady one, so that the value can be compared with epoch times
// taken in another process. Fractions of a millisecond are kept.
double epoch_ms_now() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace od::shell::e2e
