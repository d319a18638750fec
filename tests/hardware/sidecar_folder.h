#pragma once
// A resource folder of its own for one test: a copy of a sidecar program placed where the
// supervisor looks for it, and the files the fake sidecar reads and writes there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace od::hardware::test {

// The fake sidecar and the real kelvix, as built with the tests.
std::filesystem::path fake_sidecar_program();
std::filesystem::path real_sidecar_program();

class SidecarFolder {
public:
    // Copies `program` to <root>/<relative> (by default beside the resource folder's root, the
    // third place the supervisor looks).
    explicit SidecarFolder(const std::filesystem::path& program, const std::filesystem::path& relative = "kelvix");
    ~SidecarFolder();
    SidecarFolder(const SidecarFolder&) = delete;
    SidecarFolder& operator=(const SidecarFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& program() const { return program_; }

    // The fake sidecar's behaviour ("stream", "records 1", "exit", "junk", "sleep").
    void set_mode(const std::string& mode) const;
    // Process ids of the fake sidecar's starts, in order.
    std::vector<std::uint32_t> launches() const;
    // The argument lines of its starts.
    std::vector<std::string> arguments() const;

private:
    std::filesystem::path root_;
    std::filesystem::path program_;
};

// Polls the condition every few milliseconds until it holds or the limit passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether a process with this id exists and has not ended (a zombie counts as ended).
bool process_alive(std::uint32_t pid);

// Starts `program` in `folder` as an orphan: a go-between child starts it and ends at once, so
// the kernel hands it to init, as it does with a sidecar whose program ended without ending it.
// With `uid` it runs as that user and group (which needs root). Gives its process id once it runs
// the program; nullopt when it could not be started so.
std::optional<std::uint32_t> start_orphan(const std::filesystem::path& program, const std::filesystem::path& folder,
                                          std::optional<std::uint32_t> uid = std::nullopt);

// The parent process id of a running process.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// Ends a process that the test started but cannot wait for (an orphan), if it still runs
// `program`.
void end_orphan(std::uint32_t pid, const std::filesystem::path& program);

}  // namespace od::hardware::test
