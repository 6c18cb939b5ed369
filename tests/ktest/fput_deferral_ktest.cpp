// Where the last reference of a file is released: a task with a user
// address space releases it on its way back to user mode, a kernel thread
// through the delayed worker a jiffy later.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>

extern s64 nr_files;

namespace {
completion thread_done;
s64 at_put, after_put;

int put_from_kernel_thread(void*) {
    file* f = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) {
        complete(&thread_done);
        return 1;
    }
    at_put = nr_files;
    fput(f);
    after_put = nr_files;
    complete(&thread_done);
    return 0;
}
}  // namespace

KTEST(fput_deferral, kernel_thread_releases_through_the_worker) {
    init_completion(&thread_done);
    KT_ASSERT(spawn_kernel_thread(put_from_kernel_thread, nullptr, "kt-fput", 0) > 0);
    wait_for_completion(&thread_done);
    KT_CHECK_EQ(after_put, at_put);  // still counted right after the put
    msleep(5);
    KT_CHECK_EQ(nr_files, at_put - 1);
}

KTEST(fput_deferral, user_task_releases_on_its_way_out) {
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    KT_ASSERT(mm);
    mm_use(mm);
    file* f = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(!IS_ERR(f));
    s64 before = nr_files;
    fput(f);
    KT_CHECK_EQ(nr_files, before);  // queued as task work
    task_work_run_all();            // what the return to user mode runs
    KT_CHECK_EQ(nr_files, before - 1);
    mm_use(saved);
    mm_drop_user(mm);
}
