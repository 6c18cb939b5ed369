// The system-request key: single-letter emergency commands run from the
// in-kernel entry (the serial consoles' break), /proc/sysrq-trigger and,
// on keyboards, Alt+SysRq+key.
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/bitops.h>
#include <orvex/workqueue.h>
#include <orvex/timer.h>
#include <orvex/slab.h>
#include <orvex/of.h>
#include <orvex/kstrtox.h>
#include <orvex/jiffies.h>
#include <orvex/endian.h>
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

// Turns a command character into an operation through a 62-slot table and runs it.
// sysrq_handle_key is the common entry for the proc file, the keyboard filter and the forced
// reset; it looks the operation up under RCU, checks the enable mask if asked, announces the
// operation and calls its handler. The keyboard part keeps one state per connected keyboard,
// withholds events while Alt+SysRq is in effect, replays an unused combination from a work item
// and watches for a key sequence that requests a reboot. That sequence comes from a parameter or
// the device tree, and a version counter tells keyboards to reread it.
extern "C" void printk_forced_console_begin();
extern "C" void printk_forced_console_end();
void sched_print_task_states(unsigned int filter);
void emergency_remount_request();  // fs/super.cpp
void emergency_thaw_request();
bool oom_manual_request();  // mm/oom_kill.cpp
extern "C" void vt_sak_foreground();  // drivers/tty/vt
extern "C" void vt_kbd_reset_unicode(unsigned num);
extern int vt_foreground;

// 0 turns the keyboard commands off, 1 allows them all, and another value is a set of bits matched
// against each operation's mask. 0x90, for example, allows reboot (0x80) and sync (0x10) but not
// the log level (0x2).
int sysrq_enable_mask = 1;
// Overrides the mask whatever its value, and makes the sysctl read as 1.
bool sysrq_always_enabled;

namespace {

constexpr int kLoglevelMask = 0x2, kKeyboardMask = 0x4, kDumpMask = 0x8, kSignalMask = 0x40, kRebootMask = 0x80,
              kRtNiceMask = 0x100;

// ---- operations ----

void sysrq_handle_loglevel(u8 key) {
    unsigned level = key - '0';
    // At level 7 the info message (priority 6) still reaches the consoles even if they were set
    // lower; only then does the requested level take effect. Key '4' gives '4' - '0' = 4.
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
    // With preemption off, no other task gets to run on this processor between two steps of the
    // walk.
    preempt_guard g;
    task_struct* p;
    list_for_each_entry(p, &init_task.tasks, tasks) {
        if ((p->process_flags & PF_KTHREAD) || task_pid_vnr(p) == 1) continue;
        send_sig(sig, p, 1);
    }
}

void sysrq_handle_term(u8) {
    send_sig_all(SIGTERM);
    // Message priorities end at 7, so a level of 10 lets everything printed from here on reach the
    // consoles.
    console_printk[0] = 10;
}
const sysrq_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks", kSignalMask};

void sysrq_handle_kill(u8) {
    send_sig_all(SIGKILL);
    console_printk[0] = 10;
}
const sysrq_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks", kSignalMask};

void sysrq_handle_thaw(u8) { emergency_thaw_request(); }
const sysrq_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)", "Emergency Thaw of all frozen filesystems",
                                kSignalMask};

// The secure attention key of the console in front: its work item on the
// system work queue ends the processes on its line.
void sysrq_handle_sak(u8) { vt_sak_foreground(); }
const sysrq_op sysrq_sak_op = {sysrq_handle_sak, "sak(k)", "SAK", kKeyboardMask};

// A program that left the keyboard raw and died: the console in front
// gets the system's default mode back.
void sysrq_handle_unraw(u8) { vt_kbd_reset_unicode((unsigned)vt_foreground); }
const sysrq_op sysrq_unraw_op = {sysrq_handle_unraw, "unraw(r)", "Keyboard mode set to system default",
                                 kKeyboardMask};

void sysrq_handle_sync(u8) { emergency_sync_schedule(); }
const sysrq_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", 0x10};

void sysrq_handle_mountro(u8) { emergency_remount_request(); }
const sysrq_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O", 0x20};

void moom_fn(work_item*) {
    // Runs from the work queue, after the key has been handled, so an unsuccessful request is
    // reported in a message of its own.
    if (!oom_manual_request()) printk(KERN_INFO "sysrq: OOM request ignored. No task eligible\n");
}
work_item moom_work = {WORK_DATA_INIT, LIST_HEAD_INIT(moom_work.entry), moom_fn};

