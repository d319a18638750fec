#pragma once
// Everything the protection commands reach the machine through, handed in so that tests script
// every answer, and the PowerShell runner that the actions and the storage fallback share.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/volume_storage.h"
#include "platform/wmi.h"

namespace od::protection {

inline constexpr std::string_view kLogTarget = "orvanesuite::security";

struct ProtectionContext {
    // A WMI client for the calling thread; every inventory asks for one on its own thread.
    std::function<std::shared_ptr<platform::wmi::Client>()> wmi;
    std::shared_ptr<platform::ProcessRunner> processes;
    std::shared_ptr<platform::Environment> environment;
    std::shared_ptr<platform::VolumeStorage> volume_storage;
    std::shared_ptr<platform::FileSystem> files;
    std::shared_ptr<platform::RecycleBin> recycle_bin;
    // The local backup root as Windows path text for `files`, or its failure.
    std::function<std::expected<std::string, std::string>()> backup_root;
};

// This system's file system for the context, and a folder of this machine as Windows path text
// for it (protection_system_win.cpp, protection_system_linux.cpp). The Linux stand-in reads host
// paths as drive C ("/a/b" is "C:\a\b"), so a folder's ancestors are checked as on Windows.
std::shared_ptr<platform::FileSystem> system_protection_files();
std::string files_path_text(const std::filesystem::path& folder);

// Windows PowerShell hidden, without profile and non-interactive, the script as its command;
// the trimmed standard output, or "Windows operation failed: <error output> <output>" (both
// trimmed, UTF-8 with invalid bytes replaced) for a non-zero exit, or the start failure's text.
std::expected<std::string, std::string> run_protection_script(platform::ProcessRunner& runner, std::string_view script);

// A system tool with these arguments, its outputs captured, no time limit.
inline platform::ProcessRequest tool_request(std::string tool, std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = platform::SystemTool{std::move(tool)};
    request.args = std::move(args);
    return request;
}

// The system drive from SystemDrive, "C:" when it is missing.
std::string system_drive_or_default(const platform::Environment& environment);

}  // namespace od::protection
