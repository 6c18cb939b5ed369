// Capability checks of the current task.  Until tasks carry credentials,
// every task is the kernel's own (the boot thread, init before its first
// program, kernel threads), which holds every capability.
#include <orvex/least_form.h>

LEAST_FORM(capable);
bool capable(int) { return true; }
