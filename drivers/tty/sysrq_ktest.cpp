// SysRq from the in-kernel entry: the help line, the memory report, the
// enable mask, key indexes and operation swaps.
#include <orvex/user_ptr.h>
#include <orvex/delay.h>
#include <orvex/ktest.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/vt.h>
#include <orvex/string.h>
#include <orvex/sysrq.h>
#include <orvex/workqueue.h>

#include "../../fs/proc/proc_ktest.h"
#include "vt/vt_internal.h"
#include "../../tests/ktest/log_watch.h"
#include "../../tests/ktest/user_program.h"

using ktest_log::log_watch;

KTEST(sysrq, help_line_and_memory_report) {
    log_watch log;
    sysrq_handle_key('h', true);
    KT_CHECK_EQ(log.count("sysrq: HELP : "), 1);
    const char* help = log.last();
    const char* first = strstr(help, "loglevel(0-9) ");
    KT_CHECK(first && !strstr(first + 1, "loglevel(0-9)"));  // once for ten keys
    KT_CHECK(strstr(help, "reboot(b) crash(c) terminate-all-tasks(e) memory-full-oom-kill(f) kill-all-tasks(i) "
                         "thaw-filesystems(j) sak(k) show-memory-usage(m) nice-all-RT-tasks(n) "));
    KT_CHECK(strstr(help, "show-all-timers(q) unraw(r) sync(s) "));
    KT_CHECK(strstr(help, "show-task-states(t) unmount(u) show-blocked-tasks(w) replay-kernel-logs(R) "));
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count_record("sysrq: Show Memory"), 1);
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count("Mem-Info:"), 1);
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count(" pages RAM"), 1);
}

KTEST(sysrq, enable_mask) {
    log_watch log;
    int saved = sysrq_enable_mask;
    sysrq_enable_mask = 0x10;
    sysrq_handle_key('b', true);
    KT_CHECK_EQ(log.count_record("sysrq: This sysrq operation is disabled."), 1);
    sysrq_enable_mask = 0x8;
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count_record("sysrq: Show Memory"), 1);
    sysrq_handle_key('q', true);  // an operation without mask bits needs mask 1
    sysrq_handle_key('7', true);
    KT_CHECK_EQ(log.count_record("sysrq: This sysrq operation is disabled."), 2);
    sysrq_enable_mask = saved;
    sysrq_handle_key('7', true);
    KT_CHECK_EQ(log.count_record("sysrq: Loglevel set to 7"), 1);
}

// 'j' thaws frozen file systems from a work item.
KTEST(sysrq, thaw_runs_from_a_work_item) {
    log_watch log;
    sysrq_handle_key('j', true);
    __flush_workqueue(system_wq);
    KT_CHECK_EQ(log.count_record("Emergency Thaw complete"), 1);
}

namespace {
int handled;
void t_handler(u8 key) { handled = key; }
const sysrq_op t_op = {t_handler, "ktest(x)", "Ktest action", 0};
}  // namespace

KTEST(sysrq, key_indexes_and_swaps) {
    struct { int key, index; } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'z', 35}, {'A', 36}, {'Z', 61},
                                          {'_', -1}, {' ', -1}, {0x80, -1}};
    for (auto& c : cases) KT_CHECK_EQ(sysrq_key_index(c.key), c.index);
    KT_CHECK_EQ(sysrq_register_key('x', &t_op), 0);
    KT_CHECK_EQ(sysrq_register_key('x', &t_op), -1);  // taken
    KT_CHECK_EQ(sysrq_register_key('_', &t_op), -1);
    handled = 0;
    sysrq_handle_key('x', true);
    KT_CHECK_EQ(handled, 'x');
    KT_CHECK_EQ(sysrq_unregister_key('x', &t_op), 0);
    handled = 0;
    sysrq_handle_key('x', true);
    KT_CHECK_EQ(handled, 0);
}

// The trigger file handles its first character, or every one after a
// leading underscore; the sysctl shows and sets the mask.
KTEST(sysrq, trigger_file_and_sysctl) {
    KT_ASSERT(proc_kt::mount_proc());
    log_watch log;
    char* user = (char*)ktest_user::map_data_for_kernel();
    char* page = (char*)ktest_user::data();
    auto trigger = [&](const char* keys) {
        file* f = filp_open("/proc/sysrq-trigger", O_WRONLY, 0);
        if (IS_ERR(f)) return PTR_ERR(f);
        strcpy(page, keys);
        s64 pos = 0;
        long n = vfs_write_user(f, as_user_ptr<const char>(user), strlen(keys), &pos);
        fput(f);
        return n;
    };
    KT_CHECK_EQ(trigger("7m"), 2);
    KT_CHECK_EQ(log.count_record("sysrq: Show Memory"), 0);
    KT_CHECK_EQ(trigger("_7_m"), 4);
    KT_CHECK_EQ(log.count_record("sysrq: Show Memory"), 1);
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/sysrq"), 2l);
    KT_CHECK_STREQ(proc_kt::text, "1\n");
    ktest_user::unmap_data_for_kernel();
}

