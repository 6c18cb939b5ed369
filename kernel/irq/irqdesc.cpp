// The interrupt descriptor table, dispatch and event accounting.
#include <orvex/irqflags.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/maple_tree.h>
#include <orvex/printk.h>
#include <orvex/init.h>
#include <orvex/rcupdate.h>
#include <orvex/sysfs.h>
#include <orvex/mutex.h>
#include <orvex/kobject.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/tick.h>
#include <orvex/timekeeping.h>

namespace {
// Keeps one descriptor per interrupt number in a maple tree and carries events from a number, or
// from a domain and hardware number, to the handlers of the line. Dispatch looks the descriptor up
// and calls its flow handler; irq_handle_event runs the action chain with the descriptor lock
// dropped. Run-time allocation and freeing change the table under sparse_irq_lock, which lookups
// do not take, so irq_desc_free_range can defer the final put through RCU. early_irq_init must set
// up the tree first; irq_sysfs_init later publishes the descriptors that already exist.
maple_tree sparse_irqs = {};
// One past the highest number that irq_desc_next searches. irq_desc_alloc_range raises it when
// needed, and irq_desc_free_range leaves it alone.
unsigned int nr_irqs_current = NR_IRQS;
// Handler-duration threshold in nanoseconds; 0 keeps the check off.
u64 duration_warn_ns;
}

extern "C" {
u64 kstat_irqs_total;
}

extern "C" unsigned int irq_total_count() { return nr_irqs_current; }

extern "C" irq_desc* irq_desc_lookup(unsigned int irq) { return (irq_desc*)mtree_load(&sparse_irqs, irq); }

// Returns the first descriptor at or after from, or null when none is left. The first test also
// keeps nr_irqs_current - 1 from wrapping when the bound is 0.
extern "C" irq_desc* irq_desc_next(unsigned int from) {
    if (from >= nr_irqs_current) return nullptr;
    u32 index = from;
    return (irq_desc*)mtree_find_from(&sparse_irqs, &index, nr_irqs_current - 1);
}

// With no descriptor left this returns the bound itself, so a loop can stop by comparing with
// irq_total_count().
extern "C" unsigned int irq_next_number(unsigned int from) {
    irq_desc* d = irq_desc_next(from);
    return d ? d->irq_data.irq : nr_irqs_current;
}

// Per-CPU and NMI lines report stats[0], other lines total_count; irq_count_event raises both. A
// number without a descriptor reports 0.
extern "C" unsigned int irq_event_count(unsigned int irq) {
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc || !desc->stats) return 0;
    if ((desc->settings & (IRQ_PER_CPU | IRQ_PERCPU_COOKIE)) || (desc->core_state & IRQS_NMI_LINE))
        return desc->stats[0];
    return desc->total_count;
}

extern "C" void irq_count_event(irq_desc* desc) {
    desc->stats[0]++;
    kstat_irqs_total++;
    desc->total_count++;
}

// ---- the descriptors in sysfs: /sys/kernel/irq/<n> ----

namespace {
DEFINE_MUTEX(sparse_irq_lock);  // the descriptor-table mutex
kobject* irq_kobj_base;

irq_desc* kobj_desc(kobject* k) { return container_of(k, irq_desc, kobj); }

ssize_t per_cpu_count_show(kobject* k, kobj_attribute*, char* buf) {
    irq_desc* d = kobj_desc(k);
    return sysfs_emit(buf, "%s%u\n", "", d->stats ? d->stats[0] : 0u);
}
// Returning 0 makes the file read as empty, not as an error, when the chip has no name.
ssize_t chip_name_show(kobject* k, kobj_attribute*, char* buf) {
    irq_chip* chip = kobj_desc(k)->irq_data.chip;
    return chip && chip->name ? sysfs_emit(buf, "%s\n", chip->name) : 0;
}
ssize_t hwirq_show(kobject* k, kobj_attribute*, char* buf) {
    irq_desc* d = kobj_desc(k);
    return d->irq_data.domain ? sysfs_emit(buf, "%lu\n", (unsigned long)d->irq_data.hwirq) : 0;
}
ssize_t type_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", (kobj_desc(k)->state & DATA_LEVEL) ? "level" : "edge");
}
ssize_t wakeup_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", (kobj_desc(k)->state & DATA_WAKEUP) ? "enabled" : "disabled");
}
ssize_t name_show(kobject* k, kobj_attribute*, char* buf) {
    irq_desc* d = kobj_desc(k);
    return d->name ? sysfs_emit(buf, "%s\n", d->name) : 0;
}
// Lists handler names in chain order, for example "twin,other" and a newline. The descriptor lock
// keeps the chain from changing during the walk. n is both the write offset and the result; it
// stays 0 without handlers, which also skips the newline.
ssize_t actions_show(kobject* k, kobj_attribute*, char* buf) {
    irq_desc* d = kobj_desc(k);
    ssize_t n = 0;
    unsigned long saved;
    raw_spin_lock_irqsave(&d->lock, saved);
    const char* sep = "";
    for (irq_action* a = d->action; a; a = a->next) {
        n += sysfs_emit_at(buf, (int)n, "%s%s", sep, a->name);
        sep = ",";
    }
    raw_spin_unlock_irqrestore(&d->lock, saved);
    if (n) n += sysfs_emit_at(buf, (int)n, "\n");
    return n;
}