// Handlers are called inside an RCU read-side section and must not sleep, so the OOM run is left
// to a work item. A second request made while the item is still pending is merged with the first.
void sysrq_handle_moom(u8) { schedule_work(&moom_work); }
const sysrq_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution", kSignalMask};

void sysrq_handle_unrt(u8) { sched_normalize_rt_tasks(); }
const sysrq_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks", kRtNiceMask};

void sysrq_handle_showmem(u8) { memory_state_report(0, nullptr, MAX_NR_ZONES - 1); }
const sysrq_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory", kDumpMask};

void sysrq_handle_showregs(u8) {
    register_frame* regs = irq_regs;
    // The frame belongs to an interrupted context, so it is dumped only in a hard interrupt. A
    // request from /proc/sysrq-trigger prints no registers.
    if (in_hardirq() && regs) dump_registers_and_trace(regs);
}
const sysrq_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs", kDumpMask};

void sysrq_handle_show_timers(u8) { timer_list_dump_all(); }
// A mask of 0 matches no bit, so from a keyboard this works only when everything is enabled.
const sysrq_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
                                       "Show clockevent devices & pending hrtimers (no others)", 0};

void sysrq_handle_showstate(u8) {
    sched_print_task_states(0);
    workqueue_show_state();  // and the work queues and pools that are busy
}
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
    &sysrq_moom_op,        // f
    nullptr,               // g
    nullptr,               // h
    &sysrq_kill_op,        // i
    &sysrq_thaw_op,        // j
    &sysrq_sak_op,         // k
    nullptr,               // l
    &sysrq_showmem_op,     // m
    &sysrq_unrt_op,        // n
    nullptr,               // o
    &sysrq_showregs_op,    // p
    &sysrq_show_timers_op, // q
    &sysrq_unraw_op,       // r
    &sysrq_sync_op,        // s
    &sysrq_showstate_op,   // t
    &sysrq_mountro_op,     // u
    nullptr,               // v
    &sysrq_showstate_blocked_op,  // w
    nullptr, nullptr, nullptr,    // x y z
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    &sysrq_replay_logs_op,  // R
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
static_assert(sizeof(sysrq_key_table) / sizeof(sysrq_key_table[0]) == 62);

// Serializes the writers of the table; readers rely on RCU alone.
DEFINE_SPINLOCK(sysrq_key_table_lock);

// Call with the RCU read lock held, and keep it for as long as the result is used. Null stands
// both for a character outside the table and for an empty slot.
const sysrq_op* sysrq_get_key_op(u8 key) {
    int i = sysrq_key_index(key);
    return i >= 0 ? rcu_dereference(sysrq_key_table[i]) : nullptr;
}

// The value 1 is tested by itself because it means everything; as a bit it would match none of the
// operations here.
bool sysrq_on_mask(int mask) {
    return sysrq_always_enabled || sysrq_enable_mask == 1 || (sysrq_enable_mask & mask);
}

}  // namespace

// Digits take slots 0 to 9, lower case 10 to 35 and upper case 36 to 61: 'b' gives 11 and 'R'
// gives 17 + 36 = 53. Case matters, so 'r' and 'R' are different commands.
int sysrq_key_index(int key) {
    if (key >= '0' && key <= '9') return key - '0';
    if (key >= 'a' && key <= 'z') return key - 'a' + 10;
    if (key >= 'A' && key <= 'Z') return key - 'A' + 36;
    return -1;
}

// Any nonzero mask counts, even one that allows a single operation; whether a given operation may
// run is for sysrq_on_mask to say.
bool sysrq_on() { return sysrq_enable_mask || sysrq_always_enabled; }

