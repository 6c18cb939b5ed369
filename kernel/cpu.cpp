// Processor hotplug states on the single processor: registering a state
// runs its start-up for processor 0 at once when asked, removing it the
// tear-down; multi-instance states do so per instance.
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/string.h>

namespace {

// Holds a table of hotplug states, indexed by state number, and runs their callbacks for processor
// 0 as states or instances come and go. A slot is free while its name is null; registering fills
// it and removal zeroes it. Callbacks run only if the caller asks and the processor's recorded
// state has reached theirs, which is so for every state after hotplug_boot_cpu_online. They run
// under hotplug_states_mutex, so a callback must not register or remove states itself. The
// boot-time mitigation settings and the mask and count of online processors are kept here too.
struct hotplug_state_step {
    const char* name;
    void* startup;
    void* teardown;
    hlist_head list;
    bool cant_stop;
    bool multi_instance;
};

hotplug_state_step hotplug_states[CPUHP_STATES] = {[CPUHP_OFFLINE] = {.name = "offline"},
                                                    [CPUHP_ONLINE] = {.name = "online"}};
DEFINE_MUTEX(hotplug_states_mutex);

struct {
    int state;
    int target;
    int fail;
} hotplug_cpu_state = {0, 0, -1};

// A null node on a multi-instance state means all its instances; otherwise just the given one is
// called.
int hotplug_callback_invoke(unsigned cpu, int state, bool bringup, hlist_node* node) {
    hotplug_state_step* step = &hotplug_states[state];
    // One-shot: the value is reset before failing, so the next call goes through. -1 matches no
    // state.
    if (hotplug_cpu_state.fail == state) {
        hotplug_cpu_state.fail = -1;
        return -EAGAIN;
    }
    void* cb = bringup ? step->startup : step->teardown;
    if (WARN_ON_ONCE(!cb)) return 0;
    if (!step->multi_instance) return ((cpuhp_single_cb)cb)(cpu);
    if (node) return ((cpuhp_multi_cb)cb)(cpu, node);
    hlist_node* n;
    for (n = step->list.first; n; n = n->next) {
        int ret = ((cpuhp_multi_cb)cb)(cpu, n);
        if (!ret) continue;
        // Undoes just the instances already done: if the third of three fails, the first two get
        // the opposite callback, in list order, and the failing one gets none.
        void* undo = bringup ? step->teardown : step->startup;
        if (undo)
            for (hlist_node* m = step->list.first; m != n; m = m->next)
                WARN_ON_ONCE(((cpuhp_multi_cb)undo)(cpu, m));
        return ret;
    }
    return 0;
}

int hotplug_call_issue(unsigned cpu, int state, bool bringup, hlist_node* node) {
    hotplug_state_step* step = &hotplug_states[state];
    if (!(bringup ? step->startup : step->teardown)) return 0;
    int ret;
    // Callbacks of these states run with interrupts off, so they must not sleep.
    if (state >= 84 && state <= 141) {
        unsigned long flags;
        local_irq_save(flags);
        ret = hotplug_callback_invoke(cpu, state, bringup, node);
        local_irq_restore(flags);
        WARN_ON_ONCE(ret);
    } else {
        ret = hotplug_callback_invoke(cpu, state, bringup, node);
    }
    // A tear-down has no way to report failure to the remover, so an error from one halts the
    // kernel.
    BUG_ON(ret && !bringup);
    return ret;
}

// Expects the first state of one of the two dynamic ranges and returns the first unnamed slot, the
// upper end included.
int reserve_dynamic(int state) {
    int lo = state, hi = state == CPUHP_BP_PREPARE_DYN ? CPUHP_BP_PREPARE_DYN_END : CPUHP_AP_ONLINE_DYN_END;
    for (int i = lo; i <= hi; i++)
        if (!hotplug_states[i].name) return i;
    WARN(1, "No more dynamic states available for CPU hotplug\n");
    return -ENOSPC;
}

}  // namespace

const char* cpuhp_state_name(int state) {
    return state >= 0 && state < CPUHP_STATES ? hotplug_states[state].name : nullptr;
}

// Returns the slot chosen for a dynamic state, which the caller needs for removing it later, but 0
// for a fixed one. A fixed state already taken gives -EBUSY.
int __cpuhp_setup_state(int state, const char* name, bool invoke, int (*startup)(unsigned int),
                        int (*teardown)(unsigned int), bool multi_instance) {
    if (state < 1 || state > CPUHP_ONLINE - 1 || !name) return -EINVAL;
    mutex_lock(&hotplug_states_mutex);
    bool dynamic = state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN;
    int ret = 0;
    if (dynamic) {
        state = reserve_dynamic(state);
        if (state < 0) {
            mutex_unlock(&hotplug_states_mutex);
            return state;
        }
    }
    hotplug_state_step* step = &hotplug_states[state];
    if (step->name) {
        mutex_unlock(&hotplug_states_mutex);
        return -EBUSY;
    }
    step->name = name;
    step->startup = (void*)startup;
    step->teardown = (void*)teardown;
    step->multi_instance = multi_instance;
    step->list.first = nullptr;
    // A new multi-instance state has an empty list, so its start-up runs for no instance here;
    // __cpuhp_state_add_instance does that.
    if (invoke && startup && hotplug_cpu_state.state >= state) {
        ret = hotplug_call_issue(0, state, true, nullptr);
        if (ret) {
            // Frees the slot again, so a failed start-up leaves nothing registered.
            memset(step, 0, sizeof(*step));
            mutex_unlock(&hotplug_states_mutex);
            return ret;
        }
    }
    mutex_unlock(&hotplug_states_mutex);
    return dynamic ? state : 0;
}

