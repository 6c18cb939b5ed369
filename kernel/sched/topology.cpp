// The root domain, the CPU-priority map and the allowed-CPU set of tasks,
// for the one processor.
#include "sched.h"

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

