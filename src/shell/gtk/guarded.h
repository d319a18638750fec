#pragma once
// GTK calls back through C frames that an exception must not cross: a fatal error in a callback
// body ends the process the way one on the main thread does.

#include "base/panic.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

namespace od::shell {

template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (...) {
    (void)od::report_exception(std::current_exception());
    std::fflush(nullptr);
    ::_exit(101);
  }
}

}  // namespace od::shell
