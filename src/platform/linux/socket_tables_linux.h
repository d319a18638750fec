#pragma once
// The socket tables' Linux stand-in on a procfs tree, so tests can point it at a fixture.

#include <filesystem>
#include <memory>

#include "platform/socket_tables.h"

namespace od::platform {

// Reads <proc_root>/net/{tcp,tcp6,udp,udp6}; owners from the "socket:[inode]" links under
// <proc_root>/<pid>/fd (pid 0 when none is found).
std::shared_ptr<SocketTables> make_procfs_socket_tables(std::filesystem::path proc_root);

}  // namespace od::platform
