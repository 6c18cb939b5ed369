// Signal records: sets, sender information, queued records, pending
// queues and the handler table.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/types.h>

// Defines the records that signal code hands around. A signal_set keeps signals 1 to 64 in two
// words, with signal n at bit n-1, and the classic masks use the same numbering for their single
// word. A signal_info describes one sending, a queued_signal links it into a list, and a
// signal_pending_queue pairs such a list with a set. The helpers take no lock, and those that add,
// delete or test one signal check no range, so the caller must pass 1 to 64.
#define _NSIG 64
#define SIGRTMIN 32

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGPOLL 29
#define SIGPWR 30
#define SIGSYS 31

// Masks of the classic signals over bit (n-1).
#define SIG_KERNEL_IGNORE_MASK 0x08430000u
// Bits 18 to 21, which are signals 19 to 22: SIGSTOP, SIGTSTP, SIGTTIN and SIGTTOU.
#define SIG_KERNEL_STOP_MASK 0x003c0000u
// Bits 8 and 18: SIGKILL and SIGSTOP.
#define SIG_KERNEL_ONLY_MASK 0x00040100u
#define SIG_KERNEL_COREDUMP_MASK 0x418004fcu
#define SIG_KERNEL_SYNC_MASK 0x400004d8u
// The synchronous signals plus SIGCHLD (bit 16) and SIGPOLL (bit 28).
#define SIG_SPECIFIC_CODES_MASK 0x500104d8u

// The range test comes first because the shift is undefined for a negative count; it also makes
// real-time signals, 32 and up, fail every mask test.
static inline bool sig_in_mask(int sig, u32 mask) { return sig >= 1 && sig < SIGRTMIN && ((mask >> (sig - 1)) & 1); }
static inline bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_synchronous(int sig) { return sig_in_mask(sig, SIG_KERNEL_SYNC_MASK); }
static inline bool sig_specific_codes(int sig) { return sig_in_mask(sig, SIG_SPECIFIC_CODES_MASK); }
// Zero passes, yet it must not reach sigaddset and its like, where it would give a shift of -1. A
// negative int converts to a huge unsigned value and fails.
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

struct signal_set {
    u32 sig[2];
};

