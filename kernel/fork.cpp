// Process creation: every thread and process but the boot task is made by
// task_clone_copy as a copy of the current task, numbered, linked into the
// family and started through the scheduler.
#include <orvex/kernel_calls.h>
#include <orvex/fdtable.h>
#include <asm/cache.h>
#include <asm/switch_to.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cgroup.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/cpuhotplug.h>
#include <orvex/iocontext.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/exec_state.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/least_form.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/module.h>
#include <orvex/aio.h>
#include <orvex/binfmts.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/rcupdate.h>
#include <orvex/preempt.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/tty.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timekeeping.h>
#include <orvex/ipc.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/user_record.h>

// Builds new tasks by duplicating the caller's record and replacing, step by step, whatever the
// child must own. The system calls and kernel spawn helpers fill a clone_request and go through
// task_clone_start, which has task_clone_copy build the child and then wakes it. Completed steps
// are noted as they succeed so that a failure can be unwound, and the child is linked into the
// shared lists in one final stretch with interrupts off, after the last check that can fail.
// Address spaces, handler tables, signal records and stacks are counted and go back when their
// last reference is dropped. Unsharing follows the same pattern: prepare the private copies first,
// install them once nothing can fail.
int nr_threads = 1;
// Both counts start at one for the boot task, which task_clone_copy did not make. A new thread
// raises nr_threads alone; a new process raises both.
int nr_processes = 1;
unsigned long total_forks;
// Set from the amount of memory by fork_init and changed through threads_max_sysctl;
// task_clone_copy refuses a child once nr_threads has reached it.
int thread_count_limit;

static kmem_cache* task_struct_cachep;

// Two freed stacks kept for the next forks.
static unsigned long stack_cache[2];
unsigned long kernel_stack_kib;

// Offers a freed stack to the two-slot cache; zero marks an empty slot. False means both slots
// were taken and the caller still owns the stack and must free it. Interrupts stay off between the
// test and the store, so nothing else on this processor can claim the same slot.
extern "C" bool thread_stack_cache_put(unsigned long stack) {
    unsigned long irq = arch_local_irq_save();
    for (unsigned long& slot : stack_cache) {
        if (!slot) {
            slot = stack;
            arch_local_irq_restore(irq);
            return true;
        }
    }
    arch_local_irq_restore(irq);
    return false;
}

// Hands out a cached stack and empties its slot, or returns zero when there is none. The contents
// are whatever the last owner left, so task_clone_copy clears the stack before use.
static unsigned long thread_stack_cache_take() {
    unsigned long irq = arch_local_irq_save();
    unsigned long s = 0;
    for (unsigned long& slot : stack_cache) {
        if (slot) {
            s = slot;
            slot = 0;
            break;
        }
    }
    arch_local_irq_restore(irq);
    return s;
}

// Teardown callback registered in fork_sysctl_init. A slot is emptied before its pages are freed,
// so the cache does not name memory that has gone back. Order 2 means 2^2 = 4 pages, the same
// order used when a stack is allocated.
extern "C" int thread_stack_cache_drain(unsigned int) {
    for (unsigned long& slot : stack_cache) {
        unsigned long s = slot;
        slot = 0;
        if (s) free_pages(s, 2);
    }
    return 0;
}

// Stacks grow downwards, so the lowest word is the last to be reached; a changed mark there shows
// that the stack overflowed. It has to be written after the stack has been cleared and p->stack
// set.
extern "C" void task_stack_end_mark(task_struct* t) { ((unsigned long*)t->stack)[0] = STACK_END_MAGIC; }
extern "C" void task_stack_account(task_struct*, int sign) {
    // With sign -1 the product wraps as an unsigned value and the addition becomes a subtraction:
    // for a THREAD_SIZE of 16384, sign 1 adds 16 KiB and sign -1 takes 16 off again. Each charge
    // made for a new child must be matched by one release, in copy_unwind or task_drop_reference.
    kernel_stack_kib += sign * (THREAD_SIZE >> 10);
    mod_node_page_state(NODE_DATA(0), NR_KERNEL_STACK, sign * (long)(THREAD_SIZE >> 10));
}

static void thread_stack_release(unsigned long stack) {
    if (!thread_stack_cache_put(stack)) free_pages(stack, 2);
}

// A dead task's stack may still be walked by a reader that found the task
// under RCU: it goes back after a grace period, the callback record kept
// in its own lowest words.
static void thread_stack_free_rcu(rcu_head* head) { thread_stack_release((unsigned long)head); }

// ---- address-space records ----

static kmem_cache* mm_cachep;

void mm_record_cache_init() {
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_PANIC, nullptr);
}

// Kernel addresses are translated through the kernel's own directory, so
// a new directory starts empty.
mm_struct* mm_init_fresh(mm_struct* mm, task_struct* p) {
    mt_init_flags(&mm->mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN);
    init_rwsem(&mm->mmap_lock);
    spin_lock_init(&mm->page_table_lock);
    INIT_LIST_HEAD(&mm->mmlist);
    // Two counts with different meanings: mm_users counts those using the mappings, mm_count
    // counts holds on the record. All users together own a single mm_count, which
    // mm_teardown_last_user drops. With one user and one extra mmgrab, the last mm_drop_user
    // removes the mappings and lowers mm_count from 2 to 1; the later mmdrop frees the record.
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->map_count = 0;
    mm->pgtables_bytes = 0;
    for (u64& c : mm->rss_stat) c = 0;
    // The top of the mapping area starts 0x08000000 bytes, or 128 MiB, below the end of user
    // space.
    mm->mmap_base = TASK_SIZE - 0x08000000ul;
    mm_struct* creator = p ? p->mm : nullptr;
    if (creator) {
        unsigned long f = creator->flags;
        // When bit 0x20000000 is set, it and 0x10000000 are both withheld from the new space;
        // otherwise 0x10000000 passes through the mask below. So 0x30000004 is inherited as 0x4,
        // while 0x10000004 stays as it is.
        if (f & 0x20000000ul) f &= ~0x30000000ul;
        mm->flags = f & 0xd18007fcul;
        mm->def_flags = creator->def_flags & 0x40000000ul;
    } else {
        // Core dumps take anonymous memory and ELF headers unless told otherwise.
        mm->flags = (1ul << MMF_TOPDOWN) | MMF_DUMP_FILTER_DEFAULT;
        mm->def_flags = 0;
    }
    mm->pgd = (pgd_t*)get_zeroed_page(GFP_KERNEL);
    if (!mm->pgd) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    // The context is marked as unassigned before mmu_context_alloc sees it.
    mm->context.id = NO_CONTEXT;
    mmu_context_alloc(&mm->context);
    return mm;
}

mm_struct* mm_allocate() {
    mm_struct* mm = (mm_struct*)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
    return mm ? mm_init_fresh(mm, current) : nullptr;
}

// Frees the record itself, reached through mmdrop when mm_count falls to zero. The mappings must
// be gone by then and the current task must not be running on this space, since its page directory
// is freed here.
void mm_free_final(mm_struct* mm) {
    static const char* const rss_names[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS",
                                                          "MM_SHMEMPAGES"};
    WARN_ON_ONCE(mm == current->mm || mm == current->active_mm);
    mmu_context_free(&mm->context);
    free_page((unsigned long)mm->pgd);
    // Tearing down the mappings should have brought the page counters back to zero. A leftover
    // means pages were counted and not given back; it is reported and the record is freed all the
    // same.
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        if (mm->rss_stat[i])
            pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld Comm:%s Pid:%d\n", mm, rss_names[i],
                     (long)mm->rss_stat[i], current->comm, current->pid);
    }
    if (mm->pgtables_bytes) pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", (long)mm->pgtables_bytes);
    kmem_cache_free(mm_cachep, mm);
}

