// The task facts the scheduler's permission checks read: owners, the
// nice and real-time resource limits and the lookup of a task by pid.
#include <orvex/cred.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/signal.h>

extern "C" {
bool sched_same_owner(const task_struct* p) {
    const cred* c = current_cred();
    rcu_read_lock();
    const cred* pc = READ_ONCE(p->real_cred);
    bool same = c->user_ns == pc->user_ns && (c->euid == pc->euid || c->euid == pc->uid);
    rcu_read_unlock();
    return same;
}
unsigned long task_rlimit_nice(const task_struct* p) { return READ_ONCE(p->signal->rlim[RLIMIT_NICE].rlim_cur); }
unsigned long task_rlimit_rtprio(const task_struct* p) { return READ_ONCE(p->signal->rlim[RLIMIT_RTPRIO].rlim_cur); }
task_struct* find_task_by_vpid(int nr) { return pid_find_task_current_ns(nr); }
}
