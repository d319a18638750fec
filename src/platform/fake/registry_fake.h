#pragma once
// A registry for tests: in memory, with failures injected per key and operation and a log of
// every change for golden comparisons.

#include <mutex>
#include <string>
#include <vector>

#include "platform/registry_memory.h"

namespace od::platform {

class FakeRegistry : public MemoryRegistry {
public:
    struct Failure {
        RegistryOp op;
        Hive hive;
        std::string path;        // compared without regard to case
        std::string value_name;  // empty: any value (and the key operations)
        std::uint32_t code;
    };

    struct Open {
        Hive hive;
        std::string path;
        RegistryAccess access;
        RegistryView view;
        bool created;
    };

    FakeRegistry();

    // Makes every `op` on the key at hive\path fail with the code. RegistryOp::open covers opening
    // and creating the key; RegistryOp::create only a create that would make a new key.
    void fail(RegistryOp op, Hive hive, std::string_view path, std::uint32_t code = kErrorAccessDenied,
              std::string_view value_name = {});
    void clear_failures();

    // One line per successful change, in order:
    //   create HKCU\SOFTWARE\OrvaneZuzud
    //   set HKCU\SOFTWARE\OrvaneZuzud "RunInBackground" REG_DWORD 1
    //   delete_value HKCU\SOFTWARE\OrvaneZuzud "RunInBackground"
    //   delete_tree HKCU\SOFTWARE\OrvaneZuzud\OptimizerState
    //   flush HKLM\SOFTWARE\OrvaneZuzud\ProcessPriorityBackups
    std::vector<std::string> writes() const;
    void clear_writes();

    // Every open and create, with the access and view asked for.
    std::vector<Open> opens() const;

private:
    class Backend;
    std::shared_ptr<Backend> backend_;
    explicit FakeRegistry(std::shared_ptr<Backend> backend);
};

}  // namespace od::platform
