// The queue objects of a device follow its real queue counts: shrinking
// removes the highest ones, growing adds them back.
#include <orvex/delay.h>
#include <orvex/interrupt.h>
#include <orvex/kstrtox.h>
#include <orvex/kthread.h>
#include <orvex/kernfs.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/nsproxy.h>
#include <orvex/rtnetlink.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uidgid.h>
#include <orvex/user_namespace.h>

#include "dev_internal.h"
#include "ktest_netdev.h"
#include "../../fs/sysfs/sysfs_ktest.h"

namespace {

// Which of "rx-0".."rx-3" (or "tx-") are in the device's queues directory.
unsigned present(net_device* dev, const char* kind) {
    kernfs_node* queues = kernfs_lookup_child_ref(dev->dev.kobj.sd, "queues", nullptr);
    if (!queues) return 0xff;
    unsigned mask = 0;
    for (int i = 0; i < 4; i++) {
        char name[8];
        snprintf(name, sizeof(name), "%s-%d", kind, i);
        if (kernfs_node* kn = kernfs_lookup_child_ref(queues, name, dev_net(dev))) {
            mask |= 1u << i;
            kernfs_put(kn);
        }
    }
    kernfs_put(queues);
    return mask;
}

}  // namespace

KTEST(net_sysfs, queue_objects_follow_the_real_counts) {
    net_device* dev = alloc_etherdev_mqs(0, 4, 3);
    KT_ASSERT(dev);
    dev->ops = &ktest_netdev::drop_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    KT_CHECK_EQ(present(dev, "tx"), 0xfu);
    KT_CHECK_EQ(present(dev, "rx"), 0x7u);
    rtnl_lock();
    KT_CHECK_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
    KT_CHECK_EQ(present(dev, "tx"), 0x3u);
    KT_CHECK_EQ(netif_set_real_num_tx_queues(dev, 3), 0);
    KT_CHECK_EQ(present(dev, "tx"), 0x7u);
    KT_CHECK_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
    KT_CHECK_EQ(present(dev, "rx"), 0x1u);
    KT_CHECK_EQ(netif_set_real_num_rx_queues(dev, 4), -EINVAL);  // beyond the queues there are
    KT_CHECK_EQ(present(dev, "rx"), 0x1u);
    rtnl_unlock();
    unregister_netdev(dev);
}

// A device moving to a namespace of another owner takes its whole
// directory along: the device's files, its queues and their files.
KTEST(net_sysfs, objects_change_owner_with_the_namespace) {
    net_device* dev = ktest_netdev::make();
    KT_ASSERT(dev);
    static user_namespace owned;
    owned.uid_map.extent[0] = {0, 1000, 1};
    owned.uid_map.extent_count = 1;
    owned.gid_map.extent[0] = {0, 1001, 1};
    owned.gid_map.extent_count = 1;
    static net other;
    other.owner_ns = &owned;
    kernfs_node* dir = dev->dev.kobj.sd;
    kernfs_node* mtu = kernfs_lookup_child_ref(dir, "mtu", nullptr);
    kernfs_node* queues = kernfs_lookup_child_ref(dir, "queues", nullptr);
    KT_ASSERT(mtu && queues);
    kernfs_node* tx0 = kernfs_lookup_child_ref(queues, "tx-0", &init_net);
    KT_ASSERT(tx0);
    kernfs_node* nodes[] = {dir, mtu, queues, tx0};
    KT_CHECK_EQ(netdev_sysfs_change_owner(dev, &init_net, &init_net), 0);  // same owner: untouched
    KT_CHECK(!dir->iattr || dir->iattr->ia_uid == GLOBAL_ROOT_UID);
    KT_CHECK_EQ(netdev_sysfs_change_owner(dev, &init_net, &other), 0);
    for (kernfs_node* kn : nodes) {
        KT_ASSERT(kn->iattr);
        KT_CHECK_EQ((u32)kn->iattr->ia_uid, 1000u);
        KT_CHECK_EQ((u32)kn->iattr->ia_gid, 1001u);
    }
    KT_CHECK_EQ(netdev_sysfs_change_owner(dev, &other, &init_net), 0);
    KT_CHECK_EQ((u32)tx0->iattr->ia_uid, 0u);
    kernfs_put(tx0);
    kernfs_put(queues);
    kernfs_put(mtu);
    unregister_netdev(dev);
}