int __cpuhp_remove_state(int state, bool invoke) {
    if (state < 1 || state > CPUHP_ONLINE - 1) return -EINVAL;
    mutex_lock(&hotplug_states_mutex);
    hotplug_state_step* step = &hotplug_states[state];
    // With instances left, the tear-down is skipped and a warning printed instead.
    if (step->multi_instance && step->list.first) {
        _printk(KERN_WARNING "Error: Removing state %d which has instances left.\n", state);
    } else if (invoke && step->teardown && hotplug_cpu_state.state >= state) {
        hotplug_call_issue(0, state, false, nullptr);
    }
    memset(step, 0, sizeof(*step));
    mutex_unlock(&hotplug_states_mutex);
    return 0;
}

// The state must have been set up as multi-instance. The node is linked after its start-up
// succeeds, so after an error the caller still owns an unlinked node.
int __cpuhp_state_add_instance(int state, hlist_node* node, bool invoke) {
    hotplug_state_step* step = &hotplug_states[state];
    if (!step->multi_instance) return -EINVAL;
    mutex_lock(&hotplug_states_mutex);
    if (invoke && step->startup && hotplug_cpu_state.state >= state) {
        int ret = hotplug_call_issue(0, state, true, node);
        if (ret) {
            mutex_unlock(&hotplug_states_mutex);
            return ret;
        }
    }
    hlist_add_head(node, &step->list);
    mutex_unlock(&hotplug_states_mutex);
    return 0;
}

int __cpuhp_state_remove_instance(int state, hlist_node* node, bool invoke) {
    hotplug_state_step* step = &hotplug_states[state];
    if (!step->multi_instance) return -EINVAL;
    mutex_lock(&hotplug_states_mutex);
    // Torn down while still linked; a tear-down that fails never gets as far as hlist_del.
    if (invoke && step->teardown && hotplug_cpu_state.state >= state) hotplug_call_issue(0, state, false, node);
    hlist_del(node);
    mutex_unlock(&hotplug_states_mutex);
    return 0;
}

// Runs no callbacks. Before this the recorded state is 0, so registering just stores the
// callbacks; afterwards it also runs the start-up when asked.
void hotplug_boot_cpu_online() {
    unsigned long flags;
    local_irq_save(flags);
    hotplug_cpu_state.state = hotplug_cpu_state.target = CPUHP_ONLINE;
    local_irq_restore(flags);
}

// ---- mitigation settings ----

int mitigation_mode = 1;
int mitigation_smt = 1;
namespace {
bool attack_vectors[4] = {true, true, false, false};

int mitigations_setup(char* arg) {
    // Matched by prefix in this order, so "auto,nosmt" must stand before "auto", which would
    // otherwise match it.
    static const struct {
        const char* name;
        int mode;
    } options[] = {{"auto,nosmt", 2}, {"auto", 1}, {"off", 0}};
    if (!arg || !*arg) return 0;
    size_t matched = 0;
    bool found = false;
    for (auto& o : options) {
        size_t n = strlen(o.name);
        if (!strncmp(arg, o.name, n)) {
            mitigation_mode = o.mode;
            matched = n;
            found = true;
            break;
        }
    }
    if (found && mitigation_mode == 0) {
        mitigation_smt = 0;
        for (bool& v : attack_vectors) v = false;
    }
    if (found && mitigation_mode == 2) mitigation_smt = 2;
    // Text left over after a match is reported, yet the match counts: "auto,x" matches 4
    // characters, sets mode 1 and prints the message. An unknown word leaves the defaults.
    if (!found || arg[matched])
        _printk(KERN_CRIT "Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_param("mitigations", mitigations_setup);
}  // namespace

// A number outside 0 to 3 warns once and counts as not mitigated.
bool attack_vector_is_mitigated(int vector) {
    if (vector < 0 || vector > 3) {
        WARN_ONCE(1, "Invalid attack vector %d\n", vector);
        return false;
    }
    return attack_vectors[vector];
}

cpumask cpu_online_mask_bits;
atomic_t num_online_cpus_count;

// Changes the count only when the mask bit really changes, so marking a processor online twice
// adds 1, not 2.
void cpu_online_mark(unsigned int cpu, bool online) {
    bool was = cpumask_test_cpu((int)cpu, &cpu_online_mask_bits);
    if (online && !was) {
        cpumask_set_cpu((int)cpu, &cpu_online_mask_bits);
        atomic_inc(&num_online_cpus_count);
    } else if (!online && was) {
        cpumask_clear_cpu((int)cpu, &cpu_online_mask_bits);
        atomic_dec(&num_online_cpus_count);
    }
}
