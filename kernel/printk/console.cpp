// Registered consoles, the preferred-console table and the console lock.
// Whoever holds the lock prints the records the consoles have not printed.
#include <orvex/bug.h>
#include <orvex/console.h>
#include <orvex/cpuhotplug.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/semaphore.h>
#include <orvex/jiffies.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include "internal.h"


namespace {

// The head of this list is the console that carries CON_CONSDEV. Adding, removing and preferring a
// console all keep that flag and the first place together. These changes happen under
// console_list_mutex.
LIST_HEAD(console_list_head);
// Cached summary of the list, rebuilt by recompute_console_kinds() whenever a console is linked or
// unlinked, so that printing paths need not walk the list to choose a route.
bool has_legacy_console, has_boot_console, has_nolock_console;
bool keep_bootcon;
bool legacy_panic_print_allowed;
// Nonzero while a legacy write hook runs. legacy_direct_allowed() then refuses, so a flush
// requested from inside the driver is deferred instead of entering the driver again.
int printk_safe_count;

// The console lock: a semaphore, so that a holder may sleep.
DEFINE_SEMAPHORE(console_sem, 1);
// Guards changes to the list. Where both locks are needed, this mutex is taken first and the
// console lock inside it, as during a setup call in try_enable_preferred().
DEFINE_MUTEX(console_list_mutex);
bool console_lock_held_flag;
task_struct* console_owner;
bool console_may_sleep;
// Set when output was wanted in a context that could not print. console_release_lock() clears it
// just before it flushes.
bool deferred_output_pending;

// Filled from the front without gaps. console_prefer_add() uses at most MAX_PREFERRED_CONSOLES
// entries, so the extra last one stays zero.
preferred_console_entry preferred_consoles[MAX_PREFERRED_CONSOLES + 1];
int preferred_console_index = -1;
bool console_given_on_cmdline;

// One text and one output buffer serve all legacy consoles, so a record is formatted again for
// each console and only one context may be emitting at a time.
char* const legacy_text = printk_shared_pbufs.text;
char* const legacy_out = printk_shared_pbufs.out;

// Printed by the loop of the console-lock holder: legacy consoles, and
// no-lock consoles with an atomic hook while their threads do not run.
bool console_usable(const console* con) {
    if (!(con->flags & CON_ENABLED) || (con->flags & CON_SUSPENDED)) return false;
    // While printer threads run, they own the no-lock consoles, and the loop must leave those
    // alone.
    if (con->flags & CON_NBCON) return con->atomic_write && !nbcon_printer_threads_running();
    return con->write != nullptr;
}

// Prints at all, by the loop or by its thread.
bool console_prints(const console* con) {
    if (!(con->flags & CON_ENABLED) || (con->flags & CON_SUSPENDED)) return false;
    if (con->flags & CON_NBCON) return con->atomic_write || (con->thread_write && nbcon_printer_threads_running());
    return con->write != nullptr;
}

// In a panic on this processor, legacy consoles stay silent if a no-lock console exists, unless
// console_allow_legacy_in_panic() was called.
bool legacy_direct_allowed() {
    if (printk_safe_count || in_nmi()) return false;
    if (panic_on_this_cpu_test()) return !has_nolock_console || legacy_panic_print_allowed;
    return true;
}

// Prints the next record on one console.  False when none is left.
bool console_emit_next(console* con) {
    if (con->flags & CON_NBCON) return nbcon_legacy_emit_next(con);
    printk_info info;
    ring_record r = {&info, legacy_text, PRINTKRB_RECORD_MAX};
    u64 seq = con->next_seq;
    if (!ring_read_valid(prb, &seq, &r, nullptr)) return false;
    // The read may move seq forward past records that are gone. With next_seq 10 and a record
    // found at 14, dropped grows by 4 and next_seq becomes 15.
    con->dropped += (u32)(seq - con->next_seq);
    con->next_seq = seq + 1;
    if (info.text_len > PRINTKRB_RECORD_MAX) info.text_len = PRINTKRB_RECORD_MAX;
    bool force = info.record_flags() & rec_flag_force_console;
    // A record suppressed by its level still counts as progress: next_seq has already passed it,
    // and returning false would end the flush while later records wait.
    if (!ignore_loglevel && !force && (int)info.log_level() >= console_loglevel) return true;
    size_t len;
    if (con->flags & CON_EXTENDED) {
        len = record_format_ext(&info, legacy_text, legacy_out, CONSOLE_LOG_MAX);
    } else {
        len = record_format_text(&info, legacy_text, legacy_out, CONSOLE_LOG_MAX, console_msg_format & 1,
                                 time_prefix_on);
        // The count is cleared only once the note is placed in front of a line. Since suppressed
        // records return earlier, losses add up until a record is really printed.
        if (con->dropped) {
            char note[64];
            snprintf(note, sizeof(note), "** %lu printk messages dropped **\n", (unsigned long)con->dropped);
            console_prepend_note(legacy_out, &len, note);
            con->dropped = 0;
        }
    }
    unsigned long flags;
    // Interrupts stay off while the counter and console_owner are set, so no interrupt handler on
    // this processor runs in the middle of the driver's write.
    local_irq_save(flags);
    printk_safe_count++;
    console_owner = current;
    con->write(con, legacy_out, (unsigned)len);
    console_owner = nullptr;
    printk_safe_count--;
    local_irq_restore(flags);
    return true;
}

// Each pass gives every usable console one record, so the consoles advance side by side. The loop
// ends after a pass in which none had anything left.
void console_flush_all() {
    bool progress;
    do {
        progress = false;
        console* con;
        list_for_each_entry(con, &console_list_head, list_link) {
            if (!console_usable(con)) continue;
            if (console_emit_next(con)) progress = true;
        }
        // When another processor panics, the loop stops after the current pass, even with records
        // left, so that the lock is given up soon.
        if (panic_in_progress_elsewhere()) break;
    } while (progress);
}

// Tries the preferred table; 0 enabled, -2 no entry applied, or an error.
int try_enable_preferred(console* con, bool user_specified) {
    for (int i = 0; i < MAX_PREFERRED_CONSOLES && preferred_consoles[i].name[0]; i++) {
        preferred_console_entry* c = &preferred_consoles[i];
        // The caller runs this twice, first for entries the user asked for and then for the
        // others, so a user's choice wins whatever its place in the table.
        if (c->user_specified != user_specified) continue;
        // A match hook that returns 0 has accepted the entry, and the name comparison and setup
        // below are skipped. Any other result falls back to comparing names.
        if (con->match && !con->match(con, c->name, c->index, c->options)) {
        } else {
            if (strcmp(c->name, con->name)) continue;
            if (con->index >= 0 && con->index != c->index) continue;
            // A console with a negative index takes the number from the entry: "ttyS" with index
            // -1 matched against ttyS, 1 becomes ttyS1.
            if (con->index < 0) con->index = (s16)c->index;
            if (con->setup) {
                console_take_lock();
                int err = con->setup(con, c->options);
                console_release_lock();
                // A setup error ends the search, and console_add_driver() then gives up the
                // registration.
                if (err) return err;
            }
        }
        con->flags |= CON_ENABLED;
        // Only the entry chosen last, which preferred_console_index names, makes its console the
        // /dev/console candidate.
        if (i == preferred_console_index) con->flags |= CON_CONSDEV;
        return 0;
    }
    // A console that came enabled is accepted with the default entries.
    if (!user_specified && (con->flags & CON_ENABLED)) return 0;
    return -2;
}

// Must run after every link or unlink, with the list mutex held. A boot console counts twice: as a
// boot console and as its legacy or no-lock kind.
void recompute_console_kinds() {
    has_legacy_console = has_boot_console = has_nolock_console = false;
    console* c;
    list_for_each_entry(c, &console_list_head, list_link) {
        if (c->flags & CON_BOOT) has_boot_console = true;
        if (c->flags & CON_NBCON)
            has_nolock_console = true;
        else
            has_legacy_console = true;
    }
}

bool console_listed(console* con) {
    console* c;
    list_for_each_entry(c, &console_list_head, list_link) if (c == con) return true;
    return false;
}

// Where a console stands in the log: no-lock consoles keep their own word.
u64 console_seq(const console* con) { return (con->flags & CON_NBCON) ? nbcon_position(con) : con->next_seq; }
void console_seq_set(console* con, u64 seq) {
    if (con->flags & CON_NBCON)
        nbcon_set_position(con, seq);
    else
        con->next_seq = seq;
}

}  // namespace