void sysrq_handle_key(u8 key, bool check_mask) {
    // The read lock covers the handler as well as the lookup, so an operation that is being
    // unregistered stays valid until its handler returns.
    rcu_read_lock();
    printk_forced_console_begin();
    const sysrq_op* op = sysrq_get_key_op(key);
    if (op) {
        if (!check_mask || sysrq_on_mask(op->enable_mask)) {
            printk(KERN_INFO "sysrq: %s\n", op->action_msg);
            // Only the announcement is forced out. The handler's own messages go by the console
            // log level, which some handlers change.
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
            // Looks for the same operation in an earlier slot: the log level fills slots 0 to 9
            // but is listed at slot 0 alone.
            for (int j = 0; j < i && !seen; j++) seen = rcu_dereference(sysrq_key_table[j]) == o;
            // snprintf returns the length it would have needed, so n can pass 512 once the line is
            // full. The test on n then keeps sizeof(line) - n from wrapping round to a huge size.
            if (!seen && n < sizeof(line)) n += snprintf(line + n, sizeof(line) - n, "%s ", o->help_msg);
        }
        printk(KERN_INFO "%s\n", line);
        printk_forced_console_end();
    }
    rcu_read_unlock();
}

// Changes the slot only if it holds the operation the caller expects. Registering expects an empty
// slot, so a taken key gives -1; unregistering expects the caller's own operation, so nobody
// removes another's.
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
    // When this returns, no handler found through the old pointer is still running, and the caller
    // may free its operation. It sleeps, so it comes after the spinlock is dropped, and it must
    // not be reached from a handler, which would wait for its own read-side section.
    synchronize_rcu();
    return ret;
}

int sysrq_register_key(int key, const sysrq_op* op) { return sysrq_swap_key_op(key, op, nullptr); }
int sysrq_unregister_key(int key, const sysrq_op* op) { return sysrq_swap_key_op(key, nullptr, op); }


// ---- keyboards ----

namespace {

constexpr unsigned kEvSyn = 0, kEvKey = 1;
constexpr unsigned kKeyLeftAlt = 56, kKeyRightAlt = 100, kKeyLeftShift = 42, kKeyRightShift = 54, kKeySysrq = 99;
constexpr unsigned kKeyCodes = 768;

// Key codes to characters on a US PC keyboard.
constexpr u8 sysrq_xlate[256] = {
    0,    0x1b, '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  '0',  '-',  '=',  0x7f, '\t',  // 0-15
    'q',  'w',  'e',  'r',  't',  'y',  'u',  'i',  'o',  'p',  '[',  ']',  '\r', 0,    'a',  's',   // 16-31
    'd',  'f',  'g',  'h',  'j',  'k',  'l',  ';',  '\'', '`',  0,    '\\', 'z',  'x',  'c',  'v',   // 32-47
    'b',  'n',  'm',  ',',  '.',  '/',  0,    '*',  0,    ' ',  0,    0x81, 0x82, 0x83, 0x84, 0x85,  // 48-63
    0x86, 0x87, 0x88, 0x89, 0x8a, 0,    0,    '7',  '8',  '9',  '-',  '4',  '5',  '6',  '+',  '1',   // 64-79
    '2',  '3',  '0',  0x7f, 0,    0,    0,    0x8b, 0x8c, 0,    0,    0,    0,    0,    0,    0,     // 80-95
    '\r', 0,    '/',
};

}  // namespace

u16 sysrq_reset_seq[20];
// The number of entries of sysrq_reset_seq in use; 0 turns the sequence off.
unsigned sysrq_reset_seq_len;
// How long the whole sequence must be held before the reboot is queued, in milliseconds; 0 queues
// it at once.
int sysrq_reset_downtime_ms;

namespace {

// Starts at 1 while a new keyboard's zeroed state holds 0, so each keyboard builds its sequence at
// its first key event outside a combination.
int sysrq_reset_seq_version = 1;

// With 32-bit longs, code 99 is bit 3 of word 3. The code is not checked here: callers must keep
// it below kKeyCodes.
bool key_test(const unsigned long* map, unsigned code) { return map[code / BITS_PER_LONG] >> (code % BITS_PER_LONG) & 1; }
void key_set(unsigned long* map, unsigned code, bool on) {
    unsigned long bit = 1ul << (code % BITS_PER_LONG);
    if (on)
        map[code / BITS_PER_LONG] |= bit;
    else
        map[code / BITS_PER_LONG] &= ~bit;
}

}  // namespace

