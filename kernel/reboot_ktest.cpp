#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/delay.h>
#include <orvex/reboot.h>
#include <orvex/umh.h>

namespace {
int calls[2];
int hook(shutdown_hook_args* a) {
    calls[(long)a->cb_data]++;
    return NOTIFY_DONE;
}
}  // namespace

KTEST(reboot, shutdown_hook_priorities) {
    shutdown_hook* a = shutdown_hook_add(SYS_OFF_MODE_RESTART, 128, hook, (void*)0);
    KT_ASSERT(!IS_ERR(a));
    shutdown_hook* b = shutdown_hook_add(SYS_OFF_MODE_RESTART, 128, hook, (void*)1);
    KT_CHECK_EQ(PTR_ERR(b), -EBUSY);
    shutdown_hook* c = shutdown_hook_add(SYS_OFF_MODE_RESTART, 0, hook, (void*)1);
    shutdown_hook* d = shutdown_hook_add(SYS_OFF_MODE_RESTART, 0, hook, (void*)1);
    KT_ASSERT(!IS_ERR(c) && !IS_ERR(d));
    KT_CHECK_EQ(PTR_ERR(shutdown_hook_add(9, 0, hook, nullptr)), -EINVAL);
    calls[0] = calls[1] = 0;
    kernel_restart_handlers_run(nullptr);
    KT_CHECK_EQ(calls[0], 1);
    KT_CHECK_EQ(calls[1], 2);
    shutdown_hook_remove(a);
    shutdown_hook_remove(c);
    shutdown_hook_remove(d);
    kernel_restart_handlers_run(nullptr);
    KT_CHECK_EQ(calls[0], 1);
    KT_CHECK(power_off_possible());
}

KTEST(reboot, command_lines_run_as_helpers) {
    const struct {
        const char* cmd;
        int result;
    } cases[] = {{"/bin/true", 0}, {"  /bin/true  --ignored words ", 0}, {"/no/such/program arg", -ENOENT}, {"", -ENOENT}};
    for (const auto& c : cases) KT_CHECK_EQ(command_run_helper(c.cmd), c.result);
}

// With user-mode helpers refused, the orderly reboot restarts at once.
KTEST(manual_orderly_reboot, forced_when_the_program_cannot_start) {
    usermode_helpers_set_depth(2);
    reboot_sysrq_queue_work();
    msleep(1000);
    KT_CHECK(false);
}

KTEST(manual_sysrq_power_off, powers_off_from_the_system_work_queue) {
    sysrq_power_off();
    msleep(1000);
    KT_CHECK(false);
}
