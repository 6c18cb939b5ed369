// Restart, halt and power-off: the reboot system call, the handler
// chains drivers register on, and the emergency restart after a panic.
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <orvex/fs.h>
#include <orvex/bug.h>
#include <orvex/spinlock.h>
#include <orvex/cmdline.h>
#include <orvex/kexec.h>
#include <orvex/umh.h>
#include <orvex/console.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/syscore.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/workqueue.h>
#include <orvex/capability.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/moduleparam.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>

// Restart, halt and power-off share one path. kernel_shutdown_prepare tells the reboot notifiers,
// records the new system state, blocks helpers and shuts the devices down; its caller then runs a
// prepare chain (halt has none), the system-core hooks and the machine routine. Drivers join
// through shutdown_hook_add, which puts them on one of four chains: two that may sleep for
// preparation, and two atomic ones for the final act. The system call and the work items for
// Ctrl-Alt-Del and SysRq lead into these functions. The last part exposes the restart mode and the
// hardware-protection action through sysfs and start-up options.
extern "C" int system_state;

extern "C" {
// An index into restart_mode_names, so the initial 1 means "warm". It is also the event value the
// restart chains receive.
int restart_mode = 1;
int restart_mode_default = 1;
// Non-zero makes Ctrl-Alt-Del restart the machine from the kernel; zero sends a signal to cad_pid
// instead. REBOOT_CMD_CAD_ON and REBOOT_CMD_CAD_OFF switch it.
int cad_enabled = 1;
// 1 is "shutdown" and 2 is "reboot". hw_protection_parse returns 0 for an unknown word, and its
// callers here do not store that 0.
int hw_protect_mode = 1;
// The machine's legacy power-off routine.
void (*pm_power_off)();
}

namespace {

// Holds plain notifier entries from reboot_notifier_add. The other four chains hold entries
// embedded in a shutdown_hook, because shutdown_hook_dispatch recovers the record from the entry.
BLOCKING_NOTIFIER_HEAD(reboot_notifier_chain);
BLOCKING_NOTIFIER_HEAD(restart_prepare_chain);
// Callbacks on an atomic chain must not sleep; work that has to wait belongs on the matching
// prepare chain.
ATOMIC_NOTIFIER_HEAD(restart_handler_chain);
BLOCKING_NOTIFIER_HEAD(power_off_prepare_chain);
ATOMIC_NOTIFIER_HEAD(power_off_handler_chain);
// Held across the whole command in reboot_sys_call, so two callers cannot run a shutdown side by
// side.
DEFINE_MUTEX(shutdown_mutex);
// Set when a power-off request is turned into a halt; it only selects the message system_halt
// prints.
bool power_off_became_halt;

}  // namespace

struct shutdown_hook {
    notifier_entry nb;
    int (*sys_off_cb)(shutdown_hook_args* data);
    void* cb_data;
    int mode;
    // Tells which chain type is behind the untyped list pointer: true for blocking_notifier_head,
    // false for atomic_notifier_head. Registration and removal both cast by it, so the two fields
    // must agree.
    bool blocking;
    void* list;
    void* dev;
};

namespace {

// The one record for SYS_OFF_PRIO_PLATFORM. It needs no allocation, and removal clears it where
// other records are freed.
shutdown_hook platform_sys_off_handler;

// Adapts the notifier call to the hook's own signature. The mode the chain passes is dropped and
// the registered one handed on: a restart run with restart_mode 1 still shows the callback
// SYS_OFF_MODE_RESTART.
int shutdown_hook_dispatch(notifier_entry* nb, unsigned long mode, void* cmd) {
    shutdown_hook* h = container_of(nb, shutdown_hook, nb);
    shutdown_hook_args data = {h->mode, h->cb_data, (const char*)cmd, h->dev};
    (void)mode;
    return h->sys_off_cb(&data);
}

// No helper may start once the devices go down (the depth of boot, before
// the start-up sequence allows them).
constexpr int helpers_blocked_depth = 2;

void kernel_shutdown_prepare(int state, unsigned long event, const char* cmd) {
    // Runs first, while devices and user-mode helpers still work, so notifiers may use both.
    blocking_notifier_call_chain(&reboot_notifier_chain, event, (void*)cmd);
    // From here shutdown_hook_add allocates with GFP_ATOMIC, since the states used here (4, 5 and
    // 6) are not below 4.
    system_state = state;
    (void)usermode_helpers_block(helpers_blocked_depth);
    // Comes after the helpers are blocked, so no new program can start against a device that is
    // already down.
    device_shutdown_all();
}

}  // namespace

