// Moving tasks between cgroups: the permission rules, the locking that
// keeps a move atomic with respect to process creation, the preload of
// source and destination sets, and the switch of a cgroup to threaded mode.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kstrtox.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>

#include "cgroup-internal.h"

namespace {

// Moves a task or a whole process into another cgroup in stages, so that the steps that can fail
// come before the first task is switched. A write to the file locks the destination, finds and
// pins the task, checks the rights and calls cgroup_move_tasks, which collects the threads,
// preloads their present sets, finds a destination set for each and then moves task by task.
// Between the stages the plan is kept in the mg_ fields of the sets themselves, which
// migration_finish clears again. Switching a cgroup to threaded mode moves no tasks and only
// rewrites domain pointers and counts.
struct cgroup_migration {
    list_head preloaded_src;
    list_head preloaded_dst;
    cgroup* dst;
    int nr_tasks;
};

void preload_src(cgroup_migration* mg, task_cgroup_set* src, cgroup* dst) {
    // Threads often share a set: 8 threads in one set give one entry and one reference.
    if (!list_empty(&src->mg_src_preload_node)) return;
    src->mg_src_cgrp = cset_cgroup_on(src, dst->root);
    src->mg_dst_cgrp = dst;
    // Keeps the set alive after its last task has left; migration_finish or prepare_dst gives the
    // reference back.
    get_cset(src);
    list_add_tail(&src->mg_src_preload_node, &mg->preloaded_src);
}

void migration_finish(cgroup_migration* mg) {
    task_cgroup_set *cset, *tmp;
    list_head done;
    INIT_LIST_HEAD(&done);
    {
        unsigned long f;
        spin_lock_irqsave(&css_set_lock, f);
        list_for_each_entry_safe(cset, tmp, &mg->preloaded_src, mg_src_preload_node) {
            cset->mg_src_cgrp = cset->mg_dst_cgrp = nullptr;
            cset->mg_dst_cset = nullptr;
            list_del_init(&cset->mg_src_preload_node);
            list_add_tail(&cset->mg_node, &done);
        }
        list_for_each_entry_safe(cset, tmp, &mg->preloaded_dst, mg_dst_preload_node) {
            list_del_init(&cset->mg_dst_preload_node);
            list_add_tail(&cset->mg_node, &done);
        }
        spin_unlock_irqrestore(&css_set_lock, f);
    }
    // The references are dropped from a private list once css_set_lock is free, so put_cset is not
    // called with that lock held.
    list_for_each_entry_safe(cset, tmp, &done, mg_node) {
        list_del_init(&cset->mg_node);
        put_cset(cset);
    }
}

int prepare_dst(cgroup_migration* mg) {
    task_cgroup_set *src, *tmp;
    list_for_each_entry_safe(src, tmp, &mg->preloaded_src, mg_src_preload_node) {
        task_cgroup_set* dst = cgroup_set_find_or_create(src, src->mg_dst_cgrp);
        if (!dst) return -ENOMEM;
        if (dst == src) {
            // Nothing to move from this set.
            src->mg_src_cgrp = src->mg_dst_cgrp = nullptr;
            // The tasks are already in the destination. Two references go: the one from
            // preload_src and the one the lookup returned. With mg_dst_cset still null, execute
            // passes these tasks over.
            list_del_init(&src->mg_src_preload_node);
            put_cset(src);
            put_cset(dst);
            continue;
        }
        src->mg_dst_cset = dst;
        // The list owns one reference per destination set. If two source sets lead to the same
        // destination, the second lookup's extra reference is dropped, and mg_dst_cset borrows the
        // list's.
        if (list_empty(&dst->mg_dst_preload_node))
            list_add_tail(&dst->mg_dst_preload_node, &mg->preloaded_dst);
        else
            put_cset(dst);
    }
    return 0;
}

// Steps 3 and 4: every task whose set has a destination moves there.
void execute(cgroup_migration* mg, task_struct** tasks, int count) {
    for (int i = 0; i < count; i++) {
        task_struct* t = tasks[i];
        unsigned long f;
        spin_lock_irqsave(&css_set_lock, f);
        task_cgroup_set* from = t->cgroups.cset;
        task_cgroup_set* to = from ? from->mg_dst_cset : nullptr;
        // Tasks that are exiting or no longer linked to a set are skipped without an error, so the
        // move still succeeds for the rest.
        if (!to || (t->process_flags & PF_EXITING) || list_empty(&t->cgroups.cg_list)) {
            spin_unlock_irqrestore(&css_set_lock, f);
            continue;
        }
        cgroup* src = from->mg_src_cgrp;
        // The task's own reference passes from the old set to the new one: taken here before the
        // switch, and dropped on from after the lock is released.
        get_cset(to);
        cgroup_cset_move_task(t, from, to, false);
        mg->nr_tasks++;
        spin_unlock_irqrestore(&css_set_lock, f);
        // Must follow the switch, because the freezer recounts the tasks in both cgroups, and must
        // be outside css_set_lock, which it takes itself.
        if (cgroup_on_dfl(mg->dst)) cgroup_freezer_on_move(t, src, mg->dst);
        put_cset(from);
    }
}

// The task and (for a whole process) its threads, with references.
int collect(task_struct* leader, bool threadgroup, task_struct*** out) {
    // One slot more than the thread count: 4 threads give 5 slots. The walk below stops at cap, so
    // a longer list cannot overrun the array.
    int n = 0, cap = threadgroup ? leader->signal->nr_threads + 1 : 1;
    auto** tasks = static_cast<task_struct**>(kcalloc(cap, sizeof(task_struct*), GFP_KERNEL));
    if (!tasks) return -ENOMEM;
    if (!threadgroup) {
        get_task_struct(leader);
        tasks[n++] = leader;
    } else {
        task_struct* t;
        list_for_each_entry(t, &leader->signal->thread_head, thread_node) {
            if (n == cap) break;
            get_task_struct(t);
            tasks[n++] = t;
        }
    }
    *out = tasks;
    return n;
}

}  // namespace

