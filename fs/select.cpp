// select and poll: the wait set that registers a poller on the files' wait
// queues, the passes over the descriptors, deadlines with slack, and the
// select, old select and poll calls.
#include <asm/barrier.h>
#include <asm/ptrace.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/wait.h>

// Waits for readiness on many descriptors at once. The entry points turn a time-out into an
// absolute deadline, then select_scan or poll_scan asks every named file for its mask and, if
// nothing is ready, sleeps and scans again. The first pass also hooks wait entries onto the files'
// queues through the poll_table callback; they stay hooked for later passes and come off once at
// the end. A waker sets the set's triggered flag, so a wake-up between scan and sleep leads to
// another scan. The set lives on the poller's stack, so poll_wait_set_free must run before the
// scan function returns.
#define POLL_INLINE_SLOTS 18
// A hang-up counts as readable only, while an error counts as both readable and writable. POLLNVAL
// is in all three masks, so a descriptor that no longer resolves is reported in each set that
// named it.
#define SELECT_IN (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR | POLLNVAL)
#define SELECT_OUT (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR | POLLNVAL)
#define SELECT_EX (POLLPRI | POLLNVAL)
// A file without a poll operation is taken as ready for reading and writing, so it never makes the
// caller sleep.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct poll_wait_set;
struct poll_wait_slot {
    file* file;
    // Copied from the poll_table when the entry is queued, because the table's key is rewritten
    // for each descriptor.
    u32 key;
    waitqueue_entry wait;
    waitqueue_head* queue;
};
struct poll_slot_page {
    poll_slot_page* next;
    // One past the last used slot. Slots fill in order and are not given back singly, so
    // everything from slots up to here is queued.
    poll_wait_slot* next_free;
    poll_wait_slot slots[];
};
struct poll_wait_set {
    poll_table pt;
    // Newest page first; only the head can have room, as a page is added only when the head is
    // full.
    poll_slot_page* pages;
    task_struct* polling_task;
    int triggered;
    // Set when a slot could not be allocated. The scan finishes its pass and gives up instead of
    // sleeping on a queue it never joined.
    int error;
    int inline_used;
    poll_wait_slot inline_slots[POLL_INLINE_SLOTS];
};

// Wait queue callback, run by whoever wakes the file's queue. It recovers the slot from its
// embedded entry, marks the set as triggered and hands the real wake-up to default_wake_function.
static int poll_slot_wake(waitqueue_entry* wait, unsigned mode, int sync, void* key) {
    poll_wait_slot* slot = container_of(wait, poll_wait_slot, wait);
    u32 k = (u32)(unsigned long)key;
    // A wake-up that names its events is dropped if none was asked for: a POLLOUT wake does not
    // disturb a poller waiting for POLLIN alone. A zero key names no events, so it always passes.
    if (k && !(k & slot->key)) return 0;
    poll_wait_set* set = (poll_wait_set*)wait->task;
    smp_wmb();
    WRITE_ONCE(set->triggered, 1);
    // The queued entry's task field holds the wait set, not a task, so the default function gets a
    // temporary entry that points at the polling task.
    waitqueue_entry dummy;
    init_waitqueue_entry(&dummy, set->polling_task);
    return default_wake_function(&dummy, mode, sync, key);
}

static poll_wait_slot* poll_slot_get(poll_wait_set* set) {
    if (set->inline_used < POLL_INLINE_SLOTS) return &set->inline_slots[set->inline_used++];
    poll_slot_page* pg = set->pages;
    // The page is full when one more slot would cross its 4096 bytes. The test looks at the end of
    // the next slot, since the header makes the slots not fill the page exactly.
    if (!pg || (char*)(pg->next_free + 1) > (char*)pg + 4096) {
        poll_slot_page* n = (poll_slot_page*)kmalloc(4096, GFP_KERNEL);
        if (!n) {
            set->error = -ENOMEM;
            return nullptr;
        }
        n->next = pg;
        n->next_free = n->slots;
        set->pages = pg = n;
    }
    return pg->next_free++;
}

