#pragma once
// A loopback HTTP/1.1 server for the speed and bufferbloat tests and the network bench, on
// 127.0.0.1 (or an address of a test's own namespace) at a port the system picks. It serves what a speed-test service
// and a test-file host serve, counts every body byte it sends and receives (the ground truth the measurements are held
// against), and can be told to misbehave:
//
//   GET  /__down?bytes=N...   N bytes streamed (zeros)
//   POST /__up?...            the body read and counted, then "ok"
//   GET  /20mb.test           20,000,000 bytes
//   GET  /latency             "ok" after base + per_download × (downloads running) ms: a link
//                             whose queue grows with its load
//   scripted answers          the next requests whose target starts with a prefix get a given
//                             status and headers instead (429 with retry-after, 503, ...)
//   early upload answers      every upload is answered once at most so many of its body bytes
//                             are read (a refusal, or a service that never reads the body), and
//                             its connection closed (or only "100 Continue" sent first)
//
// Bodies can be paced to a byte rate (one bucket per direction, over all connections) and slowed
// per chunk. Connections are kept alive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace od::network::testing {

class SpeedServer {
public:
    struct Seen {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    };
    struct Scripted {
        int status = 503;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // Listens on `address` (IPv4) of the calling thread's namespace; its threads stay there.
    explicit SpeedServer(const char* address = "127.0.0.1");
    ~SpeedServer();
    SpeedServer(const SpeedServer&) = delete;
    SpeedServer& operator=(const SpeedServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Bytes per second for bodies in each direction; 0 for no pacing.
    void pace(std::uint64_t bytes_per_second);
    // Pause after each 64 KiB chunk of a download body.
    void slow_chunks(std::chrono::milliseconds pause);
    void latency(std::chrono::milliseconds base, std::chrono::milliseconds per_download);
    // The next `times` requests whose target starts with `prefix` get this answer.
    void script(std::string prefix, Scripted answer, int times = 1);
    // Every upload from now on: at most `read_first` bytes of its body read, then `status` and
    // the connection closed, the rest unread. Status 100: only "100 Continue" is sent before the
    // close, so the upload is never answered.
    void answer_uploads_early(int status, std::uint64_t read_first);
    // The receive buffer of connections accepted from now on, so that what the system takes in
    // for the server without its reading stays small.
    void receive_buffer(int bytes);

    std::uint64_t sent_body_bytes() const { return sent_.load(); }
    std::uint64_t received_body_bytes() const { return received_.load(); }
    int downloads_running() const { return downloads_.load(); }
    int connections_accepted() const { return accepted_.load(); }
    std::vector<Seen> requests() const;

private:
    class Bucket;
    void accept_loop();
    void serve(int fd);
    bool send_body(int fd, std::uint64_t bytes, bool is_download);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<int> downloads_{0};
    std::atomic<int> accepted_{0};
    std::atomic<std::int64_t> slow_ms_{0};
    std::atomic<std::int64_t> latency_base_ms_{0};
    std::atomic<std::int64_t> latency_per_download_ms_{0};
    std::atomic<int> early_status_{0};
    std::atomic<std::uint64_t> early_read_{0};
    std::unique_ptr<Bucket> down_bucket_;
    std::unique_ptr<Bucket> up_bucket_;

    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::pair<std::string, std::pair<Scripted, int>>> scripts_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace od::network::testing
