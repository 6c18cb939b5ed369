// Exec-state records: the dump mode carried by a task.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/user_namespace.h>

// Keeps a counted record per task that holds its dump mode and a user namespace reference. Fork
// allocates a record that inherits the mode, and exec_state_swap hands the old record to its
// caller, who then owns that reference. The last put frees after an RCU grace period, so readers
// need just a section with preemption off. The static initial record is exempt from puts and mode
// changes.
task_exec_state init_exec_state = {ATOMIC_INIT(2), SUID_DUMP_USER, &init_user_ns, {}};
int suid_dumpable = 0;

static kmem_cache* exec_state_cachep;

extern "C" task_exec_state* exec_state_alloc(user_namespace* ns) {
    if (!exec_state_cachep)
        exec_state_cachep = kmem_cache_create("task_exec_state", sizeof(task_exec_state), 0, 0, nullptr);
    task_exec_state* s = exec_state_cachep ? (task_exec_state*)kmem_cache_zalloc(exec_state_cachep, GFP_KERNEL) : nullptr;
    // Returns before the namespace reference is taken, so failure leaves nothing to undo.
    if (!s) return nullptr;
    atomic_set(&s->usage, 1);
    s->dumpable = SUID_DUMP_DISABLE;
    s->user_ns = user_ns_get(ns);
    return s;
}

extern "C" int exec_state_copy_for_fork(task_struct* task) {
    task_exec_state* s = exec_state_alloc(current_user_ns());
    if (!s) return -ENOMEM;
    // The mode is inherited, replacing the allocator's SUID_DUMP_DISABLE.
    s->dumpable = task_exec_state_of(current) ? task_exec_state_of(current)->dumpable : SUID_DUMP_USER;
    task->exec_state = s;
    return 0;
}

extern "C" task_exec_state* exec_state_swap(task_struct* task, task_exec_state* fresh) {
    task_exec_state* old = task->exec_state;
    task->exec_state = fresh;
    return old;
}

static void exec_state_free_rcu(rcu_head* head) {
    task_exec_state* s = container_of(head, task_exec_state, rcu);
    user_ns_put(s->user_ns);
    kmem_cache_free(exec_state_cachep, s);
}

extern "C" void exec_state_put(task_exec_state* s) {
    if (!s || s == &init_exec_state) return;
    // The fetch returns the old count, so 1 means this was the last reference.
    if (atomic_fetch_add(-1, &s->usage) == 1) call_rcu(&s->rcu, exec_state_free_rcu);
}

extern "C" task_exec_state* task_exec_state_of(task_struct* task) {
    WARN_ON_ONCE(!task->exec_state);
    return task->exec_state;
}

// The task's dump mode (0, 1 or 2); 0 for a task without a record.
extern "C" int exec_state_get_dumpable(task_struct* task) {
    // Keeps the record from being freed between loading the pointer and reading the mode.
    preempt_guard g;
    task_exec_state* s = READ_ONCE(task->exec_state);
    return s ? READ_ONCE(s->dumpable) : SUID_DUMP_DISABLE;
}

extern "C" void exec_state_set_dumpable(int mode) {
    task_exec_state* s = current->exec_state;
    if (WARN_ON_ONCE(mode < 0 || mode > SUID_DUMP_ROOT || !s || s == &init_exec_state)) return;
    WRITE_ONCE(s->dumpable, mode);
}
