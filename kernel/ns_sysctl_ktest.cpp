// The sysctls of the task and namespace records: the system names of the
// caller's UTS namespace, the memory-file exec policy, the reboot-key
// process, and the per-namespace sets (pid_max, the user-count maxima)
// that each reader finds through the one global tree.
#include <orvex/user_ptr.h>
#include <orvex/cred.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/fork.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>
#include <orvex/workqueue.h>

#include "../fs/proc/proc_ktest.h"
#include "../tests/ktest/log_watch.h"
#include "../tests/ktest/user_program.h"
#include <orvex/kernel_calls.h>
#include "../tests/ktest/user_call.h"

extern "C" {
long sys_unshare(unsigned long flags);
int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
long wait4_kernel(int upid, user_ptr<int> stat_addr, int options, struct rusage_record* ru);
}

namespace {
using namespace proc_kt;

}  // namespace

KTEST(ns_sysctl, uts_names) {
    KT_ASSERT(mount_proc());
    KT_CHECK(reads("/proc/sys/kernel/ostype", "Orvex\n"));
    KT_CHECK(reads("/proc/sys/kernel/osrelease", "7.2.3-wii+\n"));
    KT_CHECK(reads("/proc/sys/kernel/arch", "ppc\n"));
    KT_CHECK(reads("/proc/sys/kernel/domainname", "(none)\n"));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/ostype", "x"), (long)-EACCES);

    // A pollable name reports a change made by the system call as well as
    // one made through the file.
    file* p = filp_open("/proc/sys/kernel/hostname", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(p));
    KT_CHECK_EQ(p->ops->poll(p, nullptr), 0x145u);
    KT_CHECK_EQ(write_file("/proc/sys/kernel/hostname", "box\n"), 4l);
    KT_CHECK_STREQ(utsname()->nodename, "box");
    KT_CHECK_EQ(p->ops->poll(p, nullptr), 0x4Bu);
    KT_CHECK_EQ(p->ops->poll(p, nullptr), 0x145u);
    char* k = (char*)ktest_user::data();
    strcpy(k, "wii");
    KT_CHECK_EQ(user_call(sys_set_host_name, (const char*)ktest_user::map_data_for_kernel(), 3), 0l);
    ktest_user::unmap_data_for_kernel();
    KT_CHECK_EQ(p->ops->poll(p, nullptr), 0x4Bu);
    fput(p);
    KT_CHECK(reads("/proc/sys/kernel/hostname", "wii\n"));

    // The entries act on the caller's own namespace.
    nsproxy* before = current->nsproxy;
    nsproxy_get(before);
    KT_CHECK_EQ(sys_unshare(clone_new_uts_ns), 0l);
    KT_CHECK(reads("/proc/sys/kernel/hostname", "wii\n"));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/hostname", "inner"), 5l);
    KT_CHECK_STREQ(utsname()->nodename, "inner");
    KT_CHECK_STREQ(init_uts_ns.name.nodename, "wii");
    nsproxy_switch(current, before);
    KT_CHECK(reads("/proc/sys/kernel/hostname", "wii\n"));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/hostname", "(none)"), 6l);
}

KTEST(ns_sysctl, memfd_noexec_and_cad_pid) {
    KT_ASSERT(mount_proc());
    static const struct {
        const char* value;
        long result;
        const char* shown;
    } cases[] = {
        {"1", 1, "1\n"}, {"3", -EINVAL, "1\n"}, {"-1", -EINVAL, "1\n"}, {"2", 1, "2\n"}, {"0", 1, "0\n"},
    };
    for (auto& c : cases) {
        KT_CHECK_EQ(write_file("/proc/sys/vm/memfd_noexec", c.value), c.result);
        KT_CHECK(reads("/proc/sys/vm/memfd_noexec", c.shown));
    }

    // The reboot key signals init until another process is named.
    KT_CHECK(reads("/proc/sys/kernel/cad_pid", "1\n"));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/cad_pid", "4000"), (long)-ESRCH);
    char mine[16];
    int n = snprintf(mine, sizeof(mine), "%d", task_pid_vnr(current));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/cad_pid", mine), (long)n);
    KT_CHECK(pid_nr(cad_pid) == task_pid_vnr(current));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/cad_pid", "1"), 1l);
    KT_CHECK(reads("/proc/sys/kernel/cad_pid", "1\n"));
}

