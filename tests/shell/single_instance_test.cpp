/*
 * Exercises how a first launch becomes the primary instance by listening on a Unix socket, and how
 * a later launch finds that socket, hands over its arguments and working folder, and learns that
 * it should not go on. Some tests call `claim_instance` on a path of their own; others go through
 * the GTK desktop, which finds the socket from the program's id and the environment. Real sockets,
 * threads and environment variables are used, so each test picks random folder or id names where
 * it could meet another run, and puts back what it changed.
 */
#include "shell/gtk/single_instance.h"

#include "shell/gtk/gtk_desktop.h"
#include "shell/launch_codec.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fcntl.h>

#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace od::shell {
namespace {

TEST(SingleInstance, LaunchEncodingRoundTripsAndRefusesDamage) {
    // The empty argument and the non-ASCII one show that neither is dropped or altered on the way.
    const SecondLaunch launch{{"/opt/o", "orvanesuite://auth/callback?code=1", "", "é"}, "/home/u"};
    const std::string bytes = encode_launch(launch);
    auto back = decode_launch(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, launch.args);
    EXPECT_EQ(back->working_dir, launch.working_dir);
    // Only the exact encoding is accepted: nothing at all, one byte too few, one byte too many and
    // four 0xff bytes are each refused.
    EXPECT_FALSE(decode_launch(""));
    EXPECT_FALSE(decode_launch(bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(decode_launch(bytes + "x"));
    EXPECT_FALSE(decode_launch(std::string("\xff\xff\xff\xff", 4)));
}

// The old value is copied before the change, because the pointer from `getenv` may not survive it.
// An empty optional means the variable was not set, so the destructor removes it again instead of
// leaving it empty.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Gives each test a random folder with no socket in it yet. Locals of a test body are destroyed
// before the fixture, so any claim or listener held there is gone by the time the folder is
// removed.
class Claim : public ::testing::Test {
protected:
    Claim() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("orvane-si-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "instance.sock";
    }
    ~Claim() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_, path_;
};

TEST_F(Claim, SecondLaunchHandsOverToTheFirst) {
    // Declared before `first`, so they outlive the listener whose callback uses them. The callback
    // arrives on another thread, hence the mutex.
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondLaunch> received;
    auto first = claim_instance(path_, SecondLaunch{{"/opt/o"}, "/"}, [&](SecondLaunch l) {
        std::lock_guard lock(m);
        received.push_back(std::move(l));
        cv.notify_all();
    });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->instance, Desktop::Instance::primary);

    // No callback is needed, because this launch is expected to hand over and so never listens.
    auto second = claim_instance(path_, SecondLaunch{{"/opt/o", "orvanesuite://auth/callback?c=2"}, "/work"}, nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->instance, Desktop::Instance::handed_over);
    std::unique_lock lock(m);
    // The predicate covers a launch that was delivered before the wait began, when the
    // notification has already passed. The ten seconds only bound a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"/opt/o", "orvanesuite://auth/callback?c=2"}));
    EXPECT_EQ(received[0].working_dir, "/work");
}

// Returns a connected descriptor that the caller must close, or -1 when the connection is refused.
// The address starts zeroed and at most its size less one is copied, so the path stays terminated.
int connect_unix(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A program of the same user that connects and sends a byte now and then, never a whole message.
class Dribbler {
public:
    explicit Dribbler(const std::filesystem::path& path) : fd_(connect_unix(path)) {
        thread_ = std::thread([this] {
            // The mutex is held except while `wait_for` sleeps, which is when the destructor can
            // get in to set `stop_`.
            std::unique_lock lock(mutex_);
            // MSG_NOSIGNAL turns a send to a closed connection into an error return. Without it
            // SIGPIPE would end the whole test program as soon as the listener let go. The failed
            // send also ends this loop.
            while (!stop_ && ::send(fd_, "x", 1, MSG_NOSIGNAL) == 1) {
                (void)changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_; });
            }
        });
    }
    ~Dribbler() {
        {
            // Set under the mutex, so the change cannot fall between the thread's test of `stop_`
            // and its going to sleep, where the wake-up would be lost.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // Joined before the descriptor is closed, so the thread cannot send on a number that has
        // been closed or given to something else.
        thread_.join();
        ::close(fd_);
    }
    // Whether the listener closes this connection within `limit`.
    bool closed_within(std::chrono::seconds limit) const {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        // Zero is an orderly close. A reset is what comes back when the listener closes with bytes
        // of ours still unread, so it counts as closed too. A timeout, or a byte received, gives
        // false.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    bool connected() const { return fd_ >= 0; }

private:
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    // Declared last and started in the constructor body, so the mutex, the condition and the flag
    // exist before the thread uses them.
    std::thread thread_;
};

// More dribbling peers than the listener serves at once: each holds its place for one bound of
// the whole message, not one per byte, and the launch that comes after them is still taken.
TEST_F(Claim, DribblingPeersDoNotKeepALaunchOut) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondLaunch> received;
    auto first = claim_instance(path_, SecondLaunch{{"/opt/o"}, "/"}, [&](SecondLaunch l) {
        std::lock_guard lock(m);
        received.push_back(std::move(l));
        cv.notify_all();
    });
    ASSERT_TRUE(first) << first.error();
    // Held by pointer because a `Dribbler` cannot be moved: its thread keeps using `this`.
    std::vector<std::unique_ptr<Dribbler>> dribblers;
    for (int i = 0; i < 5; ++i) {
        dribblers.push_back(std::make_unique<Dribbler>(path_));
        ASSERT_TRUE(dribblers.back()->connected());
    }
    auto second = claim_instance(path_, SecondLaunch{{"/opt/o", "orvanesuite://auth/callback?c=3"}, "/work"}, nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->instance, Desktop::Instance::handed_over);
    {
        // The block releases the mutex before the waits below, so the callback is not held up
        // during them.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
        EXPECT_EQ(received[0].args, (std::vector<std::string>{"/opt/o", "orvanesuite://auth/callback?c=3"}));
    }
    // Each is let go at the end of its bound, bytes or not; nothing of theirs was taken.
    for (std::size_t i = 0; i < dribblers.size(); ++i)
        EXPECT_TRUE(dribblers[i]->closed_within(std::chrono::seconds(30))) << i;
    // Still one entry after every dribbler was let go, so none of their bytes was taken for a
    // launch. The lock is the last local and is released first, before the listener is torn down.
    std::lock_guard lock(m);
    EXPECT_EQ(received.size(), 1u);
}

// A running instance that does not take the launch: the start stops with plain words (the
// desktop reports stopped), and nothing ends the program from inside.
TEST_F(Claim, ALaunchThatIsNotTakenStopsTheStart) {
    // Puts the socket path inside the fixture's folder, so it is removed along with it.
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.c_str());
    std::random_device rd;
    const std::string id = "com.orvanesuite.test-" + std::to_string(rd());
    // Also creates the folder for the socket, without which the `bind` below would fail.
    const auto path = instance_socket_path(id);
    ASSERT_TRUE(path) << path.error();
    // Takes each connection and closes it without an answer.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread and the claim, so a connection is queued even if `accept`
    // has not been reached yet.
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread closer([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer >= 0) ::close(peer);
    });
    auto desktop = make_gtk_desktop({"/proc/self/exe", id});
    auto claimed = desktop->claim_single_instance(SecondLaunch{{"/opt/o", "orvanesuite://auth/callback?c=4"}, "/"});
    // `accept` returns once the claim has connected. The listener is closed only after the join,
    // so the thread never waits on a closed descriptor.
    closer.join();
    ::close(listener);
    // Not being taken is no error: the call succeeds and its value says `stopped`.
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(*claimed, Desktop::Instance::stopped);
}

