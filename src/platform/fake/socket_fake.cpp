/*
 * Plays a loopback listener from a scripted queue: listen_loopback hands out a listener, its
 * accept turns the front item into an error or a connection, and the connection serves the
 * scripted bytes and logs what is done to it. All of them share one block through a shared_ptr, so
 * the logs stay readable after a connection is gone. A connection finds its log by index, which
 * stays valid because logs are only appended, while a reference could dangle when the vector
 * grows.
 */
#include "platform/fake/socket_fake.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace od::platform {

struct FakeSockets::Shared {
    struct Queued {
        std::variant<FakeIncoming, OsError> item;
        // An index into logs: the item is held back until that connection has read_to_end set.
        // Empty means it is not held.
        std::optional<std::size_t> after_read_of;
    };
    std::mutex mutex;
    std::deque<Queued> queue;
    std::vector<FakeConnectionLog> logs;
    std::size_t accept_calls = 0;
    std::size_t opened = 0;
    std::size_t closed = 0;
};

namespace {

// The mutex covers the shared log only. The read offset belongs to the connection and is not
// locked, so one connection's reads must not run on two threads at once.
class FakeConnection final : public SocketConnection {
public:
    FakeConnection(std::shared_ptr<FakeSockets::Shared> shared, std::size_t index, FakeIncoming incoming)
        : shared_(std::move(shared)), index_(index), incoming_(std::move(incoming)) {}
    // A connection that is dropped without a close is still logged as closed.
    ~FakeConnection() override { close(); }

    std::expected<void, OsError> set_blocking() override {
        std::lock_guard lock(shared_->mutex);
        shared_->logs[index_].blocking = true;
        return {};
    }
    std::expected<void, OsError> set_read_timeout(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(shared_->mutex);
        shared_->logs[index_].read_timeout = timeout;
        return {};
    }
    // Every scripted connection has its bytes, its end or its error ready at once, except one that
    // stays open: once its bytes are used up, nothing more comes within any wait.
    std::expected<bool, OsError> wait_readable(std::chrono::milliseconds timeout) override {
        if (!incoming_.stays_open || offset_ < incoming_.request.size()) return true;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->logs[index_].read_to_end = true;
        }
        // Sleeps outside the lock and for 25 ms at most, so a wait of 5000 ms on a silent peer
        // does not slow a test down, and a shorter timeout is kept as it is.
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(25)));
        return false;
    }
    // A request of 10 bytes read with a buffer of 4 gives 4, 4 and 2. The read that takes the last
    // byte does not set read_to_end; the next one does, and returns the scripted error or 0.
    std::expected<std::size_t, OsError> read_some(char* buffer, std::size_t size) override {
        if (offset_ >= incoming_.request.size()) {
            {
                std::lock_guard lock(shared_->mutex);
                shared_->logs[index_].read_to_end = true;
            }
            if (incoming_.read_error) return std::unexpected(*incoming_.read_error);
            return 0;
        }
        const std::size_t n = std::min(size, incoming_.request.size() - offset_);
        std::memcpy(buffer, incoming_.request.data() + offset_, n);
        offset_ += n;
        return n;
    }
    std::expected<void, OsError> send_all(std::string_view bytes) override {
        // A failed send adds nothing to the sent bytes.
        if (incoming_.send_error) return std::unexpected(*incoming_.send_error);
        std::lock_guard lock(shared_->mutex);
        shared_->logs[index_].sent.append(bytes);
        return {};
    }
    void close() override {
        std::lock_guard lock(shared_->mutex);
        shared_->logs[index_].closed = true;
    }

private:
    std::shared_ptr<FakeSockets::Shared> shared_;
    std::size_t index_;
    FakeIncoming incoming_;
    std::size_t offset_ = 0;
};

class FakeListener final : public SocketListener {
public:
    // Copies the failures and the port when listening starts, so changing them on the FakeSockets
    // later affects only listeners opened after that.
    FakeListener(std::shared_ptr<FakeSockets::Shared> shared, const FakeSockets& owner)
        : shared_(std::move(shared)),
          non_blocking_failure_(owner.non_blocking_failure),
          address_failure_(owner.address_failure),
          port_(owner.port) {}
    ~FakeListener() override { close(); }

    std::expected<void, OsError> set_non_blocking() override {
        if (non_blocking_failure_) return std::unexpected(*non_blocking_failure_);
        return {};
    }
    std::expected<std::uint16_t, OsError> local_port() const override {
        if (address_failure_) return std::unexpected(*address_failure_);
        return port_;
    }
    std::expected<std::unique_ptr<SocketConnection>, AcceptError> accept() override {
        std::lock_guard lock(shared_->mutex);
        // Counts each call, also those that find nothing waiting.
        ++shared_->accept_calls;
        // True in the first field marks that nothing is waiting; the scripted failure below is
        // given with false.
        if (shared_->queue.empty()) return std::unexpected(AcceptError{true, {}});
        // A held item stays at the front and also holds back those behind it. With earlier 0,
        // accepts find nothing until connection 0 has been accepted and has read to its end. The
        // size test comes first, as that log may not exist yet.
        if (const auto earlier = shared_->queue.front().after_read_of;
            earlier && (*earlier >= shared_->logs.size() || !shared_->logs[*earlier].read_to_end)) {
            return std::unexpected(AcceptError{true, {}});
        }
        // Moved out before pop_front destroys the element.
        auto next = std::move(shared_->queue.front().item);
        shared_->queue.pop_front();
        // An accept failure gets no log entry, so it does not shift the numbering: a connection, a
        // failure and a connection give logs 0 and 1.
        if (auto* error = std::get_if<OsError>(&next)) return std::unexpected(AcceptError{false, *error});
        shared_->logs.emplace_back();
        return std::make_unique<FakeConnection>(shared_, shared_->logs.size() - 1,
                                                std::get<FakeIncoming>(std::move(next)));
    }
    void close() override {
        // Lets an explicit close followed by the destructor count as one closed listener.
        if (closed_) return;
        closed_ = true;
        std::lock_guard lock(shared_->mutex);
        ++shared_->closed;
    }

private:
    std::shared_ptr<FakeSockets::Shared> shared_;
    std::optional<OsError> non_blocking_failure_;
    std::optional<OsError> address_failure_;
    std::uint16_t port_;
    bool closed_ = false;
};

}  // namespace

FakeSockets::FakeSockets() : shared_(std::make_shared<Shared>()) {}

void FakeSockets::queue_connection(FakeIncoming incoming) {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({std::move(incoming), std::nullopt});
}

void FakeSockets::queue_connection_after_read_of(std::size_t earlier, FakeIncoming incoming) {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({std::move(incoming), earlier});
}

void FakeSockets::queue_accept_failure(OsError error) {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({std::move(error), std::nullopt});
}

std::vector<FakeConnectionLog> FakeSockets::connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->logs;
}

std::size_t FakeSockets::accept_calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->accept_calls;
}

std::size_t FakeSockets::listeners_opened() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened;
}

std::size_t FakeSockets::listeners_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
}

std::expected<std::unique_ptr<SocketListener>, OsError> FakeSockets::listen_loopback() {
    // A failed bind is not counted in listeners_opened.
    if (bind_failure) return std::unexpected(*bind_failure);
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->opened;
    }
    return std::make_unique<FakeListener>(shared_, *this);
}

}  // namespace od::platform
