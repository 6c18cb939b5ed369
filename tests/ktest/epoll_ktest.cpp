// epoll through its system-call handlers, with eventfds and timerfds as the
// watched files and the records in the data page mapped for the kernel.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/eventfd.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/poll.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "user_program.h"

extern "C" {
long sys_epoll_create_entry(register_frame*);
long sys_epoll_create1_entry(register_frame*);
long sys_epoll_ctl_entry(register_frame*);
long sys_epoll_wait_entry(register_frame*);
long sys_epoll_pwait2_entry(register_frame*);
long sys_eventfd2_entry(register_frame*);
long sys_timerfd_create_entry(register_frame*);
long sys_timerfd_settime_entry(register_frame*);
long sys_poll_entry(register_frame*);
long sys_close_entry(register_frame*);
long sys_socket_entry(register_frame*);
long sys_ioctl_entry(register_frame*);
long dup_call_entry(register_frame*);
}

using ktest_user::call;

namespace {
constexpr u32 kIn = POLLIN, kEdge = 0x80000000u, kOneshot = 0x40000000u, kExclusive = 0x10000000u;
constexpr int kAdd = 1, kDel = 2, kMod = 3;

// Event records from byte 1024 of the data page; the control record at 0.
struct rec {
    u32 events, pad;
    u64 data;
};
rec* krec(int i) { return (rec*)((char*)ktest_user::data() + 1024) + i; }
unsigned long urec(int i) { return ktest_user::kData + 1024 + 16 * i; }

long ctl(int ep, int op, int fd, u32 events, u64 data = 0) {
    rec* r = (rec*)ktest_user::data();
    r->events = events;
    r->data = data;
    return call(sys_epoll_ctl_entry, ep, op, fd, ktest_user::kData);
}
long wait_ms(int ep, int max, int ms, int first = 0) {
    return call(sys_epoll_wait_entry, ep, urec(first), max, (unsigned long)ms);
}
int new_instance() { return (int)call(sys_epoll_create1_entry, 0); }
int new_eventfd() { return (int)call(sys_eventfd2_entry, 0, 0); }
void signal_eventfd(int fd) {
    eventfd_state* s = eventfd_get_from_fd(fd);
    eventfd_kernel_signal(s, 0);
    eventfd_put(s);
}
template <typename... Fds>
void close_all(Fds... fds) {
    (call(sys_close_entry, (unsigned long)fds), ...);
}
}  // namespace

KTEST(epoll, creation_and_control_errors) {
    ktest_user::map_data_for_kernel();
    KT_CHECK_EQ(call(sys_epoll_create_entry, 0), -EINVAL);
    KT_CHECK_EQ(call(sys_epoll_create1_entry, 1), -EINVAL);
    int ep = new_instance(), ep2 = new_instance(), efd = new_eventfd();
    KT_ASSERT(ep >= 0 && ep2 >= 0 && efd >= 0);
    struct {
        int ep, op, fd;
        u32 events;
        long want;
    } cases[] = {
        {ep, kAdd, efd, kIn, 0},
        {ep, kAdd, efd, kIn, -EEXIST},
        {ep, kMod, ep2, kIn, -ENOENT},
        {ep, kDel, ep2, 0, -ENOENT},
        {ep, kAdd, ep, kIn, -EINVAL},               // itself
        {efd, kAdd, ep, kIn, -EINVAL},              // not an instance
        {ep2, kAdd, efd, kExclusive | POLLPRI, -EINVAL},
        {ep2, kAdd, ep, kExclusive | kIn, -EINVAL},  // exclusive on an instance
        {ep2, kAdd, efd, kExclusive | kIn, 0},
        {ep2, kMod, efd, kIn, -EINVAL},              // an exclusive item stays as it is
        {ep, 4, efd, kIn, -EINVAL},
        {ep, kAdd, 999, kIn, -EBADF},
        {ep, kDel, efd, 0, 0},
    };
    for (auto& c : cases) KT_CHECK_EQ(ctl(c.ep, c.op, c.fd, c.events), c.want);
    KT_CHECK_EQ(wait_ms(ep, 0, 0), -EINVAL);
    KT_CHECK_EQ(wait_ms(ep, 0x8000000, 0), -EINVAL);
    KT_CHECK_EQ(wait_ms(efd, 1, 0), -EINVAL);
    KT_CHECK_EQ(wait_ms(999, 1, 0), -EBADF);
    close_all(ep, ep2, efd);
    ktest_user::unmap_data_for_kernel();
}

