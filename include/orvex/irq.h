// Interrupt descriptors, the chip-level view of a line, controller chips,
// flow handlers and installed handlers.
#pragma once

#include <orvex/kobject.h>
#include <orvex/rcupdate.h>

#include <orvex/atomic.h>
#include <orvex/compiler.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>
#include <orvex/types.h>

#define NR_IRQS 512
#define NR_IRQS_LEGACY 16
// At 0x80000000 the value lies far above NR_IRQS (512), so it cannot equal a number below that
// limit. Held in an int, as irq_handler_t receives its number, it turns negative.
#define IRQ_NOTCONNECTED 0x80000000u

// The two non-zero results are separate bits, so the answers of several handlers on one line can
// be ORed together: one that claims and one that wakes a thread give 1 | 2 = 3.
enum irqreturn { IRQ_UNCLAIMED = 0, IRQ_CLAIMED = 1, IRQ_WAKE_THREAD = 2 };
// A plain int rather than the enum, because C++ does not convert an ORed result such as 3 back to
// an enum without a cast.
typedef int irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void* cookie);

// Trigger types.
#define IRQ_TYPE_NONE 0
#define IRQ_TYPE_EDGE_RISING 1
#define IRQ_TYPE_EDGE_FALLING 2
#define IRQ_TYPE_EDGE_BOTH 3
#define IRQ_TYPE_LEVEL_HIGH 4
#define IRQ_TYPE_LEVEL_LOW 8
// Covers both level types (4 | 8), so type & IRQ_TYPE_LEVEL_MASK is non-zero for a level trigger
// and zero for the edge types 1 to 3.
#define IRQ_TYPE_LEVEL_MASK 0xc
#define IRQ_TYPE_SENSE_MASK 0xf

// Data-state bits.
#define DATA_ACTIVATED 0x200
#define DATA_PINNED 0x400
#define DATA_PER_CPU 0x800
#define DATA_AFFINITY_SET 0x1000
#define DATA_LEVEL 0x2000
#define DATA_WAKEUP 0x4000
#define DATA_DISABLED 0x10000
#define DATA_MASKED 0x20000
#define DATA_IN_PROGRESS 0x40000
#define DATA_WAKEUP_ARMED 0x80000
#define DATA_MANAGED 0x200000
#define DATA_STARTED 0x400000
#define DATA_MANAGED_DOWN 0x800000
#define DATA_TRIGGER_SET 0x2000000
#define DATA_HARDIRQ_ONLY 0x8000000
#define DATA_RESEND_IF_BUSY 0x40000000

// Settings bits.
#define IRQ_LEVEL 0x100
// Per-CPU has a different bit in each group: 0x200 here, 0x800 as DATA_PER_CPU and 0x400 as
// IRQ_REQ_PER_CPU. Bits must therefore be translated one by one, not copied between words; this
// one passed as a request flag would read as IRQ_REQ_TIMER.
#define IRQ_PER_CPU 0x200
#define IRQ_NOPROBE 0x400
#define IRQ_NOREQUEST 0x800
#define IRQ_NOAUTOEN 0x1000
#define IRQ_PINNED 0x2000
#define IRQ_THREAD_NESTED 0x8000
#define IRQ_NOTHREAD 0x10000
#define IRQ_PERCPU_COOKIE 0x20000
#define IRQ_POLLED 0x40000
#define IRQ_DISABLE_NOW 0x80000
#define IRQ_HIDDEN 0x100000
#define IRQ_NO_SPURIOUS_CHECK 0x200000
#define IRQ_PROC_LISTED 0x400000
// Holds the trigger-type bits (0xf) and the settings from IRQ_LEVEL to IRQ_HIDDEN.
// IRQ_NO_SPURIOUS_CHECK (0x200000) and IRQ_PROC_LISTED (0x400000) fall outside it. A new settings
// bit is not covered until it is added here as well.
#define IRQ_MODIFY_MASK 0x001fbf0fu

// Core-state bits.
#define IRQS_AUTODETECT 0x1
#define IRQS_SPURIOUS_OFF 0x2
#define IRQS_POLLING 0x8
#define IRQS_ONESHOT_LINE 0x20
#define IRQS_REPLAY 0x40
#define IRQS_WAITING 0x80
#define IRQS_PENDING 0x200
#define IRQS_ASLEEP 0x800
#define IRQS_NMI_LINE 0x2000
#define IRQS_IN_SYSFS 0x4000