kobj_attribute irq_attrs[] = {
    {{"per_cpu_count", 0444}, per_cpu_count_show, nullptr}, {{"chip_name", 0444}, chip_name_show, nullptr},
    {{"hwirq", 0444}, hwirq_show, nullptr},                 {{"type", 0444}, type_show, nullptr},
    {{"wakeup", 0444}, wakeup_show, nullptr},               {{"name", 0444}, name_show, nullptr},
    {{"actions", 0444}, actions_show, nullptr},
};
// A new entry in irq_attrs must be added here too, before the null pointer that ends the list.
sysfs_attribute* irq_attr_list[] = {&irq_attrs[0].attr, &irq_attrs[1].attr, &irq_attrs[2].attr, &irq_attrs[3].attr,
                                    &irq_attrs[4].attr, &irq_attrs[5].attr, &irq_attrs[6].attr, nullptr};
const sysfs_attr_group irq_attr_group = {.attrs = irq_attr_list};
const sysfs_attr_group* irq_attr_groups[] = {&irq_attr_group, nullptr};

// Runs when the last kobject reference is dropped. stats goes first, because its pointer lives
// inside the descriptor.
void irq_kobj_release(kobject* k) {
    irq_desc* d = kobj_desc(k);
    kfree(d->stats);
    kfree(d);
}

const kobj_type irq_kobj_type = {
    .release = irq_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = irq_attr_groups,
};

// Until irq_sysfs_init has created the parent directory, descriptors are skipped here and picked
// up by its walk. IRQS_IN_SYSFS is set only after a successful add, so the freeing paths call
// kobject_del just for kobjects that were added.
void irq_sysfs_add(unsigned int irq, irq_desc* desc) {
    if (!irq_kobj_base) return;
    if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
        printk(KERN_WARNING "Failed to add kobject for irq %d\n", irq);
    else
        desc->core_state |= IRQS_IN_SYSFS;
}
}  // namespace

extern "C" int irq_sysfs_init() {
    // Held from creating the parent until the walk ends, so that a concurrent allocation cannot
    // add a descriptor which the walk would then add again.
    mutex_guard g(&sparse_irq_lock);
    irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
    if (!irq_kobj_base) return -ENOMEM;
    for (irq_desc* d = irq_desc_next(0); d; d = irq_desc_next(d->irq_data.irq + 1))
        irq_sysfs_add(d->irq_data.irq, d);
    return 0;
}
postcore_initcall(irq_sysfs_init);  // after the kernel directory (core level)

// Returns a descriptor that is not in the table yet, or null with nothing left allocated. kzalloc
// leaves the counters, refs and action chain at zero, and kobject_init gives the one reference
// that the freeing paths later put.
static irq_desc* irq_desc_create(unsigned int irq, u32 data_flags, module* owner) {
    auto* desc = (irq_desc*)kzalloc(sizeof(irq_desc), GFP_KERNEL);
    if (!desc) return nullptr;
    desc->stats = (u32*)kzalloc(sizeof(u32), GFP_KERNEL);
    if (!desc->stats) {
        // The kobject is not initialised at this point, so a plain kfree is enough; after
        // kobject_init the memory must go through kobject_put.
        kfree(desc);
        return nullptr;
    }
    mutex_init(&desc->request_lock);
    init_waitqueue_head(&desc->wait_for_threads);
    desc->irq_data.common = desc;
    desc->irq_data.irq = irq;
    // With a placeholder chip in place, irq_desc_lock_get can read chip->bus_lock without testing
    // chip for null.
    desc->irq_data.chip = &irq_chip_none;
    desc->settings = (desc->settings & 0xffe040f0u) | IRQ_NOREQUEST;
    // An event that arrives before a flow handler is set gets reported and counted instead of
    // calling through a null pointer.
    desc->handle_irq = irq_flow_bad;
    // The line starts out disabled once, in step with the DATA_DISABLED and DATA_MASKED bits set
    // below.
    desc->depth = 1;
    desc->owner = owner;
    desc->state |= DATA_DISABLED | DATA_MASKED | data_flags;
    kobject_init(&desc->kobj, &irq_kobj_type);
    return desc;
}

