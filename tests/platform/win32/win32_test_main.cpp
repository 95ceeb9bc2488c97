/*
 * Runs every registered case in registration order, printing a line for each. It exits 0 only when
 * nothing failed and at least one case ran.
 */
#include <cstdio>

#include "win32_test.h"

int main() {
    int passed = 0;
    int failed = 0;
    for (const auto& c : win32_test::registry()) {
        win32_test::failures_in_current_case() = 0;
        std::printf("[ RUN  ] %s\n", c.name);
        std::fflush(stdout);
        c.body();
        const bool ok = win32_test::failures_in_current_case() == 0;
        std::printf("[ %s ] %s\n", ok ? " OK " : "FAIL", c.name);
        ok ? ++passed : ++failed;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
