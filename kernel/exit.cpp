// Exit and wait: a task tears down what it owns, becomes a zombie, tells
// its parent and switches away; the wait calls report and reap.
#include <orvex/kernel_calls.h>
#include <orvex/iocontext.h>
#include <orvex/fdtable.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <asm/setup.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/coredump.h>
#include <orvex/cputime.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/fork.h>
#include <orvex/kthread.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/fs.h>
#include <orvex/pidfs.h>
#include <orvex/proc_fs.h>
#include <orvex/pid_namespace.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/signal.h>
#include <orvex/splice.h>
#include <orvex/string.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>
#include <orvex/ipc.h>
#include <orvex/user_namespace.h>

// Takes a task from its exit call to the release of its record, and lets parents and tracers
// collect the result. The exiting task gives up its resources in a fixed order, then exit_notify
// hands its children to a new parent, makes it a zombie and signals whoever waits. A waiter on the
// parent's wait_chldexit queue scans children and traced tasks, claims a zombie by an atomic
// change of exit_state and calls task_release. Tasks nobody will wait for are released by
// exit_notify itself. The parent, child and thread lists change under the tasklist lock, while
// scans run with preemption disabled.
extern "C" void itimers_release(task_struct* task);

extern int nr_processes;

// ---- references ----

extern "C" void task_get(task_struct* t) { refcount_inc(&t->usage); }
extern "C" void task_put(task_struct* t) { put_task_struct(t); }

extern "C" void __put_task_struct_rcu_cb(rcu_head* head) {
    put_task_struct(container_of(head, task_struct, rcu));
}

// Two counts are in play: the last drop of rcu_users gives up one usage reference, but after a
// grace period, so RCU readers that found the task can still use it.
extern "C" void task_put_rcu_user(task_struct* t) {
    if (refcount_dec_and_test(&t->rcu_users)) call_rcu(&t->rcu, __put_task_struct_rcu_cb);
}

// ---- process groups ----

void oom_victim_exit();

// Released threads leave thread_head, so a single entry means that no other thread of the process
// remains to be released.
static bool task_is_lone_group_leader(task_struct* t) {
    return t->exit_signal >= 0 && list_is_singular(&t->signal->thread_head);
}

// A group is orphaned when no member has a parent in the same session but in another group, that
// is, nobody who could do job control for it. One such link is enough to return 0.
extern "C" int pgrp_orphan_check(pid* pgrp, task_struct* ignored) {
    task_struct* p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        // These members cannot keep the group attached: the one the caller asks to ignore, a dead
        // process with no threads left, and a child of the global init.
        if (p == ignored || (p->exit_state && task_is_lone_group_leader(p)) ||
            task_tgid_nr_ns(p->real_parent, &init_pid_ns) == 1)
            continue;
        if (p->real_parent->signal->pids[PIDTYPE_PGID] != pgrp &&
            p->real_parent->signal->pids[PIDTYPE_SID] == p->signal->pids[PIDTYPE_SID])
            return 0;
    }
    return 1;
}

extern "C" bool current_pgrp_is_orphaned() {
    preempt_disable();
    bool r = pgrp_orphan_check(current->signal->pids[PIDTYPE_PGID], nullptr);
    preempt_enable();
    return r;
}

static bool has_stopped_jobs(pid* pgrp) {
    task_struct* p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if (p->signal->flags & SIGNAL_STOP_STOPPED) return true;
    }
    return false;
}

// Called in two situations. With no parent given, t itself is exiting, so its own link is ignored.
// With a parent given, that parent is exiting and t has already been moved to its new one, so t
// counts as a normal member.
static void pgrp_orphan_kill_check(task_struct* t, task_struct* parent) {
    pid* pgrp = t->signal->pids[PIDTYPE_PGID];
    task_struct* ignored = nullptr;
    if (!parent) {
        parent = t->real_parent;
        ignored = t;
    }
    // Acts only if the link now being lost was one that counted, and some member is stopped;
    // otherwise nothing changed for the group or nobody needs waking.
    if (parent->signal->pids[PIDTYPE_PGID] != pgrp && parent->signal->pids[PIDTYPE_SID] == t->signal->pids[PIDTYPE_SID] &&
        pgrp_orphan_check(pgrp, ignored) && has_stopped_jobs(pgrp)) {
        // SIGHUP goes first so that it is already pending when SIGCONT lets the stopped members
        // run.
        signal_send_to_pgrp_locked(SIGHUP, SEND_PRIVATE, pgrp);
        signal_send_to_pgrp_locked(SIGCONT, SEND_PRIVATE, pgrp);
    }
}

// ---- release ----

static void unhash_process(task_struct* p, bool group_dead, pid* freed[PIDTYPE_MAX]) {
    nr_threads--;
    pid_detach(freed, p, PIDTYPE_PID);
    // Here group_dead means that p is the group leader, whose release ends the process; the group,
    // session and parent links are process-wide and go with it.
    if (group_dead) {
        pid_detach(freed, p, PIDTYPE_TGID);
        pid_detach(freed, p, PIDTYPE_PGID);
        pid_detach(freed, p, PIDTYPE_SID);
        list_del_init(&p->tasks);
        list_del_init(&p->sibling);
        nr_processes--;
    }
    list_del_init(&p->thread_node);
}

