// Signal frames on the user stack: delivery with the system-call restart
// rules, the real-time and plain frames with their return trampolines, and
// the sigreturn and context calls.
#include <asm/mmu.h>
#include <asm/switch_to.h>
#include <asm/vdso.h>
#include <orvex/mm_area.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/rseq.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// The machine context: the 44 frame words (48 reserved), the FP registers
// and FPSCR, the trampoline, then in the context's spare room the second
// (paired-single) halves of f0-f31, so a handler and a context swap keep
// them.
struct mcontext32 {
    // Words 0 to 43 follow register_frame in order. Word 33 is the MSR, the one word that
    // user_regs_restore does not copy straight back.
    u32 gregs[48];
    u64 fpregs[33];
    u32 tramp[2];
    u64 fpregs_ps1[32];
    u32 unused[68];
};
// User programs see this layout, so offsets must not move: 48 * 4 = 192 for fpregs, 33 * 8 more
// gives 456 for tramp, and 8 more gives 464 for fpregs_ps1.
static_assert(sizeof(mcontext32) == 992);
static_assert(__builtin_offsetof(mcontext32, fpregs) == 192);
static_assert(__builtin_offsetof(mcontext32, tramp) == 456);
static_assert(__builtin_offsetof(mcontext32, fpregs_ps1) == 464);

// The pointer in uc_regs, not the position of uc_mcontext, decides where context_set reads the
// registers from. ss_sp, ss_flags and ss_size must stay adjacent and in this order, because
// save_sigstack writes them with one copy.
struct ucontext32 {
    u32 uc_flags;
    u32 uc_link;
    u32 ss_sp;
    u32 ss_flags;
    u32 ss_size;
    u32 pad[7];
    u32 uc_regs;  // pointer to the machine context
    signal_set uc_sigmask;
    u32 pad2[33];
    mcontext32 uc_mcontext;
};
static_assert(sizeof(ucontext32) == 1184);
static_assert(__builtin_offsetof(ucontext32, uc_regs) == 48);
static_assert(__builtin_offsetof(ucontext32, uc_sigmask) == 52);
static_assert(__builtin_offsetof(ucontext32, uc_mcontext) == 192);

// The frame for SA_SIGINFO handlers. It must keep its place relative to r1, since sys_rt_sigreturn
// finds it only by adding RT_FRAME_GAP to the stack pointer.
struct rt_sigframe32 {
    u8 info[SIGINFO_USER_SIZE];
    ucontext32 uc;
    u8 unused[224];
};
static_assert(sizeof(rt_sigframe32) == 1536);
static_assert(__builtin_offsetof(rt_sigframe32, uc) == 128);
static_assert(__builtin_offsetof(rt_sigframe32, uc.uc_mcontext) == 320);

// The old signal mask is split over two words that are not neighbours: oldmask takes sig[0] and
// oldmask_hi takes sig[1]. sys_sigreturn joins them again in that order.
struct sigcontext32 {
    u32 unused[3];
    u32 oldmask_hi;  // signals 33-64
    u32 signal;
    u32 handler;
    u32 oldmask;
    u32 regs;  // pointer to the machine context
};
static_assert(sizeof(sigcontext32) == 32);

struct sigframe32 {
    sigcontext32 sctx;
    mcontext32 mctx;
    u8 unused[224];
};
static_assert(sizeof(sigframe32) == 1248);
static_assert(__builtin_offsetof(sigframe32, mctx) == 32);

// Distance from the handler's r1 up to its frame. Delivery subtracts the gap and stores the back
// chain there, and the matching sigreturn adds it again, so both sides must use the same value.
#define RT_FRAME_GAP 80
#define PLAIN_FRAME_GAP 64
#define TRAMP_RT_LI 0x380000acu     // li r0, 172
#define TRAMP_PLAIN_LI 0x38000077u  // li r0, 119
#define TRAMP_SC 0x44000002u
#define MSR_MCTX_CLEAR 0x00800000u
#define CR0_SO 0x10000000ul

// The real-time frame plus its gap: 1536 + 80 = 1616. It has to follow any change to either.
extern "C" unsigned long min_sigframe_size() { return 1616; }

