// Page reclaim in its least form: with no page cache and no swap nothing
// is reclaimable.
#include <orvex/least_form.h>

#include "mm_internal.h"

LEAST_FORM(try_to_free_pages);
unsigned long try_to_free_pages(zoneref*, int, gfp_t, nodemask_t*) { return 0; }
LEAST_FORM(wakeup_kswapd);
void wakeup_kswapd(zone*, gfp_t, int, int) {}