// Keeps the record alive but not its mappings; a holder that needs the mappings takes mm_users
// instead, as task_mm_get_ref does.
void mmgrab(mm_struct* mm) { atomic_inc(&mm->mm_count); }
void mmdrop(mm_struct* mm) {
    if (atomic_dec_and_test(&mm->mm_count)) mm_free_final(mm);
}

// The last user is gone: the mappings and what hangs off the space go;
// the record stays while references remain.
void mm_teardown_last_user(mm_struct* mm) {
    // mmdrop comes last because it may free the record that the earlier steps still use. Setting
    // the executable file to null both drops its reference and gives back the write denial.
    aio_exit_mm(mm);
    mm_teardown(mm);
    mm_exe_file_set(mm, nullptr);
    mm_swap_list_leave(mm);
    if (mm->binfmt && mm->binfmt->owner) module_put((module*)mm->binfmt->owner);
    mmdrop(mm);
}

void mm_drop_user(mm_struct* mm) {
    if (atomic_dec_and_test(&mm->mm_users)) mm_teardown_last_user(mm);
}

// Returns the task's address space with a user reference, which the caller drops with
// mm_drop_user. It returns null for a kernel thread, a task without a space, and a space whose
// mm_users has already reached zero: teardown has begun there, and a plain increment would revive
// a dying space.
mm_struct* task_mm_get_ref(task_struct* t) {
    preempt_guard g;
    mm_struct* mm = READ_ONCE(t->mm);
    if (!mm || (t->process_flags & PF_KTHREAD) || !atomic_inc_not_zero(&mm->mm_users)) return nullptr;
    return mm;
}

// ---- the executable file ----

extern "C" int exe_file_deny_write(file* f) {
    // i_writers holds writers as positive numbers and denials as negative ones. From 0, two
    // denials take it to -1 and then -2; with one writer at 1 the call fails with -ETXTBSY. The
    // compare-and-exchange succeeds only if the count is still the value tested, and otherwise the
    // loop tests again.
    for (;;) {
        int w = atomic_read(&f->inode->i_writers);
        if (w > 0) return -ETXTBSY;
        if (atomic_cmpxchg(&f->inode->i_writers, w, w - 1) == w) return 0;
    }
}

// Undoes one successful exe_file_deny_write, moving the count from -2 to -1, for example.
extern "C" void exe_file_allow_write(file* f) { atomic_fetch_add(1, &f->inode->i_writers); }

// Makes f, which may be null, the space's executable. The space owns one reference and one write
// denial on its file. Both are taken for the new file before the old one's are given up, so a
// refused file leaves the old one in place.
int mm_exe_file_set(mm_struct* mm, file* f) {
    if (f) {
        if (exe_file_deny_write(f)) return -EACCES;
        get_file(f);
    }
    file* old = mm->exe_file;
    mm->exe_file = f;
    if (old) {
        exe_file_allow_write(old);
        fput(old);
    }
    return 0;
}

// Returns the file with a reference the caller must fput, or null. Preemption is off so that the
// file cannot be replaced and released between reading the pointer and taking the reference.
file* mm_exe_file_get(mm_struct* mm) {
    preempt_guard g;
    file* f = mm->exe_file;
    return f ? get_file(f) : nullptr;
}

// Gives a copied address space its own reference and its own write denial, so that either space
// can later let go of the file independently. The reference returned by mm_exe_file_get becomes
// the new space's.
void dup_mm_exe_file(mm_struct* mm, mm_struct* oldmm) {
    file* f = mm_exe_file_get(oldmm);
    mm->exe_file = f;
    if (f && exe_file_deny_write(f)) pr_warn_once("exe_file_deny_write_access() failed in %s\n", "dup_mm_exe_file");
}

// Refused while the old program is still mapped: the link must keep
// naming what runs.
int mm_exe_file_replace(file* nf) {
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;
    file* old = mm_exe_file_get(mm);
    if (old) {
        int busy = 0;
        down_read(&mm->mmap_lock);
        // Walks the areas upwards from address 0, continuing at the end of the one just seen, and
        // stops at the first match. Mount and directory entry are compared instead of file
        // pointers, because the same program opened twice has two file records.
        for (vm_area_struct* a = mm_area_find(mm, 0); a && !busy; a = mm_area_find(mm, a->vm_end))
            if (a->vm_file && a->vm_file->path.mnt == old->path.mnt && a->vm_file->path.dentry == old->path.dentry)
                busy = -EBUSY;
        up_read(&mm->mmap_lock);
        if (busy) {
            fput(old);
            return busy;
        }
    }
    int err = exe_file_deny_write(nf);
    if (!err) {
        get_file(nf);
        down_write(&mm->mmap_lock);
        // The field is read again here, because it may have changed since the lookup above. So
        // prev carries the space's own reference and denial, while old is just the temporary
        // reference from the lookup; each is released separately.
        file* prev = mm->exe_file;
        mm->exe_file = nf;
        up_write(&mm->mmap_lock);
        if (prev) {
            exe_file_allow_write(prev);
            fput(prev);
        }
    } else {
        err = -EACCES;
    }
    if (old) fput(old);
    return err;
}

file* task_exe_file_get(task_struct* t) {
    // A thread marked PF_KTHREAD has no executable to report, even when its mm is set.
    if (t->process_flags & PF_KTHREAD) return nullptr;
    preempt_guard g;
    mm_struct* mm = READ_ONCE(t->mm);
    return mm ? mm_exe_file_get(mm) : nullptr;
}

static void signal_handler_table_init_once(void* p) {
    init_waitqueue_head(&((signal_handler_table*)p)->signalfd_wqh);
}

// "threads-max": 1..0x3fffffff.
static int threads_max_min = 1, threads_max_limit = 0x3fffffff;
// Parses into a local copy of the value, through a local copy of the table entry, so input that is
// malformed or out of range leaves the limit as it was. A lower limit does not end running
// threads; it makes new clones fail until the count drops.
extern "C" int threads_max_sysctl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int value = thread_count_limit;
    ctl_table t = *table;
    t.data = &value;
    t.extra1 = &threads_max_min;
    t.extra2 = &threads_max_limit;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write) return ret;
    thread_count_limit = value;
    return 0;
}
static kmem_cache* sighand_cachep;
static kmem_cache* signal_cachep;

extern "C" int thread_count_total() { return nr_threads; }
extern "C" int nr_processes_count() { return nr_processes; }

// The task-list lock: interrupts off on this single processor.
unsigned long tasklist_lock_irq() { return arch_local_irq_save(); }
// The flags must be the ones tasklist_lock_irq returned, so that a caller who already had
// interrupts off keeps them off.
void tasklist_unlock_irq(unsigned long flags) { arch_local_irq_restore(flags); }

static const ctl_table fork_sysctl_table[] = {
    {"threads-max", nullptr, sizeof(int), 0644, threads_max_sysctl, nullptr, nullptr, nullptr},
};
static int fork_sysctl_init() {
    sysctl_register_or_warn("kernel", fork_sysctl_table, "fork_sysctl_table", 1);
    // A processor that goes away takes its cached stacks with it.
    __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "fork:vm_stack_cache", false, nullptr, thread_stack_cache_drain, false);
    return 0;
}
__define_initcall(fork_sysctl_init, 4);

extern "C" void pid_idr_init();

