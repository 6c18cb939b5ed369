// The kernel services that library code calls, for the target unit-test
// programs.  Every source of a test may include this header; exactly one
// defines KERNEL_SHIMS_IMPL first to get the service definitions.
//
// - Log: _printk and vprintk append to a buffer the test can inspect
//   (shim::log_text, log_count); the last _printk message is also in
//   last_printk.
// - Warnings: the message goes to the log and last_warning (its format and
//   first argument); every warning site counts in shim::warnings.
// - Memory: kmalloc and slab caches on the runtime's arena, with failure
//   injection (fail_after, fail_nowait) and a count of live blocks.
// - RCU: call_rcu queues until shim::grace_period() (or runs at once with
//   rcu_immediate).
// - User memory: ordinary memory in which the addresses [fault_from,
//   fault_to) fault.
// - The current task: a zeroed record that shim::install_task() puts in r2;
//   its word 0 is the preemption count.  Interrupt masking is a count.
#pragma once

#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/irqflags.h>
#include <orvex/kallsyms.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/types.h>
#include <stdarg.h>

#include "tap.h"

namespace shim {

inline char log_text[16384];
inline size_t log_len;
inline char last_printk[512];
inline int warnings;
inline const char* last_warning;
inline long last_warning_arg;

inline int fail_after = -1;  // allocations left before they start failing (-1 = never)
inline bool fail_nowait;     // fail every allocation that may not sleep
inline long live_objects;    // cache objects and kmalloc blocks not yet freed
inline long alloc_calls;

inline rcu_head* rcu_pending;
inline bool rcu_immediate;
inline long rcu_callbacks_run;

inline int irq_disabled;
inline unsigned long fault_from = ~0ul;  // "user" addresses in [fault_from, fault_to) fault
inline unsigned long fault_to = ~0ul;
inline int caps_granted = 1;
inline bool random_seeded;
inline u8 random_fill = 0x5a;
inline notifier_entry* random_waiters;
inline int task_record[512] __attribute__((aligned(16)));

inline void log_reset() {
    log_len = 0;
    log_text[0] = 0;
}
inline void log_vappend(const char* fmt, va_list args) {
    if (log_len >= sizeof(log_text) - 1) return;
    int n = vsnprintf(log_text + log_len, sizeof(log_text) - log_len, fmt, args);
    log_len += (size_t)n;
    if (log_len > sizeof(log_text) - 1) log_len = sizeof(log_text) - 1;
}
inline void log_append(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_vappend(fmt, args);
    va_end(args);
}
// Counts occurrences of `needle` in the captured log.
inline int log_count(const char* needle) {
    int count = 0;
    size_t n = strlen(needle);
    for (size_t i = 0; n && i + n <= log_len; ++i)
        if (!memcmp(log_text + i, needle, n)) ++count;
    return count;
}

inline bool should_fail(gfp_t gfp) {
    ++alloc_calls;
    if (fail_nowait && !(gfp & __GFP_DIRECT_RECLAIM)) return true;
    if (fail_after < 0) return false;
    if (fail_after == 0) return true;
    --fail_after;
    return false;
}

// Runs every queued callback, in the order queued: the end of a grace period.
inline void grace_period() {
    while (rcu_pending) {
        rcu_head* list = rcu_pending;
        rcu_pending = nullptr;
        rcu_head* rev = nullptr;
        while (list) {
            rcu_head* n = list->next;
            list->next = rev;
            rev = list;
            list = n;
        }
        while (rev) {
            rcu_head* n = rev->next;
            ++rcu_callbacks_run;
            rev->func(rev);
            rev = n;
        }
    }
}

// Test programs start with r2 = 0: a test installs the record as the
// current task before it takes a lock.
inline void install_task() { __asm__ volatile("mr 2, %0" : : "r"(task_record)); }
inline int preempt_count() { return task_record[0]; }

}  // namespace shim

#ifdef KERNEL_SHIMS_IMPL
volatile unsigned long jiffies;

// The time subsystem's conversion, built into the test program.
#include "../../kernel/time/timeconv.cpp"