// `frame`: the frame's user address, only reported (as %p reports it).
extern "C" void signal_fault(task_struct* t, register_frame* regs, const char* where, unsigned long frame) {
    static DEFINE_RATELIMIT_STATE(rs, 5 * 100, 10);
    // The switch is tested first, so reports that are turned off do not use up the rate limit,
    // which all callers share.
    if (show_unhandled_signals && __ratelimit(&rs))
        pr_info("%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", t->comm, t->pid, where, (const void*)frame,
                regs->nip, regs->lr);
}

// Picks the frame address without touching user memory; the callers check the range. With
// SA_ONSTACK and an alternate stack the frame starts at that stack's top, unless r1 is already on
// it. For a stack at 0x10000 of size 0x4000, r1 = 0x14000 counts as on it and 0x10000 does not.
// Rounding goes down to 16 bytes: r1 = 0x7ffff008 with size 1536 gives 0x7fffea00.
extern "C" unsigned long signal_frame_place(signal_delivery* d, task_struct* t, unsigned long size) {
    unsigned long sp = t->thread.regs->gpr[1];
    if ((d->ka.flags & SA_ONSTACK) && t->sas_ss_size) {
        bool on = !(t->sas_ss_flags & SS_AUTODISARM) && sp > t->sas_ss_sp && sp <= t->sas_ss_sp + t->sas_ss_size;
        if (!on) sp = t->sas_ss_sp + t->sas_ss_size;
    }
    return (sp - size) & ~15ul;
}

// Fills a machine context at user address `m` from the frame and the
// thread's FP state.
static bool save_user_regs(register_frame* regs, user_ptr<mcontext32> m, u32 tramp_li) {
    task_struct* t = current;
    // Brings live FP registers into the thread record, which the copies below read; without it
    // they could save stale values.
    fp_flush_to_thread(t);
    u32 g[44];
    memcpy(g, regs, sizeof(g));
    g[33] = (u32)(regs->msr & ~MSR_MCTX_CLEAR);
    if (copy_to_user(user_ptr_member(m, gregs), g, sizeof(g))) return false;
    u64 fp[33];
    memcpy(fp, t->thread.fpr, 32 * 8);
    fp[32] = t->thread.fpscr;
    if (copy_to_user(user_ptr_member(m, fpregs), fp, sizeof(fp))) return false;
    if (copy_to_user(user_ptr_member(m, fpregs_ps1), t->thread.fpr_ps1, sizeof(t->thread.fpr_ps1))) return false;
    // Zero means that no trampoline is wanted. Otherwise the two words are instructions written as
    // data, so the instruction cache must be flushed before the handler returns through them.
    if (tramp_li) {
        u32 tr[2] = {tramp_li, TRAMP_SC};
        unsigned long tramp = user_ptr_addr(user_ptr_member(m, tramp));
        if (copy_to_user(user_ptr_member(m, tramp), tr, sizeof(tr))) return false;
        flush_icache_range(tramp, tramp + 8);
    }
    return true;
}

// Returns 0 on success and 1 on a failed copy, the reverse sense of save_user_regs. The general
// registers are replaced before the FP copies are tried, so after a failure the frame may be half
// changed and the task cannot simply continue.
extern "C" int user_regs_restore(register_frame* regs, user_ptr<const mcontext32> m, int sig) {
    task_struct* t = current;
    u32 g[44];
    if (user_ptr_addr(m) >= TASK_SIZE || copy_from_user(g, user_ptr_member(m, gregs), sizeof(g))) return 1;
    // Both are taken before the loop overwrites the frame. A context swap (sig = 0) keeps the
    // caller's r2, while a signal return takes r2 from the context.
    unsigned long keep_r2 = regs->gpr[2];
    unsigned long msr = regs->msr;
    for (int i = 0; i < 44; i++)
        if (i != 33) ((unsigned long*)regs)[i] = g[i];
    // Only the endian bit is accepted from user memory, and only on a signal return. The other MSR
    // bits come from the current frame, so a user context cannot change privilege or interrupt
    // state.
    if (sig) msr = (msr & ~(unsigned long)MSR_LE) | (g[33] & MSR_LE);
    else regs->gpr[2] = keep_r2;
    regs->msr = msr;
    // Makes is_syscall_frame false, so restart_rules does not take the restored r3 and CR0 for the
    // result of an interrupted call.
    regs->trap_number |= 1;
    // Read into locals first, so a failed copy leaves the thread's FP record as it was.
    u64 fp[33], ps1[32];
    if (copy_from_user(fp, user_ptr_member(m, fpregs), sizeof(fp))) return 1;
    if (copy_from_user(ps1, user_ptr_member(m, fpregs_ps1), sizeof(ps1))) return 1;
    // Saved only when live: the registers of another task must not reach
    // this one's record (its quantization registers are saved with them).
    fp_flush_to_thread(t);
    memcpy(t->thread.fpr, fp, 32 * 8);
    memcpy(t->thread.fpr_ps1, ps1, sizeof(ps1));
    t->thread.fpscr = fp[32];
    // With MSR_FP clear, the next FP instruction traps and the registers are loaded from the
    // record just written instead of being used as they stand.
    regs->msr &= ~(unsigned long)(MSR_FP | MSR_FE0 | MSR_FE1);
    return 0;
}