// Request flags.
#define IRQ_REQ_SHARED 0x80
#define IRQ_REQ_PROBE_SHARED 0x100
#define IRQ_REQ_TIMER 0x200
#define IRQ_REQ_PER_CPU 0x400
#define IRQ_REQ_NO_BALANCE 0x800
#define IRQ_REQ_POLL 0x1000
#define IRQ_REQ_ONESHOT 0x2000
#define IRQ_REQ_NO_SUSPEND 0x4000
#define IRQ_REQ_NO_THREAD 0x10000
#define IRQ_REQ_COND_SUSPEND 0x40000
#define IRQ_REQ_NO_AUTOEN 0x80000
#define IRQ_REQ_NO_DEBUG 0x100000
#define IRQ_REQ_COND_ONESHOT 0x200000

// Action thread bits.
#define THREAD_RUN 0x01
#define THREAD_WARNED 0x02
#define THREAD_BOUND 0x04
#define THREAD_FORCED 0x08
#define THREAD_READY 0x10

// Chip flags.
#define CHIP_TYPE_MASKED 0x001
#define CHIP_NO_SET_WAKE 0x010
#define CHIP_ONESHOT_SAFE 0x020
#define CHIP_EOI_THREADED 0x040
#define CHIP_NMI_CAPABLE 0x100

struct irq_desc;
struct irq_chip;
struct irq_domain;
struct task_struct;
struct module;
struct seq_file;

// The view of a line that chip callbacks receive. They reach the descriptor through common, which
// the irqd_ helpers follow without a null check, so it must be set before any of them is used.
struct irq_data {
    u32 mask;
    u32 irq;
    // The line's number within its domain, a separate number space from irq. Two domains may use
    // the same hwirq, so it identifies a line only together with domain.
    u32 hwirq;
    irq_desc* common;
    irq_chip* chip;
    irq_domain* domain;
    void* chip_data;
};

// Lines refer to their chip by pointer and may share one, so changing a callback or flag here
// affects every line that points to it. What belongs to a single line goes in irq_data::chip_data.
struct irq_chip {
    const char* name;
    // The result is unsigned, so a negative error code would show up as a large positive number
    // and a test for less than zero would never be true.
    unsigned int (*startup)(irq_data* d);
    void (*shutdown)(irq_data* d);
    void (*enable)(irq_data* d);
    void (*disable)(irq_data* d);
    void (*ack)(irq_data* d);
    void (*mask)(irq_data* d);
    void (*mask_ack)(irq_data* d);
    void (*unmask)(irq_data* d);
    void (*eoi)(irq_data* d);
    int (*retrigger)(irq_data* d);
    int (*set_type)(irq_data* d, unsigned int type);
    int (*set_wake)(irq_data* d, unsigned int on);
    void (*bus_lock)(irq_data* d);
    void (*bus_sync_unlock)(irq_data* d);
    void (*print_chip)(irq_data* d, seq_file* p);
    int (*request_resources)(irq_data* d);
    void (*release_resources)(irq_data* d);
    int (*get_state)(irq_data* d, int which, bool* state);
    int (*set_state)(irq_data* d, int which, bool state);
    int (*nmi_setup)(irq_data* d);
    void (*nmi_teardown)(irq_data* d);
    unsigned long flags;
};

// One installed handler. Actions of the same line are chained through next, starting at
// irq_desc::action; cookie is passed back to the handler and tells apart actions that share a
// line.
struct irq_action {
    irq_handler_t handler;
    void* cookie;
    const unsigned long* cpu_mask;
    irq_action* next;
    irq_handler_t thread_fn;
    task_struct* thread;
    irq_action* secondary;
    u32 irq;
    u32 flags;
    unsigned long thread_flags;
    u32 thread_mask;
    const char* name;
    void* proc_dir;
};

// A flow handler takes the whole descriptor and returns nothing, whereas an irq_handler_t takes a
// number and a cookie and reports whether it claimed the interrupt.
typedef void (*irq_flow_handler_t)(irq_desc* desc);