// The limits derived from memory: the thread limit allows one 64 KiB share
// of RAM per thread, and half of it is the first process's process and
// pending-signal limit.
extern "C" void fork_init() {
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 32, SLAB_PANIC, nullptr);
    // SLAB_TYPESAFE_BY_RCU lets a freed table be reused at once, but its memory stays a handler
    // table for as long as RCU readers may look at it. A reader that found one without a lock must
    // therefore lock it and check that it still belongs to the task.
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(signal_handler_table), 0,
                                       SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, signal_handler_table_init_once);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(process_signal_state), 0, SLAB_PANIC, nullptr);
    u64 bytes = (u64)totalram_pages() * 4096;
    // With 1 GiB of RAM, 1073741824 / 65536 gives 16384 threads, and the first process gets a
    // limit of 8192. With 1 MiB the quotient is 16 and the floor raises it to 20. The upper bound
    // equals the sysctl's. A later write to threads-max does not change the limits derived here.
    thread_count_limit = (int)min(max(bytes / 65536, (u64)20), (u64)0x3fffffff);
    rlimit r = {(u32)(thread_count_limit / 2), (u32)(thread_count_limit / 2)};
    init_task.signal->rlim[RLIMIT_NPROC] = r;
    init_task.signal->rlim[RLIMIT_SIGPENDING] = r;
    for (int i = 0; i < UCOUNT_COUNTS; i++) init_user_ns.ucount_max[i] = thread_count_limit / 2;
    for (int i = 0; i < UCOUNT_RLIMIT_COUNTS; i++) init_user_ns.rlimit_max[i] = 0x7fffffff;
}

extern "C" void tasks_init() {
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; type++) pid_attach(&init_task, type);
    pid_idr_init();
    fork_init();
    // The boot task is root's first process.
    ucounts_rlimit_add(&init_ucounts, UCOUNT_RLIMIT_NPROC, 1);
    signals_init();
}

// ---- records ----

static void sighand_get(signal_handler_table* sh) { atomic_fetch_add(1, &sh->count); }

extern "C" void sighand_drop(signal_handler_table* sh) {
    // The exchange returns the count before the decrement, so 1 means this was the last reference.
    // The boot task's table does not come from the cache and is left alone, its count included.
    if (sh != &init_sighand && atomic_fetch_add(-1, &sh->count) == 1) {
        signalfd_wake_on_free(sh);
        kmem_cache_free(sighand_cachep, sh);
    }
}

// Called when the last sigcnt reference goes, or from copy_unwind for a record that was never
// shared. Pointers that were not set are null and are skipped, which is why a freshly zeroed
// record can be passed too. The boot task's record is static and stays.
extern "C" void process_signal_state_free(process_signal_state* sig) {
    if (sig->oom_mm) mmdrop(sig->oom_mm);
    if (sig->tty) tty_kref_put((tty*)sig->tty);
    if (sig->old_tty_pgrp) put_pid(sig->old_tty_pgrp);
    taskstats_group_free(sig);
    if (sig != &init_signals) kmem_cache_free(signal_cachep, sig);
}

// An exec by a process that shares its handler table with another one
// takes a private copy first, so resetting its handlers leaves the other's.
extern "C" int sighand_unshare_for_exec(task_struct* t) {
    signal_handler_table* old = t->sighand;
    // A count of one means that the table is already private.
    if (atomic_read(&old->count) == 1) return 0;
    // Allocated before interrupts go off, because GFP_KERNEL may sleep.
    signal_handler_table* sh = (signal_handler_table*)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
    if (!sh) return -ENOMEM;
    atomic_set(&sh->count, 1);
    init_waitqueue_head(&sh->signalfd_wqh);
    unsigned long irq = tasklist_lock_irq();
    memcpy(sh->action, old->action, sizeof(sh->action));
    // The pointer is published after the handlers are copied, so a reader under RCU sees either
    // the old table or a complete new one. The old table is dropped once interrupts are back as
    // they were.
    rcu_assign_pointer(t->sighand, sh);
    tasklist_unlock_irq(irq);
    sighand_drop(old);
    return 0;
}

static int copy_sighand(u64 flags, task_struct* p) {
    // The child's record is a byte copy and already points at this table; sharing it just needs
    // another count.
    if (flags & clone_share_sighand) {
        sighand_get(current->sighand);
        return 0;
    }
    signal_handler_table* sh = (signal_handler_table*)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
    if (!sh) return -ENOMEM;
    atomic_set(&sh->count, 1);
    init_waitqueue_head(&sh->signalfd_wqh);
    unsigned long irq;
    // The lock keeps a handler change from being copied half done.
    task_sighand_lock(current, &irq);
    memcpy(sh->action, current->sighand->action, sizeof(sh->action));
    task_sighand_unlock(current, &irq);
    if (flags & clone_clear_sighand) signal_handlers_reset(p, sh, true);
    p->sighand = sh;
    return 0;
}

static int copy_signal(u64 flags, task_struct* p) {
    // A new thread keeps the copied pointer to the group's record. Its counts are raised later,
    // when task_clone_copy links it in, so nothing has to be taken back if the clone fails before
    // that.
    if (flags & clone_same_group) return 0;
    process_signal_state* sig = (process_signal_state*)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
    if (!sig) return -ENOMEM;
    atomic_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    sig->quick_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = p;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    INIT_LIST_HEAD(&sig->multiprocess);
    INIT_LIST_HEAD(&sig->ignored_posix_timers);
    INIT_LIST_HEAD(&sig->posix_timers);
    preempt_disable();
    // Preemption is off so that all limits are copied as one consistent set. The CPU limit copied
    // here is what cpu_timers_group_init uses below, so the order matters.
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    preempt_enable();
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    cpu_timers_group_init(&sig->cpu_timers, sig->rlim[RLIMIT_CPU].rlim_cur);
    p->signal = sig;
    return 0;
}

// ---- the copy ----

static int clone_flags_check(const clone_request* args) {
    u64 f = args->flags;
    // A task's root and working directory lie in its mount namespace, so a record shared by two
    // tasks cannot serve two namespaces. A new user namespace is refused with a shared record as
    // well.
    if ((f & (clone_new_mount_ns | clone_share_fs)) == (clone_new_mount_ns | clone_share_fs)) return -EINVAL;
    if ((f & (clone_new_user_ns | clone_share_fs)) == (clone_new_user_ns | clone_share_fs)) return -EINVAL;
    if ((f & clone_same_group) && !(f & clone_share_sighand)) return -EINVAL;
    if ((f & clone_share_sighand) && !(f & clone_share_vm)) return -EINVAL;
    // task_clone_copy sets SIGNAL_UNKILLABLE on the first process of a pid namespace. Such a
    // process may not create siblings for itself.
    if ((f & clone_same_parent) && (current->signal->flags & SIGNAL_UNKILLABLE)) return -EINVAL;
    if (f & clone_same_group) {
        if (f & (clone_new_user_ns | clone_new_pid_ns)) return -EINVAL;
        // After a new pid namespace has been arranged for children, the caller itself remains in
        // the old one. A thread made now would be numbered in a different namespace from the rest
        // of its process.
        if (task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children) return -EINVAL;
    }
    if ((f & clone_want_pidfd) && (f & clone_detached)) return -EINVAL;
    // A child that is reaped automatically has no use for an exit signal and must be a process of
    // its own. An autoreaping caller may not make siblings either, since they would take over its
    // parent.
    if (f & clone_auto_reap) {
        if (f & (clone_same_group | clone_same_parent)) return -EINVAL;
        if (args->exit_signal) return -EINVAL;
    } else if ((f & clone_same_parent) && current->signal->autoreap) {
        return -EINVAL;
    }
    if ((f & clone_no_new_privs) && (f & clone_same_group)) return -EINVAL;
    if (f & clone_pidfd_autokill) {
        // Killing through the pidfd needs the pidfd and automatic reaping. Without
        // clone_no_new_privs the caller must also hold CAP_SYS_ADMIN in its user namespace.
        if (!(f & clone_auto_reap) || !(f & clone_want_pidfd) || (f & clone_same_group)) return -EINVAL;
        if (!(f & clone_no_new_privs) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN)) return -EPERM;
    }
    return 0;
}