// Only ever lowers *ok, so an earlier failure is kept.
static void save_sigstack(user_ptr<ucontext32> uc, task_struct* t, bool* ok) {
    u32 ss[3] = {(u32)t->sas_ss_sp, t->sas_ss_flags, (u32)t->sas_ss_size};
    if (copy_to_user(user_ptr_member(uc, ss_sp), ss, sizeof(ss))) *ok = false;
}

extern "C" int handle_rt_signal32(signal_delivery* d, const signal_set* oldset, task_struct* t) {
    register_frame* regs = t->thread.regs;
    user_ptr<rt_sigframe32> f = user_ptr_from_addr<rt_sigframe32>(signal_frame_place(d, t, sizeof(rt_sigframe32)));
    user_ptr<ucontext32> uc = user_ptr_member(f, uc);
    // With the VDSO mapped the handler returns through its trampoline; the
    // frame's own is written only without one.
    unsigned long vdso = t->mm ? t->mm->vdso : 0;
    // A small r1 makes the subtraction wrap: 0x400 - 0x600 is 0xfffffe00, which the first test
    // rejects. The first test also keeps the sum in the second from wrapping.
    bool ok = user_ptr_addr(f) < TASK_SIZE && user_ptr_addr(f) + sizeof(rt_sigframe32) <= TASK_SIZE;
    if (ok) {
        u32 hdr[2] = {0, 0};
        ok = !copy_to_user(user_ptr_member(uc, uc_flags), hdr, 8);
        save_sigstack(uc, t, &ok);
        // Points uc_regs at the context inside this same frame, so that sigreturn finds the
        // registers through it.
        u32 mptr = (u32)user_ptr_addr(user_ptr_member(uc, uc_mcontext));
        ok = ok && !copy_to_user(user_ptr_member(uc, uc_regs), &mptr, 4);
        ok = ok && save_user_regs(regs, user_ptr_member(uc, uc_mcontext), vdso ? 0 : TRAMP_RT_LI);
        ok = ok && !copy_to_user(user_ptr_member(uc, uc_sigmask), oldset, sizeof(*oldset));
        ok = ok && !siginfo_copy_to_user(user_ptr_cast<void>(user_ptr_member(f, info)), &d->info);
    }
    unsigned long newsp = user_ptr_addr(f) - RT_FRAME_GAP;
    if (ok) {
        // The interrupted r1 becomes the back chain word at the new stack pointer, which links the
        // handler's stack to the interrupted one.
        u32 back = (u32)regs->gpr[1];
        ok = newsp < TASK_SIZE && !copy_to_user(user_ptr_from_addr<u32>(newsp), &back, 4);
    }
    // No register has been changed up to here, so a failed delivery leaves the interrupted state
    // in regs.
    if (!ok) {
        signal_fault(t, regs, "handle_rt_signal32", user_ptr_addr(f));
        return 1;
    }
    regs->lr = vdso ? vdso + VDSO_RT_SIGRETURN_OFFSET : user_ptr_addr(user_ptr_member(f, uc.uc_mcontext.tramp));
    // The handler starts with a cleared FPSCR; the interrupted value is already in the frame.
    t->thread.fpscr = 0;
    regs->gpr[1] = newsp;
    regs->gpr[3] = d->sig;
    regs->gpr[4] = user_ptr_addr(user_ptr_member(f, info));
    regs->gpr[5] = user_ptr_addr(uc);
    regs->gpr[6] = user_ptr_addr(f);
    regs->nip = d->ka.handler;
    // Handlers start big-endian. The interrupted endian bit is in gregs[33], from where
    // user_regs_restore brings it back.
    regs->msr &= ~(unsigned long)MSR_LE;
    return 0;
}

