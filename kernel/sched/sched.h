// The scheduler's private records: the run queue, its class queues and the
// class operation table.
#pragma once

#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>

// Enqueue flags.
#define ENQUEUE_WAKEUP 0x1
// The flags from here to 0x40 have the same values as the dequeue flags of the second list. The
// real-time class relies on this when it passes enqueue flags to its dequeue helper, so the pairs
// must change together.
#define ENQUEUE_RESTORE 0x2
#define ENQUEUE_MOVE 0x4
#define ENQUEUE_NOCLOCK 0x8
#define ENQUEUE_MIGRATING 0x10
#define ENQUEUE_DELAYED 0x20
#define ENQUEUE_CLASS 0x40
// From 0x10000 on the two lists part: this value is DEQUEUE_SPECIAL in the other one, so these
// bits must not be handed from one kind of call to the other. The real-time class puts such a task
// at the front of its level.
#define ENQUEUE_HEAD 0x10000
#define ENQUEUE_REPLENISH 0x20000
#define ENQUEUE_MIGRATED 0x40000
#define ENQUEUE_INITIAL 0x80000
#define ENQUEUE_RQ_SELECTED 0x100000
// Dequeue flags.
#define DEQUEUE_SLEEP 0x1
#define DEQUEUE_SAVE 0x2
// Overrides DEQUEUE_SAVE in the real-time class: with both set, the entity leaves its list and
// loses its place.
#define DEQUEUE_MOVE 0x4
#define DEQUEUE_NOCLOCK 0x8
#define DEQUEUE_MIGRATING 0x10
#define DEQUEUE_DELAYED 0x20
#define DEQUEUE_CLASS 0x40
#define DEQUEUE_SPECIAL 0x10000
#define DEQUEUE_THROTTLE 0x20000
// Wake flags.
#define WF_EXEC 0x2
#define WF_FORK 0x4
#define WF_TTWU 0x8
#define WF_SYNC 0x10
#define WF_MIGRATED 0x20
#define WF_CURRENT_CPU 0x40
#define WF_RQ_SELECTED 0x80

// Clock flags.
#define RQCF_REQ_SKIP 0x1
#define RQCF_ACT_SKIP 0x2
// The order of these values matters: rq_unpin_lock compares the whole word with RQCF_ACT_SKIP
// instead of testing this bit.
#define RQCF_UPDATED 0x4

// Switch modes.
#define SM_NONE 0
#define SM_PREEMPT 1
#define SM_IDLE (-1)

// Not null and not a task, so a null test lets it through. Code that may receive it must compare
// with it before following the pointer.
#define RETRY_TASK ((task_struct*)-1)

struct run_queue;

// A change of a task's allowed CPUs.
#define SCA_CHECK 0x1
#define SCA_MIGRATE_DISABLE 0x2
#define SCA_MIGRATE_ENABLE 0x4
#define SCA_USER 0x8
// Only points to the masks, so they must stay valid for as long as the request is in use.
struct affinity_request {
    const cpumask* new_mask;
    cpumask* user_mask;
    unsigned int flags;
};

// Belongs to one locked section: the record filled on locking must be the one passed on unlocking.
// clock_snapshot carries the clock state across a release and retaking of the lock within the
// section.
struct rq_lock_state {
    unsigned long flags;
    unsigned int clock_snapshot;
};

// Has a single link, so a node can be in only one list at a time; queuing it again before its
// callback was taken off would break the chain.
struct balance_callback_node {
    balance_callback_node* next;
    void (*func)(run_queue* rq);
};

// The scheduling attribute record of the attribute system calls.
struct sched_attributes {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
    u32 sched_util_min;
    u32 sched_util_max;
};
// Two 4-byte fields, one of 8, two of 4, three of 8 and two of 4 make 56 without padding. The
// record crosses the system call boundary, so its layout must not shift.
static_assert(sizeof(sched_attributes) == 56, "the attribute record of this version is 56 bytes");