extern "C" long sys_unshare(unsigned long flags);

// Queue directories carry their device's namespace as tag, also after the
// device moved to another namespace and back.
KTEST(net_sysfs, queue_objects_carry_the_namespace_of_their_device) {
    net_device* dev = ktest_netdev::make();
    KT_ASSERT(dev);
    nsproxy* home = current->nsproxy;
    nsproxy_get(home);
    KT_ASSERT(sys_unshare(clone_new_net_ns) == 0);
    net* inner = current->nsproxy->net_ns;
    kernfs_node* queues = kernfs_lookup_child_ref(dev->dev.kobj.sd, "queues", nullptr);
    KT_ASSERT(queues);
    auto seen = [queues](const net* ns) {
        kernfs_node* rx = kernfs_lookup_child_ref(queues, "rx-0", ns);
        kernfs_node* tx = kernfs_lookup_child_ref(queues, "tx-0", ns);
        bool both = rx && tx;
        if (rx) kernfs_put(rx);
        if (tx) kernfs_put(tx);
        return both;
    };
    KT_CHECK(seen(&init_net) && !seen(inner));
    rtnl_lock();
    int err = dev_change_net_namespace(dev, inner, "kt%d");
    rtnl_unlock();
    KT_CHECK_EQ(err, 0);
    KT_CHECK(seen(inner) && !seen(&init_net));
    rtnl_lock();
    err = dev_change_net_namespace(dev, &init_net, "kt%d");
    rtnl_unlock();
    KT_CHECK_EQ(err, 0);
    KT_CHECK(seen(&init_net) && !seen(inner));
    kernfs_put(queues);
    nsproxy_switch(current, home);
    unregister_netdev(dev);
}

// A device that queues through a discipline has "byte_queue_limits" in
// each transmit queue (lo, lockless and queue-less, has none): the limits
// read back and take "max" or a number up to 0x70000000, hold times and
// stall thresholds are milliseconds (thresholds 0 or 4-64), and any write
// of stall_max resets it.
KTEST(net_sysfs, transmit_queues_show_their_byte_queue_limits) {
    KT_ASSERT(ktest_mount_sysfs());
    net_device* dev = alloc_etherdev_mqs(0, 2, 1);
    KT_ASSERT(dev);
    dev->ops = &ktest_netdev::drop_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    char path[96], buf[256];
    auto at = [&](const char* file) {
        snprintf(path, sizeof(path), "/sys/class/net/%s/queues/tx-1/byte_queue_limits/%s", dev->name, file);
        return path;
    };
    const struct {
        const char* file;
        const char* value;
    } fresh[] = {{"limit", "0\n"},      {"limit_max", "1879048192\n"}, {"limit_min", "0\n"}, {"hold_time", "1000\n"},
                 {"inflight", "0\n"},   {"stall_thrs", "0\n"},         {"stall_cnt", "0\n"}, {"stall_max", "0\n"}};
    for (const auto& f : fresh) {
        long n = ktest_sysfs_read(at(f.file), buf, sizeof(buf));
        KT_CHECK_EQ(n, (long)strlen(f.value));
        if (n > 0) KT_CHECK_STREQ(buf, f.value);
    }
    const struct {
        const char* file;
        const char* write;
        long result;
        const char* after;
    } writes[] = {
        {"limit_max", "4000", 4, "4000\n"},
        {"limit_max", "max\n", 4, "1879048192\n"},
        {"limit_max", "1879048193", -EINVAL, "1879048192\n"},
        {"limit_min", "1500", 4, "1500\n"},
        {"limit", "max", 3, "1879048192\n"},
        {"limit", "12x", -EINVAL, "1879048192\n"},
        {"hold_time", "250", 3, "250\n"},
        {"stall_thrs", "3", -ERANGE, "0\n"},
        {"stall_thrs", "65", -ERANGE, "0\n"},
        {"stall_thrs", "10", 2, "10\n"},
        {"stall_thrs", "0", 1, "0\n"},
    };
    for (const auto& w : writes) {
        KT_CHECK_EQ(ktest_sysfs_write(at(w.file), w.write, strlen(w.write)), w.result);
        long n = ktest_sysfs_read(at(w.file), buf, sizeof(buf));
        KT_CHECK(n > 0);
        if (n > 0) KT_CHECK_STREQ(buf, w.after);
    }
    netdev_get_tx_queue(dev, 1)->limits.stall_max = 5;
    KT_CHECK_EQ(ktest_sysfs_write(at("stall_max"), "9", 1), 1l);
    KT_CHECK_EQ(netdev_get_tx_queue(dev, 1)->limits.stall_max, 0);
    KT_CHECK(ktest_sysfs_read("/sys/class/net/lo/queues/tx-0/tx_timeout", buf, sizeof(buf)) > 0);
    KT_CHECK(ktest_sysfs_read("/sys/class/net/lo/queues/tx-0/byte_queue_limits/limit", buf, sizeof(buf)) < 0);
    unregister_netdev(dev);
}