struct sysrq_kbd_state {
    void (*inject)(void* dev, unsigned type, unsigned code, int value);
    void* dev;
    // alt and shift are the codes of the modifiers now held, 0 for none. alt_use is fixed when the
    // combination starts, so that only the release of that Alt ends it; shift_use follows shift
    // while it lasts.
    unsigned alt, alt_use, shift, shift_use;
    bool active, reinject_needed, reinject_running;
    unsigned long key_down[kKeyCodes / BITS_PER_LONG];
    unsigned long reset_keybit[kKeyCodes / BITS_PER_LONG];
    // The number of distinct keys in the sequence, and how many of them are counted as held.
    unsigned reset_seq_len, reset_seq_cnt;
    // reset_cancelled blocks the sequence until its count falls back to 0. reset_asked stays set
    // once a reboot was queued, so completing the sequence again forces one.
    bool reset_cancelled, reset_asked;
    int reset_seq_version;
    work_item reinject_work;
    wheel_timer keyreset_timer;
};

namespace {

void sysrq_reset_request(sysrq_kbd_state* st) {
    // The reboot queued earlier has not happened yet, so the sequence now takes the direct way,
    // without a mask check.
    if (st->reset_asked) sysrq_handle_key('b', false);
    if (sysrq_reset_downtime_ms) {
        // 2000 ms at an HZ of 250 is 500 ticks. Letting go of a sequence key, or pressing a
        // foreign one, deletes the timer before it fires.
        mod_timer(&st->keyreset_timer, jiffies + (unsigned long)sysrq_reset_downtime_ms * HZ / 1000);
    } else {
        st->reset_asked = true;
        reboot_sysrq_queue_work();
    }
}

void sysrq_keyreset_fired(wheel_timer* t) {
    sysrq_kbd_state* st = container_of(t, sysrq_kbd_state, keyreset_timer);
    st->reset_asked = true;
    reboot_sysrq_queue_work();
}

// The sequence is rebuilt whole from the parameter, counting its keys
// that are held already (which cancels it until they are let go).
void sysrq_parse_reset_sequence(sysrq_kbd_state* st) {
    memset(st->reset_keybit, 0, sizeof(st->reset_keybit));
    st->reset_seq_len = st->reset_seq_cnt = 0;
    for (unsigned k = 0; k < sysrq_reset_seq_len && k < 20; k++) {
        unsigned code = sysrq_reset_seq[k];
        // A zero or out-of-range code ends the sequence here, and the keys before it stay in
        // force.
        if (!code || code >= kKeyCodes) break;
        // A key listed twice adds to the length once, since it can only be pressed once.
        if (!key_test(st->reset_keybit, code)) st->reset_seq_len++;
        key_set(st->reset_keybit, code, true);
        if (key_test(st->key_down, code)) st->reset_seq_cnt++;
    }
    st->reset_cancelled = st->reset_seq_cnt != 0;
    st->reset_seq_version = sysrq_reset_seq_version;
}

// With a sequence of two keys, the presses bring the count to 1 and then 2, and the second asks
// for the reboot. Autorepeat (value 2) of a sequence key changes nothing.
void sysrq_detect_reset_sequence(sysrq_kbd_state* st, unsigned code, int value) {
    if (!st->reset_seq_len) return;
    if (!key_test(st->reset_keybit, code)) {
        if (value && st->reset_seq_cnt) {
            // A foreign key in between spoils the attempt: even if the sequence is completed
            // afterwards, nothing happens until all its keys have been let go.
            st->reset_cancelled = true;
            timer_delete(&st->keyreset_timer);
        }
    } else if (value == 0) {
        timer_delete(&st->keyreset_timer);
        // The count can already be 0 here, because a key pressed during a combination was not
        // counted; the test keeps the unsigned count from wrapping.
        if (st->reset_seq_cnt && --st->reset_seq_cnt == 0) st->reset_cancelled = false;
    } else if (value == 1) {
        if (++st->reset_seq_cnt == st->reset_seq_len && !st->reset_cancelled) sysrq_reset_request(st);
    }
}

void sysrq_reinject(sysrq_kbd_state* st) {
    // reinject_needed survives only if no command key followed Alt+SysRq. The pair had been
    // withheld from the other listeners, and this gives it to them as an ordinary key press.
    if (!st->reinject_needed || !st->inject) return;
    // Lets the filter pass the events made below, which would otherwise start a new combination.
    st->reinject_running = true;
    st->inject(st->dev, kEvKey, st->alt_use, 1);
    st->inject(st->dev, kEvKey, kKeySysrq, 1);
    st->inject(st->dev, kEvSyn, 0, 0);
    st->inject(st->dev, kEvKey, kKeySysrq, 0);
    st->inject(st->dev, kEvKey, st->alt_use, 0);
    st->inject(st->dev, kEvSyn, 0, 0);
    st->reinject_running = false;
}

void sysrq_reinject_work(work_item* w) { sysrq_reinject(container_of(w, sysrq_kbd_state, reinject_work)); }

// Returns true if the event is to be withheld from other listeners. value is 1 for a press, 0 for
// a release and 2 for autorepeat.
bool sysrq_handle_keypress(sysrq_kbd_state* st, unsigned code, int value) {
    bool was_active = st->active;
    switch (code) {
    case kKeyLeftAlt:
    case kKeyRightAlt:
        if (!value) {
            // With active cleared this release is passed on, as the press of this Alt was before
            // SysRq came down.
            if (st->active && code == st->alt_use) st->active = false;
            st->alt = 0;
        } else if (value != 2) {
            st->alt = code;
            // A further Alt pressed during the combination means it is no longer a bare Alt+SysRq,
            // so it will not be replayed.
            st->reinject_needed = false;
        }
        break;
    case kKeyLeftShift:
    case kKeyRightShift:
        if (!value)
            st->shift = 0;
        else if (value != 2)
            st->shift = code;
        if (st->active) st->shift_use = st->shift;
        break;
    case kKeySysrq:
        // Without Alt the key is passed on as an ordinary one.
        if (value == 1 && st->alt) {
            st->active = true;
            st->alt_use = st->alt;
            st->shift_use = st->shift;
            st->reinject_needed = true;
        }
        break;
    default:
        if (st->active && value && value != 2) {
            st->reinject_needed = false;
            // Code 48 gives 'b'. Codes beyond the table or without a character give 0, which has
            // no slot, so the help line is printed.
            u8 c = code < 256 ? sysrq_xlate[code] : 0;
            // Shift reaches the upper-case commands: code 19 is 'r', and with Shift it becomes
            // 'R', the log replay.
            if (st->shift_use && c >= 'a' && c <= 'z') c = (u8)(c - 'a' + 'A');
            sysrq_handle_key(c, true);
        }
        break;
    }
    bool suppress = st->active;
    if (!st->active) {
        // Done before key_down takes in this event. A sequence key pressed right now is therefore
        // not counted as already held, and the detection below counts it instead.
        if (st->reset_seq_version != sysrq_reset_seq_version) sysrq_parse_reset_sequence(st);
        if (code < kKeyCodes) key_set(st->key_down, code, value != 0);
        // The combination has just ended. The replay is left to a work item, so the events are not
        // injected from within the filter that is still handling this one.
        if (was_active) schedule_work(&st->reinject_work);
        if (code < kKeyCodes) sysrq_detect_reset_sequence(st, code, value);
    } else if (value == 0 && code < kKeyCodes && key_test(st->key_down, code)) {
        // A key held from before the combination: its release passes.
        key_set(st->key_down, code, false);
        // Listeners saw this key go down; if its release were withheld they would take it as still
        // held.
        suppress = false;
    }
    return suppress;
}

}  // namespace

