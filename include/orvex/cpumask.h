// Processor masks: one word, bit 0 for the one processor.
#pragma once

#include <orvex/types.h>

#define NR_CPUS 1

struct cpumask {
    unsigned long bits[1];
};

static inline bool cpumask_test_cpu(int cpu, const cpumask* m) { return (m->bits[0] >> cpu) & 1; }
static inline void cpumask_set_cpu(int cpu, cpumask* m) { m->bits[0] |= 1ul << cpu; }
static inline void cpumask_clear_cpu(int cpu, cpumask* m) { m->bits[0] &= ~(1ul << cpu); }
static inline void cpumask_clear(cpumask* m) { m->bits[0] = 0; }
static inline void cpumask_copy(cpumask* d, const cpumask* s) { d->bits[0] = s->bits[0]; }
static inline bool cpumask_empty(const cpumask* m) { return m->bits[0] == 0; }
static inline bool cpumask_equal(const cpumask* a, const cpumask* b) { return a->bits[0] == b->bits[0]; }
static inline bool cpumask_intersects(const cpumask* a, const cpumask* b) { return a->bits[0] & b->bits[0]; }
static inline bool cpumask_subset(const cpumask* a, const cpumask* b) { return !(a->bits[0] & ~b->bits[0]); }
static inline unsigned cpumask_weight(const cpumask* m) { return __builtin_popcountl(m->bits[0]); }
static inline bool cpumask_and(cpumask* d, const cpumask* a, const cpumask* b) {
    d->bits[0] = a->bits[0] & b->bits[0];
    return d->bits[0] != 0;
}
static inline void cpumask_or(cpumask* d, const cpumask* a, const cpumask* b) { d->bits[0] = a->bits[0] | b->bits[0]; }
static inline int cpumask_first(const cpumask* m) { return m->bits[0] ? __builtin_ctzl(m->bits[0]) : NR_CPUS; }

// The possible, present, online and active processors: all the one CPU.
extern const cpumask cpu_possible_mask_storage;
#define cpu_possible_mask (&cpu_possible_mask_storage)
#define cpu_online_mask (&cpu_possible_mask_storage)
#define cpu_active_mask (&cpu_possible_mask_storage)
#define cpumask_of(cpu) (&cpu_possible_mask_storage)
static inline int smp_processor_id() { return 0; }

// Groups of processors for numgrps queues: an array of numgrps masks (the
// caller frees it) of which *nummasks are in use; null for none.
cpumask* cpu_groups_spread(unsigned int numgrps, unsigned int* nummasks);