// The plain counterpart of handle_rt_signal32. No siginfo is written, the mask travels in the
// sigcontext, and the handler gets the signal number in r3 and the sigcontext address in r4.
extern "C" int handle_signal32(signal_delivery* d, const signal_set* oldset, task_struct* t) {
    register_frame* regs = t->thread.regs;
    user_ptr<sigframe32> f = user_ptr_from_addr<sigframe32>(signal_frame_place(d, t, sizeof(sigframe32)));
    unsigned long vdso = t->mm ? t->mm->vdso : 0;
    bool ok = user_ptr_addr(f) < TASK_SIZE && user_ptr_addr(f) + sizeof(sigframe32) <= TASK_SIZE;
    if (ok) {
        sigcontext32 sc = {{0, 0, 0}, oldset->sig[1], (u32)d->sig, (u32)d->ka.handler, oldset->sig[0],
                           (u32)user_ptr_addr(user_ptr_member(f, mctx))};
        ok = !copy_to_user(user_ptr_member(f, sctx), &sc, sizeof(sc));
        ok = ok && save_user_regs(regs, user_ptr_member(f, mctx), vdso ? 0 : TRAMP_PLAIN_LI);
    }
    unsigned long newsp = user_ptr_addr(f) - PLAIN_FRAME_GAP;
    if (ok) {
        u32 back = (u32)regs->gpr[1];
        ok = !copy_to_user(user_ptr_from_addr<u32>(newsp), &back, 4);
    }
    if (!ok) {
        signal_fault(t, regs, "handle_signal32", user_ptr_addr(f));
        return 1;
    }
    regs->lr = vdso ? vdso + VDSO_SIGRETURN_OFFSET : user_ptr_addr(user_ptr_member(f, mctx.tramp));
    t->thread.fpscr = 0;
    regs->gpr[1] = newsp;
    regs->gpr[3] = d->sig;
    regs->gpr[4] = user_ptr_addr(user_ptr_member(f, sctx));
    regs->nip = d->ka.handler;
    regs->msr &= ~(unsigned long)MSR_LE;
    return 0;
}

// The low four bits of the trap number are flags: 0xc00 is a system call, while 0xc01 is one whose
// result must no longer be examined for a restart.
static bool is_syscall_frame(const register_frame* regs) {
    return (regs->trap_number & ~0xful) == 0xc00 && !(regs->trap_number & 1);
}

static void fail_interrupted(register_frame* regs) {
    regs->syscall_result = (unsigned long)-EINTR;
    regs->gpr[3] = EINTR;
    regs->ccr |= CR0_SO;
}

static void restart_rules(register_frame* regs, bool has_handler, u32 ka_flags) {
    // Without SO, r3 is a successful result that may happen to equal one of the restart codes.
    if (!is_syscall_frame(regs) || !(regs->ccr & CR0_SO)) return;
    // r3 held the error, so the first argument is put back, and nip returns to the sc instruction:
    // 0x10000104 becomes 0x10000100.
    auto restart = [&] {
        regs->gpr[3] = regs->syscall_r3;
        regs->nip -= 4;
        regs->syscall_result = 0;
    };
    switch (regs->gpr[3]) {
    case ERESTARTNOINTR: restart(); break;
    case ERESTARTNOHAND:
    case ERESTART_RESTARTBLOCK:
        if (!has_handler) {
            restart();
        } else {
            fail_interrupted(regs);
        }
        break;
    case ERESTARTSYS:
        if (!has_handler || (ka_flags & SA_RESTART)) restart();
        else fail_interrupted(regs);
        break;
    default: break;
    }
}

