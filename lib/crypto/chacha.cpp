// The ChaCha block function: double rounds of column and diagonal
// quarter-rounds (RFC 8439) over a copy of the caller's state.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/crypto/chacha.h>
#include <orvex/endian.h>
#include <orvex/string.h>

namespace {

#define QR(a, b, c, d)           \
    do {                         \
        a += b;                  \
        d = rol32(d ^ a, 16);    \
        c += d;                  \
        b = rol32(b ^ c, 12);    \
        a += b;                  \
        d = rol32(d ^ a, 8);     \
        c += d;                  \
        b = rol32(b ^ c, 7);     \
    } while (0)

void chacha_permute(u32* x, int nrounds) {
    // Only 20 and 12 rounds are in use; others still run, two per pass.
    WARN_ON_ONCE(nrounds != 20 && nrounds != 12);
    for (int i = 0; i < nrounds; i += 2) {
        QR(x[0], x[4], x[8], x[12]);
        QR(x[1], x[5], x[9], x[13]);
        QR(x[2], x[6], x[10], x[14]);
        QR(x[3], x[7], x[11], x[15]);
        QR(x[0], x[5], x[10], x[15]);
        QR(x[1], x[6], x[11], x[12]);
        QR(x[2], x[7], x[8], x[13]);
        QR(x[3], x[4], x[9], x[14]);
    }
}
#undef QR

}  // namespace

void chacha_keystream_block(chacha_state* state, u8 out[CHACHA_BLOCK_SIZE], int nrounds) {
    u32 x[CHACHA_STATE_WORDS];
    memcpy(x, state->x, sizeof(x));
    chacha_permute(x, nrounds);
    for (int i = 0; i < CHACHA_STATE_WORDS; ++i) put_unaligned_le32(x[i] + state->x[i], out + 4 * i);
    state->x[12]++;
    memzero_explicit(x, sizeof(x));
}

void chacha_init(chacha_state* state, const u32 key[8], const u8 iv[16]) {
    state->x[0] = 0x61707865;  // "expand 32-byte k"
    state->x[1] = 0x3320646e;
    state->x[2] = 0x79622d32;
    state->x[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) state->x[4 + i] = key[i];
    for (int i = 0; i < 4; ++i) state->x[12 + i] = get_unaligned_le32(iv + 4 * i);
}
