// Scheduling domains: the builder that turns the topology table into one
// domain per level and CPU, removes the levels that balance nothing, and
// attaches what is left (with a new root domain) to each run queue.  With
// the one processor every level spans one CPU, so each build ends with no
// domain at all; the records are built and judged all the same.
#include "sched.h"

#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/time.h>

static DEFINE_MUTEX(balance_domains_mutex);
static cpumask fallback_domain_mask;
// Null until the first build, then either an allocated mask or fallback_domain_mask.
static cpumask* current_domains;
static int nr_current_domains;
static int balance_domain_max_level;

void balance_domains_lock() { mutex_lock(&balance_domains_mutex); }
void balance_domains_unlock() { mutex_unlock(&balance_domains_mutex); }

// "sched_verbose" prints what the builder attaches; "relax_domain_level="
// is the default relax level of new domains (-1: none).
bool sched_debug_verbose;
int default_relax_domain_level = -1;

static int __init sched_verbose_setup(char*) {
    sched_debug_verbose = true;
    return 1;
}
__setup("sched_verbose", sched_verbose_setup);

// Base 0 also takes hexadecimal and octal. A bad number leaves the default, and the option counts
// as handled either way.
static int __init relax_domain_level_setup(char* val) {
    int level;
    if (kstrtoint(val, 0, &level))
        printk(KERN_WARNING "Unable to set relax_domain_level\n");
    else
        default_relax_domain_level = level;
    return 1;
}
__setup("relax_domain_level=", relax_domain_level_setup);

static int __init thermal_decay_shift_setup(char*) {
    printk(KERN_WARNING "Ignoring the deprecated sched_thermal_decay_shift= option\n");
    return 1;
}
__setup("sched_thermal_decay_shift=", thermal_decay_shift_setup);

// ---- the topology table ----

static const cpumask* package_mask(int) { return cpu_online_mask; }

// The entry with a null mask function ends the table; every walk stops there.
static const topology_level default_topology[] = {
    {package_mask, nullptr, "PKG"},
    {nullptr, nullptr, nullptr},
};
static const topology_level* topology = default_topology;
static bool topology_fixed;

// A replacement table counts only before the multiprocessor start-up.
void balance_domains_set_topology(const topology_level* table) {
    // Once sched_domains_boot_init has run, a new table is refused with a warning. Before that,
    // null brings back the default table.
    if (WARN_ON_ONCE(topology_fixed)) return;
    topology = table ? table : default_topology;
}

// ---- queries the fair class makes ----

int balance_domain_interval(const balance_domain* sd, bool busy) {
    // balance_interval is in milliseconds and the result in ticks. At 250 ticks a second, an idle
    // interval of 16 is 4 ticks.
    unsigned long interval = sd->balance_interval;
    if (busy) interval *= sd->busy_factor;
    unsigned long j = msecs_to_jiffies((unsigned)interval);
    // Keeps busy periods of nested levels from being multiples of each other: 16 and 32 ms at 250
    // ticks a second give 3 and 7 ticks instead of 4 and 8.
    if (busy) j -= 1;
    if (j > max_load_balance_interval) j = max_load_balance_interval;
    // A busy period of one tick has just become 0; it goes back to 1 so that balancing never comes
    // due without a wait.
    if (j < 1) j = 1;
    return (int)j;
}

// Spans grow or stay equal on the way up, so comparing the CPU counts is enough to find a wider
// one. A span of one CPU answers false without looking further.
bool balance_domain_has_wider_ancestor(const balance_domain* sd) {
    unsigned weight = cpumask_weight(&sd->span);
    if (weight == 1) return false;
    for (const balance_domain* p = sd->parent; p; p = p->parent)
        if (cpumask_weight(&p->span) != weight) return true;
    return false;
}

// Walks up from the bottom, so the first match is the narrowest domain with any of the given
// flags.
balance_domain* balance_domain_lowest_with_flag(int flag) {
    for (balance_domain* sd = this_rq()->domain_top; sd; sd = sd->parent)
        if (sd->flags & flag) return sd;
    return nullptr;
}

