// Process-tracing register access: the user view of the register frame
// and FP state, the two register sets, the data breakpoint requests and
// single-stepping.
#include <asm/asm-offsets.h>
#include <asm/switch_to.h>
#include <orvex/errno.h>
#include <orvex/ptrace.h>
#include <orvex/regset.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Lets a tracer read and change a task's saved registers, FP state, data breakpoint and stepping
// mode. arch_trace_request dispatches the requests; its single-word and whole-set paths and the
// regset callbacks all reach the general registers through trace_reg_get and reg_put, so the
// limits on writing sit in one place. FP accesses call fp_flush_to_thread before they touch
// thread.fpr or thread.fpscr. The breakpoint requests share the three dabr fields, and requests
// not handled here pass to ptrace_generic_request.
#define MSR_DEBUG_BITS 0x600ul
#define DABR_TRANSLATION 0x4ul
#define DABR_ENABLE_BITS 0x38ul

// A step also arms the system-call exit trap: the processor does not trace
// `sc` itself, so without it a step over a call would run on to the
// instruction after the one that follows the call.
static void exit_trap_set(task_struct* t, bool on) {
    // The atomic operations change this bit alone, so a simultaneous atomic update of another
    // syscall_work bit is not lost. Relaxed order means the flag orders no other memory access.
    if (on) __atomic_or_fetch(&t->syscall_work, SYSCALL_WORK_EXIT_TRAP, __ATOMIC_RELAXED);
    else __atomic_and_fetch(&t->syscall_work, ~(unsigned long)SYSCALL_WORK_EXIT_TRAP, __ATOMIC_RELAXED);
}

extern "C" void single_step_enable(task_struct* t) {
    // Both debug bits go before MSR_SE is set, so a task that was block stepping does not keep
    // that mode as well. Without a register frame the flag and the exit trap are still set.
    if (register_frame* r = t->thread.regs) r->msr = (r->msr & ~MSR_DEBUG_BITS) | MSR_SE;
    set_tsk_thread_flag(t, TIF_SINGLESTEP);
    exit_trap_set(t, true);
}
extern "C" void block_step_enable(task_struct* t) {
    if (register_frame* r = t->thread.regs) r->msr = (r->msr & ~MSR_DEBUG_BITS) | MSR_BE;
    set_tsk_thread_flag(t, TIF_SINGLESTEP);
    exit_trap_set(t, true);
}
extern "C" void single_step_disable(task_struct* t) {
    // Clearing the whole mask ends either stepping mode, so the caller need not know which one was
    // on.
    if (register_frame* r = t->thread.regs) r->msr &= ~MSR_DEBUG_BITS;
    clear_tsk_thread_flag(t, TIF_SINGLESTEP);
    exit_trap_set(t, false);
}

// A new task starts without its creator's step (nor its exit trap).
extern "C" void arch_child_single_step_clear(task_struct* t) { single_step_disable(t); }

// Needs a register frame. The FP exception mode is merged into the returned value only; the saved
// MSR stays as it is.
static unsigned long msr_view(task_struct* t) { return t->thread.regs->msr | t->thread.fpexc_mode; }

extern "C" int trace_reg_get(task_struct* t, unsigned idx, unsigned long* out) {
    if (idx >= 44 || !t->thread.regs) return -EIO;
    *out = idx == 33 ? msr_view(t) : ((unsigned long*)t->thread.regs)[idx];
    return 0;
}

// Indices continue the word numbering of the user view: 48 and 49 are the halves of f0, 110 and
// 111 those of f31, 112 and 113 those of the FPSCR.
extern "C" int trace_fp_word_get(task_struct* t, unsigned idx, unsigned long* out) {
    if (idx < 48 || idx > 113) return -EIO;
    fp_flush_to_thread(t);
    const u32* w = (const u32*)t->thread.fpr;  // f0..f31 then the FPSCR, high word first
    *out = idx < 112 ? w[idx - 48] : ((const u32*)&t->thread.fpscr)[idx - 112];
    return 0;
}

// The caller must have checked that the task has a register frame. Indices above 40 fail before
// the written flag is set.
static int reg_put(task_struct* t, unsigned idx, unsigned long v) {
    register_frame* r = t->thread.regs;
    unsigned long* w = (unsigned long*)r;
    // Of the MSR a tracer changes just the debug bits, so the exception mode that msr_view adds is
    // dropped when written back. The trap word keeps its low four bits: writing 0xc00 over 0x301
    // leaves 0xc01.
    if (idx == 33) r->msr = (r->msr & ~MSR_DEBUG_BITS) | (v & MSR_DEBUG_BITS);
    else if (idx == 40) r->trap_number = (v & ~0xful) | (r->trap_number & 0xf);
    else if (idx > 39) return -EIO;
    else w[idx] = v;
    // The short return of a system call loads only part of the frame.
    set_tsk_thread_flag(t, TIF_REGS_WRITTEN);
    return 0;
}