namespace {
// A process in a pid namespace of its own reads and writes its pid_max.
// The times a name is listed in a directory.
int listed(const char* dir, const char* name) {
    static listing l;
    if (list_dir(dir, &l)) return -1;
    int n = 0;
    size_t len = strlen(name);
    for (const char* p = l.names; (p = strstr(p, name)); p += len)
        if ((p == l.names || p[-1] == ' ') && p[len] == ' ') n++;
    return n;
}

struct pidns_child {
    long first, wrote, second, bad, shown;
    static int run(void* arg) {
        pidns_child* c = (pidns_child*)arg;
        c->shown = listed("/proc/sys/kernel", "pid_max");
        c->first = read_file("/proc/sys/kernel/pid_max") > 0 && !strcmp(text, "32768\n");
        c->wrote = write_file("/proc/sys/kernel/pid_max", "5000");
        c->second = read_file("/proc/sys/kernel/pid_max") > 0 && !strcmp(text, "5000\n");
        c->bad = write_file("/proc/sys/kernel/pid_max", "300");
        kernel_thread_exit(0);
    }
};

void back_to_root() {
    get_cred(&init_cred);
    cred_install_new(&init_cred);
}
}  // namespace

KTEST(ns_sysctl, per_namespace_sets) {
    KT_ASSERT(mount_proc());
    // Each pid namespace has its own limit behind the one name.
    KT_CHECK(reads("/proc/sys/kernel/pid_max", "4096\n"));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/pid_max", "32769"), (long)-EINVAL);
    static pidns_child c;
    c = {};
    {
        // Its init, childless, still ends the namespace on exit.
        ktest_log::log_watch log;
        int pid = spawn_user_mode_thread(pidns_child::run, &c, SIGCHLD | clone_new_pid_ns);
        KT_ASSERT(pid > 0);
        KT_CHECK_EQ(wait4_kernel(pid, user_ptr<int>{}, 0, nullptr), (long)pid);
        KT_CHECK_EQ(log.count("WARNING"), 0);
    }
    KT_CHECK_EQ(c.first, 1l);
    KT_CHECK_EQ(c.wrote, 4l);
    KT_CHECK_EQ(c.second, 1l);
    KT_CHECK_EQ(c.bad, (long)-EINVAL);
    KT_CHECK_EQ(c.shown, 1l);
    KT_CHECK(reads("/proc/sys/kernel/pid_max", "4096\n"));
    KT_CHECK_EQ(init_pid_ns.pid_max, 4096);
    // Once the child namespace is gone its table is too; the name stays.
    __flush_workqueue(system_percpu_wq);
    KT_CHECK_EQ(listed("/proc/sys/kernel", "pid_max"), 1);
    KT_CHECK(reads("/proc/sys/kernel/pid_max", "4096\n"));

    // The user-count maxima of the caller's user namespace.
    static listing l;
    KT_ASSERT(list_dir("/proc/sys/user", &l) == 0);
    KT_CHECK_STREQ(l.names,
                   ". .. max_cgroup_namespaces max_inotify_instances max_inotify_watches max_ipc_namespaces "
                   "max_mnt_namespaces max_net_namespaces max_pid_namespaces max_time_namespaces "
                   "max_user_namespaces max_uts_namespaces ");
    char init_max[16];
    snprintf(init_max, sizeof(init_max), "%ld\n", init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES]);
    KT_CHECK(reads("/proc/sys/user/max_uts_namespaces", init_max));
    KT_CHECK_EQ(sys_unshare(clone_new_user_ns), 0l);
    KT_CHECK(reads("/proc/sys/user/max_uts_namespaces", "2147483647\n"));
    KT_CHECK_EQ(write_file("/proc/sys/user/max_uts_namespaces", "1"), 1l);
    KT_CHECK_EQ(current_user_ns()->ucount_max[UCOUNT_UTS_NAMESPACES], 1l);
    // One new UTS namespace is within the limit of this namespace, a second
    // is not.
    nsproxy* before = current->nsproxy;
    nsproxy_get(before);
    KT_CHECK_EQ(sys_unshare(clone_new_uts_ns), 0l);
    KT_CHECK_EQ(sys_unshare(clone_new_uts_ns), (long)-ENOSPC);
    nsproxy_switch(current, before);
    back_to_root();
    KT_CHECK(reads("/proc/sys/user/max_uts_namespaces", init_max));

    // Without the resource capability the maxima are only readable.
    cred* weak = prepare_creds();
    weak->euid = weak->fsuid = 1000;
    weak->cap_effective = 0;
    cred_install_new(weak);
    KT_CHECK_EQ(write_file("/proc/sys/user/max_uts_namespaces", "7"), (long)-EACCES);
    KT_CHECK(reads("/proc/sys/user/max_uts_namespaces", init_max));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/pid_max", "4096"), (long)-EACCES);
    back_to_root();
}