// Names of the per-CPU domain entries; this build makes no directory for
// them, so a refresh has nothing to rename.
static cpumask names_changed;
static bool names_directory;
static int names_state;
void balance_domain_names_mark(int cpu) { cpumask_set_cpu(cpu, &names_changed); }
void balance_domain_names_refresh() {
    if (!sched_debug_verbose || !names_directory) return;
    static bool first = true;
    if (first) {
        first = false;
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            if (cpumask_test_cpu(cpu, cpu_online_mask)) balance_domain_names_mark(cpu);
        names_state = -ENODEV;
    }
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, &names_changed)) continue;
        char name[16];
        snprintf(name, sizeof(name), "cpu%d", cpu);
        int level = 0;
        for (balance_domain* sd = cpu_rq(cpu)->domain_top; sd; sd = sd->parent, level++)
            snprintf(name, sizeof(name), "domain%d", level);
        cpumask_clear_cpu(cpu, &names_changed);
    }
}

// ---- building ----

// One level's records for one build: the domain and its group of each CPU.
struct level_storage {
    balance_domain* sd[NR_CPUS];
    balance_group* sg[NR_CPUS];
};

// Holds everything one build allocates until the run queues take over what they keep. lowest is
// the start of each CPU's parent chain and stays null for a CPU outside the map.
struct domain_build {
    level_storage* levels;
    int nr_levels;
    balance_domain* lowest[NR_CPUS];
    sched_root_domain* rd;
};

// With keep_attached only the array of levels goes, because the domains, groups and root domain
// may by then belong to run queues. Without it they are freed too.
static void build_free(domain_build* b, bool keep_attached) {
    for (int l = 0; l < b->nr_levels; l++)
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!keep_attached) {
                kfree(b->levels[l].sd[cpu]);
                kfree(b->levels[l].sg[cpu]);
            }
        }
    kfree(b->levels);
    b->levels = nullptr;
    if (!keep_attached && b->rd) {
        sched_root_domain_free(b->rd);
        b->rd = nullptr;
    }
}

// Sizes the build by counting table entries up to the end marker. The memory must come zeroed:
// null slots mark CPUs outside the span, and a null parent ends each chain.
static int build_alloc(domain_build* b, const topology_level* table, const cpumask* span) {
    *b = domain_build{};
    for (const topology_level* t = table; t->mask; t++) b->nr_levels++;
    b->levels = (level_storage*)kzalloc(sizeof(level_storage) * (size_t)b->nr_levels, GFP_KERNEL);
    if (!b->levels) return -ENOMEM;
    for (int l = 0; l < b->nr_levels; l++)
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpumask_test_cpu(cpu, span)) continue;
            b->levels[l].sd[cpu] = (balance_domain*)kzalloc(sizeof(balance_domain), GFP_KERNEL);
            b->levels[l].sg[cpu] = (balance_group*)kzalloc(sizeof(balance_group), GFP_KERNEL);
            if (!b->levels[l].sd[cpu] || !b->levels[l].sg[cpu]) return -ENOMEM;
        }
    b->rd = (sched_root_domain*)kzalloc(sizeof(sched_root_domain), GFP_KERNEL);
    if (!b->rd || sched_root_domain_init(b->rd)) return -ENOMEM;
    b->rd->refcount = 0;  // the run queues that attach hold it
    return 0;
}

// Needs the span and the child link set beforehand, since the intervals come from the span's CPU
// count and the level from the child. A lowest domain of one CPU gets level 0, a minimum interval
// of 1 and a maximum of 2.
static void domain_fill(balance_domain* sd, const topology_level* t, const cpumask* span, int flags,
                        int relax) {
    unsigned weight = cpumask_weight(&sd->span);
    sd->min_interval = weight;
    sd->max_interval = 2 * weight;
    sd->busy_factor = 16;
    sd->imbalance_pct = (flags & BD_SHARE_CPU_CAPACITY) ? 110 : 117;
    sd->cache_nice_tries = (flags & BD_SHARE_CPU_CAPACITY) ? 0 : 1;
    sd->flags = flags | 0x1017;
    sd->last_balance = jiffies;
    sd->balance_interval = weight;
    sd->max_newidle_lb_cost = 0x200;
    sd->newidle_call = 0x100;
    sd->newidle_success = 0x200;
    sd->last_decay_max_lb_cost = sched_clock();
    sd->level = sd->child ? sd->child->level + 1 : 0;
    if (sd->level > balance_domain_max_level) balance_domain_max_level = sd->level;
    sd->name = t->name;
    (void)span;
    // A relax level of 1 leaves level 0 alone and turns off new-idle and wake balancing from level
    // 1 up; -1 turns off nothing.
    if (relax >= 0 && relax <= sd->level) sd->flags &= ~(BD_BALANCE_NEWIDLE | BD_BALANCE_WAKE);
}

