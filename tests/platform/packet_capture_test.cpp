// The capture's platform half: the header reader, the attribution keys and LAN ranges, the driver's
// address record, the library search, the open-failure texts, the kernel trace's byte events, the
// fakes, and the Linux observer on real packets inside namespaces of the test's own.

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/clock_fake.h"
#include "platform/fake/kernel_trace_fake.h"
#include "platform/error.h"
#include "platform/fake/packet_driver_fake.h"
#include "platform/file_fixture.h"
#include "platform/flow_key.h"
#include "platform/kernel_trace.h"
#include "platform/packet_driver.h"
#include "platform/packet_parse.h"
#include "platform/netns_pair.h"

namespace od::platform {
namespace {

using namespace std::chrono_literals;

// The result is the 16-byte IPv4-mapped form, ten zero bytes, two 0xFF bytes and then a.b.c.d, so
// IPv4 and IPv6 expectations share one type and compare with a plain ==.
Address16 v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return mapped_ipv4(a, b, c, d); }

// inet_pton writes the 16 bytes in network order. A malformed text is recorded as a failure naming
// that text, but the test goes on with whatever the array holds, because EXPECT does not leave the
// function.
Address16 v6(const char* text) {
    Address16 address{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, address.data()), 1) << text;
    return address;
}

// ---------------------------------------------------------------------------------------------
// Header reader

struct ParseCase {
    // One row of the header table. The fields after `parses` have defaults, so a row for a refused
    // packet can end there: the loop compares nothing more once the reader returns no value.
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool parses;
    std::uint8_t protocol = 0;
    bool ipv6 = false;
    bool has_ports = false;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
};

// The packet is taken by value, so the caller's bytes stay intact and one good packet can serve
// several damaged rows. The index is not checked and must lie inside the packet.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

// An IPv6 packet whose first extension header is `ext` (8 bytes, next header 17) before a UDP header.
std::vector<std::uint8_t> ipv6_with_extension(std::uint8_t ext, std::uint16_t fragment_field = 0) {
    // The starting packet is a 40-byte fixed header followed directly by UDP. The steps below
    // splice the extension in between and then repair the two fixed-header fields that this makes
    // wrong.
    auto b = build_packet({.ipv6 = true,
                           .protocol = 17,
                           .source = v6("2001:db8::1"),
                           .destination = v6("2001:db8::2"),
                           .source_port = 5353,
                           .destination_port = 53,
                           .payload = 4});
    // A zero length byte already means 8 bytes in hop-by-hop and destination options headers,
    // which count 8-byte units beyond the first 8, so those two need no further setting.
    std::vector<std::uint8_t> header(8, 0);
    // The extension takes over the role of naming UDP, so that a reader following the chain still
    // ends at protocol 17.
    header[0] = 17;
    // The fragment offset fills the upper 13 bits of this field and the lowest bit says that more
    // fragments follow. So 0x0001 is offset 0 with more to come, which still holds the ports,
    // while 0x0008 is offset 1, meaning 8 bytes into the datagram, which does not.
    if (ext == 44) {
        header[2] = static_cast<std::uint8_t>(fragment_field >> 8);
        header[3] = static_cast<std::uint8_t>(fragment_field);
    } else if (ext == 51) {
        header[1] = 0;  // (0 + 2) * 4 = 8 bytes
    }
    // Inserting at 40 moves the UDP header from offset 40 to 48. A reader that took the ports from
    // the fixed place would now read extension bytes instead.
    b.insert(b.begin() + 40, header.begin(), header.end());
    b[6] = ext;
    // The IPv6 length field leaves out the 40-byte fixed header but counts extensions, so it is
    // computed after the insertion. With 8 extension, 8 UDP and 4 payload bytes it becomes 20,
    // where the packet as built had 12.
    const std::size_t payload = b.size() - 40;
    b[4] = static_cast<std::uint8_t>(payload >> 8);
    b[5] = static_cast<std::uint8_t>(payload);
    return b;
}

