// The out-of-memory killer: when reclaim finds nothing to free, the process
// whose death frees the most memory is killed, and "oom_reaper" strips its
// private memory without waiting for it to exit.
#include <orvex/bitops.h>
#include <orvex/cred.h>
#include <orvex/kthread.h>
#include <orvex/preempt.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <asm/ptrace.h>
#include <orvex/ratelimit.h>
#include <orvex/signal.h>
#include <orvex/sysinfo.h>
#include <orvex/timer.h>
#include <orvex/wait.h>

#include "mm_internal.h"

// Picks a process to kill when memory runs out and takes its memory back even if it is slow to
// exit. The entry points fill an oom_request and pass it to oom_select_and_kill, which returns
// early if memory is already on its way, and otherwise scores the processes and hands the highest
// to oom_kill_process. The victim's address space is pinned in signal->oom_mm, and a timer later
// puts the task on oom_reaper_list for the reaper thread. MMF_OOM_SKIP on an address space ends
// its part in this: it is not scored again, and an earlier victim carrying it no longer holds up
// the choice of another.
#define OOM_SCORE_ADJ_MIN (-1000)
// The score of a process that must not be chosen. Ordinary scores may be negative too, so 0 would
// not do as the marker.
#define OOM_POINTS_MIN ((long)(int)0x80000000)
#define OOM_POINTS_MAX 0x7fffffffl
// A bit number in mm->flags, not a mask.
#define MMF_OOM_REAP_QUEUED 25
#define OOM_REAPER_DELAY 2000
#define MAX_OOM_REAP_RETRIES 10

// The state of one run. order is -1 for a console request, and zonelist is null when the caller
// has no zones to test. chosen is null, a task with a reference held, or OOM_CHOSEN_DYING.
struct oom_request {
    zoneref* zonelist;
    nodemask_t* nodemask;
    void* memcg;
    gfp_t gfp_mask;
    int order;
    unsigned long totalpages;
    task_struct* chosen;
    long chosen_points;
    int constraint;
};
static const char* const oom_constraint_text[] = {"CONSTRAINT_NONE", "CONSTRAINT_CPUSET",
                                                  "CONSTRAINT_MEMORY_POLICY", "CONSTRAINT_MEMCG"};
// A marker for an earlier victim that is still dying. It is not a task, so it must not reach
// put_task_struct or be dereferenced.
#define OOM_CHOSEN_DYING ((task_struct*)-1l)

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
DEFINE_MUTEX(oom_lock);
BLOCKING_NOTIFIER_HEAD(oom_notify_chain);

void task_dump_one(task_struct* p);
// Linked through each task's own oom_reaper_list field, newest first. Timer callbacks add to it,
// so it is changed with interrupts off.
static task_struct* oom_reaper_list;
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);

static bool is_global_init(task_struct* p) { return p->tgid == 1; }
static bool is_kthread(task_struct* p) { return p->process_flags & PF_KTHREAD; }

// The first thread of p's process that has an address space.  On this one
// processor a task's address space changes only while that task runs, so
// the callers keep preemption off instead of taking per-task locks.
static task_struct* task_lock_with_mm(task_struct* p) {
    task_struct* t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node)
        if (t->mm) return t;
    return nullptr;
}

// The score is roughly the number of pages a kill would free: resident, swapped and page-table
// pages, shifted by oom_score_adj in thousandths of all memory. With 1000000 total pages, 20100
// pages in use and an adjustment of -100, the result is 20100 - 100000 = -79900, which is low but
// can still be chosen.
long oom_badness_score(task_struct* p, unsigned long totalpages) {
    if (is_global_init(p) || is_kthread(p)) return OOM_POINTS_MIN;
    preempt_guard g;
    task_struct* t = task_lock_with_mm(p);
    if (!t) return OOM_POINTS_MIN;
    long adj = p->signal->oom_score_adj;
    mm_struct* mm = t->mm;
    // Three cases are exempt: an adjustment of -1000, memory already dealt with, and a vfork child
    // still using its parent's address space, whose death would free none of it.
    if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &mm->flags) ||
        (t->vfork_done && t->real_parent && t->real_parent->mm == mm))
        return OOM_POINTS_MIN;
    long points = (long)(mm->rss_stat[MM_FILEPAGES] + mm->rss_stat[MM_ANONPAGES] + mm->rss_stat[MM_SWAPENTS] +
                         mm->rss_stat[MM_SHMEMPAGES]) +
                  (long)(mm->pgtables_bytes / PAGE_SIZE);
    return points + adj * (long)(totalpages / 1000);
}