// The core reaches the classes through these pointers, one table per class. An implementation must
// match the slot's signature exactly; rt.cpp and the fair declarations at the end show the
// expected forms.
struct sched_class_ops {
    void (*enqueue)(run_queue* rq, task_struct* p, int flags);
    bool (*dequeue)(run_queue* rq, task_struct* p, int flags);
    void (*yield_turn)(run_queue* rq);
    bool (*yield_toward)(run_queue* rq, task_struct* p);
    void (*wakeup_preemption)(run_queue* rq, task_struct* p, int flags);
    // The real-time version returns nonzero when its own class or a higher one has work.
    int (*prepick_balance)(run_queue* rq, task_struct* prev, rq_lock_state* rf);
    // In the real-time class this only names the task and leaves it queued; set_next then starts
    // its run time.
    task_struct* (*pick)(run_queue* rq, rq_lock_state* rf);
    void (*put_previous)(run_queue* rq, task_struct* p, task_struct* next);
    void (*set_next)(run_queue* rq, task_struct* p, bool first);
    int (*select_cpu)(task_struct* p, int prev_cpu, int wake_flags);
    void (*migrating)(task_struct* p, int new_cpu);
    void (*woken)(run_queue* rq, task_struct* p);
    void (*set_allowed_cpus)(task_struct* p, affinity_request* req);
    void (*queue_online)(run_queue* rq);
    void (*queue_offline)(run_queue* rq);
    run_queue* (*find_and_lock)(task_struct* p, run_queue* rq);
    void (*tick)(run_queue* rq, task_struct* p, int queued);
    void (*forked)(task_struct* p);
    void (*dead)(task_struct* p);
    void (*before_leave)(run_queue* rq, task_struct* p);
    void (*after_leave)(run_queue* rq, task_struct* p);
    void (*before_enter)(run_queue* rq, task_struct* p);
    void (*after_enter)(run_queue* rq, task_struct* p);
    s64 (*prio_value)(run_queue* rq, task_struct* p);
    // oldprio is the value from before the change. The real-time version compares it with the
    // present priority and does nothing when they are equal.
    void (*prio_update)(run_queue* rq, task_struct* p, s64 oldprio);
    void (*reweight)(run_queue* rq, task_struct* p, const load_weight* lw);
    unsigned int (*rr_interval)(run_queue* rq, task_struct* p);
    void (*account_running)(run_queue* rq);
};

// The class array: stop, deadline, real-time, fair, idle, end marker.
extern const sched_class_ops sched_class_table[6];
// The class names are addresses within one array, so the position in the table is the rank of the
// class. Reordering the table changes which class wins.
#define stop_sched_class (&sched_class_table[0])
#define dl_sched_class (&sched_class_table[1])
#define rt_sched_class (&sched_class_table[2])
#define fair_sched_class (&sched_class_table[3])
#define idle_sched_class (&sched_class_table[4])
// A lower address means a higher class: stop at index 0 is above fair at index 3.
#define sched_class_above(a, b) ((a) < (b))
// Includes the idle class and stops at the end marker, whose operations are not reached.
#define for_each_class(c) for (const sched_class_ops* c = stop_sched_class; c != &sched_class_table[5]; c++)
// The end is excluded: from stop to fair it visits stop, deadline and real-time. The end must not
// lie before the start, or the loop runs off the array.
#define for_class_range(c, from, to) for (const sched_class_ops* c = (from); c != (to); c++)

// ---- the fair queue ----
struct cfs_removed {
    // Totals of the averages of entities that left without a queue update. fair_load_remove adds
    // to them, and the next queue update subtracts and clears them.
    unsigned long load_avg;
    unsigned long util_avg;
    unsigned long runnable_avg;
    // Nonzero means there is something to subtract; this is all that the frequent path tests.
    int nr;
};

struct cfs_rq {
    // Its weight is the load of the queue in each average update. With a weight of 0, runnable and
    // running time is not added either.
    load_weight load;
    u32 nr_entities;
    u32 h_nr_queued;
    // Multiplies the time added to runnable_sum, so three runnable tasks add three times the
    // elapsed time.
    u32 h_nr_runnable;
    u32 h_nr_idle;
    s64 sum_w_vruntime;
    u64 sum_weight;
    u64 zero_vruntime;
    u32 sum_shift;
    rb_tree_root_cached timeline;
    // Null when no fair entity runs. Running time is added to the queue's averages only while this
    // is set.
    fair_entity* current_entity;
    fair_entity* next_buddy;
    // load_sum is weighted here, whereas in an entity's own record it is bare time. Moving load
    // between the two needs the entity's weight as a factor.
    sched_avg avg;
    cfs_removed removed;
    // avg.last_update_time as of the last update, for readers without the
    // lock: equal to it whenever a 64-bit read of it was not torn.
    u64 last_update_time_copy;
};