// The table separates two outcomes that callers must not confuse: a packet refused outright, and a
// packet accepted without ports because its transport header is absent or unusable.
TEST(PacketHeaders, ReadsAddressesPortsAndProtocolOrRefuses) {
    const auto tcp4 = build_packet({.protocol = 6,
                                    .source = v4(192, 168, 1, 10),
                                    .destination = v4(8, 8, 8, 8),
                                    .source_port = 50000,
                                    .destination_port = 443,
                                    .payload = 10});
    const auto udp4 = build_packet({.protocol = 17,
                                    .source = v4(10, 0, 0, 2),
                                    .destination = v4(10, 0, 0, 1),
                                    .source_port = 68,
                                    .destination_port = 67});
    const auto tcp6 = build_packet({.ipv6 = true,
                                    .protocol = 6,
                                    .source = v6("fe80::1"),
                                    .destination = v6("2001:db8::9"),
                                    .source_port = 1,
                                    .destination_port = 65535});
    // Options make a 24-byte IPv4 header; the ports follow it.
    auto options4 = build_packet({.protocol = 17,
                                  .source = v4(1, 2, 3, 4),
                                  .destination = v4(5, 6, 7, 8),
                                  .source_port = 1000,
                                  .destination_port = 2000});
    // Three no-operation options and one end-of-options byte make up the four bytes, since IPv4
    // options must fill whole 32-bit words.
    options4.insert(options4.begin() + 20, {1, 1, 1, 0});
    // The high half is version 4 and the low half the header length in 32-bit words: 6 * 4 = 24
    // bytes. Left at 0x45, the reader would look for the ports at byte 20, inside the options.
    options4[0] = 0x46;
    // The total length counts the options too. Only its low byte is written, which is enough
    // because the packet is far shorter than 256 bytes.
    options4[3] = static_cast<std::uint8_t>(options4.size());
    // Fragment offset 1: a later fragment holds no transport header.
    const auto later4 = with(tcp4, 7, 1);
    // The total length claims one byte more than there is.
    const auto long4 = with(tcp4, 3, static_cast<std::uint8_t>(tcp4.size() + 1));
    // A TCP data offset beyond the packet.
    const auto bad_offset = with(tcp4, 20 + 12, 0xF0);
    // Columns after the bytes are: parses, protocol, IPv6, has ports, source port, destination
    // port. Rows that parse without ports leave both port columns at 0, so the reader must report
    // 0 there and not leftover bytes, as in the later fragments, the bad TCP offset and ICMP.
    const std::vector<ParseCase> cases = {
        {"ipv4 tcp", tcp4, true, 6, false, true, 50000, 443},
        {"ipv4 udp", udp4, true, 17, false, true, 68, 67},
        {"ipv6 tcp", tcp6, true, 6, true, true, 1, 65535},
        {"ipv4 with options", options4, true, 17, false, true, 1000, 2000},
        {"ipv4 later fragment", later4, true, 6, false, false},
        {"ipv4 longer than the bytes", long4, false},
        {"tcp header cut short", std::vector<std::uint8_t>(tcp4.begin(), tcp4.begin() + 30), false},
        {"tcp data offset beyond the packet", bad_offset, true, 6, false, false},
        {"ipv6 hop-by-hop", ipv6_with_extension(0), true, 17, true, true, 5353, 53},
        {"ipv6 destination options", ipv6_with_extension(60), true, 17, true, true, 5353, 53},
        {"ipv6 first fragment", ipv6_with_extension(44, 0x0001), true, 17, true, true, 5353, 53},
        {"ipv6 later fragment", ipv6_with_extension(44, 0x0008), true, 17, true, false},
        {"ipv6 authentication", ipv6_with_extension(51), true, 17, true, true, 5353, 53},
        {"ipv6 header cut short", std::vector<std::uint8_t>(tcp6.begin(), tcp6.begin() + 39), false},
        {"icmp", build_packet({.protocol = 1, .source = v4(1, 1, 1, 1), .destination = v4(2, 2, 2, 2)}), true, 1},
        {"neither version", with(udp4, 0, 0x55), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_ip_packet(c.bytes);
        // A mismatch has to stop the test here, because the lines below dereference the result. A
        // refusal that was expected simply moves on to the next row.
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (!parsed) continue;
        EXPECT_EQ(parsed->protocol, c.protocol);
        EXPECT_EQ(parsed->ipv6, c.ipv6);
        // Ports count as present when either transport flag is set. The next check then ties the
        // TCP flag to protocol 6, so together they also require the UDP flag for the protocol 17
        // rows with ports.
        EXPECT_EQ(parsed->has_tcp || parsed->has_udp, c.has_ports);
        EXPECT_EQ(parsed->has_tcp, c.has_ports && c.protocol == 6);
        EXPECT_EQ(parsed->source_port, c.source_port);
        EXPECT_EQ(parsed->destination_port, c.destination_port);
    }
    // The table leaves addresses out, so they are compared here, once for IPv4 in its mapped form
    // and once for IPv6.
    const auto parsed = parse_ip_packet(tcp4);
    EXPECT_EQ(parsed->source, v4(192, 168, 1, 10));
    EXPECT_EQ(parsed->destination, v4(8, 8, 8, 8));
    EXPECT_EQ(parse_ip_packet(tcp6)->destination, v6("2001:db8::9"));
}

// ---------------------------------------------------------------------------------------------
// Attribution keys

TEST(FlowKeys, BothDirectionsGiveOneKeyInCanonicalOrder) {
    // These differ only in the last byte, so a comparison that stopped early would treat them as
    // equal and fall through to the ports.
    const auto low = v4(10, 0, 0, 1);
    const auto high = v4(10, 0, 0, 2);
    // One connection seen from one end. `local_first` states which endpoint must land in the key's
    // first slot, and the loop derives the expected address and ports from it.
    struct Case {
        const char* name;
        Address16 local;
        std::uint16_t local_port;
        Address16 remote;
        std::uint16_t remote_port;
        bool local_first;
    };
    const Case cases[] = {
        {"local address lower", low, 9000, high, 80, true},
        {"remote address lower", high, 80, low, 9000, false},
        {"same address, local port lower", low, 80, low, 9000, true},
        {"same address, remote port lower", low, 9000, low, 80, false},
        {"same address and port: local first", low, 80, low, 80, true},
        // Compared from the first byte: an IPv6 address above every mapped IPv4 one.
        {"ipv6 against mapped ipv4", v6("2001:db8::1"), 1, v4(255, 255, 255, 255), 2, false},
        {"the last byte decides", v6("fd00::1"), 7, v6("fd00::2"), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FlowKey key = make_flow_key(c.local, c.local_port, c.remote, c.remote_port, 6);
        EXPECT_EQ(key.first_address, c.local_first ? c.local : c.remote);
        EXPECT_EQ(key.first_port, c.local_first ? c.local_port : c.remote_port);
        EXPECT_EQ(key.second_port, c.local_first ? c.remote_port : c.local_port);
        EXPECT_EQ(key.protocol, 6);
        // Swapping the ends must give the same key, which lets packets of both directions share
        // one entry. For the row with identical ends the swapped call would have the same
        // arguments and prove nothing, so it is passed over.
        if (c.local != c.remote || c.local_port != c.remote_port) {
            EXPECT_EQ(make_flow_key(c.remote, c.remote_port, c.local, c.local_port, 6), key);
        }
    }
    // The protocol is part of the identity: a TCP and a UDP conversation on the same addresses and
    // ports must stay apart.
    EXPECT_NE(make_flow_key(low, 1, high, 2, 6), make_flow_key(low, 1, high, 2, 17));
    // Equal keys must hash equally or an unordered container would miss an entry that was stored
    // from the other direction.
    EXPECT_EQ(FlowKeyHash{}(make_flow_key(low, 1, high, 2, 6)), FlowKeyHash{}(make_flow_key(high, 2, low, 1, 6)));
}

// Three sources describe one socket in three layouts: network-order packet bytes, 4-byte table
// addresses and 32-bit words. Unless all are normalised to the same 16-byte form, traffic could
// not be matched to the process that owns the socket.
TEST(FlowKeys, PacketsFlowEventsAndTableRowsMeetOnOneKey) {
    // A packet of 192.168.1.5:50000 -> 1.1.1.1:443, read from its bytes.
    const auto bytes = build_packet({.protocol = 6,
                                     .source = v4(192, 168, 1, 5),
                                     .destination = v4(1, 1, 1, 1),
                                     .source_port = 50000,
                                     .destination_port = 443});
    const auto packet = parse_ip_packet(bytes);
    const FlowKey from_packet =
        make_flow_key(packet->source, packet->source_port, packet->destination, packet->destination_port, 6);
    // The same socket as a row of the system's IPv4 TCP table (4-byte addresses, ports in order).
    const std::uint8_t row_local[] = {192, 168, 1, 5};
    // The plain 4-byte addresses must be widened to the mapped form before the key is made,
    // otherwise they could not equal the addresses read from the packet.
    const std::uint8_t row_remote[] = {1, 1, 1, 1};
    EXPECT_EQ(make_flow_key(address_from_bytes(row_local), 50000, address_from_bytes(row_remote), 443, 6), from_packet);
    // And as a flow event: words least significant first, each in host order.
    const std::array<std::uint32_t, 4> local_words = {0xC0A80105, 0x0000FFFF, 0, 0};
    const std::array<std::uint32_t, 4> remote_words = {0x01010101, 0x0000FFFF, 0, 0};
    EXPECT_EQ(address_from_words(local_words), v4(192, 168, 1, 5));
    // The remote end is passed first on purpose here, so this also shows that a flow event matches
    // whichever end it names first.
    EXPECT_EQ(make_flow_key(address_from_words(remote_words), 443, address_from_words(local_words), 50000, 6),
              from_packet);
    // An IPv6 flow: the most significant word comes last.
    EXPECT_EQ(address_from_words({0x00000001, 0x00000000, 0x00000000, 0x20010DB8}), v6("2001:db8::1"));
}

TEST(LanRanges, PrivateLinkLocalAndUniqueLocalOnly) {
    // An address and whether it counts as local network traffic. Loopback and multicast are
    // expected to be false, as they are no private unicast ranges.
    struct Case {
        Address16 address;
        bool lan;
    };
    const Case cases[] = {
        {v4(10, 0, 0, 1), true},
        {v4(10, 255, 255, 255), true},
        {v4(11, 0, 0, 1), false},
        {v4(172, 16, 0, 1), true},
        {v4(172, 31, 255, 255), true},
        {v4(172, 15, 0, 1), false},
        {v4(172, 32, 0, 1), false},
        {v4(192, 168, 1, 10), true},
        {v4(192, 169, 0, 1), false},
        {v4(169, 254, 3, 4), true},
        {v4(169, 253, 0, 1), false},
        {v4(8, 8, 8, 8), false},
        {v4(127, 0, 0, 1), false},
        {v4(224, 0, 0, 251), false},
        {v6("fc00::1"), true},
        {v6("fdff:ffff::1"), true},
        {v6("fe80::1"), true},
        {v6("febf::1"), true},
        {v6("fec0::1"), false},
        {v6("fe7f::1"), false},
        {v6("ff02::1"), false},
        {v6("2001:db8::1"), false},
        {v6("::1"), false},
        {v6("::"), false},
        {v6("::10.0.0.1"), false},  // the old compatible form is not the mapped one
    };
    for (const auto& c : cases) {
        // The text is only for the failure message. INET6_ADDRSTRLEN has room for the longest form
        // and its terminator, and IPv4 entries print in their mapped notation.
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, c.address.data(), text, sizeof text);
        EXPECT_EQ(is_lan_address(c.address), c.lan) << text;
    }
    EXPECT_TRUE(is_loopback_address(v4(127, 9, 9, 9)));
    EXPECT_TRUE(is_loopback_address(v6("::1")));
    EXPECT_FALSE(is_loopback_address(v6("::2")));
}

// ---------------------------------------------------------------------------------------------
// The driver's address record, library search and open texts

TEST(DriverAddressRecord, FlagsAndFlowFieldsSitAtTheDocumentedOffsets) {
    // Starting from zeros means that a field read from the wrong offset shows up as 0 or as a
    // neighbour's value. Multi-byte fields are stored with the lowest byte first.
    std::array<std::uint8_t, kDivertAddressSize> record{};
    // Layer 2 (flow), event 1, outbound (bit 17) and IPv6 (bit 20).
    record[8] = 2;
    record[9] = 1;
    // The flags share a 32-bit word that begins at byte 8, so byte 10 holds bits 16 to 23. Bit 17
    // is therefore 0x02 in this byte and bit 20 is 0x10.
    record[10] = 0x02 | 0x10;
    record[32] = 0x34;  // process id 0x1234
    record[33] = 0x12;
    record[36] = 0x01;       // first local word 1
    // The remote address is four words from byte 52, so its last word starts at 52 + 12 = 64. The
    // bytes B8 0D 01 20 read upwards give 0x20010DB8, the leading word of a 2001:db8:: address.
    record[52 + 12] = 0xB8;  // last remote word 0x20010DB8
    record[52 + 13] = 0x0D;
    record[52 + 14] = 0x01;
    record[52 + 15] = 0x20;
    record[68] = 0x50;  // local port 80
    // Low byte first: BB then 01 is 0x01BB, which is 443.
    record[70] = 0xBB;  // remote port 443
    record[71] = 0x01;
    record[72] = 6;
    record[79] = 0xEE;  // a field the monitor never reads rides along unchanged
    const PacketAddress a = decode_divert_address(record);
    EXPECT_TRUE(a.outbound);
    EXPECT_TRUE(a.ipv6);
    EXPECT_FALSE(a.loopback);
    EXPECT_EQ(a.event, FlowEvent::established);
    EXPECT_EQ(a.process_id, 0x1234u);
    EXPECT_EQ(a.local_words[0], 1u);
    EXPECT_EQ(a.remote_words[3], 0x20010DB8u);
    EXPECT_EQ(a.local_port, 80);
    EXPECT_EQ(a.remote_port, 443);
    EXPECT_EQ(a.protocol, 6);
    // The whole raw record is kept beside the decoded fields, so what this code does not interpret
    // is not lost when an address is handed back.
    EXPECT_EQ(a.native, record);
    EXPECT_EQ(encode_divert_address(a, PacketLayer::flow)[72], 6);
    // Encoding and then decoding must return the same words, which would fail if the two functions
    // disagreed about word order or offsets.
    EXPECT_EQ(decode_divert_address(encode_divert_address(a, PacketLayer::flow)).remote_words, a.remote_words);

    // On the network layer only the flags count; event 2 reads as deleted only on the flow layer.
    record[8] = 0;
    // Only bytes 8 to 10 are rewritten. The process id bytes from above are still in the record,
    // so the zero expected below shows that they are ignored on this layer and not that they are
    // absent.
    record[9] = 2;
    record[10] = 0x04;  // loopback
    const PacketAddress n = decode_divert_address(record);
    EXPECT_FALSE(n.outbound);
    EXPECT_TRUE(n.loopback);
    EXPECT_EQ(n.event, FlowEvent::none);
    EXPECT_EQ(n.process_id, 0u);
}

TEST(DriverLibrarySearch, TakesTheFirstOfTheThreePlaces) {
    file_fixture::TempDir dir;
    const auto root = dir.path();
    // Creates the missing folders and a two-byte file that is no loadable library, so the search
    // can depend on presence alone. The temporary stream is destroyed at the end of its statement,
    // so the file is closed before the next search.
    const auto make = [](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "MZ";
    };
    // The places are filled from the lowest priority to the highest and earlier files are left in
    // place. Each new answer therefore shows that the new place wins over those already there.
    // With none filled the result is empty rather than a guessed path.
    EXPECT_EQ(find_driver_library(root), std::nullopt);
    // A folder of that name in a subfolder is not the library's folder.
    std::filesystem::create_directories(root / "netmon");
    EXPECT_EQ(find_driver_library(root), std::nullopt);
    make(root / "WinDivert.dll");
    EXPECT_EQ(find_driver_library(root), root / "WinDivert.dll");
    make(root / "netmon" / "WinDivert.dll");
    EXPECT_EQ(find_driver_library(root), root / "netmon" / "WinDivert.dll");
    make(root / "resources" / "netmon" / "WinDivert.dll");
    EXPECT_EQ(find_driver_library(root), root / "resources" / "netmon" / "WinDivert.dll");
    // Checking both ends of the list catches an entry added or moved at either end.
    EXPECT_EQ(kDriverExports.front(), "WinDivertOpen");
    EXPECT_EQ(kDriverExports.back(), "WinDivertHelperParsePacket");
}

TEST(DriverOpenFailures, EachKnownCodeHasItsSentence) {
    // The last two rows are codes without a sentence of their own. They fall back to a text
    // carrying the number, and 0 gets the same treatment rather than being read as success.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {2, "WinDivert driver not found (resources/netmon/WinDivert64.sys missing)"},
        {5, "Driver access denied \u2014 Dizor Ivuvevovaz requires the app to run as administrator"},
        {216,
         "This Windows build cannot load the network driver (ARM64?) \u2014 Dizor Ivuvevovaz requires x64 Windows"},
        {577, "The WinDivert driver does not have a valid digital signature on this system"},
        {654, "An incompatible WinDivert driver from another application is loaded (e.g. a VPN). Close it and retry"},
        {1275, "The WinDivert driver is blocked on this system (driver signature policy)"},
        {87, "WinDivertOpen failed (error 87)"},
        {0, "WinDivertOpen failed (error 0)"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(packet_open_failure_text(code), text) << code;
}

// ---------------------------------------------------------------------------------------------
// Kernel network trace

TEST(NetworkTraceEvents, ByteEventsOfTheTableOnly) {
    // The data builder takes the destination before the source, and different addresses are used
    // for the two so that mixing them up is visible in the remote end checked below.
    const std::uint8_t dst4[] = {8, 8, 4, 4};
    const std::uint8_t src4[] = {192, 168, 0, 2};
    const auto d6 = v6("2001:db8::53");
    const auto s6 = v6("2001:db8::2");
    const auto data4 = network_event_data(4242, 1500, dst4, src4);
    const auto data6 = network_event_data(7, 60, d6, s6);
    // A task and event id with the expected reading. Rows that must be refused end after `taken`,
    // since nothing else is compared for them.
    struct Case {
        std::uint16_t task;
        std::uint16_t id;
        bool taken;
        std::uint8_t protocol = 0;
        bool send = false;
        bool ipv6 = false;
    };
    // Task and id must fit together. Ids 10 and 42 are each valid under one task and refused under
    // the other, so a decoder that looked at the id alone would fail the last rows. Within a task
    // the pairs are send then receive, first for IPv4 and then for IPv6.
    const Case cases[] = {
        {10, 10, true, 6, true, false},
        {10, 11, true, 6, false, false},
        {10, 26, true, 6, true, true},
        {10, 27, true, 6, false, true},
        {11, 42, true, 17, true, false},
        {11, 43, true, 17, false, false},
        {11, 58, true, 17, true, true},
        {11, 59, true, 17, false, true},
        {10, 12, false},
        {10, 42, false},
        {11, 10, false},
        {12, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.task) + "/" + std::to_string(c.id));
        // The IPv6 ids need the data with 16-byte addresses, as their fields lie at different
        // offsets.
        const auto& data = (c.id == 26 || c.id == 27 || c.id == 58 || c.id == 59) ? data6 : data4;
        const auto decoded = decode_network_event({c.task, c.id, 99, data});
        ASSERT_EQ(decoded.has_value(), c.taken);
        if (!decoded) continue;
        EXPECT_EQ(decoded->protocol, c.protocol);
        EXPECT_EQ(decoded->send, c.send);
        EXPECT_EQ(decoded->ipv6, c.ipv6);
        if (c.ipv6) {
            EXPECT_EQ(decoded->process_id, 7u);
            EXPECT_EQ(decoded->bytes, 60u);
            // The remote end depends on the direction: the destination of a send, the source of a
            // receive.
            EXPECT_EQ(decoded->remote(), c.send ? d6 : s6);
        } else {
            EXPECT_EQ(decoded->process_id, 4242u);
            EXPECT_EQ(decoded->bytes, 1500u);
            EXPECT_EQ(decoded->remote(), c.send ? v4(8, 8, 4, 4) : v4(192, 168, 0, 2));
        }
    }
    // Too short: 15 bytes for IPv4, 39 for IPv6 (an IPv6 event with only IPv4-sized data).
    EXPECT_FALSE(decode_network_event({10, 10, 0, std::span(data4).first(15)}));
    // Sixteen bytes is the exact minimum for IPv4: a 4-byte process id, a 4-byte size and two
    // 4-byte addresses. With 16-byte addresses the same sum is 8 + 32 = 40, hence the 39 refused
    // below. Ports are not needed to accept an event.
    EXPECT_TRUE(decode_network_event({10, 10, 0, std::span(data4).first(16)}));
    EXPECT_FALSE(decode_network_event({10, 26, 0, data4}));
    EXPECT_FALSE(decode_network_event({10, 26, 0, std::span(data6).first(39)}));
}

TEST(NetworkTraceStandIn, IsNotAvailableWithItsReason) {
    auto trace = default_network_trace();
    const auto session = trace->start([](const NetworkTraceEvent&) {});
    // This must stop the test on an unexpected success, because asking a result that holds a value
    // for its error is undefined.
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Per-process accounting is not available on this system");
}

TEST(FakeNetworkTrace, DeliversEventsUntilStoppedOrEndsOnItsOwn) {
    FakeNetworkTrace trace;
    // The failure stays in force until it is cleared with nullopt, so the start further down would
    // fail as well without that call.
    trace.fail_start("ETW StartTraceW failed (needs administrator)");
    EXPECT_EQ(trace.start({}).error(), "ETW StartTraceW failed (needs administrator)");
    trace.fail_start(std::nullopt);

    std::vector<std::uint64_t> seen;
    const std::uint8_t a[] = {1, 2, 3, 4};
    // Queued before any session exists, to show that events waiting at the start are delivered and
    // not dropped.
    trace.add_event({10, 10, 111, network_event_data(1, 10, a, a)});
    // The callback appends without a lock. That works because the vector is read only after the
    // consumer thread has been joined.
    auto session = trace.start([&](const NetworkTraceEvent& e) { seen.push_back(e.timestamp); });
    ASSERT_TRUE(session);
    EXPECT_TRUE(trace.active());
    // The 99 is a value that process() is not expected to return, so the 0 seen later proves that
    // it was written by the thread.
    std::uint32_t result = 99;
    // process() holds its thread until the session is stopped, so it needs one of its own while
    // the test adds events.
    std::thread consumer([&] { result = (*session)->process(); });
    trace.add_event({11, 43, 222, {}});
    // Waiting for delivery before the stop matters: stopping at once could end the session with
    // the second event still queued, and the list would then depend on timing.
    ASSERT_TRUE(trace.wait_until_delivered(5s));
    (*session)->stop();
    consumer.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{111, 222}));
    EXPECT_FALSE(trace.active());
    (*session)->stop();
    // Two stops were called but one is counted, so stopping an already stopped session has no
    // further effect.
    EXPECT_EQ(trace.stops(), 1u);

    // A session that dies by itself answers ProcessTrace's result.
    trace.end_after_events(1223u);
    auto dying = trace.start({});
    // No consumer thread and no stop are needed, because the session ends once its events are used
    // up and process() returns the chosen code on this thread.
    EXPECT_EQ((*dying)->process(), 1223u);
}