// Called through pt->queue with a file's wait queue. One file may call it for several queues; each
// gets its own slot and its own file reference.
static void poll_wait_set_queue(file* f, waitqueue_head* wq, poll_table* pt) {
    poll_wait_set* set = container_of(pt, poll_wait_set, pt);
    poll_wait_slot* slot = poll_slot_get(set);
    if (!slot) return;
    // Keeps the file, and with it the queue the entry hangs on, until poll_slot_free. Without it,
    // another thread closing the descriptor during the sleep could free the queue under the entry.
    file_ref_inc(f);
    slot->file = f;
    slot->queue = wq;
    slot->key = pt->key;
    slot->wait.flags = 0;
    slot->wait.task = set;
    slot->wait.func = poll_slot_wake;
    INIT_LIST_HEAD(&slot->wait.entry);
    add_wait_queue(wq, &slot->wait);
}

static void poll_wait_set_init(poll_wait_set* set) {
    set->pt.queue = poll_wait_set_queue;
    set->pt.key = ~0u;
    set->pages = nullptr;
    set->polling_task = current;
    set->triggered = set->error = set->inline_used = 0;
}

static void poll_slot_free(poll_wait_slot* s) {
    // Leave the queue before dropping the reference, since the fput may be the last one and free
    // what holds the queue.
    remove_wait_queue(s->queue, &s->wait);
    fput(s->file);
}

static void poll_wait_set_free(poll_wait_set* set) {
    for (int i = 0; i < set->inline_used; i++) poll_slot_free(&set->inline_slots[i]);
    while (poll_slot_page* pg = set->pages) {
        for (poll_wait_slot* s = pg->slots; s < pg->next_free; s++) poll_slot_free(s);
        set->pages = pg->next;
        kfree(pg);
    }
}

// Sleeps until a wake-up or the deadline; true when the deadline passed.
static bool poll_wait_set_sleep(poll_wait_set* set, const ktime_t* deadline, u64 slack) {
    bool timed_out = false;
    // The state changes before the flag is read. A wake-up after the read then makes the task
    // runnable again, so the sleep returns at once instead of missing it.
    set_current_state(TASK_INTERRUPTIBLE);
    // If a wake-up came during the scan, the sleep is skipped and the result is false, which sends
    // the caller round for another pass.
    if (!READ_ONCE(set->triggered)) timed_out = sleep_until_hrtime_range(deadline, slack, HRTIMER_MODE_ABS) == 0;
    __set_current_state(TASK_RUNNING);
    smp_mb();
    WRITE_ONCE(set->triggered, 0);
    return timed_out;
}

static u32 file_poll_mask(file* f, poll_table* pt) {
    if (!f->ops || !f->ops->poll) return DEFAULT_POLLMASK;
    return f->ops->poll(f, pt);
}

// ---- deadlines ----

int poll_select_set_deadline(ktime_t* out, s64 sec, s64 nsec) {
    if (sec < 0 || nsec < 0 || nsec >= 1000000000) return -EINVAL;
    // Zero is kept as a marker for "do not wait", not as a point in time; poll_wait_set_begin
    // tests for it.
    if (!sec && !nsec) {
        *out = 0;
        return 0;
    }
    // 9223372036 seconds is the most that fits in signed 64-bit nanoseconds, and adding nsec to it
    // could overflow, so from there on the wait is clamped to the maximum. The saturating add
    // below guards the sum with the current time.
    ktime_t rel = sec >= 9223372036ll ? (ktime_t)0x7fffffffffffffffll : sec * 1000000000ll + nsec;
    *out = ktime_add_saturating(ktime_get(), rel);
    return 0;
}

// Slack lets the timer fire late so that wake-ups can be grouped. It is a share of the time left,
// at most 100 ms, but not less than the task's own slack. With static_prio 120 or lower, 10 s left
// gives 10 ms; above 120 it gives 50 ms.
u64 select_estimate_slack(const ktime_t* deadline) {
    u64 task_slack = current->timer_slack_ns;
    if (!task_slack) return 0;
    s64 rem = *deadline - ktime_get();
    if (rem < 0) return 0;
    u64 divisor = current->static_prio > 120 ? 200 : 1000;
    u64 est = (u64)rem / divisor;
    if (est > 100000000) est = 100000000;
    return est > task_slack ? est : task_slack;
}