bool sysrq_kbd_filter(sysrq_kbd_state* st, unsigned type, unsigned code, int value) {
    // Has to come first, so that replayed keys leave the state untouched.
    if (st->reinject_running) return false;
    // Sync events pass even during a combination; other events that are not keys are withheld for
    // its duration.
    if (type == kEvSyn) return false;
    if (type != kEvKey) return st->active;
    return sysrq_handle_keypress(st, code, value);
}

// Returns null when memory is short. inject may be null, in which case unused combinations are
// simply not replayed.
sysrq_kbd_state* sysrq_kbd_connect(void (*inject)(void* dev, unsigned type, unsigned code, int value), void* dev) {
    sysrq_kbd_state* st = (sysrq_kbd_state*)kzalloc(sizeof(*st), GFP_KERNEL);
    if (!st) return nullptr;
    st->inject = inject;
    st->dev = dev;
    INIT_WORK(&st->reinject_work, sysrq_reinject_work);
    timer_setup(&st->keyreset_timer, sysrq_keyreset_fired, 0);
    return st;
}

// The caller must have stopped feeding events, since sysrq_kbd_filter could queue the work again.
// Both calls wait for a running callback, so neither can touch the state after it is freed.
void sysrq_kbd_disconnect(sysrq_kbd_state* st) {
    cancel_work_sync(&st->reinject_work);
    timer_shutdown_sync(&st->keyreset_timer);
    kfree(st);
}

