// Stack dumps: the identity lines of the current task, then its call trace.
#include <asm/switch_to.h>
#include <orvex/cred.h>
#include <orvex/irqflags.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/version.h>

extern "C" const char* arch_description_get();
extern "C" void workqueue_print_worker_info(const char* log_lvl, task_struct* task);

void dump_stack_identity(const char* lvl) {
    printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s %s\n", lvl, 0, current_euid_get(),
           current->pid, current->comm, "", taint_state_text(), UTS_RELEASE, (int)strcspn(UTS_VERSION, " "), UTS_VERSION, preempt_model_text(),
           "");
    if (taint_mask_get()) printk("%s%s\n", lvl, taint_state_text_verbose());
    const char* hw = arch_description_get();
    if (hw && hw[0]) printk("%sHardware name: %s\n", lvl, hw);
    workqueue_print_worker_info(lvl, current);  // a worker names its queue and work
}

void regs_dump_identity(const char* lvl) { dump_stack_identity(lvl); }

void dump_stack_at_level(const char* lvl) {
    bool masked = !panic_on_this_cpu_test();
    unsigned long flags = 0;
    if (masked) local_irq_save(flags);
    dump_stack_identity(lvl);
    print_call_trace(current, nullptr, lvl);
    if (masked) local_irq_restore(flags);
}

void dump_stack() { dump_stack_at_level(KERN_DEFAULT); }