// ---------------------------------------------------------------------------------------------
// Fake driver

TEST(FakePacketDriver, PlaysPacketsBlocksUntilShutdownAndSinksSendsInOrder) {
    // Send times are taken from this clock, so the 5 ms gap checked below is exact and costs no
    // real waiting.
    FakeClock clock;
    FakePacketDriver driver(&clock);
    // The failure is tied to one layer: the open on the network layer right after it still
    // succeeds.
    driver.fail_open(PacketLayer::flow, 87);
    EXPECT_EQ(driver.open(kCaptureFilter, PacketLayer::flow, 0, packet_flags::sniff | packet_flags::recv_only).error(),
              87u);
    auto handle = driver.open(kCaptureFilter, PacketLayer::network, 0, 0);
    ASSERT_TRUE(handle);
    ASSERT_TRUE((*handle)->set_param(PacketParam::queue_length, 8192));

    const auto first = build_packet({.protocol = 17,
                                     .source = v4(10, 0, 0, 1),
                                     .destination = v4(10, 0, 0, 2),
                                     .source_port = 1,
                                     .destination_port = 2});
    // The outbound flag is set so that it can be followed through receive and send; a default
    // address would not show whether it was carried along.
    FakePacket out{first, {}};
    out.address.outbound = true;
    driver.play(PacketLayer::network, out);
    driver.fail_next_receive(PacketLayer::network, 995);

    // Larger than 65535 bytes, the most an IPv4 total length can state, so packets are not cut to
    // the buffer.
    std::vector<std::uint8_t> buffer(65600);
    auto got = (*handle)->receive(buffer);
    // A queued failure comes first, then the packet.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), 995u);
    got = (*handle)->receive(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->length, first.size());
    EXPECT_TRUE(got->address.outbound);
    // Only the first `length` bytes belong to this packet. The rest of the reused buffer has to be
    // left out of whatever is parsed or sent.
    EXPECT_TRUE(driver.parse(std::span(buffer).first(got->length)));

    // Sends keep their order and the clock's time.
    ASSERT_TRUE((*handle)->send(std::span(buffer).first(got->length), got->address));
    clock.advance(5ms);
    const auto second = build_packet({.protocol = 6, .source = v4(10, 0, 0, 2), .destination = v4(10, 0, 0, 1)});
    ASSERT_TRUE((*handle)->send(second, {}));
    // This too stays until cleared. The refused send below leaves no record, which is why two sent
    // packets are expected after three attempts.
    driver.fail_sends(1784u);
    EXPECT_EQ((*handle)->send(second, {}).error(), 1784u);
    const auto sent = driver.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, first);
    EXPECT_TRUE(sent[0].address.outbound);
    EXPECT_EQ(sent[1].at - sent[0].at, 5ms);
    EXPECT_EQ(sent[1].handle, 1u);

    // A blocked receive ends with the shutdown; sending still works after it.
    std::atomic<std::uint32_t> ended{0};
    // `ended` is 0 while the receive is blocked, 1 if it returned a packet and otherwise the error
    // code. It is atomic because the test reads it while the thread is still running.
    std::thread receiver([&] {
        auto r = (*handle)->receive(buffer);
        ended = r ? 1 : r.error();
    });
    // Gives the thread time to reach the blocking receive. One that returned at once on an empty
    // queue would have stored something other than 0 by now.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ended.load(), 0u);
    // Wakes the blocked receive with the no-data code while leaving the handle open, so packets
    // already taken can still be sent on.
    ASSERT_TRUE((*handle)->shutdown_receive());
    receiver.join();
    EXPECT_EQ(ended.load(), packet_errors::no_data);
    driver.fail_sends(std::nullopt);
    EXPECT_TRUE((*handle)->send(second, {}));
    EXPECT_EQ(driver.open_handles(), 1u);
    ASSERT_TRUE((*handle)->close());
    // A second close succeeds and is not counted again, so owners may close without tracking
    // whether it has been done.
    ASSERT_TRUE((*handle)->close());
    EXPECT_EQ(driver.closes(), 1u);
    EXPECT_EQ(driver.open_handles(), 0u);
    // Failed opens are recorded as well: entry 0 is the refused flow open, whose flags sniff and
    // receive-only combine to 5.
    ASSERT_EQ(driver.opens().size(), 2u);
    EXPECT_EQ(driver.opens()[0].flags, 5u);
    EXPECT_EQ(driver.params().size(), 1u);
}

