/*
 * An acceptor thread starts one thread per connection, and that thread loops over the connection's
 * requests: it reads the head, records it, claims a scripted answer if one fits, takes in the body
 * and then replies. Download bodies and ordinary upload bodies go through two rate limiters shared
 * by the connections, while atomics hold the settings and totals, so a test can change or read
 * them during a transfer. One mutex guards the request log, the scripts, the open sockets and the
 * thread list. Shutdown depends on its order: flag, listener, acceptor, then connections.
 */
#include "network/speed_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace od::network::testing {

using Steady = std::chrono::steady_clock;

// Keeps a single point in time up to which the rate is already spent. Callers reserve their slice
// under the lock and sleep afterwards, so connections sharing a bucket line up behind each other
// and keep to the rate together.
class SpeedServer::Bucket {
public:
    void set_rate(std::uint64_t bytes_per_second) {
        std::lock_guard lock(mutex_);
        rate_ = bytes_per_second;
        // Starts the schedule afresh, so time booked at the old rate does not hold back the first
        // bytes at the new one. A thread already asleep keeps its old wake time.
        next_ = Steady::now();
    }
    // Waits until `bytes` more fit the rate.
    void take(std::uint64_t bytes) {
        Steady::time_point until;
        {
            std::lock_guard lock(mutex_);
            // Zero means no pacing, and leaving here also keeps the division below from dividing
            // by zero.
            if (rate_ == 0) return;
            const auto now = Steady::now();
            // Idle time earns no credit; without this, a quiet second would be followed by a burst
            // above the rate.
            if (next_ < now) next_ = now;
            // At 1,000,000 bytes per second a chunk of 131,072 bytes moves next_ on by about 131
            // ms, and a second caller arriving at the same moment waits about 262 ms.
            next_ += std::chrono::nanoseconds(bytes * 1'000'000'000ull / rate_);
            until = next_;
        }
        // Sleeps with the lock released, so others can book their slice or change the rate
        // meanwhile.
        std::this_thread::sleep_until(until);
    }

private:
    std::mutex mutex_;
    std::uint64_t rate_ = 0;
    Steady::time_point next_ = Steady::now();
};

namespace {

constexpr std::size_t kChunk = 128 * 1024;

// Loops because send may accept only part of the data. On false, some bytes may already have gone
// out, so the connection cannot be used for another answer.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the whole test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads the digits after the first "key=" and stops at the first other character, so "bytes" in
// "/__down?bytes=5000&x=1" gives 5000. A missing key gives 0, the same as an explicit 0.
std::uint64_t query_number(const std::string& target, const std::string& key) {
    const auto at = target.find(key + "=");
    if (at == std::string::npos) return 0;
    return std::strtoull(target.c_str() + at + key.size() + 1, nullptr, 10);
}

}  // namespace

SpeedServer::SpeedServer(const char* address_text)
    : down_bucket_(std::make_unique<Bucket>()), up_bucket_(std::make_unique<Bucket>()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_text, &address.sin_addr) != 1) throw std::runtime_error("address");
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind");
    }
    // The bind was to port 0, so the number the system picked has to be read back before port()
    // can report it.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the new thread uses the listener at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

SpeedServer::~SpeedServer() {
    // Set before the listener is shut down, so the failing accept is taken as the end and not
    // retried.
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor is gone no connection can be added, so the lists handled below are
    // complete.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    // Joined without the lock: a connection thread takes the same mutex on its way out, and
    // holding it here would deadlock.
    for (auto& thread : threads) thread.join();
}

void SpeedServer::pace(std::uint64_t bytes_per_second) {
    down_bucket_->set_rate(bytes_per_second);
    up_bucket_->set_rate(bytes_per_second);
}

void SpeedServer::slow_chunks(std::chrono::milliseconds pause) { slow_ms_.store(pause.count()); }

void SpeedServer::latency(std::chrono::milliseconds base, std::chrono::milliseconds per_download) {
    latency_base_ms_.store(base.count());
    latency_per_download_ms_.store(per_download.count());
}

// Scripts are tried in the order they were added, and one whose count is used up is passed over
// for the next that fits.
void SpeedServer::script(std::string prefix, Scripted answer, int times) {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(std::move(prefix), std::pair{std::move(answer), times});
}

void SpeedServer::answer_uploads_early(int status, std::uint64_t read_first) {
    early_read_.store(read_first);
    // The status is the switch and is stored after the limit, so a connection that sees the new
    // status also sees its limit.
    early_status_.store(status);
}

void SpeedServer::receive_buffer(int bytes) {
    // Accepted connections take the listener's buffer as they are made.
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::vector<SpeedServer::Seen> SpeedServer::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void SpeedServer::accept_loop() {
    while (!stopping_.load()) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_.load()) return;
            continue;
        }
        ++accepted_;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        if (stopping_.load()) {
            ::close(fd);
            return;
        }
        // Registered under the same lock that covers starting the thread, so the thread's own
        // cleanup cannot run before its socket is in the list.
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

