// What updates rely on, in the Windows build: WinHTTP as the client uses it (the https rule before
// connecting, a refused loopback connection with the system's reason), the signature check with
// libgcrypt as the Windows programs link it, and the updater's install path: the package held
// against changes, then the installer started.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/http_fake.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/minisign_fixtures.h"
#include "platform/process.h"
#include "shell/updater.h"

namespace od::platform {
namespace {

// A loopback port nobody listens on: bound, read and closed again.
unsigned short closed_port() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    return ntohs(address.sin_port);
}

TEST(WinHttpClient, RefusesPlainHttpAndReportsAClosedPort) {
    auto client = make_http_client();
    HttpRequest plain;
    plain.url = "http://127.0.0.1:1/update";
    auto refused = client->fetch(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::insecure);

    HttpRequest closed;
    closed.url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/update";
    closed.connect_timeout = std::chrono::milliseconds(5000);
    auto failed = client->fetch(closed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpErrorKind::unreachable) << failed.error().detail;
    EXPECT_FALSE(failed.error().detail.empty());
}

// One plain-http exchange on a loopback socket: the request head and the body's length as
// received, answered "200 ok".
struct LoopbackExchange {
    std::string head;
    std::size_t body = 0;
};

TEST(WinHttpClient, SpeedTestSettingsPostASharedBodyDirectlyAndTellItsProgress) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    int length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned short port = ntohs(address.sin_port);

    LoopbackExchange seen;
    std::thread server([&] {
        SOCKET s = accept(listener, nullptr, nullptr);
        std::string buffer;
        char chunk[65536];
        std::size_t end = std::string::npos;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const int n = recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, n);
        }
        seen.head = buffer.substr(0, end);
        std::size_t expected = 0;
        if (const auto at = seen.head.find("Content-Length: "); at != std::string::npos) {
            expected = std::stoul(seen.head.substr(at + 16));
        }
        seen.body = buffer.size() - (end + 4);
        while (seen.body < expected) {
            const int n = recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            seen.body += n;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        send(s, answer.data(), static_cast<int>(answer.size()), 0);
        closesocket(s);
    });

    HttpClientOptions options;
    options.user_agent = "SpeedAgent/1";
    options.direct = true;
    options.idle_per_host = 4;
    options.idle_lifetime = std::chrono::seconds(30);
    options.tcp_no_delay = true;
    auto client = make_http_client(options);
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/__up?_=u1t0n1";
    request.allow_plain_http = true;
    request.shared_body = std::make_shared<const std::string>(4u << 20, '\xAB');
    request.headers = {{"Content-Type", "application/octet-stream"}};
    // The body's progress is told piece by piece as WinHTTP writes it.
    std::uint64_t sent = 0;
    int pieces = 0;
    HttpHandler handler{nullptr, nullptr, [&](std::uint64_t bytes) {
                            sent += bytes;
                            ++pieces;
                            return true;
                        }};
    const auto answer = client->stream(request, handler);
    server.join();
    closesocket(listener);
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(seen.body, 4u << 20);
    EXPECT_EQ(sent, 4u << 20);
    EXPECT_GT(pieces, 1);
    EXPECT_NE(seen.head.find("POST /__up?_=u1t0n1 HTTP/1.1"), std::string::npos) << seen.head;
    EXPECT_NE(seen.head.find("User-Agent: SpeedAgent/1"), std::string::npos) << seen.head;
}

TEST(WindowsMinisign, VerifiesAndRefusesAlteredFiles) {
    namespace fx = test::minisign_fixtures;
    const auto key = parse_minisign_key(fx::kKeyABase64);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(verify_minisign(*key, fx::kSignatureAPrehashed, fx::kPackage).value_or("refused"),
              "timestamp:1765000000 file:package.bin prehashed");
    EXPECT_EQ(verify_minisign(*key, fx::kSignatureALegacy, fx::kPackage).value_or("refused"),
              "timestamp:1765000000 file:package.bin legacy");
    std::string altered(fx::kPackage);
    altered[0] ^= 0x20;
    EXPECT_FALSE(verify_minisign(*key, fx::kSignatureAPrehashed, altered));
    EXPECT_FALSE(verify_minisign(*key, fx::kSignatureBPrehashed, fx::kPackage));

    // Lengths from one below the point where libgcrypt's S-expressions gave out up to 1 MiB, in
    // both forms and with the mark flipped: each one is a verdict, none ends the program.
    const auto key_c = parse_minisign_key(fx::kKeyC);
    ASSERT_TRUE(key_c) << key_c.error();
    for (const auto& row : fx::length_rows()) {
        const auto got = verify_minisign(*key_c, row.signature, fx::length_package(row.length));
        EXPECT_EQ(got ? "accepted: " + *got : "refused: " + got.error(),
                  row.expected.empty() ? "refused: the file does not match its signature" : "accepted: " + row.expected)
            << row.name;
    }
}

