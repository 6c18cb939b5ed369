// The ChaCha block function (RFC 8439 rounds) over a caller-prepared state.
#pragma once

#include <orvex/types.h>

#define CHACHA_BLOCK_SIZE 64
#define CHACHA_STATE_WORDS 16

struct chacha_state {
    u32 x[CHACHA_STATE_WORDS];
};

// One 64-byte keystream block; advances word 12 (no carry into word 13).
void chacha_keystream_block(chacha_state* state, u8 out[CHACHA_BLOCK_SIZE], int nrounds);
// Constants, 256-bit key, block counter and the three nonce words.
void chacha_init(chacha_state* state, const u32 key[8], const u8 iv[16]);