// ---- select ----

static unsigned fd_table_size() {
    fd_table* t = current->files;
    return t ? t->fdt->max_fds : 0;
}

// Tests only whether the number is in use; the reference is dropped at once, so the descriptor may
// still be closed before the scan reaches it.
static bool fd_is_open(unsigned fd) {
    file* f = fget_raw(fd);
    if (!f) return false;
    fput(f);
    return true;
}

// A call with a zero deadline scans once without queueing on anything
// (true: it has already timed out); one with a deadline sleeps with slack.
static bool poll_wait_set_begin(poll_wait_set* set, const ktime_t* deadline, u64* slack) {
    poll_wait_set_init(set);
    *slack = 0;
    if (deadline && !*deadline) {
        // With no callback the files only report their state, so no slots are used and no
        // references are held.
        set->pt.queue = nullptr;
        return true;
    }
    if (deadline) *slack = select_estimate_slack(deadline);
    return false;
}

// Busy polling runs on a clock of 1024 ns units, for at most the network
// core's busy-poll time; 0 turns it off.

unsigned long busy_poll_clock() { return (unsigned long)(sched_clock() >> 10); }

static bool busy_poll_allowed() { return READ_ONCE(sysctl_net_busy_poll) != 0; }

static bool busy_poll_over(unsigned long start) {
    unsigned long budget = READ_ONCE(sysctl_net_busy_poll);
    // Unsigned subtraction keeps the elapsed time right even if the clock value wraps.
    return busy_poll_clock() - start > budget;
}

struct select_sets {
    // Bitmaps of 32-bit words, three asked for and three for results. The scan only sets result
    // bits, so the caller must clear them first.
    u32 *in, *out, *ex, *rin, *rout, *rex;
    unsigned limit;
};

// Passes over the named descriptors until one is ready, the time is out
// or a signal is pending; the number of ready (descriptor, set) pairs or
// an error.
static int select_scan(select_sets* s, ktime_t* deadline) {
    poll_wait_set set;
    u64 slack;
    bool timed_out = poll_wait_set_begin(&set, deadline, &slack);
    poll_table* wait = &set.pt;
    u32 busy_flag = busy_poll_allowed() ? POLL_SPIN_HINT : 0;
    unsigned long busy_start = 0;
    int count;
    for (;;) {
        bool can_busy = false;
        count = 0;
        for (unsigned fd = 0; fd < s->limit; fd++) {
            unsigned w = fd / 32;
            u32 bit = 1u << (fd % 32);
            // A descriptor named in no set is skipped. Descriptor 40 is bit 8 of word 1.
            if (!((s->in[w] | s->out[w] | s->ex[w]) & bit)) continue;
            fd_ref r = fdget(fd);
            file* f = r.get();
            // Stays in force if the descriptor was closed after select_core checked it; the pair
            // then counts as ready rather than failing the call.
            u32 mask = POLLNVAL;
            if (f) {
                // SELECT_EX is always in the key, so exceptional events wake the poller even when
                // only reading was asked for; the next scan then filters them out.
                wait->key = SELECT_EX | ((s->in[w] & bit) ? SELECT_IN : 0) | ((s->out[w] & bit) ? SELECT_OUT : 0) |
                            busy_flag;
                mask = file_poll_mask(f, wait);
                fd_ref_put(r);
            }
            bool hit = false;
            // Pairs are counted, not descriptors: one that is both readable and writable adds 2.
            if ((mask & SELECT_IN) && (s->in[w] & bit)) s->rin[w] |= bit, count++, hit = true;
            if ((mask & SELECT_OUT) && (s->out[w] & bit)) s->rout[w] |= bit, count++, hit = true;
            if ((mask & SELECT_EX) && (s->ex[w] & bit)) s->rex[w] |= bit, count++, hit = true;
            if (hit) {
                // Something is ready, so this call will not sleep and the remaining files need no
                // queueing.
                wait->queue = nullptr;
                busy_flag = 0;
                can_busy = false;
            } else if (!count && (mask & busy_flag)) {
                can_busy = true;
            }
        }
        // After the first full pass every file has been queued on. Queueing again would only use
        // up more slots for the same queues.
        wait->queue = nullptr;
        // The time-out is tested after the pass, so a deadline that ends the sleep still gets one
        // last scan.
        if (count || timed_out || signal_pending(current)) break;
        if (set.error) {
            count = set.error;
            break;
        }
        // Spin instead of sleeping while a file offers it and no other task needs the CPU. The
        // first round only notes the start time; later ones compare it with the budget.
        if (can_busy && !need_resched()) {
            if (!busy_start) {
                busy_start = busy_poll_clock();
                continue;
            }
            if (!busy_poll_over(busy_start)) continue;
        }
        // Once the call has slept, files are no longer asked to spin and later passes go straight
        // to sleep.
        busy_flag = 0;
        timed_out = poll_wait_set_sleep(&set, deadline, slack);
    }
    poll_wait_set_free(&set);
    return count;
}