namespace fs = std::filesystem;

fs::path beside_this_program(std::wstring_view name) {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return fs::path(std::wstring(buffer, n)).parent_path() / name;
}

std::string narrow_path(const fs::path& path) {
    std::string out;
    for (wchar_t c : path.wstring()) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

constexpr std::string_view kEndpoint = "https://updates.invalid/api/update/{{target}}/{{arch}}/{{current_version}}";
constexpr std::string_view kManifestUrl = "https://updates.invalid/api/update/windows/x86_64/1.5.3";

struct UpdateFixture {
    fs::path root = unique_temp_path("od_update_test", "dir");
    std::string installer = whole_file(beside_this_program(L"od_test_installer.exe"));
    std::string signature = whole_file(beside_this_program(L"od_test_installer.exe.minisig"));
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    FakeFolders folders{root};
    config::BuiltInConfig config;

    UpdateFixture() {
        fs::create_directories(root);
        config.version = "1.5.3";
        const std::string key = whole_file(beside_this_program(L"test_installer.pub"));
        config.service_settings = {{"updater", R"({"endpoints":[")" + std::string(kEndpoint) + R"("],"pubkey":")" +
                                                   od::text::base64_encode(key) + R"("})"}};
    }
    ~UpdateFixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void serve(std::string package) {
        http->answer(std::string(kManifestUrl),
                     {200,
                      {},
                      R"({"version":"1.6.0","url":"https://updates.invalid/files/Setup.exe","signature":")" +
                          od::text::base64_encode(signature) + R"("})",
                      {}});
        http->answer("https://updates.invalid/files/Setup.exe", {200, {}, std::move(package), {}});
    }
};

TEST(WindowsUpdateInstall, StartsTheVerifiedInstallerThatNobodyCouldSwap) {
    UpdateFixture f;
    ASSERT_FALSE(f.installer.empty());
    ASSERT_FALSE(f.signature.empty());
    f.serve(f.installer);
    auto updater = shell::make_program_updater(f.config, f.http, f.folders, make_process_runner());
    ASSERT_TRUE(updater) << updater.error();
    auto offer = (*updater)->check();
    ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
    auto file = (*updater)->download((*offer)->rid, [](const shell::DownloadProgress&) {});
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->parent_path().parent_path() == *program_data_dir(f.folders) / "updates") << file->string();

    // Held without write or delete sharing: nobody can change, replace or delete it.
    HANDLE writer = CreateFileW(file->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(file->c_str()));

    // The folder's access list (Administrators and SYSTEM) is not checked here: Wine answers
    // access lists of files from their Unix modes, not from what the folder was created with.

    // A variable the parent holds reaches the installer no more than any other child.
    SetEnvironmentVariableW(L"COR_PROFILER", L"{11111111-1111-1111-1111-111111111111}");
    const bool installed = (*updater)->install((*offer)->rid).has_value();
    SetEnvironmentVariableW(L"COR_PROFILER", nullptr);
    ASSERT_TRUE(installed);
    const fs::path marker = file->parent_path() / "installed.txt";
    std::string written;
    for (int i = 0; i < 200 && written.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        written = whole_file(marker);
    }
    // Its working folder is its own, not wherever this program was started from.
    EXPECT_EQ(od::text::to_lower(written),
              od::text::to_lower("installed with 0 arguments\nfolder " + narrow_path(file->parent_path()) +
                                 "\ncor_profiler none\n"));
}

TEST(WindowsUpdateInstall, RefusesAnAlteredInstallerAndPlainHttp) {
    UpdateFixture f;
    std::string altered = f.installer;
    ASSERT_GT(altered.size(), 100u);
    altered[altered.size() / 2] ^= 0x01;
    f.serve(altered);
    auto updater = shell::make_program_updater(f.config, f.http, f.folders, make_process_runner());
    ASSERT_TRUE(updater) << updater.error();
    auto offer = (*updater)->check();
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*updater)->download((*offer)->rid, [](const shell::DownloadProgress&) {}),
              std::unexpected(std::string(shell::kUpdateNotVerified)));
    EXPECT_EQ((*updater)->install((*offer)->rid),
              std::unexpected(std::string("The update has not been downloaded yet")));
    std::error_code ec;
    // Nothing was kept there, so no installer ran from there either (it writes beside itself).
    EXPECT_TRUE(fs::is_empty(*program_data_dir(f.folders) / "updates", ec));

    // With WinHTTP itself: an http endpoint is refused before anything connects.
    config::BuiltInConfig plain = f.config;
    plain.service_settings[0].second.replace(plain.service_settings[0].second.find("https"), 5, "http");
    auto refused = shell::make_program_updater(plain, make_http_client(), f.folders, make_process_runner());
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ((*refused)->check(), std::unexpected(std::string(shell::kUpdateHttpsOnly)));
}

}  // namespace
}  // namespace od::platform
