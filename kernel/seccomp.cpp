// Seccomp: strict mode (read, write, exit and rt_sigreturn only) and
// filter mode, where each call is described in a 64-byte record and run
// through the thread's stack of converted classic programs. The most
// severe verdict decides: allow, log, fail with an error, trap, hand to a
// tracer, wait for a supervisor's answer, or kill.
#include <orvex/anon_inodes.h>
#include <orvex/bpf.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/filter.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/random.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/seccomp.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/wait.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>

// Decides for each system call of a confined task whether it runs, is skipped with a result or
// kills the caller. Attaching a filter links a new record in front of the task's chain and works
// out which calls it allows whatever their arguments. On entry the task's mode picks the check,
// and in filter mode that cache or a run through the chain gives the verdict. A verdict for a
// supervisor queues a notification, and the calling thread sleeps until the listener file's
// operations answer it, both sides meeting under the filter's notify_lock.
extern "C" long syscall_number_get(const register_frame* regs);
extern "C" __noreturn void exit_current_task(long code);
extern "C" int signal_force_to_task(signal_info* info, task_struct* t, int mode);
extern const file_ops seccomp_notify_ops;

namespace {

constexpr unsigned kCallCount = 472;   // system-call numbers the cache covers
// Bounds the whole chain, not one program; stack_length adds 4 for each filter already attached.
constexpr unsigned kMaxStackInsns = 32768;

// Read as signed numbers these rank by severity, from kill process, the lowest, up to allow.
// run_filters relies on that order.
constexpr u32 ACTION_KILL_PROCESS = 0x80000000u, ACTION_KILL_THREAD = 0, ACTION_TRAP = 0x00030000u,
              ACTION_ERRNO = 0x00050000u, ACTION_USER_NOTIF = 0x7fc00000u, ACTION_TRACE = 0x7ff00000u,
              ACTION_LOG = 0x7ffc0000u, ACTION_ALLOW = 0x7fff0000u;
// A verdict carries its action in the upper half and a value in the lower: 0x00050001 is
// ACTION_ERRNO with the value 1.
constexpr u32 ACTION_FULL = 0xffff0000u, DATA = 0x0000ffffu;

constexpr unsigned FLAG_TSYNC = 0x1, FLAG_LOG = 0x2, FLAG_NEW_LISTENER = 0x8,
                   FLAG_TSYNC_ESRCH = 0x10, FLAG_WAIT_KILLABLE_RECV = 0x20, FLAGS_ALL = 0x3f;

constexpr int PTRACE_EVENT_SECCOMP = 7;
constexpr unsigned PTRACE_O_TRACESECCOMP = 1u << PTRACE_EVENT_SECCOMP;
constexpr int SYS_SECCOMP = 1;
constexpr unsigned long SYSCALL_WORK_SECCOMP = 0x01;
constexpr u32 CR0_SO = 0x10000000u;

// A notification goes from INIT to SENT when a supervisor receives it and to REPLIED when it is
// answered. It goes back to INIT if the copy to the supervisor fails, and from REPLIED to SENT if
// a descriptor sent as the reply cannot be installed.
enum notif_state : int { NOTIFY_INIT, NOTIFY_SENT, NOTIFY_REPLIED };

// Lives on the supervisor's stack in notify_addfd and is linked into a notification, so it must be
// off that list before notify_addfd returns.
struct seccomp_kaddfd {
    file* file;
    unsigned fd_flags;
    unsigned ioctl_flags;
    bool setfd;
    int fd;
    // Filled in by the target thread before it unlinks the request; an empty list link therefore
    // means that this value counts.
    int ret;
    list_head list;
    completion completion;
};

// Lives on the stack of the waiting thread in user_notify. Others may use it only under
// notify_lock and while it is listed, and so they look it up by id each time.
struct seccomp_knotif {
    task_struct* task;
    // Points into the waiting thread's stack as well, and is copied out by notify_recv under the
    // lock.
    const seccomp_data* data;
    u64 id;
    notif_state state;
    int error;
    long val;
    u32 flags;
    // Completed for a reply and also for each descriptor request, so waking up does not by itself
    // mean that an answer is there.
    completion ready;
    list_head list;
    // Requests of type seccomp_kaddfd that the target has still to carry out.
    list_head addfd;
};

struct seccomp_notif_state {
    int requests;  // notifications not yet received, under notify_lock
    u32 flags;     // bit 0: wake the target on this processor
    // Starts from a random value and rises by one with each notification.
    u64 next_id;
    list_head notifications;
};

}  // namespace

struct seccomp_filter_record {
    // Keeps the memory: one for each task whose newest filter this is, one for a newer filter that
    // links here, and one for the listener file.
    refcount_t refs;
    // Counts the tasks and newer filters in use, but not the listener. At zero no thread can raise
    // a notification any more, and the listener sees a hang-up.
    refcount_t users;
    bool log;
    bool wait_killable_recv;
    unsigned long allow_cache[(kCallCount + 31) / 32];  // 60 bytes
    // The next older filter. It is set before the record is published and not changed afterwards,
    // so the chain can be walked without a lock, and several tasks may share its older part.
    seccomp_filter_record* prev;
    bpf_program* prog;
    // Null without a listener, and null again once the listener has been closed. Read and cleared
    // under notify_lock after the filter is attached.
    seccomp_notif_state* notif;
    mutex notify_lock;
    waitqueue_head wqh;
};
// 472 calls need 503 / 32 = 15 words, and 15 words of 4 bytes are 60. A wider long would break
// this, and with it the indexing by 32.
static_assert(sizeof(((seccomp_filter_record*)nullptr)->allow_cache) == 60);

