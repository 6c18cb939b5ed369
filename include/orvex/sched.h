// The task record.  The first fields are fixed: the entry code and the
// exception vectors reach them by offset (asm/asm-offsets.h).  The task
// subsystem adds its own fields after the thread record; the scheduler's
// fields form one group after it.
#pragma once

#include <asm/processor.h>
#include <orvex/cpumask.h>
#include <orvex/cpu_timers.h>
#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/held_locks.h>
#include <orvex/mutex.h>
#include <orvex/page_frag.h>
#include <orvex/preempt.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/signal_types.h>
#include <orvex/seccomp.h>
#include <orvex/cgroup.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct rwlock_t;
struct mm_struct;
struct run_queue;
struct sched_class_ops;
struct rt_mutex_waiter;
struct robust_list_anchor;
struct futex_pi_state;
struct blk_plug_record;
struct bio_fifo;
struct task_io_ctx;

struct cred;
struct nsproxy;
struct pid;
struct task_exec_state;
struct task_fs_ctx;
struct fd_table;
struct completion;
struct callback_head;

// Pid link types.
enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// Exit states.
#define EXIT_DEAD 0x10
#define EXIT_ZOMBIE 0x20
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)

// Process flags.
#define PF_POSTCOREDUMP 0x00000008
#define PF_IO_WORKER 0x00000010
#define PF_FORKNOEXEC 0x00000040
#define PF_MCE_PROCESS 0x00000080
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200  // writing the process's core dump
#define PF_SIGNALED 0x00000400
#define PF_MEMALLOC 0x00000800
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USER_WORKER 0x00004000
#define PF_LOCAL_THROTTLE 0x00080000
#define PF_MEMALLOC_NOIO 0x00100000
#define PF_KSWAPD 0x00020000
#define PF_KCOMPACTD 0x00010000
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_PIN 0x10000000
#define PF_MCE_EARLY 0x08000000
#define PF_RANDOMIZE 0x00400000  // the layout of the program's address space is randomised

// Tracing word.
#define PT_PTRACED 0x00000001
#define PT_SEIZED 0x00010000
#define PT_OPT_FLAG_SHIFT 3

// Restart record of an interrupted system call.
struct restart_block {
    unsigned long arch_data;
    long (*fn)(restart_block* rb);
    unsigned long data[6];
};

// Restartable-sequence state.
struct rseq_task_state {
    u32 area;  // registered area, 0 when none
    u32 area_len;
    u32 signature;
    u8 switched;
    u8 ids_changed;
    u8 user_irq;
    u8 spare;
    u8 kind;
    u8 slowpath;
    u8 error;
    u8 pad;
    u32 cpu;  // all ones when nothing is registered
    u32 cid;
    u32 node;
    u32 reserved[2];
};
static_assert(sizeof(rseq_task_state) == 40);

// The I/O accounting counters of a task.
struct task_io_accounting {
    u64 rchar, wchar, syscr, syscw, read_bytes, write_bytes, cancelled_write_bytes;
};

extern "C" long restart_not_possible(restart_block* rb);

struct task_work_entry {
    task_work_entry* next;
    void (*func)(task_work_entry* entry);
};

// Process flags.
#define PF_VCPU 0x00000001
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_WQ_WORKER 0x00000020
#define PF_NOFREEZE 0x00008000
#define PF_KTHREAD 0x00200000
#define PF_NO_SETAFFINITY 0x04000000
#define PF_BLOCK_TS 0x20000000

// Thread flag of the idle task while it polls (wakers need no interrupt).
#define TIF_POLLING_NRFLAG 0x00080000

// Task state words.
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_RTLOCK_WAIT 0x1000
#define TASK_FREEZABLE 0x2000
#define TASK_FROZEN 0x8000
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Scheduling policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
#define SCHED_RESET_ON_FORK 0x40000000

#define MAX_RT_PRIO 100
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define NICE_TO_PRIO(n) ((n) + DEFAULT_PRIO)
#define PRIO_TO_NICE(p) ((p) - DEFAULT_PRIO)

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffl

