// Thread state: lazy floating point, the context switch, new-task stacks,
// program start, per-task process controls and the call trace.
#include <orvex/irqflags.h>
#include <asm/setup.h>
#include <asm/switch_to.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <orvex/bug.h>
#include <orvex/mm_area.h>
#include <orvex/preempt.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" {
void kernel_thread_start();
void fork_return();
void kernel_to_user_start();
}

static arch_hw_breakpoint current_brk;


// ---- floating point ----

extern "C" void gqr_store(thread_struct* t);

// The whole user FP state: both halves of the registers, the FPSCR and the
// quantization registers, which a process owns as it owns its registers.
extern "C" void fpu_save(task_struct* t) {
    ps1_state_store(t->thread.fpr_ps1);
    fp_state_store(t->thread.fp_save_area ? (void*)t->thread.fp_save_area : (void*)t->thread.fpr);
    gqr_store(&t->thread);
}

extern "C" void fpu_giveup_locked(task_struct* t) {
    fpu_save(t);
    if (t->thread.regs) t->thread.regs->msr &= ~(unsigned long)(MSR_FP | MSR_FE0 | MSR_FE1);
}

extern "C" void fpu_giveup(task_struct* t) {
    mtmsr(mfmsr() | MSR_FP);
    fpu_giveup_locked(t);
    mtmsr(mfmsr() & ~(unsigned long)MSR_FP);
}

extern "C" void fp_flush_to_thread(task_struct* t) {
    if (!t->thread.regs) return;
    preempt_disable();
    if (t->thread.regs->msr & MSR_FP) {
        BUG_ON(t != current);
        fpu_giveup(t);
    }
    preempt_enable();
}

extern "C" void all_giveup(task_struct* t) {
    if (t->thread.regs && (t->thread.regs->msr & MSR_FP)) fpu_giveup(t);
}

extern "C" void kernel_fp_enable() {
    BUG_ON(preempt_count() == 0 && !irqs_disabled());
    mtmsr(mfmsr() | MSR_FP);
    task_struct* t = current;
    if (t->thread.regs && (t->thread.regs->msr & MSR_FP)) fpu_giveup_locked(t);
}

// ---- breakpoints ----

// The platform's breakpoint hook (null: the register is written directly).
extern "C" {
void (*machine_set_dabr)(unsigned long value, unsigned long ext);
}
extern "C" void dabr_write(const arch_hw_breakpoint* bp) {
    unsigned long value = bp->address | (bp->type & 7);
    if (machine_set_dabr)
        machine_set_dabr(value, (bp->type >> 3) & 7);
    else
        mtspr(SPRN_DABR, value);
}

extern "C" void breakpoint_set(const arch_hw_breakpoint* bp) {
    current_brk = *bp;
    dabr_write(bp);
}

extern "C" void signal_force_fault(int sig, int code, unsigned long addr);

// A data-address breakpoint hit, from user or kernel code (a copy to a
// watched user buffer): the breakpoint goes away and the task gets
// SIGTRAP with the hardware-breakpoint code; it is never a kernel failure.
extern "C" void dabr_match(register_frame* regs) {
    u8 state;
    exception_entry_begin(regs, &state);
    task_struct* t = current;
    t->thread.trap_nr = 4;
    t->thread.dabr = t->thread.dabr_type = t->thread.dabr_len = 0;
    arch_hw_breakpoint none{};
    breakpoint_set(&none);
    signal_force_fault(SIGTRAP, 4, regs->dar);
    local_irq_disable();
    interrupt_exit_work(regs, state);
}

extern "C" void thread_flush() {
    task_struct* t = current;
    t->thread.dabr = t->thread.dabr_type = t->thread.dabr_len = 0;
    arch_hw_breakpoint none{};
    breakpoint_set(&none);
}

// ---- the switch ----

