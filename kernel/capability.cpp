// Capability checks and the capget/capset system calls.
#include <orvex/kernel_calls.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/moduleparam.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

// Answers capability questions about the current task, another task, a file's opener or a task's
// tracer, and moves capability sets to and from user space. The yes-or-no helpers end in
// cap_check_in_namespace, where 0 means granted, and differ in whose credentials they pass and in
// the audit option. The two system calls first run cap_validate_magic, whose element count fixes
// how many 32-bit halves are copied. sys_capset edits a prepared copy of the credentials and
// installs it once the new sets have been accepted.
static bool ns_capable_common(user_namespace* ns, int cap, unsigned int opts) {
    // A number outside 0..CAP_LAST_CAP halts in BUG() instead of returning false, so a caller must
    // check any value it did not choose itself.
    if (cap < 0 || cap > CAP_LAST_CAP) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (cap_check_in_namespace(current_cred(), ns, cap, opts) == 0) {
        // Marks the current task as having used a privilege. A refused check leaves the flag
        // alone, and so do the checks made on other tasks' credentials below.
        current->process_flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

extern "C" bool ns_capable(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
extern "C" bool ns_capable_noaudit(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
extern "C" bool setid_capable(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }
extern "C" bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

// The owner and group as the mount shows them must both be ids of ns: an
// id the mount leaves unmapped is nobody's there.
extern "C" bool cap_inode_ids_mapped(user_namespace* ns, mnt_idmap* idmap, const inode* i) {
    vfsuid_t owner = inode_owner_mapped(idmap, i);
    vfsgid_t group = inode_group_mapped(idmap, i);
    return uid_valid(owner) && gid_valid(group) && from_kuid(ns, owner) != (u32)-1 &&
           from_kgid(ns, group) != (u32)-1;
}

extern "C" bool capable_wrt_inode_uidgid(mnt_idmap* idmap, const inode* i, int cap) {
    user_namespace* ns = current_user_ns();
    return ns_capable(ns, cap) && cap_inode_ids_mapped(ns, idmap, i);
}

// The opener's credentials are recorded in the file by the VFS; a file
// without them is judged by nobody's rights.
extern "C" bool file_opener_has_capability(const file* f, user_namespace* ns, int cap) {
    if (WARN_ON_ONCE(cap < 0 || cap > CAP_LAST_CAP)) return false;
    const cred* c = file_opener_cred(f);
    return c && cap_check_in_namespace(c, ns, cap, CAP_OPT_NONE) == 0;
}

static bool task_ns_cap(task_struct* t, user_namespace* ns, int cap, unsigned opts) {
    rcu_read_lock();
    // The task may replace its credentials at any moment. The RCU read section keeps the ones
    // loaded here from being freed until the check is done.
    bool ok = cap_check_in_namespace(READ_ONCE(t->real_cred), ns, cap, opts) == 0;
    rcu_read_unlock();
    return ok;
}

extern "C" bool task_has_ns_capability(task_struct* t, user_namespace* ns, int cap) {
    return task_ns_cap(t, ns, cap, CAP_OPT_NONE);
}
extern "C" bool task_has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap) {
    return task_ns_cap(t, ns, cap, CAP_OPT_NOAUDIT);
}
extern "C" bool has_capability_noaudit(task_struct* t, int cap) {
    return task_has_ns_capability_noaudit(t, &init_user_ns, cap);
}

extern "C" bool ptracer_has_capability(task_struct* t, user_namespace* ns) {
    rcu_read_lock();
    const cred* c = READ_ONCE(t->ptracer_cred);
    // A task with no recorded tracer credentials passes, so a null pointer here means yes, unlike
    // in file_opener_has_capability.
    bool ok = !c || cap_check_in_namespace(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
    rcu_read_unlock();
    return ok;
}

// ---- capget / capset ----

#define CAP_V1 0x19980330u
#define CAP_V2 0x20071026u
#define CAP_V3 0x20080522u

struct cap_user_header {
    u32 version;
    s32 pid;
};
struct cap_user_data {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
static_assert(sizeof(cap_user_data) == 12);

// Reads the header's version: the element count, or an error.
static int cap_validate_magic(user_ptr<cap_user_header> uh, unsigned* count) {
    if (user_ptr_addr(uh) >= TASK_SIZE) return -EFAULT;
    u32 version;
    if (copy_from_user(&version, user_ptr_member(uh, version), 4)) return -EFAULT;
    switch (version) {
    case CAP_V1:
        printk_once(KERN_INFO "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                    current->comm);
        *count = 1;
        return 0;
    case CAP_V2:
        printk_once(KERN_INFO "capability: warning: `%s' uses deprecated v2 capabilities in a way that may be "
                              "insecure\n",
                    current->comm);
        *count = 2;
        return 0;
    case CAP_V3:
        *count = 2;
        return 0;
    default: {
        // An unknown version is answered by writing CAP_V3 into the caller's header, so user space
        // can learn which layout to use even though the call reports -EINVAL.
        u32 v = CAP_V3;
        if (copy_to_user(user_ptr_member(uh, version), &v, 4)) return -EFAULT;
        return -EINVAL;
    }
    }
}

extern "C" long sys_capget(user_ptr<void> header, user_ptr<void> data) {
    user_ptr<cap_user_header> uh = user_ptr_cast<cap_user_header>(header);
    unsigned count;
    int ret = cap_validate_magic(uh, &count);
    // A null data pointer makes this a version probe: with an unknown version the header now holds
    // CAP_V3 and the call returns 0, while -EFAULT is still reported.
    if (!data) return ret == -EINVAL ? 0 : ret;
    if (ret) return ret;
    s32 pid;
    if (copy_from_user(&pid, user_ptr_member(uh, pid), 4)) return -EFAULT;
    if (pid < 0) return -EINVAL;
    kernel_cap_t e, i, p;
    if (pid == 0 || pid == task_pid_vnr(current)) {
        cap_get_sets(current, &e, &i, &p);
    } else {
        // No reference is taken on the task found, so the read section has to span both the lookup
        // and the copying of its sets.
        rcu_read_lock();
        task_struct* t = pid_find_task_current_ns(pid);
        if (!t) {
            rcu_read_unlock();
            return -ESRCH;
        }
        cap_get_sets(t, &e, &i, &p);
        rcu_read_unlock();
    }
    // Each 64-bit set is split into a low and a high word: capability 33 becomes bit 1 of d[1]. A
    // version 1 caller has count 1 and gets just the first 12 bytes, without the high words.
    cap_user_data d[2] = {{(u32)e, (u32)p, (u32)i}, {(u32)(e >> 32), (u32)(p >> 32), (u32)(i >> 32)}};
    if (copy_to_user(data, d, count * sizeof(cap_user_data))) return -EFAULT;
    return 0;
}

extern "C" long sys_capset(user_ptr<void> header, user_ptr<const void> data) {
    user_ptr<cap_user_header> uh = user_ptr_cast<cap_user_header>(header);
    unsigned count;
    int ret = cap_validate_magic(uh, &count);
    if (ret) return ret;
    s32 pid;
    if (copy_from_user(&pid, user_ptr_member(uh, pid), 4)) return -EFAULT;
    // The sets of another task cannot be changed; the pid must be 0 or the caller's own.
    if (pid != 0 && pid != task_pid_vnr(current)) return -EPERM;
    // Zeroed because a version 1 caller fills d[0] alone; its high words then read as no
    // capabilities.
    cap_user_data d[2] = {};
    if (copy_from_user(d, data, count * sizeof(cap_user_data))) return -EFAULT;
    // The mask keeps bits 32 to 40 of the joined set. A high word of 0x202 leaves 0x002, that is
    // capability 33, and bit 41 is dropped silently.
    kernel_cap_t e = d[0].effective | ((u64)(d[1].effective & 0x1ff) << 32);
    kernel_cap_t i = d[0].inheritable | ((u64)(d[1].inheritable & 0x1ff) << 32);
    kernel_cap_t p = d[0].permitted | ((u64)(d[1].permitted & 0x1ff) << 32);
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    // The new sets go into the private copy, so a refusal throws the copy away and the current
    // credentials stay as they were.
    ret = cap_check_and_set_sets(c, current_cred(), e, i, p);
    if (ret) {
        cred_discard_new(c);
        return ret;
    }
    return cred_install_new(c);
}

// A variable, because the sysctl entry needs an address to read from; mode 0444 makes it
// read-only.
static int cap_last_cap_value = CAP_LAST_CAP;
static const ctl_table cap_sysctl_table[] = {
    {"cap_last_cap", &cap_last_cap_value, sizeof(int), 0444, proc_dointvec, nullptr, nullptr, nullptr},
};
static int cap_sysctl_init() {
    sysctl_register_or_warn("kernel", cap_sysctl_table, "cap_sysctl_table", 1);
    return 0;
}
__define_initcall(cap_sysctl_init, 4);

// "no_file_caps": exec ignores the capabilities stored with program files.
static int no_file_caps_setup(char*) {
    file_caps_on = 0;
    // Returning 1 tells the boot parameter code that the option was handled.
    return 1;
}
__setup("no_file_caps", no_file_caps_setup);