// A load weight and its cached inverse (2^32 / weight, 0: not computed).
struct load_weight {
    u32 weight;
    u32 inverse;
};

// Per-entity load tracking (geometric series in 1024 us periods).
struct sched_avg {
    u64 last_update_time;
    u64 load_sum;
    u64 runnable_sum;
    u32 util_sum;
    u32 period_contrib;
    unsigned long load_avg;
    unsigned long runnable_avg;
    unsigned long util_avg;
    unsigned int util_est;
};

// The fair class's entity of a task.
struct fair_entity {
    load_weight load;
    rb_tree_node tree_node;
    u64 deadline;
    u64 subtree_min_vruntime;
    u64 subtree_min_slice;
    u64 subtree_max_slice;
    list_head task_list_link;
    u8 queued;
    u8 dequeue_delayed;
    u8 deadline_relative;
    u8 slice_from_user;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 sum_exec_at_pick;
    u64 vruntime;
    s64 virt_lag;
    u64 protect_until;
    u64 slice;
    u64 nr_migrations;
    sched_avg avg;
};

// The real-time class's entity.
struct rt_entity {
    list_head prio_link;
    u32 ticks_run;                  // ticks since the last wake-up (RT-time limit)
    u32 watchdog_jiffies;
    u32 rr_ticks_left;
    u16 queued;
    u16 listed;
};

// Deadline entity state bits.
#define DL_THROTTLED 0x8000
#define DL_YIELDED 0x4000
#define DL_NON_CONTENDING 0x2000
#define DL_OVERRUN 0x1000
#define DL_SERVER 0x0800
#define DL_SERVER_ACTIVE 0x0400
#define DL_DEFER 0x0200
#define DL_DEFER_ARMED 0x0100
#define DL_DEFER_RUNNING 0x0080
#define DL_IDLE 0x0040
#define DL_BW_ATTACHED 0x0020

// The deadline class's entity of a task, and of a deadline server.
struct dl_entity {
    rb_tree_node tree_node;
    u64 max_runtime;                // reservation (ns)
    u64 rel_deadline;
    u64 period;
    u64 bandwidth;                  // max_runtime / period, units of 2^-20
    u64 density;                    // max_runtime / rel_deadline
    s64 runtime;                    // left in the current instance
    u64 deadline;                   // absolute, on the run-queue clock
    u32 dl_flags;
    u16 state;
    u16 on_tree;
    // Replenishment and zero-lag times, on the run-queue clock; 0 when not
    // armed.  Their high-resolution timers serve them.
    u64 replenish_at;
    u64 inactive_at;
    list_head timer_link;           // on the run queue's list of armed times
    hrtimer replenish_timer;
    hrtimer inactive_timer;
    run_queue* server_rq;
    struct task_struct* (*server_pick)(dl_entity* server);
    dl_entity* boost_source;
};

// A node of a priority-sorted list (the pushable real-time tasks).
struct sched_pushable_node {
    int prio;
    list_head prio_list;
    list_head node_list;
};

// One entry of a wake queue: the link word (0 = not queued; lists end with 1).
struct wake_q_node {
    wake_q_node* next;
};

struct task_struct {
    unsigned long preempt_count;     // word 0: preemption depth and contexts
    unsigned long flags;             // thread flags (TIF_*), changed atomically
    unsigned long syscall_work;      // system-call work bits
    unsigned long exit_request;      // full-restore request of the way out
    void* stack;                     // base of the 8 KiB kernel stack
    unsigned long pagefault_disabled;
    unsigned long process_flags;     // PF_*
    int pid;
    int tgid;
    char comm[16];
    mm_struct* mm;
    unsigned long pad0;

    thread_struct thread;

