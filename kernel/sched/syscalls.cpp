// Scheduling policy, priority and affinity: one setter for every change
// (sched_set_attributes), the kernel's shorthands and the system calls.
#include "sched.h"

#include <asm/ptrace.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/signal.h>
#include <orvex/rtmutex.h>
#include <asm/uaccess.h>
#include <orvex/uaccess.h>

// Bits a caller may set in sched_flags. SCHED_FLAG_ALL is the union of the seven low bits (0x01 up
// to 0x40), and SCHED_FLAG_UTIL_CLAMP covers two of them. SCHED_FLAG_SUGOV lies outside that
// union, so masking with SCHED_FLAG_ALL strips it, while sched_set_attributes has to admit it
// separately.
#define SCHED_FLAG_RESET_ON_FORK 0x01
#define SCHED_FLAG_RECLAIM 0x02
#define SCHED_FLAG_DL_OVERRUN 0x04
#define SCHED_FLAG_KEEP_POLICY 0x08
#define SCHED_FLAG_KEEP_PARAMS 0x10
#define SCHED_FLAG_UTIL_CLAMP 0x60
#define SCHED_FLAG_ALL 0x7f
#define SCHED_FLAG_SUGOV 0x10000000
// The two record lengths known here. sched_copy_attr accepts anything from the first up, and
// sched_copy_attr and sys_sched_getattr never copy more than the second.
#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_ATTR_SIZE_VER1 56

extern int sysctl_sched_rt_runtime;
bool dl_checkparam(const sched_attributes* attr);
void dl_setparam(task_struct* p, const sched_attributes* attr);
void dl_getparam(task_struct* p, sched_attributes* attr, unsigned int flags);
bool dl_params_differ(task_struct* p, const sched_attributes* attr);
// Nonzero means refusal; sched_set_attributes turns it into -EBUSY.
int dl_admission(task_struct* p, int policy, const sched_attributes* attr);
extern "C" bool capable(int cap);
extern "C" task_struct* find_task_by_vpid(int pid);
extern "C" unsigned long task_rlimit_nice(const task_struct* p);
extern "C" unsigned long task_rlimit_rtprio(const task_struct* p);
extern "C" bool sched_same_owner(const task_struct* p);

static bool valid_policy(int policy) {
    return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
           policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}
static bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE; }
static bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// Maps a policy and its parameters to the internal scale, where a smaller number is more urgent.
// Deadline is -1, ahead of everything real-time. Real-time priorities are inverted: sched_priority
// 1 gives MAX_RT_PRIO - 2, and the highest, MAX_RT_PRIO - 1, gives 0. Inheritance is not
// considered here; the setter adds it.
static int normal_prio_of(int policy, const sched_attributes* attr) {
    if (policy == SCHED_DEADLINE) return -1;
    if (rt_policy(policy)) return MAX_RT_PRIO - 1 - (int)attr->sched_priority;
    return NICE_TO_PRIO(attr->sched_nice);
}

