// The kernel's random-number generator: in-kernel output, the entropy
// inputs of drivers and interrupts, and the random devices.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct notifier_entry;
struct file_ops;

// Timing state of one entropy source (input events, each disk).
struct timer_rand_state {
    unsigned long prev_stamp;
    long prev_delta;
    long prev_delta2;
};

extern "C" {
void get_random_bytes(void* buf, size_t len);
u8 get_random_u8();
u16 get_random_u16();
u32 get_random_u32();
u64 get_random_u64();
// Uniform in 0..ceil-1; ceil 0 gives a full 32-bit value.
u32 __get_random_u32_below(u32 ceil);
// A nonzero secret drawn on first use and never changed after: the value
// in *secret once one is there, whoever drew it.
u32 get_random_secret_once(u32* secret);
#ifdef CONFIG_KTEST
// In-kernel tests: runs between a first draw of get_random_secret_once
// and its install, as a caller that preempted it would.
extern void (*random_secret_race)(u32* secret);
#endif
// Sleeps until the generator is seeded: 0, or -ERESTARTSYS on a signal.
int wait_for_random_bytes();
// Calls the notifier at once when the generator is seeded, else once it is.
int run_when_rng_ready(notifier_entry* nb);

void random_mix_device_data(const void* buf, size_t len);
void irq_entropy_add(int irq);
void input_event_entropy_add(unsigned type, unsigned code, unsigned value);
timer_rand_state* disk_entropy_state_init();
void disk_entropy_add(timer_rand_state* state, u32 devnum);
void hwrng_entropy_add(const void* buf, size_t len, size_t entropy, bool sleep_after);
void boot_seed_entropy_add(const void* buf, size_t len);
long sys_getrandom(user_ptr<void> ubuf, size_t len, unsigned flags);
}

// Start-up: before interrupts (with the command line), then after time.
void rng_boot_init_early(const char* cmdline);
void rng_boot_init();

extern const file_ops random_fops;
extern const file_ops urandom_fops;