    // ---- scheduling ----
    unsigned int __state;            // task state word (TASK_*)
    unsigned int saved_state;        // sleep state kept over a real-time lock wait
    u8 on_cpu;
    u8 on_rq;                        // 0 not queued, 1 queued, 2 migrating
    u8 sched_blocked;                // taken off the queue as sleeping
    u8 sched_reset_on_fork;
    u8 sched_contributes_to_load;
    u8 sched_migrated;
    u16 in_iowait;                   // 0x1000 in I/O wait, 0x8000 woken remotely
    int wake_cpu;
    int recent_used_cpu;
    wake_q_node wake_q;
    int prio;
    int static_prio;
    int normal_prio;
    unsigned int rt_priority;
    unsigned int policy;
    const sched_class_ops* sched_class;
    dl_entity* dl_server;            // server through which the task was picked
    fair_entity se;
    rt_entity rt_se;
    dl_entity dl;
    sched_pushable_node pushable_tasks;
    rb_tree_node pushable_dl_tasks;
    const cpumask* cpus_ptr;
    cpumask cpus_mask;
    cpumask* user_cpus_ptr;
    int nr_cpus_allowed;
    unsigned long max_allowed_capacity;
    u16 migration_disabled;
    u16 migration_flags;
    void* migration_pending;
    unsigned long nvcsw;             // voluntary switches
    unsigned long nivcsw;            // involuntary switches
    u64 utime;                       // user time (ns)
    u64 stime;                       // system time (ns)
    u64 gtime;
    u64 prev_utime, prev_stime;      // the last reported scaled times
    cpu_timers cpu_timers;           // timers on the thread's own CPU-time clocks
    u64 timer_slack_ns;
    u64 default_timer_slack_ns;
    spinlock_t pi_lock;              // the wake lock
    spinlock_t alloc_lock;           // the task lock
    rb_tree_root_cached pi_waiters;  // priority-inheritance donors
    task_struct* pi_top_task;
    rt_mutex_waiter* pi_blocked_on;
    mutex* blocked_on;
    blk_plug_record* plug;
    bio_fifo* bio_list;          // submission lists while a submission loop runs
    task_io_ctx* io_context;
    refcount_t usage;
    // Futexes.
    user_ptr<robust_list_anchor> robust_list;  // the user's anchor, or none
    list_head pi_state_list;
    futex_pi_state* pi_state_cache;
    mutex futex_exit_mutex;
    unsigned int futex_state;        // 0 normal, 1 exiting, 2 dead
    user_ptr<u32> clear_child_tid;   // user addresses of the thread-id words
    user_ptr<u32> set_child_tid;
    rcu_head rcu;
    void* worker_private;            // a kernel thread's kthread_info
    void* journal_info;              // the open journal handle