printk_buffers printk_shared_pbufs;
// Set up at the first registration. Removal waits on it before tearing a no-lock console down, so
// that readers in the printer threads have let go of the console.
srcu_domain console_list_srcu;

// Puts the note in front of the line, in place. A 40-byte note before a 100-byte line moves 101
// bytes, terminator included, to offset 40, and the length becomes 140. A note that nearly fills
// the buffer by itself is not added.
void console_prepend_note(char* out, size_t* len, const char* note) {
    size_t n = strlen(note);
    if (n + 32 >= CONSOLE_LOG_MAX) return;
    // If both do not fit, the end of the line is cut, not the note: together they then take
    // CONSOLE_LOG_MAX - 1 bytes plus the terminator.
    if (*len + n >= CONSOLE_LOG_MAX) {
        *len = CONSOLE_LOG_MAX - 1 - n;
        out[*len] = 0;
    }
    memmove(out + n, out, *len + 1);
    memcpy(out, note, n);
    *len += n;
}


// What the current context may do for the consoles.
printk_flush_type printk_get_flush_type() {
    printk_flush_type ft = {};
    int prio = nbcon_default_prio();
    // While a boot console is registered, the no-lock consoles are not driven by their own paths.
    // The legacy fields below cover the output instead.
    bool nolock = has_nolock_console && !has_boot_console;
    if (nolock) ft.nbcon_atomic = true;
    ft.nbcon_offload = nolock && prio == 1 && nbcon_printer_threads_running();
    if (has_legacy_console || has_boot_console) {
        bool deferred = printk_safe_count || in_nmi();
        // At priority 3 and above, legacy output yields to a no-lock console unless it was
        // explicitly allowed. Both legacy fields can then be false, which means no legacy printing
        // at all, not even later.
        if (prio < 3)
            ft.legacy_direct = !deferred;
        else
            ft.legacy_direct = !deferred && (!ft.nbcon_atomic || legacy_panic_print_allowed);
        ft.legacy_offload = deferred;
    }
    return ft;
}

