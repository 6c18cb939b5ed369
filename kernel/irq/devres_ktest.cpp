// Device-managed handlers and the /proc/irq tree of lines and handlers.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

#include "../../fs/proc/proc_ktest.h"

// Tests managed handlers and the /proc/irq directories against real lines mapped in the domain
// declared here. Each test maps its own hardware number, installs the trivial claim handler and
// checks both the descriptor's action chain and the files visible under /proc. The first test
// relies on named_device going out of scope to release its handlers, and the second frees its
// shared handlers by hand.
extern "C" irq_domain* hlwd_pic_domain();

namespace {
irqreturn_t claim(int, void*) { return IRQ_CLAIMED; }

// /proc/irq/<irq>/<name>, or the line's directory without a name.
const char* irq_path(unsigned int irq, const char* name = nullptr) {
    // One static buffer serves all calls, so a returned path is valid until the next call
    // overwrites it.
    static char p[96];
    if (name)
        snprintf(p, sizeof(p), "/proc/irq/%u/%s", irq, name);
    else
        snprintf(p, sizeof(p), "/proc/irq/%u", irq);
    return p;
}

bool exists(const char* p) {
    path found;
    // kern_path returns zero on success and then holds a reference, which path_put must drop.
    if (kern_path(p, PW_FOLLOW, &found)) return false;
    path_put(&found);
    return true;
}

struct named_device {
    device dev{};
    named_device(const char* name) {
        device_initialize(&dev);
        dev_set_name(&dev, "%s", name);
    }
    ~named_device() {
        // Managed handlers go first, while the device name they may have been registered under
        // still exists.
        devres_drain_device(&dev);
        kfree_const(dev.kobj.name);
    }
};
}  // namespace

KTEST(irq_devres, handlers_go_with_the_device) {
    KT_ASSERT(proc_kt::mount_proc());
    unsigned int v = irq_create_mapping(hlwd_pic_domain(), 25);
    KT_ASSERT(v);
    irq_desc* d = irq_desc_lookup(v);
    // The addresses of these variables serve as distinct cookies; their values are not used.
    static int a, b;
    ktest_log_text seen[] = {{"request_irq(", 0}};
    {
        named_device owner("kt-irqdev");
        // No name given: the device's own.
        KT_ASSERT(devm_request_threaded_irq(&owner.dev, v, claim, nullptr, 0, nullptr, &a) == 0);
        KT_CHECK_STREQ(d->action->name, "kt-irqdev");
        KT_CHECK(exists(irq_path(v, "kt-irqdev")));
        KT_CHECK(proc_kt::reads(irq_path(v, "spurious"), "count 0\nunhandled 0\nlast_unhandled 0 ms\n"));
        // A refused request is reported through the probe-error report and
        // leaves no record behind.
        ktest_log_watch(seen, 1);
        // The first handler was requested without IRQ_REQ_SHARED, so a second one on the same line
        // is refused.
        KT_CHECK_EQ(devm_request_threaded_irq(&owner.dev, v, claim, nullptr, 0, "second", &b), -EBUSY);
        KT_CHECK_EQ(devm_irq_request_any_context(&owner.dev, IRQ_NOTCONNECTED, claim, 0, "nc", &b), -ENOTCONN);
        ktest_log_unwatch();
        // Each of the two refusals logs one message containing the watched text, which makes 2.
        KT_CHECK_EQ(seen[0].seen, 2u);
    }
    // The inner scope has ended, so the destructor of owner has already drained the handler.
    KT_CHECK(d->action == nullptr);
    KT_CHECK(!exists(irq_path(v, "kt-irqdev")));
    KT_CHECK(exists(irq_path(v)));  // the line's directory stays with its descriptor
    // Freed at once on request.
    named_device owner("kt-irqdev2");
    KT_ASSERT(devm_irq_request_any_context(&owner.dev, v, claim, 0, "any", &a) == 0);
    devm_irq_free(&owner.dev, v, &a);
    KT_CHECK(d->action == nullptr);
    // devm_irq_free removed the record along with the handler, so nothing is left to drain.
    KT_CHECK_EQ(devres_drain_device(&owner.dev), 0);
}

KTEST(irq_proc, handler_directories) {
    KT_ASSERT(proc_kt::mount_proc());
    unsigned int v = irq_create_mapping(hlwd_pic_domain(), 26);
    KT_ASSERT(v);
    static int a, b, c;
    irq_trigger_record(irq_data_of_irq(v), IRQ_TYPE_LEVEL_HIGH);
    KT_ASSERT(request_irq(v, claim, IRQ_REQ_SHARED, "twin", &a) == 0);
    KT_ASSERT(request_irq(v, claim, IRQ_REQ_SHARED, "twin", &b) == 0);
    KT_ASSERT(request_irq(v, claim, IRQ_REQ_SHARED, "other", &c) == 0);
    irq_desc* d = irq_desc_lookup(v);
    // Two handlers of one name share the first one's directory.
    KT_CHECK(d->action->proc_dir != nullptr);
    // The second "twin" has no directory of its own.
    KT_CHECK(d->action->next->proc_dir == nullptr);
    KT_CHECK(exists(irq_path(v, "twin")));
    KT_CHECK(exists(irq_path(v, "other")));
    proc_kt::listing l;
    KT_ASSERT(proc_kt::list_dir(irq_path(v), &l) == 0);
    KT_CHECK(strstr(l.names, "spurious ") && strstr(l.names, "twin ") && strstr(l.names, "other "));
    KT_CHECK_EQ(proc_kt::list_dir("/proc/irq", &l), 0);
    // Names in the listing end in a space, so number 26, for example, is searched for as "26 ".
    char want[16];
    snprintf(want, sizeof(want), "%u ", v);
    KT_CHECK(strstr(l.names, want) != nullptr);
    free_irq(v, &c);
    KT_CHECK(!exists(irq_path(v, "other")));
    free_irq(v, &b);
    // The directory check comes after both "twin" handlers are gone, since they share the entry.
    free_irq(v, &a);
    KT_CHECK(!exists(irq_path(v, "twin")));
}
