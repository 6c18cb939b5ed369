// Panic, oops bracketing, warnings and the taint mask.
#include <asm/setup.h>
#include <asm/switch_to.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/console.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/notifier.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/once.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern "C" {
void udelay(unsigned long us);
void reboot_emergency_now();
void module_print_loaded_list();
extern int printk_suppressed;
extern int restart_mode;
// Positive: wait that many seconds, then reboot. Negative: reboot at once. 0: stay halted after
// the report.
int panic_wait_seconds = 10;
int panic_on_warn;
unsigned int warn_limit;
int pause_on_oops;
unsigned long panic_print;
bool panic_console_replay;
bool crash_kexec_post_notifiers;
unsigned long panic_on_taint;
bool panic_on_taint_user_block;
int panic_restart_mode = -1;
// The result is added to the elapsed milliseconds in panic_blink_wait, so a hook that spends time
// itself has to report how much.
long (*panic_blink_hook)(int state);
atomic_notifier_head panic_notifier_chain;
}

void console_make_verbose();
void kmsg_dumpers_run(int reason);
void regs_dump_identity(const char* lvl);

namespace {

unsigned long taint_mask;
int warn_count;
bool other_cpus_stopped;

struct taint_flag {
    char set, clear;
    const char* desc;
};
// Indexed by taint bit number, so a new flag has to go at the position of its bit. A description
// may have at most 26 characters: with the separator, the brackets and the letter it then fills
// the 32 bytes that taint_buf sets aside per flag.
constexpr taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {'P', 'G', "PROPRIETARY_MODULE"}, {'F', ' ', "FORCED_MODULE"},   {'S', ' ', "CPU_OUT_OF_SPEC"},
    {'R', ' ', "FORCED_RMMOD"},       {'M', ' ', "MACHINE_CHECK"},   {'B', ' ', "BAD_PAGE"},
    {'U', ' ', "USER"},               {'D', ' ', "DIE"},             {'A', ' ', "OVERRIDDEN_ACPI_TABLE"},
    {'W', ' ', "WARN"},               {'C', ' ', "CRAP"},            {'I', ' ', "FIRMWARE_WORKAROUND"},
    {'O', ' ', "OOT_MODULE"},         {'E', ' ', "UNSIGNED_MODULE"}, {'L', ' ', "SOFTLOCKUP"},
    {'K', ' ', "LIVEPATCH"},          {'X', ' ', "AUX"},             {'T', ' ', "RANDSTRUCT"},
    {'N', ' ', "TEST"},               {'J', ' ', "FWCTL"},
};

// Large enough for the verbose text with every flag set.
char taint_buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT * 32];

// Builds the text in the one static taint_buf, so the next call overwrites what an earlier caller
// still holds. The short form gives each flag one column, set or not: with just WARN set it is
// "Tainted: G", blanks, and a W in column 9 counted from 0. The verbose form lists the set flags,
// here "Tainted: [W]=WARN".
const char* taint_text(bool verbose) {
    if (!taint_mask) return "Not tainted";
    size_t len = strlen(strcpy(taint_buf, "Tainted: "));
    bool first = true;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++) {
        bool set = taint_mask & (1ul << i);
        if (!verbose) {
            taint_buf[len++] = set ? taint_flags[i].set : taint_flags[i].clear;
        } else if (set) {
            len += scnprintf(taint_buf + len, sizeof(taint_buf) - len, "%s[%c]=%s", first ? "" : ", ",
                             taint_flags[i].set, taint_flags[i].desc);
            first = false;
        }
    }
    taint_buf[len] = 0;
    return taint_buf;
}

void wait_ms(unsigned ms) {
    for (unsigned i = 0; i < ms; i++) udelay(1000);
}

long no_blink(int) { return 0; }

// Waits `seconds` (for ever when negative) with the blink pacing.
void panic_blink_wait(long total_ms) {
    // i counts elapsed milliseconds. With a hook that returns 0, the calls come at 0, 200, 400 and
    // so on, with state 1, 0, 1.
    long next_blink = 0;
    int state = 0;
    for (long i = 0; total_ms < 0 || i < total_ms; i += 100) {
        if (i >= next_blink) {
            state ^= 1;
            i += panic_blink_hook(state);
            next_blink = i + 200;
        }
        wait_ms(100);
    }
}

}  // namespace