// Decides whether the caller may make this change. Each rule that the caller cannot meet by limits
// or ownership jumps to need_priv with priv still false, and then only the capability saves the
// request. Passing every rule falls through the same label with priv true.
static int user_permission(task_struct* p, int policy, const sched_attributes* attr, bool reset_on_fork) {
    bool priv = false;
    if (fair_policy(policy) && policy != SCHED_IDLE) {
        // Only a move to a lower nice value is held to the limit. With a limit of 25, a task at
        // nice 0 may go to -5 (20 + 5 = 25), but -6 gives 26 and needs the capability.
        if (attr->sched_nice < task_nice(p) && (unsigned long)(20 - attr->sched_nice) > task_rlimit_nice(p))
            goto need_priv;
    }
    if (rt_policy(policy)) {
        unsigned long lim = task_rlimit_rtprio(p);
        // A zero limit bars a switch into a real-time policy or between two of them, whatever the
        // priority asked for.
        if ((unsigned)policy != p->policy && !lim) goto need_priv;
        // Privilege is needed only when the request exceeds both the present priority and the
        // limit. With a limit of 10 and a present priority of 20, asking for 15 passes because it
        // is a reduction.
        if (attr->sched_priority > p->rt_priority && attr->sched_priority > lim) goto need_priv;
    }
    if (policy == SCHED_DEADLINE) goto need_priv;
    // Leaving SCHED_IDLE is judged by the nice value the task already has, not the one requested,
    // since it makes that nice value count again.
    if (p->policy == SCHED_IDLE && policy != SCHED_IDLE &&
        (unsigned long)(20 - task_nice(p)) > task_rlimit_nice(p))
        goto need_priv;
    if (!sched_same_owner(p)) goto need_priv;
    // Setting reset-on-fork is free, but clearing it takes the capability; otherwise a task could
    // shed the restriction placed on its children.
    if (p->sched_reset_on_fork && !reset_on_fork) goto need_priv;
    priv = true;
need_priv:
    if (!priv && !capable(23)) return -EPERM;
    // Refused even to a capable caller. Kernel callers never reach this function, so the flag
    // stays usable for them.
    if (attr->sched_flags & SCHED_FLAG_SUGOV) return -EINVAL;
    return 0;
}

