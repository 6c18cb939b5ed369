// The four-component combined Tausworthe generator (LFSR113).
#pragma once

#include <orvex/types.h>

struct rand_lfsr_state {
    u32 s1, s2, s3, s4;
};

u32 rand_lfsr_next(rand_lfsr_state* state);
void rand_lfsr_seed(rand_lfsr_state* state);