namespace {

// ---- records: seccomp_data and the classic check ----

void populate_data(const register_frame* regs, long nr, seccomp_data* sd) {
    sd->nr = (s32)nr;
    sd->arch = SECCOMP_ARCH_PPC;
    sd->instruction_pointer = regs->nip;
    // The first argument comes from the saved copy, because gpr[3] is also where the result goes.
    // The others are gpr[4] to gpr[8].
    sd->args[0] = regs->syscall_r3;
    for (int i = 1; i < 6; i++) sd->args[i] = regs->gpr[3 + i];
}

// The extra check of filter programs: only register, scratch, arithmetic,
// jump and return codes; word loads of the call record become 0x21.
int seccomp_check_filter(classic_insn* f, unsigned count) {
    for (unsigned pc = 0; pc < count; pc++) {
        classic_insn* i = &f[pc];
        switch (i->code) {
        case 0x20:
            // The load must be aligned and inside the 64-byte record: offset 60 passes, 62 and 64
            // are refused.
            if (i->k >= sizeof(seccomp_data) || (i->k & 3)) return -EINVAL;
            i->code = 0x21;
            continue;
        // The record has a fixed length, so a load of the length becomes a load of the constant
        // 64.
        case 0x80: i->code = 0x00; i->k = sizeof(seccomp_data); continue;
        case 0x81: i->code = 0x01; i->k = sizeof(seccomp_data); continue;
        case 0x06: case 0x16: case 0x04: case 0x0c: case 0x14: case 0x1c: case 0x24: case 0x2c:
        case 0x34: case 0x3c: case 0x44: case 0x4c: case 0x54: case 0x5c: case 0x64: case 0x6c:
        case 0x74: case 0x7c: case 0xa4: case 0xac: case 0x84: case 0x00: case 0x01: case 0x07:
        case 0x87: case 0x02: case 0x03: case 0x60: case 0x61: case 0x05: case 0x15: case 0x1d:
        case 0x25: case 0x2d: case 0x35: case 0x3d: case 0x45: case 0x4d:
            continue;
        default: return -EINVAL;
        }
    }
    return 0;
}

// Whether the classic program surely answers ALLOW for call number nr
// whatever the arguments: a small constant-folding run with A = 0.
bool emulate_allows(const classic_prog_copy* copy, u32 nr) {
    u32 a = 0;
    for (unsigned pc = 0; pc < copy->len; pc++) {
        const classic_insn* i = &copy->filter[pc];
        switch (i->code) {
        case 0x20:
            // Only the call number and the architecture are known beforehand. A load of anything
            // else, such as an argument, makes the answer depend on the call, so the result is no.
            if (i->k == 0) a = nr;
            else if (i->k == 4) a = SECCOMP_ARCH_PPC;
            else return false;
            break;
        case 0x54: a &= i->k; break;
        // Jumps count from the following instruction, and the loop's own step supplies that one:
        // at 1, a jump of 2 leads to 4.
        case 0x05: pc += i->k; break;
        case 0x15: pc += a == i->k ? i->jt : i->jf; break;
        case 0x25: pc += a > i->k ? i->jt : i->jf; break;
        case 0x35: pc += a >= i->k ? i->jt : i->jf; break;
        case 0x45: pc += (a & i->k) ? i->jt : i->jf; break;
        // The whole word must match. An allow verdict with a value in its lower half is left to a
        // real run.
        case 0x06: return i->k == ACTION_ALLOW;
        default: return false;
        }
    }
    WARN_ON(1);  // ran past the end: a checked program cannot
    return false;
}

// Needs f->prev to be set already. Starting from the older filter's bits keeps a call in the cache
// just when each filter of the chain allows it.
void compute_allow_cache(seccomp_filter_record* f) {
    if (f->prev)
        memcpy(f->allow_cache, f->prev->allow_cache, sizeof(f->allow_cache));
    else
        memset(f->allow_cache, 0xff, sizeof(f->allow_cache));
    for (u32 nr = 0; nr < kCallCount; nr++) {
        // Call 100 is bit 4 of word 3.
        unsigned long bit = 1ul << (nr % 32);
        if ((f->allow_cache[nr / 32] & bit) && !emulate_allows(f->prog->orig_prog, nr))
            f->allow_cache[nr / 32] &= ~bit;
    }
}

// ---- releasing ----

void filter_free(seccomp_filter_record* f) {
    if (f->prog) bpf_prog_destroy(f->prog);
    kfree(f);
}

void filter_put(seccomp_filter_record* f) {
    // Freeing a filter gives up the reference it held on the older one, so the loop carries on
    // down until someone else still holds a record. A loop also keeps a long chain from using up
    // the stack.
    while (f && refcount_dec_and_test(&f->refs)) {
        seccomp_filter_record* prev = f->prev;
        filter_free(f);
        f = prev;
    }
}

// The users of a filter and of each ancestor it was the last user of go;
// listeners learn of it by a hang-up.
void filter_release_users(seccomp_filter_record* f) {
    // Must run before filter_put, which may free the records this walks.
    for (; f && refcount_dec_and_test(&f->users); f = f->prev)
        if (waitqueue_active(&f->wqh)) __wake_up(&f->wqh, TASK_NORMAL, 0, (void*)(unsigned long)POLLHUP);
}

// Counts the newest filter alone; the older ones are held through it.
void filter_get(seccomp_filter_record* f) {
    refcount_inc(&f->refs);
    refcount_inc(&f->users);
}

// The filter must be in place first, because run_filters answers filter mode without a filter with
// a kill.
void set_filter_mode(task_struct* t) {
    t->seccomp.mode = SECCOMP_MODE_FILTER;
    __atomic_or_fetch(&t->syscall_work, SYSCALL_WORK_SECCOMP, __ATOMIC_RELAXED);
}

// ---- the skip results: the registers already hold the answer ----

void skip_with_result(register_frame* regs, long result) {
    // Results from -4095 to -1 are errors. They are handed over as a positive number in r3 with
    // the summary-overflow bit set: -38 becomes 38 with the bit, while 5 stays 5 and clears it.
    if ((unsigned long)result > 0xfffff000ul) {
        regs->gpr[3] = (unsigned long)-result;
        regs->ccr |= CR0_SO;
    } else {
        regs->gpr[3] = (unsigned long)result;
        regs->ccr &= ~CR0_SO;
    }
    set_tsk_thread_flag(current, TIF_RESTOREALL);
}

void skip_keeping_registers() { set_tsk_thread_flag(current, TIF_RESTOREALL); }

void fill_sigsys(signal_info* info, const register_frame* regs, long nr, u32 data) {
    *info = signal_info{};
    info->si_signo = SIGSYS;
    info->si_code = SYS_SECCOMP;
    info->si_errno = (int)data;
    info->sys.call_addr = (u32)regs->nip;
    info->sys.syscall = (s32)nr;
    info->sys.arch = SECCOMP_ARCH_PPC;
}

[[noreturn]] void kill_with(int sig) {
    local_irq_enable();
    exit_current_task(sig);
}

// ---- user notification: the thread side ----

void addfd_install(seccomp_kaddfd* req, seccomp_knotif* n) {
    // Runs in the target thread with notify_lock held, as the descriptor has to land in that
    // thread's own table.
    int fd;
    if (req->setfd) {
        fd = fd_replace_received((unsigned)req->fd, req->file, req->fd_flags);
        // The replacing call gives 0 on success, so the requested number is reported instead.
        if (!fd) fd = req->fd;
    } else {
        fd = file_receive_fd(req->file, user_ptr<int>{}, req->fd_flags);
    }
    req->ret = fd;
    if (req->ioctl_flags & 0x2) {  // SEND: the descriptor is the reply
        if (fd < 0) {
            // The reply that notify_addfd had marked is taken back, so the target goes on waiting
            // and the supervisor can still answer.
            n->state = NOTIFY_SENT;
        } else {
            n->flags = 0;
            n->error = 0;
            n->val = fd;
        }
    }
    // Unlinked before it is completed: the request sits on the supervisor's stack and may be gone
    // as soon as the completion is seen.
    list_del_init(&req->list);
    complete(&req->completion);
}

long user_notify(seccomp_filter_record* f, const seccomp_data* sd, bool* proceed) {
    *proceed = false;
    mutex_lock(&f->notify_lock);
    // The listener has been closed, so nobody could answer and the call fails with ENOSYS.
    if (!f->notif) {
        mutex_unlock(&f->notify_lock);
        return -ENOSYS;
    }
    seccomp_knotif n{};
    n.task = current;
    n.data = sd;
    n.id = f->notif->next_id++;
    n.state = NOTIFY_INIT;
    init_completion(&n.ready);
    INIT_LIST_HEAD(&n.addfd);
    // Listed before the wake-up, so a supervisor that runs at once finds it.
    list_add_tail(&n.list, &f->notif->notifications);
    f->notif->requests++;
    if (f->notif->flags & 1)
        wake_up_current_cpu(&f->wqh, TASK_INTERRUPTIBLE, (void*)(unsigned long)(POLLIN | POLLRDNORM));
    else
        __wake_up(&f->wqh, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLIN | POLLRDNORM));
    long err = 0;
    bool killable = false;
    for (;;) {
        mutex_unlock(&f->notify_lock);
        if (killable) {
            err = wait_for_completion_killable(&n.ready);
        } else {
            err = wait_for_completion_interruptible(&n.ready);
            // Once the supervisor has the notification, a filter with wait_killable_recv no longer
            // lets ordinary signals break the wait. The interrupted wait is begun again as a
            // killable one.
            if (err && f->wait_killable_recv && n.state != NOTIFY_INIT) {
                killable = true;
                err = 0;
                // The top of the loop releases the lock, so it has to be held before going round
                // again.
                mutex_lock(&f->notify_lock);
                continue;
            }
        }
        mutex_lock(&f->notify_lock);
        if (err) break;
        if (f->wait_killable_recv && n.state != NOTIFY_INIT) killable = true;
        // Each request completes ready once, so one is installed per wake-up. The state is tested
        // after that, since a failed installation can take the reply back.
        if (!list_empty(&n.addfd)) addfd_install(list_first_entry(&n.addfd, seccomp_kaddfd, list), &n);
        if (n.state == NOTIFY_REPLIED) break;
    }
    // Descriptors still asked for are refused: the target goes on.
    while (!list_empty(&n.addfd)) {
        seccomp_kaddfd* req = list_first_entry(&n.addfd, seccomp_kaddfd, list);
        req->ret = -ESRCH;
        list_del_init(&req->list);
        complete(&req->completion);
    }
    // Once the listener is released the list head has been freed, and unlinking would write to it.
    if (f->notif) list_del(&n.list);
    mutex_unlock(&f->notify_lock);
    if (err) return err;
    // The supervisor asked for the call to go ahead, so the caller is told to run it and the
    // result is ignored.
    if (n.flags & 1) {
        *proceed = true;
        return 0;
    }
    // An error outranks a value: error -1 with any val fails the call with 1 in r3.
    return n.error ? n.error : n.val;
}