// Validates, checks permission, then applies one change of policy and parameters under the task's
// run queue lock. The early checks run without that lock and may be repeated. Set user for
// requests that need permission checks, and pi to take inherited priority into account. Returns 0
// or a negative errno, and an error leaves policy, priority and reset-on-fork as they were.
int sched_set_attributes(task_struct* p, const sched_attributes* attr, bool user, bool pi) {
    int oldpolicy = -1;
    int policy = (int)attr->sched_policy;
    bool reset_on_fork;
recheck:
    // A negative policy means keep the present one. It is read here without the lock, so oldpolicy
    // remembers what the checks were based on for comparison once the lock is held.
    if (policy < 0) {
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = (int)p->policy;
    } else {
        reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
        if (!valid_policy(policy)) return -EINVAL;
    }
    if (attr->sched_flags & ~(u64)(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV)) return -EINVAL;
    if (attr->sched_priority > MAX_RT_PRIO - 1) return -EINVAL;
    if (policy == SCHED_DEADLINE && !dl_checkparam(attr)) return -EINVAL;
    // A real-time policy needs a nonzero priority and the other policies need zero, so SCHED_FIFO
    // with 0 and SCHED_NORMAL with 5 both fail.
    if (rt_policy(policy) != (attr->sched_priority != 0)) return -EINVAL;
    if (user) {
        int err = user_permission(p, policy, attr, reset_on_fork);
        if (err) return err;
    }
    if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) return -EOPNOTSUPP;

    rq_lock_state rf;
    run_queue* rq = sched_task_rq_lock(p, &rf);
    sched_update_clock(rq);
    // The stopper task's policy is fixed; nobody may change it, kernel callers included.
    if (p == rq->stop_task) {
        sched_task_rq_unlock(rq, p, &rf);
        return -EINVAL;
    }
    // Nothing to change means no dequeue and requeue, which would disturb the task's place in its
    // queue. A zero sched_runtime counts as no slice requested and so matches any slice.
    // Reset-on-fork is still stored, because it may be the only difference.
    if ((unsigned)policy == p->policy) {
        bool same = false;
        if (fair_policy(policy))
            same = attr->sched_nice == task_nice(p) &&
                   (!attr->sched_runtime || attr->sched_runtime == p->se.slice);
        else if (rt_policy(policy))
            same = attr->sched_priority == p->rt_priority;
        else
            same = !dl_params_differ(p, attr);
        if (same) {
            p->sched_reset_on_fork = reset_on_fork;
            sched_task_rq_unlock(rq, p, &rf);
            return 0;
        }
    }
    if (user && policy == SCHED_DEADLINE && sysctl_sched_rt_runtime >= 0 &&
        !(attr->sched_flags & SCHED_FLAG_SUGOV)) {
        // A user's deadline task must be allowed on every CPU of its root domain, and the domain
        // must have deadline bandwidth configured. A task pinned to one CPU of a two-CPU domain is
        // refused with -EPERM.
        if (!cpumask_subset(&rq->root_dom->span, p->cpus_ptr) || !rq->root_dom->dl_bw.bw) {
            sched_task_rq_unlock(rq, p, &rf);
            return -EPERM;
        }
    }
    // The policy changed between the unlocked read and taking the lock, so the checks above judged
    // the wrong policy. Both variables go back to -1 and everything is validated again. The lock
    // must be dropped first because recheck takes it anew.
    if (oldpolicy != -1 && oldpolicy != (int)p->policy) {
        policy = oldpolicy = -1;
        sched_task_rq_unlock(rq, p, &rf);
        goto recheck;
    }
    // Also consulted when a deadline task moves to another policy, not only when one enters.
    if ((policy == SCHED_DEADLINE || dl_task(p)) && dl_admission(p, policy, attr)) {
        sched_task_rq_unlock(rq, p, &rf);
        return -EBUSY;
    }
    // No error return follows this point, so the task's fields may be modified from here on.
    p->sched_reset_on_fork = reset_on_fork;
    int oldprio = p->prio;
    int newprio = normal_prio_of(policy, attr);
    // A more urgent waiter keeps its boost: the effective priority follows the waiter, while
    // normal_prio below still records the task's own. A drop to a fair policy therefore leaves
    // such a task in the class of its waiter.
    if (pi && p->pi_top_task && p->pi_top_task->prio < newprio) newprio = p->pi_top_task->prio;
    unsigned flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    // An unchanged effective priority needs no move within the queue. Deadline is excluded by
    // newprio >= 0, because every deadline task maps to -1 and equal numbers say nothing about
    // equal parameters.
    if (pi && newprio == oldprio && newprio >= 0) flags &= ~DEQUEUE_MOVE;
    // The class follows the effective priority rather than the policy, so a boosted fair task can
    // be run by the real-time class.
    const sched_class_ops* next_class = sched_class_for_prio(newprio);
    if (next_class != p->sched_class) flags |= DEQUEUE_CLASS;
    // Must be read before class_change_begin, which may take the task off its queue.
    bool queued = task_on_rq_queued(p);
    class_change_record* rec = class_change_begin(p, flags);
    if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
        p->policy = (unsigned)policy;
        if (policy == SCHED_DEADLINE) {
            dl_setparam(p, attr);
        } else if (fair_policy(policy)) {
            p->static_prio = NICE_TO_PRIO(attr->sched_nice);
            fair_setparam(p, attr);
        }
        // Real-time and deadline tasks get no timer slack. On return to a fair policy a zero slack
        // is replaced by the default, while a nonzero one is left alone.
        if (rt_policy(policy) || policy == SCHED_DEADLINE)
            p->timer_slack_ns = 0;
        else if (!p->timer_slack_ns)
            p->timer_slack_ns = p->default_timer_slack_ns;
        p->rt_priority = attr->sched_priority;
        p->normal_prio = normal_prio_of(policy, attr);
        if (fair_policy(policy)) p->normal_prio = p->static_prio;
        sched_set_load_weight(p, true);
    }
    p->sched_class = next_class;
    p->prio = newprio;
    // A larger number is a lower priority. A queued task being lowered, say from FIFO 20 to FIFO
    // 10, goes to the head of its new level, so it does not also lose its turn to the tasks
    // already there.
    if (queued && oldprio < newprio) rec->flags |= ENQUEUE_HEAD;
    class_change_end(rec);
    // The pending balance callbacks are detached while the lock is held and handled after it is
    // released. Preemption stays off across the gap so that the task cannot be switched out with
    // detached work in hand.
    preempt_disable();
    balance_callback_node* head = sched_splice_balance_callbacks(rq);
    sched_task_rq_unlock(rq, p, &rf);
    if (pi) rt_mutex_adjust_task_pi(p);
    sched_balance_callbacks_locked(rq, head);
    preempt_enable();
    return 0;
}