namespace {

// Whether the driver was told more frames follow, one entry per frame.
char more_flags[8];
int frames_sent;
int record_more_xmit(skbuff* skb, net_device*) {
    if (frames_sent < (int)sizeof(more_flags) - 1) more_flags[frames_sent++] = softnet_data.xmit_more ? '1' : '0';
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table record_more_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = record_more_xmit;
    return t;
}();

}  // namespace

// The discipline's bulk dequeue spends the byte budget of the queue's
// limits: with the queue stopped, five 60-byte frames wait (the first,
// finding the discipline empty, went to the driver directly and was
// requeued, so it goes alone); on wake-up a batch takes frames while the
// adjusted limit minus the bytes taken stays above 0, so a limit written
// through sysfs decides the batches.
KTEST(net_sysfs, the_limit_written_to_sysfs_is_the_bulk_dequeue_budget) {
    KT_ASSERT(ktest_mount_sysfs());
    net_device* dev = ktest_netdev::make(&record_more_ops, true);
    KT_ASSERT(dev);
    netdev_tx_queue* txq = netdev_get_tx_queue(dev, 0);
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/net/%s/queues/tx-0/byte_queue_limits/limit", dev->name);
    const struct {
        const char* limit;
        const char* more;  // the driver's "more follow" flag, frame by frame
    } cases[] = {{"0", "00000"}, {"150", "01100"}, {"max", "01110"}, {"60", "00000"}, {"61", "01010"}};
    for (const auto& c : cases) {
        KT_CHECK_EQ(ktest_sysfs_write(path, c.limit, strlen(c.limit)), (long)strlen(c.limit));
        memset(more_flags, 0, sizeof(more_flags));
        frames_sent = 0;
        netif_tx_stop_queue(txq);
        for (int i = 0; i < 5; i++) {
            skbuff* skb = skb_alloc(60, GFP_KERNEL);
            KT_ASSERT(skb);
            memset(skb_put(skb, 60), 0, 60);
            skb->dev = dev;
            skb->proto = htons(0x88b5);
            KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
        }
        KT_CHECK_EQ(frames_sent, 0);
        local_bh_disable();
        netif_tx_wake_queue(txq);
        local_bh_enable();
        KT_CHECK_STREQ(more_flags, c.more);
    }
    unregister_netdev(dev);
}

namespace {

int settings_answer;  // what the driver's query returns
int report_link(net_device*, ethtool_link_ksettings* ks) {
    ks->base.speed = 1000;
    ks->base.duplex = 1;
    return settings_answer;
}
const ethtool_ops_table link_tool = [] {
    ethtool_ops_table t{};
    t.get_link_ksettings = report_link;
    return t;
}();

}  // namespace