static bool process_exiting(task_struct* t) {
    process_signal_state* sig = t->signal;
    // A process writing a core dump can take long to finish, so it does not count as exiting
    // although it is on its way out.
    if (sig->core_state) return false;
    if (sig->flags & SIGNAL_GROUP_EXIT) return true;
    return sig->nr_threads <= 1 && (t->process_flags & PF_EXITING);
}

// True if the memory of t will be released without another kill. Other processes may share the
// address space, so unless t is its sole user, each sharer found must be exiting too.
static bool oom_task_will_free_mem(task_struct* t) {
    mm_struct* mm = t->mm;
    if (!mm || !process_exiting(t) || test_bit(MMF_OOM_SKIP, &mm->flags)) return false;
    if (atomic_read(&mm->mm_users) <= 1) return true;
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if (p->signal == t->signal || p->mm != mm) continue;
        if (!process_exiting(p)) return false;
    }
    return true;
}

static void oom_mark_victim(task_struct* t) {
    if (t->oom_memdie) return;
    t->oom_memdie = true;
    // oom_mm is set once per process. The mmgrab keeps the mm_struct valid after the victim has
    // let go of it, which the timer and the reaper depend on.
    if (!t->signal->oom_mm && t->mm) {
        t->signal->oom_mm = t->mm;
        mmgrab(t->mm);
    }
}

void oom_victim_exit() { current->oom_memdie = false; }

// The reference taken by oom_reaper_queue arrives here with the timer. It is dropped if no reaping
// is needed; otherwise it passes to the list, and the reaper thread drops it.
static void oom_reaper_timer_fired(wheel_timer* tm) {
    task_struct* t = container_of(tm, task_struct, oom_reaper_timer);
    mm_struct* mm = t->signal->oom_mm;
    if (!mm || test_bit(MMF_OOM_SKIP, &mm->flags)) {
        put_task_struct(t);
        return;
    }
    irq_save_guard irqs;
    t->oom_reaper_list = oom_reaper_list;
    oom_reaper_list = t;
    wake_up(&oom_reaper_wait);
}

static void oom_reaper_queue(task_struct* t) {
    mm_struct* mm = t->signal->oom_mm;
    if (!mm) return;
    // Setting the bit and reading its old value in one atomic step lets a single caller queue this
    // address space, even if several sharing processes are marked.
    if (__atomic_fetch_or(&mm->flags, 1ul << MMF_OOM_REAP_QUEUED, __ATOMIC_RELAXED) & (1ul << MMF_OOM_REAP_QUEUED))
        return;
    get_task_struct(t);
    timer_init_key(&t->oom_reaper_timer, oom_reaper_timer_fired, 0, "oom_reaper", nullptr);
    // The victim gets OOM_REAPER_DELAY jiffies to exit by itself. If it has finished by then, the
    // timer finds MMF_OOM_SKIP and nothing is reaped.
    mod_timer(&t->oom_reaper_timer, jiffies + OOM_REAPER_DELAY);
}

// Unmaps the private and anonymous areas of a victim's address space.
static bool oom_reap_address_space(mm_struct* mm) {
    // Set before the first area is zapped, so that code testing the flag learns that pages may
    // have vanished.
    __atomic_fetch_or(&mm->flags, 1ul << MMF_UNSTABLE, __ATOMIC_RELAXED);
    MA_STATE(mas, &mm->mm_mt, 0, 0);
    vm_area_struct* a;
    while ((a = (vm_area_struct*)mtree_cursor_find(&mas, ~0u))) {
        if (a->vm_flags & 0x400400ul) continue;
        // Shared areas with vm_ops are left alone, as their pages can belong to others as well.
        if (!a->vm_ops || !(a->vm_flags & VM_SHARED)) oom_zap_area(a);
    }
    return true;
}