// A descriptor no reader has seen: its kobject's release frees it.
static void irq_desc_destroy(irq_desc* desc) { kobject_put(&desc->kobj); }

static void irq_desc_free_rcu(rcu_head* h) { kobject_put(&container_of(h, irq_desc, rcu)->kobj); }

static void irq_desc_insert(unsigned int irq, irq_desc* desc) {
    WARN_ON(mtree_insert(&sparse_irqs, irq, desc, GFP_KERNEL) != 0);
    irq_sysfs_add(irq, desc);
}

// Reserves count consecutive numbers and returns the first, or a negative errno. With irq >= 0 the
// range must start exactly there; otherwise the first large enough gap at or after from is used.
// With irq = -1, from = 16, count = 4 and only 16 and 17 taken, the result is 18.
extern "C" int irq_desc_alloc_range(int irq, unsigned int from, unsigned int count, int, module* owner,
                                    const void* affinity) {
    if (!count) return -EINVAL;
    if (irq >= 0 && from > (unsigned int)irq) return -EINVAL;
    unsigned int start = irq >= 0 ? (unsigned int)irq : from;
    mutex_guard g(&sparse_irq_lock);
    MA_STATE(mas, &sparse_irqs, 0, 0);
    if (mtree_cursor_find_gap(&mas, start, 0x7fffffff, count) != 0) return irq >= 0 ? -EEXIST : -ENOSPC;
    start = mas.index;
    // The search may settle on a later gap: asking for 5 while only 5 is taken finds 6, which is
    // refused.
    if (irq >= 0 && start != (unsigned int)irq) return -EEXIST;
    if (start + count > nr_irqs_current) {
        // Numbers must fit a positive int. A start of 0x7ffffffe with count 2 gives 0x80000000,
        // which is negative as an int.
        if ((int)(start + count) < 0) return -ENOMEM;
        nr_irqs_current = start + count;
        irq_proc_widen_numbers();
    }
    struct affinity_entry {
        unsigned long mask;
        unsigned long managed;
    };
    auto* aff = (const affinity_entry*)affinity;
    // Every entry needs bit 0 of its mask set; one that lacks it refuses the whole range before
    // any descriptor is created.
    if (aff)
        for (unsigned int i = 0; i < count; i++)
            if (!(aff[i].mask & 1)) return -EINVAL;
    for (unsigned int i = 0; i < count; i++) {
        u32 flags = 0;
        if (aff) flags = DATA_AFFINITY_SET | (aff[i].managed ? DATA_MANAGED | DATA_MANAGED_DOWN : 0);
        irq_desc* desc = irq_desc_create(start + i, flags, owner);
        if (!desc) {
            // Undoes the earlier slots backwards: a failure at i = 2 removes start + 1 and then
            // start. Slot i itself was not inserted.
            while (i--) {
                irq_desc* d = (irq_desc*)mtree_erase(&sparse_irqs, start + i);
                if (d->core_state & IRQS_IN_SYSFS) kobject_del(&d->kobj);
                irq_desc_destroy(d);
            }
            return -ENOMEM;
        }
        irq_desc_insert(start + i, desc);
    }
    return (int)start;
}

// Freed in stages: out of the table and sysfs now, then the table's
// reference; the last reference waits a grace period for lock-free
// readers, then the kobject's release frees the record.
extern "C" void irq_desc_free_range(unsigned int from, unsigned int count) {
    if (from >= nr_irqs_current || from + count > nr_irqs_current) return;
    mutex_guard g(&sparse_irq_lock);
    for (unsigned int i = 0; i < count; i++) {
        irq_desc* desc = (irq_desc*)mtree_erase(&sparse_irqs, from + i);
        // Numbers without a descriptor are allowed in the range and skipped.
        if (!desc) continue;
        if (desc->core_state & IRQS_IN_SYSFS) {
            kobject_del(&desc->kobj);
            desc->core_state &= ~IRQS_IN_SYSFS;
        }
        irq_proc_unregister(from + i, desc);
        // refs starts at zero, so zero means no further holder and the put is queued for after the
        // grace period. Otherwise one count is dropped and no callback is queued here.
        if (atomic_read(&desc->refs) == 0)
            call_rcu(&desc->rcu, irq_desc_free_rcu);
        else
            atomic_dec(&desc->refs);
    }
}

