// Restart, halt and power-off.
#include <asm/setup.h>
#include <orvex/least_form.h>
#include <orvex/printk.h>

extern "C" {
extern int system_state;
int restart_mode = 1;
// The machine's power-off routine.
LEAST_FORM(pm_power_off);
void (*pm_power_off)();

void reboot_emergency_now() {
    kmsg_dumpers_run(3);
    system_state = 6;
    machine_restart(nullptr);
}

LEAST_FORM(kernel_power_off_run);
void kernel_power_off_run() {
    if (pm_power_off) pm_power_off();
}

// No restart handler is registered on this machine.
LEAST_FORM(kernel_restart_handlers_run);
void kernel_restart_handlers_run(const char*) {}
}