// speed and duplex come from the driver's link settings of a running
// device; down, without the operation or when the query fails they are
// -EINVAL. Once the device is being unregistered every device attribute
// reads -EINVAL.
KTEST(net_sysfs, speed_and_duplex_ask_the_driver) {
    KT_ASSERT(ktest_mount_sysfs());
    net_device* with = ktest_netdev::make_ethtool(&link_tool);
    net_device* without = ktest_netdev::make();
    KT_ASSERT(with && without);
    char path[96], buf[256];
    auto read = [&](net_device* dev, const char* file) {
        snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev->name, file);
        memset(buf, 0, sizeof(buf));
        return ktest_sysfs_read(path, buf, sizeof(buf));
    };
    settings_answer = 0;
    KT_CHECK_EQ(read(with, "speed"), (long)-EINVAL);  // down
    rtnl_lock();
    dev_open(with, nullptr);
    dev_open(without, nullptr);
    rtnl_unlock();
    KT_CHECK_EQ(read(with, "speed"), 5l);
    KT_CHECK_STREQ(buf, "1000\n");
    KT_CHECK_EQ(read(with, "duplex"), 5l);
    KT_CHECK_STREQ(buf, "full\n");
    settings_answer = -EIO;
    KT_CHECK_EQ(read(with, "speed"), (long)-EINVAL);
    KT_CHECK_EQ(read(with, "duplex"), (long)-EINVAL);
    settings_answer = 0;
    KT_CHECK_EQ(read(without, "speed"), (long)-EINVAL);
    KT_CHECK_EQ(read(without, "duplex"), (long)-EINVAL);
    // As unregistration sees them.
    const char* files[] = {"carrier_changes", "carrier_up_count", "carrier_down_count", "gro_flush_timeout",
                           "napi_defer_hard_irqs", "ifalias", "speed", "mtu"};
    for (const char* f : files) KT_CHECK(read(with, f) >= 0 || !strcmp(f, "ifalias"));
    with->reg_state = NETREG_UNREGISTERING;
    for (const char* f : files) KT_CHECK_EQ(read(with, f), (long)-EINVAL);
    with->reg_state = NETREG_REGISTERED;
    unregister_netdev(with);
    unregister_netdev(without);
}

namespace {

const char* napi_write_path;
const char* napi_write_text;
long napi_write_result;
int napi_write_done;

int napi_writer(void*) {
    napi_write_result = ktest_sysfs_write(napi_write_path, napi_write_text, strlen(napi_write_text));
    WRITE_ONCE(napi_write_done, 1);
    return 0;
}

}  // namespace

// gro_flush_timeout and napi_defer_hard_irqs are written under the
// device's instance lock, not rtnl: a write completes while rtnl is held
// elsewhere and waits while the instance lock is; the value reaches the
// device and every queue's NAPI configuration.
KTEST(net_sysfs, napi_settings_are_written_under_the_instance_lock) {
    KT_ASSERT(ktest_mount_sysfs());
    net_device* dev = alloc_etherdev_mqs(0, 2, 3);
    KT_ASSERT(dev);
    dev->ops = &ktest_netdev::drop_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    char path[96];
    const struct {
        const char* file;
        const char* text;
        bool rtnl_held;  // else the instance lock is
    } cases[] = {{"gro_flush_timeout", "20000", true}, {"napi_defer_hard_irqs", "3", true},
                 {"gro_flush_timeout", "5000", false}, {"napi_defer_hard_irqs", "7", false}};
    for (const auto& c : cases) {
        snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev->name, c.file);
        napi_write_path = path;
        napi_write_text = c.text;
        napi_write_result = 0;
        napi_write_done = 0;
        if (c.rtnl_held) rtnl_lock();
        else netdev_lock(dev);
        KT_ASSERT(!IS_ERR(kthread_run_on_node(napi_writer, nullptr, -1, "kt_napiwr")));
        msleep(20);
        KT_CHECK_EQ(READ_ONCE(napi_write_done), c.rtnl_held ? 1 : 0);
        if (c.rtnl_held) rtnl_unlock();
        else netdev_unlock(dev);
        for (int i = 0; i < 100 && !READ_ONCE(napi_write_done); i++) msleep(1);
        KT_ASSERT(READ_ONCE(napi_write_done));
        KT_CHECK_EQ(napi_write_result, (long)strlen(c.text));
        unsigned long v = 0;
        KT_ASSERT(kstrtoul(c.text, 10, &v) == 0);
        const bool gro = c.file[0] == 'g';
        KT_CHECK_EQ(gro ? dev->gro_flush_timeout : (unsigned long)dev->napi_defer_hard_irqs, v);
        KT_CHECK_EQ(dev->napi_config_count, 3u);
        for (u32 i = 0; i < dev->napi_config_count; i++)
            KT_CHECK_EQ(gro ? dev->napi_config[i].gro_flush_timeout : (unsigned long)dev->napi_config[i].defer_hard_irqs,
                        v);
    }
    // Out of range, and a device being unregistered.
    snprintf(path, sizeof(path), "/sys/class/net/%s/napi_defer_hard_irqs", dev->name);
    KT_CHECK_EQ(ktest_sysfs_write(path, "2147483648", 10), (long)-ERANGE);
    KT_CHECK_EQ(dev->napi_defer_hard_irqs, 7u);
    unregister_netdev(dev);
}