// A thread shares its creator's address space; a process gets a copy of
// the mappings, its pages shared copy-on-write. Kernel threads have none.
static int copy_mm(u64 flags, task_struct* p) {
    mm_struct* parent = current->mm;
    // The byte copy left the parent's pointer here, without a reference behind it. It is cleared
    // first so that a failure or a parent without a space leaves null.
    p->mm = nullptr;
    if (!parent) return 0;
    if (flags & clone_share_vm) {
        atomic_inc(&parent->mm_users);
        p->mm = parent;
        return 0;
    }
    mm_struct* mm = mm_allocate();
    if (!mm) return -ENOMEM;
    if (int err = mm_copy_areas(mm, parent)) {
        // The fresh space has one user, so this removes the mappings copied so far and frees the
        // record. done.mm is still unset, so copy_unwind does not drop it again.
        mm_drop_user(mm);
        return err;
    }
    p->mm = mm;
    return 0;
}

// Drops what a partly built child holds, in reverse order of the copy.
struct copy_progress {
    // A flag is set once its step has succeeded. The child starts as a byte copy of its parent, so
    // until then the matching pointer may still be the parent's, and releasing it would take away
    // a reference the child does not own.
    bool cred, exec_state, files, fs, io, sighand, signal, mm, nsproxy, sysvsem, pid, stack;
    int pidfd = -1;
    file* pidfile = nullptr;
};

