// The rate limiter: at most `burst` messages per `interval` jiffies; the
// refused ones are counted and reported when the next interval begins.
#include <orvex/bug.h>
#include <orvex/ratelimit.h>

int ___ratelimit(ratelimit_state* rs, const char* func) {
    int interval = READ_ONCE(rs->interval);
    int burst = READ_ONCE(rs->burst);
    int ret = 0;
    unsigned long flags;

    if (interval <= 0 || burst <= 0) {
        WARN_ONCE(interval < 0 || burst < 0,
                  "Negative interval (%d) or burst (%d): Uninitialized ratelimit_state structure?\n",
                  interval, burst);
        ret = interval == 0 || burst > 0;
        // Restart from scratch when limiting is enabled again.
        if ((READ_ONCE(rs->flags) & RATELIMIT_INITIALIZED) && (interval || burst)) {
            spin_lock_irqsave(&rs->lock, flags);
            rs->flags &= ~RATELIMIT_INITIALIZED;
            spin_unlock_irqrestore(&rs->lock, flags);
        }
        goto out;
    }

    spin_lock_irqsave(&rs->lock, flags);
    if (!(rs->flags & RATELIMIT_INITIALIZED)) {
        rs->begin = jiffies;
        rs->flags |= RATELIMIT_INITIALIZED;
        atomic_set(&rs->rs_n_left, burst);
    }
    if (time_is_before_jiffies(rs->begin + (unsigned long)interval)) {
        atomic_set(&rs->rs_n_left, burst);
        rs->begin = jiffies;
        if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
            int missed = atomic_xchg(&rs->missed, 0);
            if (missed) printk_queue_for_later(KERN_WARNING "%s: %d callbacks suppressed\n", func, missed);
        }
    }
    if (atomic_read(&rs->rs_n_left) > 0 && atomic_dec_return(&rs->rs_n_left) >= 0) ret = 1;
    spin_unlock_irqrestore(&rs->lock, flags);

out:
    if (!ret) atomic_inc(&rs->missed);
    return ret;
}