// dev_id and dev_port show what the driver set ("%#x" and "%d"); a device
// that set neither shows "0x0" and "0".
KTEST(net_sysfs, dev_id_and_dev_port_show_the_drivers_values) {
    KT_ASSERT(ktest_mount_sysfs());
    net_device* plain = ktest_netdev::make();
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(plain && dev);
    dev->ops = &ktest_netdev::drop_ops;
    dev->needs_free = 1;
    dev->dev_id = 0x2a;
    dev->dev_port = 3;
    KT_ASSERT(register_netdev(dev) == 0);
    char path[96], buf[256];
    const struct {
        net_device* dev;
        const char* file;
        const char* text;
    } cases[] = {{dev, "dev_id", "0x2a\n"}, {dev, "dev_port", "3\n"}, {plain, "dev_id", "0x0\n"},
                 {plain, "dev_port", "0\n"}};
    for (const auto& c : cases) {
        snprintf(path, sizeof(path), "/sys/class/net/%s/%s", c.dev->name, c.file);
        memset(buf, 0, sizeof(buf));
        KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof(buf)), (long)strlen(c.text));
        KT_CHECK_STREQ(buf, c.text);
    }
    unregister_netdev(dev);
    unregister_netdev(plain);
}

// A transmit queue's traffic class: the first class whose range holds it,
// taken from the subordinate device when the queue serves one (whose
// negative class count is shown too); a queue outside every class is
// refused, and a single-queue device has no such file to read.
KTEST(net_sysfs, traffic_class_of_a_queue_and_of_a_subordinate_device) {
    KT_ASSERT(ktest_mount_sysfs());
    net_device* dev = alloc_etherdev_mqs(0, 4, 1);
    net_device* sb = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev && sb);
    dev->ops = &ktest_netdev::drop_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    dev->num_tc = 2;
    dev->tc_to_txq[0] = {2, 0};  // count, offset
    dev->tc_to_txq[1] = {1, 2};
    sb->num_tc = -3;
    sb->tc_to_txq[2] = {1, 3};
    char path[96], buf[256];
    auto at = [&](int queue) {
        snprintf(path, sizeof(path), "/sys/class/net/%s/queues/tx-%d/traffic_class", dev->name, queue);
        return path;
    };
    const struct {
        int queue;
        const char* text;
    } shown[] = {{0, "0\n"}, {1, "0\n"}, {2, "1\n"}};
    for (const auto& c : shown) {
        long n = ktest_sysfs_read(at(c.queue), buf, sizeof(buf));
        KT_CHECK_EQ(n, (long)strlen(c.text));
        if (n > 0) KT_CHECK_STREQ(buf, c.text);
    }
    KT_CHECK_EQ(ktest_sysfs_read(at(3), buf, sizeof(buf)), (long)-EINVAL);
    netdev_get_tx_queue(dev, 3)->sb_dev = sb;
    KT_CHECK_EQ(ktest_sysfs_read(at(3), buf, sizeof(buf)), 4l);
    KT_CHECK_STREQ(buf, "2-3\n");
    netdev_get_tx_queue(dev, 3)->sb_dev = nullptr;
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/net/lo/queues/tx-0/traffic_class", buf, sizeof(buf)), (long)-ENOENT);
    unregister_netdev(dev);
    free_netdev(sb);
}
