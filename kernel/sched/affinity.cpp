// CPU affinity and migration on one processor: every accepted mask holds
// CPU 0, so no task ever has to move; the checks and the pinning protocol
// are complete.
#include "sched.h"

#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

// Called through the class hook. A pinning request only redirects cpus_ptr; a real change rewrites
// cpus_mask in place, so a cpus_ptr that points at it sees the new CPUs at once.
void sched_set_allowed_cpus_common(task_struct* p, affinity_request* req) {
    if (req->flags & (SCA_MIGRATE_DISABLE | SCA_MIGRATE_ENABLE)) {
        p->cpus_ptr = req->new_mask;
        return;
    }
    cpumask_copy(&p->cpus_mask, req->new_mask);
    p->nr_cpus_allowed = cpumask_weight(req->new_mask);
    if (req->flags & SCA_USER) {
        // Swapped, not freed: the old mask travels back in the request, and its maker frees it
        // after the run queue lock is dropped.
        cpumask* old = p->user_cpus_ptr;
        p->user_cpus_ptr = req->user_mask;
        req->user_mask = old;
    }
}

// Both callers hold the run queue lock around this.
void sched_apply_allowed_cpus(task_struct* p, affinity_request* req) {
    class_change_record* rec = class_change_begin(p, DEQUEUE_SAVE);
    p->sched_class->set_allowed_cpus(p, req);
    class_change_end(rec);
}

// Entered with the lock from sched_task_rq_lock held; every path leaves through out, which drops
// it.
static int sched_affinity_change_locked(task_struct* p, affinity_request* req, run_queue* rq, rq_lock_state* rf) {
    // Kernel threads and pinned tasks may use CPUs that are online but not active.
    const cpumask* valid = (p->process_flags & PF_KTHREAD) || p->migration_disabled ? cpu_online_mask
                                                                                        : cpu_active_mask;
    int ret = 0;
    if (!(p->process_flags & PF_KTHREAD) && !cpumask_subset(req->new_mask, cpu_possible_mask)) {
        ret = -EINVAL;
        goto out;
    }
    if ((req->flags & SCA_CHECK) && (p->process_flags & PF_NO_SETAFFINITY)) {
        ret = -EINVAL;
        goto out;
    }
    // An enable request passes the task's own cpus_mask, which would compare equal and stop here
    // before cpus_ptr is put back.
    if (!(req->flags & SCA_MIGRATE_ENABLE)) {
        if (cpumask_equal(&p->cpus_mask, req->new_mask)) {
            // The CPUs stay the same, but the mask the user asked for may still be new.
            if (req->flags & SCA_USER) {
                cpumask* old = p->user_cpus_ptr;
                p->user_cpus_ptr = req->user_mask;
                req->user_mask = old;
            }
            goto out;
        }
        if (p == current && p->migration_disabled && !cpumask_test_cpu(task_cpu(p), req->new_mask)) {
            WARN_ON_ONCE(1);
            ret = -EBUSY;
            goto out;
        }
    }
    // An empty mask fails here too, as it meets nothing.
    if (!cpumask_intersects(req->new_mask, valid)) {
        ret = -EINVAL;
        goto out;
    }
    sched_apply_allowed_cpus(p, req);
    // The task's CPU is in every accepted mask: it stays where it is.
out:
    sched_task_rq_unlock(rq, p, rf);
    return ret;
}

// Keeps a change that is neither pinning nor the user's own within the user's mask. If the two
// masks share no CPU, the requested one is used whole. scratch_mask belongs to the run queue and
// is valid only under its lock, which sched_affinity_change_locked releases.
int sched_affinity_change(task_struct* p, affinity_request* req) {
    rq_lock_state rf;
    run_queue* rq = sched_task_rq_lock(p, &rf);
    if (p->user_cpus_ptr && !(req->flags & (SCA_MIGRATE_DISABLE | SCA_MIGRATE_ENABLE | SCA_USER)) &&
        cpumask_and(&rq->scratch_mask, p->user_cpus_ptr, req->new_mask))
        req->new_mask = &rq->scratch_mask;
    return sched_affinity_change_locked(p, req, rq, &rf);
}

int sched_affinity_change(task_struct* p, const cpumask* mask, unsigned flags) {
    cpumask* user = nullptr;
    if (flags & SCA_USER) {
        user = (cpumask*)kmalloc(sizeof(cpumask), GFP_KERNEL);
        if (!user) return -ENOMEM;
        cpumask_copy(user, mask);
    }
    affinity_request req{mask, user, flags};
    int r = sched_affinity_change(p, &req);
    kfree(req.user_mask);
    return r;
}