// ---- running the filters ----

u32 run_filters(const seccomp_data* sd, seccomp_filter_record** match) {
    seccomp_filter_record* f = READ_ONCE(current->seccomp.filter);
    if (WARN_ON(!f)) return ACTION_KILL_PROCESS;
    u32 nr = (u32)sd->nr;
    // The cache already combines the whole chain, so one bit settles the call without running a
    // program.
    if (nr < kCallCount && (f->allow_cache[nr / 32] & (1ul << (nr % 32)))) return ACTION_ALLOW;
    u32 verdict = ACTION_ALLOW;
    migrate_disable();
    for (; f; f = f->prev) {
        u32 r = bpf_program_run(f->prog, sd);
        // The signed comparison puts kill process below everything. Filters run from newest to
        // oldest and only a strictly lower action replaces the verdict, so on a tie the newest
        // filter's value stands: 0x00050001 is kept over an older 0x0005000d, but 0x00030000 beats
        // both.
        if ((s32)(r & ACTION_FULL) < (s32)(verdict & ACTION_FULL)) {
            verdict = r;
            *match = f;
        }
    }
    migrate_enable();
    return verdict;
}

// Returns 0 if the call is to run and -1 if it is to be skipped, with the registers then holding
// what the caller gets. recheck marks the second pass, after a tracer has stopped the task.
int seccomp_filter_check(register_frame* regs, bool recheck) {
    long nr = syscall_number_get(regs);
    seccomp_data sd;
    populate_data(regs, nr, &sd);
    seccomp_filter_record* match = nullptr;
    u32 verdict = run_filters(&sd, &match);
    u32 data = verdict & DATA, action = verdict & ACTION_FULL;
    switch (action) {
    case ACTION_USER_NOTIF: {
        bool proceed;
        // match is set here, because a verdict below allow can come only from a filter that
        // run_filters recorded.
        long r = user_notify(match, &sd, &proceed);
        if (proceed) return 0;
        skip_with_result(regs, r);
        return -1;
    }
    case ACTION_LOG:
    case ACTION_ALLOW:
        return 0;
    case ACTION_TRACE: {
        // The tracer has had its turn. Stopping for it again could go on without end.
        if (recheck) return 0;
        task_struct* t = current;
        // With no tracer that asked for these stops, the call fails instead of running unchecked.
        if (!(t->ptrace & (PTRACE_O_TRACESECCOMP << PT_OPT_FLAG_SHIFT))) {
            skip_with_result(regs, -ENOSYS);
            return -1;
        }
        ptrace_report_event((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP, data);
        if (fatal_signal_pending(t)) {
            skip_keeping_registers();
            return -1;
        }
        long now = syscall_number_get(regs);
        // The tracer cancels the call by making its number negative, and whatever it left in the
        // registers is the result.
        if (now < 0) {
            skip_keeping_registers();
            return -1;
        }
        // The tracer may have changed the number or the arguments, so all filters judge the call
        // again from the registers.
        return seccomp_filter_check(regs, true);
    }
    case ACTION_TRAP: {
        // Puts the first argument back, so that the signal handler finds the registers as they
        // were at the call.
        regs->gpr[3] = regs->syscall_r3;
        signal_info info;
        fill_sigsys(&info, regs, nr, data);
        signal_force_to_task(&info, current, 0);
        skip_keeping_registers();
        return -1;
    }
    case ACTION_ERRNO:
        // Capped at 4095, the largest error skip_with_result can tell from a value; -4096 would
        // pass as a plain result. A value of 0 skips the call and reports success.
        skip_with_result(regs, -(long)min(data, 4095u));
        return -1;
    }
    // KILL_THREAD, KILL_PROCESS and anything undefined.
    current->seccomp.mode = SECCOMP_MODE_DEAD;
    // Ends the thread alone while others of its process are live. The last thread takes the signal
    // path below, as does an unknown action.
    if (action == ACTION_KILL_THREAD && atomic_read(&current->signal->live) > 1) kill_with(SIGSYS);
    regs->gpr[3] = regs->syscall_r3;
    signal_info info;
    fill_sigsys(&info, regs, nr, data);
    signal_force_to_task(&info, current, 2);
    skip_keeping_registers();
    return -1;
}

}  // namespace

