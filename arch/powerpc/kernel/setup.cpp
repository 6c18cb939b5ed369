// The boot thread, early machine set-up and the halt, restart and
// power-off sequences of the processor core.
#include <orvex/console.h>
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <orvex/init.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <asm/udbg.h>
#include <orvex/interrupt.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/extable.h>
#include <orvex/cred.h>
#include <orvex/exec_state.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/crc.h>
#include <orvex/of.h>
#include <orvex/gfp.h>
#include <orvex/bug.h>
#include <orvex/memblock.h>
#include <orvex/initrd.h>
#include <asm/time.h>
extern "C" {
#include <libfdt.h>
}

extern "C" void power_save_nap();
extern "C" void udelay(unsigned long us);

kernel_stack init_stack;
static kernel_stack emergency_stack;

task_struct init_task = {
    .preempt_count = 0,
    .flags = 0,
    .syscall_work = 0,
    .exit_request = 0,
    .stack = &init_stack,
    .pagefault_disabled = 0,
    .process_flags = PF_KTHREAD,
    .pid = 0,
    .tgid = 0,
    .comm = "swapper",
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
    .usage = REFCOUNT_INIT(2),
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .exec_state = &init_exec_state,
    .exit_signal = SIGCHLD,
    .restart = {0, restart_not_possible, {}},
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
    .thread_pid = &init_struct_pid,
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .real_cred = &init_cred,
    .cred = &init_cred,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {LIST_HEAD_INIT(init_task.pending.list), {}},
    .sas_ss_flags = 2,
    .rseq_state = {.cpu = 0xffffffffu},
    .stack_refcount = REFCOUNT_INIT(1),
};

extern "C" {
char boot_command_line[COMMAND_LINE_SIZE];
unsigned long boot_tree_phys;
unsigned long boot_tree_moved_from;
unsigned long emergency_stack_base = (unsigned long)&emergency_stack;
void* hardirq_stack_base;
void* softirq_stack_base;
}

static unsigned long saved_hid0;
extern "C" char early_hash[];

extern "C" __init void boot_machine_setup(unsigned long, unsigned long tree_phys) {
    init_stack.words[0] = STACK_END_MAGIC;
    init_task.thread.pgdir_phys = __pa(swapper_pg_dir);
    // Until the real table is allocated, refills go to the early 64 KiB one.
    htab.base_phys = __pa(early_hash);
    htab.size = 65536;
    htab.mask = 1023;
    boot_tree_phys = tree_phys;
    // The linker gathers the table in object order; searches need it sorted.
    extable_sort(__start___ex_table, __stop___ex_table);
    feature_keys_setup();
    early_io_slots_setup();
    early_debug_setup();
    // The initial block translation covers the first 256 MiB only; a tree
    // the loader left in MEM2 is reached through a temporary one (BAT 7).
    bool tree_bat = tree_phys >= 0x10000000;
    if (tree_bat) {
        // The shadow must hold what the head loaded before any reload.
        bat_shadow[0][0] = bat_shadow[0][2] = 0xc0001ffe;
        bat_shadow[0][1] = bat_shadow[0][3] = 0x00000002;
        setbat(7, 0xc0000000 + (tree_phys & 0xf0000000), tree_phys & 0xf0000000, 0x10000000, _PAGE_KERNEL);
        bats_update();
    }
    early_devtree_scan(__va(tree_phys));
    if (tree_bat) {
        bat_clear(7);
        bats_update();
        bat_clear(0);  // the MMU set-up lays out the RAM translations anew
    }
}

extern "C" void cpu_setup_save() { saved_hid0 = mfspr(SPRN_HID0); }

extern "C" void cpu_setup_restore() {
    sync();
    mtspr(SPRN_HID0, saved_hid0);
    isync();
}

extern "C" {
machdep_calls ppc_md;
void kernel_power_off_run();
void kernel_restart_handlers_run(const char* cmd);
extern const machdep_calls __machine_desc_start[], __machine_desc_end[];
}

extern "C" const void* initial_boot_params() { return boot_tree_phys ? __va(boot_tree_phys) : nullptr; }

// The machine whose compatible string the tree's root carries, copied into
// the machine-call table; the first whose probe accepts wins.
extern "C" bool machine_probe_select() {
    const void* fdt = initial_boot_params();
    for (const machdep_calls* m = __machine_desc_start; m < __machine_desc_end; m++) {
        if (fdt && m->compatible && fdt_node_check_compatible(fdt, 0, m->compatible) != 0) continue;
        ppc_md = *m;
        if (ppc_md.probe && !ppc_md.probe()) continue;
        machine_name = ppc_md.name;
        return true;
    }
    return false;
}

namespace {
bool powersave_off;
}

extern "C" {
// Nap instead of doze in the idle routine (the "powersave-nap" setting).
int powersave_nap;
}

extern "C" int powersave_off_setup(const char*) {
    powersave_off = true;
    return 1;
}

// Features that some processor of the table has, and those all of them
// have: what feature patching may find, and what it can count on.
static void feature_masks(u32 cpu_spec::*field, u32* possible, u32* always) {
    *possible = 0;
    *always = ~0u;
    for (const cpu_spec& c : cpu_specs) {
        *possible |= c.*field;
        *always &= c.*field;
    }
}