// Loops at most once more: releasing the last other thread can make a zombie leader ready for
// release, and the leader then takes its turn as p.
extern "C" void task_release(task_struct* p) {
    for (;;) {
        cgroup_task_release(p);
        ucounts_rlimit_sub(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
        pid* freed[PIDTYPE_MAX] = {};
        pid* thread_pid = p->thread_pid;
        task_struct* leader;
        int zap_leader = 0;
        unsigned long irq = tasklist_lock_irq();
        // A tracer must have let go of its tracees in exit_notify before it gets here.
        BUG_ON(!list_empty(&p->ptraced));
        if (p->ptrace) ptrace_unlink(p);
        process_signal_state* sig = p->signal;
        bool group_dead = thread_group_leader(p);
        if (!group_dead) {
            // A positive count means an exec is waiting for that many threads to disappear; the
            // last one wakes it. exit_notify handles the negative case, where exec waits for the
            // old leader.
            if (sig->notify_count > 0 && !--sig->notify_count) wake_up_process(sig->group_exec_task);
            // The signal state outlives this thread, so it must not keep a pointer to it.
            if (sig->curr_target == p) sig->curr_target = p->group_leader;
        }
        // The thread's counters are folded into the process, or they would vanish with it;
        // wait_task_zombie later passes the sums to the parent.
        sig->utime += p->utime;
        sig->stime += p->stime;
        // The process's CPU clock keeps the run time of its dead threads.
        sig->sum_sched_runtime += p->se.sum_exec_runtime;
        sig->min_flt += p->min_flt;
        sig->maj_flt += p->maj_flt;
        sig->nvcsw += p->nvcsw;
        sig->nivcsw += p->nivcsw;
        // Bytes become 512-byte blocks, rounded down per thread: 4096 bytes count as 8, 1000 as 1.
        sig->inblock += p->ioac.read_bytes / 512;
        sig->oublock += p->ioac.write_bytes / 512;
        sig->nr_threads--;
        unhash_process(p, group_dead, freed);
        if (p->thread_pid && !list_empty(&p->thread_pid->wait_pidfd))
            __wake_up((waitqueue_head*)&p->thread_pid->wait_pidfd, TASK_NORMAL, 0, nullptr);
        signal_handler_table* sh = p->sighand;
        p->sighand = nullptr;
        sighand_drop(sh);
        leader = p->group_leader;
        // exit_notify held back the parent's signal while other threads existed. Now that the
        // leader is alone, the signal is sent here, and if the parent does not want to wait, the
        // leader is released too.
        if (leader != p && list_is_singular(&sig->thread_head) && leader->exit_state == EXIT_ZOMBIE) {
            // After a group exit the process reports the shared code, not the one the leader
            // happened to leave with.
            if (sig->flags & SIGNAL_GROUP_EXIT) leader->exit_code = sig->group_exit_code;
            zap_leader = signal_notify_parent_exit(leader, leader->exit_signal);
            if (zap_leader) leader->exit_state = EXIT_DEAD;
        }
        tasklist_unlock_irq(irq);
        ns_active_ref_drop_chain(&p->real_cred->user_ns->ns);
        proc_pid_forget(thread_pid);
        pid_free_list(freed);
        signal_queue_flush(&p->pending);
        if (group_dead) signal_queue_flush(&sig->shared_pending);
        // May drop the last reference, so p is not used after this; leader was read under the
        // lock.
        task_put_rcu_user(p);
        if (!zap_leader) return;
        p = leader;
    }
}

// ---- exit ----

// Clears the clear-child-tid word and lets a vfork parent go.
extern "C" void futex_task_cleanup(task_struct* tsk);
int futex_wake_waiters(user_ptr<u32> uaddr, unsigned int flags, user_ptr<u32> pending, int nr_wake, u32 bitset);

extern "C" void futex_exec_cleanup(task_struct* tsk);

// Only a space that others still use needs the word cleared: a joiner
// there waits on it.
extern "C" void mm_release_child_tid(task_struct* t, mm_struct* mm) {
    if (!!t->clear_child_tid) {
        if (mm && atomic_read(&mm->mm_users) > 1 && user_ptr_addr(t->clear_child_tid) < TASK_SIZE) {
            u32 zero = 0;
            // A thread-joining waiter sleeps on the child-tid word.
            if (!copy_to_user(t->clear_child_tid, &zero, 4))
                futex_wake_waiters(t->clear_child_tid, 0x12, user_ptr<u32>{}, 1, 0xffffffffu);
        }
        // A second call then finds nothing to do.
        t->clear_child_tid = user_ptr<u32>{};
    }
    preempt_disable();
    completion* vfork = t->vfork_done;
    if (vfork) {
        // Cleared before complete, because the waiter may run on at once and the completion may be
        // gone.
        t->vfork_done = nullptr;
        complete(vfork);
    }
    preempt_enable();
}

// Runs while the address space is still attached, since the futex cleanup and the child-tid word
// both need user memory.
extern "C" void mm_release_on_exit(task_struct* t, mm_struct* mm) {
    futex_task_cleanup(t);
    mm_release_child_tid(t, mm);
}

extern "C" void mm_release_on_exec(task_struct* t, mm_struct* mm) {
    futex_exec_cleanup(t);
    mm_release_child_tid(t, mm);
}

// Returns null when every thread of the process is exiting.
static task_struct* find_alive_thread(task_struct* p) {
    task_struct* t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node)
        if (!(t->process_flags & PF_EXITING)) return t;
    return nullptr;
}

