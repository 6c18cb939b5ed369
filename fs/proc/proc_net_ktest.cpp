// /proc/net: the namespace's tree seen through /proc/self/net, files that
// hold their namespace while open, and write opens of files that take no
// writes.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>

#include "proc_ktest.h"

// Creates small entries in the initial namespace's tree and reads them by path, so that each open
// runs through the namespace handling and the show routines report which namespace they were
// given. The test then unshares the network namespace, creates the same name in the new tree and
// compares reference counts around an open and a close. It must switch back to the saved namespace
// set before the last checks, which again look in the initial tree. The entries it made are
// removed by the end.
extern "C" long sys_unshare(unsigned long flags);

namespace {
using namespace proc_kt;

int show_ns(seq_file* m, void*) {
    seq_printf(m, "%s\n", m->sf_private == &init_net ? "initial" : "other");
    return 0;
}

// The sequence has one element, the private area itself; any nonzero position ends it.
void* one_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* one_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void one_stop(seq_file*, void*) {}
// Here v is the address of the private area, whose first word is the namespace pointer, hence the
// double indirection.
int one_show(seq_file* m, void* v) {
    seq_printf(m, "%s\n", *(net**)v == &init_net ? "seq initial" : "seq other");
    return 0;
}
const seq_ops one_ops = {one_start, one_stop, one_next, one_show};
}  // namespace

KTEST(proc_net, tree_files_and_references) {
    KT_ASSERT(mount_proc());
    KT_ASSERT(init_net.proc_net && init_net.proc_net_stat);
    static listing l;
    KT_ASSERT(list_dir("/proc/net", &l) == 0);  // the link to self/net
    KT_CHECK_STREQ(l.names, ". .. arp dev pnp raw tcp udp icmp igmp raw6 snmp stat tcp6 udp6 unix icmp6 igmp6 ptype "
                            "route snmp6 packet netlink netstat anycast6 fib_trie if_inet6 ipconfig mcfilter rt_cache "
                            "sockstat dev_mcast dev_snmp6 mcfilter6 protocols rt6_stats sockstat6 ipv6_route "
                            "fib_triestat softnet_stat ip6_flowlabel ");
    proc_dir_entry* single = proc_net_create_single_show("ktsingle", 0, init_net.proc_net, show_ns, nullptr);
    proc_dir_entry* seq = proc_create_net_data("ktseq", 0, init_net.proc_net, &one_ops, sizeof(net*), nullptr);
    KT_ASSERT(single && seq);
    KT_CHECK_EQ(read_file("/proc/self/net/ktsingle"), 8l);
    KT_CHECK_STREQ(text, "initial\n");
    KT_CHECK_EQ(read_file("/proc/net/ktseq"), 12l);
    KT_CHECK_STREQ(text, "seq initial\n");
    // An open file holds its namespace; the initial one is never counted.
    unsigned before = refcount_read(&init_net.count);
    file* f = filp_open("/proc/net/ktseq", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    KT_CHECK_EQ(refcount_read(&init_net.count), before);
    fput(f);
    // The extra reference keeps the home set alive while current points at another one.
    nsproxy* home = current->nsproxy;
    nsproxy_get(home);
    KT_ASSERT(sys_unshare(clone_new_net_ns) == 0);
    net* inner = current->nsproxy->net_ns;
    // The new namespace starts with a tree of its own, so the name has to be created again there.
    KT_ASSERT(proc_create_net_data("ktseq", 0, inner->proc_net, &one_ops, sizeof(net*), nullptr));
    before = refcount_read(&inner->count);
    f = filp_open("/proc/net/ktseq", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    // The one extra count is the reference taken by the open; the close below must return it.
    KT_CHECK_EQ(refcount_read(&inner->count), before + 1);
    fput(f);
    KT_CHECK_EQ(refcount_read(&inner->count), before);
    // Done while the new namespace is still current, because it may go away after the switch.
    remove_proc_entry("ktseq", inner->proc_net);
    nsproxy_switch(current, home);
    // No write routine: a write open is refused.
    f = filp_open("/proc/net/ktseq", O_WRONLY, 0);
    KT_CHECK_EQ(PTR_ERR(f), (long)-EACCES);
    if (!IS_ERR(f)) fput(f);
    // A state too small for the namespace pointer is refused, not overrun.
    KT_ASSERT(proc_create_net_data("ktsmall", 0, init_net.proc_net, &one_ops, 0, nullptr));
    KT_CHECK_EQ(read_file("/proc/net/ktsmall"), (long)-EINVAL);
    remove_proc_entry("ktsmall", init_net.proc_net);
    remove_proc_entry("ktsingle", init_net.proc_net);
    remove_proc_entry("ktseq", init_net.proc_net);
    KT_CHECK_EQ(read_file("/proc/net/ktseq"), (long)-ENOENT);
}