int sched_setattr_kernel(task_struct* p, const sched_attributes* attr) { return sched_set_attributes(p, attr, false, true); }
int sched_setattr_user(task_struct* p, const sched_attributes* attr) { return sched_set_attributes(p, attr, true, true); }

// Builds a full attribute record from a bare policy and priority. The present nice value and any
// slice the user chose are carried over, so that changing the policy does not reset them. A policy
// of -1 keeps the present one.
int sched_set_policy(task_struct* p, int policy, int priority, bool check) {
    sched_attributes attr{};
    attr.sched_policy = (u32)policy;
    attr.sched_priority = (u32)priority;
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);
    if (p->se.slice_from_user) attr.sched_runtime = p->se.slice;
    // In -1 every bit is set, including SCHED_RESET_ON_FORK, so it must be excluded before the bit
    // is tested. The bit is then moved into sched_flags, as valid_policy would reject a policy
    // still carrying it.
    if (policy != -1 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        policy &= ~SCHED_RESET_ON_FORK;
        attr.sched_policy = (u32)policy;
    }
    return sched_set_attributes(p, &attr, check, true);
}
int sched_setscheduler_checked(task_struct* p, int policy, int prio) { return sched_set_policy(p, policy, prio, true); }
int sched_setscheduler_kernel(task_struct* p, int policy, int prio) { return sched_set_policy(p, policy, prio, false); }

// Every real-time or deadline user task becomes a normal one (SysRq 'n'),
// so that a runaway real-time loop cannot keep the system from the console.
void sched_normalize_rt_tasks() {
    // Held over both walks, the outer one over thread groups and the inner one over each group's
    // threads. The outer walk starts after its list head, so init_task itself is not visited.
    unsigned long flags = tasklist_lock_irq();
    task_struct* g;
    list_for_each_entry(g, &init_task.tasks, tasks) {
        task_struct* p;
        list_for_each_entry(p, &g->signal->thread_head, thread_node) {
            if (p->process_flags & PF_KTHREAD) continue;
            if (!rt_task(p) && !dl_task(p)) continue;
            sched_setscheduler_kernel(p, SCHED_NORMAL, 0);
        }
    }
    tasklist_unlock_irq(flags);
}

// These requests come from inside the kernel with fixed priorities, so a failure is warned about
// rather than returned.
static void make_fifo(task_struct* p, int prio) {
    sched_attributes attr{};
    attr.sched_policy = SCHED_FIFO;
    attr.sched_priority = (u32)prio;
    WARN_ON_ONCE(sched_setattr_kernel(p, &attr) != 0);
}
void sched_make_fifo_default(task_struct* p) { make_fifo(p, MAX_RT_PRIO / 2); }
// One step below the default level, so a default task takes precedence over a secondary one. The
// low variant uses 1, the least priority a real-time policy accepts.
void sched_make_fifo_secondary(task_struct* p) { make_fifo(p, MAX_RT_PRIO / 2 - 1); }
void sched_make_fifo_low(task_struct* p) { make_fifo(p, 1); }
void sched_make_normal(task_struct* p, int nice) {
    sched_attributes attr{};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    WARN_ON_ONCE(sched_setattr_kernel(p, &attr) != 0);
}

