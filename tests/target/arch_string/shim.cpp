// ktest entry points on the TAP runtime.
#include <orvex/ktest.h>

extern "C" void ktest_fail(ktest* t, const char* file, int line, const char* expr) {
    t->failures++;
    tap_fail(file, line, expr);
}
extern "C" void ktest_diag(const char*, ...) {}