static void oom_reap_task(task_struct* t) {
    mm_struct* mm = t->signal->oom_mm;
    int attempts = 0;
    bool done = false;
    while (attempts++ < MAX_OOM_REAP_RETRIES) {
        // Waiting for the lock could hang the reaper, since its holder may itself be waiting for
        // memory. It tries up to 10 times, sleeping 100 jiffies after each miss.
        if (down_read_trylock(&mm->mmap_lock)) {
            done = test_bit(MMF_OOM_SKIP, &mm->flags) || oom_reap_address_space(mm);
            if (done && !test_bit(MMF_OOM_SKIP, &mm->flags))
                printk(KERN_INFO "oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, "
                                 "shmem-rss:%lukB\n",
                       t->tgid, t->comm, (unsigned long)mm->rss_stat[MM_ANONPAGES] * 4,
                       (unsigned long)mm->rss_stat[MM_FILEPAGES] * 4, (unsigned long)mm->rss_stat[MM_SHMEMPAGES] * 4);
            up_read(&mm->mmap_lock);
            if (done) break;
        }
        schedule_timeout_idle(100);
    }
    if (!done && !test_bit(MMF_OOM_SKIP, &mm->flags)) {
        printk(KERN_INFO "oom_reaper: unable to reap pid:%d (%s)\n", t->tgid, t->comm);
        task_dump_one(t);
    }
    // Set whether or not the reaping worked. Without it oom_select_and_kill would keep stopping at
    // this victim and no other process could be chosen.
    __atomic_fetch_or(&mm->flags, 1ul << MMF_OOM_SKIP, __ATOMIC_RELAXED);
}

static int oom_reaper_thread(void*) {
    for (;;) {
        wait_event_interruptible(oom_reaper_wait, oom_reaper_list != nullptr);
        task_struct* t;
        {
            irq_save_guard irqs;
            t = oom_reaper_list;
            if (t) oom_reaper_list = t->oom_reaper_list;
        }
        // The wait can also end because of a signal, with the list still empty.
        if (!t) continue;
        oom_reap_task(t);
        put_task_struct(t);
    }
    return 0;
}

// Reaps the memory of a process that is already dying, for the caller.
extern "C" long process_mrelease_syscall(int pidfd, unsigned flags) {
    if (flags) return -EINVAL;
    task_struct* task = pidfd_resolve_task(pidfd, nullptr);
    if (IS_ERR(task)) return PTR_ERR(task);
    mm_struct* mm = nullptr;
    bool reap = false;
    {
        preempt_guard g;
        task_struct* t = task_lock_with_mm(task);
        if (t) {
            mm = t->mm;
            // Pinned while preemption is off, so the task reference can be dropped before the
            // possibly long wait for mmap_lock.
            mmgrab(mm);
            reap = oom_task_will_free_mem(t);
        }
    }
    put_task_struct(task);
    if (!mm) return -ESRCH;
    long ret = 0;
    if (!reap) {
        if (!test_bit(MMF_OOM_SKIP, &mm->flags)) ret = -EINVAL;
    } else if (down_read_killable(&mm->mmap_lock)) {
        ret = -EINTR;
    } else {
        if (!test_bit(MMF_OOM_SKIP, &mm->flags) && !oom_reap_address_space(mm)) ret = -EAGAIN;
        up_read(&mm->mmap_lock);
    }
    mmdrop(mm);
    return ret;
}

extern "C" long sys_process_mrelease_entry(register_frame* regs) {
    return process_mrelease_syscall((int)regs->gpr[3], (unsigned)regs->gpr[4]);
}

void oom_reaper_start() { kthread_run_on_node(oom_reaper_thread, nullptr, -1, "oom_reaper"); }

static void dump_tasks() {
    printk(KERN_INFO "Tasks state (memory values in pages):\n");
    printk(KERN_INFO "[  pid  ]   uid  tgid total_vm      rss rss_anon rss_file rss_shmem pgtables_bytes swapents "
                     "oom_score_adj name\n");
    task_struct* p;
    preempt_guard g;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if (is_global_init(p) || is_kthread(p)) continue;
        task_struct* t = task_lock_with_mm(p);
        if (!t) continue;
        mm_struct* mm = t->mm;
        // Counters are read as pages, and the rss column is the sum of the three values after it.
        unsigned long anon = (unsigned long)mm->rss_stat[MM_ANONPAGES], file = (unsigned long)mm->rss_stat[MM_FILEPAGES],
                      shm = (unsigned long)mm->rss_stat[MM_SHMEMPAGES];
        printk(KERN_INFO "[%7d] %5d %5d %8lu %8lu %8lu %8lu %9lu %8ld %8lu         %5hd %s\n", t->pid,
               (int)t->cred->uid, t->tgid, mm->total_vm, anon + file + shm, anon, file, shm,
               (long)mm->pgtables_bytes, (unsigned long)mm->rss_stat[MM_SWAPENTS], (short)p->signal->oom_score_adj,
               t->comm);
    }
}

static void oom_report_header(oom_request* oc) {
    printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%d\n", current->comm,
           oc->gfp_mask, &oc->gfp_mask, oc->order, current->signal ? current->signal->oom_score_adj : 0);
    dump_stack();
    memory_state_report(0, oc->nodemask, MAX_NR_ZONES - 1);
    if (sysctl_oom_dump_tasks) dump_tasks();
}