// An unchanged or out-of-range value is silently ignored; callers that want clamping, such as
// sys_nice, do it beforehand.
extern "C" void set_user_nice(task_struct* p, long nice) {
    if (task_nice(p) == nice || nice < -20 || nice > 19) return;
    rq_lock_state rf;
    run_queue* rq = sched_task_rq_lock(p, &rf);
    sched_update_clock(rq);
    // Nice has no effect on a real-time or deadline task, so only static_prio is stored. It takes
    // effect later, when sched_set_policy reads the nice value back from static_prio.
    if (dl_task(p) || rt_task(p) || rt_prio(p->normal_prio) || dl_prio(p->normal_prio)) {
        p->static_prio = NICE_TO_PRIO(nice);
    } else {
        class_change_record* rec = class_change_begin(p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
        p->static_prio = NICE_TO_PRIO(nice);
        sched_set_load_weight(p, true);
        p->normal_prio = p->static_prio;
        // A priority in the real-time range here is inherited, since normal_prio is fair. It is
        // left in place and only the underlying values change.
        if (!rt_prio(p->prio)) p->prio = p->normal_prio;
        class_change_end(rec);
    }
    sched_task_rq_unlock(rq, p, &rf);
}

// With a limit of 20, nice 0 passes (20 <= 20) and nice -1 needs the capability.
bool sched_can_nice(const task_struct* p, int nice) {
    return (unsigned long)(20 - nice) <= task_rlimit_nice(p) || capable(23);
}

// Shifts the scale so that real-time tasks come out negative: SCHED_FIFO priority 1 is stored as
// MAX_RT_PRIO - 2 and reported as -2. It includes any inherited boost.
int sched_task_prio(const task_struct* p) { return p->prio - MAX_RT_PRIO; }

extern "C" int cpu_is_idle_now(int cpu) {
    run_queue* rq = cpu_rq(cpu);
    // Read without the run queue lock, so the answer may be out of date on return. Wakeups still
    // waiting on the list count as work, even though nr_running does not include them yet.
    return rq->curr == rq->idle_task && !rq->nr_running && !rq->wake_list_pending;
}

// The system call's body, inline in it.
static __always_inline void yield_turn_and_schedule() {
    run_queue* rq = this_rq();
    rq_lock_state rf;
    local_irq_disable();
    sched_rq_lock(rq, &rf);
    rq->clock_flags = 0;
    if (rq->curr->sched_class->yield_turn) rq->curr->sched_class->yield_turn(rq);
    // Preemption goes off before the lock is released, and is re-enabled without a reschedule
    // check, so that the explicit schedule() below does the switch once instead of a preemption
    // coming just ahead of it.
    preempt_disable();
    sched_rq_unlock(rq, &rf);
    local_irq_enable();
    preempt_enable_no_resched();
    schedule();
}

void sched_do_yield() { yield_turn_and_schedule(); }

// ---- system calls ----

static task_struct* sched_find_task(int pid) { return pid ? find_task_by_vpid(pid) : current; }
// Looks the task up and takes a reference inside one RCU section, so it cannot be freed between
// the two steps. Pid 0 means the caller. A non-null result must be released with put_task_struct.
static task_struct* sched_get_task(int pid) {
    rcu_read_lock();
    task_struct* p = sched_find_task(pid);
    if (p) get_task_struct(p);
    rcu_read_unlock();
    return p;
}

// Fills in only the fields that the task's present policy uses and leaves the rest as the caller
// set them.
static void sched_task_params(task_struct* p, sched_attributes* attr) {
    if (p->policy == SCHED_DEADLINE) {
        dl_getparam(p, attr, 0);
    } else if (rt_policy((int)p->policy)) {
        attr->sched_priority = p->rt_priority;
    } else {
        attr->sched_nice = task_nice(p);
        attr->sched_runtime = p->se.slice;
    }
}

// System call arguments start in general register 3, so ARG(regs, 0) is gpr[3].
#define ARG(regs, n) ((regs)->gpr[3 + (n)])

extern "C" long sys_sched_get_priority_max(register_frame* regs) {
    int policy = (int)ARG(regs, 0);
    if (rt_policy(policy)) return MAX_RT_PRIO - 1;
    if (policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_DEADLINE ||
        policy == 7)
        return 0;
    return -EINVAL;
}

extern "C" long sys_sched_get_priority_min(register_frame* regs) {
    int policy = (int)ARG(regs, 0);
    // Matches the setter, which rejects priority 0 for a real-time policy.
    if (rt_policy(policy)) return 1;
    if (policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_DEADLINE ||
        policy == 7)
        return 0;
    return -EINVAL;
}

extern "C" long sys_sched_yield(register_frame*) {
    yield_turn_and_schedule();
    return 0;
}

extern "C" long sys_nice(register_frame* regs) {
    long inc = (long)ARG(regs, 0);
    // The full nice range spans 39 steps, so 40 either way reaches its end, and the clamp keeps
    // the addition below from overflowing. From nice 10, an increment of -100 becomes -40, gives
    // -30 and ends at -20.
    if (inc < -40) inc = -40;
    if (inc > 40) inc = 40;
    long nice = task_nice(current) + inc;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    // Only a negative increment needs permission; giving up priority is free of this check.
    if (inc < 0 && !sched_can_nice(current, (int)nice)) return -EPERM;
    int err = cap_check_nice_change(current);
    if (err) return err;
    set_user_nice(current, nice);
    return 0;
}

// The user's parameter record is a single 32-bit priority. It is copied before the lookup, so a
// bad pointer gives -EFAULT without a reference to drop.
static long sched_do_setscheduler(int pid, int policy, user_ptr<const s32> uparam) {
    if (!uparam || pid < 0) return -EINVAL;
    s32 prio;
    if (copy_from_user(&prio, uparam, 4)) return -EFAULT;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    long r = sched_setscheduler_checked(p, policy, prio);
    put_task_struct(p);
    return r;
}

extern "C" long sys_sched_setscheduler(register_frame* regs) {
    int policy = (int)ARG(regs, 1);
    // A negative policy is the internal request to keep the present one, which belongs to
    // sys_sched_setparam, so it must not come in from here.
    if (policy < 0) return -EINVAL;
    return sched_do_setscheduler((int)ARG(regs, 0), policy, user_ptr_from_addr<const s32>(ARG(regs, 2)));
}
extern "C" long sys_sched_setparam(register_frame* regs) {
    return sched_do_setscheduler((int)ARG(regs, 0), -1, user_ptr_from_addr<const s32>(ARG(regs, 1)));
}

extern "C" long sys_sched_getscheduler(register_frame* regs) {
    int pid = (int)ARG(regs, 0);
    if (pid < 0) return -EINVAL;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    // Reset-on-fork is reported as an extra bit in the policy, the same form sched_set_policy
    // accepts.
    long r = p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
    put_task_struct(p);
    return r;
}

extern "C" long sys_sched_getparam(register_frame* regs) {
    int pid = (int)ARG(regs, 0);
    user_ptr<s32> uparam = user_ptr_from_addr<s32>(ARG(regs, 1));
    if (!uparam || pid < 0) return -EINVAL;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    s32 prio = rt_policy((int)p->policy) ? (s32)p->rt_priority : 0;
    put_task_struct(p);
    return copy_to_user(uparam, &prio, 4) ? -EFAULT : 0;
}

// Reads a record whose size the caller states, so shorter and longer layouts both work. A short
// record leaves the remaining fields zero. A longer one is accepted only if everything past the
// known fields is zero: for size 64, the last 8 bytes are checked. Otherwise the known size is
// written back and -E2BIG returned.
static int sched_copy_attr(user_ptr<sched_attributes> uattr, sched_attributes* attr) {
    u32 size;
    if (!user_range_ok(uattr, 4) || copy_from_user(&size, user_ptr_member(uattr, size), 4)) return -EFAULT;
    if (!size) size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0 || size > 4096) goto e2big;
    if (size > SCHED_ATTR_SIZE_VER1) {
        int z = user_range_is_zeroed(user_ptr_cast<const char>(uattr) + SCHED_ATTR_SIZE_VER1, size - SCHED_ATTR_SIZE_VER1);
        if (z < 0) return -EFAULT;
        if (!z) goto e2big;
    }
    *attr = sched_attributes{};
    if (copy_from_user(attr, uattr, size < SCHED_ATTR_SIZE_VER1 ? size : SCHED_ATTR_SIZE_VER1)) return -EFAULT;
    // The copy above read the size field from user memory a second time, so the value already
    // checked replaces it. This also turns a stated size of 0 into 48.
    attr->size = size;
    if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1) return -EINVAL;
    // Nice is clamped rather than refused, and it has to happen here because sched_set_attributes
    // does not check its range.
    if (attr->sched_nice < -20) attr->sched_nice = -20;
    if (attr->sched_nice > 19) attr->sched_nice = 19;
    return 0;
