#include <asm/asm-offsets.h>
#include "user_program.h"

#include <orvex/irqflags.h>
#include <orvex/mm_area.h>
#include <asm/mmu.h>
#include <asm/traps.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

extern "C" {
unsigned long kernel_jump_save(unsigned long* area);
__noreturn void kernel_jump_to(unsigned long* area, unsigned long value);
void ktest_enter_user(unsigned long entry, unsigned long sp, unsigned long r31);
}

// ktest_enter_user(entry r3, stack r4, data pointer r5): user mode at entry.
__asm__(".text\n"
        ".globl ktest_enter_user\n"
        "ktest_enter_user:\n"
        "  li 0, 0x1030\n"   // RI off while SRR0/SRR1 hold the target
        "  mtmsr 0\n"
        "  mtsrr0 3\n"
        "  lis 0, 0\n"
        "  ori 0, 0, 0xd032\n"
        "  mtsrr1 0\n"
        "  mr 1, 4\n"
        "  mr 31, 5\n"
        "  rfi\n");

namespace ktest_user {

namespace {
alignas(4096) u32 code_page[1024];
alignas(4096) u32 data_page[1024];
alignas(4096) pgd_t pgd[1024];
alignas(4096) pte_t pte[1024];
kernel_stack kstack;
unsigned long jump_area[32];

bool end_at_first_trap(register_frame*) { finish(1); }
}  // namespace

u32* data() { return data_page; }

void finish(unsigned long how) { kernel_jump_to(jump_area, how); }

static unsigned long kernel_map_saved_pgdir;

static void build_tables() {
    memset(pgd, 0, sizeof(pgd));
    memset(pte, 0, sizeof(pte));
    pgd[kCode >> PGDIR_SHIFT] = __pa(pte);
    pte[(kCode >> PAGE_SHIFT) & 0x3ff] = __pa(code_page) | 0x315;
    pte[(kData >> PAGE_SHIFT) & 0x3ff] = __pa(data_page) | 0x595;
}

void* map_data_for_kernel() {
    build_tables();
    kernel_map_saved_pgdir = current->thread.pgdir_phys;
    current->thread.pgdir_phys = __pa(pgd);
    return (void*)kData;
}

long call(long (*handler)(register_frame*), unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
          unsigned long a4, unsigned long a5) {
    register_frame r{};
    unsigned long args[6] = {a0, a1, a2, a3, a4, a5};
    for (int i = 0; i < 6; i++) r.gpr[3 + i] = args[i];
    long ret = handler(&r);
    // What the system-call exit would consume, so no later call sees it.
    clear_tsk_thread_flag(current, TIF_NOERROR);
    return ret;
}

void unmap_data_for_kernel() {
    current->thread.pgdir_phys = kernel_map_saved_pgdir;
    hash_flush_pte_range(0, kCode, &pte[(kCode >> PAGE_SHIFT) & 0x3ff], 2);
}

// Fault signals of a program go to a handler that returns at once (the
// last word of the code page): the faulting instruction runs again and the
// program is never ended by a default action.
static const int fault_signals[] = {SIGILL, SIGBUS, SIGFPE, SIGSEGV};
static signal_action saved_actions[ARRAY_SIZE(fault_signals)];

static void fault_handlers_install() {
    for (unsigned i = 0; i < ARRAY_SIZE(fault_signals); i++) {
        signal_action* a = &current->sighand->action[fault_signals[i] - 1];
        saved_actions[i] = *a;
        *a = signal_action{kCode + 4092, SA_SIGINFO, 0, {}};
    }
}

static void fault_handlers_remove() {
    for (unsigned i = 0; i < ARRAY_SIZE(fault_signals); i++)
        current->sighand->action[fault_signals[i] - 1] = saved_actions[i];
}

// Runs the program with the tables given: the private ones (own_tables),
// or those of the task's address space.
static unsigned long run_with(bool own_tables, bool (*hook)(register_frame*)) {
    fault_handlers_install();
    task_struct* t = current;
    void* saved_stack = t->stack;
    unsigned long saved_pgdir = t->thread.pgdir_phys;
    register_frame* saved_regs = t->thread.regs;
    kstack.words[0] = STACK_END_MAGIC;  // switches and interrupt returns look at it
    t->stack = &kstack;
    if (own_tables) t->thread.pgdir_phys = __pa(pgd);
    // The user frame sits at the top of the kernel stack.
    t->thread.regs = (register_frame*)((char*)&kstack + THREAD_SIZE - INT_FRAME_SIZE + FRAME_REGS);
    user_trap_hook = hook ? hook : end_at_first_trap;
    unsigned long how = kernel_jump_save(jump_area);
    if (how == 0) ktest_enter_user(kCode, kData + 4096 - 64, kData);
    local_irq_disable();
    user_trap_hook = nullptr;
    t->stack = saved_stack;
    t->thread.pgdir_phys = saved_pgdir;
    t->thread.regs = saved_regs;
    // Signals the program drew (its faults) end with it.
    fault_handlers_remove();
    signal_flush_all(t);
    signal_set none{};
    sigprocmask(2, &none, nullptr);
    if (own_tables) hash_flush_pte_range(0, kCode, &pte[(kCode >> PAGE_SHIFT) & 0x3ff], 2);
    return how;
}

unsigned long run(const u32* begin, const u32* end, bool (*hook)(register_frame*)) {
    memcpy(code_page, begin, (end - begin) * 4);
    code_page[1023] = 0x4e800020;  // blr
    flush_icache_range((unsigned long)code_page, (unsigned long)code_page + sizeof(code_page));
    build_tables();
    return run_with(true, hook);
}

unsigned long run_in_address_space(const u32* begin, const u32* end, bool (*hook)(register_frame*)) {
    static const u32 blr = 0x4e800020;
    if (copy_to_user(user_ptr_from_addr<void>(kCode), begin, (end - begin) * 4) ||
        copy_to_user(user_ptr_from_addr<void>(kCode + 4092), &blr, 4))
        return 0;
    flush_icache_range(kCode, kCode + 4096);
    return run_with(false, hook);
}

own_address_space::own_address_space() : saved_(current->mm), mm_(mm_allocate()) {
    if (!mm_) return;
    mm_use(mm_);
    ready_ = vm_map_user_range(nullptr, kCode, PAGE_SIZE, 7, 0x32, 0) == kCode &&
             vm_map_user_range(nullptr, kData, PAGE_SIZE, 3, 0x32, 0) == kData;
}

own_address_space::~own_address_space() {
    if (!mm_) return;
    mm_use(saved_);
    mm_drop_user(mm_);
}

}  // namespace ktest_user
