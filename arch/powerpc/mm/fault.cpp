// Storage faults: refill from the page tables when possible, otherwise the
// page-fault handler.  Kernel faults resume at their exception-table fix-up
// or oops.
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <asm/traps.h>
#include <orvex/extable.h>
#include <orvex/mm.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/mm_area.h>
#include <orvex/signal.h>
#include <orvex/user_namespace.h>

// A signal for the faulting task: a retried fault gives up for any
// signal when it came from user mode, and only for SIGKILL otherwise.
static inline bool task_signal_pending() { return signal_pending(current); }
static inline bool task_fatal_signal_pending() { return fatal_signal_pending(current); }

extern "C" void kernel_fault_report(register_frame* regs, int sig) {
    const exception_table_entry* e = exception_table_lookup(regs->nip);
    if (e) {
        regs->nip = extable_fixup(e);
        return;
    }
    const char* noun = regs->dar < 4096 ? "Kernel NULL pointer dereference" : "Unable to handle kernel data access";
    switch (frame_trap(regs)) {
    case 0x300:
    case 0xe00:
        printk(KERN_ALERT "BUG: %s on %s at 0x%08lx\n", noun,
               (regs->dsisr & 0x02000000) ? "write" : "read", regs->dar);
        break;
    case 0x380: printk(KERN_ALERT "BUG: %s at 0x%08lx\n", noun, regs->dar); break;
    case 0x400:
    case 0x480:
        printk(KERN_ALERT "BUG: Unable to handle kernel instruction fetch%s",
               regs->nip < 4096 ? " (NULL pointer?)\n" : "\n");
        break;
    case 0x600: printk(KERN_ALERT "BUG: Unable to handle kernel unaligned access at 0x%08lx\n", regs->dar); break;
    default: printk(KERN_ALERT "BUG: Unable to handle unknown paging fault at 0x%08lx\n", regs->dar);
    }
    printk(KERN_ALERT "Faulting instruction address: 0x%08lx\n", regs->nip);
    if (*(unsigned long*)current->stack != STACK_END_MAGIC)
        printk(KERN_ALERT "Thread overran stack, or stack corrupted\n");
    oops_die("Kernel access of bad area", regs, sig);
}