TEST(FakePacketDriver, RepeatsPacketsForLongRunsAndCanOnlyCountSends) {
    FakePacketDriver driver;
    // Sent packets are then counted but not stored, which keeps memory flat over a long run; the
    // list checked at the end must stay empty.
    driver.keep_sent(false);
    auto handle = driver.open(kCaptureFilter, PacketLayer::network, 0, 0);
    // The two packets differ in IP version and transport, so their lengths differ and the order of
    // arrival can be read from lengths alone.
    const auto a = build_packet({.protocol = 6, .source = v4(1, 1, 1, 1), .destination = v4(2, 2, 2, 2)});
    const auto b = build_packet({.ipv6 = true, .protocol = 17, .source = v6("::1"), .destination = v6("::2")});
    driver.play(PacketLayer::network, {b, {}});
    // The 5 counts packets, not rounds through the list, so the cycle breaks off after the third
    // a. With the packet queued before it that makes 6 pending.
    driver.play_repeating(PacketLayer::network, {{a, {}}, {b, {}}}, 5);
    EXPECT_EQ(driver.pending(PacketLayer::network), 6u);
    std::vector<std::uint8_t> buffer(65600);
    std::vector<std::size_t> lengths;
    for (int i = 0; i < 6; ++i) {
        auto got = (*handle)->receive(buffer);
        ASSERT_TRUE(got);
        lengths.push_back(got->length);
        ASSERT_TRUE((*handle)->send(std::span(buffer).first(got->length), got->address));
    }
    // The queued packet first, then a, b, a, b, a.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{b.size(), a.size(), b.size(), a.size(), b.size(), a.size()}));
    // Everything has been received already, so the wait succeeds even with no time allowed.
    EXPECT_TRUE(driver.wait_until_taken(PacketLayer::network, 0ms));
    EXPECT_EQ(driver.sent_count(), 6u);
    // The totals come from one queued b, then three a and two b from the repetition: three of
    // each.
    EXPECT_EQ(driver.sent_bytes(), 3 * a.size() + 3 * b.size());
    EXPECT_TRUE(driver.sent().empty());
}

