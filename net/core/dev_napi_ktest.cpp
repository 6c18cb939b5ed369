// NAPI contexts of a test device polled by their own threads, and busy
// polling: a scheduled context is left to its owner.
#include <orvex/delay.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "dev_internal.h"

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

int polls;
char poll_comm[16];

int test_poll(napi_context* n, int) {
    polls++;
    memcpy(poll_comm, current->comm, sizeof(poll_comm));
    napi_complete_done(n, 0);
    return 0;
}

int drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table napi_dev_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = drop_xmit;
    return t;
}();

struct napi_dev {
    net_device* dev;
    napi_context napi;
};

bool napi_dev_up(napi_dev* d) {
    d->dev = alloc_etherdev_mqs(0, 1, 1);
    if (!d->dev) return false;
    d->dev->ops = &napi_dev_ops;
    d->dev->needs_free = 1;
    if (register_netdev(d->dev)) return false;
    memset(&d->napi, 0, sizeof(d->napi));
    rtnl_lock();
    netif_napi_add_weight_locked(d->dev, &d->napi, test_poll, 64);
    napi_enable(&d->napi);
    rtnl_unlock();
    return true;
}

void napi_dev_down(napi_dev* d) {
    rtnl_lock();
    napi_disable(&d->napi);
    __netif_napi_del_locked(&d->napi);
    rtnl_unlock();
    unregister_netdev(d->dev);
}

}  // namespace

// Threaded mode starts "napi/<device>-<id>", which then does the polling;
// switching it off stops the thread and the softirq polls again.
KTEST(dev_napi, threaded_mode) {
    local_irq_enable();
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    rtnl_lock();
    KT_CHECK_EQ(netif_threaded_mode_set(d.dev, 1), 0);
    rtnl_unlock();
    KT_ASSERT(d.napi.thread);
    char want[16];
    snprintf(want, sizeof(want), "napi/%s-%u", d.dev->name, d.napi.napi_id);
    KT_CHECK(!strncmp(d.napi.thread->comm, want, 15));
    KT_CHECK(test_bit(NAPI_STATE_THREADED, &d.napi.state));
    polls = 0;
    local_bh_disable();
    napi_schedule(&d.napi);
    local_bh_enable();
    msleep(20);
    KT_CHECK_EQ(polls, 1);
    KT_CHECK(!strncmp(poll_comm, want, 15));
    rtnl_lock();
    KT_CHECK_EQ(netif_threaded_mode_set(d.dev, 0), 0);
    rtnl_unlock();
    KT_CHECK(d.napi.thread == nullptr);
    KT_CHECK(!test_bit(NAPI_STATE_THREADED, &d.napi.state));
    local_bh_disable();
    napi_schedule(&d.napi);
    local_bh_enable();
    msleep(10);
    KT_CHECK_EQ(polls, 2);
    KT_CHECK(strncmp(poll_comm, "napi/", 5) != 0);
    napi_dev_down(&d);
}

// A busy poll of an idle context runs its poll function; one of a context
// already scheduled only counts.
KTEST(dev_napi, busy_poll) {
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    polls = 0;
    napi_busy_poll_run(d.napi.napi_id, nullptr, nullptr, 0, 8);
    KT_CHECK(polls >= 1);
    KT_CHECK(!test_bit(NAPI_STATE_IN_BUSY_POLL, &d.napi.state));
    polls = 0;
    KT_ASSERT(napi_schedule_prep(&d.napi));  // owned elsewhere, not yet polled
    napi_busy_poll_run(d.napi.napi_id, nullptr, nullptr, 1, 8);
    KT_CHECK_EQ(polls, 0);
    KT_CHECK(test_bit(NAPI_STATE_PREFER_BUSY_POLL, &d.napi.state));
    local_bh_disable();
    __napi_schedule(&d.napi);
    local_bh_enable();
    KT_CHECK_EQ(polls, 1);
    napi_dev_down(&d);
}