// The domains of one CPU, lowest first, up to the level that spans the
// whole build.
static balance_domain* build_cpu_domains(domain_build* b, const topology_level* table, int cpu, const cpumask* span,
                                         int relax) {
    balance_domain* child = nullptr;
    int l = 0;
    for (const topology_level* t = table; t->mask; t++, l++) {
        balance_domain* sd = b->levels[l].sd[cpu];
        cpumask_and(&sd->span, span, t->mask(cpu));
        int flags = t->flags ? t->flags() : 0;
        // A topology entry may only set topology flags; others are warned about and masked off, so
        // they cannot switch balancing behaviour.
        if (flags & ~BD_TOPOLOGY_FLAGS) {
            WARN_ONCE(1, "wrong sd_flags in topology description\n");
            flags &= BD_TOPOLOGY_FLAGS;
        }
        sd->child = child;
        if (child) child->parent = sd;
        domain_fill(sd, t, span, flags, relax);
        // Everything that walks up the parents counts on each span holding the one below, so a
        // level that breaks this is widened by its child's CPUs.
        if (child && !cpumask_subset(&child->span, &sd->span)) {
            printk(KERN_ERR "BUG: arch topology borken\n");
            printk(KERN_ERR "     the %s domain not a subset of the %s domain\n", child->name, sd->name);
            cpumask_or(&sd->span, &sd->span, &child->span);
        }
        child = sd;
        // The levels above add no CPU. Their records are never linked and are freed at the end of
        // the build.
        if (cpumask_equal(&sd->span, span)) break;
    }
    balance_domain* lowest = b->levels[0].sd[cpu];
    return lowest;
}

// One group per child span (per CPU at the lowest level), 1024 of capacity
// a CPU.
static void build_groups(domain_build* b, balance_domain* sd, int cpu, int l) {
    // Takes the child's span if there is one, so the child must be linked already. A group of two
    // CPUs gets a capacity of 2048, while the minimum and maximum stay at 1024 for a single CPU.
    balance_group* g = b->levels[l].sg[cpu];
    if (sd->child)
        cpumask_copy(&g->span, &sd->child->span);
    else
        cpumask_copy(&g->span, &sd->span);
    g->capacity = 1024ul * cpumask_weight(&g->span);
    g->min_capacity = g->max_capacity = 1024;
    // The groups form a ring, here of one, which is what the loops that stop on returning to
    // sd->groups rely on.
    g->next = g;
    sd->groups = g;
}

// Relies on the ring being closed; a domain without groups counts as 0.
static int group_count(const balance_domain* sd) {
    int n = 0;
    const balance_group* g = sd->groups;
    if (!g) return 0;
    do {
        n++;
        g = g->next;
    } while (g != sd->groups);
    return n;
}

// Tells whether a domain does nothing. One CPU has nobody to balance with, and the balancing flags
// need at least two groups to move load between. BD_WAKE_AFFINE works without groups, so it alone
// keeps a wider domain.
static bool domain_degenerate(const balance_domain* sd) {
    if (cpumask_weight(&sd->span) == 1) return true;
    if ((sd->flags & BD_BALANCE_FLAGS) && group_count(sd) > 1) return false;
    return !(sd->flags & BD_WAKE_AFFINE);
}

// A parent is redundant if it does nothing itself, or if it covers the same CPUs and adds no flag.
// With child flags 0x3, a parent with 0x1 leaves 0x1 & ~0x3 = 0 and goes, while one with 0x4
// stays.
static bool parent_degenerate(const balance_domain* sd, const balance_domain* parent) {
    if (domain_degenerate(parent)) return true;
    if (!cpumask_equal(&sd->span, &parent->span)) return false;
    return (parent->flags & ~sd->flags) == 0;
}

