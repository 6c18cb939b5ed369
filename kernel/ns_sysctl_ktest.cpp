// The sysctls of the task and namespace records: the system names of the
// caller's UTS namespace, the memory-file exec policy, the reboot-key
// process.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/utsname.h>

#include "../fs/proc/proc_ktest.h"
#include "../tests/ktest/user_program.h"

extern "C" {
long sys_unshare(unsigned long flags);
long sys_set_host_name(const char*, int);
}

namespace {
using namespace proc_kt;

long write_file(const char* name, const char* value) {
    file* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_write(f, value, strlen(value), &pos);
    fput(f);
    return n;
}

bool reads(const char* name, const char* want) { return read_file(name) >= 0 && !strcmp(text, want); }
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
    KT_CHECK_EQ(sys_set_host_name((const char*)ktest_user::map_data_for_kernel(), 3), 0l);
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
