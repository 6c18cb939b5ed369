// Restart, halt and power-off, with the chains drivers hook into.
#pragma once

#include <orvex/notifier.h>

#define SYS_RESTART 0x0001
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_CAD_ON 0x89abcdefu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u
#define REBOOT_CMD_KEXEC 0x45584543u

enum shutdown_hook_mode { SYS_OFF_MODE_POWER_OFF_PREPARE, SYS_OFF_MODE_POWER_OFF, SYS_OFF_MODE_RESTART_PREPARE,
                          SYS_OFF_MODE_RESTART };
#define SYS_OFF_PRIO_PLATFORM (-256)
#define SYS_OFF_PRIO_DEFAULT 0

struct shutdown_hook_args {
    int mode;
    void* cb_data;
    const char* cmd;
    void* dev;
};

struct shutdown_hook;
shutdown_hook* shutdown_hook_add(int mode, int priority, int (*callback)(shutdown_hook_args* data), void* cb_data);
void shutdown_hook_remove(shutdown_hook* handler);
bool power_off_possible();
int command_run_helper(const char* cmd);
int reboot_notifier_add(notifier_entry* nb);
int reboot_notifier_remove(notifier_entry* nb);

extern "C" {
extern int restart_mode;
extern void (*pm_power_off)();
void system_restart(const char* cmd);
void system_halt();
void system_power_off();
void reboot_emergency_now();
// Queues the orderly reboot (SysRq's reset sequence).
void reboot_sysrq_queue_work();
// Queues the power-off on the system work queue (SysRq's power-off).
void sysrq_power_off();
// The reboot chain, the restart state and the device shutdown of a restart.
void kernel_restart_prepare(const char* cmd);
void reboot_on_ctrl_alt_del();
void kernel_restart_handlers_run(const char* cmd);
void kernel_power_off_run();
}
