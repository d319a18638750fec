// The real program with the real sidecar on a private X server: orvanesuite starts kelvix from
// its own folder, the system overview page asks for the sidecar's status and shows the streaming
// mark, and the end of the session ends kelvix with the program.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "xvfb_session.h"

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

std::filesystem::path binary_dir() {
    const char* v = std::getenv("OD_TEST_BINARY_DIR");
    return v && *v ? std::filesystem::path(v) : std::filesystem::path(OD_BINARY_DIR);
}

bool alive(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Whether the picture holds a solid square of this colour at least `side` pixels wide: the
// overview's streaming mark is the only thing of its green on the page.
bool has_solid_square(const std::filesystem::path& png, guint8 r, guint8 g, guint8 b, int side) {
    GdkPixbuf* pic = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!pic) return false;
    const int w = gdk_pixbuf_get_width(pic), h = gdk_pixbuf_get_height(pic);
    const int stride = gdk_pixbuf_get_rowstride(pic), n = gdk_pixbuf_get_n_channels(pic);
    const guint8* px = gdk_pixbuf_read_pixels(pic);
    const auto is = [&](int x, int y) {
        const guint8* p = px + y * stride + x * n;
        return p[0] == r && p[1] == g && p[2] == b;
    };
    bool found = false;
    for (int y = 0; y + side <= h && !found; ++y) {
        for (int x = 0; x + side <= w && !found; ++x) {
            bool all = true;
            for (int dy = 0; dy < side && all; ++dy) {
                for (int dx = 0; dx < side && all; ++dx) all = is(x + dx, y + dy);
            }
            found = all;
        }
    }
    g_object_unref(pic);
    return found;
}

// One X server for the suite: the screenshots go through GDK, which stays on the first display
// it opened.
class KelvixEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { x = new Xvfb(); }
    static void TearDownTestSuite() {
        delete x;
        x = nullptr;
    }
    static Xvfb* x;
};
Xvfb* KelvixEndToEnd::x = nullptr;

TEST_F(KelvixEndToEnd, TheProgramRunsTheSidecarAndTheOverviewShowsReadingsStream) {
    // The build tree has kelvix beside the program. The test runs a copy of both: the exit
    // sequence ends every process of the program's own kelvix file, and the build tree's is
    // also the one of the shell's end-to-end test, which may run at the same time.
    ASSERT_TRUE(std::filesystem::exists(binary_dir() / "bin" / "orvanesuite"));
    ASSERT_TRUE(std::filesystem::exists(binary_dir() / "bin" / "kelvix"));
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-kelvix-e2e-" + std::to_string(rd()));
    const auto folder = root / "program";
    std::filesystem::create_directories(folder);
    const auto program = folder / "orvanesuite";
    const auto sidecar = folder / "kelvix";
    std::filesystem::copy_file(binary_dir() / "bin" / "orvanesuite", program);
    std::filesystem::copy_file(binary_dir() / "bin" / "kelvix", sidecar);

    ASSERT_TRUE(x->started()) << x->error();
    std::uint32_t pid = 0;
    {
        ProgramRun run(program, x->display(), root);
        auto started = run.wait_for("[kelvix] sidecar started (pid ", 60s);
        ASSERT_TRUE(started) << run.log();
        EXPECT_NE(started->find("): " + sidecar.string()), std::string::npos) << *started;
        pid = static_cast<std::uint32_t>(std::stoul(started->substr(started->find("(pid ") + 5)));
        EXPECT_TRUE(alive(pid));
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::equivalent(
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), sidecar, ec));
        EXPECT_NE(run.debug_log().find("✓ kelvix init dispatched"), std::string::npos) << run.debug_log();

        // The overview asks, again and again, and the mark turns green once an answer says the
        // readings stream (kelvix writes its first record at once).
        ASSERT_TRUE(run.wait_for("page call command get_sensor_backends from main", 60s)) << run.log();
        const auto shot = binary_dir() / "kelvix-e2e-screenshot.png";
        bool streaming = false;
        for (int i = 0; i < 60 && !streaming; ++i) {
            std::this_thread::sleep_for(500ms);
            streaming = save_screenshot(x->display(), shot) && has_solid_square(shot, 0x1e, 0x8e, 0x3e, 6);
        }
        EXPECT_TRUE(streaming) << "no streaming mark on the overview; see " << shot;
        EXPECT_EQ(run.log().find("[kelvix] snapshot parse failed"), std::string::npos) << run.log();

        // The end of the session ends the sidecar through the exit sequence.
        EXPECT_EQ(run.stop(30s), 0);
        EXPECT_NE(run.log().find("[kelvix] stopping sidecar (pid " + std::to_string(pid) + ")"), std::string::npos)
            << run.log();
    }
    EXPECT_FALSE(alive(pid));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST_F(KelvixEndToEnd, WithoutASidecarBesideItTheProgramSaysReadingsAreUnavailable) {
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-kelvix-e2e-" + std::to_string(rd()));
    const auto folder = root / "program";
    std::filesystem::create_directories(folder);
    const auto program = folder / "orvanesuite";
    std::filesystem::copy_file(binary_dir() / "bin" / "orvanesuite", program);

    ASSERT_TRUE(x->started()) << x->error();
    {
        ProgramRun run(program, x->display(), root);
        ASSERT_TRUE(
            run.wait_for("[kelvix] kelvix.exe not found under " + folder.string() + " — deep sensors unavailable", 60s))
            << run.log();
        ASSERT_TRUE(run.wait_for("page call command get_sensor_backends from main", 60s)) << run.log();
        const auto shot = root / "screenshot.png";
        bool stopped_mark = false;
        for (int i = 0; i < 60 && !stopped_mark; ++i) {
            std::this_thread::sleep_for(500ms);
            stopped_mark = save_screenshot(x->display(), shot) && has_solid_square(shot, 0x9a, 0x5b, 0x00, 6);
        }
        EXPECT_TRUE(stopped_mark) << "no 'not streaming' mark on the overview";
        EXPECT_FALSE(has_solid_square(shot, 0x1e, 0x8e, 0x3e, 6));
        EXPECT_EQ(run.log().find("[kelvix] sidecar started"), std::string::npos);
        EXPECT_EQ(run.stop(30s), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace od::shell::e2e