struct irq_desc {
    raw_spinlock_t lock;  // no storage outside lock-debugging builds
    u32 state;
    void* handler_data;
    void* msi;
    irq_data irq_data;
    u32* stats;
    irq_flow_handler_t handle_irq;
    irq_action* action;
    u32 settings;
    u32 core_state;
    u32 depth;
    u32 wake_depth;
    u32 total_count;
    u32 last_unhandled;
    u32 recent_count;
    u32 unhandled_count;
    atomic_t threads_handled;
    s32 threads_handled_last;
    const unsigned long* enabled_cpus;
    u32 oneshot_pending;
    atomic_t active_threads;
    waitqueue_head wait_for_threads;
    void* proc_dir;
    atomic_t refs;
    // A mutex can sleep, so it must not be taken in interrupt context or while the raw spinlock
    // above is held. When both are needed, this one comes first.
    mutex request_lock;
    module* owner;
    const char* name;
    rcu_head rcu;      // the grace period before the kobject goes
    // Embedded rather than pointed to, so the descriptor's memory has to outlive the last kobject
    // reference.
    kobject kobj;      // /sys/kernel/irq/<n>
};

extern "C" {
// Interrupts taken on this processor, for /proc/stat.
extern u64 kstat_irqs_total;

unsigned int irq_total_count();
irq_desc* irq_desc_lookup(unsigned int irq);
irq_desc* irq_desc_next(unsigned int from);
unsigned int irq_next_number(unsigned int from);
unsigned int irq_event_count(unsigned int irq);
int irq_desc_alloc_range(int irq, unsigned int from, unsigned int count, int node, module* owner,
                         const void* affinity);
void irq_desc_free_range(unsigned int from, unsigned int count);
irq_desc* irq_desc_lock_get(unsigned int irq, unsigned long* saved, bool bus, unsigned int check);
void irq_desc_lock_put(irq_desc* desc, unsigned long saved, bool bus);
int irq_dispatch_number(unsigned int irq);
int irq_dispatch_desc(irq_desc* desc);
int generic_handle_irq_safe(unsigned int irq);
// Takes the domain's own hwirq, not the system-wide number that irq_dispatch_number expects. Both
// are unsigned int, so the compiler does not catch a mix-up.
int generic_handle_domain_irq(irq_domain* domain, unsigned int hwirq);
int irq_dispatch_domain_nmi(irq_domain* domain, unsigned int hwirq);
irqreturn_t irq_handle_event(irq_desc* desc);
irqreturn_t irq_run_actions(irq_desc* desc);
void irq_wake_thread_for(irq_desc* desc, irq_action* action);
void irq_flow_bad(irq_desc* desc);
void irq_count_event(irq_desc* desc);
void print_irq_desc(unsigned int irq, irq_desc* desc);
void early_irq_init();
int irq_sysfs_init();
int irqhandler_duration_warn_setup(const char* value);

// Chips and flow handlers.
extern irq_chip irq_chip_none;
extern irq_chip irq_chip_dummy;
extern irq_action irq_chained_action;
// Has the signature of the ack member of irq_chip, so it can fill that slot directly.
void irq_chip_ack_bad(irq_data* d);
int irq_chip_install(unsigned int irq, irq_chip* chip);
int irq_handler_data_set(unsigned int irq, void* data);
int irq_set_chip_data(unsigned int irq, void* data);
int irq_change_trigger_type(unsigned int irq, unsigned int type);
irq_data* irq_data_of_irq(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clear, unsigned long set);
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handle,
                                   const char* name);
void irq_install_chained_handler_data(unsigned int irq, irq_flow_handler_t handle, void* data);
void irq_flow_install(unsigned int irq, irq_flow_handler_t handle, int chained, const char* name);
int irq_line_startup(irq_desc* desc, bool resend, bool force);
int irq_line_activate(irq_desc* desc);
int irq_line_activate_startup(irq_desc* desc, bool resend);
void irq_line_shutdown(irq_desc* desc);
void irq_line_shutdown_deactivate(irq_desc* desc);
void irq_line_enable(irq_desc* desc);
void irq_line_disable(irq_desc* desc);
void irq_line_disable_now(irq_desc* desc, bool mask);
void irq_line_mask(irq_desc* desc);
void irq_line_unmask(irq_desc* desc);
void irq_line_mask_ack(irq_desc* desc);
void irq_line_unmask_threaded(irq_desc* desc);
void irq_line_percpu_enable(irq_desc* desc, unsigned int cpu);
int irq_trigger_apply(irq_desc* desc, unsigned long type);
int irq_resend_check(irq_desc* desc, bool inject);
void irq_trigger_record(irq_data* d, unsigned int type);
void irq_shutdown_all_started();
void kexec_irqs_shutdown();
// Like handle_simple_irq and irq_flow_bad, it fits irq_flow_handler_t and can be given as the
// handle argument of irq_flow_install.
void irq_flow_level(irq_desc* desc);
void handle_simple_irq(irq_desc* desc);