extern "C" int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask) {
    affinity_request req{mask, nullptr, 0};
    return sched_affinity_change(p, &req);
}

// Applies the mask without any of the checks above. SCA_USER with a null user mask swaps out the
// user's own mask, which is then freed.
void task_set_allowed_cpus_with_flags(task_struct* p, const cpumask* mask) {
    affinity_request req{mask, nullptr, SCA_USER};
    rq_lock_state rf;
    sched_rq_lock(task_rq(p), &rf);
    sched_apply_allowed_cpus(p, &req);
    sched_rq_unlock(task_rq(p), &rf);
    kfree(req.user_mask);
}

// Calls nest; only the outermost one counts the task in nr_pinned. Preemption is off so that the
// count and the flag change together on one run queue.
extern "C" void migrate_disable() {
    task_struct* p = current;
    if (p->migration_disabled) {
        p->migration_disabled++;
        return;
    }
    preempt_disable();
    this_rq()->nr_pinned++;
    p->migration_disabled = 1;
    preempt_enable();
}

void sched_migrate_enable_slow(task_struct* p) {
    affinity_request req{&p->cpus_mask, nullptr, SCA_MIGRATE_ENABLE};
    sched_affinity_change(p, &req);
}

// Undoes one migrate_disable. An unbalanced call warns and changes nothing, so the count cannot
// wrap below zero.
extern "C" void migrate_enable() {
    task_struct* p = current;
    if (p->migration_disabled > 1) {
        p->migration_disabled--;
        return;
    }
    if (WARN_ON_ONCE(!p->migration_disabled)) return;
    preempt_disable();
    // Done while the count is still 1, so the mask is checked against the online CPUs, not just
    // the active ones.
    if (p->cpus_ptr != &p->cpus_mask) sched_migrate_enable_slow(p);
    p->migration_disabled = 0;
    this_rq()->nr_pinned--;
    preempt_enable();
}

bool sched_cpu_allowed(const task_struct* p, int cpu) { return cpu == 0 && cpumask_test_cpu(cpu, p->cpus_ptr); }

// Asks the class only when there is a choice. CPU 1 stands for "not allowed": sched_cpu_allowed
// refuses it, which leads to the fallback that opens every possible CPU and drops the user's mask.
int sched_select_cpu(task_struct* p, int cpu, int wake_flags) {
    if (p->nr_cpus_allowed > 1 && !p->migration_disabled)
        cpu = p->sched_class->select_cpu(p, cpu, wake_flags);
    else
        cpu = cpumask_test_cpu(0, p->cpus_ptr) ? 0 : 1;
    if (sched_cpu_allowed(p, cpu)) return cpu;
    task_set_allowed_cpus_with_flags(p, cpu_possible_mask);
    if (!sched_cpu_allowed(p, 0)) BUG();
    if (p->mm) printk(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, 0);
    return 0;
}

// The child's pointer is cleared first so that it never shares, and later frees, the parent's
// mask.
extern "C" int sched_copy_user_cpus(task_struct* child, task_struct* parent, int) {
    child->user_cpus_ptr = nullptr;
    if (!parent->user_cpus_ptr) return 0;
    cpumask* m = (cpumask*)kmalloc(sizeof(cpumask), GFP_KERNEL);
    if (!m) return -ENOMEM;
    unsigned long f = arch_local_irq_save();
    // Checked again because the allocation may sleep and the parent's mask may be gone by now. A
    // copy handed over clears m, so the kfree below only drops an unused one.
    if (parent->user_cpus_ptr) {
        cpumask_copy(m, parent->user_cpus_ptr);
        child->user_cpus_ptr = m;
        m = nullptr;
    }
    arch_local_irq_restore(f);
    kfree(m);
    return 0;
}

extern "C" void sched_release_user_cpus(task_struct* p) {
    kfree(p->user_cpus_ptr);
    p->user_cpus_ptr = nullptr;
}

// ---- moving tasks: the stopper protocol ----
// Stopper callbacks run as work items here.  Every accepted mask holds the
// task's CPU, so they find nothing to move; the protocol is complete.

#include <orvex/completion.h>
#include <orvex/workqueue.h>