static void copy_unwind(task_struct* p, const copy_progress& done, u64 flags, struct pid* given_pid) {
    if (done.pidfile) {
        // The file has not been installed under its number yet, so the file reference and the
        // reserved number are returned separately.
        fput(done.pidfile);
        put_unused_fd((unsigned)done.pidfd);
    }
    // A pid passed in by the caller stays the caller's; one allocated for this child is freed.
    if (done.pid && p->thread_pid != given_pid) pid_free(p->thread_pid);
    if (done.sysvsem) sem_undo_release_on_exit(p);
    if (done.nsproxy) nsproxy_put(p->nsproxy);
    if (done.mm) mm_drop_user(p->mm);
    if (done.signal && !(flags & clone_same_group)) process_signal_state_free(p->signal);
    if (done.sighand) sighand_drop(p->sighand);
    if (done.io) ioc_task_exit(p);
    if (done.fs) exit_fs(p);
    if (done.files) exit_files(p);
    if (done.cred) {
        // The charge is taken back before the credentials go, because the counter is found through
        // them.
        ucounts_rlimit_sub(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
        cred_release_of_task(p);
    }
    if (done.exec_state) exec_state_put(p->exec_state);
    p->__state = TASK_DEAD;
    if (done.stack) {
        task_stack_account(p, -1);
        // The child was not linked into the task lists, so its stack goes straight back without
        // the grace period a dead task's stack needs.
        thread_stack_release((unsigned long)p->stack);
    }
    kmem_cache_free(task_struct_cachep, p);
}

// Returns the new task, linked in but not yet started, or an error pointer. A given_pid other than
// init_struct_pid, null included, makes it allocate a new number. The work runs in three
// stretches: reset what the byte copy must not inherit, copy or share each resource with failures
// going to fail, then link the child with interrupts off.
extern "C" task_struct* task_clone_copy(struct pid* given_pid, int trace, int node, clone_request* args) {
    (void)node;
    u64 flags = args->flags;
    int err = clone_flags_check(args);
    if (err) return (task_struct*)ERR_PTR(err);
    task_struct* me = current;

    fork_signal_record delayed;
    unsigned long irq;
    if (!(flags & clone_same_group)) {
        sigemptyset(&delayed.signal);
        task_sighand_lock(me, &irq);
        // The node lies on this stack frame, so each way out has to unlink it before returning.
        // While it is listed, group signals sent to the caller can be collected for the child as
        // well.
        list_add(&delayed.node, &me->signal->multiprocess);
        recalc_sigpending();
        task_sighand_unlock(me, &irq);
        // A signal that was already pending is handled first and the call is then restarted.
        // Otherwise it would be unclear whether the signal came before or after the child existed.
        if (signal_pending(me)) {
            err = -ERESTARTNOINTR;
            goto out_delayed;
        }
    }
    {
        task_struct* p = (task_struct*)kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
        if (!p) {
            err = -ENOMEM;
            goto out_delayed;
        }
        copy_progress done{};
        unsigned long stack = thread_stack_cache_take();
        // A cached stack still holds the data of the task that used it before.
        if (stack) zero_cache_lines((void*)stack, THREAD_SIZE);  // a line a store
        else stack = get_free_pages_noprof(GFP_KERNEL, 2);
        if (!stack) {
            kmem_cache_free(task_struct_cachep, p);
            err = -ENOMEM;
            goto out_delayed;
        }
        // Register contents still live in the processor are saved to the record first; otherwise
        // the copy below would give the child stale floating-point state.
        if (me->thread.regs) fp_flush_to_thread(me);
        // From here every pointer in the child is a borrowed copy of the parent's. The lines that
        // follow reset it, replace it, or take a reference of the child's own.
        memcpy(p, me, sizeof(*p));
        cpu_timers_init(&p->cpu_timers);
        done.stack = true;
        p->stack = (void*)stack;
        task_stack_end_mark(p);
        task_stack_account(p, 1);
        p->flags = 0;
        p->syscall_work &= ~0x2cul;
        p->exit_request = 0;
        p->pagefault_disabled = 0;
        p->exec_state = nullptr;
        p->walk_current = nullptr;
        p->direct_pipe = nullptr;  // the parent's own
        p->task_frag = {};         // so is the send page
        p->oom_memdie = false;
        p->alloc_mayfail = 0;
        p->oom_reaper_timer = {};
        p->oom_reaper_list = nullptr;
        // One usage reference for the final switch, one dropped (through
        // the RCU user count) when the task is released.
        refcount_set(&p->usage, 2);
        refcount_set(&p->rcu_users, 1);
        refcount_set(&p->stack_refcount, 1);
        // Scheduling and lock state the copy must not inherit.
        p->wake_q.next = nullptr;
        p->blocked_on = nullptr;
#ifdef CONFIG_DEBUG_HELD_LOCKS
        p->held_sleep_locks.depth = 0;
#endif
        p->pi_blocked_on = nullptr;
        p->pi_top_task = nullptr;
        spin_lock_init(&p->alloc_lock);
        p->pi_waiters = RB_ROOT_CACHED;
        p->sched_blocked = 0;
        p->in_iowait = 0;
        p->plug = nullptr;
        p->cpus_ptr = &p->cpus_mask;
        p->user_cpus_ptr = nullptr;

        if (flags & clone_share_vm) {
            p->exec_state = me->exec_state;
            // The boot task's execution state is static and is shared without counting.
            if (p->exec_state && p->exec_state != &init_exec_state) atomic_fetch_add(1, &p->exec_state->usage);
        } else if ((err = exec_state_copy_for_fork(p))) {
            goto fail;
        }
        done.exec_state = true;

        p->process_flags = (args->kind & CLONE_KIND_KTHREAD) ? PF_KTHREAD : 0;
        p->worker_private = nullptr;
        p->journal_info = nullptr;
        if (args->kind & CLONE_KIND_USER_WORKER) {
            p->process_flags |= PF_USER_WORKER;
            p->blocked.sig[0] = 0xfffbfeffu;
            p->blocked.sig[1] = 0xffffffffu;
        }
        if (args->kind & CLONE_KIND_IO_WORKER) p->process_flags |= PF_IO_WORKER;
        if (args->name) {
            // Clearing the field first removes the rest of the parent's name when the new one is
            // shorter.
            memset(p->comm, 0, sizeof(p->comm));
            strscpy(p->comm, args->name, sizeof(p->comm));
        }
        p->set_child_tid = (flags & clone_child_settid) ? user_ptr_cast<u32>(args->child_tid) : user_ptr<u32>{};
        p->clear_child_tid =
            (flags & clone_child_cleartid) ? user_ptr_cast<u32>(args->child_tid) : user_ptr<u32>{};

        if ((err = cred_copy_for_clone(p, (unsigned long)flags))) {
            // The pointers are still the parent's uncounted copies, so they are cleared and
            // done.cred stays unset.
            p->real_cred = p->cred = nullptr;
            goto fail;
        }
        done.cred = true;
        // Serves both limit checks below. The per-user limit is waived for the root user record
        // and for a caller with either capability; the system-wide thread limit is not. With a
        // limit of 100, the clone that would make the 101st thread fails.
        err = -EAGAIN;
        if (ucounts_rlimit_over(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, me->signal->rlim[RLIMIT_NPROC].rlim_cur) &&
            p->real_cred->user != &root_user_record && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
            goto fail;
        me->process_flags &= ~PF_NPROC_EXCEEDED;
        if (nr_threads >= thread_count_limit) goto fail;

        p->vfork_done = nullptr;
        p->process_flags |= PF_FORKNOEXEC;
        INIT_LIST_HEAD(&p->children);
        INIT_LIST_HEAD(&p->sibling);
        INIT_LIST_HEAD(&p->pending.list);
        sigemptyset(&p->pending.signal);
        p->utime = p->stime = p->gtime = 0;
        p->nvcsw = p->nivcsw = 0;
        p->report_nvcsw_base = p->report_nivcsw_base = 0;
        p->min_flt = p->maj_flt = 0;
        p->default_timer_slack_ns = me->timer_slack_ns;
        memset(&p->ioac, 0, sizeof(p->ioac));
        p->jobctl = 0;
        p->task_works = nullptr;
        p->last_siginfo = nullptr;
        p->ptracer_cred = nullptr;

        if ((err = sched_fork_setup((unsigned long)flags, p))) goto fail;
        if ((err = copy_files((unsigned long)flags, p))) goto fail;
        done.files = true;
        if ((err = copy_fs((unsigned long)flags, p))) goto fail;
        done.fs = true;
        p->bio_list = nullptr;
        if ((err = ioc_task_fork((unsigned long)flags, p))) goto fail;
        done.io = true;
        if ((err = copy_sighand(flags, p))) goto fail;
        done.sighand = true;
        if ((err = copy_signal(flags, p))) goto fail;
        done.signal = true;
        if ((err = copy_mm(flags, p))) goto fail;
        // A child without an address space has nothing for mm_drop_user to release, so the flag
        // stays false for it.
        done.mm = p->mm != nullptr;
        p->active_mm = p->mm;
        if ((err = nsproxy_copy_for_clone((unsigned long)flags, p))) goto fail;
        done.nsproxy = true;
        if ((err = sem_undo_share((unsigned long)flags, p))) goto fail;
        done.sysvsem = true;
        {
            kernel_clone_args a{};
            a.flags = (unsigned long)flags;
            a.stack = args->stack;
            a.tls = args->tls;
            a.fn = args->fn;
            a.fn_arg = args->fn_arg;
            if ((err = thread_copy(p, &a))) goto fail;
        }
        if (given_pid != &init_struct_pid) {
            // The number comes from the namespace recorded in the child's nsproxy, so
            // nsproxy_copy_for_clone must have run before. A set_tid list can ask for particular
            // numbers.
            struct pid* np = pid_alloc(p->nsproxy->pid_ns_for_children, args->set_tid, args->set_tid_size);
            if (IS_ERR(np)) {
                err = (int)PTR_ERR(np);
                goto fail;
            }
            p->thread_pid = np;
        } else {
            p->thread_pid = given_pid;
        }
        done.pid = true;
        if (flags & clone_want_pidfd) {
            unsigned pf = PIDFD_STALE | ((flags & clone_same_group) ? PIDFD_THREAD : 0) |
                          ((flags & clone_pidfd_autokill) ? PIDFD_AUTOKILL : 0);
            int fd = pidfd_create_for_pid(p->thread_pid, pf, &done.pidfile);
            if (fd < 0) {
                err = fd;
                goto fail;
            }
            done.pidfd = fd;
            // The number is written to the user before the file is installed. Until fd_install at
            // the end, it is merely reserved, and a failure can still hand it back.
            if (user_ptr_addr(args->pidfd) >= TASK_SIZE || copy_to_user(args->pidfd, &fd, sizeof(fd))) {
                err = -EFAULT;
                goto fail;
            }
        }

        // The robust list and priority-inheritance state describe futexes the parent holds; the
        // child holds none and starts empty.
        p->robust_list = user_ptr<robust_list_anchor>{};
        INIT_LIST_HEAD(&p->pi_state_list);
        p->pi_state_cache = nullptr;
        mutex_init(&p->futex_exit_mutex);
        p->futex_state = 0;
        // Two tasks running in the same memory must not use one alternate signal stack, so the
        // child loses the setting. A vfork child keeps it because the parent waits meanwhile; a
        // child with its own memory has its own copy of the stack.
        if ((flags & (clone_share_vm | clone_vfork)) == clone_share_vm) {
            p->sas_ss_sp = p->sas_ss_size = 0;
            p->sas_ss_flags = 2;
        }
        arch_child_single_step_clear(p);
        p->pid = pid_nr(p->thread_pid);
        if (flags & clone_same_group) {
            p->group_leader = me->group_leader;
            p->tgid = me->tgid;
        } else {
            p->group_leader = p;
            p->tgid = p->pid;
        }
        if ((err = cgroup_fork_prepare(p, args))) goto fail;
        if ((err = sched_fork_class_hook(p, args))) goto fail;

        // Start times, taken just before the child becomes visible.
        p->start_time = (u64)ktime_get();
        p->start_boottime = (u64)ktime_get_boottime();
        irq = tasklist_lock_irq();
        // A thread or sibling gets the caller's own parent; otherwise the caller is the parent. An
        // exit_signal of -1 marks a thread, and a sibling reports its end with the signal of the
        // caller's group leader.
        if (flags & (clone_same_parent | clone_same_group)) {
            p->real_parent = me->real_parent;
            p->parent_exec_id = me->parent_exec_id;
            p->exit_signal = (flags & clone_same_group) ? -1 : me->group_leader->exit_signal;
        } else {
            p->real_parent = me;
            p->parent_exec_id = me->self_exec_id;
            p->exit_signal = args->exit_signal;
        }
        // The parent's rseq registration points into memory both tasks now use, so the child
        // starts unregistered.
        if (flags & clone_share_vm) {
            memset(&p->rseq_state, 0, sizeof(p->rseq_state));
            p->rseq_state.cpu = 0xffffffffu;
        }
        // The namespace can stop accepting tasks after the number was allocated, so this is tested
        // again with interrupts off, right before linking.
        if (!(task_active_pid_ns(p)->pid_allocated & PIDNS_ADDING)) {
            tasklist_unlock_irq(irq);
            err = -ENOMEM;
            goto fail;
        }
        // The last check that can fail. Past this point the child becomes reachable through lists
        // and counts that copy_unwind does not undo, so a step that can fail must be placed above
        // it.
        if (fatal_signal_pending(me)) {
            tasklist_unlock_irq(irq);
            err = -EINTR;
            goto fail;
        }
        if (flags & clone_no_new_privs) p->atomic_flags |= 1;
        seccomp_fork(p);
        for (int t = 0; t < PIDTYPE_MAX; t++) {
            // The copied links belong to the parent's entries in the pid lists and are cleared
            // before pid_attach links the child.
            p->pid_links[t].next = nullptr;
            p->pid_links[t].pprev = nullptr;
        }
        INIT_LIST_HEAD(&p->ptraced);
        INIT_LIST_HEAD(&p->ptrace_entry);
        p->parent = p->real_parent;
        p->ptrace = 0;
        if (me->ptrace && ((flags & clone_ptrace_child) || trace)) ptrace_link_child(p, me, trace);
        if (flags & clone_same_group) {
            process_signal_state* sig = me->signal;
            sig->nr_threads++;
            sig->quick_threads++;
            // live and sigcnt go up together here but fall at different times: sigcnt keeps the
            // record until the last thread's task is freed in task_release_final.
            atomic_fetch_add(1, &sig->live);
            atomic_fetch_add(1, &sig->sigcnt);
            signal_stop_join_new_thread(p);
            list_add_tail(&p->thread_node, &sig->thread_head);
        } else {
            process_signal_state* sig = p->signal;
            INIT_LIST_HEAD(&sig->thread_head);
            list_add_tail(&p->thread_node, &sig->thread_head);
            // The group's pids are filled in before the pid_attach calls below, which are given
            // just the task and the type. Process group and session are inherited; the
            // thread-group id is the child's own.
            sig->pids[PIDTYPE_TGID] = p->thread_pid;
            sig->pids[PIDTYPE_PGID] = me->signal->pids[PIDTYPE_PGID];
            sig->pids[PIDTYPE_SID] = me->signal->pids[PIDTYPE_SID];
            // The child shares the controlling terminal: a reference of its own.
            sig->tty = me->signal->tty;
            // Taken after the last failure point, so a clone that is unwound has no terminal
            // reference to return.
            if (sig->tty) tty_ref_get((tty*)sig->tty);
            // Number 1 as seen in its own namespace means that this is the namespace's first
            // process. It becomes the reaper there and is marked unkillable, which
            // clone_flags_check tests later.
            if (pid_nr_ns(p->thread_pid, task_active_pid_ns(p)) == 1) {
                task_active_pid_ns(p)->child_reaper = p;
                sig->flags |= SIGNAL_UNKILLABLE;
            }
            sig->has_child_subreaper =
                p->real_parent->signal->has_child_subreaper || p->real_parent->signal->is_child_subreaper;
            if (flags & clone_auto_reap) sig->autoreap = 1;
            // Only a group leader enters its parent's children and the global task list; other
            // threads are reached through thread_head.
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail(&p->tasks, &init_task.tasks);
            pid_attach(p, PIDTYPE_TGID);
            pid_attach(p, PIDTYPE_PGID);
            pid_attach(p, PIDTYPE_SID);
            nr_processes++;
        }
        pid_attach(p, PIDTYPE_PID);
        cgroup_fork_commit(p, args);
        nr_threads++;
        total_forks++;
        if (!(flags & clone_same_group)) {
            // The record is removed in the same stretch that links the child. A group signal thus
            // lands either in the delayed set, merged below, or in a family that already includes
            // the child.
            list_del(&delayed.node);
            // Group signals sent during the fork reach the child too.
            signal_set* d = &delayed.signal;
            if (!sigisemptyset(d)) sigorsets(&p->pending.signal, &p->pending.signal, d);
        }
        tasklist_unlock_irq(irq);
        // Installing makes the file reachable from user space and cannot be undone, so it waits
        // until the child exists. The descriptor table now owns the reference.
        if (done.pidfile) fd_install((unsigned)done.pidfd, done.pidfile);
        return p;

    fail:
        // The delayed record is unlinked here and not at out_delayed, since this path returns by
        // itself.
        cgroup_fork_abort(p, args);
        if (!(flags & clone_same_group)) {
            task_sighand_lock(me, &irq);
            list_del(&delayed.node);
            task_sighand_unlock(me, &irq);
        }
        copy_unwind(p, done, flags, given_pid);
        return (task_struct*)ERR_PTR(err);
    }
out_delayed:
    if (!(flags & clone_same_group)) {
        task_sighand_lock(me, &irq);
        list_del(&delayed.node);
        task_sighand_unlock(me, &irq);
    }
    return (task_struct*)ERR_PTR(err);
}

// Validates the request, creates the child, starts it and returns its number as seen from the
// caller's pid namespace, or a negative error. For a vfork it returns after the child has released
// the parent or the wait was broken by a kill.
extern "C" long task_clone_start(clone_request* args) {
    if (args->flags & clone_empty_mount_ns) args->flags |= clone_new_mount_ns;
    // Both results would be written to the same address and one would overwrite the other.
    if ((args->flags & clone_want_pidfd) && (args->flags & clone_parent_settid) && args->pidfd == args->parent_tid)
        return -EINVAL;
    // The cast turns a negative number into a very large one, so a single comparison covers both
    // ends of the range.
    if ((unsigned)args->exit_signal > _NSIG) return -EINVAL;
    int trace = 0;
    if (!(args->flags & clone_untraced)) {
        if (args->flags & clone_vfork) trace = PTRACE_EVENT_VFORK;
        else if (args->exit_signal == SIGCHLD) trace = PTRACE_EVENT_FORK;
        else trace = PTRACE_EVENT_CLONE;
        // The event chosen above counts only if the tracer asked for it; its option bit sits
        // PT_OPT_FLAG_SHIFT places up in current->ptrace. Otherwise trace returns to 0 and nothing
        // is reported.
        if (!(current->ptrace & (1u << (trace + PT_OPT_FLAG_SHIFT)))) trace = 0;
    }
    task_struct* p = task_clone_copy(nullptr, trace, -1, args);
    if (IS_ERR(p)) return PTR_ERR(p);
    // The reference is taken before the child is woken. A short-lived child could end and be
    // released at once, and the number is still needed for the trace reports.
    struct pid* pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);
    if ((args->flags & clone_parent_settid) && user_ptr_addr(args->parent_tid) < TASK_SIZE)
        (void)copy_to_user(args->parent_tid, &nr, sizeof(int));
    completion vfork;
    if (args->flags & clone_vfork) {
        // The completion lives on this stack frame and the child signals it through this pointer,
        // so it must be set before the wake-up. The extra task reference keeps p valid through the
        // wait, even if the child is gone by then.
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    sched_wake_new_task(p);
    if (trace) ptrace_event_report_pid(trace, pid);
    if (args->flags & clone_vfork) {
        cgroup_task_mark_frozen();
        int killed = completion_wait_in_state(&vfork, TASK_KILLABLE | TASK_FREEZABLE);
        cgroup_task_clear_frozen(false);
        if (killed) {
            preempt_disable();
            // A killed parent leaves before the child is finished. The pointer is cleared with
            // preemption off, so that the child does not later complete an object on a stack frame
            // that no longer exists.
            p->vfork_done = nullptr;
            preempt_enable();
        }
        put_task_struct(p);
        if (!killed) ptrace_event_report_pid(PTRACE_EVENT_VFORK_DONE, pid);
    }
    put_pid(pid);
    return nr;
}

// Starts fn(arg) as a kernel thread. The low byte of flags is the exit signal and the rest are
// clone flags, with shared memory and no tracing added. The name is copied into the child before
// this returns; arg is passed on as a pointer and must stay valid for as long as fn uses it.
extern "C" int spawn_kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags) {
    clone_request args{};
    args.flags = (flags & ~0xfful) | clone_share_vm | clone_untraced;
    args.exit_signal = (int)(flags & 0xff);
    args.kind = CLONE_KIND_KTHREAD;
    args.name = name;
    args.fn = fn;
    args.fn_arg = arg;
    return (int)task_clone_start(&args);
}

// Differs from spawn_kernel_thread in leaving kind and name unset: the child lacks PF_KTHREAD, so
// task_mm_get_ref and task_exe_file_get treat it as an ordinary process, and it keeps its
// creator's name.
extern "C" int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags) {
    clone_request args{};
    args.flags = (flags & ~0xfful) | clone_share_vm | clone_untraced;
    args.exit_signal = (int)(flags & 0xff);
    args.fn = fn;
    args.fn_arg = arg;
    return (int)task_clone_start(&args);
}

