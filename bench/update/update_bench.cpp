// A 64 MiB update package from the loopback HTTPS server: the updater's download with its
// signature check, the client's download alone, the check alone; and in the same run Debian's
// curl fetching the same file (given the test authority) and b2sum hashing it. At the end the
// program prints the rates and the two ratios that the targets are about:
//   download rate / curl's rate (at least 0.8), verification time / b2sum's time (at most 1.5).
// The key pair and the signature are made with Debian's minisign tool for this run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "base/text.h"
#include "platform/file_fixture.h"
#include "platform/http.h"
#include "platform/https_test_server.h"
#include "platform/minisign.h"
#include "shell/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPackageSize = 64u << 20;
// Debian's tools by absolute path: nothing is looked up along PATH.
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kB2sum = "/usr/bin/b2sum";
constexpr const char* kMinisign = "/usr/bin/minisign";

std::string whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct World {
    od::platform::file_fixture::TempDir temp;
    od::test::HttpsTestServer server;
    fs::path package = temp.path() / "package.bin";
    fs::path authority = temp.path() / "authority.pem";
    std::string pubkey_base64;
    std::string signature;
    bool ready = false;

    World() {
        std::string bytes(kPackageSize, '\0');
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(package, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(authority) << server.authority_pem();
        const std::string dir = temp.path().string();
        const std::string make_keys = std::string(kMinisign) + " -G -W -f -p " + dir + "/key.pub -s " + dir +
                                      "/key.sec >/dev/null && " + kMinisign + " -S -s " + dir + "/key.sec -m " +
                                      package.string() + " >/dev/null";
        if (std::system(make_keys.c_str()) != 0) return;
        pubkey_base64 = od::text::base64_encode(whole_file(temp.path() / "key.pub"));
        signature = whole_file(temp.path() / "package.bin.minisig");
        server.route("/pkg/package.bin", {200, {}, std::move(bytes), {}, false, false});
        server.route("/api/update/linux/x86_64/1.5.3",
                     {200,
                      {},
                      R"({"version":"1.6.0","url":")" + server.url("/pkg/package.bin") + R"(","signature":")" +
                          od::text::base64_encode(signature) + R"("})",
                      {},
                      false,
                      false});
        ready = true;
    }
};

World& world() {
    static World w;
    return w;
}

// Best (shortest) time of each measurement, in seconds.
std::map<std::string, double>& best() {
    static std::map<std::string, double> b;
    return b;
}

void note(const std::string& name, Clock::duration took) {
    const double s = std::chrono::duration<double>(took).count();
    auto [it, fresh] = best().emplace(name, s);
    if (!fresh) it->second = std::min(it->second, s);
}

std::unique_ptr<od::shell::Updater> make_updater(const fs::path& root) {
    od::shell::UpdaterSetup setup;
    setup.http = od::platform::make_http_client({world().server.authority_pem(), "OrvaneSuite-bench"});
    setup.current_version = "1.5.3";
    setup.target = "linux";
    setup.download_root = root / "updates";
    setup.staging_root = root / "staging";
    setup.package_cap = 1ull << 30;
    auto made = od::shell::Updater::create(
        R"({"endpoints":[")" + world().server.url("/api/update/{{target}}/{{arch}}/{{current_version}}") +
            R"("],"pubkey":")" + world().pubkey_base64 + R"("})",
        std::move(setup));
    return made ? std::move(*made) : nullptr;
}

void BM_UpdaterDownloadAndVerify(benchmark::State& state) {
    if (!world().ready) return state.SkipWithError("minisign could not sign the package");
    auto updater = make_updater(world().temp.path());
    for (auto _ : state) {
        auto offer = updater->check();
        if (!offer || !*offer) return state.SkipWithError("no offer");
        const auto start = Clock::now();
        auto file = updater->download((*offer)->rid, [](const od::shell::DownloadProgress&) {});
        note("updater download + verify", Clock::now() - start);
        if (!file) return state.SkipWithError(file.error().c_str());
        updater->close((*offer)->rid);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

// The client alone, writing to a file as the updater does.
void BM_ClientDownloadToFile(benchmark::State& state) {
    if (!world().ready) return state.SkipWithError("minisign could not sign the package");
    auto client = od::platform::make_http_client({world().server.authority_pem(), "OrvaneSuite-bench"});
    const fs::path out_path = world().temp.path() / "client-copy.bin";
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
            od::platform::HttpHandler handler;
            handler.on_head = [](int, const std::vector<od::platform::HttpHeader>&, std::optional<std::uint64_t>) {
                return true;
            };
            handler.on_data = [&out](std::string_view chunk) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                return static_cast<bool>(out);
            };
            od::platform::HttpRequest request;
            request.url = world().server.url("/pkg/package.bin");
            request.max_body = 1ull << 30;
            request.total_timeout = std::chrono::milliseconds(0);
            auto done = client->stream(request, handler, {});
            if (!done || done->status != 200) return state.SkipWithError("download failed");
        }
        note("client download", Clock::now() - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void BM_CurlDownloadToFile(benchmark::State& state) {
    if (!world().ready) return state.SkipWithError("minisign could not sign the package");
    const std::string command = std::string(kCurl) + " -sS --fail --cacert " + world().authority.string() + " -o " +
                                (world().temp.path() / "curl-copy.bin").string() + " " +
                                world().server.url("/pkg/package.bin");
    for (auto _ : state) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
        note("curl download", Clock::now() - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void BM_Verify(benchmark::State& state) {
    if (!world().ready) return state.SkipWithError("minisign could not sign the package");
    auto key = od::platform::parse_minisign_key(world().pubkey_base64);
    if (!key) return state.SkipWithError(key.error().c_str());
    for (auto _ : state) {
        const auto start = Clock::now();
        std::ifstream in(world().package, std::ios::binary);
        od::platform::MinisignReader reader = [&in](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            return static_cast<std::size_t>(in.gcount());
        };
        auto verified = od::platform::verify_minisign(*key, world().signature, reader);
        note("verify", Clock::now() - start);
        if (!verified) return state.SkipWithError(verified.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void BM_B2sum(benchmark::State& state) {
    if (!world().ready) return state.SkipWithError("minisign could not sign the package");
    const std::string command = std::string(kB2sum) + " " + world().package.string() + " >/dev/null";
    for (auto _ : state) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("b2sum failed");
        note("b2sum", Clock::now() - start);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

BENCHMARK(BM_UpdaterDownloadAndVerify)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientDownloadToFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDownloadToFile)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Verify)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_B2sum)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& b = best();
    const double mib = static_cast<double>(kPackageSize) / (1 << 20);
    for (const auto& [name, seconds] : b) {
        std::printf("%-28s %8.1f ms  %8.1f MiB/s\n", name.c_str(), seconds * 1000, mib / seconds);
    }
    auto at = [&](const char* name) { return b.contains(name) ? b.at(name) : 0.0; };
    if (at("client download") > 0 && at("curl download") > 0) {
        std::printf("download rate / curl's rate: %.2f (target >= 0.8)\n", at("curl download") / at("client download"));
    }
    if (at("updater download + verify") > 0 && at("verify") > 0 && at("curl download") > 0) {
        std::printf("updater download (without its check) / curl's rate: %.2f\n",
                    at("curl download") / std::max(1e-9, at("updater download + verify") - at("verify")));
    }
    if (at("verify") > 0 && at("b2sum") > 0) {
        std::printf("verification time / b2sum's time: %.2f (target <= 1.5)\n", at("verify") / at("b2sum"));
    }
    return 0;
}