extern "C" void arch_signal_deliver(register_frame* regs) {
    task_struct* t = current;
    // Only the task's own user frame can take a handler frame (the
    // exception tests drive the exit path with frames of their own).
    if (regs != t->thread.regs) {
        clear_tsk_thread_flag(t, TIF_SIGPENDING | TIF_NOTIFY_SIGNAL);
        return;
    }
    // syscall_exit_to_user returns this bit to the entry code, asking for the whole frame to be
    // reloaded.
    t->exit_request |= TIF_RESTOREALL;
    signal_delivery d{};
    // Remembered now because restart_rules may overwrite r3.
    unsigned long err3 = (is_syscall_frame(regs) && (regs->ccr & CR0_SO)) ? regs->gpr[3] : 0;
    bool has = signal_get_deliverable(&d);
    // Must precede building the frame, so that the saved nip and r3 already describe the restart
    // or the EINTR that follows the handler.
    restart_rules(regs, has, d.ka.flags);
    // nip is back on the sc, so r0 = 0 makes it request call number 0 instead of repeating the
    // original call.
    if (!has && err3 == ERESTART_RESTARTBLOCK) regs->gpr[0] = 0;
    if (has) {
        rseq_signal_hook(d.sig, regs);
        // If a call had installed a temporary mask, the handler's return must bring back the mask
        // from before that call.
        const signal_set* oldset = (t->sigmask_flags & TASK_RESTORE_SIGMASK) ? &t->saved_sigmask : &t->blocked;
        signal_set saved = *oldset;
        int failed = (d.ka.flags & SA_SIGINFO) ? handle_rt_signal32(&d, &saved, t) : handle_signal32(&d, &saved, t);
        // Keeps a further delivery on this exit from applying the restart rules to the handler's
        // r3.
        regs->trap_number |= 1;
        signal_delivery_done(failed, &d, test_thread_flag(TIF_SINGLESTEP));
    } else {
        // No handler means no sigreturn, so the mask saved by the call is put back here.
        if (t->sigmask_flags & TASK_RESTORE_SIGMASK) {
            t->sigmask_flags &= ~TASK_RESTORE_SIGMASK;
            signal_set_blocked_mask(&t->saved_sigmask);
        }
        regs->trap_number |= 1;
    }
}

// The exit loop's entry for pending signals.
extern "C" void do_signal_delivery(register_frame* regs) { arch_signal_deliver(regs); }

// The mask is already replaced when the register restore can fail, so callers answer an error with
// SIGSEGV.
extern "C" int context_set(user_ptr<const ucontext32> uc, register_frame* regs, int sig) {
    u32 mptr;
    signal_set set;
    if (copy_from_user(&mptr, user_ptr_member(uc, uc_regs), 4) ||
        copy_from_user(&set, user_ptr_member(uc, uc_sigmask), sizeof(set)))
        return -EFAULT;
    signal_set_blocked_mask(&set);
    if (user_regs_restore(regs, user_ptr_from_addr<const mcontext32>(mptr), sig)) return -EFAULT;
    return 0;
}

extern "C" long sys_rt_sigreturn(register_frame* regs) {
    task_struct* t = current;
    t->restart.fn = restart_not_possible;
    // Relies on r1 being what delivery set: 0x7fffe9b0 + 80 gives the frame at 0x7fffea00.
    user_ptr<const rt_sigframe32> f = user_ptr_from_addr<const rt_sigframe32>(regs->gpr[1] + RT_FRAME_GAP);
    if (user_ptr_addr(f) >= TASK_SIZE || context_set(user_ptr_member(f, uc), regs, 1)) {
        signal_fault(t, regs, "sys_rt_sigreturn", user_ptr_addr(f));
        signal_force_on_current(SIGSEGV);
        return 0;
    }
    signal_restore_alt_stack(user_ptr_cast<const void>(user_ptr_member(f, uc.ss_sp)));
    // Makes syscall_exit_slow leave r3 alone; otherwise the 0 returned here would overwrite the
    // restored register.
    set_tsk_thread_flag(t, TIF_RESTOREALL);
    return 0;
}

