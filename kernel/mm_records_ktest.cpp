// Address-space records: the counters checked when a record is freed, and
// the executable file, which keeps writers out and cannot be swapped while
// the old program is still mapped.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>

namespace {
struct own_space {
    mm_struct* saved;
    mm_struct* mm;
    own_space() : saved(current->mm), mm(mm_allocate()) { mm_use(mm); }
    ~own_space() {
        mm_use(saved);
        mm_drop_user(mm);
    }
};
}  // namespace

KTEST(mm_records, bad_counter_logged_at_free) {
    mm_struct* mm = mm_allocate();
    KT_ASSERT(mm != nullptr);
    KT_CHECK_EQ(atomic_read(&mm->mm_users), 1);
    KT_CHECK_EQ(atomic_read(&mm->mm_count), 1);
    mm->rss_stat[MM_ANONPAGES] = 3;
    ktest_log_text texts[] = {{"BUG: Bad rss-counter state", 0}, {"type:MM_ANONPAGES val:3", 0}, {"MM_FILEPAGES", 0}};
    ktest_log_watch(texts, 3);
    mm_drop_user(mm);
    ktest_log_unwatch();
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    KT_CHECK_EQ(texts[2].seen, 0u);
}

KTEST(mm_records, executable_file_denies_writers_and_stays_while_mapped) {
    file* w = filp_open("/mmx-a", O_CREAT | O_RDWR | O_TRUNC, 0755);
    KT_ASSERT(!IS_ERR(w));
    file* b = filp_open("/mmx-b", O_CREAT | O_RDWR | O_TRUNC, 0755);
    KT_ASSERT(!IS_ERR(b));
    fput(b);
    own_space s;
    KT_CHECK_EQ(mm_exe_file_set(s.mm, w), -EACCES);  // open for writing
    fput(w);
    task_work_run_all();  // the release a return to user mode would run
    file* a = filp_open("/mmx-a", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(a));
    KT_CHECK_EQ(mm_exe_file_set(s.mm, a), 0);
    file* again = filp_open("/mmx-a", O_WRONLY, 0);
    KT_CHECK_EQ(PTR_ERR(again), (long)-ETXTBSY);
    if (!IS_ERR(again)) fput(again);
    unsigned long addr = vm_map_user_range(a, 0, PAGE_SIZE, 1, 0x02, 0);
    KT_ASSERT(addr < TASK_SIZE);
    b = filp_open("/mmx-b", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(b));
    KT_CHECK_EQ(mm_exe_file_replace(b), -EBUSY);
    KT_CHECK_EQ(vm_unmap_user_range(addr, PAGE_SIZE), 0);
    KT_CHECK_EQ(mm_exe_file_replace(b), 0);
    file* now = mm_exe_file_get(s.mm);
    KT_CHECK(now == b);
    if (now) fput(now);
    // The old program takes writers again once its last reference is
    // released.
    task_work_run_all();
    again = filp_open("/mmx-a", O_WRONLY, 0);
    KT_CHECK(!IS_ERR(again));
    if (!IS_ERR(again)) fput(again);
    fput(a);
    fput(b);
}