// Returns the task that takes over orphans of the namespace, passing the role to a live thread if
// father held it. If none is left, the rest of a non-initial namespace is killed.
static task_struct* find_child_reaper(task_struct* father, unsigned long* irq) {
    pid_namespace* ns = task_active_pid_ns(father);
    task_struct* reaper = ns->child_reaper;
    if (reaper != father) return reaper;
    task_struct* t = find_alive_thread(father);
    if (t) {
        ns->child_reaper = t;
        return t;
    }
    if (ns != &init_pid_ns) {
        // The tasklist lock is dropped around the kill, which is why irq is a pointer. Lists may
        // change meanwhile, so the caller must not look at father's children before this returns.
        tasklist_unlock_irq(*irq);
        pid_ns_kill_all(ns);
        *irq = tasklist_lock_irq();
    }
    return father;
}

// Picks the closest heir: a live thread of the same process, then the nearest ancestor marked as
// subreaper, then the namespace's reaper.
static task_struct* find_new_reaper(task_struct* father, task_struct* child_reaper) {
    task_struct* t = find_alive_thread(father);
    if (t) return t;
    if (father->signal->has_child_subreaper) {
        unsigned level = task_active_pid_ns(father)->level;
        // The level test stops the climb at the namespace border, so an orphan is not handed to a
        // process in an outer namespace.
        for (task_struct* r = father->real_parent; r != &init_task && task_active_pid_ns(r)->level == level;
             r = r->real_parent) {
            if (r == child_reaper) break;
            if (!r->signal->is_child_subreaper) continue;
            if ((t = find_alive_thread(r))) return t;
        }
    }
    return child_reaper;
}

static void reparent_leader(task_struct* father, task_struct* p, list_head* dead) {
    if (p->exit_state == EXIT_DEAD) return;
    // The new parent did not choose the child's exit signal, so it gets the ordinary one.
    p->exit_signal = SIGCHLD;
    // The old parent left this zombie unreaped. The new one is told now, and if it does not want
    // to wait, the zombie joins the dead list for the caller to release.
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && list_is_singular(&p->signal->thread_head)) {
        if (signal_notify_parent_exit(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_add(&p->ptrace_entry, dead);
        }
    }
    // The child's group may have been kept attached by the link to father that has just gone.
    pgrp_orphan_kill_check(p, father);
}

// A namespace's init hands the reaper role on, or ends the namespace,
// even when it has no children of its own.
static void forget_original_parent(task_struct* father, list_head* dead, unsigned long* irq) {
    task_struct* reaper = find_child_reaper(father, irq);
    if (list_empty(&father->children)) return;
    reaper = find_new_reaper(father, reaper);
    task_struct *p, *n;
    list_for_each_entry(p, &father->children, sibling) {
        task_struct* t;
        list_for_each_entry(t, &p->signal->thread_head, thread_node) {
            t->real_parent = reaper;
            if (t->parent == father) {
                // exit_notify detached father's tracees first, so a thread whose parent is still
                // father cannot be traced. A thread traced by someone else keeps its tracer as
                // parent.
                BUG_ON(t->ptrace);
                t->parent = t->real_parent;
            }
            if (t->pdeath_signal) signal_send_group_checked(t->pdeath_signal, SEND_PRIVATE, t, PIDTYPE_TGID);
        }
        // If the heir is another thread of the same process, the child's parent process is
        // unchanged and there is nothing to announce.
        if (!same_thread_group(reaper, father)) reparent_leader(father, p, dead);
    }
    // Move the whole list.
    list_for_each_entry_safe(p, n, &father->children, sibling) {
        list_del(&p->sibling);
        list_add_tail(&p->sibling, &reaper->children);
    }
}

