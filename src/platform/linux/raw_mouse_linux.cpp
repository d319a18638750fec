/*
 * Watches the input event nodes of a folder and turns their event streams into one report per
 * finished frame, saying which node it came from and whether the pointer moved. A factory call
 * builds a source; its run() then opens the nodes, answers once through the started callback and
 * loops in poll() until stop() is called. stop() may come from another thread: the two share a
 * flag under a mutex and a pipe whose read end sits in the same poll set as the nodes. The stop
 * flag is not cleared again, so a source serves for one run.
 */
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/raw_mouse.h"

namespace od::platform {

namespace {

// The kernel hands capability bits over as an array of unsigned long, so the word size decides the
// split: with 64-bit words, bit 70 is bit 6 of word 1. The caller must keep bit inside the array.
bool has_bit(const unsigned long* bits, int bit) {
    constexpr int per = static_cast<int>(sizeof(unsigned long) * 8);
    return (bits[bit / per] >> (bit % per)) & 1UL;
}

bool reports_relative_xy(int fd) {
    // The size is rounded up to whole words: with REL_MAX 15 and 64-bit words, (15 + 1 + 63) / 64
    // gives one word. Zero filling matters because the kernel may write fewer bytes than the array
    // holds.
    unsigned long bits[(REL_MAX + 1 + sizeof(unsigned long) * 8 - 1) / (sizeof(unsigned long) * 8)] = {};
    if (ioctl(fd, EVIOCGBIT(EV_REL, sizeof bits), bits) < 0) return false;
    return has_bit(bits, REL_X) && has_bit(bits, REL_Y);
}

class EvdevSource : public RawMouseSource {
public:
    EvdevSource(std::filesystem::path folder, bool check) : folder_(std::move(folder)), check_(check) {
        // Both ends are non-blocking, so stop() cannot hang on a full pipe while it holds the
        // mutex. When the pipe cannot be made, both ends stay -1 and run() refuses to start.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    ~EvdevSource() override {
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        // The flag is set before the byte is written. If run() has just checked the flag and not
        // yet entered poll(), the byte waiting in the pipe makes that poll() return at once.
        stopped_ = true;
        if (wake_[1] >= 0) [[maybe_unused]]
            auto n = write(wake_[1], "x", 1);
    }

    void run(const Started& started, const Report& report) override {
        if (wake_[0] < 0) {
            started(std::unexpected(std::string("Mouse input cannot be read on this system: ") + std::strerror(errno)));
            return;
        }
        std::vector<std::filesystem::path> nodes;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
            if (entry.path().filename().string().starts_with("event")) nodes.push_back(entry.path());
        // The sort is by text and fixes the numbers used in reports: event0, event10, event2
        // become 0, 1, 2. A node that is skipped later still uses up its number, so the others
        // keep theirs.
        std::sort(nodes.begin(), nodes.end());
        struct Node {
            int fd;
            std::uint64_t number;
            // moved gathers over one frame, from one SYN_REPORT to the next; filled counts the
            // bytes of pending that have arrived so far.
            bool moved = false;
            std::size_t filled = 0;
            input_event pending{};
        };
        std::vector<Node> open_nodes;
        int refusal = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const int fd = open(nodes[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                // Only a permission refusal is remembered. A node that vanished or failed
                // otherwise is passed over without a trace.
                if (errno == EACCES || errno == EPERM) refusal = errno;
                continue;
            }
            if (check_ && !reports_relative_xy(fd)) {
                close(fd);
                continue;
            }
            open_nodes.push_back(Node{fd, static_cast<std::uint64_t>(i)});
        }
        // One readable node is enough to start, even if others were refused. A folder with no
        // usable node and no refusal also starts, and then just waits for stop().
        if (open_nodes.empty() && refusal != 0) {
            started(
                std::unexpected(std::string("Mouse input cannot be read on this system: ") + std::strerror(refusal)));
            return;
        }
        started({});
        std::vector<pollfd> fds;
        // The wake pipe takes slot 0, so slot k belongs to open_nodes[k - 1]. Neither vector may
        // change size or order during the loop.
        fds.push_back(pollfd{wake_[0], POLLIN, 0});
        for (const auto& n : open_nodes) fds.push_back(pollfd{n.fd, POLLIN, 0});
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopped_) break;
            }
            for (auto& p : fds) p.revents = 0;
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                Node& node = open_nodes[k - 1];
                // Data is read before a hang-up is acted on: with POLLIN and POLLHUP together the
                // rest is drained first, until read() returns 0.
                if ((fds[k].revents & POLLIN) == 0) {
                    fds[k].fd = -1;  // gone or hung up: poll skips it from now on
                    continue;
                }
                char* into = reinterpret_cast<char*>(&node.pending);
                // At most the missing part of one event is read per round, so a short read resumes
                // where it stopped. Further events stay queued, and the next poll() returns for
                // them at once.
                const ssize_t got = read(node.fd, into + node.filled, sizeof(input_event) - node.filled);
                if (got <= 0) {
                    // Clearing the poll entry only stops the watching; node.fd keeps the
                    // descriptor for the close at the end.
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) fds[k].fd = -1;
                    continue;
                }
                node.filled += static_cast<std::size_t>(got);
                if (node.filled < sizeof(input_event)) continue;
                node.filled = 0;
                const input_event& ev = node.pending;
                if (ev.type == EV_REL && (ev.code == REL_X || ev.code == REL_Y) && ev.value != 0) node.moved = true;
                if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
                    // Frames without pointer movement are handed on too; the measurement skips them.
                    report(RawMouseReport{node.number, node.moved});
                    node.moved = false;
                }
            }
        }
        for (const auto& n : open_nodes) close(n.fd);
    }

private:
    std::filesystem::path folder_;
    bool check_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    bool stopped_ = false;
};

}  // namespace

RawMouseFactory evdev_raw_mouse_factory(std::filesystem::path folder, bool check_capabilities) {
    // The lambda holds its own copy of the folder and makes a new source at each call.
    return [folder, check_capabilities] { return std::make_shared<EvdevSource>(folder, check_capabilities); };
}

RawMouseFactory default_raw_mouse_factory() { return evdev_raw_mouse_factory("/dev/input"); }

}  // namespace od::platform
