// Error sequences, updated only by compare-and-swap.
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/errseq.h>

namespace {
constexpr u32 max_errno = 4095;

inline bool cmpxchg(errseq_t* word, errseq_t* expected, errseq_t desired) {
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
}  // namespace

errseq_t errseq_set(errseq_t* eseq, int err) {
    errseq_t old = READ_ONCE(*eseq);
    if (WARN(unlikely(err == 0 || (unsigned)-err > max_errno), "err = %d\n", err)) return old;
    for (;;) {
        errseq_t newv = (old & ~(max_errno | ERRSEQ_SEEN)) | (u32)-err;
        if (old & ERRSEQ_SEEN) newv += ERRSEQ_CTR_INC;
        if (newv == old) return newv;
        errseq_t found = old;
        if (cmpxchg(eseq, &found, newv)) return old;
        // Another writer recorded the same error: done.
        if (found == newv) return newv;
        old = found;
    }
}

int errseq_check(errseq_t* eseq, errseq_t since) {
    errseq_t cur = READ_ONCE(*eseq);
    if (likely(cur == since)) return 0;
    return -(int)(cur & max_errno);
}

int errseq_check_advance(errseq_t* eseq, errseq_t* since) {
    errseq_t old = READ_ONCE(*eseq);
    if (old == *since) return 0;
    errseq_t newv = old | ERRSEQ_SEEN;
    if (newv != old) {
        errseq_t expected = old;
        cmpxchg(eseq, &expected, newv);  // losing the race is harmless
    }
    *since = newv;
    return -(int)(newv & max_errno);
}