int seccomp_syscall_entry() {
    register_frame* regs = current->thread.regs;
    switch (current->seccomp.mode) {
    case SECCOMP_MODE_STRICT: {
        long nr = syscall_number_get(regs);
        // The PowerPC numbers of the four permitted calls, in the order read, write, exit and
        // rt_sigreturn.
        if (nr == 3 || nr == 4 || nr == 1 || nr == 172) return 0;
        current->seccomp.mode = SECCOMP_MODE_DEAD;
        kill_with(SIGKILL);
    }
    case SECCOMP_MODE_DEAD:
        // A task marked dead should not come back with another call, so this warns once and kills
        // it again.
        WARN_ON_ONCE(1);
        kill_with(SIGKILL);
    case SECCOMP_MODE_FILTER:
        return seccomp_filter_check(regs, false);
    }
    BUG();
}

// ---- attaching ----

namespace {

// Whether other is f or one of its ancestors.
bool is_ancestor(const seccomp_filter_record* other, const seccomp_filter_record* f) {
    // A thread without a filter has nothing to lose and agrees with any chain.
    if (!other) return true;
    for (; f; f = f->prev)
        if (f == other) return true;
    return false;
}

// Gives 0, or the pid of the first thread that cannot be brought into line. A thread conflicts if
// it is in strict mode or has a filter outside the caller's chain, since moving it over would drop
// that filter. Expects the sighand lock, which keeps the answer true until tsync_apply.
long tsync_find_conflict(seccomp_filter_record* mine) {
    task_struct* me = current;
    task_struct* t;
    list_for_each_entry(t, &me->signal->thread_head, thread_node) {
        if (t == me || (t->process_flags & PF_EXITING)) continue;
        if (t->seccomp.mode == SECCOMP_MODE_DISABLED) continue;
        if (t->seccomp.mode == SECCOMP_MODE_FILTER && is_ancestor(t->seccomp.filter, mine)) continue;
        return task_pid_vnr(t);
    }
    return 0;
}

// Expects the new filter to be the caller's newest already and tsync_find_conflict to have found
// nothing, so each thread's old filter is part of the new chain.
void tsync_apply() {
    task_struct* me = current;
    task_struct* t;
    list_for_each_entry(t, &me->signal->thread_head, thread_node) {
        if (t == me || (t->process_flags & PF_EXITING)) continue;
        seccomp_filter_record* old = t->seccomp.filter;
        // The new reference is taken before the old one is given up, and users are released before
        // filter_put can free a record.
        filter_get(me->seccomp.filter);
        t->seccomp.filter = me->seccomp.filter;
        t->seccomp.filter_count = me->seccomp.filter_count;
        if (old) {
            filter_release_users(old);
            filter_put(old);
        }
        // attach_user_filter lets a caller without the capability through on this bit, so threads
        // that receive the filter receive the bit as well.
        if (me->atomic_flags & 1) t->atomic_flags |= 1;
        if (t->seccomp.mode == SECCOMP_MODE_DISABLED) set_filter_mode(t);
    }
}

unsigned stack_length(const seccomp_filter_record* f) {
    unsigned total = 0;
    // Filters of 100 and 50 instructions count as 104 + 54 = 158.
    for (; f; f = f->prev) total += f->prog->len + 4;
    return total;
}

// A chain may have one listener at a time. Closing it clears notif, after which a new one can be
// attached.
bool stack_has_listener(const seccomp_filter_record* f) {
    for (; f; f = f->prev)
        if (f->notif) return true;
    return false;
}

long attach_user_filter(unsigned flags, user_ptr<const classic_prog_desc> user) {
    if (flags & ~FLAGS_ALL) return -EINVAL;
    // Both flags return a positive number on their own, a descriptor or the pid of a conflicting
    // thread. Together they need FLAG_TSYNC_ESRCH, which turns the conflict into -ESRCH.
    if ((flags & FLAG_TSYNC) && (flags & FLAG_NEW_LISTENER) && !(flags & FLAG_TSYNC_ESRCH)) return -EINVAL;
    if ((flags & FLAG_WAIT_KILLABLE_RECV) && !(flags & FLAG_NEW_LISTENER)) return -EINVAL;
    classic_prog_desc desc;
    if (copy_from_user(&desc, user, sizeof(desc))) return -EFAULT;
    if (!desc.len || desc.len > CLASSIC_MAX_INSNS) return -EINVAL;
    if (!(current->atomic_flags & 1) && !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN)) return -EACCES;