// A reference on a task's kernel stack (stack walkers); none once the
// stack is gone.
extern "C" void* task_stack_try_get(task_struct* t) {
    return refcount_inc_not_zero(&t->stack_refcount) ? t->stack : nullptr;
}

// The last reference of a dead task's stack gives it back.
extern "C" void task_drop_reference(task_struct* t) {
    // The boot task's stack did not come from the allocator and stays. For other tasks the
    // decrement that reaches zero goes on, and a stack walker still holding a reference postpones
    // the release to its own call.
    if (t == &init_task || !refcount_dec_and_test(&t->stack_refcount)) return;
    WARN_ON_ONCE(READ_ONCE(t->__state) != TASK_DEAD);
    // The charge is removed at once, while the pages wait for the grace period. The callback
    // record overwrites the lowest words of the stack, so the stack must be out of use by now.
    task_stack_account(t, -1);
    call_rcu((rcu_head*)t->stack, thread_stack_free_rcu);
    t->stack = nullptr;
}

// The stack is dropped before the record because the stack's count is stored in the record.
extern "C" void task_record_free(task_struct* t) {
    task_drop_reference(t);
    kthread_info_release(t);
    exec_state_put(t->exec_state);
    kmem_cache_free(task_struct_cachep, t);
}

extern "C" void task_release_final(task_struct* t) {
    WARN_ON_ONCE(!t->exit_state);
    WARN_ON_ONCE(refcount_read(&t->usage));
    WARN_ON_ONCE(t == current);
    cred_release_of_task(t);
    // A group with three threads has a sigcnt of 3; the call that finds 1 belongs to the last of
    // them and frees the shared record.
    if (t->signal && atomic_fetch_add(-1, &t->signal->sigcnt) == 1) process_signal_state_free(t->signal);
    task_record_free(t);
}

