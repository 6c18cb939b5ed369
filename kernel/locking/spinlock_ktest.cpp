// The lock layer: what each form does to the preemption count and the
// interrupt flag, that the guards undo exactly that, and that the test
// image (which records holders) reports recursion and foreign releases.
#include <asm/time.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>

KTEST(spinlock, forms_count_preemption_and_mask_interrupts) {
    DEFINE_SPINLOCK(lock);
    int base = preempt_count();
    unsigned long outer;
    local_irq_save(outer);
    local_irq_enable();

    spin_lock(&lock);
    KT_CHECK_EQ(preempt_count(), base + 1);
    KT_CHECK(!irqs_disabled());
    spin_unlock(&lock);
    KT_CHECK_EQ(preempt_count(), base);

    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    KT_CHECK_EQ(preempt_count(), base + 1);
    KT_CHECK(irqs_disabled());
    KT_CHECK(!irqs_disabled_flags(flags));
    spin_unlock_irqrestore(&lock, flags);
    KT_CHECK(!irqs_disabled());

    spin_lock_irq(&lock);
    KT_CHECK(irqs_disabled());
    spin_unlock_irq(&lock);
    KT_CHECK(!irqs_disabled());

    spin_lock_bh(&lock);
    KT_CHECK_EQ(preempt_count(), base + SOFTIRQ_LOCK_OFFSET);
    spin_unlock_bh(&lock);
    KT_CHECK_EQ(preempt_count(), base);

    local_irq_restore(outer);
}

KTEST(spinlock, guards_restore_what_they_found) {
    DEFINE_RAW_SPINLOCK(raw);
    spinlock_t lock;
    spin_lock_init(&lock);
    int base = preempt_count();
    unsigned long outer;
    local_irq_save(outer);
    local_irq_enable();
    {
        spinlock_irqsave_guard g(&lock);
        KT_CHECK(irqs_disabled());
        {
            // Nested: interrupts stay masked when the inner guard ends.
            spinlock_irqsave_guard inner(&raw);
            KT_CHECK_EQ(preempt_count(), base + 2);
        }
        KT_CHECK(irqs_disabled());
        KT_CHECK_EQ(preempt_count(), base + 1);
    }
    KT_CHECK(!irqs_disabled());
    KT_CHECK_EQ(preempt_count(), base);
    {
        irq_save_guard g;
        KT_CHECK(irqs_disabled());
        {
            irq_save_guard inner;
        }
        KT_CHECK(irqs_disabled());
    }
    KT_CHECK(!irqs_disabled());
    {
        spinlock_guard g(&raw);
        preempt_guard p;
        KT_CHECK_EQ(preempt_count(), base + 2);
    }
    KT_CHECK_EQ(preempt_count(), base);
    KT_CHECK(raw_spin_trylock(&raw));
    KT_CHECK(!raw_spin_trylock(&raw));  // held by this task
    raw_spin_unlock(&raw);
    KT_CHECK_EQ(preempt_count(), base);
    local_irq_restore(outer);
}

KTEST(spinlock, debug_reports_recursion_and_foreign_release) {
    DEFINE_SPINLOCK(lock);
    int base = preempt_count();
    unsigned long before = spin_bug_count;
    spin_lock(&lock);
    spin_lock(&lock);  // recursion
    KT_CHECK_EQ(spin_bug_count, before + 1);
    spin_unlock(&lock);
    spin_unlock(&lock);  // already unlocked
    KT_CHECK_EQ(spin_bug_count, before + 2);
    KT_CHECK_EQ(preempt_count(), base);

    static task_struct other;
    preempt_disable();
    lock.rlock.owner = &other;
    spin_unlock(&lock);  // wrong owner
    KT_CHECK_EQ(spin_bug_count, before + 3);
    KT_CHECK(lock.rlock.owner == nullptr);
    KT_CHECK_EQ(preempt_count(), base);
}

// Benchmark, run only when named ("ktest=manual_lock_bench"): the console
// model executes one instruction per core cycle and ticks the time base
// every 12 cycles, so 12 x ticks / N = instructions per operation.  With
// interrupts masked throughout (no tick in the loops), in the test image
// (holders recorded).
namespace {
void lock_report(const char* what, u32 ticks, unsigned n) {
    unsigned long x100 = (unsigned long)ticks * 1200ul / n;
    ktest_diag("%-40s %lu.%02lu instructions per operation", what, x100 / 100, x100 % 100);
}
}  // namespace

KTEST(manual_lock_bench, lock_forms) {
    constexpr unsigned N = 10000;
    DEFINE_SPINLOCK(lock);
    irq_save_guard off;
    u32 t0 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        spin_lock(&lock);
        spin_unlock(&lock);
    }
    u32 t1 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        unsigned long flags;
        spin_lock_irqsave(&lock, flags);
        spin_unlock_irqrestore(&lock, flags);
    }
    u32 t2 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        irq_save_guard g;
        barrier();
    }
    u32 t3 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        preempt_guard g;
        barrier();
    }
    u32 t4 = get_tbl();
    lock_report("spin_lock + spin_unlock", t1 - t0, N);
    lock_report("spin_lock_irqsave + irqrestore", t2 - t1, N);
    lock_report("irq_save_guard", t3 - t2, N);
    lock_report("preempt_guard", t4 - t3, N);
    KT_CHECK(t4 != t0);
}
