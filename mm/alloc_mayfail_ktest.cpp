// Namespace set-ups run in a may-fail scope, so under memory pressure any
// of their requests may fail: each request of a network-namespace set-up
// and of a mount-namespace copy is made to fail in turn, and every failed
// (or, where a part may be left out, completed) set-up must be undone
// whole: no warning, and no object of a kmalloc cache left behind.
#include <orvex/alloc_mayfail.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/ktest.h>
#include <orvex/mount.h>
#include <orvex/net_namespace.h>
#include <orvex/ns_common.h>
#include <orvex/nsproxy.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>

#include "slab.h"

namespace {

constexpr unsigned kSizes[] = {8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192};
constexpr unsigned kCaches = sizeof(kSizes) / sizeof(kSizes[0]);

struct cache_census {
    kmem_cache* cache[kCaches];
    long objects[kCaches];
};

void take_census(cache_census* c) {
    for (unsigned i = 0; i < kCaches; i++) {
        c->cache[i] = kmalloc_cache_lookup(kSizes[i], GFP_KERNEL);
        c->objects[i] = c->cache[i] ? (long)kmem_cache_objects_in_use(c->cache[i]) : 0;
    }
}

bool census_back(const cache_census* before, const cache_census* after) {
    for (unsigned i = 0; i < kCaches; i++)
        if (after->objects[i] > before->objects[i] + 2) return false;
    return true;
}

// Dead namespaces go on the "netns" work queue, and the records of one
// batch are freed with the next: two more namespaces that end let the
// walk's last ones go.  (Some records, such as the fragment directories,
// go later still, in batches of their own: the census is waited for.)
void settle() {
    for (int i = 0; i < 2; i++) {
        net* ns = net_ns_for_new_task(clone_new_net_ns, &init_user_ns, &init_net);
        if (!IS_ERR(ns)) put_net(ns);
        msleep(100);
    }
    rcu_barrier();
}

mount_ns* own_mount_ns() { return current->nsproxy->mnt_ns; }

// Makes and drops one namespace of the kind.
void make_and_drop(bool network) {
    if (network) {
        net* ns = net_ns_for_new_task(clone_new_net_ns, &init_user_ns, &init_net);
        if (!IS_ERR(ns)) put_net(ns);
    } else {
        mount_ns* ns = mount_ns_copy(clone_new_mount_ns, own_mount_ns(), &init_user_ns, nullptr);
        if (!IS_ERR(ns)) mount_ns_put(ns);
        // The last references of the mounts are dropped as on a return
        // to user mode.
        task_work_run_all();
    }
}

// Fails request 1, 2, ... of the set-up until one runs without reaching
// the armed request; the number of requests walked.
unsigned walk_failures(bool network) {
    unsigned n = 1;
    for (; n < 4000; n++) {
        alloc_mayfail_fail_nth(n);
        make_and_drop(network);
        bool reached = alloc_mayfail_nth_left() == 0;
        alloc_mayfail_fail_nth(0);
        rcu_barrier();
        if (!reached) break;
    }
    return n;
}

}  // namespace

KTEST(alloc_mayfail, every_failed_request_of_a_namespace_setup_is_undone) {
    static const char* const kinds[] = {"network namespace", "mount namespace"};
    for (int k = 0; k < 2; k++) {
        bool network = k == 0;
        make_and_drop(network);  // the kind's one-time records
        settle();
        static cache_census before, after;
        take_census(&before);
        ktest_log_text faults[] = {{"WARNING"}, {"BUG"}, {"leaking"}, {"never was registered"}};
        ktest_log_watch(faults, sizeof(faults) / sizeof(faults[0]));
        unsigned walked = walk_failures(network);
        settle();
        take_census(&after);
        for (int waited = 0; waited < 40 && !census_back(&before, &after); waited++) {
            msleep(100);
            rcu_barrier();
            take_census(&after);
        }
        ktest_log_unwatch();
        pr_info("# %s: %u requests failed in turn\n", kinds[k], walked - 1);
        KT_CHECK(walked > (network ? 100u : 3u));
        for (auto& f : faults) {
            if (f.seen) pr_info("# %s: the kernel logged \"%s\" %u times\n", kinds[k], f.text, f.seen);
            KT_CHECK_EQ(f.seen, 0u);
        }
        for (unsigned i = 0; i < kCaches; i++) {
            if (!before.cache[i] || (i && before.cache[i] == before.cache[i - 1])) continue;
            long grown = after.objects[i] - before.objects[i];
            if (grown > 2) pr_info("# %s: kmalloc of %u bytes kept %ld more objects\n", kinds[k], kSizes[i], grown);
            KT_CHECK(grown <= 2);
        }
    }
}
