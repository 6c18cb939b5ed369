// signalfd: signals of a chosen set read as 128-byte records from the
// reading task's queues instead of being delivered.
#include <asm/ptrace.h>
#include <orvex/anon_inodes.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/wait.h>

// Lets a task read its pending signals as fixed-size records through a file descriptor. The state
// holds the inverse of the requested set, the form in which signal_dequeue is told what to leave
// queued. Reading and polling look at the queues of the task that makes the call, not of the one
// that created the descriptor. Calling again with an existing descriptor replaces the set under
// the signal handler lock and wakes sleepers on signalfd_wqh, so that they test their queues
// against the new set.
struct signalfd_state {
    signal_set not_accepted;
};

struct signalfd_record {
    u32 ssi_signo;
    s32 ssi_errno, ssi_code;
    u32 ssi_pid, ssi_uid;
    s32 ssi_fd;
    u32 ssi_tid, ssi_band, ssi_overrun, ssi_trapno;
    s32 ssi_status, ssi_int;
    u64 ssi_ptr, ssi_utime, ssi_stime, ssi_addr;
    u16 ssi_addr_lsb, pad2;
    s32 ssi_syscall;
    u64 ssi_call_addr;
    u32 ssi_arch;
    // The fields before this end at byte 100, so 28 more bring the record to the 128 asserted
    // below.
    u8 pad[28];
};
static_assert(sizeof(signalfd_record) == 128);

// Widens with the sign: -1 becomes 64 one bits, not 0xffffffff.
static u64 sext(s32 v) { return (u64)(s64)v; }

static void signalfd_fill_record(signalfd_record* r, const signal_info* in) {
    // Cleared first because each layout fills just some fields; the rest must read as zero and not
    // as old stack contents.
    memset(r, 0, sizeof(*r));
    r->ssi_signo = (u32)in->si_signo;
    r->ssi_errno = in->si_errno;
    r->ssi_code = in->si_code;
    switch (siginfo_layout_of(in->si_signo, in->si_code)) {
    case SIL_KILL:
        r->ssi_pid = (u32)in->kill.pid;
        r->ssi_uid = in->kill.uid;
        break;
    case SIL_TIMER:
        r->ssi_tid = (u32)in->timer.tid;
        r->ssi_overrun = (u32)in->timer.overrun;
        r->ssi_int = in->timer.value;
        r->ssi_ptr = sext(in->timer.value);
        break;
    case SIL_POLL:
        r->ssi_band = (u32)in->poll.band;
        r->ssi_fd = in->poll.fd;
        break;
    case SIL_FAULT_TRAPNO:
        r->ssi_trapno = in->words[1];
        r->ssi_addr = sext((s32)in->fault.addr);
        break;
    case SIL_FAULT_MCEERR:
        r->ssi_addr_lsb = in->fault.addr_lsb;
        r->ssi_addr = sext((s32)in->fault.addr);
        break;
    case SIL_FAULT:
    case SIL_FAULT_BNDERR:
    case SIL_FAULT_PKUERR:
    case SIL_FAULT_PERF_EVENT: r->ssi_addr = sext((s32)in->fault.addr); break;
    case SIL_CHLD:
        r->ssi_pid = (u32)in->chld.pid;
        r->ssi_uid = in->chld.uid;
        r->ssi_status = in->chld.status;
        r->ssi_utime = sext(in->chld.utime);
        r->ssi_stime = sext(in->chld.stime);
        break;
    case SIL_RT:
        r->ssi_pid = (u32)in->kill.pid;
        r->ssi_uid = in->kill.uid;
        r->ssi_int = in->kill.value;
        r->ssi_ptr = sext(in->kill.value);
        break;
    case SIL_SYS:
        r->ssi_call_addr = sext((s32)in->sys.call_addr);
        r->ssi_syscall = in->sys.syscall;
        r->ssi_arch = in->sys.arch;
        break;
    }
}

// Tests both the task's own queue and the one shared by its thread group. Set bits in mask are
// signals to ignore. The wait in signalfd_dequeue calls this without the lock, so true is a hint
// that the locked dequeue confirms.
static bool signalfd_has_signal(const signal_set* mask) {
    task_struct* t = current;
    for (int w = 0; w < 2; w++)
        if ((t->pending.signal.sig[w] | t->signal->shared_pending.signal.sig[w]) & ~mask->sig[w]) return true;
    return false;
}

// One signal outside the stored set, waiting for one unless non-blocking.
static int signalfd_dequeue(signalfd_state* s, signal_info* info, bool nonblock) {
    task_struct* t = current;
    unsigned long irq;
    int type;
    for (;;) {
        task_sighand_lock(t, &irq);
        int sig = signal_dequeue(&s->not_accepted, info, &type);
        task_sighand_unlock(t, &irq);
        if (sig) return sig;
        if (nonblock) return -EAGAIN;
        waitqueue_head* wq = &t->sighand->signalfd_wqh;
        // Another thread may take a shared signal between the wakeup and the dequeue, in which
        // case the loop waits again. An unrelated pending signal ends the wait with -ERESTARTSYS
        // unless a wanted one has arrived too.
        int r = wait_event_interruptible(*wq, signalfd_has_signal(&s->not_accepted) || signal_pending(t));
        if (r || (!signalfd_has_signal(&s->not_accepted) && signal_pending(t))) return -ERESTARTSYS;
    }
}

