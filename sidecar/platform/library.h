#pragma once
// Run-time loading of optional vendor and driver libraries.

#include <functional>
#include <memory>
#include <string_view>

namespace od::kelvix::platform {

class Library {
public:
    // Cast to the export's real function type before calling.
    using Symbol = void (*)();

    virtual ~Library() = default;  // unloads
    // nullptr when the library has no such export.
    virtual Symbol symbol(const char* name) = 0;
};

// Loads a library by bare file name from the system folder alone (the folder the system reports,
// never one named by an environment variable that the launching user controls, never PATH, the
// current folder or the program's folder, which may be one the user can change), with
// critical-error dialogs off for the calling thread during the load. nullptr when it is not
// there, does not load, or the name holds a path. The Linux stand-in never finds one: these
// libraries exist only on Windows.
std::unique_ptr<Library> load_system_library(std::u16string_view file_name);

// How the graphics back ends load their vendor libraries, so that tests hand in their own. The
// vendors' drivers install them into the system folder.
struct LibraryLoader {
    std::function<std::unique_ptr<Library>(std::u16string_view file_name)> system_only;
};
// load_system_library; on Linux stand-ins that read the cards' hwmon.
LibraryLoader default_library_loader();

}  // namespace od::kelvix::platform