static void setup_summary_print() {
    static const char dashes[] = "-----------------------------------------------------";
    static_assert(sizeof(dashes) == 54);
    u32 possible, always;
    printk(KERN_INFO "%s\n", dashes);
    printk(KERN_INFO "phys_mem_size     = 0x%llx\n", (unsigned long long)memblock_phys_mem_size());
    printk(KERN_INFO "dcache_bsize      = 0x%x\n", cur_cpu_spec ? cur_cpu_spec->dcache_bsize : 32);
    printk(KERN_INFO "icache_bsize      = 0x%x\n", cur_cpu_spec ? cur_cpu_spec->icache_bsize : 32);
    feature_masks(&cpu_spec::cpu_features, &possible, &always);
    printk(KERN_INFO "cpu_features      = 0x%016lx\n", (unsigned long)cur_cpu_features);
    printk(KERN_INFO "  possible        = 0x%016lx\n", (unsigned long)possible);
    printk(KERN_INFO "  always          = 0x%016lx\n", (unsigned long)always);
    printk(KERN_INFO "cpu_user_features = 0x%08x 0x%08x\n", cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0,
           cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0);
    feature_masks(&cpu_spec::mmu_features, &possible, &always);
    printk(KERN_INFO "mmu_features      = 0x%08x\n", cur_mmu_features);
    printk(KERN_INFO "  possible        = 0x%08x\n", possible);
    printk(KERN_INFO "  always          = 0x%08x\n", always);
    printk(KERN_INFO "Hash_size         = 0x%lx\n", htab.size);
    printk(KERN_INFO "Hash_mask         = 0x%lx\n", htab.mask);
    printk(KERN_INFO "%s\n", dashes);
}

extern "C" __init void arch_setup(char** cmdline_p) {
    *cmdline_p = boot_command_line;
    // A usable delay loop before the time base calibrates it.
    loops_per_jiffy = 500000;
    boot_fdt_blob = initial_boot_params();
    if (boot_fdt_blob) boot_fdt_crc = crc32_be(~0u, boot_fdt_blob, fdt_totalsize(boot_fdt_blob));
    of_fdt_unflatten_boot_tree();
    if (initrd_start) printk(KERN_INFO "Found initrd at 0x%lx:0x%lx\n", initrd_start, initrd_end);
    // Every hook must still be empty: one set now would survive the copy
    // of a machine that does not have it.
    const void* const* slots = (const void* const*)&ppc_md;
    for (unsigned i = 0; i < sizeof(ppc_md) / sizeof(void*); i++)
        if (slots[i]) printk(KERN_ERR "Entry %d in ppc_md non empty before machine probe !\n", i);
    if (!machine_probe_select()) {
        printk(KERN_ERR "No suitable machine description found !\n");
        spin_forever();
    }
    printk(KERN_INFO "Hardware name: %s\n", ppc_md.name);
    arch_description_append(ppc_md.name);
    if ((cur_cpu_features & CPU_FTR_CAN_NAP) && !powersave_off) ppc_md.power_save = power_save_nap;
    setup_summary_print();
    if (ppc_md.setup_arch) ppc_md.setup_arch();
    phys_addr_t top = memblock_end_of_DRAM(), total = memblock_phys_mem_size();
    printk("Top of RAM: 0x%llx, Total RAM: 0x%llx\n", (unsigned long long)top, (unsigned long long)total);
    printk("Memory hole size: %ldMB\n", (long)((top - total) >> 20));
}

// Interrupts get their own stacks, so a deep handler cannot overrun the
// interrupted task's.  Each is 8 KiB at a 16 KiB boundary like a task's,
// so the stack checks treat them alike; the upper half of each block goes
// back at once.
static void* interrupt_stack_alloc() {
    void* s = alloc_pages_exact(THREAD_ALIGN, GFP_NOWAIT | __GFP_ZERO);
    if (!s) panic("%s: Failed to allocate %u bytes\n", "interrupt_stacks_setup", THREAD_ALIGN);
    free_pages_exact((char*)s + THREAD_SIZE, THREAD_ALIGN - THREAD_SIZE);
    return s;
}

extern "C" __init void interrupt_stacks_setup() {
    softirq_stack_base = interrupt_stack_alloc();
    hardirq_stack_base = interrupt_stack_alloc();
    if (ppc_md.init_IRQ) ppc_md.init_IRQ();
    BUG_ON(!ppc_md.get_irq);
    machine_get_irq = ppc_md.get_irq;
}

// The idle routine naps until the next interrupt; without one the
// processor spins with interrupts enabled.
extern "C" void arch_idle() {
    local_irq_disable();
    if (ppc_md.power_save && !test_thread_flag(TIF_NEED_RESCHED)) {
        ppc_md.power_save();
    } else {
        local_irq_enable();
    }
    local_irq_enable();
}

extern "C" __noreturn void machine_halt_forever() {
    printk("System Halted, OK to turn off power\n");
    local_irq_disable();
    spin_forever();
}

extern "C" __noreturn void machine_power_off() {
    printer_threads_shutdown();
    if (ppc_md.machine_shutdown) ppc_md.machine_shutdown();
    kernel_power_off_run();
    machine_halt_forever();
}

extern "C" __noreturn void machine_do_restart(const char* cmd) {
    printer_threads_shutdown();
    if (ppc_md.machine_shutdown) ppc_md.machine_shutdown();
    if (ppc_md.restart) ppc_md.restart(cmd);
    kernel_restart_handlers_run(cmd);
    for (int i = 0; i < 1000; i++) udelay(1000);
    machine_halt_forever();
}

extern "C" __noreturn void machine_halt() {
    printer_threads_shutdown();
    if (ppc_md.machine_shutdown) ppc_md.machine_shutdown();
    if (ppc_md.halt) ppc_md.halt();
    machine_halt_forever();
}

static void softirq_entry_thunk(void*) { softirq_entry(); }

// Softirqs never nest (their count is raised while they run), so the stack
// is never in use when this is called.
extern "C" void softirq_call_on_irq_stack() {
    call_on_stack(softirq_entry_thunk, nullptr, (char*)softirq_stack_base + THREAD_SIZE);
}

