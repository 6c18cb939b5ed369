// The user-mode helper: a work item on the unbound workqueue starts a
// user-mode thread that drops to the helper capability sets and executes
// the program; the requester waits for the start, the end, or nothing.
#include <orvex/binfmts.h>
#include <orvex/capability.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/initrd.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sysctl.h>
#include <orvex/umh.h>
#include <orvex/wait.h>

extern "C" long kernel_wait(int pid, int* status);

namespace {

constexpr kernel_cap_t kAllCaps = 0x000001ffffffffffull;
kernel_cap_t helper_capability_bound = kAllCaps;
kernel_cap_t helper_capability_inheritable = kAllCaps;
DEFINE_SPINLOCK(helper_cap_lock);
// A worker that waits for a helper it started keeps SIGCHLD at its default
// in its own handler table, so that the helper is not reaped automatically
// under its wait; the default goes back to "ignored" when no worker waits
// (workers that share a table then keep the default while any of them
// waits).
DEFINE_SPINLOCK(helper_wait_lock);
int helper_waiters;

// Blocked until start-up has finished.
int helper_block_depth = 2;
DECLARE_RWSEM(helper_block_sem);
DECLARE_WAIT_QUEUE_HEAD(helper_unblocked_wait);
atomic_t helpers_running_count;
DECLARE_WAIT_QUEUE_HEAD(helpers_idle_wait);

void helper_free(usermode_helper_info* info) {
    if (info->cleanup) info->cleanup(info);
    kfree(info);
}

// Whoever takes the completion pointer first decides who frees the
// record: a waiting requester, or this side when nobody waits any more.
void helper_complete(usermode_helper_info* info) {
    completion* c = __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL);
    if (c)
        complete(c);
    else
        helper_free(info);
}

int helper_exec_thread(void* data) {
    auto* info = (usermode_helper_info*)data;
    signal_handlers_reset(current, current->sighand, true);
    if (current->fs) current->fs->umask = 0022;
    set_user_nice(current, 0);
    int retval = -ENOMEM;
    cred* c = prepare_creds();
    if (c) {
        spin_lock(&helper_cap_lock);
        c->cap_bset &= helper_capability_bound;
        c->cap_inheritable &= helper_capability_inheritable;
        spin_unlock(&helper_cap_lock);
        retval = info->init ? info->init(info, c) : 0;
        if (retval) {
            cred_put(c);
        } else {
            cred_install_new(c);
            wait_for_initramfs();
            retval = exec_kernel_program(info->path, info->argv, info->envp);
        }
    }
    info->retval = retval;
    if (!(info->wait & UMH_WAIT_PROC)) helper_complete(info);
    if (!retval) return 0;  // on to the program
    kernel_thread_exit(0);
}

void helper_start_work(work_item* work) {
    auto* info = container_of(work, usermode_helper_info, work);
    if (info->wait & UMH_WAIT_PROC) {
        // The child must be reaped here, so its exit may not be ignored.
        spin_lock(&helper_wait_lock);
        helper_waiters++;
        current->sighand->action[SIGCHLD - 1].handler = SIG_DFL;
        spin_unlock(&helper_wait_lock);
        int pid = spawn_user_mode_thread(helper_exec_thread, info, SIGCHLD);
        if (pid < 0) {
            info->retval = pid;
        } else {
            int status = -ECHILD;
            kernel_wait(pid, &status);
            // An execution error stays; a started program gives its status.
            if (status) info->retval = status;
        }
        spin_lock(&helper_wait_lock);
        if (--helper_waiters == 0) current->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
        spin_unlock(&helper_wait_lock);
        helper_complete(info);
        return;
    }
    int pid = spawn_user_mode_thread(helper_exec_thread, info, clone_same_parent | SIGCHLD);
    if (pid < 0) {
        info->retval = pid;
        helper_complete(info);
    }
}

void helpers_running_drop() {
    if (atomic_dec_and_test(&helpers_running_count)) wake_up(&helpers_idle_wait);
}

}  // namespace

