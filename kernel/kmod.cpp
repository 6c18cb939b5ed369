// Module requests: the kernel asks user space to load a module by running
// the module-loading helper with the module's name.
#include <orvex/async.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/semaphore.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/umh.h>

namespace {

// A request formats the module name, takes one of a fixed number of semaphore slots, and runs the
// helper with an argument array built on the heap. That array passes to the helper record, whose
// cleanup callback frees it. The helper's path is a sysctl string, read afresh for each request;
// an empty path turns requests off.
constexpr int kMaxRequests = 50;
constexpr int kModuleNameLen = 60;
char module_helper_path[256] = "/sbin/modprobe";
counting_semaphore module_request_slots = __SEMAPHORE_INITIALIZER(module_request_slots, kMaxRequests);
char* helper_envp[] = {(char*)"HOME=/", (char*)"TERM=orvex", (char*)"PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};

// Just the array and the name copy in argv[3] come from the heap; the other entries point at
// static strings.
void module_request_cleanup(usermode_helper_info* info) {
    kfree(info->argv[3]);
    kfree(info->argv);
}

int module_helper_run(const char* name, bool wait) {
    auto** argv = (char**)kmalloc(5 * sizeof(char*), GFP_KERNEL);
    char* copy = kstrdup(name, GFP_KERNEL);
    if (!argv || !copy) {
        kfree(argv);
        kfree(copy);
        return -ENOMEM;
    }
    argv[0] = module_helper_path;
    argv[1] = (char*)"-q";
    argv[2] = (char*)"--";
    argv[3] = copy;
    argv[4] = nullptr;
    usermode_helper_info* info =
        usermode_helper_prepare(module_helper_path, argv, helper_envp, GFP_KERNEL, nullptr, module_request_cleanup, nullptr);
    // Without a record no cleanup will run, so both allocations are freed here; after this point
    // the callback owns them.
    if (!info) {
        kfree(argv);
        kfree(copy);
        return -ENOMEM;
    }
    return usermode_helper_run(info, (wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC) | UMH_KILLABLE);
}

}  // namespace

extern "C" int __request_module(bool wait, const char* fmt, ...) {
    WARN_ON_ONCE(wait && current_runs_async());
    if (!module_helper_path[0]) return -ENOENT;
    char name[kModuleNameLen];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    // vsnprintf returns the untruncated length: 59 characters fit with the terminator, 60 are
    // refused rather than asking for a cut-off name.
    if (len >= kModuleNameLen) return -ENAMETOOLONG;
    // On failure no slot is held, so the early return must skip up().
    int err = down_timeout(&module_request_slots, 5 * HZ);
    if (err) {
        pr_warn_ratelimited("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now",
                            name, kMaxRequests, 5);
        return err;
    }
    int ret = module_helper_run(name, wait);
    up(&module_request_slots);
    return ret;
}

namespace {

const ctl_table modprobe_table[] = {
    {"modprobe", module_helper_path, sizeof(module_helper_path), 0644, proc_dostring, nullptr, nullptr, nullptr},
};

int modprobe_sysctl_init() {
    sysctl_register_or_warn("kernel", modprobe_table, "modprobe_table", 1);
    return 0;
}
__define_initcall(modprobe_sysctl_init, 4);

}  // namespace
