// Device links: a consumer waits for its supplier's driver, binds when it
// arrives, is unbound first when the supplier goes; refused requests and
// the link's sysfs view.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Drives the device links through real registrations on a small private bus and checks status,
// bind order, reference counts and sysfs text. Counters bumped by the probe, remove and sync hooks
// show what the core called and how often. Both tests build on link_fixture, which sets up the bus
// and two devices and resets the counters; the tests register and unregister the devices
// themselves.
bus_type link_bus = {.name = "ktlinkbus"};
int supplier_probes, consumer_probes, consumer_removes, syncs;

// Matches on the start of the name, so driver "ktsup" takes device "ktsup0".
int match_prefix(device* dev, const dev_driver* drv) {
    return !strncmp(dev_name(dev), drv->name, strlen(drv->name));
}
int supplier_probe(device*) { return ++supplier_probes, 0; }
int consumer_probe(device*) { return ++consumer_probes, 0; }
void consumer_remove(device*) { consumer_removes++; }
void supplier_sync(device*) { syncs++; }
// The devices live inside the fixture or on the stack, so there is nothing to free.
void no_release(device*) {}

// Devices must be unregistered before the fixture goes out of scope, as its destructor only waits
// for link removal and drops the bus.
struct link_fixture {
    device sup{}, con{};
    link_fixture() {
        link_bus.match = match_prefix;
        bus_register(&link_bus);
        sup.bus = con.bus = &link_bus;
        sup.init_name = "ktsup0";
        con.init_name = "ktcon0";
        sup.release = con.release = no_release;
        supplier_probes = consumer_probes = consumer_removes = syncs = 0;
    }
    ~link_fixture() {
        // Link records hold references to sup and con until their removal work has run, and both
        // devices vanish with this object.
        device_link_wait_removal();
        bus_unregister(&link_bus);
    }
};

char buf[256];

}  // namespace

// The consumer's probe knows nothing of the supplier: the link alone
// holds it back until the supplier's driver binds.
KTEST(device_links, consumer_defers_until_supplier_binds) {
    KT_ASSERT(ktest_mount_sysfs());
    link_fixture f;
    dev_driver sdrv = {.name = "ktsup", .bus = &link_bus, .probe = supplier_probe, .sync_state = supplier_sync};
    dev_driver cdrv = {.name = "ktcon", .bus = &link_bus, .probe = consumer_probe, .remove = consumer_remove};
    KT_ASSERT(device_register(&f.sup) == 0);
    KT_ASSERT(device_register(&f.con) == 0);
    // Flags of 0 ask for a managed link; with no driver on the supplier it starts dormant.
    dev_link* link = device_link_add(&f.con, &f.sup, 0);
    KT_ASSERT(link != nullptr);
    KT_CHECK_EQ(link->status, (int)LINK_DORMANT);
    KT_CHECK(device_link_add(&f.con, &f.sup, 0) == link);
    // The consumer's driver comes first on purpose, so that the link has a probe to hold back.
    KT_ASSERT(driver_register(&cdrv) == 0);
    probe_wait_idle();
    KT_CHECK(!f.con.driver);
    // The deferral comes before the driver's probe is called, not out of it.
    KT_CHECK_EQ(consumer_probes, 0);
    KT_CHECK_STREQ(deferred_reason(&f.con), "ktlinkbus: supplier ktsup0 not ready\n");

    // Seven letters and the newline make the 8 bytes.
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/devlink/ktlinkbus:ktsup0--ktlinkbus:ktcon0/status", buf, sizeof(buf)),
                8l);
    KT_CHECK_STREQ(buf, "dormant\n");
    // The names are crossed: the supplier's directory holds "consumer:..." and the consumer's
    // holds "supplier:...", both leading to the link device.
    static const struct {
        const char* path;
        const char* text;
    } links[] = {
        {"/sys/devices/ktsup0/consumer:ktlinkbus:ktcon0", "../virtual/devlink/ktlinkbus:ktsup0--ktlinkbus:ktcon0"},
        {"/sys/devices/ktcon0/supplier:ktlinkbus:ktsup0", "../virtual/devlink/ktlinkbus:ktsup0--ktlinkbus:ktcon0"},
        {"/sys/devices/virtual/devlink/ktlinkbus:ktsup0--ktlinkbus:ktcon0/supplier", "../../../ktsup0"},
        {"/sys/devices/virtual/devlink/ktlinkbus:ktsup0--ktlinkbus:ktcon0/consumer", "../../../ktcon0"},
    };
    for (const auto& l : links) {
        int n = ktest_sysfs_readlink(l.path, buf, sizeof(buf));
        KT_CHECK(n > 0 && !strcmp(buf, l.text));
    }

    // The supplier's driver arrives: both bind, the link is active and the
    // supplier, whose only consumer is bound, gets its sync-state once.
    KT_ASSERT(driver_register(&sdrv) == 0);
    probe_wait_idle();
    KT_CHECK(f.sup.driver == &sdrv);
    KT_CHECK(f.con.driver == &cdrv);
    KT_CHECK_EQ(consumer_probes, 1);
    KT_CHECK_EQ(link->status, (int)LINK_ACTIVE);
    // At the supplier's own bind the link was merely available, which held the sync-state back;
    // the consumer's bind made it active and released it.
    KT_CHECK_EQ(syncs, 1);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/devlink/ktlinkbus:ktsup0--ktlinkbus:ktcon0/status", buf, sizeof(buf)),
                7l);
    KT_CHECK_STREQ(buf, "active\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/devlink/ktlinkbus:ktsup0--ktlinkbus:ktcon0/auto_remove_on", buf,
                                 sizeof(buf)),
                6l);
    KT_CHECK_STREQ(buf, "never\n");

    // Unbinding the supplier unbinds its consumer first.
    device_release_driver_with_parent(&f.sup);
    KT_CHECK(!f.sup.driver && !f.con.driver);
    KT_CHECK_EQ(consumer_removes, 1);
    // The link passes through SUPPLIER_UNBIND while the consumer is released, and links_on_unbound
    // then sets it dormant, ready for another bind.
    KT_CHECK_EQ(link->status, (int)LINK_DORMANT);

    // Deleting the consumer takes the link with it.
    device_unregister(&f.con);
    // The link was deleted along with the consumer, so link must not be read any more; the
    // supplier's symlink shows that it is gone.
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/devices/ktsup0/consumer:ktlinkbus:ktcon0", buf, sizeof(buf)),
                -ENOENT);
    device_unregister(&f.sup);
    driver_unregister(&cdrv);
    driver_unregister(&sdrv);
}