int cgroup_move_tasks(cgroup* dst, task_struct* leader, bool threadgroup) {
    cgroup_migration mg;
    INIT_LIST_HEAD(&mg.preloaded_src);
    INIT_LIST_HEAD(&mg.preloaded_dst);
    mg.dst = dst;
    mg.nr_tasks = 0;
    task_struct** tasks;
    int n = collect(leader, threadgroup, &tasks);
    if (n < 0) return n;
    {
        unsigned long f;
        spin_lock_irqsave(&css_set_lock, f);
        for (int i = 0; i < n; i++) preload_src(&mg, task_cset(tasks[i]), dst);
        spin_unlock_irqrestore(&css_set_lock, f);
    }
    int err = prepare_dst(&mg);
    if (!err) execute(&mg, tasks, n);
    migration_finish(&mg);
    for (int i = 0; i < n; i++) put_task_struct(tasks[i]);
    kfree(tasks);
    return err;
}

// ---- finding and locking the task to move ----

task_struct* cgroup_move_start(char* buf, bool threadgroup, int* lock_mode) {
    int pid;
    // Zero is valid and means the writer itself; negative numbers and text that is not a number
    // are refused.
    if (kstrtoint(strim(buf), 0, &pid) || pid < 0) return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    for (;;) {
        rcu_read_lock();
        task_struct* t = pid ? pid_find_task_current_ns(pid) : current;
        if (!t) {
            rcu_read_unlock();
            return static_cast<task_struct*>(ERR_PTR(-ESRCH));
        }
        // Any thread's id stands for its process: with threadgroup set, the id of a second thread
        // moves the leader and all its threads.
        if (threadgroup) t = t->group_leader;
        if (t->cgroups.no_cgroup_migration || (t->process_flags & PF_NO_SETAFFINITY)) {
            rcu_read_unlock();
            return static_cast<task_struct*>(ERR_PTR(-EINVAL));
        }
        get_task_struct(t);
        rcu_read_unlock();
        *lock_mode = (!pid && !threadgroup) ? 1 : 0;
        // Mode 1 is a thread moving only itself and goes without this lock. The lock is taken
        // after rcu_read_unlock because it can sleep, which is why the task was pinned first and
        // its leadership is checked again below.
        if (*lock_mode == 0) down_write(&cgroup_threadgroup_rwsem);
        if (threadgroup && !thread_group_leader(t)) {
            // An exec made another thread the leader meanwhile.
            cgroup_move_finish(t, *lock_mode);
            continue;
        }
        return t;
    }
}

void cgroup_move_finish(task_struct* t, int lock_mode) {
    switch (lock_mode) {
    // lock_mode has to be the value cgroup_move_start gave back, or the semaphore is released
    // without being held or stays locked.
    case 0: up_write(&cgroup_threadgroup_rwsem); break;
    case 1: break;
    default: pr_warn("cgroup: cgroup: Unexpected attach lock mode.\n");
    }
    put_task_struct(t);
}

// ---- permissions ----

