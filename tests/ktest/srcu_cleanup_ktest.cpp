// Tearing down an SRCU domain waits for a grace period that is already
// running, not only for one still queued.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/ktest.h>
#include <orvex/rcupdate.h>
#include <orvex/srcu.h>

#include "sched_test_util.h"

namespace {
srcu_domain dom;
completion reader_in, reader_release;
rcu_head head;
bool cb_ran;
void mark_ran(rcu_head*) { cb_ran = true; }

int reader(void*) {
    int idx = srcu_read_lock(&dom);
    complete(&reader_in);
    wait_for_completion(&reader_release);
    srcu_read_unlock(&dom, idx);
    return 0;
}
int releaser(void*) {
    msleep(5);
    complete(&reader_release);
    return 0;
}
}  // namespace

KTEST(srcu_cleanup, waits_for_the_running_grace_period) {
    init_srcu_struct(&dom);
    init_completion(&reader_in);
    init_completion(&reader_release);
    cb_ran = false;
    ktest_tick::start();
    ktest_thread_start(reader, nullptr, "srcu-reader");
    wait_for_completion(&reader_in);
    call_srcu(&dom, &head, mark_ran);
    for (int i = 0; i < 100 && !READ_ONCE(dom.srcu_gp_waiting); i++) msleep(1);
    KT_ASSERT(READ_ONCE(dom.srcu_gp_running));  // the grace period waits for the reader
    ktest_thread_start(releaser, nullptr, "srcu-release");
    cleanup_srcu_struct(&dom);
    KT_CHECK(cb_ran);
    KT_CHECK(!READ_ONCE(dom.srcu_gp_running));
    ktest_tick::stop();
}
