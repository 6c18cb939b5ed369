// LFSR113 pseudo-random numbers.
#include <orvex/lfsr.h>
#include <orvex/random.h>

namespace {
inline u32 taus(u32 s, unsigned int b, unsigned int c, u32 mask, unsigned int a) {
    return ((s & mask) << a) ^ (((s << b) ^ s) >> c);
}
}  // namespace

u32 rand_lfsr_next(rand_lfsr_state* st) {
    st->s1 = taus(st->s1, 6, 13, 0xfffffffeu, 18);
    st->s2 = taus(st->s2, 2, 27, 0xfffffff8u, 2);
    st->s3 = taus(st->s3, 13, 21, 0xfffffff0u, 7);
    st->s4 = taus(st->s4, 3, 12, 0xffffff80u, 13);
    return st->s1 ^ st->s2 ^ st->s3 ^ st->s4;
}

void rand_lfsr_seed(rand_lfsr_state* st) {
    get_random_bytes(st, sizeof(*st));
    // Each component needs a minimum value, or it stays stuck at zero.
    if (st->s1 < 2) st->s1 += 2;
    if (st->s2 < 8) st->s2 += 8;
    if (st->s3 < 16) st->s3 += 16;
    if (st->s4 < 128) st->s4 += 128;
    for (int i = 0; i < 10; ++i) rand_lfsr_next(st);
}