TEST(FakePacketDriver, FlowEventsCarryWordsThatTurnBackIntoAddresses) {
    FakePacketDriver driver;
    auto flow = driver.open(kCaptureFilter, PacketLayer::flow, 0, 5);
    ASSERT_TRUE(flow);
    // The event is given as plain addresses and stored as words in the driver's order, so code
    // under test has to convert them just as it would for a real event.
    driver.play_flow(FlowEvent::established, 321, v6("2001:db8::7"), 5000, v6("2001:db8::1"), 443, 6);
    driver.play_flow(FlowEvent::deleted, 321, v4(10, 1, 2, 3), 53, v4(9, 9, 9, 9), 53, 17);
    std::vector<std::uint8_t> buffer(4096);
    auto established = (*flow)->receive(buffer);
    ASSERT_TRUE(established);
    // A flow event has no packet bytes. All it says is in the address, and a length of 0 is a
    // success here.
    EXPECT_EQ(established->length, 0u);
    EXPECT_EQ(established->address.event, FlowEvent::established);
    EXPECT_EQ(established->address.process_id, 321u);
    EXPECT_TRUE(established->address.ipv6);
    EXPECT_EQ(address_from_words(established->address.local_words), v6("2001:db8::7"));
    EXPECT_EQ(address_from_words(established->address.remote_words), v6("2001:db8::1"));
    auto deleted = (*flow)->receive(buffer);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->address.event, FlowEvent::deleted);
    // The family is taken from the address: one in mapped form is reported as IPv4.
    EXPECT_FALSE(deleted->address.ipv6);
    EXPECT_EQ(address_from_words(deleted->address.local_words), v4(10, 1, 2, 3));
    // The record the driver would hand over says the same.
    EXPECT_EQ(decode_divert_address(deleted->address.native).local_port, 53);
}