// -1 while no processor is panicking, otherwise the number of the one that is. The functions below
// take the calling processor to be number 0.
int panicking_cpu = -1;

unsigned long taint_mask_get() { return taint_mask; }
const char* taint_state_text() { return taint_text(false); }
const char* taint_state_text_verbose() { return taint_text(true); }

extern "C" {

bool panic_is_running() { return READ_ONCE(panicking_cpu) != -1; }
bool panic_owned_by_this_cpu() { return READ_ONCE(panicking_cpu) == 0; }
bool panic_owned_by_other_cpu() {
    int c = READ_ONCE(panicking_cpu);
    return c != -1 && c != 0;
}
// The exchange succeeds for the first caller. Later calls get false, even on the processor that
// already owns the panic, so callers tell the two cases apart with panic_owned_by_other_cpu.
bool panic_claim_cpu() {
    int old = -1;
    return __atomic_compare_exchange_n(&panicking_cpu, &old, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
bool panic_in_progress_elsewhere() { return panic_owned_by_other_cpu(); }

bool taint_test(unsigned flag) { return taint_mask & (1ul << flag); }

// Prints the message, runs the notifiers and dumpers, then reboots or halts according to
// panic_wait_seconds; it does not return. A panic raised while this processor is already panicking
// goes through the same steps again and overwrites buf.
__noreturn void panic(const char* fmt, ...) {
    static char buf[1024];
    // A warning raised further down would otherwise reach warn_panic_check and start another
    // panic.
    if (panic_on_warn) panic_on_warn = 0;
    local_irq_disable();
    preempt_disable();
    // A failed claim alone is no reason to stop: it also fails on a nested panic and after
    // panic_if_claimed has made the claim. Just a processor that finds another owner spins here.
    if (!panic_claim_cpu() && panic_owned_by_other_cpu())
        spin_forever();
    console_make_verbose();
    oops_progress_mark(1);
    va_list args;
    va_start(args, fmt);
    size_t len = (size_t)vsnprintf_clamped(buf, sizeof(buf), fmt, args);
    va_end(args);
    // The format below adds its own newline. len indexes buf, so it has to be the number of
    // characters stored, not the length of the uncut text.
    if (len && buf[len - 1] == '\n') buf[len - 1] = 0;
    _printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    if (!taint_test(TAINT_DIE) && oops_in_progress <= 1) dump_stack();
    if (crash_kexec_post_notifiers) other_cpus_stopped = true;
    console_allow_legacy_in_panic();
    atomic_notifier_invoke(&panic_notifier_chain, 0, buf);
    if (panic_print) sys_info_dump(panic_print);  // the system information panic_print selects
    kmsg_dumpers_run(1);
    console_unblank_all();
    debug_locks = 0;
    console_panic_flush(0);
    if ((panic_print & 0x20) || panic_console_replay) console_panic_flush(1);
    if (!panic_blink_hook) panic_blink_hook = no_blink;
    if (panic_wait_seconds > 0) {
        _printk(KERN_EMERG "Rebooting in %d seconds..\n", panic_wait_seconds);
        panic_blink_wait(panic_wait_seconds * 1000l);
    }
    if (panic_wait_seconds != 0) {
        if (panic_restart_mode != -1) restart_mode = panic_restart_mode;
        reboot_emergency_now();
    }
    // Reached with panic_wait_seconds at 0, or if the emergency reboot returns.
    _printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s ]---\n", buf);
    printk_suppressed = 1;
    console_panic_flush(0);
    local_irq_enable();
    panic_blink_wait(-1);
    spin_forever();
}

// Claims the panic before calling panic, whose own claim then fails but finds this processor as
// the owner and goes on. If another processor owns the panic, the call spins for ever; if this one
// already does, it returns and msg is not printed.
void panic_if_claimed(const char* msg) {
    if (panic_claim_cpu()) panic("%s", msg);
    if (panic_owned_by_other_cpu())
        spin_forever();
}

void __warn_printk(const char* fmt, ...) {
    _printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

// A warn_limit of 3 lets two warnings through and panics on the third; 0 means no limit. With
// panic_on_warn the first warning is enough.
void warn_panic_check(const char* origin) {
    if (panic_on_warn) panic("%s: panic_on_warn set ...\n", origin);
    if (warn_limit && (unsigned)__atomic_add_fetch(&warn_count, 1, __ATOMIC_SEQ_CST) >= warn_limit)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

void warn_report(const char* file, int line, unsigned long caller, int taint, register_frame* regs,
                 const char* msg) {
    printk_emergency_enter();
    if (file)
        _printk(KERN_WARNING "WARNING: %s:%d at %pS, CPU#%d: %s/%d\n", file, line, (void*)caller, 0, current->comm,
                current->pid);
    else
        _printk(KERN_WARNING "WARNING: at %pS, CPU#%d: %s/%d\n", (void*)caller, 0, current->comm, current->pid);
    if (msg) _printk("%s", msg);
    module_print_loaded_list();
    if (regs) {
        regs_dump_identity(KERN_DEFAULT);
        dump_registers_and_trace(regs);
    }
    warn_panic_check("kernel");
    if (!regs) dump_stack();
    _printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ull);
    // Done after the report is out, since a taint listed in panic_on_taint panics inside this
    // call.
    kernel_taint_set((unsigned)taint, true);
    printk_emergency_exit();
}

namespace {
// Guards oops_printing and oops_pause_countdown. oops_pause_step gives it up while it spins, so
// that other processors can get in and see the countdown.
DEFINE_SPINLOCK(oops_pause_lock);
bool oops_printing;       // some processor is printing an oops
int oops_pause_countdown;  // seconds left of a running pause

void spin_ms(unsigned ms) {
    while (ms--) udelay(1000);
}
}  // namespace

// With pause_on_oops set, the first arrival goes on printing; the next one
// (another processor's oops, or the end of this report) holds the machine
// for that many seconds so the report stays readable on the screen.
void oops_pause_step() {
    if (!pause_on_oops) return;
    unsigned long flags;
    spin_lock_irqsave(&oops_pause_lock, flags);
    if (!oops_printing) {
        oops_printing = true;
    } else if (!oops_pause_countdown) {
        // With pause_on_oops at 2 the countdown goes 2, 1, 0 over about two seconds. The loop uses
        // the plain unlock, so interrupts stay off for the whole pause.
        oops_pause_countdown = pause_on_oops;
        do {
            spin_unlock(&oops_pause_lock);
            spin_ms(1000);
            spin_lock(&oops_pause_lock);
        } while (--oops_pause_countdown);
        oops_printing = false;
    } else {
        // A processor that arrives during a running pause waits for its end, polling every
        // millisecond, and starts no pause of its own.
        while (oops_pause_countdown) {
            spin_unlock(&oops_pause_lock);
            spin_ms(1);
            spin_lock(&oops_pause_lock);
        }
    }
    spin_unlock_irqrestore(&oops_pause_lock, flags);
}

void oops_begin_mark() {
    printk_emergency_enter();
    debug_locks = 0;
    oops_pause_step();
}

void oops_end_mark() {
    oops_pause_step();
    _printk("---[ end trace %016llx ]---\n", 0ull);
    printk_emergency_exit();
    kmsg_dumpers_run(2);
}

void stack_entries_print(const unsigned long* entries, unsigned nr, int indent) {
    if (WARN_ON(!entries)) return;
    for (unsigned i = 0; i < nr; i++) _printk("%*c%pS\n", indent + 1, ' ', (void*)entries[i]);
}

// Returns the length of the full text without the terminator, as snprintf does, even if buf is too
// small. A result of size or more means the text was cut.
int stack_entries_format(char* buf, size_t size, const unsigned long* entries, unsigned nr, int indent) {
    if (WARN_ON(!entries)) return 0;
    int total = 0;
    for (unsigned i = 0; i < nr; i++) {
        // With size 20 and total 25 this gives 0, not a wrapped-around huge number, and snprintf
        // then just measures.
        size_t left = (size_t)total < size ? size - total : 0;
        total += snprintf(left ? buf + total : nullptr, left, "%*c%pS\n", indent + 1, ' ', (void*)entries[i]);
    }
    return total;
}

// Reports a warning trap of the bug table.
void warn_site_report(const char* file, int line, unsigned flags) {
    if (!(flags & BUGFLAG_NO_CUT_HERE)) _printk(KERN_WARNING "------------[ cut here ]------------\n");
    // Bits 8 to 15 of flags hold the taint flag number: 0x900 gives 9.
    warn_report(file, line, (unsigned long)__builtin_return_address(0), (int)((flags >> 8) & 0xff), nullptr,
                nullptr);
}

void bug_site_report(const char* file, int line) {
    _printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
    panic("BUG!");
}

}  // extern "C"

void kernel_taint_set(unsigned int flag, bool lockdep_ok) {
    if (flag >= TAINT_FLAGS_COUNT) return;
    // The exchange lets one caller see the old nonzero value, so the message appears once even if
    // two processors taint together.
    if (!lockdep_ok && debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST))
        _printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
    __atomic_fetch_or(&taint_mask, 1ul << flag, __ATOMIC_SEQ_CST);
    if (taint_mask & panic_on_taint) {
        // Cleared first, so that a taint set during the panic does not start another.
        panic_on_taint = 0;
        panic("panic_on_taint set ...");
    }
}

core_param(panic, panic_wait_seconds, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_console_replay, panic_console_replay, bool, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

static int panic_print_set(const char* val, const param_entry* kp) {
    _printk(KERN_INFO "Kernel: The 'panic_print' parameter is now deprecated. Please use 'panic_sys_info' and "
                      "'panic_console_replay' instead.\n");
    return param_set_ulong(val, kp);
}
static const param_ops panic_print_ops = {0, panic_print_set, param_get_ulong, nullptr};
define_param_entry(panic_print, "panic_print", &panic_print_ops, &panic_print, 0644, -1, 0);

static int oops_option(char* s) {
    if (!s) return -EINVAL;
    if (!strcmp(s, "panic")) panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_option);

// For "200,nousertaint" the comma is overwritten in place, 200 is read as hexadecimal and gives
// bit 9, and the suffix makes proc_taint refuse writes that contain such a bit. Another suffix is
// ignored.
static int panic_on_taint_option(char* s) {
    if (!s) return -EINVAL;
    char* rest = strchr(s, ',');
    if (rest) *rest++ = 0;
    unsigned long mask;
    if (_kstrtoul(s, 16, &mask)) return -EINVAL;
    panic_on_taint = mask & ((1ul << TAINT_FLAGS_COUNT) - 1);
    if (rest && !strcmp(rest, "nousertaint")) panic_on_taint_user_block = true;
    _printk(KERN_INFO "panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
            panic_on_taint_user_block ? "enabled" : "disabled");
    return 0;
}
early_param("panic_on_taint", panic_on_taint_option);

// ---- sysctls ----

#include <orvex/cred.h>
#include <orvex/sysctl.h>

namespace {
// A read shows the mask; a write adds bits and cannot clear one. Writing 512 sets bit 9, and
// writing 0 changes nothing.
int proc_taint(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    if (write && !has_capability_noaudit(current, 21)) return -EPERM;
    unsigned long tmp = taint_mask;
    ctl_table t = *table;
    // The number is parsed into a copy, so the live mask changes through kernel_taint_set below,
    // with its panic_on_taint check.
    t.data = &tmp;
    t.maxlen = sizeof(tmp);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err || !write) return err;
    if (panic_on_taint_user_block && (tmp & panic_on_taint)) return -EINVAL;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
        if (tmp & (1ul << i)) kernel_taint_set(i, true);
    return 0;
}
}  // namespace

extern const ctl_table kern_panic_table[];
// The tainted entry has to stay first, because the sysctl test takes it as entry 0. panic_print
// and panic_sys_info are two names for one variable.
const ctl_table kern_panic_table[] = {
    {"tainted", &taint_mask, sizeof(long), 0644, proc_taint, nullptr, nullptr},
    {"panic", &panic_wait_seconds, sizeof(int), 0644, proc_dointvec, nullptr, nullptr},
    {"panic_on_oops", &panic_on_oops, sizeof(int), 0644, proc_dointvec, nullptr, nullptr},
    {"panic_print", &panic_print, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr, nullptr},
    {"panic_on_warn", &panic_on_warn, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE},
    {"warn_limit", &warn_limit, sizeof(int), 0644, proc_douintvec, nullptr, nullptr},
    {"panic_sys_info", &panic_print, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr, nullptr},
    {},
};

// The warning counter, for /sys/kernel/warn_count.
int warn_count_read() { return warn_count; }
