// NAPI contexts of a test device polled by their own threads, and busy
// polling: a scheduled context is left to its owner.
#include <orvex/delay.h>
#include <orvex/fs.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/socket.h>

#include "dev_internal.h"
#include "ktest_netdev.h"

namespace {

int polls;
char poll_comm[16];

int polls_work;  // what each poll reports as done

skbuff_queue* feed_queue;  // a poll delivers one buffer here, once

int test_poll(napi_context* n, int) {
    polls++;
    if (skbuff_queue* q = feed_queue) {
        feed_queue = nullptr;
        if (skbuff* skb = skb_alloc(20, GFP_ATOMIC)) {
            skb_put(skb, 20);
            skb_queue_tail(q, skb);
        }
    }
    memcpy(poll_comm, current->comm, sizeof(poll_comm));
    napi_complete_done(n, polls_work);
    return polls_work;
}

// A fresh context n of dev polled by test_poll, enabled; with cfg it
// takes that queue configuration.
void napi_on(net_device* dev, napi_context* n, napi_config* cfg = nullptr) {
    memset(n, 0, sizeof(*n));
    n->config = cfg;
    rtnl_lock();
    netif_napi_add_weight_locked(dev, n, test_poll, 64);
    napi_enable(n);
    rtnl_unlock();
}

void napi_off(napi_context* n) {
    rtnl_lock();
    napi_disable(n);
    __netif_napi_del_locked(n);
    rtnl_unlock();
}

int threaded_mode(net_device* dev, int on) {
    rtnl_lock();
    int err = netif_threaded_mode_set(dev, on);
    rtnl_unlock();
    return err;
}

struct napi_dev {
    net_device* dev;
    napi_context napi;
};

bool napi_dev_up(napi_dev* d) {
    d->dev = ktest_netdev::make();
    if (!d->dev) return false;
    napi_on(d->dev, &d->napi);
    return true;
}

void napi_dev_down(napi_dev* d) {
    napi_off(&d->napi);
    unregister_netdev(d->dev);
}

}  // namespace

// Threaded mode starts "napi/<device>-<id>", which then does the polling;
// switching it off stops the thread and the softirq polls again.
KTEST(dev_napi, threaded_mode) {
    local_irq_enable();
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    KT_CHECK_EQ(threaded_mode(d.dev, 1), 0);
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
    KT_CHECK_EQ(threaded_mode(d.dev, 0), 0);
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

// Packets a busy poll receives count in BusyPollRxPackets.
KTEST(dev_napi, busy_poll_counts_received_packets) {
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    const u32 before = mib_read_counter(init_net.inet.mib->ext, 96);
    polls = 0;
    polls_work = 3;
    napi_busy_poll_run(d.napi.napi_id, nullptr, nullptr, 0, 8);
    polls_work = 0;
    // One owned pass is counted; the poll that hands the context back is not.
    KT_CHECK_EQ(polls, 2);
    KT_CHECK_EQ(mib_read_counter(init_net.inet.mib->ext, 96) - before, 3u);
    napi_dev_down(&d);
}

// A context added to a threaded device gets its thread and the device's
// coalescing values; deleting a threaded context ends its thread.
KTEST(dev_napi, contexts_added_and_deleted_on_a_threaded_device) {
    local_irq_enable();
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    KT_CHECK_EQ(threaded_mode(d.dev, 1), 0);
    d.dev->gro_flush_timeout = 5000;
    d.dev->napi_defer_hard_irqs = 2;
    static napi_context second;
    napi_on(d.dev, &second);
    KT_ASSERT(second.thread);
    KT_CHECK_EQ(second.gro_flush_timeout, 5000ul);
    KT_CHECK_EQ(second.defer_hard_irqs, 2u);
    KT_CHECK(test_bit(NAPI_STATE_THREADED, &second.state));
    task_struct* t = get_task_struct(second.thread);
    napi_off(&second);
    KT_CHECK(second.thread == nullptr);
    KT_CHECK(t->exit_state != 0);  // stopped, not left polling a freed context
    put_task_struct(t);
    napi_dev_down(&d);  // the first context is deleted threaded too
}

// A queue's configuration keeps its context's id and settings while the
// context is deleted and added again, and takes the device's mode.
KTEST(dev_napi, queue_configuration_survives_re_adding) {
    local_irq_enable();
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    static napi_context q;
    KT_ASSERT(d.dev->napi_config_count >= 1);
    napi_on(d.dev, &q, &d.dev->napi_config[0]);
    rtnl_lock();
    unsigned int id = q.napi_id;
    q.defer_hard_irqs = 7;
    q.irq_suspend_timeout = 123456;
    napi_disable(&q);
    __netif_napi_del_locked(&q);
    KT_CHECK(q.config == nullptr);
    KT_CHECK_EQ(netif_threaded_mode_set(d.dev, 1), 0);  // q is not listed now
    q.config = &d.dev->napi_config[0];
    netif_napi_add_weight_locked(d.dev, &q, test_poll, 64);
    napi_enable(&q);
    rtnl_unlock();
    KT_CHECK_EQ(q.napi_id, id);
    KT_CHECK_EQ(q.defer_hard_irqs, 7u);
    KT_CHECK_EQ(q.irq_suspend_timeout, 123456ul);
    KT_CHECK(q.thread != nullptr);
    KT_CHECK(dev_by_napi_id(id) == d.dev);
    napi_off(&q);
    napi_dev_down(&d);
}

namespace {

long sysfs_io(net_device* dev, const char* attr, char* text, size_t len, bool write) {
    char path[64];
    snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev->name, attr);
    file* f = filp_open(path, write ? O_WRONLY : O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = write ? kernel_write(f, text, len, &pos) : kernel_read(f, text, len - 1, &pos);
    if (!write && n >= 0) text[n] = 0;
    fput(f);
    return n;
}

}  // namespace

// The device's threaded and coalescing files act on its contexts: 1 in
// threaded starts their threads, a flush timeout reaches them and reads back.
KTEST(dev_napi, sysfs_settings_reach_the_contexts) {
    local_irq_enable();
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    char text[32];
    KT_CHECK_EQ(sysfs_io(d.dev, "threaded", (char*)"1", 1, true), 1l);
    KT_CHECK(d.napi.thread != nullptr);
    KT_CHECK(test_bit(NAPI_STATE_THREADED, &d.napi.state));
    KT_CHECK_EQ(sysfs_io(d.dev, "threaded", text, sizeof(text), false), 2l);
    KT_CHECK_STREQ(text, "1\n");
    KT_CHECK_EQ(sysfs_io(d.dev, "gro_flush_timeout", (char*)"7000", 4, true), 4l);
    KT_CHECK_EQ(d.napi.gro_flush_timeout, 7000ul);
    KT_CHECK_EQ(sysfs_io(d.dev, "gro_flush_timeout", text, sizeof(text), false), 5l);
    KT_CHECK_STREQ(text, "7000\n");
    KT_CHECK_EQ(sysfs_io(d.dev, "threaded", (char*)"0", 1, true), 1l);
    KT_CHECK(d.napi.thread == nullptr);
    napi_dev_down(&d);
}

// "thread_backlog_napi" (on the test boots' command line) gives the backlog
// its thread; this processor's own frames still go through the softirq,
// which every frame the other suites send through lo relies on.
KTEST(dev_napi, backlog_thread_of_the_boot_parameter) {
    task_struct* t = softnet_data.backlog_thread;
    KT_ASSERT(t);
    KT_CHECK_STREQ(t->comm, "backlog_napi/0");
    KT_CHECK(softnet_data.backlog.thread == t);
    KT_CHECK(test_bit(NAPI_STATE_THREADED, &softnet_data.backlog.state));
}

// A datagram read finding nothing busy-polls the socket's context when the
// socket has a busy-poll time, and takes what that poll delivered.
KTEST(dev_napi, datagram_read_busy_polls) {
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    socket* sock = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock) == 0);
    struct sock* sk = sock->sk;
    sk->sk_napi_id = d.napi.napi_id;
    skbuff_queue q;
    skb_queue_head_init(&q);
    int off = 0, err = 0;
    skbuff* last;
    polls = 0;
    feed_queue = &q;
    KT_CHECK(!datagram_try_take(sk, &q, MSG_DONTWAIT, &off, &err, &last) && err == -EAGAIN);
    KT_CHECK_EQ(polls, 0);  // no busy-poll time: no polling
    sk->sk_ll_usec = 50;
    skbuff* got = datagram_try_take(sk, &q, MSG_DONTWAIT, &off, &err, &last);
    KT_CHECK(got != nullptr && err == 0);
    KT_CHECK(polls >= 1);
    if (got) kfree_skb(got);
    feed_queue = nullptr;
    sock_release(sock);
    napi_dev_down(&d);
}