extern "C" bool trap_signal_common(int sig, register_frame* regs, int code, unsigned long addr);

KTEST(ns_sysctl, task_limits_and_reports) {
    KT_ASSERT(mount_proc());
    char want[24];
    snprintf(want, sizeof(want), "%d\n", thread_count_limit);
    KT_CHECK(reads("/proc/sys/kernel/threads-max", want));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/threads-max", "0"), (long)-EINVAL);
    KT_CHECK(reads("/proc/sys/kernel/cap_last_cap", "40\n"));
    KT_CHECK(reads("/proc/sys/kernel/ngroups_max", "65536\n"));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/ngroups_max", "1"), (long)-EACCES);

    // Raising the lowest mappable address needs the raw-I/O capability.
    KT_CHECK(reads("/proc/sys/vm/mmap_min_addr", "4096\n"));
    KT_CHECK_EQ(write_file("/proc/sys/vm/mmap_min_addr", "8192"), 4l);
    KT_CHECK_EQ(mmap_min_addr_effective, 8192ul);
    cred* c = prepare_creds();
    c->cap_effective = 0;
    cred_install_new(c);
    KT_CHECK_EQ(write_file("/proc/sys/vm/mmap_min_addr", "0"), (long)-EPERM);
    back_to_root();
    KT_CHECK_EQ(write_file("/proc/sys/vm/mmap_min_addr", "4096"), 4l);
    KT_CHECK_EQ(mmap_min_addr_effective, 4096ul);

    KT_CHECK(reads("/proc/sys/kernel/print-fatal-signals", "0\n"));
    KT_CHECK_EQ(write_file("/proc/sys/kernel/print-fatal-signals", "1"), 1l);
    KT_CHECK_EQ(print_fatal_signals, 1);
    KT_CHECK_EQ(write_file("/proc/sys/kernel/print-fatal-signals", "0"), 1l);

    // A dump mode for changed identities that a relative core pattern
    // cannot honour safely is reported.
    KT_CHECK(reads("/proc/sys/fs/suid_dumpable", "0\n"));
    KT_CHECK_EQ(write_file("/proc/sys/fs/suid_dumpable", "3"), (long)-EINVAL);
    {
        ktest_log::log_watch log;
        KT_CHECK_EQ(write_file("/proc/sys/fs/suid_dumpable", "2"), 1l);
        KT_CHECK_EQ(suid_dumpable, 2);
        KT_CHECK_EQ(log.count("Unsafe core_pattern used with fs.suid_dumpable=2"), 1);
    }
    KT_CHECK_EQ(write_file("/proc/sys/fs/suid_dumpable", "0"), 1l);

    // Unhandled user faults are reported unless "exception-trace" is off.
    KT_CHECK(reads("/proc/sys/debug/exception-trace", "1\n"));
    register_frame r{};
    r.msr = MSR_PR;
    r.nip = 0x1000;
    KT_CHECK_EQ(write_file("/proc/sys/debug/exception-trace", "0"), 1l);
    {
        ktest_log::log_watch log;
        KT_CHECK(trap_signal_common(SIGSEGV, &r, 1, 0x10));
        KT_CHECK_EQ(log.count("segfault"), 0);
    }
    KT_CHECK_EQ(write_file("/proc/sys/debug/exception-trace", "1"), 1l);
}