extern "C" {

int _printk(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    vsnprintf(shim::last_printk, sizeof(shim::last_printk), fmt, copy);
    va_end(copy);
    shim::log_vappend(fmt, args);
    va_end(args);
    return 0;
}
int vprintk(const char* fmt, va_list args) {
    shim::log_vappend(fmt, args);
    return 0;
}
int printk_queue_for_later(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    shim::log_vappend(fmt, args);
    va_end(args);
    return 0;
}

// A warning with a message prints it first; every warning reports its site.
// Both go to the log only: last_printk keeps the last plain message.
void __warn_printk(const char* fmt, ...) {
    shim::log_append("------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    shim::last_warning_arg = va_arg(copy, long);
    va_end(copy);
    shim::log_vappend(fmt, args);
    va_end(args);
    shim::last_warning = fmt;
}
void warn_site_report(const char* file, int line, unsigned) {
    ++shim::warnings;
    shim::log_append("WARNING: %s:%d\n", file, line);
}
void bug_site_report(const char* file, int line) {
    tap_fail(file, line, "BUG");
    spin_forever();
}

void preempt_count_zero_check() {}
void __local_bh_enable_ip(unsigned long, unsigned int cnt) { shim::task_record[0] -= (int)cnt; }
unsigned long arch_local_irq_save() { return (unsigned long)shim::irq_disabled++; }
void arch_local_irq_restore(unsigned long flags) { shim::irq_disabled = (int)flags; }
void arch_local_irq_disable() { shim::irq_disabled = 1; }
void arch_local_irq_enable() { shim::irq_disabled = 0; }
unsigned long arch_local_save_flags() { return (unsigned long)shim::irq_disabled; }
bool arch_irqs_disabled_flags(unsigned long flags) { return flags != 0; }

void get_random_bytes(void* buf, size_t len) { memset(buf, shim::random_fill, len); }
u32 get_random_u32() { return 0x5a5a5a5au; }
// The notifier record's leading fields, without the chain header (which
// brings in the lock types some tests model themselves).
struct shim_notifier_layout {
    int (*notifier_call)(notifier_entry*, unsigned long, void*);
    notifier_entry* next;
};
int run_when_rng_ready(notifier_entry* rdy) {
    shim_notifier_layout* n = (shim_notifier_layout*)rdy;
    if (shim::random_seeded) {
        n->notifier_call(rdy, 0, nullptr);
        return 0;
    }
    n->next = shim::random_waiters;
    shim::random_waiters = rdy;
    return 0;
}

bool has_capability_noaudit(task_struct*, int) { return shim::caps_granted; }
bool current_cred_effective_is_real() { return true; }

int symbol_name_of_address(char* buf, unsigned long addr) { return sprintf(buf, "sym_%lx", addr); }
int symbol_format_with_offset(char* buf, unsigned long addr) {
    return sprintf(buf, "sym_%lx+0x0/0x10", addr);
}
int symbol_format_with_offset_build_id(char* buf, unsigned long addr) {
    return sprintf(buf, "sym_%lx+0x0/0x10 [id]", addr);
}
int symbol_format_backtrace(char* buf, unsigned long addr) {
    return sprintf(buf, "sym_%lx+0x0/0x10", addr - 1);
}
int symbol_format_backtrace_build_id(char* buf, unsigned long addr) {
    return sprintf(buf, "sym_%lx+0x0/0x10 [id]", addr - 1);
}

// Copies until the first faulting address; returns the bytes not copied.
unsigned long user_copy_raw(void* dst, const void* src, unsigned long n) {
    unsigned long s = (unsigned long)src, d = (unsigned long)dst;
    unsigned long done = 0;
    auto faults = [](unsigned long a) { return a >= shim::fault_from && a < shim::fault_to; };
    while (done < n && !faults(s + done) && !faults(d + done)) {
        ((char*)dst)[done] = ((const char*)src)[done];
        ++done;
    }
    return n - done;
}
int user_word_load(u32* out, const void* src) { return user_copy_raw(out, src, 4) ? -14 : 0; }
// No page faults here: every copy may run anywhere.
void user_copy_context_check(const void*) {}
}  // extern "C"

struct kmem_cache {
    const char* name;
    unsigned size, align;
    void (*ctor)(void*);
};

kmem_cache* __kmem_cache_create_args(const char* name, unsigned int size, cache_args* args, slab_flags_t) {
    kmem_cache* c = (kmem_cache*)test_alloc(sizeof(kmem_cache));
    c->name = name;
    c->size = size;
    c->align = args && args->align > 32 ? args->align : 32;
    c->ctor = args ? args->ctor : nullptr;
    return c;
}

kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align, slab_flags_t flags,
                              void (*ctor)(void*)) {
    cache_args args = {};
    args.align = align;
    args.ctor = ctor;
    return __kmem_cache_create_args(name, size, &args, flags);
}

void kmem_cache_destroy(kmem_cache* c) { test_free(c); }

void* kmem_cache_alloc_noprof(kmem_cache* c, gfp_t gfp) {
    if (shim::should_fail(gfp)) return nullptr;
    char* raw = (char*)test_alloc(c->size + c->align + sizeof(void*));
    if (!raw) return nullptr;
    uintptr_t p = ((uintptr_t)raw + sizeof(void*) + c->align - 1) & ~(uintptr_t)(c->align - 1);
    ((void**)p)[-1] = raw;
    ++shim::live_objects;
    if (c->ctor) c->ctor((void*)p);
    if (gfp & __GFP_ZERO) memset((void*)p, 0, c->size);
    return (void*)p;
}

void kmem_cache_free(kmem_cache* c, void* obj) {
    if (!obj) return;
    if (c) memset(obj, 0x6b, c->size);  // poisoned, so reads after the free show up
    --shim::live_objects;
    test_free(((void**)obj)[-1]);
}

void* __kmalloc_noprof(size_t size, gfp_t gfp) {
    if (!size) return ZERO_SIZE_PTR;
    if (shim::should_fail(gfp)) return nullptr;
    void* p = test_alloc(size);
    if (!p) return nullptr;
    ++shim::live_objects;
    if (gfp & __GFP_ZERO) memset(p, 0, size);
    return p;
}
void* kmalloc_for_caller(size_t size, gfp_t gfp, int, unsigned long) { return __kmalloc_noprof(size, gfp); }

void kfree(const void* p) {
    if (ZERO_OR_NULL_PTR(p)) return;
    --shim::live_objects;
    test_free((void*)p);
}

char* kstrdup(const char* s, gfp_t gfp) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = (char*)__kmalloc_noprof(n, gfp);
    if (p) memcpy(p, s, n);
    return p;
}
const char* kstrdup_const(const char* s, gfp_t gfp) { return kstrdup(s, gfp); }
void kfree_const(const void* p) { kfree(p); }

void call_rcu(rcu_head* head, void (*func)(rcu_head*)) {
    if (shim::rcu_immediate) {
        ++shim::rcu_callbacks_run;
        func(head);
        return;
    }
    head->func = func;
    head->next = shim::rcu_pending;
    shim::rcu_pending = head;
}
#endif  // KERNEL_SHIMS_IMPL