// Binding an interrupt on a device with automatic affinity installs the
// affinity notifier (which keeps the mask in the configuration); another
// number drops it first, and no number leaves none.
KTEST(dev_napi, interrupt_binding_and_affinity_notifier) {
    local_irq_enable();
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    static napi_context q;
    napi_on(d.dev, &q, &d.dev->napi_config[0]);
    napi_irq_bind(&q, 7);  // no automatic binding: the number only
    KT_CHECK_EQ(q.irq, 7);
    KT_CHECK(!test_bit(NAPI_STATE_HAS_NOTIFIER, &q.state));
    d.dev->irq_affinity_auto = 1;
    napi_irq_bind(&q, 9);
    KT_CHECK_EQ(q.irq, 9);
    KT_ASSERT(test_bit(NAPI_STATE_HAS_NOTIFIER, &q.state));
    q.irq_notify(&q, 0x1);
    KT_CHECK_EQ(q.config->affinity_mask, 0x1ul);
    napi_irq_bind(&q, -1);
    KT_CHECK_EQ(q.irq, -1);
    KT_CHECK(!test_bit(NAPI_STATE_HAS_NOTIFIER, &q.state));
    d.dev->irq_affinity_auto = 0;
    napi_off(&q);
    napi_dev_down(&d);
}

// A thread that cannot be made leaves the device and its contexts
// unthreaded and reports the error. The creator is killed before the
// thread daemon runs (no preemption meanwhile), so creation gives up.
KTEST(dev_napi, failed_thread_creation_leaves_contexts_unthreaded) {
    local_irq_enable();
    static napi_dev d;
    KT_ASSERT(napi_dev_up(&d));
    rtnl_lock();
    preempt_disable();
    sigaddset(&current->pending.signal, SIGKILL);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    int err = netif_threaded_mode_set(d.dev, 1);
    sigdelset(&current->pending.signal, SIGKILL);
    recalc_sigpending();
    preempt_enable();
    rtnl_unlock();
    KT_CHECK_EQ(err, -EINTR);
    KT_CHECK(d.napi.thread == nullptr);
    KT_CHECK(!test_bit(NAPI_STATE_THREADED, &d.napi.state));
    KT_CHECK_EQ(d.dev->threaded_mode, 0);
    KT_CHECK_EQ(d.dev->napi_config[0].threaded, 0);
    KT_CHECK(!signal_pending(current));
    msleep(10);  // the daemon drops the abandoned request
    napi_dev_down(&d);
}