static void exit_notify(task_struct* t, bool group_dead) {
    LIST_HEAD(dead);
    pidfs_note_exit(t);
    unsigned long irq = tasklist_lock_irq();
    // Tracees go first, because the reparenting below insists that no child is still traced by
    // this task.
    if (!list_empty(&t->ptraced)) ptrace_exit_tracer(t, &dead);
    forget_original_parent(t, &dead, &irq);
    if (group_dead) pgrp_orphan_kill_check(t->group_leader, nullptr);
    t->exit_state = EXIT_ZOMBIE;
    bool autoreap;
    if (t->ptrace) {
        // A tracer in the real parent's process gets the child's chosen exit signal, as it would
        // without tracing, provided the whole process is gone. Other cases get SIGCHLD.
        int sig = (thread_group_leader(t) && list_is_singular(&t->signal->thread_head) &&
                   t->parent->signal == t->real_parent->signal)
                      ? t->exit_signal
                      : SIGCHLD;
        autoreap = signal_notify_parent_exit(t, sig);
    } else if (thread_group_leader(t)) {
        // With threads still left, the leader stays a silent zombie; task_release notifies the
        // parent when the last of them goes.
        autoreap = list_is_singular(&t->signal->thread_head) && signal_notify_parent_exit(t, t->exit_signal);
    } else {
        pidfd_notify_exit(t);
        // No parent waits for an untraced thread that is not the leader, so it is released at
        // once.
        autoreap = true;
    }
    if (autoreap) {
        t->exit_state = EXIT_DEAD;
        list_add(&t->ptrace_entry, &dead);
    }
    process_signal_state* sig = t->signal;
    // An exec waiting for the old leader to become a zombie.
    if (sig->notify_count < 0 && sig->group_exec_task) wake_up_process(sig->group_exec_task);
    tasklist_unlock_irq(irq);
    task_struct *p, *n;
    // Done after the unlock, since task_release takes the tasklist lock itself. ptrace_entry can
    // link this list because these tasks are no longer on a tracer's list.
    list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        task_release(p);
    }
}

extern "C" __noreturn void exit_current_task(long code) {
    task_struct* t = current;
    WARN_ON(irqs_disabled());
    WARN_ON(t->plug);
    process_signal_state* sig = t->signal;
    // A dump of the group being written waits for this thread's registers.
    coredump_task_exit(t);
    unsigned long irq;
    task_sighand_lock(t, &irq);
    // The last thread to leave by a plain exit sets the group's code, so that waiters see it.
    // Whole flags are overwritten, which also clears stop state.
    if (--sig->quick_threads == 0 && !(sig->flags & SIGNAL_GROUP_EXIT)) {
        sig->group_exit_code = (int)code;
        sig->flags = SIGNAL_GROUP_EXIT;
        sig->group_stop_count = 0;
    }
    t->process_flags |= PF_POSTCOREDUMP;
    task_sighand_unlock(t, &irq);
    // The tracer is stopped for before anything is released, so it can still inspect the task's
    // memory.
    if (t->ptrace & (1u << (PTRACE_EVENT_EXIT + PT_OPT_FLAG_SHIFT)))
        ptrace_report_event((PTRACE_EVENT_EXIT << 8) | SIGTRAP, (unsigned long)code);
    signal_thread_exiting(t);
    seccomp_release_on_exit(t);
    cgroup_task_exit(t);
    // The fetch returns the old count, so exactly one thread sees 1 and does the process-wide
    // cleanup.
    bool group_dead = atomic_fetch_add(-1, &sig->live) == 1;
    cpu_timers_detach_task(t);
    if (group_dead) {
        itimers_release(t);
        posix_timers_release_all(t);
        cpu_timers_detach_group(t);
        // The peak memory use must be saved now, while the address space is attached.
        if (t->mm) mm_maxrss_raise(&sig->maxrss, t->mm);
    }
    if (group_dead && task_tgid_nr_ns(t, &init_pid_ns) == 1)
        panic("Attempted to kill init! exitcode=0x%08x\n", sig->group_exit_code ? sig->group_exit_code : (int)code);
    t->exit_code = (int)code;
    taskstats_on_exit(t, group_dead);
    if (kthread_info* k = kthread_info_of(t)) kthread_exit_record(k, (int)code);
    // Needs user memory, so it must precede mm_use(nullptr).
    mm_release_on_exit(t, t->mm);
    if (mm_struct* mm = t->mm) {
        // Switch away from the address space first; dropping the user reference may tear it down.
        mm_use(nullptr);
        mm_drop_user(mm);
        if (t->oom_memdie) oom_victim_exit();
    }
    sem_undo_release_on_exit(t);
    shm_release_on_exit(t);
    exit_files(t);
    exit_fs(t);
    ioc_task_exit(t);
    splice_direct_pipe_free(t);
    if (t->task_frag.page) {
        folio_put(page_folio(t->task_frag.page));
        t->task_frag.page = nullptr;
    }
    // A session leader takes its terminal's session with it.
    if (group_dead) tty_disassociate_ctty(1);
    nsproxy_release_of_task(t);
    // Runs after the releases above, so work they queue for this task still has a task to run in,
    // and before exit_notify.
    task_work_run_all();
    // From here another task may reap this one, so only the final switch follows.
    exit_notify(t, group_dead);
    task_final_schedule();
}