// Prints the chain lowest first, indented by level. Inconsistencies are only reported in the
// output; nothing is corrected. A group's capacity appears only when it is not 1024.
static void print_domains(int cpu, const balance_domain* sd) {
    if (!sd) {
        printk(KERN_CONT "CPU%d attaching NULL sched-domain.\n", cpu);
        return;
    }
    printk(KERN_CONT "CPU%d attaching sched-domain(s):\n", cpu);
    for (int level = 0; sd; sd = sd->parent, level++) {
        printk(KERN_CONT "%*s domain-%d: ", level, "", level);
        if (!cpumask_test_cpu(cpu, &sd->span)) printk(KERN_CONT "ERROR: domain->span does not contain CPU%d\n", cpu);
        if (sd->groups && !cpumask_test_cpu(cpu, &sd->groups->span))
            printk(KERN_CONT "ERROR: domain->groups does not contain CPU%d\n", cpu);
        printk(KERN_CONT "span=%*pbl level=%s\n", NR_CPUS, sd->span.bits, sd->name);
        printk(KERN_CONT "%*s groups:", level + 1, "");
        const balance_group* g = sd->groups;
        if (!g) {
            printk(KERN_CONT "ERROR: group is NULL\n");
            continue;
        }
        int n = 0;
        do {
            if (cpumask_empty(&g->span)) printk(KERN_CONT "ERROR: empty group\n");
            printk(KERN_CONT " %d:{ span=%*pbl", n++, NR_CPUS, g->span.bits);
            if (g->capacity != 1024) printk(KERN_CONT " cap=%lu", g->capacity);
            printk(KERN_CONT " }");
            g = g->next;
        } while (g != sd->groups);
        printk(KERN_CONT "\n");
        if (sd->parent && !cpumask_subset(&sd->span, &sd->parent->span))
            printk(KERN_CONT "ERROR: parent span is not a superset of domain->span\n");
    }
}

// Drops the levels that would balance nothing, then hangs what is left on
// the run queue.  The records of the old tree are not freed: nothing but
// this builder made them and the run queue may still be walking them.
static void balance_domain_attach(run_queue* rq, balance_domain* sd, sched_root_domain* rd) {
    // After a removal tmp stays where it is, because its new parent has to be judged against it as
    // well.
    for (balance_domain* tmp = sd; tmp;) {
        balance_domain* parent = tmp->parent;
        if (!parent) break;
        if (parent_degenerate(tmp, parent)) {
            tmp->parent = parent->parent;
            // Both directions of the link are mended, or the level above would still point down at
            // a record the builder is about to free.
            if (parent->parent) parent->parent->child = tmp;
            // The flag would vanish with the removed level, so the domain that takes its place
            // inherits it.
            if (parent->flags & BD_PREFER_SIBLING) tmp->flags |= BD_PREFER_SIBLING;
        } else {
            tmp = parent;
        }
    }
    // The lowest domain has no child to be compared with, so it is judged alone and last. With one
    // CPU the single PKG level has weight 1 and goes here, which leaves sd null.
    if (sd && domain_degenerate(sd)) {
        sd = sd->parent;
        // The dropped domain is freed by the builder, so the new lowest one must not keep a link
        // to it.
        if (sd) sd->child = nullptr;
    }
    if (sched_debug_verbose) print_domains(rq->cpu, sd);
    if (rq->root_dom != rd) run_queue_attach_root(rq, rd);
    rq->domain_top = sd;
    balance_domain_names_mark(rq->cpu);
}

int balance_domains_build(const cpumask* map, void* attrs, bool* built) {
    return balance_domains_build_table(topology, map, attrs, built);
}

