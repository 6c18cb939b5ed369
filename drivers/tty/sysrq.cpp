// The system-request key: single-letter emergency commands run from the
// in-kernel entry (the serial consoles' break), /proc/sysrq-trigger and,
// on keyboards, Alt+SysRq+key.
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/console.h>
#include <orvex/sprintf.h>
#include <orvex/spinlock.h>
#include <orvex/moduleparam.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rcupdate.h>
#include <orvex/reboot.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sysctl.h>
#include <orvex/sysrq.h>
#include <orvex/uaccess.h>

extern "C" void printk_forced_console_begin();
extern "C" void printk_forced_console_end();
extern "C" void timer_list_dump_all();
void sched_print_task_states(unsigned int filter);

int sysrq_enable_mask = 1;
bool sysrq_always_enabled;

namespace {

constexpr int kLoglevelMask = 0x2, kKeyboardMask = 0x4, kDumpMask = 0x8, kSignalMask = 0x40,
              kRebootMask = 0x80;

// ---- operations ----

void sysrq_handle_loglevel(u8 key) {
    unsigned level = key - '0';
    console_printk[0] = 7;
    printk(KERN_INFO "sysrq: Loglevel set to %u\n", level);
    console_printk[0] = (int)level;
}
const sysrq_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel", kLoglevelMask};

void sysrq_handle_reboot(u8) {
    local_irq_enable();
    reboot_emergency_now();
}
const sysrq_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", kRebootMask};

void sysrq_handle_crash(u8) {
    // Out of the dispatcher's read-side section: panic never returns.
    rcu_read_unlock();
    panic("sysrq triggered crash\n");
}
const sysrq_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", kDumpMask};

// A signal to every process but kernel threads and init.
void send_sig_all(int sig) {
    preempt_guard g;
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if ((p->flags & PF_KTHREAD) || task_pid_vnr(p) == 1) continue;
        send_sig(sig, p, 1);
    }
}

void sysrq_handle_term(u8) {
    send_sig_all(SIGTERM);
    console_printk[0] = 10;
}
const sysrq_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks", kSignalMask};

void sysrq_handle_kill(u8) {
    send_sig_all(SIGKILL);
    console_printk[0] = 10;
}
const sysrq_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks", kSignalMask};

void sysrq_handle_showmem(u8) { memory_state_report(0, nullptr, MAX_NR_ZONES - 1); }
const sysrq_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory", kDumpMask};

void sysrq_handle_showregs(u8) {
    register_frame* regs = irq_regs;
    if (in_hardirq() && regs) dump_registers_and_trace(regs);
}
const sysrq_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs", kDumpMask};

void sysrq_handle_show_timers(u8) { timer_list_dump_all(); }
const sysrq_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
                                       "Show clockevent devices & pending hrtimers (no others)", 0};

void sysrq_handle_showstate(u8) { sched_print_task_states(0); }
const sysrq_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State", kDumpMask};

void sysrq_handle_showstate_blocked(u8) { sched_print_task_states(TASK_UNINTERRUPTIBLE); }
const sysrq_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
                                             "Show Blocked State", kDumpMask};

void sysrq_handle_replay_logs(u8) { console_replay_log(); }
const sysrq_op sysrq_replay_logs_op = {sysrq_handle_replay_logs, "replay-kernel-logs(R)",
                                       "Replay kernel logs on consoles", kDumpMask};

// ---- the key table ----

const sysrq_op* sysrq_key_table[62] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    nullptr,               // a
    &sysrq_reboot_op,      // b
    &sysrq_crash_op,       // c
    nullptr,               // d
    &sysrq_term_op,        // e
    nullptr,               // f
    nullptr,               // g
    nullptr,               // h
    &sysrq_kill_op,        // i
    nullptr,               // j
    nullptr,               // k
    nullptr,               // l
    &sysrq_showmem_op,     // m
    nullptr,               // n
    nullptr,               // o
    &sysrq_showregs_op,    // p
    &sysrq_show_timers_op, // q
    nullptr,               // r
    nullptr,               // s
    &sysrq_showstate_op,   // t
    nullptr,               // u
    nullptr,               // v
    &sysrq_showstate_blocked_op,  // w
    nullptr, nullptr, nullptr,    // x y z
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    &sysrq_replay_logs_op,  // R
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
static_assert(sizeof(sysrq_key_table) / sizeof(sysrq_key_table[0]) == 62);