// ---- the real-time queue ----
#define RT_PRIO_WORDS 4
struct rt_rq {
    // Bit p % 32 of word p / 32 is set while level p has a listed task. The four words also hold
    // the marker bit after the last priority.
    unsigned long prio_bitmap[RT_PRIO_WORDS];
    list_head prio_lists[MAX_RT_PRIO];
    // Counts queued tasks, which can differ from the listed ones: a saving dequeue lowers it and
    // leaves the entity on its list.
    u32 rt_nr_running;
    u32 nr_round_robin;
    // The most urgent level with a task, 0 being the most urgent, or MAX_RT_PRIO - 1 when the
    // queue is empty.
    int top_prio;
    int top_pushable_prio;
    u8 has_pushable;
    list_head pushable;
    // Is 1 while rt_nr_running is included in the run queue's nr_running. It guards against adding
    // or subtracting the count twice.
    int counted_in_rq;
    sched_avg avg;
};

// ---- the deadline queue ----
struct dl_rq {
    rb_tree_root_cached dl_tree;
    // Read by the real-time class too, whose balance step reports work when this is nonzero.
    u32 dl_nr_running;
    u64 earliest_deadline;
    u64 next_earliest_deadline;
    u8 dl_has_pushable;
    rb_tree_root_cached dl_pushable;
    dl_entity* dl_running_entity;
    list_head timers;               // entities with a replenishment or zero-lag time
    u64 this_bw;
    u64 running_bw;
    u64 extra_bw;
    u64 max_bw;
    u64 bw_ratio;
    sched_avg avg;
};

struct dl_bw_record {
    u64 bw;
    u64 total_bw;
};

// The CPU-priority map: per level (0 normal, 1..99 real-time, 100 above
// every real-time priority) the CPUs running at it.
struct cpu_prio_vector {
    int count;
    cpumask mask;
};
// One more than the real-time priorities, as level 0 stands for normal tasks.
#define CPU_PRIO_LEVELS (MAX_RT_PRIO + 1)
// Kept in both directions, so that a CPU's old level can be found when it changes. Levels rise
// with urgency while task priorities fall, so the two scales must not be mixed. cpu_to_pri is only
// a pointer and needs storage of its own.
struct cpu_prio_map {
    cpu_prio_vector pri_to_cpu[CPU_PRIO_LEVELS];
    int* cpu_to_pri;
};

struct deadline_heap_item {
    u64 deadline;
    int cpu;
    int idx;
};
// The arrays have room for NR_CPUS entries, so the heap needs no allocation when a deadline is
// set.
struct deadline_heap {
    int size;
    deadline_heap_item elements[NR_CPUS];
    int cpu_index[NR_CPUS];
    cpumask free_cpus;
};

struct sched_root_domain {
    int refcount;
    // Set by the real-time enqueue when a run queue reaches two running tasks.
    int overloaded;
    int overutilized;
    cpumask span;
    cpumask online;
    cpumask rto_mask;
    int rto_count;
    cpumask dlo_mask;
    int dlo_count;
    dl_bw_record dl_bw;
    deadline_heap cpudl;
    cpu_prio_map cpupri;
    unsigned long max_cpu_capacity;
    u64 visit_cookie;
    rcu_head rcu;  // freed after a grace period once no run queue holds it
};

