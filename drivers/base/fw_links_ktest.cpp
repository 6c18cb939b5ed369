// Firmware links: a consumer made from the tree waits for suppliers that
// have no device yet and binds once they appear; a dependency cycle is
// broken once.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/platform_device.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "../of/of_fixture_ktest.h"

namespace {

// Makes platform devices from fixture tree nodes in a chosen order and watches when the shared
// driver binds to them. Probes and retries run asynchronously, so the tests wait for idle or poll
// before checking. Each test drops its devices, unregisters its driver, waits for link removal and
// purges the links left on the nodes, as later tests use the same paths and node names.
int fwl_probes;
int fwl_probe(platform_dev*) { return ++fwl_probes, 0; }
// Entries match by node name alone; the empty one ends the table.
const of_match_entry fwl_ids[] = {
    {"consumer", "", "", nullptr}, {"clk-b", "", "", nullptr}, {"regulator", "", "", nullptr},
    {"a", "", "", nullptr},        {"b", "", "", nullptr},     {},
};
platform_drv fwl_drv = {.probe = fwl_probe, .driver = {.name = "kt-fwl", .of_match_table = fwl_ids}};

platform_dev* make(const char* path) { return of_platform_make_device(of_node_by_path(path), nullptr, nullptr); }

// Deferred devices are retried by a work item after each bind.
bool bound_soon(platform_dev* pdev) {
    // Polls for at least 200 ms in total before giving up; a device already bound returns at once.
    for (int i = 0; i < 200 && !pdev->dev.driver; i++) msleep(1);
    return pdev->dev.driver != nullptr;
}

void drop(platform_dev* pdev) {
    if (pdev) of_platform_destroy_one(&pdev->dev, nullptr);
}

}  // namespace

KTEST(fw_links, consumer_waits_for_suppliers_made_later) {
    KT_ASSERT(ktest_mount_sysfs());
    fixture f;
    KT_ASSERT(f.unflatten());
    fwl_probes = 0;
    KT_ASSERT(platform_driver_register(&fwl_drv) == 0);
    platform_dev* con = make("/sup/consumer");
    KT_ASSERT(con);
    // Lets pending probes finish, so the missing driver below means deferral and not a probe that
    // has yet to run.
    probe_wait_idle();
    KT_CHECK(!con->dev.driver);
    const char* why = deferred_reason(&con->dev);
    // The reason names the regulator although the clock is missing too, because the check reports
    // the first blocking link in the list.
    KT_CHECK(why && !strcmp(why, "platform: wait for supplier /sup/regulator\n"));
    char buf[256], path[160];
    snprintf(path, sizeof(path), "/sys/devices/platform/%s/waiting_for_supplier", dev_name(&con->dev));
    // Two bytes are the digit and its newline.
    KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof(buf)), 2l);
    KT_CHECK_STREQ(buf, "1\n");

    platform_dev* clk = make("/sup/clk-b");
    KT_ASSERT(clk && bound_soon(clk));
    // The clock's link became a device link; the regulator's still waits.
    KT_CHECK(!con->dev.driver);
    KT_CHECK(!list_empty(&con->dev.links.suppliers));
    platform_dev* reg = make("/sup/regulator");
    KT_ASSERT(reg);
    // The regulator has to bind first; its binding is what sets off the retry of the consumer.
    KT_CHECK(bound_soon(reg) && bound_soon(con));
    KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof(buf)), 2l);
    KT_CHECK_STREQ(buf, "0\n");
    int links = 0;
    dev_link* l;
    list_for_each_entry(l, &con->dev.links.suppliers, c_node) {
        links++;
        KT_CHECK(l->flags & LINK_F_INFERRED);
        // A link is active once both of its ends are bound, which holds for the clock and the
        // regulator here.
        KT_CHECK(l->status == LINK_ACTIVE);
    }
    KT_CHECK_EQ(links, 2);
    // One probe per device: the deferred attempts on the consumer were stopped before reaching the
    // driver's probe function.
    KT_CHECK_EQ(fwl_probes, 3);
    // The consumer goes before its suppliers, so neither supplier is removed from under a bound
    // consumer.
    drop(con);
    drop(reg);
    drop(clk);
    platform_driver_unregister(&fwl_drv);
    device_link_wait_removal();
    for (of_node* np = of_root_node; np; np = of_next_node_in_tree(np)) fwnode_links_purge(&np->fwnode);
}

