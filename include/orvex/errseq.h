// Error sequences: a 32-bit word through which a mapping reports write-back
// errors to each reader exactly once.  Bits 0-11 the last error, bit 12
// "seen", bits 13-31 a change counter.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

typedef u32 errseq_t;

#define ERRSEQ_SHIFT 12
#define ERRSEQ_SEEN (1u << ERRSEQ_SHIFT)
#define ERRSEQ_CTR_INC (1u << (ERRSEQ_SHIFT + 1))

errseq_t errseq_set(errseq_t* eseq, int err);
// The value a new reader starts from: errors nobody has seen yet are
// reported to it too.  In line: every open samples two sequences.
static inline errseq_t errseq_sample(errseq_t* eseq) {
    errseq_t old = READ_ONCE(*eseq);
    return (old & ERRSEQ_SEEN) ? old : 0;
}
int errseq_check(errseq_t* eseq, errseq_t since);
int errseq_check_advance(errseq_t* eseq, errseq_t* since);