// A user program can fault at will: its messages are rate limited.
static DEFINE_RATELIMIT_STATE(bad_kernel_fault_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(do_page_fault_rs, 5 * HZ, 10);

void pagefault_out_of_memory();

static u32 fault_uid() { return from_kuid(&init_user_ns, current_uid()); }

// A hashed translation never gives a protection fault for a read.
static void sanity_check_fault(bool is_write, unsigned long status) {
    if (!is_write && (status & 0x08000000)) WARN_ON_ONCE(1);
}

enum { fault_ok = 0, fault_bad_area = -1, fault_bad_access = -2 };

// The area and access checks and the generic fault handler, repeated
// while it asks for a retry.  A signal number for the kernel error path,
// 0, or one of the bad-area results.
static int fault_in_area(register_frame* regs, unsigned long addr, unsigned flags, bool user) {
    mm_struct* mm = current->mm;
    for (;;) {
        vm_area_struct* area = mm_fault_lock_area(mm, addr, regs);
        if (!area) return fault_bad_area;
        unsigned long need = (flags & FAULT_F_EXEC) ? VM_EXEC : (flags & FAULT_F_WRITE) ? VM_WRITE : VM_READ | VM_WRITE;
        if (!(area->vm_flags & need)) {
            up_read(&mm->mmap_lock);
            return fault_bad_access;
        }
        unsigned r = area_fault_resolve(area, addr, flags, regs);
        if (r & VM_FAULT_AGAIN) {
            if (task_fatal_signal_pending()) return user ? 0 : SIGBUS;
            if (user && task_signal_pending()) return 0;
            flags |= FAULT_F_RETRIED;
            continue;
        }
        if (r & VM_FAULT_DONE_UNLOCKED) return 0;
        up_read(&mm->mmap_lock);
        if (!(r & VM_FAULT_ERROR_MASK)) return 0;
        if (!user && task_fatal_signal_pending()) return SIGKILL;
        if (r & VM_FAULT_OOM) {
            if (!user) return SIGSEGV;
            pagefault_out_of_memory();
            return 0;
        }
        if (r & (VM_FAULT_BUS_ERROR | VM_FAULT_POISONED | VM_FAULT_POISONED_RANGE)) {
            if (!user) return SIGBUS;
            current->thread.trap_nr = 2;
            trap_force_signal(SIGBUS, regs, 2, addr);
            return 0;
        }
        if (r & VM_FAULT_SEGV) return fault_bad_area;
        BUG();
    }
}

static int page_fault(register_frame* regs) {
    unsigned long addr = regs->dar, status = regs->dsisr;
    bool user = user_mode(regs), exec = frame_trap(regs) == 0x400;
    bool is_write = !exec && (status & 0x02000000);
    if (status & 0x84100000) {
        if (user) {
            trap_force_signal(SIGBUS, regs, 3, addr);
            return 0;
        }
        return SIGBUS;
    }
    if (!user) {
        sanity_check_fault(is_write, status);
        if (exec) {
            if (___ratelimit(&bad_kernel_fault_rs, "bad_kernel_fault"))
                printk(KERN_CRIT "kernel tried to execute %s page (%lx) - exploit attempt? (uid: %d)\n",
                       addr >= TASK_SIZE ? "exec-protected" : "user", addr, fault_uid());
            return SIGSEGV;
        }
        if (addr >= TASK_SIZE) return SIGSEGV;
    } else {
        if (addr >= TASK_SIZE && addr != 0xffffffff && ___ratelimit(&do_page_fault_rs, "___do_page_fault"))
            printk(KERN_CRIT "%s[%d]: User access of kernel address (%lx) - exploit attempt? (uid: %d)\n",
                   current->comm, current->pid, addr, fault_uid());
        if (addr < TASK_SIZE) sanity_check_fault(is_write, status);
    }
    int result;
    if (faulthandler_disabled() || !current->mm) {
        if (user && ___ratelimit(&do_page_fault_rs, "___do_page_fault"))
            printk(KERN_ERR "Page fault in user mode with faulthandler_disabled()=%d mm=%p\n",
                   faulthandler_disabled() ? 1 : 0, current->mm);
        result = fault_bad_area;
    } else {
        if (regs->msr & MSR_EE) local_irq_enable();
        unsigned flags = FAULT_F_RETRY_OK | FAULT_F_KILLABLE | FAULT_F_INTR | (user ? FAULT_F_USER : 0) |
                         (is_write ? FAULT_F_WRITE : 0) | (exec ? FAULT_F_EXEC : 0);
        result = fault_in_area(regs, addr, flags, user);
    }
    if (result >= 0) return result;
    if (user) {
        trap_force_signal(SIGSEGV, regs, result == fault_bad_access ? 2 : 1, addr);
        return 0;
    }
    return SIGSEGV;
}

// The vector's refill from the page tables has already failed for this
// access (with interrupts off since, nothing changed the entry): the
// page-fault handler takes it.
static void storage_fault(register_frame* regs) {
    u8 state;
    exception_entry_begin(regs, &state);
    int sig = page_fault(regs);
    if (sig) kernel_fault_report(regs, sig);
    local_irq_disable();
    interrupt_exit_work(regs, state);
}

// Storage faults that reached the handler (the real-mode refill failed).
extern "C" {
unsigned long storage_faults_handled;
void dabr_match(register_frame* regs);
}

extern "C" void data_storage_exception(register_frame* regs) {
    storage_faults_handled++;
    if (regs->dsisr & 0x00400000) {
        dabr_match(regs);
        return;
    }
    storage_fault(regs);
}

extern "C" void instruction_storage_exception(register_frame* regs) {
    storage_faults_handled++;
    regs->dar = regs->nip;
    regs->dsisr = regs->msr & 0x58000000;
    storage_fault(regs);
}
