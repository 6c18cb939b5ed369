// The generic start routine, reached from the head code with translation
// on and external interrupts off.  This holds the least of it that brings
// up the processor core; the full start-up sequence comes with the init-call
// levels.
#include <orvex/irqflags.h>
#include <asm/setup.h>
#include <orvex/gfp.h>
#include <orvex/interrupt.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#ifdef CONFIG_KTEST
#include <orvex/ktest.h>
#endif

extern "C" __noreturn void start_kernel() {
    printk(KERN_NOTICE "Orvex version 7.2.3-wii\n");
    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    setup_arch();
    // Memory comes up in its fixed order: per-CPU areas, the memory model,
    // then the buddy, slab and vmalloc allocators.
    setup_per_cpu_areas();
    memory_model_init();
    memory_core_init();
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