extern "C" long sys_sigreturn(register_frame* regs) {
    task_struct* t = current;
    t->restart.fn = restart_not_possible;
    user_ptr<const sigcontext32> sc = user_ptr_from_addr<const sigcontext32>(regs->gpr[1] + PLAIN_FRAME_GAP);
    sigcontext32 k;
    if (user_ptr_addr(sc) >= TASK_SIZE || copy_from_user(&k, sc, sizeof(k))) goto bad;
    {
        // The enclosing braces end the scope of set before the label, since C++ forbids a goto
        // past its initialization.
        signal_set set = {{k.oldmask, k.oldmask_hi}};
        signal_set_blocked_mask(&set);
        if (user_regs_restore(regs, user_ptr_from_addr<const mcontext32>(k.regs), 1)) goto bad;
    }
    set_tsk_thread_flag(t, TIF_RESTOREALL);
    return 0;
bad:
    signal_fault(t, regs, "sys_sigreturn", user_ptr_addr(sc));
    signal_force_on_current(SIGSEGV);
    return 0;
}

// Takes the old context, the new one and the size in r3, r4 and r5. A null old context skips the
// save, and a null new one makes the call a save only.
extern "C" long context_swap(register_frame* regs) {
    user_ptr<ucontext32> old = user_ptr_from_addr<ucontext32>(regs->gpr[3]);
    user_ptr<const ucontext32> fresh = user_ptr_from_addr<const ucontext32>(regs->gpr[4]);
    unsigned long size = regs->gpr[5];
    task_struct* t = current;
    if (size < sizeof(ucontext32)) return -EINVAL;
    if (user_ptr_addr(old)) {
        if (!user_range_ok(old, sizeof(ucontext32))) return -EFAULT;
        // Rounding down moves the context by at most 15 bytes into pad2, clear of the mask, which
        // ends at offset 60. For old = 0x1008, 0x10c8 becomes 0x10c0, and uc_regs records that
        // address.
        user_ptr<mcontext32> m = user_ptr_from_addr<mcontext32>((user_ptr_addr(old) + 192) & ~15ul);
        if (!save_user_regs(regs, m, 0)) return -EFAULT;
        u32 mptr = (u32)user_ptr_addr(m);
        if (copy_to_user(user_ptr_member(old, uc_sigmask), &t->blocked, sizeof(t->blocked)) ||
            copy_to_user(user_ptr_member(old, uc_regs), &mptr, 4))
            return -EFAULT;
    }
    if (!fresh) return 0;
    if (!user_range_ok(fresh, sizeof(ucontext32))) return -EFAULT;
    if (context_set(fresh, regs, 0)) {
        signal_fault(t, regs, "sys_swapcontext", user_ptr_addr(fresh));
        signal_force_on_current(SIGSEGV);
        return 0;
    }
    set_tsk_thread_flag(t, TIF_RESTOREALL);
    return 0;
}

extern "C" long sys_debug_setcontext(register_frame* regs) {
    user_ptr<const ucontext32> ctx = user_ptr_from_addr<const ucontext32>(regs->gpr[3]);
    int n = (int)regs->gpr[4];
    user_ptr<const u32> ops = user_ptr_from_addr<const u32>(regs->gpr[5]);
    unsigned long msr = regs->msr;
    // Changes gather in a local, so a bad operation returns with regs->msr untouched. A count of
    // zero or less skips the loop.
    for (int i = 0; i < n; i++) {
        u32 op[2];
        if (copy_from_user(op, ops + 2 * i, 8)) return -EFAULT;
        unsigned long bit;
        if (op[0] == 1) bit = MSR_SE;
        else if (op[0] == 2) bit = MSR_BE;
        else return -EINVAL;
        if (op[1]) msr |= bit;
        else msr &= ~bit;
    }
    // Set before context_set, which keeps these bits because it takes only the endian bit from the
    // user context.
    regs->msr = msr;
    if (!user_range_ok(ctx, sizeof(ucontext32))) return -EFAULT;
    if (context_set(ctx, regs, 1)) {
        signal_fault(current, regs, "sys_debug_setcontext", user_ptr_addr(ctx));
        signal_force_on_current(SIGSEGV);
        return 0;
    }
    signal_restore_alt_stack(user_ptr_cast<const void>(user_ptr_member(ctx, ss_sp)));
    set_tsk_thread_flag(current, TIF_RESTOREALL);
    return 0;
}