// Signal 33 gives word 1, bit 0, and signal 64 gives word 1, bit 31.
static inline void sigaddset(signal_set* s, int sig) { s->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }
static inline void sigdelset(signal_set* s, int sig) { s->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32)); }
static inline bool sigismember(const signal_set* s, int sig) { return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
static inline bool sigisemptyset(const signal_set* s) { return !(s->sig[0] | s->sig[1]); }
static inline void sigemptyset(signal_set* s) { s->sig[0] = s->sig[1] = 0; }
static inline void sigfillset(signal_set* s) { s->sig[0] = s->sig[1] = ~0u; }
static inline void sigorsets(signal_set* r, const signal_set* a, const signal_set* b) {
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(signal_set* r, const signal_set* a, const signal_set* b) {
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
// Keeps what is in a but not in b. Each word is read before it is written, so r may be the same
// set as a or b.
static inline void sigandnsets(signal_set* r, const signal_set* a, const signal_set* b) {
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
// The mask forms touch the first word only, so signals 33 to 64 stay as they are.
static inline void sigdelsetmask(signal_set* s, u32 mask) { s->sig[0] &= ~mask; }
static inline void sigaddsetmask(signal_set* s, u32 mask) { s->sig[0] |= mask; }
static inline bool sigtestsetmask(const signal_set* s, u32 mask) { return s->sig[0] & mask; }
static inline signal_set sigmask_of(int sig) {
    signal_set s{};
    sigaddset(&s, sig);
    return s;
}
// The lowest signal number of the set (0 for an empty set).
static inline int sigset_first(const signal_set* s) {
    // The tests are needed because __builtin_ctz is undefined for zero. A set holding only signal
    // 34 has sig[1] equal to 2, so the result is 1 + 33 = 34.
    if (s->sig[0]) return __builtin_ctz(s->sig[0]) + 1;
    if (s->sig[1]) return __builtin_ctz(s->sig[1]) + 33;
    return 0;
}

// Origin codes.
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TIMER -2
#define SI_MESGQ -3
#define SI_ASYNCIO -4
#define SI_SIGIO -5
#define SI_TKILL -6
#define SI_DETHREAD -7
#define SI_ASYNCNL -60

// Layouts of the code-dependent part.
enum siginfo_layout {
    // The union in signal_info has no tag of its own, so a reader needs one of these values to
    // know which member is valid.
    SIL_KILL,
    SIL_TIMER,
    SIL_POLL,
    SIL_FAULT,
    SIL_FAULT_TRAPNO,
    SIL_FAULT_MCEERR,
    SIL_FAULT_BNDERR,
    SIL_FAULT_PKUERR,
    SIL_FAULT_PERF_EVENT,
    SIL_CHLD,
    SIL_RT,
    SIL_SYS,
};

// The sender information kept in memory: the first 32 bytes of the
// 128-byte record user space sees.
struct signal_info {
    s32 si_signo;
    s32 si_errno;
    s32 si_code;
    union {
        // Spans all 20 bytes of the union, as chld does with its five fields; a larger member
        // would break the size assertion below.
        u32 words[5];
        struct {
            s32 pid;
            u32 uid;
            s32 value;
        } kill;  // kill and real-time layouts (value only for real-time)
        struct {
            s32 tid;
            s32 overrun;
            s32 value;
        } timer;
        struct {
            s32 band;
            s32 fd;
        } poll;
        struct {
            u32 addr;
            u16 addr_lsb;
        } fault;
        struct {
            s32 pid;
            u32 uid;
            s32 status;
            s32 utime;
            s32 stime;
        } chld;
        struct {
            u32 call_addr;
            s32 syscall;
            u32 arch;
        } sys;
    };
};
static_assert(sizeof(signal_info) == 32);
// The 96 bytes beyond signal_info have no place in the kernel's record.
#define SIGINFO_USER_SIZE 128

// Distinguished information pointers of the send interfaces.
#define SEND_NO_INFO ((signal_info*)0)
// Neither value points to a record, so code that receives an information pointer must compare it
// with both before reading through it.
#define SEND_PRIVATE ((signal_info*)1)

struct user_counts;

#define SIGQUEUE_PREALLOC 1

struct queued_signal {
    list_head list;
    int flags;
    signal_info info;
    user_counts* ucounts;
};

// The set has one bit per signal and cannot count repeats, whereas the list can hold several
// records of one number; clearing the bit while such records remain would hide them from a test of
// the set.
struct signal_pending_queue {
    list_head list;
    signal_set signal;
};

// These values share the handler field with real handler addresses, so they must be ruled out
// before the field is used as one.
#define SIG_DFL 0ul
#define SIG_IGN 1ul
#define SIG_KTHREAD_KERNEL 3ul

#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00000002u
#define SA_SIGINFO 0x00000004u
#define SA_UNSUPPORTED 0x00000800u
#define SA_IMMUTABLE 0x00800000u
#define SA_RESTORER 0x04000000u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u
// The union of the SA_ flags above except SA_IMMUTABLE; a new flag meant for user space has to be
// added here too.
#define SA_USER_MASK 0xdc000807u

struct signal_action {
    unsigned long handler;
    u32 flags;
    unsigned long restorer;
    signal_set mask;
};

struct signal_handler_table;

// Job-control word bits.
#define jc_stop_signal 0xffffu
// Flags start at bit 16 because the low half holds a signal number: 0x20013 is a pending stop for
// signal 19, SIGSTOP.
#define jc_stop_dequeued (1u << 16)
#define jc_stop_pending (1u << 17)
#define jc_stop_consume (1u << 18)
#define jc_trap_stop (1u << 19)
#define jc_trap_notify (1u << 20)
#define jc_trapping (1u << 21)
#define jc_listening (1u << 22)
#define jc_trap_freeze (1u << 23)
#define jc_tracer_frozen (1u << 24)
#define jc_stopped (1u << 26)
#define jc_traced (1u << 27)
#define jc_trap_mask (jc_trap_stop | jc_trap_notify)
#define jc_pending_mask (jc_stop_pending | jc_trap_mask)

// Process signal-state flags.
#define SIGNAL_STOP_STOPPED 0x1u
#define SIGNAL_STOP_CONTINUED 0x2u
#define SIGNAL_GROUP_EXIT 0x4u
#define SIGNAL_CLD_STOPPED 0x10u
#define SIGNAL_CLD_CONTINUED 0x20u
#define SIGNAL_CLD_MASK 0x30u
#define SIGNAL_UNKILLABLE 0x40u
// Covers the two stop flags and the two CLD flags, 0x3 | 0x30, so clearing it leaves
// SIGNAL_GROUP_EXIT and SIGNAL_UNKILLABLE alone.
#define SIGNAL_STOP_MASK 0x33u

struct fork_signal_record {
    signal_set signal;
    list_head node;
};

// Resource limits.
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
// One more than the highest index; it sizes the rlim array, so a resource number must be below it.
#define RLIM_NLIMITS 16
// The largest u32, so no 32-bit amount compares greater; test for it before scaling a limit, since
// a multiplication would wrap.
#define RLIM_INFINITY 0xffffffffu

struct rlimit {
    u32 rlim_cur;
    u32 rlim_max;
};

struct process_signal_state;
