// Warning and bug reports in their first form: the site's file and line.
// The trap-based reports with the bug table, registers and call trace
// take over the same entry points.
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/printk.h>

extern "C" {

__weak void __warn_printk(const char* fmt, ...) {
    _printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

__weak void warn_site_report(const char* file, int line, unsigned flags) {
    if (!(flags & BUGFLAG_NO_CUT_HERE)) _printk(KERN_WARNING "------------[ cut here ]------------\n");
    _printk(KERN_WARNING "WARNING: %s:%d\n", file, line);
}

__weak void bug_site_report(const char* file, int line) {
    _printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
    for (;;) {
    }
}

}