namespace {
struct injected_event {
    unsigned type, code;
    int value;
};
injected_event injected[16];
int injected_count;
void record_inject(void*, unsigned type, unsigned code, int value) {
    if (injected_count < 16) injected[injected_count++] = {type, code, value};
}

// Key codes: Alt 56, SysRq 99, left Shift 42, a 30, h 35, m 50, r 19,
// left Ctrl 29, Delete 111.
struct keyboard {
    sysrq_kbd_state* st = sysrq_kbd_connect(record_inject, nullptr);
    ~keyboard() { sysrq_kbd_disconnect(st); }
    bool key(unsigned code, int value) { return sysrq_kbd_filter(st, 1, code, value); }
};
}  // namespace

KTEST(sysrq, keyboard_combinations) {
    log_watch log;
    keyboard kb;
    KT_ASSERT(kb.st);
    injected_count = 0;
    KT_CHECK(!kb.key(56, 1));
    KT_CHECK(kb.key(99, 1));
    KT_CHECK(kb.key(50, 1));
    KT_CHECK(kb.key(50, 0));
    KT_CHECK(kb.key(99, 0));
    KT_CHECK(sysrq_kbd_filter(kb.st, 2, 0, 1));  // other events while active
    KT_CHECK(!sysrq_kbd_filter(kb.st, 0, 0, 0));  // synchronisation passes
    KT_CHECK(!kb.key(56, 0));
    KT_CHECK_EQ(log.count_record("sysrq: Show Memory"), 1);
    sysrq_kbd_reinject_flush(kb.st);
    KT_CHECK_EQ(injected_count, 0);  // a command key was used
    // Shift picks the upper-case key's operation (x is key 45).
    KT_ASSERT(sysrq_register_key('X', &t_op) == 0);
    handled = 0;
    kb.key(56, 1);
    kb.key(99, 1);
    kb.key(42, 1);
    kb.key(45, 1);
    kb.key(45, 0);
    kb.key(42, 0);
    kb.key(99, 0);
    kb.key(56, 0);
    KT_CHECK_EQ(handled, 'X');
    sysrq_unregister_key('X', &t_op);
    // Alt+SysRq alone goes back to the device's other listeners.
    kb.key(56, 1);
    kb.key(99, 1);
    kb.key(99, 0);
    kb.key(56, 0);
    sysrq_kbd_reinject_flush(kb.st);
    const injected_event want[] = {{1, 56, 1}, {1, 99, 1}, {0, 0, 0}, {1, 99, 0}, {1, 56, 0}, {0, 0, 0}};
    KT_ASSERT(injected_count == 6);
    for (int k = 0; k < 6; k++) {
        KT_CHECK_EQ(injected[k].type, want[k].type);
        KT_CHECK_EQ(injected[k].code, want[k].code);
        KT_CHECK_EQ(injected[k].value, want[k].value);
    }
    // A key held from before: its release passes during the combination.
    KT_CHECK(!kb.key(30, 1));
    kb.key(56, 1);
    kb.key(99, 1);
    KT_CHECK(!kb.key(30, 0));
    KT_CHECK(kb.key(35, 1));
    KT_CHECK_EQ(log.count("sysrq: HELP : "), 1);
    kb.key(35, 0);
    kb.key(99, 0);
    kb.key(56, 0);
}

// Reset sequences that do not complete: another key cancels it, and with
// a down time a release in time stops the timer.
KTEST(sysrq, reset_sequence_cancelled) {
    keyboard kb;
    KT_ASSERT(kb.st);
    sysrq_reset_seq[0] = 29;
    sysrq_reset_seq[1] = 111;
    sysrq_reset_seq_len = 2;
    sysrq_reset_seq_changed();
    kb.key(29, 1);
    kb.key(30, 1);  // outside the sequence: cancelled
    kb.key(111, 1);
    kb.key(111, 0);
    kb.key(30, 0);
    kb.key(29, 0);
    sysrq_reset_downtime_ms = 60000;
    kb.key(29, 1);
    kb.key(111, 1);  // the down time starts
    kb.key(111, 0);
    kb.key(29, 0);
    sysrq_reset_downtime_ms = 0;
    sysrq_reset_seq_len = 0;
    sysrq_reset_seq_changed();
    KT_CHECK(true);  // still running: no reboot was asked for
}