    // ---- Process family, identity, credentials and signals ----
    unsigned int ptrace;
    list_head tasks;
    mm_struct* active_mm;
    task_exec_state* exec_state;
    int exit_state;
    int exit_code;
    int exit_signal;
    int pdeath_signal;
    unsigned long jobctl;
    unsigned int personality;
    unsigned int sigmask_flags;  // 0x1 restore the saved mask on return to user space
    unsigned long atomic_flags;  // bit 0 no new privileges
    restart_block restart;
    task_struct* real_parent;
    task_struct* parent;
    list_head children;
    list_head sibling;
    task_struct* group_leader;
    list_head ptraced;
    list_head ptrace_entry;
    struct pid* thread_pid;
    hlist_node pid_links[PIDTYPE_MAX];
    list_head thread_node;
    completion* vfork_done;
    u64 start_time, start_boottime;
    unsigned long min_flt, maj_flt;
    task_io_accounting ioac;
    const cred* ptracer_cred;
    const cred* real_cred;
    const cred* cred;
    task_fs_ctx* fs;
    struct walk_state* walk_current;  // the innermost path walk running
    fd_table* files;
    void* direct_pipe;  // the private pipe of direct splicing (fs/splice.cpp)
    page_frag_holder task_frag;  // the page the task's stream sends fill (net/ipv4/tcp.cpp)
    nsproxy* nsproxy;
    process_signal_state* signal;
    signal_handler_table* sighand;
    signal_set blocked, real_blocked, saved_sigmask;
    signal_pending_queue pending;
    unsigned long sas_ss_sp;
    unsigned long sas_ss_size;
    unsigned int sas_ss_flags;
    task_work_entry* task_works;
    u64 parent_exec_id, self_exec_id;
    unsigned long ptrace_message;
    signal_info* last_siginfo;
    rseq_task_state rseq_state;
    seccomp_state seccomp;  // system-call confinement (kernel/seccomp.cpp)
    // System V IPC: the semaphore undo list (shared by threads made with
    // the flag 0x40000) and the segments this task created.
    struct sem_undo_list* sysvsem_undo;
    list_head sysvshm_list;
    task_cgroup_state cgroups;  // control-group membership (kernel/cgroup)
    // Task statistics: resident and virtual memory integrals and when
    // they were last brought up to date (run time, ns).
    u64 acct_rss_mem1, acct_vm_mem1, acct_timexpd;
    refcount_t rcu_users;
    refcount_t stack_refcount;  // references on the kernel stack
    // User-space system-call dispatch: selector byte address, the
    // excluded range, and whether a diverted call is being handled.
    unsigned long dispatch_selector;
    unsigned long dispatch_start;
    unsigned long dispatch_len;
    u8 dispatch_on_dispatch;
    // Out-of-memory victim: the memory-die mark, the reaper's timer and
    // its list link.
    bool oom_memdie;
    // Depth of the may-fail allocation scopes this task is in (see
    // alloc_mayfail_scope): requests made there never call the
    // out-of-memory killer and fail once reclaim gives up.
    u8 alloc_mayfail;
    wheel_timer oom_reaper_timer;
    task_struct* oom_reaper_list;
    // Page reclaim: the request this task is reclaiming for (pages freed
    // by shrinkers and slab frees are added to it), and whether the
    // current fault asks for its folios' recency.
    struct reclaim_request* reclaim_state;
    bool in_lru_fault;
    // Dirty throttling: pages dirtied since the last pause, the budget
    // before the next check, and when the last pause ended.
    int nr_dirtied;
    int nr_dirtied_pause;
    unsigned long dirty_paused_when;
    // Direct compaction: a freed block of the order it wants is handed
    // straight to it by the page allocator's free path.
    struct capture_control* capture_control;
    // The switch counts at the last reset of the scheduler report
    // (/proc/<pid>/sched counts from there; the accounting keeps its own).
    unsigned long report_nvcsw_base;
    unsigned long report_nivcsw_base;
#ifdef CONFIG_DEBUG_HELD_LOCKS
    held_locks held_sleep_locks;  // last: the layout before it is the shipped one
#endif
    // ---- end of the process fields ----
};

static_assert(__builtin_offsetof(task_struct, preempt_count) == TASK_PREEMPT_COUNT);
static_assert(__builtin_offsetof(task_struct, flags) == TASK_FLAGS);
static_assert(__builtin_offsetof(task_struct, syscall_work) == TASK_SYSCALL_WORK);
static_assert(__builtin_offsetof(task_struct, exit_request) == TASK_EXIT_REQUEST);
static_assert(__builtin_offsetof(task_struct, stack) == TASK_STACK);
static_assert(__builtin_offsetof(task_struct, thread) == TASK_THREAD);

extern task_struct init_task;
extern kernel_stack init_stack;

// The task lock: on one processor it keeps others off the task's shared
// pointers by holding off preemption, as every spin lock here does.
static inline void task_lock(task_struct* t) { spin_lock(&t->alloc_lock); }
static inline void task_unlock(task_struct* t) { spin_unlock(&t->alloc_lock); }

// Page faults handled only as failed user accesses (fix-ups) while set.
static inline void pagefault_disable_count() {
    get_current()->pagefault_disabled++;
    barrier();
}
static inline void pagefault_enable_count() {
    barrier();
    get_current()->pagefault_disabled--;
}
static inline bool faulthandler_disabled() {
    return get_current()->pagefault_disabled || preempt_count();
}