TEST(PcapFiles, EthernetTaggedCookedAndRawFramesGiveTheirIpPackets) {
    const auto ip = build_packet({.protocol = 17,
                                  .source = v4(10, 0, 0, 1),
                                  .destination = v4(10, 0, 0, 2),
                                  .source_port = 7,
                                  .destination_port = 9});
    // Builds one capture record: seconds, fraction, stored length and original length as
    // little-endian 32-bit values, then the data. Both lengths are the same because nothing is cut
    // off.
    const auto frame = [](std::uint32_t seconds, std::uint32_t fraction, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> r;
        for (std::uint32_t v :
             {seconds, fraction, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size())})
            for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        r.insert(r.end(), data.begin(), data.end());
        return r;
    };
    // Builds the 24-byte file header. The second value is written low byte first as 02 00 04 00,
    // two 16-bit fields for version 2.4. After the zone and accuracy zeros come the longest stored
    // length and the link type, which tells the reader how many bytes precede the IP packet.
    const auto file = [](std::uint32_t magic, std::uint32_t link) {
        std::vector<std::uint8_t> r;
        for (std::uint32_t v : {magic, 0x00040002u, 0u, 0u, 65535u, link})
            for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return r;
    };
    // Ethernet: a VLAN-tagged IPv4 frame, then an ARP frame that carries no IP packet.
    std::vector<std::uint8_t> tagged(12, 0xAA);
    // After two 6-byte hardware addresses, 0x8100 announces a VLAN tag, 0x0005 is the tag and
    // 0x0800 the real type, IPv4. The packet thus begins at byte 18 instead of 14.
    tagged.insert(tagged.end(), {0x81, 0x00, 0x00, 0x05, 0x08, 0x00});
    tagged.insert(tagged.end(), ip.begin(), ip.end());
    std::vector<std::uint8_t> arp(12, 0xBB);
    // Type 0x0806 is ARP. Such a frame is passed over without failing the file, which is why one
    // packet is expected from two frames.
    arp.insert(arp.end(), {0x08, 0x06, 0, 0});
    // This magic number means that fractions are microseconds, and link type 1 is Ethernet.
    auto ethernet = file(0xA1B2C3D4, 1);
    for (const auto& f : {frame(2, 500, tagged), frame(3, 0, arp)}) ethernet.insert(ethernet.end(), f.begin(), f.end());
    auto packets = read_pcap(ethernet);
    ASSERT_TRUE(packets) << packets.error();
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ(packets->front().bytes, ip);
    // 2 seconds and 500 microseconds: 2 * 1,000,000 + 500.
    EXPECT_EQ(packets->front().timestamp_us, 2'000'500u);

    // Linux cooked capture with nanosecond stamps.
    std::vector<std::uint8_t> cooked(14, 0);
    // The cooked header is 16 bytes long with the protocol in its last two, so 14 bytes of filler
    // come before the IPv4 type.
    cooked.insert(cooked.end(), {0x08, 0x00});
    cooked.insert(cooked.end(), ip.begin(), ip.end());
    // The other magic number marks fractions as nanoseconds, and 113 is the Linux cooked link
    // type.
    auto sll = file(0xA1B23C4D, 113);
    const auto f = frame(1, 7'000, cooked);
    sll.insert(sll.end(), f.begin(), f.end());
    packets = read_pcap(sll);
    ASSERT_TRUE(packets);
    // The 7,000 nanoseconds must be divided down to 7 microseconds, whereas reading them as
    // microseconds would give 1,007,000.
    EXPECT_EQ(packets->front().timestamp_us, 1'000'007u);
    EXPECT_EQ(packets->front().bytes, ip);

    // Written and read back as raw IP; played with its direction from the local address.
    const auto written = write_pcap(*packets);
    const auto again = read_pcap(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().bytes, ip);
    FakePacketDriver driver;
    auto handle = driver.open(kCaptureFilter, PacketLayer::network, 0, 0);
    driver.play_pcap(*again, v4(10, 0, 0, 2));
    std::vector<std::uint8_t> buffer(65600);
    auto got = (*handle)->receive(buffer);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->address.outbound);

    // Long enough for a file header, but zero is no known magic number, so it is the content and
    // not the length that is refused.
    EXPECT_FALSE(read_pcap(std::vector<std::uint8_t>(24, 0)));
    // One missing byte in the last record fails the whole file instead of returning the packets
    // before it.
    EXPECT_FALSE(read_pcap(std::span(written).first(written.size() - 1)));
    // A link type the reader does not handle is an error for the file, unlike a single non-IP
    // frame, since no packet could be located in it.
    auto radio = file(0xA1B2C3D4, 127);
    const auto g = frame(1, 0, ip);
    radio.insert(radio.end(), g.begin(), g.end());
    EXPECT_FALSE(read_pcap(radio));
}

