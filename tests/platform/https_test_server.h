/*
 * The constructor makes the certificates, opens the listener and starts an accepting thread, which
 * hands each connection to a worker. A worker completes the TLS handshake, reads the request with
 * its body, records it, copies the route for its path and writes the scripted answer, cut short or
 * held open if the route says so. Routes, recorded requests and the stop flag are shared under one
 * mutex. Destruction sets the flag, wakes waiting workers and joins every thread before anything
 * they use is freed.
 */
#pragma once
// A small HTTPS server on 127.0.0.1 for tests of the HTTP client and of what uses it. A
// certificate authority and a certificate for 127.0.0.1 are made afresh for each server, so
// nothing is trusted outside the test: the client gets the authority through
// HttpClientOptions::extra_authority_pem. Answers are scripted per path; each connection is
// served on its own thread and closed after one answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace od::test {

// Routes may be added or replaced while the server runs, and a path without a route is answered
// with 404. The object must outlive its use by clients, because its destructor ends the
// connections that are being delayed or held.
class HttpsTestServer {
public:
    // Tests fill this by position, so the order of the fields is part of its interface: a new
    // field belongs at the end, with a default.
    struct Route {
        int status = 200;
        // Sent in addition to the Connection and length or encoding headers that answer() writes
        // itself.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Announce the whole body but send only this many bytes, then drop the connection.
        std::optional<std::size_t> cut_after;
        // Send the body in chunked encoding (no length announced).
        bool chunked = false;
        // After the body bytes (or cut_after of them), keep the connection open until the server
        // stops: for cancellation.
        bool hold = false;
        // Wait this long before answering at all: a slow service.
        std::chrono::milliseconds delay{0};
    };

    // SIGPIPE is ignored for the whole process, because writing to a client that has already gone
    // would otherwise end the test program. The certificates must exist before the TLS context
    // takes them. Listening starts before the thread does, so a client that connects right after
    // construction waits in the queue.
    HttpsTestServer() {
        ::signal(SIGPIPE, SIG_IGN);
        make_certificates();
        ctx_ = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to the certificate and key, so the destructor still
        // has to release the members separately.
        SSL_CTX_use_certificate(ctx_, server_cert_);
        SSL_CTX_use_PrivateKey(ctx_, server_key_);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw std::runtime_error("test server cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The flag is set under the mutex so that a worker about to wait cannot miss it. The acceptor
    // is joined first, since it is what adds workers; after that the list can be walked without
    // the lock, which the workers themselves may need to finish. The context is freed last because
    // running workers create their sessions from it.
    ~HttpsTestServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
        X509_free(ca_cert_);
        X509_free(server_cert_);
        EVP_PKEY_free(ca_key_);
        EVP_PKEY_free(server_key_);
    }

    // The threads hold a pointer to this object, so it can be neither copied nor moved.
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Replaces an earlier route for the same path. A request that has already copied its route
    // keeps the old answer.
    void route(const std::string& path, Route route) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // Names the same port, which speaks nothing but TLS. A client that really connects this way
    // fails the handshake and shows up in connections() but not in requests().
    std::string plain_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string authority_pem() const { return ca_pem_; }

    // Request lines seen ("GET /path"), in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Whole requests (head and the body its Content-Length announces), in order.
    std::vector<std::string> raw_requests() const {
        std::lock_guard lock(mutex_);
        return raw_requests_;
    }
    // Connections accepted, whether or not a request followed (a plain-http attempt counts).
    int connections() const { return connections_.load(); }

private:
    // The context names both subject and issuer because some values are computed from them: "hash"
    // from the subject's own key, "keyid" from the issuer's key identifier. The certificate stores
    // a copy of the extension, so it is freed here.
    static void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    // Without an issuer the result is a self-signed authority; with one it is a server certificate
    // signed by issuer_key. The caller owns the certificate returned.
    static X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
        X509* cert = X509_new();
        // Versions are counted from zero, so 2 means X.509 version 3, which is needed for
        // extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        // Valid from an hour ago until 24 hours from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
        // A self-signed certificate copies its own subject as issuer, so the subject must be
        // filled in before this.
        X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
        X509* signer = issuer ? issuer : cert;
        add_extension(cert, signer, NID_subject_key_identifier, "hash");
        if (!issuer) {
            add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
            add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
            add_extension(cert, signer, NID_authority_key_identifier, "keyid");
            // Clients compare the host in the address with this list, and the server's addresses
            // use the numeric form, so the IP entry is the one that must match.
            add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
            add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        }
        // Signing comes last because the signature covers every field and extension set above.
        X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
        return cert;
    }

