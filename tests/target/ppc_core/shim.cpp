// ktest entry points on the TAP runtime, and the code under test.
#include <orvex/ktest.h>

extern "C" void ktest_fail(ktest* t, const char* file, int line, const char* expr) {
    t->failures++;
    tap_fail(file, line, expr);
}

// Diagnostics are printed by the runtime with the plain values only.
extern "C" void ktest_diag(const char* fmt, ...) {}

extern "C" void flush_icache_range(unsigned long, unsigned long) {}
extern "C" int _printk(const char*, ...) { return 0; }
extern "C" int system_state;
int system_state;
// A feature section that cannot be patched warns; the cases count nothing.
extern "C" void warn_site_report(const char*, int, unsigned) {}
