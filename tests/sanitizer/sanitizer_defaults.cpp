// The sanitizer runtimes' options and suppressions, linked into every program of a sanitizer tree
// (cmake/sanitizers.cmake). The runtimes call these hooks before they read their environment
// variables, so the programs the tests start get them too, whatever environment those are given;
// an *_OPTIONS variable set by hand still adds to them or overrides them.
//
// Suppressions name only the system's libraries, which are not built with the sanitizers, each
// with why, and only in forms that cannot hide a fault of this program's own code.

extern "C" {

#if defined(OD_SANITIZE_ADDRESS)

// One finding ends the process that made it, so the test fails rather than reads on after it.
const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
           "strict_init_order=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __lsan_default_options() { return "print_suppressions=0"; }

// A leak: entry matches any frame of the allocating stack, so each names a library that allocates
// on its own account and never hands the memory to this program's code.
const char* __lsan_default_suppressions() {
    return
        // fontconfig builds its configuration and font cache once per process, the first time GTK
        // lays out text, and keeps them to the end.
        "leak:libfontconfig.so\n";
    // JavaScriptCore is not named: it hands this program the text of every page call
    // (jsc_value_to_string), and a leak of that text would pass with it.
}

#elif defined(OD_SANITIZE_THREAD)

const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

const char* __tsan_default_suppressions() {
    return
        // WebKitGTK and JavaScriptCore synchronise their own threads in ways ThreadSanitizer cannot
        // see in code it did not instrument. called_from_lib: what the C library does when they
        // call it (locks, copies) is not watched; race_top: a race whose access lies inside them.
        // A race in this program's code reached from their signals still fails.
        "called_from_lib:libwebkit2gtk-4.1.so\n"
        "called_from_lib:libjavascriptcoregtk-4.1.so\n"
        "race_top:libwebkit2gtk-4.1.so\n"
        "race_top:libjavascriptcoregtk-4.1.so\n";
}

#endif

}  // extern "C"
