// This system's process list with real processes: ending leftovers ends the processes of that
// file (whatever it is called) that are this user's and whose parent has ended, and none started
// from a copy however alike, none of another user and none whose parent still runs.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/process_list.h"
#include "hardware/sidecar_folder.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using hardware::test::SidecarFolder;

constexpr std::uint32_t kNobody = 65534;

std::unique_ptr<ChildProcess> start(ProcessRunner& runner, const SidecarFolder& folder,
                                    const std::filesystem::path& program) {
    ProcessRequest request;
    request.program = ProgramPath{program};
    request.working_dir = folder.root();
    auto child = runner.spawn_piped(request);
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : nullptr;
}

bool ended(ChildProcess& child) {
    return hardware::test::wait_until([&] { return child.try_wait().value_or(std::nullopt).has_value(); });
}

// Orphans the test started, ended at the end of the test whatever happened.
struct Orphans {
    std::vector<std::pair<std::uint32_t, fs::path>> started;
    std::optional<std::uint32_t> start(const fs::path& program, const fs::path& folder,
                                       std::optional<std::uint32_t> uid = std::nullopt) {
        auto pid = hardware::test::start_orphan(program, folder, uid);
        if (pid) started.emplace_back(*pid, program);
        return pid;
    }
    ~Orphans() {
        for (const auto& [pid, program] : started) hardware::test::end_orphan(pid, program);
    }
};

TEST(ProcessList, EndsLeftoversOfTheFileOnly) {
    SidecarFolder ours(hardware::test::fake_sidecar_program());
    SidecarFolder copy(hardware::test::fake_sidecar_program());
    ours.set_mode("sleep");
    copy.set_mode("sleep");
    // Another name for the same file, one that the command name in /proc/<pid>/stat shows with
    // blanks and parentheses.
    const auto linked = ours.root() / "odd) name (kelvix";
    fs::create_hard_link(ours.program(), linked);

    Orphans orphans;
    const auto leftover = orphans.start(ours.program(), ours.root());
    const auto leftover_linked = orphans.start(linked, ours.root());
    const auto copy_leftover = orphans.start(copy.program(), copy.root());
    ASSERT_TRUE(leftover && leftover_linked && copy_leftover);
    if (hardware::test::parent_of(*leftover) != 1u) {
        GTEST_SKIP() << "orphans are adopted by a subreaper here, whose children count as having a parent";
    }
    // This test's own child: its parent runs, as with a kelvix a user starts by hand.
    auto runner = make_process_runner({std::nullopt, {ours.root(), copy.root()}});
    auto with_parent = start(*runner, ours, ours.program());
    ASSERT_TRUE(with_parent);

    // Another user's leftover of the same file; only root can start one.
    std::optional<std::uint32_t> foreign;
    if (::geteuid() == 0) {
        fs::permissions(ours.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(ours.program(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        foreign = orphans.start(ours.program(), ours.root(), kNobody);
    }

    auto list = default_process_list();
    auto running = list->list();
    ASSERT_TRUE(running) << running.error().text();
    const auto has = [&](std::uint32_t pid, const std::filesystem::path& image) {
        return std::find(running->begin(), running->end(), RunningProcess{pid, image}) != running->end();
    };
    EXPECT_TRUE(has(*leftover, ours.program()));
    EXPECT_TRUE(has(*copy_leftover, copy.program()));
    EXPECT_TRUE(has(with_parent->pid(), ours.program()));

    auto gone = list->end_leftovers(ours.program(), 1);
    ASSERT_TRUE(gone) << gone.error().text();
    std::sort(gone->begin(), gone->end());
    std::vector<std::uint32_t> expected{*leftover, *leftover_linked};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*gone, expected);
    EXPECT_FALSE(hardware::test::process_alive(*leftover));
    EXPECT_FALSE(hardware::test::process_alive(*leftover_linked));
    EXPECT_TRUE(hardware::test::process_alive(*copy_leftover)) << "a copy's process was ended";
    EXPECT_FALSE(with_parent->try_wait().value_or(std::nullopt).has_value()) << "a process with a parent was ended";
    if (foreign) {
        EXPECT_TRUE(hardware::test::process_alive(*foreign)) << "another user's process was ended";
    } else {
        std::cout << "[ note ] no process of another user could be started here; that case was not tried\n";
    }

    (void)with_parent->kill();
    EXPECT_TRUE(ended(*with_parent));
}

TEST(ProcessList, AMissingFileIsAnErrorAndEndsNothing) {
    auto gone = default_process_list()->end_leftovers("/nonexistent/od-kelvix-test/kelvix", 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, kErrorFileNotFound);
}

// The stand-in reads a running program's facts and refuses to change its priority: the host's
// nice value stays as it was.
TEST(ProcessList, ReadsARunningProgramAndNeverChangesItsPriority) {
    SidecarFolder folder(hardware::test::fake_sidecar_program(), "game.exe");
    folder.set_mode("sleep");
    auto runner = make_process_runner({std::nullopt, {folder.root()}});
    auto child = start(*runner, folder, folder.program());
    ASSERT_TRUE(child);
    const auto pid = child->pid();
    auto list = default_process_list();

    const auto rows = list->snapshot(1u << 20);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_NE(std::ranges::find(*rows, ProcessEntry{pid, "game.exe"}), rows->end());
    EXPECT_NE(
        std::ranges::find(*rows, ProcessEntry{list->own_pid(), fs::read_symlink("/proc/self/exe").filename().string()}),
        rows->end());

    auto first = list->open(pid, false);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)->image_path(), folder.program().string());
    EXPECT_EQ((*first)->is_critical(), false);
    const auto created = (*first)->creation_time();
    ASSERT_TRUE(created);
    EXPECT_GT(*created, 116444736000000000ULL);  // after 1970
    auto again = list->open(pid, true);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->creation_time(), created);

    errno = 0;
    const int nice_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    ASSERT_EQ(errno, 0);
    const auto klass = (*again)->priority_class();
    ASSERT_TRUE(klass);
    EXPECT_EQ(*klass, nice_before >= -4 && nice_before <= 4 ? priority_class::normal : *klass);
    const auto refused = (*again)->set_priority_class(priority_class::high);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Changing process priorities is not available on this system (os error 50)");
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), nice_before);
    EXPECT_EQ((*again)->priority_class(), klass);

    (void)child->kill();
    EXPECT_TRUE(ended(*child));
    EXPECT_FALSE(list->open(0x7ffffff0u, false));
}

}  // namespace
}  // namespace od::platform
