// The clock-source registry, the choice of the timekeeping source and the
// conversion factors of counters.
#include <asm/irqflags.h>
#include <orvex/bug.h>
#include <orvex/clocksource.h>
#include <orvex/mutex.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/math64.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

namespace {
// The ring is kept in falling order of rating by registry_insert, so the first eligible entry is
// the best one. It starts out pointing at itself, which is the empty list.
list_head clocksource_registry = {&clocksource_registry, &clocksource_registry};
char clocksource_override_name[32];
// Stays false until clocksource_boot_finish. Before that, registration just sorts sources into the
// list and no switch takes place.
bool clocksource_boot_done;
bool jiffies_registered;

// Cut to 32 bits to agree with the clock's 32-bit mask, so a wrapped difference comes out right
// after masking.
u64 jiffies_read(clocksource*) { return (u32)jiffies; }
}

extern "C" {
clocksource* clocksource_current;
// The factors are fixed by hand: 256000000 >> 8 makes one jiffy 1000000 ns. Rating 1 puts it
// behind any source with a higher rating.
clocksource jiffies_clock = {
    .read = jiffies_read, .mask = 0xffffffff, .mult = 256000000u, .shift = 8,
    .name = "jiffies", .rating = 1,
};
}

// Finds the largest shift, and so the finest mult, for which max_seconds worth of cycles times
// mult still fits in 64 bits. For from = 24000000, to = 1000000000 and 600 seconds, the cycle
// count needs 2 bits above 32, so mult may use 30; the search stops at shift 24 with mult
// 699050667.
extern "C" void clock_mult_shift_compute(u32* mult, u32* shift, u32 from, u32 to, u32 max_seconds) {
    u64 tmp = ((u64)max_seconds * from) >> 32;
    u32 acc = 32;
    while (tmp) {
        tmp >>= 1;
        acc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        // Adding half the divisor rounds mult to the nearest value instead of down.
        tmp = ((u64)to << sft) + from / 2;
        tmp = div_u64(tmp, from);
        if ((tmp >> acc) == 0) break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

// Returns how long the counter may go unread, in nanoseconds. The cycle limit uses the largest
// adjusted mult so the product cannot overflow, while the time uses the smallest so it is not
// overstated; the result is then halved as a margin. max_adjust must not exceed mult, and their
// sum must fit in 32 bits.
extern "C" u64 clock_max_deferment_compute(u32 mult, u32 shift, u32 max_adjust, u64 mask, u64* max_cycles) {
    u64 cycles = div_u64(~0ULL, mult + max_adjust);
    if (cycles > mask) cycles = mask;
    *max_cycles = cycles;
    u64 max_ns = (cycles * (mult - max_adjust)) >> shift;
    return max_ns >> 1;
}

extern "C" u64 clocksource_cycles_to_ns_safe(const clocksource* cs, u64 start, u64 end) {
    // Masking makes a wrapped counter come out right: with a 32-bit mask, start 0xfffffff0 and end
    // 0x10 give 0x20.
    u64 delta = (end - start) & cs->mask;
    // A counter read slightly behind start looks like a delta close to the full mask; it counts as
    // no time passed.
    if (delta > cs->max_sane_delta) return 0;
    if (delta < cs->max_cycles) return (delta * cs->mult) >> cs->shift;
    // From max_cycles up the single product could overflow, so the upper and lower 32 bits are
    // converted apart and added. This needs a shift of at most 32.
    return (((delta & 0xffffffffULL) * cs->mult) >> cs->shift) + (((delta >> 32) * cs->mult) << (32 - cs->shift));
}

// Serialises registration, the choice of the source, unbinding, the boot
// options and the sysfs files.
DEFINE_MUTEX(clocksource_registry_lock);

static void clocksource_choose_locked(bool skip_current);

static void registry_insert(clocksource* cs) {
    list_head* pos = clocksource_registry.next;
    // Stops at the first lower rating, so among equals the earlier registration stays in front. If
    // none is lower, pos ends at the head and the entry goes last.
    for (; pos != &clocksource_registry; pos = pos->next)
        if (list_entry(pos, clocksource, link)->rating < cs->rating) break;
    list_add_tail(&cs->link, pos);
}

// Derives the factors and limits, files the source by rating and lets the choice run again. The
// true frequency is freq times scale, so a scale of 1000 means freq is in kHz. With freq 0 the
// caller's own mult and shift are kept. Bad fields are reset with a message and do not stop the
// registration.
extern "C" int clocksource_register_scaled(clocksource* cs, u32 scale, u32 freq) {
    mutex_guard g(&clocksource_registry_lock);
    if (cs->id_code > 6) {
        WARN_ON(1);
        cs->id_code = 0;
    }
    if (!freq && (cs->flags & CLOCK_SOURCE_NEEDS_FREQ)) {
        WARN_ON(1);
        cs->flags &= ~CLOCK_SOURCE_NEEDS_FREQ;
    }
    if (cs->vdso_mode > 1) {
        printk("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n", cs->name,
               cs->vdso_mode);
        cs->vdso_mode = 0;
    }
    if (freq) {
        // Seconds until the counter wraps, at least 1. Counters wider than 32 bits are held to
        // 600, since a longer span would cost mult precision.
        u64 sec = div_u64(div_u64(cs->mask, freq), scale);
        if (!sec) sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffULL) sec = 600;
        // Dividing the target and multiplying the span by scale keeps both in the same unit as
        // freq.
        clock_mult_shift_compute(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)(sec * scale));
        cs->frequency_khz = (u32)div_u64((u64)freq * scale, 1000);
    }
    cs->max_adjust = (u32)(((u64)cs->mult * 11) / 100);
    if (freq) {
        // Halving mult and dropping shift by one keeps the ratio while making room for the 11%
        // adjustment. A mult of 4000000000 plus 440000000 passes 32 bits; after one round
        // 2000000000 plus 220000000 fits.
        while ((u64)cs->mult + cs->max_adjust > 0xffffffffULL || cs->max_adjust > cs->mult) {
            cs->mult >>= 1;
            cs->shift--;
            cs->max_adjust = (u32)(((u64)cs->mult * 11) / 100);
        }
    } else if ((u64)cs->mult + cs->max_adjust > 0xffffffffULL) {
        WARN_ONCE(1, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    }
    cs->max_idle_ns = clock_max_deferment_compute(cs->mult, cs->shift, cs->max_adjust, cs->mask, &cs->max_cycles);
    // Seven eighths of the mask, by shifts that cannot overflow: a 32-bit mask gives 0xdffffffd.
    cs->max_sane_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
    printk(KERN_INFO "clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
           (unsigned long long)cs->mask, (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
    registry_insert(cs);
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    clocksource_choose_locked(false);
    return 0;
}

extern "C" void clocksource_choose(bool skip_current) {
    mutex_guard g(&clocksource_registry_lock);
    clocksource_choose_locked(skip_current);
}

// Takes the best-rated eligible source unless the override names another eligible one; an override
// that matches nothing is ignored. The caller holds clocksource_registry_lock.
static void clocksource_choose_locked(bool skip_current) {
    if (!clocksource_boot_done) return;
    clocksource* best = nullptr;
    clocksource* cs;
    list_for_each_entry(cs, &clocksource_registry, link) {
        if ((cs->flags & CLOCK_SOURCE_NEVER_CHOSEN) || (skip_current && cs == clocksource_current)) continue;
        best = cs;
        break;
    }
    if (!best) return;
    if (clocksource_override_name[0]) {
        list_for_each_entry(cs, &clocksource_registry, link) {
            if ((cs->flags & CLOCK_SOURCE_NEVER_CHOSEN) || (skip_current && cs == clocksource_current)) continue;
            if (!strcmp(cs->name, clocksource_override_name)) {
                best = cs;
                break;
            }
        }
    }
    // The current pointer moves only after timekeeping accepts the source, so a refused switch
    // leaves the old one recorded.
    if (best != clocksource_current && timekeeping_switch_clocksource(best) == 0) {
        printk(KERN_INFO "clocksource: Switched to clocksource %s\n", best->name);
        clocksource_current = best;
    }
}

static int clocksource_unbind_locked(clocksource* cs) {
    if (cs == clocksource_current) {
        // Skipping the current source also passes over an override that names it. If no
        // replacement takes over, the source is still in use and must stay listed.
        clocksource_choose_locked(true);
        if (cs == clocksource_current) return -EBUSY;
    }
    list_del_init(&cs->link);
    return 0;
}

extern "C" int clocksource_unbind_one(clocksource* cs) {
    mutex_guard g(&clocksource_registry_lock);
    return clocksource_unbind_locked(cs);
}

// Registers the jiffies clock on the first call. The flag keeps its node from being linked twice,
// which would corrupt the list. Registration takes the registry lock, so the caller must not hold
// it.
extern "C" clocksource* jiffies_clock_default() {
    if (!jiffies_registered) {
        jiffies_registered = true;
        clocksource_register_scaled(&jiffies_clock, 1, 0);
    }
    return &jiffies_clock;
}

extern "C" void clocksource_boot_finish() {
    mutex_guard g(&clocksource_registry_lock);
    // Set before choosing, so there is a current source even if no switch succeeds.
    clocksource_current = &jiffies_clock;
    clocksource_boot_done = true;
    clocksource_choose_locked(false);
}

// Just stores the name; it takes effect at the next choice.
extern "C" int clocksource_override_setup(const char* value) {
    mutex_guard g(&clocksource_registry_lock);
    strscpy(clocksource_override_name, value, sizeof(clocksource_override_name));
    return 1;
}

extern "C" int clocksource_clock_setup(const char* value) {
    if (!strcmp(value, "pmtmr")) {
        printk(KERN_WARNING "clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return clocksource_override_setup("acpi_pm");
    }
    printk(KERN_WARNING "clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
    return clocksource_override_setup(value);
}

// Accepts 1 to 31 bytes and needs a 32-byte dest, which is untouched on error. One trailing
// newline is dropped but still counted: "hpet\n" stores "hpet" and returns 5. A lone newline
// stores an empty name, which clears the override when written there.
extern "C" ssize_t clock_name_from_user(const char* buf, char* dest, size_t count) {
    if (!count || count >= 32) return -EINVAL;
    memcpy(dest, buf, count);
    dest[count] = 0;
    if (dest[count - 1] == '\n') dest[count - 1] = 0;
    return (ssize_t)count;
}

extern "C" ssize_t clocksource_current_store(const char* buf, size_t count) {
    mutex_guard g(&clocksource_registry_lock);
    ssize_t r = clock_name_from_user(buf, clocksource_override_name, count);
    if (r >= 0) clocksource_choose_locked(false);
    return r;
}

extern "C" ssize_t clocksource_unbind_store(const char* buf, size_t count) {
    char name[32];
    ssize_t r = clock_name_from_user(buf, name, count);
    if (r < 0) return r;
    mutex_guard g(&clocksource_registry_lock);
    clocksource* cs;
    list_for_each_entry(cs, &clocksource_registry, link) {
        if (!strcmp(cs->name, name)) {
            // Returning right after the unlink matters, as the loop could not step on from a
            // removed entry.
            int e = clocksource_unbind_locked(cs);
            return e ? e : r;
        }
    }
    return -ENODEV;
}

// Lists names best rating first, including sources flagged as never chosen.
extern "C" ssize_t clocksource_available_show(char* buf) {
    mutex_guard g(&clocksource_registry_lock);
    size_t n = 0;
    clocksource* cs;
    list_for_each_entry(cs, &clocksource_registry, link) {
        size_t l = strlen(cs->name);
        if (n + l + 2 > 4096) break;
        memcpy(buf + n, cs->name, l);
        n += l;
        buf[n++] = ' ';
    }
    buf[n++] = '\n';
    buf[n] = 0;
    return (ssize_t)n;
}

extern "C" ssize_t clocksource_current_show(char* buf) {
    mutex_guard g(&clocksource_registry_lock);
    // Before boot finishes there may be no current source, and the output is then a bare newline.
    const char* name = clocksource_current ? clocksource_current->name : "";
    size_t l = strlen(name);
    memcpy(buf, name, l);
    buf[l] = '\n';
    buf[l + 1] = 0;
    return (ssize_t)(l + 1);
}

