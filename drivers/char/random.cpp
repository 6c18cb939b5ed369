// The kernel's random-number generator: an input pool hashed with BLAKE2s
// that counts credited entropy, a ChaCha20 generator keyed from it and
// re-keyed periodically, batches for small in-kernel values, the random
// devices, getrandom, and the entropy inputs of drivers and interrupts.
#include <asm/ptrace.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/kstrtox.h>
#include <orvex/sprintf.h>
#include <orvex/capability.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/crypto/chacha.h>
#include <orvex/endian.h>
#include <orvex/fasync.h>
#include <orvex/signal.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/jump_label.h>
#include <orvex/kthread.h>
#include <orvex/moduleparam.h>
#include <orvex/notifier.h>
#include <orvex/poll.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timekeeping.h>
#include <orvex/timer.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/utsname.h>
#include <orvex/uuid.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#include "random_internal.h"

// ---- state ----

int crng_state_level = CRNG_EMPTY;

namespace {

// Credit at which the generator counts as ready, and the lower mark at which a still empty
// generator gets a first key from the pool.
constexpr unsigned kPoolReadyBits = 256, kPoolEarlyBits = 128;
constexpr unsigned long kCrngReseedInterval = 60 * HZ;
// 32 bytes from the first block and one whole 64-byte block, so a batch refill throws no keystream
// away. It gives 96 u8 values or 12 u64 values.
constexpr size_t kBatchBytes = 96;
constexpr size_t kKeySize = 32;

// The unkeyed BLAKE2s-256 start state, so that mixing works before
// start-up has run.
struct {
    blake2s_state hash;
    // Changed by compare-exchange and read without the lock; the lock covers only the hash state.
    unsigned credited_bits;
    spinlock_t lock;
} input_pool = {
    .hash = {.h = {0x6a09e667u ^ 0x01010020u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu,
                   0x1f83d9abu, 0x5be0cd19u},
             .outlen = BLAKE2S_HASH_SIZE},
    .credited_bits = 0,
    .lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
};

// The key that the processor's key is drawn from. The lock guards the key. The generation is
// written under the lock but read without it, so that holders of a derived key or batch can
// cheaply see that a re-key took place.
struct {
    u8 key[kKeySize];
    u32 generation;
    spinlock_t lock;
} base_crng = {.key = {}, .generation = 0, .lock = __SPIN_LOCK_UNLOCKED(base_crng.lock)};

// This processor's copy of the key; the all-ones generation makes the
// first use copy from the base.
struct {
    u8 key[kKeySize];
    u32 generation;
} cpu_crng = {.key = {}, .generation = ~0u};

// Stays true until crng_reseed_interval_at first sees an uptime above 119 seconds.
bool early_reseed = true;
bool trust_cpu = true;
bool trust_bootloader = true;
bool ratelimit_disable;

DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
fasync_entry* fasync;
RAW_NOTIFIER_HEAD(random_ready_chain);
DEFINE_SPINLOCK(random_ready_chain_lock);
DEFINE_STATIC_KEY_FALSE(crng_is_ready);

DEFINE_RATELIMIT_STATE(urandom_warning, HZ, 3);
int urandom_warnings_left = 10;
atomic_t urandom_warnings_missed = ATOMIC_INIT(0);

void crng_rekey_work(work_item*);
delayed_work_item next_reseed;
// entropy_credit can run from a timer, so it queues this on a workqueue instead of flipping the
// static key itself.
void rng_ready_switch(work_item*) { static_branch_enable(&crng_is_ready); }
work_item rng_ready_work;
bool works_ready;

void works_init() {
    // Called ahead of each queueing. Initialising an item a second time could wipe it while it is
    // queued, which the flag prevents.
    if (works_ready) return;
    INIT_DELAYED_WORK(&next_reseed, crng_rekey_work);
    INIT_WORK(&rng_ready_work, rng_ready_switch);
    works_ready = true;
}

// The level is written under base_crng.lock but tested here without it. Code that needs the level
// to hold still tests it again under that lock.
bool crng_ready() { return READ_ONCE(crng_state_level) == CRNG_READY; }

}  // namespace

u32 cycle_counter_read() { return (u32)get_tbl(); }

// ---- the input pool ----

void pool_mix_in(const void* in, size_t len) {
    // Mixing adds no credit. A caller that holds its data to be unpredictable calls entropy_credit
    // as well, after mixing, so that a re-key set off by the credit already includes the data.
    spinlock_irqsave_guard g(&input_pool.lock);
    blake2s_update(&input_pool.hash, (const u8*)in, len);
}

