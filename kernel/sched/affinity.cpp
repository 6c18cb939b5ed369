// CPU affinity and migration on one processor: every accepted mask holds
// CPU 0, so no task ever has to move; the checks and the pinning protocol
// are complete.
#include "sched.h"

#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

void sched_set_allowed_cpus_common(task_struct* p, affinity_request* req) {
    if (req->flags & (SCA_MIGRATE_DISABLE | SCA_MIGRATE_ENABLE)) {
        p->cpus_ptr = req->new_mask;
        return;
    }
    cpumask_copy(&p->cpus_mask, req->new_mask);
    p->nr_cpus_allowed = cpumask_weight(req->new_mask);
    if (req->flags & SCA_USER) {
        cpumask* old = p->user_cpus_ptr;
        p->user_cpus_ptr = req->user_mask;
        req->user_mask = old;
    }
}

void sched_apply_allowed_cpus(task_struct* p, affinity_request* req) {
    class_change_record* rec = class_change_begin(p, DEQUEUE_SAVE);
    p->sched_class->set_allowed_cpus(p, req);
    class_change_end(rec);
}

static int sched_affinity_change_locked(task_struct* p, affinity_request* req, run_queue* rq, rq_lock_state* rf) {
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
    if (!(req->flags & SCA_MIGRATE_ENABLE)) {
        if (cpumask_equal(&p->cpus_mask, req->new_mask)) {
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

void task_set_allowed_cpus_with_flags(task_struct* p, const cpumask* mask) {
    affinity_request req{mask, nullptr, SCA_USER};
    rq_lock_state rf;
    sched_rq_lock(task_rq(p), &rf);
    sched_apply_allowed_cpus(p, &req);
    sched_rq_unlock(task_rq(p), &rf);
    kfree(req.user_mask);
}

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

extern "C" void migrate_enable() {
    task_struct* p = current;
    if (p->migration_disabled > 1) {
        p->migration_disabled--;
        return;
    }
    if (WARN_ON_ONCE(!p->migration_disabled)) return;
    preempt_disable();
    if (p->cpus_ptr != &p->cpus_mask) sched_migrate_enable_slow(p);
    p->migration_disabled = 0;
    this_rq()->nr_pinned--;
    preempt_enable();
}

bool sched_cpu_allowed(const task_struct* p, int cpu) { return cpu == 0 && cpumask_test_cpu(cpu, p->cpus_ptr); }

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

extern "C" int sched_copy_user_cpus(task_struct* child, task_struct* parent, int) {
    child->user_cpus_ptr = nullptr;
    if (!parent->user_cpus_ptr) return 0;
    cpumask* m = (cpumask*)kmalloc(sizeof(cpumask), GFP_KERNEL);
    if (!m) return -ENOMEM;
    unsigned long f = arch_local_irq_save();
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