// Fills a record, picks the chain from the mode and links it in. Failure comes back as an ERR_PTR,
// not as null: -EBUSY, -ENOMEM, -EINVAL for an unknown mode, or the chain's own error.
shutdown_hook* shutdown_hook_add(int mode, int priority, int (*callback)(shutdown_hook_args*), void* cb_data) {
    shutdown_hook* h;
    if (priority == SYS_OFF_PRIO_PLATFORM) {
        h = &platform_sys_off_handler;
        if (h->cb_data) return (shutdown_hook*)ERR_PTR(-EBUSY);
    } else {
        // Once a shutdown has begun the caller may be unable to sleep. kernel_power_off_run, for
        // example, registers its legacy hook at state 5 and so gets GFP_ATOMIC.
        h = (shutdown_hook*)kzalloc(sizeof(*h), system_state < 4 ? GFP_KERNEL : GFP_ATOMIC);
        if (!h) return (shutdown_hook*)ERR_PTR(-ENOMEM);
    }
    switch (mode) {
    case SYS_OFF_MODE_POWER_OFF_PREPARE: h->list = &power_off_prepare_chain; h->blocking = true; break;
    case SYS_OFF_MODE_POWER_OFF: h->list = &power_off_handler_chain; break;
    case SYS_OFF_MODE_RESTART_PREPARE: h->list = &restart_prepare_chain; h->blocking = true; break;
    case SYS_OFF_MODE_RESTART: h->list = &restart_handler_chain; break;
    default:
        if (h != &platform_sys_off_handler) kfree(h);
        return (shutdown_hook*)ERR_PTR(-EINVAL);
    }
    h->nb.notifier_call = shutdown_hook_dispatch;
    h->nb.priority = priority;
    h->sys_off_cb = callback;
    h->cb_data = cb_data;
    h->mode = mode;
    int err;
    // Several hooks may share the default priority. Any other priority goes through the unique
    // form, which refuses a second hook at the same level on that chain.
    if (h->blocking) {
        auto* chain = (blocking_notifier_head*)h->list;
        err = priority == SYS_OFF_PRIO_DEFAULT ? blocking_notifier_chain_register(chain, &h->nb)
                                               : blocking_notifier_add_unique(chain, &h->nb);
    } else {
        auto* chain = (atomic_notifier_head*)h->list;
        err = priority == SYS_OFF_PRIO_DEFAULT ? atomic_notifier_add(chain, &h->nb)
                                               : atomic_notifier_add_unique(chain, &h->nb);
    }
    if (err) {
        if (h == &platform_sys_off_handler)
            h->cb_data = nullptr;
        else
            kfree(h);
        return (shutdown_hook*)ERR_PTR(err);
    }
    return h;
}

// Accepts null and error pointers, so a caller can hand back whatever shutdown_hook_add returned
// without testing it. The handle is dead afterwards.
void shutdown_hook_remove(shutdown_hook* h) {
    if (IS_ERR_OR_NULL(h)) return;
    int err = h->blocking ? blocking_notifier_chain_unregister((blocking_notifier_head*)h->list, &h->nb)
                          : atomic_notifier_remove((atomic_notifier_head*)h->list, &h->nb);
    WARN_ON(err);
    if (h == &platform_sys_off_handler)
        memset(h, 0, sizeof(*h));
    else
        kfree(h);
}

// True if a hook is on the final power-off chain or the legacy routine is set. Hooks on the
// prepare chain do not count, as they cannot cut the power.
bool power_off_possible() { return !atomic_notifier_is_empty(&power_off_handler_chain) || pm_power_off; }