usermode_helper_info* usermode_helper_prepare(const char* path, char** argv, char** envp, unsigned gfp,
                                              int (*init)(usermode_helper_info*, cred*),
                                              void (*cleanup)(usermode_helper_info*), void* data) {
    auto* info = (usermode_helper_info*)kzalloc(sizeof(usermode_helper_info), gfp);
    if (!info) return nullptr;
    INIT_WORK(&info->work, helper_start_work);
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

int usermode_helper_run(usermode_helper_info* info, int wait) {
    if (!info->path) {
        helper_free(info);
        return -EINVAL;
    }
    atomic_inc(&helpers_running_count);
    int retval = 0;
    DECLARE_COMPLETION(done);
    if (helper_block_depth) {
        retval = -EBUSY;
        helper_free(info);
    } else if (!info->path[0]) {
        helper_free(info);
    } else {
        info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
        info->wait = wait;
        queue_work(system_dfl_wq, &info->work);
        if (wait != UMH_NO_WAIT) {
            bool completed = false;
            if (wait & UMH_KILLABLE) {
                completed = !wait_for_completion_killable(&done);
                if (!completed && __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL)) {
                    // The helper side frees the record.
                    helpers_running_drop();
                    return -ERESTARTSYS;
                }
            }
            // Killed after the helper took the record: it completes soon.
            if (!completed) wait_for_completion(&done);
            retval = info->retval;
            helper_free(info);
        }
    }
    helpers_running_drop();
    return retval;
}

int usermode_helper_call(const char* path, char** argv, char** envp, int wait) {
    unsigned gfp = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    usermode_helper_info* info = usermode_helper_prepare(path, argv, envp, gfp, nullptr, nullptr, nullptr);
    if (!info) return -ENOMEM;
    return usermode_helper_run(info, wait);
}

int usermode_helpers_block(int depth) {
    if (!depth) return -EINVAL;
    down_write(&helper_block_sem);
    helper_block_depth = depth;
    up_write(&helper_block_sem);
    if (wait_event_timeout(helpers_idle_wait, !atomic_read(&helpers_running_count), 5000)) return 0;
    usermode_helpers_set_depth(0);
    return -EAGAIN;
}

void usermode_helpers_set_depth(int depth) {
    down_write(&helper_block_sem);
    helper_block_depth = depth;
    wake_up(&helper_unblocked_wait);
    up_write(&helper_block_sem);
}

// ---- settings ----

namespace {

int usermode_helper_cap_sysctl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE))) return -EPERM;
    auto* mask = (kernel_cap_t*)table->data;
    unsigned long cap_array[2];
    spin_lock(&helper_cap_lock);
    cap_array[0] = (unsigned long)(u32)*mask;
    cap_array[1] = (unsigned long)(u32)(*mask >> 32);
    spin_unlock(&helper_cap_lock);
    ctl_table t = *table;
    t.data = cap_array;
    t.maxlen = sizeof(cap_array);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0 || !write) return err;
    // Bits can only be taken away.
    kernel_cap_t written = (kernel_cap_t)cap_array[1] << 32 | (u32)cap_array[0];
    spin_lock(&helper_cap_lock);
    *mask &= written;
    spin_unlock(&helper_cap_lock);
    return 0;
}

const ctl_table usermodehelper_table[] = {
    {"bset", &helper_capability_bound, 8, 0600, usermode_helper_cap_sysctl, nullptr, nullptr, nullptr},
    {"inheritable", &helper_capability_inheritable, 8, 0600, usermode_helper_cap_sysctl, nullptr, nullptr, nullptr},
};

int usermode_helper_sysctls_init() {
    sysctl_register_or_warn("kernel/usermodehelper", usermodehelper_table, "usermodehelper_table", 2);
    return 0;
}
__define_initcall(usermode_helper_sysctls_init, 4);

// Helpers may run once start-up is over.
int usermode_helpers_unblock() {
    usermode_helpers_set_depth(0);
    return 0;
}
late_initcall(usermode_helpers_unblock);

}  // namespace
