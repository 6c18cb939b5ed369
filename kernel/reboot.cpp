// Restart, halt and power-off.
#include <asm/setup.h>
#include <orvex/printk.h>

extern "C" {
extern int system_state;
int restart_mode = 1;

void reboot_emergency_now() {
    kmsg_dumpers_run(3);
    system_state = 6;
    machine_restart(nullptr);
}
}