KTEST(manual_sysrq, reboot_key_restarts) { sysrq_handle_key('b', true); }

// The whole sequence held: an orderly reboot.
KTEST(manual_sysrq_reset, sequence_reboots) {
    keyboard kb;
    sysrq_reset_seq[0] = 29;
    sysrq_reset_seq[1] = 111;
    sysrq_reset_seq_len = 2;
    sysrq_reset_seq_changed();
    kb.key(29, 1);
    kb.key(111, 1);
    for (;;) schedule();
}

// The sync key queues the emergency sync; it reports when both passes ran.
KTEST(sysrq, emergency_sync_key) {
    log_watch log;
    sysrq_handle_key('s', true);
    KT_CHECK_EQ(log.count_record("sysrq: Emergency Sync"), 1);
    __flush_workqueue(system_percpu_wq);
    KT_CHECK_EQ(log.count_record("Emergency Sync complete"), 1);
}

// 'r' gives the console in front the default keyboard mode back at once;
// 'k' does so from the console's secure-attention work item.
KTEST(sysrq, unraw_and_sak_reset_the_keyboard_mode) {
    unsigned fg = (unsigned)vt_foreground;
    KT_ASSERT(vt_console_allocated(fg));
    int saved = vt_kbd_get_mode(fg);
    struct {
        u8 key;
        const char* action;
    } cases[] = {{'r', "sysrq: Keyboard mode set to system default"}, {'k', "sysrq: SAK"}};
    for (auto& c : cases) {
        log_watch log;
        KT_CHECK_EQ(vt_kbd_set_mode(fg, 0), 0);  // raw
        sysrq_handle_key(c.key, true);
        __flush_workqueue(system_wq);
        KT_CHECK_EQ(log.count(c.action), 1);
        KT_CHECK_EQ(log.count("sysrq: HELP : "), 0);
        KT_CHECK_EQ(vt_kbd_get_mode(fg), vt_param_default_utf8 ? 3 : 1);
    }
    // Both are keyboard operations (mask bit 0x4).
    int mask = sysrq_enable_mask;
    sysrq_enable_mask = 0x8;
    log_watch log;
    KT_CHECK_EQ(vt_kbd_set_mode(fg, 0), 0);
    sysrq_handle_key('r', true);
    KT_CHECK_EQ(log.count_record("sysrq: This sysrq operation is disabled."), 1);
    KT_CHECK_EQ(vt_kbd_get_mode(fg), 0);
    sysrq_enable_mask = 0x4;
    sysrq_handle_key('r', true);
    KT_CHECK_EQ(vt_kbd_get_mode(fg), vt_param_default_utf8 ? 3 : 1);
    sysrq_enable_mask = mask;
    vt_kbd_set_mode(fg, (unsigned)saved);
}

extern "C" {
int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, struct rusage_record* ru);
}

namespace {
struct term_target {
    volatile bool ready;
    bool got_term;
};
// A process (no kernel thread) that waits for a signal.
int term_target_fn(void* data) {
    auto* t = (term_target*)data;
    t->ready = true;
    for (int i = 0; i < 200 && !signal_pending(current); i++) schedule_timeout_interruptible(1);
    t->got_term = sigismember(&current->pending.signal, SIGTERM) ||
                  sigismember(&current->signal->shared_pending.signal, SIGTERM);
    kernel_thread_exit(0);
}
}  // namespace

// 'e' sends SIGTERM to every process but process 1 (this one) and kernel
// threads, and raises the console log level to 10.
KTEST(sysrq, terminate_all_tasks) {
    static term_target t;
    t = {};
    int pid = spawn_user_mode_thread(term_target_fn, &t, SIGCHLD);
    KT_ASSERT(pid > 0);
    while (!t.ready) msleep(1);
    int level = console_printk[0];
    log_watch log;
    sysrq_handle_key('e', true);
    KT_CHECK_EQ(log.count_record("sysrq: Terminate All Tasks"), 1);
    KT_CHECK_EQ(console_printk[0], 10);
    console_printk[0] = level;
    KT_CHECK_EQ(wait4_kernel(pid, user_ptr<int>{}, 0, nullptr), (long)pid);
    KT_CHECK(t.got_term);
    // Process 1 and the kernel threads were left alone.
    KT_CHECK(!sigismember(&current->pending.signal, SIGTERM));
    KT_CHECK(!sigismember(&current->signal->shared_pending.signal, SIGTERM));
    KT_CHECK_EQ(task_pid_vnr(current), 1);
}