e2big : {
    u32 v = SCHED_ATTR_SIZE_VER1;
    copy_to_user(user_ptr_member(uattr, size), &v, 4);
    return -E2BIG;
}
}

extern "C" long sys_sched_setattr(register_frame* regs) {
    int pid = (int)ARG(regs, 0);
    user_ptr<sched_attributes> uattr = user_ptr_from_addr<sched_attributes>(ARG(regs, 1));
    unsigned flags = (unsigned)ARG(regs, 2);
    if (!uattr || pid < 0 || flags) return -EINVAL;
    sched_attributes attr;
    int r = sched_copy_attr(uattr, &attr);
    if (r) return r;
    // Must precede the next step, which itself stores -1 to ask the setter to keep the policy.
    if ((int)attr.sched_policy < 0) return -EINVAL;
    if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY) attr.sched_policy = (u32)-1;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    // Replaces the caller's parameters with the task's own, so the setter's validity and
    // permission checks see the present values.
    if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS) sched_task_params(p, &attr);
    r = sched_setattr_user(p, &attr);
    put_task_struct(p);
    return r;
}

extern "C" long sys_sched_getattr(register_frame* regs) {
    int pid = (int)ARG(regs, 0);
    user_ptr<sched_attributes> uattr = user_ptr_from_addr<sched_attributes>(ARG(regs, 1));
    unsigned usize = (unsigned)ARG(regs, 2);
    unsigned flags = (unsigned)ARG(regs, 3);
    if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > 4096) return -EINVAL;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    // The only flag value accepted is 1, and only for a deadline task, where it is passed on to
    // dl_getparam. The policy must be known first, so the reference has to be dropped on this
    // error path.
    if (flags && !(flags == 1 && p->policy == SCHED_DEADLINE)) {
        put_task_struct(p);
        return -EINVAL;
    }
    sched_attributes kattr{};
    kattr.sched_policy = p->policy;
    if (p->sched_reset_on_fork) kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    if (p->policy == SCHED_DEADLINE)
        dl_getparam(p, &kattr, flags);
    else
        sched_task_params(p, &kattr);
    kattr.sched_flags &= SCHED_FLAG_ALL;
    put_task_struct(p);
    // The reported size is what is really filled in: a buffer of 48 gets 48, and one of 100 gets
    // 56 with its last 44 bytes cleared.
    unsigned n = usize < SCHED_ATTR_SIZE_VER1 ? usize : SCHED_ATTR_SIZE_VER1;
    kattr.size = n;
    // The checked clear: the tail past the known record lies in user memory
    // or the call fails.
    if (usize > SCHED_ATTR_SIZE_VER1 &&
        clear_user(user_ptr_cast<char>(uattr) + SCHED_ATTR_SIZE_VER1, usize - SCHED_ATTR_SIZE_VER1))
        return -EFAULT;
    return copy_to_user(uattr, &kattr, n) ? -EFAULT : 0;
}