// The work item is embedded so that sched_stop_work_run can get back to the record and call fn on
// its arg.
struct affinity_pending {
    int refs;
    u8 stop_pending;
    completion done;
    work_item work;
    void (*fn)(void* arg);
    struct {
        task_struct* task;
        int dest_cpu;
        affinity_pending* pending;
    } arg;
};

// Takes rq locked and returns the target locked under the same rf: the caller must go on with the
// returned queue and unlock that one.
run_queue* sched_migrate_queued(run_queue* rq, rq_lock_state* rf, task_struct* p, int new_cpu) {
    sched_deactivate(rq, p, DEQUEUE_NOCLOCK);
    sched_rq_unlock(rq, rf);
    run_queue* target = cpu_rq(new_cpu);
    sched_rq_lock(target, rf);
    WARN_ON_ONCE(task_cpu(p) != new_cpu);
    sched_activate(target, p, 0);
    sched_check_wakeup_preempt(target, p, 0);
    return target;
}

void sched_stop_work_run(work_item* w) {
    affinity_pending* ap = container_of(w, affinity_pending, work);
    preempt_disable();
    ap->fn(&ap->arg);
    preempt_enable();
}

// A pinned task is left alone and its pending request stays open. Otherwise the request is
// completed, and the task moves only if no request came along or its CPU has left the mask; a task
// that is not queued just gets a new wake_cpu.
void sched_migration_stop(void* data) {
    auto* arg = (decltype(affinity_pending::arg)*)data;
    task_struct* p = arg->task;
    affinity_pending* pending = arg->pending;
    bool complete_it = false;
    rq_lock_state rf;
    unsigned long f = arch_local_irq_save();
    run_queue* rq = task_rq(p);
    sched_rq_lock(rq, &rf);
    WARN_ON_ONCE(pending && pending != p->migration_pending);
    if (!p->migration_disabled) {
        if (pending) {
            p->migration_pending = nullptr;
            complete_it = true;
        }
        if (!pending || !cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
            if (task_on_rq_queued(p)) {
                sched_update_clock(rq);
                if (sched_cpu_allowed(p, arg->dest_cpu)) rq = sched_migrate_queued(rq, &rf, p, arg->dest_cpu);
            } else {
                p->wake_cpu = arg->dest_cpu;
            }
        }
    }
    if (pending) pending->stop_pending = 0;
    sched_rq_unlock(rq, &rf);
    arch_local_irq_restore(f);
    // Only after the unlock, and pending is not touched again once its waiters run.
    if (complete_it) complete_all(&pending->done);
}

// Consumes a reference to p, dropped at the end. A pinned task is not pushed; bit 0 of
// migration_flags records that instead.
void sched_push_running_stop(task_struct* p) {
    run_queue* rq = task_rq(p);
    rq_lock_state rf;
    unsigned long f = arch_local_irq_save();
    sched_rq_lock(rq, &rf);
    if (p->migration_disabled) {
        p->migration_flags |= 1;
    } else {
        p->migration_flags &= ~1;
        run_queue* target = p->sched_class->find_and_lock ? p->sched_class->find_and_lock(p, rq) : nullptr;
        if (target) {
            sched_deactivate(rq, p, 0);
            sched_activate(target, p, 0);
            sched_check_wakeup_preempt(target, p, 0);
            sched_resched_now(target);
        }
    }
    rq->push_busy = 0;
    sched_rq_unlock(rq, &rf);
    arch_local_irq_restore(f);
    put_task_struct(p);
}

// Deadline tasks, and tasks whose mask holds no possible CPU, get every possible CPU.
void force_compatible_cpus_allowed_ptr(task_struct* p) {
    const cpumask* m = p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask;
    cpumask want;
    if (!cpumask_and(&want, m, cpu_possible_mask) || dl_task(p)) {
        printk(KERN_INFO "Overriding affinity for process %d (%s) to CPUs %*pbl\n", p->pid, p->comm, NR_CPUS,
               cpu_possible_mask->bits);
        WARN_ON(set_cpus_allowed_ptr(p, cpu_possible_mask));
        return;
    }
    set_cpus_allowed_ptr(p, &want);
}

// Without SCA_USER the user's mask itself stays as it is and is only applied again.
void sched_restore_user_affinity(task_struct* p) {
    const cpumask* m = p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask;
    WARN_ON_ONCE(sched_affinity_change(p, m, SCA_CHECK));
}