    auto* f = static_cast<seccomp_filter_record*>(kzalloc(sizeof(seccomp_filter_record), GFP_KERNEL_ACCOUNT));
    if (!f) return -ENOMEM;
    mutex_init(&f->notify_lock);
    init_waitqueue_head(&f->wqh);
    long err = bpf_prog_build_from_user(&f->prog, &desc, seccomp_check_filter, true);
    if (err) {
        kfree(f);
        return err;
    }
    // This first reference and user become the calling task's when the filter is attached.
    refcount_set(&f->refs, 1);
    refcount_set(&f->users, 1);

    int listener = -1;
    file* listener_file = nullptr;
    if (flags & FLAG_NEW_LISTENER) {
        listener = get_unused_fd_flags(O_CLOEXEC);
        if (listener < 0) {
            filter_free(f);
            return listener;
        }
        f->notif = static_cast<seccomp_notif_state*>(kzalloc(sizeof(seccomp_notif_state), GFP_KERNEL));
        if (!f->notif) {
            put_unused_fd(listener);
            filter_free(f);
            return -ENOMEM;
        }
        f->notif->next_id = ((u64)get_random_u32() << 32) | get_random_u32();
        INIT_LIST_HEAD(&f->notif->notifications);
        // The reference that the listener file holds and notify_release gives back.
        refcount_inc(&f->refs);
        listener_file = anon_inode_file_new("seccomp notify", &seccomp_notify_ops, f, O_RDWR);
        if (IS_ERR(listener_file)) {
            err = PTR_ERR(listener_file);
            listener_file = nullptr;
            // No file was made to own the extra reference, so it is returned here and the common
            // exit drops the last one.
            refcount_dec(&f->refs);
            goto out_listener;
        }
    }

    {
        task_struct* me = current;
        rw_semaphore* exec_lock = nullptr;
        if (flags & FLAG_TSYNC) {
            // Keeps an exec out while the threads are compared and changed. Taking it may sleep,
            // so it comes before the sighand lock.
            exec_lock = &me->signal->exec_update_lock;
            if (down_read_killable(exec_lock)) {
                err = -EINVAL;
                goto out_listener;
            }
        }
        unsigned long irq;
        task_sighand_lock(me, &irq);
        err = 0;
        if (me->seccomp.mode != SECCOMP_MODE_DISABLED && me->seccomp.mode != SECCOMP_MODE_FILTER)
            err = -EINVAL;
        else if ((flags & FLAG_NEW_LISTENER) && stack_has_listener(me->seccomp.filter))
            err = -EBUSY;
        else if (stack_length(me->seccomp.filter) + f->prog->len > kMaxStackInsns)
            err = -ENOMEM;
        else if (flags & FLAG_TSYNC) {
            long other = tsync_find_conflict(me->seccomp.filter);
            if (other) err = (flags & FLAG_TSYNC_ESRCH) ? -ESRCH : other;
        }
        if (!err) {
            f->log = flags & FLAG_LOG;
            f->wait_killable_recv = flags & FLAG_WAIT_KILLABLE_RECV;
            // The task's reference on its old filter passes to the new record, so no count
            // changes. The link must be set before compute_allow_cache, which starts from the
            // older cache.
            f->prev = me->seccomp.filter;
            compute_allow_cache(f);
            // Published once the record is complete; tsync_apply hands out this pointer.
            me->seccomp.filter = f;
            me->seccomp.filter_count++;
            if (flags & FLAG_TSYNC) tsync_apply();
            set_filter_mode(me);
        }
        task_sighand_unlock(me, &irq);
        if (exec_lock) up_read(exec_lock);
        if (!err) {
            if (flags & FLAG_NEW_LISTENER) {
                // The descriptor becomes visible to user space only now that nothing can fail any
                // more.
                fd_install((unsigned)listener, listener_file);
                return listener;
            }
            return 0;
        }
        if (err > 0 && !(flags & FLAG_NEW_LISTENER)) {
            // A positive err is the pid of a conflicting thread. The record was not published and
            // has no listener, so it is freed directly.
            filter_free(f);
            return err;
        }
    }

out_listener:
    if (listener_file) fput(listener_file);  // drops the listener's reference
    if (listener >= 0) put_unused_fd(listener);
    if (f->notif) {
        kfree(f->notif);
        f->notif = nullptr;
    }
    // f->prev is still null on these paths, so this frees the new record and leaves the task's own
    // chain alone.
    filter_put(f);
    return err;
}

