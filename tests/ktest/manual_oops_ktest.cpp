// A deliberate bad kernel access: the oops report, then the configured
// stop ("oops=panic" panics, and halting this console restarts it).
#include <orvex/ktest.h>

KTEST(manual_oops, bad_kernel_access) {
    volatile unsigned long* p = (volatile unsigned long*)0x10;
    (void)*p;
    KT_CHECK(false);  // not reached
}