    // The authority comes first, since its name, key identifier and key go into the server
    // certificate. The two serial numbers differ because both certificates carry the same issuer
    // name.
    void make_certificates() {
        ca_key_ = EVP_EC_gen("P-256");
        server_key_ = EVP_EC_gen("P-256");
        ca_cert_ = make_cert(ca_key_, "Loopback Test Authority", nullptr, nullptr, 1);
        server_cert_ = make_cert(server_key_, "127.0.0.1", ca_cert_, ca_key_, 2);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, ca_cert_);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // The data pointer leads into the BIO's own memory and has no terminating zero, so the
        // text is copied by length before the BIO is freed.
        ca_pem_.assign(data, static_cast<std::size_t>(size));
        BIO_free(bio);
    }

    void accept_loop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            pollfd p{listener_, POLLIN, 0};
            // Waiting at most 20 ms lets the loop see the stop flag soon after it is set, even if
            // no client ever connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // Counted before the handshake, so attempts that never become a request are included.
            ++connections_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Sends in pieces of at most 16,384 bytes, which keeps the length within an int: 300,000 bytes
    // take 18 full pieces and one of 5,088. Empty data succeeds without calling SSL_write.
    static bool write_all(SSL* ssl, std::string_view data) {
        while (!data.empty()) {
            const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 16384)));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The receive timeout of five seconds frees the thread from a client that connects and then
    // says nothing; otherwise the destructor would wait for it without end.
    void serve(int fd) {
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) answer(ssl);
        SSL_free(ssl);
        ::close(fd);
    }

    // Reads the rest of the body that the head's Content-Length announces.
    static void read_body(SSL* ssl, std::string& request) {
        // The caller must already have read up to the blank line. The request may hold part of the
        // body too, so the loop below counts from here: with a head of 200 bytes and a length of
        // 5,000 it reads until 5,200 are there.
        const std::size_t end = request.find("\r\n\r\n") + 4;
        std::string lowered = request.substr(0, end);
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break keeps the match at the start of a header line, so a longer name
        // that merely ends in "content-length" is not taken for it.
        const std::size_t at = lowered.find("\r\ncontent-length:");
        if (at == std::string::npos) return;
        // 17 is the length of the text searched for: two for the line break, 14 for the name and
        // one for the colon. The conversion skips the space after it and stops at the line end.
        const std::size_t length = std::stoul(lowered.substr(at + 17));
        char buffer[4096];
        while (request.size() < end + length) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // A client that leaves before its head is complete is neither recorded nor answered. Each
    // early return hands back to serve(), which frees the session and closes the socket.
    void answer(SSL* ssl) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        read_body(ssl, head);
        // Cuts at the second space: "GET /ok HTTP/1.1" gives "GET /ok", from which the next line
        // takes "/ok". A query stays part of the path and must be in the route's key as well.
        const std::string line = head.substr(0, head.find(' ', head.find(' ') + 1));
        const std::string path = line.substr(line.find(' ') + 1);
        // A copy, so that the mutex is not held during the slow writes and a later route() call
        // cannot change an answer under way.
        Route route;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
            raw_requests_.push_back(head);
            const auto found = routes_.find(path);
            if (found == routes_.end()) {
                route.status = 404;
            } else {
                route = found->second;
            }
        }
        if (route.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            // True means the server is stopping, and then no answer is sent; when the delay simply
            // runs out, the answer follows as usual.
            if (released_.wait_for(lock, route.delay, [this] { return stopping_; })) return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(route.status) + " Scripted\r\nConnection: close\r\n";
        for (const auto& [name, value] : route.headers) out += name + ": " + value + "\r\n";
        // The length announced is that of the whole body even when cut_after shortens it, which is
        // what lets a client notice the cut.
        out += route.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                             : "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
        out += "\r\n";
        if (!write_all(ssl, out)) return;
        const std::string_view body =
            std::string_view(route.body).substr(0, route.cut_after.value_or(route.body.size()));
        if (route.chunked) {
            // A body of 20,000 bytes goes out as chunks of 8192, 8192 and 3616, with the sizes
            // written in hexadecimal as 2000, 2000 and e20.
            for (std::size_t at = 0; at < body.size(); at += 8192) {
                const auto piece = body.substr(at, 8192);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                if (!write_all(ssl, size) || !write_all(ssl, piece) || !write_all(ssl, "\r\n")) return;
            }
            // A cut body gets no closing chunk, so the client cannot take it for complete.
            if (!route.cut_after && !write_all(ssl, "0\r\n\r\n")) return;
        } else if (!write_all(ssl, body)) {
            return;
        }
        if (route.hold) {
            std::unique_lock lock(mutex_);
            // The wait ends when the server stops, or after 20 seconds if a client fails to
            // cancel, so a broken test cannot hang for good.
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
            return;
        }
        // A complete answer ends with a proper TLS close; a cut one just loses its connection.
        if (!route.cut_after) SSL_shutdown(ssl);
    }

    EVP_PKEY* ca_key_ = nullptr;
    EVP_PKEY* server_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    X509* server_cert_ = nullptr;
    std::string ca_pem_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    // Guards the stop flag, the routes, both request lists and the adding of workers. It is
    // mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
    std::vector<std::string> raw_requests_;
    std::vector<std::thread> workers_;
    std::atomic<int> connections_{0};
};

// A loopback port nobody listens on: bound, read and closed again.
inline std::uint16_t closed_port() {
    // Binding to port 0 makes the system pick a free port. As listen is never called and the
    // socket is closed again, a connection to that number is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace od::test