// ---------------------------------------------------------------------------------------------
// The Linux observer

// Opens the packet layer on a thread whose effective capabilities lack CAP_NET_RAW.
std::uint32_t open_without_raw_capability() {
    // 0 stays the answer if the open succeeds and also if a capability call fails. The caller
    // expects a specific error code, so a setup that did not work fails the test rather than
    // passing it.
    std::uint32_t code = 0;
    // The thread is joined in the same statement, so `code` outlives it and can be captured by
    // reference.
    std::thread([&] {
        // Process id 0 means the calling thread. Version 3 of this interface spreads 64
        // capabilities over two 32-bit sets, hence the array of two below; a single element would
        // be written past its end.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        // Picks the word and the bit within it: capability 13 is bit 13 of element 0. The
        // permitted set is left as read, because the effective set alone decides what a call may
        // do.
        data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        // Capabilities belong to the thread: only this one loses it, and it ends right after.
        if (::syscall(SYS_capset, &header, data) != 0) return;
        auto driver = bind_packet_driver({}, PacketDriverCheck{});
        auto handle = (*driver)->open(kCaptureFilter, PacketLayer::network, 0, 0);
        code = handle ? 0 : handle.error();
    }).join();
    return code;
}

TEST(PacketObserver, WithoutRawSocketRightsOpenIsAccessDenied) {
    EXPECT_EQ(open_without_raw_capability(), kErrorAccessDenied);
    // Compares just the first 21 characters, up to the space before the dash, since the full
    // sentence is already checked with the other open failures.
    EXPECT_EQ(packet_open_failure_text(kErrorAccessDenied).substr(0, 21), "Driver access denied ");
}

TEST(PacketObserver, HasNoFlowLayerAndKnowsOnlyTheMonitorsFilter) {
    // The folder does not exist and binding still succeeds, so the observer needs no library from
    // it.
    auto driver = bind_packet_driver("/nowhere", PacketDriverCheck{});
    ASSERT_TRUE(driver);
    EXPECT_TRUE((*driver)->observe_only());
    // The two refusals carry different codes, so a caller can tell a layer this driver lacks from
    // a filter it does not understand. An unknown filter is refused rather than silently widened
    // to all traffic.
    EXPECT_EQ((*driver)->open(kCaptureFilter, PacketLayer::flow, 0, 5).error(), packet_errors::not_supported);
    EXPECT_EQ((*driver)->open("tcp", PacketLayer::network, 0, 0).error(), kErrorInvalidParameter);
}

// What is kept of each observed packet. The raw bytes are not stored, because the receive buffer
// is overwritten by the next packet.
struct Seen {
    bool outbound;
    ParsedPacket packet;
    std::size_t length;
};

// A socket belongs to the network namespace of the thread that creates it, so this has to run
// inside in_a or in_b for the address to exist. The descriptor passes to the caller, who must
// close it. Without `bind_it` the address and port are not used.
int socket_at(int family, int type, const char* address, std::uint16_t port, bool bind_it) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (!bind_it) return fd;
    // Large and aligned enough for either family. Zeroing it also clears the IPv6 scope and flow
    // fields, which are not set below.
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &in->sin_addr);
        size = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        size = sizeof *in6;
    }
    // `size` must match the family actually filled in. A failure is recorded with its reason and
    // the descriptor is still returned; a socket that could not be created shows up here too, as a
    // failed bind.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), size), 0) << std::strerror(errno);
    return fd;
}

