// The generic start routine, reached from the head code with translation
// on and external interrupts off.  This holds the least of it that brings
// up the processor core; the full start-up sequence comes with the init-call
// levels.
#include <orvex/irqflags.h>
#include <asm/setup.h>
#include <orvex/gfp.h>
#include <orvex/interrupt.h>
#include <orvex/maple_tree.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/xarray.h>
#ifdef CONFIG_KTEST
#include <orvex/ktest.h>
#endif

extern "C" void printk_log_buffer_announce();

// A long line goes out in pieces of at most 1000 characters, broken at
// spaces, each but the last ending in " \\".
void command_line_print(const char* line) {
    const char* prefix = "Kernel command line: ";
    size_t left = strlen(line);
    while (left > 1000) {
        size_t len = 1000;
        while (len > 0 && line[len] != ' ') len--;
        if (!len) len = 1000;
        printk(KERN_NOTICE "%s%.*s \\\n", prefix, (int)len, line);
        prefix = "";
        line += len;
        left -= len;
        if (*line == ' ') {
            line++;
            left--;
        }
    }
    printk(KERN_NOTICE "%s%s\n", prefix, line);
}

extern "C" __noreturn void start_kernel() {
    printk(KERN_NOTICE "Orvex version 7.2.3-wii\n");
    command_line_print(boot_command_line);
    setup_arch();
    printk_log_buffer_announce();
    // Memory comes up in its fixed order: per-CPU areas, the memory model,
    // then the buddy, slab and vmalloc allocators.
    setup_per_cpu_areas();
    memory_model_init();
    memory_core_init();
    maple_tree_init();
    radix_tree_init();
    gfp_allowed_mask = __GFP_BITS_MASK;
    init_per_zone_wmark_min();
    softirq_init();
#ifdef CONFIG_KTEST
    ktest_run(boot_command_line);
    machine_power_off();
#endif
    local_irq_enable();
    for (;;) arch_idle();
}
