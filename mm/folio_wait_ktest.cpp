// Waiting for the folio of a migration entry: the page-table lock goes
// once the wait is queued, the waiter sleeps until the folio is unlocked,
// and it holds no reference meanwhile.
#include <orvex/delay.h>
#include <orvex/gfp.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/spinlock.h>

namespace {
DEFINE_SPINLOCK(kt_ptl);
unsigned long kt_entry;
int kt_done;

int migration_waiter(void*) {
    spin_lock(&kt_ptl);
    migration_entry_wait_unlocked_folio(kt_entry, &kt_ptl);
    WRITE_ONCE(kt_done, 1);
    return 0;
}
}  // namespace

KTEST(folio_wait, migration_entry_waits_unlocked) {
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(p);
    folio* f = page_folio(p);
    folio_lock(f);
    kt_entry = page_to_pfn(p);  // the frame, as a migration entry names it
    kt_done = 0;
    KT_ASSERT(!IS_ERR(kthread_run_on_node(migration_waiter, nullptr, -1, "kt_migwait")));
    msleep(20);
    // Queued and asleep: the lock is free, the waiter not done, no
    // reference taken.
    KT_CHECK(spin_trylock(&kt_ptl));
    spin_unlock(&kt_ptl);
    KT_CHECK_EQ(READ_ONCE(kt_done), 0);
    KT_CHECK_EQ(folio_ref_count(f), 1);
    folio_unlock(f);
    for (int i = 0; i < 100 && !READ_ONCE(kt_done); i++) msleep(1);
    KT_CHECK_EQ(READ_ONCE(kt_done), 1);
    // An unlocked folio: no sleep at all, the lock released as well.
    kt_done = 0;
    KT_ASSERT(!IS_ERR(kthread_run_on_node(migration_waiter, nullptr, -1, "kt_migwait")));
    for (int i = 0; i < 100 && !READ_ONCE(kt_done); i++) msleep(1);
    KT_CHECK_EQ(READ_ONCE(kt_done), 1);
    KT_CHECK(spin_trylock(&kt_ptl));
    spin_unlock(&kt_ptl);
    __free_page(p);
}