// ---- scheduling domains (kernel/sched/balance_domains.cpp) ----
struct balance_group {
    balance_group* next;  // circular
    cpumask span;
    unsigned long capacity, min_capacity, max_capacity;
    unsigned long next_update;  // when the fair class refreshes the capacities
};
struct balance_domain {
    // The run queue's domain_top is the lowest domain, and following parent leads to wider ones.
    balance_domain* parent;
    balance_domain* child;
    // Enters the ring of groups at one of its members. A walk ends on coming back to that group,
    // not at a null pointer.
    balance_group* groups;
    unsigned long min_interval, max_interval;
    unsigned busy_factor, imbalance_pct, cache_nice_tries;
    int flags;
    unsigned long last_balance;
    unsigned balance_interval;
    u64 max_newidle_lb_cost, newidle_call, newidle_success, last_decay_max_lb_cost;
    int level;
    const char* name;
    cpumask span;
};
#define BD_BALANCE_NEWIDLE 0x1
#define BD_BALANCE_WAKE 0x8
#define BD_WAKE_AFFINE 0x10
#define BD_ASYM_FULL 0x20
#define BD_ASYM_CAPACITY 0x40
#define BD_SHARE_CPU_CAPACITY 0x80
#define BD_CLUSTER 0x100
#define BD_SHARE_LLC 0x200
#define BD_SERIALIZE 0x800
#define BD_PREFER_SIBLING 0x1000
#define BD_NUMA 0x2000
// The union of BD_SHARE_CPU_CAPACITY, BD_CLUSTER, BD_SHARE_LLC, BD_SERIALIZE and BD_NUMA: 0x80 +
// 0x100 + 0x200 + 0x800 + 0x2000. A flag added to the group must be added to this number by hand.
#define BD_TOPOLOGY_FLAGS 0x2b80
// Has each flag listed above except BD_WAKE_AFFINE, the one bit missing below 0x4000.
#define BD_BALANCE_FLAGS 0x3fef
// The topology table: one entry per level, lowest first, ending with an
// entry without a mask.
struct topology_level {
    // Called with a CPU number and returns a pointer to a mask, so a level describes the CPUs
    // around one CPU, not the whole system.
    const cpumask* (*mask)(int cpu);
    int (*flags)();
    const char* name;
};
void balance_domains_set_topology(const topology_level* table);  // null: the default
int balance_domains_build(const cpumask* map, void* attrs, bool* built);
// A build over a given table (the one in force for the call above).
int balance_domains_build_table(const topology_level* table, const cpumask* map, void* attrs, bool* built);
int balance_domain_interval(const balance_domain* sd, bool busy);
bool balance_domain_has_wider_ancestor(const balance_domain* sd);
balance_domain* balance_domain_lowest_with_flag(int flag);
void balance_domain_names_mark(int cpu);
void balance_domain_names_refresh();
// Owned by the fair class's balancing.
extern unsigned long max_load_balance_interval;
void fair_update_group_capacity(balance_domain* sd, int cpu);

struct run_queue {
    spinlock_t lock;
    // Includes real-time tasks only while rt.counted_in_rq is set, so it is briefly too low inside
    // a real-time enqueue or dequeue.
    u32 nr_running;
    u32 wake_list_pending;
    // The task on the CPU. It can differ from donor, the task that is charged for the time and
    // whose priority a waking task must beat.
    task_struct* curr;
    task_struct* donor;
    task_struct* idle_task;
    // May be null, and must be tested before use as the real-time balance step does.
    task_struct* stop_task;
    u64 nr_switches;
    cfs_rq cfs;
    rt_rq rt;
    dl_rq dl;
    dl_entity fair_deadline_server;
    list_head fair_tasks;
    s32 nr_uninterruptible;
    dl_entity* picking_server;
    const sched_class_ops* picked_class;
    unsigned long next_balance;
    mm_struct* lazy_mm_release;
    // The clock of run time: exec_start is taken from it when a real-time task is set to run.
    u64 clock_task;
    // Less lost_idle_time, this is the time base of the fair and real-time averages. Mixing in
    // another clock would shift their decay.
    u64 clock_load;
    u64 clock;
    u64 lost_idle_time;
    // Holds the RQCF bits. The skip bits outlive a locked section; the updated bit is dropped when
    // the next one begins.
    u32 clock_flags;
    u64 clock_load_idle;
    u64 clock_load_idle_copy;
    u64 clock_idle;
    u64 clock_idle_copy;
    u64 resched_seen_ns;
    u32 ticks_without_resched;
    u32 mm_barrier_state;
    // Null until a root domain is attached; the real-time code tests it before each use.
    sched_root_domain* root_dom;
    balance_domain* domain_top;  // lowest scheduling domain, none while degenerate
    balance_callback_node* pending_balance_callbacks;
    u8 idle_balance;
    int cpu;
    // While 0, a new top real-time priority is kept in the queue but not published in the
    // CPU-priority map.
    u32 online;
    u64 idle_start;
    u64 avg_idle;
    u64 max_idle_balance_cost;
    u32 nr_pinned;
    u32 push_busy;
    cpumask scratch_mask;
    int iowait_count;
    unsigned long cpu_capacity;
    // Load-average sampling.
    unsigned long calc_load_update;
    long calc_load_active;
    sched_avg avg_irq;
};

