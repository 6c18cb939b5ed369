// The clock-set notice of the tick's path: the timer files hear of it from
// a work item, not in the caller's own context.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/ktest.h>
#include <orvex/preempt.h>
#include <orvex/timekeeping.h>

#include "user_program.h"

extern "C" {
long sys_timerfd_create_entry(register_frame* regs);
long sys_timerfd_settime64_entry(register_frame* regs);
int timekeeping_shift_realtime(const timespec64* offset);
}

KTEST(hrtimer_clock_set, later_notice_runs_from_a_work_item) {
    s64* page = (s64*)ktest_user::map_data_for_kernel();
    long fd = ktest_user::call(sys_timerfd_create_entry, 0, 0x800);
    KT_ASSERT(fd >= 0);
    file* f = fget((unsigned)fd);
    KT_ASSERT(f);
    timespec64 now;
    ktime_get_real_ts64(&now);
    page[0] = page[1] = page[3] = 0;
    page[2] = now.tv_sec + 1000;  // absolute, real clock, cancelled on a clock set
    KT_CHECK_EQ(ktest_user::call(sys_timerfd_settime64_entry, (unsigned long)fd, 3, ktest_user::kData, 0), 0l);
    timespec64 step = {2, 0};
    KT_CHECK_EQ(timekeeping_shift_realtime(&step), 0);
    u32 seen_at_once;
    {
        preempt_guard g;
        hrtimer_clock_set_notify_later();
        seen_at_once = f->ops->poll(f, nullptr);
    }
    KT_CHECK_EQ(seen_at_once & 0x1u, 0u);  // not yet readable: the work item has not run
    u64 v;
    s64 pos = 0;
    long r = kernel_read(f, &v, 8, &pos);
    for (int i = 0; i < 50 && r == -EAGAIN; i++) {
        msleep(1);
        pos = 0;
        r = kernel_read(f, &v, 8, &pos);
    }
    KT_CHECK_EQ(r, (long)-ECANCELED);
    fput(f);
    close_fd((unsigned)fd);
    ktest_user::unmap_data_for_kernel();
}