KTEST(device_links, refused_and_stateless_requests) {
    KT_ASSERT(ktest_mount_sysfs());
    link_fixture f;
    device child{};
    child.init_name = "ktsup0child";
    child.parent = &f.sup;
    child.release = no_release;
    KT_ASSERT(device_register(&f.sup) == 0);
    KT_ASSERT(device_register(&f.con) == 0);
    KT_ASSERT(device_register(&child) == 0);
    // One bad request per row: a flag callers may not set, stateless with auto-removal, autoprobe
    // with auto-removal, sync-state-only with runtime PM, and an unknown bit.
    static const struct {
        u32 flags;
    } refused[] = {
        {LINK_F_MANAGED},
        {LINK_F_STATELESS | LINK_F_AUTOREMOVE_CONSUMER},
        {LINK_F_AUTOPROBE_CONSUMER | LINK_F_AUTOREMOVE_SUPPLIER},
        {LINK_F_SYNC_STATE_ONLY | LINK_F_PM_RUNTIME},
        {0x400},
    };
    // The pair itself is valid, as the later request with flags 0 shows, so the flags alone cause
    // the refusal.
    for (const auto& r : refused) KT_CHECK(!device_link_add(&f.con, &f.sup, r.flags));
    KT_CHECK(!device_link_add(&f.sup, &f.sup, 0));
    // A supplier cannot depend on its own descendant.
    KT_CHECK(!device_link_add(&f.sup, &child, 0));
    dev_link* link = device_link_add(&f.con, &f.sup, 0);
    KT_ASSERT(link != nullptr);
    // The reverse direction would close a cycle.
    KT_CHECK(!device_link_add(&f.sup, &f.con, 0));
    KT_CHECK(device_link_add(&f.con, &f.sup, LINK_F_STATELESS) == link);
    KT_CHECK(link->flags & LINK_F_STATELESS);
    // One reference for the managed use and one for the stateless request.
    KT_CHECK_EQ(refcount_read(&link->refs), 2u);
    device_link_del(link);
    // Only the stateless reference went; the managed one keeps the link.
    KT_CHECK_EQ(refcount_read(&link->refs), 1u);

    // The child has neither bus nor class, which leaves the part before its name empty in the
    // paths below.
    dev_link* loose = device_link_add(&child, &f.con, LINK_F_STATELESS);
    KT_ASSERT(loose != nullptr);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/devlink/ktlinkbus:ktcon0--:ktsup0child/status", buf, sizeof(buf)),
                12l);
    KT_CHECK_STREQ(buf, "not tracked\n");
    // This was the sole reference, so the link leaves sysfs at once, and the read below finds no
    // file.
    device_link_del(loose);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/devlink/ktlinkbus:ktcon0--:ktsup0child/status", buf, sizeof(buf)),
                -ENOENT);
    // The child goes before its parent; the managed link is deleted when its consumer is
    // unregistered.
    device_unregister(&child);
    device_unregister(&f.con);
    device_unregister(&f.sup);
}
