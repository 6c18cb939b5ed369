// A tree store runs deep inside system calls (mremap unmaps and links
// areas several calls down), and the interrupts that come meanwhile run on
// the same 8 KiB kernel stack: a store that took most of it let an
// interrupt write below the stack, into whatever page lies there.  Each
// kind of store here is measured on a painted stack, with interrupts off
// so that only the store's own frames count, and must leave at least half
// of the stack to its callers and to interrupts.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/maple_tree.h>
#include <orvex/sched.h>

namespace {
constexpr unsigned long kPaint = 0x5ca1ab1e;
constexpr unsigned long kBudget = THREAD_SIZE / 2;
constexpr u32 kRanges = 3000;  // about as many areas as a busy process has

void* tag(u32 v) { return (void*)(0x40000000ul + ((unsigned long)v << 2)); }

struct store_call {
    maple_tree* mt;
    u32 first, last;
    void* entry;
    int err;
};

__attribute__((noinline)) void do_store(store_call* c) {
    c->err = mtree_store_span(c->mt, c->first, c->last, c->entry, GFP_NOWAIT);
}

// The bytes of stack the store took below this function's frame.
__attribute__((noinline)) unsigned long stack_taken(store_call* c) {
    unsigned long sp;
    asm volatile("mr %0,1" : "=r"(sp));
    unsigned long* lo = (unsigned long*)current->stack + 16;  // above the end marker
    unsigned long* hi = (unsigned long*)((sp - 256) & ~3ul);
    unsigned long irq = arch_local_irq_save();
    for (unsigned long* p = lo; p < hi; p++) *p = kPaint;
    do_store(c);
    arch_local_irq_restore(irq);
    unsigned long* p = lo;
    while (p < hi && *p == kPaint) p++;
    return sp - (unsigned long)p;
}

struct depth_log {
    unsigned long grow, shrink, span;
};

// Grows a tree range by range (leaf and parent splits), empties every
// other range (joins of short nodes), then stores over many ranges at once
// (a subtree rebuilt).
void measure(ktest* kt, unsigned int flags, depth_log* d) {
    maple_tree mt;
    mt_init_flags(&mt, flags);
    *d = {};
    for (u32 i = 0; i < kRanges; i++) {
        store_call c = {&mt, i * 16, i * 16 + 7, tag(i), 0};
        unsigned long used = stack_taken(&c);
        KT_ASSERT(c.err == 0);
        if (used > d->grow) d->grow = used;
    }
    for (u32 i = 0; i < kRanges; i += 2) {
        store_call c = {&mt, i * 16, i * 16 + 7, nullptr, 0};
        unsigned long used = stack_taken(&c);
        KT_ASSERT(c.err == 0);
        if (used > d->shrink) d->shrink = used;
    }
    for (u32 i = 0; i + 200 < kRanges; i += 397) {
        store_call c = {&mt, i * 16 + 3, (i + 150) * 16 + 3, tag(kRanges + i), 0};
        unsigned long used = stack_taken(&c);
        KT_ASSERT(c.err == 0);
        if (used > d->span) d->span = used;
    }
    KT_CHECK(mtree_load(&mt, 201 * 16 + 4) == tag(201));  // odd, below the second span
    mtree_clear(&mt);
}
}  // namespace

KTEST(maple_stack, every_kind_of_store_leaves_half_the_kernel_stack) {
    static const unsigned int flavours[] = {0, MT_FLAGS_ALLOC_RANGE, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU};
    for (unsigned int flags : flavours) {
        depth_log d;
        measure(kt, flags, &d);
        ktest_diag("flags %#x: growing %lu, emptying %lu, spanning %lu bytes", flags, d.grow, d.shrink, d.span);
        KT_CHECK(d.grow > 0 && d.shrink > 0 && d.span > 0);
        KT_CHECK(d.grow <= kBudget);
        KT_CHECK(d.shrink <= kBudget);
        KT_CHECK(d.span <= kBudget);
    }
}
