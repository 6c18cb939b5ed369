// eventfd: a 64-bit counter that writes add to and reads take, with a
// semaphore mode, poll bits, and the kernel's own signal.
#include <asm/ptrace.h>
#include <orvex/anon_inodes.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/eventfd.h>
#include <orvex/fs.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/wait.h>

// Reads and writes sleep on one wait queue until the counter lets them go on, then change it under
// the state's spinlock and wake the other side with poll bits as the key. Kernel code gets at the
// same state through a file or a descriptor, signals it without sleeping and hands it back with
// eventfd_put. The open file holds one reference and each kernel holder another, so the state can
// outlive the file.
#define EFD_SEMAPHORE_FLAG 0x1
// The highest value user writes can reach; all ones, one above it, comes about through kernel
// signals alone.
#define EVENTFD_MAX 0xfffffffffffffffeull

struct eventfd_state {
    int refcount;
    spinlock_t lock;
    waitqueue_head wqh;
    u64 count;
    int flags;
    int id;
};

static int eventfd_next_id;
static bool eventfd_in_wakeup;

// The caller holds s->lock. The flag is up while the callbacks run, so one that signals again is
// turned away in eventfd_kernel_signal before it can spin on a lock already held.
static void eventfd_wake_locked(eventfd_state* s, u32 key) {
    if (!waitqueue_active(&s->wqh)) return;
    eventfd_in_wakeup = true;
    __wake_up_locked_key(&s->wqh, TASK_NORMAL, (void*)(unsigned long)key);
    eventfd_in_wakeup = false;
}

void eventfd_put(eventfd_state* s) {
    // Kept in a local so that the guard has released the lock before the memory holding that lock
    // is freed.
    bool last;
    {
        spinlock_irqsave_guard g(&s->lock);
        last = --s->refcount == 0;
    }
    if (last) kfree(s);
}

bool eventfd_signal_allowed() { return !eventfd_in_wakeup; }

void eventfd_kernel_signal(eventfd_state* s, u32 mask) {
    if (eventfd_in_wakeup) {
        WARN_ON_ONCE(1);
        return;
    }
    spinlock_irqsave_guard g(&s->lock);
    // Saturates at all ones; wrapping to 0 would make a signalled counter look empty.
    if (s->count < ~0ull) s->count++;
    eventfd_wake_locked(s, POLLIN | mask);
}

static long eventfd_file_read(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    eventfd_state* s = (eventfd_state*)f->private_data;
    if (iov_iter_count(to) < 8) return -EINVAL;
    u64 v;
    spin_lock_irq(&s->lock);
    // Tested again under the lock after each wait, as another reader may have emptied the counter
    // between the wake-up and the lock.
    while (!s->count) {
        spin_unlock_irq(&s->lock);
        if (f->open_flags & O_NONBLOCK) return -EAGAIN;
        if (wait_event_interruptible(s->wqh, READ_ONCE(s->count) != 0)) return -ERESTARTSYS;
        spin_lock_irq(&s->lock);
    }
    // With a count of 5, a semaphore read returns 1 and leaves 4; a plain read returns 5 and
    // leaves 0.
    v = (s->flags & EFD_SEMAPHORE_FLAG) ? 1 : s->count;
    s->count -= v;
    eventfd_wake_locked(s, POLLOUT);
    spin_unlock_irq(&s->lock);
    if (_copy_to_iter(&v, 8, to) != 8) return -EFAULT;
    return 8;
}

static long eventfd_file_write(file* f, user_ptr<const char> buf, size_t count, s64*) {
    eventfd_state* s = (eventfd_state*)f->private_data;
    if (count != 8) return -EINVAL;
    u64 v;
    if (copy_from_user(&v, buf, 8)) return -EFAULT;
    if (v == ~0ull) return -EINVAL;
    spin_lock_irq(&s->lock);
    // Compares without overflowing: at a count of 0xfffffffffffffffd the right side is 2, so
    // adding 1 goes through and adding 2 waits.
    while (!(v < ~0ull - s->count)) {
        spin_unlock_irq(&s->lock);
        if (f->open_flags & O_NONBLOCK) return -EAGAIN;
        if (wait_event_interruptible(s->wqh, v < ~0ull - READ_ONCE(s->count))) return -ERESTARTSYS;
        spin_lock_irq(&s->lock);
    }
    s->count += v;
    eventfd_wake_locked(s, POLLIN);
    spin_unlock_irq(&s->lock);
    return 8;
}

static u32 eventfd_file_poll(file* f, poll_table* pt) {
    eventfd_state* s = (eventfd_state*)f->private_data;
    // Queued before the count is read, so that a change after the read still wakes the poller.
    poll_wait(f, &s->wqh, pt);
    u64 c = READ_ONCE(s->count);
    if (!c) return POLLOUT;
    if (c < EVENTFD_MAX) return POLLIN | POLLOUT;
    if (c == EVENTFD_MAX) return POLLIN;
    return POLLIN | POLLERR;
}

static int eventfd_file_release(inode*, file* f) {
    eventfd_state* s = (eventfd_state*)f->private_data;
    {
        spinlock_irqsave_guard g(&s->lock);
        eventfd_wake_locked(s, POLLHUP);
    }
    eventfd_put(s);
    return 0;
}

static void eventfd_show_fdinfo(void* m, file* f) {
    eventfd_state* s = (eventfd_state*)f->private_data;
    u64 c;
    {
        spinlock_irqsave_guard g(&s->lock);
        c = s->count;
    }
    seq_printf((seq_file*)m, "eventfd-count: %16llx\neventfd-id: %d\neventfd-semaphore: %d\n", (unsigned long long)c,
               s->id, (s->flags & EFD_SEMAPHORE_FLAG) ? 1 : 0);
}

static const file_ops eventfd_fops = {
    .seek = noop_llseek,
    .write = eventfd_file_write,
    .read_iter = eventfd_file_read,
    .poll = eventfd_file_poll,
    .release = eventfd_file_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

eventfd_state* eventfd_get_from_file(file* f) {
    // private_data is an eventfd_state only when the ops match, so this test has to come before
    // the cast.
    if (!f || f->ops != &eventfd_fops) return (eventfd_state*)ERR_PTR(-EINVAL);
    eventfd_state* s = (eventfd_state*)f->private_data;
    spinlock_irqsave_guard g(&s->lock);
    s->refcount++;
    return s;
}

eventfd_state* eventfd_get_from_fd(int fd) {
    file* f = fget((unsigned)fd);
    if (!f) return (eventfd_state*)ERR_PTR(-EBADF);
    eventfd_state* s = eventfd_get_from_file(f);
    fput(f);
    return s;
}

static long eventfd_create(unsigned initval, int flags) {
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | EFD_SEMAPHORE_FLAG)) return -EINVAL;
    eventfd_state* s = (eventfd_state*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) return -ENOMEM;
    s->refcount = 1;
    spin_lock_init(&s->lock);
    init_waitqueue_head(&s->wqh);
    s->count = initval;
    s->flags = flags;
    s->id = eventfd_next_id++ & 0x7fffffff;
    int fd = anon_inode_getfd("[eventfd]", &eventfd_fops, s, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    // No file took the state over, so the sole reference is dropped by freeing it directly.
    if (fd < 0) kfree(s);
    return fd;
}

extern "C" long sys_eventfd_entry(register_frame* regs) { return eventfd_create((unsigned)regs->gpr[3], 0); }
extern "C" long sys_eventfd2_entry(register_frame* regs) {
    return eventfd_create((unsigned)regs->gpr[3], (int)regs->gpr[4]);
}