extern "C" int gpr_set_get(task_struct* t, u32* out, unsigned words) {
    for (unsigned i = 0; i < words && i < 48; i++) {
        unsigned long v = 0;
        // Words 44 to 47 lie past the readable frame and are given as zero, whereas a single-word
        // read of them fails with -EIO.
        if (i < 44) trace_reg_get(t, i, &v);
        out[i] = (u32)v;
    }
    return 0;
}

extern "C" int gpr_set_put(task_struct* t, const u32* in) {
    // Stops at 40, the last index reg_put accepts, so no call here can fail; words 41 to 47 of the
    // input are ignored.
    for (unsigned i = 0; i <= 40; i++) reg_put(t, i, in[i]);
    return 0;
}

extern "C" int fpr_set_get(task_struct* t, u64* out) {
    fp_flush_to_thread(t);
    memcpy(out, t->thread.fpr, 32 * 8);
    out[32] = t->thread.fpscr;
    return 0;
}

extern "C" int fpr_set_put(task_struct* t, const u64* in) {
    fp_flush_to_thread(t);
    memcpy(t->thread.fpr, in, 32 * 8);
    t->thread.fpscr = in[32];
    return 0;
}

// The two register sets as tracers (PTRACE_GETREGSET/SETREGSET) and core
// dumps read them: 0 the general set (note type 1), 1 the FP set (type 2).
namespace {
int gpr_regset_get(task_struct* t, const user_regset*, membuf to) {
    if (!t->thread.regs) return -EIO;
    u32 w[48];
    gpr_set_get(t, w, 48);
    unsigned n = to.left < sizeof(w) ? to.left : sizeof(w);
    memcpy(to.p, w, n);
    // The result is the room left in the buffer: 200 bytes offered for this 192-byte set return 8.
    return (int)(to.left - n);
}

int gpr_regset_set(task_struct* t, const user_regset*, const void* buf, unsigned size) {
    if (!t->thread.regs) return -EIO;
    u32 w[48];
    // The current values are loaded first, so a short write changes the leading registers and puts
    // the others back as they were.
    gpr_set_get(t, w, 48);
    memcpy(w, buf, size < sizeof(w) ? size : sizeof(w));
    return gpr_set_put(t, w);
}

int fpr_regset_get(task_struct* t, const user_regset*, membuf to) {
    u64 f[33];
    fpr_set_get(t, f);
    unsigned n = to.left < sizeof(f) ? to.left : sizeof(f);
    memcpy(to.p, f, n);
    return (int)(to.left - n);
}

int fpr_regset_set(task_struct* t, const user_regset*, const void* buf, unsigned size) {
    u64 f[33];
    fpr_set_get(t, f);
    memcpy(f, buf, size < sizeof(f) ? size : sizeof(f));
    return fpr_set_put(t, f);
}

const user_regset ppc_regsets[] = {
    {gpr_regset_get, gpr_regset_set, nullptr, 1, 48, 4, 4},
    {fpr_regset_get, fpr_regset_set, nullptr, 2, 33, 8, 8},
};
const user_regset_view ppc_regset_view = {"ppc", ppc_regsets, 2};
}  // namespace

extern "C" const user_regset_view* task_user_regset_view(task_struct*) { return &ppc_regset_view; }

struct hw_debug_info {
    u32 version, num_instruction_bps, num_data_bps, num_condition_regs, data_bp_alignment, sizeof_condition,
        features, reserved;
};
struct hw_breakpoint_request {
    u32 version, trigger_type, addr_mode, condition_mode;
    u64 addr, addr2, condition_value;
};
static_assert(sizeof(hw_breakpoint_request) == 40);

// A breakpoint is set while it has an address or its enable bits (a watch
// of address 0 has only the latter).
static bool dabr_in_use(const task_struct* t) {
    // The length stored by the set requests, 0x80008, has bit 0 clear, so for those the address or
    // the enable bits decide.
    return (t->thread.dabr_len & 1) || t->thread.dabr || (t->thread.dabr_type & DABR_ENABLE_BITS);
}

extern "C" void hw_debug_info_get(hw_debug_info* i) { *i = {1, 0, 1, 0, 4, 0, 0, 0}; }

// Returns 1 on success, the one handle PTRACE_DELHWDEBUG accepts. A breakpoint already set must be
// deleted first.
extern "C" long hw_debug_set(task_struct* t, const hw_breakpoint_request* r) {
    if (r->version != 1) return -524;
    if ((r->trigger_type & ~0x6u) || !r->trigger_type || r->condition_mode) return -EINVAL;
    if (r->addr >= TASK_SIZE) return -EIO;
    if (r->addr_mode) return -EINVAL;
    if (dabr_in_use(t)) return -ENOSPC;
    // These are the enable bits 0x38 and the translation bit 0x4 plus the access bits: trigger 0x2
    // gives 0x3d, 0x4 gives 0x3e and both together 0x3f.
    t->thread.dabr_type = r->trigger_type == 0x2 ? 0x3d : r->trigger_type == 0x4 ? 0x3e : 0x3f;
    // The low three bits are dropped, so a request for 0x1006 watches from 0x1000.
    t->thread.dabr = (unsigned long)r->addr & ~7ul;
    t->thread.dabr_len = 0x80008;
    return 1;
}

