// Context ids and the switch of the user segment registers.
#include <asm/mmu_context.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

// The top four bits of the address select the segment register: 0xb0000000 reads register 11.
static unsigned long sr_of(unsigned long ea) {
    unsigned long sr;
    __asm__ __volatile__("mfsrin %0, %1" : "=r"(sr) : "r"(ea));
    return sr;
}

KTEST(mmu_context, ids_increase_and_are_reused) {
    mm_context_t a{}, b{}, c{};
    KT_CHECK_EQ(mmu_context_alloc(&a), 0);
    KT_CHECK_EQ(mmu_context_alloc(&b), 0);
    KT_CHECK_EQ(b.id, a.id + 1);
    KT_CHECK(a.id >= 1);
    // Id 1 gives 0x3810, and the mask keeps the value within 24 bits with the low four clear.
    KT_CHECK_EQ(a.sr0, ((unsigned long)a.id * 0x3810) & 0xfffff0);
    mmu_context_free(&a);
    KT_CHECK_EQ(a.id, NO_CONTEXT);
    mmu_context_free(&a);  // a second free does nothing
    KT_CHECK_EQ(mmu_context_alloc(&c), 0);
    KT_CHECK_EQ(c.id, b.id + 1);  // the search goes on from the last id
    mmu_context_free(&b);
    mmu_context_free(&c);
}

KTEST(mmu_context, switch_loads_user_segments) {
    mm_context_t kernel_ctx{0, 0, 0}, ctx{};
    KT_ASSERT(mmu_context_alloc(&ctx) == 0);
    task_struct* t = current;
    unsigned long saved_pgdir = t->thread.pgdir_phys;
    unsigned long kernel_sr11 = sr_of(0xb0000000);
    mmu_switch_address_space(&kernel_ctx, &ctx, swapper_pg_dir, t);
    KT_CHECK_EQ(sr_of(0x00000000) & 0xffffff, (ctx.sr0 & 0xf0ffffff) & 0xffffff);
    // Each further segment adds 0x111, so segment 10 lies 0xaaa above segment 0: for id 1, 0x42ba.
    // Masking with 0xffffff compares the segment id without the protection bits above it.
    KT_CHECK_EQ(sr_of(0xa0000000) & 0xffffff, ((ctx.sr0 & 0xf0ffffff) + 10 * 0x111) & 0xffffff);
    KT_CHECK_EQ(sr_of(0xb0000000), kernel_sr11);  // kernel segments stay
    KT_CHECK(ctx.cpu_mask & 1);
    KT_CHECK_EQ(t->thread.seg_base, ctx.sr0);
    mmu_switch_address_space(&ctx, &kernel_ctx, swapper_pg_dir, t);
    KT_CHECK_EQ(sr_of(0x10000000) & 0xffffff, 0x111ul);
    t->thread.pgdir_phys = saved_pgdir;
    // Freed only after the switch back, when the user segments no longer carry this context's id
    // and it may be handed out again.
    mmu_context_free(&ctx);
}