int reboot_notifier_add(notifier_entry* nb) { return blocking_notifier_chain_register(&reboot_notifier_chain, nb); }
int reboot_notifier_remove(notifier_entry* nb) {
    return blocking_notifier_chain_unregister(&reboot_notifier_chain, nb);
}

extern "C" {

// Runs just the final restart chain. Control returns here if no handler restarted the machine.
void kernel_restart_handlers_run(const char* cmd) {
    atomic_notifier_invoke(&restart_handler_chain, (unsigned long)restart_mode, (void*)cmd);
}

namespace {
int legacy_pm_power_off(shutdown_hook_args*) {
    if (pm_power_off) pm_power_off();
    return NOTIFY_DONE;
}
}  // namespace

// Puts pm_power_off on the chain as a default-priority hook for the length of this call, so it
// takes its turn by priority among the registered handlers. The removal is reached only if the
// power stayed on, and it copes with a failed registration.
void kernel_power_off_run() {
    shutdown_hook* legacy = nullptr;
    if (pm_power_off) legacy = shutdown_hook_add(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, legacy_pm_power_off, nullptr);
    atomic_notifier_invoke(&power_off_handler_chain, 0, nullptr);
    shutdown_hook_remove(legacy);
}

// Skips the notifiers, the device shutdown and the system-core hooks, since any of them could
// block or fail after a panic. Only the message dumpers run before the machine restarts.
void reboot_emergency_now() {
    kmsg_dumpers_run(3);
    system_state = 6;
    machine_do_restart(nullptr);
}

// Must run where sleeping is allowed, because the reboot and prepare chains are blocking. cmd may
// be null and is passed to the notifiers, the prepare hooks and the machine routine.
void system_restart(const char* cmd) {
    kernel_shutdown_prepare(6, SYS_RESTART, cmd);
    blocking_notifier_call_chain(&restart_prepare_chain, (unsigned long)restart_mode, (void*)cmd);
    syscore_run_shutdown();
    if (!cmd)
        _printk(KERN_EMERG "reboot: Restarting system\n");
    else
        _printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", cmd);
    // Follows the last message, so the dumpers capture that line too.
    kmsg_dumpers_run(4);
    machine_do_restart(cmd);
}

void system_halt() {
    kernel_shutdown_prepare(4, SYS_HALT, nullptr);
    syscore_run_shutdown();
    if (power_off_became_halt)
        _printk(KERN_EMERG "reboot: Power off not available: System halted instead\n");
    else
        _printk(KERN_EMERG "reboot: System halted\n");
    kmsg_dumpers_run(4);
    machine_halt();
}

// Like a restart, but with its own prepare chain. Atomic power-off hooks are not called directly
// here; kernel_power_off_run is what runs them.
void system_power_off() {
    kernel_shutdown_prepare(5, SYS_POWER_OFF, nullptr);
    blocking_notifier_call_chain(&power_off_prepare_chain, 0, nullptr);
    syscore_run_shutdown();
    _printk(KERN_EMERG "reboot: Power down\n");
    // Gives the consoles time to emit the final line before the power goes.
    console_flush_wait(1000, false);
    kmsg_dumpers_run(4);
    machine_power_off();
}

}  // extern "C"

namespace {
work_item cad_work;
// The restart sleeps, so it is run from a work queue and not in the context of the key press.
void deferred_cad(work_item*) { system_restart(nullptr); }
}  // namespace

extern "C" void reboot_on_ctrl_alt_del() {
    if (cad_enabled) {
        INIT_WORK(&cad_work, deferred_cad);
        schedule_work(&cad_work);
    } else {
        if (cad_pid) signal_send_to_pid_type(2, SEND_PRIVATE, cad_pid, PIDTYPE_TGID);
    }
}

