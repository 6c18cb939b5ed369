// BLAKE2s (RFC 7693).  The caller (the random-number generator) fills in the
// parameter block and any key block; these routines hash and finish.
#pragma once

#include <orvex/types.h>

#define BLAKE2S_BLOCK_SIZE 64
#define BLAKE2S_HASH_SIZE 32
#define BLAKE2S_KEY_SIZE 32

struct blake2s_state {
    u32 h[8];
    u32 t[2];  // block counter, low word first
    u32 f[2];  // finalisation flags
    u8 buf[BLAKE2S_BLOCK_SIZE];
    unsigned int buflen;
    unsigned int outlen;
};

extern const u32 blake2s_iv[8];

// Starts an unkeyed hash of outlen bytes (1..32), or a keyed one whose first
// block is the zero-padded key.
void blake2s_init_param(blake2s_state* state, size_t outlen, const u8* key, size_t keylen);
void blake2s_update(blake2s_state* state, const u8* in, size_t inlen);
void blake2s_final(blake2s_state* state, u8* out);