// The record's last reference.
extern "C" void __put_task_struct(task_struct* t) { task_release_final(t); }

// ---- system calls ----

static long legacy_clone(u64 flags, int exit_signal, unsigned long stack, user_ptr<int> parent_tid, user_ptr<int> child_tid,
                         unsigned long tls) {
    clone_request args{};
    args.flags = flags;
    args.exit_signal = exit_signal;
    args.stack = stack;
    args.parent_tid = parent_tid;
    // The older call has one pointer for both results. Asking for a pidfd and the parent's tid
    // together therefore ends in -EINVAL in task_clone_start.
    args.pidfd = parent_tid;
    args.child_tid = child_tid;
    args.tls = tls;
    return task_clone_start(&args);
}

extern "C" long sys_fork() { return legacy_clone(0, SIGCHLD, 0, user_ptr<int>{}, user_ptr<int>{}, 0); }
// Sharing the memory spares copying the mappings, and the parent sleeps until the child lets go of
// them.
extern "C" long sys_vfork() { return legacy_clone(clone_vfork | clone_share_vm, SIGCHLD, 0, user_ptr<int>{}, user_ptr<int>{}, 0); }
extern "C" long sys_clone(unsigned long flags, unsigned long stack, user_ptr<int> parent_tid, unsigned long tls,
                          user_ptr<int> child_tid) {
    // The low byte is the exit signal and the rest are flags: 0x111 becomes flags 0x100 and signal
    // 0x11, which is 17.
    return legacy_clone(flags & ~0xfful, (int)(flags & 0xff), stack, parent_tid, child_tid, tls);
}

struct clone3_args {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size, cgroup;
};
// The record's layout is shared with user programs, so its size must stay eleven 8-byte fields.
static_assert(sizeof(clone3_args) == 88);

// Reads the user record (a known prefix of 64, 80 or 88 bytes; longer
// records must be zero past it) and the set-tid numbers.
static int clone3_args_copy_in(clone3_args* out, int* tids, user_ptr<const void> uargs, size_t size) {
    if (size > 4096) return -E2BIG;
    if (size < 64) return -EINVAL;
    // A program built for a longer record is accepted as long as it uses nothing unknown here.
    // With size 100, bytes 88 to 99 must be zero; a nonzero one gives -E2BIG.
    for (size_t i = sizeof(clone3_args); i < size; i++) {
        u8 b;
        if (copy_from_user(&b, user_ptr_cast<const u8>(uargs) + i, 1)) return -EFAULT;
        if (b) return -E2BIG;
    }
    // A shorter record fills just the beginning, and the fields behind it stay zero, meaning not
    // used.
    clone3_args a{};
    if (copy_from_user(&a, uargs, min(size, sizeof(a)))) return -EFAULT;
    // The caller's array has room for 32 numbers, and this check keeps the copy below within it.
    // Pointer and count must then be given together or not at all.
    if (a.set_tid_size > 32) return -EINVAL;
    if ((!a.set_tid && a.set_tid_size) || (a.set_tid && !a.set_tid_size)) return -EINVAL;
    if (a.exit_signal >= 256) return -EINVAL;
    // The cgroup descriptor is the last field, so a record shorter than 88 bytes cannot carry it.
    if ((a.flags & clone_into_cgroup) && (a.cgroup > 0x7fffffffull || size < 88)) return -EINVAL;
    if (a.set_tid_size && copy_from_user(tids, user_ptr_from_addr<const void>(a.set_tid), a.set_tid_size * 4))
        return -EFAULT;
    *out = a;
    return 0;
}

extern "C" long clone3_request_check(user_ptr<const void> uargs, size_t size) {
    clone3_args a;
    int tids[32];
    int err = clone3_args_copy_in(&a, tids, uargs, size);
    if (err) return err;
    // The shift admits flags up to bit 37, because 2^6 = 64 leaves six bits above the lower 32.
    if ((a.flags >> 32) >= 64 || (a.flags & 0x40007full)) return -EINVAL;
    if ((a.flags & clone_clear_sighand) && (a.flags & clone_share_sighand)) return -EINVAL;
    if ((a.flags & (clone_same_group | clone_same_parent)) && a.exit_signal) return -EINVAL;
    clone_request r{};
    r.flags = a.flags;
    r.pidfd = user_ptr_from_addr<int>((unsigned long)a.pidfd);
    r.child_tid = user_ptr_from_addr<int>((unsigned long)a.child_tid);
    r.parent_tid = user_ptr_from_addr<int>((unsigned long)a.parent_tid);
    r.exit_signal = (int)a.exit_signal;
    r.tls = (unsigned long)a.tls;
    // Points into this stack frame, which stays in place until task_clone_start returns; the
    // numbers are used while the child is being built.
    r.set_tid = a.set_tid_size ? tids : nullptr;
    r.set_tid_size = (unsigned)a.set_tid_size;
    r.cgroup = (int)a.cgroup;
    if (a.stack) {
        if (a.stack_size == 0 || a.stack_size > TASK_SIZE || (u32)a.stack + (u32)a.stack_size > TASK_SIZE)
            return -EINVAL;
        // The user passes the lowest address and a size, whereas clone_request takes the upper
        // end: 0x10000 with size 0x4000 becomes 0x14000. A size without an address is refused
        // below.
        r.stack = (unsigned long)(a.stack + a.stack_size);
    } else if (a.stack_size) {
        return -EINVAL;
    }
    return task_clone_start(&r);
}

