#include "platform/linux/socket_tables_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace od::platform {
namespace {

// Linux's TCP states (include/net/tcp_states.h) in the Windows table's numbering.
std::uint32_t windows_tcp_state(unsigned linux_state) {
    switch (linux_state) {
        case 1: return 5;   // ESTABLISHED
        case 2: return 3;   // SYN_SENT
        case 3: return 4;   // SYN_RECV
        case 4: return 6;   // FIN_WAIT1
        case 5: return 7;   // FIN_WAIT2
        case 6: return 11;  // TIME_WAIT
        case 7: return 1;   // CLOSE
        case 8: return 8;   // CLOSE_WAIT
        case 9: return 10;  // LAST_ACK
        case 10: return 2;  // LISTEN
        case 11: return 9;  // CLOSING
        case 12: return 4;  // NEW_SYN_RECV: a request not yet accepted
        default: return 0;
    }
}

std::optional<std::uint32_t> hex32(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:0050" or the 32-digit IPv6 form: the kernel prints each 32-bit word of the address
// as the number it holds in memory, so storing the number back in host order gives the bytes.
bool parse_endpoint(std::string_view text, bool v6, std::array<std::uint8_t, 16>& address, std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view addr = text.substr(0, colon);
    const auto port_value = hex32(text.substr(colon + 1));
    if (!port_value || *port_value > 0xFFFF) return false;
    port = static_cast<std::uint16_t>(*port_value);
    if (!v6) {
        if (addr.size() != 8) return false;
        const auto word = hex32(addr);
        if (!word) return false;
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &*word, 4);
        address = mapped_ipv4(bytes[0], bytes[1], bytes[2], bytes[3]);
        return true;
    }
    if (addr.size() != 32) return false;
    for (int i = 0; i < 4; ++i) {
        const auto word = hex32(addr.substr(static_cast<std::size_t>(i) * 8, 8));
        if (!word) return false;
        std::memcpy(address.data() + i * 4, &*word, 4);
    }
    return true;
}

class ProcfsSocketTables final : public SocketTables {
public:
    explicit ProcfsSocketTables(std::filesystem::path root) : root_(std::move(root)) {}

    std::expected<std::vector<SocketRow>, OsError> read(SocketTable table) override {
        const bool v6 = table == SocketTable::tcp6 || table == SocketTable::udp6;
        const bool tcp = table == SocketTable::tcp4 || table == SocketTable::tcp6;
        const char* name = table == SocketTable::tcp4   ? "tcp"
                           : table == SocketTable::tcp6 ? "tcp6"
                           : table == SocketTable::udp4 ? "udp"
                                                        : "udp6";
        std::ifstream in(root_ / "net" / name);
        if (!in) return std::unexpected(os_error_from_errno(errno != 0 ? errno : ENOENT));
        const auto owners = socket_owners();
        std::vector<SocketRow> rows;
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            SocketRow row;
            if (!parse_endpoint(local, v6, row.local_address, row.local_port)) continue;
            if (tcp) {
                if (!parse_endpoint(remote, v6, row.remote_address, row.remote_port)) continue;
                const auto st = hex32(state);
                row.state = st ? windows_tcp_state(*st) : 0;
            }
            std::uint64_t node = 0;
            std::from_chars(inode.data(), inode.data() + inode.size(), node);
            if (auto it = owners.find(node); node != 0 && it != owners.end()) row.pid = it->second;
            rows.push_back(row);
        }
        return rows;
    }

private:
    // Socket inode to the first process found holding it.
    std::unordered_map<std::uint64_t, std::uint32_t> socket_owners() const {
        std::unordered_map<std::uint64_t, std::uint32_t> owners;
        DIR* proc = ::opendir(root_.c_str());
        if (proc == nullptr) return owners;
        while (const dirent* entry = ::readdir(proc)) {
            std::uint32_t pid = 0;
            const std::string_view name(entry->d_name);
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc{} || end != name.data() + name.size() || pid == 0) continue;
            const std::filesystem::path fd_dir = root_ / name / "fd";
            DIR* fds = ::opendir(fd_dir.c_str());
            if (fds == nullptr) continue;
            while (const dirent* fd = ::readdir(fds)) {
                if (fd->d_name[0] == '.') continue;
                char target[128];
                const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
                if (n <= 0) continue;
                const std::string_view link(target, static_cast<std::size_t>(n));
                constexpr std::string_view prefix = "socket:[";
                if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
                const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
                std::uint64_t node = 0;
                auto [e, c] = std::from_chars(digits.data(), digits.data() + digits.size(), node);
                if (c == std::errc{} && e == digits.data() + digits.size()) owners.emplace(node, pid);
            }
            ::closedir(fds);
        }
        ::closedir(proc);
        return owners;
    }

    std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<SocketTables> make_procfs_socket_tables(std::filesystem::path proc_root) {
    return std::make_shared<ProcfsSocketTables>(std::move(proc_root));
}

std::shared_ptr<SocketTables> default_socket_tables() { return make_procfs_socket_tables("/proc"); }

}  // namespace od::platform
