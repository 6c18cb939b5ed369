// The root domain, the CPU-priority map and the allowed-CPU set of tasks,
// for the one processor.
#include "sched.h"

#include <orvex/mutex.h>
#include <orvex/slab.h>

root_domain def_root_domain;

void cpupri_set(cpupri_map* cp, int cpu, int pri) {
    int old = cp->cpu_to_pri[cpu];
    int idx = pri < 0 ? 0 : pri + 1;
    if (old == idx) return;
    if (idx) {
        cpumask_set_cpu(cpu, &cp->pri_to_cpu[idx].mask);
        cp->pri_to_cpu[idx].count++;
    }
    if (old) {
        cp->pri_to_cpu[old].count--;
        cpumask_clear_cpu(cpu, &cp->pri_to_cpu[old].mask);
    }
    cp->cpu_to_pri[cpu] = idx;
}

void sched_root_domain_init(root_domain* rd) {
    *rd = root_domain{};
    rd->refcount = 1;
    rd->dl_bw.bw = 1ull << 20;
    rd->dl_bw.total_bw = 0;
    rd->cpudl.size = 0;
    rd->cpudl.cpu_index[0] = -1;
    cpumask_set_cpu(0, &rd->cpudl.free_cpus);
    rd->max_cpu_capacity = 1024;
}

void sched_rq_attach_root(run_queue* rq, root_domain* rd) {
    rq->root_dom = rd;
    rd->refcount++;
    cpumask_set_cpu(rq->cpu, &rd->span);
}


// ---- scheduling domains ----
// One processor: the builder attaches no domain (a one-CPU span is
// degenerate) and the run queue stays in the default root domain.

static DEFINE_MUTEX(balance_domains_mutex);
static cpumask domain_scratch[3];
static cpumask fallback_domain_mask;
static cpumask* current_domains;
static int nr_current_domains;
static bool sched_smp_initialised;
unsigned long rt_local_mask, dl_local_mask;
extern "C" int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask);

void balance_domains_lock() { mutex_lock(&balance_domains_mutex); }
void balance_domains_unlock() { mutex_unlock(&balance_domains_mutex); }

int balance_domains_build(const cpumask* map, void*, bool* built) {
    run_queue* rq = this_rq();
    rq->domain_top = nullptr;
    if (built) *built = false;
    if (!cpumask_test_cpu(rq->cpu, map)) return 0;
    if (rq->root_dom != &def_root_domain) sched_rq_attach_root(rq, &def_root_domain);
    def_root_domain.max_cpu_capacity = rq->cpu_capacity;
    return 0;
}

int sched_domains_boot_init(const cpumask* cpu_map) {
    for (auto& m : domain_scratch) cpumask_clear(&m);
    cpumask_clear(&fallback_domain_mask);
    nr_current_domains = 1;
    current_domains = (cpumask*)kmalloc(sizeof(cpumask), GFP_KERNEL);
    if (!current_domains) current_domains = &fallback_domain_mask;
    cpumask_and(current_domains, cpu_map, cpu_possible_mask);
    return balance_domains_build(current_domains, nullptr, nullptr);
}

void sched_slice_init() { sysctl_sched_base_slice = normalized_sysctl_sched_base_slice; }
void rt_class_mask_init() { rt_local_mask = 0; }
void dl_class_mask_init() { dl_local_mask = 0; }

// The scheduler's processor-level set-up, run once by the init thread.
void sched_start_multiprocessor() {
    if (sched_smp_initialised) return;
    balance_domains_lock();
    sched_domains_boot_init(cpu_active_mask);
    balance_domains_unlock();
    if (set_cpus_allowed_ptr(current, cpu_possible_mask) < 0) BUG();
    current->process_flags &= ~PF_NO_SETAFFINITY;
    sched_slice_init();
    rt_class_mask_init();
    dl_class_mask_init();
    dl_fair_server_setup(this_rq());
    sched_smp_initialised = true;
}