// Installing handlers.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char* name, void* cookie);
int irq_request_any_context(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char* name, void* cookie);
// On a shared line the number alone does not single out an action, so cookie must be the value
// given when the handler was requested.
const void* free_irq(unsigned int irq, void* cookie);
// Per-CPU-cookie lines: an action for the processors in cpu_mask.
int irq_request_percpu(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* cookie,
                       const unsigned long* cpu_mask);
const void* irq_free_percpu(unsigned int irq, void* cookie);
void synchronize_irq(unsigned int irq);
int irq_disable_nowait(unsigned int irq);
void irq_disable_and_wait(unsigned int irq);
void enable_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
void irq_wake_thread_by_cookie(unsigned int irq, void* cookie);
int irq_set_line_state(unsigned int irq, int which, bool value);
int irq_chip_get_state(irq_data* d, int which, bool* state);
irqreturn_t irq_default_primary(int irq, void* cookie);
irqreturn_t irq_nested_primary(int irq, void* cookie);
irqreturn_t irq_forced_secondary(int irq, void* cookie);
int irq_request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                    void* cookie);
const void* irq_free_nmi(unsigned int irq, void* cookie);

// Spurious-interrupt detection.
void spurious_note_result(irq_desc* desc, irqreturn_t result);
bool spurious_try_line(irq_desc* desc, bool force);
void spurious_report(irq_desc* desc, irqreturn_t result);
bool irq_poll_active(irq_desc* desc);
extern bool spurious_check_off;
extern int spurious_fixup_mode;
extern bool force_irqthreads;

// /proc reports.
void irq_proc_update_listed(irq_desc* desc);
void irq_proc_widen_numbers();
void irq_proc_widen_chip(const irq_chip* chip);
struct seq_buf;
void irq_proc_interrupts_show(seq_buf* s);
struct proc_dir_entry;
extern proc_dir_entry* irq_proc_root;
int irq_proc_init();
void irq_proc_register(unsigned int irq, irq_desc* desc);
void irq_proc_unregister(unsigned int irq, irq_desc* desc);
void irq_proc_register_handler(unsigned int irq, irq_action* action);
void irq_proc_unregister_handler(unsigned int irq, irq_action* action);

// Device-managed handlers, freed with the device's resources.
struct device;
int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long flags, const char* name, void* cookie);
int devm_irq_request_any_context(device* dev, unsigned int irq, irq_handler_t handler, unsigned long flags,
                                 const char* name, void* cookie);
// Takes the device as well as the number and cookie. Plain free_irq has no device argument, so it
// cannot find the device's record of the handler.
void devm_irq_free(device* dev, unsigned int irq, void* cookie);
void devm_irq_release(device* dev, void* res);
}

// Installs a handler without a thread function, so it should finish its work itself and not return
// IRQ_WAKE_THREAD. The caller's flags are kept and one bit is added: IRQ_REQ_SHARED (0x80) goes on
// as 0x200080.
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                              const char* name, void* cookie) {
    return request_threaded_irq(irq, handler, nullptr, flags | IRQ_REQ_COND_ONESHOT, name, cookie);
}
// Points into the descriptor itself, so the result is valid only as long as the descriptor is.
static inline irq_data* irq_desc_get_irq_data(irq_desc* d) { return &d->irq_data; }
static inline irq_chip* irq_desc_get_chip(irq_desc* d) { return d->irq_data.chip; }
static inline void* irq_desc_get_handler_data(irq_desc* d) { return d->handler_data; }
static inline void* irq_data_get_irq_chip_data(irq_data* d) { return d->chip_data; }
// True when at least one of the given bits is set, not only when all are: asking for DATA_DISABLED
// | DATA_MASKED (0x30000) with state 0x20000 gives true.
static inline bool irqd_has(const irq_data* d, u32 bits) { return d->common->state & bits; }
// A plain read, OR and write, not an atomic step. Callers must serialize changes to state: if two
// processors start from 0 and set 0x10000 and 0x20000 at once, one of the bits can be lost.
static inline void irqd_set(irq_data* d, u32 bits) { d->common->state |= bits; }
// Leaves the other bits alone: clearing DATA_MASKED (0x20000) from 0x430000 gives 0x410000. It
// needs the same serialization as irqd_set.
static inline void irqd_clear(irq_data* d, u32 bits) { d->common->state &= ~bits; }