void sysrq_kbd_reinject_flush(sysrq_kbd_state* st) { flush_work(&st->reinject_work); }

// Code that writes sysrq_reset_seq directly has to call this, or keyboards that have built their
// sequence keep the old one.
void sysrq_reset_seq_changed() { sysrq_reset_seq_version++; }

namespace {

// "sysrq.reset_seq": key codes below 768; each change makes keyboards
// rebuild their sequence.
int reset_seq_param_set(const char* val, const param_entry* kp) {
    u16 code;
    // Base 0 accepts "99" as well as "0x63". A code of 0 is stored too and ends the sequence when
    // it is parsed.
    int err = kstrtou16(val, 0, &code);
    if (err) return err;
    if (code >= kKeyCodes) return -EINVAL;
    *(u16*)kp->arg = code;
    sysrq_reset_seq_version++;
    return 0;
}
int reset_seq_param_get(char* buf, const param_entry* kp) { return sprintf(buf, "%u", *(u16*)kp->arg); }
const param_ops reset_seq_param_ops = {0, reset_seq_param_set, reset_seq_param_get, nullptr};
const param_array_desc reset_seq_array = {20, sizeof(u16), &sysrq_reset_seq_len, &reset_seq_param_ops,
                                          sysrq_reset_seq};

// The device tree's sequence replaces the parameter's.
void sysrq_of_get_keyreset_config() {
    of_node* np = of_node_by_path("/chosen/orvex,sysrq-reset-seq");
    if (!np) return;
    int len = 0;
    of_property* keys = of_find_property(np, "keyset", &len);
    if (keys) {
        // A property that is present but empty thus turns the sequence off, while a missing one
        // leaves the parameter's sequence alone.
        sysrq_reset_seq_len = 0;
        // Each code is a 4-byte big-endian cell, so a length of 12 gives three keys; cells after
        // the 20th are ignored.
        for (int k = 0; k < len / 4 && k < 20; k++) {
            u32 code = get_unaligned_be32((const u8*)keys->value + 4 * k);
            if ((s32)code <= 0 || code >= kKeyCodes) break;
            sysrq_reset_seq[sysrq_reset_seq_len++] = (u16)code;
        }
        sysrq_reset_seq_version++;
    }
    u32 ms;
    // of_read_u32_prop returns 0 on success; otherwise the downtime keeps its value.
    if (!of_read_u32_prop(np, "timeout-ms", &ms)) sysrq_reset_downtime_ms = (int)ms;
}

}  // namespace

define_param_entry(reset_seq, "sysrq.reset_seq", &param_array_ops, &reset_seq_array, 0644, -1, 0);
module_param_named_prefix("sysrq", sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

// ---- /proc/sysrq-trigger and the sysctl ----

namespace {

// Normally only the first character counts, so "b\n" runs b and ignores the newline. After a
// leading underscore each character is a command: "_su" syncs and then remounts.
long write_sysrq_trigger(file*, user_ptr<const char> buf, size_t count, s64*) {
    bool bulk = false;
    for (size_t k = 0; k < count; k++) {
        char c;
        if (copy_from_user(&c, buf + k, 1)) return -EFAULT;
        if (k == 0 && c == '_') {
            bulk = true;
            continue;
        }
        if (c == '_' && bulk) continue;
        // The enable mask is not consulted; the file's 0200 mode decides who may write.
        sysrq_handle_key((u8)c, false);
        if (!bulk) break;
    }
    // The whole count is reported as used, or the writer would send the rest again and have it run
    // as new commands.
    return (long)count;
}

const proc_entry_ops sysrq_trigger_proc_ops = {.proc_write = write_sysrq_trigger, .proc_lseek = noop_llseek};

int sysrq_sysctl_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int value = sysrq_always_enabled ? 1 : sysrq_enable_mask;
    // proc_dointvec works on a copy of the entry that points at the local value, so a write that
    // fails to parse leaves the mask as it was.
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
    // A return of 1 marks the boot option as handled.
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
    // Boot options are handled before the initcalls, so sysrq_always_enabled counts here. If the
    // key is enabled only later through the sysctl, the device tree's sequence is not read.
    if (sysrq_on()) sysrq_of_get_keyreset_config();
    return 0;
}
device_initcall(sysrq_init);

}  // namespace

__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

const ctl_table sysrq_sysctl_table[] = {
    {.procname = "sysrq", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .handler = sysrq_sysctl_handler},
};