static long signalfd_file_read(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    signalfd_state* s = (signalfd_state*)f->private_data;
    // Whole records are delivered: a 300-byte buffer takes two, and one under 128 bytes is refused
    // with -EINVAL.
    size_t n = iov_iter_count(to) / sizeof(signalfd_record);
    if (!n) return -EINVAL;
    long total = 0;
    bool nonblock = f->open_flags & O_NONBLOCK;
    for (; n; n--) {
        signal_info info{};
        int r = signalfd_dequeue(s, &info, nonblock);
        if (r <= 0) return total ? total : r;
        signalfd_record rec;
        signalfd_fill_record(&rec, &info);
        if (_copy_to_iter(&rec, sizeof(rec), to) != sizeof(rec)) return total ? total : -EFAULT;
        total += sizeof(rec);
        // Just the first record may wait; after that the read returns what it has once the queues
        // hold nothing more.
        nonblock = true;
    }
    return total;
}

static u32 signalfd_file_poll(file* f, poll_table* pt) {
    signalfd_state* s = (signalfd_state*)f->private_data;
    task_struct* t = current;
    // Registered before the queues are tested, so a signal that arrives in between still wakes the
    // poller.
    poll_wait(f, &t->sighand->signalfd_wqh, pt);
    unsigned long irq;
    task_sighand_lock(t, &irq);
    bool ready = signalfd_has_signal(&s->not_accepted);
    task_sighand_unlock(t, &irq);
    return ready ? POLLIN : 0;
}

static int signalfd_file_release(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

static void signalfd_show_fdinfo(void* m, file* f) {
    signalfd_state* s = (signalfd_state*)f->private_data;
    // Inverted back to show the accepted signals, high word first.
    seq_printf((seq_file*)m, "sigmask:\t%08x%08x\n", ~s->not_accepted.sig[1], ~s->not_accepted.sig[0]);
}

static const file_ops signalfd_fops = {
    .seek = noop_llseek,
    .read_iter = signalfd_file_read,
    .poll = signalfd_file_poll,
    .release = signalfd_file_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

static long signalfd_create_or_update(int fd, user_ptr<const signal_set> umask, unsigned long size, int flags) {
    if (size != sizeof(signal_set)) return -EINVAL;
    signal_set set;
    if (copy_from_user(&set, umask, sizeof(set))) return -EFAULT;
    if (flags & ~(O_CLOEXEC | O_NONBLOCK)) return -EINVAL;
    // SIGKILL and SIGSTOP are dropped from the request before the inversion, so they end up among
    // the signals left alone. A request for signal 2 alone then turns the low word 0x2 into
    // 0xfffffffd.
    sigdelsetmask(&set, (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1)));
    set.sig[0] = ~set.sig[0];
    set.sig[1] = ~set.sig[1];
    if (fd == -1) {
        signalfd_state* s = (signalfd_state*)kmalloc(sizeof(*s), GFP_KERNEL);
        if (!s) return -ENOMEM;
        s->not_accepted = set;
        int nfd = anon_inode_getfd("[signalfd]", &signalfd_fops, s, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        // Once a descriptor exists, the file owns s and its release frees it; on failure it is
        // still ours.
        if (nfd < 0) kfree(s);
        return nfd;
    }
    file* f = fget((unsigned)fd);
    if (!f) return -EBADF;
    if (f->ops != &signalfd_fops) {
        fput(f);
        return -EINVAL;
    }
    {
        unsigned long irq;
        // The set spans two words, and the lock keeps a dequeue under the same handler table from
        // seeing one old and one new word.
        task_sighand_lock(current, &irq);
        ((signalfd_state*)f->private_data)->not_accepted = set;
        task_sighand_unlock(current, &irq);
    }
    // A signal already pending may be wanted under the new set, so sleepers have to look again.
    wake_up(&current->sighand->signalfd_wqh);
    fput(f);
    return fd;
}

extern "C" long sys_signalfd_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return signalfd_create_or_update((int)g[3], user_ptr_from_addr<const signal_set>(g[4]), g[5], 0);
}
extern "C" long sys_signalfd4_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return signalfd_create_or_update((int)g[3], user_ptr_from_addr<const signal_set>(g[4]), g[5], (int)g[6]);
}

// A handler table going away takes its queue with it: epoll watches of
// signalfd files hooked onto that queue must let go first.
extern "C" void signalfd_wake_on_free(signal_handler_table* sh) {
    waitqueue_head* wq = &sh->signalfd_wqh;
    if (wq->head.next && waitqueue_active(wq)) wake_up_pollfree_all(wq);
}
