// The out-of-memory killer in its least form: the boot thread is the only
// task and is never chosen.
#include <orvex/least_form.h>

#include "mm_internal.h"

LEAST_FORM(out_of_memory);
bool out_of_memory(zoneref*, nodemask_t*, gfp_t, int) { return false; }

// A user fault that found no memory: without a killer to free some, the
// access is repeated once the fault returns.
LEAST_FORM(pagefault_out_of_memory);
void pagefault_out_of_memory() {}
