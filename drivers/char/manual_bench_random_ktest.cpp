// Guest-instruction figures of the random-number generator, from the time
// base (the console model runs 12 instructions per tick): a batched
// get_random_u32, 4096 bytes of get_random_bytes, and 16 bytes the way
// getrandom and urandom produce them.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_random
#include <asm/time.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/uio.h>

#include "random_internal.h"

namespace {
template <typename F>
unsigned long instructions_per_call(unsigned n, F fn) {
    unsigned long start = get_tbl();
    for (unsigned k = 0; k < n; k++) fn();
    return (get_tbl() - start) * 12 / n;
}
}  // namespace

KTEST(manual_bench_random, output_paths) {
    if (crng_state_level != CRNG_READY) entropy_credit(256);
    static u8 buf[4096];
    unsigned long u32_cost = instructions_per_call(2400, [] { (void)get_random_u32(); });
    unsigned long bulk_cost = instructions_per_call(50, [] { get_random_bytes(buf, sizeof(buf)); });
    unsigned long user16_cost = instructions_per_call(500, [] {
        kvec kv = {buf, 16};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, 16);
        random_bytes_to_user(&it);
    });
    printk("bench random: get_random_u32 %lu, get_random_bytes(4096) %lu, 16-byte user read %lu instructions\n",
           u32_cost, bulk_cost, user16_cost);
    KT_CHECK(u32_cost > 0 && bulk_cost > u32_cost);
}