extern "C" long reboot_sys_call(register_frame* regs) {
    unsigned magic1 = (unsigned)regs->gpr[3], magic2 = (unsigned)regs->gpr[4], cmd = (unsigned)regs->gpr[5];
    user_ptr<const char> arg = user_ptr_from_addr<const char>(regs->gpr[6]);
    pid_namespace* pidns = task_active_pid_ns(current);
    // The capability is checked in the user namespace that owns the caller's pid namespace, so a
    // container's administrator may pass. pid_ns_reboot then keeps the effect inside that
    // container.
    if (!ns_capable(pidns->user_ns, 22)) return -EPERM;
    if (magic1 != REBOOT_MAGIC1 ||
        (magic2 != 0x28121969u && magic2 != 0x05121996u && magic2 != 0x16041998u && magic2 != 0x20112000u))
        return -EINVAL;
    // In a child pid namespace a restart or power-off ends that namespace
    // (its init is killed and the caller leaves), never the machine.
    if (int r = pid_ns_reboot(pidns, cmd)) return r;
    // Without any means to power off, the request becomes a halt, which still shuts the devices
    // down in order.
    if (cmd == REBOOT_CMD_POWER_OFF && !power_off_possible()) {
        cmd = REBOOT_CMD_HALT;
        power_off_became_halt = true;
    }
    mutex_lock(&shutdown_mutex);
    long ret = 0;
    switch (cmd) {
    case REBOOT_CMD_RESTART: system_restart(nullptr); break;
    case REBOOT_CMD_CAD_ON: cad_enabled = 1; break;
    case REBOOT_CMD_CAD_OFF: cad_enabled = 0; break;
    case REBOOT_CMD_HALT: system_halt(); break;
    case REBOOT_CMD_POWER_OFF: system_power_off(); break;
    case REBOOT_CMD_RESTART2: {
        char buf[256];
        // At most 255 bytes are copied, so the terminator written at buf[n] stays inside the
        // 256-byte buffer even for the longest string.
        long n = strncpy_from_user(buf, arg, sizeof(buf) - 1);
        if (n < 0) {
            ret = -EFAULT;
            break;
        }
        buf[n] = 0;
        system_restart(buf);
        break;
    }
    case REBOOT_CMD_KEXEC: ret = kexec_reboot(); break;
    default: ret = -EINVAL; break;
    }
    mutex_unlock(&shutdown_mutex);
    return ret;
}