// The first caller's code wins. If one thread calls with 0x300 and another later with 0x500, both
// leave with 0x300. While an exec is clearing out the threads, the code is 0.
extern "C" __noreturn void exit_thread_group(int code) {
    process_signal_state* sig = current->signal;
    if (sig->flags & SIGNAL_GROUP_EXIT) {
        code = sig->group_exit_code;
    } else if (sig->group_exec_task) {
        code = 0;
    } else {
        unsigned long irq;
        task_sighand_lock(current, &irq);
        // Checked again under the lock, because another thread may have started a group exit or an
        // exec since the unlocked look.
        if (sig->flags & SIGNAL_GROUP_EXIT) {
            code = sig->group_exit_code;
        } else if (sig->group_exec_task) {
            code = 0;
        } else {
            sig->group_exit_code = code;
            sig->flags = SIGNAL_GROUP_EXIT;
            signal_kill_other_threads(current);
        }
        task_sighand_unlock(current, &irq);
    }
    exit_current_task(code);
}

static atomic_t oops_count;
// Zero turns the limit off; with the default, the 10000th oops panics.
unsigned int oops_limit = 10000;

// The oops counter, for /sys/kernel/oops_count.
int oops_count_read() { return atomic_read(&oops_count); }

// A const array has internal linkage in C++ unless declared extern first, so this declaration is
// what lets other units refer to it.
extern const ctl_table oops_sysctls[];
const ctl_table oops_sysctls[] = {
    {"oops_limit", &oops_limit, sizeof(oops_limit), 0644, proc_douintvec, nullptr, nullptr},
    {},
};

// Ends a task after a kernel fault. Where the context cannot be given up, it panics; otherwise it
// repairs the interrupt and preemption state, because exit_current_task may sleep.
extern "C" __noreturn void task_make_dead(int signr) {
    task_struct* t = current;
    if (preempt_count() & 0xffff00) panic("Aiee, killing interrupt handler!");
    if (t->pid == 0) panic("Attempted to kill the idle task!");
    if (irqs_disabled()) {
        pr_info("note: %s[%d] exited with irqs disabled\n", t->comm, t->pid);
        local_irq_enable();
    }
    if (preempt_count()) {
        pr_info("note: %s[%d] exited with preempt_count %d\n", t->comm, t->pid, (int)preempt_count());
        t->preempt_count = 0;
    }
    int n = atomic_fetch_add(1, &oops_count) + 1;
    if (oops_limit && (unsigned)n >= oops_limit) panic("Oopsed too often (kernel.oops_limit is %d)", oops_limit);
    // The task faulted inside its own exit, and running that path again could release things
    // twice. It is parked as dead for good; the extra reference keeps the record's count from
    // reaching zero.
    if (t->process_flags & PF_EXITING) {
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        t->futex_state = 2;
        t->exit_state = EXIT_DEAD;
        refcount_inc(&t->rcu_users);
        task_final_schedule();
    }
    exit_current_task(signr);
}

extern "C" __noreturn void task_end_after_oops(long code) { task_make_dead((int)code); }

// The low byte of the code goes into bits 8 to 15, leaving the low bits zero to mean "no signal":
// exit(3) gives 0x300, and exit(256) gives 0.
extern "C" long sys_exit(int code) { exit_current_task((code & 0xff) << 8); }
extern "C" long sys_exit_group(int code) { exit_thread_group((code & 0xff) << 8); }

// ---- wait ----

#define WNOHANG 0x00000001
// These bits arrive from user space in the options argument, so the values are part of the calling
// interface.
#define WUNTRACED 0x00000002
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000

struct wait_child_info {
    int pid;
    u32 uid;
    // The decoded exit code or signal number, unlike the packed status in wait_options.
    int status;
    // Set by the wait functions: 1 normal exit, 2 death by signal, 3 the same with the 0x80 bit, 4
    // traced stop, 5 job stop, 6 continued.
    int cause;
};

struct rusage_record;
extern "C" void process_usage(task_struct* t, int who, rusage_record* r);

// One wait call's request and result, living on the waiter's stack. It must leave the wait queue
// before the call returns.
struct wait_options {
    int type;
    unsigned int flags;
    pid* wanted;
    wait_child_info* info;
    int status;
    rusage_record* usage;
    // Embedded so that child_wait_wake can get from the queue entry back to the request.
    waitqueue_entry entry;
    // -ECHILD until the scan meets a child that may still report something, then 0. It decides
    // between failing and sleeping.
    int notask_error;
};

static bool eligible_pid(wait_options* wo, task_struct* p) {
    return wo->type == PIDTYPE_MAX || task_pid_ptr(p, wo->type) == wo->wanted;
}

static bool eligible_child(wait_options* wo, bool ptrace, task_struct* p) {
    if (!eligible_pid(wo, p)) return false;
    if (ptrace || (wo->flags & __WALL)) return true;
    // Without __WCLONE only children that signal SIGCHLD match, with it only the others. A SIGCHLD
    // child gives false ^ false and passes, or false ^ true and is skipped when the flag is set.
    if ((p->exit_signal != SIGCHLD) ^ !!(wo->flags & __WCLONE)) return false;
    return true;
}