// Returns the descriptor locked, or null with no lock held. Bit 0 of check turns on the per-CPU
// test and bit 1 gives the wanted answer: 1 accepts lines without IRQ_PERCPU_COOKIE, 3 accepts
// lines with it, and 0 accepts both.
extern "C" irq_desc* irq_desc_lock_get(unsigned int irq, unsigned long* saved, bool bus, unsigned int check) {
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc) return nullptr;
    if ((check & 1) && !!(desc->settings & IRQ_PERCPU_COOKIE) != !!(check & 2)) return nullptr;
    if (bus && desc->irq_data.chip->bus_lock) desc->irq_data.chip->bus_lock(&desc->irq_data);
    raw_spin_lock_irqsave(&desc->lock, *saved);
    return desc;
}

// Undoes irq_desc_lock_get in reverse order, spinlock before bus lock. The caller must pass the
// same bus value and the saved flags from that call.
extern "C" void irq_desc_lock_put(irq_desc* desc, unsigned long saved, bool bus) {
    raw_spin_unlock_irqrestore(&desc->lock, saved);
    if (bus && desc->irq_data.chip->bus_sync_unlock) desc->irq_data.chip->bus_sync_unlock(&desc->irq_data);
}

extern "C" int irq_dispatch_desc(irq_desc* desc) {
    // The lookups pass their result straight in, so an unmapped number ends here as -EINVAL.
    if (!desc) return -EINVAL;
    // Some lines may be handled only in hard interrupt context; elsewhere the event is refused
    // before the flow handler runs.
    if (!in_hardirq() && (desc->state & DATA_HARDIRQ_ONLY)) {
        WARN_ON_ONCE(1);
        return -1;
    }
    desc->handle_irq(desc);
    return 0;
}

extern "C" int irq_dispatch_number(unsigned int irq) { return irq_dispatch_desc(irq_desc_lookup(irq)); }

extern "C" int generic_handle_irq_safe(unsigned int irq) {
    // Keeps interrupts off for the whole dispatch, so callers need not have disabled them.
    irq_save_guard g;
    return irq_dispatch_number(irq);
}