long set_mode_strict(unsigned flags, user_ptr<void> user) {
    if (flags || user_ptr_addr(user)) return -EINVAL;
    task_struct* me = current;
    unsigned long irq;
    task_sighand_lock(me, &irq);
    long err = 0;
    // A task already in strict mode may ask again; one with filters cannot go back to it.
    if (me->seccomp.mode > SECCOMP_MODE_STRICT) {
        err = -EINVAL;
    } else {
        me->seccomp.mode = SECCOMP_MODE_STRICT;
        __atomic_or_fetch(&me->syscall_work, SYSCALL_WORK_SECCOMP, __ATOMIC_RELAXED);
    }
    task_sighand_unlock(me, &irq);
    return err;
}

constexpr u32 kActions[] = {ACTION_KILL_PROCESS, ACTION_KILL_THREAD, ACTION_TRAP, ACTION_ERRNO,
                            ACTION_USER_NOTIF, ACTION_TRACE, ACTION_LOG, ACTION_ALLOW};

long get_action_avail(unsigned flags, user_ptr<const u32> user) {
    if (flags) return -EINVAL;
    u32 action;
    if (copy_from_user(&action, user, sizeof(action))) return -EFAULT;
    // The whole word is compared, so an action with a value in its lower half is not recognised.
    for (u32 a : kActions)
        if (a == action) return 0;
    return -EOPNOTSUPP;
}

long get_notif_sizes(unsigned flags, user_ptr<u16> user) {
    if (flags) return -EINVAL;
    // The sizes of notif_record, notif_response and seccomp_data, in that order. They must stay in
    // step with the structures asserted below.
    const u16 sizes[3] = {80, 24, 64};
    return copy_to_user(user, sizes, sizeof(sizes)) ? -EFAULT : 0;
}

}  // namespace

long seccomp_call(unsigned op, unsigned flags, user_ptr<void> user) {
    switch (op) {
    case 0: return set_mode_strict(flags, user);
    case 1: return attach_user_filter(flags, user_ptr_cast<const classic_prog_desc>(user));
    case 2: return get_action_avail(flags, user_ptr_cast<const u32>(user));
    case 3: return get_notif_sizes(flags, user_ptr_cast<u16>(user));
    }
    return -EINVAL;
}

extern "C" long sys_seccomp(register_frame* regs) {
    return seccomp_call((unsigned)regs->gpr[3], (unsigned)regs->gpr[4], user_ptr_from_addr<void>(regs->gpr[5]));
}

long seccomp_set_mode(unsigned long mode, user_ptr<void> filter) {
    if (mode == SECCOMP_MODE_STRICT) return seccomp_call(0, 0, user_ptr<void>{});
    if (mode == SECCOMP_MODE_FILTER) return seccomp_call(1, 0, filter);
    return -EINVAL;
}

long seccomp_get_mode() { return current->seccomp.mode; }

bool seccomp_cache_allows(const task_struct* t, unsigned nr) {
    const seccomp_filter_record* f = t->seccomp.filter;
    // The same test as at the start of run_filters. A task without a filter gives false.
    return f && nr < kCallCount && (f->allow_cache[nr / 32] & (1ul << (nr % 32)));
}

void seccomp_fork(task_struct* child) {
    task_struct* me = current;
    child->seccomp = me->seccomp;
    // The copied pointer needs its own count; the older filters are held through the newest.
    if (me->seccomp.filter) filter_get(me->seccomp.filter);
}

void seccomp_release_on_exit(task_struct* t) {
    // tsync_apply skips exiting threads, so once the flag is set no other thread can put a filter
    // back after this clears it.
    if (WARN_ON(!(t->process_flags & PF_EXITING))) return;
    unsigned long irq = arch_local_irq_save();
    seccomp_filter_record* f = t->seccomp.filter;
    t->seccomp.filter = nullptr;
    arch_local_irq_restore(irq);
    if (!f) return;
    filter_release_users(f);
    filter_put(f);
}

// ---- the listener file: the supervisor's side ----

namespace {

struct notif_record {
    u64 id;
    u32 pid;
    u32 flags;
    seccomp_data data;
};
static_assert(sizeof(notif_record) == 80);

struct notif_response {
    u64 id;
    s64 val;
    s32 error;
    u32 flags;
};
static_assert(sizeof(notif_response) == 24);

struct notif_addfd {
    u64 id;
    u32 flags;
    u32 srcfd;
    u32 newfd;
    u32 newfd_flags;
};
static_assert(sizeof(notif_addfd) == 24);

// Needs notify_lock, and a null result is normal: the target may have been interrupted and taken
// its notification away.
seccomp_knotif* find_notification(seccomp_filter_record* f, u64 id) {
    seccomp_knotif* n;
    list_for_each_entry(n, &f->notif->notifications, list)
        if (n->id == id) return n;
    return nullptr;
}

void wake_target(seccomp_filter_record* f, seccomp_knotif* n) {
    (void)f;
    complete(&n->ready);
}

// Notifications waiting to be received, taken by a reader.
bool take_request(seccomp_filter_record* f) {
    // Claims one notification for this reader, so that several readers woken together do not all
    // go looking for the same one.
    mutex_lock(&f->notify_lock);
    bool got = f->notif->requests > 0;
    if (got) f->notif->requests--;
    mutex_unlock(&f->notify_lock);
    return got;
}

long notify_recv(seccomp_filter_record* f, user_ptr<void> user) {
    notif_record rec;
    if (copy_from_user(&rec, user, sizeof(rec))) return -EFAULT;
    static const notif_record zero{};
    // The caller must pass in a record filled with zeros.
    if (memcmp(&rec, &zero, sizeof(rec))) return -EINVAL;
    // Also ends when the filter has no users left, since no notification could arrive any more;
    // the search below then finds none.
    int err = wait_event_interruptible(f->wqh, take_request(f) || refcount_read(&f->users) == 0);
    if (err) return err;
    mutex_lock(&f->notify_lock);
    seccomp_knotif* n = nullptr;
    seccomp_knotif* cur;
    list_for_each_entry(cur, &f->notif->notifications, list) {
        if (cur->state == NOTIFY_INIT) {
            n = cur;
            break;
        }
    }
    // The target may have left between the claim and this lock.
    if (!n) {
        mutex_unlock(&f->notify_lock);
        return -ENOENT;
    }
    rec.id = n->id;
    // The pid as seen from the supervisor's own namespace.
    rec.pid = (u32)__task_pid_nr_ns(n->task, PIDTYPE_PID, task_active_pid_ns(current));
    rec.flags = 0;
    rec.data = *n->data;
    n->state = NOTIFY_SENT;
    // Kept because n may not be touched once the lock is released; the target can return and take
    // its stack frame with it.
    u64 id = n->id;
    __wake_up(&f->wqh, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLOUT | POLLWRNORM));
    mutex_unlock(&f->notify_lock);
    if (copy_to_user(user, &rec, sizeof(rec))) {
        mutex_lock(&f->notify_lock);
        // The copy ran without the lock, so the notification is looked up again. If it is still
        // there it becomes receivable once more and the claimed count is given back.
        n = find_notification(f, id);
        if (n) {
            if (n->state == NOTIFY_SENT) {
                n->state = NOTIFY_INIT;
                if (f->wait_killable_recv) complete(&n->ready);
            }
            f->notif->requests++;
            __wake_up(&f->wqh, TASK_INTERRUPTIBLE, 0, (void*)(unsigned long)(POLLIN | POLLRDNORM));
        }
        mutex_unlock(&f->notify_lock);
        return -EFAULT;
    }
    return 0;
}

