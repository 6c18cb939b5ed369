// Stand-ins for the kernel services that library code calls, for target
// unit-test programs.  Include in exactly one source file of a test.
//
// The log goes to a buffer the test can inspect; allocation uses the
// runtime's arena; "user memory" is ordinary memory in which an address
// may be marked as the first one that faults; the current task is a
// zeroed record installed in r2 by install_test_task().
// Every source may include it; exactly one defines KLIB_SHIMS_IMPL first to
// get the service definitions.
#pragma once

#include <stdarg.h>
#include <orvex/cred.h>
#include <orvex/kallsyms.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/types.h>

#include "tap.h"

char* kstrdup(const char* s, gfp_t gfp);
const char* kstrdup_const(const char* s, gfp_t gfp);
void kfree_const(const void* x);

namespace shim {

inline char log_text[16384];
inline size_t log_len;
inline int irq_disabled;
inline unsigned long fault_from = ~0ul;  // "user" addresses in [fault_from, fault_to) fault
inline unsigned long fault_to = ~0ul;
inline int caps_granted = 1;
inline bool random_seeded;
inline u8 random_fill = 0x5a;
inline random_ready_callback* random_waiters;
inline int task_record[512] __attribute__((aligned(16)));
inline int alloc_fail_after = -1;  // allocations left before failing; -1 never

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
// Counts occurrences of `needle` in the captured log.
inline int log_count(const char* needle) {
    int count = 0;
    size_t n = strlen(needle);
    for (size_t i = 0; n && i + n <= log_len; ++i)
        if (!memcmp(log_text + i, needle, n)) ++count;
    return count;
}
inline int preempt_count() { return task_record[0]; }

}  // namespace shim

inline void install_test_task() {
    __asm__ volatile("mr 2, %0" : : "r"(shim::task_record));
}

#ifdef KLIB_SHIMS_IMPL
volatile unsigned long jiffies;

// The time subsystem's conversion, built into the test program.
#include "../../kernel/time/timeconv.cpp"

extern "C" {

int _printk(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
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
void __warn_printk(const char* fmt, ...) {
    _printk("------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    shim::log_vappend(fmt, args);
    va_end(args);
}
void warn_site_report(const char* file, int line, unsigned flags) {
    _printk("WARNING: %s:%d\n", file, line);
}
void bug_site_report(const char* file, int line) {
    tap_fail(file, line, "BUG");
    for (;;) {
    }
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
int random_ready_notify(random_ready_callback* rdy) {
    if (shim::random_seeded) {
        rdy->func(rdy);
        return 0;
    }
    rdy->next = shim::random_waiters;
    shim::random_waiters = rdy;
    return 0;
}

bool has_capability_noaudit(task_struct*, int) { return shim::caps_granted; }
bool current_cred_effective_is_real() { return true; }

int symbol_name_of_address(char* buf, unsigned long addr) { return sprintf(buf, "sym_%lx", addr); }
int symbol_text_of_address(char* buf, unsigned long addr) {
    return sprintf(buf, "sym_%lx+0x0/0x10", addr);
}
int symbol_text_with_build_id(char* buf, unsigned long addr) {
    return sprintf(buf, "sym_%lx+0x0/0x10 [id]", addr);
}
int symbol_text_of_return_address(char* buf, unsigned long addr) {
    return sprintf(buf, "sym_%lx+0x0/0x10", addr - 1);
}
int symbol_text_of_return_address_with_build_id(char* buf, unsigned long addr) {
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
}

// Allocation on the runtime's arena.
void* __kmalloc_noprof(size_t size, gfp_t gfp) {
    if (shim::alloc_fail_after == 0) return nullptr;
    if (shim::alloc_fail_after > 0) --shim::alloc_fail_after;
    void* p = test_alloc(size);
    if (p && (gfp & __GFP_ZERO)) memset(p, 0, size);
    return p;
}
void* kmalloc_for_caller(size_t size, gfp_t gfp, int, unsigned long) { return __kmalloc_noprof(size, gfp); }
void kfree(const void* p) {
    if ((unsigned long)p > 16) test_free((void*)p);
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
#endif  // KLIB_SHIMS_IMPL