static int select_core(int n, user_ptr<u32> uin, user_ptr<u32> uout, user_ptr<u32> uex, ktime_t* deadline) {
    if (n < 0) return -EINVAL;
    unsigned max = fd_table_size();
    // Numbers beyond the table cannot be open, so a large n is cut rather than refused. This also
    // bounds the allocation below.
    if ((unsigned)n > max) n = (int)max;
    unsigned words = ((unsigned)n + 31) / 32;
    u32 stack_bits[64];
    // Six bitmaps share one block. The 64 stack words serve up to 10 words per set, that is 320
    // descriptors; larger calls allocate.
    u32* bits = words * 6 <= 64 ? stack_bits : (u32*)kmalloc(words * 6 * 4, GFP_KERNEL);
    if (!bits) return -ENOMEM;
    u32 *in = bits, *out = bits + words, *ex = bits + 2 * words;
    u32 *rin = bits + 3 * words, *rout = bits + 4 * words, *rex = bits + 5 * words;
    int ret = 0;
    user_ptr<u32> users[3] = {uin, uout, uex};
    u32* sets[3] = {in, out, ex};
    for (int k = 0; k < 3; k++) {
        if (!users[k]) memset(sets[k], 0, words * 4);
        else if (copy_from_user(sets[k], users[k], words * 4)) ret = -EFAULT;
    }
    memset(rin, 0, words * 12);
    if (ret) goto out;
    {
        // Bits at n and above in the last word are ignored. For n = 70 there are 3 words and the
        // mask is 0x3f, keeping 64 to 69. A multiple of 32 must skip this, as its mask would be 0
        // and wipe a full word.
        if (n % 32 && words) {
            u32 m = (1u << (n % 32)) - 1;
            in[words - 1] &= m, out[words - 1] &= m, ex[words - 1] &= m;
        }
        // Every named descriptor must be open before any waiting starts. The limit ends one past
        // the highest named one, so the scan need not walk up to n.
        unsigned limit = 0;
        for (unsigned w = 0; w < words; w++) {
            u32 all = in[w] | out[w] | ex[w];
            for (unsigned b = 0; b < 32; b++) {
                if (!(all >> b & 1)) continue;
                if (!fd_is_open(w * 32 + b)) {
                    ret = -EBADF;
                    goto out;
                }
                limit = w * 32 + b + 1;
            }
        }
        select_sets sets_ = {in, out, ex, rin, rout, rex, limit};
        ret = select_scan(&sets_, deadline);
    }
    // A signal counts only if nothing was ready. The user's sets are then left unwritten, so a
    // restarted call reads its original request again.
    if (ret == 0 && signal_pending(current)) ret = -ERESTARTNOHAND;
    if (ret >= 0) {
        u32* res[3] = {rin, rout, rex};
        // A time-out copies out zeroed sets, which clears the caller's bits.
        for (int k = 0; k < 3; k++)
            if (user_ptr_addr(users[k]) && copy_to_user(users[k], res[k], words * 4)) ret = -EFAULT;
    }
out:
    if (bits != stack_bits) kfree(bits);
    return ret;
}