static long rr_interval(int pid, user_ptr<void> uts, bool wide) {
    if (pid < 0) return -EINVAL;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    rq_lock_state rf;
    run_queue* rq = sched_task_rq_lock(p, &rf);
    // The lock keeps the task's class from changing between the test and the call. A class without
    // the hook reports an interval of zero.
    unsigned ticks = p->sched_class->rr_interval ? p->sched_class->rr_interval(rq, p) : 0;
    sched_task_rq_unlock(rq, p, &rf);
    put_task_struct(p);
    // One tick counts as a millisecond, so 1500 ticks become 1 second and 500000000 nanoseconds.
    u64 ns = (u64)ticks * 1000000ull;
    u32 sec = (u32)(ns / 1000000000ull), nsec = (u32)(ns % 1000000000ull);
    // The two system calls differ only in layout: two 64-bit fields for the wide one, two 32-bit
    // fields for the other.
    if (wide) {
        s64 ts[2] = {(s64)sec, (s64)nsec};
        return copy_to_user(uts, ts, sizeof(ts)) ? -EFAULT : 0;
    }
    s32 ts[2] = {(s32)sec, (s32)nsec};
    return copy_to_user(uts, ts, sizeof(ts)) ? -EFAULT : 0;
}
extern "C" long sys_sched_rr_get_interval(register_frame* regs) {
    return rr_interval((int)ARG(regs, 0), user_ptr_from_addr<void>(ARG(regs, 1)), false);
}
extern "C" long sys_sched_rr_get_interval_time64(register_frame* regs) {
    return rr_interval((int)ARG(regs, 0), user_ptr_from_addr<void>(ARG(regs, 1)), true);
}

