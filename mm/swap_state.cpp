// Swap space as reclaim sees it.
#include <orvex/mmzone.h>

#include "vmscan.h"

unsigned long swap_pages_free;

unsigned long swap_space_free() { return READ_ONCE(swap_pages_free); }