TEST_F(Claim, SocketLeftByACrashedInstanceIsTakenOver) {
    // A bound socket that nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // exists but connections to it are refused. The claim must replace the file and become
    // primary, not report that it handed over.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    auto claim = claim_instance(path_, SecondLaunch{{"/opt/o"}, "/"}, [](SecondLaunch) {});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->instance, Desktop::Instance::primary);
}

TEST_F(Claim, ListenerGoneRemovesItsSocket) {
    {
        // The claim owns the listener, so leaving this block ends it and its socket file goes too.
        auto claim = claim_instance(path_, SecondLaunch{{"/opt/o"}, "/"}, [](SecondLaunch) {});
        ASSERT_TRUE(claim);
        EXPECT_TRUE(std::filesystem::exists(path_));
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(SingleInstancePath, PrivateFolderUnderTheRuntimeFolder) {
    std::random_device rd;
    const auto runtime = std::filesystem::temp_directory_path() / ("orvane-rt-" + std::to_string(rd()));
    std::filesystem::create_directories(runtime);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before `setenv`, as the pointer may not stay valid. The variable is put back before
    // the first ASSERT, so a failure cannot leave it changed for later tests.
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto path = instance_socket_path("com.orvanesuite.test");
    if (old)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, runtime / "com.orvanesuite.test" / "instance.sock");
    const auto perms = std::filesystem::status(path->parent_path()).permissions();
    // Masked to the nine permission bits, which must be 0700: full access for the owner and none
    // for anybody else.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(runtime);
}

// Sets an environment variable (or removes it, for nullptr) for the life of the object.

// Without a runtime folder the fixed name under /tmp can be taken by anyone first: the program then
// keeps its socket in the user's cache folder, and a second launch still reaches the first.
TEST(SingleInstancePath, NameUnderTmpThatIsNotOursFallsBackToTheCacheFolder) {
    std::random_device rd;
    const std::string id = "com.orvanesuite.test-" + std::to_string(rd());
    // The name is built from the id and the user's number, so for user 1000 it ends in "-1000". It
    // has to match the name the program tries first, otherwise the cases below would block
    // nothing.
    const std::filesystem::path taken = "/tmp/" + id + "-" + std::to_string(::getuid());
    const auto root = std::filesystem::temp_directory_path() / ("orvane-si-cache-" + std::to_string(rd()));
    const auto elsewhere = root / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", (root / "cache").c_str());

    struct Case {
        const char* what;
        std::function<bool()> make;  // false: cannot be made here
    };
    const Case cases[] = {
        {"a folder of another user",
         [&] {
             // Giving a folder to another user takes root, so an ordinary run prints this case as
             // skipped and goes on.
             if (::geteuid() != 0) return false;
             return ::mkdir(taken.c_str(), 0700) == 0 && ::chown(taken.c_str(), 65534, 65534) == 0;
         }},
        {"a link to a folder", [&] { return ::symlink(elsewhere.c_str(), taken.c_str()) == 0; }},
        {"a folder open to everyone",
         [&] { return ::mkdir(taken.c_str(), 0700) == 0 && ::chmod(taken.c_str(), 0777) == 0; }},
        {"a plain file", [&] { return ::close(::open(taken.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }},
    };
    for (const Case& c : cases) {
        // For the link case this removes the link and not the folder it points to, so `elsewhere`
        // remains for the checks. The cache folder is removed too, which makes each case start
        // without a socket.
        std::filesystem::remove_all(taken);
        std::filesystem::remove_all(root / "cache");
        if (!c.make()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": cannot be made by this user\n";
            continue;
        }
        struct stat before{};
        // `lstat` looks at the link itself; `stat` would follow it and describe `elsewhere`.
        ASSERT_EQ(::lstat(taken.c_str(), &before), 0);

        auto path = instance_socket_path(id);
        ASSERT_TRUE(path) << c.what << ": " << path.error();
        EXPECT_EQ(*path, root / "cache" / id / "instance.sock") << c.what;

        // The program starts (it claims the instance), and a second launch hands over to it.
        auto first = make_gtk_desktop({"/proc/self/exe", id});
        auto claimed = first->claim_single_instance(SecondLaunch{{"/opt/o"}, "/"});
        ASSERT_TRUE(claimed) << c.what << ": " << claimed.error();
        EXPECT_EQ(*claimed, Desktop::Instance::primary) << c.what;
        // `first` is still alive here and keeps listening, so the second desktop finds the same
        // fallback path and hands over.
        auto second = make_gtk_desktop({"/proc/self/exe", id});
        auto handed = second->claim_single_instance(SecondLaunch{{"/opt/o", "orvanesuite://x"}, "/"});
        ASSERT_TRUE(handed) << c.what << ": " << handed.error();
        EXPECT_EQ(*handed, Desktop::Instance::handed_over) << c.what;

        // What was there is left as it was.
        struct stat after{};
        ASSERT_EQ(::lstat(taken.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        // The mode includes the file type, so a link or plain file replaced by a folder would be
        // noticed as well as changed permissions.
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        // Nothing may have been created through the link.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.what;
    }
    // Lies outside `root`, so it needs a removal of its own.
    std::filesystem::remove_all(taken);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace od::shell
