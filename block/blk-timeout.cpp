// The request timeout timer: a started request arms its deadline and the
// queue's one timer, rounded so the timer is not moved for every request.
#include <orvex/blk-mq.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/timer.h>

// One less than the next power of two above the tick rate.
unsigned long timeout_round_mask;

unsigned long timeout_round_up(unsigned long t) { return t + timeout_round_mask + 1; }

unsigned long timeout_cap(unsigned long expiry) {
    unsigned long maxt = timeout_round_up(jiffies + BLK_MAX_TIMEOUT);
    return time_after(expiry, maxt) ? maxt : expiry;
}

void request_arm_timeout(blk_request* rq) {
    request_queue* q = rq->q;
    if (!rq->timeout) rq->timeout = q->rq_timeout;
    rq->rq_flags &= ~RQF_TIMED_OUT;
    unsigned long expiry = jiffies + rq->timeout;
    WRITE_ONCE(rq->deadline, expiry);
    expiry = timeout_cap(timeout_round_up(expiry));
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
        unsigned long diff = q->timeout.expires - expiry;
        if (!timer_pending(&q->timeout) || (long)diff >= HZ / 2) mod_timer(&q->timeout, expiry);
    }
}

static int __init blk_timeout_init() {
    unsigned long m = 1;
    while (m <= HZ) m <<= 1;
    timeout_round_mask = m - 1;
    return 0;
}
late_initcall(blk_timeout_init);