// Reads p, so it must run before task_release. The returned pid, as seen in the caller's
// namespace, is positive and so tells the scan that it can stop.
static int wait_fill(wait_options* wo, task_struct* p, int status, int cause, int istatus) {
    int nr = task_pid_vnr(p);
    if (wo->usage) process_usage(p, -2, wo->usage);
    wo->status = status;
    if (wo->info) {
        wo->info->pid = nr;
        wo->info->uid = from_kuid_munged(current_user_ns(), READ_ONCE(p->real_cred)->uid);
        wo->info->status = istatus;
        wo->info->cause = cause;
    }
    return nr;
}

static int wait_task_zombie(wait_options* wo, task_struct* p) {
    if (!(wo->flags & WEXITED)) return 0;
    int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    int cause, ist;
    // Status 0x300 has no signal bits and gives cause 1, code 3. Status 0x8b gives signal 11 and,
    // as 0x80 is set, cause 3.
    if ((status & 0x7f) == 0) {
        cause = 1;
        ist = status >> 8;
    } else {
        cause = (status & 0x80) ? 3 : 2;
        ist = status & 0x7f;
    }
    // Returns before the claim below, so the zombie can be waited for again.
    if (wo->flags & WNOWAIT) return wait_fill(wo, p, status, cause, ist);
    int expected = EXIT_ZOMBIE;
    // A tracer outside the real parent's process must not consume the zombie, as the real parent
    // still has to see it; EXIT_TRACE is held meanwhile.
    int state = (p->ptrace && thread_group_leader(p) && p->parent->signal != p->real_parent->signal) ? EXIT_TRACE
                                                                                                     : EXIT_DEAD;
    // Several threads may find the same zombie. One wins the exchange; the others get 0 and go on
    // scanning.
    if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        return 0;
    // Usage is charged at the final reap, not when a foreign tracer collects the result. The sums
    // include what the child had gathered from its own reaped children.
    if (state == EXIT_DEAD && thread_group_leader(p)) {
        process_signal_state* ps = current->signal;
        process_signal_state* sig = p->signal;
        u64 ut, st;
        thread_group_cputime_scaled(p, &ut, &st);
        ps->cutime += ut + sig->cutime;
        ps->cstime += st + sig->cstime;
        ps->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        ps->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        ps->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        ps->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        ps->cinblock += sig->inblock + sig->cinblock;
        ps->coublock += sig->oublock + sig->coublock;
        // Peak memory is a maximum, not a sum: peaks of 300 and 500 leave 500.
        unsigned long maxrss = max(sig->maxrss, sig->cmaxrss);
        if (ps->cmaxrss < maxrss) ps->cmaxrss = maxrss;
    }
    int nr = wait_fill(wo, p, status, cause, ist);
    // The tracer is done, so the task becomes a plain zombie again for its real parent, or dies at
    // once if that parent does not want to wait.
    if (state == EXIT_TRACE) {
        unsigned long irq = tasklist_lock_irq();
        ptrace_unlink(p);
        state = EXIT_ZOMBIE;
        if (signal_notify_parent_exit(p, p->exit_signal)) state = EXIT_DEAD;
        p->exit_state = state;
        tasklist_unlock_irq(irq);
    }
    if (state == EXIT_DEAD) task_release(p);
    return nr;
}

// A tracer sees its tracee's own stop code; a parent sees the group stop, and only when it asked
// with WUNTRACED.
static int wait_task_stopped(wait_options* wo, bool ptrace, task_struct* p) {
    if (!ptrace && !(wo->flags & WUNTRACED)) return 0;
    int* codep = nullptr;
    if (ptrace) {
        if ((p->jobctl & (jc_traced | jc_listening)) == jc_traced) codep = &p->exit_code;
    } else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
        codep = &p->signal->group_exit_code;
    }
    if (!codep) return 0;
    unsigned long irq;
    if (!task_sighand_lock(p, &irq)) return 0;
    int code = *codep;
    // Clearing the code makes each stop reported once; WNOWAIT leaves it for a later wait.
    if (code && !(wo->flags & WNOWAIT)) *codep = 0;
    task_sighand_unlock(p, &irq);
    if (!code) return 0;
    // The low byte 0x7f marks a stop and the signal sits above it: code 19 gives 0x137f.
    return wait_fill(wo, p, (code << 8) | 0x7f, ptrace ? 4 : 5, code);
}

static int wait_task_continued(wait_options* wo, task_struct* p) {
    if (!(wo->flags & WCONTINUED) || !(p->signal->flags & SIGNAL_STOP_CONTINUED)) return 0;
    unsigned long irq;
    if (!task_sighand_lock(p, &irq)) return 0;
    // Tested again under the lock, since another waiter may have taken the event after the first
    // test.
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
        task_sighand_unlock(p, &irq);
        return 0;
    }
    if (!(wo->flags & WNOWAIT)) p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    task_sighand_unlock(p, &irq);
    return wait_fill(wo, p, 0xffff, 6, SIGCONT);
}

