// Sleeping with a timeout.  Without the timer wheel nothing ends a sleep
// early, so a finite timeout sleeps until a wake-up like an unbounded one.
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

long schedule_timeout(long timeout) {
    if (timeout < 0) {
        printk(KERN_ERR "%s: wrong timeout value %lx\n", "schedule_timeout", (unsigned long)timeout);
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    unsigned long expire = jiffies + timeout;
    schedule();
    long left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}