// Both digests are keyed with the seed over a block that differs only in
// its counter word: the key block and the seed words are hashed once and
// the state is copied for the second digest.
void pool_extract_from(blake2s_state* pool, spinlock_t* lock, const u32 words[8], void* out, size_t len) {
    struct {
        u32 seed[8];
        u32 counter;
    } block;
    u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
    blake2s_state st, out_st;
    memcpy(block.seed, words, sizeof(block.seed));
    {
        unsigned long irq = 0;
        // The lock may be null for a pool that nobody else can reach.
        if (lock) spin_lock_irqsave(lock, irq);
        // Finalising uses up the hash state. The pool is unusable until it is started again from
        // next_key below, so the lock is held across both; an update in between would be lost.
        blake2s_final(pool, seed);
        blake2s_init_param(&st, sizeof(next_key), seed, sizeof(seed));
        blake2s_update(&st, (const u8*)block.seed, sizeof(block.seed));
        out_st = st;
        // Counter 0 gives the pool's next key and counter 1 the caller's output. Neither digest
        // reveals the other, and the earlier pool state cannot be worked back from the new one.
        block.counter = 0;
        blake2s_update(&st, (const u8*)&block.counter, sizeof(block.counter));
        blake2s_final(&st, next_key);
        blake2s_init_param(pool, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
        if (lock) spin_unlock_irqrestore(lock, irq);
    }
    memzero_explicit(next_key, sizeof(next_key));
    // From here only local state is used, so the output digest is computed with the lock released
    // and interrupts are held off for less time.
    block.counter = 1;
    // The copied state was set up for a 32-byte digest. That length goes into the hash itself, so
    // for any other len the state is rebuilt with the same key and seed words.
    if (len != sizeof(next_key)) {
        // Another output length is another parameter block.
        blake2s_init_param(&out_st, len, seed, sizeof(seed));
        blake2s_update(&out_st, (const u8*)block.seed, sizeof(block.seed));
    }
    blake2s_update(&out_st, (const u8*)&block.counter, sizeof(block.counter));
    blake2s_final(&out_st, (u8*)out);
    memzero_explicit(seed, sizeof(seed));
    memzero_explicit(&block, sizeof(block));
}

// len must be 1 to 32, the digest lengths BLAKE2s can give. Eight successive counter readings go
// in as the seed words beside the pool's own digest.
void pool_extract(void* out, size_t len) {
    u32 words[8];
    for (u32& w : words) w = cycle_counter_read();
    pool_extract_from(&input_pool.hash, &input_pool.lock, words, out, len);
}

// ---- the generator ----

unsigned long crng_reseed_interval_at(s64 uptime) {
    // Once the early phase is over the uptime no longer matters.
    if (!READ_ONCE(early_reseed)) return kCrngReseedInterval;
    if (uptime > 119) {
        WRITE_ONCE(early_reseed, false);
        return kCrngReseedInterval;
    }
    // About half the uptime, and at least one second. Uptimes of 0 to 3 seconds give one second,
    // 60 gives 30 and 119 gives 59; from 120 on it is the fixed minute. The generator is thus
    // re-keyed often while the first entropy arrives.
    unsigned long interval = (unsigned long)(uptime / 2) * HZ;
    return interval < HZ ? HZ : interval;
}

unsigned long crng_reseed_interval() { return crng_reseed_interval_at(ktime_get_seconds()); }

void crng_rekey() {
    u8 key[kKeySize];
    // The work calls crng_rekey again, so each run queues the next. While the workqueue does not
    // exist yet nothing is queued, and the cycle starts with the first call made after that.
    if (system_unbound_wq) {
        works_init();
        queue_delayed_work(system_unbound_wq, &next_reseed, crng_reseed_interval());
    }
    // Extracted into a local buffer first, so that base_crng.lock is held only for the copy.
    pool_extract(key, sizeof(key));
    {
        spinlock_irqsave_guard g(&base_crng.lock);
        memcpy(base_crng.key, key, sizeof(key));
        u32 next = base_crng.generation + 1;
        // The all-ones value is kept for a cpu_crng that has never been filled. After 0xfffffffe
        // the count therefore goes to 0; otherwise that unused copy would look current.
        if (next == ~0u) next = 0;
        WRITE_ONCE(base_crng.generation, next);
        // Raised last, with the new key already in place and the lock still held. This is the only
        // place that sets CRNG_READY, so any call of crng_rekey makes the generator ready.
        if (!crng_ready()) WRITE_ONCE(crng_state_level, CRNG_READY);
    }
    memzero_explicit(key, sizeof(key));
}

namespace {
void crng_rekey_work(work_item*) { crng_rekey(); }

void chacha_from_key(chacha_state* st, const u8 key[kKeySize]) {
    u32 words[8];
    static const u8 zero_iv[16] = {};
    // The key is a byte array with no promised alignment, and ChaCha takes its words in
    // little-endian order.
    for (int i = 0; i < 8; i++) words[i] = get_unaligned_le32(key + 4 * i);
    chacha_init(st, words, zero_iv);
    memzero_explicit(words, sizeof(words));
}

// One block with the 64-bit counter of words 12-13.
void chacha_block_carry(chacha_state* st, u8 out[CHACHA_BLOCK_SIZE]) {
    chacha_keystream_block(st, out, 20);
    // Word 12 is zero after a block only when it wrapped from 0xffffffff, so the carry goes into
    // word 13.
    if (!st->x[12]) st->x[13]++;
}
}  // namespace

// One 64-byte block is split: bytes 0 to 31 replace the key and up to 32 of the rest go to the
// caller. The old key is gone before any output is used, so a later copy of the key cannot
// reproduce it. st stays keyed with the old key and past its first block, ready for the caller to
// draw more. The caller must hold whatever guards key.
void crng_key_erase_and_fill(u8 key[kKeySize], chacha_state* st, u8* out, size_t n) {
    u8 block[CHACHA_BLOCK_SIZE];
    BUG_ON(n > kKeySize);
    chacha_from_key(st, key);
    chacha_block_carry(st, block);
    memcpy(key, block, kKeySize);
    memcpy(out, block + kKeySize, n);
    memzero_explicit(block, sizeof(block));
}

void crng_state_derive(chacha_state* st, u8* out, size_t n) {
    BUG_ON(n > kKeySize);
    // Until the generator is ready every request goes to the base key under its lock, without the
    // processor's copy. The level is tested again inside because a re-key may finish while the
    // lock is awaited; the request then takes the normal path below.
    if (!crng_ready()) {
        spinlock_irqsave_guard g(&base_crng.lock);
        if (!crng_ready()) {
            // An empty generator has no key worth keeping, so each request draws a new one from
            // the pool. The pool's lock is taken inside base_crng.lock here, so code holding the
            // pool's lock must never take base_crng.lock.
            if (crng_state_level == CRNG_EMPTY) pool_extract(base_crng.key, sizeof(base_crng.key));
            crng_key_erase_and_fill(base_crng.key, st, out, n);
            return;
        }
    }
    // cpu_crng has no lock of its own. Interrupt handlers may ask for random bytes too, so
    // interrupts stay off from the generation test until the key has been replaced.
    irq_save_guard g;
    if (cpu_crng.generation != READ_ONCE(base_crng.generation)) {
        spinlock_guard b(&base_crng.lock);
        // The processor's key is the second half of a base block whose first half overwrites the
        // base key, so the two keys always differ. st is only scratch here and is set up again by
        // the next call.
        crng_key_erase_and_fill(base_crng.key, st, cpu_crng.key, sizeof(cpu_crng.key));
        cpu_crng.generation = base_crng.generation;
    }
    crng_key_erase_and_fill(cpu_crng.key, st, out, n);
}

extern "C" void get_random_bytes(void* buf, size_t len) {
    if (!len) return;
    u8* p = (u8*)buf;
    chacha_state st;
    // 100 bytes are made of 32 that come with the derived state, one whole block of 64 written
    // straight to the buffer, and 4 cut from a temporary block. Requests of up to 32 bytes need no
    // further block.
    size_t first = len < kKeySize ? len : kKeySize;
    crng_state_derive(&st, p, first);
    p += first;
    len -= first;
    while (len) {
        if (len < CHACHA_BLOCK_SIZE) {
            // A partial block goes through a local buffer so that nothing is written past the
            // caller's end; the unused keystream is wiped.
            u8 tmp[CHACHA_BLOCK_SIZE];
            chacha_block_carry(&st, tmp);
            memcpy(p, tmp, len);
            memzero_explicit(tmp, sizeof(tmp));
            break;
        }
        chacha_block_carry(&st, p);
        p += CHACHA_BLOCK_SIZE;
        len -= CHACHA_BLOCK_SIZE;
    }
    memzero_explicit(&st, sizeof(st));
}

// Small values come from a batch of generator output, refilled when used
// up or when the generator was re-keyed since.
namespace {
template <typename T>
struct batch {
    union {
        T values[kBatchBytes / sizeof(T)];
        u8 bytes[kBatchBytes];
    };
    u32 generation;
    // The all-ones start is beyond every count, so the first use refills.
    unsigned position = ~0u;
};

template <typename T>
T batch_value(batch<T>* b) {
    // No batch is kept before the generator is ready; values made from an early key would
    // otherwise be handed out later.
    if (!crng_ready()) {
        T v;
        get_random_bytes(&v, sizeof(v));
        return v;
    }
    // Test, refill and take must be one step. An interrupt in between could draw from the same
    // batch and return the same value twice.
    irq_save_guard g;
    constexpr unsigned count = kBatchBytes / sizeof(T);
    // Read before the refill. If a re-key comes in while the bytes are made, the batch is stored
    // with the older number and the next call discards it.
    u32 gen = READ_ONCE(base_crng.generation);
    if (b->position >= count || b->generation != gen) {
        get_random_bytes(b->bytes, sizeof(b->bytes));
        b->generation = gen;
        b->position = 0;
    }
    T v = b->values[b->position];
    // A value that was handed out is cleared, so it cannot be read from the batch afterwards.
    b->values[b->position] = 0;
    b->position++;
    return v;
}

// Constant initialisation puts the all-ones position in place before any code runs, so a draw
// during early start-up cannot find a batch that looks filled.
constinit batch<u8> batch_u8{};
constinit batch<u16> batch_u16{};
constinit batch<u32> batch_u32{};
constinit batch<u64> batch_u64{};
}  // namespace

extern "C" {
u8 get_random_u8() { return batch_value(&batch_u8); }
u16 get_random_u16() { return batch_value(&batch_u16); }
u32 get_random_u32() { return batch_value(&batch_u32); }
u64 get_random_u64() { return batch_value(&batch_u64); }

u32 __get_random_u32_below(u32 ceil) {
    u32 r = get_random_u32();
    // A ceil of 0 stands for the full 32-bit range.
    if (!ceil) return r;
    // The high word of the product is the result, from 0 to ceil - 1, and the low word shows
    // whether this draw falls in the uneven remainder. For ceil 6 the bound is 2^32 mod 6 = 4, so
    // products with a low word of 0 to 3 are drawn again and the six results stay equally likely.
    u64 mult = (u64)ceil * r;
    // The bound is below ceil, so a low word of ceil or more can be accepted without the division.
    if ((u32)mult < ceil) {
        u32 bound = (0u - ceil) % ceil;
        while ((u32)mult < bound) mult = (u64)ceil * get_random_u32();
    }
    return (u32)(mult >> 32);
}
}

unsigned batch_u32_position() { return batch_u32.position; }

#ifdef CONFIG_KTEST
void (*random_secret_race)(u32* secret);
#endif

// Callers race on the first draw (a connect preempted in the generator, a
// segment in a bottom half): the first value installed stays, and every
// caller hashes with it.
extern "C" u32 get_random_secret_once(u32* secret) {
    u32 v = __atomic_load_n(secret, __ATOMIC_ACQUIRE);
    if (v) return v;
    // Zero marks a secret not made yet, so the low bit is forced on at the cost of one random bit.
    u32 fresh = get_random_u32() | 1;
#ifdef CONFIG_KTEST
    if (random_secret_race) random_secret_race(secret);
#endif
    // When the exchange fails it stores the value already installed in this variable, which is
    // then what the caller gets.
    u32 none = 0;
    if (__atomic_compare_exchange_n(secret, &none, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return fresh;
    return none;
}

// ---- crediting ----

void entropy_credit(unsigned bits) {
    if (!bits) return;
    // Capping first keeps the sum below from overflowing: it is at most 256 + 256.
    if (bits > kPoolReadyBits) bits = kPoolReadyBits;
    unsigned orig = READ_ONCE(input_pool.credited_bits), next;
    // A failed exchange reloads orig, so concurrent credits are added up and none is lost. The
    // total stops at 256.
    do {
        next = orig + bits < kPoolReadyBits ? orig + bits : kPoolReadyBits;
    } while (!__atomic_compare_exchange_n(&input_pool.credited_bits, &orig, next, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    // Only the caller whose exchange took the count from below 256 to 256 goes on, so the steps
    // for becoming ready run once. From 100, a credit of 200 takes the ready branch directly and a
    // credit of 30 takes the early one.
    if (orig >= kPoolReadyBits) return;
    if (next >= kPoolReadyBits) {
        // Must come before the notifiers and wake-ups: it raises the level to CRNG_READY, and
        // woken waiters that still found it lower would go back to sleep.
        crng_rekey();
        if (system_unbound_wq) {
            works_init();
            queue_work(system_unbound_wq, &rng_ready_work);
        }
        {
            spinlock_irqsave_guard g(&random_ready_chain_lock);
            raw_notifier_invoke(&random_ready_chain, 0, nullptr);
        }
        wake_up_interruptible(&crng_init_wait);
        kill_fasync(&fasync, SIGPOLL, POLL_IN);
        printk(KERN_NOTICE "random: crng init done\n");
        int missed = atomic_xchg(&urandom_warnings_missed, 0);
        if (missed) printk(KERN_NOTICE "random: %d urandom warning(s) missed due to ratelimiting\n", missed);
    } else if (orig < kPoolEarlyBits && next >= kPoolEarlyBits) {
        spinlock_irqsave_guard g(&base_crng.lock);
        // Tested under the lock because another caller may have made the generator ready
        // meanwhile, and the level must not drop back to early.
        if (crng_state_level == CRNG_EMPTY) {
            pool_extract(base_crng.key, sizeof(base_crng.key));
            WRITE_ONCE(crng_state_level, CRNG_EARLY);
        }
    }
}

unsigned entropy_credited() { return READ_ONCE(input_pool.credited_bits); }

extern "C" int wait_for_random_bytes() {
    if (crng_ready()) return 0;
    // Jitter entropy returns once ready, on a signal, or at once when the
    // time base is too coarse to give any.
    jitter_entropy_collect();
    // Returns at once if the jitter made the generator ready. Otherwise it sleeps until
    // entropy_credit wakes the queue, or returns an error when a signal arrives.
    return wait_event_interruptible(crng_init_wait, crng_ready());
}

extern "C" int run_when_rng_ready(notifier_entry* nb) {
    if (crng_ready()) return nb->notifier_call(nb, 0, nullptr);
    // The level is raised before the chain is run under this lock. An entry added here while the
    // level is still low is therefore found by that run, and none is missed. Callbacks can run
    // with this lock held and interrupts off, so they must not sleep.
    spinlock_irqsave_guard g(&random_ready_chain_lock);
    if (crng_ready()) {
        // Became ready meanwhile: the chain has already run.
        return nb->notifier_call(nb, 0, nullptr);
    }
    return raw_notifier_add(&random_ready_chain, nb);
}

// ---- entropy inputs ----

extern "C" void random_mix_device_data(const void* buf, size_t len) {
    u32 stamp = cycle_counter_read();
    // The time stamp goes in together with the data, so even an empty buffer adds something.
    // Nothing is credited.
    spinlock_irqsave_guard g(&input_pool.lock);
    blake2s_update(&input_pool.hash, (const u8*)&stamp, sizeof(stamp));
    blake2s_update(&input_pool.hash, (const u8*)buf, len);
}

namespace {

struct fast_pool_t {
    u32 pool[4];
    unsigned long last;
    // Events since the last mix, with the top bit set while a mix is scheduled. timing_entropy_add
    // also adds to it, in units of 64 per bit.
    unsigned count;
    wheel_timer mix;
};
constexpr unsigned kMixScheduled = 1u << 31;

// s must be 1 to 31, since a shift by 32 is undefined. The callers pass constants from 5 to 16.
u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// The HalfSipHash round. Each step can be undone, so stirring loses nothing already in the pool.
void sip_round(u32 s[4]) {
    s[0] += s[1]; s[1] = rol32(s[1], 5); s[1] ^= s[0]; s[0] = rol32(s[0], 16);
    s[2] += s[3]; s[3] = rol32(s[3], 8); s[3] ^= s[2];
    s[0] += s[3]; s[3] = rol32(s[3], 7); s[3] ^= s[0];
    s[2] += s[1]; s[1] = rol32(s[1], 13); s[1] ^= s[2]; s[2] = rol32(s[2], 16);
}

// Each word is XORed in before a round and again after it, the way SipHash takes in its message.
// There is no lock here because the pool is fed in interrupt context.
void fast_mix(u32 pool[4], u32 a, u32 b) {
    pool[3] ^= a;
    sip_round(pool);
    pool[0] ^= a;
    pool[3] ^= b;
    sip_round(pool);
    pool[0] ^= b;
}

void mix_interrupt_randomness(wheel_timer* t);

fast_pool_t irq_randomness = {.pool = {}, .last = 0, .count = 0, .mix = {}};
bool irq_mix_ready;

void mix_interrupt_randomness(wheel_timer* t) {
    fast_pool_t* fp = container_of(t, fast_pool_t, mix);
    u32 pool[2];
    unsigned count;
    {
        // An interrupt arriving during the copy would change the pool and the count between the
        // reads.
        irq_save_guard g;
        pool[0] = fp->pool[0];
        pool[1] = fp->pool[1];
        count = fp->count;
        // This also clears kMixScheduled, which lets irq_entropy_add schedule the next mix.
        fp->count = 0;
        fp->last = jiffies;
    }
    pool_mix_in(pool, sizeof(pool));
    if (!crng_ready()) {
        // 64 events earn one bit, with a floor of 1 and a ceiling of 64: 1024 events give 16 bits
        // and 10 events give 1. The mask drops the scheduled flag.
        unsigned bits = (count & 0xffff) / 64;
        entropy_credit(bits < 1 ? 1 : bits > 64 ? 64 : bits);
    }
    memzero_explicit(pool, sizeof(pool));
}

}  // namespace

extern "C" void irq_entropy_add(int irq) {
    fast_pool_t* fp = &irq_randomness;
    register_frame* regs = irq_regs;
    // With no interrupted frame at hand, the return address takes the place of the instruction
    // pointer.
    u32 ip = regs ? (u32)regs->nip : (u32)(unsigned long)__builtin_return_address(0);
    fast_mix(fp->pool, cycle_counter_read(), __builtin_bswap32((u32)irq) ^ ip);
    unsigned new_count = ++fp->count;
    if (new_count & kMixScheduled) return;
    // A mix waits for 1024 events or for more than a second since the last one, whichever comes
    // first. The unsigned difference stays right when jiffies wraps.
    if (new_count < 1024 && jiffies - fp->last <= HZ) return;
    // Set before the timer starts; until the mix clears it, later interrupts only stir the fast
    // pool and count.
    fp->count |= kMixScheduled;
    if (!irq_mix_ready) {
        timer_setup(&fp->mix, mix_interrupt_randomness, 0);
        irq_mix_ready = true;
    }
    if (!timer_pending(&fp->mix)) {
        fp->mix.expires = jiffies;
        timer_start_on_cpu(&fp->mix, 0);
    }
}

void timing_entropy_add(timer_rand_state* state, unsigned num) {
    u32 stamp = cycle_counter_read();
    unsigned long now = jiffies;
    // In a hard interrupt the words go to the fast pool, which needs neither the input pool's lock
    // nor a hash.
    if (in_hardirq()) {
        fast_mix(irq_randomness.pool, stamp, num);
    } else {
        spinlock_irqsave_guard g(&input_pool.lock);
        blake2s_update(&input_pool.hash, (const u8*)&stamp, sizeof(stamp));
        blake2s_update(&input_pool.hash, (const u8*)&num, sizeof(num));
    }
    if (crng_ready()) return;
    // First, second and third differences of the event times; the smallest decides the credit.
    // Events exactly 100 ticks apart soon have a second difference of 0 and earn nothing, however
    // long the gap.
    long delta = (long)(now - state->prev_stamp);
    state->prev_stamp = now;
    long delta2 = delta - state->prev_delta;
    state->prev_delta = delta;
    long delta3 = delta2 - state->prev_delta2;
    state->prev_delta2 = delta2;
    auto mag = [](long v) { return (unsigned long)(v < 0 ? -v : v); };
    unsigned long m = mag(delta);
    if (mag(delta2) < m) m = mag(delta2);
    if (mag(delta3) < m) m = mag(delta3);
    // The bit length of half the smallest difference: 9 gives 4 and so 3 bits. The test is needed
    // because __builtin_clz is undefined for 0.
    unsigned bits = m >> 1 ? 32 - __builtin_clz((u32)(m >> 1)) : 0;
    if (bits > 11) bits = 11;
    if (in_hardirq()) {
        // Converted to the 64 events per bit that mix_interrupt_randomness divides by. 3 bits add
        // 191, and one event counted by irq_entropy_add makes that 192, which is 3 bits again.
        unsigned add = bits * 64 > 1 ? bits * 64 - 1 : 0;
        irq_randomness.count += add;
    } else {
        entropy_credit(bits);
    }
}

namespace {
timer_rand_state input_timer_state = {(unsigned long)-300000L, 0, 0};
unsigned last_input_value;
}  // namespace

extern "C" void input_event_entropy_add(unsigned type, unsigned code, unsigned value) {
    // A repeated value, as from a key held down, is neither mixed nor credited.
    if (value == last_input_value) return;
    last_input_value = value;
    timing_entropy_add(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

extern "C" timer_rand_state* disk_entropy_state_init() {
    timer_rand_state* s = (timer_rand_state*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (s) s->prev_stamp = (unsigned long)-300000L;
    return s;
}

extern "C" void disk_entropy_add(timer_rand_state* state, u32 devnum) {
    // A null state, which disk_entropy_state_init returns when memory runs out, drops the event.
    if (state) timing_entropy_add(state, 0x100 + devnum);
}

extern "C" void hwrng_entropy_add(const void* buf, size_t len, size_t entropy, bool sleep_after) {
    pool_mix_in(buf, len);
    // entropy is in bits. Once the generator is ready the data is still mixed but no longer
    // credited.
    if (!crng_ready()) entropy_credit((unsigned)entropy);
    // Slows the feeding thread to one round per reseed interval when more input is not urgent or
    // the source earned nothing. Before that it returns at once so that the pool fills quickly,
    // and a thread told to stop does not sleep.
    if (sleep_after && !kthread_should_stop() && (crng_ready() || !entropy))
        schedule_timeout_interruptible((long)crng_reseed_interval());
}

extern "C" void boot_seed_entropy_add(const void* buf, size_t len) {
    pool_mix_in(buf, len);
    // Full credit of 8 bits a byte, so a 32-byte seed makes the generator ready by itself.
    if (trust_bootloader && !crng_ready()) entropy_credit((unsigned)(len * 8));
}

// ---- jitter entropy ----

namespace {
struct jitter_timer {
    wheel_timer timer;
    unsigned long samples_per_bit;
    u32 last;
    unsigned samples;
};

void jitter_tick(wheel_timer* t) {
    jitter_timer* jt = container_of(t, jitter_timer, timer);
    u32 stamp = cycle_counter_read();
    pool_mix_in(&stamp, sizeof(stamp));
    // One bit is credited for each samples_per_bit ticks, so a counter that changes less often has
    // to run longer.
    if (++jt->samples % jt->samples_per_bit == 0) entropy_credit(1);
}
}  // namespace

void jitter_entropy_collect() {
#ifdef CONFIG_KTEST
    if (random_test_no_jitter) return;
#endif
    jitter_timer jt = {};
    unsigned changes = 0;
    u32 prev = cycle_counter_read();
    for (int i = 0; i < 8191; i++) {
        u32 now = cycle_counter_read();
        if (now != prev) changes++;
        prev = now;
    }
    // Estimates how many samples hold one bit from how often neighbouring readings differ. If all
    // 8191 differ the result is 16383 / 8192 = 1; with 200 changes it is 41; with none it is 8192,
    // above the limit of 66, and the function gives up.
    jt.samples_per_bit = (8192 + changes) / (changes + 1);
    if (jt.samples_per_bit > 1000 / 15) return;
    timer_setup(&jt.timer, jitter_tick, 0);
    jt.last = cycle_counter_read();
    while (!crng_ready() && !signal_pending(current)) {
        // The timer is started again whenever it has run. The entropy comes from the varying
        // moment at which the tick lands between this loop's own readings and the work of the
        // scheduler.
        if (!timer_pending(&jt.timer)) {
            jt.timer.expires = jiffies;
            timer_start_on_cpu(&jt.timer, 0);
        }
        pool_mix_in(&jt.last, sizeof(jt.last));
        schedule();
        jt.last = cycle_counter_read();
    }
    pool_mix_in(&jt.last, sizeof(jt.last));
    // jt lives on this stack, so a running tick must finish before the function returns.
    timer_delete_sync(&jt.timer);
}

// ---- start-up ----

void rng_boot_init_early(const char* cmdline) {
    // No processor random sources on this console: the trust figure of
    // 512 bits loses 32 for each of the 16 missing words.
    unsigned trust = 512 - 16 * 32;
    new_utsname* u = utsname();
    pool_mix_in(u, sizeof(*u));
    if (cmdline) pool_mix_in(cmdline, strlen(cmdline));
    // If the credit was already complete, the key in use predates the text just mixed; re-keying
    // brings that text into the output.
    if (crng_ready())
        crng_rekey();
    else if (trust_cpu)
        entropy_credit(trust);
}

void rng_boot_init() {
    s64 now = ktime_get_real();
    u32 stamp = cycle_counter_read();
    pool_mix_in(&now, sizeof(now));
    pool_mix_in(&stamp, sizeof(stamp));
    random_mix_device_data(nullptr, 0);
    if (crng_ready()) {
        // When readiness came before the workqueue existed, entropy_credit could not queue
        // rng_ready_switch, so the key is turned on here.
        static_branch_enable(&crng_is_ready);
        crng_rekey();
    }
    if (!stamp)
        printk(KERN_WARNING "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

// ---- user output and input ----

long random_bytes_to_user(iov_iter* iter) {
    // An empty read is settled here, so that a total of 0 at the end can only mean a fault.
    if (!iov_iter_count(iter)) return 0;
    chacha_state st;
    u8 block[CHACHA_BLOCK_SIZE];
    // The 32 fresh bytes go over the state's key words, which are not
    // used again.
    crng_state_derive(&st, (u8*)&st.x[4], kKeySize);
    size_t ret = 0;
    // Up to 32 bytes are answered with the fresh bytes themselves. For a longer read they serve as
    // the key of a private stream: 100 bytes come as one block of 64 and one piece of 36.
    if (iov_iter_count(iter) <= kKeySize) {
        ret = _copy_to_iter(&st.x[4], iov_iter_count(iter), iter);
        goto out;
    }
    for (;;) {
        chacha_block_carry(&st, block);
        size_t want = iov_iter_count(iter) < sizeof(block) ? iov_iter_count(iter) : sizeof(block);
        size_t copied = _copy_to_iter(block, want, iter);
        ret += copied;
        // A short copy means the user's memory faulted. What was delivered before still counts as
        // the result.
        if (!iov_iter_count(iter) || copied != sizeof(block)) break;
        // Signals are looked at only after each full 4096 bytes, and after the test for the end,
        // so a read of up to 4096 bytes is never cut short by one.
        if (ret % 4096 == 0) {
            if (signal_pending(current)) break;
            cond_resched();
        }
    }
    memzero_explicit(block, sizeof(block));
out:
    memzero_explicit(&st, sizeof(st));
    return ret ? (long)ret : -EFAULT;
}

long pool_write_from_user(iov_iter* iter) {
    u8 block[BLAKE2S_BLOCK_SIZE];
    size_t ret = 0;
    while (iov_iter_count(iter)) {
        size_t want = iov_iter_count(iter) < sizeof(block) ? iov_iter_count(iter) : sizeof(block);
        size_t copied = _copy_from_iter(block, want, iter);
        ret += copied;
        // Only the bytes that arrived are mixed, and the data earns no credit here; the ioctl that
        // credits does so separately.
        pool_mix_in(block, copied);
        if (!iov_iter_count(iter) || copied != sizeof(block)) break;
        if (ret % 4096 == 0) {
            if (signal_pending(current)) break;
            cond_resched();
        }
    }
    memzero_explicit(block, sizeof(block));
    return ret ? (long)ret : -EFAULT;
}

void urandom_warnings_reset(int left) {
    urandom_warnings_left = left;
    atomic_set(&urandom_warnings_missed, 0);
    ratelimit_state_init(&urandom_warning, HZ, 3);
}
int urandom_warnings_missed_count() { return atomic_read(&urandom_warnings_missed); }

long urandom_read_iter(io_cb*, iov_iter* iter) {
    // Tries to make the generator ready first, but the read goes on even if that fails.
    if (!crng_ready()) jitter_entropy_collect();
    if (!crng_ready()) {
        // Once the allowance of printed warnings is used up, further reads are only counted, and
        // entropy_credit reports the number when the generator becomes ready. ratelimit_disable
        // prints them all.
        if (!ratelimit_disable && urandom_warnings_left <= 0) {
            atomic_add(1, &urandom_warnings_missed);
        } else if (ratelimit_disable || __ratelimit(&urandom_warning)) {
            urandom_warnings_left--;
            printk(KERN_NOTICE "random: %s: uninitialized urandom read (%zu bytes read)\n", current->comm,
                   iov_iter_count(iter));
        }
    }
    return random_bytes_to_user(iter);
}

namespace {

long random_read_iter(io_cb* cb, iov_iter* iter) {
    if (!crng_ready()) {
        // Checked before wait_for_random_bytes, because the jitter loop in there takes time even
        // when it does not sleep.
        if ((cb->ki_flags & IOF_NOWAIT) || (cb->ki_filp->open_flags & O_NONBLOCK)) return -EAGAIN;
        int ret = wait_for_random_bytes();
        if (ret) return ret;
    }
    return random_bytes_to_user(iter);
}

u32 random_poll(file* f, poll_table* pt) {
    // The waiter is registered before the level is tested, so a change between the two still wakes
    // it.
    poll_wait(f, &crng_init_wait, pt);
    return crng_ready() ? 0x41 : 0x104;
}

long random_write_iter(io_cb*, iov_iter* iter) { return pool_write_from_user(iter); }

long random_ioctl(file*, unsigned cmd, user_ptr<void> arg) {
    user_ptr<int> p = user_ptr_cast<int>(arg);
    int ent, size;
    switch (cmd) {
    case 0x40045200: {  // the credited bits
        ent = (int)READ_ONCE(input_pool.credited_bits);
        return copy_to_user(p, &ent, sizeof(ent)) ? -EFAULT : 0;
    }
    case 0x80045201:  // credit
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (copy_from_user(&ent, p, sizeof(ent))) return -EFAULT;
        if (ent < 0) return -EINVAL;
        if (!crng_ready()) entropy_credit((unsigned)ent);
        return 0;
    // The user passes two ints, the bits to credit and the byte count, followed directly by the
    // data.
    case 0x80085203: {  // mix a buffer and credit
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (copy_from_user(&ent, p, sizeof(ent))) return -EFAULT;
        if (ent < 0) return -EINVAL;
        if (copy_from_user(&size, p + 1, sizeof(size))) return -EFAULT;
        iov_iter it;
        int err = import_ubuf(ITER_SOURCE, user_ptr_cast<void>(p + 2), (size_t)(unsigned)size, &it);
        if (err) return err;
        long ret = pool_write_from_user(&it);
        if (ret < 0) return ret;
        // No credit is given unless the whole buffer was read; the part that arrived stays mixed
        // in.
        if ((size_t)ret < (size_t)(unsigned)size) return -EFAULT;
        if (!crng_ready()) entropy_credit((unsigned)ent);
        return 0;
    }
    case 0x20005204:
    case 0x20005206:  // kept for old tools: nothing to clear
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    case 0x20005207:  // reseed now
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        // crng_rekey would mark the generator ready whatever the credit, so a reseed is refused
        // until the credit has got it there.
        if (!crng_ready()) return -ENODATA;
        crng_rekey();
        return 0;
    default: return -EINVAL;
    }
}

int random_fasync(int fd, file* f, int on) { return fasync_helper(fd, f, on, &fasync); }

}  // namespace

const file_ops random_fops = {
    .seek = noop_llseek,
    .read_iter = random_read_iter,
    .write_iter = random_write_iter,
    .poll = random_poll,
    .ioctl = random_ioctl,
    .fasync = random_fasync,
};

// Differs from random_fops in a read that goes on without readiness and in having no poll. Writes
// and ioctls reach the same pool.
const file_ops urandom_fops = {
    .seek = noop_llseek,
    .read_iter = urandom_read_iter,
    .write_iter = random_write_iter,
    .ioctl = random_ioctl,
    .fasync = random_fasync,
};

#ifdef CONFIG_KTEST
bool random_test_no_jitter;

void random_test_reset() {
    {
        // The interrupts' fast pool starts over too: no events since a mix now.
        irq_save_guard irqs;
        // A mix already scheduled is left alone, as its timer clears the count itself.
        if (!(irq_randomness.count & kMixScheduled)) {
            irq_randomness.count = 0;
            irq_randomness.last = jiffies;
        }
    }
    spinlock_irqsave_guard g(&base_crng.lock);
    WRITE_ONCE(input_pool.credited_bits, 0);
    WRITE_ONCE(crng_state_level, CRNG_EMPTY);
    WRITE_ONCE(early_reseed, true);
}
#endif

// ---- getrandom ----

extern "C" long sys_getrandom(user_ptr<void> ubuf, size_t len, unsigned flags) {
    constexpr unsigned kNonblock = 1, kRandom = 2, kInsecure = 4;
    // Rejects unknown bits, and kRandom together with kInsecure. Apart from this test kRandom
    // changes nothing.
    if ((flags & ~(kNonblock | kRandom | kInsecure)) || (flags & (kRandom | kInsecure)) == (kRandom | kInsecure))
        return -EINVAL;
    if (len > MAX_RW_COUNT) len = MAX_RW_COUNT;
    // kInsecure skips the wait and takes whatever the generator gives before it is ready.
    if (!crng_ready() && !(flags & kInsecure)) {
        if (flags & kNonblock) return -EAGAIN;
        int ret = wait_for_random_bytes();
        if (ret) return ret;
    }
    iov_iter it;
    int err = import_ubuf(ITER_DEST, ubuf, len, &it);
    if (err) return err;
    return random_bytes_to_user(&it);
}

extern "C" long sys_getrandom_entry(register_frame* regs) {
    // The three arguments come in registers r3 to r5, as the PowerPC calling convention passes
    // them.
    return sys_getrandom(user_ptr_from_addr<void>(regs->gpr[3]), (size_t)regs->gpr[4], (unsigned)regs->gpr[5]);
}

// ---- sysctls ----

namespace {

int sysctl_poolsize = kPoolReadyBits;
int sysctl_random_write_wakeup_bits = kPoolReadyBits;
int sysctl_random_min_urandom_seed = kCrngReseedInterval / HZ;

// "boot_id" is made once; "uuid" is fresh on every read.
int proc_do_uuid(const ctl_table* table, int write, void* buf, size_t* lenp, s64* ppos) {
    static u8 boot_id[16];
    static bool boot_id_made;
    static DEFINE_SPINLOCK(boot_id_lock);
    if (write) return -EPERM;
    u8 fresh[16];
    u8* uuid = fresh;
    // data is only a flag and is never followed: random_table sets it to 1 for boot_id and null
    // for uuid.
    if (table->data) {
        uuid = boot_id;
        // Keeps two first readers from making different ids. Once made the id no longer changes,
        // so it is formatted below without the lock.
        spinlock_guard g(&boot_id_lock);
        if (!boot_id_made) {
            generate_random_uuid(boot_id);
            boot_id_made = true;
        }
    } else {
        generate_random_uuid(fresh);
    }
    // 36 characters of text and the terminating zero.
    char text[37];
    snprintf(text, sizeof(text), "%pU", uuid);
    ctl_table fake = {.procname = table->procname, .data = text, .maxlen = sizeof(text), .mode = table->mode};
    return proc_dostring(&fake, 0, buf, lenp, ppos);
}

int proc_do_entropy(const ctl_table* table, int write, void* buf, size_t* lenp, s64* ppos) {
    int count = (int)READ_ONCE(input_pool.credited_bits);
    ctl_table fake = {.procname = table->procname, .data = &count, .maxlen = sizeof(count), .mode = table->mode};
    return proc_dointvec(&fake, write, buf, lenp, ppos);
}

// Accepted and ignored: the generator needs no tuning.
int proc_do_ignored(const ctl_table* table, int write, void* buf, size_t* lenp, s64* ppos) {
    // A write lands in this local copy and is dropped, so reads keep showing the built-in values,
    // 256 and 60.
    int value = *(int*)table->data;
    ctl_table fake = {.procname = table->procname, .data = &value, .maxlen = sizeof(value), .mode = table->mode};
    return proc_dointvec(&fake, write, buf, lenp, ppos);
}

}  // namespace

const ctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444, .handler = proc_dointvec},
    {.procname = "entropy_avail", .data = nullptr, .maxlen = sizeof(int), .mode = 0444, .handler = proc_do_entropy},
    {.procname = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_do_ignored},
    {.procname = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed, .maxlen = sizeof(int),
     .mode = 0644, .handler = proc_do_ignored},
    {.procname = "boot_id", .data = (void*)1, .maxlen = 0, .mode = 0444, .handler = proc_do_uuid},
    {.procname = "uuid", .data = nullptr, .maxlen = 0, .mode = 0444, .handler = proc_do_uuid},
};
const unsigned random_table_size = sizeof(random_table) / sizeof(random_table[0]);

// ---- parameters ----

namespace {
// Sets the flag that rng_boot_init_early tests, so it has an effect only if the option is parsed
// before that call.
int trust_cpu_option(char* arg) { return kstrtobool(arg, &trust_cpu); }
// A seed that arrives before this option is parsed is credited under the default, which is true.
int trust_bootloader_option(char* arg) { return kstrtobool(arg, &trust_bootloader); }
}  // namespace
early_param("random.trust_cpu", trust_cpu_option);
early_param("random.trust_bootloader", trust_bootloader_option);
// The mode lets root change it at run time; urandom_read_iter looks at it on each read made before
// readiness.
module_param_named_prefix("random", ratelimit_disable, ratelimit_disable, bool, 0644);