static inline bool test_thread_flag(unsigned long f) { return __atomic_load_n(&current->flags, __ATOMIC_RELAXED) & f; }
static inline bool test_tsk_thread_flag(const task_struct* t, unsigned long f) {
    return __atomic_load_n(&t->flags, __ATOMIC_RELAXED) & f;
}
static inline void set_tsk_thread_flag(task_struct* t, unsigned long f) {
    __atomic_fetch_or(&t->flags, f, __ATOMIC_RELAXED);
}
static inline void clear_tsk_thread_flag(task_struct* t, unsigned long f) {
    __atomic_fetch_and(&t->flags, ~f, __ATOMIC_RELAXED);
}
static inline bool need_resched() { return test_thread_flag(TIF_NEED_RESCHED); }
static inline bool tif_need_resched_any() { return test_thread_flag(TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY); }

// ---- task state ----
static inline unsigned int task_state_read(const task_struct* t) { return READ_ONCE(t->__state); }
#define __set_current_state(s) WRITE_ONCE(current->__state, (unsigned)(s))
// The store is ordered before the sleeper's re-check of its condition.
#define set_current_state(s)                                                   \
    do {                                                                       \
        __atomic_store_n(&current->__state, (unsigned)(s), __ATOMIC_SEQ_CST);  \
    } while (0)
static inline bool task_is_running(const task_struct* t) { return READ_ONCE(t->__state) == TASK_RUNNING; }

static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool dl_prio(int prio) { return prio < 0; }
static inline bool rt_task(const task_struct* p) { return rt_prio(p->prio); }
static inline bool dl_task(const task_struct* p) { return dl_prio(p->prio); }
static inline int task_nice(const task_struct* p) { return PRIO_TO_NICE(p->static_prio); }
static inline bool is_idle_task(const task_struct* p) { return p->process_flags & PF_IDLE; }
static inline int task_cpu(const task_struct*) { return 0; }

// ---- references ----
extern "C" void __put_task_struct(task_struct* t);
static inline task_struct* get_task_struct(task_struct* t) {
    refcount_inc(&t->usage);
    return t;
}
static inline void put_task_struct(task_struct* t) {
    if (t == &init_task) return;
    if (refcount_dec_and_test(&t->usage)) __put_task_struct(t);
}

// ---- signals the scheduler tests ----
// SIGKILL pending in the task's private set.
extern "C" bool task_sigkill_pending(const task_struct* t);
static inline bool signal_pending(const task_struct* t) {
    return test_tsk_thread_flag(t, TIF_SIGPENDING | TIF_NOTIFY_SIGNAL);
}
static inline bool fatal_signal_pending(const task_struct* t) {
    return signal_pending(t) && task_sigkill_pending(t);
}
// A signal ends a sleep in this state: any pending signal for an
// interruptible sleep, only SIGKILL for a wake-kill one.
static inline bool signal_pending_in_state(unsigned int state, const task_struct* t) {
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return false;
    if (!signal_pending(t)) return false;
    return (state & TASK_INTERRUPTIBLE) || task_sigkill_pending(t);
}
static inline bool signal_pending_state(unsigned int state, const task_struct* t) {
    return signal_pending_in_state(state, t);
}

