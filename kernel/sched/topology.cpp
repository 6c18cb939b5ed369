// The root domain, the CPU-priority map and the allowed-CPU set of tasks,
// for the one processor.
#include "sched.h"

#include <orvex/mutex.h>
#include <orvex/init.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

// Tracks which priority and which deadline each processor runs, so that a task can be matched to a
// processor it may use. A root domain holds both indexes, the priority map and the deadline heap,
// along with a reference count and the admitted deadline bandwidth. run_queue_attach_root moves a
// run queue between domains under the queue's lock, and the calls that bring a processor active or
// inactive insist on that attachment. sched_start_multiprocessor does the boot set-up once and
// returns at once on a later call.
sched_root_domain def_root_domain;

// ---- the CPU-priority map ----

int cpu_prio_level_of(int prio) {
    // Levels run opposite to prio: a larger level is more urgent, and -1 stands for no vector. If
    // MAX_RT_PRIO were 100, prio 0 would give 99, prio 98 would give 1, 99 and 100 would both give
    // 0, and 101 would give the top level, 100.
    if (prio == -1) return -1;
    if (prio == MAX_RT_PRIO) return 0;
    if (prio == MAX_RT_PRIO + 1) return MAX_RT_PRIO;
    return MAX_RT_PRIO - 1 - prio;
}

void cpu_prio_map_set(cpu_prio_map* cp, int cpu, int prio) {
    int level = cpu_prio_level_of(prio);
    BUG_ON(level > MAX_RT_PRIO);
    int old = cp->cpu_to_pri[cpu];
    if (level == old) return;
    // The new level is entered before the old one is left, so a processor changing levels is not
    // missing from both in between. Its bit goes in before the count rises and comes out after the
    // count falls.
    if (level != -1) {
        cpumask_set_cpu(cpu, &cp->pri_to_cpu[level].mask);
        cp->pri_to_cpu[level].count++;
    }
    if (old != -1) {
        cp->pri_to_cpu[old].count--;
        cpumask_clear_cpu(cpu, &cp->pri_to_cpu[old].mask);
    }
    cp->cpu_to_pri[cpu] = level;
}

bool cpu_prio_map_find_fit(cpu_prio_map* cp, task_struct* p, cpumask* lowest, bool (*fits)(task_struct*, int)) {
    int task_level = cpu_prio_level_of(p->prio);
    WARN_ON_ONCE(task_level > MAX_RT_PRIO);
    // Scans from the least urgent level and stops below the task's own, so an equal level is no
    // match: a task at level 3 tries 0, 1 and 2. A task at level 0 or below finds nothing.
    for (int idx = 0; idx < task_level; idx++) {
        cpu_prio_vector* v = &cp->pri_to_cpu[idx];
        if (!v->count || !cpumask_intersects(p->cpus_ptr, &v->mask)) continue;
        // Without a mask to fill, the first overlapping level is enough and fits is not asked.
        // With one, fits may strike out every candidate, and the scan then goes on to the next
        // level.
        if (lowest) {
            cpumask_and(lowest, p->cpus_ptr, &v->mask);
            if (fits)
                for (int cpu = 0; cpu < NR_CPUS; cpu++)
                    if (cpumask_test_cpu(cpu, lowest) && !fits(p, cpu)) cpumask_clear_cpu(cpu, lowest);
            if (cpumask_empty(lowest)) continue;
        }
        return true;
    }
    return false;
}
bool cpu_prio_map_find(cpu_prio_map* cp, task_struct* p, cpumask* lowest) {
    return cpu_prio_map_find_fit(cp, p, lowest, nullptr);
}

static int cpu_levels[NR_CPUS];
int cpu_prio_map_init(cpu_prio_map* cp) {
    *cp = cpu_prio_map{};
    // The levels live in a static array, so cpu_prio_map_free has no memory to return and just
    // drops the pointer.
    cp->cpu_to_pri = cpu_levels;
    for (int i = 0; i < NR_CPUS; i++) cp->cpu_to_pri[i] = -1;
    return 0;
}
void cpu_prio_map_free(cpu_prio_map* cp) { cp->cpu_to_pri = nullptr; }

// ---- the deadline heap: CPUs by the deadline they run, latest on top ----

