// The out-of-memory killer in its least form: the boot thread is the only
// task and is never chosen.
#include <orvex/least_form.h>

#include "mm_internal.h"

LEAST_FORM(out_of_memory);
bool out_of_memory(zoneref*, nodemask_t*, gfp_t, int) { return false; }