// ---- the scheduler's entry points ----
extern "C" {
void schedule();
void preempt_schedule();
void preempt_schedule_alt_entry();
void preempt_schedule_from_interrupt();
void schedule_with_preempt_held();
void sched_loop_no_resched();
void sched_pick_and_switch(int mode);
__noreturn void task_final_schedule();
void io_schedule();
int io_wait_begin();
void io_wait_end(int token);
void sched_yield_cpu();
int yield_toward_task(task_struct* p);
void sched_voluntary_yield_point();
bool task_try_wake(task_struct* p, unsigned int state, int wake_flags);
bool task_wake_in_state(task_struct* p, unsigned int state);
void sched_fork_reset(task_struct* p);
int sched_fork_setup(unsigned long clone_flags, task_struct* p);
int sched_fork_class_hook(task_struct* p, const void* args);
void sched_wake_new_task(task_struct* p);
void sched_first_return_of_new_task(task_struct* prev);
void sched_exec_hook();
unsigned long task_wait_until_off_cpu(task_struct* p, unsigned int match_state);
unsigned long task_wait_address(task_struct* p);
// The first return address of a sleeping task's kernel chain outside the
// scheduler's text; 0 when its stack cannot be walked.
unsigned long task_wait_unwind(task_struct* p);
u64 task_runtime_now(task_struct* p);
void sched_reset_rt_tasks();
void sched_periodic_tick();
void sched_core_startup();
void sched_make_idle_task(task_struct* idle, int cpu);
bool addr_in_scheduler_text(unsigned long addr);
const char* preempt_model_text();
unsigned int sched_nr_running();
u64 sched_total_switches();
unsigned int sched_iowait_total();
void sched_resched_cpu(int cpu);
void set_user_nice(task_struct* p, long nice);
// Whether p's nice limit, or the caller's CAP_SYS_NICE, allows lowering p to nice.
bool sched_can_nice(const task_struct* p, int nice);
// Sets the CPUs a task may run on; 0 or a negative error.
extern "C" int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask);
int __cond_resched_lock(spinlock_t* lock);
// The same for a reader-writer spin lock held for writing.
int __cond_resched_rwlock_write(rwlock_t* lock);
}
// Sets a task's policy and real-time priority (check: the caller's rights and
// limits apply); 0 or a negative error.
int sched_set_policy(task_struct* p, int policy, int priority, bool check);
// Makes a kernel thread first-in-first-out real-time at priority 50.
void sched_make_fifo_default(task_struct* p);
// Pins the current task to its processor (nesting).
extern "C" void migrate_disable();
extern "C" void migrate_enable();
int wake_up_process(task_struct* p);
long schedule_timeout(long timeout);
// Every real-time or deadline user task made a normal one.
void sched_normalize_rt_tasks();
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
long io_schedule_timeout(long timeout);
// Per-tick entries of the periodic tick.
void scheduler_tick_run();
void tick_account_task_time(task_struct* task, int user_tick);
void rcu_tick_check(int user_tick);
void sched_load_average_update();
static inline void cond_resched() { sched_voluntary_yield_point(); }
static inline unsigned long wait_task_off_cpu(task_struct* p, unsigned int state) {
    return task_wait_until_off_cpu(p, state);
}

// The scheduler clock: nanoseconds since start-up from the time base.
extern "C" u64 sched_clock();

// Wake queues: wake-ups collected under a lock and done after it.
struct wake_queue_head {
    wake_q_node* first;
    wake_q_node** lastp;
};
#define WAKE_Q_TAIL ((wake_q_node*)0x01)
#define DEFINE_WAKE_Q(name) wake_queue_head name = {WAKE_Q_TAIL, &name.first}
static inline void wake_q_init(wake_queue_head* h) {
    h->first = WAKE_Q_TAIL;
    h->lastp = &h->first;
}
static inline bool wake_q_empty(const wake_queue_head* h) { return h->first == WAKE_Q_TAIL; }
void wake_queue_add_task(wake_queue_head* head, task_struct* task);
void wake_queue_add_task_safe(wake_queue_head* head, task_struct* task);
void wake_queue_flush(wake_queue_head* head);

struct register_frame;

extern "C" {
// Forces signal `sig` with `code` and the fault address on the current task.
void signal_force_fault(int sig, int code, unsigned long addr);
// Delivers the current task's pending signals on the way back to user mode.
void do_signal_delivery(register_frame* regs);
// Runs the work queued for the current task's return to user mode.
void task_work_run_all();
// Ends the current task after an oops.
__noreturn void task_end_after_oops(long code);
// Ends a kernel thread whose function returned `code`.
__noreturn void kernel_thread_exit(long code);
}
