// What the start-up benchmark reads from outside the program, checked on processes and windows
// of the test's own: memory counts every process under the one started, and a window counts as
// showing something only once something is drawn in it.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "xvfb_session.h"

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

constexpr long held_kib = 64 * 1024;

// A child that holds memory of its own (touched, so it is resident), and a grandchild that holds
// as much again, as WebKit's web process is a child of the program's and may start others.
struct HoldingChildren {
    HoldingChildren() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            const auto hold = [] {
                void* p = ::mmap(nullptr, held_kib * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p != MAP_FAILED) std::memset(p, 1, held_kib * 1024);
            };
            // Each fills its own pages after the fork, so none is shared copy-on-write.
            if (::fork() == 0) {
                hold();
                (void)::write(ready[1], "g", 1);
                ::pause();
                ::_exit(0);
            }
            hold();
            (void)::write(ready[1], "c", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        for (int i = 0; i < 2 && ::read(ready[0], &c, 1) == 1;) ++i;
        ::close(ready[0]);
    }
    ~HoldingChildren() {
        if (pid <= 0) return;
        for (const pid_t p : process_tree(pid)) ::kill(p, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
};

TEST(OutsideProbes, MemoryCountsEveryProcessUnderTheOneStarted) {
    const TreeMemory alone = tree_memory(::getpid());
    ASSERT_EQ(alone.processes, 1);
    ASSERT_GT(alone.pss_kib, 0);

    HoldingChildren children;
    ASSERT_GT(children.pid, 0);
    EXPECT_EQ(process_tree(::getpid()).size(), 3u);
    const TreeMemory tree = tree_memory(::getpid());
    EXPECT_EQ(tree.processes, 3);
    // Each holds its pages alone: private, and wholly in its share (less what the forks made
    // shared of the test's own pages).
    EXPECT_GE(tree.private_kib - alone.private_kib, 2 * held_kib - 8192);
    EXPECT_GE(tree.pss_kib - alone.pss_kib, 2 * held_kib - 8192);
    // The child's tree is the two of them, without the test's own memory.
    const TreeMemory child = tree_memory(children.pid);
    EXPECT_EQ(child.processes, 2);
    EXPECT_GE(child.private_kib, 2 * held_kib - 1024);
}

TEST(OutsideProbes, AWindowShowsContentOnlyOnceSomethingIsDrawnInIt) {
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    Display* dpy = XOpenDisplay(x.display().c_str());
    ASSERT_NE(dpy, nullptr);
    const int screen = DefaultScreen(dpy);
    const Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 300, 200, 0, 0, WhitePixel(dpy, screen));
    XStoreName(dpy, w, "probe");
    // Not there yet, then there but blank (its background alone, whatever its colour).
    EXPECT_FALSE(wait_for_content(x.display(), "probe", 300ms));
    XMapWindow(dpy, w);
    XSync(dpy, False);
    EXPECT_FALSE(wait_for_content(x.display(), "probe", 500ms));

    std::jthread draw([&] {
        std::this_thread::sleep_for(300ms);
        Display* d = XOpenDisplay(x.display().c_str());
        GC gc = XCreateGC(d, w, 0, nullptr);
        XSetForeground(d, gc, BlackPixel(d, DefaultScreen(d)));
        XFillRectangle(d, w, gc, 290, 190, 2, 2);  // a speck in a corner is content too
        XFreeGC(d, gc);
        XCloseDisplay(d);
    });
    const double before = epoch_ms_now();
    const auto seen = wait_for_content(x.display(), "probe", 30s);
    ASSERT_TRUE(seen);
    EXPECT_GE(*seen - before, 250);
    XCloseDisplay(dpy);
}

}  // namespace
}  // namespace od::shell::e2e