int deadline_heap_init(deadline_heap* cp) {
    cp->size = 0;
    // A processor is either in the heap, with its slot in cpu_index, or has -1 there and its bit
    // set in free_cpus. It starts out free.
    for (int i = 0; i < NR_CPUS; i++) cp->cpu_index[i] = -1;
    cpumask_clear(&cp->free_cpus);
    for (int i = 0; i < NR_CPUS; i++) cpumask_set_cpu(i, &cp->free_cpus);
    return 0;
}
void deadline_heap_cleanup(deadline_heap* cp) { cp->size = 0; }

static void heap_swap(deadline_heap* cp, int a, int b) {
    deadline_heap_item t = cp->elements[a];
    cp->elements[a] = cp->elements[b];
    cp->elements[b] = t;
    // The reverse index must follow both moves, or a later update would reach another processor's
    // slot.
    cp->cpu_index[cp->elements[a].cpu] = a;
    cp->cpu_index[cp->elements[b].cpu] = b;
}
static void heap_restore(deadline_heap* cp, int i) {
    // The signed difference keeps the order across a wrap of the 64-bit value: 5 lies 8 past 2^64
    // - 3 and so counts as later. At most one of the two loops moves the element, up past earlier
    // parents or down below later children.
    while (i > 0 && (s64)(cp->elements[(i - 1) / 2].deadline - cp->elements[i].deadline) < 0) {
        heap_swap(cp, i, (i - 1) / 2);
        i = (i - 1) / 2;
    }
    for (;;) {
        int l = 2 * i + 1, r = l + 1, m = i;
        if (l < cp->size && (s64)(cp->elements[l].deadline - cp->elements[m].deadline) > 0) m = l;
        if (r < cp->size && (s64)(cp->elements[r].deadline - cp->elements[m].deadline) > 0) m = r;
        if (m == i) break;
        heap_swap(cp, i, m);
        i = m;
    }
}

void deadline_heap_set(deadline_heap* cp, int cpu, u64 dl) {
    WARN_ON(cpu < 0 || cpu >= NR_CPUS);
    unsigned long f = arch_local_irq_save();
    int i = cp->cpu_index[cpu];
    if (i < 0) {
        i = cp->size++;
        cp->elements[i] = {dl, cpu, i};
        cp->cpu_index[cpu] = i;
        cpumask_clear_cpu(cpu, &cp->free_cpus);
    } else {
        cp->elements[i].deadline = dl;
    }
    heap_restore(cp, i);
    arch_local_irq_restore(f);
}

void deadline_heap_clear(deadline_heap* cp, int cpu) {
    unsigned long f = arch_local_irq_save();
    int i = cp->cpu_index[cpu];
    if (i >= 0) {
        int last = --cp->size;
        if (i != last) {
            // The last element fills the hole. It may come from another branch, so it can have to
            // rise as well as sink. Removing the last slot itself needs neither step.
            cp->elements[i] = cp->elements[last];
            cp->cpu_index[cp->elements[i].cpu] = i;
        }
        cp->cpu_index[cpu] = -1;
        if (i < cp->size) heap_restore(cp, i);
    }
    cpumask_set_cpu(cpu, &cp->free_cpus);
    arch_local_irq_restore(f);
}

int deadline_heap_find(deadline_heap* cp, task_struct* p, cpumask* later) {
    cpumask m;
    // A free processor is preferred to a busy one. Failing that, a look at the top is enough to
    // compare deadlines, since it runs the latest: a task not earlier than that one is earlier
    // than none. On 0, later is left untouched.
    if (cpumask_and(&m, &cp->free_cpus, p->cpus_ptr)) {
        if (later) cpumask_copy(later, &m);
        return 1;
    }
    if (cp->size && cpumask_test_cpu(cp->elements[0].cpu, p->cpus_ptr) &&
        (s64)(p->dl.deadline - cp->elements[0].deadline) < 0) {
        if (later) {
            cpumask_clear(later);
            cpumask_set_cpu(cp->elements[0].cpu, later);
        }
        return 1;
    }
    return 0;
}

// ---- root domains ----

