// Memory barriers of the 750CL.
//
// The mandatory forms order this processor's accesses against devices and
// DMA: `sync` waits until every earlier access has completed.  The smp_
// forms order accesses as other processors would see them; with one
// processor that only means the compiler must keep program order.
#pragma once

#include <orvex/compiler.h>

#define mb() __asm__ __volatile__("sync" ::: "memory")
#define rmb() mb()
#define wmb() mb()

#define smp_mb() barrier()
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic() barrier()

#define smp_store_release(p, v)                                                \
    do {                                                                       \
        barrier();                                                             \
        WRITE_ONCE(*(p), (v));                                                 \
    } while (0)
#define smp_load_acquire(p)                                                    \
    ({                                                                         \
        __typeof__(*(p)) smp_la_ = READ_ONCE(*(p));                            \
        barrier();                                                             \
        smp_la_;                                                               \
    })
#define smp_store_mb(var, v)                                                   \
    do {                                                                       \
        WRITE_ONCE(var, v);                                                    \
        barrier();                                                             \
    } while (0)