KTEST(fw_links, cycle_fixed_once_and_not_ordering_probes) {
    fixture f;
    KT_ASSERT(f.unflatten());
    fwl_probes = 0;
    KT_ASSERT(platform_driver_register(&fwl_drv) == 0);
    ktest_log_text texts[] = {{"Fixed dependency cycle(s)", 0}};
    ktest_log_watch(texts, 1);
    platform_dev* a = make("/cyc/a");
    platform_dev* b = make("/cyc/b");
    KT_ASSERT(a && b);
    // Each of the two nodes depends on the other, so without the cycle handling neither would ever
    // bind.
    KT_CHECK(bound_soon(a) && bound_soon(b));
    ktest_log_unwatch();
    // The cycle is seen when b appears. The scan marks both directions, so the later attempt on
    // the opposite link skips the scan and its message.
    KT_CHECK_EQ(texts[0].seen, 1u);
    dev_link* l;
    list_for_each_entry(l, &a->dev.links.consumers, s_node) KT_CHECK(l->flags & LINK_F_CYCLE);
    list_for_each_entry(l, &a->dev.links.suppliers, c_node) KT_CHECK(l->flags & LINK_F_CYCLE);
    drop(b);
    drop(a);
    platform_driver_unregister(&fwl_drv);
    device_link_wait_removal();
    for (of_node* np = of_root_node; np; np = of_next_node_in_tree(np)) fwnode_links_purge(&np->fwnode);
}

#include "base.h"

// "permissive" never holds a probe back and shows no waiting file; "off"
// makes no links at all.
KTEST(fw_links, permissive_and_off_modes) {
    KT_ASSERT(ktest_mount_sysfs());
    u32 saved = fw_links_mode;
    KT_ASSERT(platform_driver_register(&fwl_drv) == 0);
    // The first value is the exact combination that permissive mode is recognised by, the second
    // means off.
    const u32 modes[] = {LINK_F_INFERRED | LINK_F_SYNC_STATE_ONLY, 0};
    for (u32 mode : modes) {
        fixture f;
        KT_ASSERT(f.unflatten());
        // Set before the device is made, because adding a device is when the mode decides about
        // parsing and links.
        fw_links_mode = mode;
        platform_dev* con = make("/sup/consumer");
        KT_ASSERT(con);
        KT_CHECK(bound_soon(con));
        char buf[256], path[160];
        snprintf(path, sizeof(path), "/sys/devices/platform/%s/waiting_for_supplier", dev_name(&con->dev));
        // The file is absent, not merely "0", since fw_links_shown is false in both modes.
        KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof(buf)), (long)-ENOENT);
        platform_dev* clk = make("/sup/clk-b");
        KT_ASSERT(clk && bound_soon(clk));
        // A consumer already bound takes no sync-state-only link.
        KT_CHECK(list_empty(&con->dev.links.suppliers));
        drop(con);
        drop(clk);
        device_link_wait_removal();
        for (of_node* np = of_root_node; np; np = of_next_node_in_tree(np)) fwnode_links_purge(&np->fwnode);
    }
    // The mode is a global shared with the rest of the system, so the saved value goes back once
    // both rounds are done.
    fw_links_mode = saved;
    platform_driver_unregister(&fwl_drv);
}

namespace {
// A hard error, not a deferral code, so a device found on the deferred list cannot owe that to the
// driver's own answer.
int fwl_failing_probe(platform_dev*) { return -EIO; }
const of_match_entry fwl_failing_ids[] = {{"consumer", "", "", nullptr}, {}};
platform_drv fwl_failing_drv = {.probe = fwl_failing_probe,
                                .driver = {.name = "kt-fwl-fail", .of_match_table = fwl_failing_ids}};
}  // namespace

// A consumer whose missing supplier is only wanted on a best-effort basis
// is probed anyway; when that probe fails, it is deferred (tried again
// once more is bound), not given up.
KTEST(fw_links, best_effort_failure_is_deferred) {
    KT_ASSERT(ktest_mount_sysfs());
    fixture f;
    KT_ASSERT(f.unflatten());
    of_node* np = of_node_by_path("/sup/consumer");
    KT_ASSERT(np);
    // Must be set before the device is made, as fw_links_probe_check reads it when the probe is
    // attempted. No supplier is created in this test, so the consumer's links stay unmet
    // throughout.
    np->fwnode.flags |= FWNODE_FLAG_BEST_EFFORT;
    KT_ASSERT(platform_driver_register(&fwl_failing_drv) == 0);
    platform_dev* con = make("/sup/consumer");
    KT_ASSERT(con);
    probe_wait_idle();
    KT_CHECK(!con->dev.driver);
    // Shows that the driver's -EIO was turned into a deferral because a supplier was still
    // missing.
    KT_CHECK(!list_empty(&con->dev.p->deferred_probe));
    drop(con);
    platform_driver_unregister(&fwl_failing_drv);
    np->fwnode.flags &= ~FWNODE_FLAG_BEST_EFFORT;
    device_link_wait_removal();
    for (of_node* n = of_root_node; n; n = of_next_node_in_tree(n)) fwnode_links_purge(&n->fwnode);
}