static int wait_consider_child(wait_options* wo, bool ptrace, task_struct* p) {
    // Read once, so that all tests below judge the same state even if another waiter changes it.
    int state = READ_ONCE(p->exit_state);
    if (state == EXIT_DEAD) return 0;
    if (!eligible_child(wo, ptrace, p)) return 0;
    if (!ptrace) {
        // A tracer is collecting this child at the moment. It may become a zombie again, so the
        // parent has to keep waiting.
        if (state == EXIT_TRACE) {
            wo->notask_error = 0;
            return 0;
        }
        // The child is traced by the caller's own process, so its stops are reported by the
        // tracing rules even though it was found on the children list.
        if (p->ptrace && p->parent->signal == p->real_parent->signal) ptrace = true;
    } else if (state == EXIT_TRACE) {
        return 0;
    }
    if (state == EXIT_ZOMBIE) {
        // The leader has exited but other threads have not been released, so the process cannot be
        // reaped yet.
        bool busy_leader = thread_group_leader(p) && !list_is_singular(&p->signal->thread_head);
        if (!busy_leader && (ptrace || !p->ptrace)) return wait_task_zombie(wo, p);
        if (!ptrace || (wo->flags & (WCONTINUED | WEXITED))) wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }
    int r = wait_task_stopped(wo, ptrace, p);
    if (r) return r;
    return wait_task_continued(wo, p);
}

// Returns a pid when something was found, -ERESTARTSYS when the caller should sleep, 0 when
// WNOHANG forbids that, and -ECHILD when nothing could ever match.
static int wait_scan_children(wait_options* wo) {
    wo->notask_error = -ECHILD;
    if (wo->type < PIDTYPE_MAX && (!wo->wanted || !pid_first_task(wo->wanted, wo->type))) goto notask;
    {
        preempt_disable();
        task_struct* me = current;
        task_struct* tsk;
        list_for_each_entry(tsk, &me->signal->thread_head, thread_node) {
            // Children of all threads in the process count, unless the caller limits the wait to
            // its own.
            if ((wo->flags & __WNOTHREAD) && tsk != me) continue;
            task_struct* p;
            list_for_each_entry(p, &tsk->children, sibling) {
                int r = wait_consider_child(wo, false, p);
                if (r) {
                    preempt_enable();
                    return r;
                }
            }
            // Tracees hang on a separate list, since their real parent may be a different process.
            list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
                int r = wait_consider_child(wo, true, p);
                if (r) {
                    preempt_enable();
                    return r;
                }
            }
        }
        preempt_enable();
    }
notask:
    if (!wo->notask_error && !(wo->flags & WNOHANG)) return -ERESTARTSYS;
    return wo->notask_error;
}

// Runs in the waker's context with the reporting child as key. Returning 0 leaves the waiter
// asleep when the child is not one it asked for.
static int child_wait_wake(waitqueue_entry* e, unsigned mode, int sync, void* key) {
    wait_options* wo = container_of(e, wait_options, entry);
    task_struct* p = (task_struct*)key;
    if (!eligible_pid(wo, p)) return 0;
    if ((wo->flags & __WNOTHREAD) && e->task != p->parent) return 0;
    return default_wake_function(e, mode, sync, key);
}

static long wait_for_child(wait_options* wo) {
    init_waitqueue_func_entry(&wo->entry, child_wait_wake);
    wo->entry.task = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->entry);
    long r;
    for (;;) {
        // Set before the scan: a child that reports between the scan and schedule() makes the task
        // runnable again, and the wakeup is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        r = wait_scan_children(wo);
        if (r != -ERESTARTSYS) break;
        // Leaves with -ERESTARTSYS still in r, so the interrupted call can be restarted.
        if (signal_pending(current)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->entry);
    return r;
}

// Zero selects the caller's own process group, -1 any child, and another negative number the group
// with that id, so -42 waits for group 42. An unknown id leaves wanted null and ends in -ECHILD.
extern "C" long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, rusage_record* ru) {
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;
    // This value has no positive counterpart, so it must be caught before the negation below.
    if (upid == (int)0x80000000) return -ESRCH;
    wait_options wo{};
    pid* p = nullptr;
    if (upid == -1) {
        wo.type = PIDTYPE_MAX;
    } else if (upid < 0) {
        wo.type = PIDTYPE_PGID;
        p = find_get_pid(-upid);
    } else if (upid == 0) {
        wo.type = PIDTYPE_PGID;
        p = get_task_pid(current, PIDTYPE_PGID);
    } else {
        wo.type = PIDTYPE_PID;
        p = find_get_pid(upid);
    }
    wo.wanted = p;
    // Exits are included without being asked for; waitid callers must name WEXITED themselves.
    wo.flags = options | WEXITED;
    wo.usage = ru;
    long r = wait_for_child(&wo);
    put_pid(p);
    if (r > 0 && user_ptr_addr(stat_addr)) {
        if (user_ptr_addr(stat_addr) >= TASK_SIZE || copy_to_user(stat_addr, &wo.status, 4)) r = -EFAULT;
    }
    return r;
}

// 18 words of 32 bits, 72 bytes in all, which is the amount copied to the user.
struct rusage_buf {
    u32 w[18];
};

