// Prints the page policy the shell sends with every page, for the Chromium run of the pages, which
// serves them with the same policy.
#include <cstdio>

#include "config/builtin_config.h"

int main() {
    const std::string policy = od::config::page_security_policy();
    std::fwrite(policy.data(), 1, policy.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