// The page below the stack is already written over, and it may be anyone's
// (a page table, a page cache page): going on would spread the damage.
extern "C" void stack_end_overrun(task_struct* t) {
    printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
    panic("Kernel stack overflow in %s[%d]\n", t->comm, t->pid);
}

// Part of the scheduler: a walk for where a task sleeps steps over it.
extern "C" __sched task_struct* task_switch(task_struct* prev, task_struct* next) {
    BUG_ON(!irqs_disabled());
    stack_end_check(prev);
    arch_hw_breakpoint want{next->thread.dabr, next->thread.dabr_type, next->thread.dabr_len};
    if (want.address != current_brk.address || want.type != current_brk.type ||
        want.len != current_brk.len)
        breakpoint_set(&want);
    all_giveup(prev);
    return stack_switch(&prev->thread, &next->thread);
}

// The new task's stack: [switch frame][exception frame] from the top.
extern "C" int thread_copy(task_struct* p, const kernel_clone_args* args) {
    unsigned long top = (unsigned long)p->stack + THREAD_SIZE;
    exception_frame* sw;
    if (p->process_flags & PF_KTHREAD) {
        top -= STACK_FRAME_OVERHEAD;
        *(unsigned long*)top = 0;  // the zero back chain ends call traces
        p->thread.regs = nullptr;
        sw = (exception_frame*)(top - INT_FRAME_SIZE);
        memset(sw, 0, sizeof(*sw));
        sw->back_chain = top;
        sw->regs.nip = (unsigned long)kernel_thread_start;
        sw->regs.gpr[14] = (unsigned long)args->fn;
        sw->regs.gpr[15] = (unsigned long)args->fn_arg;
    } else {
        exception_frame* ef = (exception_frame*)(top - INT_FRAME_SIZE);
        register_frame* child = &ef->regs;
        if (args->fn) {
            memset(ef, 0, sizeof(*ef));
        } else {
            *ef = *exception_frame_of(current->thread.regs);
            if (args->stack) child->gpr[1] = args->stack;
            if (args->flags & CLONE_SETTLS) child->gpr[2] = args->tls;
        }
        ef->marker = STACK_FRAME_REGS_MARKER;
        child->msr &= ~(unsigned long)(MSR_FP | 0x800000 | 0x2000000);
        ef->back_chain = child->gpr[1];
        p->thread.regs = child;
        sw = (exception_frame*)((unsigned long)ef - INT_FRAME_SIZE);
        memset(sw, 0, sizeof(*sw));
        sw->back_chain = (unsigned long)ef;
        if (args->fn) {
            sw->regs.nip = (unsigned long)kernel_to_user_start;
            sw->regs.gpr[14] = (unsigned long)args->fn;
            sw->regs.gpr[15] = (unsigned long)args->fn_arg;
        } else {
            sw->regs.nip = (unsigned long)fork_return;
        }
    }
    p->thread.ksp = (unsigned long)sw;
    p->thread.dabr = p->thread.dabr_type = p->thread.dabr_len = 0;
    return 0;
}

extern "C" void program_start(register_frame* regs, unsigned long entry, unsigned long sp) {
    for (int i = 2; i < 32; i++) regs->gpr[i] = 0;
    regs->gpr[1] = sp;
    regs->nip = entry;
    regs->msr = MSR_USER;
    regs->ctr = regs->lr = regs->xer = regs->ccr = regs->reserved = 0;
    thread_struct& th = current->thread;
    memset(th.fpr, 0, sizeof(th.fpr));
    memset(th.fpr_ps1, 0, sizeof(th.fpr_ps1));
    th.fpscr = 0;
    th.fpexc_mode = 0;
    memset(th.gqr, 0, sizeof(th.gqr));
    th.load_fp = 0;
    // The system-call return would load only part of this frame and leave
    // the kernel's values in the rest: the new program gets all of it.
    if (regs == current->thread.regs) set_tsk_thread_flag(current, TIF_RESTOREALL);
}