// Layouts a call's remaining time is written back in.
enum { TIME_TIMEVAL, TIME_OLD_TIMESPEC, TIME_TIMESPEC64 };

// Puts back the caller's signal mask unless a signal is being delivered,
// and writes the time left (unless the task's time-outs are sticky).
static long poll_select_report_remaining(const ktime_t* deadline, user_ptr<void> utime, int layout, long ret) {
    task_struct* t = current;
    // With -ERESTARTNOHAND the temporary mask stays in place, so the signal that ended the wait
    // can still be delivered under it.
    if (ret != -ERESTARTNOHAND && (t->sigmask_flags & TASK_RESTORE_SIGMASK)) {
        t->sigmask_flags &= ~TASK_RESTORE_SIGMASK;
        signal_set_blocked_mask(&t->saved_sigmask);
    } else if (ret == -ERESTARTNOHAND && !signal_pending(t)) {
        WARN_ON_ONCE(1);
    }
    if (!utime || !deadline || !*deadline) return ret;
    // The time left is not written here, so a restart would begin the full wait again; the call
    // ends with -EINTR instead.
    if (t->personality & 0x4000000) return ret == -ERESTARTNOHAND ? -EINTR : ret;
    s64 rem = *deadline - ktime_get();
    if (rem < 0) rem = 0;
    s64 sec = rem / 1000000000, nsec = rem % 1000000000;
    bool fault;
    if (layout == TIME_TIMESPEC64) {
        s64 ts[2] = {sec, nsec};
        fault = copy_to_user(utime, ts, sizeof(ts));
    } else {
        // With 2.75 s left a timeval gets {2, 750000} and an old timespec {2, 750000000}.
        s32 ts[2] = {(s32)sec, (s32)(layout == TIME_TIMEVAL ? nsec / 1000 : nsec)};
        fault = copy_to_user(utime, ts, sizeof(ts));
    }
    // A failed write matters only for a restart, which would read a stale time-out. A finished
    // call keeps its result.
    if (fault && ret == -ERESTARTNOHAND) return -EINTR;
    return ret;
}

// A time-out of the call's layout as an absolute deadline.
static int poll_select_read_timeout(user_ptr<const void> utime, int layout, ktime_t* deadline) {
    s64 sec, nsec;
    if (layout == TIME_TIMESPEC64) {
        s64 ts[2];
        if (copy_from_user(ts, utime, sizeof(ts))) return -EFAULT;
        sec = ts[0];
        nsec = (s32)(u32)ts[1];  // only the low word counts
    } else {
        s32 ts[2];
        if (copy_from_user(ts, utime, sizeof(ts))) return -EFAULT;
        if (layout == TIME_TIMEVAL) {
            if (ts[0] < 0 || ts[1] < 0) return -EINVAL;
            // Microseconds of a million or more carry into the seconds: {1, 2500000} becomes 3 s
            // and 500000000 ns. The timespec layouts get no such carry and are refused by
            // poll_select_set_deadline.
            sec = (s64)ts[0] + ts[1] / 1000000;
            nsec = (s64)(ts[1] % 1000000) * 1000;
        } else {
            sec = ts[0];
            nsec = ts[1];
        }
    }
    return poll_select_set_deadline(deadline, sec, nsec) ? -EINVAL : 0;
}

static long select_timeval(int n, user_ptr<u32> in, user_ptr<u32> out, user_ptr<u32> ex, user_ptr<void> utv) {
    ktime_t deadline = 0, *dp = nullptr;
    if (user_ptr_addr(utv)) {
        int err = poll_select_read_timeout(user_ptr_cast<const void>(utv), TIME_TIMEVAL, &deadline);
        if (err) return err;
        dp = &deadline;
    }
    int ret = select_core(n, in, out, ex, dp);
    return poll_select_report_remaining(dp, utv, TIME_TIMEVAL, ret);
}

