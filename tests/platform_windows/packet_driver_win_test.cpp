// The Win32 binding of the packet-capture library against stand-in libraries built beside this
// program (divert/stand_in_divert.c): the search and load texts, the entry points' order, the
// function types, and the address record handed back unchanged. The binding lasts for the
// process, so the failures come before the one successful bind, all in one test.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/kernel_trace.h"
#include "platform/packet_driver.h"
#include "platform/tool_file.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

struct Journal {
    int opens;
    int closes;
    int shutdowns;
    int sends;
    unsigned sent_length;
    unsigned char sent_record_last;
    int last_param;
    unsigned long long last_param_value;
    int last_layer;
    short last_priority;
    unsigned long long last_flags;
    int unrequested_outputs;
};

fs::path beside_program() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return fs::path(std::wstring(buffer, n)).parent_path();
}

class ResourceDir {
public:
    ResourceDir() {
        path_ = fs::temp_directory_path() / ("od-divert-" + std::to_string(GetCurrentProcessId()) + "-" +
                                             std::to_string(GetTickCount64()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~ResourceDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

FileDigest digest_of(const fs::path& path) {
    const std::string bytes = file_bytes(path);
    const auto sum = file_sha256(bytes);
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (const std::uint8_t b : sum.value()) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return FileDigest{bytes.size(), hex};
}

TEST(DivertBinding, FindsChecksLoadsResolvesAndCallsTheLibrary) {
    // Wine reports every folder as its user's, so the folder rule is left to its own rows.
    const FileRule any_file{false, false, std::nullopt};
    const PacketDriverCheck unchecked{any_file, any_file};
    ResourceDir empty;
    auto bound = bind_packet_driver(empty.path(), unchecked);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "WinDivert.dll not found in resources/netmon/");

    ResourceDir garbage;
    std::ofstream(garbage.path() / "WinDivert.dll") << "not a library";
    bound = bind_packet_driver(garbage.path(), unchecked);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().rfind("LoadLibraryExW failed (err ", 0), 0u) << bound.error();

    ResourceDir partial;
    fs::create_directories(partial.path() / "netmon");
    fs::copy_file(beside_program() / "divert_partial" / "WinDivert.dll", partial.path() / "netmon" / "WinDivert.dll");
    bound = bind_packet_driver(partial.path(), unchecked);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "missing export WinDivertShutdown");

    ResourceDir whole;
    const fs::path netmon = whole.path() / "resources" / "netmon";
    fs::create_directories(netmon);
    fs::copy_file(beside_program() / "divert_full" / "WinDivert.dll", netmon / "WinDivert.dll");
    std::ofstream(netmon / "WinDivert64.sys", std::ios::binary) << "the shipped driver";
    const FileDigest library = digest_of(netmon / "WinDivert.dll");
    const FileDigest sys = digest_of(netmon / "WinDivert64.sys");

    // A planted library, a planted driver file, an unset build and a folder the user can change
    // are each refused before anything is loaded.
    const std::string not_shipped =
        "The network driver's files are not the ones this build ships, so they are not "
        "loaded. " +
        std::string(kProtectedFolderAdvice);
    const FileDigest other{library.size, std::string(64, '0')};
    struct Refusal {
        const char* what;
        PacketDriverCheck check;
        std::string expected;
    };
    const std::vector<Refusal> refusals = {
        {"a library with another digest", {{false, true, other}, {false, true, sys}}, not_shipped},
        {"a driver file with another digest", {{false, true, library}, {false, true, other}}, not_shipped},
        {"no digests recorded", {{false, true, std::nullopt}, {false, true, std::nullopt}}, not_shipped},
        {"a folder the user can change", {{true, true, library}, {true, true, sys}}, unprotected_folder_text(netmon)},
    };
    for (const auto& r : refusals) {
        auto refused = bind_packet_driver(whole.path(), r.check);
        ASSERT_FALSE(refused) << r.what;
        EXPECT_EQ(refused.error(), r.expected) << r.what;
        EXPECT_EQ(GetModuleHandleW((netmon / "WinDivert.dll").c_str()), nullptr) << r.what;
    }

    bound = bind_packet_driver(whole.path(), PacketDriverCheck{{false, true, library}, {false, true, sys}});
    ASSERT_TRUE(bound) << bound.error();
    auto& driver = **bound;
    EXPECT_FALSE(driver.observe_only());
    // Bound once: a later call answers the same driver without looking again.
    EXPECT_EQ(bind_packet_driver(empty.path(), unchecked)->get(), &driver);
    // The checked files stay held: neither can be replaced while the process may install the driver.
    EXPECT_FALSE(DeleteFileW((netmon / "WinDivert64.sys").c_str()));
    EXPECT_FALSE(DeleteFileW((netmon / "WinDivert.dll").c_str()));

    const HMODULE module = GetModuleHandleW((whole.path() / "resources" / "netmon" / "WinDivert.dll").c_str());
    ASSERT_NE(module, nullptr);
    using JournalFn = Journal* (*)();
    auto* journal =
        reinterpret_cast<JournalFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "StandInJournal")))();

    EXPECT_EQ(driver.open("deny", PacketLayer::network, 0, 0).error(), 5u);
    EXPECT_EQ(driver.open(kCaptureFilter, PacketLayer::flow, 0, packet_flags::sniff | packet_flags::recv_only).error(),
              577u);
    EXPECT_EQ(journal->last_layer, 2);
    EXPECT_EQ(journal->last_flags, 5u);
    auto handle = driver.open(kCaptureFilter, PacketLayer::network, -3, 0);
    ASSERT_TRUE(handle);
    EXPECT_EQ(journal->last_priority, -3);
    ASSERT_TRUE((*handle)->set_param(PacketParam::queue_size, 33554432));
    EXPECT_EQ(journal->last_param, 2);
    EXPECT_EQ(journal->last_param_value, 33554432u);

    std::vector<std::uint8_t> buffer(65600);
    auto got = (*handle)->receive(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->length, 28u);
    EXPECT_TRUE(got->address.outbound);
    EXPECT_FALSE(got->address.ipv6);
    const auto parsed = driver.parse(std::span(buffer).first(got->length));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(journal->unrequested_outputs, 0);
    EXPECT_EQ(parsed->protocol, 17);
    EXPECT_TRUE(parsed->has_udp);
    EXPECT_EQ(parsed->source, mapped_ipv4(10, 0, 0, 1));
    EXPECT_EQ(parsed->destination_port, 53);
    EXPECT_EQ(parsed->source_port, 5000);

    auto sent = (*handle)->send(std::span(buffer).first(got->length), got->address);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 28u);
    EXPECT_EQ(journal->sent_record_last, 0x5A);

    ASSERT_TRUE((*handle)->shutdown_receive());
    EXPECT_EQ((*handle)->receive(buffer).error(), 232u);
    ASSERT_TRUE((*handle)->close());
    ASSERT_TRUE((*handle)->close());
    handle->reset();
    EXPECT_EQ(journal->closes, 1);
}

// Wine answers the trace calls in its own way; whatever it answers, a start either fails with one
// of the monitor's reasons or gives a session whose consumer returns once it is stopped.
TEST(KernelNetworkTrace, StartsOrGivesTheMonitorsReason) {
    auto trace = default_network_trace();
    auto session = trace->start([](const NetworkTraceEvent&) {});
    if (!session) {
        const std::string reasons[] = {"ETW StartTraceW failed (needs administrator)", "ETW EnableTraceEx2 failed",
                                       "ETW OpenTraceW failed"};
        EXPECT_NE(std::find(std::begin(reasons), std::end(reasons), session.error()), std::end(reasons))
            << session.error();
        return;
    }
    std::thread consumer([&] { (*session)->process(); });
    (*session)->stop();
    consumer.join();
    (*session)->stop();
}

}  // namespace
}  // namespace od::platform
