// Shared-memory swap: reclaim's write-out of shared-memory folios.
#include <orvex/pagemap.h>

#include "vmscan.h"

unsigned long shmem_swapout_folio(folio*, void*) { return PAGEOUT_ACTIVATE; }