// Looks at each thread, because the leader may have exited and given up its mm while others still
// run in it.
static bool process_shares_address_space(task_struct* p, mm_struct* mm) {
    task_struct* t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node)
        if (t->mm == mm) return true;
    return false;
}

// Uses up the reference held in oc->chosen on every path.
static void oom_kill_process(oom_request* oc, const char* message) {
    task_struct* victim = oc->chosen;
    // Limits the long report to 10 in 5 seconds. The kill and its one-line message are not
    // limited.
    static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);
    // Already on its way out: marking and queueing it is enough, with no signal or report.
    if (oom_task_will_free_mem(victim)) {
        oom_mark_victim(victim);
        oom_reaper_queue(victim);
        put_task_struct(victim);
        return;
    }
    if (__ratelimit(&oom_rs)) {
        oom_report_header(oc);
        printk(KERN_INFO "oom-kill:constraint=%s,nodemask=%*pbl", oom_constraint_text[oc->constraint], 1,
               (const unsigned long*)nullptr);
        printk(KERN_CONT ",task=%s,pid=%d,uid=%d\n", victim->comm, victim->tgid, (int)victim->cred->uid);
    }
    task_struct* p = task_lock_with_mm(victim);
    if (!p) {
        printk(KERN_INFO "%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message,
               victim->tgid, victim->comm);
        put_task_struct(victim);
        return;
    }
    // The chosen task may have lost its mm while another thread still has one. The new reference
    // is taken before the old one is dropped.
    if (p != victim) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    mm_struct* mm = victim->mm;
    // After SIGKILL the victim may give up its mm at any time, yet the message and the search for
    // sharers below still read it.
    mmgrab(mm);
    count_vm_events(OOM_KILL, 1);
    signal_deliver_info(SIGKILL, SEND_PRIVATE, victim, PIDTYPE_TGID);
    oom_mark_victim(victim);
    // Pages times 4 gives kB, so 250 pages print as 1000kB; pgtables_bytes is in bytes and is
    // divided by 1024 instead.
    printk(KERN_ERR "%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, "
                    "UID:%u pgtables:%lukB oom_score_adj:%d\n",
           message, victim->tgid, victim->comm, mm->total_vm * 4, (unsigned long)mm->rss_stat[MM_ANONPAGES] * 4,
           (unsigned long)mm->rss_stat[MM_FILEPAGES] * 4, (unsigned long)mm->rss_stat[MM_SHMEMPAGES] * 4,
           (unsigned)victim->cred->uid, mm->pgtables_bytes / 1024, victim->signal->oom_score_adj);
    bool can_reap = true;
    task_struct* q;
    list_for_each_entry(q, &init_task.tasks, tasks) {
        // Other processes on the same address space must die as well, or its memory would stay in
        // use.
        if (q->signal == victim->signal || !process_shares_address_space(q, mm)) continue;
        if (is_global_init(q)) {
            // Init is not killed and goes on using this memory, so it must not be reaped.
            // MMF_OOM_SKIP lets later runs pass over it.
            can_reap = false;
            __atomic_fetch_or(&mm->flags, 1ul << MMF_OOM_SKIP, __ATOMIC_RELAXED);
            printk(KERN_INFO "oom killer %d (%s) has mm pinned by %d (%s)\n", victim->tgid, victim->comm, q->tgid,
                   q->comm);
            continue;
        }
        if (!is_kthread(q)) signal_deliver_info(SIGKILL, SEND_PRIVATE, q, PIDTYPE_TGID);
    }
    if (can_reap) oom_reaper_queue(victim);
    mmdrop(mm);
    put_task_struct(victim);
}

// Whether the request could now be served at the high watermark: an
// earlier victim may have freed its memory while the caller was between
// its last try and this choice, and a kill then frees nothing anyone needs.
static bool oom_memory_came_back(const oom_request* oc) {
    // Reclaim and console requests have no zones to test, so they go straight on to the kill.
    if (!oc->zonelist || oc->order < 0) return false;
    for (zoneref* z = oc->zonelist; z->zone_; z++)
        if (zone_watermark_ok(z->zone_, (unsigned)oc->order, high_wmark_pages(z->zone_), z->zone_idx, 0)) return true;
    return false;
}