extern "C" long sys_clone3(user_ptr<const void> uargs, size_t size) { return clone3_request_check(uargs, size); }

extern "C" long sys_set_tid_address(user_ptr<int> tidptr) {
    // The address is stored without being checked here.
    current->clear_child_tid = user_ptr_cast<u32>(tidptr);
    return task_pid_vnr(current);
}

static const char execdomains_line[] = "0-0\tOrvex           \t[kernel]\n";
// sizeof counts the closing zero byte, so one is subtracted to get the 30 characters of the line.
static_assert(sizeof(execdomains_line) - 1 == 30);
extern "C" const char* execdomains_show() { return execdomains_line; }

// Visits every descendant process of `t`: a positive answer descends into
// the child, a negative one ends the walk.
extern "C" void process_tree_walk(task_struct* t, int (*visitor)(task_struct*, void*), void* data) {
    preempt_disable();
    task_struct* leader = t->group_leader;
    task_struct* parent = leader;
    list_head* pos = leader->children.next;
    for (;;) {
        // Back at the list head means that this level is done. The walk climbs to the parent and
        // continues with its next sibling, ending when the level was the starting leader's. If the
        // visitor descends from A into A1 and that list ends, B, the sibling after A, comes next.
        // No recursion is used, so depth costs no stack.
        if (pos == &parent->children) {
            if (parent == leader) break;
            pos = parent->sibling.next;
            parent = parent->real_parent->group_leader;
            continue;
        }
        task_struct* child = list_entry(pos, task_struct, sibling);
        int r = visitor(child, data);
        if (r < 0) break;
        // An answer of zero skips the child's own descendants and moves on to its sibling, as does
        // a positive one when the child has no children.
        if (r > 0 && !list_empty(&child->children)) {
            parent = child;
            pos = child->children.next;
            continue;
        }
        pos = pos->next;
    }
    preempt_enable();
}

// ---- unshare ----

// A copy of the open-file table when another task shares it (none when it
// is private already).
extern "C" int unshare_file_table_copy(unsigned long flags, fd_table** out) {
    *out = nullptr;
    fd_table* t = current->files;
    // Success with a null result means that there is nothing to install: the flag is absent, there
    // is no table, or the task is its sole user.
    if (!(flags & clone_share_files) || !t || t->users <= 1) return 0;
    int err = 0;
    *out = fd_table_dup(t, nullptr, &err);
    return *out ? 0 : err;
}

static void install_file_table(fd_table* fresh) {
    fd_table* old;
    {
        preempt_guard g;
        // Preemption is off just for the swap. The task's reference on the old table is dropped
        // afterwards, when current->files no longer names it.
        old = current->files;
        current->files = fresh;
    }
    fd_table_put(old);
}

static void install_fs_record(task_fs_ctx* fresh) {
    task_fs_ctx* old;
    {
        preempt_guard g;
        old = current->fs;
        current->fs = fresh;
    }
    bool last;
    {
        spinlock_guard g(&old->lock);
        // The decision is made under the lock and the freeing done after it, since the lock is
        // part of the record being freed. The initial record is static and is kept.
        last = --old->users == 0;
    }
    if (last && old != &init_fs_ctx) task_fs_free(old);
}

// Kernel threads without a table of their own use the initial one; a
// task about to run a user program (exec, or a helper setting up its
// descriptors) gets a private copy instead.
extern "C" int task_unshare_file_table() {
    // The initial table is duplicated whatever its user count, so that the task's own descriptors
    // do not end up in it.
    if (!current->files || current->files == &init_files) {
        int err = 0;
        fd_table* copy = fd_table_dup(&init_files, nullptr, &err);
        if (!copy) return err;
        install_file_table(copy);
        return 0;
    }
    fd_table* copy;
    int err = unshare_file_table_copy(clone_share_files, &copy);
    if (!err && copy) install_file_table(copy);
    return err;
}

// Gives the calling task private copies of what the flags name. Everything is prepared in local
// variables first, so an error leaves the task as it was; the installing steps at the end have no
// failure path.
extern "C" long unshare_task_resources(unsigned long flags) {
    u64 f = flags;
    // Flags imply others, and the order of these lines carries the implications through:
    // clone_share_vm adds clone_share_sighand, which on the next line adds clone_same_group. The
    // checks below then see the full set.
    if (f & clone_new_user_ns) f |= clone_same_group | clone_share_fs;
    if (f & clone_share_vm) f |= clone_share_sighand;
    if (f & clone_share_sighand) f |= clone_same_group;
    if (f & 0x100000ull) f |= clone_new_mount_ns;
    if (f & clone_new_mount_ns) f |= clone_share_fs;
    if (f & 0x81e8f07full) return -EINVAL;
    task_struct* me = current;
    // Threads cannot be split off from their group, so these flags are accepted just for a process
    // with a single thread, where nothing has to be separated.
    if (f & (clone_same_group | clone_share_sighand | clone_share_vm)) {
        if (!thread_group_leader(me) || me->signal->nr_threads != 1) return -EINVAL;
    }
    if ((f & (clone_share_sighand | clone_share_vm)) && atomic_read(&me->sighand->count) > 1) return -EINVAL;
    task_fs_ctx* new_fs = nullptr;
    if ((f & clone_share_fs) && me->fs) {
        bool shared;
        {
            spinlock_guard g(&me->fs->lock);
            shared = me->fs->users > 1;
        }
        // A new mount namespace takes a copy even of a private record. nsproxy_unshare works with
        // the copy, so a later failure can discard it and leave the task's own root and working
        // directory untouched.
        if (shared || (f & clone_new_mount_ns)) {
            new_fs = fs_struct_duplicate(me->fs);
            if (!new_fs) return -ENOMEM;
        }
    }
    fd_table* new_files = nullptr;
    cred* new_cred = nullptr;
    nsproxy* new_ns = nullptr;
    // Each later step runs only if the earlier ones succeeded, and the namespaces are built with
    // the new credentials where there are some. Pointers not reached stay null, which tells the
    // cleanup what to release.
    int err = unshare_file_table_copy((unsigned long)f, &new_files);
    if (!err) err = user_ns_unshare((unsigned long)f, &new_cred);
    if (!err) err = nsproxy_unshare((unsigned long)f, &new_ns, new_cred, new_fs);
    if (!err && new_cred) err = cred_refresh_ucounts(new_cred);
    if (err) {
        if (new_ns) nsproxy_free(new_ns);  // never in use: no active references to drop
        if (new_cred) cred_discard_new(new_cred);
        if (new_files) fd_table_put(new_files);
        if (new_fs) task_fs_free(new_fs);
        return err;
    }
    // A new IPC namespace, or the flag 0x40000, leaves the undo list the
    // task shared: its adjustments apply as at exit. A new IPC namespace
    // also leaves the segments the task created, as exit does: destroyed
    // under forced removal, orphans otherwise.
    if (f & (clone_new_ipc_ns | clone_share_sysvsem)) sem_undo_release_on_exit(me);
    if (f & clone_new_ipc_ns) shm_exit_task(me);
    if (new_ns) nsproxy_switch(me, new_ns);
    if (new_fs) install_fs_record(new_fs);
    if (new_files) install_file_table(new_files);
    if (new_cred) cred_install_new(new_cred);
    return 0;
}

extern "C" long sys_unshare(unsigned long flags) { return unshare_task_resources(flags); }
