// Kernel services the data-structure library calls, on the test arena:
// slab caches and kmalloc (with failure injection and live counts), a
// deferred call_rcu with an explicit grace point, the preemption count and a
// warning printer that counts.  Include from exactly one file of a test.
#pragma once

#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/kallsyms.h>
#include <orvex/irqflags.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <stdarg.h>

#include "tap.h"

// Test programs run with r2 = 0: every test installs this record as the
// current task before it takes a lock.
namespace shim {
int fail_after = -1;      // allocations left before they start failing (-1 = never)
bool fail_nowait;         // fail every allocation that may not sleep
long live_objects;        // cache objects and kmalloc blocks not yet freed
long alloc_calls;
int task_record[512] __attribute__((aligned(16)));  // the current task; word 0 counts preemption
int irq_disabled;
char last_printk[512];
int warnings;
const char* last_warning;
long last_warning_arg;
rcu_head* rcu_pending;
bool rcu_immediate = false;
long rcu_callbacks_run;

inline bool should_fail(gfp_t gfp) {
    ++alloc_calls;
    if (fail_nowait && !(gfp & __GFP_DIRECT_RECLAIM)) return true;
    if (fail_after < 0) return false;
    if (fail_after == 0) return true;
    --fail_after;
    return false;
}

// Runs every queued callback: the end of a grace period.
inline void grace_period() {
    while (rcu_pending) {
        rcu_head* list = rcu_pending;
        rcu_pending = nullptr;
        // Callbacks run in the order they were queued.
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
}  // namespace shim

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

void kfree(const void* p) {
    if (ZERO_OR_NULL_PTR(p)) return;
    --shim::live_objects;
    test_free((void*)p);
}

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

extern "C" {
void preempt_count_zero_check() {}
void __local_bh_enable_ip(unsigned long, unsigned int cnt) { shim::task_record[0] -= (int)cnt; }
unsigned long arch_local_irq_save() { return (unsigned long)shim::irq_disabled++; }
void arch_local_irq_restore(unsigned long flags) { shim::irq_disabled = (int)flags; }
void arch_local_irq_disable() { shim::irq_disabled = 1; }
void arch_local_irq_enable() { shim::irq_disabled = 0; }
unsigned long arch_local_save_flags() { return (unsigned long)shim::irq_disabled; }
bool arch_irqs_disabled_flags(unsigned long flags) { return flags != 0; }

int _printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(shim::last_printk, sizeof(shim::last_printk), fmt, ap);
    va_end(ap);
    return 0;
}

// A warning with a message prints it first; every warning reports its site.
void __warn_printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    shim::last_warning_arg = va_arg(ap, long);
    va_end(ap);
    shim::last_warning = fmt;
}
void warn_site_report(const char*, int, unsigned) { ++shim::warnings; }
void bug_site_report(const char* file, int line) {
    tap_fail(file, line, "BUG");
    for (;;) {
    }
}
}  // extern "C"

namespace shim {
inline void install_task() { __asm__ volatile("mr 2, %0" : : "r"(task_record)); }
inline int preempt_count() { return task_record[0]; }
}  // namespace shim

char* kstrdup(const char* s, gfp_t gfp) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = (char*)__kmalloc_noprof(n, gfp);
    if (p) memcpy(p, s, n);
    return p;
}
const char* kstrdup_const(const char* s, gfp_t gfp) { return kstrdup(s, gfp); }
void kfree_const(const void* p) { kfree(p); }

// What the formatted-printing engine links against.
#include "../../../kernel/time/timeconv.cpp"
extern "C" {
int symbol_name_of_address(char* buf, unsigned long) { return sprintf(buf, "sym"); }
int symbol_text_of_address(char* buf, unsigned long) { return sprintf(buf, "sym"); }
int symbol_text_with_build_id(char* buf, unsigned long) { return sprintf(buf, "sym"); }
int symbol_text_of_return_address(char* buf, unsigned long) { return sprintf(buf, "sym"); }
int symbol_text_of_return_address_with_build_id(char* buf, unsigned long) { return sprintf(buf, "sym"); }
bool has_capability_noaudit(task_struct*, int) { return true; }
bool current_cred_effective_is_real() { return true; }
}
void* kmalloc_for_caller(size_t size, gfp_t gfp, int, unsigned long) { return __kmalloc_noprof(size, gfp); }