// The first return to user mode of a task started by a kernel function:
// the frame goes back whole (the switch frame's registers are kernel
// values), and a flag left by an exec there is spent.
extern "C" void kernel_to_user_finish(register_frame* regs) {
    clear_tsk_thread_flag(current, TIF_RESTOREALL);
    user_return_finish(regs);
}

// ---- process controls ----

// The process-control reads answer through a user pointer, checked as
// every copy to user memory is.
static int put_user_word(unsigned long addr, u32 v) { return put_user(v, user_ptr_from_addr<u32>(addr)); }

extern "C" int fpexc_mode_set(task_struct* t, unsigned long value) {
    if ((value & 0x80) || value > 3) return -22;
    t->thread.fpexc_mode = ((value & 2) ? MSR_FE0 : 0) | ((value & 1) ? MSR_FE1 : 0);
    if (t->thread.regs && (t->thread.regs->msr & MSR_FP))
        t->thread.regs->msr = (t->thread.regs->msr & ~(unsigned long)(MSR_FE0 | MSR_FE1)) | t->thread.fpexc_mode;
    return 0;
}

extern "C" int fpexc_mode_get(task_struct* t, unsigned long addr) {
    unsigned long m = t->thread.fpexc_mode;
    return put_user_word(addr, ((m & MSR_FE0) ? 2 : 0) | ((m & MSR_FE1) ? 1 : 0));
}

extern "C" int endian_set(task_struct* t, unsigned long value) {
    register_frame* r = t->thread.regs;
    if (!r) return -22;
    if (value == 0) r->msr &= ~(unsigned long)MSR_LE;
    else if (value == 2) r->msr |= MSR_LE;
    else return -22;
    return 0;
}

extern "C" int endian_get(task_struct* t, unsigned long addr) {
    register_frame* r = t->thread.regs;
    if (!r) return -22;
    return put_user_word(addr, (r->msr & MSR_LE) ? 2 : 0);
}

extern "C" int unalign_ctl_set(task_struct* t, unsigned long value) {
    t->thread.align_ctl = value;
    return 0;
}

extern "C" int unalign_ctl_get(task_struct* t, unsigned long addr) {
    return put_user_word(addr, t->thread.align_ctl);
}

// ---- stacks and the call trace ----

extern "C" bool stack_pointer_valid(unsigned long sp, task_struct* t, unsigned long bytes) {
    if (sp <= 8191) return false;
    auto inside = [&](unsigned long base) {
        return sp >= base && sp - base <= THREAD_SIZE - bytes && bytes <= THREAD_SIZE;
    };
    return inside((unsigned long)t->stack) || inside((unsigned long)hardirq_stack_base) ||
           inside((unsigned long)softirq_stack_base) || inside(emergency_stack_base);
}

extern "C" void print_call_trace(task_struct* t, unsigned long* stack, const char* lvl) {
    unsigned long sp = (unsigned long)stack;
    if (!sp) sp = (t == current) ? (unsigned long)__builtin_frame_address(0) : t->thread.ksp;
    printk("%sCall Trace:\n", lvl);
    bool first = true;
    unsigned long exc_lr = 0;
    for (int n = 0; n < 65 && stack_pointer_valid(sp, t, STACK_FRAME_OVERHEAD); n++) {
        unsigned long* frame = (unsigned long*)sp;
        unsigned long ip = frame[1];
        // Right after an exception frame, a frame returning to the saved LR
        // is the interrupted function itself: already named by the frame.
        if (!first || ip != exc_lr) {
            printk("%s[%08lx] [%08lx] %pS%s\n", lvl, sp, ip, (void*)ip, first ? " (unreliable)" : "");
        }
        first = false;
        exc_lr = 0;
        if (stack_pointer_valid(sp, t, INT_FRAME_SIZE) && frame[2] == STACK_FRAME_REGS_MARKER) {
            exception_frame* ef = (exception_frame*)sp;
            printk("%s---- interrupt: %lx at %pS\n", lvl, ef->regs.trap_number, (void*)ef->regs.nip);
            exc_lr = ef->regs.lr;
            bool empty_bottom = !ef->regs.msr && !ef->regs.trap_number;
            if (!empty_bottom) {
                registers_show(&ef->regs);
                printk("%s---- interrupt: %lx\n", lvl, ef->regs.trap_number);
            }
            first = true;
        }
        sp = frame[0];
    }
}

