// A very small test registry for the Win32 platform tests. They are cross-compiled with
// mingw-w64 and run under Wine, where neither Qt nor GoogleTest is available.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace win32_test {

// One registered test: its printed name and a plain function pointer to its body.
struct Case {
    const char* name;
    void (*body)();
};

// A function-local static, so static Registrar objects in any translation unit find the vector
// constructed whatever the initialisation order.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// Reset by main before each case and incremented by every failed CHECK.
inline int& failures_in_current_case() {
    static int failures = 0;
    return failures;
}

// Built as a namespace-scope static, so each WIN32_TEST adds its case before main runs.
struct Registrar {
    Registrar(const char* name, void (*body)()) { registry().push_back({name, body}); }
};

inline void report_failure(const char* file, int line, const std::string& what) {
    std::printf("  FAILED %s:%d: %s\n", file, line, what.c_str());
    ++failures_in_current_case();
}

}  // namespace win32_test

// Declares the function, registers it under its own name, then leaves the body that follows as its
// definition.
#define WIN32_TEST(name)                                                        \
    static void name();                                                         \
    static const win32_test::Registrar name##_registrar(#name, &name);          \
    static void name()

// Records a failure and carries on; the case keeps running, hence the explicit guards before
// indexing in the tests.
#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) win32_test::report_failure(__FILE__, __LINE__, #cond);     \
    } while (0)

#define CHECK_EQ(a, b)                                                          \
    do {                                                                        \
        if (!((a) == (b))) win32_test::report_failure(__FILE__, __LINE__, #a " == " #b); \
    } while (0)
