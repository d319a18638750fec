// This system's process list with real processes: ending by file ends every process started from
// that file (whatever it is called) and none started from a copy, however alike.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/process_list.h"
#include "sidecar_folder.h"

namespace od::platform {
namespace {

using hardware::test::SidecarFolder;

// A failed spawn is recorded with EXPECT and comes back as nullptr, so the calling test stops at
// its own ASSERT and does not dereference an empty result. The child runs in the folder's root,
// also when the program is the renamed link.
std::unique_ptr<ChildProcess> start(ProcessRunner& runner, const SidecarFolder& folder,
                                    const std::filesystem::path& program) {
    ProcessRequest request;
    request.program = ProgramPath{program};
    request.working_dir = folder.root();
    auto child = runner.spawn_piped(request);
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : nullptr;
}

// Hands wait_until the condition that try_wait reports an outcome. A failed try_wait is turned
// into nullopt and so counts as still running.
bool ended(ChildProcess& child) {
    return hardware::test::wait_until([&] { return child.try_wait().value_or(std::nullopt).has_value(); });
}

TEST(ProcessList, EndsProcessesOfTheFileAndNotOfACopy) {
    SidecarFolder ours(hardware::test::fake_sidecar_program());
    SidecarFolder copy(hardware::test::fake_sidecar_program());
    ours.set_mode("sleep");
    copy.set_mode("sleep");
    // Another name for the same file.
    const auto linked = ours.root() / "renamed";
    // A hard link gives the same file a second path, so b can only be found by the file's
    // identity, not by comparing paths or names.
    std::filesystem::create_hard_link(ours.program(), linked);

    auto runner = make_process_runner({std::nullopt, {ours.root(), copy.root()}});
    auto a = start(*runner, ours, ours.program());
    auto b = start(*runner, ours, linked);
    auto c = start(*runner, copy, copy.program());
    ASSERT_TRUE(a && b && c);

    auto list = default_process_list();
    auto running = list->list();
    ASSERT_TRUE(running) << running->size();
    const auto has = [&](std::uint32_t pid, const std::filesystem::path& image) {
        return std::find(running->begin(), running->end(), RunningProcess{pid, image}) != running->end();
    };
    EXPECT_TRUE(has(a->pid(), ours.program()));
    EXPECT_TRUE(has(c->pid(), copy.program()));

    auto gone = list->end_by_image(ours.program(), 1);
    ASSERT_TRUE(gone) << gone.error().text();
    // The order of the returned pids is not part of what is tested, so both lists are sorted
    // before they are compared.
    std::sort(gone->begin(), gone->end());
    std::vector<std::uint32_t> expected{a->pid(), b->pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*gone, expected);
    EXPECT_TRUE(ended(*a));
    EXPECT_TRUE(ended(*b));
    // Checked only after a and b are seen to have ended, so c has outlived the call that ended
    // them.
    EXPECT_FALSE(c->try_wait().value_or(std::nullopt).has_value());

    (void)c->kill();
    (void)c->wait();
}

TEST(ProcessList, AMissingFileIsAnErrorAndEndsNothing) {
    // The result must be an error with this code, not a success with an empty list of pids.
    auto gone = default_process_list()->end_by_image("/nonexistent/od-kelvix-test/kelvix", 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, kErrorFileNotFound);
}

}  // namespace
}  // namespace od::platform