// Works in passes over the CPUs: link the domains, make the groups, set the capacities, attach,
// then free what no run queue kept. Returns 0 or -ENOMEM, the latter for an empty map too; built
// turns true only at the very end.
int balance_domains_build_table(const topology_level* table, const cpumask* map, void* attrs, bool* built) {
    (void)attrs;
    if (built) *built = false;
    if (cpumask_empty(map)) {
        WARN_ON_ONCE(1);
        return -ENOMEM;
    }
    domain_build b;
    if (build_alloc(&b, table, map)) {
        build_free(&b, false);
        return -ENOMEM;
    }
    int relax = default_relax_domain_level;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpumask_test_cpu(cpu, map)) b.lowest[cpu] = build_cpu_domains(&b, table, cpu, map, relax);
    // No level has been dropped yet, so l, counted along the parents, is still the index of the
    // domain's storage. This pass must therefore come before the attaching.
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        int l = 0;
        for (balance_domain* sd = b.lowest[cpu]; sd; sd = sd->parent, l++) build_groups(&b, sd, cpu, l);
    }
    // The capacities are set while the domains are still private to the build;
    // balance_domain_attach then hangs finished records on the run queues.
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        for (balance_domain* sd = b.lowest[cpu]; sd; sd = sd->parent)
            if (cpumask_test_cpu(0, &sd->groups->span)) fair_update_group_capacity(sd, cpu);
    // Preemption stays off until every run queue has its domains and the new root domain has its
    // capacity.
    preempt_disable();
    unsigned long max_capacity = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, map)) continue;
        run_queue* rq = cpu_rq(cpu);
        balance_domain_attach(rq, b.lowest[cpu], b.rd);
        if (rq->cpu_capacity > max_capacity) max_capacity = rq->cpu_capacity;
    }
    // The largest capacity is known only after every run queue in the map has been visited.
    b.rd->max_cpu_capacity = max_capacity;
    preempt_enable();
    // Every domain the run queues keep stays; the rest goes.
    for (int l = 0; l < b.nr_levels; l++)
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            balance_domain* sd = b.levels[l].sd[cpu];
            bool kept = false;
            // A record is kept if this CPU's run queue still reaches it through the parents. The
            // others, dropped as degenerate or never linked, go together with their group. With
            // one CPU domain_top is null, so every record is freed.
            for (balance_domain* k = cpu_rq(cpu)->domain_top; k; k = k->parent) kept |= k == sd;
            if (!kept) {
                kfree(sd);
                kfree(b.levels[l].sg[cpu]);
            }
            // Whatever was kept now belongs to the run queue, so the build forgets it.
            b.levels[l].sd[cpu] = nullptr;
            b.levels[l].sg[cpu] = nullptr;
        }
    build_free(&b, true);
    if (sched_debug_verbose) printk(KERN_CONT "root domain span: %*pbl\n", NR_CPUS, map->bits);
    if (built) *built = true;
    return 0;
}

// A new partition of the active processors into domain sets; no masks
// means one set of every active processor.  Sets already current stay.
void balance_domains_partition(int count, cpumask* masks, void* attrs) {
    balance_domains_lock();
    cpumask want;
    if (!masks || count < 1)
        cpumask_and(&want, cpu_active_mask, cpu_possible_mask);
    else
        cpumask_copy(&want, &masks[0]);
    // An unchanged set skips the rebuild, so the run queues keep the domains and the root domain
    // they have.
    if (!current_domains || !cpumask_equal(current_domains, &want)) {
        // If no mask was set up at boot, the static one serves as storage.
        if (!current_domains) current_domains = &fallback_domain_mask;
        cpumask_copy(current_domains, &want);
        nr_current_domains = 1;
        balance_domains_build(current_domains, attrs, nullptr);
    }
    balance_domains_unlock();
    // Runs after the unlock, as it needs no part of the state under the mutex.
    balance_domain_names_refresh();
}

int sched_domains_boot_init(const cpumask* cpu_map) {
    // Closes the topology table before it is used: from here on balance_domains_set_topology
    // refuses changes.
    topology_fixed = true;
    cpumask_clear(&fallback_domain_mask);
    nr_current_domains = 1;
    current_domains = (cpumask*)kmalloc(sizeof(cpumask), GFP_KERNEL);
    // Failing to get memory for the mask does not stop the start-up; the static mask takes its
    // place. The result is that of the build itself.
    if (!current_domains) current_domains = &fallback_domain_mask;
    cpumask_and(current_domains, cpu_map, cpu_possible_mask);
    return balance_domains_build(current_domains, nullptr, nullptr);
}