// Level, edge and one-shot items; the records' padding is never written.
KTEST(epoll, level_edge_and_oneshot) {
    ktest_user::map_data_for_kernel();
    int ep = new_instance(), efd = new_eventfd();
    KT_ASSERT(ep >= 0 && efd >= 0);
    KT_CHECK_EQ(ctl(ep, kAdd, efd, kIn, 0x1122334455667788ull), 0);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 0);
    memset(krec(0), 0xaa, 64);
    signal_eventfd(efd);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 1);
    KT_CHECK_EQ(krec(0)->events, kIn);
    KT_CHECK_EQ(krec(0)->pad, 0xaaaaaaaau);
    KT_CHECK_EQ(krec(0)->data, 0x1122334455667788ull);
    KT_CHECK_EQ(krec(1)->events, 0xaaaaaaaau);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 1);  // level: again while readable

    KT_CHECK_EQ(ctl(ep, kMod, efd, kIn | kEdge, 2), 0);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 1);
    KT_CHECK_EQ(krec(0)->data, 2u);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 0);  // edge: once per change
    signal_eventfd(efd);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 1);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 0);

    KT_CHECK_EQ(ctl(ep, kMod, efd, kIn | kOneshot, 3), 0);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 1);
    signal_eventfd(efd);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 0);  // disabled until modified
    KT_CHECK_EQ(ctl(ep, kMod, efd, kIn, 4), 0);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 1);
    close_all(ep, efd);
    ktest_user::unmap_data_for_kernel();
}

// Instances watching instances: loops and nesting deeper than four are
// refused; readiness climbs the chain; an instance polls readable.
KTEST(epoll, nesting_and_loops) {
    ktest_user::map_data_for_kernel();
    int e[6];
    for (int& x : e) x = new_instance();
    int efd = new_eventfd();
    KT_CHECK_EQ(ctl(e[0], kAdd, efd, kIn), 0);
    for (int i = 1; i < 5; i++) KT_CHECK_EQ(ctl(e[i], kAdd, e[i - 1], kIn, 100 + i), 0);
    KT_CHECK_EQ(ctl(e[5], kAdd, e[4], kIn), -ELOOP);  // a sixth level
    KT_CHECK_EQ(ctl(e[0], kAdd, e[4], kIn), -ELOOP);  // a loop
    KT_CHECK_EQ(ctl(e[1], kAdd, e[3], kIn), -ELOOP);
    KT_CHECK_EQ(wait_ms(e[4], 4, 0), 0);
    signal_eventfd(efd);
    KT_CHECK_EQ(wait_ms(e[4], 4, 0), 1);
    KT_CHECK_EQ(krec(0)->data, 104u);
    KT_CHECK_EQ(krec(0)->events, kIn);
    // poll() of an instance: readable while an item is ready.
    u32* d = ktest_user::data();
    d[64] = (u32)e[4];
    d[65] = (POLLIN | POLLRDNORM) << 16;
    KT_CHECK_EQ(call(sys_poll_entry, ktest_user::kData + 256, 1, 0), 1);
    KT_CHECK_EQ(d[65] & 0xffff, POLLIN | POLLRDNORM);
    close_all(e[0], e[1], e[2], e[3], e[4], e[5], efd);
    ktest_user::unmap_data_for_kernel();
}

// An item lives as long as its open file: closing one of two descriptors
// keeps it; the file's final release removes it.  The descriptor listing.
KTEST(epoll, items_follow_the_open_file) {
    ktest_user::map_data_for_kernel();
    int ep = new_instance(), efd = new_eventfd();
    int dup = (int)call(dup_call_entry, efd);
    KT_ASSERT(ep >= 0 && dup >= 0);
    KT_CHECK_EQ(ctl(ep, kAdd, efd, kIn, 0xabcdef), 0);
    static char buf[256];
    seq_file m{};
    m.sf_buf = buf;
    m.sf_size = sizeof(buf);
    file* f = fget((unsigned)ep);
    f->ops->show_fdinfo(&m, f);
    buf[m.sf_count] = 0;
    char want[64];
    snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx  pos:0", efd, 0x19u, 0xabcdefull);
    KT_CHECK(!strncmp(buf, want, strlen(want)));
    call(sys_close_entry, efd);
    signal_eventfd(dup);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 1);
    KT_CHECK_EQ(krec(0)->data, 0xabcdefull);
    call(sys_close_entry, dup);
    KT_CHECK_EQ(wait_ms(ep, 4, 0), 0);
    m.sf_count = 0;
    f->ops->show_fdinfo(&m, f);
    KT_CHECK_EQ(m.sf_count, 0u);
    fput(f);
    call(sys_close_entry, ep);
    ktest_user::unmap_data_for_kernel();
}