// The one run queue of the system, to which each lookup below leads.
extern run_queue runqueue;
static inline run_queue* this_rq() { return &runqueue; }
// The argument is ignored, so two tasks or two CPU numbers always give the same queue. Code that
// locks two queues must expect them to be equal.
static inline run_queue* task_rq(const task_struct*) { return &runqueue; }
static inline run_queue* cpu_rq(int) { return &runqueue; }

// ---- locking ----
// Pinning: the clock-update flags of one locked section (see
// sched_update_clock); the lock and its pin are taken at every switch,
// wake-up and yield, so they stay inline.
static inline void rq_pin_lock(run_queue* rq, rq_lock_state* rf) {
    // Dropping RQCF_UPDATED makes each locked section show anew that it has updated the clock;
    // requests to skip an update survive.
    rq->clock_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    rf->clock_snapshot = 0;
}
static inline void rq_unpin_lock(run_queue* rq, rq_lock_state* rf) {
    // Saves whether the clock was updated, for a section that gives up the lock for a while and
    // then takes it back.
    rf->clock_snapshot = rq->clock_flags > RQCF_ACT_SKIP ? RQCF_UPDATED : 0;
}
// Adds the saved state instead of clearing it as a fresh pin does, so an update made before the
// release still counts.
static inline void rq_repin_lock(run_queue* rq, rq_lock_state* rf) { rq->clock_flags |= rf->clock_snapshot; }
static inline void sched_rq_lock(run_queue* rq, rq_lock_state* rf) {
    spin_lock(&rq->lock);
    // After the lock is taken, since the pin changes clock_flags, which belongs to the locked
    // queue. The unlock goes the opposite way for the same reason.
    rq_pin_lock(rq, rf);
}
static inline void sched_rq_unlock(run_queue* rq, rq_lock_state* rf) {
    rq_unpin_lock(rq, rf);
    spin_unlock(&rq->lock);
}
void sched_rq_lock_irqsave(run_queue* rq, rq_lock_state* rf);
void sched_rq_unlock_irqrestore(run_queue* rq, rq_lock_state* rf);
// Returns the queue it locked; that queue, the same task and the same record go to
// sched_task_rq_unlock.
run_queue* sched_task_rq_lock(task_struct* p, rq_lock_state* rf);
run_queue* sched_task_rq_lock_noirq(task_struct* p, rq_lock_state* rf);
void sched_task_rq_unlock(run_queue* rq, task_struct* p, rq_lock_state* rf);
void sched_double_rq_lock(run_queue* a, run_queue* b);
void sched_double_rq_unlock(run_queue* a, run_queue* b);