int cgroup_attach_permission_check(cgroup* src, cgroup* dst, super_block* sb, bool threadgroup,
                                   cgroup_namespace* ns) {
    // Climbs to the nearest ancestor of both: from /a/b to /a/c it stops at /a. Write access to
    // that cgroup's procs file is required, so rights on the destination alone do not suffice.
    cgroup* common = src;
    while (!cgroup_is_descendant(dst, common)) common = common->parent;
    if (common->procs_notify.kn && sb) {
        inode* ino = kernfs_inode_get(sb, common->procs_notify.kn);
        if (!ino) return -ENOMEM;
        int err = inode_permission(&nop_mnt_idmap, ino, ACC_WRITE);
        iput(ino);
        if (err) return err;
    }
    if (cgroup_on_dfl(dst) && (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE)) {
        cgroup* ns_root = cset_cgroup_on(ns->root_cset, &cgrp_dfl_root);
        // With nsdelegate the namespace root is a boundary: a move that starts or ends outside it
        // fails as if the cgroup did not exist.
        if (!cgroup_is_descendant(src, ns_root) || !cgroup_is_descendant(dst, ns_root)) return -ENOENT;
    }
    if (cgroup_on_dfl(dst)) {
        if (!cgroup_is_valid_domain(dst->domain_cgroup)) return -EOPNOTSUPP;
        // Threads of one process must stay within one domain, so a single thread may only move
        // between cgroups that share it.
        if (!threadgroup && src->domain_cgroup != dst->domain_cgroup) return -EOPNOTSUPP;
    }
    return 0;
}

long cgroup_procs_file_write(kernfs_file_handle* of, char* buf, size_t n, bool threadgroup) {
    // On success the cgroup stays locked until cgroup_unlock_node, so the checks and the move see
    // the same tree.
    cgroup* dst = cgroup_lock_live(of->kn);
    if (!dst) return -ENODEV;
    int mode;
    task_struct* t = cgroup_move_start(buf, threadgroup, &mode);
    long err;
    if (IS_ERR(t)) {
        err = PTR_ERR(t);
    } else {
        cgroup* src;
        {
            unsigned long f;
            spin_lock_irqsave(&css_set_lock, f);
            src = task_cset(t)->default_cgroup;
            spin_unlock_irqrestore(&css_set_lock, f);
        }
        // The rights of whoever opened the file, not of the writer.
        auto* ctx = static_cast<cgroup_file_ctx*>(of->priv);
        const cred* saved = cred_override(ctx->opener);
        err = cgroup_attach_permission_check(src, dst, of->filp->path.dentry->d_super, threadgroup, ctx->ns);
        cred_revert(saved);
        if (!err) err = cgroup_move_tasks(dst, t, threadgroup);
        cgroup_move_finish(t, mode);
    }
    cgroup_unlock_node(of->kn);
    return err ? err : (long)n;
}

// ---- threaded mode ----

namespace {

bool can_be_thread_root(cgroup* c) {
    // The root of the hierarchy is exempt from the tests below and may hold threaded children
    // beside populated domain ones.
    if (!c->parent) return true;
    if (cgroup_is_threaded(c)) return false;
    return c->nr_populated_domain_children == 0;
}

struct rehome_arg {
    cgroup* top;
    cgroup* domain;
};

// Threaded cgroups are counted by the domain they belong to; one that
// moves to the new domain takes its count along.
bool set_domain(cgroup* c, void* arg) {
    auto* a = static_cast<rehome_arg*>(arg);
    // Returning false leaves out a domain cgroup and what lies below it, as they keep their own
    // domain. The top passes although it is not threaded yet.
    if (c != a->top && !cgroup_is_threaded(c)) return false;
    if (c != a->top) {
        // If top had 2 threaded children, its count falls from 2 to 0 and the new domain gains 2.
        // Top itself is added by cgroup_type_write, giving 3 in all.
        c->domain_cgroup->nr_threaded_children--;
        a->domain->nr_threaded_children++;
    }
    c->domain_cgroup = a->domain;
    return true;
}

}  // namespace

long cgroup_type_write(kernfs_file_handle* of, char* buf, size_t n) {
    // Only the switch to threaded is accepted; there is no way back to a domain through this file.
    if (strcmp(strim(buf), "threaded")) return -EINVAL;
    cgroup* c = cgroup_lock_live(of->kn);
    if (!c) return -ENOENT;
    long err = 0;
    // The parent's domain: the parent itself, or the domain of the
    // threaded subtree the parent belongs to.
    cgroup* domain = c->parent->domain_cgroup;
    if (cgroup_is_threaded(c)) {
        // Writing it again is a success and must not raise the domain's count a second time.
        err = 0;
    } else if (cgroup_is_populated(c) || !cgroup_is_valid_domain(domain) || !can_be_thread_root(domain)) {
        err = -EOPNOTSUPP;
    } else {
        // A cgroup without tasks (checked above): only the domain changes.
        rehome_arg a{c, domain};
        cgroup_walk_pre(c, set_domain, &a);
        domain->nr_threaded_children++;
    }
    cgroup_unlock_node(of->kn);
    return err ? err : (long)n;
}