// A task's call trace from its saved stack (or the given one).
extern "C" void show_stack(task_struct* t, unsigned long* sp, const char* loglvl) { print_call_trace(t, sp, loglvl); }

extern "C" void dump_registers_and_trace(register_frame* regs) {
    registers_show(regs);
    print_call_trace(current, (unsigned long*)regs->gpr[1], "");
    printk("Code: ");
    unsigned long nip = regs->nip & ~3ul;
    for (long i = -4; i < 4; i++) {
        unsigned long a = nip + i * 4;
        u32 w;
        if (a >= 0xc0000000 && !user_copy_raw(&w, (const void*)a, 4))
            printk(i ? KERN_CONT "%08x " : KERN_CONT "<%08x> ", w);
        else
            printk(KERN_CONT "XXXXXXXX ");
    }
    printk(KERN_CONT "\n");
}

// ---- machine state, graphics quantisation registers, task copies ----

// Clearing MSR bits after use is optional work; it is done only when the
// strict mode asks for it.
bool msr_strict_clear;

extern "C" void msr_bits_set(unsigned long bits) {
    unsigned long msr = mfmsr();
    if ((msr & bits) != bits) mtmsr(msr | bits);
}

extern "C" void msr_bits_clear(unsigned long bits) {
    if (!msr_strict_clear) return;
    unsigned long msr = mfmsr();
    if (msr & bits) mtmsr(msr & ~bits);
}

// GQR0-7 (SPRs 912-919) to and from the thread's save area, or the
// alternative area when one is set: stored with the FP state, loaded by
// fpu_load_up (in assembly) when the unit goes live again.
template <int n> inline void gqr_write(u32 v) { __asm__ __volatile__("mtspr %1, %0" ::"r"(v), "i"(912 + n)); }
template <int n> inline u32 gqr_read() {
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(912 + n));
    return v;
}

// One live GQR by number, for the emulation of user mfspr/mtspr.
extern "C" u32 gqr_live_read(unsigned n) {
    switch (n & 7) {
    case 0: return gqr_read<0>();
    case 1: return gqr_read<1>();
    case 2: return gqr_read<2>();
    case 3: return gqr_read<3>();
    case 4: return gqr_read<4>();
    case 5: return gqr_read<5>();
    case 6: return gqr_read<6>();
    default: return gqr_read<7>();
    }
}
extern "C" void gqr_live_write(unsigned n, u32 v) {
    switch (n & 7) {
    case 0: gqr_write<0>(v); break;
    case 1: gqr_write<1>(v); break;
    case 2: gqr_write<2>(v); break;
    case 3: gqr_write<3>(v); break;
    case 4: gqr_write<4>(v); break;
    case 5: gqr_write<5>(v); break;
    case 6: gqr_write<6>(v); break;
    default: gqr_write<7>(v); break;
    }
}

extern "C" void gqr_load(thread_struct* t) {
    const u32* a = t->gqr_save_area ? t->gqr_save_area : t->gqr;
    gqr_write<0>(a[0]), gqr_write<1>(a[1]), gqr_write<2>(a[2]), gqr_write<3>(a[3]);
    gqr_write<4>(a[4]), gqr_write<5>(a[5]), gqr_write<6>(a[6]), gqr_write<7>(a[7]);
}