int sched_affinity_change(task_struct* p, const cpumask* mask, unsigned flags);

// Applies a user affinity request: limited to the possible CPUs, checked.
static long sched_setaffinity_apply(task_struct* p, cpumask* want) {
    cpumask_and(want, want, cpu_possible_mask);
    // While real-time bandwidth control is on, a deadline task may not be confined to part of its
    // root domain, in keeping with the rule the setter applies to user requests.
    if (dl_task(p) && sysctl_sched_rt_runtime >= 0 && !cpumask_subset(&task_rq(p)->root_dom->span, want))
        return -EBUSY;
    long r = sched_affinity_change(p, want, 0x8 | 0x1);
    // If the mask in force still reaches outside the possible CPUs, it is reset to all possible
    // ones and the request is reported as failed.
    if (!r && !cpumask_subset(p->cpus_ptr, cpu_possible_mask)) {
        sched_affinity_change(p, cpu_possible_mask, 0x1);
        r = -EINVAL;
    }
    return r;
}

extern "C" long sys_sched_setaffinity(register_frame* regs) {
    int pid = (int)ARG(regs, 0);
    unsigned len = (unsigned)ARG(regs, 1);
    user_ptr<const cpumask> umask = user_ptr_from_addr<const cpumask>(ARG(regs, 2));
    cpumask want{};
    // The mask is 4 bytes. A shorter one leaves the rest zero, and bytes beyond 4 are ignored
    // without an error.
    if (copy_from_user(&want, umask, len < 4 ? len : 4)) return -EFAULT;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    long r;
    // A task marked PF_NO_SETAFFINITY is refused before ownership or capability is considered, so
    // privilege does not override the mark.
    if (p->process_flags & PF_NO_SETAFFINITY)
        r = -EINVAL;
    else if (!sched_same_owner(p) && !capable(23))
        r = -EPERM;
    else
        r = sched_setaffinity_apply(p, &want);
    put_task_struct(p);
    return r;
}

extern "C" long sys_sched_getaffinity(register_frame* regs) {
    int pid = (int)ARG(regs, 0);
    unsigned len = (unsigned)ARG(regs, 1);
    user_ptr<cpumask> umask = user_ptr_from_addr<cpumask>(ARG(regs, 2));
    if (!len || (len & 3)) return -EINVAL;
    task_struct* p = sched_get_task(pid);
    if (!p) return -ESRCH;
    cpumask m;
    unsigned long f = arch_local_irq_save();
    // Only active CPUs are reported, so the result can be narrower than the mask that was set.
    cpumask_and(&m, p->cpus_ptr, cpu_active_mask);
    arch_local_irq_restore(f);
    put_task_struct(p);
    unsigned n = len < 4 ? len : 4;
    // Success returns the number of bytes written, not 0. With the length a nonzero multiple of 4,
    // that is 4.
    return copy_to_user(umask, &m, n) ? -EFAULT : (long)n;
}
