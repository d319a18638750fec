// The session against a stand-in NVAPI that is a real shared library, loaded and released with
// the system's dynamic loader the way the Windows loader handles nvapi64.dll.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/fake/registry_fake.h"
#include "tweaks/nvidia_profile.h"

#ifndef OD_NVAPI_STUB_PATH
#error "OD_NVAPI_STUB_PATH must name the stand-in library"
#endif

namespace od::tweaks {
namespace {

// Owns one dlopen reference and gives it back on destruction. Copying is deleted because two
// owners would close the same handle twice. Function pointers obtained through query_interface
// belong to the module, not to this object.
class DlLibrary final : public NvapiLibrary {
public:
    using QueryFn = void* (*)(unsigned int);
    DlLibrary(void* handle, QueryFn query) : handle_(handle), query_(query) {}
    ~DlLibrary() override { dlclose(handle_); }
    DlLibrary(const DlLibrary&) = delete;
    DlLibrary& operator=(const DlLibrary&) = delete;
    void* query_interface(std::uint32_t id) override { return query_(id); }

private:
    void* handle_;
    QueryFn query_;
};

class DlLoader final : public NvapiLoader {
public:
    // The export name is a parameter so that a test can ask the same library for a symbol it
    // lacks.
    DlLoader(std::string path, std::string export_name) : path_(std::move(path)), export_(std::move(export_name)) {}
    std::expected<std::unique_ptr<NvapiLibrary>, NvapiLoadFailure> load() override {
        // The driver's settings store outlives the library; the stand-in keeps its store in the
        // module, so the module stays mapped after dlclose (which still balances every dlopen).
        void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        // The two failures stay distinct because the session turns each into its own message.
        if (handle == nullptr) return std::unexpected(NvapiLoadFailure::library_missing);
        void* symbol = dlsym(handle, export_.c_str());
        // No DlLibrary owns the handle yet, so it has to be closed by hand on this path.
        if (symbol == nullptr) {
            dlclose(handle);
            return std::unexpected(NvapiLoadFailure::export_missing);
        }
        return std::make_unique<DlLibrary>(handle, reinterpret_cast<DlLibrary::QueryFn>(symbol));
    }

private:
    std::string path_;
    std::string export_;
};

// Each operation loads the library, opens a session and lets both go again. The value applied by
// one call is visible to the next only because the module's globals survive in between.
TEST(NvapiLoadedLibrary, AppliesReportsAndRestoresThroughTheExport) {
    DlLoader loader(OD_NVAPI_STUB_PATH, "nvapi_QueryInterface");
    platform::FakeRegistry registry;
    PoisonMutex<> lock;
    NvidiaContext ctx{loader, registry, &lock};

    // Comparing the expected object with false also fails if it holds an error, so this checks
    // success and value together.
    EXPECT_EQ(get_nvidia_refresh_status(ctx), false);
    auto applied = apply_nvidia_refresh_rate(ctx, true);
    ASSERT_TRUE(applied) << applied.error();
    auto status = get_nvidia_refresh_status(ctx);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(*status);
    // The text "null" records that the setting was at its default before the apply, as opposed to
    // a number the user had chosen.
    EXPECT_EQ(platform::read_string(registry, platform::Hive::current_user, kNvidiaBackupPath, kNvidiaBackupValue),
              "null");
    ASSERT_TRUE(apply_nvidia_refresh_rate(ctx, false));
    // A "null" backup leads back to the default, which the status reports as false, and the backup
    // value is then removed.
    EXPECT_EQ(get_nvidia_refresh_status(ctx), false);
    EXPECT_EQ(platform::read_string(registry, platform::Hive::current_user, kNvidiaBackupPath, kNvidiaBackupValue),
              std::nullopt);
}

TEST(NvapiLoadedLibrary, MissingLibraryAndMissingExportHaveTheirTexts) {
    platform::FakeRegistry registry;
    DlLoader absent("/nonexistent/nvapi64.so", "nvapi_QueryInterface");
    EXPECT_EQ(apply_nvidia_refresh_rate({absent, registry}, true).error(),
              "NVIDIA driver settings are unavailable on this PC.");
    // Here dlopen succeeds and dlsym finds nothing, which takes the branch that closes the handle
    // itself.
    DlLoader no_export(OD_NVAPI_STUB_PATH, "nvapi_QueryInterfaceX");
    EXPECT_EQ(apply_nvidia_refresh_rate({no_export, registry}, true).error(), "NVIDIA QueryInterface is unavailable.");
}

}  // namespace
}  // namespace od::tweaks