extern "C" void gqr_store(thread_struct* t) {
    u32* a = t->gqr_save_area ? t->gqr_save_area : t->gqr;
    a[0] = gqr_read<0>(), a[1] = gqr_read<1>(), a[2] = gqr_read<2>(), a[3] = gqr_read<3>();
    a[4] = gqr_read<4>(), a[5] = gqr_read<5>(), a[6] = gqr_read<6>(), a[7] = gqr_read<7>();
}

// A new task starts as a copy of its parent, with the parent's live
// floating-point state saved into the record first.
extern "C" int task_dup_arch(task_struct* dst, task_struct* src) {
    fp_flush_to_thread(src);
    memcpy(dst, src, sizeof(*dst));
    return 0;
}

extern "C" unsigned long stack_top_randomize_align(unsigned long sp) {
    if (!(current->personality & 0x40000) && READ_ONCE(randomize_va_space)) sp -= get_random_u32() % 4096;
    return sp & ~0xful;
}

// ---- the access behind a data-address breakpoint hit ----

namespace {
// Access size of the D-form load/store opcodes 32-55 (0 when none).
int dform_size(unsigned op, bool* store) {
    static const signed char size[24] = {4, 4, 1, 1, 4, 4, 1, 1, 2, 2, 2, 2, 2, 2, 4, 4,
                                         4, 4, 8, 8, 4, 4, 8, 8};
    if (op < 32 || op > 55) return 0;
    unsigned k = op - 32;
    // lwz lwzu lbz lbzu stw stwu stb stbu lhz lhzu lha lhau sth sthu lmw stmw
    // lfs lfsu lfd lfdu stfs stfsu stfd stfdu
    *store = (k >= 4 && k <= 7) || k == 12 || k == 13 || k == 15 || (k >= 20);
    return size[k];
}
}  // namespace

// Reads the instruction at nip (user faults disabled) and tells what it
// accesses: type 4 load, 9 store, 16 cache operation (32-byte line), 0 none.
extern "C" int breakpoint_access_decode(register_frame* regs, int* type, unsigned long* ea, int* size) {
    u32 insn;
    pagefault_disable_count();
    unsigned long left = user_copy_raw(&insn, (const void*)regs->nip, 4);
    pagefault_enable_count();
    *type = 0;
    if (left) return -14;
    unsigned op = insn >> 26, ra = (insn >> 16) & 31, rb = (insn >> 11) & 31, xo = (insn >> 1) & 0x3ff;
    unsigned long base = ra ? regs->gpr[ra] : 0;
    bool store = false;
    if (int n = dform_size(op, &store)) {
        *type = store ? 9 : 4;
        *size = n;
        *ea = (base + (unsigned long)(long)(s16)(insn & 0xffff)) & ~(unsigned long)(n - 1);
        return 0;
    }
    if (op != 31) return 0;
    unsigned long x = base + regs->gpr[rb];
    static const struct { unsigned xo; signed char size; bool store; } xforms[] = {
        {23, 4, false}, {55, 4, false}, {87, 1, false}, {119, 1, false}, {279, 2, false}, {343, 2, false},
        {151, 4, true}, {183, 4, true}, {215, 1, true}, {247, 1, true}, {407, 2, true}, {439, 2, true},
        {20, 4, false}, {150, 4, true}, {534, 4, false}, {662, 4, true}, {790, 2, false}, {918, 2, true},
        {535, 4, false}, {599, 8, false}, {663, 4, true}, {727, 8, true},
    };
    for (auto& f : xforms)
        if (f.xo == xo) {
            *type = f.store ? 9 : 4;
            *size = f.size;
            *ea = x & ~(unsigned long)(f.size - 1);
            return 0;
        }
    // dcbst dcbf dcbi dcbt dcbtst dcbz icbi
    static const unsigned cache_ops[] = {54, 86, 470, 278, 246, 1014, 982};
    for (unsigned c : cache_ops)
        if (c == xo) {
            *type = 16;
            *size = 32;
            *ea = x & ~31ul;
            return 0;
        }
    return 0;
}
