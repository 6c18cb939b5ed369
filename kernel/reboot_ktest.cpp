/*
 * Checks hook registration, helper command lines and the order of the shutdown steps. The first
 * two tests clean up after themselves and return. The two manual ones bring the machine down:
 * watch_shutdown installs hooks that report each stage, a work item is queued, and the check after
 * the sleep fails if the machine is still running.
 */
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/delay.h>
#include <orvex/reboot.h>
#include <orvex/syscore.h>
#include <orvex/umh.h>

namespace {
int calls[2];
int hook(shutdown_hook_args* a) {
    // cb_data carries an index into calls and not a pointer, so one callback can count for two
    // groups of hooks.
    calls[(long)a->cb_data]++;
    return NOTIFY_DONE;
}
}  // namespace

KTEST(reboot, shutdown_hook_priorities) {
    shutdown_hook* a = shutdown_hook_add(SYS_OFF_MODE_RESTART, 128, hook, (void*)0);
    KT_ASSERT(!IS_ERR(a));
    // The same chain and the same non-default priority as a, so it is refused; c and d may share
    // priority 0.
    shutdown_hook* b = shutdown_hook_add(SYS_OFF_MODE_RESTART, 128, hook, (void*)1);
    KT_CHECK_EQ(PTR_ERR(b), -EBUSY);
    shutdown_hook* c = shutdown_hook_add(SYS_OFF_MODE_RESTART, 0, hook, (void*)1);
    shutdown_hook* d = shutdown_hook_add(SYS_OFF_MODE_RESTART, 0, hook, (void*)1);
    KT_ASSERT(!IS_ERR(c) && !IS_ERR(d));
    KT_CHECK_EQ(PTR_ERR(shutdown_hook_add(9, 0, hook, nullptr)), -EINVAL);
    calls[0] = calls[1] = 0;
    kernel_restart_handlers_run(nullptr);
    // One call for a, and two for c and d together because both count in calls[1]. The refused b
    // would have made it three.
    KT_CHECK_EQ(calls[0], 1);
    KT_CHECK_EQ(calls[1], 2);
    shutdown_hook_remove(a);
    shutdown_hook_remove(c);
    shutdown_hook_remove(d);
    kernel_restart_handlers_run(nullptr);
    // Still 1 after a second run, which shows that a has left the chain.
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

// The steps of a shutdown as it runs them: the prepare chain of the
// restart or power-off, with new user-mode helpers refused by then, and
// the system-core hooks after it.
namespace {
int prepare_hook(shutdown_hook_args* a) {
    // Starting a helper from inside the prepare chain shows in the log whether helpers are already
    // blocked at that stage.
    ktest_diag("shutdown: %s prepared, a helper gives %d", (const char*)a->cb_data, command_run_helper("/bin/true"));
    return NOTIFY_DONE;
}
void syscore_shutdown_hook(void*) { ktest_diag("shutdown: system-core hooks"); }
const syscore_ops_table syscore_hooks = {nullptr, nullptr, syscore_shutdown_hook};
syscore_entry syscore_hook_entry = {LIST_HEAD_INIT(syscore_hook_entry.node), &syscore_hooks, nullptr};

bool watch_shutdown(int mode, const char* what) {
    // The handle is dropped on purpose, since the hook has to stay until the machine goes down.
    if (IS_ERR(shutdown_hook_add(mode, SYS_OFF_PRIO_DEFAULT, prepare_hook, (void*)what))) return false;
    syscore_entry_add(&syscore_hook_entry);
    return true;
}
}  // namespace

// With user-mode helpers refused, the orderly reboot restarts at once.
KTEST(manual_orderly_reboot, forced_when_the_program_cannot_start) {
    KT_CHECK(watch_shutdown(SYS_OFF_MODE_RESTART_PREPARE, "restart"));
    // Must come before the work is queued, or /sbin/reboot could start and the forced path would
    // not be taken.
    usermode_helpers_set_depth(2);
    reboot_sysrq_queue_work();
    msleep(1000);
    KT_CHECK(false);
}

KTEST(manual_sysrq_power_off, powers_off_from_the_system_work_queue) {
    // Helpers run until the shutdown refuses them.
    KT_CHECK_EQ(command_run_helper("/bin/true"), 0);
    KT_CHECK(watch_shutdown(SYS_OFF_MODE_POWER_OFF_PREPARE, "power-off"));
    sysrq_power_off();
    msleep(1000);
    KT_CHECK(false);
}