// pselect: a finer time-out and a temporary signal mask.
static long pselect_with(int n, user_ptr<u32> in, user_ptr<u32> out, user_ptr<u32> ex, user_ptr<void> uts,
                         user_ptr<const u32> usig, int layout) {
    ktime_t deadline = 0, *dp = nullptr;
    // The sixth argument points at two words, the address of the mask and its size, since no
    // register is left for a seventh.
    u32 sig[2] = {0, 0};
    if (user_ptr_addr(usig) && copy_from_user(sig, usig, sizeof(sig))) return -EFAULT;
    if (user_ptr_addr(uts)) {
        int err = poll_select_read_timeout(user_ptr_cast<const void>(uts), layout, &deadline);
        if (err) return err;
        dp = &deadline;
    }
    // Installed after the time-out has been read, so a bad time-out returns with the mask
    // untouched. From here on every path must go through poll_select_report_remaining to put it
    // back.
    int err = signal_install_user_mask(user_ptr_from_addr<const signal_set>(sig[0]), sig[1]);
    if (err) return err;
    long ret = select_core(n, in, out, ex, dp);
    return poll_select_report_remaining(dp, uts, layout, ret);
}

extern "C" long sys_pselect6_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return pselect_with((int)g[3], user_ptr_from_addr<u32>(g[4]), user_ptr_from_addr<u32>(g[5]), user_ptr_from_addr<u32>(g[6]),
                        user_ptr_from_addr<void>(g[7]), user_ptr_from_addr<const u32>(g[8]), TIME_OLD_TIMESPEC);
}

extern "C" long sys_pselect6_time64_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return pselect_with((int)g[3], user_ptr_from_addr<u32>(g[4]), user_ptr_from_addr<u32>(g[5]), user_ptr_from_addr<u32>(g[6]),
                        user_ptr_from_addr<void>(g[7]), user_ptr_from_addr<const u32>(g[8]), TIME_TIMESPEC64);
}

extern "C" long sys_select_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return select_timeval((int)g[3], user_ptr_from_addr<u32>(g[4]), user_ptr_from_addr<u32>(g[5]), user_ptr_from_addr<u32>(g[6]),
                          user_ptr_from_addr<void>(g[7]));
}

extern "C" long sys_old_select_entry(register_frame* regs) {
    u32 a[5];
    // This call passes one pointer to a block of five words in place of five registers.
    if (copy_from_user(a, user_ptr_from_addr<const u32>(regs->gpr[3]), 20)) return -EFAULT;
    return select_timeval((int)a[0], user_ptr_from_addr<u32>(a[1]), user_ptr_from_addr<u32>(a[2]), user_ptr_from_addr<u32>(a[3]),
                          user_ptr_from_addr<void>(a[4]));
}

// ---- poll ----

struct poll_record {
    s32 fd;
    u16 events, revents;
};

// Works on a kernel copy of the records, on the stack for up to 31 of them, and writes back only
// the revents fields. With n = 0 it is a plain sleep until the deadline or a signal.
static long poll_scan(user_ptr<poll_record> urec, unsigned n, ktime_t* deadline) {
    if (n > current->signal->rlim[RLIMIT_NOFILE].rlim_cur) return -EINVAL;
    poll_record stack_recs[31];
    poll_record* recs = n <= 31 ? stack_recs : (poll_record*)kmalloc(n * sizeof(poll_record), GFP_KERNEL);
    if (!recs) return -ENOMEM;
    long ret;
    if (copy_from_user(recs, urec, n * sizeof(poll_record))) {
        ret = -EFAULT;
        goto out;
    }
    {
        poll_wait_set set;
        u64 slack;
        bool timed_out = poll_wait_set_begin(&set, deadline, &slack);
        poll_table* wait = &set.pt;
        long count;
        for (;;) {
            count = 0;
            for (unsigned i = 0; i < n; i++) {
                poll_record* r = &recs[i];
                r->revents = 0;
                // A negative descriptor switches a record off: it is never ready and its revents
                // reads 0.
                if (r->fd < 0) continue;
                fd_ref ref = fdget((unsigned)r->fd);
                file* f = ref.get();
                u32 mask = POLLNVAL;  // reported whatever was asked
                // Errors and hang-ups are reported whether or not the caller asked for them.
                u32 filter = (r->events & 0x27ffu) | POLLERR | POLLHUP;
                if (f) {
                    wait->key = filter;
                    mask = file_poll_mask(f, wait) & filter;
                    fd_ref_put(ref);
                }
                r->revents = (u16)mask;
                if (mask) {
                    count++;
                    wait->queue = nullptr;
                }
            }
            wait->queue = nullptr;
            if (!count) {
                // An allocation failure ends the call only if nothing was ready, and a pending
                // signal takes precedence over it.
                count = set.error;
                if (signal_pending(current)) count = -ERESTARTNOHAND;
            }
            if (count || timed_out) break;
            timed_out = poll_wait_set_sleep(&set, deadline, slack);
        }
        poll_wait_set_free(&set);
        ret = count;
    }
    for (unsigned i = 0; i < n; i++)
        if (copy_to_user(user_ptr_member(urec + i, revents), &recs[i].revents, 2)) ret = -EFAULT;
out:
    if (recs != stack_recs) kfree(recs);
    return ret;
}

