// Sequence counters: writers make the count odd while they change the data
// they guard, readers retry when the count moved under them.
#pragma once

#include <asm/barrier.h>
#include <orvex/compiler.h>
#include <orvex/types.h>

struct seq_counter {
    u32 sequence;
};

static inline void seq_counter_init(seq_counter* s) { s->sequence = 0; }

// Waits out a writer and returns the even count to check against.
static inline u32 read_seqcount_begin(const seq_counter* s) {
    u32 seq;
    while ((seq = READ_ONCE(s->sequence)) & 1) barrier();
    smp_rmb();
    return seq;
}

static inline bool read_seqcount_retry(const seq_counter* s, u32 start) {
    smp_rmb();
    return READ_ONCE(s->sequence) != start;
}

// Writers are serialised by the caller's own lock.
static inline void write_seqcount_begin(seq_counter* s) {
    WRITE_ONCE(s->sequence, s->sequence + 1);
    smp_wmb();
}

static inline void write_seqcount_end(seq_counter* s) {
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}