static bool user_ptr_bad(unsigned long p) { return p >= TASK_SIZE; }

extern "C" long arch_trace_request(task_struct* t, long request, unsigned long addr, unsigned long data) {
    switch (request) {
    case PTRACE_PEEKUSR: {
        if ((addr & 3) || !t->thread.regs) return -EIO;
        unsigned long v;
        // Offsets below 192 are general words; offset 200 is index 50, the high half of f1.
        int err = addr < 192 ? trace_reg_get(t, addr / 4, &v) : trace_fp_word_get(t, addr / 4, &v);
        if (err) return err;
        if (user_ptr_bad(data) || copy_to_user(user_ptr_from_addr<void>(data), &v, 4)) return -EFAULT;
        return 0;
    }
    case PTRACE_POKEUSR: {
        if ((addr & 3) || !t->thread.regs) return -EIO;
        unsigned idx = addr / 4;
        if (addr < 192) return reg_put(t, idx, data);
        fp_flush_to_thread(t);
        u32* w = (u32*)t->thread.fpr;
        if (idx >= 48 && idx <= 112) {
            if (idx < 112) w[idx - 48] = (u32)data;
            else ((u32*)&t->thread.fpscr)[0] = (u32)data;
            return 0;
        }
        if (idx == 113) {
            t->thread.fpscr = (u32)data;
            return 0;
        }
        return -EIO;
    }
    case PTRACE_GETREGS: {
        if (!t->thread.regs) return -EIO;
        u32 w[48];
        gpr_set_get(t, w, 48);
        return copy_to_user(user_ptr_from_addr<void>(data), w, sizeof(w)) ? -EFAULT : 0;
    }
    case PTRACE_SETREGS: {
        if (!t->thread.regs) return -EIO;
        u32 w[48];
        // The whole set is copied in before any register changes, so a failed copy leaves the task
        // untouched.
        if (copy_from_user(w, user_ptr_from_addr<const void>(data), sizeof(w))) return -EFAULT;
        return gpr_set_put(t, w);
    }
    case PTRACE_GETFPREGS: {
        u64 f[33];
        fpr_set_get(t, f);
        return copy_to_user(user_ptr_from_addr<void>(data), f, sizeof(f)) ? -EFAULT : 0;
    }
    case PTRACE_SETFPREGS: {
        u64 f[33];
        if (copy_from_user(f, user_ptr_from_addr<const void>(data), sizeof(f))) return -EFAULT;
        return fpr_set_put(t, f);
    }
    case PTRACE_GET_DEBUGREG: {
        if (addr) return -EINVAL;
        if (user_ptr_bad(data)) return -EFAULT;
        // Rebuilds the word PTRACE_SET_DEBUGREG takes; the enable bits lie outside the low three
        // and stay hidden.
        unsigned long v = (t->thread.dabr & ~7ul) | (t->thread.dabr_type & 7);
        return copy_to_user(user_ptr_from_addr<void>(data), &v, 4) ? -EFAULT : 0;
    }
    case PTRACE_SET_DEBUGREG:
        if (addr) return -EINVAL;
        if ((data & ~7ul) >= TASK_SIZE) return -EIO;
        if (data && !(data & DABR_TRANSLATION)) return -EIO;
        // Replaces a breakpoint already set, unlike PTRACE_SETHWDEBUG. Data 0x1006 stores address
        // 0x1000 and type 0x3e; zero clears all three fields.
        t->thread.dabr = data & ~7ul;
        t->thread.dabr_type = data ? (data & 7) | DABR_ENABLE_BITS : 0;
        t->thread.dabr_len = data ? 0x80008 : 0;
        return 0;
    case PTRACE_DELHWDEBUG:
        if (data != 1) return -EINVAL;
        if (!dabr_in_use(t)) return -ENOENT;
        t->thread.dabr = t->thread.dabr_type = t->thread.dabr_len = 0;
        return 0;
    case PTRACE_SETHWDEBUG: {
        hw_breakpoint_request r;
        if (copy_from_user(&r, user_ptr_from_addr<const void>(data), sizeof(r))) return -EFAULT;
        return hw_debug_set(t, &r);
    }
    case PTRACE_GETHWDBGINFO: {
        hw_debug_info i;
        hw_debug_info_get(&i);
        return copy_to_user(user_ptr_from_addr<void>(data), &i, sizeof(i)) ? -EFAULT : 0;
    }
    default:
        if (request > 0x4212) return -EIO;
        return ptrace_generic_request(t, request, addr, data);
    }
}