sockaddr_in v4_endpoint(const char* address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

TEST(PacketObserver, SeesTcpAndUdpBetweenTwoNamespacesWithTheirDirection) {
    // Creating namespaces needs rights that some machines do not grant, so the test is skipped
    // there with the reason instead of failing. The pair stays alive until the test ends, as the
    // sockets depend on it.
    auto pair = netns::NamespacePair::create();
    if (!pair) GTEST_SKIP() << pair.error();
    auto& ns = **pair;

    auto driver = bind_packet_driver({}, PacketDriverCheck{});
    ASSERT_TRUE(driver);
    // Opened inside A, so directions are seen from A: what A sends is outbound. Later calls on the
    // handle need not run there, because its socket keeps the namespace it was created in.
    auto handle = ns.in_a([&] { return (*driver)->open(kCaptureFilter, PacketLayer::network, 0, 0); });
    ASSERT_TRUE(handle) << "open failed with " << handle.error();
    EXPECT_TRUE((*handle)->set_param(PacketParam::queue_size, 33554432));
    EXPECT_TRUE((*handle)->set_param(PacketParam::queue_length, 8192));

    // Guards `seen`, which the observer fills while the test searches it. `end_code` needs no lock
    // as it is read only after the join.
    std::mutex mutex;
    std::vector<Seen> seen;
    std::uint32_t end_code = 0;
    std::thread observer([&] {
        std::vector<std::uint8_t> buffer(65600);
        for (;;) {
            auto got = (*handle)->receive(buffer);
            if (!got) {
                // An error is the only way out of the loop. In an orderly run it is the no-data
                // code caused by the shutdown further down.
                end_code = got.error();
                return;
            }
            auto parsed = parse_ip_packet(std::span(buffer).first(got->length));
            std::lock_guard lock(mutex);
            seen.push_back({got->address.outbound, *parsed, got->length});
            // Observing only: giving a copy back changes nothing and succeeds.
            EXPECT_EQ((*handle)->send(std::span(buffer).first(got->length), got->address).value_or(0), got->length);
        }
    });

    // TCP over IPv4 from A to B, a UDP datagram over IPv4 and one over IPv6.
    const int listener = ns.in_b([] { return socket_at(AF_INET, SOCK_STREAM, "10.213.7.2", 7301, true); });
    // The socket already belongs to B, so this call works from outside. It has to come before the
    // connect, which would otherwise be refused.
    ASSERT_EQ(::listen(listener, 1), 0);
    const int udp_b = ns.in_b([] { return socket_at(AF_INET, SOCK_DGRAM, "10.213.7.2", 7302, true); });
    const int udp6_b = ns.in_b([] { return socket_at(AF_INET6, SOCK_DGRAM, "fd00:d:7::2", 7303, true); });
    // Client ports are fixed by binding rather than left to the system, so that the matchers below
    // can name the source port.
    const int client = ns.in_a([] { return socket_at(AF_INET, SOCK_STREAM, "10.213.7.1", 7400, true); });
    const int udp_a = ns.in_a([] { return socket_at(AF_INET, SOCK_DGRAM, "10.213.7.1", 7401, true); });
    const int udp6_a = ns.in_a([] { return socket_at(AF_INET6, SOCK_DGRAM, "fd00:d:7::1", 7402, true); });

    const auto server = v4_endpoint("10.213.7.2", 7301);
    // The kernel completes the handshake through the listen queue, so connect returns before
    // accept is called and one thread can play both sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0) << std::strerror(errno);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::send(client, "ping", 4, 0), 4);
    char reply[8];
    // Each send is followed by its receive, so the traffic has really crossed between the
    // namespaces before the observer's list is examined.
    ASSERT_EQ(::recv(accepted, reply, sizeof reply, 0), 4);
    ASSERT_EQ(::send(accepted, "pong!", 5, 0), 5);
    ASSERT_EQ(::recv(client, reply, sizeof reply, 0), 5);

    const auto udp_to = v4_endpoint("10.213.7.2", 7302);
    ASSERT_EQ(::sendto(udp_a, "0123456789", 10, 0, reinterpret_cast<const sockaddr*>(&udp_to), sizeof udp_to), 10);
    ASSERT_EQ(::recv(udp_b, reply, sizeof reply, 0), 8);  // the datagram arrived, cut to the buffer
    sockaddr_in6 udp6_to{};
    udp6_to.sin6_family = AF_INET6;
    udp6_to.sin6_port = htons(7303);
    ::inet_pton(AF_INET6, "fd00:d:7::2", &udp6_to.sin6_addr);
    ASSERT_EQ(::sendto(udp6_a, "v6", 2, 0, reinterpret_cast<const sockaddr*>(&udp6_to), sizeof udp6_to), 2);
    ASSERT_EQ(::recv(udp6_b, reply, sizeof reply, 0), 2);

    // Takes the lock for the whole search. The matchers run under it and must not lock the mutex
    // themselves.
    const auto has = [&](auto&& match) {
        std::lock_guard lock(mutex);
        return std::any_of(seen.begin(), seen.end(), match);
    };
    const auto a4 = v4(10, 213, 7, 1);
    const auto b4 = v4(10, 213, 7, 2);
    // The data segment: longer than the bare headers, whatever TCP options it carries.
    const auto outbound_data = [&](const Seen& s) {
        return s.outbound && s.packet.protocol == 6 && s.packet.source == a4 && s.packet.source_port == 7400 &&
               s.packet.destination == b4 && s.packet.destination_port == 7301 && s.length > 20 + 20;
    };
    // No length is required, so any segment coming from the server's port matches, the handshake
    // answer included.
    const auto inbound_data = [&](const Seen& s) {
        return !s.outbound && s.packet.protocol == 6 && s.packet.source == b4 && s.packet.source_port == 7301 &&
               s.packet.destination_port == 7400;
    };
    // The length is exact: a 20-byte IPv4 header, 8 bytes of UDP and the 10 bytes sent make 38. It
    // is the size of the IP packet, without a link header.
    const auto udp4 = [&](const Seen& s) {
        return s.outbound && s.packet.protocol == 17 && s.packet.destination == b4 &&
               s.packet.destination_port == 7302 && s.length == 20 + 8 + 10;
    };
    // Here the fixed header is 40 bytes, so 40 + 8 + 2 = 50.
    const auto udp6 = [&](const Seen& s) {
        return s.outbound && s.packet.ipv6 && s.packet.protocol == 17 && s.packet.source == v6("fd00:d:7::1") &&
               s.packet.destination_port == 7303 && s.length == 40 + 8 + 2;
    };
    // The observer runs on its own thread and may lag behind the sockets, so the test polls
    // instead of looking once. When the time is up the loop just ends, and the checks below report
    // what is missing.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(has(inbound_data) && has(udp4) && has(udp6)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);

    ASSERT_TRUE((*handle)->shutdown_receive());
    // The join comes after the shutdown, which wakes the blocked receive, and before the close, so
    // the handle is no longer in use when it is closed.
    observer.join();
    EXPECT_EQ(end_code, packet_errors::no_data);
    ASSERT_TRUE((*handle)->close());
    for (int fd : {listener, udp_b, udp6_b, client, udp_a, udp6_a, accepted}) ::close(fd);

    EXPECT_TRUE(has(outbound_data));
    EXPECT_TRUE(has(inbound_data));
    EXPECT_TRUE(has(udp4));
    EXPECT_TRUE(has(udp6));
    // Only TCP and UDP: the neighbour and router messages of IPv6 and ARP are left out.
    EXPECT_FALSE(has([](const Seen& s) { return s.packet.protocol != 6 && s.packet.protocol != 17; }));
}

}  // namespace
}  // namespace od::platform