// Waits until every usable console printed what existed at the call;
// the time-out in milliseconds starts again whenever they make progress.
bool console_flush_wait(unsigned timeout_ms, bool reset_on_progress) {
    extern int system_state;
    if (system_state < 1) return true;
    // The target is fixed here, so records written during the wait do not prolong it.
    u64 target = ring_next_reserve_seq(prb);
    // Taking and releasing the lock starts the printing, because the release flushes.
    if (console_try_take_lock()) console_release_lock();
    unsigned long remaining = timeout_ms, last_diff = 0;
    for (;;) {
        unsigned long diff = 0;
        console_take_lock();
        console* c;
        // The backlog is summed over the consoles: with target 100 and consoles at 97 and 99, diff
        // is 3 + 1 = 4. Consoles served by threads count too.
        list_for_each_entry(c, &console_list_head, list_link) if (console_prints(c) && console_seq(c) < target) diff +=
            (unsigned long)(target - console_seq(c));
        console_release_lock();
        if (diff != last_diff && reset_on_progress) remaining = timeout_ms;
        // The backlog is tested before the time, so a time-out of 0 checks once and reports
        // whether everything was already printed.
        if (!diff || !remaining) return !diff;
        last_diff = diff;
        unsigned long start = jiffies;
        schedule_timeout_interruptible(1);
        unsigned long spent = jiffies - start;
        remaining = spent >= remaining ? 0 : remaining - spent;
    }
}

bool legacy_consoles_pending() { return deferred_output_pending; }

