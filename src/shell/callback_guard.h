#pragma once
// Toolkits call back through C frames (GTK signals, COM Invoke) that an exception must not cross:
// a fatal error in a callback body ends the process the way one on the main thread does.

#include "base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace od::shell {

template <class F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
        (void)od::report_exception(std::current_exception());
        std::fflush(nullptr);
        std::_Exit(101);
    }
}

}  // namespace od::shell