extern "C" long sys_wait4(int upid, user_ptr<int> stat_addr, int options, user_ptr<void> uru) {
    rusage_buf r;
    long ret = wait4_kernel(upid, stat_addr, options, !!uru ? (rusage_record*)&r : nullptr);
    // The buffer is not initialised, so it is copied only after a child was found and wait_fill
    // had it written.
    if (ret > 0 && !!uru && copy_to_user(uru, &r, sizeof(r))) return -EFAULT;
    return ret;
}

extern "C" long sys_waitpid(int upid, user_ptr<int> stat_addr, int options) {
    return wait4_kernel(upid, stat_addr, options, nullptr);
}

// On success wo->wanted holds a pid reference, or null, that the caller must put after waiting. On
// error there is nothing to put.
static long waitid_prepare(wait_options* wo, int which, int upid, wait_child_info* info, int options,
                           rusage_record* ru) {
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    // A wait for no kind of event could not end, so it is refused.
    if (!(options & (WEXITED | WUNTRACED | WCONTINUED))) return -EINVAL;
    pid* p = nullptr;
    switch (which) {
    case 0: wo->type = PIDTYPE_MAX; break;
    case 1:
        if (upid <= 0) return -EINVAL;
        wo->type = PIDTYPE_PID;
        p = find_get_pid(upid);
        break;
    case 2:
        if (upid < 0) return -EINVAL;
        wo->type = PIDTYPE_PGID;
        // Id 0 means the caller's own group, as in wait4.
        p = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
        break;
    case 3: {
        if (upid < 0) return -EINVAL;
        unsigned fflags = 0;
        p = pidfd_file_pid(upid, &fflags);
        if (IS_ERR(p)) return PTR_ERR(p);
        wo->type = PIDTYPE_PID;
        // Changes the local options only; waitid_kernel compares the stored flags with the
        // caller's to notice this.
        if (fflags & O_NONBLOCK) options |= WNOHANG;
        break;
    }
    default:
        return -EINVAL;
    }
    wo->wanted = p;
    wo->flags = options;
    wo->info = info;
    wo->usage = ru;
    return 0;
}

extern "C" long waitid_kernel(int which, int upid, wait_child_info* info, int options, rusage_record* ru) {
    wait_options wo{};
    long r = waitid_prepare(&wo, which, upid, info, options, ru);
    if (r) return r;
    r = wait_for_child(&wo);
    put_pid(wo.wanted);
    // A non-blocking pidfd turned the wait into a poll the caller did not ask for.
    if (!r && (wo.flags & WNOHANG) && !(options & WNOHANG)) r = -EAGAIN;
    return r;
}

extern "C" long sys_waitid(int which, int upid, user_ptr<void> uinfo, int options, user_ptr<void> uru) {
    wait_child_info info{};
    rusage_buf r;
    long ret = waitid_kernel(which, upid, &info, options, !!uru ? (rusage_record*)&r : nullptr);
    if (ret < 0) return ret;
    // Zero found children is still success, so the signal number in the record is what tells the
    // caller whether there was a result.
    int signo = 0;
    if (ret > 0) {
        signo = SIGCHLD;
        if (!!uru && copy_to_user(uru, &r, sizeof(r))) return -EFAULT;
        ret = 0;
    }
    if (!uinfo) return ret;
    if (user_ptr_addr(uinfo) >= TASK_SIZE) return -EFAULT;
    // For child 42 leaving with code 3, the record holds SIGCHLD, 0, 1, 42, the uid and 3.
    s32 rec[6] = {signo, 0, info.cause, info.pid, (s32)info.uid, info.status};
    if (!signo) memset(rec, 0, sizeof(rec));
    if (copy_to_user(uinfo, rec, sizeof(rec))) return -EFAULT;
    return ret;
}

extern "C" long kernel_wait(int upid, int* status);

extern "C" int wait_for_pid_exit(int upid, int* status) {
    int st = 0;
    long r = kernel_wait(upid, &st);
    // A zero status is not stored, so *status must be set by the caller beforehand; kernel_wait
    // does store zero.
    if (r > 0 && st && status) *status = st;
    return (int)r;
}

// A kernel thread whose function returned ends here.
extern "C" __noreturn void kernel_thread_exit(long code) { exit_current_task(code); }

// Waits, from a kernel thread, for one child to exit; its wait status goes
// to *status (kernel memory).
extern "C" long kernel_wait(int upid, int* status) {
    wait_options wo{};
    wo.type = PIDTYPE_PID;
    wo.wanted = find_get_pid(upid);
    // Without __WALL or __WCLONE, an untraced child matches only if its exit signal is SIGCHLD.
    wo.flags = WEXITED;
    long r = wait_for_child(&wo);
    put_pid(wo.wanted);
    if (r > 0 && status) *status = wo.status;
    return r;
}

// The task in a one-waiter slot may be exiting: it is read and woken inside
// a read section so that its record stays while it is woken.
void single_waiter_wake(rcu_waiter* w) {
    rcu_read_lock();
    // Read once, so the pointer tested is the pointer woken even if the slot is emptied in
    // between.
    task_struct* t = READ_ONCE(w->task);
    if (t) wake_up_process(t);
    rcu_read_unlock();
}