// The running-download count is held up for the length of the body, which is what /latency reads.
// False means the promised length was not reached, by a failed send or by shutdown, and the caller
// then drops the connection.
bool SpeedServer::send_body(int fd, std::uint64_t bytes, bool is_download) {
    static const std::string zeros(kChunk, '\0');
    if (is_download) downloads_.fetch_add(1);
    bool ok = true;
    while (bytes > 0 && !stopping_.load()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
        down_bucket_->take(n);
        // Counted before it goes out: once sent, the client may count the chunk before this thread
        // runs again, and the count is the ground truth the client's own count is checked against.
        sent_.fetch_add(n);
        if (!send_all(fd, zeros.data(), n)) {
            ok = false;
            break;
        }
        bytes -= n;
        if (const auto pause = slow_ms_.load(); pause > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (is_download) downloads_.fetch_sub(1);
    return ok && bytes == 0;
}

void SpeedServer::serve(int fd) {
    // Closed under the lock, so the destructor never shuts down a number already reused.
    struct Finish {
        SpeedServer& server;
        int fd;
        ~Finish() {
            std::lock_guard lock(server.mutex_);
            std::erase(server.connections_, fd);
            ::close(fd);
        }
    } finish{*this, fd};
    // Lives across requests: bytes received beyond one head are the start of its body or of the
    // next request.
    std::string buffer;
    std::vector<char> chunk(kChunk);
    while (!stopping_.load()) {
        // The head.
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) return;
            buffer.append(chunk.data(), static_cast<std::size_t>(n));
        }
        const std::string head = buffer.substr(0, head_end);
        buffer.erase(0, head_end + 4);
        Seen seen;
        const auto line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto space1 = request_line.find(' ');
        // For "GET /latency HTTP/1.1" the spaces are at 3 and 12, so the target is the 8
        // characters from position 4.
        const auto space2 = request_line.find(' ', space1 + 1);
        seen.method = request_line.substr(0, space1);
        seen.target = request_line.substr(space1 + 1, space2 - space1 - 1);
        std::uint64_t content_length = 0;
        bool close_after = false;
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            auto end = head.find("\r\n", at);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(at, end - at);
            at = end + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (lower(name) == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
            if (lower(name) == "connection" && lower(value) == "close") close_after = true;
            seen.headers.emplace_back(std::move(name), std::move(value));
        }
        std::optional<Scripted> scripted;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
            for (auto& [prefix, entry] : scripts_) {
                if (entry.second > 0 && seen.target.starts_with(prefix)) {
                    // Copied and counted down under the lock, so parallel requests cannot use an
                    // answer more often than asked, and the sending needs no lock.
                    scripted = entry.first;
                    --entry.second;
                    break;
                }
            }
        }
        // The request body, counted as it arrives (paced like a slow uplink would).
        std::uint64_t left = content_length;
        const int early = seen.target.starts_with("/__up") ? early_status_.load() : 0;
        if (early != 0) {
            // What came in with the head was read all the same.
            const std::uint64_t taken = std::min<std::uint64_t>(left, buffer.size());
            buffer.erase(0, taken);
            received_.fetch_add(taken);
            // With a body of 1,000,000 bytes, a limit of 65,536 and 20,000 bytes that came with
            // the head, 45,536 are still to be read. If the head brought more than the limit,
            // nothing more is read.
            const std::uint64_t wanted = std::min(left, early_read_.load());
            left = wanted > taken ? wanted - taken : 0;
            close_after = true;
        }
        const std::uint64_t buffered = std::min<std::uint64_t>(left, buffer.size());
        if (buffered > 0) {
            up_bucket_->take(buffered);
            buffer.erase(0, buffered);
            left -= buffered;
            received_.fetch_add(buffered);
        }
        while (left > 0) {
            // Asks for no more than the body still lacks, so the start of a following request is
            // not swallowed.
            const ssize_t n = ::recv(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), 0);
            if (n <= 0) return;
            // Waiting after the read leaves later data in the socket buffer; once that is full,
            // TCP flow control slows the sender.
            up_bucket_->take(static_cast<std::uint64_t>(n));
            left -= static_cast<std::uint64_t>(n);
            received_.fetch_add(static_cast<std::uint64_t>(n));
        }

        // Adds the Content-Length itself, so callers leave it out of their headers. On a
        // connection kept alive, it tells the client where the answer ends.
        auto respond = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::uint64_t length) {
            std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
            for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
            text += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
            return send_all(fd, text.data(), text.size());
        };
        bool ok = true;
        if (early == 100) {
            // "Go on" and gone: no answer to the upload ever comes.
            ok = send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (early != 0) {
            ok = respond(early, {{"Connection", "close"}}, 0);
            // A moment for the answer to be read before the close resets the connection, as a
            // server that closes with the body unread lingers a little.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (scripted) {
            ok = respond(scripted->status, scripted->headers, 0);
        } else if (seen.target.starts_with("/__down")) {
            const std::uint64_t bytes = query_number(seen.target, "bytes");
            ok = respond(200, {{"Content-Type", "application/octet-stream"}}, bytes) && send_body(fd, bytes, true);
        } else if (seen.target.starts_with("/__up")) {
            ok = respond(200, {}, 2) && send_all(fd, "ok", 2);
        } else if (seen.target == "/20mb.test") {
            ok = respond(200, {}, 20'000'000) && send_body(fd, 20'000'000, true);
        } else if (seen.target.starts_with("/latency")) {
            // With a base of 20 ms, 30 ms per download and two downloads running, the answer waits
            // 80 ms.
            const auto delay = latency_base_ms_.load() + latency_per_download_ms_.load() * downloads_.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            ok = respond(200, {}, 2) && send_all(fd, "ok", 2);
        } else {
            ok = respond(404, {}, 0);
        }
        if (!ok || close_after) break;
    }
}

}  // namespace od::network::testing