int sched_root_domain_init(sched_root_domain* rd) {
    *rd = sched_root_domain{};
    rd->refcount = 1;
    rd->dl_bw.bw = 1ull << 20;
    rd->dl_bw.total_bw = 0;
    rd->max_cpu_capacity = 1024;
    if (deadline_heap_init(&rd->cpudl)) return -12;
    if (cpu_prio_map_init(&rd->cpupri)) {
        deadline_heap_cleanup(&rd->cpudl);
        return -12;
    }
    return 0;
}

void sched_root_domain_free(sched_root_domain* rd) {
    cpu_prio_map_free(&rd->cpupri);
    deadline_heap_cleanup(&rd->cpudl);
    // The default domain is a static object, so it must not reach kfree.
    if (rd != &def_root_domain) kfree(rd);
}

static void root_domain_free_rcu(rcu_head* head) {
    sched_root_domain_free(container_of(head, sched_root_domain, rcu));
}

void run_queue_attach_root(run_queue* rq, sched_root_domain* rd) {
    rq_lock_state rf;
    sched_rq_lock_irqsave(rq, &rf);
    sched_root_domain* old = rq->root_dom;
    bool free_old = false;
    if (old) {
        if (cpumask_test_cpu(rq->cpu, &old->online)) sched_rq_set_offline(rq);
        cpumask_clear_cpu(rq->cpu, &old->span);
        // Decided under the lock but carried out after it is released, through RCU, so that
        // readers still holding the old pointer can finish first.
        free_old = --old->refcount == 0 && old != &def_root_domain;
        // The one processor carries every admitted deadline reservation
        // (the fair server's among them) and the bandwidth limit in force.
        rd->dl_bw.bw = old->dl_bw.bw;
        // Reservations move, they are not copied: 300 in the old domain and 100 in the new one end
        // as 0 and 400.
        rd->dl_bw.total_bw += old->dl_bw.total_bw;
        old->dl_bw.total_bw = 0;
    }
    rd->refcount++;
    rq->root_dom = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask)) sched_rq_set_online(rq);
    sched_rq_unlock_irqrestore(rq, &rf);
    if (free_old) call_rcu(&old->rcu, root_domain_free_rcu);
}

int sched_cpu_bring_active(int cpu) {
    run_queue* rq = cpu_rq(cpu);
    rq_lock_state rf;
    sched_rq_lock_irqsave(rq, &rf);
    // Withdraws the balance-push callback alone; a different pending callback stays in place.
    if (rq->pending_balance_callbacks == &balance_push_callback) rq->pending_balance_callbacks = nullptr;
    BUG_ON(!cpumask_test_cpu(cpu, &rq->root_dom->span));
    sched_rq_set_online(rq);
    sched_rq_unlock_irqrestore(rq, &rf);
    return 0;
}

int sched_cpu_take_inactive(int cpu) {
    run_queue* rq = cpu_rq(cpu);
    rq_lock_state rf;
    sched_rq_lock_irqsave(rq, &rf);
    BUG_ON(!cpumask_test_cpu(cpu, &rq->root_dom->span));
    sched_rq_set_offline(rq);
    sched_rq_unlock_irqrestore(rq, &rf);
    return 0;
}

// ---- multiprocessor start-up ----

static bool sched_smp_initialised;
unsigned long rt_local_mask, dl_local_mask;
extern "C" int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask);
int sched_domains_boot_init(const cpumask* cpu_map);

void sched_slice_init() { sysctl_sched_base_slice = normalized_sysctl_sched_base_slice; }
void rt_class_mask_init() { rt_local_mask = 0; }
void dl_class_mask_init() { dl_local_mask = 0; }

// The scheduler's processor-level set-up, run once by the init thread.
void sched_start_multiprocessor() {
    if (sched_smp_initialised) return;
    balance_domains_lock();
    sched_domains_boot_init(cpu_active_mask);
    balance_domains_unlock();
    // Widens the calling thread to every possible processor. A failure here is fatal.
    if (set_cpus_allowed_ptr(current, cpu_possible_mask) < 0) BUG();
    current->process_flags &= ~PF_NO_SETAFFINITY;
    sched_slice_init();
    rt_class_mask_init();
    dl_class_mask_init();
    dl_fair_server_setup(this_rq());
    sched_smp_initialised = true;
}
