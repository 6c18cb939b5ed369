// Flexible proportions: each owner's decaying share of a global event
// count.  Ages ("periods") halve the counts; a local counter catches up
// with the periods it missed the next time it is used.
#pragma once

#include <orvex/types.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1u << FPROP_FRAC_SHIFT)

struct flex_prop_global {
    s64 events;
    unsigned int period;
    unsigned int sequence;  // odd while a new period is being started
};

struct flex_prop_local {
    s64 events;
    unsigned int period;
};

int flex_prop_global_init(flex_prop_global* p);
void flex_prop_global_destroy(flex_prop_global* p);
int flex_prop_local_init(flex_prop_local* pl);
void flex_prop_local_destroy(flex_prop_local* pl);
bool flex_prop_new_period(flex_prop_global* p, int periods);
void flex_prop_local_catch_up(flex_prop_global* p, flex_prop_local* pl);
void flex_prop_add(flex_prop_global* p, flex_prop_local* pl, long n);
void flex_prop_fraction(flex_prop_global* p, flex_prop_local* pl, unsigned long* numerator,
                        unsigned long* denominator);
// Adds at most enough to keep pl's share at or below max_frac / 1024.
void flex_prop_add_max(flex_prop_global* p, flex_prop_local* pl, int max_frac, long n);
