#pragma once
// The Linux stand-in of the Windows registry: a MemoryRegistry kept in one text file.
//
// The file is read at the first access and read again whenever it changed on disk; every change
// rewrites it whole through write_file_atomic, so the file is always complete. Flush therefore
// has nothing left to do. A change holds an exclusive lock on "<file>.lock" while it re-reads the
// file, changes the tree and rewrites the file, so writers in other objects or processes never
// undo each other's changes. The first access removes the temporary files of a writer that was
// killed mid-write. A file that cannot be understood is never overwritten: every access then
// fails with code 1009 until it is repaired or removed.
//
// Format, one item per line (names percent-encoded: '%', control characters):
//   orvane-registry 1
//   key <HKCR|HKCU|HKLM|HKU> <path, components separated by '\'>
//   value <type code> <data as lower-case hex, or '-' when empty> <name>
//   end
// Each "value" line belongs to the "key" line above it; keys appear in enumeration order.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/registry_memory.h"

namespace od::platform {

// The stand-in registry kept in the given file (created with its folder at the first change).
std::unique_ptr<Registry> open_file_registry(const std::filesystem::path& file);

// The file default_registry() uses: <local data folder>/simulated-registry.txt.
inline constexpr std::string_view kRegistryFileName = "simulated-registry.txt";

// The text form of a tree, and back. Parsing fails with a description of the first bad line.
std::string serialize_registry(const RegistryTree& tree);
std::expected<RegistryTree, std::string> parse_registry(std::string_view text);

}  // namespace od::platform