// Sleeping waits: a timer wakes an endless wait; a time-out returns 0
// after its time; a record that faults after one was written counts one.
KTEST(epoll, sleeping_waits_and_faults) {
    ktest_user::map_data_for_kernel();
    int ep = new_instance();
    int tfd = (int)call(sys_timerfd_create_entry, 1, 0);
    KT_ASSERT(ep >= 0 && tfd >= 0);
    KT_CHECK_EQ(ctl(ep, kAdd, tfd, kIn, 7), 0);
    u32* d = ktest_user::data();
    memset(d + 128, 0, 16);
    d[131] = 3000000;  // first expiry in 3 ms, no period
    ktime_t t0 = ktime_get();
    KT_CHECK_EQ(call(sys_timerfd_settime_entry, tfd, 0, ktest_user::kData + 512, 0), 0);
    KT_CHECK_EQ(wait_ms(ep, 4, -1), 1);
    s64 waited = ktime_get() - t0;
    KT_CHECK(waited >= 3000000);
    KT_CHECK_EQ(krec(0)->data, 7u);

    int efd = new_eventfd();
    KT_CHECK_EQ(ctl(ep, kDel, tfd, 0), 0);
    t0 = ktime_get();
    KT_CHECK_EQ(wait_ms(ep, 4, 5), 0);
    KT_CHECK(ktime_get() - t0 >= 5000000);
    // pwait2 with a zero time-out returns the ready count at once.
    memset(d + 130, 0, 16);
    KT_CHECK_EQ(call(sys_epoll_pwait2_entry, ep, urec(0), 4, ktest_user::kData + 520, 0, 8), 0);

    KT_CHECK_EQ(ctl(ep, kAdd, efd, kIn, 1), 0);
    int efd2 = new_eventfd();
    KT_CHECK_EQ(ctl(ep, kAdd, efd2, kIn, 2), 0);
    signal_eventfd(efd);
    signal_eventfd(efd2);
    // The last record of the page, then the unmapped page after it.
    KT_CHECK_EQ(wait_ms(ep, 2, 0, (4096 - 1024) / 16 - 1), 1);
    close_all(ep, tfd, efd, efd2);
    ktest_user::unmap_data_for_kernel();
}

namespace {

int busy_polls;
int busy_poll_fn(napi_context* n, int) {
    busy_polls++;
    napi_complete_done(n, 0);
    return 0;
}
int drop_frames(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table drop_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = drop_frames;
    return t;
}();

}  // namespace

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

// An instance watching a socket fed by a NAPI context spins on that context
// (its poll function runs) before it sleeps, for its busy-poll time.
KTEST(epoll, busy_poll_runs_the_poll_function) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    dev->ops = &drop_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    static napi_context napi;
    memset(&napi, 0, sizeof(napi));
    rtnl_lock();
    netif_napi_add_weight_locked(dev, &napi, busy_poll_fn, 64);
    napi_enable(&napi);
    rtnl_unlock();
    ktest_user::map_data_for_kernel();
    int sk = (int)call(sys_socket_entry, 16, 3, 0);  // a netlink socket stands for any
    int ep = new_instance();
    KT_ASSERT(sk >= 0 && ep >= 0);
    file* f = fget(sk);
    KT_ASSERT(f);
    sock_file_socket(f)->sk->sk_napi_id = napi.napi_id;  // as its receive path notes it
    fput(f);
    KT_CHECK_EQ(ctl(ep, kAdd, sk, kIn), 0);
    u8* params = (u8*)ktest_user::data();
    memset(params, 0, 8);
    *(u32*)params = 300;        // microseconds
    *(u16*)(params + 4) = 4;    // budget
    KT_CHECK_EQ(call(sys_ioctl_entry, ep, 0x80088A01, ktest_user::kData), 0);
    busy_polls = 0;
    KT_CHECK_EQ(wait_ms(ep, 1, 5), 0);
    KT_CHECK(busy_polls >= 1);
    close_all(ep, sk);
    ktest_user::unmap_data_for_kernel();
    rtnl_lock();
    napi_disable(&napi);
    __netif_napi_del_locked(&napi);
    rtnl_unlock();
    unregister_netdev(dev);
}
