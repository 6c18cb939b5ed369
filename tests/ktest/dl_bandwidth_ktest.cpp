// Requests on the admitted deadline bandwidth of the CPU's root domain:
// a check never changes the total, an allocation that would pass the limit
// is refused and leaves it alone, a free gives it back (never below 0).
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>

#include "../../kernel/sched/sched.h"

KTEST(dl_bandwidth, check_alloc_and_free_against_the_limit) {
    sched_root_domain* rd = runqueue.root_dom ? runqueue.root_dom : &def_root_domain;
    KT_ASSERT(rd->dl_bw.bw != (u64)-1);
    u64 total = rd->dl_bw.total_bw;
    u64 room = rd->dl_bw.bw - total;

    KT_CHECK_EQ(dl_bandwidth_request(0, DL_BW_CHECK, room), 0);
    KT_CHECK_EQ(dl_bandwidth_request(0, DL_BW_CHECK, room + 1), -EBUSY);
    KT_CHECK_EQ(rd->dl_bw.total_bw, total);

    KT_CHECK_EQ(dl_bandwidth_request(0, DL_BW_ALLOC, room / 2), 0);
    KT_CHECK_EQ(rd->dl_bw.total_bw, total + room / 2);
    KT_CHECK_EQ(dl_bandwidth_request(0, DL_BW_ALLOC, room), -EBUSY);
    KT_CHECK_EQ(rd->dl_bw.total_bw, total + room / 2);
    KT_CHECK_EQ(dl_bandwidth_request(0, DL_BW_FREE, room / 2), 0);
    KT_CHECK_EQ(rd->dl_bw.total_bw, total);

    KT_CHECK_EQ(dl_bandwidth_request(1, DL_BW_CHECK, 0), -EINVAL);
}