// Runs a command line as a user-mode helper, waiting until it started.
int command_run_helper(const char* cmd) {
    static char* envp[] = {(char*)"HOME=/", (char*)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
    int argc;
    char** argv = args_split(GFP_KERNEL, cmd, &argc);
    if (!argv) return -ENOMEM;
    // An empty or blank command line splits into no words, which gives -ENOENT without a call.
    // UMH_WAIT_EXEC waits for the program to be executed, not for it to finish, so 0 means only
    // that it started.
    int ret = argc ? usermode_helper_call(argv[0], argv, envp, UMH_WAIT_EXEC) : -ENOENT;
    args_free(argv);
    return ret;
}

// The orderly reboot (SysRq's reset sequence): user space's reboot program
// when it starts, else a sync and the restart at once.
namespace {
char reboot_cmd[] = "/sbin/reboot";
void reboot_sysrq_work_fn(work_item*) {
    // The program has started, and user space now carries the reboot out.
    if (command_run_helper(reboot_cmd) == 0) return;
    _printk(KERN_WARNING "reboot: Failed to start orderly reboot: forcing the issue\n");
    emergency_sync_schedule();
    system_restart(nullptr);
}
void power_off_work_fn(work_item*) { system_power_off(); }
work_item reboot_sysrq_work = {WORK_DATA_INIT, LIST_HEAD_INIT(reboot_sysrq_work.entry), reboot_sysrq_work_fn};
work_item power_off_work = {WORK_DATA_INIT, LIST_HEAD_INIT(power_off_work.entry), power_off_work_fn};
}  // namespace

extern "C" void reboot_sysrq_queue_work() {
    schedule_work(&reboot_sysrq_work);
}

// Only queues the work, so it can be called where system_power_off could not sleep. The work goes
// to processor 0.
extern "C" void sysrq_power_off() { queue_work_on(0, system_wq, &power_off_work); }

// Just the shared first stage: the restart prepare chain, the system-core hooks and the machine
// restart are left to the caller.
extern "C" void kernel_restart_prepare(const char* cmd) { kernel_shutdown_prepare(6, SYS_RESTART, cmd); }

// ---- the restart mode and the hardware-protection action ----

namespace {
const char* const restart_mode_names[] = {"cold", "warm", "hard", "soft", "gpio"};

ssize_t reboot_mode_show(kobject*, kobj_attribute*, char* buf) {
    // As an unsigned value a negative mode becomes large, so the single test against 5 covers both
    // ends of the table.
    unsigned m = (unsigned)restart_mode;
    return sprintf(buf, "%s\n", m < 5 ? restart_mode_names[m] : "undefined");
}

ssize_t reboot_mode_store(kobject*, kobj_attribute*, const char* buf, size_t count) {
    if (!capable(22)) return -EPERM;
    for (int m = 0; m < 5; m++)
        if (!strncmp(buf, restart_mode_names[m], 4)) {
            restart_mode = m;
            restart_mode_default = 0;
            return (ssize_t)count;
        }
    return -EINVAL;
}

ssize_t hw_protection_show(kobject*, kobj_attribute*, char* buf) {
    return sprintf(buf, "%s\n", hw_protect_mode == 1 ? "shutdown" : hw_protect_mode == 2 ? "reboot" : "undefined");
}

// "shutdown" or "reboot", with or without the line end; 0 when neither.
int hw_protection_parse(const char* s, size_t n) {
    while (n && (s[n - 1] == '\n' || s[n - 1] == ' ')) n--;
    // Length and text must both match, so "reboots" is refused. "reboot\n" arrives with n = 7, is
    // trimmed to 6 and gives 2.
    if (n == 8 && !strncmp(s, "shutdown", 8)) return 1;
    if (n == 6 && !strncmp(s, "reboot", 6)) return 2;
    return 0;
}

ssize_t hw_protection_store(kobject*, kobj_attribute*, const char* buf, size_t count) {
    if (!capable(21)) return -EPERM;
    int m = hw_protection_parse(buf, count);
    if (!m) return -EINVAL;
    hw_protect_mode = m;
    return (ssize_t)count;
}

kobj_attribute reboot_mode_attr = {{"mode", 0644}, reboot_mode_show, reboot_mode_store};
kobj_attribute hw_protection_attr = {{"hw_protection", 0644}, hw_protection_show, hw_protection_store};
sysfs_attribute* reboot_attrs[] = {&reboot_mode_attr.attr, &hw_protection_attr.attr, nullptr};
const sysfs_attr_group reboot_attr_group = {.attrs = reboot_attrs};

int reboot_ksysfs_init() {
    kobject* k = kobject_create_and_add("reboot", kernel_kobj);
    if (!k) return -ENOMEM;
    int err = sysfs_create_group(k, &reboot_attr_group);
    // Dropping the only reference removes the "reboot" directory again.
    if (err) kobject_put(k);
    return err;
}
__define_initcall(reboot_ksysfs_init, 4);

// "reboot=" takes comma-separated words; the first letter of each picks
// the restart mode: cold, warm, hard, soft, gpio.
int reboot_setup(char* str) {
    // Each turn looks at one word and jumps past the next comma. With "w,g" the mode becomes 1 and
    // then 4, so the last known word wins; unknown letters change nothing.
    for (char* p = str; p && *p;) {
        switch (*p) {
        case 'c': restart_mode = 0; break;
        case 'w': restart_mode = 1; break;
        case 'h': restart_mode = 2; break;
        case 's': restart_mode = 3; break;
        case 'g': restart_mode = 4; break;
        default: break;
        }
        p = strchr(p, ',');
        if (p) p++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

int hw_protection_setup(char* str) {
    int m = hw_protection_parse(str, strlen(str));
    // An unknown word keeps the earlier setting.
    if (m) hw_protect_mode = m;
    return 1;
}
__setup("hw_protection=", hw_protection_setup);
}  // namespace
