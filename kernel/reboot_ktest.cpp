#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/reboot.h>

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
