// Clock sources: free-running counters that timekeeping reads.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

// Describes a counter by its read hook, the mask of its valid bits and the mult and shift that
// scale its cycles. Registration takes a frequency with a scale, and clocksource_current points at
// one source.
struct module;

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80
#define CLOCK_SOURCE_NEEDS_FREQ 0x400
#define CLOCK_SOURCE_NEVER_CHOSEN 0x800

// Sets the low bits of a counter's width: 24 gives 0xffffff. Shifting a 64-bit value by 64 is
// undefined, so that width takes the all-ones branch. Masking the difference of two reads keeps it
// right across one wrap: for 8 bits, (5 - 250) & 0xff is 11.
#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

struct clocksource {
    u64 (*read)(clocksource* cs);
    u64 mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 max_adjust;
    u64 max_cycles;
    u64 max_sane_delta;
    const char* name;
    list_head link;
    u32 frequency_khz;
    int rating;
    int id_code;
    int vdso_mode;
    u32 flags;
    int (*enable_hook)(clocksource* cs);
    void (*disable_hook)(clocksource* cs);
    void (*suspend_hook)(clocksource* cs);
    void (*resume_hook)(clocksource* cs);
    module* owner_module;
};

extern "C" {
extern clocksource jiffies_clock;
extern clocksource* clocksource_current;
int clocksource_register_scaled(clocksource* cs, u32 scale, u32 freq);
void clock_mult_shift_compute(u32* mult, u32* shift, u32 from, u32 to, u32 max_seconds);
u64 clock_max_deferment_compute(u32 mult, u32 shift, u32 max_adjust, u64 mask, u64* max_cycles);
u64 clocksource_cycles_to_ns_safe(const clocksource* cs, u64 start, u64 end);
void clocksource_choose(bool skip_current);
int clocksource_unbind_one(clocksource* cs);
clocksource* jiffies_clock_default();
void clocksource_boot_finish();
int clocksource_override_setup(const char* value);
int clocksource_clock_setup(const char* value);
ssize_t clock_name_from_user(const char* buf, char* dest, size_t count);
ssize_t clocksource_current_store(const char* buf, size_t count);
ssize_t clocksource_unbind_store(const char* buf, size_t count);
ssize_t clocksource_available_show(char* buf);
ssize_t clocksource_current_show(char* buf);
}

// Scale 1 means the frequency is in plain hertz. As a u32 it stops at 4294967295, so a faster
// counter needs clocksource_register_scaled with a larger scale.
static inline int clocksource_register_hz(clocksource* cs, u32 hz) { return clocksource_register_scaled(cs, 1, hz); }
