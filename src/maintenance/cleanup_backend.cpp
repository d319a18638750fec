#include <cstdio>
#include <utility>

#include "maintenance/system_tools.h"
#include "platform/powershell.h"

namespace od::maintenance {
namespace {

class PowerShellCleanup final : public CleanupBackend {
public:
    explicit PowerShellCleanup(std::shared_ptr<platform::ProcessRunner> runner) : runner_(std::move(runner)) {}

    std::expected<std::string, std::string> size_report() override {
        platform::PowerShellOptions options;
        options.flags = platform::ps_flags::hidden_noninteractive();
        auto ran = platform::run_powershell_inline(*runner_, kCleanupSizesScript, options);
        if (!ran) return std::unexpected(ran.error().text());
        return std::move(ran->out);
    }

    std::expected<Outcome, std::string> clean(std::span<const CleanupStep* const> steps) override {
        platform::PowerShellOptions options;
        options.flags = platform::ps_flags::hidden_noninteractive();
        options.log_target = std::string(kSystemToolsLog);
        options.log_prefix = "Executing PowerShell (Smart Cleanup): ";
        // All steps go into one script and one process. A failing script is no error here: its
        // exit code and error text come back in the Outcome.
        auto ran = platform::run_powershell_inline(*runner_, join_cleanup_script(steps), options);
        if (!ran) return std::unexpected(ran.error().text());
        return Outcome{ran->exit_code, std::move(ran->err)};
    }

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
};

}  // namespace

std::unique_ptr<CleanupBackend> make_powershell_cleanup(std::shared_ptr<platform::ProcessRunner> runner) {
    return std::make_unique<PowerShellCleanup>(std::move(runner));
}

// Commas fall where a multiple of three digits is left: 1234.5 prints as "1234.50" and becomes
// "1,234.50". The split needs "." as the decimal mark.
std::string format_n2(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    std::string plain(buffer);
    std::size_t point = plain.find('.');
    std::string whole = plain.substr(0, point);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    return grouped + plain.substr(point);
}

namespace {
constexpr std::uint64_t kKB = 1024;
constexpr std::uint64_t kMB = kKB * 1024;
constexpr std::uint64_t kGB = kMB * 1024;
}  // namespace

// The limits are strict: 1536 gives "1.50 KB", but exactly 1024 still gives "0 B".
std::string format_size_short(std::uint64_t bytes) {
    if (bytes > kMB) return format_n2(static_cast<double>(bytes) / kMB) + " MB";
    if (bytes > kKB) return format_n2(static_cast<double>(bytes) / kKB) + " KB";
    return "0 B";
}

std::string format_size_full(std::uint64_t bytes) {
    if (bytes > kGB) return format_n2(static_cast<double>(bytes) / kGB) + " GB";
    return format_size_short(bytes);
}

// The match is exact, including case. An unknown name gives an empty view, which joined to a root
// would mean the root itself.
std::string_view stand_in_folder(std::string_view var) {
    struct Entry {
        std::string_view var, folder;
    };
    static constexpr Entry kFolders[] = {
        {"TEMP", "Temp"},
        {"WINDIR", "Windows"},
        {"LOCALAPPDATA", "LocalAppData"},
        {"APPDATA", "AppData"},
        {"PROGRAMDATA", "ProgramData"},
        {"PROGRAMFILES", "Program Files"},
        {"ProgramFiles(x86)", "Program Files (x86)"},
    };
    for (const auto& entry : kFolders) {
        if (entry.var == var) return entry.folder;
    }
    return {};
}

}  // namespace od::maintenance
