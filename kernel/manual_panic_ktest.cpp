// Stops the machine: booted on its own by the harness with "panic=".
#include <orvex/ktest.h>
#include <orvex/panic.h>

KTEST(manual_panic, panic_with_timeout) { panic("ktest panic"); }