// ---- core primitives ----
void sched_update_clock(run_queue* rq);
void membarrier_track_current_mm(mm_struct* next);  // membarrier.cpp
void sched_enqueue(run_queue* rq, task_struct* p, int flags);
bool sched_dequeue(run_queue* rq, task_struct* p, int flags);
void sched_activate(run_queue* rq, task_struct* p, int flags);
void sched_deactivate(run_queue* rq, task_struct* p, int flags);
void sched_resched_flag_set(run_queue* rq, unsigned long bit);
void sched_resched_now(run_queue* rq);
void sched_resched_lazy(run_queue* rq);
void sched_check_wakeup_preempt(run_queue* rq, task_struct* p, int flags);
void sched_run_balance_callbacks(run_queue* rq, rq_lock_state* rf);
balance_callback_node* sched_splice_balance_callbacks(run_queue* rq);
void sched_balance_callbacks_locked(run_queue* rq, balance_callback_node* head);
void sched_queue_balance_callback(run_queue* rq, balance_callback_node* node, void (*func)(run_queue*));
void sched_rq_set_online(run_queue* rq);
void sched_rq_set_offline(run_queue* rq);
const sched_class_ops* sched_class_for_prio(int prio);
void sched_set_load_weight(task_struct* p, bool update);
bool sched_task_is_current(const task_struct* p);
bool sched_rq_only_idle_tasks(const run_queue* rq);
bool sched_cpus_share_cache(int a, int b);
void sched_update_avg_idle(run_queue* rq);
void sched_activate_woken(run_queue* rq, task_struct* p, int wake_flags, rq_lock_state* rf);
void sched_put_prev_set_next(run_queue* rq, task_struct* prev, task_struct* next);
void sched_clear_blocked_on(task_struct* p);
int sched_select_cpu(task_struct* p, int cpu, int wake_flags);
void sched_set_allowed_cpus_common(task_struct* p, affinity_request* req);
extern balance_callback_node balance_push_callback;
extern bool sched_initialised;
extern unsigned int sysctl_sched_rr_timeslice_jiffies;
// What moving a task costs, in ns: the floor of the newly-idle balance cost.
constexpr u64 migration_cost_setting = 500000;
// Scheduling-domain rebuilds and the global deadline limit that the
// real-time bandwidth settings give.
void balance_domains_lock();
void balance_domains_unlock();
void balance_domains_partition(int count, cpumask* masks, void* attrs);
int dl_global_validate();
void dl_global_apply();
// Admitted deadline bandwidth of a CPU's root domain, asked for by whoever
// moves reservations between domains or takes a CPU away: check that bw
// more fits, allocate it, or free it.  -EBUSY when refused.
enum dl_bw_request { DL_BW_CHECK, DL_BW_ALLOC, DL_BW_FREE };
int dl_bandwidth_request(int cpu, dl_bw_request req, u64 bw);
// Stands for the variable itself, not a fixed number, so a changed setting is used the next time a
// slice is loaded.
#define rr_timeslice_jiffies sysctl_sched_rr_timeslice_jiffies

// on_rq has separate values for queued, 1, and migrating, 2. A test for nonzero would take a task
// on the move for a queued one.
static inline bool task_on_rq_queued(const task_struct* p) { return p->on_rq == 1; }
// READ_ONCE makes the compiler load the value anew each time, so a loop waiting for the move to
// end sees the change.
static inline bool task_on_rq_migrating(const task_struct* p) { return READ_ONCE(p->on_rq) == 2; }
// Compares with curr and not with donor, so it tells who is on the CPU rather than who is charged.
static inline bool task_current(const run_queue* rq, const task_struct* p) { return rq->curr == p; }
static inline u64 rq_clock(run_queue* rq) { return rq->clock; }
static inline u64 rq_clock_task(run_queue* rq) { return rq->clock_task; }

// Class changes.
struct class_change_record {
    // What class_change_end needs to know of the time before the change, because the task itself
    // already has its new values by then.
    s64 old_prio_value;
    task_struct* p;
    const sched_class_ops* old_class;
    u32 flags;
    u8 queued;
    u8 running;
};
// The returned record must be passed to class_change_end; the task's class or priority is changed
// between the two calls.
class_change_record* class_change_begin(task_struct* p, unsigned int flags);
void class_change_end(class_change_record* rec);

// ---- classes ----
extern const u32 nice_weight_table[40];
extern const u32 nice_inverse_weight_table[40];
extern u64 sysctl_sched_base_slice;
extern u64 normalized_sysctl_sched_base_slice;
extern unsigned int sysctl_sched_tunable_scaling;