extern "C" {

console* console_first() {
    return list_empty(&console_list_head) ? nullptr : list_first_entry(&console_list_head, console, list_link);
}
// The console must be on the list, since its own link is followed. Returns null after the last
// one.
console* console_next(console* con) {
    return con->list_link.next == &console_list_head ? nullptr : list_entry(con->list_link.next, console, list_link);
}

// The walk starts at the head, so the preferred console's terminal is chosen if it has one.
// Consoles without a device hook, or whose hook returns null, are passed over.
tty_drv* console_tty_driver(int* index) {
    console* c;
    list_for_each_entry(c, &console_list_head, list_link) {
        if (!c->device) continue;
        tty_drv* d = c->device(c, index);
        if (d) return d;
    }
    return nullptr;
}

void console_registry_lock() { mutex_lock(&console_list_mutex); }
void console_registry_unlock() { mutex_unlock(&console_list_mutex); }

bool console_lock_is_held() { return console_lock_held_flag; }

// Returns 1 with the lock held, or 0 at once without waiting. A caller that gets 0 must not
// release.
int console_try_take_lock() {
    if (panic_in_progress_elsewhere()) return 0;
    if (down_trylock(&console_sem)) return 0;
    console_lock_held_flag = true;
    console_may_sleep = false;
    return 1;
}

// May sleep, so it is for task context only. While another processor is in a panic, the caller is
// held back here and does not compete for the lock.
void console_take_lock() {
    while (panic_in_progress_elsewhere()) schedule_timeout_interruptible(HZ);
    down(&console_sem);
    console_lock_held_flag = true;
    console_may_sleep = true;
}

// Releasing the lock is what prints: callers that only want output take the lock and release it
// straight away. Where direct printing is not allowed, the lock is just dropped and the records
// stay pending.
void console_release_lock() {
    if (!legacy_direct_allowed()) {
        console_lock_held_flag = false;
        up(&console_sem);
        return;
    }
    for (;;) {
        // Cleared before the flush, so that a request made while it runs is not lost.
        deferred_output_pending = false;
        preempt_disable();
        console_flush_all();
        console_lock_held_flag = false;
        up(&console_sem);
        preempt_enable();
        // A record stored after the last pass is printed by its writer,
        // unless the writer found the lock taken: look once more.
        bool more = false;
        console* con;
        list_for_each_entry(con, &console_list_head, list_link) if (console_usable(con) &&
                                                                    console_seq(con) < ring_next_seq(prb)) more = true;
        // If the lock cannot be taken again, its new holder prints the remaining records on its
        // own release.
        if (!more || !console_try_take_lock()) break;
    }
}

void console_add_driver(console* con) {
    printk_ring_prepare();
    console_registry_lock();
    static bool srcu_ready;
    if (!srcu_ready) {
        init_srcu_struct(&console_list_srcu);
        srcu_ready = true;
    }
    if (console_listed(con)) {
        console_registry_unlock();
        WARN(1, "console '%s%d' already registered\n", con->name, con->index);
        return;
    }
    bool real_registered = false;
    console* c;
    list_for_each_entry(c, &console_list_head, list_link) if (!(c->flags & CON_BOOT)) real_registered = true;
    // Boot consoles only bridge the time until a real console exists, so one that arrives later is
    // refused.
    if ((con->flags & CON_BOOT) && real_registered) {
        console_registry_unlock();
        _printk(KERN_INFO "printk: Too late to register bootconsole %s%d\n", con->name, con->index);
        return;
    }
    // The head before insertion. The tests below need to know who was first until now.
    console* head = console_first();
    // With no preferred entry chosen, a console is enabled by default as long as the head is
    // missing, has no terminal or is a boot console.
    if (preferred_console_index < 0 && (!head || !head->device || (head->flags & CON_BOOT))) {
        if (con->index < 0) con->index = 0;
        if (!con->setup || !con->setup(con, nullptr)) {
            con->flags |= CON_ENABLED;
            if (con->device) con->flags |= CON_CONSDEV;
        }
    }
    int err = try_enable_preferred(con, true);
    if (err == -2) err = try_enable_preferred(con, false);
    if (err || !(con->flags & CON_ENABLED) || (con->flags & CON_BRL)) {
        console_registry_unlock();
        return;
    }
    // Until the preferred console registers, the first real console with a
    // terminal behind it is /dev/console and takes over from the boot
    // consoles ("console=tty0" names a console this machine may not have).
    if (con->device && !(con->flags & (CON_BOOT | CON_CONSDEV)) && (!head || (head->flags & CON_BOOT) || !head->device))
        con->flags |= CON_CONSDEV;
    if ((con->flags & CON_NBCON) && nbcon_setup(con)) {
        con->flags &= ~CON_ENABLED;
        console_registry_unlock();
        return;
    }
    // Remembered because recompute_console_kinds() refreshes the flag before the boot consoles are
    // removed below.
    bool boot_before = has_boot_console;
    // The boot consoles have already shown the log, so the console that takes over must not replay
    // it.
    if (has_boot_console && !(con->flags & CON_BOOT) && (con->flags & CON_CONSDEV)) con->flags &= ~CON_PRINTBUFFER;
    if (con->flags & (CON_PRINTBUFFER | CON_BOOT)) {
        con->next_seq = syslog_next_seq;
    } else if (has_boot_console && !keep_bootcon) {
        // Start where the boot consoles stopped, so nothing prints twice.
        u64 low = ring_next_seq(prb);
        list_for_each_entry(c, &console_list_head, list_link) if ((c->flags & CON_BOOT) &&
                                                                  console_seq(c) < low) low = console_seq(c);
        con->next_seq = low;
    } else {
        con->next_seq = ring_next_reserve_seq(prb);
    }
    // The position must be set before the console is linked, because a flush may use it as soon as
    // it is on the list.
    if (con->flags & CON_NBCON) nbcon_set_position(con, con->next_seq);
    if (list_empty(&console_list_head)) {
        con->flags |= CON_CONSDEV;
        list_add(&con->list_link, &console_list_head);
    } else if (con->flags & CON_CONSDEV) {
        console_first()->flags &= ~CON_CONSDEV;
        list_add(&con->list_link, &console_list_head);
    } else {
        // Linked right behind the head, so that the current preferred console keeps first place.
        list_add(&con->list_link, console_list_head.next);
    }
    recompute_console_kinds();
    console_registry_unlock();
    _printk(KERN_INFO "printk: %s%sconsole [%s%d] enabled\n", (con->flags & CON_NBCON) ? "" : "legacy ",
            (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);
    if (boot_before && !(con->flags & CON_BOOT) && (con->flags & CON_CONSDEV) && !keep_bootcon) {
        console* n;
        // Done after the mutex is dropped, since console_remove_driver() takes it itself. The safe
        // form of the walk is needed because each removal unlinks the current entry.
        list_for_each_entry_safe(c, n, &console_list_head, list_link) if (c->flags & CON_BOOT)
            console_remove_driver(c);
    }
    printer_threads_check();
    console_active_notify();
}

// Returns -ENODEV for a console that is not listed, otherwise the result of its exit hook, or 0
// without one. The message is logged first, so that the departing console can still show it.
int console_remove_driver(console* con) {
    _printk(KERN_INFO "printk: %s%sconsole [%s%d] disabled\n", (con->flags & CON_NBCON) ? "" : "legacy ",
            (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);
    console_registry_lock();
    // What it has not printed yet, the line above included, goes out first.
    if (console_listed(con) && nbcon_console_atomic_usable(con)) nbcon_flush_console(con, 1000);
    con->flags &= ~CON_ENABLED;
    if (!console_listed(con)) {
        console_registry_unlock();
        return -ENODEV;
    }
    list_del(&con->list_link);
    // The next console in the list inherits the preferred role, so the head keeps carrying
    // CON_CONSDEV.
    if ((con->flags & CON_CONSDEV) && console_first()) console_first()->flags |= CON_CONSDEV;
    recompute_console_kinds();
    console_registry_unlock();
    // Unlinking comes first, so new readers cannot find the console. The wait then lets earlier
    // readers finish before the teardown.
    if ((con->flags & CON_NBCON) && nbcon_printer_threads_running()) synchronize_srcu(&console_list_srcu);
    if (con->flags & CON_NBCON) nbcon_teardown(con);
    printer_threads_check();
    console_active_notify();
    return con->exit ? con->exit(con) : 0;
}

void console_make_preferred(console* con) {
    console_registry_lock();
    console* head = console_first();
    if (console_listed(con) && head != con) {
        list_del(&con->list_link);
        WARN_ON_ONCE(!head);
        if (head) head->flags &= ~CON_CONSDEV;
        con->flags |= CON_CONSDEV;
        list_add(&con->list_link, &console_list_head);
    }
    console_registry_unlock();
}

}  // extern "C"

void console_unblank_all() {
    bool any = false;
    console* c;
    // A first look without the lock avoids taking it, and the flush its release brings, when no
    // console has an unblank hook.
    list_for_each_entry(c, &console_list_head, list_link) if (console_usable(c) && c->unblank) any = true;
    if (!any) return;
    if (in_nmi() || !console_try_take_lock()) return;
    list_for_each_entry(c, &console_list_head, list_link) if (console_usable(c) && c->unblank) c->unblank();
    console_release_lock();
}

extern "C" {

// Rewinds every console to the oldest record still in the ring. Does nothing if the console lock
// is taken.
void console_replay_log() {
    if (!console_try_take_lock()) return;
    u64 first = ring_first_valid_seq(prb);
    console* c;
    list_for_each_entry(c, &console_list_head, list_link) console_seq_set(c, first);
    // The no-lock consoles print as this context may; releasing the lock
    // prints the legacy ones.
    const printk_flush_type ft = printk_get_flush_type();
    if (ft.nbcon_offload)
        nbcon_wake_threads();
    else if (ft.nbcon_atomic)
        nbcon_flush_pending();
    if (ft.legacy_offload) deferred_output_pending = true;
    console_release_lock();
}

void console_panic_flush(int mode) {
    // Mode 1 replays the whole log, while other modes print only what is still outstanding.
    if (mode == 1) {
        u64 first = ring_first_valid_seq(prb);
        console* c;
        list_for_each_entry(c, &console_list_head, list_link) console_seq_set(c, first);
    }
    // The lock may be held by a task that will never run again: print
    // without it.
    console_flush_all();
    nbcon_flush_unsafe();
}

void console_allow_legacy_in_panic() { legacy_panic_print_allowed = true; }

// A repeated entry is not added twice: it becomes the preferred one and keeps its first options,
// and its user mark can be set but not cleared. A full table gives -E2BIG and leaves the preferred
// choice as it was.
int console_prefer_add(const char* name, int idx, const char* devname, char* options, bool user_specified) {
    int i;
    for (i = 0; i < MAX_PREFERRED_CONSOLES && (preferred_consoles[i].name[0] || preferred_consoles[i].devname[0]);
         i++) {
        preferred_console_entry* c = &preferred_consoles[i];
        if ((name && !strcmp(c->name, name) && c->index == idx) || (devname && !strcmp(c->devname, devname))) {
            if (user_specified) c->user_specified = true;
            preferred_console_index = i;
            return 0;
        }
    }
    if (i == MAX_PREFERRED_CONSOLES) return -E2BIG;
    preferred_console_entry* c = &preferred_consoles[i];
    if (name) strscpy(c->name, name, sizeof(c->name));
    if (devname) strscpy(c->devname, devname, sizeof(c->devname));
    c->index = idx;
    // Only the pointer is stored, so the option string must live as long as the table.
    c->options = options;
    c->user_specified = user_specified;
    preferred_console_index = i;
    return 0;
}

void console_prefer_clear() {
    memset(preferred_consoles, 0, sizeof(preferred_consoles));
    preferred_console_index = -1;
    console_given_on_cmdline = false;
}

// Splits the argument in place: "ttyS1,115200" yields name "ttyS", index 1 and options "115200".
// An empty argument or "null" selects ttynull.
int console_option_setup(char* str) {
    console_given_on_cmdline = true;
    if (!str[0] || !strcmp(str, "null")) {
        console_prefer_add("ttynull", 0, nullptr, nullptr, true);
        return 1;
    }
    char* options = strchr(str, ',');
    // A colon marks a device name, not a console name. The options are cut off before the copy, so
    // that they do not end up in it.
    if (strchr(str, ':')) {
        if (options) *options++ = 0;
        char dev[32];
        strscpy(dev, str, sizeof(dev));
        console_prefer_add(nullptr, -1, dev, options, true);
        return 1;
    }
    char name[16 + 4];
    // A bare number means a serial port: "1,9600" becomes "ttyS1,9600", which the steps below
    // split into "ttyS", 1 and "9600".
    if (isdigit(str[0])) {
        snprintf(name, sizeof(name), "ttyS%s", str);
    } else {
        strscpy(name, str, 16);
    }
    if (options) *options++ = 0;
    char* s = name;
    while (*s && !isdigit(*s)) s++;
    // The number is read before the name is cut at its first digit. Parsing stops at the comma, so
    // options still in the copy do no harm.
    int idx = (int)simple_strtoul(s, nullptr, 10);
    *s = 0;
    console_prefer_add(name, idx, nullptr, options, true);
    return 1;
}

void console_keep_boot(bool keep) {
    keep_bootcon = keep;
    if (keep) _printk(KERN_INFO "printk: debug: skip boot console de-registration.\n");
}

}  // extern "C"

// No-lock consoles are handled first, by a direct flush at raised priority or else by waking their
// threads. Legacy ones are printed here only if the context allows it.
void console_flush_from_printk(bool deferred) {
    if (nbcon_printer_threads_running()) {
        if (nbcon_default_prio() > 1 && !deferred)
            nbcon_flush_pending();
        else
            nbcon_wake_threads();
    }
    if (deferred || !legacy_direct_allowed()) {
        deferred_output_pending = true;
        return;
    }
    preempt_disable();
    // If the lock is taken, nothing more is needed: its holder looks for new records again after
    // letting go.
    if (console_try_take_lock()) console_release_lock();
    preempt_enable();
}

static int console_option(char* str) { return console_option_setup(str); }
__setup("console=", console_option);

static int keep_bootcon_option(char*) {
    console_keep_boot(true);
    return 0;
}
early_param("keep_bootcon", keep_bootcon_option);

// Whether consoles would be suspended with the system; nothing suspends
// on this machine, the setting is kept for those who read it.
bool console_suspend = true;
module_param_named_prefix("printk", console_suspend, console_suspend, bool, 0644);

static int no_console_suspend_option(char*) {
    console_suspend = false;
    return 1;
}
__setup("no_console_suspend", no_console_suspend_option);

// Whether a console's record, routines or data lie in [begin, end).
bool console_uses_memory(const console* con, unsigned long begin, unsigned long end) {
    // The end is exclusive: a pointer equal to it does not count as inside.
    auto in = [begin, end](const void* p) { return (unsigned long)p >= begin && (unsigned long)p < end; };
    return in(con) || in((const void*)con->write) || in((const void*)con->read) ||
           in((const void*)con->device) || in((const void*)con->unblank) || in(con->data);
}

// A processor coming or going: print what is pending.
static int console_cpu_notify(unsigned int) {
    if (nbcon_printer_threads_running() || printk_get_flush_type().nbcon_atomic) nbcon_flush_pending();
    if (printk_get_flush_type().legacy_direct && console_try_take_lock()) console_release_lock();
    return 0;
}

// Late in start-up, before the init sections are freed: a boot console that
// lives there would print through freed memory.
extern "C" char __init_begin[], __init_end[];
static int console_late_check() {
    // The search starts over after each removal, because the mutex is dropped in between and the
    // list may have changed. It ends once no boot console in that range is left.
    for (;;) {
        console* found = nullptr;
        console_registry_lock();
        console* c;
        list_for_each_entry(c, &console_list_head, list_link) {
            if ((c->flags & CON_BOOT) &&
                console_uses_memory(c, (unsigned long)__init_begin, (unsigned long)__init_end)) {
                found = c;
                break;
            }
        }
        console_registry_unlock();
        if (!found) break;
        _printk(KERN_WARNING "printk: bootconsole [%s%d] uses init memory and must be disabled even before "
                             "the real one is ready\n", found->name, found->index);
        console_remove_driver(found);
    }
    // The same handler is registered twice: as the teardown step for a processor that has died,
    // and below as the start-up step for one that comes online.
    int ret = __cpuhp_setup_state(CPUHP_PRINTK_DEAD, "printk:dead", false, nullptr, console_cpu_notify, false);
    WARN_ON(ret < 0);
    ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "printk:online", false, console_cpu_notify, nullptr, false);
    WARN_ON(ret < 0);
    return 0;
}
late_initcall(console_late_check);