long notify_send(seccomp_filter_record* f, user_ptr<void> user) {
    notif_response resp;
    if (copy_from_user(&resp, user, sizeof(resp))) return -EFAULT;
    if (resp.flags > 1) return -EINVAL;
    // With bit 0 the call is really run, so a result to report along with it makes no sense.
    if ((resp.flags & 1) && (resp.error || resp.val)) return -EINVAL;
    if (mutex_lock_interruptible(&f->notify_lock)) return -ERESTARTSYS;
    seccomp_knotif* n = find_notification(f, resp.id);
    long err = 0;
    if (!n) {
        err = -ENOENT;
    } else if (n->state != NOTIFY_SENT) {
        err = -EINPROGRESS;
    } else {
        n->state = NOTIFY_REPLIED;
        n->error = resp.error;
        // Keeps the low 32 bits with their sign: 0x100000005 arrives as 5.
        n->val = (long)(s32)resp.val;
        n->flags = resp.flags;
        // Completed with notify_lock held. The target has to take that lock before it can leave,
        // so n stays valid until the unlock.
        wake_target(f, n);
    }
    mutex_unlock(&f->notify_lock);
    return err;
}

long notify_id_valid(seccomp_filter_record* f, user_ptr<void> user) {
    u64 id;
    if (copy_from_user(&id, user, sizeof(id))) return -EFAULT;
    if (mutex_lock_interruptible(&f->notify_lock)) return -ERESTARTSYS;
    seccomp_knotif* n = find_notification(f, id);
    // Valid means received and not yet answered; the other states count as gone.
    long err = n && n->state == NOTIFY_SENT ? 0 : -ENOENT;
    mutex_unlock(&f->notify_lock);
    return err;
}

long notify_addfd(seccomp_filter_record* f, user_ptr<void> user, unsigned size) {
    if (size < sizeof(notif_addfd) || size > 4095) return -EINVAL;
    // A longer record is accepted if the part beyond the known 24 bytes is zero. With size 32,
    // bytes 24 to 31 are checked.
    for (unsigned at = sizeof(notif_addfd); at < size; at++) {
        u8 c;
        if (copy_from_user(&c, user + at, 1)) return -EFAULT;
        if (c) return -E2BIG;
    }
    notif_addfd req;
    if (copy_from_user(&req, user, sizeof(req))) return -EFAULT;
    // A target number makes sense only with bit 0, which asks for that very descriptor.
    if ((req.newfd_flags & ~O_CLOEXEC) || req.flags > 3 || (req.newfd && !(req.flags & 1))) return -EINVAL;
    seccomp_kaddfd k{};
    k.fd_flags = req.newfd_flags;
    k.ioctl_flags = req.flags;
    k.setfd = req.flags & 1;
    k.fd = (int)req.newfd;
    init_completion(&k.completion);
    INIT_LIST_HEAD(&k.list);
    k.file = fget(req.srcfd);
    if (!k.file) return -EBADF;
    long err;
    if (mutex_lock_interruptible(&f->notify_lock)) {
        fput(k.file);
        return -ERESTARTSYS;
    }
    seccomp_knotif* n = find_notification(f, req.id);
    if (!n) {
        err = -ENOENT;
        goto unlock;
    }
    if (n->state != NOTIFY_SENT) {
        err = -EINPROGRESS;
        goto unlock;
    }
    if (req.flags & 2) {
        // A descriptor that is to be the reply cannot overtake requests still waiting to be
        // installed.
        if (!list_empty(&n->addfd)) {
            err = -EBUSY;
            goto unlock;
        }
        n->state = NOTIFY_REPLIED;  // exactly one reply
    }
    list_add(&k.list, &n->addfd);
    // Wakes the target, which installs the descriptor itself in addfd_install.
    complete(&n->ready);
    mutex_unlock(&f->notify_lock);
    err = wait_for_completion_interruptible(&k.completion);
    // Not interruptible, because k must be taken off the target's list before this stack frame
    // goes.
    mutex_lock(&f->notify_lock);
    // A signal may arrive just as the target finishes. An unlinked request has been carried out,
    // so its result is reported in place of the interruption.
    if (err == 0 || list_empty(&k.list)) {
        err = k.ret;  // handled meanwhile: its result counts
    } else {
        list_del(&k.list);
    }
unlock:
    mutex_unlock(&f->notify_lock);
    fput(k.file);
    return err;
}

