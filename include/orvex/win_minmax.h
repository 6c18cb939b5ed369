// A running minimum over a sliding time window in constant space: the best
// sample of the window and of its later thirds.
#pragma once

#include <orvex/types.h>

struct minmax_sample {
    u32 t;  // time
    u32 v;  // value
};

struct window_min_filter {
    minmax_sample s[3];
};

static inline u32 minmax_get(const window_min_filter* m) { return m->s[0].v; }
static inline u32 minmax_reset(window_min_filter* m, u32 t, u32 meas) {
    minmax_sample val = {t, meas};
    m->s[2] = m->s[1] = m->s[0] = val;
    return m->s[0].v;
}

// Adds the measurement taken at time t; returns the current minimum.
u32 window_min_update(window_min_filter* m, u32 win, u32 t, u32 meas);