DEFINE_SPINLOCK(sysrq_key_table_lock);

const sysrq_op* sysrq_get_key_op(u8 key) {
    int i = sysrq_key_index(key);
    return i >= 0 ? rcu_dereference(sysrq_key_table[i]) : nullptr;
}

bool sysrq_on_mask(int mask) {
    return sysrq_always_enabled || sysrq_enable_mask == 1 || (sysrq_enable_mask & mask);
}

}  // namespace

int sysrq_key_index(int key) {
    if (key >= '0' && key <= '9') return key - '0';
    if (key >= 'a' && key <= 'z') return key - 'a' + 10;
    if (key >= 'A' && key <= 'Z') return key - 'A' + 36;
    return -1;
}

bool sysrq_on() { return sysrq_enable_mask || sysrq_always_enabled; }

void sysrq_handle_key(u8 key, bool check_mask) {
    rcu_read_lock();
    printk_forced_console_begin();
    const sysrq_op* op = sysrq_get_key_op(key);
    if (op) {
        if (!check_mask || sysrq_on_mask(op->enable_mask)) {
            printk(KERN_INFO "sysrq: %s\n", op->action_msg);
            printk_forced_console_end();
            op->handler(key);
        } else {
            printk(KERN_INFO "sysrq: This sysrq operation is disabled.\n");
            printk_forced_console_end();
        }
    } else {
        // One line: each operation once, at its first key.
        char line[512];
        size_t n = snprintf(line, sizeof(line), "sysrq: HELP : ");
        for (int i = 0; i < 62; i++) {
            const sysrq_op* o = rcu_dereference(sysrq_key_table[i]);
            if (!o) continue;
            bool seen = false;
            for (int j = 0; j < i && !seen; j++) seen = rcu_dereference(sysrq_key_table[j]) == o;
            if (!seen && n < sizeof(line)) n += snprintf(line + n, sizeof(line) - n, "%s ", o->help_msg);
        }
        printk(KERN_INFO "%s\n", line);
        printk_forced_console_end();
    }
    rcu_read_unlock();
}

int sysrq_swap_key_op(int key, const sysrq_op* insert, const sysrq_op* remove) {
    int i = sysrq_key_index(key);
    int ret = -1;
    {
        spinlock_guard g(&sysrq_key_table_lock);
        if (i >= 0 && sysrq_key_table[i] == remove) {
            rcu_assign_pointer(sysrq_key_table[i], insert);
            ret = 0;
        }
    }
    synchronize_rcu();
    return ret;
}

int sysrq_register_key(int key, const sysrq_op* op) { return sysrq_swap_key_op(key, op, nullptr); }
int sysrq_unregister_key(int key, const sysrq_op* op) { return sysrq_swap_key_op(key, nullptr, op); }

// ---- /proc/sysrq-trigger and the sysctl ----

namespace {

long write_sysrq_trigger(file*, const char* buf, size_t count, s64*) {
    bool bulk = false;
    for (size_t k = 0; k < count; k++) {
        char c;
        if (copy_from_user(&c, buf + k, 1)) return -EFAULT;
        if (k == 0 && c == '_') {
            bulk = true;
            continue;
        }
        if (c == '_' && bulk) continue;
        sysrq_handle_key((u8)c, false);
        if (!bulk) break;
    }
    return (long)count;
}

const proc_entry_ops sysrq_trigger_proc_ops = {.proc_write = write_sysrq_trigger, .proc_lseek = noop_llseek};

int sysrq_sysctl_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int value = sysrq_always_enabled ? 1 : sysrq_enable_mask;
    ctl_table t = *table;
    t.data = &value;
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (ret || !write) return ret;
    sysrq_enable_mask = value;
    return 0;
}

int sysrq_always_enabled_setup(char*) {
    sysrq_always_enabled = true;
    printk(KERN_INFO "sysrq: sysrq always enabled.\n");
    return 1;
}

int sysrq_sysctl_init() {
    sysctl_register_or_warn("kernel", sysrq_sysctl_table, "sysrq_sysctl_table", 1);
    return 0;
}
subsys_initcall(sysrq_sysctl_init);

int sysrq_init() {
    if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
        printk(KERN_ERR "sysrq: Failed to register proc interface\n");
    return 0;
}
device_initcall(sysrq_init);

}  // namespace

__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

const ctl_table sysrq_sysctl_table[] = {
    {.procname = "sysrq", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .handler = sysrq_sysctl_handler},
};
