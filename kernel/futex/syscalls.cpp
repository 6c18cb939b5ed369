// The futex system calls: the multiplexed call in its two time layouts,
// the newer single-purpose calls and the robust-list calls.
#include "futex.h"

#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/ptrace.h>
#include <orvex/rwsem.h>
#include <orvex/signal.h>
#include <orvex/posix_timers.h>
#include <orvex/slab.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

// Turns futex system-call registers into typed arguments, flags and absolute deadlines, then hands
// them to the wait, wake, requeue and PI operations. The multiplexed call goes through
// futex_call_common, which settles whether the fourth argument is a time or a count before
// futex_dispatch picks the operation. The single-purpose calls encode their flags differently and
// translate them with futex2_to_flags, and the vector calls first copy their descriptors into
// kernel entries. The robust-list calls only store or report the address of a thread's anchor.
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13
#define FUTEX_PRIVATE_FLAG 0x80
#define FUTEX_CLOCK_REALTIME 0x100
#define FUTEX_UNLOCK_MODE 0x200
#define FUTEX_ROBUST_32 0x400
// Strips the four modifier bits 0x80, 0x100, 0x200 and 0x400. For example op 0x189 leaves command
// 9 with the private and real-time bits set. An unknown bit such as 0x800 stays in the command, so
// no case matches and the call ends in -ENOSYS.
#define FUTEX_CMD_MASK (~0x780u)
#define FUTEX_WAITV_MAX 128

#define ARG(regs, n) ((regs)->gpr[3 + (n)])

// Sharing is the default: the private bit suppresses FLAGS_SHARED instead of setting a flag. Op
// 0x109 gives 0x02 | 0x10 | 0x20 = 0x32, and op 0x89 gives just 0x02.
static unsigned int futex_to_flags(unsigned int op) {
    unsigned int flags = FLAGS_SIZE_32;
    if (!(op & FUTEX_PRIVATE_FLAG)) flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) flags |= FLAGS_CLOCKRT;
    if (op & FUTEX_UNLOCK_MODE) flags |= FLAGS_UNLOCK;
    if (op & FUTEX_ROBUST_32) flags |= FLAGS_ROBUST_32;
    return flags;
}