extern "C" int generic_handle_domain_irq(irq_domain* domain, unsigned int hwirq) {
    return irq_dispatch_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

extern "C" int irq_dispatch_domain_nmi(irq_domain* domain, unsigned int hwirq) {
    // A call from outside NMI context warns but is still dispatched.
    WARN_ON_ONCE(!in_nmi());
    return irq_dispatch_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

// Calls every action on the line, even after one has claimed the event, because several devices
// may share it. The results are ORed into one value for the caller.
extern "C" irqreturn_t irq_run_actions(irq_desc* desc) {
    irqreturn_t combined = IRQ_UNCLAIMED;
    unsigned int irq = desc->irq_data.irq;
    for (irq_action* a = desc->action; a; a = a->next) {
        // The clock is read only when a threshold is set, so the check costs little while it is
        // off.
        u64 start = duration_warn_ns ? sched_clock() : 0;
        irqreturn_t r = a->handler((int)irq, a->cookie);
        if (duration_warn_ns) {
            u64 took = sched_clock() - start;
            static DEFINE_RATELIMIT_STATE(duration_rs, 5000, 10);
            if (took > duration_warn_ns && ___ratelimit(&duration_rs, "irqhandler_duration_check"))
                printk(KERN_WARNING "[CPU%u] long duration of IRQ[%u:%ps], took: %llu us\n", 0u, irq,
                       (void*)a->handler, took / 1000);
        }
        // Handlers must return with interrupts still off. One that enabled them is named in a
        // warning, and they are disabled again before the next handler runs.
        if (!irqs_disabled()) {
            WARN_ONCE(1, "irq %u handler %pS enabled interrupts\n", irq, (void*)a->handler);
            local_irq_disable();
        }
        if (r == IRQ_WAKE_THREAD) {
            // Without a thread function there is nothing to wake. The fetch-or returns the old
            // flags, so the message is printed just the first time for each action.
            if (a->thread_fn)
                irq_wake_thread_for(desc, a);
            else if (!(__atomic_fetch_or(&a->thread_flags, THREAD_WARNED, __ATOMIC_RELAXED) & THREAD_WARNED))
                printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
                       (int)irq, a->name);
        }
        combined |= r;
    }
    irq_entropy_add((int)irq);
    return combined;
}

// Enter with desc->lock held; it is held again on return. DATA_IN_PROGRESS marks the time in
// between, when the handlers run without the lock.
extern "C" irqreturn_t irq_handle_event(irq_desc* desc) {
    // Cleared before the handlers run, so that a pending mark set while they run survives this
    // call.
    desc->core_state &= ~IRQS_PENDING;
    desc->state |= DATA_IN_PROGRESS;
    raw_spin_unlock(&desc->lock);
    irqreturn_t r = irq_run_actions(desc);
    if (!(desc->settings & IRQ_NO_SPURIOUS_CHECK)) spurious_note_result(desc, r);
    raw_spin_lock(&desc->lock);
    desc->state &= ~DATA_IN_PROGRESS;
    return r;
}

extern "C" void irq_wake_thread_for(irq_desc* desc, irq_action* action) {
    task_struct* t = action->thread;
    if (!t || (t->process_flags & PF_EXITING)) return;
    // If THREAD_RUN was already set, an earlier wake-up is still outstanding and this event joins
    // it, without raising active_threads a second time.
    if (__atomic_fetch_or(&action->thread_flags, THREAD_RUN, __ATOMIC_RELAXED) & THREAD_RUN) return;
    // The mask and the count are recorded before the wake-up, so the thread finds both in place
    // when it starts.
    desc->oneshot_pending |= action->thread_mask;
    atomic_inc(&desc->active_threads);
    wake_up_process(t);
}

extern "C" void print_irq_desc(unsigned int irq, irq_desc* desc) {
    static DEFINE_RATELIMIT_STATE(rs, 5000, 5);
    if (!___ratelimit(&rs, "print_irq_desc")) return;
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", (int)irq, desc, (int)desc->depth,
           (int)desc->recent_count, (int)desc->unhandled_count);
    printk("->handle_irq():  %p, %pS\n", (void*)desc->handle_irq, (void*)desc->handle_irq);
    printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
    printk("->action(): %p\n", desc->action);
    if (desc->action) printk("->action->handler(): %p, %pS\n", (void*)desc->action->handler, (void*)desc->action->handler);
    static const struct {
        bool core;
        u32 bit;
        const char* name;
    } bits[] = {{false, IRQ_LEVEL, "IRQ_LEVEL"},         {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
                {false, IRQ_NOPROBE, "IRQ_NOPROBE"},     {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
                {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},   {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
                {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
                {true, IRQS_WAITING, "IRQS_WAITING"},    {true, IRQS_PENDING, "IRQS_PENDING"}};
    // The core flag picks the word to test: IRQS_ bits are looked up in core_state and IRQ_ bits
    // in settings.
    for (auto& b : bits)
        if ((b.core ? desc->core_state : desc->settings) & b.bit) printk("%14s set\n", b.name);
}

// The flow handler of a line that has no other one yet. The number is printed in hexadecimal, so
// irq 26 appears as vector 1a.
extern "C" void irq_flow_bad(irq_desc* desc) {
    unsigned int irq = desc->irq_data.irq;
    print_irq_desc(irq, desc);
    irq_count_event(desc);
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", irq);
}

extern "C" void early_irq_init() {
    // Must come before the first insert. Range allocation makes the tree track gaps, which
    // irq_desc_alloc_range searches, and RCU mode supports lookups that run during changes.
    mt_init_flags(&sparse_irqs, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU | MT_FLAGS_LOCK_EXTERN);
    unsigned int legacy = NR_IRQS_LEGACY;
    printk(KERN_INFO "NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, (int)nr_irqs_current,
           (int)legacy);
    if ((int)nr_irqs_current < 0) {
        WARN_ON(1);
        nr_irqs_current = 0x7fffffff;
    }
    // The bound has to cover the legacy numbers, or irq_desc_next would stop short of them.
    if (legacy > nr_irqs_current) nr_irqs_current = legacy;
    for (unsigned int i = 0; i < legacy; i++) {
        irq_desc* desc = irq_desc_create(i, 0, nullptr);
        BUG_ON(!desc);
        irq_desc_insert(i, desc);
    }
    irq_proc_widen_numbers();
}

// The threshold is kept in 64 bits: a large microsecond value times 1000
// does not fit a 32-bit product.
extern "C" int irqhandler_duration_warn_setup(const char* value) {
    unsigned long long us;
    int ret = kstrtoull(value, 0, &us);
    if (ret) {
        printk(KERN_ERR "Unable to parse irqhandler.duration_warn_us setting: ret=%d\n", ret);
        return 1;
    }
    if (!us) {
        printk(KERN_ERR "Invalid irqhandler.duration_warn_us setting, must be > 0\n");
        return 1;
    }
    duration_warn_ns = us * 1000;
    return 1;
}

u64 irqhandler_duration_threshold() { return duration_warn_ns; }