// A poll interrupted by a handled signal starts again with the same
// absolute deadline.
static long poll_restart(restart_block* rb) {
    // The deadline was split into two 32-bit halves to fit words of unsigned long. Being absolute,
    // it does not lengthen the wait when signals keep interrupting it.
    ktime_t deadline = (ktime_t)((u64)rb->data[2] << 32 | rb->data[3]);
    long r = poll_scan(user_ptr_from_addr<poll_record>(rb->data[0]), (unsigned)rb->data[1], rb->data[4] ? &deadline : nullptr);
    if (r == -ERESTARTNOHAND) r = -ERESTART_RESTARTBLOCK;
    return r;
}

extern "C" long sys_poll_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    s32 ms = (s32)g[5];
    ktime_t deadline = 0, *dp = nullptr;
    if (ms >= 0) {
        // The result needs no check: a non-negative ms gives valid parts, such as 2500 to 2 s and
        // 500000000 ns. A negative ms leaves dp null, meaning no deadline.
        poll_select_set_deadline(&deadline, ms / 1000, (s64)(ms % 1000) * 1000000);
        dp = &deadline;
    }
    user_ptr<poll_record> ufds = user_ptr_from_addr<poll_record>(g[3]);
    long r = poll_scan(ufds, (unsigned)g[4], dp);
    if (r == -ERESTARTNOHAND) {
        restart_block* rb = &current->restart;
        rb->fn = poll_restart;
        rb->data[0] = user_ptr_addr(ufds);
        rb->data[1] = g[4];
        rb->data[2] = (unsigned long)((u64)deadline >> 32);
        rb->data[3] = (unsigned long)(u32)deadline;
        // Kept apart from the deadline value, because 0 is itself a valid deadline and cannot
        // stand for "none".
        rb->data[4] = dp != nullptr;
        r = -ERESTART_RESTARTBLOCK;
    }
    return r;
}

static long ppoll_with(user_ptr<poll_record> ufds, unsigned n, user_ptr<void> uts, user_ptr<const signal_set> usig,
                       size_t sigsize, int layout) {
    ktime_t deadline = 0, *dp = nullptr;
    if (user_ptr_addr(uts)) {
        int err = poll_select_read_timeout(user_ptr_cast<const void>(uts), layout, &deadline);
        if (err) return err;
        dp = &deadline;
    }
    // As in pselect_with, the mask goes in last before the scan, and the report step afterwards
    // restores it.
    int err = signal_install_user_mask(usig, sigsize);
    if (err) return err;
    long ret = poll_scan(ufds, n, dp);
    return poll_select_report_remaining(dp, uts, layout, ret);
}

extern "C" long sys_ppoll_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return ppoll_with(user_ptr_from_addr<poll_record>(g[3]), (unsigned)g[4], user_ptr_from_addr<void>(g[5]),
                      user_ptr_from_addr<const signal_set>(g[6]), (size_t)g[7], TIME_OLD_TIMESPEC);
}

extern "C" long sys_ppoll_time64_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return ppoll_with(user_ptr_from_addr<poll_record>(g[3]), (unsigned)g[4], user_ptr_from_addr<void>(g[5]),
                      user_ptr_from_addr<const signal_set>(g[6]), (size_t)g[7], TIME_TIMESPEC64);
}