// Expects timeout to be absolute already, or null for no deadline. The meaning of uaddr2, val2 and
// val3 depends on the command: val3 is a bitset, an encoded operation or the value to compare.
long futex_dispatch(user_ptr<u32> uaddr, unsigned int op, u32 val, ktime_t* timeout, user_ptr<u32> uaddr2, u32 val2,
                   u32 val3) {
    unsigned int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = futex_to_flags(op);
    // FUTEX_WAIT is refused here because its time is relative, and FUTEX_LOCK_PI because it uses
    // the real-time clock without being asked.
    if ((flags & FLAGS_CLOCKRT) && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
        return -ENOSYS;
    // Only these three commands pass uaddr2 on as the pending pointer, so the unlock bit has no
    // meaning elsewhere.
    if ((flags & FLAGS_UNLOCK) && cmd != FUTEX_WAKE && cmd != FUTEX_WAKE_BITSET && cmd != FUTEX_UNLOCK_PI)
        return -ENOSYS;
    switch (cmd) {
        case FUTEX_WAIT: return futex_wait_op(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
        case FUTEX_WAIT_BITSET: return futex_wait_op(uaddr, flags, val, timeout, val3);
        case FUTEX_WAKE: return futex_wake_waiters(uaddr, flags, uaddr2, (int)val, FUTEX_BITSET_MATCH_ANY);
        case FUTEX_WAKE_BITSET: return futex_wake_waiters(uaddr, flags, uaddr2, (int)val, val3);
        // The null compare pointer is what separates this from FUTEX_CMP_REQUEUE, which passes the
        // address of val3.
        case FUTEX_REQUEUE: return futex_requeue_op(uaddr, flags, uaddr2, flags, (int)val, (int)val2, nullptr, 0);
        case FUTEX_CMP_REQUEUE: return futex_requeue_op(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, 0);
        case FUTEX_WAKE_OP: return futex_wake_with_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
        // The real-time flag is forced on, while FUTEX_LOCK_PI2 leaves the clock to the caller's
        // op bit.
        case FUTEX_LOCK_PI: return futex_lock_pi_op(uaddr, flags | FLAGS_CLOCKRT, timeout, 0);
        case FUTEX_LOCK_PI2: return futex_lock_pi_op(uaddr, flags, timeout, 0);
        case FUTEX_UNLOCK_PI: return futex_unlock_pi_op(uaddr, flags, uaddr2);
        case FUTEX_TRYLOCK_PI: return futex_lock_pi_op(uaddr, flags, nullptr, 1);
        case FUTEX_WAIT_REQUEUE_PI:
            return futex_wait_requeue_pi_op(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
        case FUTEX_CMP_REQUEUE_PI: return futex_requeue_op(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, 1);
    }
    return -ENOSYS;
}

// Decides how the fourth argument is read: a pointer to a time for these commands, a plain number
// for the rest.
static bool cmd_has_timeout(unsigned int cmd) {
    return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI ||
           cmd == FUTEX_LOCK_PI2;
}

// A time-out record: seconds (32 or 64 bits) then 32-bit nanoseconds (in
// the 64-bit layout the nanoseconds are a 64-bit field).
static int futex_read_time(user_ptr<const void> utime, bool wide, ktime_t* out) {
    s64 sec, nsec;
    if (wide) {
        s64 t[2];
        if (copy_from_user(t, utime, sizeof(t))) return -EFAULT;
        sec = t[0];
        nsec = t[1];
    } else {
        s32 t[2];
        if (copy_from_user(t, utime, sizeof(t))) return -EFAULT;
        sec = t[0];
        nsec = t[1];
    }
    // The clamp that follows prevents signed overflow: 9223372036 seconds plus 999999999 ns would
    // exceed the 64-bit maximum, while 9223372035 seconds still fits with any valid nanoseconds. A
    // 32-bit record cannot reach the clamp.
    if (sec < 0 || nsec < 0 || nsec > 999999999) return -EINVAL;
    *out = sec >= 9223372036ll ? KTIME_MAX : sec * 1000000000ll + nsec;
    return 0;
}

// An absolute monotonic time-out is given on the caller's time-namespace
// clock; the sleeper's timer runs on the host's.
static ktime_t futex_time_to_host(ktime_t t) { return timens_ktime_to_host(CLOCK_MONOTONIC, t); }

static long futex_call_common(register_frame* regs, bool wide) {
    user_ptr<u32> uaddr = user_ptr_from_addr<u32>(ARG(regs, 0));
    unsigned int op = (unsigned int)ARG(regs, 1);
    u32 val = (u32)ARG(regs, 2);
    user_ptr<const void> utime = user_ptr_from_addr<const void>(ARG(regs, 3));
    user_ptr<u32> uaddr2 = user_ptr_from_addr<u32>(ARG(regs, 4));
    u32 val3 = (u32)ARG(regs, 5);
    unsigned int cmd = op & FUTEX_CMD_MASK;
    ktime_t t, *tp = nullptr;
    u32 val2 = 0;
    // A null time with a timed command leaves tp null, so the wait has no deadline. The count then
    // becomes 0, which futex_dispatch ignores for these commands.
    if (user_ptr_addr(utime) && cmd_has_timeout(cmd)) {
        int r = futex_read_time(utime, wide, &t);
        if (r) return r;
        // The relative time becomes a deadline on the monotonic clock. The sum saturates at
        // KTIME_MAX, and as ktime_get already reads the host's clock, no namespace conversion is
        // due.
        if (cmd == FUTEX_WAIT) {
            ktime_t now = ktime_get();
            t = (t > KTIME_MAX - now) ? KTIME_MAX : t + now;
        } else if (cmd != FUTEX_LOCK_PI && !(op & FUTEX_CLOCK_REALTIME)) {
            // Reached by the bitset wait, the requeue-PI wait and FUTEX_LOCK_PI2 when they use the
            // monotonic clock. FUTEX_LOCK_PI is excluded because its deadline is on the real-time
            // clock.
            t = futex_time_to_host(t);
        }
        tp = &t;
    } else {
        val2 = (u32)user_ptr_addr(utime);  // the argument's other meaning: a count
    }
    return futex_dispatch(uaddr, op, val, tp, uaddr2, val2, val3);
}

extern "C" long sys_futex_call(register_frame* regs) { return futex_call_common(regs, true); }
extern "C" long sys_futex_call_time32(register_frame* regs) { return futex_call_common(regs, false); }

// Flags of the newer calls: size 2 only, 0x4 node-aware, 0x8 placement,
// 0x80 private.
static int futex2_to_flags(unsigned int f2, unsigned int* flags) {
    // Nothing is written to *flags on failure, so callers must check the result before using it.
    // 0x82 yields FLAGS_SIZE_32 alone; 0x02 adds FLAGS_SHARED.
    if (f2 & ~(0x3u | 0x4 | 0x8 | 0x80)) return -EINVAL;
    if ((f2 & 3) != 2) return -EINVAL;
    unsigned int fl = FLAGS_SIZE_32;
    if (f2 & 0x4) fl |= FLAGS_NUMA;
    if (f2 & 0x8) fl |= FLAGS_MPOL;
    if (!(f2 & 0x80)) fl |= FLAGS_SHARED;
    *flags = fl;
    return 0;
}

// Adds to *flags, so the caller must have initialised it. Any clock other than real-time or
// monotonic is refused before user memory is read.
static int futex2_timeout_setup(user_ptr<const void> utime, int clockid, unsigned int* flags, ktime_t* t) {
    if (clockid == CLOCK_REALTIME)
        *flags |= FLAGS_CLOCKRT;
    else if (clockid != CLOCK_MONOTONIC)
        return -EINVAL;
    return futex_read_time(utime, true, t);
}

extern "C" long sys_futex2_wake(register_frame* regs) {
    unsigned int flags;
    int r = futex2_to_flags((unsigned int)ARG(regs, 3), &flags);
    if (r) return r;
    // The call takes the bitset before the count, the reverse of futex_wake_waiters, hence the
    // crossed arguments.
    return futex_wake_waiters(user_ptr_from_addr<u32>(ARG(regs, 0)), flags | FLAGS_STRICT, user_ptr<u32>{},
                              (int)ARG(regs, 2), (u32)ARG(regs, 1));
}

extern "C" long sys_futex2_wait(register_frame* regs) {
    unsigned int flags;
    int r = futex2_to_flags((unsigned int)ARG(regs, 3), &flags);
    if (r) return r;
    ktime_t t, *tp = nullptr;
    // The clock id is looked at only when a time-out is given.
    if (ARG(regs, 4)) {
        r = futex2_timeout_setup(user_ptr_from_addr<const void>(ARG(regs, 4)), (int)ARG(regs, 5), &flags, &t);
        if (r) return r;
        tp = &t;
    }
    return futex_wait_op(user_ptr_from_addr<u32>(ARG(regs, 0)), flags, (u32)ARG(regs, 1), tp, (u32)ARG(regs, 2));
}

struct futex_waitv_desc {
    u64 val;
    u64 uaddr;
    u32 flags;
    u32 reserved;
};
static_assert(sizeof(futex_waitv_desc) == 24);

static int futex_vector_parse(futex_vector_entry* v, user_ptr<const futex_waitv_desc> uwaitv, unsigned int nr) {
    for (unsigned i = 0; i < nr; i++) {
        futex_waitv_desc d;
        if (copy_from_user(&d, uwaitv + i, sizeof(d))) return -EFAULT;
        // The accepted flag bits and size match those of futex2_to_flags, so parsed flags always
        // translate. The futex word is 32 bits wide, so a wider expected value could never match.
        if (d.reserved || (d.flags & ~0x8fu) || (d.flags & 3) != 2 || (d.val >> 32)) return -EINVAL;
        if (d.uaddr >> 32) return -EFAULT;  // beyond any address of this process, not its low half
        v[i].val = d.val;
        v[i].uaddr = user_ptr_from_addr<u32>((unsigned long)d.uaddr);
        // Kept in the newer calls' own encoding; sys_futex2_requeue translates it afterwards.
        v[i].flags = d.flags;
        futex_queue_entry_init(&v[i].q, FUTEX_BITSET_MATCH_ANY);
    }
    return 0;
}

extern "C" long sys_futex_wait_many(register_frame* regs) {
    user_ptr<const futex_waitv_desc> waiters = user_ptr_from_addr<const futex_waitv_desc>(ARG(regs, 0));
    unsigned int nr = (unsigned int)ARG(regs, 1);
    unsigned int flags = (unsigned int)ARG(regs, 2);
    user_ptr<const void> utime = user_ptr_from_addr<const void>(ARG(regs, 3));
    if (flags || !nr || nr > FUTEX_WAITV_MAX || !waiters) return -EINVAL;
    ktime_t t;
    unsigned int tflags = 0;
    hrtimer_sleeper to, *top = nullptr;
    if (user_ptr_addr(utime)) {
        int r = futex2_timeout_setup(utime, (int)ARG(regs, 4), &tflags, &t);
        if (r) return r;
        top = futex_timer_setup(&t, &to, tflags, current->timer_slack_ns);
        // From here until hrtimer_cancel there must be no early return: the sleeper lives on this
        // stack frame, and a timer still queued would fire into dead memory.
        hrtimer_sleeper_arm(top, t, current->timer_slack_ns, HRTIMER_MODE_ABS);
    }
    futex_vector_entry* v = (futex_vector_entry*)kcalloc(nr, sizeof(*v), GFP_KERNEL);
    // A failed allocation or parse skips the wait but still reaches the cleanup; kfree accepts
    // null.
    long ret = v ? futex_vector_parse(v, waiters, nr) : -ENOMEM;
    if (!ret) ret = futex_wait_vector(v, nr, top);
    kfree(v);
    if (top) hrtimer_cancel(&top->timer);
    return ret;
}

extern "C" long sys_futex2_requeue(register_frame* regs) {
    user_ptr<const futex_waitv_desc> uw = user_ptr_from_addr<const futex_waitv_desc>(ARG(regs, 0));
    if (ARG(regs, 1) || !uw) return -EINVAL;
    futex_vector_entry v[2];
    int r = futex_vector_parse(v, uw, 2);
    if (r) return r;
    if (v[0].flags != v[1].flags) return -EINVAL;
    unsigned int f1, f2;
    // The result can be ignored because futex_vector_parse has already refused whatever this would
    // refuse.
    futex2_to_flags(v[0].flags, &f1);
    futex2_to_flags(v[1].flags, &f2);
    // Only the first descriptor's value is compared; the second's is not used.
    u32 cmp = (u32)v[0].val;
    return futex_requeue_op(v[0].uaddr, f1, v[1].uaddr, f2,
                            (int)ARG(regs, 2), (int)ARG(regs, 3), &cmp, 0);
}

// The size must be exactly 12 bytes. The address is stored without being read.
extern "C" long sys_robust_list_set(register_frame* regs) {
    if (ARG(regs, 1) != sizeof(robust_list_anchor)) return -EINVAL;
    current->robust_list = user_ptr_from_addr<robust_list_anchor>(ARG(regs, 0));
    return 0;
}

extern "C" task_struct* find_task_by_vpid(int pid);

extern "C" long sys_robust_list_get(register_frame* regs) {
    int pid = (int)ARG(regs, 0);
    user_ptr<unsigned long> head_ptr = user_ptr_from_addr<unsigned long>(ARG(regs, 1));
    user_ptr<unsigned long> len_ptr = user_ptr_from_addr<unsigned long>(ARG(regs, 2));
    rcu_read_lock();
    task_struct* p = pid ? find_task_by_vpid(pid) : current;
    // The reference must be taken inside the RCU section, or the task could be freed once it ends.
    // Pid 0 means the caller.
    if (p) get_task_struct(p);
    rcu_read_unlock();
    if (!p) return -ESRCH;
    // Another thread's list address is for those who may inspect it.
    int err = down_read_killable(&p->signal->exec_update_lock);
    if (err) {
        put_task_struct(p);
        return err;
    }
    // The permission check and the read of the address share one hold of exec_update_lock, so an
    // exec cannot slip a new program's credentials between them.
    bool allowed = ptrace_access_allowed(p, 0x11);
    unsigned long head = user_ptr_addr(p->robust_list);
    up_read(&p->signal->exec_update_lock);
    put_task_struct(p);
    if (!allowed) return -EPERM;
    unsigned long len = sizeof(robust_list_anchor);
    // The length goes out first, so a fault on the head pointer leaves the length already written.
    if (copy_to_user(len_ptr, &len, sizeof(len))) return -EFAULT;
    return copy_to_user(head_ptr, &head, sizeof(head)) ? -EFAULT : 0;
}

extern "C" long futex_hash_prctl(unsigned long cmd) { return cmd == 2 ? 0 : -EINVAL; }