void fair_init_cfs_rq(cfs_rq* cfs);
void fair_deadline_server_init(run_queue* rq);
void sched_charge_donor(run_queue* rq);
s64 sched_charge_runtime(run_queue* rq, fair_entity* se);
void fair_setparam(task_struct* p, const sched_attributes* attr);
void fair_print_stats(run_queue* rq);
void fair_init_entity_load(fair_entity* se);
void fair_post_init_util(task_struct* p);
u64 fair_scale_delta(u64 delta, load_weight* lw);
void rt_init_rq(rt_rq* rt);
void rt_print_stats(run_queue* rq);
void dl_init_rq(dl_rq* dl);
void dl_init_entity(dl_entity* dl);
void dl_print_stats(run_queue* rq);
void dl_fair_server_setup(run_queue* rq);
void deadline_server_setup(dl_entity* dl, run_queue* rq, task_struct* (*pick)(dl_entity*));
int deadline_server_set_params(dl_entity* dl, u64 runtime, u64 period, bool first);
void deadline_server_start(dl_entity* dl);
void deadline_server_stop(dl_entity* dl);
void deadline_server_charge_full(dl_entity* dl, s64 delta);
// Most charges of an active server leave runtime to spare: taken inline,
// as the full charge would, without its throttling and replenishment
// paths; an inactive server takes no charge.
static inline void deadline_server_charge(dl_entity* dl, s64 delta) {
    // Read once, so the tests and the value written back work on the same state.
    unsigned st = dl->state;
    if (!(st & DL_SERVER_ACTIVE)) return;
    // The charge must leave runtime above 0: of 5000 ns a charge of 2000 leaves 3000 and ends
    // here, while one of 5000 goes to the full routine. So do negative charges, servers without a
    // maximum or that have yielded, and throttled ones that are not deferred.
    if (delta > 0 && dl->runtime > delta && dl->max_runtime && !(st & DL_YIELDED) &&
        ((st & DL_DEFER) || !(st & DL_THROTTLED))) {
        run_queue* rq = dl->server_rq;
        dl->runtime -= delta;
        // The idle mark is cleared unless the idle task runs and nothing is queued; only then is
        // the CPU truly idle.
        if (!(rq->curr == rq->idle_task && !rq->nr_running)) dl->state = (u16)(st & ~DL_IDLE);
        return;
    }
    deadline_server_charge_full(dl, delta);
}
void deadline_server_charge_idle(dl_entity* dl, s64 delta);

// Load averages and the debug output.
void load_average_sample_tick(run_queue* rq);
void sched_debug_dump();
void sched_print_task_states(unsigned int filter);
int sched_root_domain_init(sched_root_domain* rd);
void sched_root_domain_free(sched_root_domain* rd);
void run_queue_attach_root(run_queue* rq, sched_root_domain* rd);
extern sched_root_domain def_root_domain;
// prio is on the task scale, where 0 is most urgent. The real-time class passes its top priority,
// or -1 when the queue goes offline.
void cpu_prio_map_set(cpu_prio_map* cp, int cpu, int prio);
bool cpu_prio_map_find(cpu_prio_map* cp, task_struct* p, cpumask* lowest);
void deadline_heap_set(deadline_heap* cp, int cpu, u64 dl);
void deadline_heap_clear(deadline_heap* cp, int cpu);
int deadline_heap_find(deadline_heap* cp, task_struct* p, cpumask* later);

// Fair class operations (for the class table).
void fair_enqueue_task(run_queue*, task_struct*, int);
bool fair_dequeue_task(run_queue*, task_struct*, int);
void fair_yield(run_queue*);
bool fair_yield_to(run_queue*, task_struct*);
void fair_wakeup_preempt(run_queue*, task_struct*, int);
task_struct* fair_pick_task(run_queue*, rq_lock_state*);
void fair_put_prev_task(run_queue*, task_struct*, task_struct*);
void fair_set_next_task(run_queue*, task_struct*, bool);
int fair_select_cpu(task_struct*, int, int);
void fair_migrate_task(task_struct*, int);
void fair_set_cpus_allowed(task_struct*, affinity_request*);
void fair_rq_online(run_queue*);
void fair_rq_offline(run_queue*);
void fair_task_tick(run_queue*, task_struct*, int);
void fair_task_fork(task_struct*);
void fair_task_dead(task_struct*);
void fair_switching_from(run_queue*, task_struct*);
void fair_switched_from(run_queue*, task_struct*);
void fair_switched_to(run_queue*, task_struct*);
void fair_prio_changed(run_queue*, task_struct*, s64);
void fair_reweight_task(run_queue*, task_struct*, const load_weight*);
unsigned int fair_rr_interval(run_queue*, task_struct*);
void fair_update_curr_op(run_queue*);
