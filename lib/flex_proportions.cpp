// Flexible proportions with plain counters updated with interrupts masked
// (one processor), and a sequence counter so readers see a consistent
// pair while a new period starts.
#include <orvex/compiler.h>
#include <orvex/flex_proportions.h>
#include <orvex/irqflags.h>
#include <orvex/math64.h>

int flex_prop_global_init(flex_prop_global* p) {
    p->events = 1;  // never divide by zero
    p->period = 0;
    p->sequence = 0;
    return 0;
}

void flex_prop_global_destroy(flex_prop_global*) {}

int flex_prop_local_init(flex_prop_local* pl) {
    pl->events = 0;
    pl->period = 0;
    return 0;
}

void flex_prop_local_destroy(flex_prop_local*) {}

bool flex_prop_new_period(flex_prop_global* p, int periods) {
    s64 events = READ_ONCE(p->events);
    if (events <= 1) return false;
    unsigned long flags;
    local_irq_save(flags);
    WRITE_ONCE(p->sequence, p->sequence + 1);
    barrier();
    // Subtract what ages away, so events added meanwhile are kept.
    s64 reduction = periods < 64 ? events - (events >> periods) : events;
    p->events -= reduction;
    p->period += (unsigned)periods;
    barrier();
    WRITE_ONCE(p->sequence, p->sequence + 1);
    local_irq_restore(flags);
    return true;
}

void flex_prop_local_catch_up(flex_prop_global* p, flex_prop_local* pl) {
    unsigned int period = READ_ONCE(p->period);
    if (pl->period == period) return;
    unsigned long flags;
    local_irq_save(flags);
    unsigned int missed = period - pl->period;
    if (missed < 32) {
        s64 val = pl->events;
        pl->events -= val - (val >> missed);
    } else {
        pl->events = 0;
    }
    pl->period = period;
    local_irq_restore(flags);
}

void flex_prop_add(flex_prop_global* p, flex_prop_local* pl, long n) {
    flex_prop_local_catch_up(p, pl);
    unsigned long flags;
    local_irq_save(flags);
    pl->events += n;
    p->events += n;
    local_irq_restore(flags);
}

void flex_prop_fraction(flex_prop_global* p, flex_prop_local* pl, unsigned long* numerator,
                        unsigned long* denominator) {
    s64 num, den;
    unsigned int seq;
    do {
        while ((seq = READ_ONCE(p->sequence)) & 1) {
        }
        barrier();
        flex_prop_local_catch_up(p, pl);
        num = READ_ONCE(pl->events);
        den = READ_ONCE(p->events);
        barrier();
    } while (READ_ONCE(p->sequence) != seq);
    if (num < 0) num = 0;
    if (den < 0) den = 0;
    if (den <= num) den = num ? num : 1;
    *numerator = (unsigned long)num;
    *denominator = (unsigned long)den;
}

void flex_prop_add_max(flex_prop_global* p, flex_prop_local* pl, int max_frac, long n) {
    if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
        unsigned long numerator, denominator;
        flex_prop_fraction(p, pl, &numerator, &denominator);
        s64 t = (s64)((u64)denominator * (u64)max_frac - ((u64)numerator << FPROP_FRAC_SHIFT));
        if (t < 0) return;  // already above the maximum
        u64 step = FPROP_FRAC_BASE - (unsigned)max_frac;
        if ((u64)t < (u64)n * step) n = (long)div64_u64((u64)t + step - 1, step);
    }
    flex_prop_add(p, pl, n);
}
