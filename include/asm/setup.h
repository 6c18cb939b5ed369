// Early start-up of the processor core.
#pragma once

#include <orvex/panic.h>

#include <asm/ptrace.h>
#include <orvex/compiler.h>
#include <orvex/types.h>

#define COMMAND_LINE_SIZE 2048

extern "C" {
extern char boot_command_line[COMMAND_LINE_SIZE];
extern unsigned long boot_tree_phys;
extern unsigned long boot_tree_moved_from;  // where the loader left the tree, when it had to move
// The "mem=" limit of a text: rounded up to whole pages, 0 for none.
u64 memory_limit_parse(const char* text);
extern unsigned long emergency_stack_base;
extern void* hardirq_stack_base;
extern void* softirq_stack_base;

unsigned long early_cpu_setup(unsigned long offset);
void cpu_setup_call(unsigned long offset);
void boot_machine_setup(unsigned long zero, unsigned long tree_phys);
// Gives the init sections back and takes execution away from them.
void free_initmem();
void cpu_setup_save();
void cpu_setup_restore();
// The architecture's part of the generic start: the device tree, the
// machine, the set-up summary; hands back the boot command line.
void arch_setup(char** cmdline_p);
// The interrupt stacks and the machine's interrupt controllers.
void interrupt_stacks_setup();
void early_devtree_scan(void* tree);
// Adds to the hardware description that stack dumps print.
void arch_description_append(const char* s);
// The flattened device tree the kernel was started with.
const void* initial_boot_params();
void arch_idle();
__noreturn void machine_power_off();
__noreturn void machine_do_restart(const char* cmd);
__noreturn void machine_halt();
__noreturn void machine_halt_forever();

// Head-code routines.
void bats_clear();
void bats_load();
void mmu_load_state();
unsigned long image_copy_lines(unsigned long dest, unsigned long src, unsigned long end,
                               unsigned long start_offset);
void call_on_stack(void (*fn)(void*), void* arg, void* stack_top);
}