long notify_ioctl(file* fl, unsigned cmd, user_ptr<void> arg) {
    auto* f = static_cast<seccomp_filter_record*>(fl->private_data);
    user_ptr<void> user = arg;
    // The command words carry the record size from bit 16 up: 0x0050 is 80 for receiving and
    // 0x0018 is 24 for sending.
    switch (cmd) {
    case 0xC0502100u: return notify_recv(f, user);
    case 0xC0182101u: return notify_send(f, user);
    case 0x40082102u:
    case 0x80082102u: return notify_id_valid(f, user);
    case 0x80082104u:
        if (user_ptr_addr(arg) > 1) return -EINVAL;
        if (mutex_lock_interruptible(&f->notify_lock)) return -ERESTARTSYS;
        // Bit 0 makes user_notify wake a supervisor on the current processor.
        f->notif->flags = (u32)user_ptr_addr(arg);
        mutex_unlock(&f->notify_lock);
        return 0;
    }
    // Add a descriptor: type 0x21, number 3, with its record's size.
    if (((cmd >> 8) & 0xff) == 0x21 && (cmd & 0xff) == 3 && !(cmd & (1u << 29)))
        return notify_addfd(f, user, (cmd >> 16) & 0x1fff);
    return -EINVAL;
}

u32 notify_poll(file* fl, poll_table* pt) {
    auto* f = static_cast<seccomp_filter_record*>(fl->private_data);
    poll_wait(fl, &f->wqh, pt);
    // Does not wait for the lock; if it is held, this poll reports an error state.
    if (!mutex_trylock(&f->notify_lock)) return POLLERR;
    u32 mask = 0;
    seccomp_knotif* n;
    list_for_each_entry(n, &f->notif->notifications, list) {
        // Unreceived notifications make the file readable and received ones awaiting a reply make
        // it writable, so both can show at once.
        if (n->state == NOTIFY_INIT) mask |= POLLIN | POLLRDNORM;
        else if (n->state == NOTIFY_SENT) mask |= POLLOUT | POLLWRNORM;
    }
    mutex_unlock(&f->notify_lock);
    if (refcount_read(&f->users) == 0) mask |= POLLHUP;
    return mask;
}

int notify_release(inode*, file* fl) {
    auto* f = static_cast<seccomp_filter_record*>(fl->private_data);
    mutex_lock(&f->notify_lock);
    // A listener given up while its filter was being installed is released
    // after the failed installation has already detached its state.
    if (f->notif) {
        seccomp_knotif* n;
        list_for_each_entry(n, &f->notif->notifications, list) {
            // An answer already given stands; the remaining targets get ENOSYS.
            if (n->state == NOTIFY_REPLIED) continue;
            n->state = NOTIFY_REPLIED;
            n->error = -ENOSYS;
            n->val = 0;
            complete(&n->ready);
        }
        // Targets may still be linked to this list. They find notif null under the lock and leave
        // the links alone.
        kfree(f->notif);
        f->notif = nullptr;
    }
    mutex_unlock(&f->notify_lock);
    // Comes after the unlock, since it may free the record that contains the mutex.
    filter_put(f);
    return 0;
}

}  // namespace

const file_ops seccomp_notify_ops = {
    .poll = notify_poll,
    .ioctl = notify_ioctl,
    .compat_ioctl = notify_ioctl,
    .release = notify_release,
};

// ---- kernel/seccomp sysctls ----

namespace {

struct action_name {
    const char* name;
    u32 bit;
};
constexpr action_name kActionNames[] = {
    {"kill_process", 0x1}, {"kill_thread", 0x2}, {"trap", 0x4},  {"errno", 0x8},
    {"user_notif", 0x80},  {"trace", 0x10},      {"log", 0x20},   {"allow", 0x40},
};
// Every action but allow: 0xbf is all eight bits without 0x40.
u32 actions_logged = 0xbf;
char actions_avail[] = "kill_process kill_thread trap errno user_notif trace log allow";

int actions_logged_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    char text[64] = {};
    // A private copy of the entry points proc_dostring at the local text, so the mask itself is
    // not treated as a string.
    ctl_table t = *table;
    t.data = text;
    t.maxlen = 63;
    if (!write) {
        size_t len = 0;
        for (const action_name& a : kActionNames) {
            if (!(actions_logged & a.bit)) continue;
            size_t n = strlen(a.name);
            // All seven names that can be logged take 56 characters with their spaces, so they
            // fit.
            if (len + (len ? 1 : 0) + n > 62) break;
            if (len) text[len++] = ' ';
            memcpy(text + len, a.name, n);
            len += n;
        }
        return proc_dostring(&t, 0, buffer, lenp, ppos);
    }
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    int err = proc_dostring(&t, 1, buffer, lenp, ppos);
    if (err) return err;
    u32 bits = 0;
    for (char* p = text; *p;) {
        char* end = p;
        while (*end && *end != ' ') end++;
        // Names are parted by single spaces: with two spaces after "trap", whatever follows them
        // is ignored.
        if (end == p) break;  // an empty piece ends the list
        bool found = false;
        for (const action_name& a : kActionNames) {
            // The length is compared too, so "kill" does not match "kill_thread".
            if (strlen(a.name) == (size_t)(end - p) && !strncmp(a.name, p, end - p)) {
                if (a.bit == 0x40) return -EINVAL;  // "allow" is never logged
                bits |= a.bit;
                found = true;
            }
        }
        if (!found) return -EINVAL;
        p = *end ? end + 1 : end;
    }
    // Stored after the whole list has been accepted, so a refused write leaves the old mask. An
    // empty list clears it.
    actions_logged = bits;
    return 0;
}

const ctl_table seccomp_sysctl_table[] = {
    {"actions_avail", actions_avail, sizeof(actions_avail), 0444, proc_dostring, nullptr, nullptr, nullptr},
    {"actions_logged", &actions_logged, 0, 0644, actions_logged_handler, nullptr, nullptr, nullptr},
};

int seccomp_sysctl_init() {
    sysctl_register_or_warn("kernel/seccomp", seccomp_sysctl_table, "seccomp_sysctl_table",
                            ARRAY_SIZE(seccomp_sysctl_table));
    return 0;
}
device_initcall(seccomp_sysctl_init);

}  // namespace
