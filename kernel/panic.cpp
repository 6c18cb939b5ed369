// Panic, warning reports and the taint mask.
#include <asm/setup.h>
#include <asm/switch_to.h>
#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>

extern "C" {

// A panic inside the panic only stops the machine.
__noreturn void panic(const char* fmt, ...) {
    local_irq_disable();
    if (panicking_cpu == 0) machine_halt_forever();
    panicking_cpu = 0;
    static char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    machine_halt();
}

// The "cut here" banner and the message of a warning with a message; the
// trap that follows reports the site without a second banner.
void __warn_printk(const char* fmt, ...) {
    _printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

void warning_report(const char* file, int line, unsigned long addr, int taint, register_frame* regs) {
    if (file)
        printk(KERN_WARNING "WARNING: %s:%d at %pS, CPU#%d: %s/%d\n", file, line, (void*)addr, 0,
               current->comm, current->pid);
    else
        printk(KERN_WARNING "WARNING: at %pS, CPU#%d: %s/%d\n", (void*)addr, 0, current->comm,
               current->pid);
    printk("Modules linked in:\n");
    if (regs) {
        regs_dump_identity(KERN_DEFAULT);
        dump_registers_and_trace(regs);
    } else {
        dump_stack();
    }
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", 0ull);
    kernel_taint_set(taint, true);
}
}
