// The generator's inner steps, shared with its tests.
#pragma once

#include <orvex/crypto/blake2s.h>
#include <orvex/random.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct chacha_state;
struct iov_iter;
struct io_cb;
struct ctl_table;

enum : int { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 };
extern int crng_state_level;

u32 cycle_counter_read();
void pool_mix_in(const void* in, size_t len);
void pool_extract(void* out, size_t len);
// The extraction over a given pool (under its lock when one is given) with
// the given seed words.
void pool_extract_from(blake2s_state* pool, spinlock_t* lock, const u32 words[8], void* out, size_t len);
void entropy_credit(unsigned bits);
unsigned entropy_credited();
void crng_rekey();
unsigned long crng_reseed_interval();
unsigned long crng_reseed_interval_at(s64 uptime_seconds);
void crng_key_erase_and_fill(u8 key[32], chacha_state* st, u8* out, size_t n);
void crng_state_derive(chacha_state* st, u8* out, size_t n);
void timing_entropy_add(timer_rand_state* state, unsigned num);
void jitter_entropy_collect();
long random_bytes_to_user(iov_iter* iter);
long pool_write_from_user(iov_iter* iter);
long urandom_read_iter(io_cb* cb, iov_iter* iter);

// The batch position of get_random_u32 (all ones: empty).
unsigned batch_u32_position();
// Resets the urandom warning budget; the count of suppressed warnings.
void urandom_warnings_reset(int left);
int urandom_warnings_missed_count();

extern const ctl_table random_table[];
extern const unsigned random_table_size;

#ifdef CONFIG_KTEST
// Tests start the generator over from empty, and may switch off the jitter
// collection that would seed it behind their back.
void random_test_reset();
extern bool random_test_no_jitter;
#endif