// True tells the caller to go on, which does not mean that a process was killed. False is returned
// only to a console request that found nobody to kill; for other requests that case panics.
bool oom_select_and_kill(oom_request* oc) {
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notify_chain, 0, &freed);
    bool manual = oc->order == -1;
    // A notifier callback reported freed memory, so the allocation can be retried without a kill.
    // A console request goes on regardless.
    if (freed && !manual) return true;
    // The caller itself is dying: marking it is cheaper than choosing another victim.
    if (current->mm && oom_task_will_free_mem(current)) {
        oom_mark_victim(current);
        oom_reaper_queue(current);
        return true;
    }
    // An allocation without __GFP_FS could not use every means of reclaim, so its failure does not
    // justify a kill.
    if (!(oc->gfp_mask & __GFP_FS) && !manual) return true;
    oc->totalpages = totalram_pages() + swap_space_total();
    oc->constraint = 0;
    oc->nodemask = nullptr;
    if (sysctl_panic_on_oom && !manual && (sysctl_panic_on_oom == 2 || oc->constraint == 0)) {
        oom_report_header(oc);
        panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
    }
    if (sysctl_oom_kill_allocating_task && current->mm && !is_global_init(current) && !is_kthread(current) &&
        current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        oc->chosen = get_task_struct(current);
        oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
        return true;
    }
    oc->chosen = nullptr;
    oc->chosen_points = OOM_POINTS_MIN;
    rcu_read_lock();
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if (is_global_init(p) || is_kthread(p)) continue;
        // A console request ignores earlier victims and may choose another process while one is
        // still dying.
        mm_struct* vmm = manual ? nullptr : p->signal->oom_mm;
        if (vmm) {
            if (test_bit(MMF_OOM_SKIP, &vmm->flags)) continue;
            // The scan stops here, so the reference to the best candidate so far has to be dropped
            // before the marker overwrites it.
            if (oc->chosen) put_task_struct(oc->chosen);
            oc->chosen = OOM_CHOSEN_DYING;
            break;
        }
        long points = p->signal->oom_flag_origin ? OOM_POINTS_MAX : oom_badness_score(p, oc->totalpages);
        // Equal scores pass this test, so of two processes with 5000 points the later one in the
        // list is kept.
        if (points == OOM_POINTS_MIN || points < oc->chosen_points) continue;
        if (oc->chosen) put_task_struct(oc->chosen);
        oc->chosen = get_task_struct(p);
        oc->chosen_points = points;
    }
    rcu_read_unlock();
    if (!oc->chosen) {
        oom_report_header(oc);
        printk(KERN_WARNING "Out of memory and no killable processes...\n");
        if (!manual) panic("System is deadlocked on memory\n");
        return false;
    }
    if (oc->chosen == OOM_CHOSEN_DYING) return true;
    if (oom_memory_came_back(oc)) {
        // The reference came with the choice, and oom_kill_process will not run to drop it.
        put_task_struct(oc->chosen);
        oc->chosen = nullptr;
        return true;
    }
    oom_kill_process(oc, "Out of memory");
    return true;
}

// The page allocator's entry; the caller holds oom_lock and has just
// failed its last try at the high watermark.
bool out_of_memory(zoneref* zonelist, nodemask_t* nodemask, gfp_t gfp_mask, int order) {
    oom_request oc{};
    oc.zonelist = zonelist;
    oc.nodemask = nodemask;
    oc.gfp_mask = gfp_mask;
    oc.order = order;
    return oom_select_and_kill(&oc);
}

// Reclaim's entry, with the lock held: a request that carries only the
// allocation flags.
bool oom_run_for_flags(gfp_t gfp) {
    oom_request oc{};
    oc.gfp_mask = gfp;
    return oom_select_and_kill(&oc);
}

// A request from the console (SysRq 'f'): not for an allocation, so it
// waits for the lock rather than giving way to a running one.
bool oom_manual_request() {
    mutex_lock(&oom_lock);
    oom_request oc{};
    oc.gfp_mask = GFP_KERNEL;
    // This value marks the request as manual: the notifier result, the __GFP_FS test and both
    // panics are then passed over.
    oc.order = -1;
    bool r = oom_select_and_kill(&oc);
    mutex_unlock(&oom_lock);
    return r;
}

// Kills nothing. A task with a fatal signal pending returns silently, as it is about to die; for
// others a rate-limited line is logged.
void pagefault_out_of_memory() {
    static DEFINE_RATELIMIT_STATE(pfoom_rs, 5 * HZ, 10);
    if (fatal_signal_pending(current)) return;
    if (__ratelimit(&pfoom_rs)) printk(KERN_WARNING "Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}
